#include "app/extensionMode.h"

#include <memory>
#include <optional>
#include <thread>

#include "app/OrvelHelper.h"
#include "foundation/dsLogServiceAPILib.h"
#include "foundation/dslog.h"
#include "launch/extensionroute.h"
#include "launch/launchstring.h"
#include "launch/orvelExtensionUtils.h"
#include "launch/osxapplauncher.h"
#include "platform/main_queue.h"

namespace {

constexpr const char* kModule = "Orvel::AppDelegate";

}  // namespace

int RunExtensionMode(const std::vector<std::string>& args, const std::string& hostName) {
    // First, before anything can print: the browser reads our standard output
    // as frames.
    MoveExtensionChannelToPrivateDescriptors();
    DSLogInitialize();
    OrvelHelper::init();

    CmdLine cmd;
    std::unique_ptr<OSXAppLauncher> current;
    ExtensionShellData shell{&cmd, &current, args, hostName};
    tarvo::launch::LaunchValues values;

    std::thread reader([&shell, &cmd, &values] {
        const std::optional<std::string> launchString = handleExtensionCmdStr(shell);
        if (launchString) {
            // The launch flow is not part of this program yet: the request is
            // decoded (its token masked in the log) and the program ends.
            tarvo::main_queue::Post([&cmd, &values, text = *launchString] {
                tarvo::launch::RetrieveParamsAndFillDictionary(text, values, cmd);
                DSLOG(DSLOG_INFO, kModule, "Launch request from the extension not served: %s",
                      "no launch flow in this build");
            });
            tarvo::main_queue::Terminate(0);
        } else if (!shouldExitOnError.load()) {
            // Nothing else to serve yet.
            tarvo::main_queue::Terminate(0);
        }
    });
    const int status = tarvo::main_queue::Run();
    reader.join();
    DSLogCloseFile();
    return status;
}

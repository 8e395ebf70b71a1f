// The platform launcher in a process of its own, as the program will run it:
// the shell's alert object registered, the main thread's loop deciding when
// the process ends. Prints "name=value" lines for the test to read.
//
//   launcher_probe paths   the version and the folders the launcher reports
//   launcher_probe alert   ShowMessage(704) on the main thread
//   launcher_probe exit    exitAppWithErrorMessage(704) from another thread,
//                          then the main loop; the process ends with its status
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "app/OrvelHelper.h"
#include "foundation/dsLogServiceAPILib.h"
#include "launch/osxapplauncher.h"
#include "platform/main_queue.h"

namespace {

std::string TranscriptNow() {
    const char* path = std::getenv("TARVO_TEST_ALERT_TRANSCRIPT");
    FILE* f = path != nullptr ? std::fopen(path, "rb") : nullptr;
    if (f == nullptr) {
        return {};
    }
    std::string text;
    char block[4096];
    for (size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) {
        text.append(block, n);
    }
    std::fclose(f);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    DSLogInitialize();
    OrvelHelper::init();  // as the shell does at start-up
    CmdLine cmd;
    OSXAppLauncher launcher(false, &cmd);
    int status = 0;
    if (mode == "paths") {
        DSStr version;
        launcher.GetClientVersion(version);
        std::printf("version=%s\nimage=%s\n", version.c_str(), launcher.getImageDir().c_str());
    } else if (mode == "alert") {
        launcher.ShowMessage(kMsgSetupClientFailed, kAlertFlags);
        std::printf("shown=1\n");
    } else if (mode == "exit") {
        // The main thread waits in join(): had the call waited for the alert,
        // it would never return.
        std::thread caller([&launcher] {
            launcher.exitAppWithErrorMessage(kMsgSetupClientFailed);
            std::printf("returned=1\nalert before return=%d\nflag=%d\n",
                        TranscriptNow().empty() ? 0 : 1, shouldExitOnError.load() ? 1 : 0);
        });
        caller.join();
        std::fflush(stdout);
        status = tarvo::main_queue::Run();
        std::printf("after loop=%d\n", status);
    } else {
        std::fprintf(stderr, "usage: %s paths|alert|exit\n", argv[0]);
        status = 2;
    }
    std::fflush(stdout);
    DSLogCloseFile();
    return status;
}

// TarvoApplicationLauncher: the program the portal's launch URLs start.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/extensionMode.h"
#include "app/registration.h"
#include "app/resolve_proxy.h"
#include "launch/explain.h"
#include "launch/extensionroute.h"
#include "proxy/download_proxy.h"

int main(int argc, char** argv) {
    if (tarvo::app::IsResolveProxyCommand(argc, argv)) {
        return tarvo::app::RunResolveProxyCommand(argc, argv, stdout, stderr);
    }
    // Every download of this process goes the way the system settings say.
    DSUseSystemProxyForDownloads();
    const std::vector<std::string> args(argv, argv + argc);
    if (const std::string hostName = ExtensionHostName(); IsExtensionLaunch(args, hostName)) {
        return RunExtensionMode(args, hostName);
    }
    if (argc > 1 &&
        (std::strcmp(argv[1], "--register") == 0 || std::strcmp(argv[1], "--unregister") == 0)) {
        return RunRegistration(argc, argv, stdout, stderr);
    }
    // Our own options are taken before the application object, whose parser
    // would reject them; every other argument is a launch URL.
    if (argc > 1 && std::strncmp(argv[1], "--", 2) == 0) {
        return tarvo::launch::RunExplainCommand(argc, argv, stdout, stderr);
    }
    return RunApplication(args);
}

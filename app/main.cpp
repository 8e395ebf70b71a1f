// TarvoApplicationLauncher: the program the portal's launch URLs start.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/extensionMode.h"
#include "app/registration.h"
#include "launch/explain.h"
#include "launch/extensionroute.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (const std::string hostName = ExtensionHostName(); IsExtensionLaunch(args, hostName)) {
        return RunExtensionMode(args, hostName);
    }
    if (argc > 1 &&
        (std::strcmp(argv[1], "--register") == 0 || std::strcmp(argv[1], "--unregister") == 0)) {
        return RunRegistration(argc, argv, stdout, stderr);
    }
    return tarvo::launch::RunExplainCommand(argc, argv, stdout, stderr);
}

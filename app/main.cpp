// TarvoApplicationLauncher: the program the portal's launch URLs start.
#include <cstdio>
#include <string>
#include <vector>

#include "app/extensionMode.h"
#include "launch/explain.h"
#include "launch/extensionroute.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (const std::string hostName = ExtensionHostName(); IsExtensionLaunch(args, hostName)) {
        return RunExtensionMode(args, hostName);
    }
    return tarvo::launch::RunExplainCommand(argc, argv, stdout, stderr);
}

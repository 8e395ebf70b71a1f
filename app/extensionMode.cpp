#include "app/extensionMode.h"

#include "app/application.h"
#include "launch/orvelExtensionUtils.h"

int RunExtensionMode(const std::vector<std::string>& args, const std::string& hostName) {
    // First, before anything can print: the browser reads our standard output
    // as frames.
    MoveExtensionChannelToPrivateDescriptors();
    return RunApplication(args, hostName);
}

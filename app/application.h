// The program as a desktop application: a GApplication that receives launch
// URLs (from its own arguments or from a later launch over the session bus)
// and hands them to the delegate.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The application id, also the name of the .desktop file.
inline constexpr const char* kApplicationId = "net.tarvo.ApplicationLauncher";

// Runs the application on args (args[0] the program); the exit status. With
// extensionHostName, as a browser's native-messaging host: on its own (never
// forwarding to, nor serving, another launch), its one request read from the
// browser's channel.
int RunApplication(const std::vector<std::string>& args,
                   const std::optional<std::string>& extensionHostName = std::nullopt);

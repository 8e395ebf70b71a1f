// The program as a desktop application: a GApplication that receives launch
// URLs (from its own arguments or from a later launch over the session bus)
// and hands them to the delegate.
#pragma once

#include <string>
#include <vector>

// The application id, also the name of the .desktop file.
inline constexpr const char* kApplicationId = "net.tarvo.ApplicationLauncher";

// Runs the application on args (args[0] the program); the exit status.
int RunApplication(const std::vector<std::string>& args);

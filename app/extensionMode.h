// The program as a browser's native-messaging host: the message channel moved
// off standard input and output, the extension's message read on a
// background thread, the main thread's loop deciding when the process ends.
#pragma once

#include <string>
#include <vector>

// Runs the extension route and returns the program's exit status.
int RunExtensionMode(const std::vector<std::string>& args, const std::string& hostName);

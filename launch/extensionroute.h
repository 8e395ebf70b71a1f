// The browser extension's route into the program: whether this process was
// started by a browser as a native-messaging host, and reading the
// extension's one message on the shell's behalf.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launch/orvelcmd.h"

class OSXAppLauncher;

// The native-messaging host name the browsers know us by: [BrowserExtension]
// HostName of the deployment settings, "net.tarvo.application_launcher" by
// default.
std::string ExtensionHostName();

// Whether a browser started the program: an argument containing
// "-extension:" (Chrome and Chromium pass the extension's origin), or a first
// argument naming our manifest, ".../<host name>.json" (Firefox). args[0] is
// the program.
bool IsExtensionLaunch(const std::vector<std::string>& args, const std::string& hostName);

// An argument as a log line may show it: a launch URL keeps only its scheme.
std::string ArgumentForLog(const std::string& argument);

// What the route works on: the shell's command model, its current launcher
// and the process arguments.
struct ExtensionShellData {
    CmdLine* cmdInfo = nullptr;
    std::unique_ptr<OSXAppLauncher>* currentLauncher = nullptr;
    std::vector<std::string> args;
    std::string hostName;
};

// Reads the extension's first message. A launch string (or header word) is
// returned as it came, for the shell's launch-string entry; the launcher that
// read it becomes the current one. The hello is answered, and the program's
// end (after alert 711) is queued on the main thread. Without extension mode
// the input is never read. Runs on the reader thread.
std::optional<std::string> handleExtensionCmdStr(ExtensionShellData& shell);

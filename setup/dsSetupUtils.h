// Starting programs: installers downloaded from the gateway, installer
// packages and application bundles, plus the fixed folders they live in.
//
// Every program is started with an argument vector; no text given here is
// ever read by a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvo::codesign {
class OpenedFile;
}

// The dispatcher: "pkg" and "mpkg" files go to the package installer, "app"
// bundles are opened, anything else is run as a program. exitCode receives
// the started program's status when waiting. wideText is not used.
bool dsLaunchApplication(const char* path, const char* arguments, bool wait,
                         unsigned long& exitCode, bool impersonate,
                         const wchar_t* wideText = nullptr);
// The same, without the exit code.
bool dsLaunchApplication(const char* path, const char* arguments, bool wait, bool impersonate,
                         const wchar_t* wideText = nullptr);

// dsLaunchApplication for a file the caller has opened and verified: a program
// is started through that descriptor, so the bytes verified are the bytes
// run, whatever the path names meanwhile (the program still sees its path as
// its name). Packages and bundles are handed over by path as above.
bool dsLaunchVerifiedApplication(const tarvo::codesign::OpenedFile& file, const char* arguments,
                                 bool wait, unsigned long& exitCode, bool impersonate);

// Runs the program at path with the arguments cut at every space. True when it
// started and (when waiting) exited with status 0. A home directory replaces
// the whole environment by that single HOME variable.
bool dsLaunchTask(const char* path, const char* arguments, bool wait, unsigned long& exitCode,
                  const char* homeDirectory);

// Hands the package to the package installer program of this deployment.
// True whenever the installer could be started, whatever its exit status.
bool dsLaunchInstaller(const char* packagePath, bool wait, unsigned long& exitCode,
                       const char* homeDirectory);

// Opens the application bundle (a running posture client is replaced first):
// its executable is started once, with the arguments. A folder without an
// executable goes to the desktop's opener, and the arguments are then passed
// with SendInvocationArguments. True for any non-empty path.
bool dsLaunchAppBundle(const char* bundlePath, const char* arguments, bool wait,
                       unsigned long& exitCode, const char* homeDirectory);

// Delivers the arguments to the application bundle by starting its executable
// with them. Does nothing for empty arguments.
void SendInvocationArguments(const char* application, const char* arguments);

// The arguments dsLaunchTask gives a program for this argument text: leading
// spaces skipped, then cut at every single space (two spaces in a row give an
// empty argument); an empty last piece is dropped.
std::vector<std::string> dsSplitLaunchArguments(const char* arguments);

// "AppData" (the user's ".../Library/Application Support"; empty when the home
// directory is unknown) or "ProgramFilesDir" ("/Applications"), case ignored.
// nullopt for any other name.
std::optional<std::string> dsGetInstallRoot(const char* name);

// The setup client's folder: the AppData root followed by
// "/Tarvo Secure/SetupClient"; empty when the home directory is unknown.
std::string dsGetSetupClientDir();

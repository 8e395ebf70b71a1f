// Shell commands, file and archive helpers, machine architecture, Java
// runtimes and the stale setup-client check.
#pragma once

#include <string>
#include <vector>

#include "platform/processes.h"

// Runs `command` with "/bin/sh -c". When waiting, a time-out below 1 waits
// without limit; otherwise the time-out ladder below applies. True exactly when
// the command was waited for and exited with status 0; then *output (when
// given) holds its whole standard output. exitStatus is the exit status, or
// the number of the signal that ended the shell, or -1 when it never started
// or could not be ended. Without waiting the command runs on its own and the
// result is false.
//
// The command text is the caller's: any path placed into it must be quoted
// with shellQuote().
bool executeCommand(const std::string& command, int& exitStatus, std::string* output, bool wait,
                    int timeoutSeconds);

// The time-out ladder: waits up to `seconds` for the task to end, then sends
// SIGTERM and waits up to `seconds` again, then SIGKILL and waits up to
// `seconds` more. True when the task ended.
bool waitTaskUntilExitWithTimeout(tarvo::processes::Child& task, int seconds);
// Sends `signal` to the task and waits up to `seconds` for it to end.
bool sendTaskKillSignal(tarvo::processes::Child& task, int seconds, int signal);

// Quotes text as one word for /bin/sh: single quotes, with each embedded single
// quote written as '\''. Nothing inside can be expanded or end the word.
std::string shellQuote(const std::string& text);
// Puts a backslash before every space. Not a safe quoting for shell commands
// (quotes, "$" and ";" pass through); use shellQuote() for those.
std::string escapeFile(const std::string& path);

// Whether a file exists at path and starts with a Zip local-file header.
bool isZipFile(const std::string& path);
// Unzips the archive at path in place: its first member ends up at path. True
// also when the file is not a Zip archive (it is left untouched). An archive
// with a member whose name is absolute or climbs out with "..", or with a
// symbolic-link member, is refused and left as it was.
bool unzipFile(const std::string& path);
// The name of the first extracted file in the output of unzip, or empty.
std::string getUnzippedFilename(const std::string& unzipOutput);

// Removes a file or a folder tree.
bool removeFile(const std::string& path);
// Copies a file or folder over target (which is removed first).
bool copyFile(const std::string& source, const std::string& target);
// Moves a file or folder over target (which is removed first).
bool moveFile(const std::string& source, const std::string& target);

// The machine name ("x86_64", "aarch64").
std::string getMacDeviceArchitecture();
// Whether the program or library at path holds code for this machine.
bool isBinaryValidForCurrentMacArchitecture(const std::string& path);
// Replaces folder/fileName by the copy that the installed main client carries,
// keeping the owner and group of the file it replaces.
bool updateMacSetupClientLib(const std::string& fileName, const std::string& folder);

// One installed Java runtime's library.
struct JavaRuntimeLib {
    std::string path;
    std::string version;
};
// The library `fileName` ("libjvm.so") of every runtime under /usr/lib/jvm,
// with the runtime's version, in path order. Libraries built for another
// machine are left out and counted in archMismatchCount.
std::vector<JavaRuntimeLib> getJavaHomeLibPathWithVersion(const std::string& fileName,
                                                          int& archMismatchCount);

// Ends a running setup client that has not yet written its INI file, so the
// next invocation starts from a clean state.
void CheckAndKillSetUpClient();

// Shared by the SSL bridge tests: child processes, the custom log and the
// plug-in folder inside a test root.
#pragma once

#include <string>
#include <vector>

namespace tarvo::test {

struct ProcessResult {
    int exitCode = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs argv[0] (no shell) with the current environment; both output streams are
// read while it runs.
ProcessResult RunProcess(const std::vector<std::string>& argv);

// The custom log file and its folder under the active test root.
std::string CustomLogPath();
std::string CustomLogDir();
// Creates the log folder so that statements are written.
void MakeCustomLogDir();

// The default plug-in folder under the active test root (with its trailing slash).
std::string DefaultPluginFolder();

// Copies a file; false on failure.
bool CopyFile(const std::string& from, const std::string& to);

// Lines of text, without their line feeds.
std::vector<std::string> Lines(const std::string& text);

}  // namespace tarvo::test

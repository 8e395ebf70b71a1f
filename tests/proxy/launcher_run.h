// The real program run as a user would run it, with an environment built for
// the test: no proxy variable and no session bus of the developer's, GSettings
// from a key file in scratch.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarvo::test {

struct LauncherRun {
    int status = -1;  // exit status, -1 when the program did not exit normally
    std::string out, err;
};

// Runs TarvoApplicationLauncher with args. env adds or replaces variables;
// a variable mapped to "" is removed.
LauncherRun RunLauncher(const std::string& scratch, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env);

}  // namespace tarvo::test

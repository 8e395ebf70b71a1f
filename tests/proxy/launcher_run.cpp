/*
 * Runs the launcher binary once and waits for it to end. Its environment starts as a copy of this
 * process's, then loses the session bus address, every proxy variable and XDG_DATA_DIRS. It gains
 * a key-file GSettings backend with its config folder in scratch, and last takes the caller's env,
 * where an empty value deletes the name. Standard output and error go to files in scratch that are
 * read back into the LauncherRun after the child exits.
 */
#include "tests/proxy/launcher_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/test_env.h"

extern char** environ;

namespace tarvo::test {

LauncherRun RunLauncher(const std::string& scratch, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq != nullptr) {
            // Split at the first '=', so a value holding '=' stays whole; an entry without '=' is
            // dropped.
            vars[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
        }
    }
    for (const char* name :
         {"DBUS_SESSION_BUS_ADDRESS", "http_proxy", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY",
          "no_proxy", "NO_PROXY", "auto_proxy", "all_proxy", "ALL_PROXY", "XDG_DATA_DIRS"}) {
        vars.erase(name);
    }
    vars["GSETTINGS_BACKEND"] = "keyfile";
    vars["XDG_CONFIG_HOME"] = scratch + "/config";
    for (const auto& [name, value] : env) {
        if (value.empty()) {
            vars.erase(name);
        } else {
            vars[name] = value;
        }
    }
    std::vector<std::string> envStore;
    for (const auto& [name, value] : vars) {
        envStore.push_back(name + "=" + value);
    }
    // envp points into envStore's strings, so envStore must stay unchanged until posix_spawn
    // returns; the same holds for argStore and argv.
    std::vector<char*> envp;
    for (std::string& e : envStore) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argStore = {TARVO_LAUNCHER_PROGRAM};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    const std::string outPath = scratch + "/launcher.out";
    const std::string errPath = scratch + "/launcher.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    LauncherRun run;
    pid_t pid = -1;
    // argv[0] is used as a path, not searched on PATH; if spawning fails the result keeps status
    // -1 and empty out and err.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return run;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal leaves status at -1.
    if (WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    run.out = ReadFile(outPath);
    run.err = ReadFile(errPath);
    return run;
}

}  // namespace tarvo::test

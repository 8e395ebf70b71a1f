/*
 * Starts programs for the setup flow and names its install folders. dsLaunchApplication() and
 * dsLaunchVerifiedApplication() go through Dispatch(), which picks a route by the path's
 * extension: package files go to dsLaunchInstaller(), bundles to dsLaunchAppBundle(), everything
 * else to LaunchTask(). LaunchTask() and dsLaunchInstaller() start processes through Run(), which
 * either starts a process detached or waits without limit for its exit status. Arguments come from
 * dsSplitLaunchArguments(), and HomeEnvironment() supplies the environment entries.
 * dsGetInstallRoot() and dsGetSetupClientDir() build the per-user and system folders.
 */
#include "setup/dsSetupUtils.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/dslog.h"
#include "platform/bundle.h"
#include "platform/codesign.h"
#include "platform/deployment.h"
#include "platform/paths.h"
#include "platform/processes.h"

namespace {

constexpr const char* kModule = "osx/dsSetupUtils";

const char* Text(const char* s) {
    return s != nullptr ? s : "";
}

// The product's access service runs this code as well; it is recognised by
// the name of its executable.
bool IsAccessService() {
    // An empty result, or one that fills the whole 4096-byte buffer, is treated as unknown, and
    // unknown counts as the service.
    std::string exe(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
    if (n <= 0 || static_cast<size_t>(n) >= exe.size()) {
        DSLOG(DSLOG_ERROR, kModule,
              "Unable to determine host environment, assuming it is BRKS service");
        return true;
    }
    exe.resize(static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    // Compares the last path component together with its slash, ignoring case:
    // /opt/x/DSACCESSSERVICE gives /DSACCESSSERVICE and matches. A bare name gets a slash
    // prepended.
    const std::string last = slash == std::string::npos ? "/" + exe : exe.substr(slash);
    return strcasecmp(last.c_str(), "/dsAccessService") == 0;
}

// A HOME given by the caller replaces the whole environment.
std::vector<std::string> HomeEnvironment(const char* homeDirectory) {
    // A null or empty home gives no entries at all.
    if (homeDirectory == nullptr || homeDirectory[0] == '\0') {
        return {};
    }
    DSLOG(DSLOG_INFO, kModule, "setEnvironment homedir=%s", homeDirectory);
    return {std::string("HOME=") + homeDirectory};
}

// Starts argv (from programFd when it is an open descriptor); when waiting,
// waits without limit and stores the status.
bool Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool wait,
         int& status, std::string& error, int programFd = -1) {
    // When not waiting, status stays 0 and success means only that the process started.
    status = 0;
    if (!wait) {
        return tarvo::processes::StartDetached(argv, env, &error, programFd);
    }
    tarvo::processes::Child child;
    child.setProgramFd(programFd);
    if (!child.Start(argv, env, false, &error)) {
        return false;
    }
    // There is no timeout: a child that never exits blocks the caller here.
    child.Wait();
    status = child.Status();
    return true;
}

}  // namespace

// Only spaces separate arguments, and nothing is quoted or escaped. Leading spaces are dropped and
// each further space ends an argument, so runs of spaces give empty arguments and a single
// trailing space adds nothing: "  -a  b " gives {"-a", "", "b"}.
std::vector<std::string> dsSplitLaunchArguments(const char* arguments) {
    std::vector<std::string> args;
    if (arguments == nullptr) {
        return args;
    }
    std::string_view text(arguments);
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    size_t start = 0;
    for (size_t pos; (pos = text.find(' ', start)) != std::string_view::npos; start = pos + 1) {
        args.emplace_back(text.substr(start, pos - start));
    }
    if (start < text.size()) {
        args.emplace_back(text.substr(start));
    }
    return args;
}

namespace {

// Declared ahead because Dispatch() uses it before its definition.
bool LaunchTask(const char* path, const char* arguments, bool wait, unsigned long& exitCode,
                const char* homeDirectory, int programFd);

// The dispatcher behind both forms of dsLaunchApplication; programFd is the
// verified program's descriptor, or -1 to go by path.
bool Dispatch(const char* path, const char* arguments, bool wait, unsigned long& exitCode,
              bool impersonate, int programFd) {
    // service and impersonate only reach the log line; neither one changes the route.
    const bool service = IsAccessService();
    DSLOG(DSLOG_INFO, kModule,
          "Launch Application: '%s %s', wait = %d, impersonate = %d, service=%d", Text(path),
          Text(arguments), wait, impersonate, service);
    const std::string p = Text(path);
    // The extension is whatever follows the last dot of the whole path, matched case-sensitively,
    // so /x/Tool.APP and /x/v1.2/tool both take the plain task route.
    const size_t dot = p.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : p.substr(dot + 1);
    bool result;
    if (extension == "mpkg" || extension == "pkg") {
        // programFd is passed on only for plain tasks; packages and bundles are started by path
        // even on the verified route.
        result = dsLaunchInstaller(path, wait, exitCode, nullptr);
    } else if (extension == "app") {
        result = dsLaunchAppBundle(path, arguments, wait, exitCode, nullptr);
    } else {
        result = LaunchTask(path, arguments, wait, exitCode, nullptr, programFd);
    }
    DSLOG(DSLOG_INFO, kModule, "Ended: return %d exitCode: %d", result, static_cast<int>(exitCode));
    return result;
}

}  // namespace

bool dsLaunchApplication(const char* path, const char* arguments, bool wait,
                         unsigned long& exitCode, bool impersonate, const wchar_t* /*wideText*/) {
    return Dispatch(path, arguments, wait, exitCode, impersonate, -1);
}

bool dsLaunchVerifiedApplication(const tarvo::codesign::OpenedFile& file, const char* arguments,
                                 bool wait, unsigned long& exitCode, bool impersonate) {
    // A file that failed to open is refused, not launched by path instead.
    if (!file.isOpen()) {
        DSLOG(DSLOG_ERROR, kModule, "Unable to execute task %s reason=not open",
              file.path().c_str());
        return false;
    }
    return Dispatch(file.path().c_str(), arguments, wait, exitCode, impersonate, file.fd());
}

bool dsLaunchApplication(const char* path, const char* arguments, bool wait, bool impersonate,
                         const wchar_t* wideText) {
    // The exit code is discarded; callers learn only whether the launch succeeded.
    unsigned long exitCode = 0;
    return dsLaunchApplication(path, arguments, wait, exitCode, impersonate, wideText);
}

bool dsLaunchTask(const char* path, const char* arguments, bool wait, unsigned long& exitCode,
                  const char* homeDirectory) {
    return LaunchTask(path, arguments, wait, exitCode, homeDirectory, -1);
}

namespace {

bool LaunchTask(const char* path, const char* arguments, bool wait, unsigned long& exitCode,
                const char* homeDirectory, int programFd) {
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    DSLOG(DSLOG_INFO, kModule, "params  exe=%s, waitForProcToDie: %d.\n", path, wait);
    const std::vector<std::string> env = HomeEnvironment(homeDirectory);
    // argv[0] is the path itself, followed by the split arguments.
    std::vector<std::string> argv{path};
    for (std::string& arg : dsSplitLaunchArguments(arguments)) {
        argv.push_back(std::move(arg));
    }
    DSLOG(DSLOG_INFO, kModule, "About to execute task %s", path);
    exitCode = 0;
    int status = 0;
    std::string error;
    if (!Run(argv, env, wait, status, error, programFd)) {
        DSLOG(DSLOG_ERROR, kModule, "Unable to execute task %s reason=%s", path, error.c_str());
        return false;
    }
    DSLOG(DSLOG_INFO, kModule, "After execute task %s", path);
    exitCode = static_cast<unsigned long>(status);
    DSLOG(DSLOG_INFO, kModule, "After execute task completed exitStatus: %d", status);
    // A non-zero exit status makes the launch fail but is still stored in exitCode. Without
    // waiting the status is 0, so any process that starts counts as a success.
    if (status != 0) {
        DSLOG(DSLOG_ERROR, kModule, "Task execution is not success because exitStatus is %d",
              status);
        return false;
    }
    return true;
}

}  // namespace

bool dsLaunchInstaller(const char* packagePath, bool wait, unsigned long& exitCode,
                       const char* homeDirectory) {
    if (packagePath == nullptr || packagePath[0] == '\0') {
        return false;
    }
    // The installer program comes from the deployment settings, or the default when none is set,
    // and it installs into the user's home directory.
    const std::string installer = tarvo::deployment::Get(
        tarvo::deployment::kInstallerSection, tarvo::deployment::kPackageInstallerKey,
        tarvo::deployment::kDefaultPackageInstaller);
    const std::vector<std::string> env = HomeEnvironment(homeDirectory);
    DSLOG(DSLOG_INFO, kModule, "Installing package %s with %s", packagePath, installer.c_str());
    int status = 0;
    std::string error;
    if (!Run({installer, "-pkg", packagePath, "-target", "CurrentUserHomeDirectory"}, env, wait,
             status, error)) {
        DSLOG(DSLOG_ERROR, kModule, "Unable to start package installer %s reason=%s",
              installer.c_str(), error.c_str());
        return false;
    }
    // Unlike LaunchTask(), a non-zero status is not a failure here, and exitCode is left untouched
    // when not waiting.
    if (wait) {
        exitCode = static_cast<unsigned long>(status);
    }
    return true;
}

bool dsLaunchAppBundle(const char* bundlePath, const char* arguments, bool wait,
                       unsigned long& exitCode, const char* homeDirectory) {
    if (bundlePath == nullptr || bundlePath[0] == '\0') {
        return false;
    }
    DSLOG(DSLOG_INFO, kModule, "launchApp=%s %s starting", bundlePath, Text(arguments));
    // Matched anywhere in the path.
    if (std::strstr(bundlePath, "HealthScanner.app") != nullptr) {
        // Only one posture client may run: the new one replaces the old.
        DSLOG(DSLOG_INFO, kModule, "Verifying healthscanner in the list of running apps");
        const std::string postureId = tarvo::deployment::Get(
            tarvo::deployment::kPostureClientSection, tarvo::deployment::kBundleIdentifierKey);
        for (const tarvo::processes::RunningApp& app : tarvo::processes::RunningApplications()) {
            // An empty configured identifier matches nothing, so nothing is killed; otherwise only
            // the first matching process gets SIGKILL.
            if (postureId.empty() || app.bundleIdentifier != postureId) {
                continue;
            }
            DSLOG(DSLOG_INFO, kModule, "BundleId matched with HealthScanner process bundleId");
            DSLOG(DSLOG_INFO, kModule, "HS running, terminating the current instance PID %d",
                  app.pid);
            const int r = kill(app.pid, SIGKILL);
            DSLOG(DSLOG_INFO, kModule, " kill return value = %d", r);
            break;
        }
    } else {
        DSLOG(DSLOG_INFO, kModule, "Launch application is not HS");
    }

    // Opening a bundle starts its executable, with the arguments, and does not
    // wait for it to end, as a desktop's "open" does: one start, so a program
    // that runs once per start never sees a second, argument-less instance.
    // Other paths go to the desktop's opener, which cannot carry arguments;
    // those are then delivered separately.
    const std::vector<std::string> env = HomeEnvironment(homeDirectory);
    const std::string executable = tarvo::bundle::ExecutablePath(bundlePath);
    int status = 0;
    std::string error;
    if (!executable.empty()) {
        std::vector<std::string> argv{executable};
        for (std::string& arg : dsSplitLaunchArguments(arguments)) {
            argv.push_back(std::move(arg));
        }
        // Started detached even when wait is set, so on this route exitCode is 0 for a start and 1
        // for a failed start, never the program's own status.
        status = tarvo::processes::StartDetached(argv, env, &error) ? 0 : 1;
    } else if (!Run({tarvo::paths::SystemPath("/usr/bin/xdg-open"), bundlePath}, env, wait, status,
                    error)) {
        // With waiting, a successful opener run leaves its exit status in status; a failed start
        // counts as 1.
        status = 1;
    }
    if (!error.empty()) {
        DSLOG(DSLOG_ERROR, kModule, "Unable to open %s reason=%s", bundlePath, error.c_str());
    }
    if (wait) {
        exitCode = static_cast<unsigned long>(status);
    }
    if (executable.empty()) {
        SendInvocationArguments(bundlePath, arguments);
    }
    // Returns true in every case; failures show only in the log and, when waiting, in exitCode.
    return true;
}

void SendInvocationArguments(const char* application, const char* arguments) {
    // There is nothing to deliver for null or empty arguments.
    if (arguments == nullptr || arguments[0] == '\0') {
        return;
    }
    DSLOG(DSLOG_INFO, kModule, "Send invocation arguments %s to application", arguments);
    const std::string executable =
        application != nullptr ? tarvo::bundle::ExecutablePath(application) : std::string();
    std::string error = "the application has no executable";
    if (!executable.empty()) {
        std::vector<std::string> argv{executable};
        for (std::string& arg : dsSplitLaunchArguments(arguments)) {
            argv.push_back(std::move(arg));
        }
        // Starts a fresh instance of the executable with the arguments and no environment entries;
        // every failure path ends in the two log lines below.
        if (tarvo::processes::StartDetached(argv, {}, &error)) {
            return;
        }
    }
    DSLOG(DSLOG_ERROR, kModule, "Failed to dispatch command line arguments");
    DSLOG(DSLOG_ERROR, kModule, "Script Error: %s", error.c_str());
}

std::optional<std::string> dsGetInstallRoot(const char* name) {
    // Names are matched ignoring case. An unknown home gives an empty string, not nullopt; only
    // unrecognised names give nullopt.
    if (name != nullptr && strcasecmp(name, "AppData") == 0) {
        const std::string home = tarvo::paths::HomeDirectory();
        if (home.empty()) {
            DSLOG(DSLOG_ERROR, kModule, "ERROR: getpwuid for uid(%d). errno=%d",
                  static_cast<int>(getuid()), errno);
            return std::string();
        }
        // A home of /home/u gives /home/u/Library/Application Support.
        return home + "/Library/Application Support";
    }
    if (name != nullptr && strcasecmp(name, "ProgramFilesDir") == 0) {
        return tarvo::paths::SystemPath("/Applications");
    }
    DSLOG(DSLOG_PANIC, kModule, "ERROR: invaid root %s", Text(name));
    return std::nullopt;
}

std::string dsGetSetupClientDir() {
    const std::optional<std::string> root = dsGetInstallRoot("AppData");
    // A missing root and an empty root both give an empty result, so no folder is built on the
    // bare "/Tarvo Secure" path.
    if (!root || root->empty()) {
        return {};
    }
    return *root + "/Tarvo Secure/SetupClient";
}

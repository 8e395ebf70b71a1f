/*
 * Decides whether the process was started as a browser's native-messaging host. If so, it reads
 * the extension's first message through a new OSXAppLauncher built on the shell's command model. A
 * hello message goes through the launcher's exit path. Any other message has its header parsed and
 * is returned to the shell. The launcher then moves into the shell's current-launcher slot when
 * one is given.
 */
#include "launch/extensionroute.h"

#include <strings.h>

#include "foundation/dslog.h"
#include "launch/orvelExtensionUtils.h"
#include "launch/osxapplauncher.h"
#include "platform/deployment.h"

namespace {

constexpr const char* kModule = "Orvel::setupHelper";
constexpr const char kUrlScheme[] = "tarvosecure://";

// Compares the last tail.size() characters; an empty tail always matches.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string ExtensionHostName() {
    return tarvo::deployment::Get("BrowserExtension", "HostName", "net.tarvo.application_launcher");
}

bool IsExtensionLaunch(const std::vector<std::string>& args, const std::string& hostName) {
    // Starts at 1 so that args[0], the program path, is never taken as the marker.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i].find("-extension:") != std::string::npos) {
            return true;
        }
    }
    // With host name "net.tarvo.application_launcher", "/x/net.tarvo.application_launcher.json"
    // matches. An empty host name matches nothing, so a bare "/.json" is not taken.
    return args.size() > 1 && !hostName.empty() && EndsWith(args[1], "/" + hostName + ".json");
}

std::string ArgumentForLog(const std::string& argument) {
    // sizeof counts the terminating NUL, so subtracting 1 gives the scheme's length, 14.
    const size_t n = sizeof kUrlScheme - 1;
    if (argument.size() >= n && strncasecmp(argument.c_str(), kUrlScheme, n) == 0) {
        // Keeps the scheme as typed, case included, and replaces everything after it, so the
        // launch string never reaches the log.
        return argument.substr(0, n) + "xxxx";
    }
    return argument;
}

std::optional<std::string> handleExtensionCmdStr(ExtensionShellData& shell) {
    for (const std::string& argument : shell.args) {
        DSLOG(DSLOG_VERBOSE, kModule, "ORVEL launched with argument %s",
              ArgumentForLog(argument).c_str());
    }
    if (!IsExtensionLaunch(shell.args, shell.hostName)) {
        DSLOG(DSLOG_INFO, kModule, "ORVEL launched is not launched in extension mode");
        return std::nullopt;
    }
    auto launcher = std::make_unique<OSXAppLauncher>(false, shell.cmdInfo);
    DSLOG(DSLOG_VERBOSE, kModule, "ORVEL launched in extension mode. Getting message");
    DSStr message;
    if (!launcher->GetExtensionMessage(message)) {
        DSLOG(DSLOG_INFO, kModule,
              "ORVEL launched is launched in extension mode but no message was received");
        return std::nullopt;
    }
    DSLOG(DSLOG_INFO, kModule, "ORVEL launched in extension mode. Message = %s",
          ExtensionTextForLog(message.c_str()).c_str());
    if (launcher->HandleExtensionHelloMessage(message)) {
        DSLOG(DSLOG_INFO, kModule, "Hello message from extension handled");
        // The hello is a normal end: the alert, then status 0.
        launcher->exitAppWithErrorMessage(kMsgNoJavaRuntime, 0);
        return std::nullopt;
    }
    launcher->ParseExtensionCmdLineHeader(message);
    // With no slot given, the launcher is destroyed on return, while the message is still
    // returned.
    if (shell.currentLauncher != nullptr) {
        *shell.currentLauncher = std::move(launcher);
    }
    // Built with the explicit length, so the returned text holds exactly len() bytes of the
    // message.
    return std::string(message.c_str(), static_cast<size_t>(message.len()));
}

// The launcher core's upgrade decision and the two checks kept for callers
// that want them (token time and Base64 form).
#include "foundation/dslog.h"
#include "launch/applauncher.h"
#include "launch/orvelExtensionUtils.h"
#include "setup/BrakkenSetupUtils.h"

namespace {

constexpr const char* kModule = "Orvel::AppLauncher";

}  // namespace

// An upgrade is needed when the local version cannot be read or compares lower than the server's.
// An equal or newer client returns false. Without command info, the server version stays empty.
bool AppLauncher::NeedUpgrade() {
    DSLOG(DSLOG_TRACE, kModule, "Check the need for upgrade %s", "NeedUpgrade");
    DSStr server, own;
    if (m_cmdInfo != nullptr) {
        m_cmdInfo->GetServerVer(server);
    }
    if (!GetClientVersion(own)) {
        DSLOG(DSLOG_ERROR, kModule,
              "Version file not found or corrupted.So upgrade to fix this this issue.Server "
              "version = %s",
              server.c_str());
        return true;
    }
    if (dsCompareVersion(own.c_str(), server.c_str()) < 0) {
        DSLOG(DSLOG_ERROR, kModule, "Upgrade needed. client version = %s, server version = %s",
              own.c_str(), server.c_str());
        return true;
    }
    DSLOG(DSLOG_ERROR, kModule, "Upgrade not needed. client version = %s, server version = %s",
          own.c_str(), server.c_str());
    return false;
}

// In extension mode, UpgradeImpl is bracketed by a started message and then a finished or failed
// message. Send results are not checked; the return value is UpgradeImpl's alone.
bool AppLauncher::Upgrade(DSStr launchString) {
    const bool report = IsLaunchedExtensionMode();
    if (report) {
        SendExtensionMessage(kExtensionUpgradeStarted);
        DSLOG(DSLOG_TRACE, kModule, "Upgrade message sent to extension");
    }
    const bool upgraded = UpgradeImpl(launchString);
    if (report) {
        SendExtensionMessage(upgraded ? kExtensionUpgradeFinished : kExtensionUpgradeFailed);
        DSLOG(DSLOG_TRACE, kModule,
              upgraded ? "Upgrade success message sent to extension"
                       : "Upgrade failed message sent to extension");
    }
    return upgraded;
}

// Returns true without command info or when the action is neither start nor uninstall. For a start
// or uninstall, it returns false only when CheckTimeStamps fails.
bool AppLauncher::IsAppLaunchTokenExpired() {
    DSLOG(DSLOG_TRACE, kModule, "Checking validity of token %s", "IsAppLaunchTokenExpired");
    if (m_cmdInfo == nullptr || !(m_cmdInfo->IsActionStart() || m_cmdInfo->IsActionUnInstall())) {
        return true;
    }
    if (!CheckTimeStamps()) {
        DSLOG(DSLOG_ERROR, kModule, "Too late to proceeed");
        return false;
    }
    return true;
}

// An empty text passes, since 0 is a multiple of 4. "QUJD" passes, while "QUJ" fails on length
// before any character is examined.
bool AppLauncher::isBase64Compliant(const DSStr& text) {
    if (text.len() % 4 != 0) {
        DSLOG(DSLOG_ERROR, kModule, "Base64 encoded message should be multiple of 4 bytes");
        return false;
    }
    for (int i = 0; i < text.len(); ++i) {
        const char c = text[i];
        const bool alphanumeric =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // Only the letters, the digits, '+', '/' and '=' are accepted. The position of '=' within
        // the text is not checked.
        if (!alphanumeric && c != '+' && c != '/' && c != '=') {
            DSLOG(DSLOG_ERROR, kModule, "Contains non-base64 character");
            return false;
        }
    }
    return true;
}

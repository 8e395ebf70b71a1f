/*
 * Decides whether a gateway host may be used, from two allow-list files and, failing those, from
 * the user's answer to a modal prompt. The constructor fixes both list paths and reads every
 * prompt text from the shared catalog once. Each check then walks a list through
 * allowlist::ForEachLine with a visitor defined here. Every lookup, prompt and save works on
 * m_host, so setHost comes first; with m_host empty no list line ever matches. The lock-down flag
 * is set only as a side effect of isHostAllowedGlobal.
 */
#include "app/ValidateHost.h"

#include "app/OrvelHelper.h"
#include "app/allowListFile.h"
#include "app/gatewayHost.h"
#include "foundation/dslog.h"
#include "platform/alerts.h"
#include "platform/paths.h"

namespace {

constexpr const char* kModule = "Orvel::ValidateHost";
constexpr const char* kLockDownKeyword = "AllowAdminListOnly";
constexpr const char* kNoDynamicTrustKeyword = "donotallowdynamiccerttrust";

namespace allowlist = tarvo::app::allowlist;

// False, logged, for a host that may not reach a list or a prompt.
bool UsableHost(const std::string& host, const char* what) {
    if (tarvo::app::IsUsableGatewayHost(host)) {
        return true;
    }
    DSLOG(DSLOG_ERROR, kModule, "%s: the host '%s' is not a plain host name or address", what,
          host.c_str());
    return false;
}

}  // namespace

ValidateHost::ValidateHost()
    : m_globalwhitelistFile(tarvo::paths::SystemPath("/usr/local/tarvo/whitelist.txt")) {
    const std::string home = tarvo::paths::HomeDirectory();
    // Without a home directory the user's list path stays empty, so lookups on that list report
    // the host as not allowed and saving fails.
    if (!home.empty()) {
        m_localwhitelistFile = home + "/Library/Application Support/Tarvo Secure/whitelist.txt";
    }
    OrvelHelper* texts = OrvelHelper::sharedOrvelHelper();
    label_title = texts->getLocStrForResourceId(kMsgProgramName);
    label_product = texts->getLocStrForResourceId(kMsgHostProductLabel);
    label_program = texts->getLocStrForResourceId(kMsgHostProgramLabel);
    label_host = texts->getLocStrForResourceId(kMsgHostHostLabel);
    label_warning = texts->getLocStrForResourceId(kMsgHostWarning);
    button_always = texts->getLocStrForResourceId(kMsgButtonAlways);
    button_yes = texts->getLocStrForResourceId(kMsgButtonYes);
    button_no = texts->getLocStrForResourceId(kMsgButtonNo);
}

std::string ValidateHost::getPathToWhiteListWithChoiceOfGlobal(bool global) const {
    return global ? m_globalwhitelistFile : m_localwhitelistFile;
}

bool ValidateHost::isHostAllowedGlobal(bool global) {
    const std::string path = getPathToWhiteListWithChoiceOfGlobal(global);
    // Empty only for the user's list when no home directory was found.
    if (path.empty()) {
        DSLOG(DSLOG_INFO, kModule, "isHostAllowedGlobal filePath == nil is global %d", global);
        return false;
    }
    bool allowed = false;
    const allowlist::ReadStatus status = allowlist::ForEachLine(
        path,
        [&](size_t index, std::string_view line) {
            // index counts every line of the file, ignored ones included, so only a literal first
            // line can switch lock-down on. The flag is never cleared here, so it stays set for
            // later checks on this object.
            if (index == 0 && allowlist::SameEntry(line, kLockDownKeyword)) {
                m_bLockDown = true;
            }
            // An unusable host matches nothing, whatever a line says.
            allowed = !m_host.empty() && allowlist::SameEntry(line, m_host) &&
                      tarvo::app::IsUsableGatewayHost(m_host);
            // Stopping at the first match keeps allowed true; otherwise each line overwrites it,
            // so it ends false when no line matched. Blank lines trim to empty and never match a
            // non-empty host.
            return !allowed;
        },
        kModule);
    // A missing list counts as not allowed and, unlike an unreadable one, is logged only as
    // information.
    if (status == allowlist::ReadStatus::Missing) {
        DSLOG(DSLOG_INFO, kModule, "isHostAllowedGlobal fileExistsAtPath  is  NO global %d",
              global);
        return false;
    }
    if (status == allowlist::ReadStatus::Unreadable) {
        DSLOG(DSLOG_ERROR, kModule,
              "isHostAllowedGlobal error reading file contents  is  NO global %d", global);
        return false;
    }
    return allowed;
}

bool ValidateHost::isDynamicCertAllowed() {
    const std::string path = getPathToWhiteListWithChoiceOfGlobal(true);
    if (path.empty()) {
        return true;
    }
    bool forbidden = false;
    const allowlist::ReadStatus status = allowlist::ForEachLine(
        path,
        [&](size_t, std::string_view line) {
            // The keyword may stand on any line; the first match stops the walk with forbidden
            // true.
            forbidden = allowlist::SameEntry(line, kNoDynamicTrustKeyword);
            return !forbidden;
        },
        kModule);
    if (status == allowlist::ReadStatus::Unreadable) {
        // The administrator's list is there but says nothing we can read:
        // the user keeps the choice.
        DSLOG(DSLOG_ERROR, kModule,
              "isDynamicCertAllowed error reading file contents, dynamic trust allowed");
        return true;
    }
    // A missing list reads no lines, so forbidden stays false and dynamic trust is allowed.
    return !forbidden;
}

bool ValidateHost::AddHostToWhiteList() {
    const std::string path = getPathToWhiteListWithChoiceOfGlobal(false);
    // Only the user's own list is ever written; the machine-wide one is only read.
    if (path.empty() || !UsableHost(m_host, "AddHostToWhiteList")) {
        return false;
    }
    switch (allowlist::AppendEntry(path, m_host, kModule)) {
        case allowlist::AppendResult::Added:
            DSLOG(DSLOG_INFO, kModule, "Host %s added to %s", m_host.c_str(), path.c_str());
            return true;
        case allowlist::AppendResult::AlreadyListed:
            DSLOG(DSLOG_INFO, kModule, "Host %s is already in %s", m_host.c_str(), path.c_str());
            // A host already present counts as saved, so answering Always twice is not an error.
            return true;
        case allowlist::AppendResult::Failed:
            break;
    }
    return false;
}

int ValidateHost::RunPrompt(bool warning, const std::string& informative) {
    tarvo::alerts::Alert alert;
    alert.style = warning ? tarvo::alerts::Style::Warning : tarvo::alerts::Style::Informational;
    alert.title = label_title;
    alert.text = label_title;
    alert.informative = informative;
    alert.buttons = {button_always, button_yes, button_no};
    // Button indexes follow the order above: 0 Always (the default), 1 Yes, 2 No.
    alert.defaultButton = 0;
    switch (tarvo::alerts::RunModal(alert)) {
        case 0:
            DSLOG(DSLOG_INFO, kModule, "onAlways clicked by user for hostname check");
            // The answer stays Always even when the host could not be saved; the host is then
            // simply not on the list at the next check.
            if (!AddHostToWhiteList()) {
                DSLOG(DSLOG_INFO, kModule, "failed to save hostlist to file");
            }
            return kAnswerAlways;
        case 1:
            DSLOG(DSLOG_INFO, kModule, "onYes clicked by user for hostname check");
            return kAnswerYes;
        case 2:
            DSLOG(DSLOG_INFO, kModule, "onNo clicked by user for hostname check");
            return kAnswerNo;
        default:
            // Any other result, such as the alert closed without a button, is treated as No.
            return kAnswerNo;
    }
}

int ValidateHost::displayAlerttoUserwithServerAddress() {
    if (!UsableHost(m_host, "displayAlerttoUserwithServerAddress")) {
        return kAnswerNo;
    }
    OrvelHelper* texts = OrvelHelper::sharedOrvelHelper();
    // Informational style. For host gw.example.com the text is the warning, a blank line, then the
    // host label, a space and gw.example.com.
    return RunPrompt(false, texts->getLocStrForResourceId(kMsgHostWarning) + "\n\n" +
                                texts->getLocStrForResourceId(kMsgHostHostLabel) + " " + m_host);
}

int ValidateHost::displayAlerttoUserwithServerAndSetupClientInfo(const std::string& appDetails) {
    if (!UsableHost(m_host, "displayAlerttoUserwithServerAndSetupClientInfo")) {
        return kAnswerNo;
    }
    OrvelHelper* texts = OrvelHelper::sharedOrvelHelper();
    // Warning style, as this prompt also names the application; appDetails is inserted as given,
    // on its own line after the host.
    return RunPrompt(true, texts->getLocStrForResourceId(kMsgHostAppWarning) + "\n\n" +
                               texts->getLocStrForResourceId(kMsgHostAppHostLabel) + " " + m_host +
                               "\n" + texts->getLocStrForResourceId(kMsgHostAppDetailsLabel) + " " +
                               appDetails + "\n");
}

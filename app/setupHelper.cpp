#include "app/setupHelper.h"

#include "app/OrvelHelper.h"
#include "app/gatewayHost.h"
#include "foundation/dslog.h"
#include "platform/main_queue.h"
#include "platform/text.h"

namespace {

constexpr const char* kModule = "Orvel::setupHelper";

}  // namespace

setupHelper::setupHelper() = default;

setupHelper::~setupHelper() {
    // The test must not report to a shell that is going away.
    m_startConnection.reset();
}

std::string setupHelper::getValueForKey(const std::string& key) const {
    const auto it = launchValues.find(tarvo::text::AsciiLower(key));
    return it == launchValues.end() ? std::string() : it->second;
}

void setupHelper::setValueForKey(const std::string& key, const std::string& value) {
    launchValues[tarvo::text::AsciiLower(key)] = value;
}

void setupHelper::setLauncher(std::unique_ptr<OSXAppLauncher> launcher) {
    m_osxAppLauncher = std::move(launcher);
}

std::string setupHelper::getLaunchAppIdDetailedString() const {
    if (!m_osxAppLauncher) {
        return {};
    }
    const DSStr details = m_osxAppLauncher->GetAppIdDetailedString();
    return std::string(details.c_str());
}

bool setupHelper::checkForHostAllowed() {
    OrvelHelper* texts = OrvelHelper::sharedOrvelHelper();
    const std::string host = getValueForKey("Host");
    m_validateHost.setHost(host);
    m_validateHost.setProduct(texts->getLocStrForResourceId(kMsgProductName));
    m_validateHost.setProgram(texts->getLocStrForResourceId(kMsgProgramName));
    if (m_osxAppLauncher) {
        m_osxAppLauncher->SetSkipSCValidateHost(false);
    }
    // Outside text decides nothing before it is known to be a plain host.
    if (!tarvo::app::IsUsableGatewayHost(host)) {
        DSLOG(DSLOG_ERROR, kModule, "The host '%s' is not a plain host name or address: refused",
              host.c_str());
        return false;
    }

    bool allowed = m_validateHost.isHostAllowedGlobal(true);
    DSLOG(DSLOG_INFO, kModule, "Global Allowed is %d lockdown %d", allowed,
          m_validateHost.isLockDown());
    if (allowed) {
        return true;
    }
    if (m_validateHost.isLockDown()) {
        texts->DisplayOKAlerttoUserwithMessage(kMsgRefusedByPolicy);
        return false;
    }
    allowed = m_validateHost.isHostAllowedGlobal(false);
    DSLOG(DSLOG_INFO, kModule, "Local Allowed is %d ", allowed);
    if (allowed) {
        return true;
    }

    if (!m_osxAppLauncher || !m_osxAppLauncher->CanTriggerSCValidateHost()) {
        DSLOG(DSLOG_INFO, kModule, "Display alert for connecting to server");
        const int answer = m_validateHost.displayAlerttoUserwithServerAddress();
        DSLOG(DSLOG_INFO, kModule, "User response for alert message is %d ", answer);
        return answer == ValidateHost::kAnswerAlways || answer == ValidateHost::kAnswerYes;
    }
    DSLOG(DSLOG_INFO, kModule, "Display alert for connecting to server with setupclient info");
    const int answer = m_validateHost.displayAlerttoUserwithServerAndSetupClientInfo(
        getLaunchAppIdDetailedString());
    DSLOG(DSLOG_INFO, kModule, "User response for alert message is %d ", answer);
    if (answer == ValidateHost::kAnswerAlways) {
        return true;
    }
    if (answer == ValidateHost::kAnswerYes) {
        m_osxAppLauncher->SetSkipSCValidateHost(true);
        return true;
    }
    return false;
}

void setupHelper::DisplayCerttoUser() {
    if (!m_startConnection) {
        m_startConnection = std::make_unique<startConnection>();
    }
    const std::string host = getValueForKey("Host");
    if (host.empty()) {
        DSLOG(DSLOG_ERROR, kModule, "hostname is  nil in displaycert");
        return;
    }
    const bool allow = m_validateHost.isDynamicCertAllowed();
    DSLOG(DSLOG_INFO, kModule, "bAllowUserToConnectToUntrustedServer %d", allow);
    m_startConnection->setDelegate(this);
    m_startConnection->setTimeLimitSeconds(m_certTestSeconds);
    m_startConnection->allowUserToConnectToUntrustedServer = allow;
    // An unusable host makes an unusable URL: the test reports 3 at once.
    m_startConnection->start("https://" + host);
}

void setupHelper::certStatusCode(int status) {
    DSLOG(DSLOG_INFO, kModule, "validation certStatusCodes  Status %d", status);
    switch (status) {
        case startConnection::kStatusTrusted:
        case startConnection::kStatusAccepted:
            tarvo::main_queue::Post([this] { continueInMainThread(); });
            break;
        case startConnection::kStatusRefused:
            tarvo::main_queue::Post([this] { displayErrorInMainThread(kMsgSetupClientRefused); });
            break;
        case startConnection::kStatusBlocked:
            tarvo::main_queue::Post([this] { displayErrorInMainThread(kMsgRefusedByPolicy); });
            break;
        default:
            tarvo::main_queue::Post([this] { displayErrorInMainThread(kMsgSetupClientFailed); });
            break;
    }
}

void setupHelper::continueInMainThread() {
    if (m_osxAppLauncher) {
        const bool canStay = m_cmdInfo.IsActionStart() && m_osxAppLauncher->IsTarvoAppletAppId();
        if (m_osxAppLauncher->LaunchApp() && canStay) {
            return;  // the hosted applet ends the process itself
        }
    }
    tarvo::main_queue::Terminate(0);
}

void setupHelper::displayErrorInMainThread(int id) {
    OrvelHelper::sharedOrvelHelper()->DisplayOKAlerttoUserwithMessage(id);
    tarvo::main_queue::Terminate(0);
}

/*
 * Carries one launch request through its stages. beginRequest resets the per-request state,
 * retrieveParamsAndFillDictionary decodes the launch string and binds a launcher, and
 * checkForHostAllowed applies the allow-lists before asking the user. DisplayCerttoUser starts the
 * certificate test, and certStatusCode posts its outcome back to the main queue.
 * continueInMainThread or displayErrorInMainThread then closes the request through endRequest. The
 * launcher points into m_cmdInfo, so the two are swapped together and the launcher is always
 * released first.
 */
#include "app/setupHelper.h"

#include "launch/applethost.h"

#include "app/OrvelHelper.h"
#include "app/gatewayHost.h"
#include "foundation/dsLogServiceAPILib.h"
#include "foundation/dslog.h"
#include "launch/launchstring.h"
#include "launch/upgradereplay.h"
#include "platform/main_queue.h"
#include "platform/text.h"
#include "setup/dsSetupClientHelper.h"

namespace {

constexpr const char* kModule = "Orvel::setupHelper";

}  // namespace

setupHelper::setupHelper() = default;

setupHelper::~setupHelper() {
    // The test must not report to a shell that is going away.
    m_startConnection.reset();
}

void setupHelper::initializeLogger() {
    DSLogInitialize();
    DSLogSetModuleName("Tarvo secure Application Launcher");
}

void setupHelper::beginRequest(bool replayed, std::shared_ptr<BoundLauncher> own) {
    // A running certificate test reports to the request that started it only.
    m_startConnection.reset();
    // The launcher points into the command: it goes first.
    m_osxAppLauncher.reset();
    // A bound launcher is taken only when both halves are present. Otherwise a fresh command is
    // made here, and retrieveParamsAndFillDictionary builds a launcher on it.
    if (own && own->cmd && own->launcher) {
        m_cmdInfo = std::move(own->cmd);
        m_osxAppLauncher = std::move(own->launcher);
    } else {
        m_cmdInfo = std::make_unique<CmdLine>();
    }
    launchValues.clear();
    m_launchParams.clear();
    // Proxy details and credentials are cleared so none from an earlier request reach this
    // request's launcher.
    m_proxyServer.clear();
    m_proxyusername.clear();
    m_proxyPasswd.clear();
    m_proxyPort = 0;
    m_replayed = replayed;
}

bool setupHelper::retrieveParamsAndFillDictionary(const std::string& launchString) {
    m_launchParams = launchString;
    // The launcher is made on m_cmdInfo before decoding, so it exists even when decoding then
    // fails.
    if (!m_osxAppLauncher) {
        m_osxAppLauncher = std::make_unique<OSXAppLauncher>(false, m_cmdInfo.get());
    }
    if (!tarvo::launch::RetrieveParamsAndFillDictionary(launchString, launchValues, *m_cmdInfo)) {
        return false;
    }
    // The detailed application text is built only after a successful decode; checkForHostAllowed
    // later shows it in the setup-client prompt.
    m_osxAppLauncher->PopulateAppIdDetailedString();
    return true;
}

bool setupHelper::ValidateParams() {
    if (!m_osxAppLauncher) {
        DSLOG(DSLOG_ERROR, kModule, "Unable to create m_osxAppLauncher");
        return false;
    }
    return m_osxAppLauncher->ValidateParams();
}

void setupHelper::setUpProxy() {
    // Without a proxy server nothing is passed on, whatever port or credentials were set.
    if (m_proxyServer.empty()) {
        DSLOG(DSLOG_ERROR, kModule, "proxy server is nil in setUpProxy");
        return;
    }
    if (m_osxAppLauncher) {
        // Empty username or password reach the launcher as null rather than as empty strings.
        m_osxAppLauncher->setProxy(m_proxyServer.c_str(), m_proxyPort,
                                   m_proxyusername.empty() ? nullptr : m_proxyusername.c_str(),
                                   m_proxyPasswd.empty() ? nullptr : m_proxyPasswd.c_str());
    }
}

bool setupHelper::checkAndUpdate() {
    return ::checkAndUpdate(m_osxAppLauncher.get(), DSStr(m_launchParams.c_str()), m_replayed);
}

bool setupHelper::isSetupInstalled() {
    DSSetupClientHelper helper(nullptr);
    const bool installed = helper.isSetupClientInstalled();
    DSLOG(DSLOG_INFO, kModule, "%d set upclient is installed", installed);
    return installed;
}

void setupHelper::endRequest(int status, bool terminate) {
    // A handler takes over every ending. Without one, an ending with terminate false leaves the
    // program's loop running.
    if (m_onEnd) {
        m_onEnd(status, terminate);
    } else if (terminate) {
        tarvo::main_queue::Terminate(status);
    }
}

std::string setupHelper::getValueForKey(const std::string& key) const {
    // Keys are lower-cased on both store and lookup, so "Host" and "host" are the same parameter;
    // a missing key gives an empty string.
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
        // The skip flag is cleared on every check, so a "Yes" from an earlier prompt does not
        // carry over to this host.
        m_osxAppLauncher->SetSkipSCValidateHost(false);
    }
    // Outside text decides nothing before it is known to be a plain host.
    if (!tarvo::app::IsUsableGatewayHost(host)) {
        DSLOG(DSLOG_ERROR, kModule, "The host '%s' is not a plain host name or address: refused",
              host.c_str());
        return false;
    }

    // Order matters: the global list is checked first, and a lockdown then refuses without
    // consulting the local list or the user.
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

    // With no launcher, or one that cannot trigger the setup-client check, the plain server prompt
    // is used, and Always and Yes both allow.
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
    // Here only Yes sets the launcher's skip flag; Always allows without setting it.
    if (answer == ValidateHost::kAnswerYes) {
        m_osxAppLauncher->SetSkipSCValidateHost(true);
        return true;
    }
    return false;
}

void setupHelper::DisplayCerttoUser() {
    // One test object is created lazily and reused by later requests; beginRequest resets it, so
    // this may make a new one.
    if (!m_startConnection) {
        m_startConnection = std::make_unique<startConnection>();
    }
    const std::string host = getValueForKey("Host");
    // An empty host ends the request with status 1 but does not terminate the program.
    if (host.empty()) {
        DSLOG(DSLOG_ERROR, kModule, "hostname is  nil in displaycert");
        endRequest(1, false);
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

// Each outcome is posted rather than handled inline. A failure that start reports at once
// therefore ends the request only after DisplayCerttoUser has returned. The posted tasks capture
// this, so the object must outlive them.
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
        // Any status other than trusted, accepted, refused or blocked shows the setup-client
        // failure message.
        default:
            tarvo::main_queue::Post([this] { displayErrorInMainThread(kMsgSetupClientFailed); });
            break;
    }
}

void setupHelper::continueInMainThread() {
    // The upgrade offer runs on every continued request; its result is only logged and does not
    // stop the launch.
    DSLOG(DSLOG_INFO, kModule,
          checkAndUpdate() ? "checkAndUpdate: Upgrade needed"
                           : "checkAndUpdate: Upgrade not required");
    isSetupInstalled();
    // Without a launcher nothing was asked for, so nothing failed.
    bool launched = true;
    if (m_osxAppLauncher) {
        // Whether the applet may stay is decided before LaunchApp runs.
        const bool canStay = m_cmdInfo->IsActionStart() && m_osxAppLauncher->IsTarvoAppletAppId();
        launched = m_osxAppLauncher->LaunchApp();
        if (launched && canStay && IsAppletHosted()) {
            DSLOG(DSLOG_INFO, kModule, "Applet hosted: the program stays until it ends");
            // The applet's start-up thread owns the launcher from now on and
            // reads the command through it until the process ends: both are
            // let go of, never deleted, so that no later request can free
            // them under the running applet.
            static_cast<void>(m_osxAppLauncher.release());
            static_cast<void>(m_cmdInfo.release());
            // A fresh command keeps cmdInfo() valid for the next request after the old one is
            // handed to the applet.
            m_cmdInfo = std::make_unique<CmdLine>();
            // Status 0 without terminate leaves the process running for the hosted applet.
            endRequest(0, false);
            return;
        }
    }
    // A failed launch still terminates the program, now with status 1.
    endRequest(launched ? 0 : 1, true);
}

void setupHelper::displayErrorInMainThread(int id) {
    OrvelHelper::sharedOrvelHelper()->DisplayOKAlerttoUserwithMessage(id);
    // Every error alert ends the request as a failure and asks for the program to end.
    endRequest(1, true);
}

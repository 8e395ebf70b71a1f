/*
 * Carries out one launch request for the platform launcher. LaunchApp sends the command's action
 * to StartApp, StopApp, UnInstallApp or SetHSCookie. Each of these builds a "key=value" parameter
 * text and hands it to SendSCMessage, which installs or refreshes the setup client when needed and
 * then invokes it with one named message. For Start and Uninstall, GetSetupClientParams first
 * points the gateway client at the command's host (ConfigureGatewayClient), queries the
 * launch-parameter table, adds the browser values and formats the table. Java applet ids leave
 * Start early for StartJavaApplet. Parameter tables hold malloc'ed texts, and PutParam and
 * RemoveParam keep that ownership.
 */
#include "launch/applauncher.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "foundation/dslog.h"
#include "launch/applethost.h"
#include "launch/appletpaths.h"
#include "launch/paramvalidator.h"
#include "net/DSUrl.h"
#include "platform/trust.h"
#include "setup/MacOsUtils.h"
#include "setup/dsSetupClientHelper.h"

namespace {

constexpr const char* kModule = "Orvel::AppLauncher";

// Values of the gateway client's parameter table are heap texts (malloc'ed,
// released with free), whoever inserts them.
const char* ParamText(const void* value) {
    // A null value is written as an empty text, so FormatSCParams still emits a "key=" line for
    // it.
    return value != nullptr ? static_cast<const char*>(value) : "";
}

// The free callback of m_appletDownloadList: its items are DSStr objects made with new, so they
// are released with delete, not free.
void DeleteListedText(void* value) {
    delete static_cast<DSStr*>(value);
}

}  // namespace

// strdup lets the caller pass a short-lived buffer, and a null value is stored as "". When the
// copy fails, the error is logged and the table keeps whatever value the key had before.
void AppLauncher::PutParam(DSHash* table, const char* key, const char* value) {
    char* copy = strdup(value != nullptr ? value : "");
    if (copy == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "Out of memory adding %s", key);
        return;
    }
    // Without a free callback the table hands the replaced value back.
    if (void* old = table->insertUniq(key, copy)) {
        // The replaced value was malloc'ed like every table value, so free is the matching
        // release.
        std::free(old);
    }
}

// Loops until getItem finds nothing. The value is read before remove because the item may be gone
// afterwards. It is freed only after a successful remove, so a failed remove leaves it owned by
// the table and ends the loop instead of spinning.
void AppLauncher::RemoveParam(DSHash* table, const char* key) {
    // An older entry of the same key may be shadowed by a newer one: all go.
    while (DSHashItem* item = table->getItem(key)) {
        void* value = DSHash::getValue(item);
        if (table->remove(key) != 1) {
            break;
        }
        std::free(value);
    }
}

AppLauncher::AppLauncher(CmdLine* cmdInfo) : m_cmdInfo(cmdInfo) {
    // With this callback installed, reset and the destructor release every queued download item.
    m_appletDownloadList.setFreeCallback(DeleteListedText);
}

AppLauncher::~AppLauncher() {
    m_appletDownloadList.reset();
}

// With no command the action text stays empty, and the factory chooses the validator from the
// action. The unique_ptr owns whatever validator it returns.
bool AppLauncher::ValidateParams() {
    DSStr action;
    if (m_cmdInfo != nullptr) {
        m_cmdInfo->GetAppAction(action);
    }
    ParamValidatorFactory factory(m_cmdInfo);
    const std::unique_ptr<ParamValidator> validator(factory.GetCmdValidator(action));
    if (validator == nullptr) {
        DSLOG(DSLOG_TRACE, kModule, "Unable to create validator");
        return false;
    }
    return validator->Validate();
}

// Checks the actions in a fixed order and runs the first that matches. With no command or an
// unknown action, it shows an alert and logs the action text (empty when there is no command)
// before returning false.
bool AppLauncher::LaunchApp() {
    DSLOG(DSLOG_TRACE, kModule, "Launching app %s", "LaunchApp");
    if (m_cmdInfo != nullptr) {
        if (m_cmdInfo->IsActionStart()) {
            return StartApp();
        }
        if (m_cmdInfo->IsActionStop()) {
            return StopApp();
        }
        if (m_cmdInfo->IsActionUnInstall()) {
            return UnInstallApp();
        }
        if (m_cmdInfo->IsActionSetHSCookie()) {
            return SetHSCookie();
        }
    }
    ShowMessage(kMsgUnexpectedAction, kAlertFlags);
    DSStr action;
    if (m_cmdInfo != nullptr) {
        m_cmdInfo->GetAppAction(action);
    }
    DSLOG(DSLOG_PANIC, kModule, "Unexpected action. Action: %s", action.c_str());
    return false;
}

// Compares without case: "JATM" and "RDX" always qualify. "logsend" qualifies only when the user
// agent contains "Macintosh", and that test is case-sensitive. For example, "rdx" gives true,
// while "LogSend" with a Windows user agent gives false.
bool AppLauncher::IsTarvoAppletAppId() const {
    if (m_cmdInfo == nullptr) {
        return false;
    }
    DSStr appId;
    m_cmdInfo->GetAppId(appId);
    if (strcasecmp(appId.c_str(), "JATM") == 0 || strcasecmp(appId.c_str(), "RDX") == 0) {
        return true;
    }
    if (strcasecmp(appId.c_str(), "logsend") == 0) {
        DSStr userAgent;
        m_cmdInfo->GetUserAgent(userAgent);
        return std::strstr(userAgent.c_str(), "Macintosh") != nullptr;
    }
    return false;
}

bool AppLauncher::CanTriggerSCValidateHost() const {
    if (m_cmdInfo == nullptr) {
        return false;
    }
    // Applet ids are excluded because their Start goes through StartJavaApplet, not through the
    // setup client.
    return (m_cmdInfo->IsActionStart() || m_cmdInfo->IsActionUnInstall()) && !IsTarvoAppletAppId();
}

void AppLauncher::PopulateAppIdDetailedString() {
    if (m_cmdInfo == nullptr) {
        return;
    }
    DSStr appId;
    // When the command has no app id or it is empty, the previous detailed string is left
    // unchanged.
    if (m_cmdInfo->GetAppId(appId) && !appId.empty()) {
        m_appIdDetailedString = m_cmdInfo->GetAppIdMappedDetailedString(appId.c_str());
    }
}

bool AppLauncher::StartApp() {
    DSLOG(DSLOG_TRACE, kModule, "Starting app %s", "StartApp");
    // Applet ids are diverted before any setup-client parameters are fetched.
    if (IsTarvoAppletAppId()) {
        return StartJavaApplet();
    }
    DSStr params;
    if (!GetSetupClientParams(params)) {
        DSLOG(DSLOG_ERROR, kModule, "Failed to get params for startsession");
        ShowMessage(kMsgNoLaunchParams, kAlertFlags);
        return false;
    }
    // m_cmdInfo is non-null here, because GetSetupClientParams returns false for a null command.
    // For the HS application the pre-auth cookie is set before startSession, and a failure to set
    // it stops the launch.
    if (m_cmdInfo->IsAppIdHS()) {
        DSStr preAuth;
        GetHSPreAuthParams(preAuth, true);
        if (!SendSCMessage("setPreauthCookie", preAuth)) {
            DSLOG(DSLOG_ERROR, kModule, "Failed to set HS cookie");
            return false;
        }
    }
    if (!SendSCMessage("startSession", params)) {
        DSLOG(DSLOG_ERROR, kModule, "Failed to communicate with setup client");
        return false;
    }
    return true;
}

bool AppLauncher::StartJavaApplet() {
    // One applet per process: the running one owns the VM and reads the jars
    // in the applet folder, which a second Start would fetch over.
    if (IsAppletHosted()) {
        DSLOG(DSLOG_ERROR, kModule,
              "An applet is already hosted by this process; the new applet is not started.");
        ShowMessage(kMsgAppletParamsFailed, kAlertFlags);
        return false;
    }

    DSHash* params = nullptr;
    // Zero means success. DSCLIENT_E_APPLET_PARSE gets its own message; any other nonzero value is
    // reported as missing parameters.
    const int queried = GetJavaAppLaunchParams(&params);
    if (queried != 0) {
        if (queried == DSCLIENT_E_APPLET_PARSE) {
            DSLOG(DSLOG_ERROR, kModule,
                  "Failed to parse parameters to invoke Tarvo Secure Java Launcher.");
            ShowMessage(kMsgAppletParamsFailed, kAlertFlags);
        } else {
            DSLOG(DSLOG_ERROR, kModule,
                  "Failed to get parameters to invoke Tarvo Secure Java Launcher.");
            ShowMessage(kMsgNoLaunchParams, kAlertFlags);
        }
        return false;
    }

    // The gateway's archive and code base become file paths under the
    // support folder and class-path entries: a piece that could leave the
    // applet folder or add an entry of its own stops the launch before
    // anything is fetched or written.
    std::string why;
    if (!tarvo::applet::IsSafeAppletLocation(archive().c_str(), codebasePath().c_str(), why)) {
        DSLOG(DSLOG_ERROR, kModule, "Refusing the applet page's %s.", why.c_str());
        ShowMessage(kMsgAppletParamsFailed, kAlertFlags);
        return false;
    }

    if (!DownloadTarvoJavaLauncher()) {
        DSLOG(DSLOG_ERROR, kModule, "Failed to download TarvoJavaLauncher. Exiting.");
        ShowMessage(kMsgAppletParamsFailed, kAlertFlags);
        return false;
    }

    DSStr installPath;
    GetInstallationPath(installPath);
    // The class path needs the installation folder, so it is built only after the Java launcher
    // jar is in place.
    ConstructAppletsPaths(installPath);
    if (!DownloadApplets()) {
        // A missing applet jar is the Java launcher's to judge.
        DSLOG(DSLOG_ERROR, kModule, "Failed to download one or more applets from server.");
    }
    // Runs even when some applet jars failed to download.
    return LaunchTarvoApplet(params);
}

bool AppLauncher::StopApp() {
    DSLOG(DSLOG_TRACE, kModule, "Stoping app %s", "StopApp");
    DSStr preAuth;
    GetHSPreAuthParams(preAuth, false);
    if (!SendSCMessage("removePreauthCookie", preAuth)) {
        // A stale cookie must not keep the session from being signed off.
        DSLOG(DSLOG_ERROR, kModule, "Failed to remove HS cookie");
    }
    DSStr params;
    GetStopAppParams(params);
    // Only the sign-off result decides what StopApp returns.
    if (!SendSCMessage("signOffFromHost", params)) {
        DSLOG(DSLOG_ERROR, kModule, "Failed to communicate with setup client");
        return false;
    }
    return true;
}

bool AppLauncher::UnInstallApp() {
    DSLOG(DSLOG_TRACE, kModule, "Uninstall app %s", "UnInstallApp");
    DSStr params;
    if (!GetSetupClientParams(params)) {
        DSLOG(DSLOG_ERROR, kModule, "Failed to get params for UnInstall");
        ShowMessage(kMsgNoLaunchParams, kAlertFlags);
        return false;
    }
    if (!SendSCMessage("uninstall", params)) {
        DSLOG(DSLOG_ERROR, kModule, "Failed to communicate with setup client");
        return false;
    }
    return true;
}

bool AppLauncher::SetHSCookie() {
    DSStr preAuth;
    GetHSPreAuthParams(preAuth, true);
    if (!SendSCMessage("setPreauthCookie", preAuth)) {
        DSLOG(DSLOG_ERROR, kModule, "Failed to communicate with setup client");
        return false;
    }
    return true;
}

bool AppLauncher::SendSCMessage(DSStr message, const DSStr& params) {
    DSLOG(DSLOG_TRACE, kModule, "Send setupclient message %s", "SendSCMessage");
    // Every helper gets the same m_setupClientContext.
    DSSetupClientHelper clientHelper(m_setupClientContext);
    // An installed client that lacks Apple-signed certificate support or does not suit the current
    // architecture is reinstalled, and failure there is tolerated. A missing client must install
    // successfully, or an alert is shown and false is returned.
    if (clientHelper.isSetupClientInstalled()) {
        if (clientHelper.isSetupClientAcceptsAppleSignedCerts() &&
            clientHelper.isSetupClientValidForCurrentArchitecture()) {
            DSLOG(DSLOG_INFO, kModule, "Setup client is Apple Signed. No need to update it");
        } else if (InstallSetupClient()) {
            DSLOG(DSLOG_INFO, kModule,
                  "Successfully installed setup client that accepts AppleSigned certs");
        } else {
            // The installed copy may still serve this message; try it.
            DSLOG(DSLOG_PANIC, kModule, "InstallSetupClient that accepts AppleSigned certs failed");
        }
    } else {
        DSLOG(DSLOG_ERROR, kModule, "Setup client is not installed");
        if (!InstallSetupClient()) {
            DSLOG(DSLOG_PANIC, kModule, "InstallSetupClient()failed");
            ShowMessage(kMsgSetupClientFailed, kAlertFlags);
            return false;
        }
        DSLOG(DSLOG_TRACE, kModule, "Successfully installed setup client");
    }

    // Runs after any install, so the invocation below reaches the client now on disk and not a
    // stale process.
    CheckAndKillSetUpClient();

    const int status = clientHelper.invoke(message.c_str(), params.c_str(), 0, 0, nullptr, nullptr);
    // Both kSCStatusSuccess (0) and kSCStatusAlsoSuccess (-51) count as delivered.
    if (status == kSCStatusSuccess || status == kSCStatusAlsoSuccess) {
        DSLOG(DSLOG_TRACE, kModule, "Invoked setup client: %d", status);
        DSLOG(DSLOG_TRACE, kModule, "Response from setup client. %s",
              clientHelper.responseText != nullptr ? clientHelper.responseText : "(null)");
        return true;
    }
    DSLOG(DSLOG_ERROR, kModule, "clientHelper.invoke() failed: %d", status);
    // A refusal (kSCStatusRefused) gets its own message; every other failure gets the generic
    // setup-client message.
    ShowMessage(status == kSCStatusRefused ? kMsgSetupClientRefused : kMsgSetupClientFailed,
                kAlertFlags);
    return false;
}

bool AppLauncher::GetSetupClientParams(DSStr& out) {
    if (m_cmdInfo == nullptr) {
        return false;
    }
    DSStr host, launchParamsUrl, appId;
    m_cmdInfo->GetHost(host);
    m_cmdInfo->GetLaunchParamsURL(launchParamsUrl);
    m_cmdInfo->GetAppId(appId);
    // Must run before the query so that the query goes to the command's host with its cookies and
    // certificate hash.
    ConfigureGatewayClient(true);

    DSHash* table = nullptr;
    // A failed query and a success that returns no table are both treated as failure.
    if (queryAppLaunchParams(appId, launchParamsUrl, host, &table) != DSCLIENT_E_SUCCESS ||
        table == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "queryAppLaunchParams failed");
        return false;
    }
    AddAdditionalParams(table);
    FormatSCParams(table, out);
    return true;
}

void AppLauncher::ConfigureGatewayClient(bool withLocale) {
    DSStr host, srvCertMd5, serverTokens, userAgent, locale;
    m_cmdInfo->GetHost(host);
    m_cmdInfo->GetSrvCertMd5(srvCertMd5);
    m_cmdInfo->GetServerToken(serverTokens);
    m_cmdInfo->GetUserAgent(userAgent);
    if (withLocale) {
        m_cmdInfo->GetLocale(locale);
        DSLOG(DSLOG_TRACE, kModule, "strLocale = %s ", locale.c_str());
    }

    DSStr url("https://");
    url += host;
    setUrl(url.c_str());
    inet().setUserAgent(userAgent.c_str());
    setCookies(serverTokens.c_str());
    setCertVerifyMethod(1, DSStr());
    setCertHash(srvCertMd5.c_str());
    if (withLocale) {
        setLocale(locale.c_str());
    }
    // The launch names the gateway's certificate: every connection of this
    // launch to that host (the query's and later downloads') accepts it, and
    // no other untrusted certificate, before any cookie is sent.
    tarvo::trust::RecordCertificateHash(DSUrl(url.c_str()).getHost(), srvCertMd5.c_str());

    // The proxy is used only when m_proxyServer has been filled, and it is given an empty user
    // name and password.
    if (!m_proxyServer.empty()) {
        DSLOG(DSLOG_ERROR, kModule, "Using proxy. Proxy server = %s, proxy port = %d",
              m_proxyServer.c_str(), static_cast<int>(m_proxyPort));
        setProxy(m_proxyServer.c_str(), m_proxyPort, "", "");
    }
}

bool AppLauncher::AddAdditionalParams(DSHash* table) {
    if (table == nullptr || m_cmdInfo == nullptr) {
        return false;
    }
    DSStr userAgent, browser;
    m_cmdInfo->GetUserAgent(userAgent);
    m_cmdInfo->GetBrowserString(browser);
    PutParam(table, "UserAgent", userAgent.c_str());
    PutParam(table, "BrowserType", browser.c_str());
    // Every key goes through PutParam, so a same-named key already in the gateway's table is
    // replaced, not duplicated.
    if (m_launchedExtensionMode) {
        PutParam(table, "BrowserExt", "true");
        DSLOG(DSLOG_INFO, kModule, "ZEFT launched with browser extension mode enable");
    } else {
        DSLOG(DSLOG_INFO, kModule, "ZEFT launched with browser extension mode disable");
    }
    if (!m_browserProxy.empty()) {
        PutParam(table, "BrowserProxy", m_browserProxy.c_str());
    }
    if (m_skipSCValidateHost) {
        // Tells the setup client that the user already allowed this host for
        // this one launch, so it does not ask again.
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        DSStr number;
        // rand is seeded from the current time, and % 1000 keeps the value between 0 and 999, for
        // example "417".
        number.sprintf("%d", std::rand() % 1000);
        PutParam(table, "SCParam0", number.c_str());
    }
    return true;
}

bool AppLauncher::SetupClientServerVersion(DSHash* table) {
    // Adds nothing and returns false unless the table, the command and the HS app id are all
    // present.
    if (table == nullptr || m_cmdInfo == nullptr || !m_cmdInfo->IsAppIdHS()) {
        return false;
    }
    DSStr serverVersion;
    m_cmdInfo->GetServerVer(serverVersion);
    DSLOG(DSLOG_INFO, kModule, "Adding sc server version to %s.", serverVersion.c_str());
    PutParam(table, "DSSETUP_CLIENT_VERSION_TARVO_SERVER", serverVersion.c_str());
    return true;
}

// SetupClientServerVersion runs first so the HS version line is part of the output. An entry
// without a char key gives a line that starts with "=". For example, {UserAgent:"M",
// BrowserType:""} gives "UserAgent=M\nBrowserType=\n\n". A null table gives just "\n".
bool AppLauncher::FormatSCParams(DSHash* table, DSStr& out) {
    out.reset();
    if (table != nullptr) {
        SetupClientServerVersion(table);
        for (DSHashItem* item = table->getFirst(); item != nullptr; item = table->getNext(item)) {
            const char* key = DSHash::isKeyChar(item) ? DSHash::getCharKey(item) : nullptr;
            if (key != nullptr) {
                out += key;
            }
            out += "=";
            out += ParamText(DSHash::getValue(item));
            out += "\n";
        }
    }
    out += "\n";
    return true;
}

bool AppLauncher::GetStopAppParams(DSStr& out) {
    DSStr host;
    if (m_cmdInfo != nullptr) {
        m_cmdInfo->GetHost(host);
    }
    out.reset();
    out.sprintf("Url=https://%s\nHost=%s\n\n", host.c_str(), host.c_str());
    return true;
}

bool AppLauncher::GetHSPreAuthParams(DSStr& out, bool withCookies) {
    DSStr host, serverTokens;
    if (m_cmdInfo != nullptr) {
        m_cmdInfo->GetHost(host);
        m_cmdInfo->GetServerToken(serverTokens);
    }
    out.reset();
    out.sprintf("Url=https://%s\nHost=%s\n", host.c_str(), host.c_str());
    if (withCookies) {
        out += "Cookies=";
        out += serverTokens;
        out += "\n";
    }
    out += "\n";
    return true;
}

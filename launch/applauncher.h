// The launcher core: carries out one validated launch request.
//
// AppLauncher is the platform-neutral half of the launcher. It validates the
// command, dispatches the action, builds the parameter texts the setup client
// understands (from the command and from the gateway's launch-parameter page,
// which it fetches as its own gateway client), makes sure the setup client is
// installed, and sends it one named message per step. Everything that depends
// on the platform (alerts, paths, downloads, installing the setup client, the
// Java runtime) is a pure operation supplied by the platform launcher.
//
// Log module: "Orvel::AppLauncher". Session cookies never reach the log in
// clear; the parameter texts handed to the setup client carry them in full.
#pragma once

#include <cstdint>

#include "foundation/dshash.h"
#include "foundation/dslist.h"
#include "foundation/str.h"
#include "launch/jniclient.h"
#include "launch/orvelcmd.h"
#include "launch/resourceids.h"
#include "net/dsclient.h"

// The flags every alert of the launcher core is shown with (a modal OK alert).
constexpr int kAlertFlags = 16;

// Setup-client statuses the launcher core distinguishes.
constexpr int kSCStatusSuccess = 0;
constexpr int kSCStatusAlsoSuccess = -51;
constexpr int kSCStatusRefused = 5;

class AppLauncher : public DSClient, public JNIClient {
  public:
    explicit AppLauncher(CmdLine* cmdInfo);
    ~AppLauncher() override;

    virtual bool ParseCommandLine(int argc, wchar_t** argv) = 0;
    // The per-action checks of the command; false when the action has no
    // validator or a parameter fails.
    virtual bool ValidateParams();
    virtual bool IsHostAllowed() = 0;
    // True when the request may go on: Start and Uninstall ask
    // CheckTimeStamps, other actions always may. Nothing calls it yet.
    virtual bool IsAppLaunchTokenExpired();
    virtual bool VerifyServerCert() = 0;
    // True when the gateway's version (ServerVersion) is newer than ours.
    virtual bool NeedUpgrade();
    // Saves launchString for the next start and runs the launcher installer.
    virtual bool UpgradeImpl(DSStr launchString) = 0;
    // Dispatches the command's action (Start, Stop, Uninstall, SetHSCookie).
    virtual bool LaunchApp();
    // Shows the localized message `id` in a modal alert.
    virtual void ShowMessage(int id, int flags) = 0;
    virtual bool QueryProxy() = 0;
    // Whether text could be Base64: a length that is a multiple of 4 and only
    // letters, digits, "+", "/" and "=". Nothing calls it yet.
    virtual bool isBase64Compliant(const DSStr& text);
    // The parameter text of "startSession" and "uninstall": the gateway's
    // launch parameters for the application plus the browser values.
    virtual bool GetSetupClientParams(DSStr& out);
    // "Url=https://HOST\nHost=HOST\n\n".
    virtual bool GetStopAppParams(DSStr& out);
    // As GetStopAppParams, with a "Cookies=" line before the final line feed
    // when withCookies is true.
    virtual bool GetHSPreAuthParams(DSStr& out, bool withCookies);
    // Adds "UserAgent", "BrowserType", and when they apply "BrowserExt",
    // "BrowserProxy" and "SCParam0", replacing entries of the same names.
    virtual bool AddAdditionalParams(DSHash* table);
    // One "key=value" line per table entry in the table's iteration order, then
    // an empty line.
    virtual bool FormatSCParams(DSHash* table, DSStr& out);
    // For the "hs" application: adds the gateway's version for the setup client.
    virtual bool SetupClientServerVersion(DSHash* table);
    virtual bool StartApp();
    virtual bool StopApp();
    virtual bool UnInstallApp();
    virtual bool SetHSCookie();
    virtual bool LaunchTarvoApplet(DSHash* params) = 0;

    // The Java applet path of a Start, in the order StartJavaApplet calls it
    // (launch/applauncherjava.cpp).
    // The applet page's parameters for the command's application: 0, 17 when
    // the page names no Java launcher digest, another value when the query
    // failed. *out is the table the gateway client owns.
    virtual int GetJavaAppLaunchParams(DSHash** out);
    // The Java launcher jar into the support folder, checked against its
    // SHA-256; a matching copy on disk is kept.
    virtual bool DownloadTarvoJavaLauncher();
    // The JVM class-path option: the launcher jar, then every applet jar.
    // Always true.
    virtual bool ConstructAppletsPaths(const DSStr& installPath);
    virtual void AddAppletsPath(const DSStr& dir, const DSStr& jar);
    // Every applet jar of the archive; false when one failed (the others are
    // still fetched).
    virtual bool DownloadApplets();
    // The Java array of downloaded applet jars the Java launcher verifies.
    // Start-up thread only.
    virtual bool ConstructAppletSignatureVerificationList();
    // The value stored under key as written, else under key in upper case,
    // else null.
    const char* GetCaseHashMapValue(DSHash* table, DSStr key);
    // The launcher's own applet parameters (user agent, browser, host,
    // session, code base). Always true.
    virtual bool AddAdditionalMeridynAppletParams(DSHash* table);
    // Makes sure the setup client is installed and suitable, stops a stale
    // setup-client process and invokes the setup client with this message.
    virtual bool SendSCMessage(DSStr message, const DSStr& params);
    virtual bool MoveFile(const DSStr& srcPath, const DSStr& dstPath) = 0;
    virtual bool GetClientVersion(DSStr& out) = 0;
    virtual bool GetInstallationPath(DSStr& out) = 0;
    virtual bool DownloadFile(const DSStr& urlPath, const DSStr& dstPath, bool& verify,
                              const DSStr* checksum) = 0;
    virtual bool InstallSetupClient() = 0;
    virtual bool CheckTimeStamps() = 0;

    // UpgradeImpl, reported to the browser extension before and after when
    // the launch came through it.
    bool Upgrade(DSStr launchString);

    // The browser extension's messages (launch/orvelExtensionUtils.h).
    // Sends {"message": text}; false when the frame could not be written.
    bool SendExtensionMessage(const char* text);
    // The "message" string of the extension's first frame; false (out empty)
    // when there is no frame, it is not JSON, or it has no such string.
    bool GetExtensionMessage(DSStr& out);
    // True (after answering it) when text is the extension's hello.
    bool HandleExtensionHelloMessage(const DSStr& text);
    // Notes the header words ORVELConnectAfterUpgrade and
    // ORVELInstallFinished (any case, white space around ignored). Always true.
    bool ParseExtensionCmdLineHeader(const DSStr& text);
    bool IsConnectAfterUpgrade() const { return m_connectAfterUpgrade; }
    bool IsInstallFinishNotification() const { return m_installFinished; }
    // Asks the extension to send the request again.
    bool RequestForAReplay();

    bool IsLaunchedExtensionMode() const { return m_launchedExtensionMode; }
    void SetLaunchedExtensionMode(bool on) { m_launchedExtensionMode = on; }

    // True for Start and Uninstall of an application served by the setup client.
    bool CanTriggerSCValidateHost() const;
    // True for the application ids served by the Java applet host.
    bool IsTarvoAppletAppId() const;
    void SetSkipSCValidateHost(bool skip) { m_skipSCValidateHost = skip; }
    bool IsSkipSCValidateHost() const { return m_skipSCValidateHost; }
    // The display name of the command's application, for the shell's prompts.
    void PopulateAppIdDetailedString();
    DSStr GetAppIdDetailedString() const { return m_appIdDetailedString; }

  protected:
    // Start of a Java-applet application: parameters, downloads and class
    // path on this thread, then LaunchTarvoApplet.
    virtual bool StartJavaApplet();

    // Points the gateway client at the command's host with the session
    // cookies, the browser's user agent, the proxy when one was found and
    // the certificate the launch names (from now on the only untrusted one
    // this process accepts for that host). The locale too when withLocale.
    void ConfigureGatewayClient(bool withLocale);
    // Parameter tables hold heap texts (malloc'ed, released with free).
    // PutParam stores a copy of value under key, releasing the value it
    // replaces; RemoveParam removes every entry of key and its value.
    static void PutParam(DSHash* table, const char* key, const char* value);
    static void RemoveParam(DSHash* table, const char* key);

    CmdLine* m_cmdInfo;    // not owned
    DSStr m_browserProxy;  // passed on as "BrowserProxy" when filled
    DSStr m_proxyServer;   // proxy for the gateway queries when filled
    int32_t m_proxyPort = 0;
    void* m_setupClientContext = nullptr;  // handed to every setup-client helper
    bool m_connectAfterUpgrade = false;
    bool m_installFinished = false;
    bool m_launchedExtensionMode = false;
    bool m_skipSCValidateHost = false;
    DSStr m_appIdDetailedString;
    DSList m_appletDownloadList;  // heap DSStr items, freed by the destructor
    DSStr m_appletClassPath;
    DSStr m_javaLauncherChecksum;
};

// The shell object: carries one launch request from its parameters through
// the host allow-list and the gateway's certificate test to the action.
//
// This is the part of the shell that judges the gateway: checkForHostAllowed
// (the allow-lists and the host prompt) and DisplayCerttoUser with its
// outcome, certStatusCode. Main thread only. Log module "Orvel::setupHelper".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/ValidateHost.h"
#include "app/startConnection.h"
#include "launch/orvelcmd.h"
#include "launch/osxapplauncher.h"

// A launcher with the command it is bound to, handed over together.
struct BoundLauncher {
    std::unique_ptr<CmdLine> cmd;
    std::unique_ptr<OSXAppLauncher> launcher;
};

class setupHelper : public CertStatusDelegate {
  public:
    setupHelper();
    ~setupHelper() override;
    setupHelper(const setupHelper&) = delete;
    setupHelper& operator=(const setupHelper&) = delete;

    // Sets the logging service up for the program.
    void initializeLogger();

    // A new request: no parameter, command, launcher, proxy or certificate
    // outcome of an earlier one survives. replayed marks the saved request of
    // an interrupted upgrade (it never starts another upgrade). A request that
    // brings its own launcher (the one that read the browser extension's
    // message, so that what it tells the extension reaches the browser) runs
    // on that launcher and its command.
    void beginRequest(bool replayed = false, std::shared_ptr<BoundLauncher> own = nullptr);
    // Decodes the launch string into the parameters and the request's
    // command; makes a launcher on that command when the request has none.
    // False when it could not be decoded.
    bool retrieveParamsAndFillDictionary(const std::string& launchString);
    const std::string& launchParams() const { return m_launchParams; }
    // The launcher's parameter checks; false without a launcher.
    bool ValidateParams();

    // Where a request ends: status 0 when it was carried out, 1 when it was
    // refused or failed; terminate when the program should end once nothing
    // else waits (an error alert or a finished action), false when the request
    // stopped quietly or left an applet running in this process. Without a
    // handler the program's loop ends.
    using RequestEnd = std::function<void(int status, bool terminate)>;
    void setRequestEndHandler(RequestEnd handler) { m_onEnd = std::move(handler); }

    // The launch parameters, keyed by the lower-cased parameter name.
    std::string getValueForKey(const std::string& key) const;
    void setValueForKey(const std::string& key, const std::string& value);

    // The command model the current launcher is bound to.
    CmdLine& cmdInfo() { return *m_cmdInfo; }
    // Replaces the current launcher (may be null).
    void setLauncher(std::unique_ptr<OSXAppLauncher> launcher);
    OSXAppLauncher* launcher() const { return m_osxAppLauncher.get(); }

    // Whether the request's host may be contacted: the allow-lists, else the
    // user. Refuses, logged and without a prompt, a host that is not a plain
    // host name or address.
    bool checkForHostAllowed();
    // The host checkForHostAllowed looked at.
    std::string getHostDetails() const { return m_validateHost.host(); }
    // The launcher's application text for the host prompt; empty without one.
    std::string getLaunchAppIdDetailedString() const;

    // Starts the certificate test for the request's host; the outcome comes
    // to certStatusCode.
    void DisplayCerttoUser();
    // 0 and 1 go on with the request; 2, 3 and 4 show 707, 704 and 508 and
    // end the program.
    void certStatusCode(int status) override;

    // The final stage after an accepted certificate: the action, then the end
    // of the program unless a hosted applet keeps it running. A hosted applet
    // keeps the launcher and its command: the shell lets go of both.
    void continueInMainThread();
    // The OK alert with message id, then the end of the program.
    void displayErrorInMainThread(int id);

    // The gateway proxy for the launcher's gateway client, when one is known.
    void setUpProxy();
    // The upgrade offer; true when an upgrade ran and succeeded.
    bool checkAndUpdate();
    // Whether the setup client is installed (only logged by the flow).
    bool isSetupInstalled();

    const std::string& proxyServer() const { return m_proxyServer; }
    const std::string& proxyusername() const { return m_proxyusername; }
    const std::string& proxyPasswd() const { return m_proxyPasswd; }
    int proxyPort() const { return m_proxyPort; }
    void setProxyServer(std::string v) { m_proxyServer = std::move(v); }
    void setProxyusername(std::string v) { m_proxyusername = std::move(v); }
    void setProxyPasswd(std::string v) { m_proxyPasswd = std::move(v); }
    void setProxyPort(int v) { m_proxyPort = v; }

    ValidateHost& validateHost() { return m_validateHost; }
    // The certificate test object; null until the first test.
    startConnection* certificateTest() const { return m_startConnection.get(); }
    // How long the certificate test may connect (for tests).
    void setCertificateTestTimeLimit(int seconds) { m_certTestSeconds = seconds; }

  private:
    void endRequest(int status, bool terminate);

    std::map<std::string, std::string> launchValues;
    std::string m_launchParams;
    std::string m_proxyServer, m_proxyusername, m_proxyPasswd;
    int m_proxyPort = 0;
    bool m_replayed = false;
    RequestEnd m_onEnd;
    ValidateHost m_validateHost;
    std::unique_ptr<startConnection> m_startConnection;
    // On the heap so that an applet's start-up thread can keep the command
    // its launcher points to while later requests get fresh ones.
    std::unique_ptr<CmdLine> m_cmdInfo = std::make_unique<CmdLine>();
    // Declared after m_cmdInfo, which it points to: destroyed first.
    std::unique_ptr<OSXAppLauncher> m_osxAppLauncher;
    int m_certTestSeconds = 60;
};

#include "app/AppDelegate.h"

#include <glib.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "foundation/dslog.h"
#include "launch/applethost.h"
#include "launch/extensionroute.h"
#include "launch/orvelExtensionUtils.h"
#include "launch/upgradereplay.h"
#include "net/DSUrl.h"
#include "platform/main_queue.h"
#include "platform/text.h"
#include "proxy/dsProxyManager.h"

namespace {

constexpr const char* kModule = "Orvel::AppDelegate";
constexpr const char* kScheme = "tarvosecure://";
// Shortens the quiet spell before the program ends, for tests.
constexpr const char* kIdleVariable = "TARVO_TEST_IDLE_TIMEOUT_MS";

// Whether "host[:port]" names a port (an IPv6 address keeps its colons in
// brackets).
bool HasExplicitPort(const std::string& proxy) {
    const size_t colon = proxy.rfind(':');
    const size_t bracket = proxy.rfind(']');
    return colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
}

}  // namespace

AppDelegate::AppDelegate(std::vector<std::string> args) : m_args(std::move(args)) {
    if (const char* ms = std::getenv(kIdleVariable); ms != nullptr && *ms != '\0') {
        m_idleMs = static_cast<unsigned>(std::strtoul(ms, nullptr, 10));
    }
}

AppDelegate::~AppDelegate() {
    disarmIdleTimer();
    if (m_reader.joinable()) {
        // A reader still blocked on the browser's channel would hold the
        // program's end for ever: it is left to the process's exit.
        if (m_handover->readerWaiting.load()) {
            m_reader.detach();
        } else {
            m_reader.join();
        }
    }
}

void AppDelegate::setExtensionMode(std::string hostName) {
    m_extensionMode = true;
    m_extensionHostName = std::move(hostName);
}

void AppDelegate::applicationWillFinishLaunching() {
    launchInitialization();
    DSLOG(DSLOG_INFO, kModule, "applicationWillFinishLaunching notification received");
}

void AppDelegate::applicationDidFinishLaunching() {
    launchInitialization();
    DSLOG(DSLOG_INFO, kModule, "applicationDidFinishLaunching  notification  Received");
    if (isApplicationTerminate()) {
        return;
    }
    // A browser's host serves the extension's request only; a saved request
    // waits for the next launch from the desktop.
    if (m_extensionMode) {
        armIdleTimer();
        return;
    }
    if (std::optional<std::string> saved = TakeReplayRequest()) {
        tarvo::main_queue::Post(
            [this, text = std::move(*saved)] { processUrlStringReceived(text, true); });
    }
    // Nothing may be on its way: the program must not wait for ever.
    if (!m_busy && m_pending.empty()) {
        armIdleTimer();
    }
}

void AppDelegate::applicationWillTerminate() {
    DSLOG(DSLOG_INFO, kModule, "applicationWillTerminate notification received");
    disarmIdleTimer();
}

bool AppDelegate::applicationShouldHandleReopen() {
    return true;
}

bool AppDelegate::isApplicationTerminate() {
    if (m_args.size() == 2 && m_args[1] == "-autoterminate") {
        DSLOG(DSLOG_INFO, kModule, "Autoterminate ORVEL instance");
        tarvo::main_queue::Terminate(0);
        return true;
    }
    return false;
}

void AppDelegate::launchInitialization() {
    if (m_orvelhelper == nullptr) {
        m_orvelhelper = OrvelHelper::sharedOrvelHelper();
    }
    if (!m_setUphelper) {
        m_setUphelper = std::make_unique<::setupHelper>();
        m_setUphelper->initializeLogger();
        m_setUphelper->setRequestEndHandler(
            [this](int status, bool terminate) { requestEnded(status, terminate); });
        // Set before the thread starts: the idle timer must see it waiting.
        m_handover->readerWaiting = m_extensionMode;
        m_reader = std::thread(&AppDelegate::handleExtensionMode, this, m_args, m_extensionHostName,
                               m_handover);
    }
    registerMyApp();
}

void AppDelegate::handleExtensionMode(std::vector<std::string> args, std::string hostName,
                                      std::shared_ptr<Handover> handover) {
    // The reader has its own command and launcher: nothing of the main
    // thread's is touched here.
    auto own = std::make_shared<BoundLauncher>();
    own->cmd = std::make_unique<CmdLine>();
    // Started from the desktop, the reader logs the arguments and why it
    // reads nothing, and ends.
    ExtensionShellData shell{own->cmd.get(), &own->launcher, std::move(args), std::move(hostName)};
    const std::optional<std::string> launchString = handleExtensionCmdStr(shell);
    if (launchString && own->launcher) {
        DSLOG(DSLOG_INFO, kModule, "Extension messages received: %s",
              ExtensionTextForLog(*launchString).c_str());
        // What the launcher tells the extension (an upgrade's progress) goes
        // back to the browser, and the setup client learns where the request
        // came from.
        own->launcher->SetLaunchedExtensionMode(true);
        ++handover->arriving;
        // Runs only while the program's loop runs, and so the delegate lives.
        tarvo::main_queue::Post([this, own, text = *launchString] {
            --m_handover->arriving;
            processUrlStringReceived(text, false, own);
        });
    }
    // Counted as arriving before this: the program cannot end in between.
    handover->readerWaiting = false;
}

void AppDelegate::registerMyApp() {
    // URLs come through handleAppleEvent, called by the application object.
    DSLOG(DSLOG_INFO, kModule, "registering for Apple Event registerMyApp");
}

void AppDelegate::handleAppleEvent(const std::string& url) {
    DSLOG(DSLOG_INFO, kModule, "Apple event received by Orvel");
    const std::string scheme(kScheme);
    if (url.size() < scheme.size() ||
        tarvo::text::AsciiLower(url.substr(0, scheme.size())) != scheme) {
        DSLOG(DSLOG_ERROR, kModule, "tarvosecure prefix not  found ");
        m_failed = true;
        return;
    }
    ++m_handover->arriving;
    tarvo::main_queue::Post([this, text = url.substr(scheme.size())] {
        --m_handover->arriving;
        processUrlStringReceived(text);
    });
}

void AppDelegate::processUrlStringReceived(const std::string& launchString, bool replayed,
                                           std::shared_ptr<BoundLauncher> own) {
    if (!m_setUphelper) {
        launchInitialization();
    }
    if (m_busy) {
        m_pending.push_back({launchString, replayed, std::move(own)});
        return;
    }
    m_busy = true;
    runRequest({launchString, replayed, std::move(own)});
}

void AppDelegate::runRequest(const Pending& request) {
    disarmIdleTimer();
    ::setupHelper& shell = *m_setUphelper;
    shell.beginRequest(request.replayed, request.own);
    shell.retrieveParamsAndFillDictionary(request.launchString);
    if (!shell.ValidateParams()) {
        DSLOG(DSLOG_ERROR, kModule, "ValidateParams failed");
        requestEnded(1, false);
        return;
    }
    if (!shell.checkForHostAllowed()) {
        DSLOG(DSLOG_ERROR, kModule, "check for host allowed returned NO");
        requestEnded(1, false);
        return;
    }
    processProxyAndCertinMainThread();
}

void AppDelegate::processProxyAndCertinMainThread() {
    getProxyDetails(m_setUphelper->getHostDetails());
    m_setUphelper->DisplayCerttoUser();
}

void AppDelegate::getProxyDetails(const std::string& host) {
    std::string proxy, user, password;
    DSProxyManager::GetProxyManager()->getHttpsProxySettings("https://" + host, proxy, user,
                                                             password);
    if (proxy.empty()) {
        DSLOG(DSLOG_INFO, kModule, "proxy not configured proxyData.empty ");
        return;
    }
    const DSUrl url(("https://" + proxy).c_str());
    m_setUphelper->setProxyServer(url.getHost());
    m_setUphelper->setProxyPort(HasExplicitPort(proxy) ? url.getPort() : 0);
    if (!user.empty()) {
        m_setUphelper->setProxyusername(user);
    } else {
        DSLOG(DSLOG_ERROR, kModule, "proxy Username is empty");
    }
    if (!password.empty()) {
        m_setUphelper->setProxyPasswd(password);
    } else {
        DSLOG(DSLOG_ERROR, kModule, "proxy Passwd is empty");
    }
    m_setUphelper->setUpProxy();
}

void AppDelegate::requestEnded(int status, bool terminate) {
    m_failed = m_failed || status != 0;
    m_endWhenIdle = m_endWhenIdle || terminate;
    if (!m_pending.empty()) {
        // Still busy: the next request runs after this callback has returned.
        tarvo::main_queue::Post([this] {
            const Pending next = std::move(m_pending.front());
            m_pending.pop_front();
            runRequest(next);
        });
        return;
    }
    m_busy = false;
    if (m_endWhenIdle) {
        // Decided when the queue comes to it: a URL that reached us while the
        // request held the main thread (a later launch's, forwarded) is
        // delivered first and served before the program ends.
        tarvo::main_queue::Post([this] { endIfNothingLeft(); });
    } else {
        armIdleTimer();
    }
}

void AppDelegate::endIfNothingLeft() {
    if (m_busy || !m_pending.empty() || m_handover->arriving.load() > 0) {
        return;  // the request that ends last decides
    }
    if (keptRunning()) {
        armIdleTimer();
        return;
    }
    tarvo::main_queue::Terminate(exitStatus());
}

bool AppDelegate::keptRunning() const {
    return m_handover->readerWaiting.load() || IsAppletHosted();
}

void AppDelegate::armIdleTimer() {
    disarmIdleTimer();
    m_idleSource = g_timeout_add(
        m_idleMs,
        [](gpointer self) -> gboolean {
            auto* delegate = static_cast<AppDelegate*>(self);
            if (delegate->m_busy || !delegate->m_pending.empty() ||
                delegate->m_handover->arriving.load() > 0) {
                delegate->m_idleSource = 0;
                return G_SOURCE_REMOVE;
            }
            if (delegate->keptRunning()) {
                return G_SOURCE_CONTINUE;  // looks again after another spell
            }
            delegate->m_idleSource = 0;
            DSLOG(DSLOG_INFO, kModule, "nothing to do: the program ends");
            tarvo::main_queue::Terminate(delegate->exitStatus());
            return G_SOURCE_REMOVE;
        },
        this);
}

void AppDelegate::disarmIdleTimer() {
    if (m_idleSource != 0) {
        g_source_remove(m_idleSource);
        m_idleSource = 0;
    }
}

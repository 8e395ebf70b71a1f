// The application delegate: how launch requests reach the shell and how the
// program's life follows them.
//
// Every request, whatever brought it (a URL from the desktop or a second
// launch, the saved request of an interrupted upgrade), becomes one launch
// string handed to processUrlStringReceived on the main thread. One request
// runs at a time; later ones wait in order. The program ends when a request
// that ends it has finished and nothing waits, or after a quiet spell with
// nothing to do; never while an applet runs in this process, which ends it
// itself. Main thread only, apart from the extension reader's thread. Log
// module "Orvel::AppDelegate".
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/OrvelHelper.h"
#include "app/setupHelper.h"

class AppDelegate {
  public:
    // args: the process arguments, args[0] the program.
    explicit AppDelegate(std::vector<std::string> args);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    bool applicationShouldHandleReopen();
    // True, and the program asked to end, when "-autoterminate" is the only
    // argument.
    bool isApplicationTerminate();
    void launchInitialization();
    void registerMyApp();

    // Started by a browser as its native-messaging host (hostName the name
    // the browsers know us by): the one request comes from the extension, not
    // from the arguments or the replay file. Before applicationWillFinishLaunching.
    void setExtensionMode(std::string hostName);

    // A URL from the desktop: "tarvosecure://" in any case, then the launch
    // string passed on exactly. Anything else is dropped.
    void handleAppleEvent(const std::string& url);
    // The single entry point of a launch request; queued behind a running one.
    // own: the launcher (with its command) the request must run on, if any.
    void processUrlStringReceived(const std::string& launchString, bool replayed = false,
                                  std::shared_ptr<BoundLauncher> own = nullptr);
    void processProxyAndCertinMainThread();
    // The HTTPS proxy for the gateway host, kept in the shell.
    void getProxyDetails(const std::string& host);
    ::setupHelper* setupHelper() const { return m_setUphelper.get(); }

    // How long the program waits with nothing to do before it ends.
    void setIdleTimeoutMilliseconds(unsigned ms) { m_idleMs = ms; }
    // 0 when every request was carried out, 1 when one was dropped, refused
    // or failed.
    int exitStatus() const { return m_failed ? 1 : 0; }

  private:
    // What the extension reader's thread shares with the main thread. Shared
    // with the thread: the program may end while it still waits for the
    // browser.
    struct Handover {
        // Requests handed over (a URL, the extension's) and not yet at
        // processUrlStringReceived.
        std::atomic<int> arriving{0};
        std::atomic<bool> readerWaiting{false};
    };
    // The extension reader's thread: the browser extension's first message,
    // handed to processUrlStringReceived on the main thread with the launcher
    // that read it. Works on its own copies only.
    void handleExtensionMode(std::vector<std::string> args, std::string hostName,
                             std::shared_ptr<Handover> handover);

    struct Pending {
        std::string launchString;
        bool replayed;
        std::shared_ptr<BoundLauncher> own;
    };
    void runRequest(const Pending& request);
    void requestEnded(int status, bool terminate);
    // Ends the program when no request runs, waits or is on its way.
    void endIfNothingLeft();
    void armIdleTimer();
    void disarmIdleTimer();
    // Whether something outside the queue keeps the program: the extension
    // reader still waiting, or an applet running in this process.
    bool keptRunning() const;

    std::vector<std::string> m_args;
    std::unique_ptr<::setupHelper> m_setUphelper;
    OrvelHelper* m_orvelhelper = nullptr;
    std::deque<Pending> m_pending;
    bool m_busy = false;
    bool m_failed = false;
    bool m_endWhenIdle = false;
    unsigned m_idleMs = 10000;
    unsigned m_idleSource = 0;
    bool m_extensionMode = false;
    std::string m_extensionHostName;
    std::thread m_reader;
    std::shared_ptr<Handover> m_handover = std::make_shared<Handover>();
};

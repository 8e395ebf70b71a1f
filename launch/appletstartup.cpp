// The applet's start-up thread and the hand-over to it.
//
// The main thread has fetched the parameters and the jars; from
// LaunchTarvoApplet on, one thread of its own creates the Java VM, builds the
// list of jars the Java launcher verifies, and calls the Java launcher, which
// blocks for as long as the applet starts. That thread is the only one that
// ever touches the VM. It owns the launcher it was given: the shell keeps it
// alive without deleting it, and the process ends through the main thread
// (status 0 after the applet, 1 after a failure's alert), never by exit()
// beside a running loop.
#include <pthread.h>

#include <atomic>

#include "foundation/dslist.h"
#include "foundation/dslog.h"
#include "launch/applethost.h"
#include "launch/osxapplauncher.h"
#include "platform/main_queue.h"

DSHash* currParams = nullptr;

namespace {

constexpr const char* kModule = "Orvel::AppLauncher";

std::atomic<bool> g_appletHosted{false};
// The launcher whose VM is being created, for the creation abort hook.
std::atomic<OSXAppLauncher*> g_startingLauncher{nullptr};

// A VM that gives up while starting: the same alert as any other VM failure.
void ReportCreationAbort() {
    // The alert's dismissal must be able to end the process (see startupJava).
    g_appletHosted.store(false);
    if (OSXAppLauncher* launcher = g_startingLauncher.load()) {
        launcher->exitAppWithErrorMessage(kMsgAppletParamsFailed);
    }
}

}  // namespace

bool IsAppletHosted() {
    return g_appletHosted.load();
}

bool AppLauncher::ConstructAppletSignatureVerificationList() {
    if (!InitializeAppletPaths(m_appletDownloadList.count())) {
        DSLOG(DSLOG_ERROR, kModule,
              "ConstructAppletSignatureVerificationList InitializeAppletPaths() failed.");
        return false;
    }
    for (DSListItem* item = m_appletDownloadList.getHead(); item != nullptr;
         item = DSList::getNext(item)) {
        const DSStr* path = static_cast<const DSStr*>(DSList::getValue(item));
        if (path == nullptr || !AddDownloadedAppletPath(*path)) {
            DSLOG(DSLOG_ERROR, kModule,
                  "ConstructAppletSignatureVerificationList  Failed to add downloaded applet to "
                  "signature verification list.");
            return false;
        }
    }
    return true;
}

bool OSXAppLauncher::LaunchTarvoApplet(DSHash* params) {
    if (params == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "LaunchTarvoApplet failed because of invalid inputs");
        return false;
    }
    // A VM cannot be created twice in one process, and the running applet
    // must not lose its parameters or its launcher.
    if (IsAppletHosted()) {
        DSLOG(DSLOG_ERROR, kModule,
              "LaunchTarvoApplet refused: this process already hosts an applet");
        ShowMessage(kMsgAppletParamsFailed, kAlertFlags);
        return false;
    }
    currParams = params;
    g_appletHosted.store(true);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, startupJava, this) != 0) {
        g_appletHosted.store(false);
        currParams = nullptr;
        DSLOG(DSLOG_ERROR, kModule, "Create thread failed during launch tarvo applet");
        ShowMessage(kMsgAppletParamsFailed, kAlertFlags);
        return false;
    }
    // Nobody joins it: the process ends while it runs or right after it.
    pthread_detach(thread);
    return true;
}

int OSXAppLauncher::HostApplet() {
    bool noJre = false;
    bool noJreForArch = false;
    if (!CreateJVMInstance(m_appletClassPath, noJre, noJreForArch)) {
        if (noJre) {
            DSLOG(DSLOG_ERROR, kModule,
                  "Failed to launch applets as proper JRE was not available.");
            return kMsgNoJavaRuntime;
        }
        if (noJreForArch) {
            DSLOG(DSLOG_ERROR, kModule,
                  "Failed to launch applets as proper JRE for arch was not available.");
            return kMsgNoJavaForArchitecture;
        }
        DSLOG(DSLOG_ERROR, kModule, "Failed to invoke Tarvo Secure Java Launcher to host applet.");
        return kMsgAppletParamsFailed;
    }
    if (!ConstructAppletSignatureVerificationList()) {
        DSLOG(DSLOG_ERROR, kModule, "Failed to queue applet for signature verification. Exiting.");
        return kMsgAppletParamsFailed;
    }
    DSStr installPath;
    GetInstallationPath(installPath);
    const int result = InvokeTarvoAppletLauncher(currParams, dsid(), dsdid(), appletClassName(),
                                                 getLogDir(), getImageDir(), installPath);
    if (result < 0) {
        DSLOG(DSLOG_ERROR, kModule,
              "Failed to invoke Tarvo Secure Java Launcher to host applet with retVal=%d", result);
        return kMsgAppletParamsFailed;
    }
    DSLOG(DSLOG_INFO, kModule, "Tarvo Secure Java Launcher successfully launched applet.");
    return 0;
}

void* startupJava(void* arg) {
    DSLOG(DSLOG_VERBOSE, kModule, "Creating JVM instance  %s", "startupJava");
    shouldExitOnError.store(false);
    auto* launcher = static_cast<OSXAppLauncher*>(arg);
    if (launcher == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "Found invalid input during startupJava call");
        g_appletHosted.store(false);
        tarvo::main_queue::Terminate(1);
        return nullptr;
    }
    g_startingLauncher.store(launcher);
    JNIClient::SetCreationAbortHandler(ReportCreationAbort);
    const int failure = launcher->HostApplet();
    g_startingLauncher.store(nullptr);
    // The shell keeps a program that hosts an applet running against every
    // other end, so the applet counts as gone just before this thread asks
    // for the end (and not earlier: a second Start must not replace the jars
    // of a VM that is still winding down).
    if (failure != 0) {
        // The alert's dismissal ends the process (status 1). A VM that was
        // made may still run applet threads, which its destruction would wait
        // for: it and its launcher stay until the process ends.
        g_appletHosted.store(false);
        launcher->exitAppWithErrorMessage(static_cast<ResourceIdsKelUI>(failure));
        if (launcher->m_jvm == nullptr) {
            delete launcher;
        }
        return nullptr;
    }
    // Waits for the applet's own threads, then the VM is gone.
    delete launcher;
    g_appletHosted.store(false);
    tarvo::main_queue::Terminate(0);
    return nullptr;
}

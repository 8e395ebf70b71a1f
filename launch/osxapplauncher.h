// The platform launcher: the concrete launcher the shell creates for each
// launch request, supplying what the launcher core leaves to the platform.
//
// It knows the launcher's per-user support folder, its own version, how to
// show an alert and end the program on a fatal error, how to install the
// setup client through the chain of installer names, how to fetch a file from
// the gateway into place (optionally checked against a SHA-256 digest), and
// how to move files. Host, certificate and proxy checks are the shell's, so
// those operations only say yes here. Log module: "Orvel::AppLauncher".
#pragma once

#include <atomic>

#include "foundation/str.h"
#include "launch/applauncher.h"
#include "launch/setupclientchain.h"

// The content type DownloadFile expects: it fetches Java archives.
inline constexpr const char* JAR_MIME_TYPE = "application/java-archive";
// The Java launcher's log folder, under the user's home directory.
inline constexpr const char* APPLET_LOG_SUFFIX_DIR = "/Library/Logs/Tarvo Secure/Logging/";
// Where an application bundle installed into the support folder keeps its
// resources. This program is not installed there: its resources are in its
// own share folder (getImageDir).
inline constexpr const char* ORVEL_RESOURCE_SUFFIX_DIR =
    "TarvoApplicationLauncher.app/Contents/Resources/";
// The support folder under the user's home directory.
inline constexpr const char* kSupportSuffixDir = "/Library/Application Support/Tarvo Secure/";
// The launcher's own version as built; GetClientVersion reports it without
// its third component.
inline constexpr const char* kLauncherBuildVersion = "22.7.3.30227";
// The launcher's own installer on the gateway ("fera-cached/orvel/").
inline constexpr const char* kLauncherInstallerName = "TarvoSecureAppLauncherAppleSigned.ext.osx";

// Set once a fatal error is on its way to the user (exitAppWithErrorMessage),
// for the threads that must not go on; for the whole process.
extern std::atomic<bool> shouldExitOnError;

class OSXAppLauncher : public AppLauncher {
  public:
    // The flag is accepted for the shell's sake and not used.
    OSXAppLauncher(bool unused, CmdLine* cmdInfo);
    ~OSXAppLauncher() override;

    // The shell checks the host, the certificate and the proxy itself, and
    // the time stamp is not compared with the clock: these all say yes.
    bool ParseCommandLine(int argc, wchar_t** argv) override;
    bool IsHostAllowed() override;
    bool VerifyServerCert() override;
    bool QueryProxy() override;
    bool CheckTimeStamps() override;

    // The localized message id in a modal OK alert of the shell's alert
    // object (launch/messagepresenter.h); flags are not used.
    void ShowMessage(int id, int flags) override;
    // Queues the alert for id on the main thread and then the end of the
    // program with status (1 unless the ending is a normal one, as after the
    // extension's hello), and returns at once. Any thread may call it.
    void exitAppWithErrorMessage(ResourceIdsKelUI id, int status = 1);

    // "22.7.30227": the build version without its third component.
    bool GetClientVersion(DSStr& out) override;
    // The support folder, always with a trailing "/".
    bool GetInstallationPath(DSStr& out) override;
    // The Java launcher's log folder and the program's resource folder, each
    // with a trailing "/".
    DSStr getLogDir() const;
    DSStr getImageDir() const;

    // Installs the setup client through the installer chain and waits until
    // it is ready.
    bool InstallSetupClient() override;
    // Fetches urlPath from the command's gateway into dstPath. With verify
    // set, a dstPath already holding *checksum (SHA-256, hex) is kept without
    // a download, and a download must match it (else verify becomes false).
    // The body arrives in the user's private download folder and is moved
    // into place; true only when it got there.
    bool DownloadFile(const DSStr& urlPath, const DSStr& dstPath, bool& verify,
                      const DSStr* checksum) override;
    // Moves srcPath to dstPath, replacing a file there (not a folder), across
    // file systems too.
    bool MoveFile(const DSStr& srcPath, const DSStr& dstPath) override;

    // Hands params to a new start-up thread (startupJava, launch/applethost.h)
    // that creates the Java VM and runs the applet; true once it runs. From
    // then on that thread owns this launcher: see IsAppletHosted. A second
    // applet in the same process is refused with alert 710.
    bool LaunchTarvoApplet(DSHash* params) override;
    // Loads a Java runtime (LoadJLILibrary) and finds its VM creation
    // function: 0 found, 1 no usable runtime, 2 runtimes only for another
    // machine.
    int LoadJVMCreateFunc() override;
    // Opens the default runtime's VM library, else the installed runtimes'
    // newest first. A runtime without its module image counts as failing to
    // load. archMismatch tells that only runtimes for another machine exist.
    void* LoadJLILibrary(bool& archMismatch);
    // Saves launchString as the replay file and runs the launcher installer
    // from the gateway, the name for this machine's architecture first. The
    // installer's signature is checked before it runs. When neither name
    // installs, the replay file is removed again.
    bool UpgradeImpl(DSStr launchString) override;
    // Writes launchString to the replay file (owner-only, folders created
    // owner-only), replacing an earlier one only when the new one is whole.
    bool SaveCmdLineToDisk(DSStr& launchString);

  protected:
    // Which installer chain this machine takes; tests choose one.
    virtual InstallerMachine GetInstallerMachine() const;

  private:
    friend void* startupJava(void* launcher);
    // The start-up thread's work: VM, signature list, the call into Java. 0
    // when the applet was launched, else the alert id of the failure.
    int HostApplet();

    DSStr m_supportDir;
};

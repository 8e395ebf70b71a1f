/*
 * Installs the setup client by trying a fixed chain of installer file names, one
 * installer-pipeline call each, until one reports success. The kind of machine picks the chain. An
 * ARM machine tries only the signed installer, first with its architecture put into the name and
 * then without. Any other machine continues to the earlier installer the same way and ends with
 * the legacy one. TryOne builds the name and hooks a progress display to the download callback for
 * that one call; RunChain logs each failed attempt's line and stops at the first success.
 */
#include "launch/setupclientchain.h"

#include <string>

#include "foundation/dslog.h"
#include "launch/downloadprogress.h"
#include "setup/dsPlatformUtils.h"
#include "setup/installerDownload.h"

namespace {

constexpr const char* kModule = "Orvel::AppLauncher";

struct Attempt {
    const char* fileName;
    bool withArchitecture;  // the machine's architecture inserted into the name
    // Logged after this attempt fails, before the next one is tried.
    const char* failureLog;
};

constexpr const char* kSigned = "TSSetupClientInstallerAppleSigned.ext.osx";
constexpr const char* kEarlier = "TSSetupClientInstaller.ext.osx";
constexpr const char* kLegacy = "BrakkenSetupClientInstaller.ext.osx";

constexpr Attempt kArmChain[] = {
    {kSigned, true,
     "download() error for AppleSigned setupclient with arch. URL without arch will be tried"},
    {kSigned, false, "download() error for AppleSigned setupclient."},
};

constexpr Attempt kOtherChain[] = {
    {kSigned, true,
     "download() error for AppleSigned setupclient with arch. URL without arch will be tried"},
    {kSigned, false, "download() error for AppleSigned setupclient. Tarvo URL will be tried"},
    {kEarlier, true,
     "download() error for Tarvo setupclient with arch. URL without arch will be tried"},
    {kEarlier, false, "download() error for Tarvo setupclient. legacy URL will be tried"},
    {kLegacy, false, "download() error for legacy setupclient."},
};

// One pipeline call, its download shown on the progress display. False for a
// per-architecture name that could not be made.
bool TryOne(const Attempt& attempt, const char* host, const char* serverTokens, const char* browser,
            const char* serverVersion) {
    std::string fileName = attempt.fileName;
    if (attempt.withArchitecture) {
        char named[kDSPlatformPathMax];
        // A name that cannot be made skips the attempt without any download; RunChain still logs
        // its failure line.
        if (updateFileNameForArchitecture(attempt.fileName, named) <= 0) {
            return false;
        }
        fileName = named;
    }
    DownloadProgress progress(fileName);
    // The callback is set only for this call and is cleared right after it, because progress is
    // destroyed when this function returns.
    DSSetDownloadProgressCallback(progress.Callback());
    const int installed =
        installSetupClientOneFile(host, serverTokens, browser, serverVersion, fileName.c_str());
    DSSetDownloadProgressCallback({});
    // Only a pipeline result of exactly 1 counts as installed.
    return installed == 1;
}

template <size_t N>
bool RunChain(const Attempt (&chain)[N], const char* host, const char* serverTokens,
              const char* browser, const char* serverVersion) {
    for (const Attempt& attempt : chain) {
        if (TryOne(attempt, host, serverTokens, browser, serverVersion)) {
            return true;
        }
        DSLOG(DSLOG_ERROR, kModule, "%s", attempt.failureLog);
    }
    return false;
}

}  // namespace

InstallerMachine CurrentInstallerMachine() {
    return isRunningOnSilicon() ? InstallerMachine::ArmMachine : InstallerMachine::Other;
}

// Without a kind given, the kind of the running machine is used.
bool installSetupClient(const char* host, const char* serverTokens, const char* browser,
                        const char* serverVersion) {
    return installSetupClient(host, serverTokens, browser, serverVersion,
                              CurrentInstallerMachine());
}

bool installSetupClient(const char* host, const char* serverTokens, const char* browser,
                        const char* serverVersion, InstallerMachine machine) {
    if (machine == InstallerMachine::ArmMachine) {
        DSLOG(DSLOG_INFO, kModule, "installSetupClient() is Running on Silicon");
        return RunChain(kArmChain, host, serverTokens, browser, serverVersion);
    }
    return RunChain(kOtherChain, host, serverTokens, browser, serverVersion);
}

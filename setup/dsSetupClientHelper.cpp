/*
 * Carries each message from the launcher into the setup client's library and back. invoke() runs a
 * pending installer, then invokeSetupDll(), which gets a handle from loadSetupDll() (installed,
 * right processor, signature checked), picks an entry point by m_impersonate and calls it through
 * invokeDLLMethod(). On success, retrieveSetupDll() copies the response into responseText while
 * the library is still loaded. When the library answers DSSETUP_ERR_NEED_UPDATE,
 * waitForSetupClient() polls for the INI file and the call is repeated. retrieve() later reads
 * single values out of responseText, so it sees only the last collected response.
 */
#include "setup/dsSetupClientHelper.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/dsProfile.h"
#include "foundation/dslog.h"
#include "platform/codesign.h"
#include "platform/owned.h"
#include "setup/BrakkenSetupUtils.h"
#include "setup/MacOsSetupClient.h"
#include "setup/dsPlatformUtils.h"
#include "setup/dsSetupUtils.h"

namespace {

// Names under m_setupClientDir: the library that is loaded, the bundle whose presence means
// installed, its version file, the INI file whose appearance ends a wait, and the installer looked
// for before and after every invoke().
constexpr const char* kLibraryName = "tarvoSetupDll.dylib";
constexpr const char* kBundleName = "TarvoSetupClient.app";
constexpr const char* kVersionFile = "TarvoSetupClient.app/Contents/Resources/versionInfo.ini";
constexpr const char* kIniName = "TarvoSetupClient.ini";
constexpr const char* kPendingInstallerName = "TarvoSetupClientPDC.osx";

// The setup client of the 7.2 release reports this version; it is too old to
// serve this launcher, so it counts as missing and gets installed over.
constexpr const char* kRetiredVersion = "2.3.3";

// Module tags for the log lines, one per method.
constexpr const char* kInvokeModule = "DSSetupClientHelper::invoke()";
constexpr const char* kPdcModule = "DSSetupClientHelper::checkInstallSetupClientFromPDC()";
constexpr const char* kInvokeDllModule = "DSSetupClientHelper::invokeSetupDll()";
constexpr const char* kRetrieveDllModule = "DSSetupClientHelper::retrieveSetupDll()";
constexpr const char* kLoadModule = "DSSetupClientHelper::loadSetupDll()";
constexpr const char* kInstalledModule = "DSSetupClientHelper::isSetupClientInstalled()";
constexpr const char* kArchModule =
    "DSSetupClientHelper::isSetupClientValidForCurrentArchitecture()";
constexpr const char* kUpdateModule =
    "DSSetupClientHelper::updateSetupClientLibForCurrentArchitecture()";
constexpr const char* kAppleModule = "DSSetupClientHelper::isSetupClientAcceptsAppleSignedCerts()";
constexpr const char* kWaitModule = "DSSetupClientHelper::waitForSetupClient()";
constexpr const char* kRetrieveModule = "DSSetupClientHelper::retrieve()";

const char* OrNull(const char* text) {
    return text != nullptr ? text : "(null)";
}

// True for any kind of entry stat reaches, following symbolic links; a stat failure for any reason
// counts as missing.
bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// dlsym hands back an untyped address; the entry points are plain functions.
template <typename Fn>
Fn LookUp(void* handle, const char* symbol) {
    return reinterpret_cast<Fn>(dlsym(handle, symbol));
}

}  // namespace

// Only the chosen entry point is called; the first generation gets neither noWait nor secondText,
// and the second generation gets no secondText, so older libraries never see those arguments.
int invokeDLLMethod(DSInvokeSetupClientFn first, DSInvokeSetupClient2Fn second,
                    DSInvokeSetupClientImpersonatedFn impersonated, const char* method,
                    const char* params, int noWait, const wchar_t* firstText,
                    const wchar_t* secondText) {
    if (impersonated != nullptr) {
        return impersonated(method, params, noWait, firstText, secondText);
    }
    if (second != nullptr) {
        return second(method, params, noWait, firstText);
    }
    if (first != nullptr) {
        return first(method, params, firstText);
    }
    return DSSETUP_ERR_LIBRARY_UNAVAILABLE;
}

// Builds m_setupClientDir from the AppData root: a home of /home/u gives
// /home/u/Library/Application Support/Tarvo Secure/SetupClient. A missing root becomes an empty
// prefix, which gives /Tarvo Secure/SetupClient.
DSSetupClientHelper::DSSetupClientHelper(void* /*context*/) {
    const std::string root = dsGetInstallRoot("AppData").value_or("");
    std::snprintf(m_setupClientDir, sizeof m_setupClientDir - 1, "%s%s", root.c_str(),
                  "/Tarvo Secure/SetupClient");
}

// Frees the last copied response; copying is deleted, so the buffer has a single owner.
DSSetupClientHelper::~DSSetupClientHelper() {
    std::free(responseText);
}

void DSSetupClientHelper::setSetupClientWait(unsigned intervalMs, int maxPolls) {
    m_pollIntervalMs = intervalMs;
    m_maxPolls = maxPolls;
}

int DSSetupClientHelper::invoke(const char* method, const char* params, int noWait, int impersonate,
                                const wchar_t* firstText, const wchar_t* secondText) {
    DSLOG(DSLOG_INFO, kInvokeModule, "method=%s, noWait=%d, impersonate=%d", OrNull(method), noWait,
          impersonate);
    installSetupClientFromPDC(impersonate != 0);
    // Must be set before invokeSetupDll(), which reads m_impersonate to choose the entry point.
    m_impersonate = impersonate;
    int status = invokeSetupDll(method, params, noWait, firstText, secondText);
    // At most four retries, so five library calls in all. When waitForSetupClient() fails, the
    // status stays DSSETUP_ERR_NEED_UPDATE and the next pass waits again; with the defaults each
    // wait can last 600 × 300 ms = 180 s.
    for (int pass = 0; pass < 4 && status == DSSETUP_ERR_NEED_UPDATE; ++pass) {
        DSLOG(DSLOG_INFO, kInvokeModule, "DSSETUP_ERR_NEED_UPDATE, calling waitForSetupClient() %d",
              pass);
        if (waitForSetupClient()) {
            status = invokeSetupDll(method, params, noWait, firstText, secondText);
        } else {
            DSLOG(DSLOG_PANIC, kInvokeModule, "waitForSetupClient() failed");
        }
        DSLOG(DSLOG_INFO, kInvokeModule, "after invokeSetupDll, retCode=%d", status);
    }
    DSLOG(DSLOG_INFO, kInvokeModule, "ended, retCode=%d", status);
    // The second check also catches an installer file that appeared during the calls.
    installSetupClientFromPDC(impersonate != 0);
    return status;
}

void DSSetupClientHelper::installSetupClientFromPDC(bool impersonate) {
    const std::string path = std::string(m_setupClientDir) + "/" + kPendingInstallerName;
    DSLOG(DSLOG_INFO, kPdcModule, "Check existence setupClientInstaller: %s", path.c_str());
    struct stat st {};
    // Only a missing file (ENOENT) skips the launch; any other stat failure still goes on to
    // launch and delete.
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        DSLOG(DSLOG_INFO, kPdcModule, "%s not exists", path.c_str());
        return;
    }
    DSLOG(DSLOG_INFO, kPdcModule, "Executing setupClientInstaller: %s impersonate: %d",
          path.c_str(), impersonate ? 1 : 0);
    // Launched with waiting, so the installer has ended before the library is loaded. The .osx
    // name takes dsLaunchApplication's plain-task route, where a non-zero exit status counts as
    // failure.
    if (!dsLaunchApplication(path.c_str(), "", true, impersonate, nullptr)) {
        DSLOG(DSLOG_ERROR, kPdcModule, "dsLaunchApplication(%s) failed", path.c_str());
    }
    // Consumed whether it ran or not: a broken installer must not be retried
    // before and after every later call.
    DeleteFile(path.c_str());
}

int DSSetupClientHelper::invokeSetupDll(const char* method, const char* params, int noWait,
                                        const wchar_t* firstText, const wchar_t* secondText) {
    DSLOG(DSLOG_INFO, kInvokeDllModule, "start: %s", OrNull(method));
    // library holds the handle for the rest of this call, so the call and retrieveSetupDll() must
    // both happen inside this scope.
    const tarvo::LibraryHandle library(loadSetupDll());
    void* handle = library.get();
    if (handle == nullptr) {
        return DSSETUP_ERR_LIBRARY_UNAVAILABLE;
    }
    DSInvokeSetupClientImpersonatedFn impersonated = nullptr;
    DSInvokeSetupClient2Fn second = nullptr;
    DSInvokeSetupClientFn first = nullptr;
    // Impersonated calls use only dsInvokeSetupClientImpersonated and have no fallback; other
    // calls try dsInvokeSetupClient2, then dsInvokeSetupClient. When no symbol is found, all
    // pointers stay null and invokeDLLMethod() returns DSSETUP_ERR_LIBRARY_UNAVAILABLE.
    if (m_impersonate != 0) {
        DSLOG(DSLOG_INFO, kInvokeDllModule, "load function: dsInvokeSetupClientImpersonated");
        impersonated =
            LookUp<DSInvokeSetupClientImpersonatedFn>(handle, "dsInvokeSetupClientImpersonated");
        if (impersonated == nullptr) {
            DSLOG(DSLOG_PANIC, kInvokeDllModule,
                  "Failed to load function: dsInvokeSetupClientImpersonated");
        }
    } else {
        DSLOG(DSLOG_INFO, kInvokeDllModule, "load function: dsInvokeSetupClient2");
        second = LookUp<DSInvokeSetupClient2Fn>(handle, "dsInvokeSetupClient2");
        if (second == nullptr) {
            DSLOG(DSLOG_ERROR, kInvokeDllModule,
                  "Failed to load function: dsInvokeSetupClient2, try dsInvokeSetupClient");
            first = LookUp<DSInvokeSetupClientFn>(handle, "dsInvokeSetupClient");
            if (first == nullptr) {
                DSLOG(DSLOG_PANIC, kInvokeDllModule,
                      "Failed to load function: dsInvokeSetupClient");
            }
        }
    }
    const int status =
        invokeDLLMethod(first, second, impersonated, method, params, noWait, firstText, secondText);
    // Any other status, DSSETUP_ERR_NEED_UPDATE included, leaves responseText as it was; the
    // result of retrieveSetupDll() is not used.
    if (status == DSSETUP_SUCCESS || status == DSSETUP_RESPONSE_READY) {
        retrieveSetupDll(handle);
    }
    DSLOG(DSLOG_INFO, kInvokeDllModule, "retCode=%d", status);
    return status;
}

int DSSetupClientHelper::retrieveSetupDll(void* libraryHandle) {
    auto retrieveFn = LookUp<DSRetrieveSetupClientFn>(libraryHandle, "dsRetrieveSetupClient");
    // A library without dsRetrieveSetupClient keeps the previous responseText and reports 0.
    if (retrieveFn == nullptr) {
        DSLOG(DSLOG_PANIC, kRetrieveDllModule, "Old setup dll, dsRetrieveSetupClient not found");
        return 0;
    }
    // Cleared first, so a null response leaves no stale text behind; 1 is still returned in that
    // case.
    std::free(responseText);
    responseText = nullptr;
    const char* response = retrieveFn();
    if (response == nullptr) {
        return 1;
    }
    // The text belongs to the library, which is unloaded right after.
    responseText = strdup(response);
    if (responseText == nullptr) {
        DSLOG(DSLOG_PANIC, kRetrieveDllModule, "out of memory");
        return 0;
    }
    return 1;
}

// Checks run in this order: presence, then processor (with one attempt to replace a library built
// for another processor), then code signature. Each failure returns null, which invokeSetupDll()
// turns into DSSETUP_ERR_LIBRARY_UNAVAILABLE.
void* DSSetupClientHelper::loadSetupDll() {
    DSLOG(DSLOG_INFO, kLoadModule, "start");
    if (!isSetupClientInstalled()) {
        DSLOG(DSLOG_INFO, kLoadModule, "sc not installed");
        return nullptr;
    }
    if (!isSetupClientValidForCurrentArchitecture()) {
        DSLOG(DSLOG_PANIC, kLoadModule,
              "SetupClient lib is not valid for current architecture. Updating SetupClient lib");
        if (!updateSetupClientLibForCurrentArchitecture()) {
            DSLOG(DSLOG_PANIC, kLoadModule,
                  "SetupClient lib could not be updated for current architecture");
            return nullptr;
        }
    }
    // Opened once: the loader maps the very file whose bytes were verified,
    // through its descriptor, not whatever the path names by then.
    const std::string path = std::string(m_setupClientDir) + "/" + kLibraryName;
    const tarvo::codesign::OpenedFile library(path);
    if (!dsVerifyFileSignature(library, true)) {
        return nullptr;
    }
    // RTLD_LOCAL keeps the library's symbols out of the global namespace, so they are reached only
    // through dlsym on this handle.
    void* handle = dlopen(library.descriptorPath().c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        DSLOG(DSLOG_PANIC, kLoadModule, "Failed to load worker dylib %s, error : %s.", path.c_str(),
              OrNull(why));
    }
    DSLOG(DSLOG_INFO, kLoadModule, "ended");
    return handle;
}

bool DSSetupClientHelper::isSetupClientInstalled() {
    const std::string path = std::string(m_setupClientDir) + "/" + kBundleName;
    DSLOG(DSLOG_VERBOSE, kInstalledModule, "Check existence: %s", path.c_str());
    if (!Exists(path)) {
        DSLOG(DSLOG_INFO, kInstalledModule, "%s not exists, return false", path.c_str());
        return false;
    }
    std::string version;
    // A bundle whose version cannot be read still counts as installed; only an exact match with
    // kRetiredVersion counts as missing, and loadSetupDll() then refuses to load.
    if (getBundleVersion(path, version) && version == kRetiredVersion) {
        DSLOG(DSLOG_INFO, "isSetupClientInstalled",
              "Found 7.2 setup client. Force upgrade from the applet");
        return false;
    }
    DSLOG(DSLOG_VERBOSE, kInstalledModule, "return true");
    return true;
}

bool DSSetupClientHelper::isSetupClientValidForCurrentArchitecture() {
    const std::string path = std::string(m_setupClientDir) + "/" + kLibraryName;
    DSLOG(DSLOG_INFO, kArchModule, "Checking valid for current architecture: %s", path.c_str());
    return isBinaryValidForCurrentArchitecture(path.c_str());
}

bool DSSetupClientHelper::updateSetupClientLibForCurrentArchitecture() {
    DSLOG(DSLOG_INFO, kUpdateModule, "Updating SetupClient lib %s to %s", kLibraryName,
          m_setupClientDir);
    const std::string path = std::string(m_setupClientDir) + "/" + kLibraryName;
    if (!updateSetupClientLib(kLibraryName, m_setupClientDir)) {
        DSLOG(DSLOG_ERROR, kUpdateModule,
              "Error updating SetupClient lib for current architecture: %s", path.c_str());
        return false;
    }
    // The replacement must both succeed and leave a library for this processor; a copy built for
    // the wrong processor still fails here.
    if (!isSetupClientValidForCurrentArchitecture()) {
        DSLOG(DSLOG_ERROR, kUpdateModule,
              "SetupClient lib is still not valid for current architecture: %s", path.c_str());
        return false;
    }
    return true;
}

bool DSSetupClientHelper::isSetupClientAcceptsAppleSignedCerts() {
    if (!isSetupClientInstalled()) {
        return false;
    }
    const std::string bundle = std::string(m_setupClientDir) + "/" + kBundleName;
    // An Apple signature on the bundle is enough on its own; otherwise the answer comes from the
    // AcceptsAppleCert key in the bundle's version file.
    if (dsVerifyFileAppleSignature(bundle.c_str())) {
        return true;
    }
    DSLOG(DSLOG_INFO, kAppleModule, "Getting SC version");
    const std::string versionFile = std::string(m_setupClientDir) + "/" + kVersionFile;
    DSLOG(DSLOG_INFO, kAppleModule, "Getting SC version file: %s", versionFile.c_str());
    char* value = nullptr;
    // The default "0" applies when the key or the file is missing. Only the exact text "1" counts
    // as accepting, so "true" or "1 " read as no.
    DSGetPrivateProfileString("TarvoSetupClient", "AcceptsAppleCert", "0", versionFile.c_str(),
                              &value);
    DSLOG(DSLOG_INFO, kAppleModule, "SC AcceptsAppleCert value: %s", value ? value : "");
    const bool accepts = value != nullptr && std::strcmp(value, "1") == 0;
    std::free(value);
    if (accepts) {
        DSLOG(DSLOG_INFO, kAppleModule, "SC accepts AppleSigned certs");
    } else {
        DSLOG(DSLOG_INFO, kAppleModule, "SC doesn't accept AppleSigned certs");
    }
    return accepts;
}

bool DSSetupClientHelper::waitForSetupClient() {
    DSLOG(DSLOG_INFO, kWaitModule, "starting");
    const std::string path = std::string(m_setupClientDir) + "/" + kIniName;
    // Returns without sleeping when the file already exists. Otherwise it sleeps up to m_maxPolls
    // times and checks once more after the last sleep; the defaults give 600 × 300 ms, three
    // minutes.
    for (int polls = 0; !Exists(path) && polls < m_maxPolls; ++polls) {
        std::this_thread::sleep_for(std::chrono::milliseconds(m_pollIntervalMs));
    }
    if (!Exists(path)) {
        DSLOG(DSLOG_PANIC, kWaitModule, "ERROR: %s not found after download", path.c_str());
        return false;
    }
    DSLOG(DSLOG_INFO, kWaitModule, "enoentded successful");
    return true;
}

int DSSetupClientHelper::retrieve(const char* name, char** out) {
    // A null out gives 0 and allocates nothing.
    if (out == nullptr) {
        return 0;
    }
    size_t length = 0;
    // Two passes: the first, with a null buffer, only puts the value's length into length; the
    // second copies the value.
    dsRetrieveNameValue(responseText, name, '\n', nullptr, length);
    // The extra zeroed byte keeps the copy terminated; if length stays 0, the caller gets an empty
    // string that it must still free.
    char* buffer = static_cast<char*>(std::calloc(length + 1, 1));
    if (buffer == nullptr) {
        DSLOG(DSLOG_PANIC, kRetrieveModule, "Out of memory, calloc(%d) failed",
              static_cast<int>(length + 1));
        return 0;
    }
    const int copied = dsRetrieveNameValue(responseText, name, '\n', buffer, length);
    *out = buffer;
    return copied;
}

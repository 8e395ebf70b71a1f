#include "setup/installerDownload.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/dslog.h"
#include "platform/codesign.h"
#include "setup/BrakkenSetupUtils.h"
#include "setup/dsDownloadHelper.h"
#include "setup/dsPlatformUtils.h"
#include "setup/dsSetupUtils.h"

namespace {

// What tells the two pipeline functions apart.
struct Variant {
    const char* module;
    const char* folder;        // gateway cache folder, with its trailing "/"
    const char* urlLogFormat;  // the two callers' logs have always spelled it differently
};

const Variant kSetupClient = {"DSSetupClientHelperExt::installSetupClientOneFile()",
                              "fera-cached/sc/", "downloadUrl: %s"};
const Variant kLauncher = {"COrvelFactOSXimpl::DownloadInstaller()", "fera-cached/orvel/",
                           "downloadUrl :%s"};

constexpr size_t kServerMax = 1024;
constexpr size_t kPathMax = 1024;
constexpr size_t kLocalMax = 2048;
constexpr int kDeleteAttempts = 10;
constexpr unsigned kDeletePauseMs = 100;

std::mutex g_progressLock;
DSDownloadProgressFn g_progress;

DSDownloadProgressFn CurrentProgress() {
    std::lock_guard<std::mutex> lock(g_progressLock);
    return g_progress;
}

const char* Printable(const char* text) {
    return text != nullptr ? text : "(null)";
}

// The file name becomes a path in the temporary folder and a path on the
// gateway: it must name a file in that folder and nothing else.
bool IsPlainFileName(const char* name) {
    return name[0] != '\0' && std::strchr(name, '/') == nullptr &&
           std::strstr(name, "..") == nullptr && std::strcmp(name, ".") != 0;
}

// The server part of host: after the first "//" when there is one, cut at the
// first "/" after that.
std::string ServerOf(const char* host) {
    const char* start = std::strstr(host, "//");
    start = start != nullptr ? start + 2 : host;
    std::string server(start, strnlen(start, kServerMax - 1));
    const size_t slash = server.find('/');
    if (slash != std::string::npos) {
        server.resize(slash);
    }
    return server;
}

void RemoveIfPresent(const char* path) {
    if (access(path, F_OK) == 0) {
        DeleteFile(path);
    }
}

int InstallOneFile(const Variant& v, const char* host, const char* cookie, const char* browser,
                   const char* proxy, const char* fileName) {
    // The cookie is a session secret: it never reaches the log.
    DSLOG(DSLOG_INFO, v.module, "url:%s, cookie: %s, browser: %s, proxy: %s", Printable(host),
          cookie != nullptr && cookie[0] != '\0' ? "xxxx" : "", Printable(browser),
          Printable(proxy));
    if (host == nullptr || host[0] == '\0' || fileName == nullptr) {
        DSLOG(DSLOG_ERROR, v.module, "No host or no file name");
        return 0;
    }
    if (!IsPlainFileName(fileName)) {
        DSLOG(DSLOG_ERROR, v.module, "Refusing installer name %s: not a plain file name", fileName);
        return 0;
    }

    const std::string server = ServerOf(host);
    char path[kPathMax];
    if (std::snprintf(path, sizeof path, "%s%s", v.folder, fileName) >=
        static_cast<int>(sizeof path)) {
        // A cut name would fetch, and then run, some other file.
        DSLOG(DSLOG_ERROR, v.module, "Installer name too long: %s", fileName);
        return 0;
    }
    char url[kServerMax + kPathMax + 16];
    std::snprintf(url, sizeof url, "https://%s/%s", server.c_str(), path);
    DSLOG(DSLOG_INFO, v.module, v.urlLogFormat, url);

    char tempDir[kDSPlatformPathMax];
    if (GetTempPath(sizeof tempDir, tempDir) == 0) {
        DSLOG(DSLOG_ERROR, v.module, "No temporary folder for %s", fileName);
        return 0;
    }
    char localFile[kLocalMax];
    if (std::snprintf(localFile, sizeof localFile, "%s%s", tempDir, fileName) >=
        static_cast<int>(sizeof localFile)) {
        DSLOG(DSLOG_ERROR, v.module, "Local path too long for %s", fileName);
        return 0;
    }

    DSLOG(DSLOG_INFO, v.module, "Deleting file before download %s", localFile);
    RemoveIfPresent(localFile);

    DSDownloadHelper helper;
    if (DSDownloadProgressFn progress = CurrentProgress()) {
        helper.setProgressCallback(std::move(progress));
    }
    const int rc =
        helper.download(server.c_str(), path, localFile, "application/octet-stream", nullptr);
    if (rc != DSDOWNLOAD_OK) {
        DSLOG(DSLOG_WARNING, v.module, "downloadFile(%s) error %d", host, rc);
        RemoveIfPresent(localFile);
        return 0;
    }
    if (!uncompressFile(localFile)) {
        DSLOG(DSLOG_ERROR, v.module, "uncompress failed %s", localFile);
        RemoveIfPresent(localFile);
        return 0;
    }
    {
        // Opened once, verified and run through that descriptor: a file put in
        // its place after the check is never the one that runs.
        const tarvo::codesign::OpenedFile installer(localFile);
        if (!dsVerifyFileSignature(installer, true)) {
            DSLOG(DSLOG_ERROR, v.module, "verifyFile failed %s", localFile);
            RemoveIfPresent(localFile);
            return 0;
        }
        // A package installer's launch succeeds whatever the package did, so
        // the exit status is judged here as well.
        unsigned long exitCode = 0;
        if (!dsLaunchVerifiedApplication(installer, "", true, exitCode, false) || exitCode != 0) {
            DSLOG(DSLOG_ERROR, v.module, "dsLaunchApplication(%s %s) failed", localFile, "");
            return 0;
        }
    }
    for (int attempt = 0; attempt < kDeleteAttempts; ++attempt) {
        // The installer may have removed or replaced itself already.
        if (access(localFile, F_OK) != 0 || DeleteFile(localFile)) {
            break;
        }
        Sleep(kDeletePauseMs);
    }
    DSLOG(DSLOG_INFO, v.module, "ended");
    return 1;
}

}  // namespace

int installSetupClientOneFile(const char* host, const char* cookie, const char* browser,
                              const char* proxy, const char* fileName) {
    return InstallOneFile(kSetupClient, host, cookie, browser, proxy, fileName);
}

int DownloadInstallerFn(const char* host, const char* cookie, const char* browser,
                        const char* proxy, const char* fileName) {
    return InstallOneFile(kLauncher, host, cookie, browser, proxy, fileName);
}

void DSSetDownloadProgressCallback(DSDownloadProgressFn progress) {
    std::lock_guard<std::mutex> lock(g_progressLock);
    g_progress = std::move(progress);
}

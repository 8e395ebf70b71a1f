/*
 * Implements the platform side of the launcher: the support, log and resource folders, the
 * built-in version, alerts, ending the program on a fatal error, installing the setup client and
 * fetching files from the gateway. A download takes the host from CmdLine and fetches into the
 * user's download folder. It can check the file's SHA-256 digest, and then MoveFile puts it in
 * place, copying through CopyIntoPlace when the move crosses file systems. UpgradeImpl first saves
 * the launch string with SaveCmdLineToDisk and removes that replay file again when no installer
 * could be fetched. Both writers fill a temporary file beside the target and rename it over the
 * target.
 */
#include "launch/osxapplauncher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/dslog.h"
#include "launch/checksum.h"
#include "launch/downloadprogress.h"
#include "launch/messagepresenter.h"
#include "launch/upgradereplay.h"
#include "platform/main_queue.h"
#include "platform/paths.h"
#include "setup/dsDownloadHelper.h"
#include "setup/dsPlatformUtils.h"
#include "setup/dsSetupClientHelper.h"
#include "setup/installerDownload.h"

// Starts false; in this file only exitAppWithErrorMessage sets it, and nothing here clears it.
std::atomic<bool> shouldExitOnError{false};

namespace {

constexpr const char* kModule = "Orvel::AppLauncher";

// Bounds of the download's server name, path and temporary file. Longer ones
// are refused: a cut path names another file.
constexpr size_t kServerMax = 1023;
constexpr size_t kUrlPathMax = 1023;
constexpr size_t kTempPathMax = 2047;

// 64 KiB, the size of the stack buffer CopyIntoPlace reads into and writes from.
constexpr size_t kCopyBlock = 1 << 16;

// The shell's OK alert; nothing is shown when the shell has not registered
// its alert object.
void ShowOKAlert(int id) {
    if (MessagePresenter* presenter = SharedMessagePresenter()) {
        presenter->DisplayOKAlerttoUserwithMessage(id);
        return;
    }
    DSLOG(DSLOG_ERROR, kModule, "No alert object to show message %d", id);
}

// A path with a ".." component could leave the folder the caller meant.
bool HasParentComponent(std::string_view path) {
    // Walks the parts between slashes. The loop runs while start <= size, so the part after the
    // last slash is tested too. Example: "/x/.." gives the parts "", "x" and "..", so true;
    // "a/..b" gives false, because only a whole part counts.
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (path.substr(start, end - start) == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool Exists(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0;
}

void RemoveTemporary(const std::string& path) {
    // A file already gone (ENOENT) gets no warning; any other failure is only logged, since the
    // caller is already failing.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        DSLOG(DSLOG_WARNING, kModule, "DownloadFile: cannot remove %s: %s", path.c_str(),
              std::strerror(errno));
    }
}

// Copies src to a new file beside dst and renames it into place, so a copy
// cut short never stands at dst. 0 or the errno of the step that failed.
int CopyIntoPlace(const char* src, const char* dst) {
    const int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return errno;
    }
    struct stat st {};
    if (fstat(in, &st) != 0) {
        const int err = errno;
        close(in);
        return err;
    }
    // mkostemp replaces the six X's with a unique suffix and creates the file in dst's own folder,
    // so the final rename stays within one file system.
    std::string temp = std::string(dst) + ".XXXXXX";
    const int out = mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        const int err = errno;
        close(in);
        return err;
    }
    int err = 0;
    char block[kCopyBlock];
    for (;;) {
        const ssize_t n = read(in, block, sizeof block);
        // A read interrupted by a signal is retried; 0 means end of file and ends the copy with
        // err 0.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            err = n < 0 ? errno : 0;
            break;
        }
        // write may take fewer bytes than asked, so the rest of the block is offered again until
        // all n bytes are out or an error is set.
        for (ssize_t done = 0; done < n && err == 0;) {
            const ssize_t w = write(out, block + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            err = w < 0 ? errno : 0;
            done += w > 0 ? w : 0;
        }
        if (err != 0) {
            break;
        }
    }
    // The copy gets the source's permission bits (07777 keeps the setuid, setgid, sticky and rwx
    // bits and drops the file type), so a copied executable stays executable.
    if (err == 0 && fchmod(out, st.st_mode & 07777) != 0) {
        err = errno;
    }
    // A close error can report a failed delayed write, so it counts unless an earlier error is
    // already kept.
    if (close(out) != 0 && err == 0) {
        err = errno;
    }
    close(in);
    if (err == 0 && rename(temp.c_str(), dst) != 0) {
        err = errno;
    }
    // On any failure the half-made temporary is removed; dst is not touched unless the rename
    // succeeded.
    if (err != 0) {
        unlink(temp.c_str());
    }
    return err;
}

}  // namespace

OSXAppLauncher::OSXAppLauncher(bool /*unused*/, CmdLine* cmdInfo) : AppLauncher(cmdInfo) {
    const std::string home = tarvo::paths::HomeDirectory();
    // With no home folder m_supportDir stays empty. SaveCmdLineToDisk then refuses to write, and
    // GetInstallationPath reports just "/".
    if (home.empty()) {
        // Without a home there is no per-user folder; nothing may land in a
        // system folder instead.
        DSLOG(DSLOG_ERROR, kModule, "No home directory: no support folder");
    } else {
        m_supportDir = (home + kSupportSuffixDir).c_str();
    }
}

OSXAppLauncher::~OSXAppLauncher() = default;

bool OSXAppLauncher::ParseCommandLine(int /*argc*/, wchar_t** /*argv*/) {
    return true;
}

bool OSXAppLauncher::IsHostAllowed() {
    return true;
}

bool OSXAppLauncher::VerifyServerCert() {
    return true;
}

bool OSXAppLauncher::QueryProxy() {
    return true;
}

bool OSXAppLauncher::CheckTimeStamps() {
    return true;
}

void OSXAppLauncher::ShowMessage(int id, int /*flags*/) {
    ShowOKAlert(id);
}

void OSXAppLauncher::exitAppWithErrorMessage(ResourceIdsKelUI id, int status) {
    DSLOG(DSLOG_ERROR, kModule, "Terminate app with error code %d ", static_cast<int>(id));
    // Set before anything is queued, so other threads see it as soon as this call returns.
    shouldExitOnError.store(true);
    // The queued work must not refer to this launcher: the shell may replace
    // it before the main thread gets there.
    tarvo::main_queue::Post([id] { ShowOKAlert(id); });
    // Queued after the alert; this call returns without waiting for either.
    tarvo::main_queue::Terminate(status);
}

bool OSXAppLauncher::GetClientVersion(DSStr& out) {
    // The version file is looked for as a sign of a complete installation;
    // the version itself is the one built in.
    const std::string resources = tarvo::paths::ResourceDirectory();
    if (!resources.empty() && Exists((resources + "/versionInfo.ini").c_str())) {
        DSLOG(DSLOG_INFO, kModule, "versionInfo is  found ");
    } else {
        DSLOG(DSLOG_ERROR, kModule, "versionInfo file is not found error");
    }
    // Splits the built-in version at dots into at most four parts and drops the third. Example:
    // "22.7.3.30227" gives 22, 7, 3 and 30227, then "22.7.30227". When dot is npos, substr takes
    // the rest of the text.
    const std::string_view build = kLauncherBuildVersion;
    std::string parts[4];
    size_t count = 0, start = 0;
    while (count < 4) {
        const size_t dot = build.find('.', start);
        parts[count++] = std::string(build.substr(start, dot - start));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    const std::string version = parts[0] + "." + parts[1] + "." + parts[3];
    out = version.c_str();
    DSLOG(DSLOG_INFO, kModule, "client version : %s", out.c_str());
    return true;
}

bool OSXAppLauncher::GetInstallationPath(DSStr& out) {
    out = m_supportDir;
    // The slash is added only when missing, so a folder already ending in "/" is kept as is and an
    // empty folder becomes "/".
    if (out.empty() || out[out.len() - 1] != '/') {
        out += "/";
    }
    return true;
}

DSStr OSXAppLauncher::getLogDir() const {
    return (tarvo::paths::HomeDirectory() + APPLET_LOG_SUFFIX_DIR).c_str();
}

DSStr OSXAppLauncher::getImageDir() const {
    const std::string resources = tarvo::paths::ResourceDirectory();
    // A missing resource folder gives an empty text rather than a bare "/".
    return resources.empty() ? DSStr() : DSStr((resources + "/").c_str());
}

InstallerMachine OSXAppLauncher::GetInstallerMachine() const {
    return CurrentInstallerMachine();
}

bool OSXAppLauncher::InstallSetupClient() {
    DSStr host, browser, serverTokens, serverVersion;
    // Without a command model every value stays empty, and the installer is still started with an
    // empty host and token.
    if (m_cmdInfo != nullptr) {
        m_cmdInfo->GetHost(host);
        m_cmdInfo->GetBrowserString(browser);
        m_cmdInfo->GetServerToken(serverTokens);
        m_cmdInfo->GetServerVer(serverVersion);
    }
    if (!installSetupClient(host.c_str(), serverTokens.c_str(), browser.c_str(),
                            serverVersion.c_str(), GetInstallerMachine())) {
        DSLOG(DSLOG_ERROR, kModule, "installSetupClient() failed");
        return false;
    }
    // After installSetupClient reports success, the result depends on the wait for the setup
    // client.
    DSSetupClientHelper helper(nullptr);
    if (helper.waitForSetupClient()) {
        DSLOG(DSLOG_INFO, kModule, "InstallSetupClient finished");
        return true;
    }
    DSLOG(DSLOG_ERROR, kModule, "waitForSetupClient() failed");
    return false;
}

bool OSXAppLauncher::DownloadFile(const DSStr& urlPath, const DSStr& dstPath, bool& verify,
                                  const DSStr* checksum) {
    DSLOG(DSLOG_VERBOSE, kModule, "Entered function %s ", "DownloadFile");
    // A check asked for without a digest is refused here, because *checksum is dereferenced later.
    if (urlPath.empty() || dstPath.empty() || (verify && checksum == nullptr)) {
        DSLOG(DSLOG_ERROR, kModule, "DownloadFile failed due to incorrect parameters.");
        return false;
    }
    // Refused before anything is read or kept at the destination.
    if (HasParentComponent(dstPath.c_str())) {
        DSLOG(DSLOG_ERROR, kModule, "DownloadFile failed due to invalid dstPath value");
        return false;
    }

    // With verify set and dstPath already matching the digest, nothing is fetched and verify stays
    // true. A missing or differing file goes on to a download.
    if (verify) {
        if (Exists(dstPath.c_str())) {
            DSLOG(DSLOG_VERBOSE, kModule, "File %s exists.", dstPath.c_str());
            if (VerifyFileSHA256CheckSum(dstPath, *checksum)) {
                DSLOG(DSLOG_INFO, kModule,
                      "DownloadFile: Skipping download of file %s since its checksum already "
                      "matches.",
                      dstPath.c_str());
                return true;
            }
        } else {
            DSLOG(DSLOG_VERBOSE, kModule, "File %s does not exist.", dstPath.c_str());
        }
    }

    // The command model is needed only from here on, for the host; a file already in place is
    // accepted without it.
    if (m_cmdInfo == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "DownloadFile failed as cmdInfo object not present");
        return false;
    }
    DSStr host;
    m_cmdInfo->GetHost(host);
    if (host.empty()) {
        DSLOG(DSLOG_ERROR, kModule, "DownloadFile failed due to empty host value");
        return false;
    }
    const std::string server = host.c_str();
    std::string path = urlPath.c_str();
    // urlPath is known to be non-empty, so front() is valid. One leading slash is dropped:
    // "/a/b.jar" becomes "a/b.jar".
    if (path.front() == '/') {
        path.erase(0, 1);
    }
    // The limits are checked after the slash is stripped, so a urlPath of 1024 characters that
    // starts with a slash still passes.
    if (server.size() > kServerMax || path.size() > kUrlPathMax) {
        DSLOG(DSLOG_ERROR, kModule, "DownloadFile failed due to too long %s value",
              server.size() > kServerMax ? "host" : "urlPath");
        return false;
    }

    const std::string destination = dstPath.c_str();
    const size_t slash = destination.rfind('/');
    // dstPath must name a file in a folder. "f.jar" (no slash) and "/dir/" (empty name) are
    // refused, while "/f.jar" gives folder "/" and name "f.jar".
    if (slash == std::string::npos || slash + 1 == destination.size()) {
        DSLOG(DSLOG_ERROR, kModule, "DownloadFile failed due to invalid dstPath value");
        return false;
    }
    const std::string dirName = slash == 0 ? "/" : destination.substr(0, slash);
    const std::string fileName = destination.substr(slash + 1);

    // The body waits in the user's private download folder, where no other
    // user can plant or swap it before it is checked and moved.
    char tempDir[kDSPlatformPathMax];
    // A result of 0 is taken as failure. The file name from dstPath is appended to the folder
    // unchanged.
    if (GetTempPath(sizeof tempDir, tempDir) == 0) {
        DSLOG(DSLOG_ERROR, kModule, "DownloadFile failed: no download folder");
        return false;
    }
    const std::string tempFile = std::string(tempDir) + fileName;
    if (tempFile.size() > kTempPathMax) {
        DSLOG(DSLOG_ERROR, kModule, "DownloadFile failed due to too long temporary path %s",
              tempFile.c_str());
        return false;
    }

    {
        // The progress display and the helper live only inside this block, so both are gone before
        // the checksum check and the move.
        DownloadProgress progress(fileName);
        DSDownloadHelper helper;
        helper.setProgressCallback(progress.Callback());
        if (helper.download(server.c_str(), path.c_str(), tempFile.c_str(), JAR_MIME_TYPE,
                            nullptr) != DSDOWNLOAD_OK) {
            DSLOG(DSLOG_ERROR, kModule, "DownloadFile: download failed ");
            RemoveTemporary(tempFile);
            return false;
        }
    }

    // Only this path sets verify to false, marking a digest mismatch rather than any other
    // failure.
    if (verify && !VerifyFileSHA256CheckSum(tempFile.c_str(), *checksum)) {
        RemoveTemporary(tempFile);
        verify = false;
        return false;
    }

    std::error_code ec;
    // Creates every missing folder of dirName; a folder that already exists is not an error.
    std::filesystem::create_directories(dirName, ec);
    if (ec) {
        DSLOG(DSLOG_ERROR, kModule, "DownloadFile: createDir failed for dirName=%s with error=%s",
              dirName.c_str(), ec.message().c_str());
        RemoveTemporary(tempFile);
        return false;
    }
    // Only a file that reached its place counts: after a failed move the
    // destination may still hold an older, unchecked file.
    if (!MoveFile(tempFile.c_str(), dstPath)) {
        RemoveTemporary(tempFile);
        return false;
    }
    return true;
}

bool OSXAppLauncher::MoveFile(const DSStr& srcPath, const DSStr& dstPath) {
    if (srcPath.empty() || dstPath.empty()) {
        DSLOG(DSLOG_ERROR, kModule, "MoveFile failed due to incorrect parameters.");
        return false;
    }
    // lstat looks at dstPath itself, so a symbolic link there is removed, not the file it points
    // to. A folder is left alone, and the rename then fails on it.
    struct stat st {};
    if (lstat(dstPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && unlink(dstPath.c_str()) != 0) {
        DSLOG(DSLOG_ERROR, kModule,
              "MoveFile failed for srcPath=%s, dstPath=%s during file remove with error=%s",
              srcPath.c_str(), dstPath.c_str(), std::strerror(errno));
        return false;
    }
    int err = rename(srcPath.c_str(), dstPath.c_str()) == 0 ? 0 : errno;
    // EXDEV means the two paths are on different file systems, where rename cannot move a file.
    if (err == EXDEV) {
        // Another file system: copy, then remove the original.
        err = CopyIntoPlace(srcPath.c_str(), dstPath.c_str());
        // Once the copy stands at dstPath the move counts as done; a source that cannot be removed
        // only logs a warning.
        if (err == 0 && unlink(srcPath.c_str()) != 0) {
            DSLOG(DSLOG_WARNING, kModule, "MoveFile: copied to %s but cannot remove %s: %s",
                  dstPath.c_str(), srcPath.c_str(), std::strerror(errno));
        }
    }
    if (err != 0) {
        DSLOG(DSLOG_ERROR, kModule, "MoveFile failed for srcPath=%s, dstPath=%s with error=%s",
              srcPath.c_str(), dstPath.c_str(), std::strerror(err));
        return false;
    }
    return true;
}

bool OSXAppLauncher::UpgradeImpl(DSStr launchString) {
    DSLOG(DSLOG_VERBOSE, kModule, "Upgading %s", "UpgradeImpl");
    DSStr host, browser, serverTokens;
    if (m_cmdInfo != nullptr) {
        m_cmdInfo->GetHost(host);
        m_cmdInfo->GetBrowserString(browser);
        m_cmdInfo->GetServerToken(serverTokens);
    }
    // The request is saved before any installer runs, so that the new launcher can replay it.
    if (!SaveCmdLineToDisk(launchString)) {
        // The launch string holds the session token, so the log shows a fixed mask instead.
        DSLOG(DSLOG_ERROR, kModule, "SaveCmdLine() failed. strCmdLine = %s", "xxxx");
        return false;
    }
    char archName[kDSPlatformPathMax];
    int ok = 0;
    // The architecture name is tried only when updateFileNameForArchitecture reports a positive
    // result and a non-empty name. Otherwise ok stays 0 and the plain name below is used.
    if (updateFileNameForArchitecture(kLauncherInstallerName, archName) > 0 &&
        archName[0] != '\0') {
        ok = DownloadInstallerFn(host.c_str(), serverTokens.c_str(), browser.c_str(), "", archName);
    }
    if (ok == 0) {
        DSLOG(DSLOG_ERROR, kModule,
              "DownloadInstaller() failed for arch. Error code = %d. Trying no arch installer", 0);
        ok = DownloadInstallerFn(host.c_str(), serverTokens.c_str(), browser.c_str(), "",
                                 kLauncherInstallerName);
    }
    if (ok == 0) {
        DSLOG(DSLOG_ERROR, kModule, "DownloadInstaller() failed. Error code = %d", 0);
        // No new launcher will come to serve the saved request: a later start
        // would replay a request already served, and its token would stay on
        // disk until then.
        const std::string path = ReplayFilePath(m_supportDir.c_str());
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            DSLOG(DSLOG_ERROR, kModule, "Cannot remove %s: %s", path.c_str(), std::strerror(errno));
        }
        return false;
    }
    return true;
}

bool OSXAppLauncher::SaveCmdLineToDisk(DSStr& launchString) {
    // The path is worked out first, so each failure below can name it in the log.
    const std::string path = ReplayFilePath(m_supportDir.c_str());
    if (m_supportDir.empty() || !MakeOwnerOnlyDirectories(m_supportDir.c_str())) {
        DSLOG(DSLOG_ERROR, kModule, "Sock connection failed to open file %s.", path.c_str());
        return false;
    }
    // Written beside its place and renamed: a cut write never replaces an
    // earlier request, and the file is owner-only from its first byte, as it
    // holds a session token.
    std::string temp = path + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        DSLOG(DSLOG_ERROR, kModule, "Sock connection failed to open file %s.", path.c_str());
        return false;
    }
    // The mode is set to 0600 before any byte is written; if that fails, the write loop is
    // skipped.
    bool ok = fchmod(fd, 0600) == 0;
    const char* data = launchString.c_str();
    size_t left = static_cast<size_t>(launchString.len());
    // Loops over partial writes and signal interruptions until every byte is out. A write that
    // returns 0 or fails with another error stops with ok false.
    while (ok && left > 0) {
        const ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        data += n > 0 ? n : 0;
        left -= n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (!ok) {
        DSLOG(DSLOG_ERROR, kModule, "Sock connection failed write data to %s.", path.c_str());
    }
    if (close(fd) != 0 && ok) {
        DSLOG(DSLOG_ERROR, kModule, "Sock connection failed write data to %s.", path.c_str());
        ok = false;
    }
    // An earlier replay file is replaced only once the new one is complete and closed.
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        DSLOG(DSLOG_ERROR, kModule, "Cannot put %s in place: %s", path.c_str(),
              std::strerror(errno));
        ok = false;
    }
    // On failure any earlier replay file stays as it was, and only the temporary is removed.
    if (!ok) {
        unlink(temp.c_str());
    }
    return ok;
}

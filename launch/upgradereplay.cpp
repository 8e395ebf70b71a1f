/*
 * Handles the file that carries a launch request across a self-upgrade: its path under the user's
 * support folder, the owner-only folders that hold it, taking the saved request back at start-up,
 * and deciding whether to upgrade. TakeReplayRequest opens the file without following links and
 * accepts it only as a regular file of the effective user, within the size limit and holding valid
 * UTF-8. It deletes whatever entry it found, and returns the text only when the text passed and
 * the delete succeeded.
 */
#include "launch/upgradereplay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/dslog.h"
#include "launch/applauncher.h"
#include "launch/launchstring.h"
#include "launch/osxapplauncher.h"
#include "platform/paths.h"

namespace {

constexpr const char* kModule = "Orvel::AppLauncher";
constexpr const char* kShellModule = "Orvel::AppDelegate";
constexpr const char* kReplayFileName = "orvelautoupgrade.params";

}  // namespace

std::string ReplayFilePath(const std::string& supportDir) {
    return supportDir + kReplayFileName;
}

std::string ReplayFilePath() {
    const std::string home = tarvo::paths::HomeDirectory();
    // An empty home yields an empty path, which TakeReplayRequest treats as no file.
    return home.empty() ? std::string() : ReplayFilePath(home + kSupportSuffixDir);
}

bool MakeOwnerOnlyDirectories(const std::string& path) {
    // Starting at index 1 skips a leading slash. Each prefix up to a slash is created in turn,
    // then the whole path; for example, "/a/b" makes "/a" and then "/a/b".
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        // An existing folder (EEXIST) is accepted as it is, and its mode is not changed.
        if (!part.empty() && mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            DSLOG(DSLOG_ERROR, kModule, "Cannot create %s: %s", part.c_str(), std::strerror(errno));
            return false;
        }
        if (slash == std::string::npos) {
            break;
        }
    }
    struct stat st {};
    // The final stat refuses a path that exists but is not a folder.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> TakeReplayRequest() {
    const std::string path = ReplayFilePath();
    // Not followed through a link, and never waiting on a pipe put there.
    const int fd =
        path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    // Returns quietly only when open failed and lstat finds no entry. When open fails yet an entry
    // exists, such as a link refused by O_NOFOLLOW, the function goes on so that the entry is
    // still deleted.
    if (fd < 0 && (path.empty() || lstat(path.c_str(), &st) != 0)) {
        DSLOG(DSLOG_INFO, kShellModule, "upgrade file not available");
        return std::nullopt;
    }
    DSLOG(DSLOG_INFO, kShellModule, "upgrade file available");
    std::string text;
    // The size is checked here from fstat and again while reading, in case the file grew after
    // fstat.
    bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              static_cast<unsigned long long>(st.st_size) <= kMaxReplayFile;
    char block[4096];
    while (ok) {
        const ssize_t n = read(fd, block, sizeof block);
        // A read interrupted by a signal is retried. A read error ends the loop with ok false, and
        // the end of file ends it with ok true.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(block, static_cast<size_t>(n));
        ok = text.size() <= kMaxReplayFile;
    }
    if (fd >= 0) {
        close(fd);
    }
    if (ok && !tarvo::launch::IsValidUtf8(text)) {
        ok = false;
    }
    if (!ok) {
        DSLOG(DSLOG_ERROR, kShellModule, "upgrade file is not a launch request; not processed");
    }
    // Deleted whatever it held (a link itself, not what it names): a request
    // is replayed once at most.
    if (unlink(path.c_str()) == 0) {
        DSLOG(DSLOG_INFO, kShellModule, "upgrade file deleted successfully ");
    } else {
        // errno is saved before logging, which may change it.
        const int error = errno;
        DSLOG(DSLOG_ERROR, kShellModule, "upgrade file delete failed");
        if (ok) {
            DSLOG(DSLOG_ERROR, kShellModule,
                  "upgrade file stays behind (%s): its request is not processed",
                  std::strerror(error));
        }
        return std::nullopt;
    }
    if (!ok) {
        return std::nullopt;
    }
    return text;
}

bool checkAndUpdate(AppLauncher* launcher, const DSStr& launchString, bool replayed) {
    // A null launcher counts as no upgrade available.
    if (launcher == nullptr || !launcher->NeedUpgrade()) {
        DSLOG(DSLOG_ERROR, kShellModule, "checkAndUpdate not update available");
        return false;
    }
    DSLOG(DSLOG_ERROR, kShellModule, "checkAndUpdate update available");
    if (replayed) {
        DSLOG(DSLOG_INFO, kShellModule, "upgrade skipped for a replayed request");
        return false;
    }
    // Only a fresh request reaches Upgrade, which is handed the request text.
    return launcher->Upgrade(launchString);
}

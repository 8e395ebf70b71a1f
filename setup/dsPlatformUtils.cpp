#include "setup/dsPlatformUtils.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/dslog.h"
#include "platform/paths.h"
#include "setup/MacOsUtils.h"

namespace {

const char kModule[] = "osx/dsPlatformUtils";

// Copies text and its NUL into out when they fit in room bytes.
int CopyOut(const std::string& text, char* out, int room) {
    if (text.size() + 1 > static_cast<size_t>(room)) {
        DSLOG(DSLOG_ERROR, kModule, "Path does not fit in %d bytes: %s", room, text.c_str());
        return 0;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}

// An absolute path from the environment, without trailing slashes; empty
// when the variable is unset or relative.
std::string AbsoluteFromEnv(const char* name) {
    const char* value = std::getenv(name);
    std::string dir = value != nullptr && value[0] == '/' ? value : "";
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    return dir;
}

// Makes one folder of the user's own (0700); an existing one is fine.
bool MakePrivateFolder(const std::string& dir) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        DSLOG(DSLOG_ERROR, kModule, "mkdir failed. (errno=%d)", errno);
        return false;
    }
    return true;
}

// The folder the download folder goes in, one that no other user can create or
// enter: $TMPDIR, else $XDG_RUNTIME_DIR, else the user's cache folder
// ($XDG_CACHE_HOME or ~/.cache) with "/Tarvo Secure", made when missing. A
// shared /tmp would let the first user to come (or anyone, ahead of time)
// own the one name every user needs. Empty when there is none.
std::string UserTempBase() {
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
        std::string dir = AbsoluteFromEnv(name);
        if (!dir.empty()) {
            return dir;
        }
    }
    std::string cache = AbsoluteFromEnv("XDG_CACHE_HOME");
    if (cache.empty()) {
        const std::string home = tarvo::paths::HomeDirectory();
        if (home.empty()) {
            return {};
        }
        cache = home + "/.cache";
    }
    if (!MakePrivateFolder(cache) || !MakePrivateFolder(cache + "/Tarvo Secure")) {
        return {};
    }
    return cache + "/Tarvo Secure";
}

}  // namespace

int GetTempPath(int size, char* out) {
    if (out == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "No buffer for the temporary path");
        return 0;
    }
    const int room = std::min(size, kDSPlatformPathMax);
    if (room <= 0) {
        DSLOG(DSLOG_ERROR, kModule, "No room for the temporary path");
        return 0;
    }
    std::string dir = UserTempBase();
    if (dir.empty()) {
        DSLOG(DSLOG_ERROR, kModule, "No folder of this user for downloads (no home directory)");
        return 0;
    }
    dir += "/SetupClient";

    if (mkdir(dir.c_str(), 0700) == 0) {
        chmod(dir.c_str(), 0700);  // whatever the umask left, the folder is ours alone
    } else if (errno != EEXIST) {
        DSLOG(DSLOG_ERROR, kModule, "mkdir failed. (errno=%d)", errno);
        return 0;
    }
    // Whoever could make the folder before us could swap the installers we
    // download there before we run them: it must be ours and closed.
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        DSLOG(DSLOG_ERROR, kModule, "Cannot inspect %s (errno=%d)", dir.c_str(), errno);
        return 0;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        DSLOG(DSLOG_ERROR, kModule,
              "Refusing %s: not a directory of our own closed to others (uid=%u mode=%o)",
              dir.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode));
        return 0;
    }
    dir += '/';
    const int len = CopyOut(dir, out, room);
    if (len > 0) {
        DSLOG(DSLOG_VERBOSE, kModule, "temporary path: %s", out);
    }
    return len;
}

void Sleep(unsigned ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool DeleteFile(const char* path) {
    if (path == nullptr || path[0] == '\0') {
        DSLOG(DSLOG_ERROR, kModule, "No file to delete");
        return false;
    }
    return removeFile(path);
}

bool uncompressFile(const char* path) {
    DSLOG(DSLOG_VERBOSE, kModule, "file: %s", path != nullptr ? path : "(null)");
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    return unzipFile(path);
}

int updateFileNameForArchitecture(const char* name, char* out) {
    if (name == nullptr || out == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "No file name or no buffer");
        return 0;
    }
    std::string result = name;
    const size_t dot = result.find('.');
    if (dot != std::string::npos) {
        result.insert(dot, "_" + getMacDeviceArchitecture());
    }
    return CopyOut(result, out, kDSPlatformPathMax);
}

bool isRunningOnSilicon() {
    const char* module = "DSSetupClientHelperExt::isRunningOnSilicon()";
    struct utsname u {};
    const char* machine = uname(&u) == 0 ? u.machine : "";
    DSLOG(DSLOG_INFO, module, "model: %s", machine);
    if (std::strcmp(machine, "arm64") == 0 || std::strcmp(machine, "aarch64") == 0) {
        return true;
    }
    // Other systems can run an x86-64 process translated on an ARM machine and
    // be asked about it; Linux has no such translation to ask about.
    DSLOG(DSLOG_INFO, module, "Process is not running in Rosetta mode");
    return false;
}

bool isBinaryValidForCurrentArchitecture(const char* path) {
    DSLOG(DSLOG_VERBOSE, kModule, "file: %s", path != nullptr ? path : "(null)");
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    return isBinaryValidForCurrentMacArchitecture(path);
}

bool updateSetupClientLib(const char* fileName, const char* folder) {
    DSLOG(DSLOG_VERBOSE, kModule, " libFileName: %s libFolder: %s",
          fileName != nullptr ? fileName : "(null)", folder != nullptr ? folder : "(null)");
    if (fileName == nullptr || fileName[0] == '\0' || folder == nullptr || folder[0] == '\0') {
        return false;
    }
    return updateMacSetupClientLib(fileName, folder);
}

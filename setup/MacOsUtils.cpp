/*
 * Helpers the setup flow uses on the local system. They run shell commands and tools with optional
 * time limits, and unpack a downloaded Zip archive in place after refusing members that leave the
 * folder or are symbolic links. They copy and move files over an existing target, refresh a
 * setup-client library from the main client's copy while keeping its owner and group, find Java
 * runtime libraries with code for this machine, and end a running setup client. Processes go
 * through tarvo::processes::Child. File operations go through std::filesystem with error codes,
 * and failures are logged and reported as false.
 */
#include "setup/MacOsUtils.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "foundation/dslog.h"
#include "platform/binary_arch.h"
#include "platform/deployment.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kModule = "MacOsUtils";
constexpr const char* kKillModule = "checkandKillSetUpClient";
constexpr const char* kUpdateModule = "updateMacSetupClientLib";

// Where the installed main client keeps the setup-client files it ships.
constexpr const char* kMainClientSetupClientDir =
    "/Applications/Quenra Secure Access.app/Contents/Plugins/SC/";

// Example: EndsWith("a.zip", ".zip") compares the last 4 characters; a tail longer than the text
// gives false.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Strips spaces, tabs, CR and LF from both ends, so a line read with a trailing CR loses it. An
// all-blank text becomes empty.
std::string Trim(const std::string& text) {
    const char* ws = " \t\r\n";
    const size_t b = text.find_first_not_of(ws);
    if (b == std::string::npos) {
        return {};
    }
    return text.substr(b, text.find_last_not_of(ws) - b + 1);
}

// Keeps empty pieces and always returns at least one. Example: Split("a::b", ':') gives "a", "",
// "b", and a text ending in a newline yields a final empty piece.
std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t pos = text.find(sep, start);
        if (pos == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

// symlink_status is used so that a dangling symbolic link still counts as present; any error reads
// as absent.
bool Exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Source and target name the same file: removing the target first would
// destroy the source.
bool SameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

// Runs a tool from an argument vector, waiting without limit. Returns its exit
// status (or the signal that ended it), -1 when it could not be started.
int RunTool(const std::vector<std::string>& argv, std::string* output) {
    tarvo::processes::Child tool;
    std::string error;
    // Output is captured only when the caller passed somewhere to put it.
    if (!tool.Start(argv, {}, output != nullptr, &error)) {
        DSLOG(DSLOG_ERROR, kModule, "Unable to start %s reason=%s", argv[0].c_str(), error.c_str());
        return -1;
    }
    // Waits without a limit, so a tool that never ends blocks the caller.
    tool.Wait();
    if (output != nullptr) {
        *output = tool.Output();
    }
    return tool.Status();
}

// An archive member that would land outside the folder it is unpacked into.
// Backslashes count as separators too: unzip treats them as such for archives
// made on other systems.
bool LeavesFolder(const std::string& member) {
    // The empty pieces that Split leaves in a listing are not members.
    if (member.empty()) {
        return false;
    }
    if (member[0] == '/' || member[0] == '\\') {
        return true;
    }
    std::string part;
    // i runs one past the end so that the last component is checked too. Example: "a/../../b"
    // meets ".." at its second separator, while "a..b" is a single component and passes.
    for (size_t i = 0; i <= member.size(); ++i) {
        if (i == member.size() || member[i] == '/' || member[i] == '\\') {
            if (part == "..") {
                return true;
            }
            part.clear();
        } else {
            part += member[i];
        }
    }
    return false;
}

// A line of unzip's detailed listing (-Z) for a symbolic-link member: the
// Unix mode comes first, "lrwxrwxrwx".
bool IsLinkEntry(const std::string& line) {
    // Example: "lrwxr-xr-x  3.0 unx ..." has 'l' first and a space at index 10.
    if (line.size() <= 10 || line[0] != 'l' || line[10] != ' ') {
        return false;
    }
    // The first character outside the mode letters must be at index 10 or later (or absent), so
    // indexes 1 to 9 all hold mode letters.
    return line.find_first_not_of("rwxsStT-", 1) >= 10;
}

// Example: "/tmp/x.zip" gives "/tmp", "/x" gives "/", and "x" gives ".".
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// JAVA_VERSION from a runtime's "release" file, quotes removed and "_" turned
// into "."; empty when there is none.
std::string ReadJavaVersion(const std::string& releaseFile) {
    std::ifstream in(releaseFile);
    std::string line;
    const std::string key = "JAVA_VERSION=";
    while (std::getline(in, line)) {
        // rfind with position 0 is a prefix test; only the first matching line is used, and a
        // missing file gives an empty result.
        if (line.rfind(key, 0) != 0) {
            continue;
        }
        std::string value = line.substr(key.size());
        value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
        // Example: JAVA_VERSION="1.8.0_292" gives 1.8.0.292.
        std::replace(value.begin(), value.end(), '_', '.');
        return Trim(value);
    }
    return {};
}

// Looks up the names of st's owner and group with the reentrant calls. Each buffer is sized from
// sysconf, or 16384 bytes when no limit is reported. Returns false when either id has no entry or
// the lookup fails.
bool OwnerNames(const struct stat& st, std::string& user, std::string& group) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* pwr = nullptr;
    if (getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &pwr) != 0 || pwr == nullptr) {
        return false;
    }
    user = pw.pw_name;
    size = sysconf(_SC_GETGR_R_SIZE_MAX);
    buf.assign(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    struct group gr {};
    struct group* grr = nullptr;
    if (getgrgid_r(st.st_gid, &gr, buf.data(), buf.size(), &grr) != 0 || grr == nullptr) {
        return false;
    }
    group = gr.gr_name;
    return true;
}

// The reverse of OwnerNames: ids for the two names, with the same buffer sizing and failure rules.
bool IdsOf(const std::string& user, const std::string& group, uid_t& uid, gid_t& gid) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* pwr = nullptr;
    if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &pwr) != 0 || pwr == nullptr) {
        return false;
    }
    uid = pw.pw_uid;
    size = sysconf(_SC_GETGR_R_SIZE_MAX);
    buf.assign(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    struct group gr {};
    struct group* grr = nullptr;
    if (getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &grr) != 0 || grr == nullptr) {
        return false;
    }
    gid = gr.gr_gid;
    return true;
}

}  // namespace

// Runs command through /bin/sh -c. Without wait the process is started detached and the result is
// always false; exitStatus is 0 when it started and -1 when it did not. With wait, the result is
// true only for exit status 0, and output is filled only then.
bool executeCommand(const std::string& command, int& exitStatus, std::string* output, bool wait,
                    int timeoutSeconds) {
    DSLOG(DSLOG_VERBOSE, kModule, "Executing command: %s", command.c_str());
    // The caller's text is one argument of the shell; nothing is added to it.
    const std::vector<std::string> argv{"/bin/sh", "-c", command};
    std::string error;
    exitStatus = 0;
    if (!wait) {
        if (!tarvo::processes::StartDetached(argv, {}, &error)) {
            DSLOG(DSLOG_ERROR, kModule, "Unable to start command reason=%s", error.c_str());
            exitStatus = -1;
        }
        DSLOG(DSLOG_VERBOSE, kModule, "Not wait until finishes");
        return false;
    }
    tarvo::processes::Child task;
    if (!task.Start(argv, {}, output != nullptr, &error)) {
        DSLOG(DSLOG_ERROR, kModule, "Unable to start command reason=%s", error.c_str());
        exitStatus = -1;
        return false;
    }
    // A zero or negative timeout waits without a limit; a task still running after the timeout and
    // both signals sets exitStatus to -1.
    if (timeoutSeconds < 1) {
        task.Wait();
    } else if (!waitTaskUntilExitWithTimeout(task, timeoutSeconds)) {
        DSLOG(DSLOG_ERROR, kModule, "Command pid %d did not end, giving up", task.pid());
        exitStatus = -1;
        return false;
    }
    exitStatus = task.Status();
    const bool ok = exitStatus == 0;
    if (ok && output != nullptr) {
        *output = task.Output();
    }
    DSLOG(DSLOG_VERBOSE, kModule, "Exit status %d", exitStatus);
    return ok;
}

namespace {

// Clamps before multiplying so a large value cannot overflow. Example: 3 gives 3000, -5 gives 0,
// and anything above INT_MAX/1000 gives (INT_MAX/1000)*1000.
int Milliseconds(int seconds) {
    return std::clamp(seconds, 0, INT_MAX / 1000) * 1000;
}

}  // namespace

// Gives the task seconds to end, then sends SIGTERM with the same wait, then SIGKILL with it
// again, so a stuck task can cost up to three times seconds. Returns true as soon as one wait sees
// the task end.
bool waitTaskUntilExitWithTimeout(tarvo::processes::Child& task, int seconds) {
    if (task.WaitFor(Milliseconds(seconds))) {
        return true;
    }
    if (sendTaskKillSignal(task, seconds, SIGTERM)) {
        return true;
    }
    return sendTaskKillSignal(task, seconds, SIGKILL);
}

// True when the task ends within seconds after the signal is sent.
bool sendTaskKillSignal(tarvo::processes::Child& task, int seconds, int signal) {
    DSLOG(DSLOG_WARNING, kModule, "Task pid %d still running, sending signal %d", task.pid(),
          signal);
    task.Signal(signal);
    return task.WaitFor(Milliseconds(seconds));
}

// Wraps the text in single quotes and writes each embedded quote as close-quote, escaped quote,
// reopen. Example: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

// Puts a backslash before each space and before nothing else; other shell characters pass
// unchanged.
std::string escapeFile(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == ' ') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

bool isZipFile(const std::string& path) {
    if (!Exists(path)) {
        return false;
    }
    // The local-file header that starts every Zip archive with members. Read
    // here rather than asking `file`, whose text is no interface and which
    // minimal systems lack.
    char magic[4] = {};
    int status = 0;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0) {
        status = errno;
    } else if (fstat(fd, &st) != 0) {
        status = errno;
    } else if (!S_ISREG(st.st_mode)) {
        // Any non-regular file, not only a directory, is reported with EISDIR.
        status = EISDIR;
    } else if (read(fd, magic, sizeof magic) != static_cast<ssize_t>(sizeof magic)) {
        status = EIO;
    }
    if (fd >= 0) {
        close(fd);
    }
    const bool zip = status == 0 && std::memcmp(magic, "PK\x03\x04", 4) == 0;
    DSLOG(DSLOG_VERBOSE, kModule, "Checking if zip file %s exitCode: %d result: %s", path.c_str(),
          status, zip ? "Zip archive data" : "no Zip local-file header");
    return zip;
}

// Returns the first line of unzip output whose verb is inflating or extracting. A line must split
// on ':' into exactly two parts, so a name containing a colon is passed over.
std::string getUnzippedFilename(const std::string& unzipOutput) {
    for (const std::string& line : Split(unzipOutput, '\n')) {
        const std::vector<std::string> parts = Split(line, ':');
        if (parts.size() != 2) {
            continue;
        }
        // Deflated members are reported as "inflating", stored ones as
        // "extracting"; both are extracted files.
        const std::string verb = Trim(parts[0]);
        if (verb == "inflating" || verb == "extracting") {
            return Trim(parts[1]);
        }
    }
    return {};
}

// A file that is not a Zip archive counts as done and returns true. Otherwise the member names and
// link entries are checked, the file is renamed to end in .zip if needed, extracted beside itself
// with overwriting, and the archive is deleted. The first extracted file is then moved onto the
// original path.
bool unzipFile(const std::string& path) {
    DSLOG(DSLOG_VERBOSE, kModule, "UnzipFile file %s", path.c_str());
    if (!isZipFile(path)) {
        return true;
    }
    const bool named = EndsWith(path, ".zip");
    const std::string archive = named ? path : path + ".zip";
    const std::string unzip = tarvo::paths::SystemPath("/usr/bin/unzip");

    // Look at the member names before anything is moved or extracted, so a
    // refused archive stays exactly as it was.
    std::string listing;
    // -Z1 prints one member name per line, with nothing else.
    int status = RunTool({unzip, "-Z1", path}, &listing);
    if (status != 0) {
        DSLOG(DSLOG_ERROR, kModule, "Error unzipping file %s: %d", path.c_str(), status);
        return false;
    }
    for (const std::string& member : Split(listing, '\n')) {
        if (LeavesFolder(member)) {
            DSLOG(DSLOG_ERROR, kModule, "Refusing to unzip %s: member %s leaves its folder",
                  path.c_str(), member.c_str());
            return false;
        }
    }
    // unzip recreates symbolic-link members. One would outlive the unpacking
    // in the download folder pointing anywhere, or take the place of the
    // extracted installer, so that what is verified and run is some other
    // file; an installer archive has no use for them.
    std::string details;
    status = RunTool({unzip, "-Z", path}, &details);
    if (status != 0) {
        DSLOG(DSLOG_ERROR, kModule, "Error unzipping file %s: %d", path.c_str(), status);
        return false;
    }
    for (const std::string& line : Split(details, '\n')) {
        if (IsLinkEntry(line)) {
            DSLOG(DSLOG_ERROR, kModule, "Refusing to unzip %s: symbolic link member %s",
                  path.c_str(), line.c_str());
            return false;
        }
    }

    // Without the .zip ending, the download is first moved to path + ".zip", and unzip then works
    // on that name.
    if (!named && !moveFile(path, archive)) {
        return false;
    }
    std::string output;
    // -o overwrites existing files without asking, and -d extracts into the archive's own folder.
    status = RunTool({unzip, "-o", archive, "-d", FolderOf(path)}, &output);
    if (status != 0) {
        DSLOG(DSLOG_ERROR, kModule, "Error unzipping file %s: %d", archive.c_str(), status);
        return false;
    }
    // The archive is removed before the extracted name is read, so a failure from here on leaves
    // only the extracted files.
    if (!removeFile(archive)) {
        return false;
    }
    const std::string name = getUnzippedFilename(output);
    if (name.empty()) {
        DSLOG(DSLOG_ERROR, kModule, "Unable to retrieve unzipped name");
        return false;
    }
    // The extracted file already sits at path, so nothing is left to move.
    if (!named && name == path) {
        return true;
    }
    return moveFile(name, path);
}

// Removes a file or a whole tree. A path that is not there is logged and reported as false, not as
// success.
bool removeFile(const std::string& path) {
    std::error_code ec;
    if (!Exists(path)) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    } else {
        fs::remove_all(path, ec);
    }
    if (ec) {
        DSLOG(DSLOG_ERROR, kModule, "Error removing file %s reason=%s", path.c_str(),
              ec.message().c_str());
        return false;
    }
    return true;
}

namespace {

// What copying and moving share: a missing source fails without touching the
// target (it would be removed for nothing), the same file under two names is
// already in place, and otherwise the target goes first; a failure to remove
// it shows in place's own result.
template <typename Place>
std::error_code ReplaceTarget(const std::string& source, const std::string& target, Place place) {
    if (!Exists(source)) {
        return std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (SameFile(source, target)) {
        return {};
    }
    if (Exists(target)) {
        removeFile(target);
    }
    std::error_code ec;
    place(ec);
    return ec;
}

// Directories are copied recursively, and symbolic links are copied as links rather than followed.
constexpr fs::copy_options kCopyTree =
    fs::copy_options::recursive | fs::copy_options::copy_symlinks;

}  // namespace

bool copyFile(const std::string& source, const std::string& target) {
    const std::error_code ec = ReplaceTarget(
        source, target, [&](std::error_code& e) { fs::copy(source, target, kCopyTree, e); });
    if (ec) {
        DSLOG(DSLOG_ERROR, kModule, "Error copying file %s to %s reason=%s", source.c_str(),
              target.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

bool moveFile(const std::string& source, const std::string& target) {
    const std::error_code ec = ReplaceTarget(source, target, [&](std::error_code& e) {
        fs::rename(source, target, e);
        if (e == std::errc::cross_device_link) {
            // Another file system: copy, then remove the original.
            e.clear();
            fs::copy(source, target, kCopyTree, e);
            if (!e) {
                // The source is removed only after a complete copy, so a failed copy leaves the
                // original in place.
                fs::remove_all(source, e);
            }
        }
    });
    if (ec) {
        DSLOG(DSLOG_ERROR, kModule, "Error moving file %s to %s reason=%s", source.c_str(),
              target.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

std::string getMacDeviceArchitecture() {
    const std::string machine = tarvo::binary_arch::MachineName();
    DSLOG(DSLOG_INFO, kModule, "Get architecture %s", machine.c_str());
    return machine;
}

bool isBinaryValidForCurrentMacArchitecture(const std::string& path) {
    const std::string machine = getMacDeviceArchitecture();
    const bool valid = tarvo::binary_arch::ContainsCodeForMachine(path, machine);
    DSLOG(DSLOG_VERBOSE, kModule, "%s %s code for %s", path.c_str(), valid ? "holds" : "lacks",
          machine.c_str());
    return valid;
}

// The owner and group names of the existing target are read before it is replaced, then resolved
// again after the copy and applied with lchown, so the fresh copy keeps its predecessor's
// ownership. A missing target fails before anything is copied.
bool updateMacSetupClientLib(const std::string& fileName, const std::string& folder) {
    const std::string target = folder + "/" + fileName;
    struct stat st {};
    std::string user, group;
    if (stat(target.c_str(), &st) != 0) {
        DSLOG(DSLOG_ERROR, kUpdateModule, "Error getting file attributes for %s: %s",
              target.c_str(), std::strerror(errno));
        return false;
    }
    if (!OwnerNames(st, user, group)) {
        DSLOG(DSLOG_ERROR, kUpdateModule, "Error getting file attributes for %s: %s",
              target.c_str(), "owner or group has no name");
        return false;
    }
    // The folder constant ends in '/', so fileName is appended directly.
    const std::string source = tarvo::paths::SystemPath(kMainClientSetupClientDir) + fileName;
    if (!copyFile(source, target)) {
        DSLOG(DSLOG_ERROR, kUpdateModule, "Error copying file %s", source.c_str());
        return false;
    }
    uid_t uid = 0;
    gid_t gid = 0;
    // Names rather than ids are carried across the copy, so an account removed in between fails
    // here after the file has already been replaced.
    if (!IdsOf(user, group, uid, gid)) {
        DSLOG(DSLOG_ERROR, kUpdateModule, "Error updating file attributes for %s: %s",
              target.c_str(), "owner or group no longer exists");
        return false;
    }
    // lchown changes a symbolic link itself rather than what it points to, which matters because
    // the copy keeps links as links.
    if (lchown(target.c_str(), uid, gid) != 0) {
        DSLOG(DSLOG_ERROR, kUpdateModule, "Error updating file attributes for %s: %s",
              target.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Scans the direct subdirectories of /usr/lib/jvm, in name order, for lib/server/fileName.
// Runtimes whose library lacks code for this machine are counted in archMismatchCount and skipped.
// Runtimes whose release file states no JAVA_VERSION are logged and skipped. An unreadable root
// gives an empty list.
std::vector<JavaRuntimeLib> getJavaHomeLibPathWithVersion(const std::string& fileName,
                                                          int& archMismatchCount) {
    archMismatchCount = 0;
    std::vector<JavaRuntimeLib> found;
    const std::string root = tarvo::paths::SystemPath("/usr/lib/jvm");
    std::error_code ec;
    std::vector<std::string> runtimes;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        // Aliases such as default-java are symbolic links to a runtime that is
        // listed under its own name; following them would count it twice.
        std::error_code statEc;
        if (entry.is_symlink(statEc) || !entry.is_directory(statEc)) {
            continue;
        }
        runtimes.push_back(entry.path().string());
    }
    // ec holds the error from opening or iterating the root directory.
    if (ec) {
        DSLOG(DSLOG_VERBOSE, kModule, "No Java runtimes in %s: %s", root.c_str(),
              ec.message().c_str());
        return found;
    }
    // Directory order is unspecified, so sorting gives callers the same order on every run.
    std::sort(runtimes.begin(), runtimes.end());
    const std::string machine = tarvo::binary_arch::MachineName();
    for (const std::string& runtime : runtimes) {
        const std::string lib = runtime + "/lib/server/" + fileName;
        if (!Exists(lib)) {
            continue;
        }
        if (!tarvo::binary_arch::ContainsCodeForMachine(lib, machine)) {
            ++archMismatchCount;
            continue;
        }
        const std::string version = ReadJavaVersion(runtime + "/release");
        if (version.empty()) {
            DSLOG(DSLOG_VERBOSE, kModule, "Java runtime %s states no version", runtime.c_str());
            continue;
        }
        found.push_back({lib, version});
    }
    return found;
}

void CheckAndKillSetUpClient() {
    DSLOG(DSLOG_INFO, kKillModule, "Entering");
    const std::string ini = tarvo::paths::HomeDirectory() +
                            "/Library/Application Support/Tarvo Secure/SetupClient/"
                            "TarvoSetupClient.ini";
    // Opening for reading tests both existence and readability, so an unreadable INI file counts
    // as absent.
    if (FILE* f = std::fopen(ini.c_str(), "r")) {
        std::fclose(f);
        DSLOG(DSLOG_INFO, kKillModule, "TarvoSetupClient INI present");
        return;
    }
    DSLOG(DSLOG_INFO, kKillModule, "TarvoSetupClient INI not present");
    const std::string setupClientId = tarvo::deployment::Get(
        tarvo::deployment::kSetupClientSection, tarvo::deployment::kBundleIdentifierKey);
    for (const tarvo::processes::RunningApp& app : tarvo::processes::RunningApplications()) {
        // Apps without an identifier are logged and passed over.
        if (app.bundleIdentifier.empty()) {
            DSLOG(DSLOG_ERROR, kKillModule, "bundleId not found");
            continue;
        }
        // Without a configured identifier nothing is the setup client.
        if (setupClientId.empty() || app.bundleIdentifier != setupClientId) {
            continue;
        }
        DSLOG(DSLOG_INFO, kKillModule, " PID value = %d", app.pid);
        // A pid below 1 ends the search without sending any signal.
        if (app.pid < 1) {
            DSLOG(DSLOG_ERROR, kKillModule, "PID not valid");
            return;
        }
        // Only the first matching app is killed, because the function returns right after.
        const int r = kill(app.pid, SIGKILL);
        DSLOG(DSLOG_INFO, kKillModule, " kill return value = %d , errorno= %d", r,
              r == 0 ? 0 : errno);
        return;
    }
    DSLOG(DSLOG_INFO, kKillModule, "SetUpClient is not running");
}

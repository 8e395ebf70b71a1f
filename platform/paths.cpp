/*
 * Resolves the program's locations: the home directory from the environment or the password
 * database, resource and module folders beside the running executable, and system paths and
 * shared-memory names that a test root can redirect. TestRoot reads the environment only in builds
 * with test hooks, and it does so on every call, so SystemPath and SharedMemoryName follow the
 * variable as it stands at call time.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::paths {

std::string HomeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return home;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when no limit is defined, hence the fixed fallback size.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are checked.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
        return result->pw_dir;
    }
    return {};
}

std::string TestRoot() {
#ifdef TARVO_TEST_HOOKS
    const char* root = std::getenv("TARVO_TEST_ROOT");
    if (root != nullptr && root[0] == '/') {
        std::string r(root);
        // Trailing slashes are trimmed, but "/" stays as it is: "/tmp/t//" becomes "/tmp/t".
        while (r.size() > 1 && r.back() == '/') {
            r.pop_back();
        }
        return r;
    }
#endif
    return {};
}

namespace {

// The parent of the running executable's folder ("<prefix>", empty for
// "/"), or nothing when the executable's path cannot be read.
std::optional<std::string> ProgramPrefix() {
    std::string exe(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
    // A length that fills the whole buffer may be truncated, so it is rejected.
    if (n <= 0 || static_cast<size_t>(n) >= exe.size() || exe[0] != '/') {
        return std::nullopt;
    }
    exe.resize(static_cast<size_t>(n));
    const std::string folder = exe.substr(0, exe.rfind('/'));
    // "/opt/x/bin/Tarvo" gives folder "/opt/x/bin" and prefix "/opt/x", while "/bin/Tarvo" gives
    // "/bin" and then "".
    return folder.substr(0, folder.rfind('/'));
}

}  // namespace

std::string ResourceDirectory() {
    const auto prefix = ProgramPrefix();
    return prefix ? *prefix + "/share/TarvoApplicationLauncher" : std::string();
}

std::string ModuleDirectory() {
    const auto prefix = ProgramPrefix();
    return prefix ? *prefix + "/lib/TarvoApplicationLauncher" : std::string();
}

std::string SystemPath(std::string_view absolutePath) {
    std::string root = TestRoot();
    if (root.empty()) {
        return std::string(absolutePath);
    }
    std::string out = root;
    // With root "/tmp/t", "/etc/resolv.conf" becomes "/tmp/t/etc/resolv.conf", and a path without
    // a leading slash gets one added.
    if (absolutePath.empty() || absolutePath.front() != '/') {
        out += '/';
    }
    out += absolutePath;
    return out;
}

namespace {

// FNV-1a over the test root: short, stable and readable in /dev/shm listings.
std::string RootTag(const std::string& root) {
    uint32_t h = 2166136261u;
    for (unsigned char c : root) {
        h = (h ^ c) * 16777619u;
    }
    char tag[16];
    // %08x always prints eight hex digits, which fit the buffer with the terminator.
    std::snprintf(tag, sizeof tag, "%08x", h);
    return tag;
}

}  // namespace

std::string SharedMemoryName(std::string_view fixedName) {
    std::string body(fixedName);
    while (!body.empty() && body.front() == '/') {
        body.erase(body.begin());
    }
    for (char& c : body) {
        if (c == '/') {
            c = '.';
        }
    }
    std::string root = TestRoot();
    if (!root.empty()) {
        // Under a test root the name reads "/tarvo-test-" followed by the eight-digit tag, a dot
        // and the body.
        return "/tarvo-test-" + RootTag(root) + "." + body;
    }
    return "/" + body;
}

}  // namespace tarvo::paths

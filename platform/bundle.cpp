/*
 * Reads a bundle's Info.plist and answers questions about its path. LoadInfo reads the file whole
 * through ReadSmallFile, which refuses anything that is not a regular file or is over 16 MiB, and
 * parses it with libplist. It keeps the tree only when its root is a dictionary. InfoStringAt
 * walks that tree key by key, and InfoString and ExecutablePath build on it. EnclosingBundle and
 * InfoPlistPath work on the path text alone, and nothing is cached: each lookup reads and parses
 * the file again.
 */
#include "platform/bundle.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "foundation/dslog.h"
#include "platform/owned.h"

namespace tarvo::bundle {

namespace {

constexpr const char* kModule = "bundle";

// Info dictionaries are a few kilobytes; anything this large is not one (and
// the property-list parser takes a 32-bit length).
constexpr off_t kMaxInfoPlistSize = 16 * 1024 * 1024;

// Owned is instantiated over void, so the node arrives as void* and is cast back before the whole
// tree is freed.
void FreePlist(void* node) {
    plist_free(static_cast<plist_t>(node));
}
using PlistPtr = tarvo::Owned<void, FreePlist>;

// Fills content with the whole file and returns true, or logs one line and returns false. The size
// limit is enforced twice: by fstat before reading and by the running total while reading.
bool ReadSmallFile(const std::string& path, std::string& content) {
    int opened;
    do {
        // Retries only an open interrupted by a signal; any other failure falls through to the
        // validity check below with errno intact for the log line.
        opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (opened < 0 && errno == EINTR);
    const tarvo::Fd fd(opened);
    if (!fd.valid()) {
        DSLOG(DSLOG_VERBOSE, kModule, "Cannot open %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    // Non-regular files and files over the limit are refused before any byte is read, so the
    // 32-bit length later given to the parser cannot overflow.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxInfoPlistSize) {
        DSLOG(DSLOG_WARNING, kModule, "%s is not a regular file of at most %d bytes", path.c_str(),
              static_cast<int>(kMaxInfoPlistSize));
        return false;
    }
    // Cleared here rather than on entry, so a failure to open or stat leaves the caller's string
    // untouched; after a read failure it may hold part of the file.
    content.clear();
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            DSLOG(DSLOG_WARNING, kModule, "Cannot read %s: %s", path.c_str(), std::strerror(errno));
            return false;
        }
        if (n == 0) {
            break;
        }
        content.append(buf, static_cast<size_t>(n));
        // Catches a file that grew after fstat: reading stops once the total passes the limit,
        // instead of following the file without bound.
        if (content.size() > static_cast<size_t>(kMaxInfoPlistSize)) {
            DSLOG(DSLOG_WARNING, kModule, "%s grew while being read", path.c_str());
            return false;
        }
    }
    return true;
}

// The bundle's Info dictionary, or null (after one log line).
PlistPtr LoadInfo(const std::string& bundlePath) {
    const std::string path = InfoPlistPath(bundlePath);
    std::string content;
    if (!ReadSmallFile(path, content)) {
        return nullptr;
    }
    plist_t root = nullptr;
    // The string keeps a NUL after the data, so the text parser cannot run off
    // the end of an unterminated document.
    plist_from_memory(content.c_str(), static_cast<uint32_t>(content.size()), &root);
    // Ownership is taken before the type check, so a parsed root that is not a dictionary is still
    // freed on the early return.
    PlistPtr owned(root);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
        DSLOG(DSLOG_WARNING, kModule, "%s is not a property list with a dictionary at the top",
              path.c_str());
        return nullptr;
    }
    return owned;
}

}  // namespace

std::string InfoPlistPath(const std::string& bundlePath) {
    return bundlePath + "/Contents/Info.plist";
}

// An empty key path returns empty without opening the file. Each key must be looked up in a
// dictionary. For {"JavaVM", "JVMVersion"}, Info.JavaVM must be a dictionary and its JVMVersion a
// string; otherwise the result is empty.
std::string InfoStringAt(const std::string& bundlePath, const std::vector<std::string>& keyPath) {
    if (keyPath.empty()) {
        return {};
    }
    PlistPtr info = LoadInfo(bundlePath);
    if (!info) {
        return {};
    }
    plist_t node = info.get();
    for (const std::string& key : keyPath) {
        if (plist_get_node_type(node) != PLIST_DICT) {
            return {};
        }
        node = plist_dict_get_item(node, key.c_str());
        if (node == nullptr) {
            return {};
        }
    }
    if (plist_get_node_type(node) != PLIST_STRING) {
        return {};
    }
    uint64_t len = 0;
    // The text points into the tree held by info, which lives until this return. It is copied by
    // its reported length, so embedded NULs are kept rather than cutting the string.
    const char* text = plist_get_string_ptr(node, &len);
    return text != nullptr ? std::string(text, static_cast<size_t>(len)) : std::string();
}

std::string InfoString(const std::string& bundlePath, const char* key) {
    // A null key gives empty instead of building a std::string from a null pointer.
    if (key == nullptr) {
        return {};
    }
    return InfoStringAt(bundlePath, {key});
}

// Trailing slashes are dropped first, keeping a lone "/". For "/a/X.app/Contents/MacOS/x", the
// components "x", "MacOS" and "Contents" are rejected, then "X.app" matches and "/a/X.app" is
// returned. A path with no "*.app" component gives empty.
std::string EnclosingBundle(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    // Walk the components from the last one back; the first "*.app" found is
    // the innermost bundle.
    size_t end = p.size();
    while (end > 0) {
        const size_t slash = p.rfind('/', end - 1);
        const size_t begin = slash == std::string::npos ? 0 : slash + 1;
        const size_t len = end - begin;
        // A component must be longer than ".app" itself: "X.app" (5 characters) counts, while a
        // folder named just ".app" does not.
        if (len > 4 && p.compare(end - 4, 4, ".app") == 0) {
            return p.substr(0, end);
        }
        // A relative path has no slash before its first component; once that component is checked
        // the walk stops.
        if (slash == std::string::npos) {
            break;
        }
        end = slash;
    }
    return {};
}

std::string ExecutablePath(const std::string& bundlePath) {
    // The name comes by length from the plist, so it can hold a NUL; that case is refused below
    // along with slashes and dot entries.
    const std::string name = InfoString(bundlePath, "CFBundleExecutable");
    // A name with a slash (or a dot entry) would point outside Contents/MacOS.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        if (!name.empty()) {
            DSLOG(DSLOG_WARNING, kModule, "Refusing executable name \"%s\" of %s", name.c_str(),
                  bundlePath.c_str());
        }
        return {};
    }
    std::string bundle = bundlePath;
    // Trimmed so that "/a/X.app/" still yields "/a/X.app/Contents/MacOS/<name>" without a doubled
    // slash.
    while (bundle.size() > 1 && bundle.back() == '/') {
        bundle.pop_back();
    }
    const std::string exe = bundle + "/Contents/MacOS/" + name;
    struct stat st {};
    // stat follows symbolic links, so a link that ends at a regular file passes this check.
    if (stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        DSLOG(DSLOG_VERBOSE, kModule, "No executable file %s", exe.c_str());
        return {};
    }
    return exe;
}

}  // namespace tarvo::bundle

/*
 * Orders Java runtime versions numerically and checks that a VM library sits inside a complete
 * runtime home. A version is split on dots into numbers and compared component by component, the
 * shorter list padded with zeros. A library path is resolved through symlinks and walked up past
 * lib/server to find the home, whose lib/modules must be a regular file.
 */
#include "launch/javaruntime.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tarvo::javaruntime {

namespace {

std::vector<unsigned long> Components(const std::string& version) {
    std::vector<unsigned long> parts;
    size_t pos = 0;
    // Using <= lets an empty string or a trailing dot yield a final 0: "17." gives {17, 0} and ""
    // gives {0}.
    while (pos <= version.size()) {
        const size_t dot = version.find('.', pos);
        const std::string piece =
            version.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        unsigned long value = 0;
        // Digits are read up to the first non-digit: "15-ea" gives 15, and "ea" gives 0.
        for (char c : piece) {
            if (c < '0' || c > '9') {
                break;
            }
            value = value * 10 + static_cast<unsigned long>(c - '0');
        }
        parts.push_back(value);
        if (dot == std::string::npos) {
            break;
        }
        pos = dot + 1;
    }
    return parts;
}

}  // namespace

int CompareVersions(const std::string& a, const std::string& b) {
    const std::vector<unsigned long> pa = Components(a);
    const std::vector<unsigned long> pb = Components(b);
    const size_t n = std::max(pa.size(), pb.size());
    for (size_t i = 0; i < n; ++i) {
        // "17" against "17.0.15" compares {17} with {17, 0, 15}. Positions 0 and 1 are equal, and
        // at position 2, 0 < 15, so the result is -1.
        const unsigned long x = i < pa.size() ? pa[i] : 0;
        const unsigned long y = i < pb.size() ? pb[i] : 0;
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return 0;
}

void SortNewestFirst(std::vector<JavaRuntimeLib>& runtimes) {
    // stable_sort with a strict "newer than" comparator keeps runtimes of equal version in their
    // original order.
    std::stable_sort(runtimes.begin(), runtimes.end(),
                     [](const JavaRuntimeLib& a, const JavaRuntimeLib& b) {
                         return CompareVersions(a.version, b.version) > 0;
                     });
}

std::string HomeOfLibrary(const std::string& libPath) {
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::canonical(libPath, ec);
    if (ec) {
        return {};
    }
    const std::filesystem::path server = resolved.parent_path();
    const std::filesystem::path lib = server.parent_path();
    // "/opt/jdk/lib/server/libjvm.dylib" resolves to the home "/opt/jdk". A library in any other
    // folder gives an empty result.
    if (server.filename() != "server" || lib.filename() != "lib") {
        return {};
    }
    return lib.parent_path().string();
}

bool HasCompleteHome(const std::string& libPath) {
    const std::string home = HomeOfLibrary(libPath);
    struct stat st {};
    // stat follows symlinks; S_ISREG rejects a folder named modules.
    return !home.empty() && stat((home + "/lib/modules").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace tarvo::javaruntime

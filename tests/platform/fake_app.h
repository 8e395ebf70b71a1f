// Real directory bundles and small programs for the process tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_env.h"

namespace tarvo::test {

inline void WriteExecutable(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, content);
    chmod(path.c_str(), 0755);
}

// "<dir>/<name>.app" whose Info.plist names `executable` (and `identifier`
// when not empty). The executable is a copy of `program` (a real binary, so
// that /proc shows it as the process's executable) or, when `script` is given,
// that script text.
inline std::string MakeBundle(const std::string& dir, const std::string& name,
                              const std::string& identifier, const std::string& executable,
                              const std::string& program, const std::string& script = "") {
    const std::string bundle = dir + "/" + name + ".app";
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<plist version=\"1.0\"><dict>\n"
        "<key>CFBundleExecutable</key><string>" +
        executable + "</string>\n";
    if (!identifier.empty()) {
        plist += "<key>CFBundleIdentifier</key><string>" + identifier + "</string>\n";
    }
    plist += "</dict></plist>\n";
    WriteFile(bundle + "/Contents/Info.plist", plist);
    const std::string exe = bundle + "/Contents/MacOS/" + executable;
    if (script.empty()) {
        std::filesystem::copy_file(program, exe);
        chmod(exe.c_str(), 0755);
    } else {
        WriteExecutable(exe, script);
    }
    return bundle;
}

// Waits (up to `seconds`) until the file holds at least `lines` whole lines:
// the programs here write whole lines. Returns the content.
inline std::string AwaitLines(const std::string& path, int lines = 1, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const std::string content = ReadFile(path);
        if (std::count(content.begin(), content.end(), '\n') >= lines ||
            std::chrono::steady_clock::now() >= end) {
            return content;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The lines of a text, sorted: for programs that run side by side.
inline std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Whether the process has gone (or is only a zombie waiting for its parent).
inline bool ProcessGone(int pid, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    do {
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t paren = stat.rfind(')');
        if (stat.empty() ||
            (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z')) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

}  // namespace tarvo::test

// Helpers shared by the launch request tests.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/base64.h"
#include "foundation/dslog.h"
#include "launch/orvelcmd.h"
#include "tests/support/log_sandbox.h"
#include "tests/support/test_env.h"

namespace tarvo::test {

// The launch string a portal would send for this decoded text.
inline std::string EncodeLaunch(std::string_view text) {
    const int n = static_cast<int>(text.size());
    std::string out(static_cast<size_t>(DSUtilEncode64Size(n)), '\0');
    if (DSUtilEncode64(text.data(), n, out.data(), static_cast<int>(out.size())) != 0) {
        return {};
    }
    out.resize(out.find('\0'));
    return out;
}

// A command model fed key/value pairs the way the scanner feeds it.
inline void Feed(CmdLine& cmd, std::initializer_list<std::pair<const char*, const char*>> pairs) {
    for (const auto& [key, value] : pairs) {
        cmd.ParseParam(key, true);
        cmd.ParseParam(value, false);
    }
}

// Whether the trace log holds a record of this level from this module whose
// message is exactly `message`. A record is a header ("%05d,%02d "), then date,
// time, level, ... "'module' message", ended by CR LF.
inline bool HasRecord(const std::string& log, int level, const std::string& module,
                      const std::string& message) {
    const std::string tail = "'" + module + "' " + message;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find("\r\n", start);
        if (end == std::string::npos) {
            end = log.size();
        }
        const std::string record = log.substr(start, end - start);
        start = end + 2;
        // Header, date and time are three space-separated fields; the level follows.
        size_t field = 0;
        for (int i = 0; i < 3 && field != std::string::npos; ++i) {
            field = record.find(' ', field == 0 ? 0 : field + 1);
        }
        if (field == std::string::npos ||
            record.compare(field + 1, 2, std::to_string(level) + " ") != 0) {
            continue;
        }
        if (record.size() >= tail.size() &&
            record.compare(record.size() - tail.size(), tail.size(), tail) == 0) {
            return true;
        }
    }
    return false;
}

// The shared trace log attached inside a scratch folder with every level
// written, so a test can read back exactly what the code logged.
class TraceLogCapture {
  public:
    TraceLogCapture() { m_attached = m_sandbox.AttachAtLevel(DSLOG_TRACE); }

    bool attached() const { return m_attached; }
    // Everything written to the log file(s) under the scratch folder so far.
    std::string Contents() const { return m_sandbox.Contents(); }

  private:
    LogSandbox m_sandbox;
    bool m_attached = false;
};

}  // namespace tarvo::test

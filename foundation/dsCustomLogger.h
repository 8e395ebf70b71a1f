// The custom file logger: one small fixed-path log for the TLS-library bridge
// code ("/var/log/Tarvo Secure/Logging/sslBridge.log"). Unlike the shared trace
// log it has no level filter and no shared control block: every statement is
// appended, and the file is opened and closed per statement so that another
// process may rotate it in between.
//
// The functions are plain C entry points because the SSL bridge library exports
// them unchanged to the product's other components.
#pragma once

#include <cstddef>

#define DSCUSTOMLOG_API __attribute__((visibility("default")))

namespace dscustomlog {
// A statement, its terminating NUL included, never exceeds this.
constexpr std::size_t kStatementSize = 4096;
// dsPrintLogs formats a message into at most this many characters.
constexpr std::size_t kMaxMessageLength = 4094;
// A log file of this size or more is moved to "<path>.old" before the next statement.
constexpr long long kMaxFileSize = 26214400;
// Where the log lives on this machine (moved under a test root in test builds).
const char* const kLogPath = "/var/log/Tarvo Secure/Logging/sslBridge.log";
}  // namespace dscustomlog

extern "C" {

// Formats the message, builds a statement around it with dsFormLogStmt and
// appends it as level 5, code 0.
DSCUSTOMLOG_API void dsPrintLogs(const char* file, int line, const char* module, const char* format,
                                 ...) __attribute__((format(printf, 4, 5)));

// Writes into out (kStatementSize bytes) the time stamp, process and thread ids,
// the file's base name and line, the quoted module when module is not null, and
// the message, cut so that the whole statement fits.
DSCUSTOMLOG_API void dsFormLogStmt(const char* file, int line, const char* module,
                                   const char* message, char* out);

// Appends "<level>, c=<code> <statement> \n". A text that dsPrintLogs did not
// format first is wrapped in a statement of its own. Silent when the log folder
// is missing or the file cannot be opened.
DSCUSTOMLOG_API void dsLog2File(int level, int code, const char* text);

// The kernel's id of the calling thread, as the statements show it.
DSCUSTOMLOG_API unsigned long DSGetCurrentThreadId(void);
}

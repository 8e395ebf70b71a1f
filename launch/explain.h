// Diagnostic mode: what the launcher makes of a launch string, without acting.
//
// Support staff paste a launch string (or the whole "tarvosecure://" URL) and
// see every parameter the command model holds, in parameter order, and whether
// the request would pass validation and if not, why. The session token is
// shown as "xxxx", and control characters are escaped so that each parameter
// stays on one line. Nothing is logged and nothing on the machine changes.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tarvo::launch {

inline constexpr const char* kUrlPrefix = "tarvosecure://";

// Exit statuses of the diagnostic mode.
inline constexpr int kExplainValid = 0;
inline constexpr int kExplainInvalid = 1;
inline constexpr int kExplainUsage = 2;

// The launch string of a "tarvosecure://" URL (prefix matched ignoring case,
// the rest kept as given); any other text is returned unchanged.
std::string_view StripUrlPrefix(std::string_view text);

// Printable ASCII stays as it is; a backslash is doubled; tab, line feed and
// carriage return become \t, \n, \r; other ASCII controls \xNN; the C1 controls
// and the Unicode line and paragraph separators \uNNNN; bytes that are not
// valid UTF-8 \xNN.
std::string EscapeForLine(std::string_view text);

// Builds the report for a launch string or URL: "Name=Value" lines, then
// "valid" or "invalid: <reason>". Returns whether the request is valid.
bool ExplainLaunchRequest(std::string_view text, std::string& report);

// The command line "PROGRAM --explain TEXT": writes the report to out and
// returns kExplainValid or kExplainInvalid; any other argument list prints a
// usage line to err and returns kExplainUsage.
int RunExplainCommand(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace tarvo::launch

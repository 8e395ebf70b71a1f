// The gateway's say over where applet jars land on disk and what joins the
// JVM's class path.
//
// The applet page names the jars (the archive attribute, comma-separated) and
// the code-base path; both become parts of file paths under the support
// folder and of the class-path option. A piece that could leave the applet
// folder, add a class-path entry of its own or break a path is refused before
// anything is fetched or written. The logs never show the session cookies
// that the download paths and some applet parameters carry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvo::applet {

// Whether piece may be used as a relative path under the applet folder: no
// NUL or other control character, no ":" (the class-path separator), no ".."
// segment, and not absolute once one leading "/" is cut.
bool IsSafePathPiece(std::string_view piece);

// The archive attribute's pieces in order, empty pieces left out: an empty
// name would make the applet folder itself the download target.
std::vector<std::string> ArchivePieces(std::string_view archive);

// Checks every archive piece and the code-base path; on refusal, why names the
// offending text (masked) for the log line.
bool IsSafeAppletLocation(std::string_view archive, std::string_view codeBasePath,
                          std::string& why);

// text with the values of "DSID=" and "DSDID=" replaced by "xxxx".
std::string MaskSessionIds(std::string_view text);

// The value of an applet parameter as the log shows it: the session-bearing
// ones ("meridyn-dsid", "meridyn-orvel-cookie", "codebase", any case) as
// "xxxx", the others unchanged.
std::string LoggedParamValue(std::string_view key, std::string_view value);

}  // namespace tarvo::applet

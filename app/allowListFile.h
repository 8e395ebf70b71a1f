// Reading and growing an allow-list file.
//
// A list is UTF-8 text, one entry per line. Lines end at line feed, vertical
// tab, form feed, carriage return, U+0085, U+2028 and U+2029 (so CR LF leaves
// an empty line between); each line is trimmed of white space at both ends.
// A line that is not UTF-8, or longer than 4 KiB, means nothing (it is
// logged) and the lines after it still count: one stray byte must not void
// the administrator's other lines. A leading byte-order mark is skipped.
//
// Only regular files are lists: a folder, FIFO or device at the path is an
// unreadable list, never something to wait on or read without end. Readers
// hold a shared flock, the writer an exclusive one, so a reader never sees
// half an entry and two writers never add the same host twice.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tarvo::app::allowlist {

enum class ReadStatus {
    Missing,     // nothing at the path
    Unreadable,  // something there that cannot be read as a list
    Read,        // read to the end, or until the visitor stopped
};

// Called with each meaningful line (trimmed, possibly empty) and its index
// among all lines, the first being 0. Returning false stops the reading.
using LineVisitor = std::function<bool(size_t index, std::string_view line)>;

ReadStatus ForEachLine(const std::string& path, const LineVisitor& visit, const char* module);

// The line equals entry, ignoring ASCII case only.
bool SameEntry(std::string_view line, std::string_view entry);

enum class AppendResult { Added, AlreadyListed, Failed };

// Appends entry and "\n" to the list at path, after a "\n" when the file does
// not end in a line end; the bytes already there are never rewritten. Missing
// folders are made 0700, a new list 0600; existing modes stay. Done under the
// exclusive lock, after looking for entry again under it.
AppendResult AppendEntry(const std::string& path, const std::string& entry, const char* module);

}  // namespace tarvo::app::allowlist

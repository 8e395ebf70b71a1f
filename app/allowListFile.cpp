/*
 * Reads and appends the line-based allow-list files. ForEachLine and AppendEntry both open a list
 * through OpenList, which accepts only a regular file and takes a shared or exclusive flock. Both
 * then stream it through ReadLines, which reads blocks by position and feeds a LineSplitter. The
 * splitter cuts lines at ASCII and wide line ends and drops overlong and non-UTF-8 lines with a
 * warning. It trims each remaining line and hands it, with its zero-based index, to the caller's
 * visitor until the visitor returns false.
 */
#include "app/allowListFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "foundation/dslog.h"
#include "platform/owned.h"
#include "platform/utf8.h"

namespace tarvo::app::allowlist {

namespace {

// Lines longer than this are logged and skipped, and Append keeps the buffer near this size, so
// one huge line cannot grow memory without limit.
constexpr size_t kMaxLine = 4096;
constexpr size_t kReadBlock = 64 * 1024;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Multi-byte line ends, as UTF-8.
constexpr std::array<std::string_view, 3> kWideLineEnds = {"\xC2\x85", "\xE2\x80\xA8",
                                                           "\xE2\x80\xA9"};
// White space trimmed besides space and tab: no-break and the other Unicode
// spaces a text editor may leave at a line's ends.
constexpr std::array<std::string_view, 16> kWideSpaces = {
    "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsAsciiLineEnd(char c) {
    return c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool EndsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Bytes below 0x80 pass one at a time; each other sequence is decoded by DecodeAt, which moves pos
// past it. The line counts as malformed when a sequence decodes to the replacement value but its
// bytes are not that character's own encoding.
bool IsUtf8(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const size_t start = pos;
        // A replacement character is only genuine when it was written as one.
        if (utf8::DecodeAt(text, pos) == utf8::kReplacement &&
            text.substr(start, pos - start) != "\xEF\xBF\xBD") {
            return false;
        }
    }
    return true;
}

// Both ends are stripped repeatedly, so a mixed run such as a tab, a wide space and a space goes
// entirely; white space inside the line is kept.
std::string_view Trim(std::string_view line) {
    for (bool again = true; again && !line.empty();) {
        again = false;
        if (line.front() == ' ' || line.front() == '\t') {
            line.remove_prefix(1);
            again = true;
            continue;
        }
        for (const std::string_view space : kWideSpaces) {
            if (line.substr(0, space.size()) == space) {
                line.remove_prefix(space.size());
                again = true;
                break;
            }
        }
    }
    for (bool again = true; again && !line.empty();) {
        again = false;
        if (line.back() == ' ' || line.back() == '\t') {
            line.remove_suffix(1);
            again = true;
            continue;
        }
        for (const std::string_view space : kWideSpaces) {
            if (EndsWith(line, space)) {
                line.remove_suffix(space.size());
                again = true;
                break;
            }
        }
    }
    return line;
}

// Cuts a byte stream into lines and hands the meaningful ones on.
class LineSplitter {
  public:
    LineSplitter(const std::string& path, const LineVisitor& visit, const char* module)
        : m_path(path), m_visit(visit), m_module(module) {}

    // False once the visitor asked to stop.
    bool Feed(const char* data, size_t size) {
        size_t i = 0;
        while (i < size && !m_stopped) {
            // Plain bytes go in as a run; only line ends and the last byte of
            // a wide line end need a look.
            size_t j = i;
            while (j < size && !IsSpecial(data[j])) {
                ++j;
            }
            Append(data + i, j - i);
            if (j == size) {
                break;
            }
            const char c = data[j];
            i = j + 1;
            if (IsAsciiLineEnd(c)) {
                EndLine(0);
                continue;
            }
            // The byte is kept, so a 0x85, 0xA8 or 0xA9 that only completes an ordinary character
            // stays part of the text; only a full wide line end at the tail ends the line.
            Append(&c, 1);
            for (const std::string_view end : kWideLineEnds) {
                if (EndsWith(m_line, end)) {
                    EndLine(end.size());
                    break;
                }
            }
        }
        return !m_stopped;
    }

    void Finish() {
        // A last line without a line end is still delivered. An empty tail after a final line end
        // is not, but a tail that was cut for length is, so that it gets its warning.
        if (!m_stopped && (!m_line.empty() || m_overlong)) {
            EndLine(0);
        }
    }

  private:
    // Line feed, vertical tab, form feed, carriage return, and the bytes that
    // end U+0085, U+2028 and U+2029.
    static bool IsSpecial(char c) {
        switch (static_cast<unsigned char>(c)) {
            case '\n':
            case '\v':
            case '\f':
            case '\r':
            case 0x85:
            case 0xA8:
            case 0xA9:
                return true;
            default:
                return false;
        }
    }

    void Append(const char* data, size_t size) {
        m_line.append(data, size);
        // The two extra bytes leave room to recognise a wide line end: after trimming, the two
        // bytes kept plus the next special byte make up the longest one. For example, a 5000-byte
        // run appended to an empty line leaves 2 bytes and sets m_overlong.
        if (m_line.size() > kMaxLine + 2) {
            // Too long to mean anything: keep only what a wide line end needs
            // to be seen.
            m_overlong = true;
            m_line.erase(0, m_line.size() - 2);
        }
    }

    void EndLine(size_t endBytes) {
        // endBytes removes a wide line end, which was already appended; an ASCII end was never
        // appended, so its callers pass 0.
        m_line.resize(m_line.size() - endBytes);
        // The index advances for every line, ignored ones too, so the index a visitor sees is the
        // line's position in the file.
        const size_t index = m_index++;
        if (m_overlong || m_line.size() > kMaxLine) {
            DSLOG(DSLOG_WARNING, m_module, "Line %zu of %s is longer than %zu bytes; ignored",
                  index + 1, m_path.c_str(), kMaxLine);
        } else if (!IsUtf8(m_line)) {
            DSLOG(DSLOG_WARNING, m_module, "Line %zu of %s is not UTF-8 text; ignored", index + 1,
                  m_path.c_str());
        } else if (!m_visit(index, Trim(m_line))) {
            m_stopped = true;
        }
        m_line.clear();
        m_overlong = false;
    }

    const std::string& m_path;
    const LineVisitor& m_visit;
    const char* m_module;
    std::string m_line;
    size_t m_index = 0;
    bool m_overlong = false;
    bool m_stopped = false;
};

// Streams the open file from its start through visit.
bool ReadLines(int fd, const std::string& path, const LineVisitor& visit, const char* module) {
    LineSplitter splitter(path, visit, module);
    std::string block(kReadBlock, '\0');
    off_t offset = 0;
    for (;;) {
        // pread reads by position and leaves the file offset alone, so the same reading works on
        // the O_APPEND descriptor from AppendEntry.
        const ssize_t n = pread(fd, block.data(), block.size(), offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            DSLOG(DSLOG_ERROR, module, "Reading %s failed: %s", path.c_str(), std::strerror(errno));
            return false;
        }
        if (n == 0) {
            break;
        }
        // A byte-order mark may open the file; it is no part of the first line.
        const size_t skip =
            offset == 0 &&
                    std::string_view(block.data(), static_cast<size_t>(n)).substr(0, 3) == kBom
                ? kBom.size()
                : 0;
        offset += n;
        // A visitor that stops early makes a successful read, not an error.
        if (!splitter.Feed(block.data() + skip, static_cast<size_t>(n) - skip)) {
            return true;
        }
    }
    splitter.Finish();
    return true;
}

// Opens path as a list: a regular file, locked as asked. Never waits on a
// FIFO's writer.
Fd OpenList(const std::string& path, int flags, int lock, const char* module) {
    // O_NONBLOCK keeps open from waiting on a FIFO, which the regular-file check then rejects;
    // mode 0600 matters only when O_CREAT makes the file.
    Fd fd(open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd.valid()) {
        DSLOG(DSLOG_ERROR, module, "Cannot open %s: %s", path.c_str(), std::strerror(errno));
        return Fd();
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        DSLOG(DSLOG_ERROR, module, "%s is not a regular file", path.c_str());
        return Fd();
    }
    // Blocks until the lock is granted. A shared lock lets readers overlap, while an exclusive one
    // holds out readers and appenders that flock the same file.
    while (flock(fd.get(), lock) != 0) {
        if (errno != EINTR) {
            DSLOG(DSLOG_ERROR, module, "Cannot lock %s: %s", path.c_str(), std::strerror(errno));
            return Fd();
        }
    }
    return fd;
}

// Makes every missing folder above path, owner-only.
bool MakeParents(const std::string& path, const char* module) {
    // Starts after index 0 so the root itself is not made; for /a/b/list.txt it makes /a and then
    // /a/b, never the file's own name.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        // An existing folder is accepted as it is; only new folders get mode 0700.
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            DSLOG(DSLOG_ERROR, module, "Cannot create the folder %s: %s", folder.c_str(),
                  std::strerror(errno));
            return false;
        }
    }
    return true;
}

// Whether the file's last bytes are a line end (an empty file needs none).
bool EndsInLineEnd(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size == 0) {
        return true;
    }
    char tail[3] = {};
    const off_t start = st.st_size >= 3 ? st.st_size - 3 : 0;
    const ssize_t n = pread(fd, tail, sizeof tail, start);
    // A failed read counts as no line end, so the entry gets a leading line feed, which at worst
    // adds an empty line that never matches.
    if (n <= 0) {
        return false;
    }
    const std::string_view last(tail, static_cast<size_t>(n));
    if (IsAsciiLineEnd(last.back())) {
        return true;
    }
    for (const std::string_view end : kWideLineEnds) {
        if (EndsWith(last, end)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool SameEntry(std::string_view line, std::string_view entry) {
    // Only ASCII letters fold case. Any other byte, including every byte of a multi-byte
    // character, must match exactly, and different lengths never match.
    if (line.size() != entry.size()) {
        return false;
    }
    for (size_t i = 0; i < line.size(); ++i) {
        if (AsciiLower(line[i]) != AsciiLower(entry[i])) {
            return false;
        }
    }
    return true;
}

ReadStatus ForEachLine(const std::string& path, const LineVisitor& visit, const char* module) {
    struct stat st {};
    // Only a path confirmed absent counts as Missing; any other stat failure goes on to the open,
    // which reports Unreadable if it fails.
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        return ReadStatus::Missing;
    }
    const Fd fd = OpenList(path, O_RDONLY, LOCK_SH, module);
    if (!fd.valid()) {
        return ReadStatus::Unreadable;
    }
    // Read also covers a visitor that stopped early and a file with no usable lines.
    return ReadLines(fd.get(), path, visit, module) ? ReadStatus::Read : ReadStatus::Unreadable;
}

AppendResult AppendEntry(const std::string& path, const std::string& entry, const char* module) {
    if (!MakeParents(path, module)) {
        return AppendResult::Failed;
    }
    // The exclusive lock covers both the duplicate check and the write below, so two appenders of
    // the same host cannot both add it.
    const Fd fd = OpenList(path, O_RDWR | O_APPEND | O_CREAT, LOCK_EX, module);
    if (!fd.valid()) {
        return AppendResult::Failed;
    }
    bool listed = false;
    const bool read = ReadLines(
        fd.get(), path,
        [&](size_t, std::string_view line) {
            listed = SameEntry(line, entry);
            return !listed;
        },
        module);
    if (!read) {
        return AppendResult::Failed;
    }
    if (listed) {
        return AppendResult::AlreadyListed;
    }
    // When the last line lacks a line end, one is written first so that the entry starts its own
    // line. For a file ending in a.example, adding b.example writes a line feed, b.example, then a
    // line feed.
    const std::string record = (EndsInLineEnd(fd.get()) ? "" : "\n") + entry + "\n";
    ssize_t written;
    do {
        written = write(fd.get(), record.data(), record.size());
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(record.size())) {
        DSLOG(DSLOG_ERROR, module, "Writing to %s failed: %s", path.c_str(),
              written < 0 ? std::strerror(errno) : "short write");
        return AppendResult::Failed;
    }
    return AppendResult::Added;
}

}  // namespace tarvo::app::allowlist

#include "foundation/dsProfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/dslog.h"

namespace {

constexpr const char* kModule = "dsProfile";

// Line buffers: a line longer than its buffer is read as several lines.
constexpr int kScanLineSize = 1024;  // looking for sections, enumerating
constexpr int kValueLineSize = 512;  // looking for a key, reading its value
constexpr size_t kPathSize = 1024;   // at most 1023 characters of path
constexpr int kResultStep = 512;     // DSGetPrivateProfileString growth

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII comparison without regard to case; locale-independent on purpose so
// that every process of the family agrees on what matches.
bool EqualNoCase(const char* a, size_t na, const char* b, size_t nb) {
    if (na != nb) {
        return false;
    }
    for (size_t i = 0; i < na; ++i) {
        if (Lower(a[i]) != Lower(b[i])) {
            return false;
        }
    }
    return true;
}

size_t TrimRight(const char* s, size_t n) {
    while (n > 0 && IsSpace(s[n - 1])) {
        --n;
    }
    return n;
}

// One line as the parsers see it. A NUL byte read from the file ends the text,
// as it would for any C-string consumer of the line.
struct Line {
    const char* text;
    size_t len;
    bool start;  // begins a line (false for the tail of an over-long line)
};

bool NextLine(RadFile& file, char* buf, int size, Line& line) {
    bool start = false;
    if (file.readLine(buf, size, &start) <= 0) {
        return false;
    }
    line = Line{buf, std::strlen(buf), start};
    return true;
}

bool IsHeader(const Line& line) {
    return line.start && line.len > 0 && line.text[0] == '[';
}

// A header's name: the text between its "[" and the last "]" of the line, or
// to the end of the line (line end included) when there is no "]".
void HeaderName(const Line& line, const char*& name, size_t& len, bool& closed) {
    name = line.text + 1;
    len = line.len - 1;
    closed = false;
    for (size_t i = line.len; i-- > 1;) {
        if (line.text[i] == ']') {
            len = i - 1;
            closed = true;
            return;
        }
    }
}

// Leaves the file just after the header of the wanted section.
bool FindSection(RadFile& file, const char* section) {
    const size_t wantLen = std::strlen(section);
    char buf[kScanLineSize];
    Line line;
    while (NextLine(file, buf, sizeof buf, line)) {
        if (!IsHeader(line)) {
            continue;
        }
        const char* name;
        size_t len;
        bool closed;
        HeaderName(line, name, len, closed);
        if (EqualNoCase(name, len, section, wantLen)) {
            return true;
        }
    }
    return false;
}

// Multi-string output with the room rule of both enumerations.
class NameList {
  public:
    NameList(char* out, int outSize, bool* truncated)
        : m_out(out), m_size(static_cast<size_t>(outSize)), m_truncated(truncated) {}

    // Appends one name and its NUL, keeping room for the final NUL. False when
    // the enumeration must stop.
    bool add(const char* name, size_t len) {
        const size_t room = m_size - m_used;
        if (len + 2 > room) {
            setTruncated();
            if (room < 3) {
                return false;  // not even one character would fit with both NULs
            }
            len = room - 2;
        }
        std::memcpy(m_out + m_used, name, len);
        m_used += len;
        m_out[m_used++] = '\0';
        if (m_size - m_used <= 1) {
            setTruncated();
            return false;
        }
        return true;
    }

    int finish() {
        m_out[m_used] = '\0';
        return static_cast<int>(m_used);
    }

  private:
    void setTruncated() {
        if (m_truncated != nullptr) {
            *m_truncated = true;
        }
    }

    char* m_out;
    size_t m_size;
    size_t m_used = 0;
    bool* m_truncated;
};

int EnumerateSections(RadFile& file, char* out, int outSize, bool* truncated) {
    NameList list(out, outSize, truncated);
    char buf[kScanLineSize];
    Line line;
    while (NextLine(file, buf, sizeof buf, line)) {
        if (!IsHeader(line)) {
            continue;
        }
        const char* name;
        size_t len;
        bool closed;
        HeaderName(line, name, len, closed);
        if (closed && !list.add(name, len)) {
            break;
        }
    }
    return list.finish();
}

int EnumerateKeys(RadFile& file, char* out, int outSize, bool* truncated) {
    NameList list(out, outSize, truncated);
    char buf[kScanLineSize];
    Line line;
    while (NextLine(file, buf, sizeof buf, line)) {
        if (!line.start || line.len == 0 || line.text[0] == ';') {
            continue;
        }
        if (line.text[0] == '[') {
            break;
        }
        const char* eq = static_cast<const char*>(std::memchr(line.text, '=', line.len));
        if (eq == nullptr) {
            continue;
        }
        if (!list.add(line.text, TrimRight(line.text, static_cast<size_t>(eq - line.text)))) {
            break;
        }
    }
    return list.finish();
}

// Copies the value that starts at p on the current line, following
// continuation lines ("... \" at the end of a value), and returns its length.
// The whole value is assembled before it is cut to the room: white space that
// trimming or a continuation mark removes never uses up room, so a value that
// fits is never cut, and one that does not fit is cut at outSize - 1.
int ReadValue(RadFile& file, char* buf, Line line, const char* p, char* out, int outSize) {
    std::string value;
    for (;;) {
        const char* end = line.text + line.len;
        while (p < end && IsSpace(*p)) {
            ++p;
        }
        const char* stop = p;
        while (stop < end && *stop != '\r' && *stop != '\n') {
            ++stop;
        }
        value.append(p, static_cast<size_t>(stop - p));
        value.resize(TrimRight(value.data(), value.size()));
        if (value.empty() || value.back() != '\\') {
            break;
        }
        if (value.size() >= 2 && !IsSpace(value[value.size() - 2])) {
            break;  // a backslash glued to the text is part of the value
        }
        value.resize(TrimRight(value.data(), value.size() - 1));
        if (!value.empty()) {
            value += ' ';
        }
        if (!NextLine(file, buf, kValueLineSize, line) || IsHeader(line)) {
            break;
        }
        p = line.text;
    }
    size_t len = value.size();
    if (len > static_cast<size_t>(outSize) - 1) {
        len = TrimRight(value.data(), static_cast<size_t>(outSize) - 1);
    }
    len = TrimRight(value.data(), len);
    std::memcpy(out, value.data(), len);
    out[len] = '\0';
    return static_cast<int>(len);
}

// Looks for the key from the current position to the end of the section.
int FindKeyValue(RadFile& file, const char* key, char* out, int outSize) {
    const size_t wantLen = TrimRight(key, std::strlen(key));
    if (wantLen == 0) {
        return 0;  // an empty key never matches
    }
    char buf[kValueLineSize];
    Line line;
    while (NextLine(file, buf, sizeof buf, line)) {
        if (!line.start) {
            continue;
        }
        if (IsHeader(line)) {
            return 0;
        }
        const char* eq = static_cast<const char*>(std::memchr(line.text, '=', line.len));
        if (eq == nullptr) {
            // A bare key counts as present with an empty value: not found.
            if (EqualNoCase(line.text, TrimRight(line.text, line.len), key, wantLen)) {
                return 0;
            }
            continue;
        }
        const size_t keyLen = TrimRight(line.text, static_cast<size_t>(eq - line.text));
        if (EqualNoCase(line.text, keyLen, key, wantLen)) {
            return ReadValue(file, buf, line, eq + 1, out, outSize);
        }
    }
    return 0;
}

int CopyDefault(const char* defaultValue, char* out, int outSize) {
    const char* text = defaultValue != nullptr ? defaultValue : "";
    size_t len = std::strlen(text);
    if (len > static_cast<size_t>(outSize) - 1) {
        len = static_cast<size_t>(outSize) - 1;
    }
    std::memcpy(out, text, len);
    out[len] = '\0';
    return static_cast<int>(len);
}

}  // namespace

bool RadFile::open(const char* path) {
    close();
    if (path == nullptr || path[0] == '\0') {
        DSLOG(DSLOG_ERROR, kModule, "No INI file name given");
        return false;
    }
    // A longer path is refused rather than cut: a cut path could name another
    // file.
    if (std::strlen(path) >= kPathSize) {
        DSLOG(DSLOG_ERROR, kModule, "INI file path longer than %d characters: %.64s...",
              static_cast<int>(kPathSize - 1), path);
        return false;
    }
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        DSLOG(DSLOG_VERBOSE, kModule, "Cannot open INI file %s: %s", path, std::strerror(errno));
        return false;
    }
    int rc;
    do {
        rc = flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Reading without the lock could see a half-written file.
        DSLOG(DSLOG_ERROR, kModule, "Cannot lock INI file %s: %s", path, std::strerror(errno));
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_pos = m_len = 0;
    m_atLineStart = true;
    return true;
}

void RadFile::close() {
    if (m_fd >= 0) {
        flock(m_fd, LOCK_UN);
        ::close(m_fd);
        m_fd = -1;
    }
    m_pos = m_len = 0;
    m_atLineStart = true;
}

int RadFile::nextByte() {
    if (m_pos == m_len) {
        if (m_fd < 0) {
            return -1;
        }
        ssize_t n;
        do {
            n = ::read(m_fd, m_buf, sizeof m_buf);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            DSLOG(DSLOG_ERROR, kModule, "Cannot read INI file: %s", std::strerror(errno));
        }
        if (n <= 0) {
            return -1;
        }
        m_pos = 0;
        m_len = static_cast<int>(n);
    }
    return static_cast<unsigned char>(m_buf[m_pos++]);
}

int RadFile::readLine(char* buf, int size, bool* lineStart) {
    if (lineStart != nullptr) {
        *lineStart = m_atLineStart;
    }
    if (buf == nullptr || size <= 0) {
        return 0;
    }
    int n = 0;
    while (n < size - 1) {
        const int c = nextByte();
        if (c < 0) {
            break;
        }
        buf[n++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    buf[n] = '\0';
    if (n > 0) {
        m_atLineStart = buf[n - 1] == '\n';
    }
    return n;
}

int radGetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                               char* out, int outSize, const char* file, bool* truncated) {
    if (truncated != nullptr) {
        *truncated = false;
    }
    if (out == nullptr || outSize <= 0) {
        DSLOG(DSLOG_ERROR, kModule, "No room for the result (size %d)", outSize);
        return 0;
    }
    RadFile f;
    if (file != nullptr && f.open(file)) {
        if (section == nullptr) {
            return EnumerateSections(f, out, outSize, truncated);
        }
        if (FindSection(f, section)) {
            if (key == nullptr) {
                return EnumerateKeys(f, out, outSize, truncated);
            }
            const int len = FindKeyValue(f, key, out, outSize);
            if (len > 0) {
                return len;
            }
        }
    }
    return CopyDefault(defaultValue, out, outSize);
}

int DSGetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                              const char* file, char** result) {
    if (result != nullptr) {
        *result = nullptr;
    }
    int size = kResultStep;
    char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
    if (buf == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "Out of memory, malloc(%d) failed", size);
        return 0;
    }
    int len;
    for (;;) {
        bool truncated = false;
        len = radGetPrivateProfileString(section, key, defaultValue, buf, size, file, &truncated);
        if (!truncated) {
            break;
        }
        if (size > INT_MAX - kResultStep) {
            DSLOG(DSLOG_ERROR, kModule, "INI result larger than %d bytes, returned cut", size);
            break;
        }
        char* grown =
            static_cast<char*>(std::realloc(buf, static_cast<size_t>(size + kResultStep)));
        if (grown == nullptr) {
            DSLOG(DSLOG_ERROR, kModule, "Out of memory, realloc(%d) failed", size + kResultStep);
            std::free(buf);
            return 0;
        }
        buf = grown;
        size += kResultStep;
    }
    if (len > 0 && result != nullptr) {
        *result = buf;
    } else {
        std::free(buf);
    }
    return len;
}

int dsRetrieveNameValue(const char* data, const char* name, char separator, char* out,
                        size_t& length) {
    static const char* const kRetrieveModule = "dsRetrieveNameValue()";
    if (data == nullptr || data[0] == '\0') {
        DSLOG(DSLOG_PANIC, kRetrieveModule, "data is empty");
        return 0;
    }
    const char* value = data;
    const char* end = nullptr;
    if (name != nullptr && name[0] != '\0') {
        std::string search(name);
        if (search.find('=') == std::string::npos) {
            search += '=';
        }
        const char* hit = std::strstr(data, search.c_str());
        if (hit == nullptr) {
            DSLOG(DSLOG_INFO, kRetrieveModule, "name not found: %s", name);
            return 0;
        }
        value = std::strchr(hit, '=') + 1;    // the search text holds an "="
        end = std::strchr(value, separator);  // the terminator when separator is NUL
    }
    if (end == nullptr) {
        end = value + std::strlen(value);  // no name: the whole data
    }
    const size_t valueLen = static_cast<size_t>(end - value);
    if (out == nullptr || length == 0) {
        length = valueLen + 1;
        DSLOG(DSLOG_INFO, kRetrieveModule, "return buf size required: %d",
              static_cast<int>(length));
        return 0;
    }
    size_t n = valueLen;
    if (length < valueLen) {
        DSLOG(DSLOG_ERROR, kRetrieveModule, "buf size too small: requires %d, provided %d",
              static_cast<int>(valueLen), static_cast<int>(length));
        n = length;
    }
    std::memcpy(out, value, n);
    length = valueLen;
    DSLOG(DSLOG_INFO, kRetrieveModule, "%s=%.*s", name != nullptr ? name : "", static_cast<int>(n),
          out);
    return static_cast<int>(n);
}

char* dstcssep(char** cursor, const char* delimiters) {
    if (cursor == nullptr || *cursor == nullptr || **cursor == '\0') {
        return nullptr;
    }
    char* token = *cursor;
    char* delim = delimiters != nullptr ? std::strpbrk(token, delimiters) : nullptr;
    if (delim != nullptr) {
        *delim = '\0';
        *cursor = delim + 1;
    } else {
        *cursor = token + std::strlen(token);
    }
    return token;
}

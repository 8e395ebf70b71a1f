/*
 * Reads a catalog file line by line and passes each decoded line to handleLine, which tracks the
 * current section in m_section and hands each key/value pair to the listener's onCatalogRecord.
 * Before opening one particular access configuration path, loadCatalogFile first waits for the
 * marker file that its installer writes. getline splits the raw bytes at line feeds. The optional
 * mark is cut from the first non-empty line, and DecodeLine turns the rest from UTF-8 into a wide
 * string. m_section is cleared at the start of every load, so a section never carries over from an
 * earlier file.
 */
#include "foundation/CatalogParser.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "foundation/BaseCatalog.h"
#include "foundation/CatalogUtil.h"
#include "foundation/dslog.h"
#include "platform/paths.h"

namespace kel::CatalogUtil {

namespace {

constexpr const char* kModule = "kel::CatalogUtil";

// The main client's access configuration is written by its installer; a
// marker file says when it is complete.
constexpr std::string_view kAccessIniPath =
    "/Applications/Quenra Secure Access.app/Contents/Plugins/BRKS/access.ini";
constexpr std::string_view kAccessIniMarker = "/Library/LaunchAgents/loadaccessini.dat";
// With these two values the wait opens the marker up to 52 times and sleeps at most 51 times for
// 100 ms, about 5.1 s in all, before it loads the file anyway.
constexpr int kMarkerWaits = 51;
constexpr useconds_t kMarkerPauseMicros = 100 * 1000;

constexpr char kMark[] = "\xEF\xBB\xBF";

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// getline(3)'s growing buffer.
struct LineBuffer {
    // getline allocates and grows data so that free can release it, and this destructor runs on
    // every return path of loadCatalogFile.
    ~LineBuffer() { std::free(data); }
    char* data = nullptr;
    size_t capacity = 0;
};

void WaitForAccessIniMarker() {
    const std::string marker = tarvo::paths::SystemPath(kAccessIniMarker);
    // Opening the file is the only existence test, and File closes the handle at once. On the
    // round where sleeps equals kMarkerWaits the loop logs a warning and returns without sleeping
    // again.
    for (int sleeps = 0;; ++sleeps) {
        if (File f{std::fopen(marker.c_str(), "rb")}) {
            return;
        }
        if (sleeps == kMarkerWaits) {
            DSLOG(DSLOG_WARNING, kModule, "Max wait-time reached, loading the accessIni ");
            return;
        }
        usleep(kMarkerPauseMicros);
    }
}

// Decodes UTF-8 (forms of up to six bytes) up to the first sequence that is
// not valid: a stray continuation byte, a cut or an overlong form.
std::wstring DecodeLine(std::string_view bytes) {
    // Holds the smallest code point each sequence length may encode, indexed by byte count. A
    // smaller value is an overlong form: C0 80 decodes to 0, which is below 0x80, so decoding
    // stops there.
    static constexpr uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    std::wstring out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const uint8_t lead = static_cast<uint8_t>(bytes[i]);
        size_t count;
        uint32_t c;
        if (lead < 0x80) {
            count = 1, c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            count = 2, c = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            count = 3, c = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            count = 4, c = lead & 0x07;
        } else if ((lead & 0xFC) == 0xF8) {
            count = 5, c = lead & 0x03;
        } else if ((lead & 0xFE) == 0xFC) {
            count = 6, c = lead & 0x01;
        } else {
            // A continuation byte or 0xFE/0xFF cannot start a sequence, so the text decoded so far
            // is returned.
            break;
        }
        // A sequence cut off by the end of the line stops decoding instead of reading past the
        // view.
        if (count > bytes.size() - i) {
            break;
        }
        bool valid = true;
        for (size_t k = 1; k < count; ++k) {
            const uint8_t next = static_cast<uint8_t>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            c = (c << 6) | (next & 0x3F);
        }
        if (!valid || c < kMinimum[count]) {
            break;
        }
        out += static_cast<wchar_t>(c);
        i += count;
    }
    return out;
}

}  // namespace

bool CatalogParser::loadCatalogFile(const wchar_t* path, FileEncoding encoding) {
    // A null or empty path is rejected before any conversion or logging.
    if (path == nullptr || path[0] == L'\0') {
        return false;
    }
    const std::string utf8Path = ToUtf8(path);
    // Only this exact path, compared after conversion to UTF-8, triggers the wait; every other
    // catalog file opens at once.
    if (utf8Path == tarvo::paths::SystemPath(kAccessIniPath)) {
        WaitForAccessIniMarker();
    }
    File file{std::fopen(utf8Path.c_str(), "rb")};
    if (!file) {
        return false;
    }
    // The encoding is checked after opening, so a missing file with an unsupported encoding
    // returns false without this log line.
    if (encoding != kFileEncodingNoMark && encoding != kFileEncodingUtf8WithMark) {
        DSLOG(DSLOG_WARNING, kModule, "Error, unsupported file-encoding for catalog file: %s.",
              utf8Path.c_str());
        return false;
    }

    m_section.clear();
    bool first = true;
    LineBuffer buffer;
    ssize_t n;
    // getline returns -1 at end of file or on error, which ends the loop. A positive n counts the
    // bytes including the line feed when there is one.
    while ((n = getline(&buffer.data, &buffer.capacity, file.get())) > 0) {
        std::string_view line(buffer.data, static_cast<size_t>(n));
        if (line.back() == '\n') {
            line.remove_suffix(1);
        }
        // Empty lines are skipped before the mark check, so first refers to the first non-empty
        // line.
        if (line.empty()) {
            continue;
        }
        if (first && encoding == kFileEncodingUtf8WithMark) {
            // substr(0, 3) on a line shorter than three bytes returns the whole line, which then
            // fails the comparison.
            if (line.substr(0, 3) != kMark) {
                DSLOG(DSLOG_WARNING, kModule, "Error, invalid UTF-8 catalog file: %s.",
                      utf8Path.c_str());
                return false;
            }
            line.remove_prefix(3);
        }
        // first is cleared after the first non-empty line in either encoding, so a mark on any
        // later line is decoded as text.
        first = false;
        // The comment test looks at the raw first byte after the mark. Only a ';' in the very
        // first column marks a comment; a line with an indented ';' is parsed like any other.
        handleLine(DecodeLine(line), !line.empty() && line[0] == ';');
    }
    // A path that opens but cannot be read (a folder) is no catalog either.
    if (std::ferror(file.get())) {
        return false;
    }
    DSLOG(DSLOG_VERBOSE, kModule, "Loaded catalog file: %s.", utf8Path.c_str());
    return true;
}

void CatalogParser::handleLine(const std::wstring& decoded, bool comment) {
    if (comment) {
        return;
    }
    std::wstring line = decoded;
    trimWhitespacesAtBeginAndEnd(line);
    // Example: "[ 1001 ]" sets m_section to "1001", because the name is trimmed again after the
    // brackets are cut.
    if (line.size() >= 2 && line.front() == L'[' && line.back() == L']') {
        m_section = line.substr(1, line.size() - 2);
        trimWhitespacesAtBeginAndEnd(m_section);
        return;
    }
    const size_t eq = line.find(L'=');
    // Lines without '=' and pairs that come before the first section header are dropped.
    if (eq == std::wstring::npos || m_section.empty()) {
        return;
    }
    // The first '=' splits the line, so "a = b=c" gives key "a" and value "b=c".
    std::wstring key = line.substr(0, eq);
    trimWhitespacesAtBeginAndEnd(key);
    if (key.empty()) {
        return;
    }
    std::wstring value = line.substr(eq + 1);
    trimWhitespacesAtBeginAndEnd(value);
    // Each escape becomes a control character that none of the later patterns contains, so the
    // three replacements cannot feed into one another.
    findAndReplace(value, L"\\t", L"\t");
    findAndReplace(value, L"\\n", L"\n");
    findAndReplace(value, L"\\r", L"\r");
    m_listener.onCatalogRecord(m_section, key, value);
}

}  // namespace kel::CatalogUtil

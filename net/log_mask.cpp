#include "net/log_mask.h"

#include <strings.h>

#include <cstring>

namespace tarvo::logmask {

namespace {

bool EndsValue(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= ' ' || u == 0x7f || std::strchr("&;,\"'<>", c) != nullptr;
}

// Replaces the value starting at `at` (which may be empty) by kMasked; returns
// the index just past the mask, or `at` when there was nothing to mask.
size_t MaskValueAt(std::string& text, size_t at) {
    size_t end = at;
    while (end < text.size() && !EndsValue(text[end])) {
        ++end;
    }
    if (end == at) {
        return at;
    }
    text.replace(at, end - at, kMasked);
    return at + std::strlen(kMasked);
}

// The next occurrence of key (ignoring case) at or after from, or npos.
size_t FindIgnoringCase(const std::string& text, const char* key, size_t from) {
    const size_t n = std::strlen(key);
    for (size_t i = from; i + n <= text.size(); ++i) {
        if (strncasecmp(text.data() + i, key, n) == 0) {
            return i;
        }
    }
    return std::string::npos;
}

void MaskAfterEveryKey(std::string& text, const char* key) {
    const size_t n = std::strlen(key);
    for (size_t at = FindIgnoringCase(text, key, 0); at != std::string::npos;
         at = FindIgnoringCase(text, key, at)) {
        at = MaskValueAt(text, at + n);
    }
}

// From every mention of "cookie" to the end of its line, every value after "=".
void MaskCookieValues(std::string& text) {
    for (size_t at = FindIgnoringCase(text, "cookie", 0); at != std::string::npos;
         at = FindIgnoringCase(text, "cookie", at)) {
        at += std::strlen("cookie");
        while (at < text.size() && text[at] != '\n' && text[at] != '\r') {
            if (text[at] == '=') {
                at = MaskValueAt(text, at + 1);
            } else {
                ++at;
            }
        }
    }
}

}  // namespace

std::string SessionIdsMasked(std::string_view text) {
    std::string out(text);
    // "DSDID=" does not contain "DSID=", so each key finds its own values.
    MaskAfterEveryKey(out, "DSID=");
    MaskAfterEveryKey(out, "DSDID=");
    return out;
}

std::string PageExcerpt(std::string_view page, std::size_t limit) {
    std::string_view head = page.substr(0, limit);
    const size_t nul = head.find('\0');
    if (nul != std::string_view::npos) {
        head = head.substr(0, nul);
    }
    std::string out = SessionIdsMasked(head);
    MaskCookieValues(out);
    return out;
}

}  // namespace tarvo::logmask

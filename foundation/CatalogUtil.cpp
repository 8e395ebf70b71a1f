/*
 * Wide-string helpers for the catalog code: trimming, strict decimal parsing, substring
 * replacement, and conversions between wide text and bytes. The conversions go either through the
 * locale's multibyte functions or through direct UTF-8 encoding. Each function works only on its
 * arguments and keeps no state.
 */
#include "foundation/CatalogUtil.h"

#include <cstdint>
#include <cwchar>

namespace kel::CatalogUtil {

namespace {

bool IsBlank(wchar_t c) {
    return c == L' ' || c == L'\t';
}

}  // namespace

void trimWhitespacesAtBeginAndEnd(std::wstring& text) {
    size_t end = text.size();
    // The end is found first, so the start scan stops at it and an all-blank text becomes empty.
    while (end > 0 && IsBlank(text[end - 1])) {
        --end;
    }
    size_t begin = 0;
    while (begin < end && IsBlank(text[begin])) {
        ++begin;
    }
    text = text.substr(begin, end - begin);
}

bool convertStringToNumber(const std::wstring& text, unsigned& number) {
    if (text.empty()) {
        return false;
    }
    // The value is kept in 64 bits and checked after every digit, so it never exceeds 0xFFFFFFFF *
    // 10 + 9 before the check returns false.
    uint64_t value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - L'0');
        // Beyond 32 bits it is no id: wrapping would turn "4294967297" into 1.
        if (value > 0xFFFFFFFFu) {
            return false;
        }
    }
    number = static_cast<unsigned>(value);
    return true;
}

void findAndReplace(std::wstring& text, const std::wstring& what, const std::wstring& with) {
    if (what.empty()) {
        return;
    }
    for (size_t at = text.find(what); at != std::wstring::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

std::string W2Astring(const wchar_t* text) {
    if (text == nullptr) {
        return {};
    }
    std::mbstate_t state{};
    const wchar_t* src = text;
    // This first pass has a null destination and only measures. n excludes the terminator, and -1
    // means the text holds a character the locale cannot represent.
    const size_t n = std::wcsrtombs(nullptr, &src, 0, &state);
    if (n == static_cast<size_t>(-1)) {
        return {};
    }
    std::string out(n, '\0');
    // The measuring pass moved src and may have changed state, so both are reset before the real
    // conversion.
    state = std::mbstate_t{};
    src = text;
    std::wcsrtombs(out.data(), &src, n, &state);
    return out;
}

std::wstring A2Wstring(const char* text) {
    if (text == nullptr) {
        return {};
    }
    std::mbstate_t state{};
    const char* src = text;
    const size_t n = std::mbsrtowcs(nullptr, &src, 0, &state);
    if (n == static_cast<size_t>(-1)) {
        return {};
    }
    std::wstring out(n, L'\0');
    state = std::mbstate_t{};
    src = text;
    std::mbsrtowcs(out.data(), &src, n, &state);
    return out;
}

std::string ToUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        uint32_t c = static_cast<uint32_t>(wc);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            c = 0xFFFD;
        }
        // Example: U+00E9 takes the two-byte branch, where 0xC0 | 3 and 0x80 | 0x29 give the bytes
        // C3 A9.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace kel::CatalogUtil

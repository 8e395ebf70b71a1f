/*
 * Converts one character at a time through the utf8 helpers, never through the locale.
 */
#include "app/wstring_additions.h"

#include "platform/utf8.h"

static_assert(sizeof(wchar_t) == 4, "wide text holds one UTF-32 character per wchar_t");

std::string stringWithwstring(std::wstring_view wide) {
    std::string out;
    out.reserve(wide.size());
    for (const wchar_t c : wide) {
        tarvo::utf8::Append(out, static_cast<char32_t>(static_cast<uint32_t>(c)));
    }
    return out;
}

std::wstring getWstring(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        // DecodeAt moves pos past the bytes it consumed, which is why the loop has no increment;
        // four UTF-8 bytes give one wchar_t.
        out += static_cast<wchar_t>(tarvo::utf8::DecodeAt(text, pos));
    }
    return out;
}

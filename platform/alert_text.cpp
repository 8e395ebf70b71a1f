/*
 * Decodes the text one code point at a time and rebuilds it, copying printable code points and
 * replacing each control with a visible escape.
 */
#include "platform/alert_text.h"

#include <cstdio>

#include "platform/utf8.h"

namespace tarvo::alerts::detail {

std::string EscapeControls(std::string_view text, bool escapeLayout) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        // The loop has no increment of its own: DecodeAt must move pos past the code point it
        // reads.
        const char32_t c = utf8::DecodeAt(text, pos);
        if (c == '\n' || c == '\t') {
            if (escapeLayout) {
                out += c == '\n' ? "\\n" : "\\t";
            } else {
                out += static_cast<char>(c);
            }
        } else if (c < 0x20 || c == 0x7F) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned>(c));
            out += code;
        } else if (c >= 0x80 && c <= 0x9F) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04X", static_cast<unsigned>(c));
            out += code;
        } else {
            utf8::Append(out, c);
        }
    }
    return out;
}

}  // namespace tarvo::alerts::detail

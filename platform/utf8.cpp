/*
 * Decodes UTF-8 one character at a time and encodes code points back into it. MakeValid joins the
 * two: it decodes each position in turn and appends the result, so every ill-formed part comes out
 * as U+FFFD and every well-formed character comes out unchanged.
 */
#include "platform/utf8.h"

namespace tarvo::utf8 {

namespace {

bool IsScalar(char32_t c) {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

}  // namespace

// The lead byte picks the sequence length and its payload bits, and the continuation bytes add six
// bits each. Example: E0 80 fails at the second byte, because 0x80 is below 0xA0. pos then moves
// one byte, and the stray 0x80 becomes a second U+FFFD on the next call.
char32_t DecodeAt(std::string_view text, size_t& pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    size_t length;
    char32_t c;
    // The range of the second byte excludes overlong forms, surrogates and
    // values above U+10FFFF, so such a sequence is ill-formed from its lead.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        ++pos;
        return kReplacement;
    }
    for (size_t k = 1; k < length; ++k) {
        // pos moves only past the bytes already accepted. With E2 82 41, the 41 is left to decode
        // next as "A".
        if (pos + k >= text.size() || byte(pos + k) < low || byte(pos + k) > high) {
            pos += k;
            return kReplacement;
        }
        c = (c << 6) | (byte(pos + k) & 0x3F);
        // Only the second byte has a narrowed range; later bytes take any continuation value.
        low = 0x80;
        high = 0xBF;
    }
    pos += length;
    return c;
}

// Example: U+20AC takes the three-byte branch and gives E2 82 AC.
void Append(std::string& out, char32_t c) {
    if (!IsScalar(c)) {
        c = kReplacement;
    }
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

std::string MakeValid(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // DecodeAt always advances pos by at least one, so the loop ends and never calls it at the end
    // of the text.
    for (size_t pos = 0; pos < text.size();) {
        Append(out, DecodeAt(text, pos));
    }
    return out;
}

}  // namespace tarvo::utf8

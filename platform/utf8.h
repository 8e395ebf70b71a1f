// UTF-8 as the platform's text encoding: texts handed to the desktop (dialogs,
// the terminal, file names) are UTF-8, whatever the locale says.
//
// Decoding replaces each ill-formed sequence by U+FFFD, one replacement per
// maximal ill-formed subpart (the Unicode recommendation), so that no byte is
// silently lost or swallowed with its neighbours. Encoding writes U+FFFD for
// values that are not Unicode scalar values (surrogates, above U+10FFFF).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// The character at text[pos], advancing pos past it (or past the ill-formed
// part, giving U+FFFD). pos must be below text.size().
char32_t DecodeAt(std::string_view text, size_t& pos);

// Appends the UTF-8 form of c (U+FFFD for a non-scalar value).
void Append(std::string& out, char32_t c);

// text with every ill-formed part replaced by U+FFFD.
std::string MakeValid(std::string_view text);

}  // namespace tarvo::utf8

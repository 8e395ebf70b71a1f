// Conversions between the platform's text (UTF-8 in a std::string) and the
// message catalog's wide text (std::wstring, one 32-bit character each).
//
// Both go through UTF-8 and UTF-32 directly, never through the locale, so a
// catalog text reaches a dialog or the terminal unchanged whatever LANG says.
// What cannot be carried over becomes U+FFFD: wide characters that are not
// Unicode scalar values (surrogates, values above U+10FFFF), and ill-formed
// UTF-8. The desktop therefore always receives valid UTF-8.
#pragma once

#include <string>
#include <string_view>

// The platform text made of the wide characters of `wide`.
std::string stringWithwstring(std::wstring_view wide);

// The wide characters of the platform text `text`.
std::wstring getWstring(std::string_view text);

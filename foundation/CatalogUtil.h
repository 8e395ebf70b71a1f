// Small text helpers of the resource catalog, on wide strings (32-bit
// characters).
#pragma once

#include <string>

namespace kel::CatalogUtil {

// Removes leading and trailing spaces and tabs (only these two).
void trimWhitespacesAtBeginAndEnd(std::wstring& text);

// A message id: a non-empty run of the digits 0-9 and nothing else, whose value
// fits 32 bits (leading zeros allowed). False, with number untouched, otherwise.
bool convertStringToNumber(const std::wstring& text, unsigned& number);

// Replaces every occurrence of what, the search going on after each inserted
// text. An empty what changes nothing.
void findAndReplace(std::wstring& text, const std::wstring& what, const std::wstring& with);

// Conversions with the C library's multibyte functions for the current locale;
// a null text or a failed conversion gives the empty string.
std::string W2Astring(const wchar_t* text);
std::wstring A2Wstring(const char* text);

// UTF-8 for paths and log lines, whatever the locale. Characters that are not
// Unicode scalar values become U+FFFD.
std::string ToUtf8(const std::wstring& text);

}  // namespace kel::CatalogUtil

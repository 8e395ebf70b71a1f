// Turning a launch string into launch parameters.
//
// A launch string is Base64 text of UTF-8 items `-Name"Value"` separated by a
// space. Decoding is strict: anything that is not clean Base64 of valid UTF-8
// yields no parameters at all, so a damaged request fails validation instead of
// being half understood.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "launch/orvelcmd.h"

namespace tarvo::launch {

// The shell's name-to-value dictionary, keyed by the lower-cased name.
using LaunchValues = std::map<std::string, std::string>;

// One item found by the scanner. valueOffset is where the value starts in the
// scanned text, so that callers can rewrite a value in place.
struct LaunchItem {
    std::string key;
    std::string value;
    size_t valueOffset = 0;
};

// Strict Base64 (RFC 4648 alphabet, "=" only as the final one or two
// characters, length a multiple of 4) followed by a strict UTF-8 check. False,
// with text emptied, when either fails.
bool DecodeLaunchString(std::string_view launchString, std::string& text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// Splits decoded text into items: tokens end at the next space-hyphen pair, a
// token without a double quote is skipped, the key is the trimmed text before
// the first quote (less its first character when it holds a hyphen), the value
// the text up to the next quote, unmodified.
std::vector<LaunchItem> ScanLaunchText(std::string_view text);

// The decoded text with the value of every item whose key is ServerTokens, in
// any case, replaced by "xxxx": what may be written to a log.
std::string MaskServerTokens(std::string_view text, const std::vector<LaunchItem>& items);

// The whole decoding step of a launch request: decode, log the masked text,
// scan, and feed every item to the dictionary (lower-cased key, later items
// replace earlier ones) and to the command model (key, then value). Returns
// false when the string could not be decoded; nothing is added then.
bool RetrieveParamsAndFillDictionary(std::string_view launchString, LaunchValues& launchValues,
                                     CmdLine& cmdInfo);

}  // namespace tarvo::launch

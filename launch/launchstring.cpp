#include "launch/launchstring.h"

#include <climits>
#include <cstdint>

#include "foundation/base64.h"
#include "foundation/dslog.h"
#include "platform/text.h"

namespace tarvo::launch {

namespace {

constexpr const char* kModule = "Orvel::setupHelper";

bool IsBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// The decoder of the foundation library forgives text after a padded quartet;
// a launch string must be clean from end to end, so check its shape first.
bool IsStrictBase64(std::string_view s) {
    if (s.size() % 4 != 0) {
        return false;
    }
    size_t padding = 0;
    if (!s.empty() && s.back() == '=') {
        padding = (s.size() >= 2 && s[s.size() - 2] == '=') ? 2 : 1;
    }
    for (size_t i = 0; i < s.size() - padding; ++i) {
        if (!IsBase64Char(s[i])) {
            return false;
        }
    }
    return true;
}

// Decodes one code point at pos; on a malformed sequence reports a single byte
// with code point -1 so that callers still make progress.
struct CodePoint {
    int32_t value;
    size_t size;
};

CodePoint DecodeAt(std::string_view s, size_t pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        return {b0, 1};
    }
    size_t size = 0;
    int32_t cp = 0;
    int32_t min = 0;  // smallest code point of that size: anything less is overlong
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        size = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        size = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        size = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return {-1, 1};
    }
    if (pos + size > s.size()) {
        return {-1, 1};
    }
    for (size_t i = 1; i < size; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            return {-1, 1};
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return {-1, 1};
    }
    return {cp, size};
}

// Unicode space separators and the tab: what trims a key.
bool IsBlank(int32_t cp) {
    return cp == 0x09 || cp == 0x20 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Blanks plus line breaks: what the scanner skips between tokens.
bool IsBlankOrNewline(int32_t cp) {
    return IsBlank(cp) || (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

std::string_view TrimBlanks(std::string_view s) {
    size_t first = s.size();
    size_t end = 0;
    for (size_t pos = 0; pos < s.size();) {
        const CodePoint c = DecodeAt(s, pos);
        if (!IsBlank(c.value)) {
            if (first == s.size()) {
                first = pos;
            }
            end = pos + c.size;
        }
        pos += c.size;
    }
    return first == s.size() ? std::string_view() : s.substr(first, end - first);
}

bool IsServerTokensKey(std::string_view key) {
    return tarvo::text::AsciiLower(key) == "servertokens";
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
    for (size_t pos = 0; pos < bytes.size();) {
        const CodePoint c = DecodeAt(bytes, pos);
        if (c.value < 0) {
            return false;
        }
        pos += c.size;
    }
    return true;
}

bool DecodeLaunchString(std::string_view launchString, std::string& text) {
    text.clear();
    // The decoder counts in int; a string that large is no launch request.
    if (launchString.size() > static_cast<size_t>(INT_MAX - 3) || !IsStrictBase64(launchString)) {
        return false;
    }
    if (launchString.empty()) {
        return true;
    }
    const int n = static_cast<int>(launchString.size());
    std::string bytes(static_cast<size_t>(DSUtilDecode64Size(n)) + 1, '\0');
    int outLen = 0;
    if (DSUtilDecode64(launchString.data(), n, bytes.data(), static_cast<int>(bytes.size()),
                       &outLen) != 0 ||
        outLen < 0 || static_cast<size_t>(outLen) > bytes.size()) {
        return false;
    }
    bytes.resize(static_cast<size_t>(outLen));
    if (!IsValidUtf8(bytes)) {
        return false;
    }
    text = std::move(bytes);
    return true;
}

std::vector<LaunchItem> ScanLaunchText(std::string_view text) {
    std::vector<LaunchItem> items;
    size_t pos = 0;
    for (;;) {
        while (pos < text.size()) {
            const CodePoint c = DecodeAt(text, pos);
            if (!IsBlankOrNewline(c.value)) {
                break;
            }
            pos += c.size;
        }
        if (pos >= text.size()) {
            break;
        }
        // Only a space directly before a hyphen starts the next item, so a
        // value may hold hyphens and spaces, just not that pair.
        size_t end = text.find(" -", pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const size_t start = pos;
        const std::string_view token = text.substr(start, end - start);
        pos = end;

        const size_t open = token.find('"');
        if (open == std::string_view::npos) {
            continue;
        }
        size_t close = token.find('"', open + 1);
        if (close == std::string_view::npos) {
            close = token.size();
        }
        std::string_view key = TrimBlanks(token.substr(0, open));
        if (key.find('-') != std::string_view::npos) {
            key.remove_prefix(DecodeAt(key, 0).size);  // the item's leading hyphen
        }
        LaunchItem item;
        item.key.assign(key);
        item.value.assign(token.substr(open + 1, close - open - 1));
        item.valueOffset = start + open + 1;
        items.push_back(std::move(item));
    }
    return items;
}

std::string MaskServerTokens(std::string_view text, const std::vector<LaunchItem>& items) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (const LaunchItem& item : items) {
        if (!IsServerTokensKey(item.key) || item.valueOffset < copied ||
            item.valueOffset + item.value.size() > text.size()) {
            continue;
        }
        out.append(text.substr(copied, item.valueOffset - copied));
        out.append(kMaskedToken);
        copied = item.valueOffset + item.value.size();
    }
    out.append(text.substr(copied));
    return out;
}

bool RetrieveParamsAndFillDictionary(std::string_view launchString, LaunchValues& launchValues,
                                     CmdLine& cmdInfo) {
    std::string text;
    if (!DecodeLaunchString(launchString, text)) {
        DSLOG(DSLOG_ERROR, kModule, "Launch string is not Base64 of UTF-8 text; no parameters");
        return false;
    }
    const std::vector<LaunchItem> items = ScanLaunchText(text);
    // The decoded text carries the session token; only a masked copy is logged.
    if (DSLogShouldLog(DSLOG_INFO) != 0) {
        const std::string masked = MaskServerTokens(text, items);
        DSLOG(DSLOG_INFO, kModule, "  Decode String Value: %s \n", masked.c_str());
    }
    for (const LaunchItem& item : items) {
        launchValues[tarvo::text::AsciiLower(item.key)] = item.value;
        cmdInfo.ParseParam(item.key.c_str(), true);
        cmdInfo.ParseParam(item.value.c_str(), false);
    }
    return true;
}

}  // namespace tarvo::launch

/*
 * Converts between UTF-8 strings and Java strings by building or reading UTF-16 code units
 * directly, so supplementary characters become real surrogate pairs in both directions.
 */
#include "launch/jnitext.h"

#include <vector>

#include "platform/utf8.h"

namespace tarvo::jnitext {

jstring NewJavaString(JNIEnv* env, std::string_view text) {
    std::vector<jchar> units;
    units.reserve(text.size());
    // There is no increment here: the loop relies on DecodeAt to move pos past each character it
    // reads.
    for (size_t pos = 0; pos < text.size();) {
        const char32_t c = tarvo::utf8::DecodeAt(text, pos);
        // Split into a surrogate pair: U+1F600 gives v = 0xF600, high 0xD800 + 0x3D = 0xD83D, low
        // 0xDC00 + 0x200 = 0xDE00.
        if (c >= 0x10000) {
            const char32_t v = c - 0x10000;
            units.push_back(static_cast<jchar>(0xD800 + (v >> 10)));
            units.push_back(static_cast<jchar>(0xDC00 + (v & 0x3FF)));
        } else {
            units.push_back(static_cast<jchar>(c));
        }
    }
    return env->NewString(units.data(), static_cast<jsize>(units.size()));
}

std::string ToUtf8(JNIEnv* env, jstring text) {
    std::string out;
    if (text == nullptr) {
        return out;
    }
    const jsize length = env->GetStringLength(text);
    std::vector<jchar> units(static_cast<size_t>(length));
    env->GetStringRegion(text, 0, length, units.data());
    for (size_t i = 0; i < units.size(); ++i) {
        const char32_t unit = units[i];
        // Only a high surrogate directly followed by a low one is joined: 0xD83D 0xDE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            tarvo::utf8::Append(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else {
            // Append turns a lone surrogate into U+FFFD.
            tarvo::utf8::Append(out, unit);
        }
    }
    return out;
}

}  // namespace tarvo::jnitext

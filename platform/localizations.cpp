/*
 * Turns POSIX locale names into the localization codes a program ships and collects them in the
 * user's order of preference. LocalizationOf cuts off the modifier and the codeset and splits the
 * rest on underscores and hyphens. It keeps a lower-case letters-only language and, for Chinese
 * alone, picks a script from an explicit Hant or Hans tag or else from the region.
 * PreferredLocalizations passes each of GLib's language names through it and keeps only the first
 * occurrence of each result.
 */
#include "platform/localizations.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

namespace tarvo::localizations {

namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// The parts of "ll_Script_RR" or "ll-Script-RR", lower-cased.
std::vector<std::string> Parts(std::string_view text) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The loop runs while start is at most the size, so a trailing separator or an empty text
    // still yields an empty last part: "de_" gives "de" and "", and "" gives one empty part, so
    // parts[0] always exists.
    while (start <= text.size()) {
        const size_t end = std::min(text.find_first_of("_-", start), text.size());
        parts.push_back(Lower(text.substr(start, end - start)));
        start = end + 1;
    }
    return parts;
}

}  // namespace

std::string LocalizationOf(std::string_view localeName) {
    // "language_REGION.codeset@modifier": the codeset says nothing about the
    // language; a modifier may name a script ("zh_CN@Hant").
    const size_t at = localeName.find('@');
    const std::string modifier =
        at == std::string_view::npos ? "" : Lower(localeName.substr(at + 1));
    std::string_view name = localeName.substr(0, at);
    // The codeset is cut after the modifier has been split off, so "fr_CA.UTF-8@euro" becomes
    // "fr_CA".
    name = name.substr(0, name.find('.'));
    if (name == "C" || name == "POSIX") {
        return {};
    }
    const std::vector<std::string> parts = Parts(name);
    const std::string& language = parts[0];
    // An empty language, or one with anything but ASCII letters such as "en1", gives no
    // localization.
    if (language.empty() || !std::all_of(language.begin(), language.end(),
                                         [](char c) { return c >= 'a' && c <= 'z'; })) {
        return {};
    }
    if (language != "zh") {
        return language;
    }
    // An explicit script wins over the region: "zh_CN@Hant" gives zh-Hant. If both scripts are
    // named, traditional wins.
    bool traditional = modifier == "hant";
    bool simplified = modifier == "hans";
    for (size_t i = 1; i < parts.size(); ++i) {
        traditional = traditional || parts[i] == "hant";
        simplified = simplified || parts[i] == "hans";
    }
    // Only when no script is named does the region decide: tw, hk or mo give zh-Hant, and anything
    // else, such as "zh_SG" or a bare "zh", gives zh-Hans.
    if (!traditional && !simplified) {
        for (size_t i = 1; i < parts.size(); ++i) {
            traditional = traditional || parts[i] == "tw" || parts[i] == "hk" || parts[i] == "mo";
        }
    }
    return traditional ? "zh-Hant" : "zh-Hans";
}

std::vector<std::string> PreferredLocalizations() {
    std::vector<std::string> out;
    for (const gchar* const* name = g_get_language_names(); *name != nullptr; ++name) {
        std::string localization = LocalizationOf(*name);
        // "de_AT.UTF-8" and "de" both give "de", which is kept only once, at its most preferred
        // position.
        if (!localization.empty() && std::find(out.begin(), out.end(), localization) == out.end()) {
            out.push_back(std::move(localization));
        }
    }
    return out;
}

}  // namespace tarvo::localizations

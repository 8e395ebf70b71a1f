// The user's preferred localizations, most preferred first.
//
// They come from the user's language settings as GLib reads them
// (g_get_language_names: LANGUAGE, then LC_ALL, LC_MESSAGES, LANG), each
// locale name reduced to the localization a program ships: the language alone
// ("de_AT.UTF-8" -> "de"), except for Chinese, whose script decides:
// "zh-Hant" for Taiwan, Hong Kong and Macau or an explicit Hant script,
// "zh-Hans" otherwise. "C" and "POSIX" name no language and are left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvo::localizations {

// The localization of one locale name ("fr_CA.UTF-8@euro" -> "fr"); empty for
// "C", "POSIX" and names without a language.
std::string LocalizationOf(std::string_view localeName);

// The user's localizations in order of preference, without repeats; empty
// when the settings name no language.
std::vector<std::string> PreferredLocalizations();

}  // namespace tarvo::localizations

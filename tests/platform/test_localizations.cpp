/*
 * Checks how locale names are reduced to localization names and how the preferred list is built
 * from the environment. A name keeps only its lowercased language code, except Chinese, which
 * becomes zh-Hant or zh-Hans. The script comes from an explicit Hant or Hans marker if there is
 * one, and otherwise from the region. The preferred-list test clears the locale variables, sets
 * them one by one, checks the resulting list, and restores the saved values at the end.
 */
#include "platform/localizations.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using tarvo::localizations::LocalizationOf;
using tarvo::localizations::PreferredLocalizations;

TEST(Localizations, LocaleNamesReduceToTheLanguageAndTheChineseScript) {
    struct Case {
        const char* locale;
        const char* localization;
    } const cases[] = {
        {"de_AT.UTF-8", "de"},
        {"de", "de"},
        {"fr_CA.UTF-8@euro", "fr"},
        {"EN_us", "en"},
        {"pt_BR", "pt"},
        {"sr_RS@latin", "sr"},
        {"zh_TW.UTF-8", "zh-Hant"},
        {"zh_HK", "zh-Hant"},
        {"zh_MO", "zh-Hant"},
        {"zh-Hant", "zh-Hant"},
        {"zh_Hant_SG", "zh-Hant"},
        {"zh_CN@Hant", "zh-Hant"},
        {"zh_CN.GB18030", "zh-Hans"},
        {"zh_SG", "zh-Hans"},
        {"zh", "zh-Hans"},
        {"zh_Hans_HK", "zh-Hans"},
        {"C", ""},
        {"POSIX", ""},
        {"C.UTF-8", ""},
        {"", ""},
        {"_DE", ""},
        {"1x_DE", ""},
    };
    // An explicit script outranks the region: zh_Hans_HK gives zh-Hans even though HK alone gives
    // zh-Hant. C, POSIX, the empty name and names without a leading alphabetic language code
    // ("_DE", "1x_DE") give "".
    for (const Case& c : cases) {
        EXPECT_EQ(LocalizationOf(c.locale), c.localization) << c.locale;
    }
}

// The user's settings in GLib's order, without repeats or "C".
TEST(Localizations, PreferredComeFromTheEnvironmentInOrder) {
    // All four variables are saved and unset first, so whatever the host environment holds cannot
    // change the expected lists; they are restored once the checks are done.
    const char* const names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* name : names) {
        if (const char* v = std::getenv(name)) {
            saved.emplace_back(name, v);
        }
        unsetenv(name);
    }
    setenv("LANG", "de_AT.UTF-8", 1);
    EXPECT_EQ(PreferredLocalizations(), std::vector<std::string>{"de"});
    // The colon-separated LANGUAGE list is used in its order, a zh-Hant entry also brings zh-Hans
    // right after it, and "de" appears only once.
    setenv("LANGUAGE", "zh_TW:fr_FR:de", 1);
    EXPECT_EQ(PreferredLocalizations(),
              (std::vector<std::string>{"zh-Hant", "zh-Hans", "fr", "de"}));
    unsetenv("LANGUAGE");
    unsetenv("LANG");
    // With only LC_ALL set to "C", no localization results, because "C" maps to "".
    setenv("LC_ALL", "C", 1);
    EXPECT_TRUE(PreferredLocalizations().empty());
    unsetenv("LC_ALL");
    for (const auto& [name, value] : saved) {
        setenv(name.c_str(), value.c_str(), 1);
    }
}

}  // namespace

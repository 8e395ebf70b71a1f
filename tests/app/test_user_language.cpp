/*
 * Checks how the catalog language is chosen: UserCatalogLanguage reads the user's language
 * settings from the environment, and CatalogLanguageFor takes a list of tags. Either one returns
 * the first language in the user's order that has a shipped catalog, and falls back to "en". The
 * fixture clears the four language variables before each test and puts back the values it saved
 * afterwards, so each test starts from an empty environment and leaves nothing behind.
 */
#include "app/userLanguage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using tarvo::app::CatalogLanguageFor;
using tarvo::app::UserCatalogLanguage;

// The user's language settings for one test, restored afterwards.
class UserLanguage : public ::testing::Test {
  protected:
    // Only variables that are set get saved. All four are then unset, so a setting on the test
    // machine cannot decide a case.
    void SetUp() override {
        for (const char* name : kNames) {
            if (const char* value = std::getenv(name)) {
                m_saved.emplace_back(name, value);
            }
            unsetenv(name);
        }
    }
    // Unsetting everything first removes variables the test set that were not there before. Then
    // the saved values are written back with overwrite on.
    void TearDown() override {
        for (const char* name : kNames) {
            unsetenv(name);
        }
        for (const auto& [name, value] : m_saved) {
            setenv(name.c_str(), value.c_str(), 1);
        }
    }

    // LANGUAGE is listed first because the cases show it wins over LANG: with LANG=en_US, "fr:de"
    // still gives "fr".
    static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::vector<std::pair<std::string, std::string>> m_saved;
};

TEST_F(UserLanguage, FirstShippedLanguageInTheUsersOrder) {
    setenv("LANG", "en_US.UTF-8", 1);
    struct Case {
        const char* language;
        const char* code;
    } const cases[] = {
        {"fr:de", "fr"},                            // French first
        {"en:fr", "en"},                            // English decides at once
        {"it:de", "de"},                            // Italian has no catalog: passed over
        {"zh_TW", "zh-cn"},                         // Traditional Chinese
        {"zh_HK.UTF-8", "zh-cn"}, {"zh_CN", "zh"},  // Simplified Chinese
        {"pt_BR", "en"},                            // no catalog: English
        {"ja_JP:en", "ja"},       {"ko", "ko"},    {"es_MX:pl", "es"}, {"nl:pl_PL", "pl"},
    };
    for (const Case& c : cases) {
        setenv("LANGUAGE", c.language, 1);
        // The streamed text names the LANGUAGE value of a failing case, since every case runs in
        // one test.
        EXPECT_EQ(UserCatalogLanguage(), c.code) << "LANGUAGE=" << c.language;
    }
}

TEST_F(UserLanguage, NoLanguageMeansEnglish) {
    // The C locale names no language, so the answer is English.
    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(UserCatalogLanguage(), "en");
    unsetenv("LC_ALL");
    EXPECT_EQ(UserCatalogLanguage(), "en");  // nothing set at all
    // The region and codeset are ignored, so "de_DE.UTF-8" matches the "de" catalog.
    setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(UserCatalogLanguage(), "de");
}

// Case is ignored and the first tag with a catalog wins: in {"it", "PL"}, "it" has none, so "pl"
// is returned.
TEST(CatalogLanguage, MatchesIgnoringCase) {
    EXPECT_EQ(CatalogLanguageFor({"ZH-hant"}), "zh-cn");
    EXPECT_EQ(CatalogLanguageFor({"zh-HANS"}), "zh");
    EXPECT_EQ(CatalogLanguageFor({"it", "PL"}), "pl");
    EXPECT_EQ(CatalogLanguageFor({"zh-TW", "zh"}), "en");  // not localizations we ship
    // An empty list gives English.
    EXPECT_EQ(CatalogLanguageFor({}), "en");
}

}  // namespace

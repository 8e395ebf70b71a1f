/*
 * Picks the catalog language from the user's preferred localizations: UserCatalogLanguage fetches
 * the platform list and CatalogLanguageFor matches it against a fixed table.
 */
#include "app/userLanguage.h"

#include <strings.h>

#include "platform/localizations.h"

namespace tarvo::app {

std::string CatalogLanguageFor(const std::vector<std::string>& localizations) {
    static constexpr struct {
        const char* localization;
        const char* code;
    } kCatalogs[] = {
        {"en", "en"}, {"de", "de"},         {"es", "es"},      {"fr", "fr"}, {"ja", "ja"},
        {"ko", "ko"}, {"zh-Hant", "zh-cn"}, {"zh-Hans", "zh"}, {"pl", "pl"},
    };
    // Preference order beats table order: {"pt", "ZH-HANT"} skips "pt" and gives "zh-cn"; an empty
    // list falls through to "en".
    for (const std::string& localization : localizations) {
        for (const auto& catalog : kCatalogs) {
            if (strcasecmp(localization.c_str(), catalog.localization) == 0) {
                return catalog.code;
            }
        }
    }
    return "en";
}

std::string UserCatalogLanguage() {
    return CatalogLanguageFor(localizations::PreferredLocalizations());
}

}  // namespace tarvo::app

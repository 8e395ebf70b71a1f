// Which message catalog the user gets: the language code handed to the
// catalog, whose language file is "ORVELResource_" + the upper-cased code
// (then, for "zh-cn", the part before "-").
#pragma once

#include <string>
#include <vector>

namespace tarvo::app {

// The first localization, in order of preference, for which the program
// ships a catalog, ignoring case: "en", "de", "es", "fr", "ja", "ko" and "pl"
// name themselves, "zh-Hant" gives "zh-cn" and "zh-Hans" gives "zh" (the
// file names that the product's catalogs have always had). Others are passed
// over; "en" when none matches.
std::string CatalogLanguageFor(const std::vector<std::string>& localizations);

// CatalogLanguageFor the user's preferred localizations.
std::string UserCatalogLanguage();

}  // namespace tarvo::app

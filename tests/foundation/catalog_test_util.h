// Catalog files for the catalog tests: real files in the test's scratch folder.
#pragma once

#include <filesystem>
#include <string>

#include "foundation/CatalogUtil.h"
#include "tests/support/test_env.h"

namespace tarvo::test {

inline constexpr char kUtf8Mark[] = "\xEF\xBB\xBF";

// A scratch path (ASCII) as the catalog takes it.
inline std::wstring Wide(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

// Writes body after the UTF-8 mark at the path (UTF-8 on disk), making folders
// as needed.
inline void WriteCatalog(const std::wstring& path, const std::string& body) {
    const std::string file = kel::CatalogUtil::ToUtf8(path);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    WriteFile(file, kUtf8Mark + body);
}

}  // namespace tarvo::test

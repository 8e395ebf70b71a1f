// The listener side of catalog files: whatever a CatalogParser reads goes to
// onCatalogRecord. Also knows how a base file's language files are named: the
// "_EN" of the base file's name becomes the language code ("ORVELResource_EN.txt"
// -> "ORVELResource_DE.txt").
#pragma once

#include <string>

namespace kel::CatalogUtil {

class BaseCatalog {
  public:
    BaseCatalog() = default;
    virtual ~BaseCatalog();
    BaseCatalog(const BaseCatalog&) = delete;
    BaseCatalog& operator=(const BaseCatalog&) = delete;

    virtual void onCatalogRecord(const std::wstring& section, const std::wstring& key,
                                 const std::wstring& value) = 0;

    // A second file loaded over the base one; a null or empty path changes
    // nothing.
    void setBrandingFilePath(const wchar_t* path);
    std::wstring getBrandingFilePath() const;

    // Reads the language file that belongs to basePath into this catalog: the
    // full code first ("ZH-CN"), then for a code with a region its part before
    // "-" ("ZH"). Nothing for "en-us" or when the file name has no "_EN".
    void loadLocalized(const wchar_t* basePath, const wchar_t* language);

  private:
    std::wstring m_brandingFilePath;
};

}  // namespace kel::CatalogUtil

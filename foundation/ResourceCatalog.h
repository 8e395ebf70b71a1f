// The program's message catalog: texts by numeric message id, read from a base
// file, the language file beside it and an optional branding file, later
// entries replacing earlier ones. Lookups format placeholders with typed
// arguments (CatalogArguments.h).
//
// Every operation holds the catalog's recursive mutex; a load keeps it for the
// whole file. When the mutex cannot be created the catalog stays empty and its
// loads fail, so lookups give the unknown-id text.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "foundation/BaseCatalog.h"
#include "foundation/CatalogArguments.h"

class os_mutex;

namespace kel::CatalogUtil {

struct ResourceRecord {
    unsigned id = 0;
    std::wstring text;
};

class ResourceCatalog : public BaseCatalog {
  public:
    ResourceCatalog();
    ~ResourceCatalog() override;

    // loadFile(basePath), then the branding file if one is set (its failure is
    // logged and does not change the result).
    bool load(const wchar_t* basePath, const wchar_t* language);
    // One file and, when it was read, its language file.
    bool loadFile(const wchar_t* path, const wchar_t* language);
    void purge();

    size_t getSize();
    // The id at a position in ascending id order.
    bool getAt(size_t index, unsigned& id);

    bool getString(unsigned id, std::wstring& text);
    bool getString(const ResourceStringArguments& args, std::wstring& text);
    // These give "<<ID: UNKNOWN RESOURCE ID>>" for an id without text.
    std::wstring getString(unsigned id);
    std::wstring getString(const ResourceStringArguments& args);

    void onCatalogRecord(const std::wstring& section, const std::wstring& key,
                         const std::wstring& value) override;

  private:
    std::unique_ptr<os_mutex> m_mutex;  // null when it could not be created
    std::map<unsigned, ResourceRecord> m_records;
};

}  // namespace kel::CatalogUtil

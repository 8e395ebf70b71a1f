/*
 * Implements the message catalog as a std::map from id to record, guarded by an os_mutex. loadFile
 * runs a CatalogParser over a file with the lock held. The parser calls onCatalogRecord back on
 * the same thread, which takes the same lock again; this works only because the mutex is
 * recursive. Lookups copy the stored text under the lock, and the value-returning forms fall back
 * to a fixed unknown-id text.
 */
#include "foundation/ResourceCatalog.h"

#include "foundation/CatalogParser.h"
#include "foundation/CatalogUtil.h"
#include "foundation/PosixLocks.h"
#include "foundation/dslog.h"

namespace kel::CatalogUtil {

namespace {

constexpr const char* kModule = "kel::CatalogUtil";
constexpr const char* kSourceFile = "ResourceCatalog.cpp";

std::wstring UnknownIdText(unsigned id) {
    std::wstring text = L"<<{0}: UNKNOWN RESOURCE ID>>";
    // Example: id 42 gives "<<42: UNKNOWN RESOURCE ID>>".
    findAndReplace(text, L"{0}", std::to_wstring(id));
    return text;
}

}  // namespace

ResourceCatalog::ResourceCatalog() {
    try {
        // make_unique runs the os_mutex constructor, whose Mutex::Create throws on failure;
        // m_mutex then stays null.
        m_mutex = std::make_unique<os_mutex>();
    } catch (Exception& e) {
        // Without its lock the catalog must not take entries; it stays empty
        // and every lookup gives the unknown-id text.
        e.Annotate(__LINE__, kSourceFile, "Exception Handled");
        HandleException(e);
        DSLOG(DSLOG_ERROR, kModule, "Error creating the resource catalog's mutex: %s, %s (0x%08X)",
              e.GetClassName(), e.GetMessage(0), e.GetResultCode());
    }
}

ResourceCatalog::~ResourceCatalog() = default;

bool ResourceCatalog::load(const wchar_t* basePath, const wchar_t* language) {
    // Only a failure of the base file fails the whole load.
    if (!loadFile(basePath, language)) {
        DSLOG(DSLOG_ERROR, kModule, "Error loading resource catalog file %s",
              basePath == nullptr ? "" : ToUtf8(basePath).c_str());
        return false;
    }
    const std::wstring branding = getBrandingFilePath();
    if (!branding.empty() && !loadFile(branding.c_str(), language)) {
        DSLOG(DSLOG_ERROR, kModule, "Error loading resource catalog file %s",
              ToUtf8(branding).c_str());
    }
    return true;
}

bool ResourceCatalog::loadFile(const wchar_t* path, const wchar_t* language) {
    if (path == nullptr || path[0] == L'\0' || !m_mutex) {
        return false;
    }
    // The lock is held through parsing and loadLocalized, so no lookup on another thread sees a
    // half-read file.
    AutoLock<os_mutex> lock(*m_mutex);
    CatalogParser parser(*this);
    if (!parser.loadCatalogFile(path, kFileEncodingUtf8WithMark)) {
        DSLOG(DSLOG_ERROR, kModule, "Error loading resource catalog file %s", ToUtf8(path).c_str());
        return false;
    }
    loadLocalized(path, language);
    return true;
}

void ResourceCatalog::purge() {
    if (!m_mutex) {
        return;
    }
    AutoLock<os_mutex> lock(*m_mutex);
    m_records.clear();
}

size_t ResourceCatalog::getSize() {
    if (!m_mutex) {
        return 0;
    }
    AutoLock<os_mutex> lock(*m_mutex);
    return m_records.size();
}

bool ResourceCatalog::getAt(size_t index, unsigned& id) {
    if (!m_mutex) {
        return false;
    }
    AutoLock<os_mutex> lock(*m_mutex);
    if (index >= m_records.size()) {
        return false;
    }
    // std::map keeps ids in ascending order, so index 0 is the smallest id. std::next walks index
    // steps, so each call takes time linear in index.
    id = std::next(m_records.begin(), static_cast<std::ptrdiff_t>(index))->first;
    return true;
}

bool ResourceCatalog::getString(unsigned id, std::wstring& text) {
    if (!m_mutex) {
        return false;
    }
    AutoLock<os_mutex> lock(*m_mutex);
    const auto it = m_records.find(id);
    if (it == m_records.end()) {
        return false;
    }
    text = it->second.text;
    return true;
}

bool ResourceCatalog::getString(const ResourceStringArguments& args, std::wstring& text) {
    if (!m_mutex) {
        return false;
    }
    AutoLock<os_mutex> lock(*m_mutex);
    const auto it = m_records.find(args.id);
    if (it == m_records.end()) {
        return false;
    }
    text = it->second.text;
    // Formatting works on the copy in text, so the stored record keeps its placeholders for later
    // calls.
    args.arguments.formatString(text);
    return true;
}

std::wstring ResourceCatalog::getString(unsigned id) {
    std::wstring text;
    // A missing mutex also leads here, so every id then gets the unknown-id text.
    return getString(id, text) ? text : UnknownIdText(id);
}

std::wstring ResourceCatalog::getString(const ResourceStringArguments& args) {
    std::wstring text;
    return getString(args, text) ? text : UnknownIdText(args.id);
}

void ResourceCatalog::onCatalogRecord(const std::wstring& section, const std::wstring& key,
                                      const std::wstring& value) {
    unsigned id = 0;
    // Only a pair whose key is exactly "Value", in a section named by a decimal id, is kept. For
    // example, "[1001]" followed by "Value = Hi" stores "Hi" under 1001; every other pair is
    // ignored.
    if (key != L"Value" || !convertStringToNumber(section, id) || !m_mutex) {
        return;
    }
    AutoLock<os_mutex> lock(*m_mutex);
    // Assignment replaces an earlier record with the same id, so a later file or a repeated
    // section wins.
    m_records[id] = ResourceRecord{id, value};
}

}  // namespace kel::CatalogUtil

#include "foundation/BaseCatalog.h"

#include "foundation/CatalogParser.h"
#include "foundation/CatalogUtil.h"
#include "foundation/dslog.h"

namespace kel::CatalogUtil {

namespace {

constexpr const char* kModule = "kel::CatalogUtil";

// Language codes are ASCII; the locale plays no part in upper-casing them.
std::wstring UpperAscii(std::wstring text) {
    for (wchar_t& c : text) {
        if (c >= L'a' && c <= L'z') {
            c = static_cast<wchar_t>(c - L'a' + L'A');
        }
    }
    return text;
}

}  // namespace

BaseCatalog::~BaseCatalog() = default;

void BaseCatalog::setBrandingFilePath(const wchar_t* path) {
    if (path != nullptr && path[0] != L'\0') {
        m_brandingFilePath = path;
    }
}

std::wstring BaseCatalog::getBrandingFilePath() const {
    return m_brandingFilePath;
}

void BaseCatalog::loadLocalized(const wchar_t* basePath, const wchar_t* language) {
    if (basePath == nullptr || basePath[0] == L'\0' || language == nullptr ||
        language[0] == L'\0') {
        return;
    }
    const std::wstring base = basePath;
    // Only the file name says which language a file is: an "_EN" in a folder
    // name (".../x_ENV/") must stay as it is.
    const size_t slash = base.rfind(L'/');
    const size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
    const size_t marker = base.find(L"_EN", nameStart);
    if (marker == std::wstring::npos) {
        return;
    }
    std::wstring code = UpperAscii(language);
    if (code == L"EN-US") {
        return;  // the base file is English already
    }
    auto tryCode = [&](const std::wstring& replacement) {
        std::wstring path = base;
        path.replace(marker + 1, 2, replacement);
        CatalogParser parser(*this);
        if (parser.loadCatalogFile(path.c_str(), kFileEncodingUtf8WithMark)) {
            return true;
        }
        DSLOG(DSLOG_TRACE, kModule, "Error loading catalog file: %s", ToUtf8(path).c_str());
        return false;
    };
    if (tryCode(code)) {
        return;
    }
    const size_t dash = code.find(L'-');
    if (dash == std::wstring::npos) {
        return;
    }
    code.erase(dash);
    if (code == L"EN") {
        return;
    }
    tryCode(code);
}

}  // namespace kel::CatalogUtil

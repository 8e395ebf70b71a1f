// Reads one catalog file and hands its entries to a listener.
//
// The format is INI-like UTF-8: "[section]" lines, "key = value" lines inside a
// section, ";" comment lines. Lines end at a line feed (a carriage return stays
// part of the line), are decoded up to the first byte that is not valid UTF-8,
// and are trimmed of spaces and tabs. In a value, "\t", "\n" and "\r" (backslash
// and letter) stand for tab, line feed and carriage return.
#pragma once

#include <string>

namespace kel::CatalogUtil {

class BaseCatalog;

enum FileEncoding {
    kFileEncodingNoMark = 0,       // plain UTF-8
    kFileEncodingUtf8WithMark = 1  // the first non-empty line starts with EF BB BF
};

class CatalogParser {
  public:
    explicit CatalogParser(BaseCatalog& listener) : m_listener(listener) {}
    CatalogParser(const CatalogParser&) = delete;
    CatalogParser& operator=(const CatalogParser&) = delete;

    // Delivers every entry of the file, in order, as (section, key, value).
    // True when the whole file was read. A missing or unreadable file gives
    // false without a log line; a wrong encoding or a missing mark gives false
    // after one, keeping whatever was delivered before.
    bool loadCatalogFile(const wchar_t* path, FileEncoding encoding);

  private:
    void handleLine(const std::wstring& line, bool comment);

    BaseCatalog& m_listener;
    std::wstring m_section;
};

}  // namespace kel::CatalogUtil

// Property fuzzer for the resource catalog: the file reader and placeholder
// formatting with typed arguments.
//
// The input becomes a real catalog file (one scratch file per process,
// rewritten for each input), read with and without the UTF-8 mark: reading the
// input with the mark put in front must deliver exactly what reading it bare
// delivers, every entry must be well-formed, and the catalog must hold the last
// "Value" of every numeric section. The same bytes then serve as a raw argument
// buffer, as a list of typed arguments and as a text to format: arguments read
// back as they were added, numbers print as their values, and formatting ends
// with a bounded result.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/BaseCatalog.h"
#include "foundation/CatalogArguments.h"
#include "foundation/CatalogParser.h"
#include "foundation/CatalogUtil.h"
#include "foundation/ResourceCatalog.h"
#include "fuzz/fuzz_check.h"

namespace {

using namespace kel::CatalogUtil;
using Entry = std::tuple<std::wstring, std::wstring, std::wstring>;

// Two scratch files per process: the input as it is, and with the mark in front.
std::string g_bare;
std::string g_marked;

void RemoveScratch() {
    for (const std::string* path : {&g_bare, &g_marked}) {
        if (!path->empty()) {
            unlink(path->c_str());
        }
    }
}

std::string MakeScratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string path =
        std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/fuzz_catalog-XXXXXX";
    const int fd = mkstemp(path.data());
    CHECK(fd >= 0);
    close(fd);
    return path;
}

void WriteScratch(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    CHECK(fd >= 0);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
    close(fd);
}

std::wstring Wide(const std::string& path) {
    return std::wstring(path.begin(), path.end());
}

class Recorder : public BaseCatalog {
  public:
    void onCatalogRecord(const std::wstring& section, const std::wstring& key,
                         const std::wstring& value) override {
        entries.emplace_back(section, key, value);
    }
    std::vector<Entry> entries;
};

bool Blank(wchar_t c) {
    return c == L' ' || c == L'\t';
}

std::vector<Entry> Parse(const std::string& path, FileEncoding encoding, bool& ok) {
    Recorder recorder;
    CatalogParser parser(recorder);
    ok = parser.loadCatalogFile(Wide(path).c_str(), encoding);
    return recorder.entries;
}

void FuzzParser(const std::string& bytes) {
    if (g_bare.empty()) {
        g_bare = MakeScratch();
        g_marked = MakeScratch();
        std::atexit(RemoveScratch);
    }
    WriteScratch(g_bare, bytes);
    WriteScratch(g_marked, "\xEF\xBB\xBF" + bytes);

    bool bareOk = false;
    const std::vector<Entry> bare = Parse(g_bare, kFileEncodingNoMark, bareOk);
    CHECK(bareOk);
    for (const auto& [section, key, value] : bare) {
        CHECK(!section.empty() && !key.empty());
        CHECK(!Blank(section.front()) && !Blank(section.back()));
        CHECK(!Blank(key.front()) && !Blank(key.back()));
        CHECK(key.find(L'=') == std::wstring::npos);
        CHECK(key.find(L'\n') == std::wstring::npos && section.find(L'\n') == std::wstring::npos);
    }

    bool markedOk = false;
    const std::vector<Entry> marked = Parse(g_marked, kFileEncodingUtf8WithMark, markedOk);
    CHECK(markedOk);
    CHECK(marked == bare);

    // Mark expected but the first non-empty line lacks it: nothing is taken.
    const size_t firstByte = bytes.find_first_not_of('\n');
    if (firstByte != std::string::npos && bytes.compare(firstByte, 3, "\xEF\xBB\xBF") != 0) {
        bool ok = true;
        CHECK(Parse(g_bare, kFileEncodingUtf8WithMark, ok).empty());
        CHECK(!ok);
    }

    // The catalog keeps the last Value of every numeric section.
    std::map<unsigned, std::wstring> expected;
    for (const auto& [section, key, value] : bare) {
        unsigned id = 0;
        if (key == L"Value" && convertStringToNumber(section, id)) {
            expected[id] = value;
        }
    }
    ResourceCatalog catalog;
    CHECK(catalog.load(Wide(g_marked).c_str(), L"en-us"));
    CHECK(catalog.getSize() == expected.size());
    size_t index = 0;
    for (const auto& [id, text] : expected) {
        unsigned at = 0;
        CHECK(catalog.getAt(index++, at) && at == id);
        std::wstring got;
        CHECK(catalog.getString(id, got) && got == text);
    }
}

// Typed arguments drawn from the input: a type byte, then the value's bytes.
struct Typed {
    uint8_t type;
    uint64_t raw;
    std::wstring text;
};

template <class T>
void AddAndCheck(Arguments& args, std::vector<Typed>& added, uint8_t type, uint64_t raw) {
    const T value = static_cast<T>(raw);
    args << value;
    added.push_back({type, static_cast<uint64_t>(value), {}});
}

std::vector<Typed> AddTyped(Arguments& args, const uint8_t* data, size_t size) {
    std::vector<Typed> added;
    size_t at = 0;
    while (at < size && added.size() < 16) {
        const uint8_t type = data[at++] % 10;
        uint64_t raw = 0;
        for (int k = 0; k < 8 && at < size; ++k) {
            raw |= static_cast<uint64_t>(data[at++]) << (8 * k);
        }
        switch (type) {
            case 0:
                AddAndCheck<uint16_t>(args, added, 0, raw);
                break;
            case 1:
                AddAndCheck<uint32_t>(args, added, 1, raw);
                break;
            case 2:
                AddAndCheck<uint64_t>(args, added, 2, raw);
                break;
            case 4:
                AddAndCheck<uint8_t>(args, added, 4, raw);
                break;
            case 5:
                AddAndCheck<int8_t>(args, added, 5, raw);
                break;
            case 6:
                AddAndCheck<int16_t>(args, added, 6, raw);
                break;
            case 7:
                AddAndCheck<int32_t>(args, added, 7, raw);
                break;
            case 8:
                AddAndCheck<int64_t>(args, added, 8, raw);
                break;
            default: {
                // Text: a length from the value, characters from the input.
                std::wstring text;
                const size_t n = std::min<size_t>(raw % 24, size - at);
                for (size_t k = 0; k < n; ++k) {
                    text += static_cast<wchar_t>(data[at++]);
                }
                args << text;
                added.push_back({3, 0, text});
            }
        }
    }
    return added;
}

bool IsSignedType(uint8_t type) {
    return type == 5 || type == 6 || type == 7 || type == 8;
}

// The typed arguments read back as added, and format as their values.
void CheckTyped(const Arguments& args, const std::vector<Typed>& added) {
    CHECK(args.getCount() == added.size());
    for (size_t i = 0; i < added.size(); ++i) {
        const Typed& t = added[i];
        std::wstring text;
        CHECK(args.toString(i, text, kArgFormatDefault));
        std::wstring formatted = L"<{" + std::to_wstring(i) + L"}>";
        CHECK(args.formatString(formatted));
        if (t.type == 3) {
            std::wstring back;
            CHECK(args.getArgumentAt(i, back) && back == t.text);
            CHECK(text == t.text);
            // Inserted text is never expanded again: one "{" allows one substitution.
            CHECK(formatted == L"<" + t.text + L">");
            continue;
        }
        CHECK(formatted == L"<" + text + L">");
        if (IsSignedType(t.type)) {
            CHECK(text == std::to_wstring(static_cast<long long>(t.raw)));
        } else {
            CHECK(text == std::to_wstring(static_cast<unsigned long long>(t.raw)));
        }
        std::wstring hex;
        CHECK(args.toString(i, hex, kArgFormatHex));
        const bool wide = t.type == 2 || t.type == 8;
        CHECK(hex.size() == (wide ? 18u : 10u) && hex.compare(0, 2, L"0x") == 0);
        const unsigned long long parsed = std::wcstoull(hex.c_str() + 2, nullptr, 16);
        CHECK(parsed == (wide ? t.raw : static_cast<uint32_t>(t.raw)));
    }
}

// Formatting terminates, keeps texts without "{", and each substitution
// consumes one of the text's own "{".
void CheckFormat(const Arguments& args, const std::wstring& text) {
    std::wstring out = text;
    CHECK(args.formatString(out) == !text.empty());
    if (text.find(L'{') == std::wstring::npos) {
        CHECK(out == text);
    }
    const size_t braces = static_cast<size_t>(std::count(text.begin(), text.end(), L'{'));
    size_t longest = 32;
    for (size_t i = 0; i < args.getCount(); ++i) {
        std::wstring s;
        args.toString(i, s);
        longest = std::max(longest, s.size());
    }
    CHECK(out.size() <= text.size() + braces * longest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16 * 1024) {
        return 0;
    }
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    FuzzParser(bytes);

    // The first bytes (up to a NUL, at most 64) as a text to format, each byte
    // one character so braces, digits and ":" come easily.
    const size_t textEnd = std::min({bytes.find('\0'), size_t{64}, size});
    std::wstring text;
    for (size_t i = 0; i < textEnd; ++i) {
        text += static_cast<wchar_t>(data[i]);
    }
    const size_t rest = std::min(size, textEnd + 1);

    const Arguments raw(data + rest, size - rest);
    for (size_t i = 0; i < raw.getCount() + 1; ++i) {
        std::wstring s = L"x";
        if (!raw.toString(i, s)) {
            CHECK(s.empty());
        }
    }
    CheckFormat(raw, text);

    Arguments typed;
    const std::vector<Typed> added = AddTyped(typed, data + rest, size - rest);
    CheckTyped(typed, added);
    CheckFormat(typed, text);
    return 0;
}

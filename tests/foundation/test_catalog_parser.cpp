// The catalog file reader over real files, and the catalog's text helpers.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/BaseCatalog.h"
#include "foundation/CatalogParser.h"
#include "foundation/CatalogUtil.h"
#include "tests/foundation/catalog_test_util.h"
#include "tests/setup/log_records.h"
#include "tests/support/log_sandbox.h"

namespace {

using namespace kel::CatalogUtil;
using tarvo::test::Wide;
using Entry = std::tuple<std::wstring, std::wstring, std::wstring>;

// Records what the parser delivers, in order.
class Recorder : public BaseCatalog {
  public:
    // Each call appends one entry, so repeated keys and file order are kept exactly as delivered.
    void onCatalogRecord(const std::wstring& section, const std::wstring& key,
                         const std::wstring& value) override {
        entries.emplace_back(section, key, value);
    }
    std::vector<Entry> entries;
};

class CatalogParserTest : public ::testing::Test {
  protected:
    // Log capture at level 5 is attached before each test, so the parser's level 2 and level 4
    // lines can be checked.
    void SetUp() override { ASSERT_TRUE(m_log.AttachAtLevel(5)); }

    // Writes the raw bytes into the sandbox folder and returns the path as a wide string, the form
    // loadCatalogFile takes. The default name is reused, so each call replaces the file written
    // before it.
    std::wstring Write(const std::string& bytes, const std::string& name = "c_EN.txt") {
        const std::string path = m_log.env().dir() + "/" + name;
        tarvo::test::WriteFile(path, bytes);
        return Wide(path);
    }

    tarvo::test::LogSandbox m_log;
};

struct ParseCase {
    const char* name;
    std::string bytes;  // the whole file
    std::vector<Entry> expected;
};

// Prefixed to every case, because kFileEncodingUtf8WithMark refuses files without it.
const std::string kMark = tarvo::test::kUtf8Mark;

// Only \t, \r and \n are unescaped. Keys, values and section names are trimmed, and an empty
// section name closes the section. A semicolon starts a comment only at the first byte of a line.
// A CR before the line feed stays in the text, so a header line ending in CR is no section and the
// entries after it are dropped.
TEST_F(CatalogParserTest, DeliversEntriesAsTheFormatReadsThem) {
    const ParseCase cases[] = {
        {"escapes and trimming",
         kMark + "[0042]\n  Value = Hello\\nWorld \t\n",
         {{L"0042", L"Value", L"Hello\nWorld"}}},
        {"all three escapes, no others",
         kMark + "[s]\nk=a\\tb\\rc\\nd\\x\\\\\n",
         {{L"s", L"k", L"a\tb\rc\nd\\x\\\\"}}},
        {"section names are trimmed; empty brackets close the section",
         kMark + "[ s 1 ]\nk=v\n[]\nk=lost\n[ \t]\nk=lost\n[t]\nk=w\n",
         {{L"s 1", L"k", L"v"}, {L"t", L"k", L"w"}}},
        {"entries before a section, empty keys and lines without = are ignored",
         kMark + "k=early\n[s]\n=x\n  = y\njust text\nk=\nk2 =  \nk3=a=b\n",
         {{L"s", L"k", L""}, {L"s", L"k2", L""}, {L"s", L"k3", L"a=b"}}},
        {"comments start at the first byte only",
         kMark + ";[x]\n[s]\n;k=v\n  ;k=v\n",
         {{L"s", L";k", L"v"}}},
        {"the mark's line is read after the mark; empty lines before it are skipped",
         "\n\n" + kMark + "[s]\n\n\nk=v",
         {{L"s", L"k", L"v"}}},
        {"CR LF line ends leave every section unclosed", kMark + "[1]\r\nValue=x\r\n", {}},
        {"a CR inside the value stays", kMark + "[s]\nk=x\r\n", {{L"s", L"k", L"x\r"}}},
        {"later entries of one key are delivered again, in file order",
         kMark + "[1]\nValue=a\n[2]\nValue=b\n[1]\nValue=c\n",
         {{L"1", L"Value", L"a"}, {L"2", L"Value", L"b"}, {L"1", L"Value", L"c"}}},
        {"UTF-8 up to six bytes",
         kMark + "[s]\nk=\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\xF8\x88\x80\x80\x80"
                 "\xFC\x84\x80\x80\x80\x80\n",
         {{L"s", L"k",
           std::wstring{L'\u00e9', L'\u65e5', static_cast<wchar_t>(0x1F600),
                        static_cast<wchar_t>(0x200000), static_cast<wchar_t>(0x4000000)}}}},
        {"a line is cut at its first invalid byte",
         kMark + "[s]\na=x\x80y\nb=x\xC3\nc=x\xC0\x80y\nd=\xE0\x80\xAFz\ne=x\xFFy\nf=x\xE6\x97z\n",
         {{L"s", L"a", L"x"},
          {L"s", L"b", L"x"},
          {L"s", L"c", L"x"},
          {L"s", L"d", L""},
          {L"s", L"e", L"x"},
          {L"s", L"f", L"x"}}},
        {"a section line cut before its ] is no section",
         kMark + "[s]\n[t\x80]\nk=v\n",
         {{L"s", L"k", L"v"}}},
    };
    // Every case writes the same file name, so each load reads the file its own case just wrote.
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        CatalogParser parser(recorder);
        EXPECT_TRUE(parser.loadCatalogFile(Write(c.bytes).c_str(), kFileEncodingUtf8WithMark));
        EXPECT_EQ(recorder.entries, c.expected);
    }
}

// Loading a second file through the same parser starts without a section. k=2 before [t] is
// dropped even though [s] was still open at the end of a.txt.
TEST_F(CatalogParserTest, EveryFileStartsWithoutASection) {
    Recorder recorder;
    CatalogParser parser(recorder);
    ASSERT_TRUE(parser.loadCatalogFile(Write(kMark + "[s]\nk=1\n", "a.txt").c_str(),
                                       kFileEncodingUtf8WithMark));
    ASSERT_TRUE(parser.loadCatalogFile(Write(kMark + "k=2\n[t]\nk=3\n", "b.txt").c_str(),
                                       kFileEncodingUtf8WithMark));
    EXPECT_EQ(recorder.entries, (std::vector<Entry>{{L"s", L"k", L"1"}, {L"t", L"k", L"3"}}));
}

// Each refusal returns false and delivers nothing. Only the format errors have a level 2 line to
// check; the missing file, the folder and the empty path are checked for the false result alone.
TEST_F(CatalogParserTest, RefusesWhatIsNoCatalog) {
    const std::string dir = m_log.env().dir();
    struct Refusal {
        const char* name;
        std::wstring path;
        int encoding;
        std::string logged;  // level 2 line, empty for none
    };
    const Refusal cases[] = {
        {"no mark", Write("[1]\nValue=x\n", "nomark.txt"), 1,
         "Error, invalid UTF-8 catalog file: " + dir + "/nomark.txt."},
        {"first line shorter than the mark", Write("\xEF\xBB\n[1]\nValue=x\n", "short.txt"), 1,
         "Error, invalid UTF-8 catalog file: " + dir + "/short.txt."},
        {"unknown encoding", Write(kMark + "[1]\nValue=x\n", "enc.txt"), 2,
         "Error, unsupported file-encoding for catalog file: " + dir + "/enc.txt."},
        {"missing file", Wide(dir + "/absent.txt"), 1, ""},
        {"a folder", Wide(dir), 1, ""},
        {"empty path", L"", 1, ""},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        CatalogParser parser(recorder);
        // The int is cast to FileEncoding so that 2 can stand for an encoding the parser does not
        // support.
        EXPECT_FALSE(parser.loadCatalogFile(c.path.c_str(), static_cast<FileEncoding>(c.encoding)));
        EXPECT_TRUE(recorder.entries.empty());
        if (!c.logged.empty()) {
            EXPECT_TRUE(tarvo::test::HasRecord(m_log.Contents(), 2, "kel::CatalogUtil", c.logged))
                << m_log.Contents();
        }
    }
    Recorder recorder;
    // A null path fails, and no refused load so far has written a Loaded line.
    EXPECT_FALSE(CatalogParser(recorder).loadCatalogFile(nullptr, kFileEncodingUtf8WithMark));
    EXPECT_EQ(tarvo::test::CountRecords(m_log.Contents(), "kel::CatalogUtil", "Loaded"), 0);

    // Without a mark expected, the same mark-less file is read and its end logged.
    const std::wstring plain = Write("[1]\nValue=x\n", "plain.txt");
    // kFileEncodingNoMark reads from the first byte, so the same mark-less [1] header that was
    // refused above now opens a section.
    EXPECT_TRUE(CatalogParser(recorder).loadCatalogFile(plain.c_str(), kFileEncodingNoMark));
    EXPECT_EQ(recorder.entries, (std::vector<Entry>{{L"1", L"Value", L"x"}}));
    EXPECT_TRUE(tarvo::test::HasRecord(m_log.Contents(), 4, "kel::CatalogUtil",
                                       "Loaded catalog file: " + dir + "/plain.txt."));
}

// The folder name holds non-ASCII characters while the process locale is C. The parser must
// therefore turn the wide path into UTF-8 without relying on the locale.
TEST_F(CatalogParserTest, PathsAreUtf8WhateverTheLocale) {
    const std::wstring path = Wide(m_log.env().dir()) + L"/Donn\u00e9es \u65e5/c_EN.txt";
    tarvo::test::WriteCatalog(path, "[1]\nValue=x\n");
    ASSERT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
    Recorder recorder;
    EXPECT_TRUE(CatalogParser(recorder).loadCatalogFile(path.c_str(), kFileEncodingUtf8WithMark));
    EXPECT_EQ(recorder.entries.size(), 1u);
}

// Only ASCII digits are accepted, with any number of leading zeros, and the value must fit in 32
// bits without wrapping. On failure the output keeps its old value, 777 here.
TEST(CatalogUtilTest, MessageIdsAreDigitsThatFit32Bits) {
    const struct {
        const wchar_t* text;
        bool ok;
        unsigned value;
    } cases[] = {
        {L"0", true, 0},
        {L"0042", true, 42},
        {L"4294967295", true, 4294967295u},
        {L"00000000004294967295", true, 4294967295u},
        {L"4294967296", false, 0},
        {L"4294967297", false, 0},  // would wrap to 1
        {L"99999999999999999999999", false, 0},
        {L"", false, 0},
        {L"4 2", false, 0},
        {L" 42", false, 0},
        {L"42\t", false, 0},
        {L"-1", false, 0},
        {L"+1", false, 0},
        {L"abc", false, 0},
        {L"\uff14\uff12", false, 0},  // full-width digits are not digits here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        unsigned n = 777;
        EXPECT_EQ(convertStringToNumber(c.text, n), c.ok);
        EXPECT_EQ(n, c.ok ? c.value : 777u);
    }
}

TEST(CatalogUtilTest, TrimAndReplace) {
    std::wstring t = L" \t a b\r \t";
    trimWhitespacesAtBeginAndEnd(t);
    // Trimming removes spaces and tabs only, so the CR before the final space and tab survives.
    EXPECT_EQ(t, L"a b\r");
    t = L" \t ";
    trimWhitespacesAtBeginAndEnd(t);
    EXPECT_EQ(t, L"");

    // The search goes on after the inserted text: no endless growth.
    t = L"aXa";
    findAndReplace(t, L"a", L"aa");
    EXPECT_EQ(t, L"aaXaa");
    t = L"{0}{0}";
    findAndReplace(t, L"{0}", L"<{0}>");
    EXPECT_EQ(t, L"<{0}><{0}>");
    t = L"abc";
    // An empty search text changes nothing; it does not match at every position.
    findAndReplace(t, L"", L"x");
    EXPECT_EQ(t, L"abc");
}

// W2Astring and A2Wstring go through the process locale and yield empty text if any character
// cannot be converted. ToUtf8 does not use the locale.
TEST(CatalogUtilTest, LocaleConversions) {
    ASSERT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
    EXPECT_EQ(W2Astring(L"plain"), "plain");
    EXPECT_EQ(A2Wstring("plain"), L"plain");
    EXPECT_EQ(W2Astring(nullptr), "");
    EXPECT_EQ(A2Wstring(nullptr), L"");
    // The C locale has no form for these: the conversion fails as a whole.
    EXPECT_EQ(W2Astring(L"caf\u00e9"), "");
    EXPECT_EQ(A2Wstring("caf\xC3\xA9"), L"");

    // Switched to a UTF-8 locale for the round trip, then set back to C so later tests still find
    // the C locale they assert.
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    EXPECT_EQ(W2Astring(L"caf\u00e9"), "caf\xC3\xA9");
    EXPECT_EQ(A2Wstring("caf\xC3\xA9"), L"caf\u00e9");
    // A truncated UTF-8 sequence fails the whole conversion.
    EXPECT_EQ(A2Wstring("bad\xC3"), L"");
    std::setlocale(LC_ALL, "C");

    // The locale-free form for paths and logs.
    EXPECT_EQ(ToUtf8(L"caf\u00e9 \U0001F600"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
    // A surrogate value and a value past the Unicode range each become the same three-byte
    // replacement sequence; the valid character before them is kept.
    EXPECT_EQ(
        ToUtf8(std::wstring{L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000)}),
        "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace

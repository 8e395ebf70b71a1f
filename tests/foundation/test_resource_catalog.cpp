// The message catalog over real files: ids, language and branding overlays,
// lookups, and the failures that leave it empty.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ResourceCatalog.h"
#include "tests/foundation/catalog_test_util.h"
#include "tests/foundation/mutex_seam.h"
#include "tests/setup/log_records.h"
#include "tests/support/log_sandbox.h"

namespace {

using namespace kel::CatalogUtil;
using tarvo::test::Wide;
using tarvo::test::WriteCatalog;
using Texts = std::map<unsigned, std::wstring>;

// Log records are matched by this module name, so records from other modules never count towards
// the checks below.
constexpr const char* kModule = "kel::CatalogUtil";

// Everything the catalog holds, read through getAt and getString.
Texts Contents(ResourceCatalog& catalog) {
    // Walks indices 0 to getSize() - 1, turns each into an id with getAt and reads that id's text,
    // so the map holds the whole catalog and compares without regard to the catalog's order.
    Texts texts;
    for (size_t i = 0; i < catalog.getSize(); ++i) {
        unsigned id = 0;
        EXPECT_TRUE(catalog.getAt(i, id));
        std::wstring text;
        EXPECT_TRUE(catalog.getString(id, text));
        texts[id] = text;
    }
    unsigned id = 0;
    // One index past the end must fail: a catalog of three entries rejects index 3.
    EXPECT_FALSE(catalog.getAt(catalog.getSize(), id));
    return texts;
}

// Each test writes its catalog files into the log sandbox's folder and reads the captured log
// through Log().
class ResourceCatalogTest : public ::testing::Test {
  protected:
    // The overlay test looks for level-5 records of missing language files, so the log is captured
    // at level 5.
    void SetUp() override { ASSERT_TRUE(m_log.AttachAtLevel(5)); }

    std::string Dir() const { return m_log.env().dir(); }
    std::string Log() const { return m_log.Contents(); }

    tarvo::test::LogSandbox m_log;
};

// One catalog file's text and every id and text the catalog must hold after loading only that
// file.
struct IdCase {
    const char* name;
    std::string body;
    Texts expected;
};

TEST_F(ResourceCatalogTest, KeepsValueEntriesOfNumericSections) {
    // Ids are read as unsigned 32-bit numbers: 4294967297 would be 1 after wrapping and 4294967296
    // would be 0, but both are dropped, so id 1 keeps "one".
    const IdCase cases[] = {
        {"leading zeros", "[0042]\nValue = Hello\\nWorld\n", {{42, L"Hello\nWorld"}}},
        {"sections that are no id",
         "[4 2]\nValue=a\n[abc]\nValue=b\n[]\nValue=c\n[-1]\nValue=d\n",
         {}},
        {"only the key Value, in that case",
         "[7]\nvalue=a\nVALUE=b\nValue=c\nText=d\n",
         {{7, L"c"}}},
        {"later entries replace earlier ones",
         "[1]\nValue=a\n[2]\nValue=b\n[01]\nValue=c\n",
         {{1, L"c"}, {2, L"b"}}},
        {"an empty value is a text", "[5]\nValue=\n", {{5, L""}}},
        {"the largest id", "[4294967295]\nValue=max\n", {{4294967295u, L"max"}}},
        {"ids beyond 32 bits do not wrap onto small ones",
         "[1]\nValue=one\n[4294967297]\nValue=wrapped\n[4294967296]\nValue=zero\n",
         {{1, L"one"}}},
        {"entries before the first section", "Value=x\n[3]\nValue=y\n", {{3, L"y"}}},
    };
    // Numbers the file names so each case reads its own file, never one left by an earlier case.
    int n = 0;
    for (const IdCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = Wide(Dir() + "/ids" + std::to_string(n++) + "_EN.txt");
        WriteCatalog(path, c.body);
        ResourceCatalog catalog;
        // loadFile is called directly with no language, so the result is exactly this one file's
        // entries.
        EXPECT_TRUE(catalog.loadFile(path.c_str(), L""));
        EXPECT_EQ(Contents(catalog), c.expected);
    }
}

// getAt indexes ids in ascending order, whatever the file's order: sections 30, 2, 10 come back as
// 2, 10, 30.
TEST_F(ResourceCatalogTest, AscendingOrderAndPurge) {
    const std::wstring path = Wide(Dir() + "/r_EN.txt");
    WriteCatalog(path, "[30]\nValue=c\n[2]\nValue=a\n[10]\nValue=b\n");
    ResourceCatalog catalog;
    ASSERT_TRUE(catalog.load(path.c_str(), L"en-us"));
    std::vector<unsigned> ids;
    for (size_t i = 0; i < catalog.getSize(); ++i) {
        unsigned id = 0;
        ASSERT_TRUE(catalog.getAt(i, id));
        ids.push_back(id);
    }
    EXPECT_EQ(ids, (std::vector<unsigned>{2, 10, 30}));

    // A second load adds and replaces; only purge removes.
    const std::wstring more = Wide(Dir() + "/more_EN.txt");
    // Replaces id 10 and adds 40; ids 2 and 30 from the first load must survive.
    WriteCatalog(more, "[10]\nValue=B\n[40]\nValue=d\n");
    ASSERT_TRUE(catalog.load(more.c_str(), L"en-us"));
    EXPECT_EQ(Contents(catalog), (Texts{{2, L"a"}, {10, L"B"}, {30, L"c"}, {40, L"d"}}));
    catalog.purge();
    EXPECT_EQ(catalog.getSize(), 0u);
    // A purged id gives the same placeholder text as one never loaded.
    EXPECT_EQ(catalog.getString(2), L"<<2: UNKNOWN RESOURCE ID>>");
}

// Language codes are upper-cased in the file names, as in ORVELResource_DE.txt.
struct OverlayCase {
    const wchar_t* language;
    Texts expected;
    std::vector<const char*> missing;  // codes tried and not found, in order
};

TEST_F(ResourceCatalogTest, LanguageFilesOverlayTheBase) {
    // Traces: "zh-tw" has no ZH-TW file, logs it and falls back to ZH; "fr-ca" tries FR-CA and
    // then FR, finds neither and keeps the base; "en-us" and "" log nothing, while "en-gb" logs
    // EN-GB.
    const OverlayCase cases[] = {
        {L"de", {{1, L"Tarvo"}, {2, L"OK de"}, {3, L"Cancel"}}, {}},
        {L"DE", {{1, L"Tarvo"}, {2, L"OK de"}, {3, L"Cancel"}}, {}},
        {L"zh-cn", {{1, L"Tarvo"}, {2, L"OK zh-cn"}, {3, L"Cancel"}}, {}},
        {L"zh-tw", {{1, L"Tarvo"}, {2, L"OK zh"}, {3, L"Cancel zh"}}, {"ZH-TW"}},
        {L"pt-br", {{1, L"Tarvo"}, {2, L"OK pt"}, {3, L"Cancel"}}, {"PT-BR"}},
        {L"fr", {{1, L"Tarvo"}, {2, L"OK"}, {3, L"Cancel"}}, {"FR"}},
        {L"fr-ca", {{1, L"Tarvo"}, {2, L"OK"}, {3, L"Cancel"}}, {"FR-CA", "FR"}},
        {L"en-us", {{1, L"Tarvo"}, {2, L"OK"}, {3, L"Cancel"}}, {}},
        {L"En-Us", {{1, L"Tarvo"}, {2, L"OK"}, {3, L"Cancel"}}, {}},
        {L"en-gb", {{1, L"Tarvo"}, {2, L"OK"}, {3, L"Cancel"}}, {"EN-GB"}},
        {L"", {{1, L"Tarvo"}, {2, L"OK"}, {3, L"Cancel"}}, {}},
    };
    int n = 0;
    for (const OverlayCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.language)));
        // A separate folder per case: the log builds up across cases, and counting records by this
        // folder's prefix keeps each case's missing-file count its own.
        const std::string dir = Dir() + "/overlay" + std::to_string(n++);
        const std::wstring base = Wide(dir + "/ORVELResource_EN.txt");
        // The base name holds "_EN", which the load replaces with "_" and the language code to
        // find each overlay.
        WriteCatalog(base, "[1]\nValue=Tarvo\n[2]\nValue=OK\n[3]\nValue=Cancel\n");
        WriteCatalog(Wide(dir + "/ORVELResource_DE.txt"), "[2]\nValue=OK de\n");
        WriteCatalog(Wide(dir + "/ORVELResource_ZH-CN.txt"), "[2]\nValue=OK zh-cn\n");
        WriteCatalog(Wide(dir + "/ORVELResource_ZH.txt"),
                     "[2]\nValue=OK zh\n[3]\nValue=Cancel zh\n");
        WriteCatalog(Wide(dir + "/ORVELResource_PT.txt"), "[2]\nValue=OK pt\n");

        ResourceCatalog catalog;
        EXPECT_TRUE(catalog.load(base.c_str(), c.language));
        EXPECT_EQ(Contents(catalog), c.expected);
        const std::string log = Log();
        EXPECT_EQ(tarvo::test::CountRecords(log, kModule, "Error loading catalog file: " + dir),
                  static_cast<int>(c.missing.size()));
        for (const char* code : c.missing) {
            EXPECT_TRUE(tarvo::test::HasRecord(
                log, 5, kModule,
                "Error loading catalog file: " + dir + "/ORVELResource_" + code + ".txt"))
                << code;
        }
    }
}

TEST_F(ResourceCatalogTest, OnlyTheFileNameChoosesTheLanguage) {
    // The folder's "_EN" must not be taken for the file's: German comes from
    // beside the base file, not from a look-alike folder.
    const std::string home = Dir() + "/x_ENV";
    const std::wstring base = Wide(home + "/ORVELResource_EN.txt");
    WriteCatalog(base, "[1]\nValue=base\n");
    WriteCatalog(Wide(home + "/ORVELResource_DE.txt"), "[1]\nValue=right\n");
    // If the replacement hit the "_EN" of the folder "x_ENV", German would come from x_DEV and
    // read "wrong".
    WriteCatalog(Wide(Dir() + "/x_DEV/ORVELResource_EN.txt"), "[1]\nValue=wrong\n");
    ResourceCatalog catalog;
    ASSERT_TRUE(catalog.load(base.c_str(), L"de"));
    EXPECT_EQ(catalog.getString(1), L"right");

    // A file name without "_EN" has no language files, whatever its folder.
    const std::wstring plain = Wide(home + "/messages.txt");
    WriteCatalog(plain, "[1]\nValue=plain\n");
    WriteCatalog(Wide(Dir() + "/x_DEV/messages.txt"), "[1]\nValue=wrong\n");
    ResourceCatalog other;
    ASSERT_TRUE(other.load(plain.c_str(), L"de"));
    EXPECT_EQ(other.getString(1), L"plain");
}

TEST_F(ResourceCatalogTest, BrandingFileOverlaysWithItsOwnLanguageFile) {
    const std::wstring base = Wide(Dir() + "/ORVELResource_EN.txt");
    WriteCatalog(base, "[1]\nValue=Tarvo\n[2]\nValue=OK\n[3]\nValue=Cancel\n");
    WriteCatalog(Wide(Dir() + "/ORVELResource_DE.txt"), "[3]\nValue=Abbrechen\n");
    const std::wstring brand = Wide(Dir() + "/Brand_EN.txt");
    WriteCatalog(brand, "[1]\nValue=Acme Launcher\n[2]\nValue=Fine\n");
    WriteCatalog(Wide(Dir() + "/Brand_DE.txt"), "[2]\nValue=Gut\n");

    ResourceCatalog catalog;
    EXPECT_EQ(catalog.getBrandingFilePath(), L"");
    // An empty or null path after a valid one leaves the first path in place.
    catalog.setBrandingFilePath(brand.c_str());
    catalog.setBrandingFilePath(L"");
    catalog.setBrandingFilePath(nullptr);
    EXPECT_EQ(catalog.getBrandingFilePath(), brand);
    ASSERT_TRUE(catalog.load(base.c_str(), L"de"));
    // Id 2 shows the order: the brand's German "Gut" beats the brand's "Fine" and the base's "OK".
    // Id 3 comes from the base's German file, and id 1 from the brand's base file.
    EXPECT_EQ(Contents(catalog), (Texts{{1, L"Acme Launcher"}, {2, L"Gut"}, {3, L"Abbrechen"}}));

    // A missing branding file is logged and the base still counts.
    ResourceCatalog unbranded;
    const std::string missing = Dir() + "/Gone_EN.txt";
    unbranded.setBrandingFilePath(Wide(missing).c_str());
    EXPECT_TRUE(unbranded.load(base.c_str(), L"de"));
    EXPECT_EQ(unbranded.getString(3), L"Abbrechen");
    // A missing branding file is logged at level 1, yet the load still succeeds.
    EXPECT_TRUE(tarvo::test::HasRecord(Log(), 1, kModule,
                                       "Error loading resource catalog file " + missing));
}

TEST_F(ResourceCatalogTest, WithoutABaseFileEveryLookupIsTheUnknownIdText) {
    const std::string missing = Dir() + "/ORVELResource_EN.txt";
    WriteCatalog(Wide(Dir() + "/ORVELResource_DE.txt"), "[704]\nValue=nicht\n");
    ResourceCatalog catalog;
    EXPECT_FALSE(catalog.load(Wide(missing).c_str(), L"de"));
    EXPECT_TRUE(tarvo::test::HasRecord(Log(), 1, kModule,
                                       "Error loading resource catalog file " + missing));
    EXPECT_EQ(catalog.getSize(), 0u);  // the language file is not read on its own

    EXPECT_EQ(catalog.getString(704), L"<<704: UNKNOWN RESOURCE ID>>");
    EXPECT_EQ(catalog.getString(4294967295u), L"<<4294967295: UNKNOWN RESOURCE ID>>");
    // The lookup with arguments falls back to the same unknown-id text as the plain lookup.
    ResourceStringArguments args{708, {}};
    args.arguments << L"gw.example";
    EXPECT_EQ(catalog.getString(args), L"<<708: UNKNOWN RESOURCE ID>>");
    // Failing lookups leave the caller's string as it was.
    std::wstring text = L"untouched";
    EXPECT_FALSE(catalog.getString(704, text));
    EXPECT_FALSE(catalog.getString(args, text));
    EXPECT_EQ(text, L"untouched");

    // Empty or null paths fail without touching the catalog.
    EXPECT_FALSE(catalog.load(L"", L"de"));
    EXPECT_FALSE(catalog.load(nullptr, nullptr));
    EXPECT_FALSE(catalog.loadFile(nullptr, L"de"));
}

TEST_F(ResourceCatalogTest, LookupsWithArgumentsFormatTheText) {
    const std::wstring base = Wide(Dir() + "/ORVELResource_EN.txt");
    WriteCatalog(base,
                 "[708]\nValue=The certificate of \"{0}\" is not trusted.\n"
                 "[9]\nValue={0} of {1}, code {2:h}\n");
    ResourceCatalog catalog;
    ASSERT_TRUE(catalog.load(base.c_str(), L"en"));

    ResourceStringArguments host{708, {}};
    host.arguments << L"gw.example";
    EXPECT_EQ(catalog.getString(host), L"The certificate of \"gw.example\" is not trusted.");
    // A host that looks like a placeholder is inserted once and left alone.
    ResourceStringArguments odd{708, {}};
    odd.arguments << L"{0}";
    std::wstring text;
    ASSERT_TRUE(catalog.getString(odd, text));
    EXPECT_EQ(text, L"The certificate of \"{0}\" is not trusted.");

    ResourceStringArguments numbers{9, {}};
    // "{2:h}" prints an unsigned value as 0x followed by eight upper-case hex digits, so 0xBEEF
    // becomes 0x0000BEEF.
    numbers.arguments << 3 << 7 << 0xBEEFu;
    EXPECT_EQ(catalog.getString(numbers), L"3 of 7, code 0x0000BEEF");
    // The stored text keeps its placeholders.
    EXPECT_EQ(catalog.getString(9), L"{0} of {1}, code {2:h}");
}

TEST_F(ResourceCatalogTest, AFailedMutexLeavesAnEmptyCatalogWhoseLoadsFail) {
    const std::wstring base = Wide(Dir() + "/ORVELResource_EN.txt");
    WriteCatalog(base, "[1]\nValue=Tarvo\n");
    // Each result code is forced into mutex creation and must log its own exception.
    for (int result : {EINVAL, EAGAIN}) {
        SCOPED_TRACE(result);
        std::unique_ptr<ResourceCatalog> catalog;
        {
            // The forced result holds only while the constructor runs, so the later failures come
            // from the catalog's own state, not from the seam.
            tarvo::test::ScopedMutexInitResult forced(result);
            catalog = std::make_unique<ResourceCatalog>();
        }
        EXPECT_FALSE(catalog->load(base.c_str(), L"de"));
        EXPECT_FALSE(catalog->loadFile(base.c_str(), L"de"));
        EXPECT_EQ(catalog->getSize(), 0u);
        EXPECT_EQ(catalog->getString(1), L"<<1: UNKNOWN RESOURCE ID>>");
        // Even a record handed in directly is dropped when there is no mutex.
        catalog->onCatalogRecord(L"1", L"Value", L"sneaked in");
        EXPECT_EQ(catalog->getSize(), 0u);
    }
    const std::string log = Log();
    // EINVAL is reported as a RangeException, and EAGAIN as an UnsupportedPlatformException with
    // an unknown result code.
    EXPECT_TRUE(tarvo::test::HasRecord(
        log, 1, kModule,
        "Error creating the resource catalog's mutex: RangeException, invalid mutex attributes"));
    EXPECT_TRUE(tarvo::test::HasRecord(
        log, 1, kModule,
        "Error creating the resource catalog's mutex: UnsupportedPlatformException, unknown "
        "result code"));
    // Exactly one record per failed construction, two in all.
    EXPECT_EQ(tarvo::test::CountRecords(log, kModule, "Error creating the resource catalog's"), 2);

    // With a mutex the same file loads.
    ResourceCatalog working;
    EXPECT_TRUE(working.load(base.c_str(), L"de"));
    EXPECT_EQ(working.getString(1), L"Tarvo");
}

TEST_F(ResourceCatalogTest, TheAccessConfigurationWaitsForItsMarker) {
    // The access configuration and its marker are looked up under the sandbox's root, not the real
    // system folders.
    const std::string root = m_log.env().root();
    const std::string ini =
        root + "/Applications/Quenra Secure Access.app/Contents/Plugins/BRKS/access.ini";
    const std::string marker = root + "/Library/LaunchAgents/loadaccessini.dat";
    WriteCatalog(Wide(ini), "[1]\nValue=half written\n");
    std::filesystem::create_directories(root + "/Library/LaunchAgents");

    // The installer finishes the file, then drops the marker: the load sees
    // the finished file.
    std::thread installer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        WriteCatalog(Wide(ini), "[1]\nValue=complete\n");
        tarvo::test::WriteFile(marker, "");
    });
    ResourceCatalog catalog;
    EXPECT_TRUE(catalog.loadFile(Wide(ini).c_str(), L""));
    installer.join();
    EXPECT_EQ(catalog.getString(1), L"complete");
    // The marker came in time, so no timeout may be logged.
    EXPECT_EQ(tarvo::test::CountRecords(Log(), kModule, "Max wait-time reached"), 0);

    // Without a marker the wait gives up, says so, and reads the file anyway.
    ASSERT_EQ(unlink(marker.c_str()), 0);
    WriteCatalog(Wide(ini), "[1]\nValue=anyway\n");
    ResourceCatalog late;
    EXPECT_TRUE(late.loadFile(Wide(ini).c_str(), L""));
    EXPECT_EQ(late.getString(1), L"anyway");
    // The timeout is logged at level 2, and the file is still loaded.
    EXPECT_TRUE(
        tarvo::test::HasRecord(Log(), 2, kModule, "Max wait-time reached, loading the accessIni "));
}

}  // namespace

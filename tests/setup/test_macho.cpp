// The embedded-property-list reader over crafted Mach-O images.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "setup/MacOsSetupClient.h"
#include "tests/setup/macho_builder.h"
#include "tests/support/test_env.h"

namespace {

using tarvo::test::ScopedTestEnv;
using tarvo::test::WriteFile;
namespace mo = tarvo::test::macho;

// The CFBundleVersion of an extracted property list, or "" when absent.
std::string VersionOf(const MPPlist& plist) {
    if (!plist || plist_get_node_type(plist.get()) != PLIST_DICT) {
        return "";
    }
    plist_t node = plist_dict_get_item(plist.get(), "CFBundleVersion");
    char* text = nullptr;
    if (node != nullptr && plist_get_node_type(node) == PLIST_STRING) {
        plist_get_string_val(node, &text);
    }
    std::string version = text != nullptr ? text : "";
    free(text);
    return version;
}

mo::Segment Text(const std::string& plist) {
    return {"__TEXT", {{"__text", std::string(64, '\x90')}, {"__info_plist", plist}}};
}

mo::Segment PageZero() {
    return {"__PAGEZERO", {}};
}

class MachOTest : public ::testing::Test {
  protected:
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = env.dir() + "/" + name;
        WriteFile(path, bytes);
        return path;
    }

    ScopedTestEnv env;
};

TEST_F(MachOTest, ExtractsPlistFromThinImagesOfBothWidths) {
    for (bool is64 : {false, true}) {
        SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
        const std::string path =
            Write("tool", mo::Thin(is64, {PageZero(), Text(mo::InfoPlistXml("22.7.30227"))}));
        MPError error;
        MPPlist plist = MPExtractPlist(path, &error);
        EXPECT_EQ(VersionOf(plist), "22.7.30227");
        EXPECT_EQ(error.code, kMPErrorNone);
    }
}

TEST_F(MachOTest, ParsesBinaryPlist) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "CFBundleVersion", plist_new_string("9.1.18"));
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bin, &length);
    plist_free(dict);
    ASSERT_NE(bin, nullptr);
    const std::string binary(bin, length);
    free(bin);

    const std::string path = Write("tool", mo::Thin(true, {Text(binary)}, 256));
    EXPECT_EQ(VersionOf(MPExtractPlist(path, nullptr)), "9.1.18");
}

TEST_F(MachOTest, SectionReturnsExactBytes) {
    const std::string path = Write("tool", mo::Thin(true, {PageZero(), Text("0123456789")}, 256));
    MPError error;
    auto text = MPMachOSection(path, "__TEXT", "__text", &error);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(std::string(text->begin(), text->end()), std::string(64, '\x90'));
    auto info = MPMachOSection(path, "__TEXT", "__info_plist", &error);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(std::string(info->begin(), info->end()), "0123456789");
}

// Universal files are searched image by image in the order of their records.
TEST_F(MachOTest, UniversalFileFirstImageWithSectionWins) {
    const std::string noPlist = mo::Thin(true, {{"__TEXT", {{"__text", std::string(300, 'x')}}}});
    const std::string first = mo::Thin(false, {Text(mo::InfoPlistXml("1.0"))});
    const std::string second = mo::Thin(true, {Text(mo::InfoPlistXml("2.0"))});

    MPError error;
    EXPECT_EQ(VersionOf(MPExtractPlist(Write("a", mo::Universal({noPlist, second})), &error)),
              "2.0");
    EXPECT_EQ(error.code, kMPErrorNone);
    EXPECT_EQ(VersionOf(MPExtractPlist(Write("b", mo::Universal({first, second})), &error)), "1.0");
    EXPECT_EQ(VersionOf(MPExtractPlist(Write("c", mo::Universal({second, first})), &error)), "2.0");
}

// A broken image earlier in a universal file does not hide a good later one.
TEST_F(MachOTest, UniversalFileSkipsCorruptImage) {
    std::string broken = mo::Thin(true, {Text(mo::InfoPlistXml("1.0"))});
    mo::Put32(broken, mo::FirstSectionRecord(true, 1) + 48, 0x7fffffff);  // offset outside
    const std::string good = mo::Thin(true, {Text(mo::InfoPlistXml("2.0"))});
    MPError error;
    EXPECT_EQ(VersionOf(MPExtractPlist(Write("u", mo::Universal({broken, good})), &error)), "2.0");
    EXPECT_EQ(error.code, kMPErrorNone);
}

struct Row {
    const char* name;
    std::string bytes;
    int code;  // expected error code; the result is always nil here
};

std::vector<Row> NilRows() {
    const std::string plist = mo::InfoPlistXml("1.0");
    std::vector<Row> rows;
    rows.push_back({"short file", "abcde", kMPErrorNone});
    rows.push_back({"shorter than a 32-bit header", std::string(20, 'z'), kMPErrorCorrupt});
    {
        std::string b(30, '\0');
        mo::Put32(b, 0, 0xFEEDFACFu);
        rows.push_back({"64-bit magic, 30 bytes", b, kMPErrorCorrupt});
    }
    rows.push_back({"not a Mach-O file",
                    "\x7f"
                    "ELF" +
                        std::string(60, '\1'),
                    kMPErrorNone});
    {
        std::string b = mo::Thin(true, {Text(plist)});
        mo::Put32(b, 0, 0xCFFAEDFEu);  // other byte order
        rows.push_back({"byte-swapped magic", b, kMPErrorNone});
    }
    rows.push_back({"64-bit __TEXT without __info_plist",
                    mo::Thin(true, {{"__TEXT", {{"__text", std::string(300, 'x')}}}}),
                    kMPErrorNone});
    rows.push_back({"section in another segment",
                    mo::Thin(true, {{"__DATA", {{"__info_plist", plist}}}}), kMPErrorNone});
    rows.push_back({"section that does not parse", mo::Thin(true, {Text(std::string(200, '#'))}),
                    kMPErrorNone});
    {
        std::string b = mo::Thin(true, {Text(plist)});
        b.resize(b.size() - 10);  // contents cut off
        rows.push_back({"truncated section contents", b, kMPErrorCorrupt});
    }
    {
        std::string b = mo::Thin(false, {Text(plist)});
        mo::Put32(b, mo::FirstSectionRecord(false, 1) + 36, 0xfffffff0u);  // size
        rows.push_back({"32-bit section size beyond the file", b, kMPErrorCorrupt});
    }
    {
        std::string b = mo::Thin(true, {Text(plist)});
        mo::Put64(b, mo::FirstSectionRecord(true, 1) + 40, ~uint64_t{0});  // size
        rows.push_back({"64-bit section size overflows", b, kMPErrorCorrupt});
    }
    {
        std::string b = mo::Thin(true, {PageZero(), Text(plist)});
        mo::Put32(b, mo::HeaderSize(true) + 4, 0x00ffffff);  // first command's size
        rows.push_back({"command larger than the image", b, kMPErrorCorrupt});
    }
    {
        std::string b = mo::Thin(true, {PageZero(), PageZero()});
        mo::Put32(b, 16, 3);  // one more command than the image holds
        rows.push_back({"command count beyond the commands", b, kMPErrorCorrupt});
    }
    {
        // A zero-sized command is never stepped over: with four billion
        // commands counted the walk must still end at once, without a result.
        std::string b = mo::Thin(true, {PageZero(), Text(plist)});
        mo::Put32(b, 16, 0xffffffffu);
        mo::Put32(b, mo::HeaderSize(true) + 4, 0);
        rows.push_back({"zero-sized command", b, kMPErrorNone});
    }
    // Section records are charged against the bytes after the commands too,
    // so a segment that ends the image leaves nothing to examine them with.
    rows.push_back({"section records with no bytes left",
                    mo::Thin(true, {{"__TEXT", {{"__info_plist", ""}}}}), kMPErrorNone});
    {
        std::string b(8 + 20, '\0');
        mo::PutBig32(b, 0, 0xCAFEBABEu);
        mo::PutBig32(b, 4, 2);  // two records announced, room for one
        rows.push_back({"universal header with too many records", b, kMPErrorCorrupt});
    }
    {
        // The first record points past the end: the search stops there even
        // though the second image would have the section.
        std::string b =
            mo::Universal({mo::Thin(true, {Text(plist)}), mo::Thin(true, {Text(plist)})});
        mo::PutBig32(b, 8 + 8, static_cast<uint32_t>(b.size() - 7));
        rows.push_back({"universal record offset past the end", b, kMPErrorCorrupt});
    }
    {
        // The image starts at 32 and ends 4 bytes into its first command.
        const std::string b = mo::Universal({mo::Thin(true, {Text(plist)})});
        rows.push_back({"universal image cut short", b.substr(0, 32 + 36), kMPErrorCorrupt});
    }
    return rows;
}

TEST_F(MachOTest, NilResultsAndTheirErrors) {
    for (const Row& row : NilRows()) {
        SCOPED_TRACE(row.name);
        const std::string path = Write("image", row.bytes);
        MPError error;
        EXPECT_FALSE(MPExtractPlist(path, &error));
        EXPECT_EQ(error.code, row.code);
        if (row.code == kMPErrorCorrupt) {
            EXPECT_EQ(error.description, "File " + path + " is corrupt.");
            EXPECT_EQ(error.domain, kMPErrorDomain);
            EXPECT_EQ(error.filePath, path);
        }
        EXPECT_FALSE(MPExtractPlist(path, nullptr));  // no error object wanted
    }
}

TEST_F(MachOTest, UnreadableAndEmptyFiles) {
    MPError error;
    const std::string missing = env.dir() + "/missing";
    EXPECT_FALSE(MPExtractPlist(missing, &error));
    EXPECT_EQ(error.code, kMPErrorCannotOpen);
    EXPECT_EQ(error.posixError, ENOENT);
    EXPECT_EQ(error.description,
              "File " + missing + " could not be opened. No such file or directory.");
    EXPECT_EQ(error.filePath, missing);

    EXPECT_FALSE(MPExtractPlist(env.dir(), &error));  // a folder cannot be mapped
    EXPECT_EQ(error.code, kMPErrorCannotOpen);

    const std::string fifo = env.dir() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(MPExtractPlist(fifo, &error));  // must not hang waiting for a writer
    EXPECT_NE(error.code, kMPErrorNone);

    const std::string empty = Write("empty", "");
    EXPECT_FALSE(MPExtractPlist(empty, &error));
    EXPECT_EQ(error.code, kMPErrorEmpty);
    EXPECT_EQ(error.description, "File " + empty + " is empty.");

    // A later success clears what an earlier failure left in the error.
    const std::string good = Write("good", mo::Thin(true, {Text(mo::InfoPlistXml("3"))}));
    EXPECT_EQ(VersionOf(MPExtractPlist(good, &error)), "3");
    EXPECT_EQ(error.code, kMPErrorNone);
}

TEST(MachOHeader, InMemoryImageNeverReadsPastItsEnd) {
    // The walk over an image held in memory sees exactly imageSize bytes; an
    // exact-size heap copy lets the sanitizer build catch any read beyond.
    const std::string image = mo::Thin(false, {PageZero(), Text(mo::InfoPlistXml("4"))});
    for (size_t cut = 0; cut <= image.size(); ++cut) {
        std::vector<uint8_t> exact(image.begin(), image.begin() + static_cast<long>(cut));
        MPError error;
        auto section = MPMachOSectionFromMachOHeader(exact.data(), exact.size(), "__TEXT",
                                                     "__info_plist", "mem", &error);
        EXPECT_EQ(section.has_value(), cut == image.size()) << cut;
    }
}

}  // namespace

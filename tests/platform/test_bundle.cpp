// Directory bundles with real Info.plist files: XML written by hand and by
// libplist, and binary ones written by libplist.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/bundle.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using tarvo::test::ScopedTestEnv;
using tarvo::test::WriteFile;

// Serializes a libplist node as binary or XML bytes; libplist allocates the output buffer and
// hands it to the caller, so it is copied into the string and then released with std::free.
std::string Serialize(plist_t dict, bool binary) {
    char* data = nullptr;
    uint32_t len = 0;
    if (binary) {
        plist_to_bin(dict, &data, &len);
    } else {
        plist_to_xml(dict, &data, &len);
    }
    // The explicit length matters because binary output holds zero bytes that a C-string copy
    // would cut short; a null buffer falls back to an empty source.
    std::string out(data != nullptr ? data : "", len);
    std::free(data);
    return out;
}

// name.app/Contents/Info.plist with the given content; returns the bundle path.
std::string MakeBundle(const std::string& dir, const std::string& name,
                       const std::string& infoPlist) {
    const std::string bundle = dir + "/" + name + ".app";
    // Creating Contents/MacOS also creates Contents, which WriteFile needs as the parent of
    // Info.plist, and gives the executable tests a folder to write programs into.
    fs::create_directories(bundle + "/Contents/MacOS");
    WriteFile(bundle + "/Contents/Info.plist", infoPlist);
    return bundle;
}

// Holds one value of each kind the lookups must tell apart: plain strings, an unsigned integer and
// a nested dictionary; the caller owns the returned dictionary and must plist_free it.
plist_t SampleInfo() {
    plist_t info = plist_new_dict();
    plist_dict_set_item(info, "CFBundleIdentifier", plist_new_string("net.example.Client"));
    plist_dict_set_item(info, "CFBundleVersion", plist_new_string("9.1.4"));
    plist_dict_set_item(info, "CFBundleExecutable", plist_new_string("client"));
    plist_dict_set_item(info, "LSMinimumCount", plist_new_uint(12));
    plist_t jvm = plist_new_dict();
    plist_dict_set_item(jvm, "JVMVersion", plist_new_string("1.8.0_292"));
    plist_dict_set_item(info, "JavaVM", jvm);
    return info;
}

// The same dictionary is written once per format, into differently named bundles in the one test
// directory, so each iteration reads its own Info.plist.
TEST(BundleTest, ReadsXmlAndBinaryInfoPlists) {
    ScopedTestEnv env;
    plist_t info = SampleInfo();
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "xml");
        const std::string content = Serialize(info, binary);
        // Binary property lists begin with the bplist magic, so this checks that the serializer
        // produced the format the iteration names before any lookup runs.
        ASSERT_EQ(content.compare(0, 6, "bplist") == 0, binary);
        const std::string bundle = MakeBundle(env.dir(), binary ? "Binary" : "Xml", content);

        EXPECT_EQ(tarvo::bundle::InfoString(bundle, "CFBundleIdentifier"), "net.example.Client");
        EXPECT_EQ(tarvo::bundle::InfoString(bundle, "CFBundleVersion"), "9.1.4");
        // Absent keys, values that are not strings and a null key all come back as the empty
        // string rather than as an error.
        EXPECT_EQ(tarvo::bundle::InfoString(bundle, "NoSuchKey"), "");
        EXPECT_EQ(tarvo::bundle::InfoString(bundle, "LSMinimumCount"), "");  // not a string
        EXPECT_EQ(tarvo::bundle::InfoString(bundle, "JavaVM"), "");          // a dictionary
        EXPECT_EQ(tarvo::bundle::InfoString(bundle, nullptr), "");
        // InfoStringAt walks nested dictionaries key by key; a path that passes through a string
        // value, a missing inner key or an empty path gives an empty result.
        EXPECT_EQ(tarvo::bundle::InfoStringAt(bundle, {"JavaVM", "JVMVersion"}), "1.8.0_292");
        EXPECT_EQ(tarvo::bundle::InfoStringAt(bundle, {"JavaVM", "Other"}), "");
        EXPECT_EQ(tarvo::bundle::InfoStringAt(bundle, {"CFBundleVersion", "x"}), "");
        EXPECT_EQ(tarvo::bundle::InfoStringAt(bundle, {}), "");
        // A trailing slash on the bundle path must not change where Info.plist is found.
        EXPECT_EQ(tarvo::bundle::InfoString(bundle + "/", "CFBundleVersion"), "9.1.4");
    }
    plist_free(info);
}

TEST(BundleTest, ReadsAHandWrittenXmlInfoPlist) {
    ScopedTestEnv env;
    // Written by hand so the reader is checked against text libplist did not produce: a DOCTYPE
    // line, tab indentation, an escaped ampersand and non-ASCII UTF-8 bytes.
    const std::string bundle = MakeBundle(env.dir(), "Hand",
                                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                          "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                          "<plist version=\"1.0\">\n"
                                          "<dict>\n"
                                          "\t<key>CFBundleName</key>\n"
                                          "\t<string>Caf\xc3\xa9 &amp; Co</string>\n"
                                          "\t<key>CFBundleVersion</key>\n"
                                          "\t<string>2.0</string>\n"
                                          "</dict>\n"
                                          "</plist>\n");
    // The &amp; entity comes back as a bare ampersand and the UTF-8 bytes pass through unchanged.
    EXPECT_EQ(tarvo::bundle::InfoString(bundle, "CFBundleName"), "Caf\xc3\xa9 & Co");
    EXPECT_EQ(tarvo::bundle::InfoString(bundle, "CFBundleVersion"), "2.0");
}

TEST(BundleTest, MissingOrBrokenInfoPlistGivesNothing) {
    ScopedTestEnv env;
    // A well-formed plist whose root is an array holding the key as a string, so a reader that
    // ignored the root type could wrongly find CFBundleVersion.
    plist_t array = plist_new_array();
    plist_array_append_item(array, plist_new_string("CFBundleVersion"));
    const std::string topArray = Serialize(array, true);
    plist_free(array);
    // A complete binary plist, cut in half below so the parser sees a valid header followed by a
    // truncated body.
    const std::string binary = [] {
        plist_t info = SampleInfo();
        std::string s = Serialize(info, true);
        plist_free(info);
        return s;
    }();

    const std::pair<const char*, std::string> cases[] = {
        {"Empty", ""},
        {"Garbage", "this is not a property list"},
        {"CutXml", "<?xml version=\"1.0\"?><plist><dict><key>CFBundleVersion</key><str"},
        {"CutBinary", binary.substr(0, binary.size() / 2)},
        {"TopLevelArray", topArray},
    };
    // Each case gets its own bundle named after it, so all of them sit side by side in the test
    // directory.
    for (const auto& [name, content] : cases) {
        const std::string bundle = MakeBundle(env.dir(), name, content);
        EXPECT_EQ(tarvo::bundle::InfoString(bundle, "CFBundleVersion"), "") << name;
    }
    // A bundle that does not exist, and one whose Info.plist path is a directory, must also read
    // as empty rather than fail.
    EXPECT_EQ(tarvo::bundle::InfoString(env.dir() + "/Absent.app", "CFBundleVersion"), "");
    const std::string dirAsPlist = env.dir() + "/Dir.app/Contents/Info.plist";
    fs::create_directories(dirAsPlist);
    EXPECT_EQ(tarvo::bundle::InfoString(env.dir() + "/Dir.app", "CFBundleVersion"), "");
}

TEST(BundleTest, EnclosingBundleIsTheInnermostAppFolder) {
    // The innermost folder whose name ends in .app wins, trailing slashes are dropped and relative
    // paths stay relative; a bare .app name, .app in the middle of a name and a longer suffix such
    // as .application do not count.
    const std::pair<std::string, std::string> cases[] = {
        {"/a/X.app/Contents/MacOS/x", "/a/X.app"},
        {"/a/X.app", "/a/X.app"},
        {"/a/X.app/", "/a/X.app"},
        {"/a/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/i",
         "/a/Outer.app/Contents/Helpers/Inner.app"},
        {"/a/Outer.app/Contents/Resources/data.bin", "/a/Outer.app"},
        {"X.app/Contents", "X.app"},
        {"/a/b/c", ""},
        {"/a/.app/x", ""},
        {"/a/notes.app.txt", ""},
        {"/a/X.application/b", ""},
        {"/", ""},
        {"", ""},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(tarvo::bundle::EnclosingBundle(path), expected) << path;
    }
}

TEST(BundleTest, ExecutablePathNamesAFileInsideContentsMacOS) {
    ScopedTestEnv env;
    // Builds a bundle whose Info.plist names the given executable; a null name leaves the
    // CFBundleExecutable key out entirely.
    auto withExecutable = [&](const std::string& name, const char* executable) {
        plist_t info = plist_new_dict();
        if (executable != nullptr) {
            plist_dict_set_item(info, "CFBundleExecutable", plist_new_string(executable));
        }
        const std::string bundle = MakeBundle(env.dir(), name, Serialize(info, false));
        plist_free(info);
        return bundle;
    };

    // Only this bundle gets a real file at the named place, so the Missing bundle shows that
    // naming a file in Info.plist is not enough.
    const std::string good = withExecutable("Good", "client");
    WriteFile(good + "/Contents/MacOS/client", "#!/bin/sh\n");
    EXPECT_EQ(tarvo::bundle::ExecutablePath(good), good + "/Contents/MacOS/client");
    EXPECT_EQ(tarvo::bundle::ExecutablePath(good + "/"), good + "/Contents/MacOS/client");

    EXPECT_EQ(tarvo::bundle::ExecutablePath(withExecutable("Missing", "client")), "");
    EXPECT_EQ(tarvo::bundle::ExecutablePath(withExecutable("NoKey", nullptr)), "");

    const std::string dir = withExecutable("DirExe", "client");
    // A directory carrying the executable's name must not be taken for the program.
    fs::create_directories(dir + "/Contents/MacOS/client");
    EXPECT_EQ(tarvo::bundle::ExecutablePath(dir), "");

    // A name that climbs out of Contents/MacOS is refused even when its target exists.
    const std::string escape = withExecutable("Escape", "../Resources/tool");
    fs::create_directories(escape + "/Contents/Resources");
    WriteFile(escape + "/Contents/Resources/tool", "#!/bin/sh\n");
    EXPECT_EQ(tarvo::bundle::ExecutablePath(escape), "");
    // The bare .. name would resolve to Contents itself, outside MacOS.
    EXPECT_EQ(tarvo::bundle::ExecutablePath(withExecutable("Dots", "..")), "");
}

}  // namespace

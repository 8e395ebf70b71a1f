// The message catalogs the program ships, as files: every language, every
// message id, in the form the catalog reader expects (UTF-8 with its mark,
// line feeds only), and found where the program looks for them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "launch/resourceids.h"
#include "platform/paths.h"
#include "platform/utf8.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

// The exact set of catalog files expected in the source resources; the first test compares the
// folder listing with it by equality, so a new or removed language must be added here too.
const std::set<std::string> kCatalogs = {
    "ORVELResource_EN.txt", "ORVELResource_DE.txt",    "ORVELResource_ES.txt",
    "ORVELResource_FR.txt", "ORVELResource_JA.txt",    "ORVELResource_KO.txt",
    "ORVELResource_PL.txt", "ORVELResource_ZH-CN.txt", "ORVELResource_ZH.txt",
};

// Every catalog must define exactly these ids: the test fails on a missing id and also on an extra
// one.
const std::set<unsigned> kIds = {
    kMsgProgramName,        kMsgProductName,
    kMsgHostWarning,        kMsgHostProductLabel,
    kMsgHostHostLabel,      kMsgHostProgramLabel,
    kMsgButtonAlways,       kMsgButtonYes,
    kMsgButtonNo,           kMsgRefusedByPolicy,
    kMsgButtonOK,           kMsgTrustRefuseButton,
    kMsgHostAppWarning,     kMsgHostAppDetailsLabel,
    kMsgHostAppHostLabel,   kMsgNoLaunchParams,
    kMsgSetupClientFailed,  kMsgUnexpectedAction,
    kMsgSetupClientRefused, kMsgTrustInformative,
    kMsgTrustMessage,       kMsgAppletParamsFailed,
    kMsgNoJavaRuntime,      kMsgNoJavaForArchitecture,
};

// A plain reading of the format: "[id]" sections, "Value=text" entries.
std::map<unsigned, std::string> Texts(const std::string& content) {
    std::map<unsigned, std::string> texts;
    // The first three bytes are the byte-order mark, which the caller asserts before calling;
    // skipping them keeps the mark from sticking to the first section header.
    std::istringstream lines(content.substr(3));
    std::string section;
    for (std::string line; std::getline(lines, line);) {
        // A header needs at least one character between the brackets, so "[]" is neither a section
        // nor a value and is skipped, leaving the previous section in force.
        if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
        } else if (line.rfind("Value=", 0) == 0 && !section.empty() &&
                   section.find_first_not_of("0123456789") == std::string::npos) {
            // Value lines count only under a numeric section, so "[12]" then "Value=Hi" stores 12
            // → "Hi", while one before any header or under "[abc]" is dropped; a second value for
            // an id fails and keeps the first.
            EXPECT_TRUE(texts.emplace(std::stoul(section), line.substr(6)).second)
                << "id " << section << " twice";
        }
    }
    return texts;
}

// Each search restarts one character past the last hit, so overlapping matches count: "aaa" holds
// "aa" twice.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(CatalogFiles, EveryLanguageHasEveryMessageInTheReadersForm) {
    const fs::path source = fs::path(TARVO_SOURCE_DIR) / "resources";
    std::set<std::string> shipped;
    for (const auto& entry : fs::directory_iterator(source)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("ORVELResource_", 0) == 0) {
            shipped.insert(name);
        }
    }
    // Any catalog-named file the list does not know, or one of its names absent from the folder,
    // fails here.
    EXPECT_EQ(shipped, kCatalogs);

    std::map<std::string, std::map<unsigned, std::string>> all;
    for (const std::string& name : shipped) {
        const std::string content = tarvo::test::ReadFile((source / name).string());
        SCOPED_TRACE(name);
        // An ASSERT ends the whole test, not just this file, so later catalogs go unchecked; it
        // also guards the substr in Texts.
        ASSERT_EQ(content.substr(0, 3), "\xef\xbb\xbf") << "no byte-order mark";
        EXPECT_EQ(content.find('\r'), std::string::npos) << "carriage return";
        // MakeValid changes only invalid byte sequences, so equality means the file is valid
        // UTF-8.
        EXPECT_EQ(tarvo::utf8::MakeValid(content), content) << "not valid UTF-8";
        const std::map<unsigned, std::string> texts = Texts(content);
        std::set<unsigned> ids;
        for (const auto& [id, text] : texts) {
            ids.insert(id);
            EXPECT_FALSE(text.empty()) << id;
            // Only the trust message may hold braces, since it carries the host placeholder.
            if (id != kMsgTrustInformative) {
                EXPECT_EQ(text.find_first_of("{}"), std::string::npos) << id << ": " << text;
            }
        }
        EXPECT_EQ(ids, kIds);
        // A missing trust message gives an empty text here, so the three counts below fail with 0
        // instead of at() throwing.
        const std::string& host =
            texts.count(kMsgTrustInformative) ? texts.at(kMsgTrustInformative) : std::string();
        // Together these allow exactly one placeholder and no other brace: "Trust {0}?" passes,
        // while "{0} {1}" fails the single "{" count.
        EXPECT_EQ(Count(host, "{0}"), 1u) << host;
        EXPECT_EQ(Count(host, "{"), 1u) << host;
        EXPECT_EQ(Count(host, "}"), 1u) << host;
        all[name] = texts;
    }

    // Translated, not copied from English.
    for (const auto& [name, texts] : all) {
        if (name != "ORVELResource_EN.txt") {
            EXPECT_NE(texts.at(kMsgHostWarning), all["ORVELResource_EN.txt"][kMsgHostWarning])
                << name;
        }
    }
    // "ZH-CN" is the Traditional catalog and "ZH" the Simplified one (the
    // file names the language choice asks for): characters that exist in one
    // script only tell them apart.
    const std::string simplifiedOnly[] = {"务", "连", "请", "设", "应", "启", "证", "无", "获"};
    const std::string traditionalOnly[] = {"務", "連", "請", "設", "應", "啟", "證", "無", "獲"};
    std::string traditional, simplified;
    for (const auto& [id, text] : all["ORVELResource_ZH-CN.txt"]) {
        traditional += text;
    }
    for (const auto& [id, text] : all["ORVELResource_ZH.txt"]) {
        simplified += text;
    }
    // Each find result adds 1 when the character occurs and 0 when it does not.
    size_t traditionalSeen = 0, simplifiedSeen = 0;
    for (const std::string& c : simplifiedOnly) {
        EXPECT_EQ(traditional.find(c), std::string::npos) << "simplified " << c << " in ZH-CN";
        simplifiedSeen += simplified.find(c) != std::string::npos;
    }
    for (const std::string& c : traditionalOnly) {
        EXPECT_EQ(simplified.find(c), std::string::npos) << "traditional " << c << " in ZH";
        traditionalSeen += traditional.find(c) != std::string::npos;
    }
    // At least five of the nine characters of each catalog's own script must appear, so a catalog
    // with too little script-specific text fails even when the other script is absent.
    EXPECT_GE(traditionalSeen, 5u);
    EXPECT_GE(simplifiedSeen, 5u);
}

// The build puts the resources where an installed program finds them,
// relative to the executable: this test program has its own copy.
TEST(CatalogFiles, TheProgramFindsItsResourcesBesideItself) {
    const std::string dir = tarvo::paths::ResourceDirectory();
    ASSERT_FALSE(dir.empty());
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    // Two levels up from the executable: "/x/bin/test" gives "/x/share/TarvoApplicationLauncher".
    EXPECT_EQ(fs::path(dir), exe.parent_path().parent_path() / "share/TarvoApplicationLauncher");
    const fs::path source = fs::path(TARVO_SOURCE_DIR) / "resources";
    // The installed copy must match the source byte for byte, for versionInfo.ini as well as every
    // catalog.
    std::set<std::string> names(kCatalogs);
    names.insert("versionInfo.ini");
    for (const std::string& name : names) {
        EXPECT_EQ(tarvo::test::ReadFile(dir + "/" + name),
                  tarvo::test::ReadFile((source / name).string()))
            << name;
    }
}

}  // namespace

// Deployment settings read from a real INI file under the scratch test root.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/deployment.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
namespace dep = tarvo::deployment;
using tarvo::test::ReadFile;
using tarvo::test::ScopedTestEnv;
using tarvo::test::WriteFile;

// Fixture that points the settings path at a scratch root through its ScopedTestEnv, as the first
// test checks, so the tests never read or write the real system file.
class DeploymentTest : public ::testing::Test {
  protected:
    // Creates the settings folder before writing, since the file may be the first thing under the
    // scratch root. Each call replaces the whole file, which the later edit in
    // ReadsEachSettingFreshFromTheFile relies on when it drops keys.
    void WriteSettings(const std::string& content) {
        fs::create_directories(fs::path(dep::SettingsPath()).parent_path());
        WriteFile(dep::SettingsPath(), content);
    }
    ScopedTestEnv m_env;
};

TEST_F(DeploymentTest, SettingsLiveAtTheFixedPathUnderTheTestRoot) {
    EXPECT_EQ(dep::SettingsPath(), m_env.root() + "/etc/tarvo/deployment.ini");
}

TEST_F(DeploymentTest, WithoutAFileOnlyThePackageInstallerHasADefault) {
    for (const char* key : {dep::kDeveloperIDSigner1Key, dep::kDeveloperIDSigner2Key,
                            dep::kLegacySigner1Key, dep::kLegacySigner2Key, dep::kAnchorsKey}) {
        EXPECT_EQ(dep::Get(dep::kCodeSigningSection, key), "") << key;
    }
    EXPECT_EQ(dep::Get(dep::kSetupClientSection, dep::kBundleIdentifierKey), "");
    EXPECT_EQ(dep::Get(dep::kPostureClientSection, dep::kBundleIdentifierKey), "");
    EXPECT_EQ(dep::Get(dep::kInstallerSection, dep::kPackageInstallerKey), "/usr/sbin/installer");
    // Section and key names match regardless of case: lowercase literals reach the same built-in
    // default as the constants.
    EXPECT_EQ(dep::Get("installer", "packageinstaller"), "/usr/sbin/installer");
    // A caller's own fallback wins over the built-in default.
    EXPECT_EQ(dep::Get(dep::kInstallerSection, dep::kPackageInstallerKey, "/opt/inst"),
              "/opt/inst");
    // An unset key returns the caller's fallback, and so does a null section rather than failing.
    EXPECT_EQ(dep::Get(dep::kCodeSigningSection, dep::kAnchorsKey, "fb"), "fb");
    EXPECT_EQ(dep::Get(nullptr, dep::kAnchorsKey, "fb"), "fb");
}

// The file mixes a ';' comment line, blanks around '=', lowercase section and key names, a CRLF
// line end, an empty value and a padded value.
TEST_F(DeploymentTest, ReadsEachSettingFreshFromTheFile) {
    WriteSettings(
        "; deployment\n"
        "[SetupClient]\n"
        "BundleIdentifier = net.example.SetupClient\n"
        "[postureclient]\n"
        "bundleidentifier=net.example.Posture\r\n"
        "[Installer]\n"
        "PackageInstaller=/opt/bin/pkg-install\n"
        "[CodeSigning]\n"
        "DeveloperIDSigner1=Developer ID Application: Example (AB12CD34)\n"
        "DeveloperIDSigner2=\n"
        "LegacySigner1=  Example Corp  \n"
        "Anchors=/etc/tarvo/anchors.pem\n");
    EXPECT_EQ(dep::Get(dep::kSetupClientSection, dep::kBundleIdentifierKey),
              "net.example.SetupClient");
    EXPECT_EQ(dep::Get(dep::kPostureClientSection, dep::kBundleIdentifierKey),
              "net.example.Posture");
    EXPECT_EQ(dep::Get(dep::kInstallerSection, dep::kPackageInstallerKey), "/opt/bin/pkg-install");
    EXPECT_EQ(dep::Get(dep::kCodeSigningSection, dep::kDeveloperIDSigner1Key),
              "Developer ID Application: Example (AB12CD34)");
    // An empty value counts as unset, so the caller's fallback "fb" comes back rather than "".
    EXPECT_EQ(dep::Get(dep::kCodeSigningSection, dep::kDeveloperIDSigner2Key, "fb"), "fb");
    // Surrounding blanks are trimmed: "  Example Corp  " reads back as "Example Corp".
    EXPECT_EQ(dep::Get(dep::kCodeSigningSection, dep::kLegacySigner1Key), "Example Corp");
    EXPECT_EQ(dep::Get(dep::kCodeSigningSection, dep::kLegacySigner2Key), "");
    EXPECT_EQ(dep::Get(dep::kCodeSigningSection, dep::kAnchorsKey), "/etc/tarvo/anchors.pem");

    // An edited file takes effect at the next read; a removed key is unset again.
    WriteSettings("[CodeSigning]\nLegacySigner2=Other\n[Installer]\n");
    EXPECT_EQ(dep::Get(dep::kCodeSigningSection, dep::kLegacySigner2Key), "Other");
    EXPECT_EQ(dep::Get(dep::kCodeSigningSection, dep::kAnchorsKey), "");
    // The [Installer] section is present but has no key, so the built-in default applies again.
    EXPECT_EQ(dep::Get(dep::kInstallerSection, dep::kPackageInstallerKey), "/usr/sbin/installer");
}

TEST_F(DeploymentTest, ExampleFileDocumentsEverySetting) {
    // The shipped example has every setting commented out; uncommented, each
    // one must be read back with a value.
    const fs::path example = fs::path(TARVO_SOURCE_DIR) / "resources" / "deployment.ini.example";
    std::string text = ReadFile(example.string());
    // Stops with the example's path if the file could not be read, instead of failing every
    // setting one by one.
    ASSERT_FALSE(text.empty()) << example;
    WriteSettings(text);
    // The anchors setting reads empty, which shows that commented-out lines are not read as
    // settings.
    EXPECT_EQ(dep::Get(dep::kCodeSigningSection, dep::kAnchorsKey), "");  // all commented out

    std::string active;
    // Splits the text into lines that keep their newline, so joining them back reproduces the
    // original layout.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // end moves one past the '\n'; a last line without a newline runs to text.size().
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        // Only ';' lines holding '=' whose first space, if any, comes after '=' are uncommented.
        // ";Anchors=/x" becomes "Anchors=/x", while "; deployment" stays a comment because its
        // space at index 1 comes before any '='. A missing space gives npos, which counts as
        // greater.
        if (line.size() > 1 && line[0] == ';' && line.find('=') != std::string::npos &&
            line.find(' ') > line.find('=')) {
            line.erase(0, 1);
        }
        active += line;
        start = end;
    }
    WriteSettings(active);
    const std::pair<const char*, const char*> settings[] = {
        {dep::kSetupClientSection, dep::kBundleIdentifierKey},
        {dep::kPostureClientSection, dep::kBundleIdentifierKey},
        {dep::kPostureClientSection, dep::kLocationKey},
        {dep::kInstallerSection, dep::kPackageInstallerKey},
        {dep::kCodeSigningSection, dep::kDeveloperIDSigner1Key},
        {dep::kCodeSigningSection, dep::kDeveloperIDSigner2Key},
        {dep::kCodeSigningSection, dep::kLegacySigner1Key},
        {dep::kCodeSigningSection, dep::kLegacySigner2Key},
        {dep::kCodeSigningSection, dep::kAnchorsKey},
    };
    for (const auto& [section, key] : settings) {
        // An explicit "" fallback means only a value actually read from the file passes.
        EXPECT_NE(dep::Get(section, key, ""), "") << "[" << section << "] " << key;
    }
    // Besides being non-empty, the anchors entry must carry exactly this path.
    EXPECT_EQ(dep::Get(dep::kCodeSigningSection, dep::kAnchorsKey),
              "/etc/tarvo/codesign-anchors.pem");
}

}  // namespace

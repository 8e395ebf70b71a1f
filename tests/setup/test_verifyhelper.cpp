// Signer verification against the deployment's accepted signers, with files
// signed by a real test PKI.
#include "setup/dsVerifyHelper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/deployment.h"
#include "setup/BrakkenSetupUtils.h"
#include "tests/fixtures/test_pki.h"
#include "tests/platform/fake_app.h"
#include "tests/setup/log_records.h"
#include "tests/support/log_sandbox.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using tarvo::test::CountRecords;
using tarvo::test::HasRecord;
using tarvo::test::MakeBundle;
using tarvo::test::SharedTestPki;
using tarvo::test::TestPki;
using tarvo::test::TestSigner;
using tarvo::test::WriteFile;

constexpr unsigned kShortPauseMs = 5;

// Sets an environment variable for one scope.
class ScopedVar {
  public:
    // A null value unsets the variable for the scope instead of setting it, and the overwrite flag
    // of 1 replaces any value already present.
    ScopedVar(const char* name, const char* value) : m_name(name) {
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // Always unsets on exit, whichever branch the constructor took, so a value that existed before
    // the scope is not restored afterwards.
    ~ScopedVar() { unsetenv(m_name); }

  private:
    // Only the pointer is kept, so the name must outlive the object; every use here passes a
    // string literal.
    const char* m_name;
};

// Each test gets a fresh log sandbox and helper, while the PKI reference points at one instance
// shared by all tests.
class VerifyHelperTest : public ::testing::Test {
  protected:
    // The order matters: the PKI must be built before its accepted signers and anchors are written
    // into the deployment settings, and the log is attached at level 4 so the level-4 Start and
    // End records checked below are captured.
    void SetUp() override {
        ASSERT_TRUE(pki.ok()) << pki.error();
        ASSERT_TRUE(pki.WriteDeployment());
        ASSERT_TRUE(log.AttachAtLevel(4));
    }

    // Each file gets content that includes its name, so files differ; a signing failure is only an
    // EXPECT, so the path is still returned and the test goes on to fail at the verification
    // check.
    std::string SignedFile(const std::string& name, const TestSigner& signer) {
        const std::string path = log.env().dir() + "/" + name;
        WriteFile(path, "installer for " + name);
        EXPECT_TRUE(TestPki::Sign(path, signer));
        return path;
    }

    // The log accumulates over a whole test, so this is a running total; tests that verify several
    // files take the difference from a count read before the call.
    int Attempts(const char* op) {
        return CountRecords(log.Contents(), op, "Start verification. attempt = ");
    }

    tarvo::test::LogSandbox log;
    const TestPki& pki = SharedTestPki();
    DSVerifyHelper helper{kShortPauseMs};
};

// The general check accepts the legacy signer at the first attempt, while the Apple check rejects
// it with -3 only after all three attempts.
TEST_F(VerifyHelperTest, LegacySignerPassesOnlyTheGeneralCheck) {
    const std::string path = SignedFile("legacy.osx", pki.legacy());
    EXPECT_EQ(helper.verifySignature(path.c_str(), true), 0);
    EXPECT_EQ(Attempts("DSVerifyHelper::verifySignature"), 1);
    EXPECT_EQ(helper.verifyAppleSignature(path.c_str()), -3);
    EXPECT_EQ(Attempts("DSVerifyHelper::verifyAppleSignature"), 3);
}

TEST_F(VerifyHelperTest, DeveloperIdSignerPassesBothChecksAtTheFirstAttempt) {
    // The settings name this signer second, after a previous one that signs nothing.
    const std::string path = SignedFile("devid.osx", pki.developerId());
    // Both calls succeed on the first try, even though this signer appears second in the settings.
    EXPECT_EQ(helper.verifySignature(path.c_str(), false), 0);
    EXPECT_EQ(helper.verifyAppleSignature(path.c_str()), 0);
    EXPECT_EQ(Attempts("DSVerifyHelper::verifySignature"), 1);
    EXPECT_EQ(Attempts("DSVerifyHelper::verifyAppleSignature"), 1);

    // Start and End are logged at level 4 by all three operations, while the attempt number is
    // logged at level 3.
    const std::string text = log.Contents();
    for (const char* op : {"DSVerifyHelper::verifySignature",
                           "DSVerifyHelper::verifyAppleSignature", "DSVerifyHelper::validate"}) {
        EXPECT_TRUE(HasRecord(text, 4, op, "Start")) << op;
        EXPECT_TRUE(HasRecord(text, 4, op, "End")) << op;
    }
    EXPECT_TRUE(
        HasRecord(text, 3, "DSVerifyHelper::verifySignature", "Start verification. attempt = 1"));
    EXPECT_TRUE(HasRecord(text, 4, "DSVerifyHelper::validate", "verifying signature on " + path));
}

// The whole bundle directory is signed, so its contents are sealed: changing the inner script
// afterwards makes the same bundle fail with -3.
TEST_F(VerifyHelperTest, SignedBundleIsVerifiedAsAWhole) {
    const std::string bundle = log.env().dir() + "/Client.app";
    fs::create_directories(bundle + "/Contents/MacOS");
    WriteFile(bundle + "/Contents/MacOS/client", "#!/bin/sh\n");
    ASSERT_TRUE(TestPki::Sign(bundle, pki.developerId()));
    EXPECT_EQ(helper.verifyAppleSignature(bundle.c_str()), 0);
    WriteFile(bundle + "/Contents/MacOS/client", "#!/bin/sh\nrm -rf ~\n");
    EXPECT_EQ(helper.verifySignature(bundle.c_str(), false), -3);
}

// A plain unsigned file, a missing path, a chain to an unknown anchor and a valid chain whose
// signer is not accepted must all end the same way, with -3 after exactly three attempts each.
TEST_F(VerifyHelperTest, UnacceptedSignersFailAfterThreeAttempts) {
    struct Case {
        const char* name;
        std::string path;
    };
    const std::string unsignedPath = log.env().dir() + "/unsigned.osx";
    WriteFile(unsignedPath, "no signature");
    for (const Case& c :
         {Case{"unsigned", unsignedPath}, Case{"missing", log.env().dir() + "/absent.osx"},
          Case{"untrusted chain", SignedFile("untrusted.osx", pki.untrusted())},
          Case{"signer not accepted", SignedFile("mail.osx", pki.mailOnly())}}) {
        SCOPED_TRACE(c.name);
        // Read before the call, so the check below counts only this case's attempts.
        const int before = Attempts("DSVerifyHelper::verifySignature");
        EXPECT_EQ(helper.verifySignature(c.path.c_str(), false), -3);
        EXPECT_EQ(Attempts("DSVerifyHelper::verifySignature") - before, 3);
    }
    const std::string text = log.Contents();
    // Attempt records are numbered from 1 to 3, not from 0.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_TRUE(HasRecord(text, 3, "DSVerifyHelper::verifySignature",
                              "Start verification. attempt = " + std::to_string(attempt)));
    }
}

TEST_F(VerifyHelperTest, WithoutConfiguredSignersNothingPasses) {
    // The file is signed by an accepted signer, so any failure below comes from the settings
    // alone.
    const std::string path = SignedFile("devid.osx", pki.developerId());
    // Anchors alone are not enough: no signer names, no acceptance.
    WriteFile(tarvo::deployment::SettingsPath(), "[CodeSigning]\nAnchors=" + pki.anchors() + "\n");
    // With only anchors in the settings, the check fails and logs a level-1 error; after the
    // settings file is removed, the Apple check fails as well.
    EXPECT_EQ(helper.verifySignature(path.c_str(), false), -3);
    EXPECT_TRUE(HasRecord(log.Contents(), 1, "DSVerifyHelper::verifySignature",
                          "No accepted code signers are configured"));
    fs::remove(tarvo::deployment::SettingsPath());
    EXPECT_EQ(helper.verifyAppleSignature(path.c_str()), -3);
}

// Only the posture client's own bundle, at its installed location and with its
// bundle identifier, skips the check; every look-alike path is verified.
TEST_F(VerifyHelperTest, OnlyTheInstalledPostureClientSkipsTheCheck) {
    const std::string dir = log.env().dir();
    // Both bundles use the same name, identifier and executable and differ only in their parent
    // directory, so only location can tell them apart.
    const std::string installed =
        MakeBundle(dir + "/installed", "HealthScanner", "test.posture", "hs", "/bin/true");
    const std::string lookAlike =
        MakeBundle(dir + "/downloads", "HealthScanner", "test.posture", "hs", "/bin/true");
    // The name begins like the bundle but carries a suffix, so matching the path by prefix alone
    // would wrongly accept it.
    fs::create_directories(dir + "/x/HealthScanner.app.d");
    WriteFile(dir + "/x/HealthScanner.app.d/tool", "unsigned");
    // A name inside the installed bundle for a file outside it.
    fs::create_symlink(lookAlike + "/Contents/MacOS/hs", installed + "/Contents/MacOS/escape");
    // Names the installed bundle's identifier and exact location; the cases after it vary the path
    // or these settings one at a time.
    const std::string posture = "[PostureClient]\nBundleIdentifier=test.posture\nLocation=" + dir +
                                "/installed/HealthScanner.app\n";
    struct Case {
        std::string path;
        std::string settings;
        int result;
    };
    // A trailing slash, a file inside the installed bundle, and a file not yet created there are
    // all skipped; paths that resolve outside it through "..", a suffixed directory, or the
    // symlink are all verified, and so fail.
    const std::vector<Case> cases = {
        {installed, posture, 0},
        {installed + "/", posture, 0},
        {installed + "/Contents/MacOS/hs", posture, 0},
        {installed + "/Contents/MacOS/not-there-yet", posture, 0},
        {lookAlike + "/Contents/MacOS/hs", posture, -3},
        {lookAlike, posture, -3},
        {dir + "/x/HealthScanner.app.d/tool", posture, -3},
        {installed + "/../../downloads/HealthScanner.app/Contents/MacOS/hs", posture, -3},
        {dir + "/HealthScanner.app-not/../downloads/HealthScanner.app", posture, -3},
        // The installed bundle itself, once its identifier or location differs.
        {installed + "/Contents/MacOS/hs",
         "[PostureClient]\nBundleIdentifier=other.id\nLocation=" + installed + "\n", -3},
        {installed + "/Contents/MacOS/hs", "[PostureClient]\nBundleIdentifier=test.posture\n", -3},
        {installed + "/Contents/MacOS/escape", posture, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " with " + c.settings);
        // Each case rewrites the settings, so a case's settings never carry over to the next one.
        ASSERT_TRUE(pki.WriteDeployment(c.settings));
        const int before = Attempts("DSVerifyHelper::verifySignature");
        EXPECT_EQ(helper.verifySignature(c.path.c_str(), false), c.result);
        EXPECT_EQ(helper.verifyAppleSignature(c.path.c_str()), c.result);
        // Skipped means never checked; a look-alike goes through every attempt.
        EXPECT_EQ(Attempts("DSVerifyHelper::verifySignature") - before, c.result == 0 ? 0 : 3);
    }
}

// Null in either argument is refused with the same -3 used for signature failures, and a null
// filename also logs a level-1 record.
TEST_F(VerifyHelperTest, NullIsRefused) {
    EXPECT_EQ(helper.verifySignature(nullptr, false), -3);
    EXPECT_EQ(helper.verifyAppleSignature(nullptr), -3);
    EXPECT_TRUE(
        HasRecord(log.Contents(), 1, "DSVerifyHelper::verifySignature", "filename is null"));
    EXPECT_EQ(helper.validate(nullptr, "x"), -3);
    EXPECT_EQ(helper.validate("/x", nullptr), -3);
}

TEST_F(VerifyHelperTest, ValidateAppliesTheRequirementText) {
    const std::string path = SignedFile("legacy.osx", pki.legacy());
    // The leaf common name is taken from the legacy signer itself, so this requirement matches the
    // signed file exactly.
    const std::string ok =
        "certificate leaf [subject.CN] = \"" + pki.legacy().commonName + "\" and anchor trusted";
    EXPECT_EQ(helper.validate(path.c_str(), ok.c_str()), 0);
    // The expectations show that a requirement naming only the anchor, or a different common name,
    // is rejected with -3.
    EXPECT_EQ(helper.validate(path.c_str(), "anchor trusted"), -3);
    EXPECT_EQ(helper.validate(path.c_str(),
                              "certificate leaf [subject.CN] = \"Other\" and anchor trusted"),
              -3);
}

// The yes/no wrappers build their own helper with the default pause, which
// the test-hook variable shortens here.
TEST_F(VerifyHelperTest, FileSignatureWrappers) {
    // Shortens the default pause inside the wrappers to 1 ms; the destructor unsets the variable
    // again when the test ends.
    ScopedVar pause("TARVO_TEST_VERIFY_PAUSE_MS", "1");
    const std::string legacy = SignedFile("legacy.osx", pki.legacy());
    const std::string devId = SignedFile("devid.osx", pki.developerId());
    // The wrappers' true and false results follow the helper's 0 and -3 for the same signers, and
    // null gives false.
    EXPECT_TRUE(dsVerifyFileSignature(legacy.c_str(), false));
    EXPECT_FALSE(dsVerifyFileAppleSignature(legacy.c_str()));
    EXPECT_TRUE(dsVerifyFileSignature(devId.c_str(), true));
    EXPECT_TRUE(dsVerifyFileAppleSignature(devId.c_str()));
    EXPECT_FALSE(dsVerifyFileSignature(nullptr, false));
}

// Each failed attempt is followed by a two-second pause, the last one too, so
// a file that never verifies holds the caller for at least six seconds.
TEST_F(VerifyHelperTest, DefaultPauseFollowsEveryFailedAttempt) {
    // Unset so the helper built with the default constructor uses its standard pause, even if the
    // environment had set the variable.
    ScopedVar pause("TARVO_TEST_VERIFY_PAUSE_MS", nullptr);
    const std::string path = log.env().dir() + "/unsigned.osx";
    WriteFile(path, "no signature");
    DSVerifyHelper standard;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(standard.verifyAppleSignature(path.c_str()), -3);
    // Three failed attempts, each followed by a two-second pause, give at least 3 × 2 = 6 seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_EQ(Attempts("DSVerifyHelper::verifyAppleSignature"), 3);
}

}  // namespace

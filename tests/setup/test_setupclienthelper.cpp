// The bridge to the setup client's library, run against real signed builds of
// the fixture library (tests/fixtures/setupclient) in a scratch home folder.
#include "setup/dsSetupClientHelper.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/dslog.h"
#include "platform/paths.h"
#include "setup/MacOsSetupClient.h"
#include "setup/dsVerifyHelper.h"
#include "tests/fixtures/setupclient_install.h"
#include "tests/fixtures/test_pki.h"
#include "tests/support/log_sandbox.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using tarvo::test::LogSandbox;
using tarvo::test::ReadFile;
using tarvo::test::SharedTestPki;
using tarvo::test::TestPki;
using tarvo::test::TestSigner;
using tarvo::test::WriteFile;

// Module name that invoke() logs under; Logged() looks for it between single quotes, so it has to
// match character for character.
constexpr const char* kInvoke = "DSSetupClientHelper::invoke()";

using Call = tarvo::test::SetupClientCall;

// Each test gets a log sandbox with its own home, a setup client folder in it, and three files the
// fixture library finds through environment variables: a marker it leaves when it is loaded, a
// record with one line per entry-point call, and a control file that sets the status and response
// text those calls give back.
class SetupClientTest : public ::testing::Test {
  protected:
    // The sandbox is attached first because every path below is built from its environment. The
    // PKI deployment is written before any library is signed or checked.
    void SetUp() override {
        ASSERT_TRUE(log.AttachAtLevel(DSLOG_TRACE));
        ASSERT_TRUE(pki().ok()) << pki().error();
        ASSERT_TRUE(pki().WriteDeployment());
        // The same folder that setupClientDir() reports for this home (see FollowsHome), so the
        // files installed here are the ones invoke() picks up.
        scDir = log.env().home() + "/Library/Application Support/Tarvo Secure/SetupClient";
        fs::create_directories(scDir);
        marker = log.env().dir() + "/loaded";
        record = log.env().dir() + "/calls";
        control = log.env().dir() + "/control";
        // Overwrites any earlier value, so each test's fixture library writes into this test's own
        // folder.
        setenv("TARVO_SC_FIXTURE_MARKER", marker.c_str(), 1);
        setenv("TARVO_SC_FIXTURE_RECORD", record.c_str(), 1);
        setenv("TARVO_SC_FIXTURE_CONTROL", control.c_str(), 1);
        // Rejected signatures are retried after a pause; keep it short here.
        setenv("TARVO_TEST_VERIFY_PAUSE_MS", "10", 1);
    }

    // Removes what SetUp set, so later suites in the same process never see a fixture path or the
    // short pause.
    void TearDown() override {
        unsetenv("TARVO_SC_FIXTURE_MARKER");
        unsetenv("TARVO_SC_FIXTURE_RECORD");
        unsetenv("TARVO_SC_FIXTURE_CONTROL");
        unsetenv("TARVO_TEST_VERIFY_PAUSE_MS");
    }

    // One PKI for all tests. SetUp asserts that it built before anything is signed with it.
    static const TestPki& pki() { return SharedTestPki(); }

    // Paths of the bundle, the library and the ini file inside scDir. They are built on each call
    // because scDir is only set in SetUp.
    std::string bundle() const { return scDir + "/TarvoSetupClient.app"; }
    std::string library() const { return scDir + "/tarvoSetupDll.dylib"; }
    std::string ini() const { return scDir + "/TarvoSetupClient.ini"; }

    // The default version counts as installed in InstalledRows. A null version writes a bundle
    // with no CFBundleVersion.
    void InstallBundle(const char* version = "22.7.1") {
        tarvo::test::InstallSetupClientBundle(scDir, version);
    }

    // Copies a fixture build into place, signed by `signer` (null: unsigned).
    void InstallLibrary(const char* fixture, const TestSigner* signer) {
        // An ASSERT here returns only from this helper. The failure is still recorded, but the
        // calling test goes on.
        ASSERT_TRUE(tarvo::test::InstallSetupClientLibrary(scDir, fixture, signer));
    }

    // A signed, valid setup client with the full library.
    void InstallSetupClient(const char* fixture = SC_FIXTURE_FULL) {
        // The bundle goes first: a library with no bundle is refused before loading (see
        // MissingSetupClientGivesThreeWithoutLoading).
        InstallBundle();
        InstallLibrary(fixture, &pki().developerId());
    }

    // statuses is a space-separated list, such as "1 1 0", one status for each successive invoke.
    // In NeedUpdateRepeatsAtMostFourTimes a single "1" answers all five calls. response is the
    // text the retrieve entry hands back.
    void Control(const std::string& statuses, const char* response = nullptr) {
        tarvo::test::WriteSetupClientControl(control, statuses, response);
    }

    // A record file that was never written reads as no calls, which the rejected-library cases
    // rely on.
    std::vector<Call> Calls() const { return tarvo::test::ReadSetupClientCalls(record); }

    // Only the entry names, in call order. The pending-installer script appends its own line to
    // the same record, so it appears here too.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const Call& c : Calls()) {
            names.push_back(c.entry);
        }
        return names;
    }

    // Each test has a fresh scratch folder, so the marker can only come from a load in this test.
    bool Loaded() const { return fs::exists(marker); }

    // Whether the trace log holds "'module' message" as a whole record tail.
    bool Logged(const std::string& module, const std::string& message) const {
        // The trailing "\r\n" ties the message to the end of the record, so "retCode=0" does not
        // match a longer value that starts the same way.
        return log.Contents().find("'" + module + "' " + message + "\r\n") != std::string::npos;
    }

    LogSandbox log;
    std::string scDir, marker, record, control;
};

// All three signers must be accepted. The params mix a tab, a backslash and a blank line to show
// the text reaches the library byte for byte.
TEST_F(SetupClientTest, SignedLibraryIsLoadedAndCalledWithExactText) {
    for (const TestSigner* signer :
         {&pki().developerId(), &pki().legacy(), &pki().viaIntermediate()}) {
        SCOPED_TRACE(signer->commonName);
        InstallSetupClient();
        InstallLibrary(SC_FIXTURE_FULL, signer);
        // Each pass reinstalls the library with its own signer and clears the record, so calls
        // holds only this pass.
        fs::remove(record);
        Control("0", "Status=started\nPort=8443\n");

        DSSetupClientHelper helper(nullptr);
        const char* params = "Host=gw.example.com\nUrl=https://gw.example.com\n\tTabbed=x\\y\n\n";
        // Arguments after params: noWait 0, impersonate 0, then two null texts. The log line
        // checked after the loop shows the first two.
        EXPECT_EQ(helper.invoke("startSession", params, 0, 0, nullptr, nullptr), 0);

        const auto calls = Calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].entry, "dsInvokeSetupClient2");
        EXPECT_EQ(calls[0].method, "startSession");
        EXPECT_EQ(calls[0].params, params);
        // In the record, "-" marks an argument the entry does not take. The second-generation
        // entry gets the flag and the first text (null here) but no second text.
        EXPECT_EQ(calls[0].noWait, "0");
        EXPECT_EQ(calls[0].first, "(null)");
        EXPECT_EQ(calls[0].second, "-");
        // Status 0 is followed by a retrieve call, and its text becomes responseText.
        EXPECT_EQ(calls[1].entry, "dsRetrieveSetupClient");
        ASSERT_NE(helper.responseText, nullptr);
        EXPECT_STREQ(helper.responseText, "Status=started\nPort=8443\n");
        EXPECT_EQ(ReadFile(marker).find("loaded"), 0u);
    }
    // Checked once after the loop. Any pass may have written these records.
    EXPECT_TRUE(Logged(kInvoke, "method=startSession, noWait=0, impersonate=0"));
    EXPECT_TRUE(Logged(kInvoke, "ended, retCode=0"));
    EXPECT_TRUE(Logged("DSSetupClientHelper::invokeSetupDll()", "retCode=0"));
}

// The library is loaded through the descriptor its signature was checked on:
// a file put at its path after the check (by the test hook that runs right
// after every successful verification) is never loaded.
TEST_F(SetupClientTest, LibrarySwappedAfterTheCheckIsNotLoaded) {
    // The genuine signed build is what gets verified. The copy below only takes its place after
    // the check.
    InstallSetupClient();
    // Unsigned, and exporting only the first-generation entry, so a call
    // would show which of the two was loaded.
    const std::string swapped = log.env().dir() + "/swapped.dylib";
    // The copy is made before the hook is set, and rename() uses it up, so the hook can swap only
    // once.
    fs::copy_file(SC_FIXTURE_V1, swapped);
    int swaps = 0;
    // The hook receives each path that passed verification. It acts only on the library path.
    DSSetVerifiedHook([&](const std::string& path) {
        if (path == library() && fs::exists(swapped)) {
            fs::rename(swapped, path);
            ++swaps;
        }
    });
    Control("0", "Status=started\n");
    DSSetupClientHelper helper(nullptr);
    const int status = helper.invoke("startSession", "x=1\n", 0, 0, nullptr, nullptr);
    // Reset before any assertion can return early, so no later test inherits the hook.
    DSSetVerifiedHook({});
    EXPECT_EQ(swaps, 1);
    EXPECT_EQ(status, 0);
    // The first-generation copy exports neither of these entries, so these calls show that the
    // verified bytes were the ones loaded.
    EXPECT_EQ(Entries(),
              (std::vector<std::string>{"dsInvokeSetupClient2", "dsRetrieveSetupClient"}));
    // Proves the rename really happened, so the test above is not passing for nothing.
    EXPECT_EQ(ReadFile(library()), ReadFile(SC_FIXTURE_V1));  // the path names the other file now
}

// Every rejected library yields status 3 and is never mapped into the
// process: the fixture's constructor would have left the marker file.
TEST_F(SetupClientTest, RejectedLibrariesAreNeverLoaded) {
    // A null damage function means the signed or unsigned file is used as installed.
    struct Case {
        const char* name;
        const TestSigner* signer;
        void (*damage)(const std::string& path);
    };
    const Case cases[] = {
        {"unsigned", nullptr, nullptr},
        {"tampered after signing", &pki().developerId(),
         [](const std::string& path) {
             std::string bytes = ReadFile(path);
             // Flips one bit a third of the way into the file after signing, so the file itself is
             // otherwise whole.
             bytes[bytes.size() / 3] ^= 0x01;
             WriteFile(path, bytes);
         }},
        {"signed outside the anchors", &pki().untrusted(), nullptr},
        {"signer not allowed to sign code", &pki().mailOnly(), nullptr},
    };
    // The bundle is installed once and only the library changes, so status 3 comes from the
    // library check, not from a missing client.
    InstallBundle();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallLibrary(SC_FIXTURE_FULL, c.signer);
        if (c.damage != nullptr) {
            c.damage(library());
        }
        DSSetupClientHelper helper(nullptr);
        EXPECT_EQ(helper.invoke("startSession", "Host=h\n\n", 0, 0, nullptr, nullptr), 3);
        EXPECT_FALSE(Loaded());
        EXPECT_TRUE(Calls().empty());
        // No retrieve call is made, so no response is kept.
        EXPECT_EQ(helper.responseText, nullptr);
    }
}

// ELF machine numbers at byte 18 of the header.
void SetElfMachine(const std::string& path, uint16_t machine) {
    // Writes the two-byte ELF machine field at offset 18, low byte first, as in a little-endian
    // file.
    std::string bytes = ReadFile(path);
    bytes[18] = static_cast<char>(machine & 0xff);
    bytes[19] = static_cast<char>(machine >> 8);
    WriteFile(path, bytes);
}

// Any own machine value other than 62 maps to 62, so the result always differs from this build's
// value.
uint16_t ForeignMachine() {
    const std::string own = ReadFile(SC_FIXTURE_FULL);
    const uint16_t machine = static_cast<uint8_t>(own[18]) | (static_cast<uint8_t>(own[19]) << 8);
    return machine == 62 ? 183 : 62;  // x86-64 <-> AArch64
}

// First with no replacement copy anywhere, then with a signed copy shipped for this machine.
TEST_F(SetupClientTest, ForeignArchitectureLibraryIsReplacedOrRefused) {
    InstallBundle();
    fs::copy_file(SC_FIXTURE_FULL, library());
    SetElfMachine(library(), ForeignMachine());
    // Signed after patching, so the only fault left is the CPU type.
    ASSERT_TRUE(TestPki::Sign(library(), pki().developerId()));  // signed, but for another CPU

    {
        // Nothing to replace it with: refused before its signature is checked.
        DSSetupClientHelper helper(nullptr);
        EXPECT_FALSE(helper.isSetupClientValidForCurrentArchitecture());
        EXPECT_EQ(helper.invoke("startSession", "", 0, 0, nullptr, nullptr), 3);
        EXPECT_FALSE(Loaded());
        EXPECT_TRUE(Logged("DSSetupClientHelper::loadSetupDll()",
                           "SetupClient lib could not be updated for current architecture"));
    }

    // The main client carries a copy for this machine: it replaces the library.
    const std::string shipped = tarvo::paths::SystemPath(
        "/Applications/Quenra Secure Access.app/Contents/Plugins/SC/tarvoSetupDll.dylib");
    fs::create_directories(fs::path(shipped).parent_path());
    fs::copy_file(SC_FIXTURE_FULL, shipped);
    ASSERT_TRUE(TestPki::Sign(shipped, pki().developerId()));
    DSSetupClientHelper helper(nullptr);
    Control("0");
    // The foreign library is replaced by the shipped copy, then loaded and called. The next two
    // checks confirm both steps.
    EXPECT_EQ(helper.invoke("startSession", "", 0, 0, nullptr, nullptr), 0);
    EXPECT_TRUE(Loaded());
    EXPECT_EQ(ReadFile(library()), ReadFile(shipped));
}

// The ini file exists, so every wait succeeds at once. Status 1 comes back each time: one call
// plus four repeats makes five, the last repeat logs count 3, and no count 4 appears.
TEST_F(SetupClientTest, NeedUpdateRepeatsAtMostFourTimes) {
    InstallSetupClient();
    WriteFile(ini(), "[Settings]\n");  // waits succeed at once
    Control("1");
    DSSetupClientHelper helper(nullptr);
    EXPECT_EQ(helper.invoke("startSession", "", 0, 0, nullptr, nullptr), 1);
    EXPECT_EQ(Calls().size(), 5u);
    EXPECT_TRUE(Logged(kInvoke, "DSSETUP_ERR_NEED_UPDATE, calling waitForSetupClient() 3"));
    EXPECT_FALSE(Logged(kInvoke, "DSSETUP_ERR_NEED_UPDATE, calling waitForSetupClient() 4"));
    EXPECT_TRUE(Logged(kInvoke, "ended, retCode=1"));
}

// Two need-update answers, then success. Only after the success is the response retrieved.
TEST_F(SetupClientTest, NeedUpdateThenSuccessCollectsResponse) {
    InstallSetupClient();
    WriteFile(ini(), "");
    Control("1 1 0", "Result=done\n");
    DSSetupClientHelper helper(nullptr);
    EXPECT_EQ(helper.invoke("uninstall", "p\n\n", 0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(Entries(),
              (std::vector<std::string>{"dsInvokeSetupClient2", "dsInvokeSetupClient2",
                                        "dsInvokeSetupClient2", "dsRetrieveSetupClient"}));
    ASSERT_NE(helper.responseText, nullptr);
    EXPECT_STREQ(helper.responseText, "Result=done\n");
    // Logged once the repeats end with status 0.
    EXPECT_TRUE(Logged(kInvoke, "after invokeSetupDll, retCode=0"));
}

// A pass whose wait fails makes no call; every pass waits again.
TEST_F(SetupClientTest, NeedUpdateWithoutIniMakesNoFurtherCall) {
    InstallSetupClient();
    Control("1");
    DSSetupClientHelper helper(nullptr);
    helper.setSetupClientWait(1, 3);
    EXPECT_EQ(helper.invoke("startSession", "", 0, 0, nullptr, nullptr), 1);
    // Only the first call happens: after a failed wait the pass makes no call.
    EXPECT_EQ(Calls().size(), 1u);
    const std::string all = log.Contents();
    size_t failures = 0;
    // Counts each failure record, moving one character past each match so it is not counted twice.
    // Four failures means four passes, each waiting again.
    for (size_t at = 0;
         (at = all.find("' waitForSetupClient() failed\r\n", at)) != std::string::npos; ++at) {
        ++failures;
    }
    EXPECT_EQ(failures, 4u);
}

// Status 6 is followed by a retrieve; status 2 is not, and the earlier response is kept.
TEST_F(SetupClientTest, StatusSixRetrievesStatusTwoDoesNot) {
    InstallSetupClient();
    DSSetupClientHelper helper(nullptr);
    Control("6", "Kind=six\n");
    EXPECT_EQ(helper.invoke("startSession", "", 0, 0, nullptr, nullptr), 6);
    ASSERT_NE(helper.responseText, nullptr);
    EXPECT_STREQ(helper.responseText, "Kind=six\n");

    fs::remove(record);
    Control("2", "Kind=two\n");
    EXPECT_EQ(helper.invoke("startSession", "", 0, 0, nullptr, nullptr), 2);
    // The record was cleared before this invoke, so only its own entries appear.
    EXPECT_EQ(Entries(), std::vector<std::string>{"dsInvokeSetupClient2"});
    EXPECT_STREQ(helper.responseText, "Kind=six\n");  // untouched

    // A successful call whose library has no response clears the old one.
    Control("0");
    // The control file gives no response text here, so the retrieve leaves responseText null.
    EXPECT_EQ(helper.invoke("startSession", "", 0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(helper.responseText, nullptr);
}

// The first-generation build exports only dsInvokeSetupClient. The flag and second text are
// dropped, and no retrieve is made, so the control file's response text is never read.
TEST_F(SetupClientTest, FirstGenerationLibraryGetsNoFlagNorSecondText) {
    InstallSetupClient(SC_FIXTURE_V1);
    Control("0", "Never=read\n");
    DSSetupClientHelper helper(nullptr);
    // noWait 1 and both texts are passed with impersonation off. The record shows which of them
    // reached the library.
    EXPECT_EQ(helper.invoke("signOffFromHost", "Url=u\n\n", 1, 0, L"first", L"second"), 0);
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].entry, "dsInvokeSetupClient");
    EXPECT_EQ(calls[0].method, "signOffFromHost");
    EXPECT_EQ(calls[0].params, "Url=u\n\n");
    EXPECT_EQ(calls[0].noWait, "-");
    EXPECT_EQ(calls[0].first, "first");
    EXPECT_EQ(calls[0].second, "-");
    EXPECT_EQ(helper.responseText, nullptr);
    EXPECT_TRUE(Logged("DSSetupClientHelper::invokeSetupDll()",
                       "Failed to load function: dsInvokeSetupClient2, try dsInvokeSetupClient"));
    EXPECT_TRUE(Logged("DSSetupClientHelper::retrieveSetupDll()",
                       "Old setup dll, dsRetrieveSetupClient not found"));
}

// With impersonate set, the impersonated entry gets the flag and both texts. The record writes the
// non-ASCII character as an escape.
TEST_F(SetupClientTest, ImpersonationUsesOnlyTheImpersonatedEntry) {
    InstallSetupClient();
    Control("0");
    {
        DSSetupClientHelper helper(nullptr);
        EXPECT_EQ(helper.invoke("startSession", "x=1\n\n", 1, 1, L"alpha", L"b\u00e9ta"), 0);
        const auto calls = Calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0].entry, "dsInvokeSetupClientImpersonated");
        EXPECT_EQ(calls[0].noWait, "1");
        EXPECT_EQ(calls[0].first, "alpha");
        EXPECT_EQ(calls[0].second, "b\\u{e9}ta");
    }
    // Without that entry there is no fallback to the others.
    InstallLibrary(SC_FIXTURE_V1, &pki().developerId());
    fs::remove(record);
    DSSetupClientHelper helper(nullptr);
    EXPECT_EQ(helper.invoke("startSession", "", 0, 1, nullptr, nullptr), 3);
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(Logged("DSSetupClientHelper::invokeSetupDll()",
                       "Failed to load function: dsInvokeSetupClientImpersonated"));
}

// A signed library with no entry points is loaded, as the marker shows, but nothing is called and
// the status is 3.
TEST_F(SetupClientTest, LibraryWithoutEntryPointsGivesThree) {
    InstallSetupClient(SC_FIXTURE_NONE);
    DSSetupClientHelper helper(nullptr);
    EXPECT_EQ(helper.invoke("startSession", "", 0, 0, nullptr, nullptr), 3);
    EXPECT_TRUE(Loaded());
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(Logged("DSSetupClientHelper::invokeSetupDll()",
                       "Failed to load function: dsInvokeSetupClient"));
}

// Signed library but no bundle: refused before loading, so no marker.
TEST_F(SetupClientTest, MissingSetupClientGivesThreeWithoutLoading) {
    fs::copy_file(SC_FIXTURE_FULL, library());
    ASSERT_TRUE(TestPki::Sign(library(), pki().developerId()));  // library but no bundle
    DSSetupClientHelper helper(nullptr);
    EXPECT_EQ(helper.invoke("startSession", "", 0, 0, nullptr, nullptr), 3);
    EXPECT_FALSE(Loaded());
    EXPECT_TRUE(Logged("DSSetupClientHelper::loadSetupDll()", "sc not installed"));
}

// The pending installer runs before the call, is deleted whether it worked or
// not, and is looked for again after the call.
TEST_F(SetupClientTest, PendingInstallerRunsOnceAndIsDeleted) {
    InstallSetupClient();
    Control("0");
    const std::string pdc = scDir + "/TarvoSetupClientPDC.osx";
    for (int exitCode : {0, 1}) {
        SCOPED_TRACE(exitCode);
        fs::remove(record);
        WriteFile(pdc, "#!/bin/sh\necho 'pending installer' >> '" + record + "'\nexit " +
                           std::to_string(exitCode) + "\n");
        // The script must be executable to be launched.
        chmod(pdc.c_str(), 0700);
        DSSetupClientHelper helper(nullptr);
        EXPECT_EQ(helper.invoke("startSession", "", 0, 0, nullptr, nullptr), 0);
        EXPECT_FALSE(fs::exists(pdc));
        const auto entries = Entries();
        ASSERT_GE(entries.size(), 2u);
        EXPECT_EQ(entries[0], "pending installer");
        EXPECT_EQ(entries[1], "dsInvokeSetupClient2");
        // Appears exactly once: the lookup after the call finds nothing, because the file was
        // already deleted.
        EXPECT_EQ(std::count(entries.begin(), entries.end(), "pending installer"), 1);
    }
    // The exit-1 pass logs the failed launch. The lookup after the call logs the missing file.
    EXPECT_TRUE(Logged("DSSetupClientHelper::checkInstallSetupClientFromPDC()",
                       "dsLaunchApplication(" + pdc + ") failed"));
    EXPECT_TRUE(
        Logged("DSSetupClientHelper::checkInstallSetupClientFromPDC()", pdc + " not exists"));
}

// Each row checks the returned length and text. "ab" must not match "a" or "b", and a missing name
// gives an empty string rather than null.
TEST_F(SetupClientTest, RetrieveRows) {
    DSSetupClientHelper helper(nullptr);
    // Set directly, so no library is needed. The test frees it with free() below, so it is
    // allocated with strdup.
    helper.responseText = strdup("a=1\nb=22\nab=3\nempty=\n");
    struct Row {
        const char* name;
        const char* value;
    };
    for (const Row& row :
         {Row{"a", "1"}, Row{"b", "22"}, Row{"ab", "3"}, Row{"empty", ""}, Row{"zz", ""}}) {
        SCOPED_TRACE(row.name);
        char* out = nullptr;
        EXPECT_EQ(helper.retrieve(row.name, &out), static_cast<int>(std::strlen(row.value)));
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, row.value);
        free(out);
    }
    // Empty response text: any lookup returns length 0.
    free(helper.responseText);
    helper.responseText = strdup("");
    char* out = nullptr;
    EXPECT_EQ(helper.retrieve("a", &out), 0);
    free(out);
}

TEST_F(SetupClientTest, InstalledRows) {
    struct Row {
        const char* version;  // null: no CFBundleVersion
        bool installed;
    };
    for (const Row& row : {Row{"2.3.3", false}, Row{"2.3.3.1", true}, Row{"2.3.4", true},
                           Row{"22.7.1", true}, Row{nullptr, true}}) {
        SCOPED_TRACE(row.version ? row.version : "(none)");
        InstallBundle(row.version);
        EXPECT_EQ(DSSetupClientHelper(nullptr).isSetupClientInstalled(), row.installed);
    }
    EXPECT_TRUE(
        Logged("isSetupClientInstalled", "Found 7.2 setup client. Force upgrade from the applet"));

    // A binary Info.plist is read the same way.
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "CFBundleVersion", plist_new_string("2.3.3"));
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bin, &length);
    plist_free(dict);
    WriteFile(bundle() + "/Contents/Info.plist", std::string(bin, length));
    free(bin);
    EXPECT_FALSE(DSSetupClientHelper(nullptr).isSetupClientInstalled());

    // With no bundle, the check is false and the missing path is logged.
    fs::remove_all(bundle());
    EXPECT_FALSE(DSSetupClientHelper(nullptr).isSetupClientInstalled());
    EXPECT_TRUE(Logged("DSSetupClientHelper::isSetupClientInstalled()",
                       bundle() + " not exists, return false"));
}

// Each failure (empty path, missing bundle, no version key) logs its own reason and leaves the
// output string as it was.
TEST_F(SetupClientTest, BundleVersionReader) {
    std::string version = "unchanged";
    EXPECT_FALSE(getBundleVersion("", version));
    EXPECT_TRUE(Logged("getBundleVersion", "Failure to create URL from "));
    EXPECT_FALSE(getBundleVersion(scDir + "/Nowhere.app", version));
    EXPECT_TRUE(Logged("getBundleVersion", "Failure to create bundle"));
    InstallBundle(nullptr);
    EXPECT_FALSE(getBundleVersion(bundle(), version));
    EXPECT_TRUE(Logged("getBundleVersion", "Failure getting version info"));
    EXPECT_EQ(version, "unchanged");

    // The whole version string comes back, not just the first parts.
    InstallBundle("22.7.30227");
    EXPECT_TRUE(getBundleVersion(bundle(), version));
    EXPECT_EQ(version, "22.7.30227");

    // Non-ASCII text has to fit the 255-character conversion buffer.
    const std::string accented = "1.0-\xc3\xa9";
    // 6 bytes of prefix plus 240 makes 246, under the 255-character buffer. Plus 260 makes 266,
    // which is refused.
    InstallBundle((accented + std::string(240, 'x')).c_str());
    EXPECT_TRUE(getBundleVersion(bundle(), version));
    InstallBundle((accented + std::string(260, 'x')).c_str());
    EXPECT_FALSE(getBundleVersion(bundle(), version));
    InstallBundle(std::string(300, '7').c_str());  // plain ASCII of any length
    EXPECT_TRUE(getBundleVersion(bundle(), version));
    EXPECT_EQ(version.size(), 300u);
}

TEST_F(SetupClientTest, AcceptsAppleSignedCertsRows) {
    const std::string versionFile = bundle() + "/Contents/Resources/versionInfo.ini";
    // No bundle yet, so the answer is false.
    EXPECT_FALSE(DSSetupClientHelper(nullptr).isSetupClientAcceptsAppleSignedCerts());

    struct Row {
        const char* name;
        const TestSigner* bundleSigner;  // null: unsigned bundle
        const char* versionInfo;         // null: no version file
        bool accepts;
    };
    // A developer-ID signature is enough alone. Otherwise the version file must hold
    // AcceptsAppleCert=1 under the [TarvoSetupClient] section; the value 11 is refused, so the
    // value must be exactly 1.
    const Row rows[] = {
        {"developer-ID signed bundle", &pki().developerId(), nullptr, true},
        {"legacy signed bundle, no version file", &pki().legacy(), nullptr, false},
        {"unsigned, AcceptsAppleCert=1", nullptr, "[TarvoSetupClient]\nAcceptsAppleCert=1\n", true},
        {"unsigned, AcceptsAppleCert=0", nullptr, "[TarvoSetupClient]\nAcceptsAppleCert=0\n",
         false},
        {"unsigned, other section", nullptr, "[Other]\nAcceptsAppleCert=1\n", false},
        {"unsigned, value 11", nullptr, "[tarvosetupclient]\nAcceptsAppleCert = 11\n", false},
        {"unsigned, no version file", nullptr, nullptr, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a fresh bundle, so no earlier signature or version file carries
        // over.
        fs::remove_all(bundle());
        InstallBundle();
        if (row.versionInfo != nullptr) {
            WriteFile(versionFile, row.versionInfo);
        }
        if (row.bundleSigner != nullptr) {
            ASSERT_TRUE(TestPki::Sign(bundle(), *row.bundleSigner));
        }
        EXPECT_EQ(DSSetupClientHelper(nullptr).isSetupClientAcceptsAppleSignedCerts(), row.accepts);
    }
    const std::string module = "DSSetupClientHelper::isSetupClientAcceptsAppleSignedCerts()";
    EXPECT_TRUE(Logged(module, "SC AcceptsAppleCert value: 0"));
    EXPECT_TRUE(Logged(module, "SC accepts AppleSigned certs"));
    EXPECT_TRUE(Logged(module, "SC doesn't accept AppleSigned certs"));
}

TEST_F(SetupClientTest, WaitForSetupClientPollsForIni) {
    DSSetupClientHelper helper(nullptr);
    // No ini file: the wait gives up and logs the missing path.
    helper.setSetupClientWait(10, 5);
    EXPECT_FALSE(helper.waitForSetupClient());
    EXPECT_TRUE(Logged("DSSetupClientHelper::waitForSetupClient()",
                       "ERROR: " + ini() + " not found after download"));

    helper.setSetupClientWait(10, 500);
    // The ini file appears 100 ms into a much longer wait, so polling has to notice a file that
    // shows up midway.
    std::thread writer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        WriteFile(ini(), "[Settings]\n");
    });
    EXPECT_TRUE(helper.waitForSetupClient());
    // Joined before the log is read, so the writer has finished.
    writer.join();
    EXPECT_TRUE(Logged("DSSetupClientHelper::waitForSetupClient()", "enoentded successful"));
}

// The folder is built from the HOME set by ScopedTestEnv.
TEST(SetupClientDir, FollowsHome) {
    tarvo::test::ScopedTestEnv env;
    DSSetupClientHelper helper(nullptr);
    EXPECT_EQ(std::string(helper.setupClientDir()),
              env.home() + "/Library/Application Support/Tarvo Secure/SetupClient");
}

TEST(InvokeDllMethod, PrefersImpersonatedThenSecondThenFirst) {
    // Static because lambdas with no captures convert to plain function pointers, and a lambda
    // that reached a local variable would need a capture.
    static std::string used;
    auto impersonated = [](const char*, const char*, int, const wchar_t*, const wchar_t*) {
        used = "impersonated";
        return 11;
    };
    auto second = [](const char*, const char*, int, const wchar_t*) {
        used = "second";
        return 12;
    };
    auto first = [](const char*, const char*, const wchar_t*) {
        used = "first";
        return 13;
    };
    // With impersonate 0 the impersonated entry is still chosen whenever it exists, then the
    // second, then the first. With none at all the result is 3.
    EXPECT_EQ(invokeDLLMethod(first, second, impersonated, "m", "p", 0, nullptr, nullptr), 11);
    EXPECT_EQ(used, "impersonated");
    EXPECT_EQ(invokeDLLMethod(first, second, nullptr, "m", "p", 0, nullptr, nullptr), 12);
    EXPECT_EQ(invokeDLLMethod(first, nullptr, nullptr, "m", "p", 0, nullptr, nullptr), 13);
    EXPECT_EQ(used, "first");
    EXPECT_EQ(invokeDLLMethod(nullptr, nullptr, nullptr, "m", "p", 0, nullptr, nullptr), 3);
}

}  // namespace

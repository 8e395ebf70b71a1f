// The platform launcher against the test gateway over real TLS: the installer
// chain with the signed fixture installer, files fetched into place with and
// without a checksum, files moved within and across file systems, and the
// progress display fed by the downloads (read back from the scripted
// presenter's transcript).
#include "launch/osxapplauncher.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "launch/checksum.h"
#include "platform/paths.h"
#include "setup/dsPlatformUtils.h"
#include "setup/dsSetupClientHelper.h"
#include "tests/fixtures/test_pki.h"
#include "tests/setup/download_fixture.h"

namespace {

namespace fs = std::filesystem;
using tarvo::test::FileRoute;
using tarvo::test::HasRecord;
using tarvo::test::ReadFile;
using tarvo::test::Routes;
using tarvo::test::SharedTestPki;
using tarvo::test::TestPki;
using tarvo::test::WriteFile;

// The module that every launcher record is logged under; Logged() filters on it.
constexpr const char* kModule = "Orvel::AppLauncher";
// The content type the gateway sends with the jar; the failure test serves a .jar path as
// text/html and expects the download to be refused.
constexpr const char* kJarType = "application/java-archive";
constexpr const char* kJarUrl = "/fera-cached/orvel/TarvoSecureJavaLauncher.jar";

// Installer names in the order the chain falls back through them: platform-signed, earlier, then
// legacy; the first two are each tried with an architecture-specific name before the plain one.
constexpr const char* kSignedName = "TSSetupClientInstallerAppleSigned.ext.osx";
constexpr const char* kEarlierName = "TSSetupClientInstaller.ext.osx";
constexpr const char* kLegacyName = "BrakkenSetupClientInstaller.ext.osx";

// Hex digest of the bytes in the lower-case form that VerifyFileSHA256CheckSum accepts; the
// checksum test shows that upper case is refused.
std::string Sha256Of(const std::string& content) {
    return tarvo::test::HexDigest("sha256",
                                  std::vector<unsigned char>(content.begin(), content.end()));
}

// The launcher with the installer chain of a chosen kind of machine.
class TestLauncher : public OSXAppLauncher {
  public:
    // The CmdLine is passed by pointer; the fixture holds it in m_cmd for as long as the launcher
    // is in use.
    TestLauncher(CmdLine* cmd, InstallerMachine machine)
        : OSXAppLauncher(false, cmd), m_machine(machine) {}

  protected:
    // Overriding the machine kind lets one host run both the full chain and the ARM-only chain.
    InstallerMachine GetInstallerMachine() const override { return m_machine; }

  private:
    InstallerMachine m_machine;
};

class OSXAppLauncherTest : public tarvo::test::DownloadTestBase {
  protected:
    void SetUp() override {
        // A broken shared PKI stops the test here with its own error message.
        ASSERT_TRUE(SharedTestPki().ok()) << SharedTestPki().error();
        DownloadTestBase::SetUp();
        // An ASSERT failure in the base SetUp only returns from that function, so this check is
        // what stops the rest of this SetUp.
        if (HasFatalFailure()) {
            return;
        }
        m_transcript = dir() + "/transcript";
        // The scripted presenter writes its transcript to this path, and ProgressLines reads it
        // back.
        setenv("TARVO_TEST_ALERT_TRANSCRIPT", m_transcript.c_str(), 1);
        fs::create_directories(served());
        jar = served() + "/launcher.jar";
        // Any small fixed content works here; its digest is what the checksum rows compare.
        jarContent = "PK\x03\x04 a Java launcher archive";
        WriteFile(jar, jarContent);
    }
    void TearDown() override {
        // Unset so that later tests do not inherit the transcript path.
        unsetenv("TARVO_TEST_ALERT_TRANSCRIPT");
        DownloadTestBase::TearDown();
    }

    // The folder the gateway serves fixture files from, kept apart from the destinations.
    std::string served() const { return dir() + "/served"; }

    // A launcher on a command naming host (the running gateway by default).
    std::unique_ptr<TestLauncher> Launcher(const char* host = nullptr,
                                           InstallerMachine machine = InstallerMachine::Other) {
        // Each call replaces m_cmd and destroys the previous command, so only the newest launcher
        // may be used afterwards.
        m_cmd = std::make_unique<CmdLine>();
        // Keys and values alternate: a true flag names a key, and the following false call gives
        // its value.
        m_cmd->ParseParam("Host", true);
        m_cmd->ParseParam(host != nullptr ? host : hostPort().c_str(), false);
        m_cmd->ParseParam("ServerTokens", true);
        m_cmd->ParseParam("DSID=0123456789abcdef0123456789abcdef", false);
        m_cmd->ParseParam("ServerVersion", true);
        m_cmd->ParseParam("22.7.1.1", false);
        return std::make_unique<TestLauncher>(m_cmd.get(), machine);
    }

    // Request targets in arrival order, used to check which installer names the chain tried.
    std::vector<std::string> Targets() const { return m_gateway->Targets(); }

    // The "progress..." lines of the transcript.
    std::vector<std::string> ProgressLines() const {
        // A missing transcript means nothing was shown, and it is read as no lines rather than as
        // an error.
        std::vector<std::string> lines;
        std::istringstream text(fs::exists(m_transcript) ? ReadFile(m_transcript) : "");
        for (std::string line; std::getline(text, line);) {
            // rfind at position 0 is a prefix test, matching the begin, step and end lines alike.
            if (line.rfind("progress", 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    bool Logged(int level, const std::string& message) const {
        return HasRecord(Log(), level, kModule, message);
    }

    std::unique_ptr<CmdLine> m_cmd;
    std::string m_transcript, jar, jarContent;
};

// ----------------------------------------------------- installer chain ----

class InstallerChainTest : public OSXAppLauncherTest {
  protected:
    void SetUp() override {
        OSXAppLauncherTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The deployment is written before any installer is served or signed.
        ASSERT_TRUE(SharedTestPki().WriteDeployment());
        setenv("TARVO_TEST_VERIFY_PAUSE_MS", "10", 1);
        record = dir() + "/installer-ran";
        payload = dir() + "/payload";
        WriteFile(payload, "setup client library 22.7.1");
        // The fixture installer learns through the environment where to record its run and which
        // payload to install.
        setenv("TARVO_INSTALLER_FIXTURE_RECORD", record.c_str(), 1);
        setenv("TARVO_INSTALLER_FIXTURE_PAYLOAD", payload.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TARVO_TEST_VERIFY_PAUSE_MS");
        unsetenv("TARVO_INSTALLER_FIXTURE_RECORD");
        unsetenv("TARVO_INSTALLER_FIXTURE_PAYLOAD");
        OSXAppLauncherTest::TearDown();
    }

    // The fixture installer, signed by the test developer, served under name.
    std::string ServedInstaller(const std::string& name) {
        // The copy overwrites any earlier file so each test serves a fresh copy, which is then
        // signed with the developer identity.
        const std::string path = served() + "/" + name;
        fs::copy_file(INSTALLER_FIXTURE, path, fs::copy_options::overwrite_existing);
        EXPECT_TRUE(TestPki::Sign(path, SharedTestPki().developerId()));
        return path;
    }

    // A non-positive return fails the test; on success, out holds the architecture-specific name
    // that the chain tries first.
    static std::string WithArchitecture(const char* name) {
        char out[kDSPlatformPathMax];
        EXPECT_GT(updateFileNameForArchitecture(name, out), 0);
        return out;
    }

    std::string record, payload;
};

TEST_F(InstallerChainTest, OnlyTheLegacyInstallerServedTakesFiveAttemptsAndTheFifthInstalls) {
    const std::string installer = ServedInstaller(kLegacyName);
    // Only the legacy name is routed, so the four earlier attempts fail and the fifth succeeds.
    StartGateway(Routes({FileRoute(std::string("/fera-cached/sc/") + kLegacyName, installer)}));
    auto launcher = Launcher();

    EXPECT_TRUE(launcher->InstallSetupClient());
    const std::string sc = "/fera-cached/sc/";
    // Each installer kind is requested with the architecture name first and the plain name second.
    EXPECT_EQ(Targets(),
              (std::vector<std::string>{sc + WithArchitecture(kSignedName), sc + kSignedName,
                                        sc + WithArchitecture(kEarlierName), sc + kEarlierName,
                                        sc + kLegacyName}));
    // The legacy installer ran once, from the private download folder, and
    // installed a setup client that reported itself ready.
    EXPECT_EQ(ReadFile(record), tempDir() + kLegacyName + " argc=1\n");
    // The helper is built with a null argument here only to find the setup-client folder.
    DSSetupClientHelper helper(nullptr);
    EXPECT_EQ(ReadFile(std::string(helper.setupClientDir()) + "/tarvoSetupDll.dylib"),
              ReadFile(payload));
    // Each failed attempt logs the next URL it will try; the fifth succeeded, so it logs no error.
    for (const char* line :
         {"download() error for AppleSigned setupclient with arch. URL without arch will be tried",
          "download() error for AppleSigned setupclient. Tarvo URL will be tried",
          "download() error for Tarvo setupclient with arch. URL without arch will be tried",
          "download() error for Tarvo setupclient. legacy URL will be tried"}) {
        EXPECT_TRUE(Logged(DSLOG_ERROR, line)) << line;
    }
    EXPECT_FALSE(Logged(DSLOG_ERROR, "download() error for legacy setupclient."));
    EXPECT_TRUE(Logged(DSLOG_INFO, "InstallSetupClient finished"));
    // Only the download that delivered a body was shown, up to its size.
    const std::string size = std::to_string(fs::file_size(installer));
    const std::vector<std::string> progress = ProgressLines();
    // Begin, at least one step and end; begin names the legacy file, and end reports the full size
    // as both count and total.
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress.front(), std::string("progress begin: ") + kLegacyName);
    EXPECT_EQ(progress.back(), "progress end: " + size + " of " + size);
}

// An ARM machine takes only the platform-signed installer: a gateway with
// only the earlier one fails the chain after two attempts.
TEST_F(InstallerChainTest, AnArmMachineStopsAfterThePlatformSignedAttempts) {
    StartGateway(Routes({FileRoute(std::string("/fera-cached/sc/") + kEarlierName,
                                   ServedInstaller(kEarlierName))}));
    // Only the earlier installer is served, and an ARM machine never asks for it.
    auto launcher = Launcher(nullptr, InstallerMachine::ArmMachine);

    EXPECT_FALSE(launcher->InstallSetupClient());
    // Two targets only, the architecture and plain platform-signed names, never the earlier name
    // the gateway has.
    EXPECT_EQ(Targets(),
              (std::vector<std::string>{"/fera-cached/sc/" + WithArchitecture(kSignedName),
                                        std::string("/fera-cached/sc/") + kSignedName}));
    // The installer never ran, and no download delivered a body, so nothing was shown.
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(Logged(DSLOG_INFO, "installSetupClient() is Running on Silicon"));
    EXPECT_TRUE(Logged(
        DSLOG_ERROR,
        "download() error for AppleSigned setupclient with arch. URL without arch will be tried"));
    EXPECT_TRUE(Logged(DSLOG_ERROR, "download() error for AppleSigned setupclient."));
    EXPECT_TRUE(Logged(DSLOG_ERROR, "installSetupClient() failed"));
    EXPECT_TRUE(ProgressLines().empty());
}

// ---------------------------------------------------------- DownloadFile ----

// Bad arguments and values are refused before anything is fetched or kept,
// and too-long values are refused rather than cut to another file's name.
TEST_F(OSXAppLauncherTest, DownloadFileRefusesBadArgumentsWithoutARequest) {
    StartGateway(Routes({FileRoute(kJarUrl, jar, kJarType)}));
    const std::string dst = dir() + "/support/TarvoSecureJavaLauncher.jar";
    const std::string checksum = Sha256Of(jarContent);
    // Over 1020 characters, still ending with the running gateway's port, so only its length can
    // cause the refusal.
    const std::string longHost = std::string(1020, 'h') + ":" + std::to_string(m_gateway->port());
    // How each row builds the launcher's command: with the gateway host, with no command at all,
    // without Host, or with the over-long host.
    enum class Command { Gateway, None, WithoutHost, LongHost };
    struct Row {
        const char* name;
        std::string url, dst;
        bool verify;
        bool withChecksum;
        Command command;
        const char* log;
    };
    // A 2040-character file name, which the launcher refuses as making its temporary path too
    // long.
    const std::string tooLong = dir() + "/support/" + std::string(2040, 'f');
    // Each row carries the exact error the launcher must log, and every case must be caught before
    // any request is sent.
    const std::vector<Row> rows = {
        {"empty url", "", dst, false, false, Command::Gateway,
         "DownloadFile failed due to incorrect parameters."},
        {"empty destination", kJarUrl, "", false, false, Command::Gateway,
         "DownloadFile failed due to incorrect parameters."},
        {"verify without checksum", kJarUrl, dst, true, false, Command::Gateway,
         "DownloadFile failed due to incorrect parameters."},
        {"parent folder in destination", kJarUrl, dir() + "/support/../escape.jar", false, false,
         Command::Gateway, "DownloadFile failed due to invalid dstPath value"},
        {"destination without folder", kJarUrl, "TarvoSecureJavaLauncher.jar", false, false,
         Command::Gateway, "DownloadFile failed due to invalid dstPath value"},
        {"destination without file name", kJarUrl, dir() + "/support/", false, false,
         Command::Gateway, "DownloadFile failed due to invalid dstPath value"},
        {"no command", kJarUrl, dst, false, false, Command::None,
         "DownloadFile failed as cmdInfo object not present"},
        {"empty host", kJarUrl, dst, false, false, Command::WithoutHost,
         "DownloadFile failed due to empty host value"},
        {"host too long", kJarUrl, dst, false, false, Command::LongHost,
         "DownloadFile failed due to too long host value"},
        {"path too long", "/" + std::string(1024, 'p'), dst, false, false, Command::Gateway,
         "DownloadFile failed due to too long urlPath value"},
        {"temporary path too long", kJarUrl, tooLong, false, false, Command::Gateway,
         "DownloadFile failed due to too long temporary path"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<OSXAppLauncher> launcher;
        if (row.command == Command::None) {
            // No command at all: the launcher is built with nullptr.
            launcher = std::make_unique<OSXAppLauncher>(false, nullptr);
        } else if (row.command == Command::WithoutHost) {
            // An empty CmdLine has no Host, which reaches the empty-host check.
            m_cmd = std::make_unique<CmdLine>();
            launcher = std::make_unique<OSXAppLauncher>(false, m_cmd.get());
        } else {
            launcher = Launcher(row.command == Command::LongHost ? longHost.c_str() : nullptr);
        }
        // verify is passed by reference, so each row gets its own copy.
        bool verify = row.verify;
        const DSStr sum(checksum.c_str());
        EXPECT_FALSE(launcher->DownloadFile(row.url.c_str(), row.dst.c_str(), verify,
                                            row.withChecksum ? &sum : nullptr));
        EXPECT_TRUE(Logged(DSLOG_ERROR, row.log)) << row.log;
    }
    // No request reached the gateway and nothing was created, neither the support folder nor the
    // path that the parent-folder row pointed at.
    EXPECT_TRUE(m_gateway->Requests().empty());
    EXPECT_FALSE(fs::exists(dir() + "/support"));
    EXPECT_FALSE(fs::exists(dir() + "/escape.jar"));
}

// The file arrives whole at its place, folders made on the way, with or
// without a leading "/" on the path, checked when asked to be.
TEST_F(OSXAppLauncherTest, DownloadFileFetchesIntoPlace) {
    StartGateway(Routes({FileRoute(kJarUrl, jar, kJarType)}));
    const DSStr checksum(Sha256Of(jarContent).c_str());
    struct Row {
        const char* url;
        std::string dst;
        bool verify;
    };
    // The second row passes kJarUrl + 1, the path without its leading slash, and still expects a
    // request target that has one; the third reuses the second destination after an older file is
    // planted there.
    const std::vector<Row> rows = {
        {kJarUrl, dir() + "/home/a/b/c/TarvoSecureJavaLauncher.jar", false},
        {kJarUrl + 1, dir() + "/home/a/TarvoSecureJavaLauncher.jar", true},
        // An older file at the destination is replaced.
        {kJarUrl, dir() + "/home/a/TarvoSecureJavaLauncher.jar", false},
    };
    auto launcher = Launcher();
    size_t requests = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        // Only a destination left by an earlier row exists, and it is given other content so that
        // a skipped download would show.
        if (fs::exists(row.dst)) {
            WriteFile(row.dst, "an older launcher");
        }
        bool verify = row.verify;
        EXPECT_TRUE(launcher->DownloadFile(row.url, row.dst.c_str(), verify,
                                           row.verify ? &checksum : nullptr));
        // A successful download leaves the verify flag as it was passed.
        EXPECT_EQ(verify, row.verify);
        EXPECT_EQ(ReadFile(row.dst), jarContent);
        // Exactly one new request per row, and always to the full path with its leading slash.
        ASSERT_EQ(Targets().size(), ++requests);
        EXPECT_EQ(Targets().back(), kJarUrl);
        // Nothing is left in the download folder after each success.
        EXPECT_TRUE(Entries(tempDir()).empty());
    }
    EXPECT_TRUE(Logged(DSLOG_VERBOSE, "Entered function DownloadFile "));
    EXPECT_TRUE(Logged(DSLOG_VERBOSE,
                       "File " + dir() + "/home/a/TarvoSecureJavaLauncher.jar does not exist."));
}

TEST_F(OSXAppLauncherTest, DownloadFileKeepsAMatchingFileWithoutARequest) {
    StartGateway(Routes({FileRoute(kJarUrl, jar, kJarType)}));
    const std::string dst = dir() + "/home/TarvoSecureJavaLauncher.jar";
    WriteFile(dst, jarContent);
    const DSStr checksum(Sha256Of(jarContent).c_str());
    bool verify = true;
    // A file whose digest already matches is kept and no request is made; verify stays true.
    EXPECT_TRUE(Launcher()->DownloadFile(kJarUrl, dst.c_str(), verify, &checksum));
    EXPECT_TRUE(verify);
    EXPECT_TRUE(m_gateway->Requests().empty());
    EXPECT_TRUE(Logged(DSLOG_VERBOSE, "File " + dst + " exists."));
    EXPECT_TRUE(Logged(DSLOG_INFO, "DownloadFile: Skipping download of file " + dst +
                                       " since its checksum already matches."));
}

// Whatever goes wrong after the request, the destination keeps what it had
// and the download folder is left empty.
TEST_F(OSXAppLauncherTest, AFailedDownloadLeavesTheDestinationAsItWas) {
    const std::string html = served() + "/page.html";
    WriteFile(html, "<html>signed out</html>");
    // A .jar path served as text/html, so only the content type is wrong.
    StartGateway(Routes({FileRoute(kJarUrl, jar, kJarType),
                         FileRoute("/fera-cached/orvel/page.jar", html, "text/html")}));
    const std::string dst = dir() + "/home/TarvoSecureJavaLauncher.jar";
    // A non-empty folder used as a destination, to show the final move will not replace it.
    const std::string folder = dir() + "/home/folder.jar";
    fs::create_directories(folder);
    WriteFile(folder + "/inside", "x");
    // The digest of other content, so verification of the real jar fails.
    const DSStr wrongSum(Sha256Of("another build").c_str());
    struct Row {
        const char* name;
        const char* url;
        std::string dst;
        bool verify;
        std::string log;
    };
    // The folder row's message names the temporary file in the download folder, showing that the
    // download itself completed and only the final move failed.
    const std::vector<Row> rows = {
        {"checksum mismatch", kJarUrl, dst, true, "VerifyFileSHA256CheckSum: Hashes mismatched."},
        {"wrong content type", "/fera-cached/orvel/page.jar", dst, false,
         "DownloadFile: download failed "},
        {"not found", "/fera-cached/orvel/missing.jar", dst, false,
         "DownloadFile: download failed "},
        {"destination is a folder", kJarUrl, folder, false,
         "MoveFile failed for srcPath=" + tempDir() + "folder.jar, dstPath=" + folder +
             " with error=Is a directory"},
    };
    auto launcher = Launcher();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Rewritten for every row, so each row starts from the same old content.
        WriteFile(dst, "the old launcher");
        bool verify = row.verify;
        EXPECT_FALSE(launcher->DownloadFile(row.url, row.dst.c_str(), verify,
                                            row.verify ? &wrongSum : nullptr));
        // Every failure clears verify, even in rows that did not ask for verification.
        EXPECT_FALSE(verify);
        EXPECT_EQ(ReadFile(dst), "the old launcher");
        EXPECT_EQ(ReadFile(folder + "/inside"), "x");
        EXPECT_TRUE(Entries(tempDir()).empty());
        EXPECT_TRUE(HasRecord(Log(), DSLOG_ERROR, kModule, row.log)) << row.log;
    }
}

// A large download shows a rising progress that ends at the file's size.
TEST_F(OSXAppLauncherTest, ALargeDownloadShowsRisingProgressEndingAtItsSize) {
    // 24 << 20 is 25165824 bytes, large enough to produce many progress steps.
    constexpr uint64_t kSize = 24ull << 20;
    // A JSON route with body_size serves a body of that length with the jar content type, without
    // any file in the served folder.
    StartGateway(
        Routes({R"({"path": "/fera-cached/orvel/big.jar", "body_size": )" + std::to_string(kSize) +
                R"(, "headers": [["Content-Type", ")" + kJarType + R"("]]})"}));
    bool verify = false;
    const std::string dst = dir() + "/home/applets/big.jar";
    ASSERT_TRUE(
        Launcher()->DownloadFile("/fera-cached/orvel/big.jar", dst.c_str(), verify, nullptr));
    EXPECT_EQ(fs::file_size(dst), kSize);

    const std::vector<std::string> lines = ProgressLines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "progress begin: big.jar");
    const std::string size = std::to_string(kSize);
    EXPECT_EQ(lines.back(), "progress end: " + size + " of " + size);
    uint64_t last = 0;
    size_t steps = 0;
    for (const std::string& line : lines) {
        // Only step lines carry a running count; the begin and end lines are skipped.
        if (line.rfind("progress: ", 0) != 0) {
            continue;
        }
        // substr(10) drops the ten-character "progress: " prefix, and stoull reads the count up to
        // the space.
        const uint64_t bytes = std::stoull(line.substr(10));
        // Counts must strictly rise, so a repeated or falling count fails.
        EXPECT_GT(bytes, last) << line;
        EXPECT_NE(line.find(" of " + size), std::string::npos) << line;
        last = bytes;
        ++steps;
    }
    // At least ten steps, so progress was reported during the transfer and not only at its end.
    EXPECT_GE(steps, 10u);
}

// -------------------------------------------------------------- MoveFile ----

TEST_F(OSXAppLauncherTest, MoveFileReplacesAFileButNotAFolder) {
    auto launcher = Launcher("gw");
    const std::string src = dir() + "/src", dst = dir() + "/dst", folder = dir() + "/folder";
    WriteFile(src, "new");
    WriteFile(dst, "old");
    EXPECT_TRUE(launcher->MoveFile(src.c_str(), dst.c_str()));
    EXPECT_EQ(ReadFile(dst), "new");
    EXPECT_FALSE(fs::exists(src));

    WriteFile(src, "new");
    fs::create_directories(folder);
    // A folder is not replaced by a file: the move fails, the folder stays, and the source keeps
    // its content.
    EXPECT_FALSE(launcher->MoveFile(src.c_str(), folder.c_str()));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(ReadFile(src), "new");
    EXPECT_TRUE(Logged(DSLOG_ERROR, "MoveFile failed for srcPath=" + src + ", dstPath=" + folder +
                                        " with error=Is a directory"));

    // An empty DSStr for either path is refused as incorrect parameters.
    EXPECT_FALSE(launcher->MoveFile(DSStr(), dst.c_str()));
    EXPECT_FALSE(launcher->MoveFile(src.c_str(), DSStr()));
    EXPECT_TRUE(Logged(DSLOG_ERROR, "MoveFile failed due to incorrect parameters."));
    // A missing source is reported with the system's error text.
    EXPECT_FALSE(launcher->MoveFile((dir() + "/none").c_str(), dst.c_str()));
    EXPECT_TRUE(Logged(DSLOG_ERROR, "MoveFile failed for srcPath=" + dir() + "/none, dstPath=" +
                                        dst + " with error=No such file or directory"));
}

// Across file systems (a tmpfs mounted in a private mount namespace of a
// child process) the file is copied, keeps its mode, and the original goes.
TEST_F(OSXAppLauncherTest, MoveFileWorksAcrossFileSystems) {
    auto launcher = Launcher("gw");
    const std::string other = dir() + "/other-fs", report = dir() + "/report";
    fs::create_directories(other);
    WriteFile(dir() + "/dst", "old");
    WriteFile(dir() + "/src2", "from the disk");
    chmod((dir() + "/src2").c_str(), 0744);
    fs::create_directories(dir() + "/folder");

    // The mount namespace change happens only in the child, so the test process and the host
    // mounts are untouched.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exit code 77 means the namespace or tmpfs could not be set up; the parent turns it into
        // a skip rather than a failure.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", other.c_str(), "tmpfs", 0, "size=4m") != 0) {
            _exit(77);
        }
        // The child reports by writing a file, because EXPECT failures in a forked child never
        // reach the parent's results.
        std::ofstream out(report);
        struct stat a {
        }, b{};
        stat(other.c_str(), &a);
        stat(dir().c_str(), &b);
        // separate=1 proves the two paths are on different devices, so the moves below really
        // cross file systems.
        out << "separate=" << (a.st_dev != b.st_dev) << "\n";
        WriteFile(other + "/src1", "from the tmpfs");
        out << "in=" << launcher->MoveFile((other + "/src1").c_str(), (dir() + "/dst").c_str())
            << " src1 left=" << fs::exists(other + "/src1") << "\n";
        // Mode 744 was set on src2 before the fork; the line shows the copy keeps it and the
        // original is removed.
        out << "out=" << launcher->MoveFile((dir() + "/src2").c_str(), (other + "/dst2").c_str())
            << " content=" << ReadFile(other + "/dst2") << " mode=" << std::oct
            << static_cast<unsigned>(fs::status(other + "/dst2").permissions() & fs::perms::mask)
            << std::dec << "\n";
        // Moving onto a folder across file systems must fail and leave the source in place.
        WriteFile(other + "/src3", "x");
        out << "folder="
            << launcher->MoveFile((other + "/src3").c_str(), (dir() + "/folder").c_str())
            << " src3 left=" << fs::exists(other + "/src3") << "\n";
        out.close();
        // _exit skips the exit handlers and static destructors the child shares with the test
        // process.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Only the setup code 77 skips; any other non-zero exit is a failure.
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no private mount namespace for a second file system here";
    }
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(report),
              "separate=1\n"
              "in=1 src1 left=0\n"
              "out=1 content=from the disk mode=744\n"
              "folder=0 src3 left=1\n");
    EXPECT_EQ(ReadFile(dir() + "/dst"), "from the tmpfs");
    EXPECT_FALSE(fs::exists(dir() + "/src2"));
    // The folder stays empty after the refused move.
    EXPECT_TRUE(fs::is_empty(dir() + "/folder"));
    // No half-made copy is left beside the folder it could not replace.
    for (const std::string& name : Entries(dir())) {
        EXPECT_EQ(name.rfind("folder.", 0), std::string::npos) << name;
    }
}

// --------------------------------------------------- checksum, paths ----

TEST_F(OSXAppLauncherTest, ChecksumMatchesOnlyTheExactLowerCaseDigest) {
    const std::string sum = Sha256Of(jarContent);
    // The same digest in upper case must be refused, so only the exact lower-case form matches.
    std::string upper = sum;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    struct Row {
        std::string path, expected;
        bool result;
        const char* log;
    };
    // A digest one character short fails with a length message, a missing file with an open error,
    // and an empty path with a path error.
    const std::vector<Row> rows = {
        {jar, sum, true, "VerifyFileSHA256CheckSum: Hashes MATCHED."},
        {jar, upper, false, "VerifyFileSHA256CheckSum: Hashes mismatched."},
        {jar, sum.substr(1), false, "VerifyFileSHA256CheckSum: Invalid input hash length."},
        {"", sum, false, "VerifyFileSHA256CheckSum: Invalid file path."},
        {served() + "/none", sum, false, "VerifyFileSHA256CheckSum: Error opening file = "},
        // A folder opens but cannot be read: never the digest of no bytes.
        {served(), Sha256Of(""), false, "VerifyFileSHA256CheckSum: Error reading file = "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path + " " + row.expected);
        EXPECT_EQ(VerifyFileSHA256CheckSum(row.path.c_str(), row.expected.c_str()), row.result);
        EXPECT_TRUE(Logged(row.result ? DSLOG_INFO : DSLOG_ERROR, row.log)) << row.log;
    }
}

TEST_F(OSXAppLauncherTest, SupportAndLogFoldersLieInTheHomeFolder) {
    const std::string home = tarvo::paths::HomeDirectory();
    auto launcher = Launcher("gw");
    DSStr path;
    // Both paths lie under the home folder and end with a slash.
    EXPECT_TRUE(launcher->GetInstallationPath(path));
    EXPECT_EQ(std::string(path.c_str()), home + "/Library/Application Support/Tarvo Secure/");
    EXPECT_EQ(std::string(launcher->getLogDir().c_str()),
              home + "/Library/Logs/Tarvo Secure/Logging/");
}

}  // namespace

// The self-upgrade against the test gateway over real TLS: the decision, the
// launcher installer (the signed fixture, and copies that must not run), the
// replay file it leaves for the next start, and that file read back.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/base64.h"
#include "launch/orvelExtensionUtils.h"
#include "launch/osxapplauncher.h"
#include "launch/upgradereplay.h"
#include "platform/paths.h"
#include "setup/dsPlatformUtils.h"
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

// Log module name that Logged matches the launcher's records against; records from other modules
// are checked through HasRecord directly.
constexpr const char* kModule = "Orvel::AppLauncher";
// Passed as ServerTokens on every launcher's command line.
constexpr const char* kToken = "DSID=5f0b3c9d2e1a4b6c8d7e9f0a1b2c3d4e";

// The Base64 text a portal would send.
std::string Encoded(const std::string& text) {
    // The output buffer is zero-filled, so the first NUL after encoding marks where the Base64
    // text ends, and resize drops the unused tail that DSUtilEncode64Size allowed for.
    const int n = static_cast<int>(text.size());
    std::string out(static_cast<size_t>(DSUtilEncode64Size(n)), '\0');
    EXPECT_EQ(DSUtilEncode64(text.data(), n, out.data(), static_cast<int>(out.size())), 0);
    out.resize(out.find('\0'));
    return out;
}

std::string ArchName() {
    char out[kDSPlatformPathMax];
    // updateFileNameForArchitecture writes the architecture-specific installer name into out; a
    // positive return is required. This name is always the first download target tried.
    EXPECT_GT(updateFileNameForArchitecture(kLauncherInstallerName, out), 0);
    return out;
}

unsigned Mode(const std::string& path) {
    struct stat st {};
    // Keeps the setuid, setgid and sticky bits along with the permission bits, and returns 0xFFFF
    // when stat fails: no masked mode can equal 0xFFFF, so a missing path never passes as 0600 or
    // 0700.
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

// Each test starts a gateway through StartGateway, builds a launcher with Launcher, and then
// checks three things: the targets the gateway recorded, the record file the installer fixture
// writes, and the replay file.
class UpgradeTest : public tarvo::test::DownloadTestBase {
  protected:
    void SetUp() override {
        // The shared PKI must be usable before anything else starts; after a fatal failure in the
        // base SetUp, the rest is skipped.
        ASSERT_TRUE(SharedTestPki().ok()) << SharedTestPki().error();
        DownloadTestBase::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(SharedTestPki().WriteDeployment());
        setenv("TARVO_TEST_VERIFY_PAUSE_MS", "10", 1);
        fs::create_directories(served());
        // The installer fixture appends its own path and argument count to this file, which is
        // named through the environment, so Ran can tell whether and how it ran.
        record = dir() + "/installer-ran";
        setenv("TARVO_INSTALLER_FIXTURE_RECORD", record.c_str(), 1);
        // The replay file is expected to hold exactly this Base64 text, byte for byte.
        launchString = Encoded("-AppId\"lt\" -AppAction\"Start\"");
    }
    void TearDown() override {
        // Both variables are removed so later tests in the same process do not inherit them.
        unsetenv("TARVO_TEST_VERIFY_PAUSE_MS");
        unsetenv("TARVO_INSTALLER_FIXTURE_RECORD");
        DownloadTestBase::TearDown();
    }

    std::string served() const { return dir() + "/served"; }
    std::string supportDir() const { return tarvo::paths::HomeDirectory() + kSupportSuffixDir; }
    std::string replayFile() const { return ReplayFilePath(); }

    // The fixture installer under name, signed by signer (unsigned with none).
    std::string Installer(const std::string& name, const tarvo::test::TestSigner* signer) {
        const std::string path = served() + "/" + name;
        // Overwriting lets several cases reuse one name in the served folder.
        fs::copy_file(INSTALLER_FIXTURE, path, fs::copy_options::overwrite_existing);
        if (signer != nullptr) {
            EXPECT_TRUE(TestPki::Sign(path, *signer));
        }
        return path;
    }

    std::unique_ptr<OSXAppLauncher> Launcher(const char* serverVersion) {
        // Each call builds a fresh CmdLine, and m_cmd keeps it alive after the launcher is made;
        // Base64FormAndTokenTimeChecks adds parameters to it through m_cmd later.
        m_cmd = std::make_unique<CmdLine>();
        const std::string host = hostPort();
        for (const auto& [key, value] :
             std::vector<std::pair<const char*, const char*>>{{"Host", host.c_str()},
                                                              {"ServerTokens", kToken},
                                                              {"ServerVersion", serverVersion}}) {
            // A null value leaves the key out altogether; this is how the "absent" server-version
            // case is built. Each key is parsed with true and its value with false.
            if (value != nullptr) {
                m_cmd->ParseParam(key, true);
                m_cmd->ParseParam(value, false);
            }
        }
        return std::make_unique<OSXAppLauncher>(false, m_cmd.get());
    }

    std::vector<std::string> Targets() const { return m_gateway->Targets(); }
    // Empty when the installer never ran, because the record file is only created by the fixture
    // installer.
    std::string Ran() const { return fs::exists(record) ? ReadFile(record) : ""; }
    bool Logged(int level, const std::string& message) const {
        return HasRecord(Log(), level, kModule, message);
    }

    std::unique_ptr<CmdLine> m_cmd;
    std::string record, launchString;
};

TEST_F(UpgradeTest, OnlyANewerGatewayVersionAsksForAnUpgrade) {
    StartGateway(Routes({}));
    // The cases cover an absent version, the client's own version (22.7.30227, as the expected log
    // shows), an older one, a malformed one, a newer one and a shorter "22.7"; only the last two
    // are expected to ask for an upgrade.
    struct Case {
        const char* server;
        bool upgrade;
    } cases[] = {{nullptr, false},      {"22.7.30227", false}, {"9.1.18", false},
                 {"22,7 30227", false}, {"22.8.1", true},      {"22.7", true}};
    for (const Case& c : cases) {
        auto launcher = Launcher(c.server);
        EXPECT_EQ(launcher->NeedUpgrade(), c.upgrade) << (c.server ? c.server : "absent");
        // With the third argument true, no case returns true, and the gateway sees no request at
        // all.
        EXPECT_EQ(checkAndUpdate(launcher.get(), "", true), false);
    }
    EXPECT_TRUE(Logged(DSLOG_ERROR,
                       "Upgrade needed. client version = 22.7.30227, server version = 22.8.1"));
    EXPECT_TRUE(m_gateway->Requests().empty());
    // No download started, so no replay file was written.
    EXPECT_FALSE(fs::exists(replayFile()));
}

TEST_F(UpgradeTest, Base64FormAndTokenTimeChecks) {
    StartGateway(Routes({}));
    auto launcher = Launcher(nullptr);
    struct Case {
        const char* text;
        bool ok;
        const char* log;
    } cases[] = {
        {"", true, nullptr},
        {"QUJD+/==", true, nullptr},
        {"QUJ", false, "Base64 encoded message should be multiple of 4 bytes"},
        {"QU-D", false, "Contains non-base64 character"},
        {"QU\xC3\xA9", false, "Contains non-base64 character"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(launcher->isBase64Compliant(c.text), c.ok) << c.text;
        if (c.log != nullptr) {
            EXPECT_TRUE(Logged(DSLOG_ERROR, c.log)) << c.text;
        }
    }
    // The platform never refuses a time stamp, so every request may go on.
    m_cmd->ParseParam("AppAction", true);
    m_cmd->ParseParam("Start", false);
    EXPECT_TRUE(launcher->IsAppLaunchTokenExpired());
}

TEST_F(UpgradeTest, TheArchitectureInstallerRunsAndTheRequestWaitsOwnerOnly) {
    StartGateway(Routes({FileRoute("/fera-cached/orvel/" + ArchName(),
                                   Installer(ArchName(), &SharedTestPki().developerId()))}));
    auto launcher = Launcher("22.8.1");
    // With false as the third argument the upgrade proceeds, and only the architecture-named
    // installer is fetched, because it is served and verifies.
    EXPECT_TRUE(checkAndUpdate(launcher.get(), launchString.c_str(), false));
    EXPECT_EQ(Targets(), std::vector<std::string>{"/fera-cached/orvel/" + ArchName()});
    // The installer ran from tempDir under the name it was served with, and received no argument
    // besides its own path.
    EXPECT_EQ(Ran(), tempDir() + ArchName() + " argc=1\n");
    EXPECT_EQ(ReadFile(replayFile()), launchString);
    EXPECT_EQ(Mode(replayFile()), 0600u);
    EXPECT_EQ(Mode(supportDir()), 0700u);
    // The request must never reach the log.
    EXPECT_EQ(Log().find(launchString), std::string::npos);

    // The next start takes the request once, and a replayed request is not
    // offered the upgrade again.
    EXPECT_EQ(TakeReplayRequest(), launchString);
    EXPECT_FALSE(fs::exists(replayFile()));
    EXPECT_FALSE(TakeReplayRequest());
    // The launcher still reports a newer gateway, but with true no download starts: the gateway's
    // target count stays at 1.
    EXPECT_FALSE(checkAndUpdate(launcher.get(), launchString.c_str(), true));
    EXPECT_TRUE(HasRecord(Log(), DSLOG_INFO, "Orvel::AppDelegate",
                          "upgrade skipped for a replayed request"));
    EXPECT_EQ(Targets().size(), 1u);
}

TEST_F(UpgradeTest, ThePlainNameIsTriedWhenTheArchitectureOneIsMissing) {
    StartGateway(
        Routes({FileRoute(std::string("/fera-cached/orvel/") + kLauncherInstallerName,
                          Installer(kLauncherInstallerName, &SharedTestPki().developerId()))}));
    auto launcher = Launcher("22.8.1");
    // The architecture name gets no route, so it fails first; the launcher logs that failure and
    // falls back to the plain name.
    EXPECT_TRUE(launcher->Upgrade(launchString.c_str()));
    EXPECT_EQ(Targets(), (std::vector<std::string>{
                             "/fera-cached/orvel/" + ArchName(),
                             std::string("/fera-cached/orvel/") + kLauncherInstallerName}));
    EXPECT_TRUE(
        Logged(DSLOG_ERROR,
               "DownloadInstaller() failed for arch. Error code = 0. Trying no arch installer"));
    EXPECT_EQ(Ran(), tempDir() + kLauncherInstallerName + " argc=1\n");
    EXPECT_EQ(ReadFile(replayFile()), launchString);
}

TEST_F(UpgradeTest, NoInstallerThatVerifiesRunsAndTheReplayFileGoes) {
    std::string tampered = Installer("tampered", &SharedTestPki().developerId());
    std::string bytes = ReadFile(tampered);
    // XOR with 0x20 flips one bit of the byte a third of the way in; for a 3000-byte file that is
    // byte 1000. The signature then no longer matches the content.
    bytes[bytes.size() / 3] ^= 0x20;
    WriteFile(tampered, bytes);
    const std::string plain = std::string("/fera-cached/orvel/") + kLauncherInstallerName;
    struct Case {
        const char* name;
        std::string routes;
    } cases[] = {
        {"nothing served", Routes({})},
        {"tampered", Routes({FileRoute(plain, tampered)})},
        {"unsigned", Routes({FileRoute(plain, Installer("unsigned", nullptr))})},
        {"untrusted signer",
         Routes({FileRoute(plain, Installer("untrusted", &SharedTestPki().untrusted()))})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restarting the gateway clears the records of the case before, so Targets counts only
        // this case's two tries, the architecture name and then the plain name.
        StartGateway(c.routes);
        auto launcher = Launcher("22.8.1");
        EXPECT_FALSE(launcher->Upgrade(launchString.c_str()));
        EXPECT_EQ(Targets().size(), 2u);
        EXPECT_EQ(Ran(), "");
        // The replay file is written before any download, as the next test shows, so its absence
        // here means it was removed after the failed download.
        EXPECT_FALSE(fs::exists(replayFile()));
        EXPECT_TRUE(Logged(DSLOG_ERROR, "DownloadInstaller() failed. Error code = 0"));
    }
}

TEST_F(UpgradeTest, AReplayFileThatCannotBeWrittenStopsTheUpgradeAndKeepsAnEarlierOne) {
    StartGateway(Routes({}));
    // A folder where the file belongs: refused whoever runs the test.
    fs::create_directories(replayFile());
    auto launcher = Launcher("22.8.1");
    EXPECT_FALSE(launcher->Upgrade(launchString.c_str()));
    // The save fails before any download is tried, and the log shows the request masked as xxxx.
    EXPECT_TRUE(m_gateway->Requests().empty());
    EXPECT_TRUE(Logged(DSLOG_ERROR, "SaveCmdLine() failed. strCmdLine = xxxx"));
    fs::remove_all(replayFile());

    // A write cut short by the file size limit, in a child of its own.
    WriteFile(replayFile(), "earlier request");
    // The file size limit and the ignored SIGXFSZ apply only inside the child. With SIGXFSZ
    // ignored, writing past 16 bytes fails with an error instead of killing the process. The
    // 28-byte request encodes to 40 Base64 characters, so it cannot fit.
    const pid_t pid = fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16, 16};
        setrlimit(RLIMIT_FSIZE, &limit);
        DSStr text(launchString.c_str());
        // _exit skips test teardown in the child; exit code 3 marks SaveCmdLineToDisk returning
        // false.
        _exit(launcher->SaveCmdLineToDisk(text) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    // The earlier file survives the failed save untouched.
    EXPECT_EQ(ReadFile(replayFile()), "earlier request");
    // The cut temporary file is gone: only the earlier request is there.
    EXPECT_EQ(std::distance(fs::directory_iterator(supportDir()), fs::directory_iterator()), 1);
}

TEST_F(UpgradeTest, InExtensionModeTheExtensionHearsStartedAndFailed) {
    StartGateway(Routes({}));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The pipe's write end becomes the extension channel's output for the duration of the upgrade.
    SetExtensionChannel(STDIN_FILENO, fds[1]);
    auto launcher = Launcher("22.8.1");
    launcher->SetLaunchedExtensionMode(true);
    EXPECT_FALSE(launcher->Upgrade(launchString.c_str()));
    // Restoring stdout and closing the write end lets the read loop below reach end of file
    // instead of blocking.
    SetExtensionChannel(STDIN_FILENO, STDOUT_FILENO);
    close(fds[1]);
    std::string frames;
    char block[256];
    for (ssize_t n; (n = read(fds[0], block, sizeof block)) > 0;) {
        frames.append(block, static_cast<size_t>(n));
    }
    close(fds[0]);
    // Each frame is a 4-byte length in host byte order followed by the JSON body. For example, the
    // body {"message": "X"} is 16 bytes, giving a prefix of 16 and then the body.
    auto frame = [](const std::string& message) {
        const std::string body = "{\"message\": \"" + message + "\"}";
        const uint32_t n = static_cast<uint32_t>(body.size());
        return std::string(reinterpret_cast<const char*>(&n), sizeof n) + body;
    };
    EXPECT_EQ(frames, frame("ORVEL_UPGRADE_STARTED") + frame("ORVEL_UPGRADE_FAILED"));
}

TEST_F(UpgradeTest, AReplayFileThatIsNoLaunchRequestIsDeletedUnprocessed) {
    fs::create_directories(supportDir());
    for (const std::string& content :
         {std::string("bad \xC3\x28 utf-8"), std::string(kMaxReplayFile + 1, 'A')}) {
        WriteFile(replayFile(), content);
        EXPECT_FALSE(TakeReplayRequest());
        EXPECT_FALSE(fs::exists(replayFile()));
    }
    // Exactly kMaxReplayFile bytes is still accepted.
    WriteFile(replayFile(), std::string(kMaxReplayFile, 'A'));
    EXPECT_EQ(TakeReplayRequest()->size(), kMaxReplayFile);
}

// The replay file holds a session token: only a plain file of ours is read,
// and only when it goes away, else the request would run at every start.
TEST_F(UpgradeTest, AReplayFileIsServedOnlyWhenItIsOursAndCanBeDeleted) {
    fs::create_directories(supportDir());
    const std::string target = dir() + "/elsewhere";
    WriteFile(target, launchString);
    fs::create_symlink(target, replayFile());
    // A symlink is refused even though its target holds a valid request; the link is removed and
    // the target is left as it was.
    EXPECT_FALSE(TakeReplayRequest());
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(replayFile())));  // the link itself went
    EXPECT_EQ(ReadFile(target), launchString);

    // Only root can hand the file to another owner. A file owned by someone else is refused and
    // deleted.
    if (geteuid() == 0) {
        WriteFile(replayFile(), launchString);
        ASSERT_EQ(chown(replayFile().c_str(), 65534, 65534), 0);
        EXPECT_FALSE(TakeReplayRequest());
        EXPECT_FALSE(fs::exists(replayFile()));
    }

    // Undeletable: its folder read-only, in a mount namespace of a child.
    WriteFile(replayFile(), launchString);
    const std::string report = dir() + "/undeletable";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string folder = supportDir();
        // The child unshares its mount namespace, makes every mount private so nothing propagates
        // back to the parent, bind-mounts the support folder onto itself and remounts it
        // read-only, so deleting inside it fails. Exit code 77 reports that this setup itself
        // failed.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
                0) {
            _exit(77);
        }
        // The child's expectations would not reach the parent's results, so the outcome travels
        // through the report file.
        const bool replayed = TakeReplayRequest().has_value();
        WriteFile(report, std::string(replayed ? "replayed" : "not replayed") +
                              (fs::exists(replayFile()) ? ", left" : ", gone"));
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no private mount namespace for a read-only folder here";
    }
    // A request that cannot be deleted is not served and stays on disk; the failure is logged at
    // level 1, and the request text does not appear in the log.
    EXPECT_EQ(ReadFile(report), "not replayed, left");
    EXPECT_TRUE(HasRecord(Log(), 1, "Orvel::AppDelegate", "upgrade file delete failed"));
    EXPECT_EQ(Log().find(launchString), std::string::npos);
}

}  // namespace

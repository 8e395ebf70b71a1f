// The installer pipeline end to end: a signed fixture installer served by the
// test gateway over real TLS is downloaded, unpacked, verified and run, and
// installs a setup client into the scratch home.
#include "setup/installerDownload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "setup/dsSetupClientHelper.h"
#include "setup/dsVerifyHelper.h"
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

constexpr const char* kScModule = "DSSetupClientHelperExt::installSetupClientOneFile()";
constexpr const char* kLauncherModule = "COrvelFactOSXimpl::DownloadInstaller()";
constexpr const char* kName = "TarvoSetupClientInstaller.osx";
constexpr const char* kCookie = "DSID=0123456789abcdef0123456789abcdef";

class PipelineTest : public tarvo::test::DownloadTestBase {
  protected:
    void SetUp() override {
        // Made before TMPDIR moves into this test's scratch folder, so that it
        // outlives the test.
        ASSERT_TRUE(SharedTestPki().ok()) << SharedTestPki().error();
        DownloadTestBase::SetUp();
        ASSERT_TRUE(SharedTestPki().WriteDeployment());
        // Rejected signatures are retried after a pause; keep it short here.
        setenv("TARVO_TEST_VERIFY_PAUSE_MS", "10", 1);
        // The fixed tool path resolves under the test root.
        const std::string unzip = tarvo::paths::SystemPath("/usr/bin/unzip");
        fs::create_directories(fs::path(unzip).parent_path());
        fs::create_symlink("/usr/bin/unzip", unzip);

        fs::create_directories(served());
        record = dir() + "/installer-ran";
        payload = dir() + "/payload";
        WriteFile(payload, "setup client library 22.7.1");
        setenv("TARVO_INSTALLER_FIXTURE_RECORD", record.c_str(), 1);
        setenv("TARVO_INSTALLER_FIXTURE_PAYLOAD", payload.c_str(), 1);
    }

    void TearDown() override {
        unsetenv("TARVO_TEST_VERIFY_PAUSE_MS");
        unsetenv("TARVO_INSTALLER_FIXTURE_RECORD");
        unsetenv("TARVO_INSTALLER_FIXTURE_PAYLOAD");
        unsetenv("TARVO_INSTALLER_FIXTURE_EXIT");
        DownloadTestBase::TearDown();
    }

    std::string served() const { return dir() + "/served"; }

    // The fixture installer, signed by the test developer, as served/<name>.
    std::string SignedInstaller(const std::string& name) {
        const std::string path = served() + "/" + name;
        fs::copy_file(INSTALLER_FIXTURE, path, fs::copy_options::overwrite_existing);
        EXPECT_TRUE(TestPki::Sign(path, SharedTestPki().developerId()));
        return path;
    }

    // A Zip archive of `file` as its one member `member` (deflated unless
    // stored), made by the zip tool; returns the archive's path.
    std::string Zipped(const std::string& file, const std::string& member, bool stored) {
        const std::string work = dir() + "/zipwork";
        fs::remove_all(work);
        fs::create_directories(fs::path(work + "/" + member).parent_path());
        fs::copy_file(file, work + "/" + member);
        tarvo::processes::Child zip;
        EXPECT_TRUE(zip.Start(
            {"/bin/sh", "-c",
             std::string("cd \"$1\" && zip -q ") + (stored ? "-0" : "-9") + " out.zip \"$2\"", "sh",
             work, member},
            {}, false));
        zip.Wait();
        EXPECT_EQ(zip.Status(), 0);
        const std::string archive = file + (stored ? ".stored.zip" : ".zip");
        fs::rename(work + "/out.zip", archive);
        fs::remove_all(work);
        return archive;
    }

    std::string Ran() const { return fs::exists(record) ? ReadFile(record) : ""; }
    // What the fixture records when it ran from the download folder.
    std::string RanFromDownloadFolder(const std::string& name) const {
        return tempDir() + name + " argc=1\n";
    }

    bool SetupClientInstalled() const {
        DSSetupClientHelper helper(nullptr);
        const std::string library = std::string(helper.setupClientDir()) + "/tarvoSetupDll.dylib";
        return helper.isSetupClientInstalled() && fs::exists(library) &&
               ReadFile(library) == ReadFile(payload);
    }

    std::string record, payload;
};

TEST_F(PipelineTest, AZippedSetupClientInstallerIsUnpackedVerifiedRunAndRemoved) {
    const std::string installer = SignedInstaller(kName);
    // Whether zip deflates or stores the member, the installer comes out whole.
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "stored" : "deflated");
        fs::remove_all(dir() + "/home/Library");
        fs::remove(record);
        StartGateway(Routes({FileRoute(std::string("/fera-cached/sc/") + kName,
                                       Zipped(installer, kName, stored))}));
        ASSERT_FALSE(SetupClientInstalled());

        EXPECT_EQ(installSetupClientOneFile(hostPort().c_str(), kCookie, "Firefox 128",
                                            "proxy.example.test:3128", kName),
                  1);
        EXPECT_EQ(Ran(), RanFromDownloadFolder(kName));
        EXPECT_TRUE(SetupClientInstalled());
        EXPECT_TRUE(Entries(tempDir()).empty());

        const std::string log = Log();
        EXPECT_TRUE(HasRecord(log, DSLOG_INFO, kScModule,
                              "url:" + hostPort() +
                                  ", cookie: xxxx, browser: Firefox 128, proxy: "
                                  "proxy.example.test:3128"));
        EXPECT_EQ(log.find("0123456789abcdef0123456789abcdef"), std::string::npos);
        EXPECT_TRUE(HasRecord(log, DSLOG_INFO, kScModule,
                              "downloadUrl: https://" + hostPort() + "/fera-cached/sc/" + kName));
        EXPECT_TRUE(HasRecord(log, DSLOG_INFO, kScModule,
                              "Deleting file before download " + tempDir() + kName));
        EXPECT_TRUE(HasRecord(log, DSLOG_INFO, kScModule, "ended"));
    }
}

TEST_F(PipelineTest, APlainLauncherInstallerIsVerifiedAndRunAsItIsWithProgressReported) {
    const char* name = "TarvoLauncherInstaller.osx";
    const std::string installer = SignedInstaller(name);
    StartGateway(Routes({FileRoute(std::string("/fera-cached/orvel/") + name, installer)}));
    uint64_t received = 0;
    DSSetDownloadProgressCallback([&](uint64_t bytes, int64_t) { received = bytes; });

    const int rc = DownloadInstallerFn(hostPort().c_str(), kCookie, "Chrome", "", name);
    DSSetDownloadProgressCallback({});
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(Ran(), RanFromDownloadFolder(name));
    EXPECT_TRUE(SetupClientInstalled());
    EXPECT_TRUE(Entries(tempDir()).empty());
    EXPECT_EQ(received, fs::file_size(installer));
    EXPECT_TRUE(HasRecord(Log(), DSLOG_INFO, kLauncherModule,
                          "downloadUrl :https://" + hostPort() + "/fera-cached/orvel/" + name));
    EXPECT_TRUE(HasRecord(Log(), DSLOG_INFO, kLauncherModule, "ended"));
}

// The installer runs from the descriptor its signature was checked on: a
// program put at its path after the check (by the test hook that runs right
// after every successful verification) never runs.
TEST_F(PipelineTest, AnInstallerSwappedAfterTheCheckIsNotRun) {
    StartGateway(
        Routes({FileRoute(std::string("/fera-cached/sc/") + kName, SignedInstaller(kName))}));
    const std::string swappedRan = dir() + "/swapped-ran";
    int swaps = 0;
    DSSetVerifiedHook([&](const std::string& path) {
        const std::string other = path + ".other";
        WriteFile(other, "#!/bin/sh\necho ran > '" + swappedRan + "'\n");
        chmod(other.c_str(), 0755);
        fs::rename(other, path);
        ++swaps;
    });
    const int rc = installSetupClientOneFile(hostPort().c_str(), "", "", "", kName);
    DSSetVerifiedHook({});
    EXPECT_EQ(swaps, 1);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(Ran(), RanFromDownloadFolder(kName));  // the verified installer, under its own name
    EXPECT_TRUE(SetupClientInstalled());
    EXPECT_FALSE(fs::exists(swappedRan));
}

TEST_F(PipelineTest, EveryFormOfHostReachesTheServerPartAlone) {
    const std::string installer = SignedInstaller(kName);
    StartGateway(Routes({FileRoute(std::string("/fera-cached/sc/") + kName, installer)}));
    const std::string port = std::to_string(m_gateway->port());
    struct Row {
        std::string host;
        std::string server;  // the Host header the gateway saw
    };
    const std::vector<Row> rows = {
        {"localhost:" + port, "localhost:" + port},
        {"127.0.0.1:" + port + "/portal/x", "127.0.0.1:" + port},
        {"https://127.0.0.1:" + port + "/x", "127.0.0.1:" + port},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        fs::remove(record);
        EXPECT_EQ(installSetupClientOneFile(rows[i].host.c_str(), "", "", "", kName), 1)
            << rows[i].host;
        EXPECT_EQ(Ran(), RanFromDownloadFolder(kName)) << rows[i].host;
        ASSERT_TRUE(m_gateway->WaitForRequests(i + 1, 5000));
        const auto request = m_gateway->Requests()[i];
        EXPECT_EQ(request.requestLine.rfind(std::string("GET /fera-cached/sc/") + kName, 0), 0u)
            << request.requestLine;
        EXPECT_EQ(request.Header("Host"), rows[i].server) << rows[i].host;
    }
}

TEST_F(PipelineTest, EachFailingStepStopsThePipeline) {
    const std::string good = SignedInstaller("good");
    // Tampered after signing: one byte of the program changed.
    const std::string tampered = SignedInstaller("tampered");
    std::string bytes = ReadFile(tampered);
    bytes[bytes.size() / 3] ^= 0x20;
    WriteFile(tampered, bytes);
    // Zip magic with no archive behind it.
    const std::string broken = served() + "/broken";
    WriteFile(broken, std::string("PK\x03\x04", 4) + "not an archive at all");
    // A member that climbs out of the download folder; zip will not write
    // such a name, so it is patched in (same length) after zipping.
    std::string hostileBytes = ReadFile(Zipped(good, "qq/evil", false));
    for (size_t at; (at = hostileBytes.find("qq/evil")) != std::string::npos;) {
        hostileBytes.replace(at, 7, "../evil");
    }
    const std::string hostile = served() + "/hostile.zip";
    WriteFile(hostile, hostileBytes);

    StartGateway(Routes({
        FileRoute("/fera-cached/sc/html", good, "text/html"),
        FileRoute("/fera-cached/sc/tampered", tampered),
        FileRoute("/fera-cached/sc/fails", good),
        FileRoute("/fera-cached/sc/broken", broken),
        FileRoute("/fera-cached/sc/hostile", hostile),
    }));

    struct Row {
        const char* name;
        int level;
        std::string message;
        bool ran;   // the installer was started
        bool kept;  // the download stays in the folder
    };
    const std::string folder = tempDir();
    const std::vector<Row> rows = {
        {"html", DSLOG_WARNING, "downloadFile(" + hostPort() + ") error -2", false, false},
        {"missing", DSLOG_WARNING, "downloadFile(" + hostPort() + ") error -2", false, false},
        {"broken", DSLOG_ERROR, "uncompress failed " + folder + "broken", false, false},
        {"hostile", DSLOG_ERROR, "uncompress failed " + folder + "hostile", false, false},
        {"tampered", DSLOG_ERROR, "verifyFile failed " + folder + "tampered", false, false},
        {"fails", DSLOG_ERROR, "dsLaunchApplication(" + folder + "fails ) failed", true, true},
    };
    setenv("TARVO_INSTALLER_FIXTURE_EXIT", "1", 1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(record);
        EXPECT_EQ(installSetupClientOneFile(hostPort().c_str(), "", "", "", row.name), 0);
        EXPECT_TRUE(HasRecord(Log(), row.level, kScModule, row.message));
        EXPECT_EQ(!Ran().empty(), row.ran);
        EXPECT_EQ(Entries(folder),
                  row.kept ? std::vector<std::string>{row.name} : std::vector<std::string>{});
        EXPECT_FALSE(HasRecord(Log(), DSLOG_INFO, kScModule, "ended"));
    }
    // Nothing of the hostile archive landed beside the download folder.
    EXPECT_FALSE(fs::exists(dir() + "/tmp/evil"));
}

TEST_F(PipelineTest, FileNamesThatWouldLeaveTheDownloadFolderAreRefused) {
    StartGateway(Routes({}));
    for (const char* name : {"", ".", "..", "../x", "/etc/passwd", "sub/x", "a..b"}) {
        EXPECT_EQ(installSetupClientOneFile(hostPort().c_str(), "", "", "", name), 0) << name;
        EXPECT_EQ(DownloadInstallerFn(hostPort().c_str(), "", "", "", name), 0) << name;
        EXPECT_TRUE(HasRecord(Log(), DSLOG_ERROR, kScModule,
                              std::string("Refusing installer name ") + name))
            << name;
    }
    EXPECT_TRUE(m_gateway->Requests().empty());
}

}  // namespace

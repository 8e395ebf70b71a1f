// DSDownloadHelper against the test gateway over real TLS.
#include "setup/dsDownloadHelper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/net/tls_test_server.h"
#include "tests/setup/download_fixture.h"

namespace {

namespace fs = std::filesystem;
using tarvo::test::CountRecords;
using tarvo::test::FileRoute;
using tarvo::test::HasRecord;
using tarvo::test::ReadFile;
using tarvo::test::Routes;
using tarvo::test::WriteFile;

// The module name in the helper's trace records; HasRecord and CountRecords find it between the
// quotes of " - 'module' ".
constexpr const char* kModule = "osx/dsDownloadHelper";
// Passed as the content type to accept; the first test's route sends "Application/Octet-Stream"
// and still expects DSDOWNLOAD_OK, while text/html is refused.
constexpr const char* kOctets = "application/octet-stream";

// What body_size serves: "abc...z" repeated.
std::string Pattern(size_t n) {
    // Grows a whole alphabet at a time, then cuts back; n = 30 gives 52 letters cut to the
    // alphabet plus "abcd".
    std::string text;
    while (text.size() < n) {
        text += "abcdefghijklmnopqrstuvwxyz";
    }
    text.resize(n);
    return text;
}

class DownloadHelperTest : public tarvo::test::DownloadTestBase {
  protected:
    // The target has a folder of its own, so Entries can show that no partial or temporary file is
    // left beside it.
    std::string target() const { return dir() + "/out/Installer.osx"; }
    void SetUp() override {
        DownloadTestBase::SetUp();
        // Runs after the base SetUp, which creates the scratch folder that dir() names.
        fs::create_directories(dir() + "/out");
    }
};

TEST_F(DownloadHelperTest, StreamsTheBodyToTheFileWithOrWithoutAHostOverride) {
    // Bigger than any single read, so the body arrives in many pieces.
    constexpr size_t kSize = 3 * 1024 * 1024 + 17;
    // body_size makes the gateway serve Pattern(kSize).
    StartGateway(Routes({R"({"path": "/fera-cached/sc/Installer.osx", "body_size": )" +
                         std::to_string(kSize) +
                         R"(, "headers": [["Content-Type", "Application/Octet-Stream"]]})"}));
    struct Row {
        const char* fqdn;
        std::string host;  // expected Host header
        const char* log;
    };
    // Without an fqdn the Host header is the host:port that was dialled; with one, it is the fqdn
    // alone, with no port, though the connection still goes to localhost.
    const std::vector<Row> rows = {
        {nullptr, hostPort(), "fqdn not set"},
        {"gw.example.test", "gw.example.test", "Set fqdn: gw.example.test"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        // Clears the first pass's file so the second pass must write it again.
        fs::remove(target());
        uint64_t lastReceived = 0;
        int64_t lastTotal = 0;
        int calls = 0;
        DSDownloadHelper helper;
        // Progress may repeat but never shrink; the last call must report the whole size as both
        // received and total.
        helper.setProgressCallback([&](uint64_t received, int64_t total) {
            EXPECT_GE(received, lastReceived);
            lastReceived = received;
            lastTotal = total;
            ++calls;
        });
        ASSERT_EQ(helper.download(hostPort().c_str(), "fera-cached/sc/Installer.osx",
                                  target().c_str(), kOctets, row.fqdn),
                  DSDOWNLOAD_OK)
            << row.log;
        EXPECT_TRUE(ReadFile(target()) == Pattern(kSize)) << row.log;
        struct stat st {};
        ASSERT_EQ(stat(target().c_str(), &st), 0);
        // Only the permission bits are compared: owner read, write and execute; group and others
        // read.
        EXPECT_EQ(st.st_mode & 0777, 0744u) << row.log;
        // Nothing but the target is left beside it.
        EXPECT_EQ(Entries(dir() + "/out"), std::vector<std::string>{"Installer.osx"});
        EXPECT_GE(calls, 1);
        EXPECT_EQ(lastReceived, kSize);
        EXPECT_EQ(lastTotal, static_cast<int64_t>(kSize));

        // Both passes use the one gateway, so requests pile up: pass i waits for i + 1 of them and
        // reads index i.
        ASSERT_TRUE(m_gateway->WaitForRequests(i + 1, 5000));
        const auto request = m_gateway->Requests()[i];
        // rfind at position 0 is a prefix test, which leaves the HTTP minor version open.
        EXPECT_EQ(request.requestLine.rfind("GET /fera-cached/sc/Installer.osx HTTP/1.", 0), 0u)
            << request.requestLine;
        EXPECT_EQ(request.Header("Host"), row.host);
        EXPECT_EQ(request.Header("User-Agent"), "Meridyn Http");
        EXPECT_TRUE(HasRecord(Log(), DSLOG_INFO, kModule, row.log)) << row.log;
    }
    // Each of the two downloads logs exactly one Start and one End.
    EXPECT_EQ(CountRecords(Log(), kModule, "Start"), 2);
    EXPECT_EQ(CountRecords(Log(), kModule, "End"), 2);
}

TEST_F(DownloadHelperTest, FailedRequestsLeaveNoFile) {
    WriteFile(dir() + "/page.html", "<html>login</html>");
    StartGateway(Routes({FileRoute("/html", dir() + "/page.html", "text/html"),
                         R"({"path": "/gone", "status": 404, "reason": "Not Found",
                             "headers": [["Content-Type", "application/octet-stream"]],
                             "body": "no such installer"})"}));
    // A 200 with the wrong content type and a 404 with the right one are both request errors, and
    // neither may create the target.
    for (const char* path : {"html", "gone"}) {
        DSDownloadHelper helper;
        EXPECT_EQ(helper.download(hostPort().c_str(), path, target().c_str(), kOctets, nullptr),
                  DSDOWNLOAD_ERR_REQUEST)
            << path;
        EXPECT_TRUE(Entries(dir() + "/out").empty()) << path;
    }
}

TEST_F(DownloadHelperTest, ABodyThatCannotBePutInPlaceIsAWriteFailure) {
    StartGateway(Routes({R"({"path": "/x", "body": "installer bytes",
                             "headers": [["Content-Type", "application/octet-stream"]]})"}));
    // A folder stands where the file should go.
    fs::create_directories(target() + "/occupied");
    // The body arrives but cannot replace a non-empty folder, so the result is a write error
    // rather than a request error.
    DSDownloadHelper helper;
    EXPECT_EQ(helper.download(hostPort().c_str(), "x", target().c_str(), kOctets, nullptr),
              DSDOWNLOAD_ERR_WRITE);
    // The folder that blocked the write and its content are left as they were.
    EXPECT_TRUE(fs::is_directory(target() + "/occupied"));
    EXPECT_EQ(Entries(dir() + "/out"), std::vector<std::string>{"Installer.osx"});
    EXPECT_TRUE(
        HasRecord(Log(), DSLOG_ERROR, kModule, "Failed to write to file (" + target() + ")"));
}

TEST_F(DownloadHelperTest, AServerWithAnUntrustedCertificateGetsNoDownloadUnlessItsHashWasGiven) {
    StartGateway(Routes({R"({"path": "/x", "body": "installer bytes",
                             "headers": [["Content-Type", "application/octet-stream"]]})"}),
                 m_pki.selfSigned());
    const std::string host = hostPort("127.0.0.1");
    {
        // The self-signed certificate is not from the test CA, so the TLS check fails before any
        // file is made.
        DSDownloadHelper helper;
        EXPECT_EQ(helper.download(host.c_str(), "x", target().c_str(), kOctets, nullptr),
                  DSDOWNLOAD_ERR_REQUEST);
        EXPECT_TRUE(Entries(dir() + "/out").empty());
    }
    // The launch's certificate hash for this host is what admits it.
    tarvo::trust::RecordCertificateHash("127.0.0.1",
                                        tarvo::test::HexDigest("sha256", m_pki.selfSigned().der));
    // A new helper after the hash is recorded; the same certificate is now accepted.
    DSDownloadHelper helper;
    EXPECT_EQ(helper.download(host.c_str(), "x", target().c_str(), kOctets, nullptr),
              DSDOWNLOAD_OK);
    EXPECT_EQ(ReadFile(target()), "installer bytes");
}

TEST_F(DownloadHelperTest, AServerThatNeverAnswersIsGivenUpOn) {
    // The test build lowers the 60-second request and 120-second wait bounds.
    setenv("TARVO_TEST_DOWNLOAD_IDLE_SECONDS", "1", 1);
    setenv("TARVO_TEST_DOWNLOAD_WAIT_SECONDS", "3", 1);
    tarvo::test::SilentListener silent;
    ASSERT_GT(silent.port(), 0);
    const std::string host = "127.0.0.1:" + std::to_string(silent.port());
    const auto start = std::chrono::steady_clock::now();
    DSDownloadHelper helper;
    const int rc = helper.download(host.c_str(), "x", target().c_str(), kOctets, nullptr);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    // Cleared so that later tests in the same process get the normal bounds.
    unsetenv("TARVO_TEST_DOWNLOAD_IDLE_SECONDS");
    unsetenv("TARVO_TEST_DOWNLOAD_WAIT_SECONDS");
    EXPECT_EQ(rc, DSDOWNLOAD_ERR_REQUEST);
    // Far below the unlowered bounds: the lowered ones were what ended it.
    EXPECT_LT(seconds, 30);
    EXPECT_TRUE(Entries(dir() + "/out").empty());
}

}  // namespace

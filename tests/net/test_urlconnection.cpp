/*
 * Integration tests for DSURLConnection against a local TLS gateway that each test starts from a
 * JSON route table. A download follows createRequest, then optionally setFqdn, setDestination and
 * a progress callback, then sendSyncRequest and fetchContent. The tests then check the file on
 * disk, the directory listing, the requests the gateway recorded and the log. After a good send,
 * the body waits in one temporary file, beside the destination or in TMPDIR without one.
 * fetchContent moves it into place once. The tests show that a failed status, MIME type, trust
 * check, redirect, time-out, short body or local write leaves no file. ScopedEnv clears proxy
 * settings and shortens the download limits for each test.
 */
#include "net/dsURLConnection.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "foundation/dslog.h"
#include "platform/trust.h"
#include "tests/fixtures/test_pki.h"
#include "tests/net/gateway_fixture.h"
#include "tests/net/gateway_test.h"
#include "tests/net/tls_test_server.h"
#include "tests/support/log_sandbox.h"

namespace {

using tarvo::test::GatewayFixture;
using tarvo::test::ReadFile;

// The MIME type passed to sendSyncRequest by most tests.
const char* const kOctet = "application/octet-stream";

// Sets or clears environment variables for one test, restoring them after.
class ScopedEnv {
  public:
    // Restoring newest-first matters when a name is Set twice. WAIT_SECONDS is set to "8" in SetUp
    // and then to "4" in a test: "8" is restored first and then overwritten by the value from
    // before the test.
    ~ScopedEnv() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->had) {
                setenv(it->name.c_str(), it->value.c_str(), 1);
            } else {
                unsetenv(it->name.c_str());
            }
        }
    }
    // Records whether the name existed, and its old value, before changing it. A null value unsets
    // the name.
    void Set(const std::string& name, const char* value) {
        const char* old = std::getenv(name.c_str());
        m_saved.push_back({name, old != nullptr, old != nullptr ? old : ""});
        if (value != nullptr) {
            setenv(name.c_str(), value, 1);
        } else {
            unsetenv(name.c_str());
        }
    }

  private:
    struct Saved {
        std::string name;
        bool had;
        std::string value;
    };
    std::vector<Saved> m_saved;
};

// Lists names other than "." and "..". A directory that cannot be opened yields an empty list.
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    return names;
}

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// What the gateway's body_size member sends.
std::string Pattern(size_t n) {
    // Byte i is 'a' + i % 26, so byte 0 is 'a', byte 25 is 'z' and byte 27 is 'b'.
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(static_cast<char>('a' + i % 26));
    }
    return out;
}

class URLConnectionTest : public tarvo::test::GatewayTlsTest {
  protected:
    void SetUp() override {
        GatewayTlsTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The downloads honour the environment's proxy; these tests talk to
        // loopback servers directly, whatever the machine's settings.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            m_env.Set(name, nullptr);
        }
        m_env.Set("TARVO_TEST_DOWNLOAD_IDLE_SECONDS", "2");
        m_env.Set("TARVO_TEST_DOWNLOAD_WAIT_SECONDS", "8");
        m_dl = dir() + "/dl";
        // The download folder must not exist yet, so each test starts with an empty one that
        // Entries can count.
        ASSERT_EQ(mkdir(m_dl.c_str(), 0700), 0);
    }
    std::string Url(const std::string& path) const {
        // The host is the name "localhost", which the trust and redirect checks below compare
        // against.
        return "https://localhost:" + std::to_string(m_gateway->port()) + path;
    }

    // One whole download as the installer pipeline runs it.
    bool Download(const std::string& path, const std::string& target,
                  const char* expected = kOctet) {
        // Stops at the first failing step. fetchContent runs only after a successful send.
        DSURLConnection c;
        if (!c.createRequest(Url(path).c_str())) {
            return false;
        }
        c.setDestination(target.c_str());
        return c.sendSyncRequest(expected) && c.fetchContent(target.c_str());
    }

    ScopedEnv m_env;
    std::string m_dl;
};

// ------------------------------------------------------- the main path ----

TEST_F(URLConnectionTest, DownloadsBesideTheTargetAndPutsItInPlaceWithItsMode) {
    StartGateway(R"({"routes": [{"path": "/fera-cached/sc/setup.bin", "body_size": 300000,
        "headers": [["Content-Type", "application/octet-stream"]]}]})");
    const std::string target = m_dl + "/setup.bin";
    // With umask 077 the final mode 0744 checked below proves the mode is set explicitly rather
    // than inherited.
    const mode_t oldMask = umask(077);  // the mode must not depend on the umask

    DSURLConnection c;
    const std::string base = "https://localhost:" + std::to_string(m_gateway->port());
    // The two-argument form joins a base URL and a path given without a leading slash into "GET
    // /fera-cached/sc/setup.bin".
    ASSERT_TRUE(c.createRequest(base.c_str(), "fera-cached/sc/setup.bin"));
    // The fqdn changes only the Host header. The connection still goes to localhost.
    ASSERT_TRUE(c.setFqdn("gw.example.test"));
    c.setDestination(target.c_str());
    uint64_t lastReceived = 0;
    int64_t lastTotal = 0;
    int calls = 0;
    // The callback must see non-decreasing byte counts. Its last call must carry the full 300000
    // as both received bytes and total.
    c.setProgressCallback([&](uint64_t received, int64_t total) {
        EXPECT_GE(received, lastReceived);
        lastReceived = received;
        lastTotal = total;
        ++calls;
    });
    ASSERT_TRUE(c.sendSyncRequest(kOctet));
    EXPECT_FALSE(Exists(target)) << "the target appears only when fetched";
    ASSERT_TRUE(c.fetchContent(target.c_str()));
    umask(oldMask);

    EXPECT_EQ(ReadFile(target), Pattern(300000));
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0744u);
    EXPECT_EQ(Entries(m_dl), std::vector<std::string>{"setup.bin"}) << "no temporary file left";
    EXPECT_GE(calls, 1);
    EXPECT_EQ(lastReceived, 300000u);
    EXPECT_EQ(lastTotal, 300000);

    // Waits until the gateway has recorded the request before reading its list.
    ASSERT_TRUE(m_gateway->WaitForRequests(1, 5000));
    ASSERT_EQ(m_gateway->Requests().size(), 1u);
    const tarvo::test::RecordedRequest r = m_gateway->Requests()[0];
    EXPECT_EQ(r.requestLine.substr(0, r.requestLine.find(" HTTP/")),
              "GET /fera-cached/sc/setup.bin");
    EXPECT_EQ(r.Header("User-Agent"), "Meridyn Http");
    EXPECT_EQ(r.Header("Host"), "gw.example.test");

    // The body is handed over once.
    EXPECT_FALSE(c.fetchContent(target.c_str()));
    const std::string log = m_log.Contents();
    EXPECT_NE(log.find("Setting fqdn: gw.example.test"), std::string::npos);
    EXPECT_NE(log.find("Received data (len=300000)"), std::string::npos);
    EXPECT_NE(log.find("File (" + target + ") successfully download"), std::string::npos);
    EXPECT_NE(log.find("'DSDownload::fetchContent' no data received"), std::string::npos) << log;
}

TEST_F(URLConnectionTest, WithoutDestinationTheBodyWaitsInTheTemporaryFolder) {
    StartGateway(R"({"routes": [{"path": "/f", "body": "payload",
        "headers": [["Content-Type", "application/octet-stream"]]}]})");
    const std::string tmp = dir() + "/tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    // TMPDIR points at a fresh folder so the single temporary file can be counted there and seen
    // to leave it.
    m_env.Set("TMPDIR", tmp.c_str());
    const std::string target = m_dl + "/f.bin";

    DSURLConnection c;
    ASSERT_TRUE(c.createRequest(Url("/f").c_str()));
    ASSERT_TRUE(c.sendSyncRequest(kOctet));
    EXPECT_EQ(Entries(tmp).size(), 1u);
    ASSERT_TRUE(c.fetchContent(target.c_str()));
    EXPECT_EQ(ReadFile(target), "payload");
    EXPECT_TRUE(Entries(tmp).empty());
    EXPECT_EQ(Entries(m_dl), std::vector<std::string>{"f.bin"});
}

// A request object dropped after a good send leaves nothing behind.
TEST_F(URLConnectionTest, UnfetchedBodyIsRemovedWithTheObject) {
    StartGateway(R"({"routes": [{"path": "/f", "body": "payload",
        "headers": [["Content-Type", "application/octet-stream"]]}]})");
    {
        DSURLConnection c;
        ASSERT_TRUE(c.createRequest(Url("/f").c_str()));
        c.setDestination((m_dl + "/f.bin").c_str());
        ASSERT_TRUE(c.sendSyncRequest(kOctet));
        // The one entry is the temporary body; the target name does not exist yet. Destroying the
        // object removes that file.
        EXPECT_EQ(Entries(m_dl).size(), 1u);
    }
    EXPECT_TRUE(Entries(m_dl).empty());
}

// ------------------------------------------------------ what is refused ----

TEST_F(URLConnectionTest, MimeTypeIsComparedWithoutParametersAndIgnoringCase) {
    StartGateway(R"({"routes": [
        {"path": "/exact", "body": "x", "headers": [["Content-Type", "application/octet-stream"]]},
        {"path": "/case", "body": "x", "headers": [["Content-Type", "Application/OCTET-Stream"]]},
        {"path": "/params", "body": "x",
         "headers": [["Content-Type", "application/octet-stream; charset=binary"]]},
        {"path": "/html", "body": "<html></html>", "headers": [["Content-Type", "text/html"]]},
        {"path": "/none", "body": "x"}]})");
    struct Row {
        const char* path;
        bool ok;
    };
    // The type check ignores case and anything after ";". A missing Content-Type header fails like
    // a wrong one.
    const Row rows[] = {
        {"/exact", true}, {"/case", true}, {"/params", true}, {"/html", false}, {"/none", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        const std::string target = m_dl + "/file";
        // Removes the target in case an earlier row put a file there.
        unlink(target.c_str());
        EXPECT_EQ(Download(row.path, target), row.ok);
        EXPECT_EQ(Exists(target), row.ok);
        EXPECT_EQ(Entries(m_dl).size(), row.ok ? 1u : 0u) << "no temporary file left";
    }
    EXPECT_NE(m_log.Contents().find(
                  "ContentType does not match (expected application/octet-stream vs. text/html)"),
              std::string::npos);
}

// An error page is not the file, even when it carries the expected type.
TEST_F(URLConnectionTest, NonSuccessStatusFails) {
    StartGateway(R"({"routes": [
        {"path": "/missing", "status": 404, "reason": "Not Found", "body": "gone",
         "headers": [["Content-Type", "application/octet-stream"]]}]})");
    // A 404 carrying the expected type still fails, and no temporary file remains.
    EXPECT_FALSE(Download("/missing", m_dl + "/a"));
    EXPECT_TRUE(Entries(m_dl).empty());
    EXPECT_NE(m_log.Contents().find("HTTP status 404"), std::string::npos);
}

// Redirects are followed on the same host only.
TEST_F(URLConnectionTest, RedirectsStayOnTheirHost) {
    // The other host is the same server by its address: refused before any
    // connection to it, whatever it would answer.
    StartGateway(R"({"routes": [
        {"path": "/file", "body": "the file",
         "headers": [["Content-Type", "application/octet-stream"]]},
        {"path": "/here", "status": 302, "reason": "Found", "body": "",
         "headers": [["Location", "/file"], ["Content-Type", "text/html"]]},
        {"path": "/there", "status": 302, "reason": "Found", "body": "",
         "headers": [["Location", "https://127.0.0.1:1/file"]]},
        {"path": "/gone", "status": 302, "reason": "Found", "body": "",
         "headers": [["Location", "/nothing"]]}]})");
    // The relative Location is followed on the same connection's host, so the gateway sees /here
    // and then /file.
    ASSERT_TRUE(Download("/here", m_dl + "/here")) << m_log.Contents();
    EXPECT_EQ(ReadFile(m_dl + "/here"), "the file");
    ASSERT_TRUE(m_gateway->WaitForRequests(2, 5000));
    EXPECT_EQ(m_gateway->Requests()[1].requestLine.rfind("GET /file ", 0), 0U);

    EXPECT_FALSE(Download("/there", m_dl + "/there"));
    // The redirect is followed, but /nothing has no route and answers 404.
    EXPECT_FALSE(Download("/gone", m_dl + "/gone"));
    EXPECT_EQ(Entries(m_dl), std::vector<std::string>{"here"});
    // The other host was never asked; the missing target answered 404.
    EXPECT_EQ(m_gateway->Requests().size(), 5U);
    const std::string log = m_log.Contents();
    EXPECT_NE(log.find("Redirect from 'localhost' to another host refused"), std::string::npos);
    EXPECT_NE(log.find("HTTP status 404"), std::string::npos);
}

TEST_F(URLConnectionTest, UntrustedServerGetsNoRequestUnlessItsHashIsRecorded) {
    StartGateway(R"({"routes": [{"path": "/f", "body": "signed",
        "headers": [["Content-Type", "application/octet-stream"]]}]})",
                 m_pki.selfSigned());
    DSURLConnection c;
    ASSERT_TRUE(c.createRequest(Url("/f").c_str()));
    ASSERT_TRUE(c.setFqdn("gw.example.test"));
    EXPECT_FALSE(c.sendSyncRequest(kOctet));
    // A failed send leaves nothing to fetch.
    EXPECT_FALSE(c.fetchContent((m_dl + "/f").c_str()));
    EXPECT_FALSE(m_gateway->WaitForRequests(1, 500));
    const std::string log = m_log.Contents();
    EXPECT_NE(log.find("Server certificate of 'localhost' refused"), std::string::npos) << log;
    EXPECT_NE(log.find("Failure: "), std::string::npos);
    EXPECT_NE(log.find("[domain=libcurl,code="), std::string::npos);

    // A plain-HTTP URL is no way around the rule.
    const std::string plain = "http://localhost:" + std::to_string(m_gateway->port()) + "/f";
    ASSERT_TRUE(c.createRequest(plain.c_str()));
    EXPECT_FALSE(c.sendSyncRequest(kOctet));
    // The plain-http attempt also reaches the gateway with no request, so the count stays 0.
    EXPECT_EQ(m_gateway->Requests().size(), 0u);

    // The launch's certificate hash for the URL's host vouches for it.
    tarvo::trust::RecordCertificateHash("localhost",
                                        tarvo::test::HexDigest("sha256", m_pki.selfSigned().der));
    const std::string target = m_dl + "/f";
    EXPECT_TRUE(Download("/f", target));
    EXPECT_EQ(ReadFile(target), "signed");
    EXPECT_EQ(m_gateway->Requests().size(), 1u);
}

// ------------------------------------------- time-outs and broken bodies ----

TEST_F(URLConnectionTest, SilentServersEndWithinTheLimits) {
    // Accepts connections but never answers, so the TLS handshake never completes.
    tarvo::test::SilentListener silent;  // never even completes the handshake
    StartGateway(R"({"routes": [
        {"path": "/stall", "stall": true},
        {"path": "/drip", "raw_parts": ["HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 60\r\n\r\n",
            "aaa", "aaa", "aaa", "aaa", "aaa", "aaa", "aaa", "aaa", "aaa", "aaa",
            "aaa", "aaa", "aaa", "aaa", "aaa", "aaa", "aaa", "aaa", "aaa", "aaa"],
         "part_delay": 0.5}]})");
    // With the wait cut to 4 seconds, the drip's 20 parts at 0.5 seconds each (about 10 seconds)
    // outlast it. Each part still arrives well within the 2-second idle limit.
    m_env.Set("TARVO_TEST_DOWNLOAD_WAIT_SECONDS", "4");
    // Each ends for its own reason: no handshake within the idle time, no
    // answer within it, and a drip that is never idle but outlasts the wait.
    struct Row {
        std::string url;
        const char* reason;  // in libcurl's error text
    };
    const Row rows[] = {
        {"https://127.0.0.1:" + std::to_string(silent.port()) + "/x", "code=28,"},
        {Url("/stall"), "too slow"},
        {Url("/drip"), "Operation timed out after"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        // Only the log written after this offset belongs to this row, so an earlier row's text
        // cannot satisfy this row's checks.
        const size_t logStart = m_log.Contents().size();
        DSURLConnection c;
        ASSERT_TRUE(c.createRequest(row.url.c_str()));
        c.setDestination((m_dl + "/f").c_str());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(c.sendSyncRequest(kOctet));
        // Far below the production limits of 60 and 120 seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_TRUE(Entries(m_dl).empty());
        const std::string log = m_log.Contents().substr(logStart);
        EXPECT_NE(log.find("Failure: "), std::string::npos) << log;
        EXPECT_NE(log.find(row.reason), std::string::npos) << log;
    }
}

TEST_F(URLConnectionTest, BodyCutShortLeavesNoFile) {
    StartGateway(R"({"routes": [{"path": "/short",
        "raw": "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000\r\n\r\nonly this"},
        {"path": "/nothing", "raw": ""}]})");
    EXPECT_FALSE(Download("/short", m_dl + "/f"));
    EXPECT_FALSE(Download("/nothing", m_dl + "/g"));
    EXPECT_TRUE(Entries(m_dl).empty());
    const std::string log = m_log.Contents();
    EXPECT_NE(log.find("Failure: "), std::string::npos);
    EXPECT_NE(log.find("no data received from server"), std::string::npos);
}

// Every way the body can fail to reach its file leaves nothing behind: a
// write refused mid-body (the file-size limit stands in for a full disk) and
// a target that cannot be replaced.
TEST_F(URLConnectionTest, LocalWriteFailuresLeaveNoFile) {
    StartGateway(R"({"routes": [{"path": "/big", "body_size": 1048576,
        "headers": [["Content-Type", "application/octet-stream"]]}]})");
    {
        struct rlimit old;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        struct rlimit small = old;
        // A 256 KiB limit against a 1 MiB body makes a write fail part-way.
        small.rlim_cur = 256 * 1024;
        // SIGXFSZ is ignored so the oversized write returns an error instead of ending the
        // process. The limit and handler are restored before the assertions so later steps are not
        // affected.
        void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const bool ok = Download("/big", m_dl + "/big");
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(Entries(m_dl).empty());
        EXPECT_NE(m_log.Contents().find("Failed to write the received data"), std::string::npos);
    }
    {
        const std::string occupied = m_dl + "/occupied";
        // A directory at the target path cannot be replaced by the file. The temporary body must
        // be removed and nothing put inside the directory.
        ASSERT_EQ(mkdir(occupied.c_str(), 0700), 0);
        EXPECT_FALSE(Download("/big", occupied));
        EXPECT_EQ(Entries(m_dl), std::vector<std::string>{"occupied"});
        EXPECT_TRUE(Entries(occupied).empty());
    }
}

// The body streams to its file: a large one does not grow the process.
TEST_F(URLConnectionTest, LargeBodyDoesNotGrowMemory) {
    // 96 MiB. The bound below is kSize / 1024 / 4 = 24576 KiB, a quarter of the body.
    constexpr long kSize = 96L * 1024 * 1024;
    StartGateway(R"({"routes": [{"path": "/huge", "body_size": )" + std::to_string(kSize) +
                 R"(, "headers": [["Content-Type", "application/octet-stream"]]}]})");
    struct rusage before, after;
    ASSERT_EQ(getrusage(RUSAGE_SELF, &before), 0);
    const std::string target = m_dl + "/huge";
    ASSERT_TRUE(Download("/huge", target));
    ASSERT_EQ(getrusage(RUSAGE_SELF, &after), 0);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kSize);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps freed blocks in quarantine, so the peak grows with
    // every buffer freed during the transfer; only the plain build can tell.
    GTEST_SKIP() << "resident size is not meaningful under AddressSanitizer";
#endif
    // ru_maxrss is in KiB; holding the body would add all of it.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, kSize / 1024 / 4);
}

// A transfer longer than the logging interval reports its progress.
TEST_F(URLConnectionTest, SlowTransferLogsProgressWithTheTotal) {
    std::string parts =
        R"("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 13000\r\n\r\n")";
    // Thirteen 1000-byte parts after the header, matching Content-Length 13000, with 0.5 seconds
    // between parts.
    for (int i = 0; i < 13; ++i) {
        parts += ", \"" + std::string(1000, 'z') + "\"";
    }
    StartGateway(R"({"routes": [{"path": "/slow", "part_delay": 0.5, "raw_parts": [)" + parts +
                 "]}]}");
    // Unset so the default wait applies instead of the 8 seconds from SetUp.
    m_env.Set("TARVO_TEST_DOWNLOAD_WAIT_SECONDS", nullptr);
    const std::string target = m_dl + "/slow";
    ASSERT_TRUE(Download("/slow", target));
    EXPECT_EQ(ReadFile(target), std::string(13000, 'z'));
    EXPECT_NE(m_log.Contents().find(" of 13000 bytes"), std::string::npos);
}

// ------------------------------------------------------------ arguments ----

TEST_F(URLConnectionTest, ArgumentErrorsAreLogged) {
    DSURLConnection c;
    // Every call here runs before any valid createRequest, and each must fail.
    EXPECT_FALSE(c.setFqdn("gw.example.test"));  // no request yet
    EXPECT_FALSE(c.createRequest(nullptr));
    EXPECT_FALSE(c.createRequest(nullptr, "path"));
    // Text that does not parse as a URL is refused.
    EXPECT_FALSE(c.createRequest("not a url"));
    EXPECT_FALSE(c.sendSyncRequest(kOctet));
    EXPECT_FALSE(c.fetchContent((m_dl + "/f").c_str()));
    // After a valid request, an empty or null fqdn is still refused.
    ASSERT_TRUE(c.createRequest("https://localhost:1/x"));
    EXPECT_FALSE(c.setFqdn(""));
    EXPECT_FALSE(c.setFqdn(nullptr));
    const std::string log = m_log.Contents();
    // Each failure above must leave its own line in the log.
    for (const char* line : {"'DSURLConnection::setFqdn()' Fail to set fqdn",
                             "'DSURLConnection::createRequest()' url is null",
                             "'DSURLConnection::createRequest()' host is null",
                             "'DSURLConnection::setFqdn()' Fqdn is empty",
                             "'DSDownload::fetchContent' no data received"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    // No call here wrote anything to the download folder.
    EXPECT_TRUE(Entries(m_dl).empty());
}

}  // namespace

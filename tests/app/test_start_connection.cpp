// The gateway's certificate test against real servers over real TLS on
// loopback: the system's verdict, the trust panel (scripted), the status the
// shell receives, and what an accepted certificate opens for the rest of the
// run. The servers record every request: none may ever arrive.
#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/OrvelHelper.h"
#include "app/setupHelper.h"
#include "app/startConnection.h"
#include "net/DSSSLSock.h"
#include "platform/main_queue.h"
#include "platform/trust.h"
#include "platform/url_download.h"
#include "tests/app/shell_test_util.h"
#include "tests/fixtures/test_pki.h"
#include "tests/net/gateway_fixture.h"
#include "tests/net/proxy_fixture.h"
#include "tests/net/tls_test_server.h"
#include "tests/setup/log_records.h"
#include "tests/support/child_process.h"

namespace {

namespace trust = tarvo::trust;
using tarvo::test::GatewayFixture;
using tarvo::test::TlsCert;
using tarvo::test::WriteFile;

// Iterates the program's main context (where the test's outcome is judged)
// until done() or the deadline.
template <class Done>
bool PumpUntil(Done done, std::chrono::milliseconds limit) {
    // Each pass runs at most one non-blocking iteration, so done() is checked between events; when
    // nothing was dispatched it sleeps 5 ms instead of spinning.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // done() is asked once more, so a result that arrived on the last iteration before the
    // deadline still counts as success.
    return done();
}

// Keeps every status in arrival order, so a test can tell no report from a duplicate one;
// onMainThread ends false if any single call came from another thread.
struct RecordingDelegate : CertStatusDelegate {
    std::vector<int> statuses;
    bool onMainThread = true;
    void certStatusCode(int status) override {
        // The AND keeps an earlier false, so one off-thread call is enough to fail the check.
        onMainThread = onMainThread && tarvo::main_queue::IsMainThread();
        statuses.push_back(status);
    }
};

// Binds a fresh IPv6 socket to ::1 with port 0, so the bind succeeds whenever the host has IPv6
// loopback, whatever ports are in use; the socket is closed in every case.
bool HaveIpv6Loopback() {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    // bind is reached only with a valid descriptor, because && stops at fd >= 0.
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

// Upper-case, colon-separated SHA-256, as the panel shows it.
std::string Fingerprint(const std::vector<unsigned char>& der) {
    // The hex digest is cut into pairs joined by colons, then upper-cased: "ab01" becomes "ab:01"
    // and then "AB:01"; a SHA-256 digest gives 32 pairs, 95 characters.
    const std::string hex = tarvo::test::HexDigest("SHA256", der);
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        out += (i > 0 ? ":" : "") + hex.substr(i, 2);
    }
    for (char& c : out) {
        // The char goes through unsigned char because std::toupper on a negative char value is
        // undefined.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// Each test starts with reset trust state and a system store holding only the test CA; m_pki is
// built at construction, in the shell's directory, before SetUp runs.
class CertificateTest : public tarvo::test::ShellTest {
  protected:
    void SetUp() override {
        ShellTest::SetUp();
        // Stops here when the base shell setup already failed, so no trust state is set up on a
        // broken fixture.
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(m_pki.ok());
        trust::ResetForTesting();
        Anchors({m_pki.caPath()});
    }
    void TearDown() override {
        // The gateway and the store are destroyed before trust is reset and before the base
        // TearDown.
        m_gateway.reset();
        m_store.reset();
        trust::ResetForTesting();
        ShellTest::TearDown();
    }

    // The system trust store: exactly these PEM files.
    void Anchors(const std::vector<std::string>& pems) {
        // Concatenates the PEM files in order into one anchors file.
        std::string all;
        for (const std::string& pem : pems) {
            all += tarvo::test::ReadFile(pem);
        }
        // Each call writes a new numbered file (anchors-1.pem, anchors-2.pem, ...), so no file a
        // live store was given is ever rewritten.
        const std::string path = dir() + "/anchors-" + std::to_string(++m_anchorFiles) + ".pem";
        tarvo::test::WriteFile(path, all);
        // reset() runs the old store's destructor first, so two scoped trust stores never exist at
        // once.
        m_store.reset();
        m_store = std::make_unique<tarvo::test::ScopedTrustStore>(path, dir());
    }

    // (Re)starts the gateway presenting cert; its port.
    int Serve(const TlsCert& cert, const std::vector<std::string>& options = {}) {
        // The previous gateway is destroyed before the new one is built, so only one gateway runs
        // and ExpectNoRequest always looks at the latest one.
        m_gateway.reset();
        m_gateway = std::make_unique<GatewayFixture>(
            dir(), cert.certPath, cert.keyPath,
            tarvo::test::RoutesJson({tarvo::test::PageRoute("/", "hello")}), options);
        // EXPECT rather than ASSERT because the method returns a value; on failure the port is
        // returned anyway and the test's status check then fails.
        EXPECT_TRUE(m_gateway->ok());
        return m_gateway->port();
    }

    // One certificate test of url; the one status it reported (-1 for none,
    // and a failure for none or more than one).
    int Test(const std::string& url, bool allow = true, int limitSeconds = 20) {
        // The delegate and the connection live only for this call, so each Test sees a fresh
        // connection.
        RecordingDelegate delegate;
        startConnection connection;
        connection.setDelegate(&delegate);
        connection.setTimeLimitSeconds(limitSeconds);
        connection.allowUserToConnectToUntrustedServer = allow;
        connection.start(url);
        // Waits the connection's own limit plus 10 s, so a connection that honours its limit
        // reports before the pump gives up.
        PumpUntil([&] { return !delegate.statuses.empty(); },
                  std::chrono::seconds(limitSeconds + 10));
        // Long enough for a second report to show up, were there one.
        PumpUntil([] { return false; }, std::chrono::milliseconds(200));
        // A size of exactly one catches both a missing report and a repeated one.
        EXPECT_EQ(delegate.statuses.size(), 1u) << url;
        EXPECT_TRUE(delegate.onMainThread);
        // -1 matches no expected status, so a missing report also fails the caller's comparison.
        return delegate.statuses.empty() ? -1 : delegate.statuses.front();
    }

    void ExpectNoRequest() {
        if (m_gateway) {
            // A request arriving within the wait fails the test; with no gateway running there is
            // nothing to check.
            EXPECT_FALSE(m_gateway->WaitForRequests(1, 300)) << "a request reached the server";
        }
    }

    tarvo::test::TlsTestPki m_pki{dir()};
    std::unique_ptr<tarvo::test::ScopedTrustStore> m_store;
    std::unique_ptr<GatewayFixture> m_gateway;
    // Counter that numbers the anchors files.
    int m_anchorFiles = 0;
};

// Certificates the system trusts: status 0 at once, no panel.
TEST_F(CertificateTest, TrustedCertificatesPassSilently) {
    // Each case pairs the certificate the gateway presents with the PEM files that make up the
    // system store.
    const struct {
        const char* name;
        TlsCert cert;
        std::vector<std::string> anchors;
    } cases[] = {
        {"CA-issued leaf", m_pki.leaf(), {m_pki.caPath()}},
        {"via an intermediate", m_pki.viaIntermediate(), {m_pki.caPath()}},
        {"self-signed leaf in the store",
         m_pki.selfSigned(),
         {m_pki.caPath(), m_pki.selfSigned().certPath}},
        {"CA-issued leaf alone in the store", m_pki.leaf(), {m_pki.leaf().certPath}},
    };
    // Each case replaces both the store and the gateway, so no case inherits another's anchors.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Anchors(c.anchors);
        const int port = Serve(c.cert);
        EXPECT_EQ(Test("https://127.0.0.1:" + std::to_string(port)),
                  startConnection::kStatusTrusted);
        ExpectNoRequest();
    }
    // The count covers all four cases: none may show the panel.
    EXPECT_EQ(Shown("trust panel"), 0);
    // Log texts are compared verbatim, trailing space included, at levels 1 and 4.
    EXPECT_TRUE(tarvo::test::HasRecord(Log(), 1, "Orvel::startConnection",
                                       "SecTrustEvaluate succedded now proceed with connection "));
    EXPECT_TRUE(tarvo::test::HasRecord(Log(), 4, "Orvel::startConnection",
                                       "start conection to server https://127.0.0.1:"));
}

// A server that asks for a client certificate gets none: the test ends at
// the server's certificate.
TEST_F(CertificateTest, AClientCertificateRequestDoesNotStopTheTest) {
    // The shell wrapper gives s_server /dev/null as stdin and merges stderr into stdout; "$0" is
    // the OpenSSL path. Port 0 lets it pick a free port, -naccept 1 ends it after one connection,
    // and -verify 1 makes it ask the client for a certificate.
    tarvo::test::ChildWithOutput server({"/bin/sh", "-c", "exec \"$0\" \"$@\" </dev/null 2>&1",
                                         TARVO_TEST_OPENSSL, "s_server", "-accept", "127.0.0.1:0",
                                         "-naccept", "1", "-www", "-cert", m_pki.leaf().certPath,
                                         "-key", m_pki.leaf().keyPath, "-verify", "1"});
    int port = 0;
    for (int i = 0; i < 10 && port == 0; ++i) {
        const std::string line = server.ReadLine(10000);
        if (line.rfind("ACCEPT ", 0) == 0) {
            port = std::atoi(line.c_str() + line.rfind(':') + 1);
        }
    }
    // Port 0 means the server never announced itself.
    ASSERT_GT(port, 0);
    EXPECT_EQ(Test("https://127.0.0.1:" + std::to_string(port)), startConnection::kStatusTrusted);
}

// Certificates the system does not trust go to the user in the trust panel:
// accepting gives 1, refusing or closing 2.
TEST_F(CertificateTest, UntrustedCertificatesAreTheUsersChoice) {
    // "accept" and "1" both accept; "2", "refuse" and "close" all refuse.
    const struct {
        const char* name;
        TlsCert cert;
        const char* answer;
        int status;
    } cases[] = {
        {"self-signed, accepted", m_pki.selfSigned(), "accept", 1},
        {"self-signed, refused", m_pki.selfSigned(), "2", 2},
        {"self-signed, closed", m_pki.selfSigned(), "close", 2},
        {"expired, accepted", m_pki.expired(), "1", 1},
        {"expired, refused", m_pki.expired(), "refuse", 2},
        {"wrong host, accepted", m_pki.wrongHost(), "1", 1},
        {"wrong host, closed", m_pki.wrongHost(), "close", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same certificate comes back in the next case, so without this reset a refused case
        // after an accepted one would still find the certificate accepted.
        trust::ResetForTesting();
        const int port = Serve(c.cert);
        Answers(std::string(c.answer) + "\n");
        // The transcript is emptied per case, so after the loop it holds only the last case, wrong
        // host closed.
        WriteFile(m_transcript, "");
        EXPECT_EQ(Test("https://127.0.0.1:" + std::to_string(port)), c.status);
        ExpectNoRequest();
        EXPECT_EQ(Shown("trust panel"), 1);
        // Only an accepted certificate is remembered, for that host only.
        EXPECT_EQ(trust::IsAcceptedCertificate("127.0.0.1", c.cert.der.data(), c.cert.der.size()),
                  c.status == 1);
    }
    // What the panel showed for the last one.
    const std::string t = Transcript();
    // Expected texts come from the same resource lookup as the panel's, so the check follows the
    // active language.
    OrvelHelper* texts = OrvelHelper::sharedOrvelHelper();
    for (const std::string& line : std::vector<std::string>{
             "title: Tarvo Application Launcher", "text: " + texts->getLocStrForResourceId(709),
             "informative: " + texts->getLocStrForResourceId(708, "127.0.0.1"),
             std::string("subject: CN=wrong.invalid,O=Tarvo Test"),
             std::string("issuer: CN=Tarvo Test Root CA,O=Tarvo Test"),
             "sha-256: " + Fingerprint(m_pki.wrongHost().der), std::string("button 1: OK"),
             std::string("button 2: Cancel"), std::string("answer: close")}) {
        // The line is searched with a newline on each side, so it must be a whole transcript line.
        EXPECT_NE(t.find("\n" + line + "\n"), std::string::npos) << line << "\n" << t;
    }
    // Only the start of the reason line is fixed, and only the line ending " UTC" before "valid
    // until:".
    EXPECT_NE(t.find("\nreason: IP address mismatch"), std::string::npos) << t;
    EXPECT_NE(t.find(" UTC\nvalid until: "), std::string::npos) << t;
    // Accepting logs at level 3, refusing at level 2.
    EXPECT_TRUE(tarvo::test::HasRecord(Log(), 3, "Orvel::startConnection",
                                       "Certificate validation user clicked on YES "));
    EXPECT_TRUE(tarvo::test::HasRecord(Log(), 2, "Orvel::startConnection",
                                       "Certificate validation user clicked on NO "));
}

TEST_F(CertificateTest, AnAdministratorsBanGivesFourWithoutPanel) {
    // allow is false here; the scripted "accept" would accept a panel if one appeared, so no
    // acceptance stored also shows that none was shown.
    const int port = Serve(m_pki.selfSigned());
    Answers("accept\n");
    EXPECT_EQ(Test("https://127.0.0.1:" + std::to_string(port), false),
              startConnection::kStatusBlocked);
    EXPECT_EQ(Shown("trust panel"), 0);
    EXPECT_FALSE(trust::IsAcceptedCertificate("127.0.0.1", m_pki.selfSigned().der.data(),
                                              m_pki.selfSigned().der.size()));
    ExpectNoRequest();
    EXPECT_TRUE(tarvo::test::HasRecord(
        Log(), 2, "Orvel::startConnection",
        "Certificate validation Blocked by Admin allowUserToConnectToUntrustedServer "));
}

// Whatever keeps a certificate from arriving is status 3, reported once.
TEST_F(CertificateTest, NoCertificateIsThree) {
    // Its port is the case where a TCP connection opens but no TLS answer ever comes.
    tarvo::test::SilentListener silent;
    // This gateway speaks plain HTTP; the "not https" and "a user part" URLs also point at it, so
    // any request they let through would be caught by ExpectNoRequest.
    const int plainPort = Serve(m_pki.leaf(), {"--plain"});
    const struct {
        const char* name;
        std::string url;
    } cases[] = {
        {"refused port", "https://127.0.0.1:" + std::to_string(tarvo::test::FreeLoopbackPort())},
        {"silent peer", "https://127.0.0.1:" + std::to_string(silent.port())},
        {"plain HTTP", "https://127.0.0.1:" + std::to_string(plainPort)},
        {"unresolvable", "https://gateway.invalid"},
        {"empty URL", ""},
        {"not https", "http://127.0.0.1:" + std::to_string(plainPort)},
        {"a user part", "https://u@127.0.0.1:" + std::to_string(plainPort)},
        {"a line feed", "https://gw\n.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        // With a 2 s limit every case, the silent peer included, must report within 10 s.
        EXPECT_EQ(Test(c.url, true, 2), startConnection::kStatusFailed);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
    // Checked once after the loop: the plain gateway must never have received a request.
    ExpectNoRequest();
    EXPECT_EQ(Shown("trust panel"), 0);
    EXPECT_TRUE(tarvo::test::HasRecord(Log(), 1, "Orvel::startConnection",
                                       "start conection to server Failed "));
    EXPECT_TRUE(
        tarvo::test::HasRecord(Log(), 1, "Orvel::startConnection",
                               "Certificate validation didFailWithError connection failed"));
    EXPECT_TRUE(
        tarvo::test::HasRecord(Log(), 1, "Orvel::startConnection", "didFailWithError reason "));
}

// A certificate the user accepted is the one the TLS channel and the
// downloads accept at that host for the rest of the run; another one there is
// still refused.
TEST_F(CertificateTest, AnAcceptedCertificateServesTheRestOfTheRun) {
    // The accepted self-signed certificate is what the channel and the download below must then
    // accept.
    int port = Serve(m_pki.selfSigned());
    Answers("accept\n");
    ASSERT_EQ(Test("https://127.0.0.1:" + std::to_string(port)), startConnection::kStatusAccepted);

    // Makes a fresh DSSSL session and connection on each call and returns only the handshake's
    // result; no request is sent, and the socket and session are released on every path.
    auto channel = [&](int p) {
        _DSSSLSession session{};
        EXPECT_EQ(DSSSL_init(&session, false), DSSSL_OK);
        const int fd = tarvo::test::ConnectLoopback(p, false);
        _dsssl* conn = nullptr;
        int result = DSSSL_create(&conn, &session, fd);
        if (result == DSSSL_OK) {
            result = DSSSL_connect(conn, "127.0.0.1");
            // Shutdown is called only when DSSSL_create succeeded, because only then is there a
            // connection.
            DSSSL_shutdown(conn);
        }
        close(fd);
        DSSSL_free(&session);
        return result;
    };
    // The channel accepts the certificate the user accepted, without a system anchor for it.
    EXPECT_EQ(channel(port), DSSSL_OK);
    const std::string body = dir() + "/body";
    // The download writes into this file, whose content must then be the route's "hello".
    const int fd = open(body.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    tarvo::urldownload::Request request;
    request.url = "https://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_TRUE(tarvo::urldownload::DownloadToFd(request, fd).ok());
    close(fd);
    EXPECT_EQ(tarvo::test::ReadFile(body), "hello");

    // Another self-signed certificate at the same host.
    ASSERT_EQ(mkdir((dir() + "/other").c_str(), 0700), 0);
    tarvo::test::TlsTestPki other(dir() + "/other");
    ASSERT_TRUE(other.ok());
    port = Serve(other.selfSigned());
    // Same host, different certificate: the handshake fails with DSSSL_ECERT, so the acceptance is
    // tied to the certificate, not just the host.
    EXPECT_EQ(channel(port), DSSSL_ECERT);
    // m_gateway is now the second gateway, so this checks that the refused handshake sent nothing.
    ExpectNoRequest();
}

// "[::1]:PORT" tests that port over IPv6; the acceptance is kept under "::1".
TEST_F(CertificateTest, AnIpv6HostIsTestedOnItsPort) {
    // Without ::1 the test is skipped rather than failed.
    if (!HaveIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    int port = Serve(m_pki.leaf(), {"--bind", "::1"});
    // The CA-issued leaf passes as trusted over IPv6, with no answer scripted.
    EXPECT_EQ(Test("https://[::1]:" + std::to_string(port)), startConnection::kStatusTrusted);
    port = Serve(m_pki.selfSigned(), {"--bind", "::1"});
    Answers("accept\n");
    EXPECT_EQ(Test("https://[::1]:" + std::to_string(port)), startConnection::kStatusAccepted);
    // The acceptance is stored under the bare address, without brackets or port.
    EXPECT_TRUE(trust::IsAcceptedCertificate("::1", m_pki.selfSigned().der.data(),
                                             m_pki.selfSigned().der.size()));
    ExpectNoRequest();
}

// Destroying the test object while its connection hangs reports nothing.
TEST_F(CertificateTest, DestroyingARunningTestReportsNothing) {
    // The delegate is declared outside the block so it outlives the connection and would record
    // any late report.
    tarvo::test::SilentListener silent;
    RecordingDelegate delegate;
    {
        startConnection connection;
        connection.setDelegate(&delegate);
        connection.start("https://127.0.0.1:" + std::to_string(silent.port()));
        // The silent peer never answers, so the connection is still running when the block ends
        // and destroys it.
        PumpUntil([] { return false; }, std::chrono::milliseconds(300));
    }
    // 1.5 s more of the main loop gives any report queued before the destruction time to arrive.
    PumpUntil([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_TRUE(delegate.statuses.empty());
}

// The shell's side: the request's host, the administrator's keyword, and what
// each status leads to (the action, or an alert and the end of the program).
class ShellCertificate : public CertificateTest {
  protected:
    // DisplayCerttoUser for host, then the program's loop until it ends.
    int RunShell(const std::string& host) {
        // The shell's certificate test gets a 5 s limit; the 30 s guard ends the loop with 99 so a
        // hung shell fails the test instead of hanging it.
        setupHelper shell;
        shell.setCertificateTestTimeLimit(5);
        shell.setValueForKey("Host", host);
        shell.DisplayCerttoUser();
        const guint guard = g_timeout_add_seconds(
            30,
            [](gpointer) -> gboolean {
                tarvo::main_queue::Terminate(99);
                return G_SOURCE_REMOVE;
            },
            nullptr);
        // Run returns the status the loop was ended with.
        const int status = tarvo::main_queue::Run();
        g_source_remove(guard);
        return status;
    }
    // The message of the one OK alert shown, or empty.
    std::string AlertMessage() const {
        // Takes the first "informative: " line after the first "alert" line; the 13 skipped
        // characters are the length of "informative: ".
        const std::string t = Transcript();
        const size_t at = t.find("alert\n");
        if (at == std::string::npos) {
            return {};
        }
        const size_t begin = t.find("informative: ", at) + 13;
        return t.substr(begin, t.find('\n', begin) - begin);
    }
};

TEST_F(ShellCertificate, EachStatusLeadsToTheActionOrItsMessage) {
    // Message ids are the resource ids of the expected alert texts; 0 means the request goes on
    // with no alert.
    OrvelHelper* texts = OrvelHelper::sharedOrvelHelper();
    const int port = Serve(m_pki.selfSigned());
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const struct {
        const char* name;
        std::string globalList;  // empty: none
        const char* answers;
        std::string host;
        int message;  // 0: none, the request goes on
    } cases[] = {
        {"accepted", "", "accept\n", host, 0},
        {"refused", "", "refuse\n", host, 707},
        {"banned", "gw\nDoNotAllowDynamicCertTrust\n", "accept\n", host, 508},
        {"unreachable", "", "", "127.0.0.1:" + std::to_string(tarvo::test::FreeLoopbackPort()),
         704},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the files under usr; only the banned case writes a global list.
        tarvo::test::RemoveTree(m_log.env().root() + "/usr");
        if (!c.globalList.empty()) {
            WriteList(GlobalList(), c.globalList);
        }
        // Resetting trust stops the first case's acceptance from being kept for the later cases.
        trust::ResetForTesting();
        Answers(c.answers);
        WriteFile(m_transcript, "");
        // An alert ends the request as refused.
        EXPECT_EQ(RunShell(c.host), c.message == 0 ? 0 : 1);
        EXPECT_EQ(AlertMessage(),
                  c.message == 0 ? std::string() : texts->getLocStrForResourceId(c.message));
    }
    ExpectNoRequest();
    // The banned case logs the flag as 0 and status 4.
    EXPECT_TRUE(tarvo::test::HasRecord(Log(), 3, "Orvel::setupHelper",
                                       "bAllowUserToConnectToUntrustedServer 0"));
    EXPECT_TRUE(tarvo::test::HasRecord(Log(), 3, "Orvel::setupHelper",
                                       "validation certStatusCodes  Status 4"));
}

TEST_F(ShellCertificate, NoHostNoTest) {
    setupHelper shell;
    // No Host was set, so the call must neither show anything nor start a test.
    shell.DisplayCerttoUser();
    // Any work queued by the call gets 300 ms to run before nothing shown is checked.
    PumpUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(Shown(), 0);
    EXPECT_TRUE(
        tarvo::test::HasRecord(Log(), 1, "Orvel::setupHelper", "hostname is  nil in displaycert"));
}

}  // namespace

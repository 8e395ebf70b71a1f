#include "net/http_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/dslog.h"
#include "net/DSSSLSock.h"
#include "platform/trust.h"
#include "tests/fixtures/test_pki.h"
#include "tests/net/proxy_fixture.h"
#include "tests/net/tls_test_server.h"
#include "tests/support/log_sandbox.h"
#include "tests/support/test_env.h"

namespace {

using tarvo::test::FixtureProxy;
using tarvo::test::FixtureProxyOptions;
using tarvo::test::ScopedEnvVar;
using tarvo::test::SilentListener;
using tarvo::test::TinyProxy;
using tarvo::test::TinyProxyOptions;
using tarvo::test::TlsServerOptions;
using tarvo::test::TlsTestServer;

sockaddr_in Loopback4(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Everything the gateway side needs: a scratch folder with the trace log, the
// test CA as the only anchor, and a TLS echo server presenting the leaf
// (names "localhost" and 127.0.0.1).
class HttpConnection : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_pki.ok());
        ASSERT_TRUE(m_log.AttachAtLevel(DSLOG_TRACE));
        tarvo::trust::ResetForTesting();
        TlsServerOptions options;
        options.certPath = m_pki.leaf().certPath;
        options.keyPath = m_pki.leaf().keyPath;
        m_server = std::make_unique<TlsTestServer>(options);
        ASSERT_TRUE(m_server->ok());
        // Names the leaf does not carry ("gateway.invalid", "::1") are
        // accepted through the launch's certificate hash, as in real use.
        const std::string hash = tarvo::test::HexDigest("sha256", m_pki.leaf().der);
        ASSERT_EQ(DSSSL_set_cert_hash(&m_session, hash.c_str()), DSSSL_OK);
        ASSERT_EQ(DSSSL_init(&m_session, false), DSSSL_OK);
    }
    void TearDown() override {
        DSSSL_free(&m_session);
        tarvo::trust::ResetForTesting();
    }

    const std::string& dir() const { return m_log.env().dir(); }

    std::unique_ptr<DSHTTPConnection> Direct(const char* host, bool nonBlocking = true) {
        const sockaddr_in remote = Loopback4(m_server->port());
        auto conn =
            std::make_unique<DSHTTPConnection>(reinterpret_cast<const sockaddr*>(&remote),
                                               static_cast<int>(sizeof remote), host, nullptr, 0);
        conn->set_ssl_sess(&m_session);
        EXPECT_EQ(conn->set_nonblocking(nonBlocking), 0);
        return conn;
    }

    // A connection to the echo server by way of a proxy on 127.0.0.1:proxyPort.
    // The gateway's address is only its port: the proxy finds the host.
    std::unique_ptr<DSHTTPConnection> ViaProxy(const char* host, DSProxyInfo* proxy,
                                               bool nonBlocking = true) {
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<uint16_t>(m_server->port()));
        auto conn =
            std::make_unique<DSHTTPConnection>(reinterpret_cast<const sockaddr*>(&remote),
                                               static_cast<int>(sizeof remote), host, nullptr, 0);
        conn->set_ssl_sess(&m_session);
        conn->set_proxy_info(proxy);
        EXPECT_EQ(conn->set_nonblocking(nonBlocking), 0);
        return conn;
    }

    static std::unique_ptr<DSProxyInfo> Proxy(int port, const char* user, const char* password,
                                              const char* domain = nullptr) {
        return std::make_unique<DSProxyInfo>(
            htonl(INADDR_LOOPBACK), static_cast<unsigned short>(port), user, password, domain);
    }

    // Proves the tunnel is a working TLS connection to the echo server.
    static void ExpectEcho(DSHTTPConnection* conn) {
        const std::string message = "ping through the tunnel";
        int sent = 0;
        ASSERT_EQ(conn->timed_send(message.data(), static_cast<int>(message.size()), &sent, 10),
                  DSHTTP_COMPLETE);
        EXPECT_EQ(sent, static_cast<int>(message.size()));
        std::string back(message.size(), '\0');
        int received = 0;
        ASSERT_EQ(conn->timed_recv(back.data(), static_cast<int>(back.size()), &received, 10),
                  DSHTTP_COMPLETE);
        EXPECT_EQ(received, static_cast<int>(back.size()));
        EXPECT_EQ(back, message);
    }

    tarvo::test::LogSandbox m_log;
    tarvo::test::TlsTestPki m_pki{m_log.env().dir()};
    tarvo::test::ScopedTrustStore m_store{m_pki.caPath(), m_log.env().dir()};
    std::unique_ptr<TlsTestServer> m_server;
    _DSSSLSession m_session{};
};

TEST_F(HttpConnection, DirectConnectionReachesTheGatewayOverTls) {
    for (bool nonBlocking : {true, false}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
        auto conn = Direct("localhost", nonBlocking);
        ASSERT_EQ(conn->timed_connect(10), DSHTTP_COMPLETE);
        EXPECT_EQ(conn->get_state(), DSHTTP_STATE_CONNECTED);
        EXPECT_NE(conn->get_ssl(), nullptr);
        // Nagle's algorithm is off: a request never waits for the peer to
        // acknowledge the handshake's last flight.
        int nodelay = 0;
        socklen_t size = sizeof nodelay;
        ASSERT_EQ(getsockopt(conn->get_socket(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
        EXPECT_NE(nodelay, 0);
        ExpectEcho(conn.get());

        // A disconnect returns to the start; the next connect starts afresh.
        conn->disconnect();
        EXPECT_EQ(conn->get_socket(), -1);
        EXPECT_EQ(conn->get_state(), DSHTTP_STATE_START);
        EXPECT_EQ(conn->get_ssl(), nullptr);
        ASSERT_EQ(conn->timed_connect(10), DSHTTP_COMPLETE);
        ExpectEcho(conn.get());
    }
}

// The integer constructor, and the local address: bound before connecting
// when given, a system error when it cannot be bound.
TEST_F(HttpConnection, LocalAddressIsBoundFirst) {
    const unsigned short port = htons(static_cast<uint16_t>(m_server->port()));
    DSHTTPConnection conn(htonl(INADDR_LOOPBACK), port, htonl(0x7F000002));  // 127.0.0.2
    conn.set_hostname("localhost");
    conn.set_ssl_sess(&m_session);
    ASSERT_EQ(conn.set_nonblocking(true), 0);
    ASSERT_EQ(conn.timed_connect(10), DSHTTP_COMPLETE);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(getsockname(conn.get_socket(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    EXPECT_EQ(local.sin_addr.s_addr, htonl(0x7F000002));
    ExpectEcho(&conn);

    DSHTTPConnection unbindable(htonl(INADDR_LOOPBACK), port, htonl(0xC0000201));  // 192.0.2.1
    unbindable.set_ssl_sess(&m_session);
    EXPECT_EQ(unbindable.timed_connect(5), DSHTTP_ERROR);
    int code = 0;
    EXPECT_EQ(unbindable.get_error(&code), DSHTTP_ERR_SYSTEM);
    EXPECT_EQ(code, EADDRNOTAVAIL);
    EXPECT_EQ(unbindable.get_socket(), -1);
}

TEST_F(HttpConnection, RefusedTcpConnectIsASystemError) {
    const sockaddr_in remote = Loopback4(tarvo::test::FreeLoopbackPort());
    DSHTTPConnection conn(reinterpret_cast<const sockaddr*>(&remote), sizeof remote, "localhost",
                          nullptr, 0);
    conn.set_ssl_sess(&m_session);
    ASSERT_EQ(conn.set_nonblocking(true), 0);
    EXPECT_EQ(conn.timed_connect(5), DSHTTP_ERROR);
    int code = 0;
    EXPECT_EQ(conn.get_error(&code), DSHTTP_ERR_SYSTEM);
    EXPECT_EQ(code, ECONNREFUSED);
    EXPECT_EQ(conn.get_socket(), -1);
}

TEST_F(HttpConnection, TunnelsThroughProxies) {
    const int gateway = m_server->port();
    TinyProxy open({dir(), {gateway}, "", ""});
    TinyProxy basic({dir(), {gateway}, "alice", "s3cret"});
    ASSERT_TRUE(open.ok());
    ASSERT_TRUE(basic.ok());

    FixtureProxyOptions ntlm;
    ntlm.auth = "ntlm";
    ntlm.user = "alice";
    ntlm.password = "Pa55word";
    ntlm.haveDomain = true;
    ntlm.domain = "CORP";
    ntlm.map = {"gateway.invalid=127.0.0.1"};
    FixtureProxy ntlmProxy(ntlm);
    // Offers Basic first: NTLM must still win. Closes after the first 407.
    FixtureProxyOptions both = ntlm;
    both.offer = "Basic realm=\"fixture\",NTLM";
    both.closeAfter407 = true;
    FixtureProxy bothProxy(both);
    // No configured domain: the proxy's own target name must come back.
    FixtureProxyOptions targetName = ntlm;
    targetName.haveDomain = false;
    FixtureProxy targetNameProxy(targetName);
    ASSERT_TRUE(ntlmProxy.ok() && bothProxy.ok() && targetNameProxy.ok());

    struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a table
        const char* name;
        int port;
        const char* host;
        const char* user;
        const char* password;
        const char* domain;
        bool nonBlocking;
    };
    const Case cases[] = {
        {"tinyproxy without auth", open.port(), "localhost", nullptr, nullptr, nullptr, true},
        {"tinyproxy Basic", basic.port(), "localhost", "alice", "s3cret", nullptr, true},
        {"tinyproxy Basic, blocking", basic.port(), "localhost", "alice", "s3cret", nullptr, false},
        {"NTLM, domain\\user", ntlmProxy.port(), "gateway.invalid", "CORP\\alice", "Pa55word",
         nullptr, true},
        {"NTLM, explicit domain", ntlmProxy.port(), "gateway.invalid", "alice", "Pa55word", "CORP",
         true},
        {"NTLM, blocking", ntlmProxy.port(), "gateway.invalid", "CORP\\alice", "Pa55word", nullptr,
         false},
        {"NTLM over Basic, proxy closes", bothProxy.port(), "gateway.invalid", "CORP\\alice",
         "Pa55word", nullptr, true},
        {"NTLM, proxy's target name", targetNameProxy.port(), "gateway.invalid", "alice",
         "Pa55word", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto proxy = Proxy(c.port, c.user, c.password, c.domain);
        auto conn = ViaProxy(c.host, proxy.get(), c.nonBlocking);
        ASSERT_EQ(conn->timed_connect(20), DSHTTP_COMPLETE);
        EXPECT_EQ(conn->get_state(), DSHTTP_STATE_CONNECTED);
        ExpectEcho(conn.get());

        // The tunnel's request and the authentication survive a reconnect of
        // the same connection object.
        conn->disconnect();
        ASSERT_EQ(conn->timed_connect(20), DSHTTP_COMPLETE);
        ExpectEcho(conn.get());
    }
    const std::string log = m_log.Contents();
    EXPECT_NE(log.find("Starting NTLM authentication"), std::string::npos);
    EXPECT_NE(log.find("start another connection"), std::string::npos);
    EXPECT_NE(log.find("continue connection"), std::string::npos);
    EXPECT_NE(log.find("CONNECT negotiation complete"), std::string::npos);
    // Passwords never reach the trace log, neither in clear nor encoded.
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(log.find("YWxpY2U6czNjcmV0"), std::string::npos);  // Base64 of alice:s3cret
    EXPECT_EQ(log.find("Pa55word"), std::string::npos);
}

TEST_F(HttpConnection, ProxyRefusalsAreClassified) {
    const int gateway = m_server->port();
    TinyProxy basic({dir(), {gateway}, "alice", "s3cret"});
    ASSERT_TRUE(basic.ok());
    FixtureProxyOptions ntlm;
    ntlm.auth = "ntlm";
    ntlm.user = "alice";
    ntlm.password = "Pa55word";
    ntlm.map = {"gateway.invalid=127.0.0.1"};
    FixtureProxy ntlmProxy(ntlm);
    FixtureProxyOptions negotiateOnly = ntlm;
    negotiateOnly.offer = "Negotiate";
    FixtureProxy negotiateProxy(negotiateOnly);
    FixtureProxyOptions basicOnly = ntlm;
    basicOnly.offer = "Basic realm=\"fixture\"";
    FixtureProxy basicProxy(basicOnly);
    FixtureProxyOptions forbidden;
    forbidden.auth = "status";
    forbidden.status = 403;
    FixtureProxy forbiddenProxy(forbidden);
    ASSERT_TRUE(ntlmProxy.ok() && negotiateProxy.ok() && basicProxy.ok() && forbiddenProxy.ok());

    struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a table
        const char* name;
        int port;
        const char* user;
        const char* password;
        int kind;
        const char* logged;  // must appear in the log, or null
    };
    const Case cases[] = {
        {"Basic, no credentials", basic.port(), nullptr, nullptr, DSHTTP_ERR_PROXY_AUTH, nullptr},
        {"Basic, user without password", basic.port(), "alice", "", DSHTTP_ERR_PROXY_AUTH, nullptr},
        // A proxy that answers Basic credentials with a second 407.
        {"Basic, second 407", basicProxy.port(), "alice", "Pa55word", DSHTTP_ERR_PROXY_AUTH,
         "Authentication failed"},
        // tinyproxy answers a wrong password with 401, not with a second 407.
        {"Basic, wrong password", basic.port(), "alice", "wrong", DSHTTP_ERR_PROXY_RESPONSE,
         "HTTP response code: 401"},
        {"NTLM, wrong password", ntlmProxy.port(), "alice", "wrong", DSHTTP_ERR_PROXY_AUTH,
         "Authentication failed"},
        {"only an unknown scheme", negotiateProxy.port(), "alice", "Pa55word",
         DSHTTP_ERR_PROXY_AUTH, nullptr},
        {"403 from the proxy", forbiddenProxy.port(), "alice", "Pa55word",
         DSHTTP_ERR_PROXY_RESPONSE, "HTTP response code: 403"},
        // tinyproxy refuses CONNECT to a port it was not told about with 403.
        {"403 from tinyproxy", basic.port(), "alice", "s3cret", DSHTTP_ERR_PROXY_RESPONSE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto proxy = Proxy(c.port, c.user, c.password);
        const size_t logStart = m_log.Contents().size();
        std::unique_ptr<DSHTTPConnection> conn;
        if (std::strcmp(c.name, "403 from tinyproxy") == 0) {
            const sockaddr_in remote = Loopback4(tarvo::test::FreeLoopbackPort());
            conn = std::make_unique<DSHTTPConnection>(reinterpret_cast<const sockaddr*>(&remote),
                                                      static_cast<int>(sizeof remote), "localhost",
                                                      nullptr, 0);
            conn->set_ssl_sess(&m_session);
            conn->set_proxy_info(proxy.get());
            ASSERT_EQ(conn->set_nonblocking(true), 0);
        } else {
            conn = ViaProxy("gateway.invalid", proxy.get());
        }
        EXPECT_EQ(conn->timed_connect(20), DSHTTP_ERROR);
        int code = -1;
        EXPECT_EQ(conn->get_error(&code), c.kind);
        EXPECT_EQ(code, 0);
        EXPECT_NE(conn->get_state(), DSHTTP_STATE_CONNECTED);
        if (c.logged != nullptr) {
            EXPECT_NE(m_log.Contents().find(c.logged, logStart), std::string::npos) << c.logged;
        }
    }
}

// The CONNECT request exactly as the proxy received it: the target carries
// the port (an IPv6 literal in brackets), the Host line does not, and a name
// goes to the proxy unresolved.
TEST_F(HttpConnection, ConnectRequestBytes) {
    const std::string record = dir() + "/connect-heads.txt";
    FixtureProxyOptions options;
    options.map = {"[::1]=127.0.0.1", "gateway.invalid=127.0.0.1"};
    options.record = record;
    FixtureProxy recorder(options);
    ASSERT_TRUE(recorder.ok());
    const std::string port = std::to_string(m_server->port());

    struct Case {
        const char* host;
        std::string expected;
    };
    const Case cases[] = {
        {"::1",
         "CONNECT [::1]:" + port + " HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\nHost: [::1]\r\n\r\n"},
        {"gateway.invalid", "CONNECT gateway.invalid:" + port +
                                " HTTP/1.1\r\nUser-Agent: Mozilla/4.0\r\nHost: "
                                "gateway.invalid\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        tarvo::test::WriteFile(record, "");
        auto proxy = Proxy(recorder.port(), nullptr, nullptr);
        std::unique_ptr<DSHTTPConnection> conn;
        if (std::strchr(c.host, ':') != nullptr) {
            sockaddr_in6 remote{};
            remote.sin6_family = AF_INET6;
            remote.sin6_port = htons(static_cast<uint16_t>(m_server->port()));
            remote.sin6_addr = in6addr_loopback;
            conn = std::make_unique<DSHTTPConnection>(reinterpret_cast<const sockaddr*>(&remote),
                                                      static_cast<int>(sizeof remote), c.host,
                                                      nullptr, 0);
            conn->set_ssl_sess(&m_session);
            conn->set_proxy_info(proxy.get());
            ASSERT_EQ(conn->set_nonblocking(true), 0);
        } else {
            conn = ViaProxy(c.host, proxy.get());
        }
        ASSERT_EQ(conn->timed_connect(20), DSHTTP_COMPLETE);
        ExpectEcho(conn.get());
        EXPECT_EQ(tarvo::test::ReadFile(record), c.expected);
    }
}

TEST_F(HttpConnection, TimeOuts) {
    // A proxy that accepts and never answers CONNECT.
    {
        FixtureProxyOptions options;
        options.silent = true;
        FixtureProxy silent(options);
        ASSERT_TRUE(silent.ok());
        auto proxy = Proxy(silent.port(), nullptr, nullptr);
        auto conn = ViaProxy("localhost", proxy.get());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(conn->timed_connect(2), DSHTTP_ERROR);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        int code = 0;
        EXPECT_EQ(conn->get_error(&code), DSHTTP_ERR_SYSTEM);
        EXPECT_EQ(code, ETIMEDOUT);
        EXPECT_GE(elapsed, std::chrono::milliseconds(900));
        EXPECT_LT(elapsed, std::chrono::seconds(10));
        EXPECT_NE(m_log.Contents().find("select/poll system call timed out"), std::string::npos);
    }
    // A gateway that accepts TCP and never starts TLS: the handshake's own
    // limit decides, whatever time-out the caller gave.
    {
        ScopedEnvVar limit("TARVO_TEST_TLS_HANDSHAKE_SECONDS", "1");
        SilentListener listener;
        ASSERT_NE(listener.port(), 0);
        const sockaddr_in remote = Loopback4(listener.port());
        DSHTTPConnection conn(reinterpret_cast<const sockaddr*>(&remote), sizeof remote,
                              "localhost", nullptr, 0);
        conn.set_ssl_sess(&m_session);
        ASSERT_EQ(conn.set_nonblocking(true), 0);
        EXPECT_EQ(conn.timed_connect(30), DSHTTP_ERROR);
        int code = 0;
        EXPECT_EQ(conn.get_error(&code), DSHTTP_ERR_SSL);
        EXPECT_EQ(code, DSSSL_ETIMEDOUT);
    }
    // Receiving from a gateway that has nothing to say.
    auto conn = Direct("localhost");
    ASSERT_EQ(conn->timed_connect(10), DSHTTP_COMPLETE);
    char buf[100];
    int received = -1;
    EXPECT_EQ(conn->timed_recv(buf, sizeof buf, &received, 1), DSHTTP_IN_PROGRESS);
    EXPECT_EQ(received, 0);
    int code = 0;
    EXPECT_EQ(conn->get_error(&code), DSHTTP_ERR_SYSTEM);
    EXPECT_EQ(code, ETIMEDOUT);

    // Time-out 0 is one attempt that takes whatever has arrived: 10 of 100.
    int sent = 0;
    ASSERT_EQ(conn->timed_send("0123456789", 10, &sent, 5), DSHTTP_COMPLETE);
    pollfd p{conn->get_socket(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(conn->timed_recv(buf, sizeof buf, &received, 0), DSHTTP_COMPLETE);
    EXPECT_EQ(received, 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    // With a positive time-out the buffer must be filled: 10 of 100 is not enough.
    ASSERT_EQ(conn->timed_send("abcdefghij", 10, &sent, 5), DSHTTP_COMPLETE);
    EXPECT_EQ(conn->timed_recv(buf, sizeof buf, &received, 1), DSHTTP_IN_PROGRESS);
    EXPECT_EQ(received, 10);

    // Sending to a peer that stops reading (the echo server blocks on its
    // replies, which nobody reads) runs into the time-out with a partial count.
    std::vector<char> big(64 << 20, 'x');
    EXPECT_EQ(conn->timed_send(big.data(), static_cast<int>(big.size()), &sent, 2),
              DSHTTP_IN_PROGRESS);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int>(big.size()));
    EXPECT_EQ(conn->get_error(&code), DSHTTP_ERR_SYSTEM);
    EXPECT_EQ(code, ETIMEDOUT);
}

// Writing to a peer that went away costs an error, never the process: with
// SIGPIPE at its default this test would die instead of failing.
TEST_F(HttpConnection, ClosedPeerNeverRaisesSigpipe) {
    struct sigaction previous {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &previous);
    const std::string data(64 * 1024, 'z');

    // Plain socket: the CONNECT is out, then the proxy dies.
    {
        FixtureProxyOptions options;
        options.silent = true;
        auto silent = std::make_unique<FixtureProxy>(options);
        ASSERT_TRUE(silent->ok());
        auto proxy = Proxy(silent->port(), nullptr, nullptr);
        auto conn = ViaProxy("localhost", proxy.get());
        for (int i = 0; i < 50 && conn->get_state() != DSHTTP_STATE_PROXY_RESPONSE; ++i) {
            ASSERT_EQ(conn->do_connect(), DSHTTP_IN_PROGRESS);
            pollfd p{conn->get_socket(), POLLOUT, 0};
            poll(&p, 1, 100);
        }
        ASSERT_EQ(conn->get_state(), DSHTTP_STATE_PROXY_RESPONSE);
        silent.reset();
        // The first write after the reset reports it; the later ones hit the
        // broken pipe, which is where a signal would come from.
        int errors = 0;
        int sent = 0;
        for (int i = 0; i < 40 && errors < 3; ++i) {
            if (conn->timed_send(data.data(), static_cast<int>(data.size()), &sent, 1) ==
                DSHTTP_ERROR) {
                ++errors;
            }
        }
        EXPECT_EQ(errors, 3);
        int code = 0;
        EXPECT_EQ(conn->get_error(&code), DSHTTP_ERR_SYSTEM);
        EXPECT_EQ(code, EPIPE);
    }
    // TLS: the gateway dies after the handshake.
    {
        auto conn = Direct("localhost");
        ASSERT_EQ(conn->timed_connect(10), DSHTTP_COMPLETE);
        m_server.reset();
        int errors = 0;
        int sent = 0;
        for (int i = 0; i < 40 && errors < 3; ++i) {
            if (conn->timed_send(data.data(), static_cast<int>(data.size()), &sent, 1) ==
                DSHTTP_ERROR) {
                ++errors;
            }
        }
        EXPECT_EQ(errors, 3);
    }
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(ProxyInfo, SetCredentialsSplitsDomainAndUser) {
    struct Case {
        const char* user;
        const char* password;
        const char* domain;
        const char* wantUser;  // null: none
        const char* wantDomain;
        const char* wantPassword;
    };
    const Case cases[] = {
        {"alice", "pw", nullptr, "alice", nullptr, "pw"},
        {"alice", "pw", "CORP", "alice", "CORP", "pw"},
        {"CORP\\alice", "pw", nullptr, "alice", "CORP", "pw"},
        // The given domain matches the prefix: split, the given domain ignored.
        {"CORP\\alice", "pw", "CORP", "alice", "CORP", "pw"},
        {"CORP\\alice", "pw", "CO", "alice", "CORP", "pw"},
        // A different domain: both kept as given.
        {"CORP\\alice", "pw", "OTHER", "CORP\\alice", "OTHER", "pw"},
        // Only the first backslash splits.
        {"A\\B\\c", "pw", nullptr, "B\\c", "A", "pw"},
        {"\\alice", "pw", nullptr, "alice", nullptr, "pw"},
        {"CORP\\", "pw", nullptr, nullptr, "CORP", "pw"},
        {nullptr, "pw", "CORP", nullptr, "CORP", "pw"},
        {"", nullptr, nullptr, nullptr, nullptr, nullptr},
        {"alice", "", nullptr, "alice", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.user != nullptr ? c.user : "(null)") + " / " +
                     (c.domain != nullptr ? c.domain : "(null)"));
        DSProxyInfo info;
        info.set_credentials(c.user, c.password, c.domain);
        auto same = [](const char* got, const char* want) {
            return want == nullptr ? got == nullptr : got != nullptr && std::strcmp(got, want) == 0;
        };
        EXPECT_TRUE(same(info.get_username(), c.wantUser));
        EXPECT_TRUE(same(info.get_domain(), c.wantDomain));
        EXPECT_TRUE(same(info.get_password(), c.wantPassword));
    }
    // A second call replaces the whole set: no password survives from the first.
    DSProxyInfo info(htonl(INADDR_LOOPBACK), 3128, "CORP\\alice", "pw", nullptr);
    info.set_credentials("bob", nullptr, nullptr);
    EXPECT_STREQ(info.get_username(), "bob");
    EXPECT_EQ(info.get_password(), nullptr);
    EXPECT_EQ(info.get_domain(), nullptr);
}

TEST(ProxyInfo, GetProxyAddrCopiesByFamily) {
    DSProxyInfo v4(htonl(INADDR_LOOPBACK), 3128, nullptr, nullptr, nullptr);
    sockaddr_storage out{};
    auto* outAddr = reinterpret_cast<sockaddr*>(&out);
    EXPECT_FALSE(v4.getProxyAddr(nullptr, sizeof out));
    EXPECT_FALSE(v4.getProxyAddr(outAddr, 0));
    EXPECT_FALSE(v4.getProxyAddr(outAddr, 15));
    ASSERT_TRUE(v4.getProxyAddr(outAddr, 16));
    const auto* in = reinterpret_cast<const sockaddr_in*>(&out);
    EXPECT_EQ(in->sin_family, AF_INET);
    EXPECT_EQ(ntohs(in->sin_port), 3128);
    EXPECT_EQ(in->sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(8080);
    six.sin6_addr = in6addr_loopback;
    DSProxyInfo v6(reinterpret_cast<const sockaddr*>(&six), sizeof six, nullptr, nullptr, nullptr);
    EXPECT_FALSE(v6.getProxyAddr(outAddr, 16));
    ASSERT_TRUE(v6.getProxyAddr(outAddr, sizeof out));
    EXPECT_EQ(std::memcmp(&out, &six, sizeof six), 0);

    // An address record that is too long is not copied at all.
    DSProxyInfo oversized(reinterpret_cast<const sockaddr*>(&six), 129, nullptr, nullptr, nullptr);
    ASSERT_TRUE(oversized.getProxyAddr(outAddr, sizeof out));
    EXPECT_EQ(outAddr->sa_family, 0);
}

}  // namespace

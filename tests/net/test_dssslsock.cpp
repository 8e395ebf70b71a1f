/*
 * Tests the DSSSL TLS client channel against a local test server that presents certificates from a
 * per-test PKI. The TlsChannel fixture builds a scratch environment, that PKI and a trust store
 * holding its CA, and resets the trust module before and after each test. Each case makes a Client
 * that owns the session, connection and socket, opens it through init, TCP connect, create and the
 * handshake, and then checks the result code plus, where relevant, the server's report line, the
 * logs or echoed data. Table-driven tests use a fresh server and client per case under
 * SCOPED_TRACE. The TlsChannelArguments tests need no network and check argument validation and
 * socket handling.
 */
#include "net/DSSSLSock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/dsCustomLogger.h"
#include "platform/paths.h"
#include "platform/trust.h"
#include "tests/fixtures/test_pki.h"
#include "tests/net/tls_test_server.h"
#include "tests/support/log_sandbox.h"
#include "tests/support/test_env.h"

namespace {

namespace trust = tarvo::trust;
using tarvo::test::HexDigest;
using tarvo::test::SilentListener;
using tarvo::test::TlsCert;
using tarvo::test::TlsServerOptions;
using tarvo::test::TlsTestServer;

// One client connection: the session, the TLS object and its socket.
struct Client {
    // Zero-initialised; Open treats a null ctx as "not initialised yet", so a test that calls
    // DSSSL_init itself before Open is not initialised twice.
    _DSSSLSession session{};
    _dsssl* conn = nullptr;
    int fd = -1;

    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Tears down in dependency order: the TLS connection is shut down while its socket is still
    // open, then the socket is closed, then the session is freed. DSSSL_free is called
    // unconditionally.
    ~Client() {
        if (conn != nullptr) {
            DSSSL_shutdown(conn);
        }
        if (fd >= 0) {
            close(fd);
        }
        DSSSL_free(&session);
    }

    // DSSSL_init, a TCP connection, DSSSL_create and DSSSL_connect.
    int Open(int port, const char* host, bool nonBlocking = true) {
        // Tests that must set flags after DSSSL_init call it themselves; this check keeps Open
        // from running it a second time.
        if (session.ctx == nullptr) {
            const int init = DSSSL_init(&session, false);
            if (init != DSSSL_OK) {
                return init;
            }
        }
        // The descriptor is stored before it is checked so the destructor closes it even if a
        // later step fails.
        fd = tarvo::test::ConnectLoopback(port, nonBlocking);
        if (fd < 0) {
            return -1;
        }
        // The connection is kept in the member even if the handshake later fails, so the
        // destructor still shuts it down and tests can try sending on it.
        const int created = DSSSL_create(&conn, &session, fd);
        if (created != DSSSL_OK) {
            return created;
        }
        // The handshake result is returned as is, so tests compare directly against DSSSL_OK,
        // DSSSL_ECERT or DSSSL_ETIMEDOUT.
        return DSSSL_connect(conn, host);
    }

    // Receives until `want` bytes arrived or the channel reports something
    // other than "try again"; returns that last result.
    int ReceiveAll(std::string* out, size_t want) {
        int result = DSSSL_OK;
        // The deadline ends the loop if the server never sends enough; the caller then sees a
        // short string rather than a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (out->size() < want && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // The poll result is ignored; it only waits up to a second for readability so the loop
            // does not spin, and DSSSL_EAGAIN from recv just goes round again.
            poll(&p, 1, 1000);
            // The buffer is sized to what is still missing, so nothing is read past want: with
            // want 17 and 5 bytes already held, it asks for 12.
            std::string buf(want - out->size(), '\0');
            unsigned long got = 0;
            result = DSSSL_recv(conn, buf.data(), buf.size(), &got);
            // Appends whatever count recv reported before looking at the result, so bytes
            // delivered alongside a final status are not lost.
            out->append(buf.data(), got);
            if (result != DSSSL_OK && result != DSSSL_EAGAIN) {
                break;
            }
        }
        return result;
    }
};

class TlsChannel : public ::testing::Test {
  protected:
    void SetUp() override {
        // Stops the test if the PKI could not be generated; resetting the trust module drops
        // hashes and acceptances recorded by earlier tests.
        ASSERT_TRUE(m_pki.ok());
        trust::ResetForTesting();
    }
    void TearDown() override { trust::ResetForTesting(); }

    // Only the certificate and key are set; callers adjust tls, mode, count or clientCa on the
    // returned options.
    TlsServerOptions Serve(const TlsCert& cert) const {
        TlsServerOptions options;
        options.certPath = cert.certPath;
        options.keyPath = cert.keyPath;
        return options;
    }

    // Declaration order is construction order: m_env must exist before m_pki and m_store use its
    // directory.
    tarvo::test::ScopedTestEnv m_env;
    tarvo::test::TlsTestPki m_pki{m_env.dir()};
    tarvo::test::ScopedTrustStore m_store{m_pki.caPath(), m_env.dir()};
};

// The server certificate decision after the handshake, case by case, each
// against a real server presenting the certificate.
TEST_F(TlsChannel, ServerCertificateIsEnforced) {
    // Selects how the pinned hash for DSSSL_set_cert_hash is derived from the certificate under
    // test.
    enum Hash { kNone, kMd5, kMd5Upper, kSha256, kSha256Upper, kOtherCertMd5 };
    struct Case {
        const char* name;
        TlsCert cert;
        const char* host;
        Hash hash;
        const char* recordedFor;  // host the launch recorded the certificate's MD5 for
        const char* acceptedFor;  // host the user accepted the certificate for
        bool ignore;
        bool zta;
        int expected;
    };
    // Copies of the certificates the table refers to; each is served by its own server per case.
    const TlsCert leaf = m_pki.leaf();
    const TlsCert self = m_pki.selfSigned();
    const TlsCert expired = m_pki.expired();
    // Expected outcomes: a pinned MD5 or SHA-256 in either letter case overrides self-signing,
    // expiry and a host mismatch; a pin of another certificate is refused; a hash recorded for
    // "LOCALHOST" matches host "localhost"; a user acceptance holds only for the same host; the
    // ignore flag only works in ZTA mode.
    const Case cases[] = {
        {"trusted chain", leaf, "localhost", kNone, "", "", false, false, DSSSL_OK},
        {"trusted chain by IP address", leaf, "127.0.0.1", kNone, "", "", false, false, DSSSL_OK},
        {"intermediate sent by the server", m_pki.viaIntermediate(), "localhost", kNone, "", "",
         false, false, DSSSL_OK},
        {"wrong host name", leaf, "gateway.example", kNone, "", "", false, false, DSSSL_ECERT},
        {"expired", expired, "localhost", kNone, "", "", false, false, DSSSL_ECERT},
        {"self-signed", self, "localhost", kNone, "", "", false, false, DSSSL_ECERT},
        {"self-signed, MD5", self, "localhost", kMd5, "", "", false, false, DSSSL_OK},
        {"self-signed, MD5 upper case", self, "localhost", kMd5Upper, "", "", false, false,
         DSSSL_OK},
        {"expired, SHA-256", expired, "localhost", kSha256, "", "", false, false, DSSSL_OK},
        {"wrong host, SHA-256 upper case", leaf, "gateway.example", kSha256Upper, "", "", false,
         false, DSSSL_OK},
        {"self-signed, another certificate's MD5", self, "localhost", kOtherCertMd5, "", "", false,
         false, DSSSL_ECERT},
        {"self-signed, hash recorded for the host", self, "localhost", kNone, "LOCALHOST", "",
         false, false, DSSSL_OK},
        {"self-signed, accepted by the user", self, "localhost", kNone, "", "localhost", false,
         false, DSSSL_OK},
        {"self-signed, accepted for another host", self, "localhost", kNone, "", "other.example",
         false, false, DSSSL_ECERT},
        {"self-signed, ignore flag without ZTA", self, "localhost", kNone, "", "", true, false,
         DSSSL_ECERT},
        {"self-signed, ignore flag in ZTA mode", self, "localhost", kNone, "", "", true, true,
         DSSSL_OK},
        {"self-signed, ZTA mode alone", self, "localhost", kNone, "", "", false, true, DSSSL_ECERT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases record hashes and acceptances in the trust module, so each starts from a cleared
        // state.
        trust::ResetForTesting();
        TlsTestServer server(Serve(c.cert));
        ASSERT_TRUE(server.ok());
        Client client;
        // ZTA mode and the pinned hash are put on the session before DSSSL_init; the ignore flag
        // is set after it.
        DSSSL_set_ZTA_mode(&client.session, c.zta);
        std::string hash;
        switch (c.hash) {
            case kNone:
                break;
            case kMd5:
                hash = HexDigest("MD5", c.cert.der);
                break;
            case kMd5Upper:
                hash = HexDigest("MD5", c.cert.der);
                // Casting through unsigned char keeps std::toupper defined for characters with the
                // high bit set.
                for (char& ch : hash) {
                    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                }
                break;
            case kSha256:
                hash = HexDigest("SHA256", c.cert.der);
                break;
            case kSha256Upper:
                hash = HexDigest("SHA256", c.cert.der);
                for (char& ch : hash) {
                    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                }
                break;
            case kOtherCertMd5:
                // The digest of the CA-signed leaf, not of the self-signed certificate actually
                // presented, so the pin cannot match.
                hash = HexDigest("MD5", m_pki.leaf().der);
                break;
        }
        if (!hash.empty()) {
            ASSERT_EQ(DSSSL_set_cert_hash(&client.session, hash.c_str()), DSSSL_OK);
        }
        // An empty string means the case records nothing; the recorded value is always the MD5 of
        // the presented certificate.
        if (c.recordedFor[0] != '\0') {
            trust::RecordCertificateHash(c.recordedFor, HexDigest("MD5", c.cert.der));
        }
        if (c.acceptedFor[0] != '\0') {
            trust::RecordAcceptedCertificate(c.acceptedFor, c.cert.der);
        }
        // Initialised here so the ignore flag can be set on an initialised session; Open then
        // skips its own init because ctx is already set.
        ASSERT_EQ(DSSSL_init(&client.session, false), DSSSL_OK);
        DSSSL_set_ignore_cert_check(&client.session, c.ignore);
        EXPECT_EQ(client.Open(server.port(), c.host), c.expected);
    }
}

// A refused server gets one level-1 line saying why, and nothing that the
// caller tries to send afterwards reaches it.
TEST_F(TlsChannel, RefusedServerIsLoggedAndGetsNothing) {
    tarvo::test::LogSandbox log;
    // Captures log output at level 1, the level the refusal must appear at.
    ASSERT_TRUE(log.AttachAtLevel(1));
    TlsTestServer server(Serve(m_pki.leaf()));
    ASSERT_TRUE(server.ok());
    Client client;
    // The leaf is valid for localhost, so connecting as gateway.example fails the host name check.
    ASSERT_EQ(client.Open(server.port(), "gateway.example"), DSSSL_ECERT);

    const char secret[] = "Cookie: DSID=secret";
    // Preset to a nonzero value so the check below proves send wrote 0 rather than leaving the
    // count untouched.
    unsigned long sent = 99;
    EXPECT_NE(DSSSL_send(client.conn, secret, sizeof secret - 1, &sent), DSSSL_OK);
    EXPECT_EQ(sent, 0u);

    const std::string text = log.Contents();
    // The log line must give the refusal, the reason and the host that was asked for.
    EXPECT_NE(text.find("Server certificate refused"), std::string::npos) << text;
    EXPECT_NE(text.find("hostname mismatch"), std::string::npos) << text;
    EXPECT_NE(text.find("gateway.example"), std::string::npos) << text;
}

// Shared between the test and RecordChain through the verify context: counts calls, keeps copies
// of the chain, and holds the verdict and reason to hand back.
struct ChainSeen {
    int calls = 0;
    std::vector<std::vector<unsigned char>> certs;
    bool verdict = true;
    int reason = 0;
};

// Copies each entry's DER bytes so the test can compare them after the handshake, writes the
// configured reason, and returns the configured verdict.
bool RecordChain(_DSSSLSession*, void* context, _cert_chain_entry* chain, int count, int* reason) {
    auto* seen = static_cast<ChainSeen*>(context);
    ++seen->calls;
    for (int i = 0; i < count; ++i) {
        seen->certs.emplace_back(chain[i].der, chain[i].der + chain[i].len);
    }
    *reason = seen->reason;
    return seen->verdict;
}

// A chain verification function, when set, decides instead of the trust rule;
// only the ignore flag in ZTA mode goes before it.
TEST_F(TlsChannel, ChainVerificationFunctionDecides) {
    // Each case sets the callback's verdict and the session flags; expectedCalls shows whether the
    // callback was consulted at all.
    const struct {
        const char* name;
        TlsCert cert;
        bool verdict;
        bool ignore;
        bool zta;
        int expected;
        int expectedCalls;
    } cases[] = {
        {"allows a self-signed server", m_pki.selfSigned(), true, false, false, DSSSL_OK, 1},
        {"allows a chain with an intermediate", m_pki.viaIntermediate(), true, false, false,
         DSSSL_OK, 1},
        {"denies a trusted server", m_pki.leaf(), false, false, false, DSSSL_ECERT, 1},
        {"denies despite the ignore flag without ZTA", m_pki.leaf(), false, true, false,
         DSSSL_ECERT, 1},
        {"not asked with the ignore flag in ZTA mode", m_pki.selfSigned(), false, true, true,
         DSSSL_OK, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestServer server(Serve(c.cert));
        ASSERT_TRUE(server.ok());
        Client client;
        DSSSL_set_ZTA_mode(&client.session, c.zta);
        ASSERT_EQ(DSSSL_init(&client.session, false), DSSSL_OK);
        ChainSeen seen;
        seen.verdict = c.verdict;
        // The reason handed back is not checked by this test.
        seen.reason = 7;
        DSSSL_set_ignore_cert_check(&client.session, c.ignore);
        ASSERT_EQ(DSSSL_set_cert_verify_func(&client.session, RecordChain), DSSSL_OK);
        ASSERT_EQ(DSSSL_set_cert_verify_context(&client.session, &seen), DSSSL_OK);
        EXPECT_EQ(client.Open(server.port(), "localhost"), c.expected);
        EXPECT_EQ(seen.calls, c.expectedCalls);
        // Order is checked only when the callback ran; the ZTA ignore case expects no call and no
        // certificates.
        if (seen.calls == 1) {
            ASSERT_FALSE(seen.certs.empty());
            EXPECT_EQ(seen.certs[0], c.cert.der);  // leaf first
        }
    }
}

// The callback receives exactly two entries, the leaf and then the intermediate, in the order the
// server sent them; the root CA is not in the list.
TEST_F(TlsChannel, ChainVerificationFunctionSeesTheChainInServerOrder) {
    TlsTestServer server(Serve(m_pki.viaIntermediate()));
    ASSERT_TRUE(server.ok());
    Client client;
    ASSERT_EQ(DSSSL_init(&client.session, false), DSSSL_OK);
    ChainSeen seen;
    // Return values are not checked here; a failed registration would show up as an empty chain
    // below.
    DSSSL_set_cert_verify_func(&client.session, RecordChain);
    DSSSL_set_cert_verify_context(&client.session, &seen);
    ASSERT_EQ(client.Open(server.port(), "localhost"), DSSSL_OK);
    ASSERT_EQ(seen.certs.size(), 2u);
    EXPECT_EQ(seen.certs[0], m_pki.viaIntermediate().der);
    EXPECT_EQ(seen.certs[1], m_pki.intermediate().der);
}

// TLS 1.2 at least; TLS 1.3 at most, or TLS 1.2 in ZTA mode.
TEST_F(TlsChannel, ProtocolVersionsAreBounded) {
    // TLS 1.1 is refused in both modes; ZTA caps the client at 1.2, so a 1.3-only server fails; a
    // default server negotiates the highest version the client allows.
    const struct {
        const char* serverTls;
        bool zta;
        int expected;
        int version;
    } cases[] = {
        {"1.1", false, DSSSL_ECERT, 0},
        {"1.1", true, DSSSL_ECERT, 0},
        {"1.3", true, DSSSL_ECERT, 0},
        {"1.2", false, DSSSL_OK, TLS1_2_VERSION},
        {"1.3", false, DSSSL_OK, TLS1_3_VERSION},
        {"default", false, DSSSL_OK, TLS1_3_VERSION},
        {"default", true, DSSSL_OK, TLS1_2_VERSION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("server TLS ") + c.serverTls + (c.zta ? ", ZTA" : ""));
        TlsServerOptions options = Serve(m_pki.leaf());
        options.tls = c.serverTls;
        TlsTestServer server(options);
        ASSERT_TRUE(server.ok());
        Client client;
        DSSSL_set_ZTA_mode(&client.session, c.zta);
        EXPECT_EQ(client.Open(server.port(), "localhost"), c.expected);
        if (c.expected == DSSSL_OK) {
            // Reads the negotiated version from the connection's OpenSSL object.
            EXPECT_EQ(SSL_version(client.conn->ssl), c.version);
        } else {
            // A failed handshake makes the server report a line starting with HANDSHAKE-FAILED;
            // rfind with position 0 is a prefix test.
            EXPECT_EQ(server.ReadLine().rfind("HANDSHAKE-FAILED", 0), 0u);
        }
    }
}

// Sets an environment variable for its lifetime and restores the previous value, or unsets it if
// there was none, on destruction.
class ScopedEnv {
  public:
    // The old value is copied into a string because setenv may invalidate the pointer getenv
    // returned; name must outlive the object.
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        const char* old = std::getenv(name);
        m_had = old != nullptr;
        m_old = old != nullptr ? old : "";
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (m_had) {
            setenv(m_name, m_old.c_str(), 1);
        } else {
            unsetenv(m_name);
        }
    }

  private:
    const char* m_name;
    bool m_had;
    std::string m_old;
};

// The handshake has its own limit, whatever the socket's mode: a blocking
// socket is made non-blocking for the handshake only.
TEST_F(TlsChannel, StalledHandshakeTimesOut) {
    // Shortens the handshake limit to one second for this test only.
    ScopedEnv limit("TARVO_TEST_TLS_HANDSHAKE_SECONDS", "1");
    // Its port serves as a peer that never completes the handshake, so Open can only end by timing
    // out.
    SilentListener listener;
    ASSERT_NE(listener.port(), 0);
    // Both socket modes must time out the same way.
    for (bool nonBlocking : {true, false}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking socket" : "blocking socket");
        Client client;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client.Open(listener.port(), "localhost", nonBlocking), DSSSL_ETIMEDOUT);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // The lower bound allows 10 ms of clock slack under the one-second limit; the upper bound
        // shows the environment value, not DSSSL_HANDSHAKE_SECONDS, set the limit.
        EXPECT_GE(elapsed, std::chrono::milliseconds(990));
        EXPECT_LT(elapsed, std::chrono::seconds(DSSSL_HANDSHAKE_SECONDS));
        // The socket's O_NONBLOCK flag must be back in the caller's mode after the handshake.
        EXPECT_EQ((fcntl(client.fd, F_GETFL) & O_NONBLOCK) != 0, nonBlocking);
    }
}

// Reading after a clean close: what arrived first with 0, then ECONNRESET.
TEST_F(TlsChannel, CleanCloseHandsOverWhatArrivedFirst) {
    // Zero bytes checks the bare close; five bytes checks that data sent before the close is still
    // delivered.
    for (int count : {0, 5}) {
        SCOPED_TRACE(count);
        TlsServerOptions options = Serve(m_pki.leaf());
        options.mode = "send-close";
        options.count = count;
        TlsTestServer server(options);
        ASSERT_TRUE(server.ok());
        Client client;
        ASSERT_EQ(client.Open(server.port(), "localhost"), DSSSL_OK);
        // The server reports CLOSED once it has sent its bytes and closed the connection.
        ASSERT_EQ(server.ReadLine(), "CLOSED");
        // The end of the stream arrives after everything before it.
        pollfd p{client.fd, POLLRDHUP, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);

        char buf[100];
        unsigned long got = 99;
        if (count > 0) {
            // The five bytes arrive with DSSSL_OK, each byte equal to its index 0 to 4.
            EXPECT_EQ(DSSSL_recv(client.conn, buf, sizeof buf, &got), DSSSL_OK);
            ASSERT_EQ(got, static_cast<unsigned long>(count));
            for (int i = 0; i < count; ++i) {
                EXPECT_EQ(buf[i], static_cast<char>(i));
            }
        }
        // Only after the data is drained does recv report the close, with the count set to 0.
        EXPECT_EQ(DSSSL_recv(client.conn, buf, sizeof buf, &got), DSSSL_ECONNRESET);
        EXPECT_EQ(got, 0u);
    }
}

TEST_F(TlsChannel, OneMebibyteRoundTrip) {
    TlsTestServer server(Serve(m_pki.leaf()));
    ASSERT_TRUE(server.ok());
    Client client;
    ASSERT_EQ(client.Open(server.port(), "localhost"), DSSSL_OK);

    // 1 << 20 is 1048576 bytes. The pattern (i * 131) >> 3, truncated to char, is not periodic at
    // small strides: i = 1 gives 16, i = 2 gives 32.
    std::string payload(1u << 20, '\0');
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>((i * 131u) >> 3);
    }
    std::string echoed;
    size_t sentTotal = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (echoed.size() < payload.size() && std::chrono::steady_clock::now() < deadline) {
        // POLLOUT is asked for only while unsent data remains, so poll does not return at once
        // after everything is sent.
        pollfd p{client.fd, static_cast<short>(POLLIN | (sentTotal < payload.size() ? POLLOUT : 0)),
                 0};
        poll(&p, 1, 1000);
        // Sending and receiving alternate in one loop; sending everything before reading could
        // fill both directions' buffers and stall the echo.
        if (sentTotal < payload.size()) {
            unsigned long sent = 0;
            const int r = DSSSL_send(client.conn, payload.data() + sentTotal,
                                     payload.size() - sentTotal, &sent);
            ASSERT_TRUE(r == DSSSL_OK || r == DSSSL_EAGAIN) << r;
            sentTotal += sent;
        }
        char buf[65536];
        unsigned long got = 0;
        // Both calls may return DSSSL_EAGAIN on the non-blocking socket; anything else fails the
        // test.
        const int r = DSSSL_recv(client.conn, buf, sizeof buf, &got);
        ASSERT_TRUE(r == DSSSL_OK || r == DSSSL_EAGAIN) << r;
        echoed.append(buf, got);
    }
    EXPECT_EQ(sentTotal, payload.size());
    // Compared with EXPECT_TRUE so a failure prints only the received size, not two one-mebibyte
    // strings.
    EXPECT_TRUE(echoed == payload) << echoed.size() << " bytes came back";
}

// Shared with both client-certificate callbacks through their context pointer: what to offer and
// how often each callback ran.
struct ClientCertState {
    std::vector<unsigned char> cert;
    std::vector<unsigned char> chainCert;
    bool offerNone = false;
    int validateCalls = 0;
    int signCalls = 0;
};

// With offerNone it offers nothing by returning length 0. Otherwise it points certDer at the
// state's own vector, so the state must outlive the handshake, and fills the chain list with one
// heap copy of the intermediate certificate.
bool ValidateClientCert(void* context, void** certDer, int* certLen, void* chainList) {
    auto* state = static_cast<ClientCertState*>(context);
    ++state->validateCalls;
    if (state->offerNone) {
        *certLen = 0;
        return true;
    }
    *certDer = state->cert.data();
    *certLen = static_cast<int>(state->cert.size());
    // The channel releases these with delete[].
    auto* list = static_cast<_DSSSLChainList*>(chainList);
    list->count = 1;
    list->certs = new unsigned char*[1];
    list->lengths = new int[1];
    list->certs[0] = new unsigned char[state->chainCert.size()];
    std::memcpy(list->certs[0], state->chainCert.data(), state->chainCert.size());
    list->lengths[0] = static_cast<int>(state->chainCert.size());
    return true;
}

// Counts calls and refuses to sign; the test expects it never to be called.
bool SignClientCert(void* context, unsigned int, unsigned int, const unsigned char*, unsigned int,
                    unsigned char*, unsigned int, unsigned int*) {
    ++static_cast<ClientCertState*>(context)->signCalls;
    return false;
}

// Without the key provider the client certificate cannot be offered: the
// handshake goes on without one, and OpenSSL's reasons are in the log.
TEST_F(TlsChannel, ClientCertificateWithoutKeyProviderFailsCleanly) {
    tarvo::test::LogSandbox log;
    ASSERT_TRUE(log.AttachAtLevel(1));
    // The directory must exist for the custom log file to be written.
    const std::string logDir = tarvo::paths::SystemPath("/var/log/Tarvo Secure/Logging");
    std::filesystem::create_directories(logDir);
    const std::string customLog = tarvo::paths::SystemPath(dscustomlog::kLogPath);
    // The process-wide library contexts are made on first use and log their
    // own set-up; make them before the log is read.
    _DSSSLSession warmUp{};
    // Done before any log is read so the library's one-time set-up lines do not get mixed into
    // what the cases check.
    ASSERT_EQ(DSSSL_init(&warmUp, false), DSSSL_OK);
    DSSSL_free(&warmUp);

    // Nothing offered first: the trace log is not emptied between the two.
    for (bool offerNone : {true, false}) {
        SCOPED_TRACE(offerNone ? "validate offers nothing" : "validate offers a certificate");
        // The custom log is removed so each iteration reads only its own lines. The sandbox log
        // keeps growing, which is why the offerNone case runs first: its check that no key refusal
        // was logged would otherwise see the message from the other case.
        std::filesystem::remove(customLog);
        TlsServerOptions options = Serve(m_pki.leaf());
        // In this mode the server requests a client certificate signed by clientCa and reports
        // what it received.
        options.mode = "peer-cert";
        options.clientCa = m_pki.caPath();
        TlsTestServer server(options);
        ASSERT_TRUE(server.ok());

        ClientCertState state;
        state.cert = m_pki.client().der;
        state.chainCert = m_pki.intermediate().der;
        state.offerNone = offerNone;
        Client client;
        ASSERT_EQ(DSSSL_init(&client.session, false), DSSSL_OK);
        ASSERT_EQ(
            DSSSL_set_client_cert_func(&client.session, &state, ValidateClientCert, SignClientCert),
            DSSSL_OK);
        // The handshake succeeds even though no usable client certificate could be offered.
        ASSERT_EQ(client.Open(server.port(), "localhost"), DSSSL_OK);
        std::string answer;
        // Reads exactly the length of the expected report line.
        client.ReceiveAll(&answer, std::strlen("client-cert: none"));
        EXPECT_EQ(answer, "client-cert: none");
        // The certificate is asked for once and the sign callback is never reached, since the key
        // cannot be used.
        EXPECT_EQ(state.validateCalls, 1);
        EXPECT_EQ(state.signCalls, 0);

        const std::string logged = tarvo::test::ReadFile(customLog);
        const bool keyRefused =
            log.Contents().find("the key provider 'libZEFT-key-provider' is not available") !=
            std::string::npos;
        if (offerNone) {
            EXPECT_EQ(logged.find("'OpenSSLErr' OpenSSL error:"), std::string::npos) << logged;
            EXPECT_FALSE(keyRefused);
        } else {
            EXPECT_NE(logged.find("'OpenSSLErr' OpenSSL error:"), std::string::npos) << logged;
            EXPECT_TRUE(keyRefused) << log.Contents();
        }
    }
}

// A session without client-certificate functions offers none; one with a
// login certificate context offers that connection's certificate and key.
TEST_F(TlsChannel, LoginCertificateContextIsOffered) {
    // A separate OpenSSL context loaded with the client certificate and key from PEM files; an SSL
    // object made from it is handed to the session as the login certificate context.
    SSL_CTX* loginCtx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(loginCtx, nullptr);
    ASSERT_EQ(
        SSL_CTX_use_certificate_file(loginCtx, m_pki.client().certPath.c_str(), SSL_FILETYPE_PEM),
        1);
    ASSERT_EQ(
        SSL_CTX_use_PrivateKey_file(loginCtx, m_pki.client().keyPath.c_str(), SSL_FILETYPE_PEM), 1);
    SSL* login = SSL_new(loginCtx);
    ASSERT_NE(login, nullptr);

    for (bool useLogin : {false, true}) {
        SCOPED_TRACE(useLogin ? "login certificate" : "no client certificate");
        TlsServerOptions options = Serve(m_pki.leaf());
        options.mode = "peer-cert";
        options.clientCa = m_pki.caPath();
        TlsTestServer server(options);
        ASSERT_TRUE(server.ok());
        Client client;
        if (useLogin) {
            // Attached before Open, so before DSSSL_init runs inside it.
            ASSERT_EQ(DSSSL_set_login_cert_context(&client.session, login), DSSSL_OK);
        }
        ASSERT_EQ(client.Open(server.port(), "localhost"), DSSSL_OK);
        // With the login context the server reports the client certificate's name; without one it
        // reports none.
        const std::string expected =
            useLogin ? "client-cert: tarvo-test-client" : "client-cert: none";
        std::string answer;
        client.ReceiveAll(&answer, expected.size());
        EXPECT_EQ(answer, expected);
    }
    // Freed only after the loop, once every client that referenced it is destroyed.
    SSL_free(login);
    SSL_CTX_free(loginCtx);
}

// Null or empty arguments must give DSSSL_EINVAL, setters on an uninitialised session
// DSSSL_EIGNORED, and the data queries false.
TEST(TlsChannelArguments, MissingPiecesAreInvalid) {
    _DSSSLSession session{};
    char buf[4];
    unsigned long count = 0;
    // A zeroed connection that holds no TLS object, to check calls that get a non-null but empty
    // connection.
    _dsssl empty{};
    _dsssl* conn = &empty;  // DSSSL_create must clear it when it fails

    EXPECT_EQ(DSSSL_init(nullptr, false), DSSSL_EINVAL);
    // A null session is rejected, and the out parameter is set to null on that failure.
    EXPECT_EQ(DSSSL_create(&conn, nullptr, 0), DSSSL_EINVAL);
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(DSSSL_connect(nullptr, "localhost"), DSSSL_EINVAL);
    EXPECT_EQ(DSSSL_connect(&empty, "localhost"), DSSSL_EINVAL);
    EXPECT_EQ(DSSSL_send(nullptr, buf, 1, &count), DSSSL_EINVAL);
    EXPECT_EQ(DSSSL_send(&empty, buf, 1, &count), DSSSL_EINVAL);
    EXPECT_EQ(DSSSL_recv(nullptr, buf, 1, &count), DSSSL_EINVAL);
    EXPECT_EQ(DSSSL_recv(&empty, buf, 1, &count), DSSSL_EINVAL);
    EXPECT_EQ(DSSSL_set_cert_hash(&session, nullptr), DSSSL_EINVAL);
    EXPECT_EQ(DSSSL_set_cert_hash(nullptr, "ab"), DSSSL_EINVAL);
    EXPECT_EQ(DSSSL_set_cert_verify_func(nullptr, nullptr), DSSSL_EINVAL);
    EXPECT_EQ(DSSSL_set_cert_verify_funcCAPI(nullptr, nullptr), DSSSL_EINVAL);
    EXPECT_EQ(DSSSL_set_cert_verify_context(nullptr, nullptr), DSSSL_EINVAL);
    EXPECT_EQ(DSSSL_set_login_cert_context(nullptr, nullptr), DSSSL_EINVAL);
    EXPECT_EQ(DSSSL_free(nullptr), DSSSL_EINVAL);
    // Client-certificate functions attach to the context, so they follow DSSSL_init.
    EXPECT_EQ(DSSSL_set_client_cert_func(&session, nullptr, nullptr, nullptr), DSSSL_EINVAL);
    // A zeroed session has no context yet, so these settings are reported as ignored.
    EXPECT_EQ(DSSSL_set_ZTA_mode(&session, false), DSSSL_EIGNORED);
    EXPECT_EQ(DSSSL_set_ignore_cert_check(&session, false), DSSSL_EIGNORED);
    EXPECT_EQ(DSSSL_init_FIPS(&session), DSSSL_EIGNORED);
    // A null connection has no pending data in either direction.
    EXPECT_FALSE(DSSSL_has_data_tosend(nullptr));
    EXPECT_FALSE(DSSSL_has_data_torecv(nullptr));
}

TEST(TlsChannelArguments, CertificateHashIsCutTo127Characters) {
    _DSSSLSession session{};
    const std::string longHash(200, 'a');
    ASSERT_EQ(DSSSL_set_cert_hash(&session, longHash.c_str()), DSSSL_OK);
    // Of the 200 characters given, the stored hash keeps the first 127.
    EXPECT_EQ(std::string(session.certHash), longHash.substr(0, 127));
}

TEST(TlsChannelArguments, SocketIsAttachedAndClosed) {
    _DSSSLSession session{};
    ASSERT_EQ(DSSSL_init(&session, false), DSSSL_OK);
    int fds[2];
    // A Unix socket pair stands in for a TCP socket; the channel only needs a descriptor.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    _dsssl* conn = nullptr;
    ASSERT_EQ(DSSSL_create(&conn, &session, fds[0]), DSSSL_OK);
    int fd = -1;
    EXPECT_EQ(DSSSL_get_fd(conn, &fd), DSSSL_OK);
    EXPECT_EQ(fd, fds[0]);
    // A negative descriptor is refused with DSSSL_EGENERIC and leaves the connection's socket as
    // it was.
    EXPECT_EQ(DSSSL_set_fd(conn, -1), DSSSL_EGENERIC);
    // Shuts down the connection and also closes its socket; fcntl then fails on the closed
    // descriptor.
    EXPECT_EQ(DSSSL_shutdown_close(conn), DSSSL_OK);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);  // closed
    // The other end belongs to the test and is closed here.
    close(fds[1]);

    _dsssl* bad = nullptr;
    // A negative descriptor makes create fail, leaving the out parameter null.
    EXPECT_EQ(DSSSL_create(&bad, &session, -1), DSSSL_EGENERIC);
    EXPECT_EQ(bad, nullptr);
    EXPECT_EQ(DSSSL_free(&session), DSSSL_OK);
    // Freeing the session clears its context, so a later Open would run DSSSL_init again.
    EXPECT_EQ(session.ctx, nullptr);
}

}  // namespace

// The TLS channel's client certificate against `openssl s_server -Verify 1`,
// with a key provider that keeps the private key out of OpenSSL: the
// handshake's signature is made by the caller's sign function. The server's
// message trace (-msg) shows what it received from us.
#include <poll.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net/DSSSLSock.h"
#include "platform/trust.h"
#include "sslbridge/include/sslbridge.h"
#include "tests/fixtures/test_pki.h"
#include "tests/net/tls_test_server.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using tarvo::test::ChildWithOutput;
using tarvo::test::TlsCert;

// `openssl s_server` answering one connection in its -www mode (a status page
// naming the client certificate), its message trace and errors on one pipe.
class SServer {
  public:
    explicit SServer(const std::vector<std::string>& options) {
        std::vector<std::string> args = {"/bin/sh",
                                         "-c",
                                         "exec \"$0\" \"$@\" </dev/null 2>&1",
                                         TARVO_TEST_OPENSSL,
                                         "s_server",
                                         "-accept",
                                         "127.0.0.1:0",
                                         "-naccept",
                                         "1",
                                         "-www",
                                         "-msg"};
        args.insert(args.end(), options.begin(), options.end());
        m_child = std::make_unique<ChildWithOutput>(args);
        for (int i = 0; i < 10 && m_port == 0; ++i) {
            const std::string line = m_child->ReadLine(10000);
            m_output += line + "\n";
            const size_t colon = line.rfind(':');
            if (line.rfind("ACCEPT ", 0) == 0 && colon != std::string::npos) {
                m_port = std::atoi(line.c_str() + colon + 1);
            }
        }
    }

    int port() const { return m_port; }
    // Everything the server printed, once it has ended its one connection.
    std::string Output() { return m_output + m_child->ReadToEnd(10000); }

  private:
    std::unique_ptr<ChildWithOutput> m_child;
    std::string m_output;
    int m_port = 0;
};

// Whether the server's trace shows a handshake message of ours (received,
// "<<<") of exactly this type.
bool Received(const std::string& trace, const std::string& type) {
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("<<< ", 0) == 0 && line.size() >= type.size() + 2 &&
            line.compare(line.size() - type.size() - 2, std::string::npos, ", " + type) == 0) {
            return true;
        }
    }
    return false;
}

// The caller's side of a client certificate: the certificate, and the
// private key it keeps and signs with itself.
struct Holder {
    std::vector<unsigned char> cert;
    EVP_PKEY* key = nullptr;
    int validateCalls = 0;
    int signCalls = 0;
};

bool Validate(void* context, void** certDer, int* certLen, void*) {
    auto* holder = static_cast<Holder*>(context);
    ++holder->validateCalls;
    *certDer = holder->cert.data();
    *certLen = static_cast<int>(holder->cert.size());
    return true;
}

bool Sign(void* context, unsigned int, unsigned int, const unsigned char* digest,
          unsigned int digestLen, unsigned char* out, unsigned int outCapacity,
          unsigned int* outLen) {
    auto* holder = static_cast<Holder*>(context);
    ++holder->signCalls;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(holder->key, nullptr);
    size_t len = outCapacity;
    const bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
                    EVP_PKEY_sign(ctx, out, &len, digest, digestLen) == 1;
    EVP_PKEY_CTX_free(ctx);
    *outLen = ok ? static_cast<unsigned int>(len) : 0;
    return ok;
}

EVP_PKEY* ReadKey(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    EVP_PKEY* key = f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) {
        std::fclose(f);
    }
    return key;
}

// A CRL of the test CA that revokes `revoked`, valid now.
bool WriteCrl(const TlsCert& ca, const TlsCert& revoked, const std::string& path) {
    EVP_PKEY* key = ReadKey(ca.keyPath);
    X509_CRL* crl = X509_CRL_new();
    X509_REVOKED* entry = X509_REVOKED_new();
    ASN1_TIME* last = X509_gmtime_adj(nullptr, -3600);
    ASN1_TIME* next = X509_gmtime_adj(nullptr, 24 * 3600);
    bool ok =
        key != nullptr && crl != nullptr && entry != nullptr && last != nullptr &&
        next != nullptr && X509_CRL_set_version(crl, 1) == 1 &&
        X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca.x509.get())) == 1 &&
        X509_CRL_set1_lastUpdate(crl, last) == 1 && X509_CRL_set1_nextUpdate(crl, next) == 1 &&
        X509_REVOKED_set_serialNumber(
            entry, const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(revoked.x509.get()))) == 1 &&
        X509_REVOKED_set_revocationDate(entry, last) == 1;
    if (ok && X509_CRL_add0_revoked(crl, entry) == 1) {
        entry = nullptr;
    } else {
        ok = false;
    }
    ok = ok && X509_CRL_sort(crl) == 1 && X509_CRL_sign(crl, key, EVP_sha256()) > 0;
    FILE* f = ok ? std::fopen(path.c_str(), "w") : nullptr;
    ok = f != nullptr && PEM_write_X509_CRL(f, crl) == 1;
    if (f != nullptr) {
        ok = std::fclose(f) == 0 && ok;
    }
    X509_REVOKED_free(entry);
    X509_CRL_free(crl);
    ASN1_TIME_free(last);
    ASN1_TIME_free(next);
    EVP_PKEY_free(key);
    return ok;
}

class TlsClientCertificate : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_pki.ok());
        tarvo::trust::ResetForTesting();
        // The key provider is found in the plug-in folder of the process's
        // library context, made afresh here with the test provider in it.
        const std::string plugins = m_env.dir() + "/plugins/";
        fs::create_directories(plugins);
        fs::copy_file(TARVO_TEST_KEY_PROVIDER, plugins + "libZEFT-key-provider.so");
        dsGetLibCtx(0, 0, nullptr);
        createGlobalObject(plugins.c_str());
        ASSERT_EQ(OSSL_PROVIDER_available(dsGetLibCtx(0, 0, nullptr), "libZEFT-key-provider"), 1);
        m_holder.cert = m_pki.client().der;
        m_holder.key = ReadKey(m_pki.client().keyPath);
        ASSERT_NE(m_holder.key, nullptr);
    }
    void TearDown() override {
        EVP_PKEY_free(m_holder.key);
        // Back to the process's own plug-in folder, as every other test has it.
        createGlobalObject(nullptr);
        tarvo::trust::ResetForTesting();
    }

    // The server asks for a client certificate issued by the test CA and
    // refuses the handshake without one, or with one it does not accept.
    std::vector<std::string> Server(const TlsCert& cert, const char* tls) const {
        return {"-cert",        cert.certPath, "-key", cert.keyPath,           "-CAfile",
                m_pki.caPath(), "-Verify",     "1",    "-verify_return_error", tls};
    }

    // One handshake with the client certificate offered through the key
    // provider; the channel's result.
    int Connect(int port, std::string* page = nullptr) {
        _DSSSLSession session{};
        int result = DSSSL_init(&session, false);
        if (result == DSSSL_OK) {
            result = DSSSL_set_client_cert_func(&session, &m_holder, Validate, Sign);
        }
        const int fd = tarvo::test::ConnectLoopback(port, true);
        _dsssl* conn = nullptr;
        if (result == DSSSL_OK && fd >= 0) {
            result = DSSSL_create(&conn, &session, fd);
        }
        if (result == DSSSL_OK) {
            result = DSSSL_connect(conn, "localhost");
        }
        if (result == DSSSL_OK && page != nullptr) {
            const char request[] = "GET / HTTP/1.0\r\n\r\n";
            unsigned long sent = 0;
            result = DSSSL_send(conn, request, sizeof request - 1, &sent);
            // The page ends when the server closes the connection.
            for (int i = 0; i < 200 && result != DSSSL_ECONNRESET; ++i) {
                char buf[4096];
                unsigned long got = 0;
                pollfd p{fd, POLLIN, 0};
                poll(&p, 1, 100);
                result = DSSSL_recv(conn, buf, sizeof buf, &got);
                page->append(buf, got);
                if (result != DSSSL_OK && result != DSSSL_EAGAIN && result != DSSSL_ECONNRESET) {
                    break;
                }
            }
            result = result == DSSSL_ECONNRESET ? DSSSL_OK : result;
        }
        DSSSL_shutdown(conn);
        if (fd >= 0) {
            close(fd);
        }
        DSSSL_free(&session);
        return result;
    }

    tarvo::test::ScopedTestEnv m_env;
    tarvo::test::TlsTestPki m_pki{m_env.dir()};
    tarvo::test::ScopedTrustStore m_store{m_pki.caPath(), m_env.dir()};
    Holder m_holder;
};

// The whole road: the certificate goes out, the handshake's signature is
// made by the caller's sign function through the key provider, and the
// server verifies both.
TEST_F(TlsClientCertificate, SignedThroughTheKeyProvider) {
    for (const char* tls : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(tls);
        m_holder.validateCalls = m_holder.signCalls = 0;
        SServer server(Server(m_pki.leaf(), tls));
        ASSERT_NE(server.port(), 0) << server.Output();
        std::string page;
        EXPECT_EQ(Connect(server.port(), &page), DSSSL_OK);
        EXPECT_EQ(m_holder.validateCalls, 1);
        EXPECT_EQ(m_holder.signCalls, 1);
        EXPECT_NE(page.find("Client certificate"), std::string::npos) << page;
        EXPECT_NE(page.find("CN=tarvo-test-client"), std::string::npos) << page;
        const std::string trace = server.Output();
        EXPECT_TRUE(Received(trace, "Certificate")) << trace;
        EXPECT_TRUE(Received(trace, "CertificateVerify")) << trace;
        EXPECT_NE(trace.find("verify return:1"), std::string::npos) << trace;
    }
}

// A server we refuse receives nothing of ours: the handshake ends when its
// certificate arrives, before our certificate is even asked for.
TEST_F(TlsClientCertificate, RefusedServerReceivesNoClientCertificate) {
    for (const char* tls : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(tls);
        m_holder.validateCalls = m_holder.signCalls = 0;
        SServer server(Server(m_pki.selfSigned(), tls));
        ASSERT_NE(server.port(), 0) << server.Output();
        EXPECT_EQ(Connect(server.port()), DSSSL_ECERT);
        EXPECT_EQ(m_holder.validateCalls, 0);
        EXPECT_EQ(m_holder.signCalls, 0);
        const std::string trace = server.Output();
        EXPECT_TRUE(Received(trace, "ClientHello")) << trace;
        EXPECT_FALSE(Received(trace, "Certificate")) << trace;
        EXPECT_FALSE(Received(trace, "CertificateVerify")) << trace;
        EXPECT_FALSE(Received(trace, "Finished")) << trace;
    }
}

// A server that finds our certificate revoked says so with its alert, and the
// channel reports that apart from other failures. The alert comes within our
// handshake in TLS 1.2; in TLS 1.3 the server judges our certificate after
// our side of the handshake is complete, so it arrives with the first read.
TEST_F(TlsClientCertificate, RevokedCertificateIsReported) {
    const std::string crl = m_env.dir() + "/ca.crl.pem";
    ASSERT_TRUE(WriteCrl(m_pki.ca(), m_pki.client(), crl));
    std::vector<std::string> options = Server(m_pki.leaf(), "-tls1_2");
    options.insert(options.end(), {"-CRL", crl, "-crl_check"});
    SServer server(options);
    ASSERT_NE(server.port(), 0) << server.Output();
    EXPECT_EQ(Connect(server.port()), DSSSL_EREVOKED);
    EXPECT_EQ(m_holder.signCalls, 1);
    const std::string trace = server.Output();
    EXPECT_NE(trace.find("certificate revoked"), std::string::npos) << trace;
}

}  // namespace

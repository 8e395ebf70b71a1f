// TLS test certificates made with the OpenSSL API at test time (EC P-256):
//
//   ca ─┬─ leaf           CN localhost, SAN DNS:localhost IP:127.0.0.1 IP:::1,
//       │                 serverAuth
//       ├─ expired        the same names, valid only in the past
//       ├─ wrongHost      CN wrong.invalid, SAN DNS:wrong.invalid only
//       ├─ clientOnly     the same names, clientAuth only
//       ├─ client         CN tarvo-test-client, clientAuth
//       └─ intermediate ─ viaIntermediate  (the leaf's names; its chain file
//                                           carries the intermediate too)
//   selfSigned            the leaf's names, issued by itself
//
// ca.pem is the only anchor: point SSL_CERT_FILE at it.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace tarvo::test {

struct TlsCert {
    std::string certPath;            // PEM of the certificate, and of its issuers up to (not
                                     // including) the anchor, as a server sends them
    std::string keyPath;             // PEM private key
    std::vector<unsigned char> der;  // DER of the certificate alone
    std::shared_ptr<X509> x509;
};

class TlsTestPki {
  public:
    // Creates everything under dir (which must exist); ok() tells whether it worked.
    explicit TlsTestPki(const std::string& dir);

    bool ok() const { return m_ok; }
    const std::string& caPath() const { return m_ca.certPath; }

    TlsCert ca() const { return m_ca; }
    TlsCert leaf() const { return m_leaf; }
    TlsCert expired() const { return m_expired; }
    TlsCert clientOnly() const { return m_clientOnly; }
    TlsCert client() const { return m_client; }
    TlsCert intermediate() const { return m_intermediate; }
    TlsCert viaIntermediate() const { return m_viaIntermediate; }
    TlsCert selfSigned() const { return m_selfSigned; }
    TlsCert wrongHost() const { return m_wrongHost; }

  private:
    bool m_ok = false;
    TlsCert m_ca, m_leaf, m_expired, m_clientOnly, m_client, m_intermediate, m_viaIntermediate,
        m_selfSigned, m_wrongHost;
};

// Lower-case hex MD5 or SHA-256 ("md5", "sha256") of bytes.
std::string HexDigest(const char* algorithm, const std::vector<unsigned char>& bytes);

}  // namespace tarvo::test

namespace tarvo::test {

// Points OpenSSL's default trust store (SSL_CERT_FILE, SSL_CERT_DIR) at one
// anchor file and an empty folder for the lifetime of the object, so the
// machine's own anchors play no part.
class ScopedTrustStore {
  public:
    ScopedTrustStore(const std::string& anchorFile, const std::string& scratchDir);
    ~ScopedTrustStore();
    ScopedTrustStore(const ScopedTrustStore&) = delete;
    ScopedTrustStore& operator=(const ScopedTrustStore&) = delete;

  private:
    struct Saved {
        const char* name;
        bool had;
        std::string value;
    };
    Saved m_file, m_dir;
};

}  // namespace tarvo::test

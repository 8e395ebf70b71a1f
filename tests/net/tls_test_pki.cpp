/*
 * Builds the test certificate set at construction. Issue makes a fresh P-256 key and an X.509 v3
 * certificate, signed by a given issuer or by itself. AddExtension attaches each extension through
 * a context bound to that issuer. Save writes the certificate, any chain and the key to PEM files,
 * and keeps the DER and handle in a TlsCert. Nothing else is issued unless both the root and the
 * intermediate were. HexDigest hashes arbitrary bytes, and ScopedTrustStore swaps SSL_CERT_FILE
 * and SSL_CERT_DIR, restoring them on destruction.
 */
#include "tests/net/tls_test_pki.h"

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace tarvo::test {

namespace {

// Seconds in a day, used as offsets from now for X509_gmtime_adj.
constexpr long kDay = 24L * 60 * 60;

struct Spec {
    std::string cn;
    bool isCa = false;
    std::string san;  // subjectAltName value, or empty
    std::string eku;  // extendedKeyUsage value, or empty
    // Validity runs from one day before now to a year after, so a verifier whose clock is slightly
    // behind still accepts the certificate.
    long notBefore = -kDay;
    long notAfter = 365 * kDay;
};

// Both pointers stay empty when Issue fails, and callers test cert to detect that.
struct Issued {
    std::shared_ptr<X509> cert;
    std::shared_ptr<EVP_PKEY> key;
};

// Parses value as OpenSSL extension text such as "critical,CA:TRUE". The issuer is set in the
// context so that "keyid:always" can read the issuer's subject key identifier. Returns false when
// the text does not parse or the add fails, and frees the built extension in both cases.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) {
        return false;
    }
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Issues a certificate for spec; issuer null means self-signed.
Issued Issue(const Spec& spec, const Issued* issuer) {
    Issued out;
    // Each call makes a new key, so no two certificates share one.
    out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    out.cert.reset(X509_new(), X509_free);
    X509* cert = out.cert.get();
    if (!out.key || cert == nullptr) {
        return {};
    }
    // Random 16-byte serial, with the top bit cleared so the DER INTEGER stays positive.
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);

    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Tarvo Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1, -1, 0);
    // With no issuer, the certificate names itself as issuer and is signed with its own new key.
    X509* issuerCert = issuer != nullptr ? issuer->cert.get() : cert;
    EVP_PKEY* issuerKey = issuer != nullptr ? issuer->key.get() : out.key.get();
    // Version value 2 means X.509 v3, since the field counts from zero.
    bool ok = X509_set_version(cert, 2) == 1 &&
              X509_set_issuer_name(cert, X509_get_subject_name(issuerCert)) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert), spec.notBefore) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert), spec.notAfter) != nullptr &&
              X509_set_pubkey(cert, out.key.get()) == 1;
    // CAs get keyCertSign; leaves get digitalSignature and keyAgreement.
    ok = ok && AddExtension(cert, issuerCert, NID_basic_constraints,
                            spec.isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
    ok = ok && AddExtension(cert, issuerCert, NID_key_usage,
                            spec.isCa ? "critical,keyCertSign,cRLSign"
                                      : "critical,digitalSignature,keyAgreement");
    // "hash" is taken from the public key, so set_pubkey above must already have succeeded. Both
    // CAs get this identifier, which issued certificates need below.
    ok = ok && AddExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) {
        // Self-signed certificates get no authority key identifier.
        ok = ok && AddExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");
    }
    // An empty san or eku adds no extension at all.
    if (!spec.san.empty()) {
        ok = ok && AddExtension(cert, issuerCert, NID_subject_alt_name, spec.san);
    }
    if (!spec.eku.empty()) {
        ok = ok && AddExtension(cert, issuerCert, NID_ext_key_usage, spec.eku);
    }
    ok = ok && X509_sign(cert, issuerKey, EVP_sha256()) > 0;
    // Any failed step discards the partly built certificate and key.
    return ok ? out : Issued{};
}

// Writes the certificates in the order given, then the private key unencrypted. "w" truncates an
// existing file. Closes the file even after a failed write, and fails if any write or the close
// fails.
bool WritePem(const std::string& path, const std::vector<X509*>& certs, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    bool ok = true;
    for (X509* cert : certs) {
        ok = ok && PEM_write_X509(f, cert) == 1;
    }
    if (key != nullptr) {
        ok = ok && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    }
    return std::fclose(f) == 0 && ok;
}

// The certificate comes first and the chain after it, the order a server sends. The key goes into
// its own file.
bool Save(const std::string& dir, const std::string& name, const Issued& issued,
          const std::vector<X509*>& chain, TlsCert* out) {
    // A failed Issue surfaces here as a false Save.
    if (!issued.cert) {
        return false;
    }
    out->certPath = dir + "/" + name + ".pem";
    out->keyPath = dir + "/" + name + ".key";
    out->x509 = issued.cert;
    std::vector<X509*> all{issued.cert.get()};
    all.insert(all.end(), chain.begin(), chain.end());
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer, which is freed once copied.
    const int len = i2d_X509(issued.cert.get(), &der);
    if (len <= 0) {
        return false;
    }
    out->der.assign(der, der + len);
    OPENSSL_free(der);
    return WritePem(out->certPath, all, nullptr) && WritePem(out->keyPath, {}, issued.key.get());
}

}  // namespace

TlsTestPki::TlsTestPki(const std::string& dir) {
    const std::string serverNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
    const Issued ca = Issue({"Tarvo Test Root CA", true, "", ""}, nullptr);
    const Issued intermediate =
        ca.cert ? Issue({"Tarvo Test Intermediate CA", true, "", ""}, &ca) : Issued{};
    // Returning here leaves m_ok false and every TlsCert empty.
    if (!ca.cert || !intermediate.cert) {
        return;
    }
    const Issued leaf = Issue({"localhost", false, serverNames, "serverAuth"}, &ca);
    const Issued expired =
        Issue({"localhost", false, serverNames, "serverAuth", -60 * kDay, -30 * kDay}, &ca);
    const Issued clientOnly = Issue({"localhost", false, serverNames, "clientAuth"}, &ca);
    const Issued client = Issue({"tarvo-test-client", false, "", "clientAuth"}, &ca);
    const Issued via = Issue({"localhost", false, serverNames, "serverAuth"}, &intermediate);
    const Issued self = Issue({"localhost", false, serverNames, "serverAuth"}, nullptr);
    const Issued wrongHost =
        Issue({"wrong.invalid", false, "DNS:wrong.invalid", "serverAuth"}, &ca);

    // && stops at the first failed Save, so m_ok is true only when all nine sets of files were
    // written.
    m_ok = Save(dir, "ca", ca, {}, &m_ca) &&
           Save(dir, "intermediate", intermediate, {}, &m_intermediate) &&
           Save(dir, "leaf", leaf, {}, &m_leaf) && Save(dir, "expired", expired, {}, &m_expired) &&
           Save(dir, "client-only", clientOnly, {}, &m_clientOnly) &&
           Save(dir, "client", client, {}, &m_client) &&
           Save(dir, "via-intermediate", via, {intermediate.cert.get()}, &m_viaIntermediate) &&
           Save(dir, "self-signed", self, {}, &m_selfSigned) &&
           Save(dir, "wrong-host", wrongHost, {}, &m_wrongHost);
}

// An unknown algorithm name or a failed digest yields an empty string.
std::string HexDigest(const char* algorithm, const std::vector<unsigned char>& bytes) {
    EVP_MD* md = EVP_MD_fetch(nullptr, algorithm, nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const bool ok =
        md != nullptr && EVP_Digest(bytes.data(), bytes.size(), digest, &len, md, nullptr) == 1;
    EVP_MD_free(md);
    std::string hex;
    static const char kDigits[] = "0123456789abcdef";
    // Two digits per byte, high nibble first: byte 0xa5 gives "a5", so SHA-256 gives 64
    // characters.
    for (unsigned int i = 0; ok && i < len; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 15];
    }
    return hex;
}

}  // namespace tarvo::test

namespace tarvo::test {

namespace {

// Tells an unset variable apart from one set to an empty string.
void SaveEnv(const char* name, bool* had, std::string* value) {
    const char* current = std::getenv(name);
    *had = current != nullptr;
    *value = current != nullptr ? current : "";
}

// A variable that was unset before is removed, not set to empty.
void RestoreEnv(const char* name, bool had, const std::string& value) {
    if (had) {
        setenv(name, value.c_str(), 1);
    } else {
        unsetenv(name);
    }
}

}  // namespace

ScopedTrustStore::ScopedTrustStore(const std::string& anchorFile, const std::string& scratchDir)
    : m_file{"SSL_CERT_FILE", false, {}}, m_dir{"SSL_CERT_DIR", false, {}} {
    SaveEnv(m_file.name, &m_file.had, &m_file.value);
    SaveEnv(m_dir.name, &m_dir.had, &m_dir.value);
    // An anchor-free directory, so SSL_CERT_DIR contributes no certificates. A directory that
    // already exists is reused.
    const std::string emptyDir = scratchDir + "/no-anchors";
    mkdir(emptyDir.c_str(), 0700);
    setenv(m_file.name, anchorFile.c_str(), 1);
    setenv(m_dir.name, emptyDir.c_str(), 1);
}

ScopedTrustStore::~ScopedTrustStore() {
    RestoreEnv(m_file.name, m_file.had, m_file.value);
    RestoreEnv(m_dir.name, m_dir.had, m_dir.value);
}

}  // namespace tarvo::test

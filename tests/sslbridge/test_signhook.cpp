// The key provider's signing hook with real keys and a real TLS connection
// object: the application's sign function gets the digest, and what it signs
// verifies with the certificate's public key.
#define OPENSSL_SUPPRESS_DEPRECATED  // RSA and EC_KEY ex-data

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "sslbridge.h"
#include "tests/sslbridge/sslbridge_test_util.h"
#include "tests/support/test_env.h"

namespace {

using Bytes = std::vector<unsigned char>;
using tarvo::test::CustomLogPath;
using tarvo::test::ReadFile;

// What the application's sign function saw, and how it answers.
struct Signer {
    // The key is borrowed from the suite's static keys and never freed through Signer. The other
    // fields record what the hook received, and refuse selects the refusing answer.
    EVP_PKEY* privateKey = nullptr;
    bool refuse = false;
    int calls = 0;
    unsigned int nid = 0;
    unsigned int keySize = 0;
    Bytes digest;
};

// This is the application's sign function stored in the record. It records its inputs, then signs
// the received digest with the private key, so a result that verifies proves the digest handed
// over was right.
bool SignDigest(void* context, unsigned int nid, unsigned int keySize, const unsigned char* digest,
                unsigned int digestLen, unsigned char* out, unsigned int outCapacity,
                unsigned int* outLen) {
    auto* signer = static_cast<Signer*>(context);
    ++signer->calls;
    signer->nid = nid;
    signer->keySize = keySize;
    signer->digest.assign(digest, digest + digestLen);
    if (signer->refuse) {
        *outLen = 7;  // a length left behind must not count as a signature
        return false;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(signer->privateKey, nullptr);
    // length starts as the capacity. EVP_PKEY_sign reads it as the buffer size and replaces it
    // with the size of the signature.
    size_t length = outCapacity;
    bool ok = EVP_PKEY_sign_init(ctx) == 1;
    // RSA keys get PKCS#1 v1.5 padding with the digest chosen by nid, producing a standard
    // signature that Verifies accepts. EC keys sign the raw digest.
    if (ok && EVP_PKEY_get_base_id(signer->privateKey) == EVP_PKEY_RSA) {
        ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(ctx, EVP_get_digestbynid(static_cast<int>(nid))) == 1;
    }
    ok = ok && EVP_PKEY_sign(ctx, out, &length, digest, digestLen) == 1;
    EVP_PKEY_CTX_free(ctx);
    *outLen = static_cast<unsigned int>(length);
    // The length is stored even when signing fails.
    return ok;
}

// The key is round-tripped through DER SubjectPublicKeyInfo, giving a new key that holds only the
// public half; the caller owns it. A signature that verifies against it can only come from the
// application's private key.
EVP_PKEY* PublicPart(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    const unsigned char* cursor = der;
    EVP_PKEY* pub = d2i_PUBKEY(nullptr, &cursor, length);
    OPENSSL_free(der);
    return pub;
}

Bytes Digest(const char* md, const std::string& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_get_digestbyname(md),
                         nullptr),
              1);
    // The buffer is cut to the real digest size, 32 bytes for SHA256 or 48 for SHA384.
    out.resize(length);
    return out;
}

bool Verifies(EVP_PKEY* pub, const char* md, const std::string& data, const Bytes& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Verification hashes the data itself with md, so sig must be a signature over that digest of
    // the data.
    const bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, EVP_get_digestbyname(md), nullptr, pub) == 1 &&
        EVP_DigestVerify(ctx, sig.data(), sig.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

class SignHookTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The keys are made once per suite and shared by every test; nothing in a test frees them.
        s_rsa = EVP_RSA_gen(2048);
        s_ec = EVP_EC_gen("P-256");
        ASSERT_NE(s_rsa, nullptr);
        ASSERT_NE(s_ec, nullptr);
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(s_rsa);
        EVP_PKEY_free(s_ec);
    }

    void SetUp() override {
        tarvo::test::MakeCustomLogDir();
        m_ctx = SSL_CTX_new(TLS_client_method());
        ASSERT_NE(m_ctx, nullptr);
        m_ssl = SSL_new(m_ctx);
        ASSERT_NE(m_ssl, nullptr);
        m_record.sign = SignDigest;
        m_record.context = &m_signer;
        // The record holding the callback and its Signer is hung on the SSL_CTX at the library's
        // index. m_ssl, created from that context, is what the key handles point to.
        ASSERT_EQ(SSL_CTX_set_ex_data(m_ctx, sslbridge_get_ssl_ctx_idx(), &m_record), 1);
    }

    void TearDown() override {
        for (EVP_PKEY** cell : m_handles) {
            // Each cell owns its key and is itself heap-allocated, so both are freed here. The
            // connection is freed before its context.
            EVP_PKEY_free(*cell);
            delete cell;
        }
        SSL_free(m_ssl);
        SSL_CTX_free(m_ctx);
    }

    // The provider's key handle for the public half of key, with the TLS
    // connection attached the way the TLS client attaches it (or not).
    EVP_PKEY** Handle(EVP_PKEY* key, bool attach = true) {
        EVP_PKEY* pub = PublicPart(key);
        // The public key's RSA or EC_KEY gets m_ssl at the library's index, and the hook reaches
        // the context and record from there. Other key types, such as ED25519, are never attached.
        if (attach && EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA) {
            RSA_set_ex_data(const_cast<RSA*>(EVP_PKEY_get0_RSA(pub)), sslbridge_get_rsa_idx(),
                            m_ssl);
        } else if (attach && EVP_PKEY_get_base_id(pub) == EVP_PKEY_EC) {
            EC_KEY_set_ex_data(const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(pub)),
                               sslbridge_get_ecdsa_idx(), m_ssl);
        }
        // Each handle lives in its own heap cell, so the pointer returned stays valid while
        // m_handles grows.
        m_handles.push_back(new EVP_PKEY*(pub));
        return m_handles.back();
    }

    std::string Log() const { return ReadFile(CustomLogPath()); }

    static EVP_PKEY* s_rsa;
    static EVP_PKEY* s_ec;
    tarvo::test::ScopedTestEnv m_env;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    Signer m_signer;
    // The braces zero every record field other than sign and context, which SetUp fills in.
    DSClientCertRecord m_record{};
    std::vector<EVP_PKEY**> m_handles;
};

EVP_PKEY* SignHookTest::s_rsa = nullptr;
EVP_PKEY* SignHookTest::s_ec = nullptr;

const std::string kTranscript = "client hello ... server key exchange: the data a handshake signs";

TEST_F(SignHookTest, RsaDigestSignHandsTheDigestOverAndReturnsTheSignatureLength) {
    m_signer.privateKey = s_rsa;
    EVP_PKEY** key = Handle(s_rsa);
    Bytes sig(512);
    size_t sigLen = sig.size();
    // The fields are digest name, key type and operation. "DigestSign" makes the library hash the
    // data, while "Sign" takes data that is already digested.
    const ZEFT_KEY_SIGN_PARAMS params{"SHA256", "RSA", "DigestSign"};

    const int result = qnt_ZEFT_key_sign(key, sig.data(), &sigLen,
                                         reinterpret_cast<const unsigned char*>(kTranscript.data()),
                                         kTranscript.size(), &params);

    // For RSA the return value is the signature length: 256 bytes for a 2048-bit key, the same as
    // the keySize given to the callback.
    ASSERT_EQ(result, 256);
    EXPECT_EQ(m_signer.calls, 1);
    EXPECT_EQ(m_signer.digest, Digest("SHA256", kTranscript));
    EXPECT_EQ(m_signer.nid, static_cast<unsigned>(NID_sha256));
    EXPECT_EQ(m_signer.keySize, 256u);
    sig.resize(static_cast<std::size_t>(result));
    EXPECT_TRUE(Verifies(*key, "SHA256", kTranscript, sig));
    EXPECT_NE(Log().find("Inside zeftKeyDigest"), std::string::npos);
}

TEST_F(SignHookTest, EcDigestSignStoresTheLengthAndReturnsOne) {
    m_signer.privateKey = s_ec;
    EVP_PKEY** key = Handle(s_ec);
    Bytes sig(256);
    size_t sigLen = sig.size();
    const ZEFT_KEY_SIGN_PARAMS params{"SHA384", "EC", "DigestSign"};

    const int result = qnt_ZEFT_key_sign(key, sig.data(), &sigLen,
                                         reinterpret_cast<const unsigned char*>(kTranscript.data()),
                                         kTranscript.size(), &params);

    // For EC the return value is 1 and the length comes back through sigLen. A DER ECDSA signature
    // from this P-256 key stays under 80 bytes.
    ASSERT_EQ(result, 1);
    EXPECT_EQ(m_signer.digest, Digest("SHA384", kTranscript));
    EXPECT_EQ(m_signer.keySize, static_cast<unsigned>(ECDSA_size(EVP_PKEY_get0_EC_KEY(*key))));
    ASSERT_GT(sigLen, 0u);
    ASSERT_LT(sigLen, 80u);
    sig.resize(sigLen);
    EXPECT_TRUE(Verifies(*key, "SHA384", kTranscript, sig));
}

TEST_F(SignHookTest, PreDigestedDataPassesThroughAndDigestInfoIsUnwrapped) {
    m_signer.privateKey = s_rsa;
    EVP_PKEY** key = Handle(s_rsa);
    const Bytes digest = Digest("SHA256", kTranscript);
    // DER DigestInfo for SHA-256: 19 bytes of header, then the digest (51 bytes).
    Bytes digestInfo = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    digestInfo.insert(digestInfo.end(), digest.begin(), digest.end());
    ASSERT_EQ(digestInfo.size(), 51u);
    const ZEFT_KEY_SIGN_PARAMS params{"SHA256", "RSA", "Sign"};

    // Both the bare 32-byte digest and the 51-byte DigestInfo must reach the callback as the same
    // 32-byte digest, and both signatures must verify.
    for (const Bytes* input : {&digest, const_cast<const Bytes*>(&digestInfo)}) {
        m_signer.digest.clear();
        Bytes sig(512);
        size_t sigLen = sig.size();
        const int result =
            qnt_ZEFT_key_sign(key, sig.data(), &sigLen, input->data(), input->size(), &params);
        ASSERT_EQ(result, 256) << input->size();
        EXPECT_EQ(m_signer.digest, digest) << input->size();
        sig.resize(256);
        EXPECT_TRUE(Verifies(*key, "SHA256", kTranscript, sig)) << input->size();
    }
}

TEST_F(SignHookTest, FailuresGiveZeroAndSayWhy) {
    EVP_PKEY* ed25519 = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    ASSERT_NE(ed25519, nullptr);
    m_signer.privateKey = s_rsa;
    const Bytes digest = Digest("SHA256", kTranscript);
    const Bytes garbage(40, 0x11);  // neither a bare digest nor a DigestInfo

    struct Case {
        const char* name;
        EVP_PKEY** key;
        ZEFT_KEY_SIGN_PARAMS params;
        const Bytes* data;
        bool refuse;
        bool dropRecord;
        const char* logLine;
        const char* traceLine;  // on standard output, or null
    };
    // Every case gets its own handle. The ED25519 handle holds a public copy, so freeing the
    // generated key below leaves it usable.
    const Case cases[] = {
        {"RSA key without connection",
         Handle(s_rsa, false),
         {"SHA256", "RSA", "Sign"},
         &digest,
         false,
         false,
         "No SSL object associated with RSA key",
         nullptr},
        {"EC key without connection",
         Handle(s_ec, false),
         {"SHA256", "EC", "Sign"},
         &digest,
         false,
         false,
         "No SSL object associated with EC key",
         nullptr},
        {"no record on the TLS context",
         Handle(s_rsa),
         {"SHA256", "RSA", "Sign"},
         &digest,
         false,
         true,
         "RSA Private key operation failed",
         "sslBridge qnt_provider_private_key_operation_callback: SSL_CTX_get_ex_data return value "
         "is NULL"},
        {"EC, no record on the TLS context",
         Handle(s_ec),
         {"SHA256", "EC", "Sign"},
         &digest,
         false,
         true,
         "ECDSA Private key operation failed",
         nullptr},
        {"not a DigestInfo",
         Handle(s_rsa),
         {"SHA256", "RSA", "Sign"},
         &garbage,
         false,
         false,
         "RSA Private key operation failed",
         nullptr},
        {"unknown digest",
         Handle(s_rsa),
         {"NO-SUCH-DIGEST", "RSA", "DigestSign"},
         &digest,
         false,
         false,
         "zeftKeyDigest: EVP_MD_fetch failed for <NO-SUCH-DIGEST>",
         nullptr},
        {"key type disagrees",
         Handle(s_rsa),
         {"SHA256", "EC", "Sign"},
         &digest,
         false,
         false,
         "Unknown keytype 'rsaEncryption'",
         nullptr},
        {"key type not served",
         Handle(ed25519, false),
         {"SHA256", "ED25519", "Sign"},
         &digest,
         false,
         false,
         "Unknown keytype 'ED25519'",
         nullptr},
        {"application refuses",
         Handle(s_rsa),
         {"SHA256", "RSA", "Sign"},
         &digest,
         true,
         false,
         nullptr,
         nullptr},
    };
    EVP_PKEY_free(ed25519);

    for (const Case& c : cases) {
        m_signer.refuse = c.refuse;
        // The record is put back or removed for each case. A missing record on the context is one
        // of the failure paths tested.
        ASSERT_EQ(SSL_CTX_set_ex_data(m_ctx, sslbridge_get_ssl_ctx_idx(),
                                      c.dropRecord ? nullptr : &m_record),
                  1);
        Bytes sig(512, 0);
        size_t sigLen = sig.size();
        // Stdout is captured because some failures are traced there rather than in the custom log.
        testing::internal::CaptureStdout();
        const int result = qnt_ZEFT_key_sign(c.key, sig.data(), &sigLen, c.data->data(),
                                             c.data->size(), &c.params);
        const std::string out = testing::internal::GetCapturedStdout();
        // Every failure returns 0, including an application that refuses to sign.
        EXPECT_EQ(result, 0) << c.name;
        if (c.logLine != nullptr) {
            EXPECT_NE(Log().find(c.logLine), std::string::npos) << c.name;
        }
        if (c.traceLine != nullptr) {
            EXPECT_NE(out.find(c.traceLine), std::string::npos) << c.name << ": " << out;
        }
    }
    // A refusing application on an EC key: no length, no success.
    m_signer.refuse = true;
    Bytes sig(128);
    size_t sigLen = sig.size();
    const ZEFT_KEY_SIGN_PARAMS ec{"SHA256", "EC", "Sign"};
    EXPECT_EQ(
        qnt_ZEFT_key_sign(Handle(s_ec), sig.data(), &sigLen, digest.data(), digest.size(), &ec), 0);
    // The callback left 7 in its length, yet sigLen comes back as 0. A refusal's leftover length
    // is never reported as a signature.
    EXPECT_EQ(sigLen, 0u);
}

TEST_F(SignHookTest, MissingArgumentsFailWithoutCrashing) {
    Bytes sig(64);
    size_t sigLen = sig.size();
    const Bytes digest(32, 1);
    const ZEFT_KEY_SIGN_PARAMS params{"SHA256", "RSA", "Sign"};
    EVP_PKEY* none = nullptr;
    // A null handle pointer, a pointer to a null key and null params each return 0.
    EXPECT_EQ(qnt_ZEFT_key_sign(nullptr, sig.data(), &sigLen, digest.data(), 32, &params), 0);
    EXPECT_EQ(qnt_ZEFT_key_sign(&none, sig.data(), &sigLen, digest.data(), 32, &params), 0);
    EXPECT_EQ(qnt_ZEFT_key_sign(Handle(s_rsa), sig.data(), &sigLen, digest.data(), 32, nullptr), 0);
}

}  // namespace

// The launcher's built-in copy of the bridge units, and the parts of them the
// library does not export: the private-key operation and the trace.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "sslbridge/sslBridgeCore.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Records what the bridge passes to the application's sign function. answer is what that function
// returns.
struct SignCall {
    bool answer = true;
    int calls = 0;
    unsigned int nid = 0, keySize = 0;
    Bytes digest;
};

// Has the shape of the sign pointer in DSClientCertRecord, and context carries the SignCall. It
// writes bytes 0, 1, 2 and so on, clipped to outCapacity, so the 256-byte buffer of Run gets 100
// bytes and outLen 100.
bool RecordingSign(void* context, unsigned int nid, unsigned int keySize,
                   const unsigned char* digest, unsigned int digestLen, unsigned char* out,
                   unsigned int outCapacity, unsigned int* outLen) {
    auto* call = static_cast<SignCall*>(context);
    ++call->calls;
    call->nid = nid;
    call->keySize = keySize;
    call->digest.assign(digest, digest + digestLen);
    // A recognisable "signature" of 100 bytes.
    const unsigned int length = outCapacity < 100 ? outCapacity : 100;
    for (unsigned int i = 0; i < length; ++i) {
        out[i] = static_cast<unsigned char>(i);
    }
    *outLen = length;
    return call->answer;
}

class PrivateKeyOperationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_ctx = SSL_CTX_new(TLS_client_method());
        m_ssl = SSL_new(m_ctx);
        ASSERT_NE(m_ssl, nullptr);
        m_record.sign = RecordingSign;
        m_record.context = &m_call;
        // The bridge finds the record through the TLS context's ex data at its own index. Clearing
        // that slot later makes the call fail with -1.
        ASSERT_EQ(SSL_CTX_set_ex_data(m_ctx, sslbridge_get_ssl_ctx_idx(), &m_record), 1);
    }
    void TearDown() override {
        SSL_free(m_ssl);
        SSL_CTX_free(m_ctx);
    }
    // Each run restarts with 256 zero bytes and asks for a SHA-256 signature with key size 256.
    int Run(const Bytes& data, unsigned int* outLength) {
        m_sig.assign(256, 0);
        return qnt_provider_private_key_operation_callback(
            m_ssl, NID_sha256, 256, data.data(), static_cast<unsigned int>(data.size()),
            m_sig.data(), static_cast<unsigned int>(m_sig.size()), outLength);
    }

    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    SignCall m_call;
    DSClientCertRecord m_record{};
    Bytes m_sig;
};

// Byte i is seed + 7 * i modulo 256; for example, seed 3 gives 3, 10, 17 and so on.
Bytes Pattern(std::size_t n, unsigned char seed) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<unsigned char>(seed + i * 7);
    }
    return out;
}

// DER DigestInfo: SEQUENCE { AlgorithmIdentifier, OCTET STRING digest }.
Bytes DigestInfo(const Bytes& algorithm, const Bytes& digest) {
    // Uses single-byte lengths only, so the whole must stay under 128 bytes. For the SHA-256 case
    // the inner length is 15 + 2 + 32 = 49 and the total is 51.
    Bytes out = {0x30, static_cast<unsigned char>(algorithm.size() + 2 + digest.size())};
    for (const Bytes* part : {&algorithm, &digest}) {
        if (part == &digest) {
            out.push_back(0x04);
            out.push_back(static_cast<unsigned char>(digest.size()));
        }
        for (unsigned char b : *part) {
            out.push_back(b);
        }
    }
    return out;
}

const Bytes kSha256Alg = {0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00};
const Bytes kSha1Alg = {0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00};

// Every one of these lengths reaches the sign function unchanged. A bare digest gives 1, while an
// unwrapped DigestInfo gives the signature length 100 in the next test.
TEST_F(PrivateKeyOperationTest, BareDigestsPassThroughAndGiveTheVerdict) {
    for (std::size_t length : {20u, 32u, 36u, 48u, 64u}) {
        const Bytes digest = Pattern(length, static_cast<unsigned char>(length));
        unsigned int outLength = 0;
        EXPECT_EQ(Run(digest, &outLength), 1) << length;
        EXPECT_EQ(m_call.digest, digest) << length;
        EXPECT_EQ(m_call.nid, static_cast<unsigned>(NID_sha256));
        EXPECT_EQ(m_call.keySize, 256u);
        EXPECT_EQ(outLength, 100u);
        EXPECT_EQ(m_sig[99], 99);
    }
}

TEST_F(PrivateKeyOperationTest, DigestInfoIsUnwrappedToItsDigest) {
    const Bytes sha256 = Pattern(32, 3);
    const Bytes sha1 = Pattern(20, 5);
    const Bytes info256 = DigestInfo(kSha256Alg, sha256);
    ASSERT_EQ(info256.size(), 51u);
    for (const auto& [info, digest] :
         {std::pair{info256, sha256}, std::pair{DigestInfo(kSha1Alg, sha1), sha1}}) {
        unsigned int outLength = 0;
        // The verdict here is the signature length that the sign function reported, not 1.
        EXPECT_EQ(Run(info, &outLength), 100) << info.size();
        EXPECT_EQ(m_call.digest, digest) << info.size();
        EXPECT_EQ(outLength, 100u);
    }
}

TEST_F(PrivateKeyOperationTest, FailuresAndRefusals) {
    unsigned int outLength = 0;
    // Neither a digest length nor DER.
    m_call.calls = 0;
    // At 40 bytes the input is no accepted digest length, and its first byte, 1, does not open a
    // DER sequence.
    EXPECT_EQ(Run(Pattern(40, 1), &outLength), -1);
    // DER of the wrong shape: a DigestInfo cut short.
    Bytes cut = DigestInfo(kSha256Alg, Pattern(32, 1));
    // The input is cut from 51 to 45 bytes, so the encoded lengths claim more than is present.
    // Neither this case nor the one before may reach the sign function, which calls == 0 confirms.
    cut.resize(45);
    EXPECT_EQ(Run(cut, &outLength), -1);
    EXPECT_EQ(m_call.calls, 0);

    // The application refuses: no verdict, no length.
    m_call.answer = false;
    // outLength must read 0 even though RecordingSign writes 100 to the length it is handed before
    // refusing.
    EXPECT_EQ(Run(Pattern(32, 1), &outLength), 0);
    EXPECT_EQ(outLength, 0u);
    EXPECT_EQ(Run(DigestInfo(kSha256Alg, Pattern(32, 1)), &outLength), 0);
    EXPECT_EQ(outLength, 0u);

    // No record on the TLS context.
    ASSERT_EQ(SSL_CTX_set_ex_data(m_ctx, sslbridge_get_ssl_ctx_idx(), nullptr), 1);
    // The bridge reports this failure on stdout, and the exact text is compared.
    testing::internal::CaptureStdout();
    EXPECT_EQ(Run(Pattern(32, 1), &outLength), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "sslBridge qnt_provider_private_key_operation_callback: SSL_CTX_get_ex_data return "
              "value is NULL\n");

    // No connection at all.
    testing::internal::CaptureStdout();
    // m_sig serves both as the 32-byte input and as the 256-byte output; with no SSL, neither is
    // read.
    EXPECT_EQ(qnt_provider_private_key_operation_callback(nullptr, 0, 0, m_sig.data(), 32,
                                                          m_sig.data(), 256, &outLength),
              -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "sslBridge qnt_provider_private_key_operation_callback: SSL_get_SSL_CTX return value "
              "is NULL\n");
}

TEST(Trace, PrintsNameBlankTextAndLineFeed) {
    testing::internal::CaptureStdout();
    _sslBridgeTrace("sslBridge", "%s: value %d", "fn", 42);
    // The name is printed verbatim, not used as a format, and "%d" passed through %s also stays
    // literal.
    _sslBridgeTrace("100%s", "literal %s", "%d");  // a '%' in the name stays text
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "sslBridge fn: value 42\n100%s literal %d\n");
}

TEST(KeyHandle, FreeingTheHandleFreesItsKey) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    // The handle is a heap-allocated pointer to the key. Freeing it must also free the key, and a
    // null handle must be accepted.
    ProvAppDatafree(new EVP_PKEY*(key));  // the leak checker of the sanitizer build watches this
    ProvAppDatafree(nullptr);
}

TEST(LauncherCopy, ProviderNameAndQueryDefaults) {
    EXPECT_EQ(getZeftKeyProvName(), "libZEFT-key-provider");
    // The name comes back as a reference to one object, at the same address on every call.
    EXPECT_EQ(&getZeftKeyProvName(), &getZeftKeyProvName());
    // With no setup, FIPS mode is off, unloading nothing reports success (1) and a self-test of
    // nothing reports failure (0).
    EXPECT_EQ(dsFipsMode(), 0);
    EXPECT_EQ(dsOSSL_PROVIDER_unload(nullptr), 1);
    EXPECT_EQ(dsOSSL_PROVIDER_self_test(nullptr), 0);
}

}  // namespace

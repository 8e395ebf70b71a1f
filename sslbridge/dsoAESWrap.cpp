// AES key wrap (RFC 3394) over single-block AES from OpenSSL, or through the
// external FIPS module in FIPS mode when OpenSSL's FIPS provider is not to be used.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "sslbridge/sslBridgeCore.h"

namespace {

// The RFC 3394 default initial value starts A when no IV is given, and an unwrap passes only if
// its final A equals it.
constexpr unsigned char kDefaultIv[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};
// A semiblock is half an AES block, and six rounds over n semiblocks take 6n block operations, so
// 16 bytes of key data (n = 2) cost 12.
constexpr int kSemiblock = 8;
constexpr int kRounds = 6;

// RFC 3394 section 4.1: 128-bit key data wrapped with a 128-bit KEK.
constexpr unsigned char kTestKek[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                        0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
constexpr unsigned char kTestKeyData[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                            0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
constexpr unsigned char kTestWrapped[24] = {0x1F, 0xA6, 0x8B, 0x0A, 0x81, 0x12, 0xB4, 0x47,
                                            0xAE, 0xF3, 0x4B, 0xD8, 0xFB, 0x5A, 0x7B, 0x82,
                                            0x9D, 0x3E, 0x86, 0x23, 0x71, 0xD2, 0xCF, 0xE5};

// The AES-ECB cipher for a key of length bytes, or given in bits.
const char* EcbName(unsigned int length) {
    // Both byte and bit counts are accepted, so 16 and 128 both select AES-128; any other length
    // gives nullptr, which SetKey rejects.
    switch (length) {
        case 16:
        case 128:
            return "AES-128-ECB";
        case 24:
        case 192:
            return "AES-192-ECB";
        case 32:
        case 256:
            return "AES-256-ECB";
        default:
            return nullptr;
    }
}

// The key's length in bits, as the external module wants it: short lengths
// are bytes.
int KeyBits(unsigned int length) {
    // Lengths up to 32 are taken as bytes: 16 becomes 128 and 32 becomes 256, while 128 or 256
    // pass through unchanged.
    return static_cast<int>(length <= 32 ? length * 8 : length);
}

bool ValidDataLength(unsigned int length) {
    // Only whole semiblocks are accepted, at least one; the upper bound keeps the wrapped size,
    // length plus 8, below 2^31.
    return length >= kSemiblock && length % kSemiblock == 0 && length <= 0x7FFFFFF0u;
}

// t = n*j + i goes into the low-order bytes of A, big-endian.
void XorCounter(unsigned char* a, unsigned int t) {
    // Only bytes 4 to 7 change, so t must fit in 32 bits, and the largest t, 6n, does. Example: n
    // = 2, j = 1, i = 2 gives t = 4, so byte 7 is XORed with 4.
    a[4] ^= static_cast<unsigned char>(t >> 24);
    a[5] ^= static_cast<unsigned char>(t >> 16);
    a[6] ^= static_cast<unsigned char>(t >> 8);
    a[7] ^= static_cast<unsigned char>(t);
}

bool AesBlock(EVP_CIPHER_CTX* ctx, unsigned char* block) {
    int outLength = 0;
    // One 16-byte block is processed in place, in whichever direction the key was set; with
    // padding off a full block must come straight out.
    return EVP_CipherUpdate(ctx, block, &outLength, block, 16) == 1 && outLength == 16;
}

}  // namespace

// The backend is fixed here for the object's life. Module mode leaves m_ctx null, and a failed
// allocation is only traced, after which the EVP path returns false on the null context.
dsoAESWrap::dsoAESWrap()
    : m_useFipsModule(dsFipsMode() != 0 && dsFipsUsingOpenSSLFIPS() == 0), m_ctx(nullptr) {
    std::memset(&m_fipsKeyCtx, 0, sizeof m_fipsKeyCtx);
    if (!m_useFipsModule) {
        m_ctx = EVP_CIPHER_CTX_new();
        if (m_ctx == nullptr) {
            _sslBridgeTrace("sslBridge", "Unable to allocate memory for EVP_CIPHER_CTX");
        }
    }
}

dsoAESWrap::~dsoAESWrap() {
    if (m_useFipsModule) {
        wfFipsAesTerm(&m_fipsKeyCtx);
    }
    // EVP_CIPHER_CTX_free does nothing for a null pointer, so this line also runs in module mode,
    // where m_ctx is null.
    EVP_CIPHER_CTX_free(m_ctx);
    OPENSSL_cleanse(&m_fipsKeyCtx, sizeof m_fipsKeyCtx);
}

static bool SetKey(EVP_CIPHER_CTX* ctx, const unsigned char* key, unsigned int length,
                   int encrypt) {
    const char* name = EcbName(length);
    if (ctx == nullptr || key == nullptr || name == nullptr) {
        return false;
    }
    // In FIPS mode with OpenSSL's FIPS provider chosen, that provider does the AES.
    OSSL_LIB_CTX* libctx = dsFipsMode() != 0 ? dsGetLibCtx(1, 0, nullptr) : nullptr;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(libctx, name, nullptr);
    if (cipher == nullptr) {
        sslBridgeLogOpenSSLErrors();
        return false;
    }
    // Reinitialising sets the context's single direction, so a key set for decryption makes a
    // later Encrypt fail its is_encrypting check, and the reverse.
    const bool ok = EVP_CipherInit_ex2(ctx, cipher, key, nullptr, encrypt, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    EVP_CIPHER_free(cipher);
    if (!ok) {
        sslBridgeLogOpenSSLErrors();
    }
    return ok;
}

bool dsoAESWrap::SetEncryptKey(const unsigned char* key, unsigned int length) {
    if (m_useFipsModule) {
        // The module takes the length in bits through KeyBits, while the EVP path takes bytes or
        // bits through EcbName.
        return wfFipsAesInitWithEncryptKey(&m_fipsKeyCtx, sizeof m_fipsKeyCtx, key,
                                           KeyBits(length)) == 0;
    }
    return SetKey(m_ctx, key, length, 1);
}

bool dsoAESWrap::SetDecryptKey(const unsigned char* key, unsigned int length) {
    if (m_useFipsModule) {
        return wfFipsAesInitWithDecryptKey(&m_fipsKeyCtx, sizeof m_fipsKeyCtx, key,
                                           KeyBits(length)) == 0;
    }
    return SetKey(m_ctx, key, length, 0);
}

bool dsoAESWrap::Encrypt(unsigned char* out, const unsigned char* in, unsigned int length,
                         const unsigned char* iv) {
    if (m_useFipsModule) {
        return wfFipsAesKeyWrapEncrypt(&m_fipsKeyCtx, out, in, length, iv) == 0;
    }
    // out must have room for length + 8 bytes; the module path skips these checks and leaves them
    // to wfFipsAesKeyWrapEncrypt.
    if (m_ctx == nullptr || out == nullptr || in == nullptr || !ValidDataLength(length) ||
        EVP_CIPHER_CTX_get0_cipher(m_ctx) == nullptr || EVP_CIPHER_CTX_is_encrypting(m_ctx) != 1) {
        return false;
    }
    const unsigned int n = length / kSemiblock;
    // Work on a copy so that out may overlap in, and nothing half-done reaches out.
    std::vector<unsigned char> r(in, in + length);
    unsigned char a[kSemiblock];
    std::memcpy(a, iv != nullptr ? iv : kDefaultIv, kSemiblock);
    unsigned char b[16];
    bool ok = true;
    // Rounds run in the outer loop and semiblocks in the inner one; each step encrypts A followed
    // by R[i], keeps the high half as the new A with t XORed in, and puts the low half back as
    // R[i].
    for (int j = 0; j < kRounds && ok; ++j) {
        for (unsigned int i = 1; i <= n; ++i) {
            std::memcpy(b, a, kSemiblock);
            std::memcpy(b + kSemiblock, &r[(i - 1) * kSemiblock], kSemiblock);
            if (!AesBlock(m_ctx, b)) {
                ok = false;
                break;
            }
            std::memcpy(a, b, kSemiblock);
            XorCounter(a, n * static_cast<unsigned int>(j) + i);
            std::memcpy(&r[(i - 1) * kSemiblock], b + kSemiblock, kSemiblock);
        }
    }
    if (ok) {
        // On failure out is never written; on success it gets A then R, length + 8 bytes in total.
        std::memcpy(out, a, kSemiblock);
        std::memcpy(out + kSemiblock, r.data(), length);
    }
    OPENSSL_cleanse(r.data(), r.size());
    OPENSSL_cleanse(b, sizeof b);
    return ok;
}

bool dsoAESWrap::Decrypt(unsigned char* out, unsigned int length, const unsigned char* in,
                         const unsigned char* iv) {
    if (m_useFipsModule) {
        return wfFipsAesKeyWrapDecrypt(&m_fipsKeyCtx, out, length, in, iv) == 0;
    }
    // Here length is the size of the unwrapped key data; in must hold length + 8 bytes, with A
    // first.
    if (m_ctx == nullptr || out == nullptr || in == nullptr || !ValidDataLength(length) ||
        EVP_CIPHER_CTX_get0_cipher(m_ctx) == nullptr || EVP_CIPHER_CTX_is_encrypting(m_ctx) != 0) {
        return false;
    }
    const unsigned int n = length / kSemiblock;
    unsigned char a[kSemiblock];
    std::memcpy(a, in, kSemiblock);
    std::vector<unsigned char> r(in + kSemiblock, in + kSemiblock + length);
    unsigned char b[16];
    bool ok = true;
    // Both loops run backwards, and t is XORed into A before the decryption, undoing the wrap step
    // by step; i stops at 1 and never goes below it.
    for (int j = kRounds - 1; j >= 0 && ok; --j) {
        for (unsigned int i = n; i >= 1; --i) {
            std::memcpy(b, a, kSemiblock);
            XorCounter(b, n * static_cast<unsigned int>(j) + i);
            std::memcpy(b + kSemiblock, &r[(i - 1) * kSemiblock], kSemiblock);
            if (!AesBlock(m_ctx, b)) {
                ok = false;
                break;
            }
            std::memcpy(a, b, kSemiblock);
            std::memcpy(&r[(i - 1) * kSemiblock], b + kSemiblock, kSemiblock);
        }
    }
    // The key data is released only when the integrity check value matches.
    ok = ok && CRYPTO_memcmp(a, iv != nullptr ? iv : kDefaultIv, kSemiblock) == 0;
    if (ok) {
        std::memcpy(out, r.data(), length);
    }
    OPENSSL_cleanse(r.data(), r.size());
    OPENSSL_cleanse(b, sizeof b);
    return ok;
}

// A known-answer self-test in both directions on fresh objects, one per direction because a
// context holds one direction, so the calling object's key is untouched.
bool dsoAESWrap::Validate() {
    unsigned char wrapped[sizeof kTestWrapped];
    unsigned char unwrapped[sizeof kTestKeyData];
    dsoAESWrap wrapper;
    if (!wrapper.SetEncryptKey(kTestKek, sizeof kTestKek) ||
        !wrapper.Encrypt(wrapped, kTestKeyData, sizeof kTestKeyData) ||
        std::memcmp(wrapped, kTestWrapped, sizeof wrapped) != 0) {
        return false;
    }
    dsoAESWrap unwrapper;
    return unwrapper.SetDecryptKey(kTestKek, sizeof kTestKek) &&
           unwrapper.Decrypt(unwrapped, sizeof unwrapped, kTestWrapped) &&
           std::memcmp(unwrapped, kTestKeyData, sizeof unwrapped) == 0;
}

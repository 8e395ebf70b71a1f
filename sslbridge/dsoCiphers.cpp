// One-shot CBC encryption and decryption without padding.
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "sslbridge/sslBridgeCore.h"

namespace {

struct CipherCtxFree {
    // The deleter lets RunCbc return from any point without leaking the context.
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The whole input goes through one update. A length that is not a whole number
// of blocks fails before anything is written: without padding OpenSSL would
// otherwise leave the tail unprocessed and out partly filled.
bool RunCbc(const EVP_CIPHER* cipher, int encrypt, unsigned char* out, const unsigned char* iv,
            const unsigned char* key, const unsigned char* in, std::size_t length, bool tripleDes) {
    // The cipher's block size is 16 for AES and 8 for triple DES: 32 bytes pass for both, 20 bytes
    // for neither.
    const std::size_t block = static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher));
    // in may be null only for zero length; the INT_MAX bound is needed because EVP_CipherUpdate
    // takes an int length.
    if (out == nullptr || iv == nullptr || key == nullptr || (in == nullptr && length != 0) ||
        block == 0 || length % block != 0 || length > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        // tripleDes only chooses the wording of this trace line.
        if (tripleDes) {
            _sslBridgeTrace("sslBridge", "%s: Unable to allocate memory for EVP_CIPHER_CTX",
                            "Process");
        } else {
            _sslBridgeTrace("sslBridge", "Unable to allocate memory for EVP_CIPHER_CTX");
        }
        return false;
    }
    int written = 0;
    int tail = 0;
    // With padding off and whole blocks, Final adds no bytes, but a failure there still fails the
    // call.
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out, &written, in, static_cast<int>(length)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out + written, &tail) != 1) {
        sslBridgeLogOpenSSLErrors();
        return false;
    }
    // The call reports success only when written plus tail covers the whole input.
    return static_cast<std::size_t>(written + tail) == length;
}

// Declared without a general definition, so only the three specialised key sizes can be used.
template <int Bits>
const EVP_CIPHER* AesCbc();
template <>
const EVP_CIPHER* AesCbc<128>() {
    return EVP_aes_128_cbc();
}
template <>
const EVP_CIPHER* AesCbc<192>() {
    return EVP_aes_192_cbc();
}
template <>
const EVP_CIPHER* AesCbc<256>() {
    return EVP_aes_256_cbc();
}

}  // namespace

template <int Bits>
bool dsoAESCipher<Bits>::Encrypt(unsigned char* out, const unsigned char* iv,
                                 const unsigned char* key, const unsigned char* in,
                                 std::size_t length) {
    return RunCbc(AesCbc<Bits>(), 1, out, iv, key, in, length, false);
}

template <int Bits>
bool dsoAESCipher<Bits>::Decrypt(unsigned char* out, const unsigned char* iv,
                                 const unsigned char* key, const unsigned char* in,
                                 std::size_t length) {
    return RunCbc(AesCbc<Bits>(), 0, out, iv, key, in, length, false);
}

// The member functions are defined only in this file, so these explicit instantiations are what
// other files link against.
template class dsoAESCipher<128>;
template class dsoAESCipher<192>;
template class dsoAESCipher<256>;

// EVP_des_ede3_cbc uses a 24-byte key and an 8-byte IV.
bool dsoDES3CBCCipher::Encrypt(unsigned char* out, const unsigned char* iv,
                               const unsigned char* key, const unsigned char* in,
                               std::size_t length) {
    return RunCbc(EVP_des_ede3_cbc(), 1, out, iv, key, in, length, true);
}

bool dsoDES3CBCCipher::Decrypt(unsigned char* out, const unsigned char* iv,
                               const unsigned char* key, const unsigned char* in,
                               std::size_t length) {
    return RunCbc(EVP_des_ede3_cbc(), 0, out, iv, key, in, length, true);
}

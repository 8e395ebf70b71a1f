// The one-shot CBC ciphers: the published AES-CBC example, agreement with
// OpenSSL's EVP for the same key and initialisation vector, round trips, and
// refusal of partial blocks.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "sslbridge.h"
#include "tests/support/hex.h"

namespace {

using Bytes = std::vector<unsigned char>;
using CbcFn = bool (*)(unsigned char*, const unsigned char*, const unsigned char*,
                       const unsigned char*, std::size_t);

Bytes Random(std::size_t n) {
    Bytes out(n);
    // If RAND_bytes fails, the failure is recorded without stopping the test, and the buffer comes
    // back all zero.
    EXPECT_EQ(RAND_bytes(out.data(), static_cast<int>(n)), 1);
    return out;
}

// Serves as the reference result for a bridge cipher. It takes whole blocks only, and the 32 spare
// bytes give Update and Final room before the buffer is cut to n + tail.
Bytes EvpCbc(const EVP_CIPHER* cipher, int encrypt, const Bytes& key, const Bytes& iv,
             const Bytes& in) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int n = 0, tail = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt), 1);
    // Padding is off so the output is as long as the input. With padding, 80 bytes of plaintext
    // would encrypt to 96 and could never equal the bridge's 80.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &tail), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

// Each row pairs a bridge cipher with its OpenSSL counterpart. keySize and block are in bytes;
// block sets the length of the initialisation vector and the lengths tried below.
struct Cipher {
    const char* name;
    CbcFn encrypt;
    CbcFn decrypt;
    const EVP_CIPHER* (*evp)();
    std::size_t keySize;
    std::size_t block;
};

// Triple DES differs from the AES rows with its 8-byte block, so every length below is also
// checked against an 8-byte grid.
const Cipher kCiphers[] = {
    {"AES-128-CBC", dsoAESCipher<128>::Encrypt, dsoAESCipher<128>::Decrypt, EVP_aes_128_cbc, 16,
     16},
    {"AES-192-CBC", dsoAESCipher<192>::Encrypt, dsoAESCipher<192>::Decrypt, EVP_aes_192_cbc, 24,
     16},
    {"AES-256-CBC", dsoAESCipher<256>::Encrypt, dsoAESCipher<256>::Decrypt, EVP_aes_256_cbc, 32,
     16},
    {"DES-EDE3-CBC", dsoDES3CBCCipher::Encrypt, dsoDES3CBCCipher::Decrypt, EVP_des_ede3_cbc, 24, 8},
};

TEST(CbcCiphers, PublishedAes128CbcExample) {
    // NIST SP 800-38A, F.2.1 (first two blocks).
    const Bytes key = tarvo::test::BytesFromHex("2B7E151628AED2A6ABF7158809CF4F3C");
    const Bytes iv = tarvo::test::BytesFromHex("000102030405060708090A0B0C0D0E0F");
    const Bytes plain = tarvo::test::BytesFromHex(
        "6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E51");
    const Bytes cipher = tarvo::test::BytesFromHex(
        "7649ABAC8119B246CEE98E9B12E9197D5086CB9B507219EE95DB113A917678B2");
    Bytes out(plain.size());
    // Both directions start from the same initialisation vector, since each call is one-shot and
    // carries no chaining state between calls.
    ASSERT_TRUE(
        dsoAESCipher<128>::Encrypt(out.data(), iv.data(), key.data(), plain.data(), plain.size()));
    EXPECT_EQ(out, cipher);
    ASSERT_TRUE(dsoAESCipher<128>::Decrypt(out.data(), iv.data(), key.data(), cipher.data(),
                                           cipher.size()));
    EXPECT_EQ(out, plain);
}

TEST(CbcCiphers, MatchOpenSSLAndRoundTrip) {
    for (const Cipher& c : kCiphers) {
        // Five blocks make 80 bytes for AES and 40 for Triple DES, with fresh random key and
        // vector on each run.
        const Bytes key = Random(c.keySize), iv = Random(c.block), plain = Random(c.block * 5);
        Bytes encrypted(plain.size());
        ASSERT_TRUE(c.encrypt(encrypted.data(), iv.data(), key.data(), plain.data(), plain.size()))
            << c.name;
        EXPECT_EQ(encrypted, EvpCbc(c.evp(), 1, key, iv, plain)) << c.name;
        // This guards against a cipher that copies its input through, which would still
        // round-trip.
        EXPECT_NE(encrypted, plain) << c.name;

        Bytes decrypted(plain.size());
        ASSERT_TRUE(
            c.decrypt(decrypted.data(), iv.data(), key.data(), encrypted.data(), encrypted.size()))
            << c.name;
        EXPECT_EQ(decrypted, plain) << c.name;

        // In place, as callers holding one buffer do.
        Bytes buffer = plain;
        // The same pointer serves as input and output; the ciphertext must match the one produced
        // with separate buffers.
        ASSERT_TRUE(c.encrypt(buffer.data(), iv.data(), key.data(), buffer.data(), buffer.size()));
        EXPECT_EQ(buffer, encrypted) << c.name;
    }
}

TEST(CbcCiphers, PartialBlocksFailAndLeaveTheOutputAlone) {
    for (const Cipher& c : kCiphers) {
        const Bytes key = Random(c.keySize), iv = Random(c.block), plain = Random(c.block * 3);
        // For AES these are 15, 17, 40 and 1 bytes; for Triple DES they are 7, 9, 20 and 1. None
        // is a whole number of blocks, and each stays within the three-block buffers.
        for (std::size_t length :
             {c.block - 1, c.block + 1, c.block * 2 + c.block / 2, std::size_t{1}}) {
            // The 0x5A fill works as a canary, so any byte written before the refusal shows up in
            // the check below.
            Bytes out(plain.size(), 0x5A);
            EXPECT_FALSE(c.encrypt(out.data(), iv.data(), key.data(), plain.data(), length))
                << c.name << " " << length;
            // Plaintext is fed to decrypt on purpose, because the length alone must cause the
            // refusal before any data is looked at.
            EXPECT_FALSE(c.decrypt(out.data(), iv.data(), key.data(), plain.data(), length))
                << c.name << " " << length;
            EXPECT_EQ(out, Bytes(plain.size(), 0x5A)) << c.name << " " << length;
        }
    }
}

}  // namespace

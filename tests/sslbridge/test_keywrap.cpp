// AES key wrap: the published RFC 3394 vectors, agreement with OpenSSL's own
// key wrap, lengths, and the integrity check on unwrapping.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "sslbridge.h"
#include "tests/support/hex.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A failing RAND_bytes is reported as a test failure, but the vector is still returned.
Bytes Random(std::size_t n) {
    Bytes out(n);
    EXPECT_EQ(RAND_bytes(out.data(), static_cast<int>(n)), 1);
    return out;
}

// OpenSSL's own RFC 3394 implementation, for comparison.
Bytes EvpWrap(const Bytes& kek, const Bytes& data) {
    // The KEK length picks the cipher: 16 bytes gives AES-128 wrap, 24 gives AES-192, and anything
    // else gives AES-256. Callers here pass only 16, 24 or 32.
    const EVP_CIPHER* cipher = kek.size() == 16   ? EVP_aes_128_wrap()
                               : kek.size() == 24 ? EVP_aes_192_wrap()
                                                  : EVP_aes_256_wrap();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The wrap adds one 8-byte semiblock to the input. The result is then cut to the length
    // EncryptUpdate reports, for example 24 bytes for 16 bytes of data.
    Bytes out(data.size() + 8);
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, kek.data(), nullptr), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())),
              1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

TEST(KeyWrap, ValidatePasses) {
    dsoAESWrap wrap;
    EXPECT_TRUE(wrap.Validate());
}

TEST(KeyWrap, PublishedTestVectorsWrapAndUnwrap) {
    const std::string kek128 = "000102030405060708090A0B0C0D0E0F";
    // The longer keys and data are built by appending to the shorter ones. For example, kek192 is
    // kek128 plus 8 more bytes, 24 in all.
    const std::string kek192 = kek128 + "1011121314151617";
    const std::string kek256 = kek128 + "101112131415161718191A1B1C1D1E1F";
    const std::string data128 = "00112233445566778899AABBCCDDEEFF";
    const std::string data192 = data128 + "0001020304050607";
    const std::string data256 = data128 + "000102030405060708090A0B0C0D0E0F";
    const struct {
        const char* section;
        std::string kek, data, wrapped;
    } vectors[] = {
        {"4.1", kek128, data128, "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"},
        {"4.2", kek192, data128, "96778B25AE6CA435F92B5B97C050AED2468AB8A17AD84E5D"},
        {"4.3", kek256, data128, "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
        {"4.4", kek192, data192,
         "031D33264E15D33268F24EC260743EDCE1C6C7DDEE725A936BA814915C6762D2"},
        {"4.5", kek256, data192,
         "A8F9BC1612C68B3FF6E6F4FBE30E71E4769C8B80A32CB8958CD5D17D6B254DA1"},
        {"4.6", kek256, data256,
         "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
    };
    for (const auto& v : vectors) {
        const Bytes kek = tarvo::test::BytesFromHex(v.kek),
                    data = tarvo::test::BytesFromHex(v.data),
                    expected = tarvo::test::BytesFromHex(v.wrapped);
        dsoAESWrap wrapper;
        ASSERT_TRUE(wrapper.SetEncryptKey(kek.data(), static_cast<unsigned>(kek.size())))
            << v.section;
        // The output buffer is the data length plus 8. For 16 bytes of data that gives 24 bytes,
        // the 48 hex digits of vectors 4.1 to 4.3.
        Bytes wrapped(data.size() + 8);
        ASSERT_TRUE(
            wrapper.Encrypt(wrapped.data(), data.data(), static_cast<unsigned>(data.size())))
            << v.section;
        EXPECT_EQ(wrapped, expected) << v.section;

        // The key length may also be given in bits.
        dsoAESWrap unwrapper;
        ASSERT_TRUE(unwrapper.SetDecryptKey(kek.data(), static_cast<unsigned>(kek.size() * 8)))
            << v.section;
        Bytes unwrapped(data.size());
        // Decrypt takes the plaintext length rather than the wrapped length; the wrapped input
        // must be that length plus 8 bytes.
        ASSERT_TRUE(unwrapper.Decrypt(unwrapped.data(), static_cast<unsigned>(data.size()),
                                      expected.data()))
            << v.section;
        EXPECT_EQ(unwrapped, data) << v.section;
    }
}

TEST(KeyWrap, AgreesWithOpenSSLsKeyWrapAndRoundTrips) {
    // The loops cover 3 KEK sizes times 6 data sizes, 18 combinations in all, each with a fresh
    // random key and fresh data. Every data size is a multiple of 8; 256 bytes makes 32
    // semiblocks.
    for (std::size_t kekSize : {16u, 24u, 32u}) {
        for (std::size_t dataSize : {16u, 24u, 32u, 40u, 64u, 256u}) {
            const Bytes kek = Random(kekSize), data = Random(dataSize);
            dsoAESWrap wrapper;
            ASSERT_TRUE(wrapper.SetEncryptKey(kek.data(), static_cast<unsigned>(kekSize)));
            Bytes wrapped(dataSize + 8);
            ASSERT_TRUE(
                wrapper.Encrypt(wrapped.data(), data.data(), static_cast<unsigned>(dataSize)));
            // EvpWrap passes no IV, so OpenSSL uses its default initial value. Equality here shows
            // that Encrypt without an IV argument uses that same value.
            EXPECT_EQ(wrapped, EvpWrap(kek, data)) << kekSize << "/" << dataSize;

            dsoAESWrap unwrapper;
            ASSERT_TRUE(unwrapper.SetDecryptKey(kek.data(), static_cast<unsigned>(kekSize)));
            Bytes unwrapped(dataSize);
            ASSERT_TRUE(unwrapper.Decrypt(unwrapped.data(), static_cast<unsigned>(dataSize),
                                          wrapped.data()));
            EXPECT_EQ(unwrapped, data);
        }
    }
}

TEST(KeyWrap, DataLengthMustBeWholeSemiblocks) {
    const Bytes kek = Random(32);
    const Bytes data = Random(24);
    dsoAESWrap wrapper;
    ASSERT_TRUE(wrapper.SetEncryptKey(kek.data(), 32));
    // 0, 4, 12 and 17 are all refused, 0 included. The 0x5A fill must survive each refusal, so
    // nothing is written on failure.
    for (unsigned length : {0u, 4u, 12u, 17u}) {
        Bytes out(40, 0x5A);
        EXPECT_FALSE(wrapper.Encrypt(out.data(), data.data(), length)) << length;
        EXPECT_EQ(out, Bytes(40, 0x5A)) << length;
    }
    // A single semiblock is accepted and gives 16 bytes that unwrap again.
    Bytes out(16);
    // One semiblock of data plus the check block gives 16 bytes of output.
    ASSERT_TRUE(wrapper.Encrypt(out.data(), data.data(), 8));
    dsoAESWrap unwrapper;
    ASSERT_TRUE(unwrapper.SetDecryptKey(kek.data(), 32));
    Bytes back(8);
    ASSERT_TRUE(unwrapper.Decrypt(back.data(), 8, out.data()));
    EXPECT_EQ(back, Bytes(data.begin(), data.begin() + 8));
    // A valid wrapped block is still refused when the length passed is 12, which is not a multiple
    // of 8.
    EXPECT_FALSE(unwrapper.Decrypt(back.data(), 12, out.data()));
}

TEST(KeyWrap, UnwrapReleasesNothingWhenTheCheckValueDiffers) {
    const Bytes kek = Random(16), data = Random(32);
    // An explicit 8-byte initial value is used here. Unwrapping must be given the same value for
    // the integrity check to pass.
    const Bytes iv = tarvo::test::BytesFromHex("0102030405060708");
    dsoAESWrap wrapper;
    ASSERT_TRUE(wrapper.SetEncryptKey(kek.data(), 16));
    Bytes wrapped(40);
    ASSERT_TRUE(wrapper.Encrypt(wrapped.data(), data.data(), 32, iv.data()));

    dsoAESWrap unwrapper;
    ASSERT_TRUE(unwrapper.SetDecryptKey(kek.data(), 16));
    Bytes out(32, 0x5A);
    // Wrong check value: the default one.
    EXPECT_FALSE(unwrapper.Decrypt(out.data(), 32, wrapped.data()));
    EXPECT_EQ(out, Bytes(32, 0x5A));
    // Damaged wrapped key.
    Bytes damaged = wrapped;
    // Flipping one bit of byte 20 in the 40-byte wrap changes what unwrapping recovers. The check
    // then fails even with the right IV, and the output stays untouched.
    damaged[20] ^= 0x01;
    EXPECT_FALSE(unwrapper.Decrypt(out.data(), 32, damaged.data(), iv.data()));
    EXPECT_EQ(out, Bytes(32, 0x5A));
    // The right one.
    ASSERT_TRUE(unwrapper.Decrypt(out.data(), 32, wrapped.data(), iv.data()));
    EXPECT_EQ(out, data);
}

TEST(KeyWrap, RefusesBadKeysAndKeysOfTheWrongDirection) {
    const Bytes kek = Random(32), data = Random(16);
    dsoAESWrap wrapper;
    // None of these lengths is a byte length (16, 24, 32) or a bit length (128, 192, 256) that the
    // tests above accept.
    for (unsigned length : {0u, 8u, 20u, 33u, 64u}) {
        EXPECT_FALSE(wrapper.SetEncryptKey(kek.data(), length)) << length;
    }
    EXPECT_FALSE(wrapper.SetEncryptKey(nullptr, 32));
    Bytes out(24, 0x5A);
    EXPECT_FALSE(wrapper.Encrypt(out.data(), data.data(), 16));  // no key yet
    // Even a successfully set decrypt key does not allow Encrypt; the 0x5A fill stays unchanged.
    ASSERT_TRUE(wrapper.SetDecryptKey(kek.data(), 32));
    EXPECT_FALSE(wrapper.Encrypt(out.data(), data.data(), 16));  // an unwrapping key
    EXPECT_EQ(out, Bytes(24, 0x5A));
}

}  // namespace

/*
 * Checks the MD4 digest and single-block DES encryption against fixed hex answers. Md4Hex and
 * DesHex turn a case's input into a call and hex-encode the result, so every expectation is
 * compared as lowercase hex. Beyond the fixed vectors, the tests cover message lengths around
 * MD4's padding, binary and null input, and two DES properties checked over random keys and
 * blocks. They also check that DES output may overwrite its input.
 */
#include "net/ntlm_crypto.h"
#include "tests/support/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

// Hashes all bytes of data, including NULs, because the length comes from size() and not from a
// terminator.
std::string Md4Hex(const std::string& data) {
    unsigned char digest[DS_MD4_DIGEST_LENGTH];
    dsMD4(data.data(), data.size(), digest);
    return tarvo::test::ToHex(digest, sizeof(digest));
}

// Both hex strings must decode to a full 8-byte block, because the encryption reads that many
// bytes from each.
std::string DesHex(const std::string& keyHex, const std::string& plainHex) {
    const std::string key = tarvo::test::FromHex(keyHex);
    const std::string plain = tarvo::test::FromHex(plainHex);
    unsigned char out[DS_DES_BLOCK_LENGTH];
    dsDESEncryptBlock(reinterpret_cast<const unsigned char*>(key.data()),
                      reinterpret_cast<const unsigned char*>(plain.data()), out);
    return tarvo::test::ToHex(out, sizeof(out));
}

TEST(Md4, Rfc1320TestSuite) {
    const struct {
        const char* in;
        const char* digest;
    } cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "043f8582f241db351ce627e153e7f0e4"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
         "0",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    // The input is printed in quotes on failure so that the empty string stays visible.
    for (const auto& c : cases) {
        EXPECT_EQ(Md4Hex(c.in), c.digest) << '"' << c.in << '"';
    }
}

// Lengths around the padding boundaries: 55 bytes still fit the length in the
// same block, 56 need a second one, 64 and 120 fill whole blocks.
TEST(Md4, PaddingBoundaries) {
    const struct {
        size_t n;
        const char* digest;
    } cases[] = {
        {55, "c889c81dd86c4d2e025778944ea02881"},  {56, "d5f9a9e9257077a5f08b0b92f348b0ad"},
        {63, "7ea3da77432d44c323671097d1348fc8"},  {64, "52f5076fabd22680234a3fa9f9dc5732"},
        {65, "330e377bf231f3cacfecc2c182fe7e5b"},  {119, "e65dd227ccef97fa1d34d70189120f76"},
        {120, "b03ddbd470b47c013e0c7ab2ddd763db"},
    };
    // Each input is n copies of 'a'. Cases 63, 65 and 119 sit one byte either side of the
    // block-filling lengths 64 and 120.
    for (const auto& c : cases) {
        EXPECT_EQ(Md4Hex(std::string(c.n, 'a')), c.digest) << c.n << " x 'a'";
    }
}

TEST(Md4, BinaryInputAndNullWithZeroLength) {
    // NUL bytes and bytes above 0x7f are data like any other.
    EXPECT_EQ(Md4Hex(std::string("P\0a\0s\0s\0w\0o\0r\0d\0", 16)),
              "a4f49c406510bdcab6824ee7c30fd852");
    // A byte above 0x7f followed by a NUL checks that bytes are hashed as unsigned values and that
    // input does not stop at a NUL.
    EXPECT_EQ(Md4Hex(std::string("\xe9\0", 2)), "e77286d072c7858e9110cc3a011d2ac8");
    unsigned char digest[DS_MD4_DIGEST_LENGTH];
    // A null pointer with length 0 must give the same digest as the empty string in the table
    // above.
    dsMD4(nullptr, 0, digest);
    EXPECT_EQ(tarvo::test::ToHex(digest, sizeof(digest)), "31d6cfe0d16ae931b73c59d7e0c089c0");
}

TEST(Des, KnownAnswers) {
    const struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        // "Now is the time for all " in ECB mode, block by block.
        {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
        {"0123456789abcdef", "68652074696d6520", "6a271787ab8883f9"},
        {"0123456789abcdef", "666f7220616c6c20", "893d51ec4b563b53"},
        // The worked textbook example and an all-zero result.
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0e329232ea6d0d73", "8787878787878787", "0000000000000000"},
        // Variable plaintext, variable key and permutation tests.
        {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
        {"0101010101010101", "95f8a5e5dd31d900", "8000000000000000"},
        {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
        {"1046913489980131", "0000000000000000", "88d55e54f54c97b4"},
        // Substitution-table tests, chosen to exercise the S-boxes widely.
        {"7ca110454a1a6e57", "01a1d6d039776742", "690f5b0d9a26939b"},
        {"0131d9619dc1376e", "5cd54ca83def57da", "7a389d10354bd271"},
        {"07a1133e4a0b2686", "0248d43806f67172", "868ebb51cab4599a"},
        {"3849674c2602319e", "51454b582ddf440a", "7178876e01f19b2a"},
        {"04b915ba43feb5b6", "42fd443059577fa2", "af37fb421f8c4095"},
        {"0113b970fd34f2ce", "059b5e0851cf143a", "86a560f10ec6d85b"},
        {"0170f175468fb5e6", "0756d8e0774761d2", "0cd3da020021dc09"},
        {"43297fad38e373fe", "762514b829bf486a", "ea676b2cb7db2b7a"},
        {"07a7137045da2a16", "3bdd119049372802", "dfd64a815caf1a0f"},
        {"04689104c2fd3b2f", "26955f6835af609a", "5c513c9c4886c088"},
        {"37d06bb516cb7546", "164d5e404f275232", "0a2aeeae3ff4ab77"},
        {"1f08260d1ac2465e", "6b056e18759f5cca", "ef1bf03e5dfa575a"},
        {"584023641aba6176", "004bd6ef09176062", "88bf0db6d70dee56"},
        {"025816164629b007", "480d39006ee762f2", "a1f9915541020b56"},
        {"49793ebc79b3258f", "437540c8698f3cfa", "6fbf1cafcffd0556"},
        {"4fb05e1515ab73a7", "072d43a077075292", "2f22e49bab7ca1ac"},
        {"49e95d6d4ca229bf", "02fe55778117f12a", "5a6b612cc26cce4a"},
        {"018310dc409b26d6", "1d9d5c5018f728c2", "5f4c038ed12b2e41"},
        {"1c587f1c13924fef", "305532286d6f295a", "63fac0d034d9f793"},
        // A weak key: encryption of all ones.
        {"fefefefefefefefe", "ffffffffffffffff", "7359b2163e4edc58"},
    };
    // The key and plaintext are printed on failure, because several rows share a key.
    for (const auto& c : cases) {
        EXPECT_EQ(DesHex(c.key, c.plain), c.cipher) << "key " << c.key << " plain " << c.plain;
    }
}

// Two properties of DES that catch table and bit-order slips the fixed vectors
// could miss: parity bits never matter, and complementing key and plaintext
// complements the ciphertext.
TEST(Des, ParityIgnoredAndComplementation) {
    // A fixed seed makes the 200 random keys and blocks the same on every run, so a failure can be
    // reproduced.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 200; ++round) {
        unsigned char key[8], plain[8], out[8];
        for (int i = 0; i < 8; ++i) {
            key[i] = static_cast<unsigned char>(rng());
            plain[i] = static_cast<unsigned char>(rng());
        }
        dsDESEncryptBlock(key, plain, out);

        unsigned char flipped[8], outFlipped[8];
        for (int i = 0; i < 8; ++i) {
            // XOR with 1 flips the lowest bit of each key byte, which is the DES parity bit, so
            // the output must not change.
            flipped[i] = static_cast<unsigned char>(key[i] ^ 1u);
        }
        dsDESEncryptBlock(flipped, plain, outFlipped);
        ASSERT_EQ(tarvo::test::ToHex(out, 8), tarvo::test::ToHex(outFlipped, 8))
            << "parity bits changed the result";

        unsigned char notKey[8], notPlain[8], outNot[8];
        for (int i = 0; i < 8; ++i) {
            notKey[i] = static_cast<unsigned char>(~key[i]);
            notPlain[i] = static_cast<unsigned char>(~plain[i]);
        }
        // Complementing both the key and the plaintext must give the complement of the first
        // output, checked byte by byte.
        dsDESEncryptBlock(notKey, notPlain, outNot);
        for (int i = 0; i < 8; ++i) {
            ASSERT_EQ(outNot[i], static_cast<unsigned char>(~out[i])) << "byte " << i;
        }
    }
}

TEST(Des, EncryptsInPlace) {
    const std::string key = tarvo::test::FromHex("0123456789abcdef");
    unsigned char block[8] = {'N', 'o', 'w', ' ', 'i', 's', ' ', 't'};
    // The same buffer is passed as input and output. The result must equal the first known answer
    // for this key and plaintext.
    dsDESEncryptBlock(reinterpret_cast<const unsigned char*>(key.data()), block, block);
    EXPECT_EQ(tarvo::test::ToHex(block, 8), "3fa40e8a984d4815");
}

}  // namespace

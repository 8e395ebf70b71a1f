/*
 * Two legacy primitives in portable code: an MD4 digest and single-block DES encryption. dsMD4
 * feeds the caller's data to Md4State::block in whole 64-byte blocks, pads the rest into one or
 * two final blocks, then stores the four state words little-endian. dsDESEncryptBlock derives each
 * round's subkey as it goes, from the key through kPC1, per-round rotations and kPC2, then runs
 * sixteen Feistel rounds between the kIP and kFP permutations. Permute is the bit-selection helper
 * both DES stages share. Nothing persists between calls.
 */
#include "net/ntlm_crypto.h"

#include <cstdint>
#include <cstring>

namespace {

// ---------------------------------------------------------------- MD4 ----

constexpr uint32_t Rotl(uint32_t x, int s) {
    // Every shift passed here lies between 3 and 19, so neither side shifts by 32, which would be
    // undefined for a 32-bit value.
    return (x << s) | (x >> (32 - s));
}

// Bitwise choice: where x has a bit set the result takes y's bit, elsewhere z's.
constexpr uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) | (~x & z);
}
// Bitwise majority: a bit is set when at least two of x, y and z have it.
constexpr uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) | (x & z) | (y & z);
}
constexpr uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}

// The chaining state carried from block to block, starting from the standard's four initial words.
struct Md4State {
    uint32_t a = 0x67452301u, b = 0xefcdab89u, c = 0x98badcfeu, d = 0x10325476u;

    // p must point at 64 readable bytes.
    void block(const unsigned char* p) {
        uint32_t x[16];
        // Words are loaded little-endian: bytes 01 02 03 04 give 0x04030201.
        for (int i = 0; i < 16; ++i) {
            x[i] = static_cast<uint32_t>(p[4 * i]) | (static_cast<uint32_t>(p[4 * i + 1]) << 8) |
                   (static_cast<uint32_t>(p[4 * i + 2]) << 16) |
                   (static_cast<uint32_t>(p[4 * i + 3]) << 24);
        }
        // Working copies; the values from before the block are added back at the end.
        uint32_t aa = a, bb = b, cc = c, dd = d;

        // Each round runs the same step over the words in its own order, with
        // its own shift pattern; the step rotates the roles of a, b, c, d.
        static constexpr int kShift1[4] = {3, 7, 11, 19};
        // Sixteen steps is a multiple of four, so after each round aa..dd hold their own roles
        // again and the next round starts aligned.
        for (int i = 0; i < 16; ++i) {
            const uint32_t t = Rotl(aa + F(bb, cc, dd) + x[i], kShift1[i % 4]);
            aa = dd;
            dd = cc;
            cc = bb;
            bb = t;
        }
        // Reads the words column by column: step 4 uses x[1] and step 5 uses x[5].
        static constexpr int kOrder2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
        static constexpr int kShift2[4] = {3, 5, 9, 13};
        for (int i = 0; i < 16; ++i) {
            const uint32_t t =
                Rotl(aa + G(bb, cc, dd) + x[kOrder2[i]] + 0x5a827999u, kShift2[i % 4]);
            aa = dd;
            dd = cc;
            cc = bb;
            bb = t;
        }
        // Word order with the two index bits pairs reversed: step 1 (0001) uses x[8] (1000).
        static constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
        static constexpr int kShift3[4] = {3, 9, 11, 15};
        for (int i = 0; i < 16; ++i) {
            const uint32_t t =
                Rotl(aa + H(bb, cc, dd) + x[kOrder3[i]] + 0x6ed9eba1u, kShift3[i % 4]);
            aa = dd;
            dd = cc;
            cc = bb;
            bb = t;
        }
        // Unsigned arithmetic wraps, so these sums are taken modulo 2^32.
        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
};

// Inverse of the little-endian load in block.
void PutLe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// ---------------------------------------------------------------- DES ----
// Tables number bits from 1 at the most significant end, as the standard does.

constexpr unsigned char kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                   62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                   57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                   61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// Final permutation, the inverse of kIP: kIP sends output bit 1 to input bit 58, and kFP sends
// output bit 58 to input bit 1.
constexpr unsigned char kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                                   38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                                   36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                                   34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

// Expansion used by Feistel to widen the 32-bit half to 48 bits so it can be combined with a
// subkey.
constexpr unsigned char kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                                  12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                                  22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

// Applied to the 32 bits the S-boxes produce.
constexpr unsigned char kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                  2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// Selects 56 of the key's 64 bits; the parity bits are never chosen.
constexpr unsigned char kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// Selects each round's 48-bit subkey from the 56-bit C and D pair.
constexpr unsigned char kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The shifts add up to 28, so C and D are back at their starting rotation after the sixteenth
// round.
constexpr unsigned char kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Eight boxes, each stored as 4 rows of 16 and indexed as row * 16 + col in Feistel.
constexpr unsigned char kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// Output bit i (from the most significant end) is input bit table[i] of an
// inBits-wide value.
uint64_t Permute(uint64_t in, int inBits, const unsigned char* table, int outBits) {
    // Table entries must lie between 1 and inBits. With inBits 64, an entry of 58 reads bit 6
    // counted from the least significant end.
    uint64_t out = 0;
    for (int i = 0; i < outBits; ++i) {
        out = (out << 1) | ((in >> (inBits - table[i])) & 1u);
    }
    return out;
}

// The half is expanded to 48 bits and combined with the subkey; eight S-box lookups give back 32
// bits, which kP then reorders.
uint32_t Feistel(uint32_t r, uint64_t subkey) {
    const uint64_t e = Permute(r, 32, kE, 48) ^ subkey;
    uint32_t s = 0;
    for (int j = 0; j < 8; ++j) {
        // Groups are taken from the top down: j = 0 uses bits 47..42 and j = 7 uses bits 5..0.
        const unsigned six = static_cast<unsigned>(e >> (42 - 6 * j)) & 0x3fu;
        // The outer two bits choose the row and the middle four the column. For six = 0x21
        // (100001) that is row 3, column 0.
        const unsigned row = ((six & 0x20u) >> 4) | (six & 1u);
        const unsigned col = (six >> 1) & 0xfu;
        // Each box adds four bits, so the first box ends up in the highest nibble.
        s = (s << 4) | kS[j][row * 16 + col];
    }
    return static_cast<uint32_t>(Permute(s, 32, kP, 32));
}

// Big-endian, so byte 0's top bit becomes table bit 1.
uint64_t LoadBe64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

}  // namespace

// Whole blocks are hashed straight from the caller's memory; only the final part is copied.
void dsMD4(const void* data, std::size_t len, unsigned char digest[DS_MD4_DIGEST_LENGTH]) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    Md4State st;
    std::size_t left = len;
    while (left >= 64) {
        st.block(p);
        p += 64;
        left -= 64;
    }
    // Last block(s): the rest, a 1 bit, zeros, and the bit length (modulo
    // 2^64) in the final 8 bytes.
    unsigned char tail[128] = {};
    // The guard keeps memcpy from being called with a null source when len is 0.
    if (left > 0) {
        std::memcpy(tail, p, left);
    }
    // left is below 64, so this byte and everything up to index 127 lie within tail.
    tail[left] = 0x80;
    // The 8-byte length needs bytes 56..63 free. If left is 55, the marker goes at 55 and one
    // block is enough; if left is 56, a second block is needed and the length sits at 120..127.
    const std::size_t tailLen = left < 56 ? 64 : 128;
    // The unsigned multiplication keeps the bit count modulo 2^64.
    const uint64_t bits = static_cast<uint64_t>(len) * 8u;
    for (int i = 0; i < 8; ++i) {
        tail[tailLen - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    }
    st.block(tail);
    if (tailLen == 128) {
        st.block(tail + 64);
    }
    // The digest is a, b, c, d in that order, each stored little-endian.
    PutLe32(digest, st.a);
    PutLe32(digest + 4, st.b);
    PutLe32(digest + 8, st.c);
    PutLe32(digest + 12, st.d);
}

// The key schedule is rebuilt on every call; nothing is cached between blocks.
void dsDESEncryptBlock(const unsigned char key[DS_DES_BLOCK_LENGTH],
                       const unsigned char in[DS_DES_BLOCK_LENGTH],
                       unsigned char out[DS_DES_BLOCK_LENGTH]) {
    // C takes the upper 28 bits of the 56 and D the lower 28.
    const uint64_t cd = Permute(LoadBe64(key), 64, kPC1, 56);
    uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0fffffffu;
    uint32_t d = static_cast<uint32_t>(cd) & 0x0fffffffu;

    // Both inputs are fully read before out is written, so in and out may be the same buffer.
    const uint64_t b = Permute(LoadBe64(in), 64, kIP, 64);
    uint32_t l = static_cast<uint32_t>(b >> 32);
    uint32_t r = static_cast<uint32_t>(b);
    for (int round = 0; round < 16; ++round) {
        const int s = kShifts[round];
        // Rotates each 28-bit half left; the mask drops the bits that were shifted above bit 27.
        c = ((c << s) | (c >> (28 - s))) & 0x0fffffffu;
        d = ((d << s) | (d >> (28 - s))) & 0x0fffffffu;
        const uint64_t subkey = Permute((static_cast<uint64_t>(c) << 28) | d, 56, kPC2, 48);
        // The new right half is the old left half mixed with the round function of the old right
        // half.
        const uint32_t next = l ^ Feistel(r, subkey);
        l = r;
        r = next;
    }
    // The halves are not swapped back after the last round.
    const uint64_t result = Permute((static_cast<uint64_t>(r) << 32) | l, 64, kFP, 64);
    // Output is written most significant byte first, matching LoadBe64.
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<unsigned char>(result >> (56 - 8 * i));
    }
}

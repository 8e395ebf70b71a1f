/*
 * Base64 encoding and decoding with the 64-character alphabet below and "=" padding, each in two
 * forms. One form writes into a caller's buffer and returns 0 or -1. The other allocates from a
 * DSUtilMemPool and returns text that is never null. Both directions use tables computed at
 * compile time, and the pool forms call the size functions before they allocate.
 */
#include "foundation/base64.h"

#include <climits>
#include <cstring>

#include "foundation/dsassert.h"
#include "foundation/dslog.h"
#include "foundation/mempool.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 255 is above every alphabet index 0..63, so one compare on the or of four values finds any bad
// character.
constexpr unsigned char kBad = 255;

struct DecodeTable {
    unsigned char value[256];
    // Every byte outside the alphabet, '=' included, maps to kBad; padding is told apart later by
    // comparing the raw character.
    constexpr DecodeTable() : value() {
        for (int i = 0; i < 256; ++i) {
            value[i] = kBad;
        }
        for (int i = 0; i < 64; ++i) {
            value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
        }
    }
};
constexpr DecodeTable kDecode;

// Every 12-bit value as its two alphabet characters: a group of three bytes is
// two look-ups and two 2-byte stores instead of four of each. 8 KiB, which
// stays in the first-level cache while a large input streams past.
struct EncodeTable {
    char pair[4096][2];
    constexpr EncodeTable() : pair() {
        for (int i = 0; i < 4096; ++i) {
            pair[i][0] = kAlphabet[i >> 6];
            pair[i][1] = kAlphabet[i & 63];
        }
    }
};
constexpr EncodeTable kEncode;

// One group of three bytes as four characters.
inline void EncodeGroup(const unsigned char* in, char* out) {
    // Example: "Man" is 0x4D616E. Its top 12 bits, 1238, give "TW" and its low 12 bits, 366, give
    // "Fu", so the output is "TWFu".
    const unsigned v = (unsigned{in[0]} << 16) | (unsigned{in[1]} << 8) | in[2];
    std::memcpy(out, kEncode.pair[v >> 12], 2);
    std::memcpy(out + 2, kEncode.pair[v & 0xfff], 2);
}

// Returned by the pool forms when the pool is exhausted, so that callers that
// only look at the text never meet a null pointer.
char g_emptyText[1] = {0};

}  // namespace

int DSUtilEncode64Size(int n) {
    if (n < 0) {
        return -1;
    }
    // Example: 4 bytes need (4 + 2) / 3 * 4 = 8 characters plus the terminator, so 9. The sum is
    // done in long long so that n near INT_MAX cannot overflow.
    const long long size = (static_cast<long long>(n) + 2) / 3 * 4 + 1;
    return size > INT_MAX ? -1 : static_cast<int>(size);
}

int DSUtilEncode64(const char* data, int n, char* out, int outSize) {
    const int size = DSUtilEncode64Size(n);
    // Null data is accepted only for zero bytes, which encode to an empty string.
    if (size < 0 || out == nullptr || outSize < size || (data == nullptr && n > 0)) {
        return -1;
    }
    const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
    char* o = out;
    int i = 0;
    // Four groups per round give the processor independent look-ups to overlap.
    for (; i + 12 <= n; i += 12, o += 16) {
        EncodeGroup(in + i, o);
        EncodeGroup(in + i + 3, o + 4);
        EncodeGroup(in + i + 6, o + 8);
        EncodeGroup(in + i + 9, o + 12);
    }
    for (; i + 3 <= n; i += 3, o += 4) {
        EncodeGroup(in + i, o);
    }
    // Example: the single byte 0x4D gives indices 19 and 16, so "TQ=="; the unused low bits of the
    // second character are zero.
    if (n - i == 1) {
        const unsigned b0 = in[i];
        *o++ = kAlphabet[b0 >> 2];
        *o++ = kAlphabet[(b0 & 3) << 4];
        *o++ = '=';
        *o++ = '=';
    } else if (n - i == 2) {
        const unsigned b0 = in[i], b1 = in[i + 1];
        *o++ = kAlphabet[b0 >> 2];
        *o++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        *o++ = kAlphabet[(b1 & 15) << 2];
        *o++ = '=';
    }
    *o = '\0';
    return 0;
}

char* DSUtilEncode64(DSUtilMemPool* pool, const char* data, int n) {
    if (n == -1) {
        // -1 means a terminated string; null data then counts as zero bytes.
        n = data == nullptr ? 0 : static_cast<int>(std::strlen(data));
    }
    const int size = DSUtilEncode64Size(n);
    if (size < 0 || pool == nullptr) {
        DSLOG(DSLOG_ERROR, "base64", "Cannot encode %d bytes", n);
        return g_emptyText;
    }
    DS_ASSERT(size > 0, "size > 0", "base64");
    char* out = static_cast<char*>(pool->allocate(size));
    if (out == nullptr) {
        DSLOG(DSLOG_ERROR, "base64", "Out of pool memory encoding %d bytes", n);
        return g_emptyText;
    }
    if (DSUtilEncode64(data, n, out, size) != 0) {
        out[0] = '\0';
    }
    return out;
}

int DSUtilDecode64Size(int n) {
    if (n < 0) {
        return -1;
    }
    // This is an upper bound that padding lowers: "TQ==" needs room for 3 bytes but yields 1.
    return static_cast<int>((static_cast<long long>(n) + 3) / 4 * 3);
}

int DSUtilDecode64(const char* text, int n, char* out, int outSize, int* outLen) {
    // Only whole quartets are accepted, so unpadded text whose length is not a multiple of 4 is
    // rejected before any output.
    if (n < 0 || n % 4 != 0 || outSize < DSUtilDecode64Size(n) || (n > 0 && text == nullptr) ||
        (n > 0 && out == nullptr)) {
        return -1;
    }
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    bool bad = false;
    int written = 0;
    for (int i = 0; i < n; i += 4) {
        const unsigned char v0 = kDecode.value[in[i]];
        const unsigned char v1 = kDecode.value[in[i + 1]];
        const unsigned char v2 = kDecode.value[in[i + 2]];
        const unsigned char v3 = kDecode.value[in[i + 3]];
        // Because kBad is 255, the or of the four values is below 64 only when all four are real
        // alphabet indices.
        if ((v0 | v1 | v2 | v3) < 64) {
            // Four alphabet characters (so no padding): the common case.
            out[written] = static_cast<char>((v0 << 2) | (v1 >> 4));
            out[written + 1] = static_cast<char>((v1 << 4) | (v2 >> 2));
            out[written + 2] = static_cast<char>((v2 << 6) | v3);
            written += 3;
            continue;
        }
        // "=" counts as padding only in the last two places of a quartet; in the
        // first two it is an ordinary bad character.
        const bool pad2 = in[i + 2] == '=';
        const bool pad3 = in[i + 3] == '=';
        // When the third character is '=', the fourth is not examined. A bad character only sets
        // the flag; the bytes of the quartet are still written.
        bad = bad || v0 == kBad || v1 == kBad || (v2 == kBad && !pad2) ||
              (v3 == kBad && !pad2 && !pad3);
        out[written++] = static_cast<char>((v0 << 2) | (v1 >> 4));
        if (pad2) {
            // Padding ends decoding, so quartets after the first padded one are never read.
            break;
        }
        out[written++] = static_cast<char>((v1 << 4) | (v2 >> 2));
        if (pad3) {
            break;
        }
        out[written++] = static_cast<char>((v2 << 6) | v3);
    }
    if (outLen != nullptr) {
        *outLen = written;
    }
    // On -1, outLen still reports every byte written, including the bytes from quartets with bad
    // characters.
    return bad ? -1 : 0;
}

char* DSUtilDecode64(DSUtilMemPool* pool, const char* text, int n, int* outLen) {
    if (n == -1) {
        n = text == nullptr ? 0 : static_cast<int>(std::strlen(text));
    }
    if (outLen != nullptr) {
        *outLen = 0;
    }
    // One byte beyond the decoded size holds the terminator, so zero characters need just that
    // byte.
    const int size = n < 0 ? -1 : DSUtilDecode64Size(n) + 1;
    if (size <= 0 || pool == nullptr) {
        DSLOG(DSLOG_ERROR, "base64", "Cannot decode %d characters", n);
        return g_emptyText;
    }
    char* out = static_cast<char*>(pool->allocate(size));
    if (out == nullptr) {
        DSLOG(DSLOG_ERROR, "base64", "Out of pool memory decoding %d characters", n);
        return g_emptyText;
    }
    int len = 0;
    if (DSUtilDecode64(text, n, out, size, &len) != 0) {
        // On a decode error the buffer comes back as an empty string, with outLen still at the 0
        // set above.
        out[0] = '\0';
        return out;
    }
    DS_ASSERT(len < size, "len < size", "base64");
    out[len] = '\0';
    if (outLen != nullptr) {
        *outLen = len;
    }
    return out;
}

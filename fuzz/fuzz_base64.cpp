// Property fuzzer for the Base64 codec.
//
// The input is used twice: as raw bytes to encode (the round trip must give
// them back) and as text to decode (the result must match a deliberately naive
// reference decoder, and no buffer may be written past its size). Buffers are
// heap blocks of exactly the permitted size, so AddressSanitizer sees any byte
// written beyond it. The pool forms must agree with the buffer forms.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base64.h"
#include "foundation/mempool.h"
#include "fuzz/fuzz_check.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One character's value, 255 for anything outside the alphabet (NUL included).
int Value(char c) {
    if (c == '\0') {
        return 255;
    }
    const char* p = std::strchr(kAlphabet, c);
    return p == nullptr ? 255 : static_cast<int>(p - kAlphabet);
}

struct Reference {
    int result;
    std::string bytes;
};

// Decoder written from the rules alone: quartets in order, "=" in the third
// place yields one byte and stops, in the fourth two bytes and stops; any
// other character outside the alphabet fails the call but decoding goes on.
Reference ReferenceDecode(const std::string& text) {
    Reference ref{0, {}};
    for (size_t i = 0; i + 4 <= text.size(); i += 4) {
        int v[4];
        for (int k = 0; k < 4; ++k) {
            v[k] = Value(text[i + k]);
        }
        const bool pad2 = text[i + 2] == '=';
        const bool pad3 = text[i + 3] == '=';
        int used = pad2 ? 2 : (pad3 ? 3 : 4);
        for (int k = 0; k < used; ++k) {
            if (v[k] == 255) {
                ref.result = -1;
            }
        }
        const uint32_t bits =
            (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1] & 0xff) << 12) |
            (static_cast<uint32_t>(v[2] & 0xff) << 6) | static_cast<uint32_t>(v[3] & 0xff);
        // Bad characters (255) spill into neighbouring bytes; mirror the
        // decoder's byte formulas for them instead of the 24-bit shortcut.
        const unsigned char b0 = static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4));
        const unsigned char b1 = static_cast<unsigned char>((v[1] << 4) | (v[2] >> 2));
        const unsigned char b2 = static_cast<unsigned char>((v[2] << 6) | v[3]);
        if (v[0] < 64 && v[1] < 64 && v[2] < 64 && v[3] < 64) {
            CHECK(b0 == ((bits >> 16) & 0xff) && b1 == ((bits >> 8) & 0xff) && b2 == (bits & 0xff));
        }
        ref.bytes.push_back(static_cast<char>(b0));
        if (pad2) {
            break;
        }
        ref.bytes.push_back(static_cast<char>(b1));
        if (pad3) {
            break;
        }
        ref.bytes.push_back(static_cast<char>(b2));
    }
    return ref;
}

struct PoolDeleter {
    void operator()(DSUtilMemPool* p) const { delete p; }
};

void CheckRoundTrip(const char* data, int n, DSUtilMemPool* pool) {
    const int encSize = DSUtilEncode64Size(n);
    CHECK(encSize == (n + 2) / 3 * 4 + 1);
    std::unique_ptr<char[]> enc(new char[static_cast<size_t>(encSize)]);
    CHECK(DSUtilEncode64(data, n, enc.get(), encSize) == 0);
    CHECK(static_cast<int>(std::strlen(enc.get())) == encSize - 1);
    if (encSize > 1) {
        // One byte short must be refused.
        std::unique_ptr<char[]> small(new char[static_cast<size_t>(encSize - 1)]);
        CHECK(DSUtilEncode64(data, n, small.get(), encSize - 1) == -1);
    }

    const int textLen = encSize - 1;
    const int decSize = DSUtilDecode64Size(textLen);
    std::unique_ptr<char[]> dec(new char[static_cast<size_t>(decSize > 0 ? decSize : 1)]);
    int len = -1;
    CHECK(DSUtilDecode64(enc.get(), textLen, dec.get(), decSize, &len) == 0);
    CHECK(len == n);
    CHECK(std::memcmp(dec.get(), data, static_cast<size_t>(n)) == 0);

    const char* pooled = DSUtilEncode64(pool, data, n);
    CHECK(std::strcmp(pooled, enc.get()) == 0);
}

void CheckDecode(const std::string& text, int outSizeCut, DSUtilMemPool* pool) {
    const int n = static_cast<int>(text.size());
    const int need = DSUtilDecode64Size(n);
    const int outSize = need - outSizeCut < 0 ? 0 : need - outSizeCut;
    std::unique_ptr<char[]> out(new char[static_cast<size_t>(outSize > 0 ? outSize : 1)]);
    // An exact-size copy of the text, so reading past it is caught as well.
    std::unique_ptr<char[]> in(new char[static_cast<size_t>(n > 0 ? n : 1)]);
    std::memcpy(in.get(), text.data(), text.size());
    const int sentinel = -12345;
    int len = sentinel;
    const int r = DSUtilDecode64(in.get(), n, out.get(), outSize, &len);

    if (n % 4 != 0 || outSize < need) {
        CHECK(r == -1);
        CHECK(len == sentinel);  // decoding never ran
    } else {
        const Reference ref = ReferenceDecode(text);
        CHECK(r == ref.result);
        CHECK(len == static_cast<int>(ref.bytes.size()));
        CHECK(len <= outSize);
        CHECK(std::memcmp(out.get(), ref.bytes.data(), ref.bytes.size()) == 0);
        if (r == 0) {
            // A successful decode re-encodes to text that decodes the same.
            std::string again(static_cast<size_t>(DSUtilEncode64Size(len)), '\0');
            CHECK(DSUtilEncode64(out.get(), len, again.data(), static_cast<int>(again.size())) ==
                  0);
            CHECK(ReferenceDecode(again.c_str()).bytes == ref.bytes);
        }
    }

    // The pool form agrees with the buffer form (given enough room).
    int poolLen = sentinel;
    const char* pooled = DSUtilDecode64(pool, in.get(), n, &poolLen);
    CHECK(pooled != nullptr);
    if (n % 4 != 0) {
        CHECK(poolLen == 0 && pooled[0] == '\0');
        return;
    }
    const Reference ref = ReferenceDecode(text);
    if (ref.result == 0) {
        CHECK(poolLen == static_cast<int>(ref.bytes.size()));
        CHECK(std::memcmp(pooled, ref.bytes.data(), ref.bytes.size()) == 0);
        CHECK(pooled[poolLen] == '\0');
    } else {
        CHECK(poolLen == 0 && pooled[0] == '\0');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) {
        return 0;
    }
    std::unique_ptr<DSUtilMemPool, PoolDeleter> pool(new DSUtilMemPool);
    const char* bytes = reinterpret_cast<const char*>(data);
    const int n = static_cast<int>(size);
    CheckRoundTrip(bytes, n, pool.get());

    // The first byte picks how much smaller than needed the output buffer is
    // (0 most of the time), the rest is the text.
    if (size >= 1) {
        const int cut = data[0] < 200 ? 0 : data[0] - 199;
        CheckDecode(std::string(bytes + 1, size - 1), cut, pool.get());
    }
    CheckDecode(std::string(bytes, size), 0, pool.get());
    return 0;
}

/*
 * Exercises the base64 encoder and decoder in both forms: caller buffers and results taken from a
 * DSUtilMemPool. It covers the size calculators, standard vectors, refusal of short buffers and
 * bad lengths, how decoding treats padding and bad characters, random round trips, and an
 * exhausted pool. Buffer-form output goes into Guarded buffers, whose trailing guard bytes expose
 * any write past the stated size. Encode wraps the caller-buffer encoder and also checks the
 * guard, so every test that uses it checks for overruns too.
 */
#include "foundation/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/mempool.h"
#include "tests/foundation/pool_util.h"
#include "tests/support/test_env.h"

namespace {

using tarvo::test::PoolPtr;

// Fill value for the guard bytes. Any byte past the usable size that differs from it shows that
// the code under test wrote out of bounds.
constexpr char kGuard = '\x5A';

// Buffer of exactly `size` usable bytes followed by guard bytes, so a write
// past the size shows up even without a sanitizer.
struct Guarded {
    // Sixteen guard bytes follow the usable region. The whole vector starts filled with kGuard, so
    // the usable bytes also start out equal to the guard.
    explicit Guarded(int size) : size(size), bytes(static_cast<size_t>(size) + 16, kGuard) {}
    char* data() { return bytes.data(); }
    // Scans only from size onward, since the code under test may change the usable bytes freely.
    bool guardsIntact() const {
        for (size_t i = static_cast<size_t>(size); i < bytes.size(); ++i) {
            if (bytes[i] != kGuard) {
                return false;
            }
        }
        return true;
    }
    int size;
    std::vector<char> bytes;
};

// DSUtilEncode64Size counts a terminating NUL, so the result can be read back as a C string.
std::string Encode(const std::string& in) {
    Guarded out(DSUtilEncode64Size(static_cast<int>(in.size())));
    EXPECT_EQ(DSUtilEncode64(in.data(), static_cast<int>(in.size()), out.data(), out.size), 0);
    EXPECT_TRUE(out.guardsIntact());
    return std::string(out.data());
}

TEST(Base64, Sizes) {
    // Encoded size is four characters per started group of three input bytes, plus one for the
    // NUL: 4 bytes make two groups, so 2*4+1 = 9. Decoded size is three bytes per started group of
    // four characters: 1 to 4 give 3, 8 gives 6.
    const struct {
        int n, enc, dec;
    } cases[] = {{0, 1, 0}, {1, 5, 3}, {2, 5, 3}, {3, 5, 3}, {4, 9, 3}, {8, 13, 6}, {12, 17, 9}};
    for (const auto& c : cases) {
        EXPECT_EQ(DSUtilEncode64Size(c.n), c.enc) << c.n;
        EXPECT_EQ(DSUtilDecode64Size(c.n), c.dec) << c.n;
    }
    // Negative lengths, and lengths whose encoded size would not fit an int, give -1 instead of a
    // size.
    EXPECT_EQ(DSUtilEncode64Size(-1), -1);
    EXPECT_EQ(DSUtilEncode64Size(2000000000), -1);  // would overflow an int
}

TEST(Base64, EncodesStandardVectors) {
    // The last two cases cover a zero byte in the input and both non-alphanumeric characters of
    // the alphabet.
    const struct {
        std::string in, out;
    } cases[] = {{"", ""},
                 {"a", "YQ=="},
                 {"ab", "YWI="},
                 {"abc", "YWJj"},
                 {"foobar", "Zm9vYmFy"},
                 {"fooba", "Zm9vYmE="},
                 {std::string("\0\xff\xfe", 3), "AP/+"},
                 {"\xfb\xff", "+/8="}};
    for (const auto& c : cases) {
        EXPECT_EQ(Encode(c.in), c.out) << c.in;
    }
}

TEST(Base64, EncodeRefusesASmallBuffer) {
    // Four usable bytes, pre-filled with a marker. Three input bytes need five, counting the NUL.
    Guarded out(4);
    std::memset(out.data(), 'Q', 4);
    EXPECT_EQ(DSUtilEncode64("abc", 3, out.data(), 4), -1);  // needs 5
    EXPECT_EQ(std::string(out.data(), 4), "QQQQ");           // nothing written
    // A negative input length and a null output buffer are refused whatever size is stated.
    EXPECT_EQ(DSUtilEncode64("abc", -1, out.data(), 4), -1);
    EXPECT_EQ(DSUtilEncode64("abc", 3, nullptr, 100), -1);
}

// Expected decoder outcome: the return code, and the buffer bytes compared up to the reported
// length.
struct DecodeCase {
    const char* text;
    int result;
    std::string bytes;  // what was written
};

TEST(Base64, DecodeStopsAtPaddingAndFlagsBadCharacters) {
    // In the failing cases decoding continues through bad characters and still reports a length.
    // Callers must therefore check the return value, not just the length.
    const DecodeCase cases[] = {
        {"YQ==", 0, "a"},
        {"YWI=", 0, "ab"},
        {"YWJj", 0, "abc"},
        {"Zm9vYmFy", 0, "foobar"},
        {"YQ==YWJj", 0, "a"},  // anything after a padded quartet is ignored
        {"YQ==!!!!", 0, "a"},  // even bad characters there
        {"YQ=A", 0, "a"},      // third "=" ends the quartet by itself
        {"", 0, ""},
        {"Y!==", -1, "o"},  // bad character: fails, still decodes
        {"YW!j", -1, std::string("a\x7f\xe3", 3)},
        {"YWJj!WJj", -1, std::string("abc\xfd\x62\x63", 6)},
        {"=AAA", -1, std::string("\xfc\x00\x00", 3)},  // "=" first is just a bad character
        {"YW\nj", -1, std::string("a\x7f\xe3", 3)},    // no line breaks either
    };
    for (const auto& c : cases) {
        const int n = static_cast<int>(std::strlen(c.text));
        Guarded out(DSUtilDecode64Size(n));
        // The length is clamped to zero before the comparison, so a negative value never reaches
        // the string constructor.
        int len = -99;
        EXPECT_EQ(DSUtilDecode64(c.text, n, out.data(), out.size, &len), c.result) << c.text;
        EXPECT_EQ(std::string(out.data(), static_cast<size_t>(len < 0 ? 0 : len)), c.bytes)
            << c.text;
        EXPECT_TRUE(out.guardsIntact()) << c.text;
    }
}

// Each case breaks one rule that is checked before any decoding. The text length may not be a
// multiple of four, the output may be smaller than the decoded size (4 characters need 3, 8 need
// 6), or the length may be negative.
TEST(Base64, DecodeRefusesBadLengthsWithoutWriting) {
    const struct {
        const char* text;
        int n, outSize;
    } cases[] = {
        {"YQ=", 3, 16}, {"YWJjY", 5, 16}, {"YWJj", 4, 2}, {"YWJjYWJj", 8, 5}, {"YWJj", -4, 16}};
    for (const auto& c : cases) {
        Guarded out(16);
        int len = -99;
        EXPECT_EQ(DSUtilDecode64(c.text, c.n, out.data(), c.outSize, &len), -1) << c.text;
        EXPECT_EQ(len, -99) << "out-length must stay untouched: " << c.text;
        EXPECT_EQ(out.data()[0], kGuard) << c.text;
    }
    // outLen is optional.
    char out[3];
    // An output of exactly the decoded size is enough.
    EXPECT_EQ(DSUtilDecode64("YWJj", 4, out, 3, nullptr), 0);
    EXPECT_EQ(std::string(out, 3), "abc");
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
    // The fixed seed gives the same inputs on every run. Lengths 0 to 300 cover each remainder
    // modulo three many times.
    std::mt19937 rng(1234);
    for (int n = 0; n <= 300; ++n) {
        std::string in(static_cast<size_t>(n), '\0');
        for (auto& ch : in) {
            ch = static_cast<char>(rng());
        }
        const std::string enc = Encode(in);
        // The encoded length plus its NUL must equal the calculated size exactly, not merely fit
        // within it.
        ASSERT_EQ(static_cast<int>(enc.size()) + 1, DSUtilEncode64Size(n));
        Guarded out(DSUtilDecode64Size(static_cast<int>(enc.size())));
        int len = -1;
        ASSERT_EQ(
            DSUtilDecode64(enc.data(), static_cast<int>(enc.size()), out.data(), out.size, &len),
            0);
        ASSERT_EQ(std::string(out.data(), static_cast<size_t>(len)), in) << n;
        ASSERT_TRUE(out.guardsIntact());
    }
}

// Pool forms take their result from the pool. A length of -1 reads the input up to its NUL, so the
// embedded zero in "a\0b" needs the explicit 3.
TEST(Base64, PoolForms) {
    PoolPtr pool(new DSUtilMemPool);
    EXPECT_STREQ(DSUtilEncode64(pool.get(), "abc", -1), "YWJj");
    EXPECT_STREQ(DSUtilEncode64(pool.get(), "a\0b", 3), "YQBi");
    EXPECT_STREQ(DSUtilEncode64(pool.get(), "", -1), "");

    int len = -1;
    const int before = pool->currentFreeCapacity();
    char* dec = DSUtilDecode64(pool.get(), "YWJj", -1, &len);
    EXPECT_EQ(before - pool->currentFreeCapacity(), 8);  // Decode64Size(4) + 1, rounded
    EXPECT_EQ(len, 3);
    EXPECT_EQ(std::memcmp(dec, "abc", 4), 0);  // followed by a 0 byte
    dec = DSUtilDecode64(pool.get(), "YQBi", 4, &len);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(std::memcmp(dec, "a\0b\0", 4), 0);
    // With no length pointer, the result is still NUL-terminated and can be read as text.
    EXPECT_STREQ(DSUtilDecode64(pool.get(), "YWJj", 4, nullptr), "abc");

    // Failures give an empty text and a zero length.
    for (const char* bad : {"YQ=", "Y!==", "YWJj!"}) {
        len = -1;
        // Every decoder failure, whether from length or from characters, yields a non-null empty
        // string and a zero length, so callers can use the result without a null check.
        char* r = DSUtilDecode64(pool.get(), bad, -1, &len);
        ASSERT_NE(r, nullptr) << bad;
        EXPECT_STREQ(r, "") << bad;
        EXPECT_EQ(len, 0) << bad;
    }
}

// ExhaustPool leaves the pool unable to serve any non-empty request, so both pool forms must fall
// back to an empty, non-null text.
TEST(Base64, PoolFormsReturnEmptyTextWhenThePoolIsFull) {
    tarvo::test::ScopedTestEnv env;  // failures are logged
    PoolPtr pool(new DSUtilMemPool);
    ASSERT_TRUE(tarvo::test::ExhaustPool(pool.get()));
    const char* enc = DSUtilEncode64(pool.get(), "abc", -1);
    ASSERT_NE(enc, nullptr);
    EXPECT_STREQ(enc, "");
    int len = -1;
    const char* dec = DSUtilDecode64(pool.get(), "YWJj", -1, &len);
    ASSERT_NE(dec, nullptr);
    EXPECT_STREQ(dec, "");
    EXPECT_EQ(len, 0);
}

}  // namespace

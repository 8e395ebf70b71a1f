// Typed arguments and placeholder formatting.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "foundation/CatalogArguments.h"

namespace {

using namespace kel::CatalogUtil;

// Each record is a type code byte, a 16-bit length stored low byte first, then the value, least
// significant byte first. Wide text takes four bytes per character and has no terminator, so L"Hi"
// has a length of 8.
TEST(CatalogArgumentsTest, RecordsAreTypedLittleEndianAndReadBackByType) {
    Arguments args;
    args << static_cast<uint16_t>(0x0102) << static_cast<uint32_t>(0x01020304u)
         << static_cast<uint64_t>(0x0102030405060708ull) << L"Hi" << static_cast<uint8_t>(0xFE)
         << static_cast<int8_t>(-2) << static_cast<int16_t>(-3) << static_cast<int32_t>(-4)
         << static_cast<int64_t>(-5);
    // Each row is one record. The int8 -2 and the uint8 0xFE records carry the same value byte and
    // differ only in their type code.
    const std::vector<uint8_t> expected = {
        0, 2, 0, 0x02, 0x01,                                      //
        1, 4, 0, 0x04, 0x03, 0x02, 0x01,                          //
        2, 8, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  //
        3, 8, 0, 'H',  0,    0,    0,    'i',  0,    0,    0,     //
        4, 1, 0, 0xFE,                                            //
        5, 1, 0, 0xFE,                                            //
        6, 2, 0, 0xFD, 0xFF,                                      //
        7, 4, 0, 0xFC, 0xFF, 0xFF, 0xFF,                          //
        8, 8, 0, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  //
    };
    EXPECT_EQ(args.getBuffer(), expected);
    EXPECT_EQ(args.getCount(), 9u);

    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    std::wstring text;
    uint8_t u8 = 0;
    int8_t i8 = 0;
    int16_t i16 = 0;
    int32_t i32 = 0;
    int64_t i64 = 0;
    // getArgumentAt finds a record by its position in record order. It succeeds only when the
    // stored type matches the requested type exactly.
    EXPECT_TRUE(args.getArgumentAt(0, u16) && u16 == 0x0102);
    EXPECT_TRUE(args.getArgumentAt(1, u32) && u32 == 0x01020304u);
    EXPECT_TRUE(args.getArgumentAt(2, u64) && u64 == 0x0102030405060708ull);
    EXPECT_TRUE(args.getArgumentAt(3, text) && text == L"Hi");
    EXPECT_TRUE(args.getArgumentAt(4, u8) && u8 == 0xFE);
    EXPECT_TRUE(args.getArgumentAt(5, i8) && i8 == -2);
    EXPECT_TRUE(args.getArgumentAt(6, i16) && i16 == -3);
    EXPECT_TRUE(args.getArgumentAt(7, i32) && i32 == -4);
    EXPECT_TRUE(args.getArgumentAt(8, i64) && i64 == -5);

    // Another type at the index, or no argument there, gives false.
    EXPECT_FALSE(args.getArgumentAt(1, i32));
    EXPECT_FALSE(args.getArgumentAt(0, text));
    EXPECT_FALSE(args.getArgumentAt(3, u32));
    // Index 9 is one past the last of the nine records.
    EXPECT_FALSE(args.getArgumentAt(9, i64));
}

// Records with an unknown type code, or that run past the end of the buffer, are not counted. A
// record of known type with the wrong length is still counted and indexed, but yields no value.
TEST(CatalogArgumentsTest, RawBuffersAreReadWithinTheirRecords) {
    const std::vector<uint8_t> bytes = {
        9, 1, 0, 0xAA,                   // unknown type: not counted
        1, 2, 0, 0x07, 0x00,             // a 32-bit number with 2 bytes: no value
        1, 0, 0,                         // zero length
        3, 5, 0, 'a',  0,    0, 0, 'b',  // text with a stray byte: one character
        7, 4, 0, 0x2A, 0,    0, 0,       // 42
        7, 9, 0, 0x01,                   // runs past the end: not an argument
    };
    const Arguments args(bytes.data(), bytes.size());
    EXPECT_EQ(args.getCount(), 4u);
    std::wstring s = L"stale";
    uint32_t u32 = 0;
    EXPECT_FALSE(args.getArgumentAt(0, u32));
    // A failed toString leaves the output empty; the earlier contents are not kept.
    EXPECT_FALSE(args.toString(0, s));
    EXPECT_EQ(s, L"");
    EXPECT_FALSE(args.toString(1, s));
    // Five bytes of text hold one whole four-byte character; the stray byte is dropped.
    EXPECT_TRUE(args.toString(2, s));
    EXPECT_EQ(s, L"a");
    EXPECT_TRUE(args.toString(3, s, kArgFormatHex));
    EXPECT_EQ(s, L"0x0000002A");
    EXPECT_FALSE(args.toString(4, s));

    // {0} points to the record that has no value, so it stays as written, and formatString still
    // returns true.
    std::wstring text = L"{2}{3}{0}";
    EXPECT_TRUE(args.formatString(text));
    EXPECT_EQ(text, L"a42{0}");
}

// The length field holds at most 16383 four-byte characters (65532 bytes). The 20000 characters
// are cut to that, and the next record must start right after the cut text.
TEST(CatalogArgumentsTest, LongTextsAreCutToWhatTheLengthFieldHolds) {
    const std::wstring longText(20000, L'x');
    Arguments args;
    args << longText << static_cast<int32_t>(9);
    const std::vector<uint8_t>& buffer = args.getBuffer();
    // A three-byte record head plus 16383 four-byte characters, then a three-byte head and the
    // four bytes of the int32.
    ASSERT_EQ(buffer.size(), 3u + 16383u * 4u + 3u + 4u);
    EXPECT_EQ(buffer[1] | buffer[2] << 8, 16383 * 4);
    std::wstring back;
    ASSERT_TRUE(args.getArgumentAt(0, back));
    EXPECT_EQ(back, std::wstring(16383, L'x'));
    int32_t after = 0;
    EXPECT_TRUE(args.getArgumentAt(1, after));  // the next record is where it should be
    EXPECT_EQ(after, 9);

    Arguments exact;
    // Text of exactly 16383 characters is kept whole. An empty text and a null pointer each still
    // add a record, and the null one reads back as empty.
    exact << std::wstring(16383, L'y').c_str() << L"" << static_cast<const wchar_t*>(nullptr);
    EXPECT_EQ(exact.getCount(), 3u);
    ASSERT_TRUE(exact.getArgumentAt(0, back));
    EXPECT_EQ(back.size(), 16383u);
    EXPECT_TRUE(exact.getArgumentAt(2, back));
    EXPECT_EQ(back, L"");
}

// One formatting case: the input text, a callback that fills the arguments, and the expected
// result.
struct FormatCase {
    const wchar_t* text;
    std::function<void(Arguments&)> add;
    const wchar_t* expected;
};

TEST(CatalogArgumentsTest, FormatsPlaceholders) {
    // Plain ints stream as two numeric arguments, 3 and 7.
    const auto n37 = [](Arguments& a) { a << 3 << 7; };
    // Spaces, tabs and leading zeros inside the braces are accepted. With h or H, types up to 32
    // bits become eight hex digits, with negatives sign-extended, and 64-bit types become sixteen.
    // Other format letters are ignored, and so is the hex flag on text.
    const FormatCase cases[] = {
        {L"{0} of {1}", n37, L"3 of 7"},
        {L"{1}, {0}, {1}", n37, L"7, 3, 7"},
        {L"{ 1 }|{00}|{1\t}", n37, L"7|3|7"},
        {L"{0:h}", [](Arguments& a) { a << 255u; }, L"0x000000FF"},
        {L"{0:H}", [](Arguments& a) { a << static_cast<int8_t>(-1); }, L"0xFFFFFFFF"},
        {L"{0:h}", [](Arguments& a) { a << static_cast<uint16_t>(0xABCD); }, L"0x0000ABCD"},
        {L"{0:h}", [](Arguments& a) { a << static_cast<int16_t>(-2); }, L"0xFFFFFFFE"},
        {L"{0:h}", [](Arguments& a) { a << static_cast<uint64_t>(255); }, L"0x00000000000000FF"},
        {L"{0:h}", [](Arguments& a) { a << static_cast<int64_t>(-1); }, L"0xFFFFFFFFFFFFFFFF"},
        {L"{0:x}/{0:}/{0:hh}", [](Arguments& a) { a << 255u; }, L"255/255/255"},
        {L"{0}", [](Arguments& a) { a << std::numeric_limits<int64_t>::min(); },
         L"-9223372036854775808"},
        {L"{0}", [](Arguments& a) { a << std::numeric_limits<uint64_t>::max(); },
         L"18446744073709551615"},
        {L"{0} {1} {2}",
         [](Arguments& a) {
             a << static_cast<uint8_t>(200) << static_cast<int8_t>(-128)
               << static_cast<uint16_t>(65535);
         },
         L"200 -128 65535"},
        {L"Host {0:h}", [](Arguments& a) { a << L"gw.example"; }, L"Host gw.example"},
        // Unformattable placeholders end the formatting where they stand.
        {L"{5}", n37, L"{5}"},
        {L"{0} {5} {1}", n37, L"3 {5} {1}"},
        {L"{} {0}", n37, L"{} {0}"},
        {L"{a} {0}", n37, L"{a} {0}"},
        {L"{0 :h} {0}", n37, L"{0 :h} {0}"},
        {L"{-0} {0}", n37, L"{-0} {0}"},
        {L"{0} {1", n37, L"3 {1"},
        {L"{0}", [](Arguments&) {}, L"{0}"},
        // Escaped braces stay, backslashes included.
        {L"\\{0} {1}", n37, L"\\{0} 7"},
        {L"{0\\} {1}", n37, L"{0\\} 7"},
        {L"{{0}", n37, L"{3"},
        {L"{x{1}}", n37, L"{x7}"},
        // Numbers beyond 32 bits are no placeholder index: 4294967296 must not wrap to 0.
        {L"{4294967296} {0}", n37, L"{4294967296} {0}"},
        {L"{4294967297}", n37, L"{4294967297}"},
        // Inserted text is expanded again, at most as often as the text had "{".
        {L"{0}", [](Arguments& a) { a << L"{0}"; }, L"{0}"},
        {L"{0}", [](Arguments& a) { a << L"{0}{0}"; }, L"{0}{0}"},
        {L"{0} {1}", [](Arguments& a) { a << L"{1}" << L"x"; }, L"x {1}"},
        {L"{0} {0}", [](Arguments& a) { a << L"{1}" << L"x"; }, L"x {0}"},
        {L"no placeholders", n37, L"no placeholders"},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        Arguments args;
        c.add(args);
        std::wstring text = c.text;
        // Every case here reports success, even when placeholders are left unreplaced.
        EXPECT_TRUE(args.formatString(text));
        EXPECT_EQ(text, c.expected);
    }
    std::wstring empty;
    // An empty text makes formatString return false.
    EXPECT_FALSE(Arguments().formatString(empty));
}

}  // namespace

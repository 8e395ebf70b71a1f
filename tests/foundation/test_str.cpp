/*
 * Exercises DSStr, a byte string that tracks a length and a capacity, keeps a NUL after its last
 * byte, and takes its storage either from a DSUtilMemPool or from malloc. Each test builds strings
 * with and without a pool and drives one family of operations: growth, copying, assignment,
 * appending, formatting, editing, searching, comparing and conversion. Results are read through
 * Bytes, which copies len() bytes so that embedded NULs count. ExpectTerminated checks the
 * terminator after each change. Strings placed in a pool are never destroyed one by one; the pool
 * releases them.
 */
#include "foundation/str.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <memory>
#include <string>

#include "foundation/mempool.h"
#include "tests/foundation/pool_util.h"

namespace {

using tarvo::test::PoolPtr;

// Copies exactly len() bytes starting at str(), so embedded NUL bytes take part in the comparison,
// where a C-string comparison would stop at the first one.
std::string Bytes(const DSStr& s) {
    return std::string(s.str(), static_cast<size_t>(s.len()));
}

// Every operation must leave the terminator in place.
void ExpectTerminated(const DSStr& s) {
    // A capacity of 0 means the string still points at the shared kNullCh byte and owns no buffer.
    // Otherwise the terminator needs len() < capacity(), so capacity counts the terminator's byte.
    if (s.capacity() > 0) {
        EXPECT_LT(s.len(), s.capacity());
    }
    EXPECT_EQ(s.str()[s.len()], '\0');
}

// A string given only a pool owns no storage: str() is the static kNullCh, and reset and
// truncate(0) leave it so without touching the pool. The first append takes a 64-byte unit out of
// the pool.
TEST(Str, PoolOnlyStringSharesTheNullByteUntilItNeedsRoom) {
    PoolPtr pool(new DSUtilMemPool);
    DSStr s(pool.get());
    EXPECT_EQ(s.capacity(), 0);
    EXPECT_EQ(s.len(), 0);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.str(), &DSStr::kNullCh);
    EXPECT_EQ(*s.str(), '\0');
    // The pool's free room is recorded here, so an unchanged value afterwards shows that neither
    // reset nor truncate allocated.
    const int poolBefore = pool->currentFreeCapacity();
    s.reset();
    s.truncate(0);
    EXPECT_EQ(s.capacity(), 0);
    EXPECT_EQ(pool->currentFreeCapacity(), poolBefore);  // nothing allocated

    // One byte plus its terminator needs 2 bytes, which the smallest growth unit rounds up to 64.
    s.add('x');
    EXPECT_EQ(s.capacity(), 64);
    EXPECT_NE(s.str(), &DSStr::kNullCh);
    EXPECT_EQ(DSStr::kNullCh, '\0');
    EXPECT_EQ(Bytes(s), "x");
    EXPECT_EQ(poolBefore - pool->currentFreeCapacity(), 64);  // taken from the pool

    DSStr plain;  // no pool: the first growth uses malloc (ASan checks the free)
    plain += "abc";
    // Three bytes plus the terminator need 4, which rounds to the same 64-byte first unit as the
    // pooled case.
    EXPECT_EQ(plain.capacity(), 64);
    EXPECT_EQ(Bytes(plain), "abc");
}

// reserve(n) makes room for n + 1 bytes, rounded up in units of 64 up to 1024 bytes, in units of
// 1024 up to 4096, and in units of 4096 beyond. For example, reserve(64) needs 65 bytes, which
// gives 128, and reserve(8192) needs 8193 bytes, which gives three units of 4096, or 12288.
TEST(Str, ReserveGrowsInUnitsOf64Then1024Then4096) {
    const struct {
        int n, capacity;
    } cases[] = {{0, 64},      {63, 64},     {64, 128},    {1023, 1024}, {1024, 2048},
                 {4095, 4096}, {4096, 8192}, {8191, 8192}, {8192, 12288}};
    for (const auto& c : cases) {
        DSStr s;
        s.reserve(c.n);
        EXPECT_EQ(s.capacity(), c.capacity) << "reserve(" << c.n << ")";
        ExpectTerminated(s);
    }
    DSStr s("abc");
    s.reserve(50);  // below the capacity: no change
    EXPECT_EQ(s.capacity(), 103);
    // reserve(103) needs 104 bytes, one more than the current 103, so the string grows by the rule
    // to 128 and keeps "abc".
    s.reserve(103);
    EXPECT_EQ(s.capacity(), 128);
    EXPECT_EQ(Bytes(s), "abc");
}

// Constructing from text allocates the length plus 100: 3 + 100 = 103 for "abc", 105 for the
// five-byte literal with its NULs, and 100 for a null pointer, which yields an empty string.
TEST(Str, ConstructorsCopyWithAHundredSpareBytes) {
    PoolPtr pool(new DSUtilMemPool);
    DSStr a("abc");
    EXPECT_EQ(a.len(), 3);
    EXPECT_EQ(a.capacity(), 103);
    DSStr b(pool.get(), "a\0b\0c", 5);
    EXPECT_EQ(Bytes(b), std::string("a\0b\0c", 5));
    EXPECT_EQ(b.capacity(), 105);
    DSStr c(static_cast<const char*>(nullptr));
    EXPECT_EQ(c.len(), 0);
    EXPECT_EQ(c.capacity(), 100);
    ExpectTerminated(c);
    DSStr d(pool.get(), "xyz");
    EXPECT_EQ(d.pool(), pool.get());
    EXPECT_EQ(d.capacity(), 103);
    EXPECT_EQ(pool->blockCount(), 0);  // 103 bytes fit in the pool object
}

// A copy gets a buffer of its own, exactly len + 1 bytes (capacity 4 for "abc"), and keeps the
// source's pool. Its first growth jumps straight to the 64-byte reserve unit.
TEST(Str, CopiesAreIndependentWithOrWithoutAPool) {
    PoolPtr pool(new DSUtilMemPool);
    for (DSUtilMemPool* p : {static_cast<DSUtilMemPool*>(nullptr), pool.get()}) {
        DSStr src(p, "abc");
        DSStr copy(src);
        EXPECT_EQ(copy.len(), 3);
        EXPECT_EQ(copy.capacity(), 4);
        EXPECT_EQ(copy.pool(), p);
        EXPECT_NE(copy.str(), src.str());
        // Appending to or editing the source must not show through the copy.
        src += "def";
        src.toUpper();
        EXPECT_STREQ(copy.c_str(), "abc");
        copy += 'd';  // grows to storage of its own size class
        EXPECT_EQ(copy.capacity(), 64);
        EXPECT_STREQ(copy.c_str(), "abcd");
        EXPECT_STREQ(src.c_str(), "ABCDEF");

        // Copying an empty string must still leave a readable terminator behind str().
        DSStr emptySrc(p);
        DSStr emptyCopy(emptySrc);
        EXPECT_TRUE(emptyCopy.empty());
        ExpectTerminated(emptyCopy);
    }
}

TEST(Str, AssignForms) {
    DSStr s("hello world");
    s.assign("xyz", -1);  // negative length: no change
    EXPECT_STREQ(s.c_str(), "hello world");
    // The source lies inside the destination's own buffer: the five bytes at offset 6 move to
    // offset 0, so the copy has to cope with overlap.
    s.assign(s.str() + 6, 5);  // overlapping source
    EXPECT_STREQ(s.c_str(), "world");
    s = static_cast<const char*>(nullptr);
    EXPECT_TRUE(s.empty());
    ExpectTerminated(s);
    s = "abcdef";
    DSStr part;
    // The two numbers are the first and the last index, both included: 1..3 of "abcdef" is "bcd".
    // A last index below the first gives an empty string.
    part.assign(s, 1, 3);
    EXPECT_STREQ(part.c_str(), "bcd");
    part.assign(s, 2, 1);  // empty range
    EXPECT_TRUE(part.empty());
    part = s;
    EXPECT_STREQ(part.c_str(), "abcdef");
    const DSStr& alias = part;
    part = alias;  // self-assignment keeps the content
    EXPECT_STREQ(part.c_str(), "abcdef");

    std::string big(5000, 'q');
    DSStr grow("a");
    grow.assign(big.c_str(), 5000);  // n >= capacity: room for n + 1
    // 5000 bytes need 5001, which is above 4096, so two units of 4096 give 8192.
    EXPECT_EQ(grow.capacity(), 8192);
    EXPECT_EQ(Bytes(grow), big);
}

TEST(Str, AppendForms) {
    DSStr s;
    s.add("ab\0cd", 5);
    s.add("zz", -3);  // negative taken as 0
    // A null C string appends nothing.
    s += static_cast<const char*>(nullptr);
    s += '!';
    EXPECT_EQ(Bytes(s), std::string("ab\0cd!", 6));
    DSStr t("xy");
    t += s;
    EXPECT_EQ(Bytes(t), std::string("xyab\0cd!", 8));
    // addBinary appends the two NULs as data, so the length goes from 8 to 10.
    t.addBinary("\0\0", 2);
    EXPECT_EQ(t.len(), 10);
    ExpectTerminated(t);

    // Appending the string to itself across a reallocation.
    DSStr self;
    self += "0123456789";
    while (self.len() < 5000) {
        // Each pass appends the string's own bytes, doubling the length. When a pass needs a
        // larger buffer, the source is the storage being replaced; the loop below checks that the
        // bytes still arrive intact.
        self.add(self.str(), self.len());
    }
    // 10 doubles to 20, 40, and so on up to 2560, then to 5120, the first value not below 5000.
    EXPECT_EQ(self.len(), 5120);
    for (int i = 0; i < self.len(); ++i) {
        ASSERT_EQ(self[i], static_cast<char>('0' + i % 10)) << i;
    }

    // Growth through add(char) follows the reserve rule.
    DSStr c;
    for (int i = 0; i < 64; ++i) {
        c += 'a';
    }
    // The 64th 'a' needs 65 bytes with its terminator, one past the first unit, so the capacity
    // becomes 128.
    EXPECT_EQ(c.capacity(), 128);
}

// The format attribute lets the compiler check the variadic arguments against fmt, as it does for
// printf.
int CallVsprintf(DSStr& s, bool append, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// A va_list can only be built inside a variadic function, so this wrapper is how the test reaches
// vsprintf and vsprintfAdd; append chooses between them.
int CallVsprintf(DSStr& s, bool append, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = append ? s.vsprintfAdd(fmt, ap) : s.vsprintf(fmt, ap);
    va_end(ap);
    return r;
}

// sprintf replaces the content and sprintfAdd appends to it. Both return the number of bytes
// formatted, not the new length: 3002 for "[" + 3000 bytes + "]", while len() becomes 3006. The
// 3000-byte text forces growth both with and without a pool.
TEST(Str, FormattingReplacesOrAppendsAndGrows) {
    PoolPtr pool(new DSUtilMemPool);
    const std::string longText(3000, 'L');
    for (DSUtilMemPool* p : {static_cast<DSUtilMemPool*>(nullptr), pool.get()}) {
        DSStr s(p);
        EXPECT_EQ(s.sprintf("%d-%s", 42, "x"), 4);
        EXPECT_STREQ(s.c_str(), "42-x");
        EXPECT_EQ(s.sprintfAdd("[%s]", longText.c_str()), 3002);
        EXPECT_EQ(s.len(), 3006);
        EXPECT_EQ(Bytes(s), "42-x[" + longText + "]");
        ExpectTerminated(s);
        // A shorter result replaces the long one completely, and the length drops to 5.
        EXPECT_EQ(s.sprintf("%s", "short"), 5);
        EXPECT_STREQ(s.c_str(), "short");

        DSStr v(p);
        EXPECT_EQ(CallVsprintf(v, false, "%s/%d", longText.c_str(), 7), 3002);
        EXPECT_EQ(Bytes(v), longText + "/7");
        EXPECT_EQ(CallVsprintf(v, true, "%s", longText.c_str()), 3000);
        EXPECT_EQ(v.len(), 6002);
        EXPECT_EQ(Bytes(v), longText + "/7" + longText);
        ExpectTerminated(v);
    }
}

// replace(pos, n, bytes, len) removes up to n bytes at pos and puts len bytes in their place. A
// pos past the end fills the gap with NUL bytes.
TEST(Str, ReplaceInsertAndOverwrite) {
    // replace(pos, n, bytes, len) on "abcdef"
    const struct {
        int pos, n;
        const char* with;
        int len;
        std::string expect;
    } cases[] = {
        {1, 2, "XYZ", 3, "aXYZdef"},                          // grow in the middle
        {1, 3, "X", 1, "aXef"},                               // shrink
        {0, 0, "<", 1, "<abcdef"},                            // insert at front
        {6, 0, ">", 1, "abcdef>"},                            // at the end
        {4, 10, "!", 1, "abcd!"},                             // n clipped to the length
        {10, 0, "x", 1, std::string("abcdef\0\0\0\0x", 11)},  // past the end: gap of NULs
        {2, 2, "", 0, "abef"},                                // delete
        {2, 2, "xyz", -1, "abcdef"},                          // negative len: no change
    };
    for (const auto& c : cases) {
        DSStr s("abcdef");
        s.replace(c.pos, c.n, c.with, c.len);
        EXPECT_EQ(Bytes(s), c.expect) << c.pos << "," << c.n;
        ExpectTerminated(s);
    }

    DSStr abc("abc");
    // Position 10 on a three-byte string: seven NULs fill indices 3 to 9, "x" lands at index 10,
    // and the length is 11.
    abc.replace(10, 0, "x", 1);
    EXPECT_EQ(abc.len(), 11);
    EXPECT_EQ(Bytes(abc), std::string("abc\0\0\0\0\0\0\0x", 11));

    DSStr s("hello");
    // replace(pos, ch) overwrites one byte; when pos equals the length it appends instead.
    s.replace(0, 'J');
    s.replace(5, '!');  // at the end: appends
    EXPECT_STREQ(s.c_str(), "Jello!");
    s.replaceWith(4, 10, '*');  // stops at the length, never grows
    // From index 4 of "Jello!" only two bytes remain, so two stars are written and the length
    // stays 6.
    EXPECT_STREQ(s.c_str(), "Jell**");
    s.insert(0, ">>");
    s.insert(0, static_cast<const char*>(nullptr));
    s.insert(s.len(), "<", 1);
    EXPECT_STREQ(s.c_str(), ">>Jell**<");
    DSStr other("12");
    // "12" takes the place of the two '>' bytes, then "34" takes the place of the final '<'.
    s.replace(0, 2, other);
    s.replace(s.len() - 1, 1, "34");
    EXPECT_STREQ(s.c_str(), "12Jell**34");
    // In "12Jell**34" the bytes at offset 8 ("34") replace the four at offset 2 ("Jell"), read
    // from the very buffer that is being shifted.
    s.replace(2, 4, s.str() + 8, 2);  // source inside the string itself
    EXPECT_STREQ(s.c_str(), "1234**34");

    DSStr grow("ab");
    std::string big(200, 'b');
    // 202 bytes plus the terminator exceed the 102-byte capacity of "ab" (2 + 100), so the insert
    // reallocates.
    grow.replace(1, 0, big.c_str(), 200);  // needs more capacity
    EXPECT_EQ(grow.len(), 202);
    EXPECT_EQ(Bytes(grow), "a" + big + "b");
}

// truncate only shortens and ignores larger values; resize sets the length in either direction.
TEST(Str, TruncateAndResize) {
    DSStr s("abcdef");
    s.truncate(10);
    EXPECT_STREQ(s.c_str(), "abcdef");
    s.truncate(3);
    EXPECT_STREQ(s.c_str(), "abc");
    s.truncate(0);
    EXPECT_TRUE(s.empty());
    ExpectTerminated(s);
    s = "xy";
    s.resize(1);
    EXPECT_STREQ(s.c_str(), "x");
    s.resize(200);  // beyond the capacity: grows by the reserve rule
    EXPECT_EQ(s.len(), 200);
    // A length of 200 needs 201 bytes, which is four units of 64, or 256.
    EXPECT_EQ(s.capacity(), 256);
    ExpectTerminated(s);
}

// The subject is the seven bytes a, b, NUL, c, a, b, NUL. index and rindex take an optional start,
// and rindex searches backward from it.
TEST(Str, Searches) {
    DSStr s(nullptr, "ab\0cab\0", 7);
    EXPECT_EQ(s.index('\0'), 2);  // NUL bytes are searched too
    EXPECT_EQ(s.index('a', 1), 4);
    EXPECT_EQ(s.index('z'), -1);
    // A start equal to the length finds nothing.
    EXPECT_EQ(s.index('a', 7), -1);
    // index with a string finds the first byte that equals any one of the given bytes, not a
    // substring: for "cb" that is the 'b' at index 1.
    EXPECT_EQ(s.index("cb", 0), 1);
    EXPECT_EQ(s.index("c", 2), 3);
    EXPECT_EQ(s.index("xyz", 0), -1);
    EXPECT_EQ(s.rindex('b'), 5);
    EXPECT_EQ(s.rindex('b', 4), 1);
    EXPECT_EQ(s.rindex('a', 0), 0);
    EXPECT_EQ(s.rindex('z'), -1);

    // find(const char*) stops at the first NUL; find(DSStr) does not.
    EXPECT_EQ(s.find("ab"), 0);
    EXPECT_EQ(s.find("ab", 1), -1);
    // The three-byte needle "ab" + NUL matches at index 4, beyond the NUL at index 2 that stops
    // the C-string form.
    EXPECT_EQ(s.find(DSStr(nullptr, "ab\0", 3), 1), 4);
    EXPECT_EQ(s.find(DSStr(nullptr, "\0c", 2)), 2);
    EXPECT_EQ(s.find(DSStr(nullptr, "b\0cab\0x", 8)), -1);  // longer than the rest

    DSStr h("Content-Length: 5");
    EXPECT_EQ(h.findCaseInsensitive("content-length"), 0);
    // The search starts at offset 3 and matches "Length" at offset 8 regardless of case.
    EXPECT_EQ(h.findCaseInsensitive("LENGTH", 3), 8);
    // find itself is case-sensitive, so the lowercase needle misses.
    EXPECT_EQ(h.find("length"), -1);
    EXPECT_EQ(h.findCaseInsensitive("nope"), -1);
}

TEST(Str, Comparisons) {
    DSStr abc("abc");
    EXPECT_EQ(abc.cmp("abc"), 0);
    EXPECT_LT(abc.cmp("abd"), 0);
    // A null argument compares as empty: 1 against a non-empty string and 0 against an empty one.
    EXPECT_EQ(abc.cmp(nullptr), 1);
    EXPECT_EQ(DSStr().cmp(nullptr), 0);

    // cmp(s, n): the shorter of the two decides when the common bytes agree.
    EXPECT_EQ(abc.cmp("ab", 2), 1);
    // The three common bytes agree and the argument is longer, so the result is -1.
    EXPECT_EQ(abc.cmp("abcd", 4), -1);
    EXPECT_EQ(abc.cmp("abcd", 3), 0);
    EXPECT_GT(abc.cmp("aa", 2), 0);
    EXPECT_LT(abc.cmp("abzz", 4), 0);

    EXPECT_EQ(abc.casecmp("ABC"), 0);
    EXPECT_EQ(abc.casecmp(nullptr), 1);
    EXPECT_TRUE(abc.caseeq("ABC"));
    EXPECT_FALSE(abc.caseeq("AB"));
    EXPECT_FALSE(abc.caseeq(nullptr));
    EXPECT_TRUE(DSStr().caseeq(nullptr));
    // With n = 2 only "AB" is compared, so the 'x' plays no part.
    EXPECT_TRUE(abc.caseeq("ABx", 2));
    // n == 0 means "is it empty", whatever s holds.
    EXPECT_FALSE(abc.caseeq("abc", 0));
    EXPECT_TRUE(DSStr().caseeq("abc", 0));
}

TEST(Str, CaseConversionAndNumbers) {
    DSStr s("MiXeD 12 \xC4");
    // toLower returns 10, the length of the whole string, not the 3 letters it changed.
    EXPECT_EQ(s.toLower(), 10);
    EXPECT_STREQ(s.c_str(), "mixed 12 \xC4");  // bytes above 0x7F are left alone
    s.toUpper();
    EXPECT_STREQ(s.c_str(), "MIXED 12 \xC4");

    int stop = 0;
    // stop receives -1 when every byte was consumed, otherwise the index of the first byte that is
    // not a digit (2 for "12ab").
    EXPECT_EQ(DSStr("123").toNumber(10, &stop), 123);
    EXPECT_EQ(stop, -1);
    EXPECT_EQ(DSStr("12ab").toNumber(10, &stop), 12);
    EXPECT_EQ(stop, 2);
    EXPECT_EQ(DSStr("ff").toNumber(16), 255);

    const struct {
        const char* text;
        int base;
        bool digits;
    } cases[] = {{"42", 10, true}, {" -7", 10, true}, {"", 10, false},  {"4x", 10, false},
                 {"1f", 16, true}, {"1f", 10, false}, {"7 ", 10, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(DSStr(c.text).allDigits(c.base), c.digits) << '"' << c.text << '"';
    }

    // An empty string counts as printable, and CR, LF and tab count as printable; an embedded NUL
    // does not.
    EXPECT_TRUE(DSStr().allPrintable());
    EXPECT_TRUE(DSStr("a b\r\n\t~").allPrintable());
    EXPECT_FALSE(DSStr("a\x01").allPrintable());
    EXPECT_FALSE(DSStr(nullptr, "a\0b", 3).allPrintable());
}

TEST(Str, SubstrAndRemoveWhite) {
    DSStr abc("abc");
    DSStr out("junk");
    // substr writes its result into out and returns out's text; a start past the end clears out
    // rather than keeping "junk".
    EXPECT_STREQ(abc.substr(5, 3, out), "");
    EXPECT_TRUE(out.empty());
    EXPECT_STREQ(abc.substr(1, 10, out), "bc");  // n clipped to the length
    EXPECT_STREQ(abc.substr(0, 2, out), "ab");

    const struct {
        const char* in;
        const char* out;
        // removeWhite strips white space from both ends only and returns how many bytes it
        // removed: 2 leading plus 2 trailing in the first case, with the inner space kept.
        int removed;
    } cases[] = {{"  a b \n", "a b", 4},
                 {"abc", "abc", 0},
                 {" \t\r\n", "", 4},
                 {"", "", 0},
                 {"x  ", "x", 2}};
    for (const auto& c : cases) {
        DSStr s(c.in);
        EXPECT_EQ(s.removeWhite(), c.removed) << '"' << c.in << '"';
        EXPECT_STREQ(s.c_str(), c.out);
        ExpectTerminated(s);
    }
}

// Index len() returns the terminator, and any index outside 0..len() returns '\0' instead of
// reading past the buffer.
TEST(Str, IndexOperatorIsBoundsChecked) {
    DSStr s("ab");
    EXPECT_EQ(s[0], 'a');
    EXPECT_EQ(s[1], 'b');
    EXPECT_EQ(s[2], '\0');
    EXPECT_EQ(s[-1], '\0');
    EXPECT_EQ(s[1000], '\0');
}

// newFromPool builds the DSStr object itself inside the pool object's first kObjectSize bytes,
// with or without initial text.
TEST(Str, NewFromPoolPlacesTheObjectInThePool) {
    PoolPtr pool(new DSUtilMemPool);
    const auto* base = reinterpret_cast<const char*>(pool.get());
    DSStr* a = DSStr::newFromPool(pool.get());
    DSStr* b = DSStr::newFromPool(pool.get(), "text");
    DSStr* c = DSStr::newFromPool(pool.get(), "te\0xt", 5);
    for (DSStr* s : {a, b, c}) {
        ASSERT_NE(s, nullptr);
        const auto* p = reinterpret_cast<const char*>(s);
        EXPECT_TRUE(p >= base && p < base + DSUtilMemPool::kObjectSize);
        EXPECT_EQ(s->pool(), pool.get());
    }
    // Without text, a pooled string shares kNullCh just as the pool-only constructor does.
    EXPECT_EQ(a->str(), &DSStr::kNullCh);
    EXPECT_STREQ(b->c_str(), "text");
    // "text" is 4 bytes, plus the 100 spare bytes of the text constructors.
    EXPECT_EQ(b->capacity(), 104);
    EXPECT_EQ(Bytes(*c), std::string("te\0xt", 5));
    *a += "grows in the pool";
    EXPECT_STREQ(a->c_str(), "grows in the pool");
    // Pooled strings own nothing: no destructor call is needed, the pool frees all.
}

}  // namespace

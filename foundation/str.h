// DSStr: the growable byte string passed between components.
//
// Always NUL-terminated, may hold NUL bytes, and optionally draws its buffer from
// a DSUtilMemPool. An empty string made from a pool alone points at the shared
// byte kNullCh and allocates nothing until it first needs room. Capacity grows in
// units of 64, 1024 or 4096 bytes so that repeated appends rarely reallocate.
//
// A copy takes exactly length + 1 bytes of its own (from the same pool, if any);
// pooled memory is never freed one piece at a time.
#pragma once

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "foundation/dsassert.h"
#include "foundation/mempool.h"

// Invariants kept by every member: m_buf points at kNullCh exactly while m_cap is 0; otherwise
// m_len < m_cap and m_buf[m_len] is '\0'. A pooled string never frees a buffer, so each growth
// leaves the previous buffer behind in the pool.
class DSStr {
  public:
    // The shared buffer of every empty string that has never allocated. Only
    // ever written with 0.
    inline static char kNullCh = 0;

    // Allocates nothing; the first growth reserves at least 64 bytes.
    explicit DSStr(DSUtilMemPool* pool = nullptr) : m_buf(&kNullCh), m_pool(pool) {}
    // A null s gives an empty string that still gets a 100-byte buffer.
    DSStr(DSUtilMemPool* pool, const char* s) : m_pool(pool) {
        initCopy(s, s == nullptr ? 0 : static_cast<int>(std::strlen(s)));
    }
    // Implicit, so a C string can be passed wherever a DSStr is expected; the copy is malloc'ed.
    DSStr(const char* s) : m_pool(nullptr) {  // NOLINT(google-explicit-constructor)
        initCopy(s, s == nullptr ? 0 : static_cast<int>(std::strlen(s)));
    }
    // A negative len counts as 0; the bytes may include NULs.
    DSStr(DSUtilMemPool* pool, const char* bytes, int len) : m_pool(pool) {
        initCopy(bytes, len < 0 ? 0 : len);
    }
    // The copy gets storage of its own, from the same pool when there is one:
    // sharing a pooled buffer would let appends or in-place edits of either
    // string show through (and overwrite) the other's content.
    DSStr(const DSStr& other) : m_len(other.m_len), m_cap(other.m_len + 1), m_pool(other.m_pool) {
        m_buf = static_cast<char*>(rawAlloc(m_cap));
        DS_ASSERT(m_buf != nullptr, "res != 0", "str");
        std::memcpy(m_buf, other.m_buf, static_cast<size_t>(m_len));
        m_buf[m_len] = '\0';
    }
    // Pooled buffers and the shared kNullCh are left alone; pooled memory goes when its pool is
    // deleted.
    ~DSStr() {
        if (ownsBuffer()) {
            std::free(m_buf);
        }
    }

    // Places the string object itself in the pool. Null when the pool is full.
    static DSStr* newFromPool(DSUtilMemPool* pool) {
        // Built with placement new in pool memory. Its destructor need not run, because a pooled
        // string owns nothing to free.
        void* p = pool->allocate(sizeof(DSStr));
        return p == nullptr ? nullptr : new (p) DSStr(pool);
    }
    static DSStr* newFromPool(DSUtilMemPool* pool, const char* s) {
        void* p = pool->allocate(sizeof(DSStr));
        return p == nullptr ? nullptr : new (p) DSStr(pool, s);
    }
    static DSStr* newFromPool(DSUtilMemPool* pool, const char* bytes, int len) {
        void* p = pool->allocate(sizeof(DSStr));
        return p == nullptr ? nullptr : new (p) DSStr(pool, bytes, len);
    }

    char* str() { return m_buf; }
    const char* str() const { return m_buf; }
    const char* c_str() const { return m_buf; }
    int len() const { return m_len; }
    int capacity() const { return m_cap; }
    DSUtilMemPool* pool() const { return m_pool; }
    bool empty() const { return m_len == 0; }

    // Any index outside the content, negative ones included, reads as '\0' without touching
    // memory.
    char operator[](int i) const { return (i < 0 || i >= m_len) ? '\0' : m_buf[i]; }

    // Keeps the buffer and capacity; a never-allocated string has nothing to write.
    void reset() {
        m_len = 0;
        if (m_cap > 0) {
            m_buf[0] = '\0';
        }
    }

    // Guarantees m_cap > n, which is room for n bytes plus the terminator. Example: n = 100 gives
    // 64 * (100 / 64 + 1) = 128; n = 1024 gives 2048; n = 5000 gives 8192.
    void reserve(int n) {
        if (n < m_cap) {
            return;
        }
        // The bound keeps the new capacity, at most n + 4096, within int.
        DS_ASSERT(n <= INT_MAX - 8192, "res != 0", "str");
        const int unit = n < 1024 ? 64 : (n < 4096 ? 1024 : 4096);
        const int cap = unit * (n / unit + 1);
        char* res;
        // Leaving kNullCh needs a fresh buffer, because realloc must never see the shared byte.
        if (m_buf == &kNullCh) {
            res = static_cast<char*>(rawAlloc(cap));
            DS_ASSERT(res != nullptr, "res != 0", "str");
            res[0] = '\0';
        } else if (m_pool != nullptr) {
            res = static_cast<char*>(m_pool->allocate(cap));
            DS_ASSERT(res != nullptr, "res != 0", "str");
            std::memcpy(res, m_buf, static_cast<size_t>(m_len) + 1);
        } else {
            res = static_cast<char*>(std::realloc(m_buf, static_cast<size_t>(cap)));
            DS_ASSERT(res != nullptr, "res != 0", "str");
        }
        m_buf = res;
        m_cap = cap;
    }

    // A negative n leaves the string unchanged; memmove lets the source overlap the string's own
    // buffer.
    void assign(const char* bytes, int n) {
        if (n < 0) {
            return;
        }
        if (n >= m_cap) {
            // The source cannot lie in our own buffer here: n would be < capacity.
            reserve(n);
        }
        if (n > 0) {
            std::memmove(m_buf, bytes, static_cast<size_t>(n));
        }
        m_len = n;
        m_buf[n] = '\0';
    }
    void assign(const char* s) {
        // A null source empties the string.
        if (s == nullptr) {
            reset();
            return;
        }
        assign(s, static_cast<int>(std::strlen(s)));
    }
    // Copies the inclusive range [first, last] of other.
    void assign(const DSStr& other, int first, int last) {
        // A range outside the content leaves the string unchanged, and last == first - 1 assigns
        // an empty string. Example: on "hello", first 1 and last 3 give "ell".
        if (first < 0 || last < first - 1 || last >= other.m_len) {
            return;
        }
        assign(other.m_buf + first, last - first + 1);
    }
    DSStr& operator=(const char* s) {
        assign(s);
        return *this;
    }
    DSStr& operator=(const DSStr& other) {
        // Self-assignment moves the bytes onto themselves and leaves the content as it was.
        assign(other.m_buf, other.m_len);
        return *this;
    }

    // A negative n is treated as 0 and appends nothing.
    void add(const char* bytes, int n) { addBinary(bytes, n < 0 ? 0 : n); }
    void addBinary(const char* bytes, int n) {
        if (n <= 0) {
            return;
        }
        if (m_len + n >= m_cap) {
            // Appending a piece of ourselves must survive the buffer moving.
            const bool inside = bytes >= m_buf && bytes < m_buf + m_len;
            const ptrdiff_t offset = bytes - m_buf;
            reserve(m_len + n);
            if (inside) {
                bytes = m_buf + offset;
            }
        }
        // memmove because, when no growth was needed, the source may still lie inside the buffer.
        std::memmove(m_buf + m_len, bytes, static_cast<size_t>(n));
        m_len += n;
        m_buf[m_len] = '\0';
    }
    void add(char c) {
        if (m_len + 1 >= m_cap) {
            reserve(m_len + 1);
        }
        m_buf[m_len++] = c;
        m_buf[m_len] = '\0';
    }
    DSStr& operator+=(char c) {
        add(c);
        return *this;
    }
    DSStr& operator+=(const char* s) {
        if (s != nullptr) {
            add(s, static_cast<int>(std::strlen(s)));
        }
        return *this;
    }
    DSStr& operator+=(const DSStr& other) {
        add(other.m_buf, other.m_len);
        return *this;
    }

    // Replace the content with formatted text; returns its length, or -1 when
    // the formatter keeps failing (the string is then empty).
    int sprintf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        // Formatting starts at offset 0, so the old content is overwritten.
        int r = formatLoop(0, fmt, ap);
        va_end(ap);
        return r;
    }
    // Append formatted text; returns the number of bytes appended, or -1.
    int sprintfAdd(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        int r = formatLoop(m_len, fmt, ap);
        va_end(ap);
        return r;
    }
    // These grow and format again at most once, and the first attempt reads args directly, so the
    // caller's va_list is used up and must not be reused.
    int vsprintf(const char* fmt, va_list args) { return formatOnce(0, fmt, args); }
    int vsprintfAdd(const char* fmt, va_list args) { return formatOnce(m_len, fmt, args); }

    // Replaces n bytes at pos with len bytes. n is clamped to the bytes left after pos, and a pos
    // past the end pads the gap with NUL bytes before appending.
    void replace(int pos, int n, const char* bytes, int len) {
        if (len < 0 || pos < 0 || n < 0) {
            return;
        }
        std::string keep;
        // The check covers the whole capacity, so the source is copied out before the buffer can
        // move or shift, even when it lies beyond m_len.
        if (len > 0 && bytes >= m_buf && bytes < m_buf + m_cap) {
            keep.assign(bytes, static_cast<size_t>(len));  // source is part of us
            bytes = keep.data();
        }
        if (pos > m_len || n > m_len - pos) {
            n = pos > m_len ? 0 : m_len - pos;
        }
        // Example: on "abc", replace(5, 2, "xy", 2) zeroes bytes 3 and 4, writes "xy" at 5 and
        // ends with length 7.
        if (pos > m_len) {
            const int newLen = pos + len;
            if (newLen >= m_cap) {
                reserve(newLen);
            }
            std::memset(m_buf + m_len, 0, static_cast<size_t>(pos - m_len));
            if (len > 0) {
                std::memcpy(m_buf + pos, bytes, static_cast<size_t>(len));
            }
            m_len = newLen;
            m_buf[m_len] = '\0';
            return;
        }
        // Example: on "hello", replace(1, 3, "EY", 2) gives newLen 4, moves "o" from index 4 to 3,
        // then writes "EY" to form "hEYo".
        const int newLen = m_len + len - n;
        if (len != n) {
            if (newLen >= m_cap) {
                reserve(newLen);
            }
            std::memmove(m_buf + pos + len, m_buf + pos + n, static_cast<size_t>(m_len - pos - n));
        }
        if (len > 0) {
            std::memcpy(m_buf + pos, bytes, static_cast<size_t>(len));
        }
        m_len = newLen;
        // The check only matters when len and n are both 0 on a never-allocated string.
        if (m_cap > 0) {
            m_buf[m_len] = '\0';
        }
    }
    void replace(int pos, int n, const char* s) {
        if (s != nullptr) {
            replace(pos, n, s, static_cast<int>(std::strlen(s)));
        }
    }
    void replace(int pos, int n, const DSStr& s) { replace(pos, n, s.m_buf, s.m_len); }
    // In range it overwrites one byte; pos == len() appends c, a larger pos pads with NULs first,
    // and a negative pos does nothing.
    void replace(int pos, char c) {
        if (pos >= 0 && pos < m_len) {
            m_buf[pos] = c;
        } else {
            replace(pos, 1, &c, 1);
        }
    }
    // Fills at most n bytes starting at first, never past len(), so the string never grows.
    void replaceWith(int first, int n, char c) {
        if (first < 0 || n <= 0) {
            return;
        }
        for (int i = first; i < m_len && i - first < n; ++i) {
            m_buf[i] = c;
        }
    }
    void insert(int pos, const char* bytes, int len) { replace(pos, 0, bytes, len); }
    void insert(int pos, const char* s) {
        if (s != nullptr) {
            insert(pos, s, static_cast<int>(std::strlen(s)));
        }
    }

    // n below 1 empties the string; n at or above len() changes nothing.
    void truncate(int n) {
        if (n < 1) {
            reset();
        } else if (n < m_len) {
            m_len = n;
            m_buf[n] = '\0';
        }
    }
    void resize(int n) {
        if (n < 0) {
            n = 0;
        }
        if (n >= m_cap) {
            reserve(n);
        }
        m_len = n;
        m_buf[n] = '\0';
    }

    int index(char c, int from = 0) const {
        if (from < 0) {
            from = 0;
        }
        if (from >= m_len) {
            return -1;
        }
        // memchr also finds the character inside content that holds NUL bytes.
        const void* p = std::memchr(m_buf + from, c, static_cast<size_t>(m_len - from));
        return p == nullptr ? -1 : static_cast<int>(static_cast<const char*>(p) - m_buf);
    }
    int index(const char* set, int from = 0) const {
        if (set == nullptr) {
            return -1;
        }
        for (int i = from < 0 ? 0 : from; i < m_len; ++i) {
            // NUL bytes in the content are skipped, because strchr would match the set's own
            // terminator.
            if (m_buf[i] != '\0' && std::strchr(set, m_buf[i]) != nullptr) {
                return i;
            }
        }
        return -1;
    }
    int rindex(char c, int from = -1) const {
        // Any from outside the content starts the search at the last byte.
        if (from < 0 || from >= m_len) {
            from = m_len - 1;
        }
        for (int i = from; i >= 0; --i) {
            if (m_buf[i] == c) {
                return i;
            }
        }
        return -1;
    }
    int find(const char* s, int from = 0) const {
        if (s == nullptr || from > m_len) {
            return -1;
        }
        // strstr stops at the first NUL byte, so content after an embedded NUL is never searched;
        // an empty s matches at from, and a negative from counts as 0.
        const char* p = std::strstr(m_buf + (from < 0 ? 0 : from), s);
        return p == nullptr ? -1 : static_cast<int>(p - m_buf);
    }
    int findCaseInsensitive(const char* s, int from = 0) const {
        if (s == nullptr || from > m_len) {
            return -1;
        }
        const char* p = ::strcasestr(m_buf + (from < 0 ? 0 : from), s);
        return p == nullptr ? -1 : static_cast<int>(p - m_buf);
    }
    int find(const DSStr& s, int from = 0) const {
        if (from < 0) {
            from = 0;
        }
        // memcmp lets both strings hold NUL bytes; when s is longer than what remains after from,
        // the loop never runs and -1 comes back.
        for (int i = from; i <= m_len - s.m_len; ++i) {
            if (std::memcmp(m_buf + i, s.m_buf, static_cast<size_t>(s.m_len)) == 0) {
                return i;
            }
        }
        return -1;
    }

    // A null s equals only an empty string; otherwise strcmp decides, stopping at the first NUL.
    int cmp(const char* s) const {
        if (s == nullptr) {
            return empty() ? 0 : 1;
        }
        return std::strcmp(m_buf, s);
    }
    // Compares against s taken as n bytes, where a shared prefix makes the longer side greater.
    // Example: "abc" against ("ab", 2) finds two equal bytes and returns 1.
    int cmp(const char* s, int n) const {
        if (s == nullptr || n < 0) {
            return cmp(s);
        }
        if (n == m_len) {
            return std::memcmp(m_buf, s, static_cast<size_t>(n));
        }
        if (n < m_len) {
            int r = std::memcmp(m_buf, s, static_cast<size_t>(n));
            return r != 0 ? r : 1;
        }
        int r = std::memcmp(m_buf, s, static_cast<size_t>(m_len));
        return r != 0 ? r : -1;
    }
    int casecmp(const char* s) const {
        if (s == nullptr) {
            return empty() ? 0 : 1;
        }
        return ::strcasecmp(m_buf, s);
    }
    bool caseeq(const char* s) const {
        return s == nullptr ? empty() : ::strcasecmp(m_buf, s) == 0;
    }
    // At most n bytes are compared, so a prefix of length n is enough: "abc" matches ("ab", 2).
    bool caseeq(const char* s, int n) const {
        if (s == nullptr || n == 0) {
            return empty();
        }
        return ::strncasecmp(m_buf, s, static_cast<size_t>(n)) == 0;
    }

    int toLower() {
        for (int i = 0; i < m_len; ++i) {
            // Bytes go through unsigned char so that values from 0x80 up are valid arguments to
            // the ctype functions.
            const unsigned char c = static_cast<unsigned char>(m_buf[i]);
            if (std::isupper(c)) {
                m_buf[i] = static_cast<char>(std::tolower(c));
            }
        }
        return m_len;
    }
    int toUpper() {
        for (int i = 0; i < m_len; ++i) {
            const unsigned char c = static_cast<unsigned char>(m_buf[i]);
            if (std::islower(c)) {
                m_buf[i] = static_cast<char>(std::toupper(c));
            }
        }
        return m_len;
    }
    // strtol accepts leading whitespace, a sign and, for base 16 or 0, a 0x prefix. stop is -1
    // when parsing consumed the whole content, otherwise the index where it stopped: "12x" in base
    // 10 returns 12 with stop 2.
    int toNumber(int base, int* stop = nullptr) const {
        char* end = nullptr;
        const long v = std::strtol(m_buf, &end, base);
        if (stop != nullptr) {
            *stop = (end == m_buf + m_len) ? -1 : static_cast<int>(end - m_buf);
        }
        return static_cast<int>(v);
    }
    bool allDigits(int base) const {
        // Empty content is rejected here because toNumber reports stop -1 for it; " -7" passes,
        // since strtol skips the space and takes the sign.
        if (m_len == 0) {
            return false;
        }
        int stop = 0;
        toNumber(base, &stop);
        return stop == -1;
    }
    // Whitespace such as tab and newline counts as printable; which bytes from 0x80 up pass
    // depends on the current C locale.
    bool allPrintable() const {
        for (int i = 0; i < m_len; ++i) {
            const unsigned char c = static_cast<unsigned char>(m_buf[i]);
            if (!std::isprint(c) && !std::isspace(c)) {
                return false;
            }
        }
        return true;
    }
    // out is emptied first, so an out-of-range pos or a non-positive n leaves it empty; n is
    // clamped to the bytes after pos. Returns out's buffer.
    const char* substr(int pos, int n, DSStr& out) const {
        out.reset();
        if (pos >= 0 && pos < m_len && n > 0) {
            if (n > m_len - pos) {
                n = m_len - pos;
            }
            out.assign(m_buf + pos, n);
        }
        return out.m_buf;
    }
    // Trailing whitespace is cut in place, then leading whitespace is shifted out with replace;
    // the total removed is returned. Example: "  ab \n" loses 2 trailing and 2 leading bytes,
    // becoming "ab" and returning 4.
    int removeWhite() {
        int removed = 0;
        while (m_len > 0 && std::isspace(static_cast<unsigned char>(m_buf[m_len - 1]))) {
            --m_len;
            ++removed;
        }
        if (m_cap > 0) {
            m_buf[m_len] = '\0';
        }
        int lead = 0;
        while (lead < m_len && std::isspace(static_cast<unsigned char>(m_buf[lead]))) {
            ++lead;
        }
        if (lead > 0) {
            replace(0, lead, "", 0);
        }
        return removed + lead;
    }

  private:
    // Retries of sprintf when the formatter itself reports an error (for
    // example an invalid wide character). Growing the buffer cannot cure that,
    // so give up after a few rounds instead of looping.
    static constexpr int kMaxFormatErrors = 3;

    // Only malloc'ed buffers may be freed or passed to realloc.
    bool ownsBuffer() const { return m_pool == nullptr && m_buf != &kNullCh; }

    void* rawAlloc(int n) {
        return m_pool != nullptr ? m_pool->allocate(n) : std::malloc(static_cast<size_t>(n));
    }

    // Leaves 100 bytes of headroom past the content, so short appends right after construction
    // need no growth.
    void initCopy(const char* bytes, int len) {
        m_cap = len + 100;
        m_buf = static_cast<char*>(rawAlloc(m_cap));
        DS_ASSERT(m_buf != nullptr, "res != 0", "str");
        if (len > 0) {
            std::memcpy(m_buf, bytes, static_cast<size_t>(len));
        }
        m_len = len;
        m_buf[len] = '\0';
    }

    // Formats at offset `at` (0 replaces, m_len appends), growing until it fits.
    int formatLoop(int at, const char* fmt, va_list ap) {
        // vsnprintf returns the length it needs even when it truncates. The text fits only when at
        // + r < m_cap, which leaves room for the terminator; otherwise the buffer grows past at +
        // r + 1 and the loop formats again from a fresh va_copy. With m_cap 0 the first round
        // passes a null buffer of size 0 just to learn the length.
        int errors = 0;
        for (;;) {
            va_list copy;
            va_copy(copy, ap);
            const int room = m_cap - at;
            const int r = std::vsnprintf(m_cap > 0 ? m_buf + at : nullptr,
                                         static_cast<size_t>(room > 0 ? room : 0), fmt, copy);
            va_end(copy);
            if (r < 0) {
                if (++errors > kMaxFormatErrors) {
                    failFormat(at);
                    return -1;
                }
                // Each error grows the buffer by 4096 bytes before the retry.
                reserve(m_cap + 4096);
                continue;
            }
            if (at + r < m_cap) {
                m_len = at + r;
                return r;
            }
            reserve(at + r + 1);
        }
    }

    int formatOnce(int at, const char* fmt, va_list args) {
        va_list saved;
        // saved is taken before the first vsnprintf uses up args, so the attempt after reserve can
        // still read the arguments; reserve(at + r) makes m_cap > at + r, so that attempt fits.
        va_copy(saved, args);
        const int room = m_cap - at;
        int r = std::vsnprintf(m_cap > 0 ? m_buf + at : nullptr,
                               static_cast<size_t>(room > 0 ? room : 0), fmt, args);
        if (r >= 0 && at + r >= m_cap) {
            reserve(at + r);
            r = std::vsnprintf(m_buf + at, static_cast<size_t>(m_cap - at), fmt, saved);
        }
        va_end(saved);
        if (r < 0) {
            failFormat(at);
            return -1;
        }
        m_len = at + r;
        return r;
    }

    // A failed format leaves the text before the formatting point (nothing for
    // sprintf, the old content for sprintfAdd).
    void failFormat(int at) {
        m_len = at;
        if (m_cap > 0) {
            m_buf[m_len] = '\0';
        }
    }

    // Never null: it points at kNullCh or at a buffer of m_cap bytes.
    char* m_buf;
    int m_len = 0;
    // Size of m_buf in bytes, terminator included; 0 only while m_buf is kNullCh.
    int m_cap = 0;
    // Set at construction and never changed, assignment included, so it decides for the string's
    // whole life whether buffers come from the pool or from malloc.
    DSUtilMemPool* m_pool;
};

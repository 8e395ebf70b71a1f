/*
 * Unit tests for DSUrl parsing, copying and setters, for the DS_ socket-address helpers, for
 * DS_HOST_TO_URL and for UrlUtils::Opaquify. Most tests are tables. Each row holds an input and
 * the expected outputs, and one loop checks every row, naming the input in any failure. DSUrl rows
 * go through ExpectFields, which compares every getter, so a single wrong field points to its URL.
 * Address records are built in zero-filled sockaddr_storage by Pton and viewed through Sa, so
 * every helper sees the same record layout. The one state shared between calls is the buffer that
 * DS_INET_NTOP returns when no buffer is passed, and SharedNtopBufferIsReused pins that reuse
 * down.
 */
#include "net/DSUrl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One expected parse. In the rows, scheme 1 goes with http and default port 80, and scheme 2 with
// every other input and default port 443.
struct UrlCase {
    const char* text;
    int scheme;
    const char* host;
    unsigned short port;
    const char* path;
    const char* file;
};

// Both getUrl and str must return the input text unchanged, whatever the parse made of it. empty()
// must be true exactly when that text is empty.
void ExpectFields(const DSUrl& url, const UrlCase& c) {
    SCOPED_TRACE(std::string("URL \"") + c.text + "\"");
    EXPECT_STREQ(url.getUrl(), c.text);
    EXPECT_STREQ(url.str(), c.text);
    EXPECT_EQ(url.empty(), c.text[0] == '\0');
    EXPECT_EQ(url.getScheme(), c.scheme);
    EXPECT_STREQ(url.getHost(), c.host);
    EXPECT_EQ(url.getPort(), c.port);
    EXPECT_STREQ(url.getPath(), c.path);
    EXPECT_STREQ(url.getFile(), c.file);
}

TEST(DSUrl, ParsesTable) {
    const UrlCase cases[] = {
        // Host only: the "//" after the scheme makes the host the file.
        {"https://gw.example.com", 2, "gw.example.com", 443, "/", "gw.example.com"},
        // Upper-case http, explicit port, two segments and a query.
        {"HTTP://gw.example.com:8080/portal/home.cgi?x=1&y=2", 1, "gw.example.com", 8080,
         "/portal/home.cgi?x=1&y=2", "home.cgi?x=1&y=2"},
        {"hTtP://gw", 1, "gw", 80, "/", "gw"},
        {"HTTPS://gw/a", 2, "gw", 443, "/a", "a"},
        // No scheme at all: treated as HTTPS.
        {"gw.example.com/a/b", 2, "gw.example.com", 443, "/a/b", "b"},
        // Any other scheme: HTTPS too.
        {"ftp://files.example.com/pub", 2, "files.example.com", 443, "/pub", "pub"},
        // Bracketed IPv6 with and without a port.
        {"https://[2001:db8::1]:8443/x/y.html", 2, "2001:db8::1", 8443, "/x/y.html", "y.html"},
        {"https://[2001:db8::1]/x", 2, "2001:db8::1", 443, "/x", "x"},
        {"http://[::1]", 1, "::1", 80, "/", "[::1]"},
        // A colon with nothing after it is not a port.
        {"https://[::1]:/", 2, "::1", 443, "/", ""},
        {"http://host:/p", 1, "host:", 80, "/p", "p"},
        // No closing bracket: host and port stay as they are.
        {"https://[::1", 2, "[::1", 443, "/", "[::1"},
        // A non-numeric port reads as 0 and takes the default.
        {"https://host:abc/", 2, "host", 443, "/", ""},
        {"https://host:8443", 2, "host", 8443, "/", "host:8443"},
        {"https://host/dir/", 2, "host", 443, "/dir/", ""},
        // Without a slash the query belongs to the host text.
        {"https://host?DSID=1", 2, "host?DSID=1", 443, "/", "host?DSID=1"},
        {"https://host:444/p?a=/b", 2, "host", 444, "/p?a=/b", "b"},
        {"", 2, "", 443, "/", ""},
    };
    // Each row is parsed twice. The second parse assigns over an object that already holds another
    // host, port 9999 and file, so any field the new text fails to overwrite shows up as a
    // mismatch.
    for (const auto& c : cases) {
        ExpectFields(DSUrl(c.text), c);
        DSUrl assigned("https://old.example.com:9999/old/file.txt");
        assigned = c.text;
        ExpectFields(assigned, c);
    }
}

TEST(DSUrl, DefaultAndNullTextAreEmpty) {
    const UrlCase empty = {"", 2, "", 443, "/", ""};
    // A default object and a null pointer must both look exactly like the empty string: scheme 2,
    // port 443 and path "/".
    ExpectFields(DSUrl(), empty);
    ExpectFields(DSUrl(static_cast<const char*>(nullptr)), empty);
}

// Nothing of the earlier URL survives a new assignment: not the port, and not
// the file when the new text has no slash.
TEST(DSUrl, ReassignmentStartsFromScratch) {
    // The start value has an explicit port. Each later assignment must fall back to its own
    // scheme's default (443) or take its own explicit port (81).
    DSUrl url("https://[fd00::5]:8443/portal/file.cgi");
    url = "https://gw.example.com/x";
    EXPECT_EQ(url.getPort(), 443);
    url = "http://gw.example.com:81/x";
    EXPECT_EQ(url.getPort(), 81);
    url = "gw.example.com";
    EXPECT_EQ(url.getPort(), 443);
    EXPECT_STREQ(url.getFile(), "");
    EXPECT_STREQ(url.getHost(), "gw.example.com");
}

TEST(DSUrl, SettersChangeOneFieldOnly) {
    DSUrl url("https://gw.example.com/a/b");
    url.setScheme(1);
    url.setHost("other");
    url.setPort(8080);
    url.setPath("/p");
    url.setFile("f");
    // The setters change only the parsed fields, so afterwards getUrl still returns the text given
    // at construction and no longer agrees with the fields.
    EXPECT_STREQ(url.getUrl(), "https://gw.example.com/a/b");
    EXPECT_EQ(url.getScheme(), 1);
    EXPECT_STREQ(url.getHost(), "other");
    EXPECT_EQ(url.getPort(), 8080);
    EXPECT_STREQ(url.getPath(), "/p");
    EXPECT_STREQ(url.getFile(), "f");
}

// Assigning text that lives in the object itself must parse that text, not
// whatever the fields hold half-way through the re-parse.
TEST(DSUrl, AssignsItsOwnFields) {
    DSUrl url("https://gw.example.com/a/b");
    url.setPath("gw2.example.com:8443");
    // getPath returns storage owned by url itself. With no slash in "gw2.example.com:8443", the
    // parse must give port 8443, path "/" and an empty file.
    url = url.getPath();
    ExpectFields(url, {"gw2.example.com:8443", 2, "gw2.example.com", 8443, "/", ""});
    // The host text carries no port, so the port drops back to 443 rather than keeping 8443.
    url = url.getHost();
    ExpectFields(url, {"gw2.example.com", 2, "gw2.example.com", 443, "/", ""});
    url = url.getUrl();
    ExpectFields(url, {"gw2.example.com", 2, "gw2.example.com", 443, "/", ""});
}

TEST(DSUrl, CopiesAreIndependent) {
    DSUrl a("https://a.example.com:1000/x");
    // b is a copy, so changing its host must leave a untouched. It keeps a's port 1000, which b's
    // check below relies on.
    DSUrl b(a);
    b.setHost("b.example.com");
    DSUrl c;
    c = a;
    // c is copied from a and then reassigned. Its port 80 comes from the http default, not from
    // a's 1000.
    c = "http://c.example.com";
    const DSUrl& same = a;
    a = same;  // self-assignment keeps the value
    EXPECT_STREQ(a.getHost(), "a.example.com");
    EXPECT_EQ(a.getPort(), 1000);
    EXPECT_STREQ(b.getHost(), "b.example.com");
    EXPECT_EQ(b.getPort(), 1000);
    EXPECT_STREQ(c.getHost(), "c.example.com");
    EXPECT_EQ(c.getPort(), 80);
}

// ------------------------------------------------------------ addresses ----

sockaddr_storage Pton(const char* text) {
    // The record is zero-filled so bytes the conversion does not write stay zero. On failure
    // EXPECT_TRUE records the text but the record is still returned.
    sockaddr_storage ss{};
    EXPECT_TRUE(DS_INET_PTON(text, reinterpret_cast<sockaddr*>(&ss), sizeof(ss))) << text;
    return ss;
}

// Views a storage record as the generic sockaddr that the DS_ helpers take.
const sockaddr* Sa(const sockaddr_storage& ss) {
    return reinterpret_cast<const sockaddr*>(&ss);
}

TEST(SockAddr, NumericRoundTrips) {
    // Lengths are 16 bytes for IPv4 records and 28 for IPv6. Printing normalises the text: hex is
    // lower-cased, zero runs are compressed to "::", and a mapped IPv4 tail prints in dotted form.
    const struct {
        const char* in;
        int family;
        int len;
        const char* printed;
    } cases[] = {
        {"192.168.1.10", AF_INET, 16, "192.168.1.10"},
        {"0.0.0.0", AF_INET, 16, "0.0.0.0"},
        {"2001:db8::1", AF_INET6, 28, "2001:db8::1"},
        {"2001:DB8:0:0:0:0:0:1", AF_INET6, 28, "2001:db8::1"},
        {"::", AF_INET6, 28, "::"},
        {"0:0:0:0:0:ffff:192.168.1.1", AF_INET6, 28, "::ffff:192.168.1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const sockaddr_storage ss = Pton(c.in);
        EXPECT_EQ(DS_GET_ADDR_FAMILY(Sa(ss)), c.family);
        EXPECT_EQ(DS_GET_ADDR_LEN(Sa(ss)), c.len);
        EXPECT_EQ(DS_GET_ADDR_PORT(Sa(ss)), 0);  // no service was asked for
        char buf[64];
        // The three-argument form writes into the caller's buffer and returns that buffer. The
        // one-argument form on the next lines returns storage of its own.
        EXPECT_EQ(DS_INET_NTOP(Sa(ss), buf, sizeof(buf)), buf);
        EXPECT_STREQ(buf, c.printed);
        EXPECT_STREQ(DS_INET_NTOP(Sa(ss)), c.printed);
    }
}

TEST(SockAddr, PtonRejectsNamesBadTextAndSmallRecords) {
    // Only numeric text is accepted and names are never resolved. An octet over 255, a fifth IPv4
    // part or a non-hex digit also fails.
    for (const char* text : {"gw.example.com", "localhost", "", "300.1.1.1", "1.2.3.4.5", "::g"}) {
        sockaddr_storage ss{};
        EXPECT_FALSE(DS_INET_PTON(text, reinterpret_cast<sockaddr*>(&ss), sizeof(ss))) << text;
    }
    sockaddr_storage ss{};
    EXPECT_FALSE(DS_INET_PTON(nullptr, reinterpret_cast<sockaddr*>(&ss), sizeof(ss)));
    // A null input text or a null output record both return false without a conversion.
    EXPECT_FALSE(DS_INET_PTON("1.2.3.4", nullptr, sizeof(ss)));

    // The record must fit: 16 bytes for IPv4, 28 for IPv6. A refused copy
    // leaves the output untouched.
    std::vector<unsigned char> out(64, 0xAB);
    // The 0xAB filler shows exactly which bytes a call wrote. A size one byte short of the record
    // (15 or 27) is refused before anything is copied.
    sockaddr* sa = reinterpret_cast<sockaddr*>(out.data());
    EXPECT_FALSE(DS_INET_PTON("1.2.3.4", sa, 15));
    EXPECT_FALSE(DS_INET_PTON("::1", sa, 27));
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_TRUE(DS_INET_PTON("1.2.3.4", sa, 16));
    // Success writes the whole record and nothing past it, so byte 16 (IPv4) and byte 28 (IPv6)
    // keep the filler.
    EXPECT_EQ(out[16], 0xAB);  // nothing beyond the record
    EXPECT_TRUE(DS_INET_PTON("::1", sa, 28));
    EXPECT_EQ(out[28], 0xAB);
}

TEST(SockAddr, NtopFailures) {
    sockaddr_storage local{};
    local.ss_family = AF_UNIX;
    char buf[64] = "untouched";
    // Only IPv4 and IPv6 can be printed. An AF_UNIX record or a null address returns nullptr from
    // both forms.
    EXPECT_EQ(DS_INET_NTOP(Sa(local), buf, sizeof(buf)), nullptr);
    EXPECT_EQ(DS_INET_NTOP(Sa(local)), nullptr);
    EXPECT_EQ(DS_INET_NTOP(nullptr, buf, sizeof(buf)), nullptr);

    const sockaddr_storage v4 = Pton("192.168.100.200");
    EXPECT_EQ(DS_INET_NTOP(Sa(v4), buf, 4), nullptr);  // too small for the text
    EXPECT_EQ(DS_INET_NTOP(Sa(v4), buf, 0), nullptr);
    EXPECT_EQ(DS_INET_NTOP(Sa(v4), buf, 16), buf);  // exactly the text and its NUL
    EXPECT_STREQ(buf, "192.168.100.200");
}

TEST(SockAddr, SharedNtopBufferIsReused) {
    const sockaddr_storage a = Pton("10.0.0.1");
    const sockaddr_storage b = Pton("fe80::1");
    // The one-argument form returns the same buffer on every call. The second call overwrites the
    // first text, so a caller must copy a result before converting again.
    const char* first = DS_INET_NTOP(Sa(a));
    ASSERT_NE(first, nullptr);
    const char* second = DS_INET_NTOP(Sa(b));
    EXPECT_EQ(first, second);
    EXPECT_STREQ(second, "fe80::1");
}

TEST(SockAddr, PortAndLengthByFamily) {
    sockaddr_storage v4{}, v6{}, other{};
    // The port is passed and stored in network order. DS_GET_ADDR_PORT returns it in that order
    // for both families.
    DS_SET_ADDR_IN4(reinterpret_cast<sockaddr*>(&v4), htonl(INADDR_LOOPBACK), htons(8443));
    v6 = Pton("::1");
    reinterpret_cast<sockaddr_in6*>(&v6)->sin6_port = htons(8443);
    other.ss_family = AF_UNIX;
    EXPECT_EQ(DS_GET_ADDR_PORT(Sa(v4)), htons(8443));
    EXPECT_EQ(DS_GET_ADDR_PORT(Sa(v6)), htons(8443));
    // For an unknown family, port and length read as 0 while the family is still reported. A null
    // pointer also gives length 0.
    EXPECT_EQ(DS_GET_ADDR_PORT(Sa(other)), 0);
    EXPECT_EQ(DS_GET_ADDR_LEN(Sa(other)), 0);
    EXPECT_EQ(DS_GET_ADDR_FAMILY(Sa(other)), AF_UNIX);
    EXPECT_EQ(DS_GET_ADDR_LEN(nullptr), 0);
}

TEST(SockAddr, Unspecified) {
    sockaddr_storage zero{};
    sockaddr_storage local{};
    local.ss_family = AF_UNIX;
    std::strcpy(reinterpret_cast<sockaddr_un*>(&local)->sun_path, "/tmp/x");
    const struct {
        const char* name;
        sockaddr_storage ss;
        bool unspecified;
    } cases[] = {
        {"0.0.0.0", Pton("0.0.0.0"), true},
        {"127.0.0.1", Pton("127.0.0.1"), false},
        {"::", Pton("::"), true},
        {"::1", Pton("::1"), false},
        {"::ffff:0.0.0.0", Pton("::ffff:0.0.0.0"), false},
        {"zeroed record", zero, true},
        {"AF_UNIX", local, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DS_IS_ADDR_UNSPECIFIED(Sa(c.ss)), c.unspecified) << c.name;
        // The overload that takes the storage record directly must agree with the sockaddr form on
        // every row.
        EXPECT_EQ(DS_IS_ADDR_UNSPECIFIED(&c.ss), c.unspecified) << c.name;
    }
    EXPECT_TRUE(DS_IS_ADDR_UNSPECIFIED(static_cast<const sockaddr*>(nullptr)));
}

TEST(SockAddr, SetIn4WritesExactlySixteenBytes) {
    // The 0xCD filler shows that the setter writes only the 16-byte IPv4 record.
    std::vector<unsigned char> buf(32, 0xCD);
    sockaddr* sa = reinterpret_cast<sockaddr*>(buf.data());
    // The setter returns its argument and stores the address and port exactly as given, already in
    // network order. It zeroes sin_zero.
    EXPECT_EQ(DS_SET_ADDR_IN4(sa, htonl(0xC0A80001), htons(3128)), sa);
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(sa);
    EXPECT_EQ(in->sin_family, AF_INET);
    EXPECT_EQ(in->sin_addr.s_addr, htonl(0xC0A80001));  // taken as given
    EXPECT_EQ(in->sin_port, htons(3128));
    for (unsigned char b : in->sin_zero) {
        EXPECT_EQ(b, 0);
    }
    for (size_t i = 16; i < buf.size(); ++i) {
        EXPECT_EQ(buf[i], 0xCD) << "byte " << i;
    }
    char text[32];
    // Reading the record back through DS_INET_NTOP confirms the byte order of the stored address.
    EXPECT_STREQ(DS_INET_NTOP(sa, text, sizeof(text)), "192.168.0.1");
}

// ----------------------------------------------------------- host to URL ----

TEST(HostToUrl, Table) {
    // Names and IPv4 text pass through unchanged. Text that parses as IPv6 is printed back in
    // normal form inside brackets. Other text with a colon is bracketed as it stands.
    const struct {
        const char* host;
        const char* url;
    } cases[] = {
        {"gw.example.com", "gw.example.com"},
        {"10.1.2.3", "10.1.2.3"},
        {"::1", "[::1]"},
        {"2001:db8::10", "[2001:db8::10]"},
        // Embedded IPv4 part: printed back in its normal numeric form.
        {"::ffff:192.168.1.1", "[::ffff:192.168.1.1]"},
        {"0:0:0:0:0:FFFF:192.168.1.1", "[::ffff:192.168.1.1]"},
        // Colon and dot but not an address: bracketed unchanged.
        {"proxy.example:8080", "[proxy.example:8080]"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char buf[128];
        // The 'X' filler would show up after the text if the whole buffer were not cleared first.
        std::memset(buf, 'X', sizeof(buf));
        EXPECT_EQ(DS_HOST_TO_URL(c.host, buf, sizeof(buf)), buf);
        EXPECT_STREQ(buf, c.url) << c.host;
        // The whole buffer is cleared first, so no stale bytes trail the text.
        for (size_t i = std::strlen(buf); i < sizeof(buf); ++i) {
            ASSERT_EQ(buf[i], '\0') << c.host << " byte " << i;
        }
    }
}

TEST(HostToUrl, NeverWritesPastTheBuffer) {
    // The size counts the NUL. "gw.example.com" has 14 characters, so size 6 keeps "gw.ex" and
    // size 15 keeps all of it. "[::1]" needs 6, and size 4 cuts it to "[::".
    const struct {
        const char* host;
        unsigned long size;
        const char* url;
    } cases[] = {
        {"gw.example.com", 6, "gw.ex"},
        {"gw.example.com", 15, "gw.example.com"},
        {"::1", 4, "[::"},
        {"::1", 6, "[::1]"},
        {"::ffff:10.0.0.1", 8, "[::ffff"},
        {"anything", 1, ""},
    };
    for (const auto& c : cases) {
        std::vector<char> buf(c.size + 8, 'G');
        DS_HOST_TO_URL(c.host, buf.data(), c.size);
        EXPECT_STREQ(buf.data(), c.url) << c.host << " in " << c.size;
        // Bytes from the given size onward keep their 'G' filler, so truncation never writes past
        // the stated size.
        for (size_t i = c.size; i < buf.size(); ++i) {
            ASSERT_EQ(buf[i], 'G') << c.host << " in " << c.size << ": byte " << i;
        }
    }
    char untouched = 'G';
    // Size 0 writes nothing at all, not even a NUL, and still returns the buffer.
    EXPECT_EQ(DS_HOST_TO_URL("host", &untouched, 0), &untouched);
    EXPECT_EQ(untouched, 'G');
    char buf[8] = "xxxxxxx";
    // A null host yields the empty string.
    EXPECT_STREQ(DS_HOST_TO_URL(nullptr, buf, sizeof(buf)), "");
}

// --------------------------------------------------------------- masking ----

TEST(Opaquify, Table) {
    // Opaquify finds the first case-insensitive occurrence of the key. If more than count
    // characters follow it, exactly count of them become "<opaque>"; otherwise the text is left
    // alone. Worked: "DSID=ab" with count 1 has two characters after the key, so "a" is masked.
    // "DSID=a" has only one, so nothing changes. A count of 0 or less, or an empty key, does
    // nothing.
    const std::string sid(32, 'a');
    const std::string did(16, 'b');
    const struct {
        std::string text;
        std::string key;
        int count;
        std::string expected;
    } cases[] = {
        {"https://gw/x?DSID=" + sid + "&n=1", "DSID=", 32, "https://gw/x?DSID=<opaque>&n=1"},
        // Ends right after the value: left alone (more than count must follow).
        {"https://gw/x?DSID=" + sid, "DSID=", 32, "https://gw/x?DSID=" + sid},
        {"https://gw/x?DSID=" + sid + "&", "DSID=", 32, "https://gw/x?DSID=<opaque>&"},
        // The search ignores case on both sides.
        {"https://gw/x?DSID=" + sid + "&", "dsid=", 32, "https://gw/x?DSID=<opaque>&"},
        {"https://gw/x?dsid=" + sid + "&", "DSID=", 32, "https://gw/x?dsid=<opaque>&"},
        {"a?DSDID=" + did + "#", "DSDID=", 16, "a?DSDID=<opaque>#"},
        // Only the first occurrence.
        {"DSID=12&DSID=34", "DSID=", 1, "DSID=<opaque>2&DSID=34"},
        // Nothing to do.
        {"https://gw/x?DSID=" + sid + "&", "DSID=", 0, "https://gw/x?DSID=" + sid + "&"},
        {"https://gw/x?DSID=" + sid + "&", "DSID=", -5, "https://gw/x?DSID=" + sid + "&"},
        {"https://gw/x?DSID=" + sid + "&", "", 32, "https://gw/x?DSID=" + sid + "&"},
        {"", "DSID=", 32, ""},
        {"https://gw/x?id=" + sid + "&", "DSID=", 32, "https://gw/x?id=" + sid + "&"},
        {"https://gw/x?DSID=", "DSID=", 32, "https://gw/x?DSID="},
        {"DSID=ab", "DSID=", 1, "DSID=<opaque>b"},
        {"DSID=a", "DSID=", 1, "DSID=a"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        // The text is changed in place, so each row starts from a fresh copy.
        UrlUtils::Opaquify(text, c.key, c.count);
        EXPECT_EQ(text, c.expected) << c.text << " / " << c.key << " / " << c.count;
    }
}

TEST(Opaquify, BothSessionKeysInTurn) {
    // Each key's value is followed by "&", so both values meet the more-than-count rule. The
    // second call still finds its key because masking touches only the first key's value.
    std::string url = "https://gw/portal/home.cgi?DSID=" + std::string(32, '1') +
                      "&DSDID=" + std::string(16, '2') + "&x=y";
    UrlUtils::Opaquify(url, UrlUtilsConstants::sDSIDParam, UrlUtilsConstants::sDSIDLength);
    UrlUtils::Opaquify(url, UrlUtilsConstants::sDSDIDParam, UrlUtilsConstants::sDSDIDLength);
    EXPECT_EQ(url, "https://gw/portal/home.cgi?DSID=<opaque>&DSDID=<opaque>&x=y");
    EXPECT_EQ(UrlUtilsConstants::sDSIDParam, "DSID=");
    EXPECT_EQ(UrlUtilsConstants::sDSDIDParam, "DSDID=");
    EXPECT_EQ(UrlUtilsConstants::sDSIDLength, 32);
    EXPECT_EQ(UrlUtilsConstants::sDSDIDLength, 16);
}

}  // namespace

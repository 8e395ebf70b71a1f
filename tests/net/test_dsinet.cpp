/*
 * Tests the HTTPS connection class against a recording test gateway over TLS. It covers the header
 * set and its order, open failures and certificate decisions, time and size bounds on responses,
 * the cookie table filled from Set-Cookie headers and sent back by path, and tunnelling through
 * tinyproxy and an NTLM fixture proxy. Each fixture test starts the gateway from a JSON route
 * table and opens a DSInet. It then sends with httpSendRequest and reads through the httpGet*
 * accessors and httpRecvResponse. Results are checked against the requests the gateway recorded
 * and the lines the log sandbox captured, including that session values and passwords never reach
 * the log. DSCookie parsing is also tested on its own, without a gateway.
 */
#include "net/dsinet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/dslog.h"
#include "net/DSUrl.h"
#include "platform/trust.h"
#include "tests/fixtures/test_pki.h"
#include "tests/net/gateway_fixture.h"
#include "tests/net/gateway_test.h"
#include "tests/net/proxy_fixture.h"
#include "tests/support/log_sandbox.h"
#include "tests/support/test_env.h"

namespace {

using tarvo::test::FixtureProxy;
using tarvo::test::FixtureProxyOptions;
using tarvo::test::GatewayFixture;
using tarvo::test::RecordedRequest;
using tarvo::test::ScopedEnvVar;
using tarvo::test::TinyProxy;

// 32 and 16 characters: the lengths of the session values in URLs.
const std::string kDsid = "0123456789abcdef0123456789abcdef";
// The DSID is also placed in a login URL, so the test can check that it is masked in the logged
// URL. kDsdid is set alongside it.
const std::string kDsdid = "fedcba9876543210";

// Header names in the order they arrived, so comparisons check the order in which the client
// writes headers, not only their presence.
std::vector<std::string> HeaderNames(const RecordedRequest& r) {
    std::vector<std::string> names;
    for (const auto& h : r.headers) {
        names.push_back(h.first);
    }
    return names;
}

class DSInetTest : public tarvo::test::GatewayTlsTest {
  protected:
    // Opens HTTPS to the gateway's port with no proxy, local address or flags and a timeout
    // argument of 10. The host and fqdn can be overridden.
    int Open(DSInet& inet, const char* host = "localhost", const char* fqdn = nullptr) {
        return inet.open(host, m_gateway->port(), DSURL_SCHEME_HTTPS, nullptr, 0, 0, 10, fqdn);
    }

    // Sends a bare GET with every optional part null, so the version, Accept and Host fall back to
    // defaults, as DefaultsAndTheNoConnectionFlag shows.
    static int Get(DSInet& inet, const std::string& uri) {
        return inet.httpSendRequest(const_cast<char*>("GET"), const_cast<char*>(uri.c_str()),
                                    nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr,
                                    nullptr);
    }
};

// ------------------------------------------------------- header set ----

TEST_F(DSInetTest, SendsTheHeaderSetInOrderAndReadsTheResponse) {
    // The two extra response headers feed the content-type and accept-ranges accessors checked
    // below.
    StartGateway(R"({"routes": [{"path": "/", "prefix": true, "keep_alive": true,
        "headers": [["Content-Type", "text/plain"], ["Accept-Ranges", "bytes"]],
        "body": "hello gateway"}]})");
    // The agent given to the constructor is sent as the User-Agent header.
    DSInet inet("TestAgent/1.0", false);
    ASSERT_EQ(Open(inet), 0);
    EXPECT_TRUE(inet.isOpen());
    EXPECT_GE(inet.getSocket(), 0);

    // The extra headers are a pair array ended by a pair of nulls. They are sent after Host, in
    // array order.
    DSInet::_DSPair extra[] = {{"X-One", "1"}, {"X-Two", "2"}, {nullptr, nullptr}};
    char body[] = "a=1&b=2";
    // The arguments are: verb, target, version "1.0", referer, 0, accept, extra headers, the body
    // and its length 7, range, and the Host value.
    ASSERT_EQ(
        inet.httpSendRequest(const_cast<char*>("POST"), const_cast<char*>("/portal/post"),
                             const_cast<char*>("1.0"), const_cast<char*>("https://ref/"), 0,
                             const_cast<char*>("text/html"), extra, body, 7,
                             const_cast<char*>("bytes=0-"), const_cast<char*>("gw.example.test")),
        0);
    int code = 0;
    ASSERT_EQ(inet.httpGetResponseCode(&code), 0);
    EXPECT_EQ(code, 200);
    int length = 0;
    EXPECT_EQ(inet.httpGetContentLength(length), 0);
    // 13 is the length of "hello gateway", as announced by the response's Content-Length.
    EXPECT_EQ(length, 13);
    DSStr type, ranges;
    EXPECT_EQ(inet.httpGetContentType(type), 0);
    EXPECT_STREQ(type.c_str(), "text/plain");
    EXPECT_EQ(inet.httpGetAcceptRanges(ranges), 0);
    EXPECT_STREQ(ranges.c_str(), "bytes");
    // Four bytes cannot hold "text/plain" and its terminator, giving BUFFER_TOO_SMALL. An absent
    // header gives NOT_FOUND even with the same small buffer.
    char small[4];
    EXPECT_EQ(inet.httpGetResponseHeader(const_cast<char*>("Content-Type"), small, sizeof small),
              DSINET_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(inet.httpGetResponseHeader(const_cast<char*>("X-Absent"), small, sizeof small),
              DSINET_ERR_NOT_FOUND);
    DSStr text;
    ASSERT_EQ(inet.httpRecvResponse(text), 0);
    EXPECT_STREQ(text.c_str(), "hello gateway");

    // The gateway records requests on its own side, so the test waits up to 5000 for the request
    // before reading it.
    ASSERT_TRUE(m_gateway->WaitForRequests(1, 5000));
    const RecordedRequest r = m_gateway->Requests()[0];
    EXPECT_EQ(r.requestLine, "POST /portal/post HTTP/1.0");
    // The order is fixed: Accept, Accept-Language, Connection and User-Agent, then Referer and
    // Range as given, then Host, the extras, and Content-length last because a body was sent.
    const std::vector<std::string> expected = {
        "Accept", "Accept-Language", "Connection", "User-Agent",    "Referer", "Range",
        "Host",   "X-One",           "X-Two",      "Content-length"};
    EXPECT_EQ(HeaderNames(r), expected);
    EXPECT_EQ(r.Header("Accept"), "text/html");
    EXPECT_EQ(r.Header("Accept-Language"), "en-us");
    EXPECT_EQ(r.Header("Connection"), "Keep-Alive");
    EXPECT_EQ(r.Header("User-Agent"), "TestAgent/1.0");
    EXPECT_EQ(r.Header("Range"), "bytes=0-");
    EXPECT_EQ(r.Header("Host"), "gw.example.test");
    EXPECT_EQ(r.Header("Content-length"), "7");
    EXPECT_EQ(r.body, "a=1&b=2");
}

TEST_F(DSInetTest, DefaultsAndTheNoConnectionFlag) {
    StartGateway(R"({"routes": [{"path": "/", "prefix": true, "keep_alive": true, "body": "x"}]})");
    // Without an agent the client sends dsclient/5.0. DSINET_FLAG_NO_CONNECTION drops the
    // Connection header, and the empty fqdn is accepted.
    DSInet inet(false);
    ASSERT_EQ(inet.open("localhost", m_gateway->port(), DSURL_SCHEME_HTTPS, nullptr, 0,
                        DSINET_FLAG_NO_CONNECTION, 10, ""),
              0);
    ASSERT_EQ(Get(inet, "/"), 0);
    ASSERT_TRUE(m_gateway->WaitForRequests(1, 5000));
    const RecordedRequest r = m_gateway->Requests()[0];
    const std::vector<std::string> expected = {"Accept", "Accept-Language", "User-Agent", "Host"};
    EXPECT_EQ(HeaderNames(r), expected);
    EXPECT_EQ(r.Header("Accept"), "*/*");
    EXPECT_EQ(r.Header("User-Agent"), "dsclient/5.0");
    EXPECT_EQ(r.Header("Host"), "localhost");  // the gateway host, no port

    // Only HTTP/1.0 is spoken.
    EXPECT_EQ(inet.httpSendRequest(const_cast<char*>("GET"), const_cast<char*>("/"),
                                   const_cast<char*>("1.1"), nullptr, 0, nullptr, nullptr, nullptr,
                                   0, nullptr, nullptr),
              DSINET_ERR_UNSUPPORTED);
}

TEST_F(DSInetTest, OpenFailures) {
    StartGateway(R"({"routes": [{"path": "/", "body": "x"}]})");
    DSInet inet(false);
    // An empty host and an unresolvable name both fail at resolution with DSINET_ERR_RESOLVE.
    EXPECT_EQ(inet.open("", 443, DSURL_SCHEME_HTTPS, nullptr, 0, 0, 5, nullptr),
              DSINET_ERR_RESOLVE);
    EXPECT_EQ(inet.open("no-such-host.invalid", 443, DSURL_SCHEME_HTTPS, nullptr, 0, 0, 5, nullptr),
              DSINET_ERR_RESOLVE);
    // A plain-HTTP URL is refused before any connection is made.
    const std::string httpText = "http://localhost:" + std::to_string(m_gateway->port()) + "/";
    DSUrl http(httpText.c_str());
    // After the failed opens the object stays closed: it has no socket, and requests and cookie
    // reads return DSINET_ERR_NOT_OPEN.
    EXPECT_EQ(inet.open(http, nullptr, 0, 0, 5, nullptr), DSINET_ERR_UNSUPPORTED);
    EXPECT_FALSE(inet.isOpen());
    EXPECT_EQ(inet.getSocket(), DSINET_ERR_NO_SOCKET);
    EXPECT_EQ(Get(inet, "/"), DSINET_ERR_NOT_OPEN);
    DSStr out;
    EXPECT_EQ(inet.httpGetCookie(nullptr, nullptr, out, false), DSINET_ERR_NOT_OPEN);
    // A null address with a nonzero length is refused with DSINET_ERR_ARGUMENT.
    EXPECT_EQ(inet.setRemoteAddr(nullptr, 16), DSINET_ERR_ARGUMENT);

    ASSERT_EQ(Open(inet), 0);
    // A second open without close is refused. After close the object reports closed again, and
    // opening alone sent no request.
    EXPECT_EQ(Open(inet), DSINET_ERR_ALREADY_OPEN);
    inet.close();
    EXPECT_FALSE(inet.isOpen());
    EXPECT_EQ(m_gateway->Requests().size(), 0u);
}

// setRemoteAddr before open supplies loopback and the gateway port, so the open succeeds without
// resolving gateway.invalid.
TEST_F(DSInetTest, PresetRemoteAddressIsUsedInsteadOfTheName) {
    StartGateway(R"({"routes": [{"path": "/", "body": "x"}]})");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(m_gateway->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    DSInet inet(false);
    ASSERT_EQ(inet.setRemoteAddr(reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The name never resolves; the leaf's hash vouches for the server.
    const std::string hash = tarvo::test::HexDigest("sha256", m_pki.leaf().der);
    inet.setCertHash(const_cast<char*>(hash.c_str()));
    ASSERT_EQ(inet.open("gateway.invalid", m_gateway->port(), DSURL_SCHEME_HTTPS, nullptr, 0, 0, 10,
                        nullptr),
              0);
    ASSERT_EQ(Get(inet, "/"), 0);
    ASSERT_TRUE(m_gateway->WaitForRequests(1, 5000));
    // The Host header still carries the name given to open, not the address actually used.
    EXPECT_EQ(m_gateway->Requests()[0].Header("Host"), "gateway.invalid");
}

// ZTA mode is what lets the ignore flag accept a server the trust rule refuses.
TEST_F(DSInetTest, ZtaDecisionGovernsTheIgnoreFlag) {
    // The served certificate is self-signed, so every row without an accepting decision fails with
    // DSINET_ERR_CONNECT.
    StartGateway(R"({"routes": [{"path": "/", "prefix": true, "body": "x"}]})", m_pki.selfSigned());
    struct Row {
        const char* name;
        const char* thumbprint;
        const char* serverType;
        const char* fqdn;
        unsigned long flags;
        int result;
    };
    // Without a thumbprint, an accepted name or an sdp server type, the ignore flag has no effect.
    // A thumbprint works only with the flag set. The e.example.test names are accepted unless a
    // server type such as portal is given, and each sdp server type is accepted on localhost.
    const Row rows[] = {
        {"no ZTA", "", "", "localhost", DSINET_FLAG_IGNORE_CERT, DSINET_ERR_CONNECT},
        {"thumbprint", "ab12", "", "localhost", DSINET_FLAG_IGNORE_CERT, 0},
        {"thumbprint, flag not set", "ab12", "", "localhost", 0, DSINET_ERR_CONNECT},
        {"mTLS name, inner label", "", "", "gw.e.example.test", DSINET_FLAG_IGNORE_CERT, 0},
        {"mTLS name, first label", "", "", "e.example.test", DSINET_FLAG_IGNORE_CERT, 0},
        {"mTLS name with a server type", "", "portal", "e.example.test", DSINET_FLAG_IGNORE_CERT,
         DSINET_ERR_CONNECT},
        {"sdp-controller", "", "sdp-controller", "localhost", DSINET_FLAG_IGNORE_CERT, 0},
        {"sdp-gateway", "", "sdp-gateway", "localhost", DSINET_FLAG_IGNORE_CERT, 0},
        {"sdp-enrollment", "", "sdp-enrollment", "localhost", DSINET_FLAG_IGNORE_CERT, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DSInet inet(false);
        // A fresh object per row, so thumbprint and server type never carry over from one row to
        // the next.
        inet.setSdpThumbprint(const_cast<char*>(row.thumbprint));
        inet.setServerType(const_cast<char*>(row.serverType));
        EXPECT_EQ(inet.open("localhost", m_gateway->port(), DSURL_SCHEME_HTTPS, nullptr, 0,
                            row.flags, 10, row.fqdn),
                  row.result);
    }
}

TEST_F(DSInetTest, BodyWithANulIsRefused) {
    StartGateway(R"({"routes": [{"path": "/", "prefix": true, "keep_alive": true, "body": "x"}]})");
    DSInet inet(false);
    ASSERT_EQ(Open(inet), 0);
    // A NUL inside the declared 3 bytes fails with DSINET_ERR_ARGUMENT before anything is sent.
    char body[] = {'a', '\0', 'b'};
    EXPECT_EQ(inet.httpSendRequest(const_cast<char*>("POST"), const_cast<char*>("/"), nullptr,
                                   nullptr, 0, nullptr, nullptr, body, 3, nullptr, nullptr),
              DSINET_ERR_ARGUMENT);
    EXPECT_EQ(m_gateway->Requests().size(), 0u);
}

// A hostile or broken gateway: a header block trickled a few bytes at a time
// (never silent for long, so only the overall deadline catches it), bodies
// beyond the size bound, a body that stops coming and one cut short. Each is a
// failure with its own log line, none returns a page, none waits much past
// its bound (lowered here through the test builds' environment seam).
TEST_F(DSInetTest, ResponsesAreBoundedInTimeAndSize) {
    // The environment seam lowers the header and response deadlines to 2 seconds and the body
    // limit to 4096 bytes.
    ScopedEnvVar header("TARVO_TEST_HTTP_HEADER_SECONDS", "2");
    ScopedEnvVar response("TARVO_TEST_HTTP_RESPONSE_SECONDS", "2");
    ScopedEnvVar limit("TARVO_TEST_HTTP_BODY_LIMIT", "4096");
    // The \\r\\n escapes become CRLF once the gateway decodes its JSON. About 250 bytes (status
    // line, a 200-byte X-Slow header, Content-Length and body) sent 4 at a time every 0.1 seconds
    // would need over 6 seconds. That is well past the 2-second header deadline, though no single
    // gap is long.
    const std::string slowHead = "HTTP/1.0 200 OK\\r\\nX-Slow: " + std::string(200, 'a') +
                                 "\\r\\nContent-Length: 2\\r\\n\\r\\nok";
    StartGateway(R"({"routes": [
        {"path": "/trickle", "raw": ")" +
                 slowHead + R"(", "trickle": 4, "part_delay": 0.1},
        {"path": "/fits", "body_size": 4096},
        {"path": "/big", "body_size": 4097},
        {"path": "/big-unannounced", "body_size": 10000, "content_length": false},
        {"path": "/stalled-body", "body": "eventually", "body_delay": 20},
        {"path": "/cut", "raw": "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nshort"}]})");
    struct Case {
        const char* path;
        int send;            // httpSendRequest
        int recv;            // httpRecvResponse, when the request succeeded
        const char* logged;  // the line telling why
    };
    // /fits sits exactly at the limit and is accepted, while /big is one byte over.
    // /big-unannounced has no length, so it is caught while reading. /stalled-body delays its body
    // by 20 seconds, and /cut promises 100 bytes but sends 5.
    const Case cases[] = {
        {"/trickle", DSINET_ERR_REQUEST, 0, "Response header block not complete by its deadline"},
        {"/fits", 0, 0, nullptr},
        {"/big", 0, DSINET_ERR_BODY, "Response body exceeds 4096 bytes; refusing it"},
        {"/big-unannounced", 0, DSINET_ERR_BODY, "Response body exceeds 4096 bytes; refusing it"},
        {"/stalled-body", 0, DSINET_ERR_BODY,
         "HTTP response body not complete within 2 seconds (0 bytes); refusing it"},
        {"/cut", 0, DSINET_ERR_BODY, "failed to get HTTP response body. Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        DSInet inet(false);
        ASSERT_EQ(Open(inet), 0);
        const auto start = std::chrono::steady_clock::now();
        const int sent = Get(inet, c.path);
        EXPECT_EQ(sent, c.send);
        // The page starts as "stale" so a refused body can be seen to leave it empty rather than
        // untouched.
        DSStr page("stale");
        if (sent == 0) {
            EXPECT_EQ(inet.httpRecvResponse(page), c.recv);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 2 + 3.0);  // the bound and a margin for a loaded machine
        if (c.logged != nullptr) {
            EXPECT_NE(m_log.Contents().find(c.logged), std::string::npos);
            if (sent == 0) {
                EXPECT_EQ(page.len(), 0);  // nothing of a refused body is handed out
            }
        } else {
            // Only /fits logs nothing, and it must hand out all 4096 bytes.
            EXPECT_EQ(page.len(), 4096);
        }
    }
}

// A server the trust rule refuses never sees a request, so no cookie leaves.
TEST_F(DSInetTest, RefusedCertificateFailsBeforeAnyCookieIsSent) {
    StartGateway(R"({"routes": [{"path": "/", "body": "x"}]})", m_pki.selfSigned());
    DSInet inet(false);
    // A DSID cookie is stored before the open so the test can check that it never leaves.
    EXPECT_EQ(inet.httpSetCookie("DSID", "/", kDsid.c_str()), 0);
    // The open fails with DSINET_ERR_CONNECT, yet the object still counts as open. A request on it
    // fails with DSINET_ERR_REQUEST, and close is still needed.
    EXPECT_EQ(Open(inet), DSINET_ERR_CONNECT);
    EXPECT_TRUE(inet.isOpen());  // until close, as callers expect
    EXPECT_EQ(Get(inet, "/"), DSINET_ERR_REQUEST);
    inet.close();
    EXPECT_EQ(m_gateway->Requests().size(), 0u);
    EXPECT_EQ(m_log.Contents().find(kDsid), std::string::npos);
}

// ------------------------------------------------------------ cookies ----

TEST(DSCookieParse, Attributes) {
    struct Row {
        const char* text;
        const char* name;
        const char* value;
        const char* path;
        const char* expires;
        bool secure;
    };
    // The first pair is taken as the cookie even when it is named expires. Its value may hold
    // spaces or further '=' signs. Attributes are recognised only under the lower-case names path,
    // expires and secure, and a text without '=' yields an empty name.
    const Row rows[] = {
        {"DSID=abc; path=/; secure", "DSID", "abc", "/", "", true},
        {"plain=whole value", "plain", "whole value", "", "", false},
        {"a=b; expires=Wed, 01 Jan 2031 00:00:00 GMT; path=/portal", "a", "b", "/portal",
         "Wed, 01 Jan 2031 00:00:00 GMT", false},
        {"a=b; Path=/x; Secure", "a", "b", "", "", false},  // attribute names are case-sensitive
        {"expires=1; path=/p", "expires", "1", "/p", "", false},
        {"noequals", "", "", "", "", false},
        {"e=; secure", "e", "", "", "", true},
        {"k=v=w; path=/a;secure", "k", "v=w", "/a", "", false},
    };
    // In the last row, "secure" follows ';' with no space and is not recognised, yet the path
    // value still ends at that ';'.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        DSInetImpl::DSCookie c(row.text);
        EXPECT_STREQ(c.name.c_str(), row.name);
        EXPECT_STREQ(c.value.c_str(), row.value);
        EXPECT_STREQ(c.path.c_str(), row.path);
        EXPECT_STREQ(c.expires.c_str(), row.expires);
        EXPECT_EQ(c.secure, row.secure);
    }
}

// The login route sets four cookies with different paths, and the second route answers everything
// else. All responses keep the connection alive, so one DSInet serves the whole test.
TEST_F(DSInetTest, CookiesFromResponsesGoBackByPath) {
    StartGateway(R"({"routes": [
        {"path": "/login", "prefix": true, "keep_alive": true, "body": "in",
         "set_cookies": ["DSID=)" +
                 kDsid + R"(; path=/; secure",
                         "DSDID=)" +
                 kDsdid + R"(; path=/",
                         "portal=p1; path=/portal",
                         "anywhere=a1"]},
        {"path": "/", "prefix": true, "keep_alive": true, "body": "ok"}]})");
    DSInet inet(false);
    ASSERT_EQ(Open(inet), 0);
    const std::string loginUrl = "/login?DSID=" + kDsid + "&next=1";
    // The login target carries the DSID in its query string, which the log must show masked.
    ASSERT_EQ(Get(inet, loginUrl), 0);
    DSStr body;
    ASSERT_EQ(inet.httpRecvResponse(body), 0);

    DSStr value;
    // Cookies are read back by name from the table once the response is read; the path argument is
    // null here.
    ASSERT_EQ(inet.httpGetCookie(const_cast<char*>("portal"), nullptr, value, false), 0);
    EXPECT_STREQ(value.c_str(), "p1");
    EXPECT_EQ(inet.httpGetCookie(const_cast<char*>("absent"), nullptr, value, false),
              DSINET_ERR_NOT_FOUND);

    struct Row {
        const char* uri;
        std::vector<std::string> sent;
        std::vector<std::string> notSent;
    };
    // /portal/home matches every path, and /PORTAL/other still gets portal. /other gets the root
    // and pathless cookies but not portal.
    const Row rows[] = {
        {"/portal/home",
         {"DSID=" + kDsid + "; path=/; secure", "DSDID=" + kDsdid + "; path=/; secure", "portal=p1",
          "anywhere=a1"},
         {}},
        {"/PORTAL/other", {"portal=p1"}, {}},  // prefix compared ignoring case
        {"/other", {"DSID=" + kDsid, "anywhere=a1"}, {"portal="}},
    };
    // Starts at 1 to count the login request already served.
    size_t seen = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.uri);
        ASSERT_EQ(Get(inet, row.uri), 0);
        ASSERT_EQ(inet.httpRecvResponse(body), 0);
        ++seen;
        ASSERT_TRUE(m_gateway->WaitForRequests(seen, 5000));
        // Each row's request is the latest one recorded, at index seen - 1.
        const std::string cookie = m_gateway->Requests()[seen - 1].Header("Cookie");
        for (const std::string& s : row.sent) {
            EXPECT_NE(cookie.find(s), std::string::npos) << cookie;
        }
        for (const std::string& s : row.notSent) {
            EXPECT_EQ(cookie.find(s), std::string::npos) << cookie;
        }
    }

    // Session values never reach the log in clear; the URL is masked.
    const std::string log = m_log.Contents();
    EXPECT_EQ(log.find(kDsid), std::string::npos);
    EXPECT_EQ(log.find(kDsdid), std::string::npos);
    EXPECT_NE(log.find("Sending http request verb: GET url: /login?DSID=<opaque>&next=1"),
              std::string::npos);
}

TEST_F(DSInetTest, OnlyTheFirstTenSetCookiesAreTaken) {
    std::string cookies;
    // Builds a JSON list of twelve distinct cookies, "c1=v1" through "c12=v12".
    for (int i = 1; i <= 12; ++i) {
        cookies += (i > 1 ? ", " : "") + std::string("\"c") + std::to_string(i) + "=v" +
                   std::to_string(i) + "\"";
    }
    // c1 comes twice: the later value replaces the earlier one.
    StartGateway(R"({"routes": [{"path": "/", "body": "x", "set_cookies": [)" + cookies +
                 R"(]}]})");
    DSInet inet(false);
    ASSERT_EQ(Open(inet), 0);
    // The cookies are available right after httpSendRequest; the body is never read.
    ASSERT_EQ(Get(inet, "/"), 0);
    DSStr v;
    // c1 and c10 are kept while c11 and c12 are dropped, so only the first ten Set-Cookie headers
    // of the response enter the table.
    EXPECT_EQ(inet.httpGetCookie(const_cast<char*>("c1"), nullptr, v, false), 0);
    EXPECT_EQ(inet.httpGetCookie(const_cast<char*>("c10"), nullptr, v, false), 0);
    EXPECT_STREQ(v.c_str(), "v10");
    EXPECT_EQ(inet.httpGetCookie(const_cast<char*>("c11"), nullptr, v, false),
              DSINET_ERR_NOT_FOUND);
    EXPECT_EQ(inet.httpGetCookie(const_cast<char*>("c12"), nullptr, v, false),
              DSINET_ERR_NOT_FOUND);
}

TEST_F(DSInetTest, SetCookiesAndTheirListing) {
    StartGateway(R"({"routes": [{"path": "/", "prefix": true, "keep_alive": true, "body": "x"}]})");
    DSInet inet(false);
    ASSERT_EQ(Open(inet), 0);
    // One string sets several cookies. path and secure attach to the preceding cookie, the double
    // space before lang is tolerated, and "flag" without '=' is dropped.
    ASSERT_EQ(inet.httpSetCookies("DSID=tok; path=/; secure;  lang=en; flag", "/"), 0);
    ASSERT_EQ(inet.httpSetCookie("sub", "/portal", "s"), 0);
    ASSERT_EQ(inet.httpSetCookie("sub", nullptr, "s2"), 0);  // replaces, path "/"
    DSStr all;
    // A null name lists the whole table. A last argument of false gives bare name=value pairs;
    // true adds each cookie's path.
    ASSERT_EQ(inet.httpGetCookie(nullptr, nullptr, all, false), 0);
    // Three cookies (path, secure and flag are not cookies), in table order.
    std::string text = all.c_str();
    EXPECT_NE(text.find("DSID=tok"), std::string::npos);
    EXPECT_NE(text.find("lang=en"), std::string::npos);
    EXPECT_NE(text.find("sub=s2"), std::string::npos);
    EXPECT_EQ(text.find("path"), std::string::npos);
    EXPECT_EQ(text.find("secure"), std::string::npos);
    EXPECT_EQ(text.find("flag"), std::string::npos);
    ASSERT_EQ(inet.httpGetCookie(nullptr, nullptr, all, true), 0);
    text = all.c_str();
    EXPECT_NE(text.find("lang=en; path=/"), std::string::npos);
    EXPECT_NE(text.find("sub=s2; path=/"), std::string::npos);

    ASSERT_EQ(Get(inet, "/"), 0);
    ASSERT_TRUE(m_gateway->WaitForRequests(1, 5000));
    const std::string cookie = m_gateway->Requests()[0].Header("Cookie");
    // The sent header carries DSID with the path and secure attributes it was set with.
    EXPECT_NE(cookie.find("DSID=tok; path=/; secure"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("lang=en"), std::string::npos) << cookie;

    // Closing forgets every cookie.
    inet.close();
    ASSERT_EQ(Open(inet), 0);
    // An empty table lists as an empty string, and the call still returns 0.
    ASSERT_EQ(inet.httpGetCookie(nullptr, nullptr, all, false), 0);
    EXPECT_STREQ(all.c_str(), "");
}

// -------------------------------------------------------------- proxies ----

TEST_F(DSInetTest, ThroughProxies) {
    // Each successful case receives a DSID from the gateway, which the test reads back from the
    // cookie table after the proxied request.
    StartGateway(R"({"routes": [{"path": "/", "prefix": true, "body": "via proxy",
        "set_cookies": ["DSID=)" +
                 kDsid + R"(; path=/; secure"]}]})");
    const int gw = m_gateway->port();
    TinyProxy open({dir(), {gw}, "", ""});
    TinyProxy basic({dir(), {gw}, "alice", "s3cret"});
    // The NTLM fixture proxy expects domain CORP and user alice and maps gateway.invalid to
    // loopback. It writes the request heads it receives to a file for the final check.
    FixtureProxyOptions ntlm;
    ntlm.auth = "ntlm";
    ntlm.user = "alice";
    ntlm.password = "Pa55word";
    ntlm.haveDomain = true;
    ntlm.domain = "CORP";
    ntlm.map = {"gateway.invalid=127.0.0.1"};
    ntlm.record = dir() + "/ntlm-heads.txt";
    FixtureProxy ntlmProxy(ntlm);
    ASSERT_TRUE(open.ok() && basic.ok() && ntlmProxy.ok());
    // Names the leaf does not carry are vouched for by its hash.
    const std::string hash = tarvo::test::HexDigest("sha256", m_pki.leaf().der);

    struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a table
        const char* name;
        int port;
        const char* host;
        const char* user;
        const char* password;
        int result;
    };
    const Case cases[] = {
        {"tinyproxy without auth", open.port(), "localhost", "", "", 0},
        {"tinyproxy Basic", basic.port(), "localhost", "alice", "s3cret", 0},
        {"tinyproxy Basic, no credentials", basic.port(), "localhost", "", "",
         DSINET_ERR_PROXY_AUTH},
        // tinyproxy answers a wrong password with 401, which is no request for credentials.
        {"tinyproxy Basic, wrong password", basic.port(), "localhost", "alice", "wrong",
         DSINET_ERR_CONNECT},
        {"NTLM, wrong password", ntlmProxy.port(), "gateway.invalid", "CORP\\alice", "wrong",
         DSINET_ERR_PROXY_AUTH},
        // The gateway name exists only at the proxy: it must not be resolved here.
        {"NTLM, domain\\user", ntlmProxy.port(), "gateway.invalid", "CORP\\alice", "Pa55word", 0},
    };
    size_t requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DSInet inet(false);
        inet.setCertHash(const_cast<char*>(hash.c_str()));
        ASSERT_EQ(inet.setProxy("127.0.0.1", c.port, c.user, c.password), 0);
        // A refused case stops at open. Only successful ones send a request and count toward the
        // gateway's total.
        ASSERT_EQ(inet.open(c.host, gw, DSURL_SCHEME_HTTPS, nullptr, 0, 0, 20, nullptr), c.result);
        if (c.result != 0) {
            continue;
        }
        ASSERT_EQ(Get(inet, "/proxied"), 0);
        DSStr body;
        ASSERT_EQ(inet.httpRecvResponse(body), 0);
        EXPECT_STREQ(body.c_str(), "via proxy");
        DSStr v;
        EXPECT_EQ(inet.httpGetCookie(const_cast<char*>("DSID"), nullptr, v, false), 0);
        ++requests;
        ASSERT_TRUE(m_gateway->WaitForRequests(requests, 5000));
        const RecordedRequest r = m_gateway->Requests()[requests - 1];
        // The Host header names the gateway as given to open, not the proxy. There is no Cookie
        // header because each case uses a fresh object.
        EXPECT_EQ(r.Header("Host"), c.host);
        const std::vector<std::string> expected = {"Accept", "Accept-Language", "Connection",
                                                   "User-Agent", "Host"};
        EXPECT_EQ(HeaderNames(r), expected);
    }
    // The NTLM proxy's recorded heads must show a CONNECT naming gateway.invalid with the gateway
    // port, proving that the client passed the unresolved name to the proxy.
    std::ifstream in(ntlm.record);
    std::stringstream heads;
    heads << in.rdbuf();
    EXPECT_NE(heads.str().find("CONNECT gateway.invalid:" + std::to_string(gw)), std::string::npos);

    // Removing the proxy: all four values empty.
    DSInet inet(false);
    // Clearing with an empty host, port 0 and empty credentials succeeds. An unresolvable proxy
    // name fails in setProxy itself with DSINET_ERR_RESOLVE, with no open involved.
    ASSERT_EQ(inet.setProxy("127.0.0.1", open.port(), "", ""), 0);
    EXPECT_EQ(inet.setProxy("", 0, "", ""), 0);
    EXPECT_EQ(inet.setProxy("no-such-proxy.invalid", 8080, "", ""), DSINET_ERR_RESOLVE);

    // No password or DSID from any case may appear in the log, but the Basic case without
    // credentials must have logged that credentials were needed.
    const std::string log = m_log.Contents();
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(log.find("Pa55word"), std::string::npos);
    EXPECT_EQ(log.find(kDsid), std::string::npos);
    EXPECT_NE(log.find("proxy credentials needed"), std::string::npos);
}

}  // namespace

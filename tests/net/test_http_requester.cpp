/*
 * Tests the HTTP requester and its helpers at three levels: plain unit checks of the byte buffer
 * and the header pair list, a table of scripted response byte streams fed through FeedRequester on
 * a connection that is never opened, and full exchanges over TLS with a local GatewayFixture. Each
 * TLS test builds a JSON route table and passes it to StartGateway, then calls Connect, then
 * drives a DSHTTPRequester through sending, header reading and body reading. It finally checks
 * what the gateway recorded or what the requester reports. The order StartGateway, Connect,
 * request matters because Connect reads the gateway's port. Tests that loop over cases reset the
 * connection before the gateway so that each case starts from nothing.
 */
#include "net/http_requester.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/dslist.h"
#include "foundation/mempool.h"
#include "foundation/str.h"
#include "net/DSSSLSock.h"
#include "tests/fixtures/test_pki.h"
#include "tests/net/feed_requester.h"
#include "tests/net/gateway_fixture.h"
#include "tests/net/tls_test_server.h"
#include "tests/support/log_sandbox.h"
#include "tests/support/test_env.h"

namespace {

using tarvo::test::GatewayFixture;
using tarvo::test::RecordedRequest;

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Returns n bytes of a to z repeating, so index 25 is 'z' and index 26 is 'a' again. This matches
// what the gateway sends for a body_size route, so large bodies can be compared byte for byte.
std::string Pattern(size_t n) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz";
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = kAlphabet[i % 26];
    }
    return s;
}

// Fixture for the TLS tests. It owns a temporary environment, a test PKI whose CA is put into a
// scoped trust store, one SSL session and, once started, a gateway and a connection to it.
class HttpRequesterTest : public ::testing::Test {
  protected:
    // Asserting here stops the test before any gateway or connection is built if the PKI or the
    // SSL library could not be set up.
    void SetUp() override {
        ASSERT_TRUE(m_pki.ok());
        ASSERT_EQ(DSSSL_init(&m_session, false), DSSSL_OK);
    }
    void TearDown() override {
        // The connection holds a pointer to m_session, so it must be destroyed before the session
        // is freed on the next line.
        m_conn.reset();
        DSSSL_free(&m_session);
    }

    // Starts the gateway with this route table.
    void StartGateway(const std::string& routes) {
        // The gateway serves TLS with the PKI's leaf certificate and key, and it answers according
        // to routes. A previous gateway held in m_gateway is destroyed when the new one replaces
        // it.
        m_gateway = std::make_unique<GatewayFixture>(m_env.dir(), m_pki.leaf().certPath,
                                                     m_pki.leaf().keyPath, routes);
        ASSERT_TRUE(m_gateway->ok());
    }

    // A TLS connection to the gateway, connected and non-blocking.
    DSHTTPConnection* Connect() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(m_gateway->port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_conn = std::make_unique<DSHTTPConnection>(reinterpret_cast<sockaddr*>(&addr),
                                                    static_cast<int>(sizeof addr), "localhost",
                                                    nullptr, 0);
        // The session must be set before connecting so that the TLS handshake uses it.
        m_conn->set_ssl_sess(&m_session);
        m_conn->set_nonblocking(true);
        // This is EXPECT and not ASSERT so that the function still returns the connection when the
        // connect fails; the test's later calls then fail.
        EXPECT_EQ(m_conn->timed_connect(10), DSHTTP_COMPLETE);
        return m_conn.get();
    }

    // GET of uri through req on the current connection: request sent and
    // headers read, as the client facade does it.
    static int Get(DSHTTPRequester& req, DSHTTPConnection* conn, const char* uri = "/") {
        req.set_method("GET");
        req.set_uri(uri);
        const int sent = req.timed_request(conn, nullptr, 10);
        // A send that did not complete is returned as it is, and no header read is attempted.
        if (sent != DSHTTP_COMPLETE) {
            return sent;
        }
        return req.get_response_headers(conn, 10);
    }

    // Declaration order matters here: m_pki is built from m_env's directory, and m_store is built
    // from m_pki's CA. The members are initialised in this order and destroyed in reverse.
    tarvo::test::ScopedTestEnv m_env;
    tarvo::test::TlsTestPki m_pki{m_env.dir()};
    tarvo::test::ScopedTrustStore m_store{m_pki.caPath(), m_env.dir()};
    _DSSSLSession m_session{};
    std::unique_ptr<GatewayFixture> m_gateway;
    std::unique_ptr<DSHTTPConnection> m_conn;
};

// ---------------------------------------------------------------------------
// Buffers and pair lists

TEST(ByteBufferTest, GrowsToTwiceTheNeedAndTrimsWithTheCursor) {
    // A fresh buffer has no data, so its cursor position is null.
    byte_buffer b;
    EXPECT_EQ(byte_buffer_position(&b), nullptr);
    ASSERT_TRUE(byte_buffer_write(&b, "hello", 5));
    EXPECT_EQ(b.capacity, 1024);  // at least 1024
    const std::string big(3000, 'x');
    ASSERT_TRUE(byte_buffer_write(&b, big.data(), 3000));
    EXPECT_EQ(b.len, 3005);
    // After the second write 3005 bytes are needed, and the capacity becomes 2 × 3005 = 6010.
    EXPECT_EQ(b.capacity, 6010);  // twice the needed length
    EXPECT_EQ(std::string(b.data, 5), "hello");

    // The cursor is set by hand: 3 of 3005 bytes are consumed, so 3002 remain and the cursor
    // points at the second 'l' of hello.
    b.position = 3;
    EXPECT_EQ(byte_buffer_remaining(&b), 3002);
    EXPECT_EQ(*byte_buffer_position(&b), 'l');
    // Trimming 2 bytes from the front moves the data and pulls the cursor back by the same amount,
    // from 3 to 1.
    byte_buffer_ltrim(&b, 2);
    EXPECT_EQ(b.position, 1);
    EXPECT_EQ(std::string(b.data, 3), "llo");
    byte_buffer_ltrim(&b, 10);  // the cursor stops at 0
    EXPECT_EQ(b.position, 0);
    // The length was 3005, then 2 and 10 bytes were trimmed, which leaves 2993.
    EXPECT_EQ(b.len, 2993);
    byte_buffer_ltrim(&b, 5000);  // more than held empties it
    EXPECT_EQ(b.len, 0);

    // Each refused write (null data, negative length, or a length too large to grow to) returns
    // false and leaves the length at 0.
    EXPECT_FALSE(byte_buffer_write(&b, nullptr, 4));
    EXPECT_FALSE(byte_buffer_write(&b, "x", -1));
    EXPECT_FALSE(byte_buffer_write(&b, "x", INT32_MAX));  // unchanged on refusal
    EXPECT_EQ(b.len, 0);
    byte_buffer_free(&b);
    EXPECT_EQ(b.data, nullptr);
}

TEST(PairListTest, ReplacesIgnoringCaseAppendsOnRequestAndRemovesAll) {
    // create_string copies its argument into *s, refuses null, and replaces a string already held,
    // as the second call shows.
    char* s = nullptr;
    EXPECT_FALSE(create_string(&s, nullptr));
    ASSERT_TRUE(create_string(&s, "one"));
    ASSERT_TRUE(create_string(&s, "two"));
    EXPECT_STREQ(s, "two");
    destroy_string(&s);
    EXPECT_EQ(s, nullptr);

    auto* pool = new DSUtilMemPool;
    DSList* list = pair_list_create(pool);
    // Names are compared without regard to case. Without append, an insert with an existing name
    // replaces the value and keeps the stored name; with append, a second entry is added.
    ASSERT_TRUE(pair_list_insert(list, "Accept", "a", false));
    ASSERT_TRUE(pair_list_insert(list, "ACCEPT", "b", false));  // replaces
    ASSERT_TRUE(pair_list_insert(list, "accept", "c", true));   // appends
    // A null value is refused.
    EXPECT_FALSE(pair_list_insert(list, "X", nullptr, false));
    ASSERT_EQ(list->count(), 2);
    // Lookup ignores case and returns the first entry, which keeps its original spelling Accept
    // and the replaced value b.
    EXPECT_STREQ(pair_list_find(list, "aCCept")->name, "Accept");
    EXPECT_STREQ(pair_list_find(list, "aCCept")->value, "b");
    EXPECT_EQ(pair_list_find(list, "missing"), nullptr);
    // Remove returns how many entries it deleted. Both entries named accept in any case go, so the
    // count is 2.
    EXPECT_EQ(pair_list_remove(list, "accept"), 2);
    EXPECT_TRUE(list->empty());
    ASSERT_TRUE(pair_list_insert(list, "k", "v", false));
    pair_list_clear(list);
    EXPECT_TRUE(list->empty());
    delete list;
    delete pool;
}

// ---------------------------------------------------------------------------
// Requests

TEST_F(HttpRequesterTest, ComposesTheRequestInItsFixedOrder) {
    // The prefix route answers any path under /p with the body done. keep_alive lets the second
    // request below use the same connection.
    ASSERT_NO_FATAL_FAILURE(StartGateway(
        R"({"routes": [{"path": "/p", "prefix": true, "body": "done", "keep_alive": true}]})"));
    DSHTTPConnection* conn = Connect();
    // The requester is built with a null argument and works without it in every test here.
    DSHTTPRequester req(nullptr);
    req.set_method("POST");
    req.set_uri("/p/a?x=1");
    req.set_host("Host: localhost");          // set before the user agent,
    req.set_useragent("User-Agent: ua/1.0");  // still written before the host line
    req.add_request_header("Accept", "*/*");
    req.add_request_header("X-Gone", "1");
    req.add_request_header("Content-length", "5");
    req.add_request_header("accept", "text/html");  // replaces, keeps its place
    req.delete_request_header("x-gone");
    req.add_request_cookie("DSID", "abc");
    req.add_request_cookie("lang", "en");
    req.add_request_cookie("tmp", "1");
    req.delete_request_cookie("TMP");
    // The body hello is sent after the header block. The Content-length header was set by hand,
    // because the requester is given the body and not a length.
    ASSERT_EQ(req.timed_request(conn, "hello", 10), DSHTTP_COMPLETE);
    // Once the request is written, the requester moves on to expect the response headers.
    EXPECT_EQ(req.get_state(), DSHTTP_REQ_READING_HEADERS);
    ASSERT_EQ(req.get_response_headers(conn, 10), DSHTTP_COMPLETE);
    EXPECT_EQ(req.get_response_code(), 200);

    ASSERT_TRUE(m_gateway->WaitForRequests(1, 5000));
    RecordedRequest got = m_gateway->Requests()[0];
    // The expected order: request line with HTTP/1.0 as the default version, user agent, host, the
    // added headers in first insertion order, then all cookies joined by "; " on one Cookie line.
    // Deleted headers and cookies are matched without regard to case.
    EXPECT_EQ(got.head,
              "POST /p/a?x=1 HTTP/1.0\r\n"
              "User-Agent: ua/1.0\r\n"
              "Host: localhost\r\n"
              "Accept: text/html\r\n"
              "Content-length: 5\r\n"
              "Cookie: DSID=abc; lang=en\r\n"
              "\r\n");
    EXPECT_EQ(got.body, "hello");

    // The requester is reused: a version given and no cookies means no Cookie line.
    DSStr body;
    ASSERT_EQ(req.get_response_body(conn, body, 10), DSHTTP_COMPLETE);
    EXPECT_STREQ(body.str(), "done");
    // The body was read to the end first, so the requester is idle and can send again. Clearing
    // the response state also drops the request cookies, which is why the second request has no
    // Cookie line.
    req.clear_response_state();  // drops the cookies, keeps the headers
    req.set_method("GET");
    req.set_version("1.1");
    req.delete_request_header("Content-length");
    ASSERT_EQ(req.timed_request(conn, nullptr, 10), DSHTTP_COMPLETE);
    ASSERT_TRUE(m_gateway->WaitForRequests(2, 5000));
    EXPECT_EQ(m_gateway->Requests()[1].head,
              "GET /p/a?x=1 HTTP/1.1\r\n"
              "User-Agent: ua/1.0\r\n"
              "Host: localhost\r\n"
              "Accept: text/html\r\n"
              "\r\n");
}

TEST_F(HttpRequesterTest, MisuseIsRefusedWithKindThree) {
    // The stall route never answers, so nothing that follows can depend on response bytes.
    ASSERT_NO_FATAL_FAILURE(StartGateway(R"({"routes": [{"path": "/", "stall": true}]})"));
    DSHTTPConnection* conn = Connect();
    DSHTTPRequester req(nullptr);
    int code = -1;

    // No method: nothing is sent.
    EXPECT_EQ(req.do_request(conn, nullptr), DSHTTP_ERROR);
    // A misuse error carries the code 0.
    EXPECT_EQ(req.get_error(&code), DSHTTP_REQ_ERR_MISUSE);
    EXPECT_EQ(code, 0);
    // Reading before anything was sent.
    DSStr out;
    EXPECT_EQ(req.get_response_headers(conn, 0), DSHTTP_ERROR);
    EXPECT_EQ(req.get_response_body(conn, out, 0), DSHTTP_ERROR);
    EXPECT_EQ(req.get_response(conn, out), DSHTTP_ERROR);
    // A null code pointer is accepted; only the error kind is returned.
    EXPECT_EQ(req.get_error(nullptr), DSHTTP_REQ_ERR_MISUSE);

    req.set_method("GET");
    req.set_uri("/");
    // After this send the requester waits for headers. Every call below is refused without
    // changing that state.
    ASSERT_EQ(req.timed_request(conn, nullptr, 10), DSHTTP_COMPLETE);
    // Sending again while the response is awaited.
    EXPECT_EQ(req.do_request(conn, nullptr), DSHTTP_ERROR);
    EXPECT_EQ(req.get_error(nullptr), DSHTTP_REQ_ERR_MISUSE);
    EXPECT_EQ(req.get_state(), DSHTTP_REQ_READING_HEADERS);
    char buf[4];
    int received = 0;
    // Reading the body into a caller buffer is also refused while the headers are still awaited.
    EXPECT_EQ(req.get_response_body(conn, buf, 0, &received, 0), DSHTTP_ERROR);
}

// ---------------------------------------------------------------------------
// Response bytes: status line, header block and body as the engine reads them
// through its transport seam, one table of byte streams. Each stream arrives
// in the pieces given (a receive each; "" is a receive that finds nothing),
// and after the last piece the peer closes.

struct StreamCase {
    // Label shown in the trace when a case fails.
    const char* name;
    std::vector<std::string> pieces;
    // Outcome of reading the headers, then (when they were complete) the body.
    int headers = DSHTTP_COMPLETE;
    int body = DSHTTP_COMPLETE;
    // On success: the status code, headers expected (each present once), and
    // the body handed out.
    int code = 200;
    // Each listed name must be found with exactly this value and must occur exactly once in the
    // response.
    std::vector<std::pair<std::string, std::string>> expected = {};
    std::string bodyText = "";
    // On failure: the connection error code (kind 2) recorded.
    int errorCode = 0;
    // 0 is passed on for every case that does not set a limit; the limit cases use 4.
    int bodyLimit = 0;  // set_body_limit
};

// Builds a response with n header lines named H0 to H(n-1), each with the value v, followed by the
// body text body. Lines(1000) therefore has exactly the maximum number of lines.
std::string Lines(int n) {
    std::string s = "HTTP/1.0 200 OK\r\n";
    for (int i = 0; i < n; ++i) {
        s += "H" + std::to_string(i) + ": v\r\n";
    }
    return s + "\r\nbody";
}

// blockBytes must be at least the prefix length, because the filler is blockBytes minus that
// length. The status line, the Big header and the filler together make blockBytes bytes, and the
// blank-line separator and body follow.
std::string SizedBlock(int blockBytes) {  // a header block of exactly blockBytes
    const std::string prefix = "HTTP/1.0 200 OK\r\nBig: ";
    return prefix + std::string(static_cast<size_t>(blockBytes) - prefix.size(), 'v') +
           "\r\n\r\nbody";
}

TEST(HttpByteStreamTest, ParsesBoundsAndEndsResponsesAsTheyArrive) {
    // The cases are grouped as the headings inside say. Outcomes not listed keep the defaults:
    // both steps complete, code 200, no headers checked, empty body, error code 0 and no body
    // limit.
    const std::vector<StreamCase> cases = {
        // Where the header block ends.
        {.name = "bare line feeds",
         .pieces = {"HTTP/1.0 200 OK\nX-A: 1\nX-B: two\n\nBODY\r\n\r\nmore"},
         .expected = {{"X-A", "1"}, {"X-B", "two"}},
         .bodyText = "BODY\r\n\r\nmore"},
        {.name = "crlf",
         .pieces = {"HTTP/1.0 201 Created\r\nX-A: 1\r\n\r\n\nBODY"},
         .code = 201,
         .expected = {{"X-A", "1"}},
         .bodyText = "\nBODY"},
        {.name = "status line only",
         .pieces = {"HTTP/1.0 204 No Content\r\n\r\nrest"},
         .code = 204,
         .bodyText = "rest"},
        {.name = "lone cr after lf is not a separator",
         .pieces = {"HTTP/1.0 200 OK\nA: 1\n\rB: 2\n\n"},
         .expected = {{"A", "1"}, {"\rB", "2"}}},
        {.name = "crlf separator split across receives",
         .pieces = {"HTTP/1.0 200 OK\r\nA: 1\r", "", "\n", "\r", "", "\nbody"},
         .expected = {{"A", "1"}},
         .bodyText = "body"},
        {.name = "lf separator split across receives",
         .pieces = {"HTTP/1.0 200 OK\nA: 1\n", "", "\nbody"},
         .expected = {{"A", "1"}},
         .bodyText = "body"},
        // Status line and header lines.
        {.name = "code at the line end",
         .pieces = {"HTTP/1.0 302\r\nLocation: /x\r\n\r\n"},
         .code = 302,
         .expected = {{"Location", "/x"}}},
        {.name = "blanks around names and values",
         .pieces = {"HTTP/1.1 \t 404 Not Found\r\n  Name  : spaced value  \r\n\tTab\t: v\r\n"
                    "Empty:\r\nNoColon\r\nX:\t\ttabbed\t \r\n\r\n"},
         .code = 404,
         .expected = {{"Name", "spaced value"},
                      {"Tab\t", "v"},  // blanks before the colon go only when a space is last
                      {"Empty", ""},
                      {"NoColon", ""},
                      {"X", "tabbed"}}},
        {.name = "code longer than nine characters",
         .pieces = {"HTTP/1.0 1234567890 X\r\nA: b\r\n\r\n"},
         .code = 0,
         .expected = {{"A", "b"}}},
        {.name = "continuation lines are headers of their own",
         .pieces = {"HTTP/1.0 200 OK\r\nA: one\r\n  two\r\n\r\n"},
         .expected = {{"A", "one"}, {"two", ""}}},
        // Bounds on the header block.
        {.name = "1000 header lines",
         .pieces = {Lines(DSHTTP_MAX_HEADER_LINES)},
         .expected = {{"H999", "v"}},
         .bodyText = "body"},
        {.name = "1001 header lines",
         .pieces = {Lines(DSHTTP_MAX_HEADER_LINES + 1)},
         .headers = DSHTTP_ERROR,
         .errorCode = EMSGSIZE},
        {.name = "a block of 1 MiB",
         .pieces = {SizedBlock(DSHTTP_MAX_HEADER_BLOCK)},
         .bodyText = "body"},
        {.name = "a block of 1 MiB and one byte",
         .pieces = {SizedBlock(DSHTTP_MAX_HEADER_BLOCK + 1)},
         .headers = DSHTTP_ERROR,
         .errorCode = EMSGSIZE},
        {.name = "a never ending block",
         .pieces = {"HTTP/1.0 200 OK\r\nBig: " + std::string(3 << 20, 'v')},
         .headers = DSHTTP_ERROR,
         .errorCode = EMSGSIZE},
        {.name = "peer closing before the headers end",
         .pieces = {"HTTP/1.0 200 OK\r\nA: b\r\n"},
         .headers = DSHTTP_ERROR},
        // Bodies.
        {.name = "a body cut short of its length fails",
         .pieces = {"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nshort"},
         .body = DSHTTP_ERROR},
        {.name = "bytes beyond the length are not part of the body",
         .pieces = {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabcdef"},
         .bodyText = "abc"},
        {.name = "a length of zero completes at once",
         .pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}},
        {.name = "a length that is no number is read to the end of the stream",
         .pieces = {"HTTP/1.0 200 OK\r\nContent-Length: -7\r\n\r\nwhole ", "", "text"},
         .bodyText = "whole text"},
        {.name = "a body at its limit",
         .pieces = {"HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\n", "abcd"},
         .bodyText = "abcd",
         .bodyLimit = 4},
        {.name = "an announced body beyond its limit",
         .pieces = {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n"},
         .body = DSHTTP_ERROR,
         .errorCode = EMSGSIZE,
         .bodyLimit = 4},
        {.name = "an unannounced body beyond its limit",
         .pieces = {"HTTP/1.0 200 OK\r\n\r\nabc", "", "de"},
         .body = DSHTTP_ERROR,
         .errorCode = EMSGSIZE,
         .bodyLimit = 4},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The connection is built with zero arguments and never connects. FeedRequester supplies
        // the bytes in place of the transport.
        DSHTTPConnection conn(0u, 0, 0u);  // never connected: the bytes come from the script
        tarvo::test::FeedRequester req(c.pieces);
        req.set_body_limit(c.bodyLimit);
        req.set_method("GET");
        req.set_uri("/");
        // Sending must succeed even though the connection was never opened, because the request
        // goes only through the scripted seam.
        ASSERT_EQ(req.do_request(&conn, nullptr), DSHTTP_COMPLETE);

        int result = DSHTTP_IN_PROGRESS;
        // With a timeout of 0, each "" piece and each partial block returns in progress, so the
        // loop calls again until the headers complete or fail.
        while (result == DSHTTP_IN_PROGRESS) {
            result = req.get_response_headers(&conn, 0);
        }
        ASSERT_EQ(result, c.headers);
        if (result == DSHTTP_COMPLETE) {
            EXPECT_EQ(req.get_response_code(), c.code);
            for (const auto& [name, value] : c.expected) {
                const char* got = req.get_response_header_value(name.c_str());
                ASSERT_NE(got, nullptr) << name;
                EXPECT_EQ(got, value) << name;
                char* all[8];
                // Only a count of 1 proves the header was not stored twice, for example once per
                // receive when a separator was split.
                EXPECT_EQ(req.get_all_response_header_values(name.c_str(), all, 8), 1) << name;
            }
            std::string body;
            // A body step may complete without ending the body, for instance when a "" piece
            // yields no bytes. The loop goes on while the state is still reading the body, and
            // each step's output is appended.
            while (result == DSHTTP_COMPLETE && req.get_state() == DSHTTP_REQ_READING_BODY) {
                DSStr out;
                result = req.get_response_body(&conn, out, 0);
                body.append(out.str(), static_cast<size_t>(out.len()));
            }
            ASSERT_EQ(result, c.body);
            if (result == DSHTTP_COMPLETE) {
                EXPECT_EQ(body, c.bodyText);
            }
        }
        // The requester is idle after every case, whether the response ended normally or failed.
        EXPECT_EQ(req.get_state(), DSHTTP_REQ_IDLE);
        if (result == DSHTTP_ERROR) {
            int code = -1;
            EXPECT_EQ(req.get_error(&code), DSHTTP_REQ_ERR_CONNECTION);
            EXPECT_EQ(code, c.errorCode);
            if (c.errorCode == EMSGSIZE) {
                // After an oversize error, none of the rejected bytes stay buffered.
                EXPECT_EQ(req.get_buffered_resp_len(), 0);  // nothing of it is kept
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Response headers over TLS

TEST_F(HttpRequesterTest, ReturnsEverySetCookieInArrivalOrder) {
    std::string cookies;
    // Builds twelve JSON strings c0=v; path=/ to c11=v; path=/, separated by commas for the
    // set_cookies array.
    for (int i = 0; i < 12; ++i) {
        cookies += (i ? ", " : "") + JsonString("c" + std::to_string(i) + "=v; path=/");
    }
    // The route also sends one header set-cookie: late=1 in lower case, so lookup must ignore case
    // to find all 13.
    ASSERT_NO_FATAL_FAILURE(StartGateway(R"({"routes": [{"path": "/", "set_cookies": [)" + cookies +
                                         R"(], "headers": [["set-cookie", "late=1"]]}]})"));
    DSHTTPConnection* conn = Connect();
    DSHTTPRequester req(nullptr);
    ASSERT_EQ(Get(req, conn), DSHTTP_COMPLETE);
    char* values[20];
    // The returned count is 13, which is below the array size of 20.
    ASSERT_EQ(req.get_all_response_header_values("Set-Cookie", values, 20), 13);
    EXPECT_STREQ(values[0], "late=1");  // the route's headers come first
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(std::string(values[i + 1]), "c" + std::to_string(i) + "=v; path=/");
    }
    // When the array holds only 10, the count returned is 10 and not 13.
    EXPECT_EQ(req.get_all_response_header_values("SET-COOKIE", values, 10), 10);
    // The single-value lookup returns the first Set-Cookie that arrived.
    EXPECT_STREQ(req.get_response_header_value("set-cookie"), "late=1");
    EXPECT_EQ(req.get_all_response_header_values("Nope", values, 20), 0);
}

TEST_F(HttpRequesterTest, KeepsTheConnectionAliveOnlyForHttp11WithoutClose) {
    // One row per response version and Connection header. reused states whether the gateway is
    // expected to see both requests on one TCP connection.
    struct Case {
        const char* version;
        const char* connection;  // Connection header of the answer, or null
        bool proxyRequest;
        bool reused;  // the next request travels on the same TCP connection
    };
    const Case cases[] = {
        {"HTTP/1.1", nullptr, false, true},
        {"HTTP/1.1", "keep-alive", false, true},
        {"HTTP/1.1", "Close", false, false},
        {"HTTP/1.0", "keep-alive", false, false},
        {"HTTP/1.0", nullptr, false, false},
        {"HTTP/1.0", "close", true, true},  // a proxy's answer always keeps it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + (c.connection ? c.connection : "-") +
                     (c.proxyRequest ? " proxy" : ""));
        // The Connection header goes into the route's headers array when one is given, and an
        // empty array is used otherwise.
        std::string headers = c.connection != nullptr
                                  ? std::string(R"([["Connection", ")") + c.connection + "\"]]"
                                  : "[]";
        ASSERT_NO_FATAL_FAILURE(
            StartGateway(std::string(R"({"routes": [{"path": "/", "version": ")") + c.version +
                         R"(", "body": "x", "keep_alive": true, "headers": )" + headers + "}]}"));
        DSHTTPConnection* conn = Connect();
        DSHTTPRequester first(nullptr);
        first.set_proxy_request(c.proxyRequest);
        ASSERT_EQ(Get(first, conn), DSHTTP_COMPLETE);
        DSStr body;
        ASSERT_EQ(first.get_response_body(conn, body, 10), DSHTTP_COMPLETE);
        DSHTTPRequester second(nullptr);
        ASSERT_EQ(Get(second, conn), DSHTTP_COMPLETE);
        ASSERT_TRUE(m_gateway->WaitForRequests(2, 5000));
        const auto requests = m_gateway->Requests();
        // The gateway records which connection each request arrived on, so equal values mean the
        // second request reused the first one's connection.
        EXPECT_EQ(requests[0].connection == requests[1].connection, c.reused);
        // The connection is destroyed before the gateway, and both are rebuilt for the next case.
        m_conn.reset();
        m_gateway.reset();
    }
}

TEST_F(HttpRequesterTest, HeaderReadWithTimeoutZeroWaitsInState2) {
    // The gateway waits 1.5 seconds before it answers, so an immediate header read finds nothing.
    ASSERT_NO_FATAL_FAILURE(
        StartGateway(R"({"routes": [{"path": "/", "delay": 1.5, "body": "late body"}]})"));
    DSHTTPConnection* conn = Connect();
    DSHTTPRequester req(nullptr);
    req.set_method("GET");
    req.set_uri("/");
    ASSERT_EQ(req.timed_request(conn, nullptr, 10), DSHTTP_COMPLETE);
    // A timeout of 0 makes one attempt and returns without waiting. The requester then reports
    // that it wants reads and keeps its state.
    EXPECT_EQ(req.get_response_headers(conn, 0), DSHTTP_IN_PROGRESS);
    EXPECT_TRUE(req.wants_reads());
    EXPECT_EQ(req.get_state(), DSHTTP_REQ_READING_HEADERS);
    // Even while in progress, the last error kind is recorded as a connection error.
    EXPECT_EQ(req.get_error(nullptr), DSHTTP_REQ_ERR_CONNECTION);

    // The timed loop stops as soon as the headers are in; the body takes
    // a further call.
    DSStr out;
    // A timeout of 10 seconds covers the 1.5-second delay. This call returns once the headers are
    // in, with the state moved to reading the body.
    ASSERT_EQ(req.timed_response(conn, out, 10), DSHTTP_COMPLETE);
    EXPECT_EQ(req.get_state(), DSHTTP_REQ_READING_BODY);
    EXPECT_EQ(req.get_response_code(), 200);
    // Every body step starts its output afresh, so the pieces are collected.
    std::string body;
    // The deadline bounds the loop, so a body that never ends fails the test instead of hanging
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (req.get_state() == DSHTTP_REQ_READING_BODY &&
           std::chrono::steady_clock::now() < deadline) {
        // out holds only this step's bytes, so each piece is appended to body.
        ASSERT_EQ(req.timed_response(conn, out, 2), DSHTTP_COMPLETE);
        body.append(out.str(), static_cast<size_t>(out.len()));
    }
    EXPECT_EQ(req.get_state(), DSHTTP_REQ_IDLE);
    EXPECT_EQ(body, "late body");
}

// ---------------------------------------------------------------------------
// Response bodies

TEST_F(HttpRequesterTest, ReadsBodiesByLengthAndToTheEndOfTheStream) {
    // 300000 bytes is above any single receive or TLS record size, so the body has to be put
    // together across many reads.
    const size_t kSize = 300000;  // many receive blocks and TLS records
    // Each pass starts its own gateway: one with a Content-Length header and one that sends no
    // length and closes the connection.
    for (bool withLength : {true, false}) {
        SCOPED_TRACE(withLength ? "Content-Length" : "end of stream");
        ASSERT_NO_FATAL_FAILURE(StartGateway(
            std::string(R"({"routes": [{"path": "/", "body_size": 300000, "content_length": )") +
            (withLength ? "true" : "false") + "}]}"));
        DSHTTPConnection* conn = Connect();
        DSHTTPRequester req(nullptr);
        ASSERT_EQ(Get(req, conn), DSHTTP_COMPLETE);
        DSStr body;
        ASSERT_EQ(req.get_response_body(conn, body, 20), DSHTTP_COMPLETE);
        EXPECT_EQ(req.get_state(), DSHTTP_REQ_IDLE);
        ASSERT_EQ(static_cast<size_t>(body.len()), kSize);
        // The comparison is with EXPECT_TRUE instead of EXPECT_EQ so that a mismatch does not
        // print 300000-byte strings.
        EXPECT_TRUE(std::string(body.str(), kSize) == Pattern(kSize));
        m_conn.reset();
        m_gateway.reset();
    }
}

TEST_F(HttpRequesterTest, FillsACallerBufferOneBufferFullPerCall) {
    for (bool withLength : {true, false}) {
        SCOPED_TRACE(withLength ? "Content-Length" : "end of stream");
        ASSERT_NO_FATAL_FAILURE(StartGateway(
            std::string(R"({"routes": [{"path": "/", "body_size": 50000, "content_length": )") +
            (withLength ? "true" : "false") + "}]}"));
        DSHTTPConnection* conn = Connect();
        DSHTTPRequester req(nullptr);
        ASSERT_EQ(Get(req, conn), DSHTTP_COMPLETE);
        std::string got;
        char buf[7000];
        int result = DSHTTP_IN_PROGRESS;
        // The cap of 100 calls ends the loop if the body never completes. With a length, seven
        // full buffers of 7000 take 49000 bytes and leave 1000 bytes for the completing call.
        for (int calls = 0; result == DSHTTP_IN_PROGRESS && calls < 100; ++calls) {
            int received = -1;
            result = req.get_response_body(conn, buf, sizeof buf, &received, 10);
            ASSERT_GE(received, 0);
            ASSERT_LE(received, static_cast<int>(sizeof buf));
            if (result == DSHTTP_IN_PROGRESS) {
                // received must always stay between 0 and the buffer size. A call returns in
                // progress only after filling the whole buffer, so a short read must come with
                // completion.
                EXPECT_EQ(received, static_cast<int>(sizeof buf));  // only a full buffer waits
            }
            got.append(buf, static_cast<size_t>(received));
        }
        EXPECT_EQ(result, DSHTTP_COMPLETE);
        EXPECT_EQ(req.get_state(), DSHTTP_REQ_IDLE);
        EXPECT_TRUE(got == Pattern(50000));
        m_conn.reset();
        m_gateway.reset();
    }
}

// ---------------------------------------------------------------------------
// A gateway that stalls

TEST_F(HttpRequesterTest, StallingGatewayRunsIntoTheTimeouts) {
    // /silent never answers. /slow-body sends its headers but waits 30 seconds before sending its
    // body.
    ASSERT_NO_FATAL_FAILURE(StartGateway(
        R"({"routes": [{"path": "/silent", "stall": true},
                       {"path": "/slow-body", "body": "eventually", "body_delay": 30}]})"));
    DSHTTPConnection* conn = Connect();
    {
        DSHTTPRequester req(nullptr);
        req.set_method("GET");
        req.set_uri("/silent");
        ASSERT_EQ(req.timed_request(conn, nullptr, 10), DSHTTP_COMPLETE);
        DSStr out;
        // With a 1-second timeout and no answer, the call returns in progress while still waiting
        // for headers.
        EXPECT_EQ(req.timed_response(conn, out, 1), DSHTTP_IN_PROGRESS);
        EXPECT_EQ(req.get_state(), DSHTTP_REQ_READING_HEADERS);
        int code = 0;
        EXPECT_EQ(req.get_response_headers(conn, 1), DSHTTP_IN_PROGRESS);
        EXPECT_EQ(req.get_error(&code), DSHTTP_REQ_ERR_CONNECTION);
        // The timed-out wait is recorded as a connection error with the code EAGAIN.
        EXPECT_EQ(code, EAGAIN);
        EXPECT_TRUE(req.wants_reads());
    }
    // This replaces m_conn, so conn from above now refers to a destroyed connection, and
    // m_conn.get() is used from here on.
    Connect();  // a fresh connection for the second route
    {
        DSHTTPRequester req(nullptr);
        ASSERT_EQ(Get(req, m_conn.get(), "/slow-body"), DSHTTP_COMPLETE);
        DSStr body;
        // Complete with what arrived in time; the body is still awaited.
        EXPECT_EQ(req.get_response_body(m_conn.get(), body, 1), DSHTTP_COMPLETE);
        EXPECT_EQ(body.len(), 0);
        EXPECT_EQ(req.get_state(), DSHTTP_REQ_READING_BODY);
    }
}

// ---------------------------------------------------------------------------
// Logging

TEST_F(HttpRequesterTest, HeaderLogsLeaveCookiesOut) {
    tarvo::test::LogSandbox log;
    // The sandbox captures log output at level 3, where header logging appears.
    ASSERT_TRUE(log.AttachAtLevel(3));
    ASSERT_NO_FATAL_FAILURE(StartGateway(
        R"({"routes": [{"path": "/", "headers": [["X-Visible", "shown-value"],
                        ["set-cookie", "lower=secret-lower"], ["Cookie", "c=secret-plain"]],
                        "set_cookies": ["DSID=secret-session; path=/"]}]})"));
    DSHTTPConnection* conn = Connect();
    DSHTTPRequester req(nullptr);
    // Logged before any header is added, this call produces the No Headers found line checked
    // below.
    req.log_all_request_headers();  // nothing yet
    req.add_request_header("X-Req", "req-value");
    req.add_request_cookie("DSID", "secret-request");
    // A Cookie header added directly must be left out of the log just like the cookie added
    // through add_request_cookie.
    req.add_request_header("Cookie", "secret-header");
    ASSERT_EQ(Get(req, conn), DSHTTP_COMPLETE);
    req.log_all_request_headers();
    req.log_all_response_headers();

    const std::string text = log.Contents();
    EXPECT_NE(text.find("No Headers found"), std::string::npos);
    EXPECT_NE(text.find("HTTP Request Headers:"), std::string::npos);
    EXPECT_NE(text.find("HTTP Response Headers:"), std::string::npos);
    EXPECT_NE(text.find("Header Name: 'X-Req' ; Value: 'req-value'"), std::string::npos);
    EXPECT_NE(text.find("Header Name: 'X-Visible' ; Value: 'shown-value'"), std::string::npos);
    // Every hidden value contains secret: request cookies, the hand-added Cookie header, and the
    // response's Set-Cookie and Cookie headers in any case. The test fails if any one of them
    // reaches the log.
    EXPECT_EQ(text.find("secret"), std::string::npos);
}

}  // namespace

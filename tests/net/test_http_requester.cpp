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
#include "tests/net/gateway_fixture.h"
#include "tests/net/tls_test_pki.h"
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

// A route table with one route answering every target with these exact bytes.
std::string RawRoute(const std::string& raw, bool keepAlive = false) {
    return R"({"routes": [{"path": "/", "prefix": true, "raw": )" + JsonString(raw) +
           (keepAlive ? ", \"keep_alive\": true" : "") + "}]}";
}

std::string Pattern(size_t n) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz";
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = kAlphabet[i % 26];
    }
    return s;
}

class HttpRequesterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_pki.ok());
        ASSERT_EQ(DSSSL_init(&m_session, false), DSSSL_OK);
    }
    void TearDown() override {
        m_conn.reset();
        DSSSL_free(&m_session);
    }

    // Starts the gateway with this route table.
    void StartGateway(const std::string& routes) {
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
        m_conn->set_ssl_sess(&m_session);
        m_conn->set_nonblocking(true);
        EXPECT_EQ(m_conn->timed_connect(10), DSHTTP_COMPLETE);
        return m_conn.get();
    }

    // GET of uri through req on the current connection: request sent and
    // headers read, as the client facade does it.
    static int Get(DSHTTPRequester& req, DSHTTPConnection* conn, const char* uri = "/") {
        req.set_method("GET");
        req.set_uri(uri);
        const int sent = req.timed_request(conn, nullptr, 10);
        if (sent != DSHTTP_COMPLETE) {
            return sent;
        }
        return req.get_response_headers(conn, 10);
    }

    // One exchange on a fresh connection; headers and body of the answer.
    struct Exchange {
        int headers = -1;
        int body = -1;
        std::string bodyText;
    };
    Exchange RawExchange(DSHTTPRequester& req, const std::string& raw) {
        StartGateway(RawRoute(raw));
        Exchange ex;
        if (!m_gateway->ok()) {
            return ex;
        }
        DSHTTPConnection* conn = Connect();
        ex.headers = Get(req, conn);
        if (ex.headers == DSHTTP_COMPLETE) {
            DSStr body;
            ex.body = req.get_response_body(conn, body, 10);
            ex.bodyText.assign(body.str(), static_cast<size_t>(body.len()));
        }
        return ex;
    }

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
    byte_buffer b;
    EXPECT_EQ(byte_buffer_position(&b), nullptr);
    ASSERT_TRUE(byte_buffer_write(&b, "hello", 5));
    EXPECT_EQ(b.capacity, 1024);  // at least 1024
    const std::string big(3000, 'x');
    ASSERT_TRUE(byte_buffer_write(&b, big.data(), 3000));
    EXPECT_EQ(b.len, 3005);
    EXPECT_EQ(b.capacity, 6010);  // twice the needed length
    EXPECT_EQ(std::string(b.data, 5), "hello");

    b.position = 3;
    EXPECT_EQ(byte_buffer_remaining(&b), 3002);
    EXPECT_EQ(*byte_buffer_position(&b), 'l');
    byte_buffer_ltrim(&b, 2);
    EXPECT_EQ(b.position, 1);
    EXPECT_EQ(std::string(b.data, 3), "llo");
    byte_buffer_ltrim(&b, 10);  // the cursor stops at 0
    EXPECT_EQ(b.position, 0);
    EXPECT_EQ(b.len, 2993);
    byte_buffer_ltrim(&b, 5000);  // more than held empties it
    EXPECT_EQ(b.len, 0);

    EXPECT_FALSE(byte_buffer_write(&b, nullptr, 4));
    EXPECT_FALSE(byte_buffer_write(&b, "x", -1));
    EXPECT_FALSE(byte_buffer_write(&b, "x", INT32_MAX));  // unchanged on refusal
    EXPECT_EQ(b.len, 0);
    byte_buffer_free(&b);
    EXPECT_EQ(b.data, nullptr);
}

TEST(PairListTest, ReplacesIgnoringCaseAppendsOnRequestAndRemovesAll) {
    char* s = nullptr;
    EXPECT_FALSE(create_string(&s, nullptr));
    ASSERT_TRUE(create_string(&s, "one"));
    ASSERT_TRUE(create_string(&s, "two"));
    EXPECT_STREQ(s, "two");
    destroy_string(&s);
    EXPECT_EQ(s, nullptr);

    auto* pool = new DSUtilMemPool;
    DSList* list = pair_list_create(pool);
    ASSERT_TRUE(pair_list_insert(list, "Accept", "a", false));
    ASSERT_TRUE(pair_list_insert(list, "ACCEPT", "b", false));  // replaces
    ASSERT_TRUE(pair_list_insert(list, "accept", "c", true));   // appends
    EXPECT_FALSE(pair_list_insert(list, "X", nullptr, false));
    ASSERT_EQ(list->count(), 2);
    EXPECT_STREQ(pair_list_find(list, "aCCept")->name, "Accept");
    EXPECT_STREQ(pair_list_find(list, "aCCept")->value, "b");
    EXPECT_EQ(pair_list_find(list, "missing"), nullptr);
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
    ASSERT_NO_FATAL_FAILURE(StartGateway(
        R"({"routes": [{"path": "/p", "prefix": true, "body": "done", "keep_alive": true}]})"));
    DSHTTPConnection* conn = Connect();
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
    ASSERT_EQ(req.timed_request(conn, "hello", 10), DSHTTP_COMPLETE);
    EXPECT_EQ(req.get_state(), DSHTTP_REQ_READING_HEADERS);
    ASSERT_EQ(req.get_response_headers(conn, 10), DSHTTP_COMPLETE);
    EXPECT_EQ(req.get_response_code(), 200);

    ASSERT_TRUE(m_gateway->WaitForRequests(1, 5000));
    RecordedRequest got = m_gateway->Requests()[0];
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
    ASSERT_NO_FATAL_FAILURE(StartGateway(R"({"routes": [{"path": "/", "stall": true}]})"));
    DSHTTPConnection* conn = Connect();
    DSHTTPRequester req(nullptr);
    int code = -1;

    // No method: nothing is sent.
    EXPECT_EQ(req.do_request(conn, nullptr), DSHTTP_ERROR);
    EXPECT_EQ(req.get_error(&code), DSHTTP_REQ_ERR_MISUSE);
    EXPECT_EQ(code, 0);
    // Reading before anything was sent.
    DSStr out;
    EXPECT_EQ(req.get_response_headers(conn, 0), DSHTTP_ERROR);
    EXPECT_EQ(req.get_response_body(conn, out, 0), DSHTTP_ERROR);
    EXPECT_EQ(req.get_response(conn, out), DSHTTP_ERROR);
    EXPECT_EQ(req.get_error(nullptr), DSHTTP_REQ_ERR_MISUSE);

    req.set_method("GET");
    req.set_uri("/");
    ASSERT_EQ(req.timed_request(conn, nullptr, 10), DSHTTP_COMPLETE);
    // Sending again while the response is awaited.
    EXPECT_EQ(req.do_request(conn, nullptr), DSHTTP_ERROR);
    EXPECT_EQ(req.get_error(nullptr), DSHTTP_REQ_ERR_MISUSE);
    EXPECT_EQ(req.get_state(), DSHTTP_REQ_READING_HEADERS);
    char buf[4];
    int received = 0;
    EXPECT_EQ(req.get_response_body(conn, buf, 0, &received, 0), DSHTTP_ERROR);
}

// ---------------------------------------------------------------------------
// Response headers

TEST_F(HttpRequesterTest, FindsTheHeaderBlockEndAndParsesInPlace) {
    struct Case {
        const char* name;
        std::string raw;
        int code;
        std::vector<std::pair<std::string, std::string>> headers;  // expected, in order
        std::string body;
    };
    const std::vector<Case> cases = {
        {"bare line feeds",
         "HTTP/1.0 200 OK\nX-A: 1\nX-B: two\n\nBODY\r\n\r\nmore",
         200,
         {{"X-A", "1"}, {"X-B", "two"}},
         "BODY\r\n\r\nmore"},
        {"crlf", "HTTP/1.0 201 Created\r\nX-A: 1\r\n\r\n\nBODY", 201, {{"X-A", "1"}}, "\nBODY"},
        {"status line only", "HTTP/1.0 204 No Content\r\n\r\nrest", 204, {}, "rest"},
        {"code at the line end",
         "HTTP/1.0 302\r\nLocation: /x\r\n\r\n",
         302,
         {{"Location", "/x"}},
         ""},
        {"blanks around names and values",
         "HTTP/1.1 \t 404 Not Found\r\n  Name  : spaced value  \r\n\tTab\t: v\r\n"
         "Empty:\r\nNoColon\r\nX:\t\ttabbed\t \r\n\r\n",
         404,
         {{"Name", "spaced value"},
          {"Tab\t", "v"},  // blanks before the colon go only when a space is last
          {"Empty", ""},
          {"NoColon", ""},
          {"X", "tabbed"}},
         ""},
        {"code longer than nine characters",
         "HTTP/1.0 1234567890 X\r\nA: b\r\n\r\n",
         0,
         {{"A", "b"}},
         ""},
        {"continuation lines are headers of their own",
         "HTTP/1.0 200 OK\r\nA: one\r\n  two\r\n\r\n",
         200,
         {{"A", "one"}, {"two", ""}},
         ""},
        {"lone cr after lf is not a separator",
         "HTTP/1.0 200 OK\nA: 1\n\rB: 2\n\n",
         200,
         {{"A", "1"}, {"\rB", "2"}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DSHTTPRequester req(nullptr);
        const Exchange ex = RawExchange(req, c.raw);
        ASSERT_EQ(ex.headers, DSHTTP_COMPLETE);
        EXPECT_EQ(req.get_response_code(), c.code);
        for (const auto& [name, value] : c.headers) {
            const char* got = req.get_response_header_value(name.c_str());
            ASSERT_NE(got, nullptr) << name;
            EXPECT_EQ(got, value) << name;
        }
        char* all[8];
        for (const auto& [name, value] : c.headers) {
            EXPECT_EQ(req.get_all_response_header_values(name.c_str(), all, 8), 1) << name;
        }
        EXPECT_EQ(ex.body, DSHTTP_COMPLETE);
        EXPECT_EQ(ex.bodyText, c.body);
        EXPECT_EQ(req.get_state(), DSHTTP_REQ_IDLE);
        m_conn.reset();
        m_gateway.reset();
    }
}

TEST_F(HttpRequesterTest, SeparatorSplitAcrossReceivesIsStillFound) {
    // Each part arrives in a read of its own, so the scan has to wait on a
    // line feed it cannot decide yet.
    for (const std::vector<std::string>& parts : std::vector<std::vector<std::string>>{
             {"HTTP/1.0 200 OK\r\nA: 1\r", "\n", "\r", "\nbody"},
             {"HTTP/1.0 200 OK\nA: 1\n", "\nbody"},
         }) {
        std::string json = R"({"routes": [{"path": "/", "part_delay": 0.3, "raw_parts": [)";
        for (size_t i = 0; i < parts.size(); ++i) {
            json += (i ? ", " : "") + JsonString(parts[i]);
        }
        ASSERT_NO_FATAL_FAILURE(StartGateway(json + "]}]}"));
        DSHTTPConnection* conn = Connect();
        DSHTTPRequester req(nullptr);
        ASSERT_EQ(Get(req, conn), DSHTTP_COMPLETE);
        EXPECT_STREQ(req.get_response_header_value("a"), "1");
        DSStr body;
        EXPECT_EQ(req.get_response_body(conn, body, 10), DSHTTP_COMPLETE);
        EXPECT_STREQ(body.str(), "body");
        m_conn.reset();
        m_gateway.reset();
    }
}

TEST_F(HttpRequesterTest, ReturnsEverySetCookieInArrivalOrder) {
    std::string cookies;
    for (int i = 0; i < 12; ++i) {
        cookies += (i ? ", " : "") + JsonString("c" + std::to_string(i) + "=v; path=/");
    }
    ASSERT_NO_FATAL_FAILURE(StartGateway(R"({"routes": [{"path": "/", "set_cookies": [)" + cookies +
                                         R"(], "headers": [["set-cookie", "late=1"]]}]})"));
    DSHTTPConnection* conn = Connect();
    DSHTTPRequester req(nullptr);
    ASSERT_EQ(Get(req, conn), DSHTTP_COMPLETE);
    char* values[20];
    ASSERT_EQ(req.get_all_response_header_values("Set-Cookie", values, 20), 13);
    EXPECT_STREQ(values[0], "late=1");  // the route's headers come first
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(std::string(values[i + 1]), "c" + std::to_string(i) + "=v; path=/");
    }
    EXPECT_EQ(req.get_all_response_header_values("SET-COOKIE", values, 10), 10);
    EXPECT_STREQ(req.get_response_header_value("set-cookie"), "late=1");
    EXPECT_EQ(req.get_all_response_header_values("Nope", values, 20), 0);
}

TEST_F(HttpRequesterTest, KeepsTheConnectionAliveOnlyForHttp11WithoutClose) {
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
        EXPECT_EQ(requests[0].connection == requests[1].connection, c.reused);
        m_conn.reset();
        m_gateway.reset();
    }
}

TEST_F(HttpRequesterTest, HeaderReadWithTimeoutZeroWaitsInState2) {
    ASSERT_NO_FATAL_FAILURE(
        StartGateway(R"({"routes": [{"path": "/", "delay": 1.5, "body": "late body"}]})"));
    DSHTTPConnection* conn = Connect();
    DSHTTPRequester req(nullptr);
    req.set_method("GET");
    req.set_uri("/");
    ASSERT_EQ(req.timed_request(conn, nullptr, 10), DSHTTP_COMPLETE);
    EXPECT_EQ(req.get_response_headers(conn, 0), DSHTTP_IN_PROGRESS);
    EXPECT_TRUE(req.wants_reads());
    EXPECT_EQ(req.get_state(), DSHTTP_REQ_READING_HEADERS);
    EXPECT_EQ(req.get_error(nullptr), DSHTTP_REQ_ERR_CONNECTION);

    // The timed loop stops as soon as the headers are in; the body takes
    // a further call.
    DSStr out;
    ASSERT_EQ(req.timed_response(conn, out, 10), DSHTTP_COMPLETE);
    EXPECT_EQ(req.get_state(), DSHTTP_REQ_READING_BODY);
    EXPECT_EQ(req.get_response_code(), 200);
    // Every body step starts its output afresh, so the pieces are collected.
    std::string body;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (req.get_state() == DSHTTP_REQ_READING_BODY &&
           std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(req.timed_response(conn, out, 2), DSHTTP_COMPLETE);
        body.append(out.str(), static_cast<size_t>(out.len()));
    }
    EXPECT_EQ(req.get_state(), DSHTTP_REQ_IDLE);
    EXPECT_EQ(body, "late body");
}

TEST_F(HttpRequesterTest, RefusesHeaderBlocksBeyondTheBounds) {
    const std::string status = "HTTP/1.0 200 OK\r\n";
    auto lines = [&](int n) {
        std::string s = status;
        for (int i = 0; i < n; ++i) {
            s += "H" + std::to_string(i) + ": v\r\n";
        }
        return s + "\r\nbody";
    };
    auto sized = [&](int blockBytes) {  // a block of exactly blockBytes
        const std::string prefix = status + "Big: ";
        return prefix + std::string(static_cast<size_t>(blockBytes) - prefix.size(), 'v') +
               "\r\n\r\nbody";
    };
    struct Case {
        const char* name;
        std::string raw;
        bool accepted;
    };
    const Case cases[] = {
        {"1000 header lines", lines(DSHTTP_MAX_HEADER_LINES), true},
        {"1001 header lines", lines(DSHTTP_MAX_HEADER_LINES + 1), false},
        {"a block of 1 MiB", sized(DSHTTP_MAX_HEADER_BLOCK), true},
        {"a block of 1 MiB and one byte", sized(DSHTTP_MAX_HEADER_BLOCK + 1), false},
        {"a never ending block", status + "Big: " + std::string(3 * 1024 * 1024, 'v'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DSHTTPRequester req(nullptr);
        const Exchange ex = RawExchange(req, c.raw);
        if (c.accepted) {
            EXPECT_EQ(ex.headers, DSHTTP_COMPLETE);
            EXPECT_EQ(ex.bodyText, "body");
        } else {
            int code = 0;
            EXPECT_EQ(ex.headers, DSHTTP_ERROR);
            EXPECT_EQ(req.get_error(&code), DSHTTP_REQ_ERR_CONNECTION);
            EXPECT_EQ(code, EMSGSIZE);
            EXPECT_EQ(req.get_state(), DSHTTP_REQ_IDLE);
            EXPECT_EQ(req.get_buffered_resp_len(), 0);
        }
        m_conn.reset();
        m_gateway.reset();
    }
}

TEST_F(HttpRequesterTest, PeerClosingBeforeTheHeadersEndIsAConnectionFailure) {
    DSHTTPRequester req(nullptr);
    const Exchange ex = RawExchange(req, "HTTP/1.0 200 OK\r\nA: b\r\n");
    EXPECT_EQ(ex.headers, DSHTTP_ERROR);
    EXPECT_EQ(req.get_error(nullptr), DSHTTP_REQ_ERR_CONNECTION);
    EXPECT_EQ(req.get_state(), DSHTTP_REQ_IDLE);
}

// ---------------------------------------------------------------------------
// Response bodies

TEST_F(HttpRequesterTest, ReadsBodiesByLengthAndToTheEndOfTheStream) {
    const size_t kSize = 300000;  // many receive blocks and TLS records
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
        for (int calls = 0; result == DSHTTP_IN_PROGRESS && calls < 100; ++calls) {
            int received = -1;
            result = req.get_response_body(conn, buf, sizeof buf, &received, 10);
            ASSERT_GE(received, 0);
            ASSERT_LE(received, static_cast<int>(sizeof buf));
            if (result == DSHTTP_IN_PROGRESS) {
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

TEST_F(HttpRequesterTest, BodyEdgeCases) {
    {
        SCOPED_TRACE("a body cut short of its length fails");
        DSHTTPRequester req(nullptr);
        const Exchange ex = RawExchange(req, "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nshort");
        EXPECT_EQ(ex.body, DSHTTP_ERROR);
        EXPECT_EQ(req.get_error(nullptr), DSHTTP_REQ_ERR_CONNECTION);
        EXPECT_EQ(req.get_state(), DSHTTP_REQ_IDLE);
        m_conn.reset();
        m_gateway.reset();
    }
    {
        SCOPED_TRACE("bytes beyond the length are not part of the body");
        DSHTTPRequester req(nullptr);
        const Exchange ex = RawExchange(req, "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabcdef");
        EXPECT_EQ(ex.body, DSHTTP_COMPLETE);
        EXPECT_EQ(ex.bodyText, "abc");
        m_conn.reset();
        m_gateway.reset();
    }
    {
        SCOPED_TRACE("a length of zero completes at once");
        DSHTTPRequester req(nullptr);
        const Exchange ex = RawExchange(req, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(ex.body, DSHTTP_COMPLETE);
        EXPECT_EQ(ex.bodyText, "");
        m_conn.reset();
        m_gateway.reset();
    }
    {
        SCOPED_TRACE("a length that is no number is read to the end of the stream");
        DSHTTPRequester req(nullptr);
        const Exchange ex =
            RawExchange(req, "HTTP/1.0 200 OK\r\nContent-Length: -7\r\n\r\nwhole text");
        EXPECT_EQ(ex.body, DSHTTP_COMPLETE);
        EXPECT_EQ(ex.bodyText, "whole text");
        m_conn.reset();
        m_gateway.reset();
    }
}

// ---------------------------------------------------------------------------
// A gateway that stalls

TEST_F(HttpRequesterTest, StallingGatewayRunsIntoTheTimeouts) {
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
        EXPECT_EQ(req.timed_response(conn, out, 1), DSHTTP_IN_PROGRESS);
        EXPECT_EQ(req.get_state(), DSHTTP_REQ_READING_HEADERS);
        int code = 0;
        EXPECT_EQ(req.get_response_headers(conn, 1), DSHTTP_IN_PROGRESS);
        EXPECT_EQ(req.get_error(&code), DSHTTP_REQ_ERR_CONNECTION);
        EXPECT_EQ(code, EAGAIN);
        EXPECT_TRUE(req.wants_reads());
    }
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
    ASSERT_TRUE(log.AttachAtLevel(3));
    ASSERT_NO_FATAL_FAILURE(StartGateway(
        R"({"routes": [{"path": "/", "headers": [["X-Visible", "shown-value"],
                        ["set-cookie", "lower=secret-lower"], ["Cookie", "c=secret-plain"]],
                        "set_cookies": ["DSID=secret-session; path=/"]}]})"));
    DSHTTPConnection* conn = Connect();
    DSHTTPRequester req(nullptr);
    req.log_all_request_headers();  // nothing yet
    req.add_request_header("X-Req", "req-value");
    req.add_request_cookie("DSID", "secret-request");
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
    EXPECT_EQ(text.find("secret"), std::string::npos);
}

}  // namespace

// The gateway client's queries over real TLS against the test gateway, directly
// and through tinyproxy.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/dslog.h"
#include "net/dsclient.h"
#include "platform/trust.h"
#include "tests/fixtures/test_pki.h"
#include "tests/net/gateway_fixture.h"
#include "tests/net/gateway_test.h"
#include "tests/net/proxy_fixture.h"
#include "tests/support/log_sandbox.h"

namespace {

using tarvo::test::AppletPage;
using tarvo::test::GatewayFixture;
using tarvo::test::LaunchPageStyle;
using tarvo::test::LaunchParamsPage;
using tarvo::test::PageRoute;
using tarvo::test::RecordedRequest;
using tarvo::test::RedirectRoute;
using tarvo::test::RoutesJson;
using tarvo::test::TinyProxy;

// 32 and 16 characters: the lengths of the session values.
const std::string kDsid = "0123456789abcdef0123456789abcdef";
// The value the first redirect sets for DSID. It differs from kDsid so each recorded request shows
// which of the two it carried, and so the log can be searched for both.
const std::string kNewDsid = "99999999aaaaaaaabbbbbbbbcccccccc";
// Used as the DSDID cookie that the applet page sets and as a value hidden in the sign-in page, so
// tests can check that it is read back or masked.
const std::string kDsdid = "fedcba9876543210";

// paramValue yields null for a name the client does not hold. Mapping that to the text "<absent>"
// lets expectations compare plain strings and report a missing parameter readably, instead of
// building a string from a null pointer.
std::string Param(const DSClient& c, const char* name) {
    const char* v = c.paramValue(name);
    return v == nullptr ? "<absent>" : v;
}

// Every query goes to the TLS gateway that the base class starts through StartGateway. m_gateway
// records the requests it served, m_log holds what the client logged, and m_pki provides the
// certificates.
class DSClientQueryTest : public tarvo::test::GatewayTlsTest {
  protected:
    std::string Host() const { return "localhost:" + std::to_string(m_gateway->port()); }

    // Set up as the launcher core does it.
    void Configure(DSClient& c, const std::string& cookies) {
        // No path is set on the URL; each query names its own, so the first request target is
        // exactly the path passed to Query.
        c.setUrl(("https://" + Host()).c_str());
        c.setCookies(cookies.c_str());
        c.setCertVerifyMethod(1, DSStr());
        c.setCertHash("");
        // The locale given here is the one the launch parameters report afterwards, even when the
        // page carries its own locale entry.
        c.setLocale("fr-FR");
    }

    // The two kinds of query use different application names. The host argument is the same
    // host:port as the configured URL.
    int Query(DSClient& c, const char* path, DSHash** params) {
        return c.queryAppLaunchParams(DSStr("app1"), DSStr(path), DSStr(Host().c_str()), params);
    }
    int QueryApplet(DSClient& c, const char* path, DSHash** params) {
        return c.queryJavaAppLaunchParams(DSStr("app2"), DSStr(path), DSStr(Host().c_str()),
                                          params);
    }

    // The request lines in the order the gateway recorded them, across all queries of the test, so
    // redirect chains and per-case indices can be checked.
    std::vector<std::string> Targets() const {
        std::vector<std::string> out;
        for (const RecordedRequest& r : m_gateway->Requests()) {
            out.push_back(r.requestLine);
        }
        return out;
    }
};

// ------------------------------------------------- launch-parameter page ----

TEST_F(DSClientQueryTest, FollowsRedirectsWithRefreshedCookies) {
    // The page writes its parameter tags in alternating letter case, so the parser must accept
    // both spellings within one page.
    LaunchPageStyle mixed;
    mixed.alternate = true;  // PARAM NAME/value and param name/VALUE in turn
    // Two redirects precede the page, and each sets a cookie with attributes. Parameter1 carries
    // doubled backslashes that the client returns halved, as the later expectation on Parameter1
    // shows.
    StartGateway(RoutesJson({
        RedirectRoute("/start", "/step2", {"DSID=" + kNewDsid + "; path=/; secure"}),
        RedirectRoute("/step2", "/launch?app=1", {"DSFirstAccess=99; path=/"}),
        PageRoute("/launch?app=1",
                  LaunchParamsPage(
                      {
                          {"host_name", "gw.example.test"},
                          {"locale", "en-US"},
                          {"Parameter1", R"(startapp=C:\\Apps\\x.exe;startdir=C:\\W;)"},
                          {"port", "443"},
                      },
                      mixed)),
    }));
    DSClient c;
    Configure(c, "DSID=" + kDsid + "; DSSignInURL=/");
    DSHash* params = nullptr;
    ASSERT_EQ(Query(c, "/start", &params), 0);
    // On success the out-pointer is set to the client's own parameter table, so later expectations
    // read the same data through the client.
    ASSERT_EQ(params, &c.params());

    const std::vector<std::string> targets = {"GET /start HTTP/1.0", "GET /step2 HTTP/1.0",
                                              "GET /launch?app=1 HTTP/1.0"};
    ASSERT_EQ(Targets(), targets);
    const std::vector<RecordedRequest> reqs = m_gateway->Requests();
    // Only the first request is checked for the user agent; the expected value is a fixed string,
    // not one taken from the configuration.
    EXPECT_EQ(reqs[0].Header("User-Agent"),
              "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 1.1.4322)");
    EXPECT_EQ(reqs[0].Cookie("DSID"), kDsid);
    EXPECT_EQ(reqs[0].Cookie("DSSignInURL"), "/");
    // Every later request carries what the gateway set on the way.
    EXPECT_EQ(reqs[1].Cookie("DSID"), kNewDsid);
    EXPECT_EQ(reqs[1].Cookie("DSSignInURL"), "/");
    EXPECT_EQ(reqs[2].Cookie("DSID"), kNewDsid);
    EXPECT_EQ(reqs[2].Cookie("DSFirstAccess"), "99");

    // "host" is the scheme plus the configured authority. "Url" appends the path of the last
    // request, reached after both redirects, not the starting path.
    EXPECT_EQ(Param(c, "host"), "https://" + Host());
    EXPECT_EQ(Param(c, "Url"), "https://" + Host() + "/launch?app=1");
    const std::string cookies = Param(c, "Cookies");
    // The Cookies parameter mirrors the client's cookie text after the query: DSSignInURL is kept,
    // DSID is replaced by the redirect's value, DSFirstAccess is added, and the path and secure
    // attributes are dropped.
    EXPECT_EQ(cookies, c.cookies().c_str());
    EXPECT_NE(cookies.find("DSID=" + kNewDsid), std::string::npos);
    EXPECT_NE(cookies.find("DSFirstAccess=99"), std::string::npos);
    EXPECT_NE(cookies.find("DSSignInURL=/"), std::string::npos);
    EXPECT_EQ(cookies.find("path"), std::string::npos);  // no attributes
    EXPECT_EQ(Param(c, "host_name"), "gw.example.test");
    EXPECT_EQ(Param(c, "locale"), "fr-FR");
    EXPECT_EQ(Param(c, "Parameter1"), R"(startapp=C:\Apps\x.exe;startdir=C:\W;)");
    EXPECT_EQ(Param(c, "port"), "443");
    // Seven entries: the four page parameters plus host, Url and Cookies. The locale entry is
    // overwritten rather than added.
    EXPECT_EQ(c.params().count(), 7);

    const std::string log = m_log.Contents();
    // Neither session value may appear in the log; the Cookies parameter is logged with its value
    // replaced by xxxx.
    EXPECT_EQ(log.find(kDsid), std::string::npos);
    EXPECT_EQ(log.find(kNewDsid), std::string::npos);
    EXPECT_NE(log.find("name = Cookies value = xxxx "), std::string::npos);
}

// The Location is taken verbatim, even an absolute URL, and becomes the path.
TEST_F(DSClientQueryTest, AbsoluteLocationIsRequestedVerbatim) {
    StartGateway(RoutesJson({
        RedirectRoute("/abs", "https://gw.example.test/launch"),
        PageRoute("https://", LaunchParamsPage({{"a", "1"}}), {}, R"("prefix": true)"),
    }));
    DSClient c;
    Configure(c, "DSID=" + kDsid);
    DSHash* params = nullptr;
    ASSERT_EQ(Query(c, "/abs", &params), 0);
    const std::vector<std::string> targets = {"GET /abs HTTP/1.0",
                                              "GET https://gw.example.test/launch HTTP/1.0"};
    EXPECT_EQ(Targets(), targets);
    EXPECT_EQ(Param(c, "Url"), "https://" + Host() + "https://gw.example.test/launch");
}

// Each failing case is preceded by a good query, so the test can see the failure empty the
// parameter table. The running request count shows how many requests each failure cost.
TEST_F(DSClientQueryTest, FailedQueriesReturn2AndLeaveNoParameters) {
    std::vector<std::string> routes;
    // /r1 through /r6 each redirect to the next, ending at the /r7 page, which the client never
    // reaches.
    for (int i = 1; i <= 6; ++i) {  // six redirects in a row
        routes.push_back(RedirectRoute("/r" + std::to_string(i), "/r" + std::to_string(i + 1)));
    }
    routes.push_back(PageRoute("/r7", LaunchParamsPage({{"a", "1"}})));
    routes.push_back(PageRoute("/ok", LaunchParamsPage({{"a", "1"}})));
    routes.push_back(PageRoute("/expired", "<html>Your session has expired.</html>"));
    routes.push_back(R"({"path": "/moved", "status": 302, "body": "no location"})");
    StartGateway(RoutesJson(routes));
    DSClient c;
    Configure(c, "DSID=" + kDsid);

    struct Case {
        const char* path;
        size_t requests;     // the query's own requests
        const char* logged;  // the line telling why
    };
    // For /r1 the client makes five requests, /r1 to /r5, and gives up on the fifth 302 instead of
    // following it. /moved is a 302 without a Location, /missing has no route, and /expired
    // answers 200 without parameters.
    const Case cases[] = {
        {"/r1", 5, "an error 0 occurred while contacting server.resp code = 302"},
        {"/missing", 1, "an error 0 occurred while contacting server.resp code = 404"},
        {"/moved", 1, "an error 0 occurred while contacting server.resp code = 302"},
        {"/expired", 1, "No params received. resp = <html>Your session has expired.</html>"},
    };
    // Running count of gateway requests: one per good /ok query plus each case's own requests.
    size_t seen = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        DSHash* params = nullptr;
        ASSERT_EQ(Query(c, "/ok", &params), 0);
        // Four entries after a good query: the page's single parameter plus host, Url and Cookies.
        ASSERT_EQ(c.params().count(), 4);
        seen += 1;
        EXPECT_EQ(Query(c, k.path, &params), DSCLIENT_E_CONNECTION);
        // A failed query resets the out-pointer to null and clears the table, so nothing from the
        // previous /ok query survives.
        EXPECT_EQ(params, nullptr);
        EXPECT_EQ(c.params().count(), 0);
        seen += k.requests;
        EXPECT_EQ(m_gateway->Requests().size(), seen);
        EXPECT_NE(m_log.Contents().find(k.logged), std::string::npos);
    }
    // Index 0 is the first /ok query and indices 1 to 5 are /r1 to /r5, so the fifth redirect step
    // is the last request of that case.
    EXPECT_EQ(Targets()[5], "GET /r5 HTTP/1.0");
}

// A page without parameters (a sign-in or error page) is logged by its first
// 512 bytes only, without the session it may carry.
TEST_F(DSClientQueryTest, PageWithoutParametersIsLoggedShortAndMasked) {
    // The page hides the DSDID and DSID values in a meta Set-Cookie and a link, then pads with 600
    // dots so that END-OF-PAGE lies well past byte 512.
    const std::string page =
        "<html><meta http-equiv=\"Set-Cookie\" content=\"DSSignInURL=" + kDsdid +
        "; path=/\">\n<a href=\"/welcome.cgi?DSID=" + kNewDsid + "\">Sign in</a>" +
        std::string(600, '.') + "END-OF-PAGE</html>";
    StartGateway(RoutesJson({PageRoute("/signin", page)}));
    DSClient c;
    Configure(c, "DSID=" + kDsid);
    DSHash* params = nullptr;
    EXPECT_EQ(Query(c, "/signin", &params), DSCLIENT_E_CONNECTION);

    const std::string log = m_log.Contents();
    // The cookie value, the path and the DSID in the link are each replaced by <opaque> in the
    // logged text.
    const std::string expected =
        "No params received. resp = <html><meta http-equiv=\"Set-Cookie\" "
        "content=\"DSSignInURL=<opaque>; path=<opaque>\">\n<a "
        "href=\"/welcome.cgi?DSID=<opaque>\">Sign in</a>";
    const size_t at = log.find(expected);
    ASSERT_NE(at, std::string::npos) << log;
    // The logged line runs up to the next CRLF in the log.
    const std::string line = log.substr(at, log.find("\r\n", at) - at);
    // The dots that fill the page up to its 512th byte, and nothing after.
    const size_t shown = 512 - (page.find("Sign in</a>") + std::strlen("Sign in</a>"));
    EXPECT_EQ(line, expected + std::string(shown, '.'));
    EXPECT_EQ(log.find("END-OF-PAGE"), std::string::npos);
    EXPECT_EQ(log.find(kNewDsid), std::string::npos);
    EXPECT_EQ(log.find(kDsdid), std::string::npos);
}

// A redirect on a kept-alive HTTP/1.1 connection whose body is not read and
// comes late, in two pieces: the late piece must not be taken for the next
// response's status line. A short announced body is drained and the
// connection reused; one without a length can only end with its connection,
// which is then closed and a fresh one opened.
TEST_F(DSClientQueryTest, UnreadRedirectBodyNeverReachesTheNextRequest) {
    // The body parts are 12 and 31 bytes, 43 in all, which is the count the drain log line
    // reports. The 0.5 second delay makes the second part arrive after the client has already
    // moved on.
    const std::string late =
        R"("status": 302, "reason": "Found", "version": "HTTP/1.1", "keep_alive": true,
           "body_parts": ["<html>moved ", "<a href=/launch>here</a></html>"], "part_delay": 0.5)";
    // /drained announces its length. /unbounded sends no Content-Length, so its body can only end
    // when the connection closes.
    StartGateway(RoutesJson({
        R"({"path": "/drained", "headers": [["Location", "/launch"]], )" + late + "}",
        R"({"path": "/unbounded", "content_length": false, "headers": [["Location", "/launch"]], )" +
            late + "}",
        PageRoute("/launch", LaunchParamsPage({{"a", "1"}}), {},
                  R"("version": "HTTP/1.1", "keep_alive": true)"),
    }));
    struct Case {
        const char* path;
        bool sameConnection;
        const char* logged;
    };
    const Case cases[] = {
        {"/drained", true, "drained 43 unread response body bytes"},
        {"/unbounded", false,
         "the previous response was not read to its end; closing the connection"},
    };
    size_t seen = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        // A fresh client per case, so each case starts without an open connection and the
        // connection comparison concerns only that case's two requests.
        DSClient c;
        Configure(c, "DSID=" + kDsid);
        DSHash* params = nullptr;
        ASSERT_EQ(Query(c, k.path, &params), 0);
        EXPECT_EQ(Param(c, "a"), "1");
        const std::vector<RecordedRequest> reqs = m_gateway->Requests();
        // Each case adds exactly the redirect and the /launch request. A misread late body would
        // show up as a failed query or an extra request.
        ASSERT_EQ(reqs.size(), seen + 2);
        // The follow-up request is sent as HTTP/1.0 even though the gateway answered in HTTP/1.1.
        EXPECT_EQ(reqs[seen + 1].requestLine, "GET /launch HTTP/1.0");
        // The two requests share a recorded connection only when the announced body was drained;
        // the unbounded case must open a new one.
        EXPECT_EQ(reqs[seen].connection == reqs[seen + 1].connection, k.sameConnection);
        EXPECT_NE(m_log.Contents().find(k.logged), std::string::npos);
        seen += 2;
    }
}

// Empty cookie text is refused before any connection is made. Both query kinds refuse it, and so
// does a call with a null out-pointer.
TEST_F(DSClientQueryTest, NoCookieTextMeansNoTraffic) {
    StartGateway(RoutesJson({PageRoute("/p", LaunchParamsPage({{"a", "1"}}))}));
    DSClient c;
    Configure(c, "");
    // The out-pointer starts non-null so the test can see the refusal clear it.
    DSHash* params = &c.params();
    EXPECT_EQ(Query(c, "/p", &params), DSCLIENT_E_PARAMETER);
    EXPECT_EQ(params, nullptr);
    EXPECT_EQ(QueryApplet(c, "/p", &params), DSCLIENT_E_PARAMETER);
    EXPECT_EQ(Query(c, "/p", nullptr), DSCLIENT_E_PARAMETER);
    EXPECT_TRUE(m_gateway->Requests().empty());
    EXPECT_NE(m_log.Contents().find("cookie not initialized for dsclient"), std::string::npos);
}

// The two other constructors: the port given beside the URL wins over the
// URL's own, and the connection leaves from the local address given.
TEST_F(DSClientQueryTest, ConstructorsWithPortAndLocalAddress) {
    // Both constructors skip Configure; only the cookies and the verify method are set, so the
    // URL, port and local address come from the constructor alone.
    StartGateway(RoutesJson({PageRoute("/p", LaunchParamsPage({{"a", "1"}}))}));
    auto query = [this](DSClient& c) {
        c.setCookies(("DSID=" + kDsid).c_str());
        c.setCertVerifyMethod(1, DSStr());
        DSHash* params = nullptr;
        return Query(c, "/p", &params);
    };
    const auto port = static_cast<unsigned short>(m_gateway->port());
    // The URL names port 1, where nothing listens. The separate port argument is what reaches the
    // gateway, so it overrides the URL's port.
    DSClient withPort("https://localhost:1/", port);
    EXPECT_EQ(query(withPort), 0);
    EXPECT_EQ(m_gateway->Requests().size(), 1u);

    // requests is the cumulative gateway count. The loopback case adds one to the earlier request,
    // and the unbindable case adds none.
    const struct {
        const char* local;
        int expected;
        size_t requests;
    } cases[] = {
        {"127.0.0.1", 0, 2},
        // Not an address of this machine: the socket cannot be bound to it.
        {"192.0.2.1", DSCLIENT_E_CONNECTION, 2},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.local);
        // The port in the local address stays zero, so only the source address is fixed.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ASSERT_EQ(inet_pton(AF_INET, k.local, &local.sin_addr), 1);
        DSClient fromLocal(("https://" + Host()).c_str(), reinterpret_cast<sockaddr*>(&local),
                           static_cast<int>(sizeof local));
        EXPECT_EQ(query(fromLocal), k.expected);
        EXPECT_EQ(m_gateway->Requests().size(), k.requests);
    }
}

// The sign-in part of the contract: a subclass may override every callback;
// the defaults decline without any traffic.
TEST_F(DSClientQueryTest, SignInCallbacksDeclineByDefault) {
    // InitiateSecureConnection and every sign-in callback must return DSCLIENT_E_UNSUPPORTED
    // without opening the connection. A query afterwards still works.
    StartGateway(RoutesJson({PageRoute("/p", LaunchParamsPage({{"a", "1"}}))}));
    DSClient c;
    Configure(c, "DSID=" + kDsid);
    EXPECT_EQ(c.InitiateSecureConnection(), DSCLIENT_E_UNSUPPORTED);
    EXPECT_FALSE(c.inet().isOpen());

    DSStr text("x");
    int selected = 0;
    const struct {
        const char* name;
        std::function<bool(int&)> call;
    } callbacks[] = {
        {"onSelectRealm", [&](int& r) { return c.onSelectRealm(&text, 1, selected, r); }},
        {"onPreAuth", [&](int& r) { return c.onPreAuth(text, r); }},
        {"onSelectRole", [&](int& r) { return c.onSelectRole(&text, 1, selected, r); }},
        {"onContinue", [&](int& r) { return c.onContinue(text, r); }},
        {"onPostAuth", [&](int& r) { return c.onPostAuth(text, r); }},
        {"onRemediate", [&](int& r) { return c.onRemediate(text, r); }},
        {"onGetNextToken", [&](int& r) { return c.onGetNextToken(text, r); }},
        {"onGetNewPin", [&](int& r) { return c.onGetNewPin(text, r); }},
    };
    for (const auto& cb : callbacks) {
        SCOPED_TRACE(cb.name);
        // result starts at 0 so the check proves the callback wrote the unsupported code into it.
        int result = 0;
        EXPECT_FALSE(cb.call(result));
        EXPECT_EQ(result, DSCLIENT_E_UNSUPPORTED);
    }
    // A persistent cookie is not kept, and its value is not logged.
    c.httpSetpersistantCookie("DSPERSIST", "persist-secret-1234");
    DSHash* params = nullptr;
    ASSERT_EQ(Query(c, "/p", &params), 0);
    // found starts as true, so Cookie must actively report the cookie as missing.
    bool found = true;
    m_gateway->Requests().back().Cookie("DSPERSIST", &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(m_log.Contents().find("persist-secret-1234"), std::string::npos);
    // Exactly one request: neither InitiateSecureConnection nor any callback produced traffic.
    EXPECT_EQ(m_gateway->Requests().size(), 1u);
}

TEST_F(DSClientQueryTest, ServerCertificateMustBeTrustedOrCarryTheHash) {
    // The gateway presents a self-signed certificate, which is not trusted, so only a matching
    // certificate hash lets a query through.
    StartGateway(RoutesJson({PageRoute("/p", LaunchParamsPage({{"a", "1"}}))}), m_pki.selfSigned());
    DSClient c;
    Configure(c, "DSID=" + kDsid);
    // Neither trusted nor the recorded hash (that of another certificate).
    const std::string other = tarvo::test::HexDigest("sha256", m_pki.leaf().der);
    c.setCertHash(other.c_str());
    DSHash* params = nullptr;
    EXPECT_EQ(Query(c, "/p", &params), DSCLIENT_E_CONNECTION);
    // The refused channel is gone: a second query tries afresh.
    EXPECT_EQ(Query(c, "/p", &params), DSCLIENT_E_CONNECTION);
    EXPECT_TRUE(m_gateway->Requests().empty());
    const std::string log = m_log.Contents();
    // The same line is logged once per refused query. Finding it twice shows that the second query
    // tried to open again instead of reusing a failed channel.
    const std::string line = "unable to open URL: (https://" + Host() + ") with error -7";
    const size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find(line, first + 1), std::string::npos);
    EXPECT_EQ(log.find(kDsid), std::string::npos);

    // With the served certificate's own digest the same client succeeds, and only now does a
    // request reach the gateway.
    const std::string own = tarvo::test::HexDigest("sha256", m_pki.selfSigned().der);
    c.setCertHash(own.c_str());
    EXPECT_EQ(Query(c, "/p", &params), 0);
    EXPECT_EQ(m_gateway->Requests().size(), 1u);
}

// ------------------------------------------------------------ applet page ----

TEST_F(DSClientQueryTest, AppletPageWithSessionCodebase) {
    // /applet also sets DSDID through Set-Cookie. /nosession uses a page variant built with false
    // and no codebase, and /broken has no applet markup at all.
    StartGateway(RoutesJson({
        PageRoute("/applet",
                  AppletPage(true,
                             R"(code="com.example.Term.class" archive="term.jar" )"
                             R"(codebase="/dana-cached/term")",
                             {{"host", "10.0.0.5"}, {"port", "22"}}),
                  {"DSDID=" + kDsdid + "; path=/; secure"}),
        PageRoute("/nosession", AppletPage(false, "code=A.class", {{"p", "1"}})),
        PageRoute("/broken", "<html>no applet</html>"),
    }));
    DSClient c;
    Configure(c, "DSID=" + kDsid);
    DSHash* params = nullptr;
    ASSERT_EQ(QueryApplet(c, "/applet", &params), 0);
    ASSERT_EQ(params, &c.params());
    // DSID comes from the configured cookies, DSDID from the response's Set-Cookie.
    EXPECT_STREQ(c.dsid().c_str(), kDsid.c_str());
    EXPECT_STREQ(c.dsdid().c_str(), kDsdid.c_str());
    EXPECT_STREQ(c.appletCookies().c_str(), c.cookies().c_str());
    // The .class suffix is removed from the class name, and the codebase path gains a trailing
    // slash.
    EXPECT_STREQ(c.appletClassName().c_str(), "com.example.Term");
    EXPECT_STREQ(c.archive().c_str(), "term.jar");
    EXPECT_STREQ(c.codebasePath().c_str(), "/dana-cached/term/");
    // The session codebase inserts ",DSID=value,DSDID=value" after the codebase and ends with
    // "+/".
    EXPECT_EQ(std::string(c.codebaseWithSession().c_str()),
              "/dana-cached/term,DSID=" + kDsid + ",DSDID=" + kDsdid + "+/");
    EXPECT_EQ(Param(c, "host"), "10.0.0.5");
    EXPECT_EQ(Param(c, "port"), "22");
    EXPECT_EQ(m_gateway->Requests()[0].Cookie("DSID"), kDsid);

    // Cookies without the session values: logged, and nothing stale is kept.
    Configure(c, "other=1");
    ASSERT_EQ(QueryApplet(c, "/nosession", &params), 0);
    EXPECT_TRUE(c.dsid().empty());
    EXPECT_TRUE(c.dsdid().empty());
    EXPECT_TRUE(c.archive().empty());
    EXPECT_EQ(Param(c, "port"), "<absent>");
    const std::string log = m_log.Contents();
    EXPECT_NE(log.find("DSID cookie could not be parsed while readingresponse to: /nosession"),
              std::string::npos);
    EXPECT_NE(log.find("DSDID cookie could not be parsed while readingresponse to: /nosession"),
              std::string::npos);

    // A page without applet markup yields DSCLIENT_E_APPLET_PARSE, a code distinct from connection
    // failures, and the out-pointer is nulled.
    EXPECT_EQ(QueryApplet(c, "/broken", &params), DSCLIENT_E_APPLET_PARSE);
    EXPECT_EQ(params, nullptr);
    EXPECT_NE(m_log.Contents().find(
                  "An error occurred while parsing applet parameters inresponse to: /broken"),
              std::string::npos);
    EXPECT_EQ(m_log.Contents().find(kDsid), std::string::npos);
}

// -------------------------------------------------------------- proxies ----

// Supplies the proxy credentials when asked, as the launcher's shell would.
class CredentialClient : public DSClient {
  public:
    bool onProxyAuth(DSStr& /*host*/, DSStr& /*port*/, DSStr& user, DSStr& password,
                     int& result) override {
        ++calls;
        if (supply) {
            user = "alice";
            password = "s3cret";
        }
        result = 0;
        return true;
    }
    int calls = 0;
    bool supply = true;
};

TEST_F(DSClientQueryTest, ThroughTinyproxyAndProxyCredentials) {
    StartGateway(RoutesJson({PageRoute("/p", LaunchParamsPage({{"a", "1"}}))}));
    const int gw = m_gateway->port();
    // open takes no credentials; basic requires user alice with password s3cret.
    TinyProxy open({dir(), {gw}, "", ""});
    TinyProxy basic({dir(), {gw}, "alice", "s3cret"});
    ASSERT_TRUE(open.ok() && basic.ok());
    DSHash* params = nullptr;

    {
        DSClient c;
        Configure(c, "DSID=" + kDsid);
        // The credentials passed to setProxy are empty, so the authenticating proxy can only be
        // satisfied through onProxyAuth.
        c.setProxy("127.0.0.1", open.port(), "", "");
        EXPECT_EQ(Query(c, "/p", &params), 0);
        EXPECT_NE(m_log.Contents().find("using supplied proxy settings (127.0.0.1:" +
                                        std::to_string(open.port()) + ")"),
                  std::string::npos);
    }
    {
        // The proxy asks for credentials; the subclass supplies them once.
        CredentialClient c;
        Configure(c, "DSID=" + kDsid);
        c.setProxy("127.0.0.1", basic.port(), "", "");
        EXPECT_EQ(Query(c, "/p", &params), 0);
        // One call is enough: the credentials supplied on the first retry are accepted.
        EXPECT_EQ(c.calls, 1);
        EXPECT_EQ(Param(c, "a"), "1");
    }
    {
        // By default nobody supplies credentials.
        DSClient c;
        Configure(c, "DSID=" + kDsid);
        c.setProxy("127.0.0.1", basic.port(), "", "");
        // prepareInetAndOpen exposes the specific proxy-auth code; the full query reports the same
        // refusal as DSCLIENT_E_CONNECTION.
        EXPECT_EQ(c.prepareInetAndOpen(true), DSCLIENT_E_PROXY_AUTH);
        EXPECT_EQ(Query(c, "/p", &params), DSCLIENT_E_CONNECTION);
    }
    {
        // A subclass that keeps saying "retry" without credentials is not
        // asked forever.
        CredentialClient c;
        c.supply = false;
        Configure(c, "DSID=" + kDsid);
        c.setProxy("127.0.0.1", basic.port(), "", "");
        EXPECT_EQ(c.prepareInetAndOpen(true), DSCLIENT_E_PROXY_AUTH);
        // Retries stop after kMaxProxyAuthRetries calls, and the open fails with
        // DSCLIENT_E_PROXY_AUTH.
        EXPECT_EQ(c.calls, DSClient::kMaxProxyAuthRetries);
        EXPECT_NE(m_log.Contents().find("proxy authentication still refused"), std::string::npos);
    }
    {
        // A proxy that does not resolve is dropped and the gateway reached directly.
        DSClient c;
        Configure(c, "DSID=" + kDsid);
        // An unresolvable proxy name is logged as invalid and then ignored, so the query goes
        // straight to the gateway.
        c.setProxy("no-such-proxy.invalid", 3128, "", "");
        EXPECT_EQ(Query(c, "/p", &params), 0);
        EXPECT_NE(m_log.Contents().find(
                      "supplied proxy settings (no-such-proxy.invalid:3128) are invalid"),
                  std::string::npos);
    }
    // Three queries reached the gateway: through the open proxy, with supplied credentials, and by
    // the direct fallback. The two refused opens made no request.
    EXPECT_EQ(m_gateway->Requests().size(), 3u);
    // Across all five blocks, neither the proxy password nor the DSID may appear in the log.
    const std::string log = m_log.Contents();
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(log.find(kDsid), std::string::npos);
}

}  // namespace

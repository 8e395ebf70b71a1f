// The launcher core end to end: launch strings decoded into a real command,
// the gateway's launch-parameter page fetched over TLS from the test gateway,
// and the signed fixture setup client installed in a scratch home and invoked
// through its library.
#include "launch/applauncher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/dslog.h"
#include "launch/launchstring.h"
#include "platform/trust.h"
#include "tests/fixtures/setupclient_install.h"
#include "tests/fixtures/test_pki.h"
#include "tests/launch/launch_test_util.h"
#include "tests/launch/param_table.h"
#include "tests/net/gateway_fixture.h"
#include "tests/net/gateway_test.h"
#include "tests/support/log_sandbox.h"

namespace {

namespace fs = std::filesystem;
using tarvo::test::GatewayFixture;
using tarvo::test::HasRecord;
using tarvo::test::LaunchParamsPage;
using tarvo::test::PageRoute;
using tarvo::test::ParamTable;
using tarvo::test::RedirectRoute;
using tarvo::test::RoutesJson;
using tarvo::test::SetupClientCall;

// The module name on the launcher's log records, which Logged looks for in each record's tail.
constexpr const char* kModule = "Orvel::AppLauncher";
// The session cookie value: it must reach the gateway and the setup client and
// never the trace log.
constexpr const char* kSecret = "5exwry9b34oie4n1ia";
// The launch's ServerTokens value: two cookie pairs joined by "; ", the separator SortCookies
// splits on.
const std::string kTokens = std::string("DSID=") + kSecret + "; DSFirstAccess=1700000000";
// The gateway path of the launch-parameter page. StartItems sends it as LaunchParamsURL, and the
// gateway routes serve the page there.
constexpr const char* kPagePath = "/dana/home/orvelparams.cgi?appid=lt";
// The browser agent the launch reports. It is expected back both in the page request's User-Agent
// header and in the setup client's UserAgent line.
constexpr const char* kUserAgent = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Firefox/120.0";
// For HS launches this comes back as the DSSETUP_CLIENT_VERSION_TARVO_SERVER line.
constexpr const char* kServerVersion = "22.7.1.1";

using Items = std::vector<std::pair<std::string, std::string>>;

// The platform half as a test sees it: alerts are recorded, installing the
// setup client puts the signed fixture build into the test home.
class TestLauncher : public AppLauncher {
  public:
    // scDir is where the setup client gets installed; its parent, with a trailing slash, is what
    // GetInstallationPath reports.
    TestLauncher(CmdLine* cmd, std::string scDir) : AppLauncher(cmd), m_scDir(std::move(scDir)) {}

    // The platform checks answer yes, and the upgrade, move and download paths answer no, so only
    // the launcher core decides each outcome.
    bool ParseCommandLine(int, wchar_t**) override { return true; }
    bool IsHostAllowed() override { return true; }
    bool VerifyServerCert() override { return true; }
    bool UpgradeImpl(DSStr) override { return false; }
    // Alerts are only recorded, in order, so a test compares the whole list, such as {704}.
    void ShowMessage(int id, int) override { alerts.push_back(id); }
    bool QueryProxy() override { return true; }
    bool LaunchTarvoApplet(DSHash*) override { return false; }
    bool MoveFile(const DSStr&, const DSStr&) override { return false; }
    bool GetClientVersion(DSStr& out) override {
        out = "22.7.30227";
        return true;
    }
    // Reports the parent of the setup client folder with a trailing slash, so the core looks where
    // the fixture was installed.
    bool GetInstallationPath(DSStr& out) override {
        out = (fs::path(m_scDir).parent_path().string() + "/").c_str();
        return true;
    }
    bool DownloadFile(const DSStr&, const DSStr&, bool&, const DSStr*) override { return false; }
    // Every attempt is counted even when installSucceeds is false, so a row can expect one install
    // and still a failure.
    bool InstallSetupClient() override {
        ++installs;
        return installSucceeds &&
               tarvo::test::InstallCurrentSetupClient(m_scDir, SC_FIXTURE_FULL,
                                                      tarvo::test::SharedTestPki().developerId());
    }
    bool CheckTimeStamps() override { return true; }
    int LoadJVMCreateFunc() override { return 1; }

    // Sets the base launcher's proxy field directly; AddAdditionalParams then reports it as the
    // BrowserProxy line.
    void SetBrowserProxy(const char* proxy) { m_browserProxy = proxy; }

    std::vector<int> alerts;
    int installs = 0;
    // A row clears this flag to make InstallSetupClient fail after counting the attempt.
    bool installSucceeds = true;

  private:
    std::string m_scDir;
};

// One decoded launch request and the launcher built on it.
struct Request {
    CmdLine cmd;
    tarvo::launch::LaunchValues values;
    // Declared last so that it is destroyed before the cmd it points to.
    std::unique_ptr<TestLauncher> launcher;
};

// A "Cookies=" line with its pairs sorted: the gateway client rebuilds the
// cookie text from its cookie table, in that table's order.
std::string SortCookies(const std::string& line) {
    // rfind at position 0 is a prefix test; lines other than the cookie line pass through
    // unchanged.
    if (line.rfind("Cookies=", 0) != 0) {
        return line;
    }
    std::vector<std::string> pairs;
    // 8 is the length of the "Cookies=" prefix.
    size_t start = 8;
    // Each pair before a "; " is collected here, and the text after the last separator is added
    // below. For example, "Cookies=DSID=x; DSFirstAccess=1" gives DSFirstAccess=1 and DSID=x in
    // sorted order.
    for (size_t sep; (sep = line.find("; ", start)) != std::string::npos; start = sep + 2) {
        pairs.push_back(line.substr(start, sep - start));
    }
    pairs.push_back(line.substr(start));
    std::sort(pairs.begin(), pairs.end());
    std::string out = "Cookies=";
    for (size_t i = 0; i < pairs.size(); ++i) {
        out += (i == 0 ? "" : "; ") + pairs[i];
    }
    return out;
}

// The lines of a parameter text before its final empty line, sorted (a
// cookie line's pairs too); a marker line when the text does not end with
// exactly one empty line.
std::vector<std::string> ParamLines(const std::string& text) {
    std::vector<std::string> lines;
    // Without a final line feed, a single marker line is returned, so the comparison fails with a
    // readable message instead of a partial list.
    if (text.size() < 1 || text.back() != '\n') {
        return {"<not ended by a line feed>"};
    }
    size_t start = 0;
    // Each line up to a '\n' is collected; whatever follows the last '\n' is empty and never
    // pushed.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(SortCookies(text.substr(start, end - start)));
    }
    // A parameter text ends with an empty line, as in "a=b\n\n", which gives "a=b" and "". The
    // last collected line must be that empty one before it is dropped.
    if (lines.empty() || !lines.back().empty()) {
        return {"<no final empty line>"};
    }
    lines.pop_back();
    // Sorting makes the comparison independent of the order the client wrote the lines in.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Binds a loopback socket to port 0 so that the system picks a free port, reads that port back,
// and closes the socket. The result is a port with nothing listening, for the refused-connection
// row.
int ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

class AppLauncherTest : public tarvo::test::GatewayTlsTest {
  protected:
    // If the base set-up failed, stop here: the rest depends on its log sandbox, home folder and
    // PKI.
    void SetUp() override {
        GatewayTlsTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The shared test PKI must be usable and its deployment written before a signed setup
        // client fixture can be installed.
        ASSERT_TRUE(tarvo::test::SharedTestPki().ok()) << tarvo::test::SharedTestPki().error();
        ASSERT_TRUE(tarvo::test::SharedTestPki().WriteDeployment());
        m_scDir = tarvo::test::SetupClientDirUnder(m_log.env().home());
        m_record = dir() + "/calls";
        m_control = dir() + "/control";
        // Points the setup client fixture at its loaded, record and control paths for the lifetime
        // of the test.
        m_scEnv = std::make_unique<tarvo::test::ScopedSetupClientFixtureEnv>(dir() + "/loaded",
                                                                             m_record, m_control);
        setenv("TARVO_TEST_VERIFY_PAUSE_MS", "10", 1);
    }

    void TearDown() override {
        // Every scenario hands the session cookie around; none may log it.
        EXPECT_EQ(m_log.Contents().find(kSecret), std::string::npos);
        unsetenv("TARVO_TEST_VERIFY_PAUSE_MS");
        GatewayTlsTest::TearDown();
    }

    // Serves a page with two launch parameters at kPagePath; the Start tests expect exactly these
    // two back in the setup client's text.
    void StartLaunchPageGateway() {
        StartGateway(
            RoutesJson({PageRoute(kPagePath, LaunchParamsPage({{"Parameter0", "mode=full tunnel"},
                                                               {"host_name", "gw"}}))}));
    }
    // Includes the gateway's port, as it appears in the host= and Url= lines.
    std::string GatewayHost() const { return "localhost:" + std::to_string(m_gateway->port()); }

    // A complete Start request for appId against the running gateway, with
    // `overrides` replacing or adding items.
    Items StartItems(const std::string& appId, const Items& overrides = {}) const {
        // Host falls back to gw1 when no gateway runs. SrvCertMd5 is the MD5 of the test leaf
        // certificate's DER, the certificate the gateway presents.
        Items items = {{"AppId", appId},
                       {"AppAction", "Start"},
                       {"LaunchParamsURL", kPagePath},
                       {"ServerTokens", kTokens},
                       {"Host", m_gateway ? GatewayHost() : "gw1"},
                       {"SrvCertMd5", tarvo::test::HexDigest("md5", m_pki.leaf().der)},
                       {"UserAgent", kUserAgent},
                       {"Locale", "en-US"},
                       {"ServerVersion", kServerVersion},
                       {"TimeStamp", "1700000000"}};
        // An override whose key already exists replaces that value in place and keeps the order; a
        // new key is appended.
        for (const auto& [key, value] : overrides) {
            auto it = std::find_if(items.begin(), items.end(),
                                   [&](const auto& item) { return item.first == key; });
            if (it != items.end()) {
                it->second = value;
            } else {
                items.emplace_back(key, value);
            }
        }
        return items;
    }

    // Decodes the launch string of items the way the shell does and builds a
    // launcher on the command.
    std::unique_ptr<Request> Launch(const Items& items) const {
        std::string text;
        // Builds space-separated -Key"value" items, for example -AppId"lt" -AppAction"Start",
        // which EncodeLaunch then turns into the encoded launch string.
        for (const auto& [key, value] : items) {
            text += (text.empty() ? "-" : " -") + key + "\"" + value + "\"";
        }
        auto request = std::make_unique<Request>();
        // A decoding failure only fails this expectation; the launcher is still built, so the test
        // goes on and reports what follows.
        EXPECT_TRUE(tarvo::launch::RetrieveParamsAndFillDictionary(tarvo::test::EncodeLaunch(text),
                                                                   request->values, request->cmd));
        request->launcher = std::make_unique<TestLauncher>(&request->cmd, m_scDir);
        // Filled before use, as in the applet driver, so that GetAppIdDetailedString has its text.
        request->launcher->PopulateAppIdDetailedString();
        return request;
    }

    void InstallSetupClient() const {
        ASSERT_TRUE(tarvo::test::InstallCurrentSetupClient(
            m_scDir, SC_FIXTURE_FULL, tarvo::test::SharedTestPki().developerId()));
    }
    // Forgets earlier calls: the fixture counts its statuses over the record.
    void Control(const std::string& statuses) const {
        // Removing the record first means the fixture's status counting and Invocations both start
        // from zero for the next launch. Statuses such as "2 0" are given to successive calls in
        // order.
        fs::remove(m_record);
        tarvo::test::WriteSetupClientControl(m_control, statuses);
    }
    // The invocations recorded so far (response retrievals left out).
    std::vector<SetupClientCall> Invocations() const {
        std::vector<SetupClientCall> calls;
        for (const SetupClientCall& c : tarvo::test::ReadSetupClientCalls(m_record)) {
            // Retrievals of the setup client are left out, so the counts refer only to messages
            // sent.
            if (c.entry != "dsRetrieveSetupClient") {
                calls.push_back(c);
            }
        }
        return calls;
    }
    bool Logged(int level, const std::string& message) const {
        return HasRecord(m_log.Contents(), level, kModule, message);
    }

    std::unique_ptr<tarvo::test::ScopedSetupClientFixtureEnv> m_scEnv;
    std::string m_scDir, m_record, m_control;
};

// ------------------------------------------------------------ Start ----

TEST_F(AppLauncherTest, StartFetchesThePageWithCookiesAndSendsStartSession) {
    // Start end to end with a current client installed, so no install and no alert happen. "lt"
    // has the detailed name "Link Tunnel" and triggers host validation.
    StartLaunchPageGateway();
    InstallSetupClient();
    Control("0");
    auto request = Launch(StartItems("lt"));
    TestLauncher& launcher = *request->launcher;
    EXPECT_TRUE(launcher.ValidateParams());
    EXPECT_STREQ(launcher.GetAppIdDetailedString().c_str(), "Link Tunnel");
    EXPECT_TRUE(launcher.CanTriggerSCValidateHost());

    EXPECT_TRUE(launcher.LaunchApp());
    EXPECT_TRUE(launcher.alerts.empty());
    EXPECT_EQ(launcher.installs, 0);

    // One page request, carrying the session cookies and the browser's agent.
    const auto requests = m_gateway->Requests();
    // Exactly one page request means no redirect or retry took place.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine, std::string("GET ") + kPagePath + " HTTP/1.0");
    EXPECT_EQ(requests[0].Cookie("DSID"), kSecret);
    EXPECT_EQ(requests[0].Cookie("DSFirstAccess"), "1700000000");
    EXPECT_EQ(requests[0].Header("User-Agent"), kUserAgent);

    const auto calls = Invocations();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "startSession");
    EXPECT_EQ(calls[0].noWait, "0");
    EXPECT_EQ(calls[0].first, "(null)");
    EXPECT_EQ(calls[0].entry, "dsInvokeSetupClient2");  // not impersonated
    // host and Url are built from the gateway host and page path, followed by the launch cookies,
    // the page's two parameters, the agent, and a browser type derived from that agent.
    std::vector<std::string> expected = {
        "host=https://" + GatewayHost(),
        "Url=https://" + GatewayHost() + kPagePath,
        SortCookies("Cookies=" + kTokens),
        "Parameter0=mode=full tunnel",
        "host_name=gw",
        std::string("UserAgent=") + kUserAgent,
        "BrowserType=firefox",
    };
    // Sorted because ParamLines sorts its result.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ParamLines(calls[0].params), expected);

    EXPECT_TRUE(Logged(DSLOG_TRACE, "Starting app StartApp"));
    EXPECT_TRUE(Logged(DSLOG_TRACE, "Send setupclient message SendSCMessage"));
    EXPECT_TRUE(Logged(DSLOG_INFO, "Setup client is Apple Signed. No need to update it"));
    EXPECT_TRUE(Logged(DSLOG_TRACE, "Invoked setup client: 0"));
    EXPECT_TRUE(Logged(DSLOG_INFO, "ZEFT launched with browser extension mode disable"));
}

// The whole trace log of a Start, at the finest level, holds no session id and
// no cookie value, wherever they travel: the launch's tokens, a redirect whose
// Location ends in a session id of the usual length, new session cookies the
// gateway sets on the way, and the page that names the session in its URL.
TEST_F(AppLauncherTest, StartLogsNoSessionIdNorCookieValue) {
    const std::string launchDsid = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";  // 32 characters
    const std::string newDsid = "f0e1d2c3b4a5968778695a4b3c2d1e0f";
    const std::string newDsdid = "99aa88bb77cc66dd";  // 16 characters
    const std::string firstAccess = "firstAccess4711";
    const std::string lastAccess = "lastAccess0815";
    const std::string tokens = "DSID=" + launchDsid + "; DSFirstAccess=" + firstAccess;
    const std::string pagePath = "/dana/home/orvelparams.cgi?appid=lt&DSID=" + newDsid;
    // The first request is redirected to a path naming the new session id and sets three new
    // cookies on the way. The second request gets the page, whose signin value holds the new
    // DSDID.
    StartGateway(RoutesJson({
        RedirectRoute(
            kPagePath, pagePath,
            {"DSID=" + newDsid + "; path=/; secure", "DSDID=" + newDsdid + "; path=/; secure",
             "DSLastAccess=" + lastAccess + "; path=/"}),
        PageRoute(pagePath, LaunchParamsPage({{"Parameter0", "mode=full tunnel"},
                                              {"signin", "https://gw/x.cgi?DSDID=" + newDsdid}})),
    }));
    InstallSetupClient();
    Control("0");
    auto request = Launch(StartItems("lt", {{"ServerTokens", tokens}}));
    ASSERT_TRUE(request->launcher->LaunchApp());
    ASSERT_EQ(m_gateway->Requests().size(), 2u);
    // The second request carries the DSID the redirect set, not the one from the launch.
    EXPECT_EQ(m_gateway->Requests()[1].Cookie("DSID"), newDsid);
    ASSERT_EQ(Invocations().size(), 1u);

    const std::string log = m_log.Contents();
    // The first request's URL does appear in the log; the loop below checks that no secret does.
    EXPECT_NE(log.find("Sending http request verb: GET url: /dana/home/orvelparams.cgi?appid=lt"),
              std::string::npos);
    for (const std::string& secret :
         {launchDsid, newDsid, newDsdid, firstAccess, lastAccess, tokens}) {
        SCOPED_TRACE(secret);
        const size_t at = log.find(secret);
        // On failure, prints the log line holding the secret, from just after the previous '\n' to
        // the next one.
        EXPECT_EQ(at, std::string::npos)
            << log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at));
    }
}

// For HS, setPreauthCookie goes first, with Url, Host and the raw cookie text. startSession
// follows with the lt parameters plus the server version line.
TEST_F(AppLauncherTest, StartOfHsSetsThePreauthCookieFirst) {
    StartLaunchPageGateway();
    InstallSetupClient();
    Control("0");
    auto request = Launch(StartItems("HS"));
    EXPECT_TRUE(request->launcher->LaunchApp());

    const auto calls = Invocations();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "setPreauthCookie");
    const std::string host = GatewayHost();
    EXPECT_EQ(calls[0].params,
              "Url=https://" + host + "\nHost=" + host + "\nCookies=" + kTokens + "\n\n");
    EXPECT_EQ(calls[1].method, "startSession");
    const auto lines = ParamLines(calls[1].params);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         std::string("DSSETUP_CLIENT_VERSION_TARVO_SERVER=") + kServerVersion),
              1);
    EXPECT_EQ(lines.size(), 8u);  // the lt set plus the server version
    EXPECT_TRUE(
        Logged(DSLOG_INFO, std::string("Adding sc server version to ") + kServerVersion + "."));

    // A refused preauth cookie ends the start: no session without it.
    Control("2");
    // Lower-case "hs" takes the same path as "HS".
    auto refused = Launch(StartItems("hs"));
    EXPECT_FALSE(refused->launcher->LaunchApp());
    // Status 2 on the first call ends the start, so only setPreauthCookie is recorded and alert
    // 704 is shown.
    ASSERT_EQ(Invocations().size(), 1u);
    EXPECT_EQ(Invocations()[0].method, "setPreauthCookie");
    EXPECT_EQ(refused->launcher->alerts, std::vector<int>{704});
    EXPECT_TRUE(Logged(DSLOG_ERROR, "Failed to set HS cookie"));
}

// The skip flag (the user allowed the host for this launch only) reaches the
// setup client as one random SCParam0 line.
TEST_F(AppLauncherTest, SkipFlagAddsOneSCParam0) {
    StartLaunchPageGateway();
    InstallSetupClient();
    // The same launch runs with the skip flag off and on. Only the second must yield an SCParam0
    // line.
    for (const bool skip : {false, true}) {
        SCOPED_TRACE(skip);
        Control("0");
        auto request = Launch(StartItems("lt"));
        request->launcher->SetSkipSCValidateHost(skip);
        EXPECT_TRUE(request->launcher->LaunchApp());
        const auto calls = Invocations();
        ASSERT_EQ(calls.size(), 1u);
        std::vector<std::string> params;
        for (const std::string& line : ParamLines(calls[0].params)) {
            if (line.rfind("SCParam0=", 0) == 0) {
                params.push_back(line.substr(9));
            }
        }
        ASSERT_EQ(params.size(), skip ? 1u : 0u);
        if (skip) {
            // The value is a whole number from 0 to 999 without leading zeros.
            EXPECT_TRUE(std::regex_match(params[0], std::regex("0|[1-9][0-9]{0,2}"))) << params[0];
        }
    }
}

// A gateway that answers no usable page ends Start and Uninstall before the
// setup client is touched.
TEST_F(AppLauncherTest, NoLaunchParametersMeansAlert703AndNoCall) {
    InstallSetupClient();
    struct Row {
        const char* name;
        std::string routes;  // empty: nothing listens
    };
    const Row rows[] = {
        {"302 six times", RoutesJson({RedirectRoute(kPagePath, kPagePath)})},
        {"page without parameters",
         RoutesJson({PageRoute(kPagePath, "<html><body>Signed out</body></html>")})},
        {"connection refused", ""},
    };
    for (const Row& row : rows) {
        for (const char* action : {"Start", "Uninstall"}) {
            SCOPED_TRACE(std::string(row.name) + " / " + action);
            Control("0");
            // Each round starts without a gateway, so the refused row has nothing listening and
            // the other rows get a fresh request list.
            m_gateway.reset();
            Items overrides = {{"AppAction", action}};
            if (!row.routes.empty()) {
                StartGateway(row.routes);
            } else {
                // Host points at a loopback port that ClosedPort has just closed.
                overrides.emplace_back("Host", "127.0.0.1:" + std::to_string(ClosedPort()));
            }
            auto request = Launch(StartItems("lt", overrides));
            EXPECT_FALSE(request->launcher->LaunchApp());
            EXPECT_EQ(request->launcher->alerts, std::vector<int>{703});
            EXPECT_TRUE(Invocations().empty());
            EXPECT_EQ(request->launcher->installs, 0);
            if (m_gateway && std::string(row.name) == "302 six times") {
                // The client follows the self-redirect for five requests in all and then gives up.
                EXPECT_EQ(m_gateway->Requests().size(), 5u);
            }
        }
    }
    EXPECT_TRUE(Logged(DSLOG_ERROR, "queryAppLaunchParams failed"));
    EXPECT_TRUE(Logged(DSLOG_ERROR, "Failed to get params for startsession"));
    EXPECT_TRUE(Logged(DSLOG_ERROR, "Failed to get params for UnInstall"));
}

// The launch names the gateway's certificate. A server presenting another one
// (its CA not trusted here) is refused before any cookie is sent; the named
// certificate is accepted on its hash alone.
TEST_F(AppLauncherTest, OnlyTheNamedCertificateReceivesTheCookies) {
    StartLaunchPageGateway();
    InstallSetupClient();
    tarvo::test::ScopedTrustStore otherAnchor(m_pki.selfSigned().certPath, dir());

    Control("0");
    // Naming the expired certificate's MD5 makes the served leaf a mismatch. The connection is
    // refused before any request reaches the gateway, and alert 703 follows.
    auto refused = Launch(
        StartItems("lt", {{"SrvCertMd5", tarvo::test::HexDigest("md5", m_pki.expired().der)}}));
    EXPECT_FALSE(refused->launcher->LaunchApp());
    EXPECT_EQ(refused->launcher->alerts, std::vector<int>{703});
    EXPECT_TRUE(m_gateway->Requests().empty());
    EXPECT_TRUE(Invocations().empty());

    const std::string leafMd5 = tarvo::test::HexDigest("md5", m_pki.leaf().der);
    // The leaf's own hash is named, so the connection succeeds and the cookies are sent.
    auto named = Launch(StartItems("lt", {{"SrvCertMd5", leafMd5}}));
    EXPECT_TRUE(named->launcher->LaunchApp());
    EXPECT_TRUE(named->launcher->alerts.empty());
    // Recorded for the host, so later connections of this launch trust it too.
    EXPECT_EQ(tarvo::trust::CertificateHash("localhost"), leafMd5);
    const auto requests = m_gateway->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Cookie("DSID"), kSecret);
}

// --------------------------------------------- the other actions ----

TEST_F(AppLauncherTest, StopRemovesTheCookieThenSignsOffEvenWhenRemovalFails) {
    // Stop fetches no page; its parameters are only Url and Host, built from the launch's Host.
    InstallSetupClient();
    Control("2 0");  // removePreauthCookie fails, signOffFromHost succeeds
    auto request = Launch({{"AppId", "lt"},
                           {"AppAction", "Stop"},
                           {"Host", "gw1"},
                           {"SrvCertMd5", "00ff"},
                           {"Locale", "en"},
                           {"ServerTokens", kTokens},
                           {"TimeStamp", "1"}});
    TestLauncher& launcher = *request->launcher;
    EXPECT_TRUE(launcher.ValidateParams());
    // Stop is not among the actions that trigger host validation.
    EXPECT_FALSE(launcher.CanTriggerSCValidateHost());
    EXPECT_TRUE(launcher.LaunchApp());
    const auto calls = Invocations();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "removePreauthCookie");
    EXPECT_EQ(calls[0].params, "Url=https://gw1\nHost=gw1\n\n");
    EXPECT_EQ(calls[1].method, "signOffFromHost");
    EXPECT_EQ(calls[1].params, "Url=https://gw1\nHost=gw1\n\n");
    EXPECT_EQ(launcher.alerts, std::vector<int>{704});  // the failed removal's
    EXPECT_TRUE(Logged(DSLOG_ERROR, "clientHelper.invoke() failed: 2"));
    EXPECT_TRUE(Logged(DSLOG_ERROR, "Failed to remove HS cookie"));

    // Both fail: the sign-off's failure is the result.
    Control("2");
    // The same launcher runs again. Both calls are still made, and with the sign-off failing too,
    // LaunchApp returns false.
    EXPECT_FALSE(launcher.LaunchApp());
    EXPECT_EQ(Invocations().size(), 2u);
    EXPECT_TRUE(Logged(DSLOG_ERROR, "Failed to communicate with setup client"));
}

TEST_F(AppLauncherTest, UninstallAndSetHSCookieSendTheirMessage) {
    StartLaunchPageGateway();
    InstallSetupClient();
    Control("0");
    auto uninstall = Launch(StartItems("lt", {{"AppAction", "Uninstall"}}));
    // Uninstall triggers host validation just as Start does, and it sends the page parameters
    // together with the cookies.
    EXPECT_TRUE(uninstall->launcher->CanTriggerSCValidateHost());
    EXPECT_TRUE(uninstall->launcher->LaunchApp());
    auto calls = Invocations();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "uninstall");
    const auto lines = ParamLines(calls[0].params);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "host_name=gw"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), SortCookies("Cookies=" + kTokens)),
              lines.end());
    EXPECT_TRUE(Logged(DSLOG_TRACE, "Uninstall app UnInstallApp"));

    Control("0");
    auto cookie = Launch(StartItems("hs", {{"AppAction", "SetHSCookie"}, {"Host", "gw1"}}));
    EXPECT_TRUE(cookie->launcher->LaunchApp());
    calls = Invocations();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "setPreauthCookie");
    // SetHSCookie sends only Url, Host and the raw cookie text, built from the launch's Host.
    EXPECT_EQ(calls[0].params, "Url=https://gw1\nHost=gw1\nCookies=" + kTokens + "\n\n");
    EXPECT_TRUE(cookie->launcher->alerts.empty());
}

TEST_F(AppLauncherTest, SetupClientStatusDecidesResultAndAlert) {
    StartLaunchPageGateway();
    InstallSetupClient();
    struct Row {
        const char* status;
        bool result;
        std::vector<int> alerts;
    };
    // Status 0 and -51 count as success, 5 gives alert 707, and 1 and 3 give alert 704.
    const Row rows[] = {
        {"0", true, {}},     {"-51", true, {}},
        {"5", false, {707}}, {"1", false, {704}},  // still asking for an update after every retry
        {"3", false, {704}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        Control(row.status);
        auto request = Launch(StartItems("lt"));
        EXPECT_EQ(request->launcher->LaunchApp(), row.result);
        EXPECT_EQ(request->launcher->alerts, row.alerts);
        // Every row reaches the setup client at least once before the status decides the result.
        EXPECT_FALSE(Invocations().empty());
    }
    EXPECT_TRUE(Logged(DSLOG_TRACE, "Invoked setup client: -51"));
    EXPECT_TRUE(Logged(DSLOG_ERROR, "clientHelper.invoke() failed: 5"));
    EXPECT_TRUE(Logged(DSLOG_ERROR, "Failed to communicate with setup client"));
}

TEST_F(AppLauncherTest, SetupClientIsInstalledWhenMissingOrOutdated) {
    enum class Before { None, Current, Outdated };
    struct Row {
        const char* name;
        Before before;
        bool installSucceeds;
        bool result;
        int installs;
        size_t calls;
        std::vector<int> alerts;
        int level;
        const char* log;
    };
    const Row rows[] = {
        {"current copy",
         Before::Current,
         true,
         true,
         0,
         1,
         {},
         DSLOG_INFO,
         "Setup client is Apple Signed. No need to update it"},
        {"missing, installed",
         Before::None,
         true,
         true,
         1,
         1,
         {},
         DSLOG_TRACE,
         "Successfully installed setup client"},
        {"missing, install fails",
         Before::None,
         false,
         false,
         1,
         0,
         {704},
         DSLOG_PANIC,
         "InstallSetupClient()failed"},
        {"outdated, reinstalled",
         Before::Outdated,
         true,
         true,
         1,
         1,
         {},
         DSLOG_INFO,
         "Successfully installed setup client that accepts AppleSigned certs"},
        {"outdated, reinstall fails: the installed copy is used",
         Before::Outdated,
         false,
         true,
         1,
         1,
         {},
         DSLOG_PANIC,
         "InstallSetupClient that accepts AppleSigned certs failed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts with no setup client folder at all.
        fs::remove_all(m_scDir);
        if (row.before == Before::Current) {
            InstallSetupClient();
        } else if (row.before == Before::Outdated) {
            // Signed library, but no version file saying it accepts the
            // current certificates.
            tarvo::test::InstallSetupClientBundle(m_scDir);
            ASSERT_TRUE(tarvo::test::InstallSetupClientLibrary(
                m_scDir, SC_FIXTURE_FULL, &tarvo::test::SharedTestPki().developerId()));
        }
        Control("0");
        // SetHSCookie is used because it fetches no page, so only the install decision and the one
        // call vary.
        auto request = Launch(StartItems("hs", {{"AppAction", "SetHSCookie"}}));
        request->launcher->installSucceeds = row.installSucceeds;
        EXPECT_EQ(request->launcher->LaunchApp(), row.result);
        EXPECT_EQ(request->launcher->installs, row.installs);
        EXPECT_EQ(Invocations().size(), row.calls);
        EXPECT_EQ(request->launcher->alerts, row.alerts);
        EXPECT_TRUE(Logged(row.level, row.log));
    }
    // Logged by the rows that start with no client.
    EXPECT_TRUE(Logged(DSLOG_ERROR, "Setup client is not installed"));
}

TEST_F(AppLauncherTest, UnknownActionGivesAlert706) {
    auto request = Launch(StartItems("lt", {{"AppAction", "Launch"}}));
    EXPECT_FALSE(request->launcher->ValidateParams());
    EXPECT_FALSE(request->launcher->LaunchApp());
    EXPECT_EQ(request->launcher->alerts, std::vector<int>{706});
    EXPECT_TRUE(Logged(DSLOG_PANIC, "Unexpected action. Action: Launch"));
    EXPECT_TRUE(Invocations().empty());
}

// Validation matches the action exactly; dispatch ignores case. The shell
// validates first, so STOP never gets as far as the setup client.
TEST_F(AppLauncherTest, CapitalisedActionFailsValidationThoughDispatchAcceptsIt) {
    InstallSetupClient();
    Control("0");
    auto request = Launch(StartItems("lt", {{"AppAction", "STOP"}, {"Host", "gw1"}}));
    EXPECT_FALSE(request->launcher->ValidateParams());
    EXPECT_TRUE(Logged(DSLOG_TRACE, "Unable to create validator"));
    // Dispatch ignores case, so STOP runs the Stop path: two calls, the second being
    // signOffFromHost.
    EXPECT_TRUE(request->launcher->LaunchApp());
    const auto calls = Invocations();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].method, "signOffFromHost");
}

// ----------------------------------------------------- Java applets ----

TEST_F(AppLauncherTest, AppletIdsAndHostValidation) {
    struct Row {
        const char* appId;
        const char* action;
        const char* userAgent;
        bool applet;
        bool canTrigger;
    };
    // JATM in any case and RDX are applets. logsend is an applet only when the agent holds
    // "Macintosh" with that exact case. jatmx is not one, as the match is exact. Host validation
    // is triggered only for non-applet Start and Uninstall.
    const Row rows[] = {
        {"JATM", "Start", kUserAgent, true, false},
        {"jatm", "Uninstall", kUserAgent, true, false},
        {"RDX", "Start", kUserAgent, true, false},
        {"logsend", "Start", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_1)", true, false},
        {"LogSend", "Start", "Mozilla/5.0 (macintosh)", false, true},
        {"logsend", "Start", kUserAgent, false, true},
        {"lt", "Start", kUserAgent, false, true},
        {"lt", "Uninstall", kUserAgent, false, true},
        {"lt", "Stop", kUserAgent, false, false},
        {"hs", "SetHSCookie", kUserAgent, false, false},
        {"jatmx", "Start", kUserAgent, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.appId) + " " + row.action + " " + row.userAgent);
        auto request = Launch(
            StartItems(row.appId, {{"AppAction", row.action}, {"UserAgent", row.userAgent}}));
        EXPECT_EQ(request->launcher->IsTarvoAppletAppId(), row.applet);
        EXPECT_EQ(request->launcher->CanTriggerSCValidateHost(), row.canTrigger);
    }
    // Without a command, the launcher reports no applet, no validation and an empty detailed name.
    TestLauncher none(nullptr, m_scDir);
    EXPECT_FALSE(none.IsTarvoAppletAppId());
    EXPECT_FALSE(none.CanTriggerSCValidateHost());
    none.PopulateAppIdDetailedString();
    EXPECT_TRUE(none.GetAppIdDetailedString().empty());
}

// ---------------------------------------------------- text builders ----

TEST_F(AppLauncherTest, ParameterTextBuilders) {
    auto ltRequest = Launch({{"AppId", "lt"}, {"Host", "gw1"}, {"ServerTokens", kTokens}});
    auto hsRequest = Launch({{"AppId", "hs"}, {"Host", "gw1"}, {"ServerVersion", "9.1.18"}});
    AppLauncher& lt = *ltRequest->launcher;
    AppLauncher& hs = *hsRequest->launcher;
    // Each builder starts from a text holding something stale.
    auto text = [](const auto& build) {
        DSStr out("stale");
        build(out);
        return std::string(out.c_str());
    };
    // A null value is written as an empty one, "a=". An empty table still ends with the blank
    // line, and for hs the server version line is added even then.
    ParamTable empty, hsEmpty, ab({{"a", "b"}}), noValue({{"a", nullptr}});
    const std::pair<std::string, std::string> rows[] = {
        {text([&](DSStr& s) { lt.GetStopAppParams(s); }), "Url=https://gw1\nHost=gw1\n\n"},
        {text([&](DSStr& s) { lt.GetHSPreAuthParams(s, false); }), "Url=https://gw1\nHost=gw1\n\n"},
        {text([&](DSStr& s) { lt.GetHSPreAuthParams(s, true); }),
         "Url=https://gw1\nHost=gw1\nCookies=" + kTokens + "\n\n"},
        {text([&](DSStr& s) { lt.FormatSCParams(empty.get(), s); }), "\n"},
        {text([&](DSStr& s) { lt.FormatSCParams(ab.get(), s); }), "a=b\n\n"},
        {text([&](DSStr& s) { lt.FormatSCParams(noValue.get(), s); }), "a=\n\n"},
        {text([&](DSStr& s) { hs.FormatSCParams(hsEmpty.get(), s); }),
         "DSSETUP_CLIENT_VERSION_TARVO_SERVER=9.1.18\n\n"},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(rows[i].first, rows[i].second) << "row " << i;
    }
}

TEST_F(AppLauncherTest, AdditionalParamsReplaceAndExtend) {
    auto request = Launch({{"AppId", "lt"}, {"UserAgent", "Mozilla/5.0 Edge/18"}});
    TestLauncher& launcher = *request->launcher;
    {
        ParamTable table({{"UserAgent", "from the page"}, {"BrowserType", "x"}, {"k", "v"}});
        // Values from the launch replace the page's UserAgent and BrowserType. The launch's agent
        // maps to BrowserType=ie, and the unrelated k=v is kept.
        launcher.AddAdditionalParams(table.get());
        DSStr text;
        launcher.FormatSCParams(table.get(), text);
        EXPECT_EQ(
            ParamLines(text.c_str()),
            (std::vector<std::string>{"BrowserType=ie", "UserAgent=Mozilla/5.0 Edge/18", "k=v"}));
    }
    // Extension mode adds BrowserExt=true, and the proxy set below adds a BrowserProxy line.
    launcher.SetLaunchedExtensionMode(true);
    EXPECT_TRUE(launcher.IsLaunchedExtensionMode());
    launcher.SetBrowserProxy("PROXY proxy.example:3128");
    ParamTable table;
    launcher.AddAdditionalParams(table.get());
    DSStr text;
    launcher.FormatSCParams(table.get(), text);
    EXPECT_EQ(ParamLines(text.c_str()),
              (std::vector<std::string>{"BrowserExt=true", "BrowserProxy=PROXY proxy.example:3128",
                                        "BrowserType=ie", "UserAgent=Mozilla/5.0 Edge/18"}));
    EXPECT_TRUE(Logged(DSLOG_INFO, "ZEFT launched with browser extension mode enable"));
}

}  // namespace

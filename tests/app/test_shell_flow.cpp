// The shell end to end in one process: a launch URL handed to the delegate as
// the desktop hands it, the whole main-thread flow through the real parts
// (decoder, validators, allow-lists and the scripted host prompt, the
// certificate test and the launcher core against the test gateway over real
// TLS, the signed fixture setup client), and the status the loop ends with.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/AppDelegate.h"
#include "app/OrvelHelper.h"
#include "app/application.h"
#include "platform/main_queue.h"
#include "platform/trust.h"
#include "tests/app/program_run.h"
#include "tests/app/shell_test_util.h"
#include "tests/fixtures/setupclient_install.h"
#include "tests/fixtures/test_pki.h"
#include "tests/launch/launch_test_util.h"
#include "tests/net/gateway_fixture.h"

namespace {

namespace fs = std::filesystem;
using tarvo::test::GatewayFixture;

constexpr const char* kSecret = "5ecret0c00kie7a1ue";
const std::string kTokens = std::string("DSID=") + kSecret + "; DSFirstAccess=1700000000";
constexpr const char* kPagePath = "/dana/home/orvelparams.cgi?appid=lt";
constexpr const char* kUserAgent = "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0";

class ShellFlowTest : public tarvo::test::ShellTest {
  protected:
    void SetUp() override {
        ShellTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(m_pki.ok());
        ASSERT_TRUE(tarvo::test::SharedTestPki().ok());
        ASSERT_TRUE(tarvo::test::SharedTestPki().WriteDeployment());
        tarvo::trust::ResetForTesting();
        m_store = std::make_unique<tarvo::test::ScopedTrustStore>(m_pki.caPath(), dir());
        m_record = dir() + "/calls";
        m_scEnv = std::make_unique<tarvo::test::ScopedSetupClientFixtureEnv>(
            dir() + "/loaded", m_record, dir() + "/control");
        setenv("TARVO_TEST_VERIFY_PAUSE_MS", "10", 1);
        ASSERT_TRUE(tarvo::test::InstallCurrentSetupClient(
            tarvo::test::SetupClientDirUnder(m_log.env().home()), SC_FIXTURE_FULL,
            tarvo::test::SharedTestPki().developerId()));
        tarvo::test::WriteSetupClientControl(dir() + "/control", "0");
    }
    void TearDown() override {
        // The session cookie travels through the whole flow; never into the log.
        EXPECT_EQ(Log().find(kSecret), std::string::npos);
        m_gateway.reset();
        m_store.reset();
        unsetenv("TARVO_TEST_VERIFY_PAUSE_MS");
        tarvo::trust::ResetForTesting();
        ShellTest::TearDown();
    }

    // pageDelay: seconds the parameter page is held in flight.
    int Serve(const tarvo::test::TlsCert& cert, int pageDelay = 0) {
        m_gateway = std::make_unique<GatewayFixture>(
            dir(), cert.certPath, cert.keyPath,
            tarvo::test::RoutesJson({tarvo::test::PageRoute(
                kPagePath, tarvo::test::LaunchParamsPage({{"Parameter0", "mode=full tunnel"}}), {},
                pageDelay > 0 ? "\"delay\": " + std::to_string(pageDelay) : "")}));
        EXPECT_TRUE(m_gateway->ok());
        return m_gateway->port();
    }

    // The launch URL of a Start against host, scheme written as given.
    std::string Url(const std::string& host, const std::string& scheme = "TarvoSecure://",
                    const std::string& appId = "lt", const std::string& tokens = kTokens,
                    const std::string& serverVersion = "22.7.1.1",
                    const std::string& userAgent = kUserAgent) const {
        const std::string text =
            "-AppId\"" + appId + "\" -AppAction\"Start\" -LaunchParamsURL\"" + kPagePath +
            "\" -ServerTokens\"" + tokens + "\" -Host\"" + host + "\" -SrvCertMd5\"" +
            tarvo::test::HexDigest("md5", m_pki.leaf().der) + "\" -UserAgent\"" + userAgent + "\"" +
            " -Locale\"en-US\" -ServerVersion\"" + serverVersion + "\"" +
            " -TimeStamp\"1700000000\"";
        return scheme + tarvo::test::EncodeLaunch(text);
    }

    // Starts the program's delegate as the application object does, hands it
    // the URLs and runs the loop to its end; the exit status.
    int Run(const std::vector<std::string>& urls) {
        AppDelegate delegate({"TarvoApplicationLauncher"});
        delegate.setIdleTimeoutMilliseconds(300);
        delegate.applicationWillFinishLaunching();
        delegate.applicationDidFinishLaunching();
        for (const std::string& url : urls) {
            delegate.handleAppleEvent(url);
        }
        const int loop = tarvo::main_queue::Run();
        delegate.applicationWillTerminate();
        EXPECT_EQ(loop, delegate.exitStatus());
        return loop;
    }

    std::vector<tarvo::test::SetupClientCall> Invocations() const {
        std::vector<tarvo::test::SetupClientCall> calls;
        for (const auto& c : tarvo::test::ReadSetupClientCalls(m_record)) {
            if (c.entry != "dsRetrieveSetupClient") {
                calls.push_back(c);
            }
        }
        return calls;
    }
    bool Logged(int level, const std::string& module, const std::string& message) const {
        return tarvo::test::HasRecord(Log(), level, module, message);
    }
    // The setup client's library was loaded by someone.
    bool Loaded() const { return fs::exists(dir() + "/loaded"); }

    tarvo::test::TlsTestPki m_pki{dir()};
    std::unique_ptr<tarvo::test::ScopedTrustStore> m_store;
    std::unique_ptr<tarvo::test::ScopedSetupClientFixtureEnv> m_scEnv;
    std::unique_ptr<GatewayFixture> m_gateway;
    std::string m_record;
};

TEST_F(ShellFlowTest, AUrlIsCarriedThroughTheFlowToTheSetupClient) {
    const std::string host = "127.0.0.1:" + std::to_string(Serve(m_pki.leaf()));
    Answers("2\n");  // the host prompt: Yes
    EXPECT_EQ(Run({Url(host)}), 0);

    const auto requests = m_gateway->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine, std::string("GET ") + kPagePath + " HTTP/1.0");
    EXPECT_EQ(requests[0].Cookie("DSID"), kSecret);
    const auto calls = Invocations();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "startSession");
    EXPECT_NE(calls[0].params.find("Parameter0=mode=full tunnel\n"), std::string::npos);
    EXPECT_EQ(Shown("alert"), 1);  // the host prompt, nothing else

    const std::string d = "Orvel::AppDelegate", s = "Orvel::setupHelper";
    EXPECT_TRUE(Logged(3, d, "applicationWillFinishLaunching notification received"));
    EXPECT_TRUE(Logged(3, d, "applicationDidFinishLaunching  notification  Received"));
    EXPECT_TRUE(Logged(3, d, "Apple event received by Orvel"));
    EXPECT_TRUE(Logged(3, s, "validation certStatusCodes  Status 0"));
    EXPECT_NE(Log().find("checkAndUpdate not update available"), std::string::npos);
    EXPECT_TRUE(Logged(3, s, "checkAndUpdate: Upgrade not required"));
    EXPECT_TRUE(Logged(3, s, "1 set upclient is installed"));
    EXPECT_TRUE(Logged(3, d, "applicationWillTerminate notification received"));
}

// Requests that stop before the action: the setup client is not even loaded,
// nothing but the certificate test reaches the gateway, status 1; an alert
// only where the user has to know why.
TEST_F(ShellFlowTest, RefusedRequestsEndWithStatusOne) {
    const std::string good = "127.0.0.1:" + std::to_string(Serve(m_pki.leaf()));
    const std::string selfSigned = "127.0.0.1:" + std::to_string(Serve(m_pki.selfSigned()));
    const struct {
        const char* name;
        std::string url;
        std::string globalList;  // empty: none
        std::string answers;
        const char* logged;
        int message;  // the alert that ends the request; 0: none
        int alerts;
    } cases[] = {
        {"other scheme", Url(good, "tarvosecure:"), "", "", "tarvosecure prefix not  found ", 0, 0},
        {"not a launch string", "tarvosecure://@@@@", "", "", "ValidateParams failed", 0, 0},
        {"host answered No", Url(good), "", "3\n", "check for host allowed returned NO", 0, 1},
        {"lock-down", Url(good), "AllowAdminListOnly\nother.example\n", "",
         "check for host allowed returned NO", 508, 1},
        {"certificate refused", Url(selfSigned), "", "2\nrefuse\n",
         "validation certStatusCodes  Status 2", 707, 2},
        {"certificate blocked", Url(selfSigned), selfSigned + "\nDoNotAllowDynamicCertTrust\n", "",
         "validation certStatusCodes  Status 4", 508, 1},
        {"unreachable", Url("127.0.0.1:1"), "", "2\n", "validation certStatusCodes  Status 3", 704,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(m_transcript);
        fs::remove(GlobalList());
        if (!c.globalList.empty()) {
            WriteList(GlobalList(), c.globalList);
        }
        tarvo::trust::ResetForTesting();
        Answers(c.answers);
        EXPECT_EQ(Run({c.url}), 1);
        EXPECT_NE(Log().find(c.logged), std::string::npos);
        EXPECT_EQ(Shown("alert"), c.alerts);
        if (c.message != 0) {
            const std::string text =
                OrvelHelper::sharedOrvelHelper()->getLocStrForResourceId(c.message);
            EXPECT_NE(Transcript().find("informative: " + text + "\n"), std::string::npos)
                << Transcript();
        }
        EXPECT_FALSE(Loaded());
        EXPECT_TRUE(Invocations().empty());
        EXPECT_TRUE(m_gateway->Requests().empty());
    }
}

// An upgrade the gateway asks for but cannot deliver costs the request
// nothing: no alert from the shell, the action still runs.
TEST_F(ShellFlowTest, AFailedUpgradeLeavesTheRequestGoingOn) {
    const std::string host = "127.0.0.1:" + std::to_string(Serve(m_pki.leaf()));
    WriteList(UserList(), host + "\n");
    EXPECT_EQ(Run({Url(host, "tarvosecure://", "lt", kTokens, "99.1.1.1")}), 0);
    EXPECT_TRUE(Logged(1, "Orvel::AppDelegate", "checkAndUpdate update available"));
    EXPECT_TRUE(Logged(3, "Orvel::setupHelper", "checkAndUpdate: Upgrade not required"));
    EXPECT_EQ(Shown("alert"), 0) << Transcript();
    const auto calls = Invocations();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "startSession");
}

// Requests wait for the one before; each starts from nothing of the one before.
TEST_F(ShellFlowTest, LaterRequestsAreServedInOrderEachOnItsOwn) {
    const std::string host = "127.0.0.1:" + std::to_string(Serve(m_pki.leaf()));
    WriteList(UserList(), "127.0.0.1\n");
    Answers("2\n2\n");
    EXPECT_EQ(Run({"tarvosecure://@@@@", Url(host), Url(host, "TARVOSECURE://", "nc")}), 1);
    EXPECT_EQ(Invocations().size(), 2u);
    EXPECT_EQ(m_gateway->Requests().size(), 2u);
}

// The browser extension's launch string takes the same road as a URL, on the
// launcher that read it: the setup client hears where the request came from.
TEST_F(ShellFlowTest, AnExtensionsLaunchStringIsCarriedToTheSetupClient) {
    const std::string host = "127.0.0.1:" + std::to_string(Serve(m_pki.leaf()));
    Answers("2\n");
    const std::string url = Url(host);
    const std::string launch = url.substr(url.find("://") + 3);
    const tarvo::test::ProgramRun run = tarvo::test::RunWithChannel(
        TARVO_LAUNCHER_PROGRAM, {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
        tarvo::test::Frame(launch));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");  // no upgrade: nothing to tell the browser

    const auto requests = m_gateway->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Cookie("DSID"), kSecret);
    const auto calls = Invocations();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "startSession");
    EXPECT_NE(calls[0].params.find("Parameter0=mode=full tunnel\n"), std::string::npos);
    EXPECT_NE(calls[0].params.find("BrowserExt=true\n"), std::string::npos) << calls[0].params;
    EXPECT_TRUE(Logged(3, "Orvel::AppDelegate", "Extension messages received: xxxx"));
    EXPECT_EQ(Log().find(launch), std::string::npos);
}

// The program as the desktop starts it, on a private session bus: launches
// while the first process is busy or idle are handed to it and served in
// order, each on its own values. FIRST and SECOND are the two URLs.
class ShellProcessTest : public ShellFlowTest {
  protected:
    void SetUp() override {
        ShellFlowTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        setenv("TARVO_TEST_IDLE_TIMEOUT_MS", "8000", 1);
    }
    void TearDown() override {
        unsetenv("TARVO_TEST_IDLE_TIMEOUT_MS");
        unsetenv("FIRST");
        unsetenv("SECOND");
        ShellFlowTest::TearDown();
    }
    // Starts FIRST, waits until the log shows `until`, launches SECOND (which
    // must end at once with 0, the first still running) and waits for the
    // first; its exit status, or 10 + n when step n failed.
    int Launches(const std::string& first, const std::string& until, const std::string& second) {
        setenv("FIRST", first.c_str(), 1);
        setenv("SECOND", second.c_str(), 1);
        const std::string log = m_log.LogPath();
        return tarvo::test::RunScript(TARVO_LAUNCHER_PROGRAM,
                                      "exec timeout 60 dbus-run-session -- bash -c \'\\\'\'"
                                      "\"$PROGRAM\" \"$FIRST\" & first=$!; "
                                      "for i in $(seq 200); do grep -qa \"" +
                                          until + "\" \"" + log +
                                          "\" && break; sleep 0.05; done; "
                                          "\"$PROGRAM\" \"$SECOND\" || exit 11; "
                                          "kill -0 $first || exit 12; "
                                          "wait $first\'\\\'\'");
    }
};

TEST_F(ShellProcessTest, ASecondLaunchWhileTheFirstIsMidFlightIsServedAfterIt) {
    // The first request's parameter page is held in flight for a while.
    const std::string host = "127.0.0.1:" + std::to_string(Serve(m_pki.leaf(), 3));
    WriteList(UserList(), host + "\n");
    const std::string other = "DSID=0therSessi0nValue; DSFirstAccess=1700000001";
    EXPECT_EQ(Launches(Url(host), "validation certStatusCodes  Status 0",
                       Url(host, "tarvosecure://", "nc", other)),
              0);

    const auto requests = m_gateway->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Cookie("DSID"), kSecret);
    EXPECT_EQ(requests[1].Cookie("DSID"), "0therSessi0nValue");
    EXPECT_EQ(requests[1].head.find(kSecret), std::string::npos);
    const auto calls = Invocations();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "startSession");
    EXPECT_EQ(calls[1].method, "startSession");
}

TEST_F(ShellProcessTest, IdleAfterARefusedRequestTheFirstServesAForwardedOneThenEnds) {
    const std::string host = "127.0.0.1:" + std::to_string(Serve(m_pki.leaf()));
    WriteList(UserList(), host + "\n");
    // 1: the first request was refused, though the second was carried out.
    EXPECT_EQ(Launches("tarvosecure://@@@@", "ValidateParams failed", Url(host)), 1);
    EXPECT_EQ(m_gateway->Requests().size(), 1u);
    ASSERT_EQ(Invocations().size(), 1u);
    EXPECT_EQ(Invocations()[0].method, "startSession");
}

// As a user gets there: the program registered as the desktop's handler,
// the URL opened with xdg-open on a private display. The launch string holds
// "+", "/" and "=" besides both letter cases and must arrive byte for byte.
TEST_F(ShellProcessTest, AUrlOpenedWithXdgOpenReachesTheRegisteredProgram) {
    if (std::system("{ command -v Xvfb && command -v xdg-open && command -v "
                    "desktop-file-validate; } >/dev/null") != 0) {
        GTEST_SKIP() << "Xvfb, xdg-utils or desktop-file-utils is not installed";
    }
    const std::string home = m_log.env().home();
    fs::create_directories(dir() + "/share");
    fs::create_directories(dir() + "/etc");
    fs::create_directories(dir() + "/run");
    fs::permissions(dir() + "/run", fs::perms::owner_all);
    const tarvo::test::ScopedEnvVar vars[] = {{"XDG_DATA_HOME", (home + "/.local/share").c_str()},
                                              {"XDG_CONFIG_HOME", (home + "/.config").c_str()},
                                              {"XDG_DATA_DIRS", (dir() + "/share").c_str()},
                                              {"XDG_CONFIG_DIRS", (dir() + "/etc").c_str()},
                                              {"XDG_RUNTIME_DIR", (dir() + "/run").c_str()},
                                              {"XDG_CURRENT_DESKTOP", "X-Generic"},
                                              {"NO_AT_BRIDGE", "1"}};
    unsetenv("DISPLAY");
    unsetenv("BROWSER");
    // --register writes the browsers' manifests too: they need an extension.
    {
        std::ofstream deployment(m_log.env().root() + "/etc/tarvo/deployment.ini", std::ios::app);
        deployment << "[BrowserExtension]\nChromeExtensionIds = abcdefghijklmnopabcdefghijklmnop\n";
    }
    const std::string host = "127.0.0.1:" + std::to_string(Serve(m_pki.leaf()));
    Answers("2\n");
    // The user agent's tail shifted until the Base64 text has "+" (from
    // "~~~"), "/" (from "???") and padding.
    const auto fits = [](const std::string& candidate) {
        const size_t scheme = candidate.find("://");
        const std::string text = scheme == std::string::npos ? "" : candidate.substr(scheme + 3);
        return !text.empty() && text.find('+') != std::string::npos &&
               text.find('/') != std::string::npos && text.back() == '=';
    };
    std::string url, userAgent;
    for (int shift = 0; shift < 9 && !fits(url); ++shift) {
        userAgent = std::string(kUserAgent) + std::string(shift / 3, ' ') + " ???~~~" +
                    std::string(shift % 3, 'x');
        url = Url(host, "tarvosecure://", "lt", kTokens, "22.7.1.1", userAgent);
    }
    ASSERT_TRUE(fits(url)) << url;
    setenv("FIRST", url.c_str(), 1);

    const std::string script = dir() + "/open.sh";
    tarvo::test::WriteFile(
        script,
        "set -e\n"
        "\"$PROGRAM\" --register >/dev/null\n"
        "desktop-file-validate \"$XDG_DATA_HOME/applications/" +
            std::string(kApplicationId) +
            ".desktop\"\n"
            "xdg-mime query default x-scheme-handler/tarvosecure > \"$1/handler\"\n"
            "exec timeout 60 dbus-run-session -- bash -c \'"
            "exec 3>\"$1/display\"; Xvfb -displayfd 3 -nolisten tcp >/dev/null 2>&1 & "
            "x=$!; for i in $(seq 100); do [ -s \"$1/display\" ] && break; sleep 0.1; "
            "done; DISPLAY=:$(cat \"$1/display\") xdg-open \"$FIRST\"; s=$?; kill $x; "
            "exit $s\' _ \"$1\"\n");
    EXPECT_EQ(tarvo::test::RunScript(TARVO_LAUNCHER_PROGRAM, "bash " + script + " " + dir()), 0);
    EXPECT_EQ(tarvo::test::ReadFile(dir() + "/handler"),
              std::string(kApplicationId) + ".desktop\n");

    const auto requests = m_gateway->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine, std::string("GET ") + kPagePath + " HTTP/1.0");
    EXPECT_EQ(requests[0].Cookie("DSID"), kSecret);
    EXPECT_EQ(requests[0].Cookie("DSFirstAccess"), "1700000000");
    const auto calls = Invocations();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "startSession");
    EXPECT_NE(calls[0].params.find("Parameter0=mode=full tunnel\n"), std::string::npos);
    EXPECT_NE(calls[0].params.find("UserAgent=" + userAgent + "\n"), std::string::npos)
        << calls[0].params;
    EXPECT_EQ(Log().find(url.substr(14)), std::string::npos);
}

}  // namespace

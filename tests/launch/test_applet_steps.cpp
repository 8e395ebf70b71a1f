// The main-thread steps of a Java applet's Start, in this process, against the
// test gateway over real TLS: the applet page's parameters and the ones the
// launcher adds, the Java launcher jar and its digest, the applet jars, the
// class path, and every failure that stops the Start before a VM is made. The
// test launcher stops where the VM would be started (LaunchTarvoApplet) and
// keeps what it was handed; alerts go to a recording alert object.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/dshash.h"
#include "foundation/dslist.h"
#include "launch/checksum.h"
#include "launch/messagepresenter.h"
#include "launch/osxapplauncher.h"
#include "platform/trust.h"
#include "tests/fixtures/test_pki.h"
#include "tests/launch/param_table.h"
#include "tests/net/proxy_fixture.h"
#include "tests/setup/download_fixture.h"

namespace {

namespace fs = std::filesystem;
using tarvo::test::FileRoute;
using tarvo::test::HasRecord;
using tarvo::test::PageParam;
using tarvo::test::ParamTable;
using tarvo::test::ReadFile;
using tarvo::test::Routes;
using tarvo::test::WriteFile;

using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kModule = "Orvel::AppLauncher";
constexpr const char* kJarType = "application/java-archive";
constexpr const char* kLauncherUrl = "/fera-cached/orvel/TarvoSecureJavaLauncher.jar";
constexpr const char* kPagePath = "/dana/home/launchapplet.cgi?appid=JATM";
constexpr const char* kCodeBase = "/dana-cached/jatm/";
// Session values: they travel in cookies, URLs and applet parameters, and
// must never reach the trace log.
constexpr const char* kDsid = "5ecret0d51d7a1ue0123456789abcdef";
constexpr const char* kDsdid = "d5d1d5ecret42";
const std::string kTokens = std::string("DSID=") + kDsid + "; DSDID=" + kDsdid;
constexpr const char* kUserAgent = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Firefox/120.0";

std::string Sha256Of(const std::string& content) {
    return tarvo::test::HexDigest("sha256",
                                  std::vector<unsigned char>(content.begin(), content.end()));
}

std::string Upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Every entry of a table of heap texts, sorted (a shadowed duplicate shows).
Pairs TableEntries(DSHash* table) {
    Pairs entries;
    for (DSHashItem* it = table->getFirst(); it != nullptr; it = table->getNext(it)) {
        const void* value = DSHash::getValue(it);
        entries.emplace_back(DSHash::getCharKey(it),
                             value != nullptr ? static_cast<const char*>(value) : "(null)");
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The shell's alert object as the launcher reaches it: it keeps the ids.
class RecordingPresenter : public MessagePresenter {
  public:
    bool DisplayOKAlerttoUserwithMessage(int id) override {
        ids.push_back(id);
        return true;
    }
    std::vector<int> ids;
};

// The platform launcher up to the VM: LaunchTarvoApplet keeps what it was
// given (the table, the class path, the jar list) instead of starting Java.
class StepsLauncher : public OSXAppLauncher {
  public:
    explicit StepsLauncher(CmdLine* cmd) : OSXAppLauncher(false, cmd) {}

    bool LaunchTarvoApplet(DSHash* params) override {
        ++launches;
        handed = params != nullptr ? TableEntries(params) : Pairs{};
        classPath = m_appletClassPath.c_str();
        for (DSListItem* it = m_appletDownloadList.getHead(); it != nullptr;
             it = DSList::getNext(it)) {
            jars.emplace_back(static_cast<DSStr*>(DSList::getValue(it))->c_str());
        }
        return true;
    }
    const char* ClassPath() const { return m_appletClassPath.c_str(); }
    const char* LauncherChecksum() const { return m_javaLauncherChecksum.c_str(); }

    int launches = 0;
    Pairs handed;
    std::string classPath;
    std::vector<std::string> jars;
};

class AppletStepsTest : public tarvo::test::DownloadTestBase {
  protected:
    void SetUp() override {
        DownloadTestBase::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        SetSharedMessagePresenter(&m_alerts);
        fs::create_directories(served());
        launcherJar = served() + "/TarvoSecureJavaLauncher.jar";
        launcherContent = "PK\x03\x04 the Java launcher";
        WriteFile(launcherJar, launcherContent);
        WriteFile(served() + "/a.jar", "PK\x03\x04 applet a");
        WriteFile(served() + "/b.jar", "PK\x03\x04 applet b");
        support = m_log.env().home() + "/Library/Application Support/Tarvo Secure/";
    }
    void TearDown() override {
        SetSharedMessagePresenter(nullptr);
        const std::string log = Log();
        EXPECT_EQ(log.find(kDsid), std::string::npos);
        EXPECT_EQ(log.find(kDsdid), std::string::npos);
        DownloadTestBase::TearDown();
    }

    std::string served() const { return dir() + "/served"; }
    std::string appletDir() const { return support + "applets" + kCodeBase; }
    // Where the gateway serves an applet jar: the code base with the session.
    static std::string JarUrl(const std::string& piece) {
        return std::string(kCodeBase) + ",DSID=" + kDsid + ",DSDID=" + kDsdid + "+/" + piece;
    }

    // An applet page naming archive and codeBase, with the launcher digest
    // when digest is not null.
    static std::string Page(const std::string& archive, const std::string& codeBase,
                            const char* digest, std::vector<PageParam> params = {}) {
        if (digest != nullptr) {
            params.push_back({"TarvoJavaLauncher", digest});
        }
        return tarvo::test::AppletPage(true,
                                       "code=\"net.example.Remote.class\" archive=\"" + archive +
                                           "\" codebase=\"" + codeBase + ",+\" width=1 height=1",
                                       params);
    }
    // The gateway with the applet page and the jars.
    void Serve(const std::string& page, std::vector<std::string> extra = {}) {
        std::vector<std::string> routes = {
            tarvo::test::PageRoute(kPagePath, page),
            FileRoute(kLauncherUrl, launcherJar, kJarType),
            FileRoute(JarUrl("a.jar"), served() + "/a.jar", kJarType),
            FileRoute(JarUrl("b.jar"), served() + "/b.jar", kJarType),
            FileRoute(JarUrl("/b.jar"), served() + "/b.jar", kJarType),
            FileRoute(JarUrl("dummyDMZ.jar"), served() + "/b.jar", kJarType),
        };
        routes.insert(routes.end(), extra.begin(), extra.end());
        StartGateway(Routes(routes));
    }

    // A launcher on an applet Start against the running gateway (or host).
    std::unique_ptr<StepsLauncher> Launcher(const std::string& host = "",
                                            const std::string& certMd5 = "") {
        m_cmd = std::make_unique<CmdLine>();
        const std::string gateway = host.empty() ? hostPort() : host;
        const std::string md5 =
            certMd5.empty() ? tarvo::test::HexDigest("md5", m_pki.leaf().der) : certMd5;
        const Pairs items = {{"AppId", "JATM"},        {"AppAction", "Start"},
                             {"Host", gateway},        {"ServerTokens", kTokens},
                             {"SrvCertMd5", md5},      {"LaunchParamsURL", kPagePath},
                             {"UserAgent", kUserAgent}};
        for (const auto& [key, value] : items) {
            m_cmd->ParseParam(key.c_str(), true);
            m_cmd->ParseParam(value.c_str(), false);
        }
        return std::make_unique<StepsLauncher>(m_cmd.get());
    }

    std::vector<std::string> Targets() const { return m_gateway->Targets(); }

    bool Logged(int level, const std::string& message) const {
        return HasRecord(Log(), level, kModule, message);
    }

    RecordingPresenter m_alerts;
    std::unique_ptr<CmdLine> m_cmd;
    std::string launcherJar, launcherContent, support;
};

// ------------------------------------------------------- the whole run ----

// The launch's certificate hash is the only trust the gateway has here (the
// system trusts another CA): the page and every jar are fetched through it.
// The launcher jar is fetched once and kept while it matches; every applet
// jar is fetched, a missing one too is handed on, "dummyDMZ.jar" is fetched
// but not listed for verification.
TEST_F(AppletStepsTest, AStartFetchesPageAndJarsAndHandsOverTheClassPath) {
    tarvo::test::ScopedTrustStore otherAnchor(m_pki.selfSigned().certPath, dir());
    const std::string digest = Sha256Of(launcherContent);
    Serve(Page("a.jar,/b.jar,missing.jar,dummyDMZ.jar", kCodeBase, digest.c_str(),
               {{"TITLE", "remote"}}));

    auto first = Launcher();
    ASSERT_TRUE(first->LaunchApp());
    EXPECT_TRUE(m_alerts.ids.empty());
    EXPECT_EQ(first->launches, 1);
    EXPECT_EQ(tarvo::trust::CertificateHash("localhost"),
              tarvo::test::HexDigest("md5", m_pki.leaf().der));
    EXPECT_EQ(Targets(),
              (std::vector<std::string>{kPagePath, kLauncherUrl, JarUrl("a.jar"), JarUrl("/b.jar"),
                                        JarUrl("missing.jar"), JarUrl("dummyDMZ.jar")}));
    // The page is asked for with the session cookies; the jars carry the
    // session in their path.
    EXPECT_EQ(m_gateway->Requests()[0].Cookie("DSID"), kDsid);
    EXPECT_EQ(ReadFile(support + "TarvoSecureJavaLauncher.jar"), launcherContent);
    EXPECT_EQ(ReadFile(appletDir() + "a.jar"), "PK\x03\x04 applet a");
    EXPECT_FALSE(fs::exists(appletDir() + "missing.jar"));
    EXPECT_TRUE(fs::exists(appletDir() + "dummyDMZ.jar"));

    const std::string dirPath = appletDir();
    EXPECT_EQ(first->classPath, "-Djava.class.path=" + support + "TarvoSecureJavaLauncher.jar:" +
                                    dirPath + "a.jar:" + dirPath + "b.jar:" + dirPath +
                                    "missing.jar:" + dirPath + "dummyDMZ.jar:");
    EXPECT_EQ(first->jars, (std::vector<std::string>{dirPath + "a.jar", dirPath + "/b.jar",
                                                     dirPath + "missing.jar"}));
    EXPECT_EQ(first->LauncherChecksum(), digest);

    // The table handed to the start-up thread: the page's parameters and the
    // launcher's own.
    const std::string session = std::string(kCodeBase) + ",DSID=" + kDsid + "+/";
    const std::string host = hostPort();
    EXPECT_EQ(first->handed,
              (Pairs{{"BrowserType", "firefox"},
                     {"CODEBASE", session},
                     {"TITLE", "remote"},
                     {"TarvoJavaLauncher", digest},
                     {"archive", "a.jar,/b.jar,missing.jar,dummyDMZ.jar"},
                     {"code", "net.example.Remote.class"},
                     {"codebase", session},
                     {"height", "1"},
                     {"meridyn-archive", "a.jar,/b.jar,missing.jar,dummyDMZ.jar"},
                     {"meridyn-cert-md5", tarvo::test::HexDigest("md5", m_pki.leaf().der)},
                     {"meridyn-code-base", "https://" + host + session},
                     {"meridyn-dsid", std::string("DSID=") + kDsid},
                     {"meridyn-orvel-cookie", kTokens},
                     {"meridyn-useragent", kUserAgent},
                     {"meridyn-voskhost", host},
                     {"width", "1"}}));

    EXPECT_TRUE(Logged(
        DSLOG_INFO, "queryJavaAppLaunchParams parsed redirected server applet page parameters."));
    EXPECT_TRUE(Logged(DSLOG_INFO, "Codebase parameter re-filled"));
    EXPECT_TRUE(Logged(DSLOG_TRACE, "Downloading applets  DownloadApplets"));
    EXPECT_TRUE(Logged(DSLOG_INFO, "ConstructAppletsPaths constructed path  " + first->classPath));
    const std::string masked = std::string(kCodeBase) + ",DSID=xxxx,DSDID=xxxx+/";
    EXPECT_TRUE(Logged(DSLOG_INFO, "DownloadApplets()  downloaded file " + masked + "a.jar"));
    EXPECT_TRUE(Logged(DSLOG_ERROR,
                       "DownloadApplets()  failed to download file " + masked + "missing.jar"));
    EXPECT_TRUE(Logged(DSLOG_ERROR, "Failed to download one or more applets from server."));

    // A second Start finds the launcher jar in place and does not fetch it.
    const size_t before = Targets().size();
    auto second = Launcher();
    ASSERT_TRUE(second->LaunchApp());
    EXPECT_TRUE(m_alerts.ids.empty());
    const std::vector<std::string> targets = Targets();
    EXPECT_EQ(std::vector<std::string>(targets.begin() + static_cast<long>(before), targets.end()),
              (std::vector<std::string>{kPagePath, JarUrl("a.jar"), JarUrl("/b.jar"),
                                        JarUrl("missing.jar"), JarUrl("dummyDMZ.jar")}));
    EXPECT_EQ(second->classPath, first->classPath);
}

// ------------------------------------------------ failures before the VM ----

// A page that cannot be had is alert 703; one that has no applet or does not
// name the launcher's digest is alert 710. Nothing else is fetched, nothing
// written, and no VM is started.
TEST_F(AppletStepsTest, AMissingPageOrParametersStopBeforeAnyDownload) {
    const std::string digest = Sha256Of(launcherContent);
    struct Row {
        const char* name;
        std::string page;  // empty: no route for the page
        bool reachable;
        int alert;
        const char* log;
    };
    const std::vector<Row> rows = {
        {"gateway unreachable", Page("a.jar", kCodeBase, digest.c_str()), false, 703,
         "Failed to get parameters to invoke Tarvo Secure Java Launcher."},
        {"page not found", "", true, 703,
         "Failed to get parameters to invoke Tarvo Secure Java Launcher."},
        {"no applet tag", tarvo::test::LaunchParamsPage({{"TarvoJavaLauncher", digest}}), true, 710,
         "Failed to parse parameters to invoke Tarvo Secure Java Launcher."},
        {"no launcher digest", Page("a.jar", kCodeBase, nullptr, {{"TITLE", "remote"}}), true, 710,
         "queryJavaAppLaunchParams failed to get Java Launcher SHA 256 param TarvoJavaLauncher."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_alerts.ids.clear();
        if (row.page.empty()) {
            StartGateway(Routes({FileRoute(kLauncherUrl, launcherJar, kJarType)}));
        } else {
            Serve(row.page);
        }
        const std::string closed = "localhost:" + std::to_string(tarvo::test::FreeLoopbackPort());
        auto launcher = Launcher(row.reachable ? "" : closed);
        EXPECT_FALSE(launcher->LaunchApp());
        EXPECT_EQ(m_alerts.ids, std::vector<int>{row.alert});
        EXPECT_EQ(launcher->launches, 0);
        EXPECT_EQ(Targets(),
                  row.reachable ? std::vector<std::string>{kPagePath} : std::vector<std::string>{});
        EXPECT_TRUE(Logged(DSLOG_ERROR, row.log)) << row.log;
        EXPECT_FALSE(fs::exists(support));
    }
    EXPECT_TRUE(Logged(DSLOG_ERROR,
                       "queryJavaAppLaunchParams failed to parse redirected server "
                       "applet page parameters."));
}

// The launcher jar must arrive with exactly the digest the page names (lower
// case); otherwise alert 710, the copy already on disk stays, and no applet
// jar is fetched.
TEST_F(AppletStepsTest, ALauncherJarThatFailsItsDigestKeepsTheOldCopy) {
    const std::string digest = Sha256Of(launcherContent);
    struct Row {
        const char* name;
        std::string digest;
        bool served;
        const char* log;
    };
    const std::vector<Row> rows = {
        {"not on the gateway", digest, false,
         "DownloadTarvoJavaLauncher() failed to download java launcher."},
        {"other bytes", Sha256Of("another launcher build"), true,
         "DownloadTarvoJavaLauncher() failed to verify  SHA-256 checksum."},
        {"upper-case digest", Upper(digest), true,
         "DownloadTarvoJavaLauncher() failed to verify  SHA-256 checksum."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_alerts.ids.clear();
        fs::create_directories(support);
        WriteFile(support + "TarvoSecureJavaLauncher.jar", "the old launcher");
        std::vector<std::string> routes = {
            tarvo::test::PageRoute(kPagePath, Page("a.jar", kCodeBase, row.digest.c_str()))};
        if (row.served) {
            routes.push_back(FileRoute(kLauncherUrl, launcherJar, kJarType));
        }
        StartGateway(Routes(routes));
        auto launcher = Launcher();
        EXPECT_FALSE(launcher->LaunchApp());
        EXPECT_EQ(m_alerts.ids, std::vector<int>{710});
        EXPECT_EQ(launcher->launches, 0);
        EXPECT_EQ(Targets(), (std::vector<std::string>{kPagePath, kLauncherUrl}));
        EXPECT_EQ(ReadFile(support + "TarvoSecureJavaLauncher.jar"), "the old launcher");
        EXPECT_FALSE(fs::exists(support + "applets"));
        EXPECT_TRUE(Logged(DSLOG_ERROR, row.log)) << row.log;
        EXPECT_TRUE(Logged(DSLOG_ERROR, "Failed to download TarvoJavaLauncher. Exiting."));
    }
}

// Archive pieces and a code base that would leave the applet folder or add
// class-path entries of their own stop the Start right after the page: alert
// 710, no jar fetched, nothing written.
TEST_F(AppletStepsTest, AnUnsafeArchiveOrCodeBaseIsRefusedBeforeAnyDownload) {
    const std::string digest = Sha256Of(launcherContent);
    struct Row {
        std::string archive, codeBase;
        const char* log;
    };
    const std::vector<Row> rows = {
        {"a.jar,../x.jar", kCodeBase, "Refusing the applet page's archive piece ../x.jar."},
        {"a.jar:/etc/x.jar", kCodeBase,
         "Refusing the applet page's archive piece a.jar:/etc/x.jar."},
        {"//etc/x.jar", kCodeBase, "Refusing the applet page's archive piece //etc/x.jar."},
        {"a.jar", "/a/../../", "Refusing the applet page's code base path /a/../../."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.archive + " " + row.codeBase);
        m_alerts.ids.clear();
        Serve(Page(row.archive, row.codeBase, digest.c_str()));
        auto launcher = Launcher();
        EXPECT_FALSE(launcher->LaunchApp());
        EXPECT_EQ(m_alerts.ids, std::vector<int>{710});
        EXPECT_EQ(launcher->launches, 0);
        EXPECT_EQ(Targets(), std::vector<std::string>{kPagePath});
        EXPECT_TRUE(Logged(DSLOG_ERROR, row.log)) << row.log;
        EXPECT_FALSE(fs::exists(support));
        EXPECT_FALSE(fs::exists(m_log.env().home() + "/etc"));
    }
}

// --------------------------------------------------- tables of the steps ----

// Every class-path element is followed by a colon; a leading "/" of a piece
// is dropped; empty pieces are left out.
TEST_F(AppletStepsTest, TheClassPathListsEveryJarFollowedByAColon) {
    auto launcher = Launcher("gw");
    launcher->addNewAppletTag("codebase", "/cb/,+");
    const std::string install = "/home/u/Support/";
    const std::string jars = install + "applets/cb/";
    const std::string head = "-Djava.class.path=" + install + "TarvoSecureJavaLauncher.jar:";
    struct Row {
        const char* archive;
        std::string classPath;
    };
    const std::vector<Row> rows = {
        {"a.jar,b.jar", head + jars + "a.jar:" + jars + "b.jar:"},
        {"/a.jar", head + jars + "a.jar:"},
        {"", head},
        {"a.jar,,b.jar,", head + jars + "a.jar:" + jars + "b.jar:"},
        {"lib/c.jar", head + jars + "lib/c.jar:"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.archive);
        launcher->addNewAppletTag("archive", row.archive);
        EXPECT_TRUE(launcher->ConstructAppletsPaths(install.c_str()));
        EXPECT_EQ(launcher->ClassPath(), row.classPath);
    }
}

// The launcher's own applet parameters: some replace the page's, some only
// fill gaps (a key in upper case counts as present), the session is always
// this launch's, and a code base without the session gets it.
TEST_F(AppletStepsTest, TheLaunchersAppletParametersReplaceOrFillGaps) {
    Serve(Page("a.jar", kCodeBase, Sha256Of(launcherContent).c_str()));
    auto launcher = Launcher();
    DSHash* page = nullptr;
    // The page query gives the launcher its session values and archive.
    ASSERT_EQ(launcher->GetJavaAppLaunchParams(&page), 0);
    const std::string host = hostPort();
    const std::string md5 = tarvo::test::HexDigest("md5", m_pki.leaf().der);
    const std::string dsid = std::string("DSID=") + kDsid;
    const Pairs launcherOwn = {
        {"BrowserType", "firefox"}, {"meridyn-dsid", dsid}, {"meridyn-useragent", kUserAgent}};
    struct Row {
        const char* name;
        Pairs given, expected;  // expected: besides launcherOwn
    };
    const std::vector<Row> rows = {
        {"page gave everything",
         {{"meridyn-useragent", "old agent"},
          {"BrowserType", "old"},
          {"MERIDYN-ARCHIVE", "page.jar"},
          {"MERIDYN-VOSKHOST", "other"},
          {"meridyn-dsid", "DSID=stale"},
          {"meridyn-cert-md5", "given"},
          {"MERIDYN-ORVEL-COOKIE", "c=1"},
          {"codebase", "/cb/,DSID=abc,DSDID=def+/"},
          {"meridyn-code-base", "given base"}},
         {{"MERIDYN-ARCHIVE", "page.jar"},
          {"MERIDYN-ORVEL-COOKIE", "c=1"},
          {"MERIDYN-VOSKHOST", "other"},
          {"codebase", "/cb/,DSID=abc,DSDID=def+/"},
          {"meridyn-cert-md5", "given"},
          {"meridyn-code-base", "given base"}}},
        {"code base with ,+",
         {{"codebase", "/x/,+rest"}},
         {{"CODEBASE", "/x/," + dsid + "+/"},
          {"codebase", "/x/," + dsid + "+/"},
          {"meridyn-archive", "a.jar"},
          {"meridyn-cert-md5", md5},
          {"meridyn-code-base", "https://" + host + "/x/," + dsid + "+/"},
          {"meridyn-orvel-cookie", kTokens},
          {"meridyn-voskhost", host}}},
        {"code base with session kept",
         {{"codebase", "cb/,DSID=abc+/"}, {"meridyn-cert-md5", "given"}},
         {{"codebase", "cb/,DSID=abc+/"},
          {"meridyn-archive", "a.jar"},
          {"meridyn-cert-md5", "given"},
          {"meridyn-code-base", "https://" + host + "/cb/,DSID=abc+/"},
          {"meridyn-orvel-cookie", kTokens},
          {"meridyn-voskhost", host}}},
        {"code base without ,+ loses its path",
         {{"codebase", "/x/"}},
         {{"CODEBASE", dsid + "+/"},
          {"codebase", dsid + "+/"},
          {"meridyn-archive", "a.jar"},
          {"meridyn-cert-md5", md5},
          {"meridyn-code-base", "https://" + host + "/" + dsid + "+/"},
          {"meridyn-orvel-cookie", kTokens},
          {"meridyn-voskhost", host}}},
        {"no code base",
         {},
         {{"meridyn-archive", "a.jar"},
          {"meridyn-cert-md5", md5},
          {"meridyn-orvel-cookie", kTokens},
          {"meridyn-voskhost", host}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ParamTable table(row.given);
        EXPECT_TRUE(launcher->AddAdditionalMeridynAppletParams(table.get()));
        Pairs expected = row.expected;
        expected.insert(expected.end(), launcherOwn.begin(), launcherOwn.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(TableEntries(table.get()), expected);
    }
    EXPECT_TRUE(Logged(DSLOG_ERROR,
                       "AddAdditionalMeridynAppletParams failed to find codebase in parameters."));

    ParamTable lookup({{"lower", "l"}, {"UPPER", "u"}, {"Mixed", "m"}});
    EXPECT_STREQ(launcher->GetCaseHashMapValue(lookup.get(), "lower"), "l");
    EXPECT_STREQ(launcher->GetCaseHashMapValue(lookup.get(), "upper"), "u");
    EXPECT_EQ(launcher->GetCaseHashMapValue(lookup.get(), "mixed"), nullptr);
    EXPECT_EQ(launcher->GetCaseHashMapValue(nullptr, "lower"), nullptr);
}

// The digest check beyond the cases the platform launcher's tests cover: a
// 65-character expectation, and files around the 32 KiB block size.
TEST_F(AppletStepsTest, TheJarDigestCoversWholeFilesOfAnySize) {
    for (const size_t size : {size_t{0}, size_t{32768}, size_t{32769}, size_t{100000}}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            content[i] = static_cast<char>(i * 7 + i / 251);
        }
        const std::string path = dir() + "/file" + std::to_string(size);
        WriteFile(path, content);
        const std::string sum = Sha256Of(content);
        EXPECT_TRUE(VerifyFileSHA256CheckSum(path.c_str(), sum.c_str()));
        EXPECT_FALSE(VerifyFileSHA256CheckSum(path.c_str(), (sum + "0").c_str()));
        // One byte more or less changes the digest.
        WriteFile(path, content + "x");
        EXPECT_FALSE(VerifyFileSHA256CheckSum(path.c_str(), sum.c_str()));
    }
    EXPECT_TRUE(Logged(DSLOG_ERROR, "VerifyFileSHA256CheckSum: Invalid input hash length."));
}

}  // namespace

// --resolve-proxy in a real process: PAC files that must fail safely, the
// system settings (a GSettings key file, no schema, the environment), and
// PAC files served over HTTP and HTTPS.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "tests/net/gateway_fixture.h"
#include "tests/net/proxy_fixture.h"
#include "tests/fixtures/test_pki.h"
#include "tests/proxy/launcher_run.h"
#include "tests/support/child_process.h"
#include "tests/support/test_env.h"

namespace {

using tarvo::test::RunLauncher;

constexpr const char* kOkPac =
    "function FindProxyForURL(url, host) {\n"
    "  if (dnsDomainIs(host, '.example')) return 'PROXY pac-proxy:3128; DIRECT';\n"
    "  return 'DIRECT';\n"
    "}\n";

class ResolveProxyCli : public ::testing::Test {
  protected:
    std::string Write(const std::string& name, const std::string& content) {
        const std::string path = env.dir() + "/" + name;
        tarvo::test::WriteFile(path, content);
        return path;
    }
    // A PAC file of at least size bytes: a script padded with comment lines.
    std::string WriteLarge(const std::string& name, size_t size) {
        const std::string path = env.dir() + "/" + name;
        std::ofstream file(path, std::ios::binary);
        file << kOkPac;
        const std::string line = "// " + std::string(1020, 'x') + "\n";
        for (size_t written = 0; written < size; written += line.size()) {
            file << line;
        }
        return path;
    }
    void WriteKeyFile(const std::string& content) {
        const std::string dir = env.dir() + "/config/glib-2.0/settings";
        std::filesystem::create_directories(dir);
        tarvo::test::WriteFile(dir + "/keyfile", content);
    }
    tarvo::test::ScopedTestEnv env;
};

TEST_F(ResolveProxyCli, BadPacFilesGiveDirectAndAReason) {
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"syntax", "function FindProxyForURL(url, host) { return (; }"},
        {"throw", "function FindProxyForURL(url, host) { throw new Error('bad'); }"},
        {"undefined", "function FindProxyForURL(url, host) { return undefined; }"},
        {"null", "function FindProxyForURL(url, host) { return null; }"},
        {"no function", "var nothing = 1;"},
        {"looping toString",
         "function FindProxyForURL(url, host) { return {toString: function() { for (;;) {} }}; }"},
        {"endless", "function FindProxyForURL(url, host) { while (true) {} }"},
        {"bad UTF-8", "function FindProxyForURL(url, host) { return 'PROXY \xff:1'; }"},
        {"NUL", std::string("function FindProxyForURL(url, host) { return 'DIRECT'; }") + '\0'},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        const std::string path = Write("bad.pac", c.content);
        const auto run =
            RunLauncher(env.dir(), {"--resolve-proxy", "https://gw.example/", "--pac", path}, {});
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.out, "DIRECT\n") << c.name;
        EXPECT_FALSE(run.err.empty()) << c.name;
    }
    const auto large = RunLauncher(
        env.dir(),
        {"--resolve-proxy", "https://gw.example/", "--pac", WriteLarge("large.pac", 50u << 20)},
        {});
    EXPECT_EQ(large.status, 1);
    EXPECT_EQ(large.out, "DIRECT\n");
    EXPECT_NE(large.err.find("10 MiB"), std::string::npos) << large.err;
    const auto missing = RunLauncher(
        env.dir(), {"--resolve-proxy", "https://gw.example/", "--pac", env.dir() + "/none.pac"},
        {});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "DIRECT\n");
}

TEST_F(ResolveProxyCli, AnswersArePrintedAsReturned) {
    const struct {
        const char* body;
        const char* url;
        const char* out;
    } cases[] = {
        {"return 'PROXY p.example:8080; DIRECT';", "https://gw.example/",
         "PROXY p.example:8080; DIRECT\n"},
        // Garbage is printed (escaped) and decides nothing: still exit 0.
        {"return 'garbage\\u0001 \\\\ \\u2028';", "https://gw.example/",
         "garbage\\x01 \\\\ \\u2028\n"},
        {"return 'PROXY p:70000';", "https://gw.example/", "PROXY p:70000\n"},
        // The host reaches the script intact, quotes and all.
        {"return host;", "https://a\"b\\c/", "a\"b\\\\c\n"},
        {"alert('alert-text ' + url); return 'DIRECT';", "https://gw.example/x", "DIRECT\n"},
    };
    for (const auto& c : cases) {
        const std::string path =
            Write("ok.pac", std::string("function FindProxyForURL(url, host) {") + c.body + "}");
        const auto run = RunLauncher(env.dir(), {"--resolve-proxy", c.url, "--pac", path}, {});
        EXPECT_EQ(run.status, 0) << c.body << run.err;
        EXPECT_EQ(run.out, c.out) << c.body;
    }
    const std::string path = Write(
        "alert.pac", "function FindProxyForURL(u, h) { alert('seen ' + u); return 'DIRECT'; }");
    const auto run =
        RunLauncher(env.dir(), {"--resolve-proxy", "https://gw.example/x", "--pac", path}, {});
    EXPECT_NE(run.err.find("seen https://gw.example/x"), std::string::npos) << run.err;
}

TEST_F(ResolveProxyCli, Usage) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--resolve-proxy"},
             {"--resolve-proxy", ""},
             {"--resolve-proxy", "https://a/", "--pac"},
             {"--resolve-proxy", "https://a/", "--other", "x"},
         }) {
        const auto run = RunLauncher(env.dir(), args, {});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("usage"), std::string::npos);
    }
}

TEST_F(ResolveProxyCli, SystemSettings) {
    const std::string noSchemas = env.dir() + "/no-schemas";
    mkdir(noSchemas.c_str(), 0700);
    const std::string pacPath = Write("system.pac", kOkPac);
    const struct {
        const char* name;
        std::string keyFile;
        std::map<std::string, std::string> env;
        const char* url;
        const char* out;
    } cases[] = {
        {"manual https",
         "[system/proxy]\nmode='manual'\n[system/proxy/https]\nhost='s'\nport=443\n",
         {{"https_proxy", "env:1"}},
         "https://gw.example/",
         "PROXY s:443\n"},
        {"manual, http only",
         "[system/proxy]\nmode='manual'\n[system/proxy/http]\nhost='h'\nport=81\n",
         {},
         "https://gw.example/",
         "PROXY h:81\n"},
        {"manual, an exception",
         "[system/proxy]\nmode='manual'\nignore-hosts=['*.example', '10.0.0.0/8']\n"
         "[system/proxy/https]\nhost='s'\nport=443\n",
         {},
         "https://gw.example/",
         "DIRECT\n"},
        {"manual, a network exception",
         "[system/proxy]\nmode='manual'\nignore-hosts=['10.0.0.0/8']\n"
         "[system/proxy/https]\nhost='s'\nport=443\n",
         {},
         "https://10.1.1.1/",
         "DIRECT\n"},
        {"none: the environment",
         "[system/proxy]\nmode='none'\n",
         {{"https_proxy", "http://u:p@env:1"}},
         "https://gw.example/",
         "PROXY env:1\n"},
        {"no schema: the environment",
         "",
         {{"XDG_DATA_DIRS", noSchemas}, {"https_proxy", "env:2"}},
         "https://gw.example/",
         "PROXY env:2\n"},
        {"no schema, no_proxy",
         "",
         {{"XDG_DATA_DIRS", noSchemas}, {"https_proxy", "env:2"}, {"no_proxy", "*.example"}},
         "https://gw.example/",
         "DIRECT\n"},
        {"no schema, nothing",
         "",
         {{"XDG_DATA_DIRS", noSchemas}},
         "https://gw.example/",
         "DIRECT\n"},
        {"auto, a file: PAC",
         "[system/proxy]\nmode='auto'\nautoconfig-url='file://" + pacPath + "'\n",
         {{"https_proxy", "env:1"}},
         "https://gw.example/",
         "PROXY pac-proxy:3128; DIRECT\n"},
        {"auto, no URL",
         "[system/proxy]\nmode='auto'\n",
         {{"https_proxy", "env:1"}, {"auto_proxy", "file://" + pacPath}},
         "https://gw.example/",
         "DIRECT\n"},
        {"environment PAC",
         "",
         {{"XDG_DATA_DIRS", noSchemas}, {"auto_proxy", "file://" + pacPath}},
         "https://gw.example/",
         "PROXY pac-proxy:3128; DIRECT\n"},
    };
    for (const auto& c : cases) {
        WriteKeyFile(c.keyFile);
        const auto run = RunLauncher(env.dir(), {"--resolve-proxy", c.url}, c.env);
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        EXPECT_EQ(run.out, c.out) << c.name;
    }
}

// The test gateway serving plain HTTP.
class PlainGateway {
  public:
    PlainGateway(const std::string& dir, const tarvo::test::TlsCert& cert,
                 const std::string& routes) {
        tarvo::test::WriteFile(dir + "/plain-routes.json", routes);
        m_child = std::make_unique<tarvo::test::ChildWithOutput>(std::vector<std::string>{
            TARVO_TEST_PYTHON3, TARVO_GATEWAY_SCRIPT, "--cert", cert.certPath, "--key",
            cert.keyPath, "--script", dir + "/plain-routes.json", "--record-dir",
            dir + "/plain-records", "--plain"});
        m_port = m_child->ReadPortLine(10000);
    }
    int port() const { return m_port; }

  private:
    std::unique_ptr<tarvo::test::ChildWithOutput> m_child;
    int m_port = 0;
};

TEST_F(ResolveProxyCli, ServedPacFiles) {
    tarvo::test::TlsTestPki pki(env.dir());
    ASSERT_TRUE(pki.ok());
    const std::string routes = tarvo::test::RoutesJson({
        tarvo::test::PageRoute("/ok.pac", kOkPac),
        tarvo::test::RedirectRoute("/moved.pac", "/ok.pac"),
        tarvo::test::PageRoute("/large.pac", "", {}, R"("body_size": 52428800)"),
        tarvo::test::PageRoute("/large-unannounced.pac", "", {},
                               R"("body_size": 52428800, "content_length": false)"),
        tarvo::test::PageRoute("/bad-utf8.pac", "", {}, R"("body_hex": "2f2fff0a")"),
        tarvo::test::PageRoute("/missing.pac", "gone", {}, R"("status": 404)"),
    });
    PlainGateway plain(env.dir(), pki.leaf(), routes);
    ASSERT_GT(plain.port(), 0);
    // HTTPS with a certificate nothing on this machine trusts.
    tarvo::test::GatewayFixture untrusted(env.dir(), pki.leaf().certPath, pki.leaf().keyPath,
                                          routes);
    ASSERT_TRUE(untrusted.ok());
    const std::string base = "http://127.0.0.1:" + std::to_string(plain.port());
    const struct {
        std::string url;
        int status;
        const char* out;
    } cases[] = {
        {base + "/ok.pac", 0, "PROXY pac-proxy:3128; DIRECT\n"},
        {base + "/moved.pac", 0, "PROXY pac-proxy:3128; DIRECT\n"},
        {base + "/large.pac", 1, "DIRECT\n"},
        {base + "/large-unannounced.pac", 1, "DIRECT\n"},
        {base + "/bad-utf8.pac", 1, "DIRECT\n"},
        {base + "/missing.pac", 1, "DIRECT\n"},
        {"http://127.0.0.1:" + std::to_string(tarvo::test::FreeLoopbackPort()) + "/x.pac", 1,
         "DIRECT\n"},
        {"https://127.0.0.1:" + std::to_string(untrusted.port()) + "/ok.pac", 1, "DIRECT\n"},
        {"ftp://127.0.0.1/x.pac", 1, "DIRECT\n"},
    };
    for (const auto& c : cases) {
        WriteKeyFile("[system/proxy]\nmode='auto'\nautoconfig-url='" + c.url + "'\n");
        // A proxy in the environment must not carry the PAC fetch.
        const auto run = RunLauncher(
            env.dir(), {"--resolve-proxy", "https://gw.example/"},
            {{"http_proxy", "http://127.0.0.1:9"}, {"all_proxy", "http://127.0.0.1:9"}});
        EXPECT_EQ(run.status, c.status) << c.url << ": " << run.err;
        EXPECT_EQ(run.out, c.out) << c.url;
        if (c.status != 0) {
            EXPECT_NE(run.err.find("no PAC file from " + c.url + ": "), std::string::npos)
                << c.url << ": " << run.err;
        }
    }
}

}  // namespace

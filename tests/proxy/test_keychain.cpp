// Stored proxy passwords through a real Secret Service (gnome-keyring on a
// private bus): found by protocol, server and port, loaded with the account
// name, and never written to the trace log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/dslog.h"
#include "proxy/dsProxyManager.h"
#include "tests/proxy/keyring_fixture.h"
#include "tests/support/log_sandbox.h"

namespace {

constexpr const char* kPassword = "s3cret-Pa55";

class KeychainTest : public ::testing::Test {
  protected:
    // One log sandbox and one keyring serve the whole suite, the keyring's folders inside the
    // sandbox's; TearDownTestSuite deletes the keyring first.
    static void SetUpTestSuite() {
        s_log = new tarvo::test::LogSandbox();
        s_keyring = new tarvo::test::PrivateKeyring(s_log->env().dir());
        // If the service did not start nothing is stored, and each test then fails in SetUp with a
        // clear message instead of here.
        if (s_keyring->ok()) {
            // The tests rely on exactly these two items: alice with kPassword under htsx on 3128,
            // and bob under htpx on 3129.
            s_keyring->Store("htsx", "127.0.0.1", 3128, "alice", kPassword);
            s_keyring->Store("htpx", "127.0.0.1", 3129, "bob", "other");
        }
    }
    static void TearDownTestSuite() {
        delete s_keyring;
        delete s_log;
    }
    void SetUp() override {
        ASSERT_TRUE(s_keyring->ok()) << "no private Secret Service";
        // Trace level makes the log as verbose as it gets, so TearDown's password search covers
        // every message.
        ASSERT_TRUE(s_log->AttachAtLevel(DSLOG_TRACE));
    }
    void TearDown() override {
        // Clearing the backing store keeps one test's static proxy settings out of the next.
        DSSystemConfiguration::unitTestingBackingStore().clear();
        EXPECT_EQ(s_log->Contents().find(kPassword), std::string::npos) << "password logged";
    }
    // Fills the HTTPS and HTTP entries with the same host and port, so only the stored item's
    // protocol can tell them apart.
    static void StaticHttpsProxy(const std::string& host, long long port) {
        DSSystemConfiguration::unitTestingBackingStore()["State/Network/Global/Proxies"] = {
            {"HTTPSEnable", 1LL}, {"HTTPSProxy", host}, {"HTTPSPort", port},
            {"HTTPEnable", 1LL},  {"HTTPProxy", host},  {"HTTPPort", port}};
    }
    static tarvo::test::LogSandbox* s_log;
    static tarvo::test::PrivateKeyring* s_keyring;
    DSSystemConfiguration* config = DSSystemConfiguration::systemConfiguration();
};
tarvo::test::LogSandbox* KeychainTest::s_log = nullptr;
tarvo::test::PrivateKeyring* KeychainTest::s_keyring = nullptr;

TEST_F(KeychainTest, FoundOnlyForItsProtocolServerAndPort) {
    const struct {
        const char* host;
        int port;
        bool https;
    } cases[] = {
        {"127.0.0.1", 3128, true},
        {"127.0.0.1", 3129, false},  // another port
        {"127.0.0.2", 3128, false},  // another server
        {"", 3128, false},           // no host at all
    };
    for (const auto& c : cases) {
        EXPECT_EQ(config->isHTTPSProxyPasswordRequiredForHost(c.host, c.port), c.https)
            << c.host << ":" << c.port;
    }
    // The HTTP proxy's item is "htpx" on 3129; the same server and port as
    // the HTTPS item is not it.
    StaticHttpsProxy("127.0.0.1", 3128);
    EXPECT_TRUE(config->isHTTPSProxyPasswordRequired());
    EXPECT_FALSE(config->isHTTPProxyPasswordRequired());
    const std::string log = s_log->Contents();
    // The failed lookups and the empty host must each leave these messages in the log.
    EXPECT_NE(log.find("SecItemCopyMatching error -1"), std::string::npos);
    EXPECT_NE(log.find("*** Error: host is NULL"), std::string::npos);
}

TEST_F(KeychainTest, LoadsAccountAndPassword) {
    std::string user = "stale", password = "stale";
    EXPECT_TRUE(config->getHTTPSProxyUserName(&user, &password, "127.0.0.1", 3128, true));
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(password, kPassword);
    // A failed lookup clears both outputs, even though the call before had just filled them with
    // alice and the password.
    EXPECT_FALSE(config->getHTTPSProxyUserName(&user, &password, "127.0.0.1", 3129, true));
    EXPECT_EQ(user, "");
    EXPECT_EQ(password, "");
}

TEST_F(KeychainTest, StaticProxyGetsItsCredentials) {
    StaticHttpsProxy("127.0.0.1", 3128);
    std::string proxy, user, password;
    DSProxyManager::GetProxyManager()->getHttpsProxySettings("https://gw.example/", proxy, user,
                                                             password);
    // The proxy comes back as host:port, with the credentials of the item stored for that pair.
    EXPECT_EQ(proxy, "127.0.0.1:3128");
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(password, kPassword);

    // An exception bypasses the proxy: nothing at all is assigned.
    DSSystemConfiguration::unitTestingBackingStore()["State/Network/Global/Proxies"]
                                                    ["ExceptionsList"] = std::vector<std::string>{
                                                        " *.example ", "10.0.0.0/8"};
    for (const char* url : {"https://gw.example/", "https://10.1.1.1/"}) {
        std::string p = "unset", u = "unset", w = "unset";
        DSProxyManager::GetProxyManager()->getHttpsProxySettings(url, p, u, w);
        EXPECT_EQ(p, "unset") << url;
        EXPECT_EQ(u, "unset") << url;
        EXPECT_EQ(w, "unset") << url;
    }
}

}  // namespace

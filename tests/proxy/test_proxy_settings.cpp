// Where the proxy settings come from: GSettings (mode none, manual, auto)
// against the environment, read through DSSystemConfiguration as the proxy
// manager reads them.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "proxy/DSSystemConfiguration.h"

namespace {

constexpr const char* kEnvNames[] = {"auto_proxy", "https_proxy", "HTTPS_PROXY",
                                     "http_proxy", "no_proxy",    "NO_PROXY"};

void ResetSettings() {
    for (const char* id :
         {"org.gnome.system.proxy", "org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
          "org.gnome.system.proxy.ftp", "org.gnome.system.proxy.socks"}) {
        GSettings* settings = g_settings_new(id);
        GSettingsSchema* schema = nullptr;
        g_object_get(settings, "settings-schema", &schema, nullptr);
        gchar** keys = g_settings_schema_list_keys(schema);
        for (gchar** k = keys; *k != nullptr; ++k) {
            g_settings_reset(settings, *k);
        }
        g_strfreev(keys);
        g_settings_schema_unref(schema);
        g_object_unref(settings);
    }
}

void SetString(const char* id, const char* key, const std::string& value) {
    GSettings* settings = g_settings_new(id);
    g_settings_set_string(settings, key, value.c_str());
    g_object_unref(settings);
}

void SetPort(const char* id, int port) {
    GSettings* settings = g_settings_new(id);
    g_settings_set_int(settings, "port", port);
    g_object_unref(settings);
}

void SetIgnoreHosts(const std::vector<const char*>& hosts) {
    std::vector<const char*> list = hosts;
    list.push_back(nullptr);
    GSettings* settings = g_settings_new("org.gnome.system.proxy");
    g_settings_set_strv(settings, "ignore-hosts", list.data());
    g_object_unref(settings);
}

class ProxySettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetSettings();
        ClearEnvironment();
    }
    void TearDown() override {
        ResetSettings();
        ClearEnvironment();
        DSSystemConfiguration::setUnitTesting(false);
        DSSystemConfiguration::unitTestingBackingStore().clear();
    }
    static void ClearEnvironment() {
        for (const char* name : kEnvNames) {
            unsetenv(name);
        }
    }
    DSSystemConfiguration* config = DSSystemConfiguration::systemConfiguration();
};

std::string Joined(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& item : list) {
        out += out.empty() ? item : "," + item;
    }
    return out;
}

struct Row {
    const char* name;
    // GSettings: mode ("" leaves the default, none), hosts and ports.
    const char* mode;
    const char* httpHost;
    int httpPort;
    const char* httpsHost;
    int httpsPort;
    const char* autoUrl;
    std::map<std::string, std::string> env;
    // What the configuration reads.
    bool pac;
    const char* pacUrl;
    bool https;
    const char* httpsProxyHost;
    int httpsProxyPort;
    const char* staticString;
};

const std::map<std::string, std::string> kSomeEnvironment = {
    {"https_proxy", "http://user:secret@envproxy:3128/"},
    {"no_proxy", "a.local,10.0.0.0/8"},
};

TEST_F(ProxySettingsTest, ModeAgainstEnvironment) {
    const Row rows[] = {
        {"none, environment", "none", "", 0, "", 0, "", kSomeEnvironment, false, "", true,
         "envproxy", 3128, "https=envproxy:3128"},
        {"none, nothing", "none", "", 0, "", 0, "", {}, false, "", false, "", 0, ""},
        {"manual, http only: https is the http proxy", "manual", "h", 8080, "", 0, "",
         kSomeEnvironment, false, "", true, "h", 8080, "http=h:8080;https=h:8080"},
        {"manual, https of its own",
         "manual",
         "h",
         80,
         "s",
         443,
         "",
         {},
         false,
         "",
         true,
         "s",
         443,
         "http=h:80;https=s:443"},
        {"manual, no host", "manual", "", 0, "", 0, "", kSomeEnvironment, false, "", false, "", 0,
         ""},
        {"auto with a URL wins over the environment", "auto", "h", 80, "", 0,
         "http://pac.example/p.pac", kSomeEnvironment, true, "http://pac.example/p.pac", false, "",
         0, ""},
        {"auto without a URL: no proxy, environment not read",
         "auto",
         "",
         0,
         "",
         0,
         "",
         {{"auto_proxy", "file:///x.pac"}, {"https_proxy", "e:1"}},
         false,
         "",
         false,
         "",
         0,
         ""},
        {"environment: upper-case name, IPv6",
         "none",
         "",
         0,
         "",
         0,
         "",
         {{"HTTPS_PROXY", "[::1]:8443"}},
         false,
         "",
         true,
         "::1",
         8443,
         "https=[::1]:8443"},
        {"environment: lower case first",
         "none",
         "",
         0,
         "",
         0,
         "",
         {{"https_proxy", "lower:1"}, {"HTTPS_PROXY", "upper:2"}},
         false,
         "",
         true,
         "lower",
         1,
         "https=lower:1"},
        {"environment: no port is 1080",
         "none",
         "",
         0,
         "",
         0,
         "",
         {{"https_proxy", "bare"}},
         false,
         "",
         true,
         "bare",
         1080,
         "https=bare:1080"},
        {"environment: other schemes are skipped",
         "none",
         "",
         0,
         "",
         0,
         "",
         {{"https_proxy", "socks5://s:1080"}, {"http_proxy", "plain:81"}},
         false,
         "",
         false,
         "",
         0,
         "http=plain:81"},
        {"environment: a PAC URL",
         "none",
         "",
         0,
         "",
         0,
         "",
         {{"auto_proxy", "http://pac.example/e.pac"}, {"https_proxy", "e:1"}},
         true,
         "http://pac.example/e.pac",
         true,
         "e",
         1,
         "https=e:1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ResetSettings();
        ClearEnvironment();
        SetString("org.gnome.system.proxy", "mode", row.mode);
        SetString("org.gnome.system.proxy.http", "host", row.httpHost);
        SetPort("org.gnome.system.proxy.http", row.httpPort);
        SetString("org.gnome.system.proxy.https", "host", row.httpsHost);
        SetPort("org.gnome.system.proxy.https", row.httpsPort);
        SetString("org.gnome.system.proxy", "autoconfig-url", row.autoUrl);
        for (const auto& [name, value] : row.env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        EXPECT_EQ(config->isProxyAutoConfigEnabled(), row.pac);
        EXPECT_EQ(config->proxyAutoConfigURL(), row.pacUrl);
        EXPECT_EQ(config->isHTTPSProxyEnabled(), row.https);
        EXPECT_EQ(config->HTTPSProxyHostName(), row.httpsProxyHost);
        EXPECT_EQ(config->HTTPSProxyPort(), row.httpsProxyPort);
        EXPECT_EQ(config->staticProxiesString(), row.staticString);
    }
}

TEST_F(ProxySettingsTest, ExceptionsFromEitherSource) {
    setenv("no_proxy", "a.local,,10.0.0.0/8", 1);
    EXPECT_EQ(Joined(config->proxyExceptions()), "a.local,,10.0.0.0/8");
    SetString("org.gnome.system.proxy", "mode", "manual");
    SetIgnoreHosts({"localhost", "*.corp"});
    EXPECT_EQ(Joined(config->proxyExceptions()), "localhost,*.corp");
}

TEST_F(ProxySettingsTest, StaticProxiesString) {
    auto& store = DSSystemConfiguration::unitTestingBackingStore();
    const struct {
        SCDictionary proxies;
        const char* expected;
    } cases[] = {
        // Enabled with a host but port 0: no entry.
        {{{"HTTPSEnable", 1LL}, {"HTTPSProxy", std::string("p")}, {"HTTPSPort", 0LL}}, ""},
        {{{"HTTPSEnable", 1LL}, {"HTTPSProxy", std::string("fe80::1")}, {"HTTPSPort", 8443LL}},
         "https=[fe80::1]:8443"},
        {{{"HTTPSEnable", 0LL}, {"HTTPSProxy", std::string("p")}, {"HTTPSPort", 1LL}}, ""},
        {{{"HTTPSEnable", 1LL}, {"HTTPSProxy", std::string("p")}, {"HTTPSPort", 70000LL}}, ""},
        {{{"RTSPEnable", 1LL},
          {"RTSPProxy", std::string("r")},
          {"RTSPPort", 554LL},
          {"HTTPSEnable", 1LL},
          {"HTTPSProxy", std::string("s")},
          {"HTTPSPort", 443LL},
          {"HTTPEnable", 1LL},
          {"HTTPProxy", std::string("h")},
          {"HTTPPort", 80LL},
          {"GopherEnable", 1LL},
          {"GopherProxy", std::string("g")},
          {"GopherPort", 70LL},
          {"FTPEnable", 1LL},
          {"FTPProxy", std::string("f")},
          {"FTPPort", 21LL}},
         "ftp=f:21;gopher=g:70;http=h:80;https=s:443;rtsp=r:554"},
    };
    for (const auto& c : cases) {
        store["State/Network/Global/Proxies"] = c.proxies;
        EXPECT_EQ(config->staticProxiesString(), c.expected);
    }
    store["State/Network/Global/Proxies"] = cases[0].proxies;
    EXPECT_TRUE(config->isHTTPSProxyEnabled());
    EXPECT_EQ(config->HTTPSProxyPort(), 0);
}

TEST_F(ProxySettingsTest, UnitTestingKeepsTheFirstValueRead) {
    DSSystemConfiguration::setUnitTesting(true);
    SetString("org.gnome.system.proxy", "mode", "manual");
    SetString("org.gnome.system.proxy.https", "host", "first");
    SetPort("org.gnome.system.proxy.https", 1);
    EXPECT_EQ(config->HTTPSProxyHostName(), "first");
    SetString("org.gnome.system.proxy.https", "host", "second");
    EXPECT_EQ(config->HTTPSProxyHostName(), "first");
    DSSystemConfiguration::setUnitTesting(false);
    DSSystemConfiguration::unitTestingBackingStore().clear();
    EXPECT_EQ(config->HTTPSProxyHostName(), "second");
}

TEST_F(ProxySettingsTest, ChangesAreNotified) {
    // The watch lasts as long as the process, so what it fills must too.
    static std::vector<std::string> keys;
    static std::vector<std::string> names;
    ASSERT_TRUE(config->observeNotificationsMatchingRegularExpression(
        "Proxies$", [](const std::string& name, const SCDictionary& info) {
            names.push_back(name);
            const auto it = info.find(kDSSCProxiedKey);
            keys.push_back(it == info.end() ? "" : std::get<std::string>(it->second));
        }));
    EXPECT_FALSE(config->observeNotificationsMatchingRegularExpression("(", nullptr));
    SetString("org.gnome.system.proxy", "mode", "manual");
    for (int i = 0; i < 100 && keys.empty(); ++i) {
        g_main_context_iteration(nullptr, FALSE);
    }
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front(), "State/Network/Global/Proxies");
    EXPECT_EQ(names.front(), kDSSystemConfigurationDidChangeNotification);
}

TEST(NetworkState, InterfacesAndResolver) {
    DSSystemConfiguration* config = DSSystemConfiguration::systemConfiguration();
    // The loopback interface exists on every machine the tests run on.
    const auto loopback = config->addressesForInterfaceName("lo");
    ASSERT_FALSE(loopback.empty());
    EXPECT_EQ(loopback.front(), "127.0.0.1");
    EXPECT_TRUE(config->addressesForInterfaceName("no-such-if0").empty());
    EXPECT_FALSE(config->objectForKey("State/Network/Nothing").has_value());
    EXPECT_STREQ(DSSystemConfiguration::getSupplementalDomainsKey(), "SupplementalMatchDomains");
    EXPECT_EQ(DSSystemConfiguration::getProtocolTypeString(kDSProtocolHTTPSProxy), "htsx");
    EXPECT_EQ(DSSystemConfiguration::getProtocolTypeString(kDSProtocolHTTPProxy), "htpx");
    EXPECT_EQ(DSSystemConfiguration::getProtocolTypeString(0), "");
}

}  // namespace

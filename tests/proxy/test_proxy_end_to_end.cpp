// The whole road with real parts: desktop settings in GSettings, a PAC file
// served by the test gateway, credentials in a private gnome-keyring, and
// tinyproxy with Basic authentication carrying the gateway client's query
// and a download.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "net/dsclient.h"
#include "platform/url_download.h"
#include "proxy/download_proxy.h"
#include "proxy/dsProxyManager.h"
#include "tests/net/gateway_test.h"
#include "tests/net/proxy_fixture.h"
#include "tests/proxy/keyring_fixture.h"

namespace {

using tarvo::test::PageRoute;
using tarvo::test::RoutesJson;

constexpr const char* kPassword = "s3cret";

void SetProxySettings(const char* mode, const std::string& pacUrl, const std::string& httpsHost,
                      int httpsPort) {
    GSettings* proxy = g_settings_new("org.gnome.system.proxy");
    g_settings_set_string(proxy, "mode", mode);
    g_settings_set_string(proxy, "autoconfig-url", pacUrl.c_str());
    // The schema's default exceptions name localhost, where the test
    // gateway is.
    const char* none[] = {nullptr};
    g_settings_set_strv(proxy, "ignore-hosts", none);
    g_object_unref(proxy);
    GSettings* https = g_settings_new("org.gnome.system.proxy.https");
    g_settings_set_string(https, "host", httpsHost.c_str());
    g_settings_set_int(https, "port", httpsPort);
    g_object_unref(https);
}

class ProxyEndToEnd : public tarvo::test::GatewayTlsTest {
  protected:
    void SetUp() override {
        GatewayTlsTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        m_keyring = std::make_unique<tarvo::test::PrivateKeyring>(dir());
        ASSERT_TRUE(m_keyring->ok());
    }
    void TearDown() override {
        SetProxySettings("none", "", "", 0);
        tarvo::urldownload::SetProxyResolver(nullptr);
        EXPECT_EQ(m_log.Contents().find(kPassword), std::string::npos) << "password logged";
        m_keyring.reset();
        GatewayTlsTest::TearDown();
    }
    std::string GatewayUrl() const {
        return "https://localhost:" + std::to_string(m_gateway->port());
    }
    std::unique_ptr<tarvo::test::PrivateKeyring> m_keyring;
};

TEST_F(ProxyEndToEnd, ServedPacPicksTinyproxyAndTheKeyringAuthenticates) {
    // The gateway serves the PAC as well as the page; the PAC sends the
    // gateway's host to tinyproxy, whose port is only known once it runs.
    const std::string pacPath = dir() + "/proxy.pac";
    StartGateway(RoutesJson({
        PageRoute("/p", tarvo::test::LaunchParamsPage({{"a", "1"}})),
        PageRoute("/proxy.pac", "", {}, "\"body_file\": " + tarvo::test::JsonText(pacPath)),
    }));
    tarvo::test::TinyProxy tiny({dir(), {m_gateway->port()}, "alice", kPassword});
    ASSERT_TRUE(tiny.ok());
    const std::string proxyAddress = "127.0.0.1:" + std::to_string(tiny.port());
    tarvo::test::WriteFile(pacPath,
                           "function FindProxyForURL(url, host) {\n"
                           "  if (host == 'localhost') return 'PROXY " +
                               proxyAddress +
                               "; DIRECT';\n"
                               "  return 'DIRECT';\n}\n");
    ASSERT_TRUE(m_keyring->Store("htsx", "127.0.0.1", tiny.port(), "alice", kPassword));
    // A static proxy too: the PAC script decides, the static one is ignored.
    SetProxySettings("auto", GatewayUrl() + "/proxy.pac", "127.0.0.1", 9);

    std::string proxy, user, password;
    DSProxyManager::GetProxyManager()->getHttpsProxySettings(GatewayUrl(), proxy, user, password);
    EXPECT_EQ(proxy, proxyAddress);
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(password, kPassword);
    const std::string log = m_log.Contents();
    EXPECT_NE(log.find("Resolving PAC file from " + GatewayUrl() + "/proxy.pac"),
              std::string::npos);
    EXPECT_NE(log.find("Evaluating PAC script result:PROXY " + proxyAddress + "\r\n"),
              std::string::npos);

    DSClient client;
    client.setUrl(GatewayUrl().c_str());
    client.setCookies("DSID=0123456789abcdef0123456789abcdef");
    client.setCertVerifyMethod(1, DSStr());
    client.setCertHash("");
    const size_t colon = proxy.rfind(':');
    client.setProxy(proxy.substr(0, colon).c_str(), std::stoi(proxy.substr(colon + 1)),
                    user.c_str(), password.c_str());
    DSHash* params = nullptr;
    const std::string host = "localhost:" + std::to_string(m_gateway->port());
    ASSERT_EQ(client.queryAppLaunchParams(DSStr("app1"), DSStr("/p"), DSStr(host.c_str()), &params),
              0);
    EXPECT_STREQ(client.paramValue("a"), "1");
    EXPECT_NE(m_log.Contents().find("using supplied proxy settings (" + proxyAddress + ")"),
              std::string::npos);
}

TEST_F(ProxyEndToEnd, DownloadsGoThroughTheProxyOfTheDesktopSettings) {
    StartGateway(R"({"routes": [{"path": "/fera-cached/sc/setup.bin", "body_size": 300000}]})");
    tarvo::test::TinyProxy tiny({dir(), {m_gateway->port()}, "alice", kPassword});
    ASSERT_TRUE(tiny.ok());
    SetProxySettings("manual", "", "127.0.0.1", tiny.port());
    DSUseSystemProxyForDownloads();

    tarvo::urldownload::Request request;
    request.url = GatewayUrl() + "/fera-cached/sc/setup.bin";
    // Without a stored password tinyproxy refuses: the download did go to it.
    {
        const int fd = memfd_create("download", MFD_CLOEXEC);
        const auto result = tarvo::urldownload::DownloadToFd(request, fd);
        close(fd);
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.bytes, 0u);
    }
    ASSERT_TRUE(m_keyring->Store("htsx", "127.0.0.1", tiny.port(), "alice", kPassword));
    {
        const int fd = memfd_create("download", MFD_CLOEXEC);
        const auto result = tarvo::urldownload::DownloadToFd(request, fd);
        close(fd);
        EXPECT_TRUE(result.ok()) << tarvo::urldownload::OutcomeName(result.outcome) << " "
                                 << result.detail;
        EXPECT_EQ(result.bytes, 300000u);
    }
    EXPECT_NE(m_log.Contents().find("Through the proxy 127.0.0.1:" + std::to_string(tiny.port())),
              std::string::npos);
    // An exception in the settings means the server directly.
    GSettings* proxySettings = g_settings_new("org.gnome.system.proxy");
    const char* ignore[] = {"localhost", nullptr};
    g_settings_set_strv(proxySettings, "ignore-hosts", ignore);
    g_object_unref(proxySettings);
    {
        const int fd = memfd_create("download", MFD_CLOEXEC);
        const auto result = tarvo::urldownload::DownloadToFd(request, fd);
        close(fd);
        EXPECT_TRUE(result.ok());
    }
}

}  // namespace

// A signed launcher installer downloaded, verified and run while the desktop's
// only proxy setting (GSettings, manual) names tinyproxy with Basic
// authentication and the password sits in a private gnome-keyring: the
// download takes that proxy with those credentials.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/url_download.h"
#include "proxy/download_proxy.h"
#include "setup/installerDownload.h"
#include "tests/fixtures/test_pki.h"
#include "tests/net/proxy_fixture.h"
#include "tests/proxy/keyring_fixture.h"
#include "tests/setup/download_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "TarvoLauncherInstaller.osx";
constexpr const char* kPassword = "pr0xy-secret";

// Sets the desktop proxy through GSettings: a non-zero port selects manual mode with that HTTPS
// host and port, and port 0 selects none, which TearDown uses to reset.
void ManualHttpsProxy(const std::string& host, int port) {
    GSettings* proxy = g_settings_new("org.gnome.system.proxy");
    g_settings_set_string(proxy, "mode", port != 0 ? "manual" : "none");
    // The schema's default exceptions name localhost, where the gateway is.
    const char* none[] = {nullptr};
    g_settings_set_strv(proxy, "ignore-hosts", none);
    g_object_unref(proxy);
    GSettings* https = g_settings_new("org.gnome.system.proxy.https");
    g_settings_set_string(https, "host", host.c_str());
    g_settings_set_int(https, "port", port);
    g_object_unref(https);
}

class InstallerViaProxy : public tarvo::test::DownloadTestBase {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tarvo::test::SharedTestPki().ok()) << tarvo::test::SharedTestPki().error();
        DownloadTestBase::SetUp();
        // An ASSERT failing inside the base SetUp ends only that function, so the fatal failure is
        // checked here before anything else is set up.
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(tarvo::test::SharedTestPki().WriteDeployment());
        setenv("TARVO_TEST_VERIFY_PAUSE_MS", "10", 1);
        // Passed to the installer fixture through the environment; the test takes this file's
        // existence as proof that the installer ran.
        record = dir() + "/installer-ran";
        setenv("TARVO_INSTALLER_FIXTURE_RECORD", record.c_str(), 1);
        setenv("TARVO_INSTALLER_FIXTURE_PAYLOAD", (dir() + "/payload").c_str(), 1);
        tarvo::test::WriteFile(dir() + "/payload", "setup client library");
        // Created last: from here on it points this process's session bus at its private daemon.
        m_keyring = std::make_unique<tarvo::test::PrivateKeyring>(dir());
        ASSERT_TRUE(m_keyring->ok());
    }
    void TearDown() override {
        // Proxy mode goes back to none and the resolver is cleared while the keyring is still up;
        // the keyring is destroyed before the base TearDown.
        ManualHttpsProxy("", 0);
        tarvo::urldownload::SetProxyResolver(nullptr);
        unsetenv("TARVO_TEST_VERIFY_PAUSE_MS");
        unsetenv("TARVO_INSTALLER_FIXTURE_RECORD");
        unsetenv("TARVO_INSTALLER_FIXTURE_PAYLOAD");
        // kPassword is the credential tinyproxy and the keyring share, so finding it in the log
        // means it was written there.
        EXPECT_EQ(Log().find(kPassword), std::string::npos) << "password logged";
        m_keyring.reset();
        DownloadTestBase::TearDown();
    }
    std::string record;
    std::unique_ptr<tarvo::test::PrivateKeyring> m_keyring;
};

TEST_F(InstallerViaProxy, SignedInstallerComesThroughTheDesktopsProxy) {
    fs::create_directories(dir() + "/served");
    const std::string installer = dir() + "/served/" + kName;
    fs::copy_file(INSTALLER_FIXTURE, installer);
    ASSERT_TRUE(tarvo::test::TestPki::Sign(installer, tarvo::test::SharedTestPki().developerId()));
    StartGateway(tarvo::test::Routes(
        {tarvo::test::FileRoute(std::string("/fera-cached/orvel/") + kName, installer)}));
    tarvo::test::TinyProxy tiny({dir(), {m_gateway->port()}, "carol", kPassword});
    ASSERT_TRUE(tiny.ok());
    ManualHttpsProxy("127.0.0.1", tiny.port());
    DSUseSystemProxyForDownloads();

    // No password stored yet: tinyproxy refuses, so nothing is run.
    EXPECT_EQ(DownloadInstallerFn(hostPort().c_str(), "DSID=x", "Firefox", "", kName), 0);
    EXPECT_FALSE(fs::exists(record));

    // The item's protocol, server and port match the GSettings proxy exactly, the three values a
    // stored password is looked up by.
    ASSERT_TRUE(m_keyring->Store("htsx", "127.0.0.1", tiny.port(), "carol", kPassword));
    EXPECT_EQ(DownloadInstallerFn(hostPort().c_str(), "DSID=x", "Firefox", "", kName), 1);
    EXPECT_TRUE(fs::exists(record));
    // This log line is the evidence that the download went through tinyproxy rather than straight
    // to the gateway.
    EXPECT_NE(Log().find("Through the proxy 127.0.0.1:" + std::to_string(tiny.port())),
              std::string::npos);
}

}  // namespace

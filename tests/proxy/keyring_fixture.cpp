/*
 * Starts a throwaway Secret Service in a fixed order. It writes a bus configuration that listens
 * in a runtime folder under dir, starts dbus-daemon with it and reads the address the daemon
 * prints. It then points this process's session-bus and runtime variables there and starts
 * gnome-keyring-daemon with only its secrets component. The constructor keeps storing a probe
 * password until one store succeeds, and m_ok, which ok() reports, records only that. The
 * destructor stops the keyring before the bus.
 */
#include "tests/proxy/keyring_fixture.h"

#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/support/test_env.h"

namespace tarvo::test {

namespace {

// Only this bus and nothing started on demand: the real desktop's services
// must never be activated by a test.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

PrivateKeyring::PrivateKeyring(const std::string& dir) {
    const std::string runtime = dir + "/runtime";
    mkdir(runtime.c_str(), 0700);
    std::string config = kBusConfig;
    // Five is the length of the @DIR@ marker; with unix:dir= the daemon creates its socket inside
    // the runtime folder.
    config.replace(config.find("@DIR@"), 5, runtime);
    WriteFile(dir + "/bus.conf", config);
    m_bus = std::make_unique<ChildWithOutput>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + dir + "/bus.conf",
                                 "--nofork", "--print-address=1"});
    const std::string address = m_bus->ReadLine(10000);
    // No address means the bus did not come up in time: the keyring is not started, the
    // environment is left as it was and m_ok stays false.
    if (address.empty()) {
        return;
    }
    // Set before the keyring daemon is launched and before the first Store, so the probe looks for
    // the service on the private bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    m_keyring = std::make_unique<ChildWithOutput>(std::vector<std::string>{
        "/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets"});
    // The daemon takes its name on the bus a moment after it starts.
    for (int attempt = 0; attempt < 100 && !m_ok; ++attempt) {
        // The probe item uses protocol none and server probe.invalid, apart from the items tests
        // store; at most 100 tries 100 ms apart, about ten seconds in all.
        m_ok = Store("none", "probe.invalid", 1, "probe", "probe");
        if (!m_ok) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

PrivateKeyring::~PrivateKeyring() {
    if (m_keyring) {
        m_keyring->Stop();
    }
    if (m_bus) {
        m_bus->Stop();
    }
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

bool PrivateKeyring::Store(const std::string& protocol, const std::string& server, int port,
                           const std::string& user, const std::string& password) {
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(
        SECRET_SCHEMA_COMPAT_NETWORK, SECRET_COLLECTION_SESSION, "tarvo test proxy",
        password.c_str(), nullptr, &error, "protocol", protocol.c_str(), "server", server.c_str(),
        "port", port, "user", user.c_str(), nullptr);
    // The error's detail is dropped; callers see only the boolean.
    if (error != nullptr) {
        g_error_free(error);
    }
    return stored != FALSE;
}

}  // namespace tarvo::test

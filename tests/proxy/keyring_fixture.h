// A private Secret Service for one test suite: a session bus of its own
// (dbus-daemon with a configuration that activates nothing) and
// gnome-keyring-daemon serving secrets on it, HOME and the runtime folder in
// scratch. This process talks to that bus only; both daemons are stopped by
// pid when the object goes.
#pragma once

#include <memory>
#include <string>

#include "tests/support/child_process.h"

namespace tarvo::test {

class PrivateKeyring {
  public:
    explicit PrivateKeyring(const std::string& dir);
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    bool ok() const { return m_ok; }
    // Stores a network password in the session collection.
    bool Store(const std::string& protocol, const std::string& server, int port,
               const std::string& user, const std::string& password);

  private:
    std::unique_ptr<ChildWithOutput> m_bus;
    std::unique_ptr<ChildWithOutput> m_keyring;
    bool m_ok = false;
};

}  // namespace tarvo::test

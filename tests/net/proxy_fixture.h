// CONNECT proxies for the proxy tunnel's tests, each a real process on a free
// port of 127.0.0.1 for the lifetime of one object:
//
//   TinyProxy     Debian's tinyproxy in the foreground, with a generated
//                 configuration in a scratch folder; optionally BasicAuth.
//   FixtureProxy  tests/fixtures/proxies/ntlm_proxy.py: NTLM version 1, a
//                 fixed status, a silent peer, name mapping and a record of
//                 every request head it received.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarvo::test {

struct TinyProxyOptions {
    std::string dir;                // scratch folder for the configuration
    std::vector<int> connectPorts;  // the only ports CONNECT may reach
    std::string basicUser;          // BasicAuth when set
    std::string basicPassword;
};

class TinyProxy {
  public:
    explicit TinyProxy(const TinyProxyOptions& options);
    ~TinyProxy();
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    bool ok() const { return m_port > 0; }
    int port() const { return m_port; }

  private:
    pid_t m_pid = -1;
    int m_port = 0;
};

struct FixtureProxyOptions {
    std::string auth = "none";   // "none", "ntlm" or "status"
    int status = 403;            // for "status"
    std::string offer = "NTLM";  // Proxy-Authenticate schemes of the first 407, comma-separated
    std::string user, password;
    bool haveDomain = false;  // expect this domain; otherwise the proxy's own target name
    std::string domain;
    std::vector<std::string> map;  // "NAME=ADDRESS"
    std::string record;            // file receiving every request head
    bool closeAfter407 = false;    // "Proxy-Connection: close" and close after a plain 407
    bool silent = false;           // accept connections, never answer
};

class FixtureProxy {
  public:
    explicit FixtureProxy(const FixtureProxyOptions& options);
    ~FixtureProxy();
    FixtureProxy(const FixtureProxy&) = delete;
    FixtureProxy& operator=(const FixtureProxy&) = delete;

    bool ok() const { return m_port > 0; }
    int port() const { return m_port; }

  private:
    pid_t m_pid = -1;
    int m_port = 0;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreeLoopbackPort();

}  // namespace tarvo::test

// The fixture TLS server (tests/fixtures/tls_server.py) in a process of its
// own, on a free port of 127.0.0.1, for the lifetime of one object.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "tests/support/child_process.h"

namespace tarvo::test {

struct TlsServerOptions {
    std::string certPath;
    std::string keyPath;
    std::string mode = "echo";    // "echo", "send-close" or "peer-cert"
    int count = 0;                // bytes to send in "send-close"
    std::string tls = "default";  // "default", "1.1", "1.2" or "1.3"
    std::string clientCa;         // asks for an optional client certificate when set
};

class TlsTestServer {
  public:
    explicit TlsTestServer(const TlsServerOptions& options);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    bool ok() const { return m_port > 0; }
    int port() const { return m_port; }

    // The server's next line of output ("CLOSED", "HANDSHAKE-FAILED ..."),
    // waiting at most timeoutMs; empty when none came.
    std::string ReadLine(int timeoutMs = 10000);

  private:
    std::unique_ptr<ChildWithOutput> m_child;
    int m_port = 0;
};

// A loopback TCP listener that accepts connections (the kernel completes them)
// and never says a word: for handshake and response time-outs.
class SilentListener {
  public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return m_port; }

  private:
    int m_fd = -1;
    int m_port = 0;
};

// A TCP connection to 127.0.0.1:port; -1 on failure.
int ConnectLoopback(int port, bool nonBlocking);

}  // namespace tarvo::test

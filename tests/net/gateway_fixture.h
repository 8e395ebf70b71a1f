// The test gateway (tests/fixtures/gateway/gateway.py) in a process of its
// own: an HTTPS server on a free port of 127.0.0.1 that answers from a route
// table (JSON, see the script's header for the members) and records every
// request it receives.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"

namespace tarvo::test {

struct RecordedRequest {
    std::string head;         // request line and headers exactly as received, blank line included
    std::string body;         // read by the request's Content-Length
    std::string requestLine;  // without its line end
    int connection = 0;       // which connection carried it, counting from 1
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order

    // First value of the header (name matched ignoring case), or empty.
    std::string Header(const std::string& name) const;
};

class GatewayFixture {
  public:
    // Starts the gateway with the route table routesJson ({"routes": [...]}),
    // keeping its script and records under dir (which must exist) and
    // presenting certPath/keyPath. Waits until it listens; ok() tells.
    GatewayFixture(const std::string& dir, const std::string& certPath, const std::string& keyPath,
                   const std::string& routesJson);
    ~GatewayFixture();
    GatewayFixture(const GatewayFixture&) = delete;
    GatewayFixture& operator=(const GatewayFixture&) = delete;

    bool ok() const { return m_port > 0; }
    int port() const { return m_port; }

    // The requests recorded so far, in arrival order.
    std::vector<RecordedRequest> Requests() const;
    // Waits up to timeoutMs until at least count requests are recorded.
    bool WaitForRequests(size_t count, int timeoutMs) const;

    // Ends the gateway process (also done by the destructor).
    void Stop();

  private:
    std::string m_recordDir;
    std::unique_ptr<ChildWithOutput> m_child;
    int m_port = 0;
};

}  // namespace tarvo::test

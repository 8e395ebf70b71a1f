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
    // The Cookie header split at ";" into name/value pairs (leading spaces
    // dropped, split at the first "="; a part without "=" has an empty value),
    // in the order sent. Attributes a client appends show up as parts too.
    std::vector<std::pair<std::string, std::string>> Cookies() const;
    // Value of the first cookie part called name; found tells whether there was one.
    std::string Cookie(const std::string& name, bool* found = nullptr) const;
};

// ---------------------------------------------------------------------------
// Route and page builders for the gateway client's tests. They produce route
// JSON (the members of the script's header) and page bodies, e.g.:
//
//   using namespace tarvo::test;
//   std::string routes = RoutesJson({
//       RedirectRoute("/start", "/launch", {"DSID=abc; path=/"}),
//       PageRoute("/launch", LaunchParamsPage({{"host_name", "gw"}, {"locale", "de"}})),
//       PageRoute("/applet", AppletPage(true, R"(code="Main.class" codebase="/cb,+")",
//                                        {{"p1", "v1"}})),
//   });
//   GatewayFixture gateway(dir, cert, key, routes);
//   ... run the client ...
//   gateway.Requests()[0].Cookie("DSID");
// ---------------------------------------------------------------------------

struct PageParam {
    std::string name;
    std::string value;
};

// How a launch-parameter page spells its elements: `<PARAM NAME="n"` or
// `<param name="n"`, and `value="v"` or `VALUE="v"`. With alternate set, every
// second parameter uses the other spelling of both.
struct LaunchPageStyle {
    bool upperName = true;
    bool upperValue = false;
    bool alternate = false;
};

// A JSON string literal (quotes included) of text.
std::string JsonText(const std::string& text);
// One route answering path with 200 and body, setting the given cookies.
// extraMembers, when given, is further JSON members (`"keep_alive": true`).
std::string PageRoute(const std::string& path, const std::string& body,
                      const std::vector<std::string>& setCookies = {},
                      const std::string& extraMembers = "");
// One route answering path with 302 and Location: location.
std::string RedirectRoute(const std::string& path, const std::string& location,
                          const std::vector<std::string>& setCookies = {});
// {"routes": [...]} of the given route objects.
std::string RoutesJson(const std::vector<std::string>& routes);
// An HTML page with one object element holding the parameters in order. Values
// are written verbatim (a Windows path's doubled backslashes stay doubled).
std::string LaunchParamsPage(const std::vector<PageParam>& params, LaunchPageStyle style = {});
// An applet page. scriptWritten: the tag comes from document.write calls
// ("'<' + 'applet ...") as gateways write it; otherwise a plain <applet> tag.
// attributes is the tag's attribute text verbatim (`code="A.class" width=1`);
// each parameter is written `<param name="n" value="v">`.
std::string AppletPage(bool scriptWritten, const std::string& attributes,
                       const std::vector<PageParam>& params);

class GatewayFixture {
  public:
    // Starts the gateway with the route table routesJson ({"routes": [...]}),
    // keeping its script and records under dir (which must exist) and
    // presenting certPath/keyPath. Waits until it listens; ok() tells.
    GatewayFixture(const std::string& dir, const std::string& certPath, const std::string& keyPath,
                   const std::string& routesJson);
    // The same with further options for the script ("--bind", "::1",
    // "--plain").
    GatewayFixture(const std::string& dir, const std::string& certPath, const std::string& keyPath,
                   const std::string& routesJson, const std::vector<std::string>& options);
    ~GatewayFixture();
    GatewayFixture(const GatewayFixture&) = delete;
    GatewayFixture& operator=(const GatewayFixture&) = delete;

    bool ok() const { return m_port > 0; }
    int port() const { return m_port; }

    // The requests recorded so far, in arrival order.
    std::vector<RecordedRequest> Requests() const;
    // The request targets (paths with their queries) so far, in arrival order.
    std::vector<std::string> Targets() const;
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

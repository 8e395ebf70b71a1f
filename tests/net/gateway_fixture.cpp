/*
 * Runs the Python test gateway as a child process and reads back what it recorded. The constructor
 * writes the route table to gateway-routes.json, clears the records folder and starts the script.
 * It then takes the port from the first line the script prints; a port of 0 or less makes ok()
 * false. The script stores each request as numbered req-NNNN.head, .body and .conn files, which
 * Requests parses into RecordedRequest values and from which Targets takes the paths. The free
 * functions build the route JSON and HTML page bodies that the tests pass in as routesJson.
 */
#include "tests/net/gateway_fixture.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/support/test_env.h"

namespace tarvo::test {

namespace {

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The first line becomes the request line. Later lines split at their first colon, and leading
// spaces and tabs are stripped from the value. Lines without a colon, including the blank line
// that ends the head, are skipped. For example, "Host:  gw\r" gives ("Host", "gw").
RecordedRequest ParseRecord(std::string head, std::string body) {
    RecordedRequest r;
    r.head = std::move(head);
    r.body = std::move(body);
    size_t pos = 0;
    bool first = true;
    while (pos < r.head.size()) {
        size_t end = r.head.find('\n', pos);
        if (end == std::string::npos) {
            end = r.head.size();
        }
        std::string line = r.head.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        pos = end + 1;
        if (first) {
            r.requestLine = line;
            first = false;
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string value = line.substr(colon + 1);
        // A value made only of spaces or tabs is erased completely, since find_first_not_of
        // returns npos for it.
        value.erase(0, value.find_first_not_of(" \t") == std::string::npos
                           ? value.size()
                           : value.find_first_not_of(" \t"));
        r.headers.emplace_back(line.substr(0, colon), value);
    }
    return r;
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        // The match ignores case and the first header wins; a missing header and an empty one both
        // give an empty string.
        if (strcasecmp(n.c_str(), name.c_str()) == 0) {
            return v;
        }
    }
    return {};
}

std::vector<std::pair<std::string, std::string>> RecordedRequest::Cookies() const {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string text = Header("Cookie");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string part = text.substr(start, end - start);
        start = end + 1;
        // std::min covers a part made only of spaces, where find_first_not_of returns npos. For
        // example, "a=1; b; c=x=y" gives (a,1), (b,""), (c,x=y), and empty parts from ";;" are
        // dropped.
        part.erase(0, std::min(part.find_first_not_of(' '), part.size()));
        if (part.empty()) {
            continue;
        }
        const size_t eq = part.find('=');
        if (eq == std::string::npos) {
            out.emplace_back(part, "");
        } else {
            out.emplace_back(part.substr(0, eq), part.substr(eq + 1));
        }
    }
    return out;
}

std::string RecordedRequest::Cookie(const std::string& name, bool* found) const {
    for (const auto& [n, v] : Cookies()) {
        // Unlike Header, this match is case-sensitive; the first part with the name wins.
        if (n == name) {
            if (found != nullptr) {
                *found = true;
            }
            return v;
        }
    }
    if (found != nullptr) {
        *found = false;
    }
    return {};
}

std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

namespace {

std::string CookieMember(const std::vector<std::string>& setCookies) {
    std::string out;
    for (const std::string& c : setCookies) {
        out += (out.empty() ? "" : ", ") + JsonText(c);
    }
    // The set_cookies member is always emitted, as an empty array when there are no cookies.
    return "\"set_cookies\": [" + out + "]";
}

}  // namespace

std::string PageRoute(const std::string& path, const std::string& body,
                      const std::vector<std::string>& setCookies, const std::string& extraMembers) {
    std::string route = "{\"path\": " + JsonText(path) + ", \"body\": " + JsonText(body) + ", " +
                        CookieMember(setCookies);
    if (!extraMembers.empty()) {
        route += ", " + extraMembers;
    }
    return route + "}";
}

std::string RedirectRoute(const std::string& path, const std::string& location,
                          const std::vector<std::string>& setCookies) {
    return "{\"path\": " + JsonText(path) +
           ", \"status\": 302, \"reason\": \"Found\", \"headers\": [[\"Location\", " +
           JsonText(location) + "]], \"body\": \"moved\", " + CookieMember(setCookies) + "}";
}

std::string RoutesJson(const std::vector<std::string>& routes) {
    std::string out = "{\"routes\": [";
    for (size_t i = 0; i < routes.size(); ++i) {
        // Each route goes on its own line, separated by commas.
        out += (i == 0 ? "\n" : ",\n") + routes[i];
    }
    return out + "]}";
}

std::string LaunchParamsPage(const std::vector<PageParam>& params, LaunchPageStyle style) {
    std::string page =
        "<html>\n<head><title>Launch</title></head>\n<body>\n<OBJECT ID=\"launcher\">\n";
    for (size_t i = 0; i < params.size(); ++i) {
        // On odd indexes with alternate set, flip inverts both spellings. With the default style,
        // parameter 0 is written `<PARAM NAME="` and `value="`, while parameter 1 is written
        // `<param name="` and `VALUE="`.
        const bool flip = style.alternate && i % 2 == 1;
        const bool upperName = style.upperName != flip;
        const bool upperValue = style.upperValue != flip;
        page += std::string(upperName ? "<PARAM NAME=\"" : "<param name=\"") + params[i].name +
                "\" " + (upperValue ? "VALUE=\"" : "value=\"") + params[i].value + "\">\n";
    }
    return page + "</OBJECT>\n</body>\n</html>\n";
}

std::string AppletPage(bool scriptWritten, const std::string& attributes,
                       const std::vector<PageParam>& params) {
    std::string page = "<html>\n<body>\n";
    if (scriptWritten) {
        page += "<script type=\"text/javascript\">\n";
        // Names, values and attributes are inserted verbatim into single-quoted script strings and
        // double-quoted HTML.
        page += "document.write('<' + 'applet " + attributes + ">');\n";
        for (const PageParam& p : params) {
            page +=
                "document.write('<param name=\"" + p.name + "\" value=\"" + p.value + "\">');\n";
        }
        page += "document.write('</' + 'applet>');\n</script>\n";
    } else {
        page += "<applet " + attributes + ">\n";
        for (const PageParam& p : params) {
            page += "<param name=\"" + p.name + "\" value=\"" + p.value + "\">\n";
        }
        page += "</applet>\n";
    }
    return page + "</body>\n</html>\n";
}

GatewayFixture::GatewayFixture(const std::string& dir, const std::string& certPath,
                               const std::string& keyPath, const std::string& routesJson)
    : GatewayFixture(dir, certPath, keyPath, routesJson, {}) {}

GatewayFixture::GatewayFixture(const std::string& dir, const std::string& certPath,
                               const std::string& keyPath, const std::string& routesJson,
                               const std::vector<std::string>& options) {
    const std::string script = dir + "/gateway-routes.json";
    m_recordDir = dir + "/gateway-records";
    // A gateway started again in the same folder numbers its records from 1
    // again: the records of the one before must not pass for its own.
    std::error_code ignored;
    // Errors are ignored so that a missing folder on the first start is not a failure.
    std::filesystem::remove_all(m_recordDir, ignored);
    WriteFile(script, routesJson);
    std::vector<std::string> args = {
        TARVO_TEST_PYTHON3, "-u",   TARVO_GATEWAY_SCRIPT, "--cert",   certPath, "--key", keyPath,
        "--script",         script, "--record-dir",       m_recordDir};
    args.insert(args.end(), options.begin(), options.end());
    m_child = std::make_unique<ChildWithOutput>(std::move(args));
    m_port = m_child->ReadPortLine(20000);
}

GatewayFixture::~GatewayFixture() {
    Stop();
}

void GatewayFixture::Stop() {
    if (m_child) {
        m_child->Stop();
    }
    // Zeroing the port makes ok() false once the gateway has been stopped.
    m_port = 0;
}

std::vector<RecordedRequest> GatewayFixture::Requests() const {
    std::vector<RecordedRequest> out;
    // Records are read from 1 upward, and the first missing head ends the list, so only
    // consecutive records are returned.
    for (int i = 1;; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/req-%04d", i);
        const std::string base = m_recordDir + name;
        // The head is written last, so its presence means the body is there too.
        if (!FileExists(base + ".head")) {
            break;
        }
        out.push_back(ParseRecord(ReadFile(base + ".head"), ReadFile(base + ".body")));
        // The connection number is parsed with atoi from the .conn file's text.
        out.back().connection = std::atoi(ReadFile(base + ".conn").c_str());
    }
    return out;
}

std::vector<std::string> GatewayFixture::Targets() const {
    std::vector<std::string> targets;
    for (const RecordedRequest& request : Requests()) {
        std::istringstream line(request.requestLine);
        std::string method, target;
        // The target is the second whitespace-separated word: "GET /fera-cached/orvel/x HTTP/1.1"
        // gives "/fera-cached/orvel/x".
        line >> method >> target;
        targets.push_back(target);
    }
    return targets;
}

bool GatewayFixture::WaitForRequests(size_t count, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Every poll re-reads all records from disk, at 20 ms intervals. If enough requests are
    // already present, it returns true at once; a timeout of 0 checks only once.
    while (Requests().size() < count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace tarvo::test

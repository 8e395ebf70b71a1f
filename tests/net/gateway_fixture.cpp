#include "tests/net/gateway_fixture.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/support/test_env.h"

namespace tarvo::test {

namespace {

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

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
        if (strcasecmp(n.c_str(), name.c_str()) == 0) {
            return v;
        }
    }
    return {};
}

GatewayFixture::GatewayFixture(const std::string& dir, const std::string& certPath,
                               const std::string& keyPath, const std::string& routesJson) {
    const std::string script = dir + "/gateway-routes.json";
    m_recordDir = dir + "/gateway-records";
    WriteFile(script, routesJson);
    std::vector<std::string> args = {
        TARVO_TEST_PYTHON3, "-u",   TARVO_GATEWAY_SCRIPT, "--cert",   certPath, "--key", keyPath,
        "--script",         script, "--record-dir",       m_recordDir};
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
    m_port = 0;
}

std::vector<RecordedRequest> GatewayFixture::Requests() const {
    std::vector<RecordedRequest> out;
    for (int i = 1;; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/req-%04d", i);
        const std::string base = m_recordDir + name;
        // The head is written last, so its presence means the body is there too.
        if (!FileExists(base + ".head")) {
            break;
        }
        out.push_back(ParseRecord(ReadFile(base + ".head"), ReadFile(base + ".body")));
        out.back().connection = std::atoi(ReadFile(base + ".conn").c_str());
    }
    return out;
}

bool GatewayFixture::WaitForRequests(size_t count, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Requests().size() < count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace tarvo::test

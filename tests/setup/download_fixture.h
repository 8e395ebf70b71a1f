// What the download helper's and the installer pipeline's tests share: a
// scratch home and log, a TLS test CA as the only trust anchor, the test
// gateway presenting a certificate of that CA, and a private TMPDIR so the
// download folder lies inside the scratch folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/dslog.h"
#include "platform/processes.h"
#include "platform/trust.h"
#include "tests/fixtures/test_pki.h"
#include "tests/net/gateway_fixture.h"
#include "tests/net/gateway_test.h"
#include "tests/setup/log_records.h"
#include "tests/support/log_sandbox.h"
#include "tests/support/test_env.h"

namespace tarvo::test {

class DownloadTestBase : public GatewayTlsTest {
  protected:
    void SetUp() override {
        GatewayTlsTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        const char* old = std::getenv("TMPDIR");
        m_hadTmpdir = old != nullptr;
        m_oldTmpdir = old != nullptr ? old : "";
        std::filesystem::create_directories(dir() + "/tmp");
        setenv("TMPDIR", (dir() + "/tmp").c_str(), 1);
    }

    void TearDown() override {
        GatewayTlsTest::TearDown();
        if (m_hadTmpdir) {
            setenv("TMPDIR", m_oldTmpdir.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

    // The download folder GetTempPath hands out, with its trailing "/".
    std::string tempDir() const { return dir() + "/tmp/SetupClient/"; }
    std::string Log() const { return m_log.Contents(); }

    std::string hostPort(const char* host = "localhost") const {
        return std::string(host) + ":" + std::to_string(m_gateway->port());
    }

    // The entries of a folder (names only), or empty when it does not exist.
    static std::vector<std::string> Entries(const std::string& folder) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

  private:
    bool m_hadTmpdir = false;
    std::string m_oldTmpdir;
};

// One JSON route serving a file or a text with a content type.
inline std::string FileRoute(const std::string& path, const std::string& bodyFile,
                             const std::string& contentType = "application/octet-stream") {
    return R"({"path": ")" + path + R"(", "body_file": ")" + bodyFile +
           R"(", "headers": [["Content-Type", ")" + contentType + R"("]]})";
}

inline std::string Routes(const std::vector<std::string>& routes) {
    std::string json = R"({"routes": [)";
    for (size_t i = 0; i < routes.size(); ++i) {
        json += (i != 0 ? ", " : "") + routes[i];
    }
    return json + "]}";
}

}  // namespace tarvo::test

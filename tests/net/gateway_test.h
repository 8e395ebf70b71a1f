// The common ground of tests that talk to the test gateway over real TLS: a
// scratch folder with the trace log attached at the finest level, a TLS test
// PKI whose CA is the only system anchor, a clean trust store per test, and
// the gateway itself, started by the test with its route table.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/dslog.h"
#include "platform/trust.h"
#include "tests/fixtures/test_pki.h"
#include "tests/net/gateway_fixture.h"
#include "tests/support/log_sandbox.h"

namespace tarvo::test {

class GatewayTlsTest : public ::testing::Test {
  protected:
    // Subclasses that add their own set-up call this first and stop on
    // HasFatalFailure().
    void SetUp() override {
        ASSERT_TRUE(m_pki.ok());
        ASSERT_TRUE(m_log.AttachAtLevel(DSLOG_TRACE));
        tarvo::trust::ResetForTesting();
    }
    void TearDown() override {
        m_gateway.reset();
        tarvo::trust::ResetForTesting();
    }

    const std::string& dir() const { return m_log.env().dir(); }

    // (Re)starts the gateway presenting cert.
    void StartGateway(const std::string& routes, const TlsCert& cert) {
        m_gateway.reset();
        m_gateway = std::make_unique<GatewayFixture>(dir(), cert.certPath, cert.keyPath, routes);
        ASSERT_TRUE(m_gateway->ok());
    }
    void StartGateway(const std::string& routes) { StartGateway(routes, m_pki.leaf()); }

    LogSandbox m_log;
    TlsTestPki m_pki{m_log.env().dir()};
    ScopedTrustStore m_store{m_pki.caPath(), m_log.env().dir()};
    std::unique_ptr<GatewayFixture> m_gateway;
};

}  // namespace tarvo::test

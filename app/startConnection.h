// The test connection to the gateway that judges its TLS certificate, with
// the user when the system does not trust it.
//
// start() connects on a worker thread and stops inside the TLS handshake
// (platform/cert_probe.h): no request is ever sent. The judgement runs on the
// main thread, where the trust panel may be shown, and ends in exactly one
// status for the delegate:
//   0 trusted by the system, 1 untrusted and accepted by the user,
//   2 untrusted and refused, 3 no certificate to judge (no usable URL, no
//   connection, time-out, a peer that is not a TLS server),
//   4 untrusted and the administrator forbids accepting it (no panel).
// After 1 the channel and the downloads accept exactly that certificate for
// that host for the rest of the run.
//
// Destroying the object while a test runs cancels it: nothing is reported.
// Log module "Orvel::startConnection".
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace tarvo::certprobe {
struct Result;
}

// Receives the status of a certificate test, on the main thread.
class CertStatusDelegate {
  public:
    virtual ~CertStatusDelegate() = default;
    virtual void certStatusCode(int status) = 0;
};

class startConnection {
  public:
    static constexpr int kStatusTrusted = 0;
    static constexpr int kStatusAccepted = 1;
    static constexpr int kStatusRefused = 2;
    static constexpr int kStatusFailed = 3;
    static constexpr int kStatusBlocked = 4;

    startConnection();
    ~startConnection();
    startConnection(const startConnection&) = delete;
    startConnection& operator=(const startConnection&) = delete;

    // Not owned; receives certStatusCode.
    void setDelegate(CertStatusDelegate* delegate) { m_delegate = delegate; }

    // Starts the test of url ("https://" and a host as the allow-list takes
    // it); the status arrives later, or at once when url is unusable. Main
    // thread. A test still running is cancelled first.
    void start(const std::string& url);

    // How long connection and handshake may take together (60 s unless set).
    void setTimeLimitSeconds(int seconds) { m_limitSeconds = seconds; }

    // Whether the user may accept an untrusted certificate; set before each test.
    std::atomic<bool> allowUserToConnectToUntrustedServer{true};

  private:
    struct Test;

    void cancel();
    // The server's certificate arrived: judge it.
    void willSendRequestForAuthenticationChallenge(const tarvo::certprobe::Result& probe);
    // No certificate arrived.
    void didFailWithError(const tarvo::certprobe::Result& probe);
    void report(int status);

    CertStatusDelegate* m_delegate = nullptr;
    int m_limitSeconds = 60;
    std::shared_ptr<Test> m_test;  // the running test, shared with its worker
    std::thread m_worker;
    std::string m_url;   // of the running test
    std::string m_host;  // its host, without port or brackets
};

#include "app/startConnection.h"

#include <strings.h>

#include "app/OrvelHelper.h"
#include "app/gatewayHost.h"
#include "foundation/dslog.h"
#include "net/DSUrl.h"
#include "platform/cert_probe.h"
#include "platform/main_queue.h"
#include "platform/trust.h"
#include "platform/trust_panel.h"

namespace {

constexpr const char* kModule = "Orvel::startConnection";
constexpr std::string_view kScheme = "https://";

// The host part of an "https://" URL when it is one the allow-list would
// take, else empty: the URL must name the server the user was asked about.
std::string UsableAuthority(const std::string& url) {
    if (url.size() <= kScheme.size() ||
        strncasecmp(url.c_str(), kScheme.data(), kScheme.size()) != 0) {
        return {};
    }
    const std::string rest = url.substr(kScheme.size());
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    return tarvo::app::IsUsableGatewayHost(authority) ? authority : std::string();
}

}  // namespace

// What a worker and the main thread share about one test. The worker never
// touches the startConnection; the main thread reads `cancelled` before it
// does, so a destroyed object is never reached.
struct startConnection::Test {
    std::atomic<bool> cancelled{false};
};

startConnection::startConnection() = default;

startConnection::~startConnection() {
    cancel();
}

void startConnection::cancel() {
    if (m_test) {
        m_test->cancelled = true;
        m_test.reset();
    }
    if (m_worker.joinable()) {
        m_worker.join();  // the cancelled attempt ends within about a second
    }
}

void startConnection::start(const std::string& url) {
    cancel();
    if (url.empty() || UsableAuthority(url).empty()) {
        DSLOG(DSLOG_ERROR, kModule, "start conection to server Failed %s", url.c_str());
        report(kStatusFailed);
        return;
    }
    m_url = url;
    m_host = DSUrl(url.c_str()).getHost();
    DSLOG(DSLOG_VERBOSE, kModule, "start conection to server %s", url.c_str());

    auto test = std::make_shared<Test>();
    m_test = test;
    const int limit = m_limitSeconds;
    m_worker = std::thread([this, test, url, limit] {
        auto probe = std::make_shared<tarvo::certprobe::Result>(
            tarvo::certprobe::Capture(url, limit, &test->cancelled));
        tarvo::main_queue::Post([this, test, probe] {
            if (test->cancelled) {
                return;  // the object may be gone; nothing to report
            }
            if (probe->captured) {
                willSendRequestForAuthenticationChallenge(*probe);
            } else {
                didFailWithError(*probe);
            }
        });
    });
}

void startConnection::willSendRequestForAuthenticationChallenge(
    const tarvo::certprobe::Result& probe) {
    namespace trust = tarvo::trust;
    std::string why;
    const trust::SystemTrustResult result =
        trust::SystemTrust(m_host, probe.leaf, probe.chain, &why);
    if (result != trust::SystemTrustResult::Untrusted) {
        DSLOG(DSLOG_ERROR, kModule, "SecTrustEvaluate succedded now proceed with connection ");
        report(kStatusTrusted);
        return;
    }
    DSLOG(DSLOG_INFO, kModule, "The certificate of %s is not trusted: %s", m_host.c_str(),
          why.c_str());
    if (!allowUserToConnectToUntrustedServer) {
        DSLOG(DSLOG_WARNING, kModule,
              "Certificate validation Blocked by Admin allowUserToConnectToUntrustedServer ");
        report(kStatusBlocked);
        return;
    }
    OrvelHelper* texts = OrvelHelper::sharedOrvelHelper();
    tarvo::trustpanel::Panel panel;
    panel.title = texts->getLocStrForResourceId(kMsgProgramName);
    panel.message = texts->getLocStrForResourceId(kMsgTrustMessage);
    // The host fills the placeholder as data: braces in it are not expanded.
    panel.informative = texts->getLocStrForResourceId(kMsgTrustInformative, m_host);
    panel.acceptButton = texts->getLocStrForResourceId(kMsgButtonOK);
    panel.refuseButton = texts->getLocStrForResourceId(kMsgTrustRefuseButton);
    panel.certificate = tarvo::trustpanel::Summarize(probe.leaf, why);
    if (tarvo::trustpanel::Run(panel)) {
        DSLOG(DSLOG_INFO, kModule, "Certificate validation user clicked on YES ");
        trust::RecordAcceptedCertificate(m_host, probe.leaf);
        report(kStatusAccepted);
    } else {
        DSLOG(DSLOG_WARNING, kModule, "Certificate validation user clicked on NO ");
        report(kStatusRefused);
    }
}

void startConnection::didFailWithError(const tarvo::certprobe::Result& probe) {
    DSLOG(DSLOG_ERROR, kModule, "Certificate validation didFailWithError connection failed");
    if (!probe.error.empty()) {
        DSLOG(DSLOG_ERROR, kModule, "didFailWithError reason %s", probe.error.c_str());
    }
    if (!probe.detail.empty()) {
        DSLOG(DSLOG_ERROR, kModule, "didFailWithError reason %s", probe.detail.c_str());
    }
    report(kStatusFailed);
}

void startConnection::report(int status) {
    // The test is over before the delegate hears of it: a delegate that
    // starts the next test, or destroys this object, finds nothing left.
    m_test.reset();
    m_url.clear();
    m_host.clear();
    if (m_delegate != nullptr) {
        m_delegate->certStatusCode(status);
    }
}

// The host prompt and the certificate trust panel as GTK dialogs on the
// virtual display, read from the widget tree and answered as a user would.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/setupHelper.h"
#include "app/startConnection.h"
#include "platform/trust.h"
#include "tests/fixtures/test_pki.h"
#include "tests/net/gateway_fixture.h"
#include "tests/platform/gtk_dialog_scenario.h"
#include "tests/support/log_sandbox.h"

namespace {

using tarvo::test::DialogScenario;

// Exact whole-string match; a label that only contains text does not count.
bool Has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Which button of the mapped dialog Return would press; read while it is up.
struct DefaultWatch {
    // Polled by a 50 ms timeout; Tick keeps going until a mapped window appears, then reads the
    // response of its default widget once and removes itself.
    int response = 0;
    bool seen = false;
    static gboolean Tick(gpointer data) {
        auto* self = static_cast<DefaultWatch*>(data);
        GtkWidget* dialog = tarvo::test::FindMappedWindow();
        if (dialog == nullptr) {
            return G_SOURCE_CONTINUE;
        }
        // The default widget is the one Return activates; it is read while the dialog is up,
        // before the scenario answers it.
        GtkWidget* def = gtk_window_get_default_widget(GTK_WINDOW(dialog));
        self->seen = true;
        // The default button is mapped to its response id; GTK_RESPONSE_NONE when the window has
        // no default widget.
        self->response = def != nullptr
                             ? gtk_dialog_get_response_for_widget(GTK_DIALOG(dialog), def)
                             : GTK_RESPONSE_NONE;
        return G_SOURCE_REMOVE;
    }
};

class TrustDialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both variables are removed and LANGUAGE is set to en, so the dialogs appear on the
        // display and their labels match the English texts compared below.
        unsetenv("TARVO_TEST_ALERT_ANSWERS");
        unsetenv("TARVO_TEST_ALERT_TRANSCRIPT");
        setenv("LANGUAGE", "en", 1);
        ASSERT_TRUE(m_log.AttachAtLevel(5));
        ASSERT_TRUE(m_pki.ok());
        // Each test starts with no accepted certificates kept from another test.
        tarvo::trust::ResetForTesting();
    }
    void TearDown() override { tarvo::trust::ResetForTesting(); }

    // Tests the certificate of a gateway that serves cert while s answers the
    // dialog that appears: the status reported (-1 when none came within 30 s)
    // and, in *requests, how many requests reached the gateway.
    int TestCertificate(const tarvo::test::TlsCert& cert, DialogScenario& s, size_t* requests) {
        // No routes are served; only the count of requests that arrived matters.
        tarvo::test::GatewayFixture gateway(m_log.env().dir(), cert.certPath, cert.keyPath,
                                            tarvo::test::RoutesJson({}));
        if (!gateway.ok()) {
            ADD_FAILURE() << "the gateway did not start";
            return -1;
        }
        // Keeps the last status reported; -1 until one comes.
        struct Delegate : CertStatusDelegate {
            int status = -1;
            void certStatusCode(int s) override { status = s; }
        } delegate;
        startConnection connection;
        connection.setDelegate(&delegate);
        connection.setTimeLimitSeconds(10);
        // The scenario answers the dialog while this lambda starts the test and pumps the main
        // context until a status comes or 30 s pass.
        const int status = s.Run([&] {
            connection.start("https://127.0.0.1:" + std::to_string(gateway.port()));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (delegate.status < 0 && std::chrono::steady_clock::now() < deadline) {
                if (!g_main_context_iteration(nullptr, FALSE)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
            return delegate.status;
        });
        *requests = gateway.Requests().size();
        return status;
    }

    // m_log is declared first because the PKI and the store are built in its directory, and
    // members are built in declaration order.
    tarvo::test::LogSandbox m_log;
    tarvo::test::TlsTestPki m_pki{m_log.env().dir()};
    // The system store holds only the test CA, so the self-signed and expired certificates are
    // untrusted.
    tarvo::test::ScopedTrustStore m_store{m_pki.caPath(), m_log.env().dir()};
};

// The host prompt: the warning with the host, Always (the default), Yes, No;
// Yes lets the request go on and saves nothing.
TEST_F(TrustDialogs, TheHostPromptNamesTheHostAndOffersAlwaysYesNo) {
    setupHelper shell;
    shell.setValueForKey("Host", "gw.example.com");
    DialogScenario s;
    s.button = 1;  // Yes
    s.shotName = "host-prompt.png";
    DefaultWatch watch;
    // The watch is armed before Run so it ticks while the modal prompt is up.
    g_timeout_add(50, DefaultWatch::Tick, &watch);
    // true from checkForHostAllowed becomes 1, the value Yes must produce.
    EXPECT_EQ(s.Run([&] { return shell.checkForHostAllowed() ? 1 : 0; }), 1);
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.title, "Tarvo Application Launcher");
    EXPECT_TRUE(Has(s.texts.labels,
                    "This server is not on your list of trusted servers. Connect to it only if "
                    "you trust it.\n\nServer: gw.example.com"))
        << ::testing::PrintToString(s.texts.labels);
    EXPECT_EQ(s.texts.buttons, (std::vector<std::string>{"Always", "Yes", "No"}));
    // Labels and buttons are shown as plain text, with no markup and no mnemonics.
    EXPECT_FALSE(s.texts.anyMarkup);
    EXPECT_FALSE(s.texts.anyMnemonic);
    ASSERT_TRUE(watch.seen);
    EXPECT_EQ(watch.response, 0);  // Always
    EXPECT_TRUE(tarvo::test::LooksDrawn(s.shot));
    EXPECT_EQ(s.journalWhenAnswered, 0u) << "queued work ran inside the modal prompt";
}

// The trust panel for a self-signed gateway: the host, the certificate's
// subject, issuer, dates, fingerprint and why it is not trusted; accept is
// the default, and accepting gives status 1.
TEST_F(TrustDialogs, TheTrustPanelShowsTheCertificateAndAcceptsOnOk) {
    const tarvo::test::TlsCert cert = m_pki.selfSigned();
    DialogScenario s;
    s.button = GTK_RESPONSE_ACCEPT;
    s.shotName = "trust-panel.png";
    DefaultWatch watch;
    g_timeout_add(50, DefaultWatch::Tick, &watch);
    size_t requests = 0;
    const int status = TestCertificate(cert, s, &requests);
    EXPECT_EQ(status, startConnection::kStatusAccepted);
    ASSERT_TRUE(s.found) << "no dialog appeared";
    const auto& labels = s.texts.labels;
    EXPECT_TRUE(Has(labels, "The server\xE2\x80\x99s certificate is not trusted."));
    EXPECT_TRUE(Has(labels,
                    "The identity of the server \xE2\x80\x9C"
                    "127.0.0.1"
                    "\xE2\x80\x9D cannot be verified. If you connect anyway, others "
                    "could read or change the information you send."))
        << ::testing::PrintToString(labels);
    EXPECT_TRUE(Has(labels, "CN=localhost,O=Tarvo Test"));  // subject and issuer alike
    std::string fingerprint;
    // Same format as the panel shows: upper-case hex pairs joined by colons.
    const std::string hex = tarvo::test::HexDigest("SHA256", cert.der);
    for (size_t i = 0; i < hex.size(); i += 2) {
        fingerprint += (i > 0 ? ":" : "") + hex.substr(i, 2);
    }
    std::transform(fingerprint.begin(), fingerprint.end(), fingerprint.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    EXPECT_TRUE(Has(labels, fingerprint)) << ::testing::PrintToString(labels);
    // A date label is 19 characters of date and time followed by " UTC"; exactly two are expected.
    const auto dates = std::count_if(labels.begin(), labels.end(), [](const std::string& l) {
        return l.size() == 23 && l.compare(19, 4, " UTC") == 0;
    });
    EXPECT_EQ(dates, 2);
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](const std::string& l) {
        return l.find("self-signed certificate") != std::string::npos;
    })) << ::testing::PrintToString(labels);
    // Cancel comes before OK, and OK, the accept response, is the default.
    EXPECT_EQ(s.texts.buttons, (std::vector<std::string>{"Cancel", "OK"}));
    EXPECT_FALSE(s.texts.anyMarkup);
    ASSERT_TRUE(watch.seen);
    EXPECT_EQ(watch.response, GTK_RESPONSE_ACCEPT);
    EXPECT_TRUE(tarvo::test::LooksDrawn(s.shot));
    EXPECT_EQ(s.journalWhenAnswered, 0u) << "queued work ran inside the modal panel";
    // The whole exchange, dialog included, must not send a request to the gateway.
    EXPECT_EQ(requests, 0u);
}

// Closing the panel refuses the certificate.
TEST_F(TrustDialogs, ClosingTheTrustPanelRefuses) {
    // An expired certificate is not trusted by the store, so the panel is shown and then closed.
    const tarvo::test::TlsCert cert = m_pki.expired();
    DialogScenario s;
    s.action = tarvo::test::Action::Close;
    s.shotName = "trust-panel-closed.png";
    size_t requests = 0;
    const int status = TestCertificate(cert, s, &requests);
    ASSERT_TRUE(s.found);
    EXPECT_EQ(status, startConnection::kStatusRefused);
    // A refusal leaves nothing stored for the host.
    EXPECT_FALSE(
        tarvo::trust::IsAcceptedCertificate("127.0.0.1", cert.der.data(), cert.der.size()));
}

}  // namespace

int main(int argc, char** argv) {
    // The exit status is whatever RunDisplayTests returns.
    return tarvo::test::RunDisplayTests(argc, argv);
}

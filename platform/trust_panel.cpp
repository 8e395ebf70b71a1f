/*
 * Turns a DER certificate into the trust panel's text and shows the panel through the first
 * presenter available. Summarize decodes the certificate once and fills the subject, issuer,
 * validity dates and a SHA-256 fingerprint, leaving a field empty when that part cannot be read.
 * Run must be called on the main thread; it holds a modal scope while the panel is up, and only an
 * answer of 0 counts as acceptance.
 */
#include "platform/trust_panel.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <optional>

#include "foundation/dslog.h"
#include "platform/alert_presenters.h"
#include "platform/main_queue.h"
#include "platform/owned.h"

namespace tarvo::trustpanel {

namespace {

constexpr const char* kModule = "alerts";

// Clearing ASN1_STRFLGS_ESC_MSB leaves bytes above 0x7F unescaped, so UTF-8 names show as text.
// The memory BIO's data has no terminator and is copied by length.
std::string NameText(const X509_NAME* name) {
    Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
        ERR_clear_error();
        return {};
    }
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

std::string TimeText(const ASN1_TIME* time) {
    struct tm tm {};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
        ERR_clear_error();
        return {};
    }
    // "YYYY-MM-DD HH:MM:SS UTC" needs 23 characters plus the terminator, which fits in 32. If
    // strftime returns zero, the result is "".
    char text[32];
    return std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) > 0 ? text : "";
}

std::string Fingerprint(const std::vector<unsigned char>& der) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // SHA-256 gives 32 bytes, so the text is 32 upper-case pairs joined by 31 colons: 95
    // characters.
    for (unsigned int i = 0; i < len; ++i) {
        if (i > 0) {
            out += ':';
        }
        out += kDigits[digest[i] >> 4];
        out += kDigits[digest[i] & 15];
    }
    return out;
}

// Which presenter shows the panel: the same order as for alerts.
std::optional<int> ShowWithFirstAvailable(const Panel& panel) {
    if (alerts::detail::Presenter* script = alerts::detail::ScriptPresenter()) {
        return script->ShowTrustPanel(panel);
    }
    if (alerts::detail::Presenter* gtk = alerts::detail::GtkPresenter()) {
        return gtk->ShowTrustPanel(panel);
    }
    return alerts::detail::TerminalPresenter()->ShowTrustPanel(panel);
}

}  // namespace

CertificateSummary Summarize(const std::vector<unsigned char>& der, const std::string& reason) {
    CertificateSummary summary;
    // The reason is kept even when the DER cannot be decoded, so an unreadable certificate still
    // shows why it was not trusted.
    summary.reason = reason;
    const unsigned char* p = der.data();
    Owned<X509, X509_free> cert(der.empty() ? nullptr
                                            : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) {
        ERR_clear_error();
        return summary;
    }
    summary.subject = NameText(X509_get_subject_name(cert.get()));
    summary.issuer = NameText(X509_get_issuer_name(cert.get()));
    summary.notBefore = TimeText(X509_get0_notBefore(cert.get()));
    summary.notAfter = TimeText(X509_get0_notAfter(cert.get()));
    summary.sha256 = Fingerprint(der);
    return summary;
}

bool Run(const Panel& panel) {
    if (!main_queue::IsMainThread()) {
        DSLOG(DSLOG_ERROR, kModule, "Trust panel not shown: it belongs to the main thread");
        return false;
    }
    main_queue::ModalScope modal;
    const std::optional<int> answer = ShowWithFirstAvailable(panel);
    // Nullopt means no presenter could ask. That refuses, as does every answer other than 0.
    if (!answer.has_value()) {
        DSLOG(DSLOG_ERROR, kModule,
              "No display and no terminal: the certificate of \"%s\" is refused unseen",
              panel.certificate.subject.c_str());
        return false;
    }
    return *answer == 0;
}

}  // namespace tarvo::trustpanel

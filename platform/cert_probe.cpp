/*
 * Fetches a server's certificate with libcurl without completing the TLS handshake. Capture
 * prepares an easy handle through curlhttps::PrepareHttps with a ServerCheck whose callback,
 * CaptureAndStop, is handed the chain during verification. That callback copies the leaf and every
 * certificate the server sent as DER into the Result, then fails verification, so
 * curl_easy_perform returns an error. OnProgress lets the caller's cancel flag abort the attempt.
 * Probe carries the result and the flag to both callbacks and lives on Capture's stack for the
 * whole call.
 */
#include "platform/cert_probe.h"

#include <openssl/err.h>

#include <memory>

#include "foundation/dslog.h"
#include "platform/curl_https.h"

namespace tarvo::certprobe {

namespace {

constexpr const char* kModule = "cert_probe";

struct EasyFree {
    void operator()(CURL* p) const { curl_easy_cleanup(p); }
};

// Returns empty when encoding fails and clears OpenSSL's error queue, so that failure does not
// surface in a later TLS call on this thread.
std::vector<unsigned char> Der(X509* cert) {
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    if (len <= 0) {
        ERR_clear_error();
        return {};
    }
    std::vector<unsigned char> out(der, der + len);
    OPENSSL_free(der);
    return out;
}

struct Probe {
    Result* result = nullptr;
    const std::atomic<bool>* cancel = nullptr;
};

// Copies what the server sent and ends the handshake there.
int CaptureAndStop(X509_STORE_CTX* store, void* arg) {
    auto* probe = static_cast<Probe*>(arg);
    Result* result = probe->result;
    if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
        result->leaf = Der(leaf);
        result->captured = !result->leaf.empty();
    }
    // The untrusted stack holds what the server sent besides trust anchors; its order is kept, and
    // certificates that fail to encode are skipped.
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
        for (int i = 0; i < sk_X509_num(sent); ++i) {
            std::vector<unsigned char> der = Der(sk_X509_value(sent, i));
            if (!der.empty()) {
                result->chain.push_back(std::move(der));
            }
        }
    }
    // Setting an error and returning 0 makes OpenSSL reject the chain and end the handshake. The
    // application-verification code marks the refusal as this callback's own.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// Any nonzero return makes libcurl abort the transfer. The flag is read on each call, so a cancel
// takes effect at the next progress callback.
int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* probe = static_cast<Probe*>(arg);
    return probe->cancel != nullptr && probe->cancel->load() ? 1 : 0;
}

template <typename T>
bool Set(CURL* easy, CURLoption option, T value) {
    return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

}  // namespace

Result Capture(const std::string& url, int limitSeconds, const std::atomic<bool>* cancel) {
    Result result;
    Probe probe{&result, cancel};
    const curlhttps::ServerCheck check{CaptureAndStop, &probe};
    std::unique_ptr<CURL, EasyFree> easy(curlhttps::GlobalInit() ? curl_easy_init() : nullptr);
    if (!easy) {
        result.error = "libcurl could not be set up";
        return result;
    }
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    CURL* e = easy.get();
    // Zero or negative limits become one second, because 0 means no timeout to libcurl.
    const long limit = limitSeconds > 0 ? limitSeconds : 1;
    const bool configured =
        curlhttps::PrepareHttps(e, &check, errorBuffer) && Set(e, CURLOPT_URL, url.c_str()) &&
        Set(e, CURLOPT_HTTPGET, 1L) && Set(e, CURLOPT_FOLLOWLOCATION, 0L) &&
        // Nothing but the connection and the handshake happen: one limit
        // covers both.
        Set(e, CURLOPT_CONNECTTIMEOUT, limit) && Set(e, CURLOPT_TIMEOUT, limit) &&
        Set(e, CURLOPT_NOPROGRESS, 0L) && Set(e, CURLOPT_XFERINFOFUNCTION, OnProgress) &&
        Set(e, CURLOPT_XFERINFODATA, static_cast<void*>(&probe));
    if (!configured) {
        result.error = "a libcurl option was refused";
        return result;
    }
    const CURLcode code = curl_easy_perform(e);
    // Success is judged by captured, not by the return code: the expected outcome is a failed
    // perform with the certificate already copied.
    if (!result.captured) {
        result.error = curl_easy_strerror(code);
        result.detail = errorBuffer;
        DSLOG(DSLOG_INFO, kModule, "No server certificate from %s: %s (%s)", url.c_str(),
              result.error.c_str(), errorBuffer);
    } else if (code == CURLE_OK) {
        // The handshake cannot have gone on past our refusal; should it ever,
        // what was captured is still only a certificate to judge.
        DSLOG(DSLOG_ERROR, kModule, "The handshake with %s went on after the certificate",
              url.c_str());
    }
    return result;
}

}  // namespace tarvo::certprobe

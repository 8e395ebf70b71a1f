// The libcurl set-up every HTTPS connection of the platform layer shares
// (downloads, the gateway's certificate test), kept in one place so that no
// connection judges servers or finds proxies differently from another.
// Internal to the platform layer.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

namespace tarvo::curlhttps {

// Called inside the TLS handshake with the server's certificate; returning 0
// aborts the handshake before any request byte is sent.
struct ServerCheck {
    int (*verify)(X509_STORE_CTX* store, void* arg) = nullptr;
    void* arg = nullptr;
};

// Once per process, before any other libcurl call; false when it failed.
bool GlobalInit();

// HTTPS only; proxies from the environment as libcurl reads them
// (https_proxy, no_proxy ...); no signals; libcurl's own certificate checks
// off and check->verify in their place; no TLS session kept for resumption (a
// resumed session would skip the check). check must outlive the transfer.
// errorBuffer (CURL_ERROR_SIZE bytes) receives libcurl's error text.
bool PrepareHttps(CURL* easy, const ServerCheck* check, char* errorBuffer);

}  // namespace tarvo::curlhttps

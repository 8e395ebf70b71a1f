// One synchronous HTTPS GET of one file from the gateway, on the platform's
// URL loading layer (platform/url_download.h) rather than our own HTTP stack.
//
// Used in this order: createRequest, optionally setFqdn (a Host header
// override), optionally setDestination, sendSyncRequest with the expected
// MIME type, fetchContent with the target path. The body streams to a
// temporary file (beside the destination when one was given), never into
// memory; fetchContent puts it in place atomically with permissions 0744.
// The server certificate is evaluated with the process's trust rule
// (platform/trust.h). Log modules: "DSURLConnection::..." and
// "DSDownload::fetchContent".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Bytes received so far and the expected total (-1 when the server did not
// say). Called on the downloading thread.
using DSDownloadProgressFn = std::function<void(uint64_t received, int64_t total)>;

class DSURLConnection {
  public:
    DSURLConnection();
    ~DSURLConnection();
    DSURLConnection(const DSURLConnection&) = delete;
    DSURLConnection& operator=(const DSURLConnection&) = delete;

    // A GET request for url; false (after one log line) for a null or
    // unusable URL.
    bool createRequest(const char* url);
    // A GET request for path resolved against hostUrl.
    bool createRequest(const char* hostUrl, const char* path);
    // Sends fqdn as the Host header.
    bool setFqdn(const char* fqdn);
    // Where fetchContent will put the file; the body then streams to a
    // temporary file in the same folder so that the final rename is atomic.
    void setDestination(const char* path);
    // Called during sendSyncRequest as data arrives.
    void setProgressCallback(DSDownloadProgressFn progress);
    // Runs the request and waits for it (at most 120 seconds); true when a
    // whole body of the expected MIME type (compared ignoring case) arrived.
    bool sendSyncRequest(const char* expectedMimeType);
    // Moves the received body to path (atomically, then mode 0744); true on
    // success. The received body is released in every case.
    bool fetchContent(const char* path);

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

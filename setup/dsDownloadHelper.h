// Fetches one file from the gateway over HTTPS into a local path, for the
// installer pipeline (setup/installerDownload.h).
//
// The body streams to a temporary file beside the target and is renamed into
// place only when the whole body of the expected content type arrived, so a
// failed download never leaves a partial or foreign file at the target.
#pragma once

#include <utility>

#include "net/dsURLConnection.h"

// Results of DSDownloadHelper::download.
enum {
    DSDOWNLOAD_OK = 0,
    DSDOWNLOAD_ERR_REQUEST = -2,  // no request, no answer, wrong content type, refused server
    DSDOWNLOAD_ERR_WRITE = -7,    // the body could not be put at the local path
};

class DSDownloadHelper {
  public:
    DSDownloadHelper() = default;
    virtual ~DSDownloadHelper() = default;
    DSDownloadHelper(const DSDownloadHelper&) = delete;
    DSDownloadHelper& operator=(const DSDownloadHelper&) = delete;

    // Called as the body arrives (on the calling thread's download); optional.
    void setProgressCallback(DSDownloadProgressFn progress) { m_progress = std::move(progress); }

    // GET "https://" host "/" path, expecting expectedContentType (compared
    // ignoring case); fqdn, when given, is sent as the Host header. Returns
    // DSDOWNLOAD_OK, DSDOWNLOAD_ERR_REQUEST or DSDOWNLOAD_ERR_WRITE.
    virtual int download(const char* host, const char* path, const char* localFile,
                         const char* expectedContentType, const char* fqdn);

  private:
    DSDownloadProgressFn m_progress;
};

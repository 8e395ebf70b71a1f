#include "setup/dsDownloadHelper.h"

#include <cstdio>
#include <memory>
#include <new>

#include "foundation/dslog.h"

namespace {

constexpr const char* kModule = "osx/dsDownloadHelper";
// The URL buffer's size; longer URLs are refused.
constexpr size_t kUrlMax = 1024;

}  // namespace

int DSDownloadHelper::download(const char* host, const char* path, const char* localFile,
                               const char* expectedContentType, const char* fqdn) {
    DSLOG(DSLOG_VERBOSE, kModule, "Start");
    int result = DSDOWNLOAD_ERR_REQUEST;
    if (host == nullptr || path == nullptr || localFile == nullptr || localFile[0] == '\0' ||
        expectedContentType == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "Missing host, path, local file or content type");
        return result;
    }

    std::unique_ptr<DSURLConnection> connection(new (std::nothrow) DSURLConnection());
    if (!connection) {
        DSLOG(DSLOG_ERROR, kModule, "Failed to create DSURLConnection");
        return result;
    }

    char url[kUrlMax];
    if (std::snprintf(url, sizeof url, "https://%s/%s", host, path) >=
        static_cast<int>(sizeof url)) {
        // A cut URL would name some other file.
        DSLOG(DSLOG_ERROR, kModule, "URL too long for %s", host);
        return result;
    }
    if (!connection->createRequest(url)) {
        return result;
    }
    if (fqdn != nullptr && fqdn[0] != '\0') {
        DSLOG(DSLOG_INFO, kModule, "Set fqdn: %s", fqdn);
        connection->setFqdn(fqdn);
    } else {
        DSLOG(DSLOG_INFO, kModule, "fqdn not set");
    }
    // Stream the body beside the target: an installer can be far larger than
    // we want to hold in memory, and the rename into place stays atomic.
    connection->setDestination(localFile);
    if (m_progress) {
        connection->setProgressCallback(m_progress);
    }
    if (!connection->sendSyncRequest(expectedContentType)) {
        return result;
    }
    if (connection->fetchContent(localFile)) {
        result = DSDOWNLOAD_OK;
    } else {
        DSLOG(DSLOG_ERROR, kModule, "Failed to write to file (%s)", localFile);
        result = DSDOWNLOAD_ERR_WRITE;
    }
    DSLOG(DSLOG_VERBOSE, kModule, "End");
    return result;
}

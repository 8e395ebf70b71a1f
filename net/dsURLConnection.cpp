/*
 * Keeps one download request and its received body. createRequest sets the URL and host; setFqdn,
 * setDestination and setProgressCallback adjust the request; sendSyncRequest streams the body into
 * a private temporary file; fetchContent then gives that file its final name. The file lives in
 * State as a descriptor plus path, and it is deleted whenever a new request or send replaces it,
 * when a step fails, and when the connection is destroyed. The only data shared between
 * sendSyncRequest and fetchContent is that kept file, so fetchContent works only after a
 * successful send.
 */
#include "net/dsURLConnection.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/dslog.h"
#include "platform/url_download.h"

namespace {

// Module tags handed to DSLOG, one for each method that logs.
constexpr const char* kCreateModule = "DSURLConnection::createRequest()";
constexpr const char* kFqdnModule = "DSURLConnection::setFqdn()";
constexpr const char* kSendModule = "DSURLConnection::sendSyncRequest()";
constexpr const char* kFetchModule = "DSDownload::fetchContent";

constexpr const char* kUserAgent = "Meridyn Http";
// The request's time-out: how long the connection may stay silent.
constexpr int kIdleSeconds = 60;
// How long the caller waits for the whole transfer before giving up on it.
constexpr int kWaitSeconds = 120;
// Progress lines are logged at most once in each interval of this length, however often the
// transfer reports progress.
constexpr auto kProgressLogInterval = std::chrono::seconds(5);

// Test builds may shorten the limits so a silent server does not hold a test
// for minutes.
int LimitSeconds(const char* variable, int limit) {
#ifdef TARVO_TEST_HOOKS
    // A value is used only when it lies strictly between 0 and the limit, so a test can shorten a
    // limit but never lengthen it. For example, "10" with a limit of 60 gives 10, while "90" or
    // "abc" (atoi gives 0) gives 60.
    if (const char* text = std::getenv(variable)) {
        const int seconds = std::atoi(text);
        if (seconds > 0 && seconds < limit) {
            return seconds;
        }
    }
#else
    (void)variable;
#endif
    return limit;
}

// Examples: "a/b" gives "a", "/b" gives "/", and "b" gives ".".
std::string DirName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new private (0600) file whose name starts with prefix; its descriptor, or
// -1 with errno set.
int MakeTempFile(const std::string& prefix, std::string* path) {
    // mkostemp needs a writable, NUL-terminated name ending in six X's, which it replaces in
    // place. The vector therefore holds prefix, ".XXXXXX" and the NUL, and afterwards name.data()
    // is the real file name. O_CLOEXEC stops the descriptor from passing to child processes.
    std::vector<char> name(prefix.begin(), prefix.end());
    const char suffix[] = ".XXXXXX";
    name.insert(name.end(), suffix, suffix + sizeof suffix);  // with the NUL
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
        *path = name.data();
    }
    return fd;
}

// Beside the destination when there is one, so the final rename stays on one
// file system; else in the temporary folder.
std::string TempPrefixFor(const std::string& destination) {
    if (!destination.empty()) {
        // Example: "/srv/pkg.zip" gives the hidden prefix "/srv/.pkg.zip.download", to which
        // MakeTempFile appends ".XXXXXX".
        return DirName(destination) + "/." + BaseName(destination) + ".download";
    }
    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR is only used when it is an absolute path. Otherwise "/tmp" is used.
    const std::string dir = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
    return dir + "/dsurlconnection";
}

bool CopyAll(int from, int to) {
    // The download leaves the file offset at the end, so the source is rewound first. The inner
    // loop handles partial writes. EINTR is retried, and a write of 0 counts as failure so the
    // loop cannot spin forever.
    if (::lseek(from, 0, SEEK_SET) < 0) {
        return false;
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                return false;
            }
            done += w;
        }
    }
}

}  // namespace

// fd and tempPath describe the same file. Clearing tempPath before ReleaseData closes the file but
// keeps it on disk.
struct DSURLConnection::State {
    bool hasRequest = false;
    std::string url;
    std::string host;  // the request URL's host: the one whose certificate must pass
    std::string fqdn;  // Host header override, empty for none
    std::string destination;
    DSDownloadProgressFn progress;
    // The received body: a complete temporary file, open, while kept.
    int fd = -1;
    std::string tempPath;

    bool HasData() const { return fd >= 0; }

    void ReleaseData() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        if (!tempPath.empty()) {
            ::unlink(tempPath.c_str());
            tempPath.clear();
        }
    }

    // A connection that is dropped before fetchContent leaves no temporary file behind.
    ~State() { ReleaseData(); }
};

DSURLConnection::DSURLConnection() : m_state(std::make_unique<State>()) {}

DSURLConnection::~DSURLConnection() = default;

bool DSURLConnection::createRequest(const char* url) {
    if (url == nullptr) {
        DSLOG(DSLOG_ERROR, kCreateModule, "url is null");
        return false;
    }
    // Validation happens before the old state is touched, so a failed call keeps the earlier
    // request and data. A successful call drops the earlier body and Host override, so setFqdn
    // must follow it.
    const std::string host = tarvo::urldownload::HostOf(url);
    if (host.empty()) {
        DSLOG(DSLOG_ERROR, kCreateModule, "Fail to create NSURLRequest");
        return false;
    }
    m_state->ReleaseData();
    m_state->hasRequest = true;
    m_state->url = url;
    m_state->host = host;
    m_state->fqdn.clear();
    return true;
}

bool DSURLConnection::createRequest(const char* hostUrl, const char* path) {
    if (hostUrl == nullptr) {
        DSLOG(DSLOG_ERROR, kCreateModule, "host is null");
        return false;
    }
    if (path == nullptr) {
        DSLOG(DSLOG_ERROR, kCreateModule, "url is null");
        return false;
    }
    // An empty result means ResolveUrl could not combine the two parts. In that case no request is
    // set.
    const std::string url = tarvo::urldownload::ResolveUrl(hostUrl, path);
    if (url.empty()) {
        DSLOG(DSLOG_ERROR, kCreateModule, "Fail to create NSURLRequest");
        return false;
    }
    return createRequest(url.c_str());
}

bool DSURLConnection::setFqdn(const char* fqdn) {
    if (fqdn == nullptr || fqdn[0] == '\0') {
        DSLOG(DSLOG_ERROR, kFqdnModule, "Fqdn is empty");
        return false;
    }
    // createRequest clears fqdn, so an override set without a request would be lost anyway, and it
    // is refused here.
    if (!m_state->hasRequest) {
        DSLOG(DSLOG_ERROR, kFqdnModule, "Fail to set fqdn");
        return false;
    }
    DSLOG(DSLOG_INFO, kFqdnModule, "Setting fqdn: %s", fqdn);
    m_state->fqdn = fqdn;
    return true;
}

void DSURLConnection::setDestination(const char* path) {
    m_state->destination = path != nullptr ? path : "";
}

void DSURLConnection::setProgressCallback(DSDownloadProgressFn progress) {
    m_state->progress = std::move(progress);
}

bool DSURLConnection::sendSyncRequest(const char* expectedMimeType) {
    State& s = *m_state;
    DSLOG(DSLOG_VERBOSE, kSendModule, "Start");
    // The reset happens even when there is no request, so a failed send never leaves an earlier
    // body for fetchContent.
    s.ReleaseData();  // a second send replaces what the first one kept
    if (!s.hasRequest) {
        DSLOG(DSLOG_ERROR, kSendModule, "No request to send");
        DSLOG(DSLOG_VERBOSE, kSendModule, "End");
        return false;
    }
    std::string tempPath;
    // The file is made before the transfer so the body goes straight to disk. From the moment
    // State holds it, any failure path that calls ReleaseData removes it.
    const int fd = MakeTempFile(TempPrefixFor(s.destination), &tempPath);
    if (fd < 0) {
        DSLOG(DSLOG_ERROR, kSendModule, "Cannot create a file for the download beside %s: %s",
              TempPrefixFor(s.destination).c_str(), std::strerror(errno));
        DSLOG(DSLOG_VERBOSE, kSendModule, "End");
        return false;
    }
    s.fd = fd;
    s.tempPath = tempPath;

    const std::string expected = expectedMimeType != nullptr ? expectedMimeType : "";
    tarvo::urldownload::Request request;
    request.url = s.url;
    request.hostHeader = s.fqdn;
    request.userAgent = kUserAgent;
    request.idleSeconds = LimitSeconds("TARVO_TEST_DOWNLOAD_IDLE_SECONDS", kIdleSeconds);
    request.waitSeconds = LimitSeconds("TARVO_TEST_DOWNLOAD_WAIT_SECONDS", kWaitSeconds);
    request.checkMimeType = true;
    request.expectedMimeType = expected;
    auto lastLog = std::chrono::steady_clock::now();
    // The callback captures State and the local lastLog by reference, so it is only usable while
    // this call runs.
    request.progress = [&s, &lastLog](uint64_t received, int64_t total) {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastLog >= kProgressLogInterval) {
            lastLog = now;
            DSLOG(DSLOG_INFO, kSendModule, "Received %llu of %lld bytes",
                  static_cast<unsigned long long>(received), static_cast<long long>(total));
        }
        if (s.progress) {
            s.progress(received, total);
        }
    };

    using tarvo::urldownload::Outcome;
    const tarvo::urldownload::Result r = tarvo::urldownload::DownloadToFd(request, fd);
    switch (r.outcome) {
        case Outcome::Ok:
            DSLOG(DSLOG_INFO, kSendModule, "Received data (len=%ld)", static_cast<long>(r.bytes));
            break;
        case Outcome::MimeMismatch:
            DSLOG(DSLOG_ERROR, kSendModule, "ContentType does not match (expected %s vs. %s)",
                  expected.c_str(), r.mimeType.c_str());
            break;
        case Outcome::HttpStatus:
            // A status of 0 means no response was received at all.
            if (r.httpStatus == 0) {
                DSLOG(DSLOG_ERROR, kSendModule, "no url response");
            } else {
                // An error page is not the file, whatever its type says.
                DSLOG(DSLOG_ERROR, kSendModule, "Server answered with HTTP status %ld",
                      r.httpStatus);
            }
            break;
        case Outcome::WriteFailed:
            DSLOG(DSLOG_ERROR, kSendModule, "Failed to write the received data to %s: %s",
                  s.tempPath.c_str(), std::strerror(r.writeErrno));
            break;
        case Outcome::Transport:
            // When nothing was received, only a short message is logged. Otherwise the error falls
            // through to the detailed message shared with certificate and bad-request failures.
            if (r.gotNothing) {
                DSLOG(DSLOG_ERROR, kSendModule, "no data received from server");
                break;
            }
            [[fallthrough]];
        case Outcome::CertificateRefused:
        case Outcome::BadRequest: {
            char text[1024];
            // The text is libcurl's error text, or the outcome name when that is empty. snprintf
            // cuts the message at 1023 characters.
            std::snprintf(text, sizeof text, "%s [domain=%s,code=%ld,reason=%s",
                          r.curlText.empty() ? tarvo::urldownload::OutcomeName(r.outcome)
                                             : r.curlText.c_str(),
                          "libcurl", static_cast<long>(r.curlCode), r.detail.c_str());
            DSLOG(DSLOG_ERROR, kSendModule, "Failure: %s", text);
            break;
        }
    }
    // On any failure the file is deleted, so HasData is false and fetchContent refuses to run.
    if (!r.ok()) {
        s.ReleaseData();
    }
    DSLOG(DSLOG_VERBOSE, kSendModule, "End");
    return r.ok();
}

bool DSURLConnection::fetchContent(const char* path) {
    State& s = *m_state;
    if (!s.HasData()) {
        DSLOG(DSLOG_ERROR, kFetchModule, "no data received");
        return false;
    }
    if (path == nullptr || path[0] == '\0') {
        DSLOG(DSLOG_ERROR, kFetchModule, "No file to write to");
        s.ReleaseData();
        return false;
    }
    // Permissions and contents are settled on the private file before it
    // takes the target's name, so the target never exists half-made. No
    // fsync: a downloaded file is checked and used at once, and surviving a
    // power cut is not worth a second per gigabyte.
    if (::fchmod(s.fd, 0744) != 0) {
        DSLOG(DSLOG_ERROR, kFetchModule, "Cannot prepare %s: %s", s.tempPath.c_str(),
              std::strerror(errno));
        s.ReleaseData();
        return false;
    }
    // Within one file system, rename replaces any existing target in one step.
    if (::rename(s.tempPath.c_str(), path) != 0) {
        // EXDEV occurs when the file lives on another file system, for example in TMPDIR because
        // no destination was set, or because the given path differs from the destination.
        if (errno != EXDEV) {
            DSLOG(DSLOG_ERROR, kFetchModule, "Cannot write file (%s): %s", path,
                  std::strerror(errno));
            s.ReleaseData();
            return false;
        }
        // Another file system: copy beside the target first, then rename.
        std::string copyPath;
        const int copy = MakeTempFile(TempPrefixFor(path), &copyPath);
        const bool copied = copy >= 0 && CopyAll(s.fd, copy) && ::fchmod(copy, 0744) == 0;
        // errno is saved before close can change it. Copy failures report the saved value, and
        // rename failures report the current errno.
        const int saved = errno;
        if (copy >= 0) {
            ::close(copy);
        }
        if (!copied || ::rename(copyPath.c_str(), path) != 0) {
            DSLOG(DSLOG_ERROR, kFetchModule, "Cannot write file (%s): %s", path,
                  std::strerror(copied ? errno : saved));
            if (copy >= 0) {
                ::unlink(copyPath.c_str());
            }
            s.ReleaseData();
            return false;
        }
        s.ReleaseData();
    } else {
        // Clearing tempPath makes ReleaseData only close the descriptor. Otherwise it would unlink
        // the file that now carries the target name.
        s.tempPath.clear();  // it is the target now
        s.ReleaseData();
    }
    DSLOG(DSLOG_INFO, kFetchModule, "File (%s) successfully download", path);
    return true;
}

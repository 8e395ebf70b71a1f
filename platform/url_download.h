// One HTTPS GET of one URL, its body streamed to a file descriptor, on
// libcurl with OpenSSL.
//
// HTTPS only unless the request names more schemes (a PAC file may also be
// plain HTTP or a file:); the trust rule judges every HTTPS server.
//
// The server certificate is judged by the process's trust rule
// (platform/trust.h) for the URL's host, inside the TLS handshake: a refused
// certificate ends the connection before any byte of the request is sent, so
// no header or cookie reaches an unverified peer. The way to the server is
// set on every transfer: the request's own choice, else the answer of the
// process's proxy resolver (the desktop's proxy settings, see
// SetProxyResolver), else libcurl's reading of the proxy environment.
//
// Redirects are followed (at most 10) while they stay on the URL's host; one
// to another host ends the transfer, as its certificate would be judged for a
// name it was not asked about.
//
// The status line and the Content-Type are judged when the response head
// arrives, before the first body byte is written: a non-2xx status or an
// unexpected MIME type ends the transfer with nothing written to the
// descriptor. The body is never held in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tarvo::urldownload {

// Bytes written so far and the total the server announced (-1 when unknown).
using ProgressFn = std::function<void(uint64_t received, int64_t total)>;

struct Request {
    std::string url;         // https only
    std::string hostHeader;  // sent as "Host" when not empty
    std::string userAgent;
    // No byte for this long (and no connection within it) ends the transfer.
    int idleSeconds = 60;
    // The whole transfer, connection to last byte, ends after this long.
    int waitSeconds = 120;
    // Compared, without its parameters and ignoring case, with the response's
    // Content-Type; no check when checkMimeType is false.
    bool checkMimeType = false;
    std::string expectedMimeType;
    ProgressFn progress;  // called after every write; may be empty
    // libcurl protocol names that may be fetched and redirected to.
    std::string schemes = "https";
    // A body longer than this is a failure (Result::tooLarge); a larger
    // Content-Length is refused before the body. 0: no bound.
    uint64_t maxBytes = 0;
    // Direct: never through a proxy, whatever the settings say.
    enum class Route { Default, Direct, Proxy } route = Route::Default;
    std::string proxy;  // "host:port" for Route::Proxy
    std::string proxyUser, proxyPassword;
};

// How one URL is reached, as the proxy discovery decides it.
struct ProxyRoute {
    bool direct = true;
    std::string proxy;  // "host:port" (an IPv6 host in brackets)
    std::string user, password;
};
using ProxyResolver = std::function<ProxyRoute(const std::string& url)>;
// Installs the process's resolver for requests with Route::Default; an empty
// one restores libcurl's reading of the environment.
void SetProxyResolver(ProxyResolver resolver);

enum class Outcome {
    Ok,
    BadRequest,          // unusable URL or options; nothing was sent
    CertificateRefused,  // the trust rule refused the server; nothing was sent
    Transport,           // connection, TLS, time-out, cut-short body ...
    HttpStatus,          // a status outside 200-299
    MimeMismatch,        // the Content-Type was not the expected one
    WriteFailed,         // the descriptor refused a write
};
const char* OutcomeName(Outcome outcome);

struct Result {
    Outcome outcome = Outcome::BadRequest;
    int curlCode = 0;            // CURLcode of the transfer
    std::string curlText;        // curl_easy_strerror of curlCode
    std::string detail;          // libcurl's error buffer, or why a certificate was refused
    long httpStatus = 0;         // 0 when no response head arrived
    std::string mimeType;        // received Content-Type without parameters, as sent
    uint64_t bytes = 0;          // body bytes written to the descriptor
    int64_t expectedTotal = -1;  // Content-Length, -1 when absent
    int writeErrno = 0;          // errno of the failed write
    bool gotNothing = false;     // the server closed the connection without a word
    bool tooLarge = false;       // the body exceeded Request::maxBytes (outcome Transport)

    bool ok() const { return outcome == Outcome::Ok; }
};

// Runs request, writing the body to fd from its current offset. Blocks the
// calling thread; safe to call from several threads at once.
Result DownloadToFd(const Request& request, int fd);

// The MIME type of a Content-Type value: the text before any ";", without
// surrounding white space ("Text/HTML; charset=x" gives "Text/HTML").
std::string MimeTypeOf(const std::string& contentType);
// Equal ignoring ASCII case.
bool SameMimeType(const std::string& a, const std::string& b);

// The host of an absolute URL (without IPv6 brackets), empty when the text
// is not one.
std::string HostOf(const std::string& url);
// base resolved with reference (an absolute URL, or a path relative to
// base); empty when either is unusable.
std::string ResolveUrl(const std::string& base, const std::string& reference);

}  // namespace tarvo::urldownload

#include "platform/url_download.h"

#include <curl/curl.h>
#include <errno.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include "foundation/dslog.h"
#include "platform/curl_https.h"
#include "platform/text.h"
#include "platform/trust.h"

namespace tarvo::urldownload {

namespace {

constexpr const char* kModule = "url_download";
constexpr long kMaxRedirects = 10;

// --- Owners of libcurl handles ------------------------------------------------

struct EasyFree {
    void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct SlistFree {
    void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};
struct UrlFree {
    void operator()(CURLU* p) const { curl_url_cleanup(p); }
};
struct CurlTextFree {
    void operator()(char* p) const { curl_free(p); }
};
using EasyHandle = std::unique_ptr<CURL, EasyFree>;
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;
using CurlText = std::unique_ptr<char, CurlTextFree>;

// --- One transfer ----------------------------------------------------------------

int VerifyServer(X509_STORE_CTX* store, void* arg);

struct Transfer {
    const Request* request = nullptr;
    Result* result = nullptr;
    CURL* easy = nullptr;
    int fd = -1;
    std::string host;         // the URL's host, for the trust rule
    bool headJudged = false;  // the final response head passed its checks
    bool aborted = false;     // we ended the transfer; result->outcome says why
    bool certRefused = false;
    std::string location;  // Location of the response head being read
    bool isFile = false;   // a file: URL has no status line
    curlhttps::ServerCheck check{VerifyServer, this};
};

std::mutex g_resolverMutex;
ProxyResolver g_resolver;

// The trust rule inside the handshake. Returning 0 with SSL_VERIFY_PEER makes
// OpenSSL abort the handshake, so the request is never sent.
int VerifyServer(X509_STORE_CTX* store, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    std::string why;
    const trust::Verdict verdict = trust::Evaluate(t->host, X509_STORE_CTX_get0_cert(store),
                                                   X509_STORE_CTX_get0_untrusted(store), "", &why);
    if (verdict == trust::Verdict::Refused) {
        t->certRefused = true;
        t->result->detail = why;
        DSLOG(DSLOG_ERROR, kModule, "Server certificate of '%s' refused: %s", t->host.c_str(),
              why.c_str());
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    DSLOG(DSLOG_INFO, kModule, "Server certificate of '%s' accepted: %s", t->host.c_str(),
          trust::VerdictName(verdict));
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

// Judges the response head once it is complete. False ends the transfer.
bool JudgeHead(Transfer* t) {
    Result* r = t->result;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    r->httpStatus = status;
    const char* type = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_TYPE, &type);
    r->mimeType = type != nullptr ? MimeTypeOf(type) : std::string();
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    r->expectedTotal = length;

    if (t->request->maxBytes != 0 && length > 0 &&
        static_cast<uint64_t>(length) > t->request->maxBytes) {
        r->tooLarge = true;
        r->outcome = Outcome::Transport;
        t->aborted = true;
        return false;
    }
    if (!t->isFile && (status < 200 || status > 299)) {
        r->outcome = Outcome::HttpStatus;
        t->aborted = true;
        return false;
    }
    if (t->request->checkMimeType && !SameMimeType(r->mimeType, t->request->expectedMimeType)) {
        r->outcome = Outcome::MimeMismatch;
        t->aborted = true;
        return false;
    }
    t->headJudged = true;
    return true;
}

size_t OnHeader(char* data, size_t size, size_t count, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    const size_t n = size * count;
    const bool blank =
        (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
    if (!blank) {
        static constexpr char kLocation[] = "location:";
        constexpr size_t kLocationLen = sizeof kLocation - 1;
        if (n > kLocationLen && strncasecmp(data, kLocation, kLocationLen) == 0) {
            std::string value(data + kLocationLen, n - kLocationLen);
            const auto first = value.find_first_not_of(" \t");
            const auto last = value.find_last_not_of(" \t\r\n");
            t->location =
                first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
        }
        return n;
    }
    std::string location;
    location.swap(t->location);
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) {
        return n;  // an interim answer; the real head follows
    }
    const char* current = nullptr;
    if (status >= 300 && status < 400 && !location.empty() &&
        curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &current) == CURLE_OK &&
        current != nullptr) {
        // libcurl follows this redirect; it may do so only on the same host:
        // the trust rule is asked about this host, and another one's
        // certificate would be judged against the wrong name.
        if (text::AsciiLower(HostOf(ResolveUrl(current, location))) == text::AsciiLower(t->host)) {
            return n;
        }
        DSLOG(DSLOG_ERROR, kModule, "Redirect from '%s' to another host refused", t->host.c_str());
        t->result->httpStatus = status;
        t->result->outcome = Outcome::HttpStatus;
        t->aborted = true;
        return 0;
    }
    return JudgeHead(t) ? n : 0;
}

size_t OnBody(char* data, size_t size, size_t count, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    const size_t n = size * count;
    if (!t->headJudged && !JudgeHead(t)) {
        return 0;
    }
    if (t->request->maxBytes != 0 && n > t->request->maxBytes - t->result->bytes) {
        t->result->tooLarge = true;
        t->result->outcome = Outcome::Transport;
        t->aborted = true;
        return 0;
    }
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(t->fd, data + done, n - done);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            t->result->writeErrno = w < 0 ? errno : EIO;
            t->result->outcome = Outcome::WriteFailed;
            t->aborted = true;
            return 0;
        }
        done += static_cast<size_t>(w);
    }
    t->result->bytes += n;
    if (t->request->progress) {
        t->request->progress(t->result->bytes, t->result->expectedTotal);
    }
    return n;
}

}  // namespace

template <typename T>
bool Set(CURL* easy, CURLoption option, T value) {
    return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

namespace {

// The scheme of an absolute URL in lower case, empty when it is not one.
std::string SchemeOf(const std::string& url) {
    UrlHandle u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return std::string();
    }
    char* scheme = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
        return std::string();
    }
    CurlText owned(scheme);
    return text::AsciiLower(scheme);
}

// The way to the server, set explicitly so that no environment variable
// picks another one behind the caller's back.
bool SetRoute(CURL* e, const Request& request) {
    ProxyRoute route;
    if (request.route == Request::Route::Proxy) {
        route.direct = false;
        route.proxy = request.proxy;
        route.user = request.proxyUser;
        route.password = request.proxyPassword;
    } else if (request.route == Request::Route::Default) {
        ProxyResolver resolver;
        {
            std::lock_guard<std::mutex> lock(g_resolverMutex);
            resolver = g_resolver;
        }
        if (!resolver) {
            return true;  // libcurl reads the environment
        }
        route = resolver(request.url);
    }
    if (route.direct || route.proxy.empty()) {
        return Set(e, CURLOPT_PROXY, "");
    }
    DSLOG(DSLOG_INFO, kModule, "Through the proxy %s", route.proxy.c_str());
    const std::string proxy = "http://" + route.proxy;
    if (!Set(e, CURLOPT_PROXY, proxy.c_str()) || !Set(e, CURLOPT_NOPROXY, "")) {
        return false;
    }
    if (!route.user.empty()) {
        return Set(e, CURLOPT_PROXYUSERNAME, route.user.c_str()) &&
               Set(e, CURLOPT_PROXYPASSWORD, route.password.c_str()) &&
               Set(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_NTLM));
    }
    return true;
}

}  // namespace

void SetProxyResolver(ProxyResolver resolver) {
    std::lock_guard<std::mutex> lock(g_resolverMutex);
    g_resolver = std::move(resolver);
}

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Ok:
            return "ok";
        case Outcome::BadRequest:
            return "bad request";
        case Outcome::CertificateRefused:
            return "certificate refused";
        case Outcome::Transport:
            return "transport error";
        case Outcome::HttpStatus:
            return "HTTP status";
        case Outcome::MimeMismatch:
            return "MIME type mismatch";
        case Outcome::WriteFailed:
            return "write failed";
    }
    return "?";
}

std::string MimeTypeOf(const std::string& contentType) {
    std::string type = contentType.substr(0, contentType.find(';'));
    const auto first = type.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    const auto last = type.find_last_not_of(" \t");
    return type.substr(first, last - first + 1);
}

bool SameMimeType(const std::string& a, const std::string& b) {
    return text::AsciiLower(a) == text::AsciiLower(b);
}

std::string HostOf(const std::string& url) {
    if (!curlhttps::GlobalInit()) {
        return std::string();
    }
    UrlHandle u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return std::string();
    }
    char* host = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) {
        return std::string();
    }
    CurlText owned(host);
    return text::StripBrackets(host);
}

std::string ResolveUrl(const std::string& base, const std::string& reference) {
    if (!curlhttps::GlobalInit()) {
        return std::string();
    }
    UrlHandle u(curl_url());
    // The second set resolves reference against the URL the handle holds.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) {
        return std::string();
    }
    char* text = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || text == nullptr) {
        return std::string();
    }
    CurlText owned(text);
    return text;
}

Result DownloadToFd(const Request& request, int fd) {
    Result result;
    if (!curlhttps::GlobalInit()) {
        result.detail = "curl_global_init failed";
        return result;
    }
    Transfer t;
    t.request = &request;
    t.result = &result;
    t.fd = fd;
    t.host = HostOf(request.url);
    t.isFile = SchemeOf(request.url) == "file";
    if (t.host.empty() && !t.isFile) {
        result.detail = "no host in the URL";
        return result;
    }
    EasyHandle easy(curl_easy_init());
    if (!easy) {
        result.detail = "curl_easy_init failed";
        return result;
    }
    t.easy = easy.get();
    HeaderList headers;
    if (!request.hostHeader.empty()) {
        const std::string line = "Host: " + request.hostHeader;
        headers.reset(curl_slist_append(nullptr, line.c_str()));
        if (!headers) {
            result.detail = "curl_slist_append failed";
            return result;
        }
    }
    // A server may send us on to another web page, never into a local file.
    std::string redirectSchemes;
    for (const char* scheme : {"http", "https"}) {
        if (("," + request.schemes + ",").find(std::string(",") + scheme + ",") !=
            std::string::npos) {
            redirectSchemes += redirectSchemes.empty() ? scheme : std::string(",") + scheme;
        }
    }
    if (redirectSchemes.empty()) {
        redirectSchemes = "https";
    }
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    CURL* e = easy.get();
    const bool configured =
        curlhttps::PrepareHttps(e, &t.check, errorBuffer) &&
        Set(e, CURLOPT_URL, request.url.c_str()) &&
        // HTTPS unless the caller names more: a plain connection has no
        // certificate to judge. A file: URL never redirects.
        Set(e, CURLOPT_PROTOCOLS_STR, request.schemes.c_str()) &&
        Set(e, CURLOPT_REDIR_PROTOCOLS_STR, redirectSchemes.c_str()) &&
        Set(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes)) &&
        SetRoute(e, request) && Set(e, CURLOPT_FOLLOWLOCATION, 1L) &&
        Set(e, CURLOPT_MAXREDIRS, kMaxRedirects) && Set(e, CURLOPT_HTTPGET, 1L) &&
        Set(e, CURLOPT_USERAGENT,
            request.userAgent.empty() ? nullptr : request.userAgent.c_str()) &&
        Set(e, CURLOPT_HTTPHEADER, headers.get()) &&
        // A proxy's CONNECT answer is not the server's head.
        Set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) &&
        Set(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.idleSeconds)) &&
        Set(e, CURLOPT_LOW_SPEED_LIMIT, 1L) &&
        Set(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.idleSeconds)) &&
        Set(e, CURLOPT_TIMEOUT, static_cast<long>(request.waitSeconds)) &&
        Set(e, CURLOPT_HEADERFUNCTION, OnHeader) &&
        Set(e, CURLOPT_HEADERDATA, static_cast<void*>(&t)) &&
        Set(e, CURLOPT_WRITEFUNCTION, OnBody) && Set(e, CURLOPT_WRITEDATA, static_cast<void*>(&t));
    if (!configured) {
        result.detail = "a libcurl option was refused";
        return result;
    }

    const CURLcode code = curl_easy_perform(e);
    result.curlCode = code;
    result.curlText = curl_easy_strerror(code);
    if (!t.certRefused) {
        result.detail = errorBuffer;
    }
    if (t.aborted) {
        return result;  // outcome already says why
    }
    if (t.certRefused) {
        result.outcome = Outcome::CertificateRefused;
        return result;
    }
    if (code != CURLE_OK) {
        result.gotNothing = code == CURLE_GOT_NOTHING;
        result.outcome = Outcome::Transport;
        return result;
    }
    // A response without a body never reaches OnBody; its head still counts.
    if (!t.headJudged && !JudgeHead(&t)) {
        return result;
    }
    result.outcome = Outcome::Ok;
    return result;
}

}  // namespace tarvo::urldownload

namespace tarvo::curlhttps {

// --- The set-up every HTTPS connection shares --------------------------------------

namespace {

// libcurl calls this after applying its own TLS options (which set
// SSL_VERIFY_NONE, as we turn its checks off), so what we set here wins:
// every certificate goes through the connection's check and nothing else.
CURLcode PrepareSslContext(CURL*, void* sslCtx, void* clientp) {
    const auto* check = static_cast<const ServerCheck*>(clientp);
    auto* ctx = static_cast<SSL_CTX*>(sslCtx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, check->verify, check->arg);
    return CURLE_OK;
}

}  // namespace

bool GlobalInit() {
    // curl_global_init must run once before any other call and is not safe to
    // race with itself on every libcurl version we may meet.
    static std::once_flag once;
    static CURLcode code = CURLE_OK;
    std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return code == CURLE_OK;
}

bool PrepareHttps(CURL* e, const ServerCheck* check, char* errorBuffer) {
    using urldownload::Set;
    return Set(e, CURLOPT_ERRORBUFFER, errorBuffer) &&
           // Only HTTPS: a plain connection has no certificate to judge.
           Set(e, CURLOPT_PROTOCOLS_STR, "https") && Set(e, CURLOPT_REDIR_PROTOCOLS_STR, "https") &&
           Set(e, CURLOPT_NOSIGNAL, 1L) && Set(e, CURLOPT_SSL_VERIFYPEER, 0L) &&
           Set(e, CURLOPT_SSL_VERIFYHOST, 0L) && Set(e, CURLOPT_SSL_SESSIONID_CACHE, 0L) &&
           Set(e, CURLOPT_SSL_CTX_FUNCTION, PrepareSslContext) &&
           Set(e, CURLOPT_SSL_CTX_DATA, const_cast<void*>(static_cast<const void*>(check)));
}

}  // namespace tarvo::curlhttps

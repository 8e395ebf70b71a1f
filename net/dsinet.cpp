/*
 * Runs the launcher's HTTPS exchanges with a gateway, and DSInet owns one DSInetImpl that does the
 * work. The setters record the proxy, preset address, certificate and TLS callback settings. open
 * then chooses the remote address, builds a TLS session from those settings and connects. Each
 * httpSendRequest first settles any unread earlier response, then sends headers that carry the
 * stored cookies, reads the response headers and stores their Set-Cookie values. httpRecvResponse
 * or httpRecv then read the body. Cookies live in a hash keyed by name that deletes its values
 * itself, and close empties that hash along with the connection.
 */
#include "net/dsinet.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "foundation/dshash.h"
#include "foundation/dslog.h"
#include "net/DSUrl.h"
#include "net/http_connection.h"
#include "net/http_requester.h"
#include "net/log_mask.h"
#include "net/socket_wait.h"

namespace {

constexpr char kModule[] = "DSInet";
constexpr char kSendModule[] = "DSInet::httpSendRequest";
// Response headers carry at most this many Set-Cookie values that we keep.
constexpr int kMaxSetCookies = 10;
// Send timeouts for httpSendRequest: a request that carries a Range header gets 10 seconds, any
// other request gets 30.
constexpr int kSendTimeoutSeconds = 30;
constexpr int kRangeSendTimeoutSeconds = 10;
constexpr int kResponseTimeoutSeconds = 30;
// Bounds on a response from a gateway that is hostile or broken: the whole
// header block, and a body read whole into memory (gateway pages; installer
// downloads take another road).
constexpr int kHeaderDeadlineSeconds = 60;
// 16 MiB, that is 16,777,216 bytes, handed to set_body_limit before each httpRecvResponse; only
// test builds may lower it.
constexpr int kBodyLimitBytes = 16 * 1024 * 1024;
// What an unread body may cost before the next request: more than this is
// cheaper to leave behind with its connection.
constexpr int kDrainLimitBytes = 64 * 1024;
// The time settlePreviousResponse allows for draining; a small body still arriving after that
// costs the connection.
constexpr int kDrainSeconds = 2;

// Test builds may lower a bound through the environment, so that no test
// waits a minute to see it hold.
int Bound(const char* testVariable, int value) {
#ifdef TARVO_TEST_HOOKS
    // Only a positive value below the built-in bound is taken. Against 60, "5" gives 5, while "0",
    // "abc" (atoi gives 0) or "90" leave 60, so the environment can never raise a bound.
    if (const char* text = std::getenv(testVariable)) {
        const int lowered = std::atoi(text);
        if (lowered > 0 && lowered < value) {
            return lowered;
        }
    }
#else
    (void)testVariable;
#endif
    // In builds without test hooks, or when the variable is absent or unusable, the built-in bound
    // holds.
    return value;
}

// Free callback of the cookie table. Each value put in it is a DSCookie made with new, so replaced
// cookies and a reset table end here.
void FreeCookie(void* value) {
    delete static_cast<DSInetImpl::DSCookie*>(value);
}

// Text from start up to the next ';' or the end.
void CopyToSemicolon(DSStr& out, const char* start) {
    // "abc; path=/" gives "abc"; with no ';' the whole rest of the text is taken.
    const char* end = std::strchr(start, ';');
    out.assign(start, end != nullptr ? static_cast<int>(end - start)
                                     : static_cast<int>(std::strlen(start)));
}

// Resolves host:port with the system resolver. The records are logged with
// the given label; the first one goes to out.
bool Resolve(const char* host, int port, const char* label, sockaddr_storage* out) {
    // AF_UNSPEC lets both IPv4 and IPv6 records come back; stream and TCP match the HTTPS
    // connection made from the result.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    char service[16];
    // The port goes to getaddrinfo as a decimal service string; 16 bytes hold any int with its
    // sign and NUL.
    std::snprintf(service, sizeof service, "%d", port);
    addrinfo* results = nullptr;
    const int err = getaddrinfo(host, service, &hints, &results);
    // A resolver error and an empty result list both fail here, and the empty case logs err 0.
    if (err != 0 || results == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "getaddrinfo failed to resolve %s %s, err %d", label, host,
              err);
        return false;
    }
    bool first = true;
    for (addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
        // A record longer than sockaddr_storage cannot fit in out, so it is neither logged nor
        // chosen.
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        char text[INET6_ADDRSTRLEN + 1] = "";
        DS_INET_NTOP(ai->ai_addr, text, sizeof text);
        DSLOG(DSLOG_INFO, kModule, "%s %s resolved to %s, port %d", label, host, text, port);
        // Only the first fitting record is copied, after zero-filling out, so bytes past its
        // length read as zero; later records are only logged.
        if (first) {
            std::memset(out, 0, sizeof *out);
            std::memcpy(out, ai->ai_addr, ai->ai_addrlen);
            first = false;
        }
    }
    freeaddrinfo(results);
    // If first is still set, no record fit, so the result is false even though getaddrinfo
    // succeeded.
    return !first;
}

}  // namespace

// ------------------------------------------------------------- DSCookie ----

DSInetImpl::DSCookie::DSCookie(const char* setCookie) {
    // A null Set-Cookie text parses as empty: all fields stay empty and secure stays false.
    const char* text = setCookie != nullptr ? setCookie : "";
    // Name is the text before the first '=', and the value runs to the next ';'. "DSID=ab12;
    // path=/; secure" gives name DSID and value ab12; with no '=' both stay empty.
    const char* eq = std::strchr(text, '=');
    if (eq != nullptr) {
        name.assign(text, static_cast<int>(eq - text));
        CopyToSemicolon(value, eq + 1);
    }
    // The search covers the whole text, so "path=" counts wherever it first appears.
    if (const char* p = std::strstr(text, "path=")) {
        CopyToSemicolon(path, p + 5);
    }
    // A cookie named "expires" is not its own attribute: the search starts
    // after the first character.
    if (text[0] != '\0') {
        if (const char* e = std::strstr(text + 1, "expires=")) {
            CopyToSemicolon(expires, e + 8);
        }
    }
    // Only the exact "; secure" with one space sets the flag; ";secure" or "; Secure" leave it
    // false.
    secure = std::strstr(text, "; secure") != nullptr;
}

// ----------------------------------------------------------- DSInetImpl ----

DSInetImpl::DSInetImpl(const char* userAgent, bool fips)
    : m_userAgent(userAgent != nullptr ? userAgent : ""), m_cookies(new DSHash()), m_fips(fips) {
    // From here the table owns the cookies and deletes each value it drops through FreeCookie.
    m_cookies->setFreeCallback(FreeCookie);
}

DSInetImpl::~DSInetImpl() {
    // close releases the requester, connection and TLS session before the proxy settings the
    // connection was given and before the cookie table it empties.
    close();
    delete m_proxyInfo;
    delete m_cookies;
}

int DSInetImpl::setUserAgent(const char* userAgent) {
    m_userAgent = userAgent != nullptr ? userAgent : "";
    return DSINET_OK;
}

// The setters keep their own copies of the text and store null as empty; an empty hash means
// setupSession sets none.
int DSInetImpl::setCertHash(char* hash) {
    m_certHash = hash != nullptr ? hash : "";
    return DSINET_OK;
}

// A non-empty thumbprint puts every later session in ZTA mode, ahead of the FQDN and server-type
// checks.
int DSInetImpl::setSdpThumbprint(char* thumbprint) {
    m_sdpThumbprint = thumbprint != nullptr ? thumbprint : "";
    return DSINET_OK;
}

// The server type decides ZTA mode only when no thumbprint is set; an empty type lets the FQDN
// pattern decide.
int DSInetImpl::setServerType(char* serverType) {
    m_serverType = serverType != nullptr ? serverType : "";
    return DSINET_OK;
}

int DSInetImpl::setLoginCertContext(const void* context) {
    // Only the pointer is kept, and each setupSession hands it to the new TLS session, so it must
    // outlive the sessions.
    m_loginCertContext = const_cast<void*>(context);
    return DSINET_OK;
}

int DSInetImpl::setCertVerifyMethod(CertVerifyMethod method) {
    m_certVerifyMethod = method;
    return DSINET_OK;
}

// Function and context are stored as a pair: setupSession registers verifyTrampoline only when fn
// is non-null, and the trampoline passes ctx back to fn.
int DSInetImpl::setCertVerifyFunction(DSInetCertVerifyFunc fn, void* ctx) {
    m_certVerifyFunc = fn;
    m_certVerifyCtx = ctx;
    return DSINET_OK;
}

// setupSession registers client-certificate handling only when both validate and sign are set; ctx
// goes back to each.
int DSInetImpl::setCertMSSLVerifySignFunction(DSSSLClientCertValidateFunc validate,
                                              DSSSLClientCertSignFunc sign, void* ctx) {
    m_clientCertValidate = validate;
    m_clientCertSign = sign;
    m_clientCertCtx = ctx;
    return DSINET_OK;
}

int DSInetImpl::setRemoteAddr(const sockaddr* addr, int len) {
    // The length must be 1 to 128 bytes. The storage is zeroed first so that a shorter address
    // leaves the remaining bytes zero.
    if (addr == nullptr || len <= 0 || len > 128) {
        DSLOG(DSLOG_ERROR, kModule, "unusable remote address (length %d)", len);
        return DSINET_ERR_ARGUMENT;
    }
    std::memset(&m_remoteAddr, 0, sizeof m_remoteAddr);
    std::memcpy(&m_remoteAddr, addr, static_cast<size_t>(len));
    // From now on open connects to this address instead of resolving the host, unless a proxy is
    // set.
    m_haveRemoteAddr = true;
    return DSINET_OK;
}

// Each call replaces earlier settings. The old settings are dropped first, so a call that fails
// leaves no proxy at all.
int DSInetImpl::setProxy(const char* host, int port, const char* user, const char* password) {
    delete m_proxyInfo;
    m_proxyInfo = nullptr;
    auto empty = [](const char* s) { return s == nullptr || *s == '\0'; };
    // Empty host, user and password with port 0 is the request to clear the proxy.
    if (empty(host) && port == 0 && empty(user) && empty(password)) {
        DSLOG(DSLOG_INFO, kModule, "proxy settings deleted");
        return DSINET_OK;
    }
    // The preset remote address names the gateway, never the proxy: the
    // proxy is always looked up by its own name.
    sockaddr_storage addr{};
    // The proxy is resolved now, not at open. A name that fails to resolve leaves no proxy and
    // returns DSINET_ERR_RESOLVE.
    if (empty(host) || !Resolve(host, port, "proxy", &addr)) {
        if (empty(host)) {
            // An empty host gets the same log line as a resolver failure, with error 0.
            DSLOG(DSLOG_ERROR, kModule, "getaddrinfo failed to resolve proxy %s, err %d", "", 0);
        }
        return DSINET_ERR_RESOLVE;
    }
    // "domain\user" carries its own domain.
    std::string userText = user != nullptr ? user : "";
    std::string domain;
    // The split is at the first backslash: "dom\name" gives domain "dom" and user "name"; with no
    // backslash the domain passed is null.
    const size_t slash = userText.find('\\');
    if (slash != std::string::npos) {
        domain = userText.substr(0, slash);
        userText = userText.substr(slash + 1);
    }
    m_proxyInfo =
        new DSProxyInfo(reinterpret_cast<const sockaddr*>(&addr),
                        DS_GET_ADDR_LEN(reinterpret_cast<const sockaddr*>(&addr)), userText.c_str(),
                        password, domain.empty() ? nullptr : domain.c_str());
    // The password reaches the log only as "xxxx" or "none".
    DSLOG(DSLOG_INFO, kModule, "proxy set to %s port %d (user '%s', password %s)", host, port,
          userText.c_str(), (password != nullptr && *password != '\0') ? "xxxx" : "none");
    return DSINET_OK;
}

int DSInetImpl::open(DSUrl& url, const sockaddr* local, int localLen, unsigned long flags,
                     unsigned int timeoutSeconds, const char* fqdn) {
    // The URL overloads take host, port and scheme from the URL and forward them.
    return open(url.getHost(), url.getPort(), url.getScheme(), local, localLen, flags,
                timeoutSeconds, fqdn);
}

int DSInetImpl::open(DSUrl& url, unsigned long flags, unsigned int localIPv4,
                     unsigned int timeoutSeconds, const char* fqdn) {
    return open(url.getHost(), url.getPort(), url.getScheme(), flags, localIPv4, timeoutSeconds,
                fqdn);
}

int DSInetImpl::open(const char* host, int port, int scheme, unsigned long flags,
                     unsigned int localIPv4, unsigned int timeoutSeconds, const char* fqdn) {
    // The IPv4 overload wraps localIPv4 in a sockaddr_in with port 0 and forwards it as the local
    // address.
    sockaddr_in local{};
    DS_SET_ADDR_IN4(reinterpret_cast<sockaddr*>(&local), localIPv4, 0);
    return open(host, port, scheme, reinterpret_cast<const sockaddr*>(&local),
                static_cast<int>(sizeof local), flags, timeoutSeconds, fqdn);
}

int DSInetImpl::setupSession(unsigned long flags) {
    // calloc zero-fills the settings before the DSSSL calls fill them in.
    m_session = static_cast<_DSSSLSession*>(std::calloc(1, sizeof(_DSSSLSession)));
    if (m_session == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "out of memory for the TLS session settings");
        return DSINET_ERR_SSL_SETUP;
    }
    // ZTA mode is decided in order: a thumbprint, then, with no server type, an FQDN matching
    // ".e." or starting "e." (as in "e.host"), then one of the three sdp server types.
    bool zta = false;
    if (!m_sdpThumbprint.empty()) {
        DSLOG(DSLOG_INFO, kModule, "Setting ZTA mode based on thumbprint '%s'",
              m_sdpThumbprint.c_str());
        zta = true;
    } else if (m_serverType.empty() &&
               (m_fqdn.find(".e.") >= 0 || std::strncmp(m_fqdn.c_str(), "e.", 2) == 0)) {
        DSLOG(DSLOG_INFO, kModule, "Setting ZTA mode as it is mTLS URL '%s'", m_fqdn.c_str());
        zta = true;
    } else if (m_serverType.cmp("sdp-controller") == 0 || m_serverType.cmp("sdp-gateway") == 0 ||
               m_serverType.cmp("sdp-enrollment") == 0) {
        DSLOG(DSLOG_INFO, kModule, "Setting ZTA mode based on server type '%s'",
              m_serverType.c_str());
        zta = true;
    }
    // The ignore-certificate choice comes from the flags given to open.
    const bool ignore = (flags & DSINET_FLAG_IGNORE_CERT) != 0;
    DSSSL_set_ZTA_mode(m_session, zta);
    DSSSL_set_login_cert_context(m_session, m_loginCertContext);
    DSSSL_set_ignore_cert_check(m_session, ignore);
    if (!m_certHash.empty()) {
        DSSSL_set_cert_hash(m_session, m_certHash.c_str());
    }
    // If DSSSL_init fails, the settings are freed and m_session is cleared, so close has no
    // session to free.
    if (DSSSL_init(m_session, m_fips) != DSSSL_OK) {
        DSLOG(DSLOG_ERROR, kModule, "DSSSL_init failed");
        std::free(m_session);
        m_session = nullptr;
        return DSINET_ERR_SSL_SETUP;
    }
    DSSSL_set_ignore_cert_check(m_session, ignore);
    // Registers verifyTrampoline with this object as context, so the library's chain check reaches
    // m_certVerifyFunc.
    if (m_certVerifyFunc != nullptr) {
        if (DSSSL_set_cert_verify_funcCAPI(m_session, verifyTrampoline) != DSSSL_OK ||
            DSSSL_set_cert_verify_context(m_session, this) != DSSSL_OK) {
            DSLOG(DSLOG_ERROR, kModule, "DSSLSock Failed register callback");
            return DSINET_ERR_SSL_SETUP;
        }
    }
    // Client-certificate handling is registered only when both validate and sign callbacks are
    // present.
    if (m_clientCertValidate != nullptr && m_clientCertSign != nullptr) {
        if (DSSSL_set_client_cert_func(m_session, this, validateTrampoline, signTrampoline) !=
            DSSSL_OK) {
            DSLOG(DSLOG_ERROR, kModule, "DSSLSock Failed register callback MSSL");
            return DSINET_ERR_SSL_SETUP;
        }
    }
    return DSINET_OK;
}

int DSInetImpl::open(const char* host, int port, int scheme, const sockaddr* local, int localLen,
                     unsigned long flags, unsigned int timeoutSeconds, const char* fqdn) {
    // An empty or null host is refused before any state changes.
    if (host == nullptr || *host == '\0') {
        DSLOG(DSLOG_ERROR, kModule, "no host to open");
        return DSINET_ERR_RESOLVE;
    }
    // Host, port and FQDN are recorded before the already-open check. The FQDN is the name handed
    // to the connection and checked by setupSession.
    m_host = host;
    m_port = port;
    // A non-empty fqdn is used as given, while an empty or null fqdn falls back to the host; the
    // two fallbacks differ only in their log line.
    if (fqdn != nullptr && *fqdn != '\0') {
        m_fqdn = fqdn;
        DSLOG(DSLOG_VERBOSE, kModule, "FQDN is '%s'", fqdn);
    } else if (fqdn != nullptr) {
        m_fqdn = host;
        DSLOG(DSLOG_VERBOSE, kModule, "Received FQDN is empty so setting it to '%s'", host);
    } else {
        m_fqdn = host;
        DSLOG(DSLOG_VERBOSE, kModule, "FQDN was NULL, so setting fqdn as '%s'", host);
    }
    // A second open without close is refused.
    if (isOpen()) {
        DSLOG(DSLOG_ERROR, kModule, "already open");
        return DSINET_ERR_ALREADY_OPEN;
    }

    sockaddr_storage remote{};
    // The remote address is chosen in order: a set proxy, then a preset address from
    // setRemoteAddr, then a lookup of the host.
    if (m_proxyInfo != nullptr) {
        // The proxy reaches the gateway by name; only the port counts here.
        DS_SET_ADDR_IN4(reinterpret_cast<sockaddr*>(&remote), 0,
                        htons(static_cast<uint16_t>(port)));
    } else if (m_haveRemoteAddr) {
        remote = m_remoteAddr;
        char text[INET6_ADDRSTRLEN + 1] = "";
        DS_INET_NTOP(reinterpret_cast<const sockaddr*>(&remote), text, sizeof text);
        DSLOG(DSLOG_INFO, kModule, "using preset remoteAddr %s port %d", text,
              ntohs(DS_GET_ADDR_PORT(reinterpret_cast<const sockaddr*>(&remote))));
    } else if (!Resolve(host, port, "Vosk host", &remote)) {
        return DSINET_ERR_RESOLVE;
    }
    // A length of 0 means DS_GET_ADDR_LEN did not recognise the address, so the connection is not
    // attempted.
    const int remoteLen = DS_GET_ADDR_LEN(reinterpret_cast<const sockaddr*>(&remote));
    if (remoteLen == 0) {
        DSLOG(DSLOG_ERROR, kModule, "unusable remote address for %s", host);
        return DSINET_ERR_ARGUMENT;
    }

    // Only HTTPS is accepted, and the scheme is checked only after the address is settled.
    if (scheme != DSURL_SCHEME_HTTPS) {
        DSLOG(DSLOG_ERROR, kModule, "unsupported scheme %d for %s", scheme, host);
        return DSINET_ERR_UNSUPPORTED;
    }
    m_scheme = scheme;
    m_openFlags = flags;

    // Each open builds fresh TLS settings from the current setters, and close frees them.
    const int sessionResult = setupSession(flags);
    if (sessionResult != DSINET_OK) {
        return sessionResult;
    }

    // The connection is put in non-blocking mode so that timed_connect can bound the wait by
    // timeoutSeconds.
    m_connection = new DSHTTPConnection(reinterpret_cast<const sockaddr*>(&remote), remoteLen,
                                        m_fqdn.c_str(), local, localLen);
    m_connection->set_ssl_sess(m_session);
    m_connection->set_proxy_info(m_proxyInfo);
    m_connection->set_nonblocking(true);
    if (m_connection->timed_connect(static_cast<int>(timeoutSeconds)) != DSHTTP_COMPLETE) {
        int code = 0;
        const int kind = m_connection->get_error(&code);
        // A proxy that demands credentials maps to DSINET_ERR_PROXY_AUTH, so the caller can ask
        // for them and retry; any other failure logs its code and maps to DSINET_ERR_CONNECT.
        if (kind == DSHTTP_ERR_PROXY_AUTH) {
            DSLOG(DSLOG_ERROR, kModule, "failed to connect to (%s) proxy credentials needed", host);
            return DSINET_ERR_PROXY_AUTH;
        }
        DSLOG(DSLOG_ERROR, kModule, "failed to connect to (%s) error %d", host, code);
        return DSINET_ERR_CONNECT;
    }
    return DSINET_OK;
}

int DSInetImpl::close() {
    // The requester goes before the connection. The cookie table is emptied, so a reopened
    // connection starts with no cookies.
    delete m_requester;
    m_requester = nullptr;
    if (m_connection != nullptr) {
        m_connection->disconnect();
        delete m_connection;
        m_connection = nullptr;
    }
    if (m_session != nullptr) {
        DSSSL_free(m_session);
        std::free(m_session);
        m_session = nullptr;
    }
    m_cookies->reset();
    return DSINET_OK;
}

// true makes the connection blocking, because the flag is passed inverted to set_nonblocking.
int DSInetImpl::setBlocking(bool blocking) {
    if (m_connection == nullptr) {
        return DSINET_ERR_NOT_OPEN;
    }
    m_connection->set_nonblocking(!blocking);
    return DSINET_OK;
}

int DSInetImpl::getSocket() {
    if (m_connection == nullptr) {
        return DSINET_ERR_NO_SOCKET;
    }
    return m_connection->get_socket();
}

// ------------------------------------------------------------- requests ----

int DSInetImpl::prepareHeaders(char* verb, char* url, char* version, char* referer, char* accept,
                               DSInetPair* extraHeaders, int bodyLen, bool hasBody, char* range,
                               char* hostFqdn) {
    // Headers need an open connection; without one no requester is made.
    if (m_connection == nullptr) {
        DSLOG(DSLOG_ERROR, kSendModule, "not open");
        return DSINET_ERR_NOT_OPEN;
    }
    // Each request gets a fresh requester. The previous one, with its response, is dropped here,
    // so later header queries see only the new response.
    delete m_requester;
    m_requester = new DSHTTPRequester(nullptr);
    DSHTTPRequester& req = *m_requester;
    // Defaults when null: method GET, URI "/", version "1.0".
    req.set_method(verb != nullptr ? verb : "GET");
    req.set_uri(url != nullptr ? url : "/");
    req.set_version(version != nullptr ? version : "1.0");

    bool ok = req.add_request_header("Accept", accept != nullptr ? accept : "*/*") &&
              req.add_request_header("Accept-Language", "en-us");
    // Keep-Alive is requested unless the connection was opened with DSINET_FLAG_NO_CONNECTION.
    if (ok && (m_openFlags & DSINET_FLAG_NO_CONNECTION) == 0) {
        ok = req.add_request_header("Connection", "Keep-Alive");
    }
    ok = ok && req.add_request_header("User-Agent",
                                      m_userAgent.empty() ? "dsclient/5.0" : m_userAgent.c_str());
    if (ok && referer != nullptr) {
        ok = req.add_request_header("Referer", referer);
    }
    if (ok && range != nullptr) {
        ok = req.add_request_header("Range", range);
    }
    // Host header: hostFqdn when given, otherwise m_host passed through DS_HOST_TO_URL. snprintf
    // keeps at most 299 characters.
    char hostBuf[300];
    if (hostFqdn != nullptr && *hostFqdn != '\0') {
        DSLOG(DSLOG_VERBOSE, kSendModule, "Host FQDN set to %s", hostFqdn);
        std::snprintf(hostBuf, sizeof hostBuf, "%s", hostFqdn);
    } else {
        DS_HOST_TO_URL(m_host.c_str(), hostBuf, sizeof hostBuf);
    }
    DSLOG(DSLOG_VERBOSE, kSendModule, "Updating request host header to %s", hostBuf);
    ok = ok && req.add_request_header("Host", hostBuf);
    // extraHeaders ends at the first entry with a null name; a null value is sent as empty.
    for (DSInetPair* p = extraHeaders; ok && p != nullptr && p->name != nullptr; ++p) {
        ok = req.add_request_header(p->name, p->value != nullptr ? p->value : "");
    }
    // Content-length is sent whenever a body pointer is given, using the length clamped in
    // httpSendRequest: a bodyLen of -3 sends "0".
    if (ok && hasBody) {
        char len[16];
        std::snprintf(len, sizeof len, "%d", bodyLen);
        ok = req.add_request_header("Content-length", len);
    }

    const char* uri = url != nullptr ? url : "/";
    // A cookie goes out when its path is empty or is a case-insensitive prefix of the URI. Path
    // "/dana" matches "/dana-na/x" and "/DANA", but not "/da".
    for (DSHashItem* it = m_cookies->getFirst(); ok && it != nullptr; it = m_cookies->getNext(it)) {
        auto* c = static_cast<DSCookie*>(DSHash::getValue(it));
        if (!c->path.empty() && strncasecmp(uri, c->path.c_str(), c->path.len()) != 0) {
            continue;
        }
        // A secure cookie is sent only on an HTTPS connection.
        if (c->secure && m_scheme != DSURL_SCHEME_HTTPS) {
            continue;
        }
        // DSID and DSDID go out with "; path=/; secure" appended to the value passed as the
        // cookie.
        if (c->name.cmp("DSID") == 0 || c->name.cmp("DSDID") == 0) {
            DSStr v(c->value);
            v += "; path=/; secure";
            ok = req.add_request_cookie(c->name.c_str(), v.c_str());
        } else {
            ok = req.add_request_cookie(c->name.c_str(), c->value.c_str());
        }
    }
    // Any failed header or cookie addition ends the request with DSINET_ERR_REQUEST.
    if (!ok) {
        DSLOG(DSLOG_ERROR, kSendModule, "out of memory preparing the request");
        return DSINET_ERR_REQUEST;
    }
    return DSINET_OK;
}

void DSInetImpl::settlePreviousResponse() {
    // There is nothing to settle with no request yet, no connection, or a response already read to
    // its end.
    if (m_requester == nullptr || m_connection == nullptr ||
        m_requester->get_state() == DSHTTP_REQ_IDLE) {
        return;
    }
    const int remaining = m_requester->get_remaining_body_len();
    // Only a body with a known remainder of at most 64 KiB is drained. 10,000 bytes read within 2
    // seconds keep the connection, while 100,000 bytes or an unknown length (negative) disconnect
    // it.
    if (m_requester->get_state() == DSHTTP_REQ_READING_BODY && remaining >= 0 &&
        remaining <= kDrainLimitBytes) {
        DSStr discard;
        if (m_requester->get_response_body(m_connection, discard, kDrainSeconds) ==
                DSHTTP_COMPLETE &&
            m_requester->get_state() == DSHTTP_REQ_IDLE) {
            DSLOG(DSLOG_VERBOSE, kModule, "drained %d unread response body bytes", discard.len());
            return;
        }
    }
    DSLOG(DSLOG_INFO, kModule, "the previous response was not read to its end; closing the connection");
    // Dropping the connection means no leftover bytes of the old response can be read as the start
    // of the next one.
    m_connection->disconnect();
}

int DSInetImpl::httpSendRequest(char* verb, char* url, char* version, char* referer,
                                unsigned long /*reserved*/, char* accept, DSInetPair* extraHeaders,
                                char* body, int bodyLen, char* range, char* hostFqdn) {
    // The whole session value is masked, however long and wherever it ends.
    const std::string masked = tarvo::logmask::SessionIdsMasked(url != nullptr ? url : "");
    DSLOG(DSLOG_INFO, kSendModule, "Sending http request verb: %s url: %s",
          verb != nullptr ? verb : "", masked.c_str());
    // Only HTTP/1.0 is sent; a null version takes the "1.0" default.
    if (version != nullptr && std::strcmp(version, "1.0") != 0) {
        DSLOG(DSLOG_ERROR, kSendModule, "unsupported HTTP version %s", version);
        return DSINET_ERR_UNSUPPORTED;
    }
    // The engine sends the body as text; a copy of exactly bodyLen bytes keeps
    // it from reading past the caller's buffer. A NUL inside would cut the
    // text short of the Content-length announced, and the gateway would wait
    // for bytes that never come.
    const bool hasBody = body != nullptr;
    // A zero or negative bodyLen with a body pointer sends an empty body with Content-length 0.
    const int len = hasBody && bodyLen > 0 ? bodyLen : 0;
    // Exactly len bytes are scanned, so a length of 0 scans nothing.
    if (hasBody && std::memchr(body, '\0', static_cast<size_t>(len)) != nullptr) {
        DSLOG(DSLOG_ERROR, kSendModule, "request body holds a NUL byte; refused");
        return DSINET_ERR_ARGUMENT;
    }
    // Settling has to come before prepareHeaders, because the drain reads through the old
    // requester that prepareHeaders deletes.
    settlePreviousResponse();
    const int prep = prepareHeaders(verb, url, version, referer, accept, extraHeaders, len, hasBody,
                                    range, hostFqdn);
    if (prep != DSINET_OK) {
        return prep;
    }
    std::string bodyCopy;
    if (hasBody) {
        bodyCopy.assign(body, static_cast<size_t>(len));
    }
    // A range request gets 10 seconds to send and any other request 30.
    const int sendTimeout = range != nullptr ? kRangeSendTimeoutSeconds : kSendTimeoutSeconds;
    int r =
        m_requester->timed_request(m_connection, hasBody ? bodyCopy.c_str() : nullptr, sendTimeout);
    if (r != DSHTTP_COMPLETE) {
        int code = 0;
        m_requester->get_error(&code);
        DSLOG(DSLOG_ERROR, kSendModule, "failed to issue HTTP request. Error %d", code);
        return DSINET_ERR_REQUEST;
    }
    // Headers get the 30-second wait per read and a 60-second deadline for the whole header block;
    // test builds may lower either.
    const int headerSeconds = Bound("TARVO_TEST_HTTP_HEADER_SECONDS", kHeaderDeadlineSeconds);
    r = m_requester->get_response_headers(
        m_connection, Bound("TARVO_TEST_HTTP_RESPONSE_SECONDS", kResponseTimeoutSeconds),
        tarvo::net::Deadline::InSeconds(headerSeconds));
    if (r != DSHTTP_COMPLETE) {
        int code = 0;
        m_requester->get_error(&code);
        DSLOG(DSLOG_ERROR, kSendModule, "failed to get HTTP response headers. Error %d", code);
        return DSINET_ERR_REQUEST;
    }
    // Set-Cookie values are stored once the headers are in, before the body is read, so the next
    // request on this connection carries them.
    parseCookies();
    return DSINET_OK;
}

int DSInetImpl::httpRecvResponse(DSStr& body) {
    if (m_connection == nullptr) {
        return DSINET_ERR_NOT_OPEN;
    }
    if (m_requester == nullptr) {
        return DSINET_ERR_REQUEST;
    }
    // The body limit is set on the current requester before each read, because every request gets
    // a new requester.
    m_requester->set_body_limit(Bound("TARVO_TEST_HTTP_BODY_LIMIT", kBodyLimitBytes));
    const int seconds = Bound("TARVO_TEST_HTTP_RESPONSE_SECONDS", kResponseTimeoutSeconds);
    if (m_requester->get_response_body(m_connection, body, seconds) != DSHTTP_COMPLETE) {
        int code = 0;
        m_requester->get_error(&code);
        DSLOG(DSLOG_ERROR, kModule, "failed to get HTTP response body. Error %d", code);
        body.reset();
        return DSINET_ERR_BODY;
    }
    // A complete read that leaves the requester still busy means the time ran out. The body is
    // emptied, so the caller never gets part of a page.
    if (m_requester->get_state() != DSHTTP_REQ_IDLE) {
        // The time ran out with the body still coming: a cut page is no page.
        DSLOG(DSLOG_ERROR, kModule,
              "HTTP response body not complete within %d seconds (%d bytes); refusing it", seconds,
              body.len());
        body.reset();
        return DSINET_ERR_BODY;
    }
    return DSINET_OK;
}

// Piecewise body read into buf: received tells how many bytes came, and DSINET_ERR_MORE_DATA means
// the caller should call again.
int DSInetImpl::httpRecv(char* buf, int capacity, int& received) {
    received = 0;
    if (buf == nullptr) {
        return DSINET_ERR_ARGUMENT;
    }
    if (m_connection == nullptr) {
        return DSINET_ERR_NOT_OPEN;
    }
    if (m_requester == nullptr) {
        return DSINET_ERR_REQUEST;
    }
    const int seconds = Bound("TARVO_TEST_HTTP_RESPONSE_SECONDS", kResponseTimeoutSeconds);
    const int r = m_requester->get_response_body(m_connection, buf, capacity, &received, seconds);
    // The timeout check comes first, so a read that stopped on time is refused rather than
    // reported as DSINET_OK.
    if (r == DSHTTP_COMPLETE && m_requester->get_state() != DSHTTP_REQ_IDLE) {
        DSLOG(DSLOG_ERROR, kModule, "HTTP response body not complete within %d seconds; refusing it",
              seconds);
        return DSINET_ERR_BODY;
    }
    if (r == DSHTTP_COMPLETE) {
        return DSINET_OK;
    }
    if (r == DSHTTP_IN_PROGRESS) {
        return DSINET_ERR_MORE_DATA;
    }
    int code = 0;
    m_requester->get_error(&code);
    DSLOG(DSLOG_ERROR, kModule, "failed to get HTTP response body. Error %d", code);
    return DSINET_ERR_BODY;
}

int DSInetImpl::httpGetResponseCode(int* code) {
    if (code == nullptr) {
        return DSINET_ERR_ARGUMENT;
    }
    if (m_requester == nullptr) {
        return DSINET_ERR_REQUEST;
    }
    *code = m_requester->get_response_code();
    return DSINET_OK;
}

int DSInetImpl::httpGetResponseHeader(char* name, char* out, int size) {
    if (name == nullptr || out == nullptr) {
        return DSINET_ERR_ARGUMENT;
    }
    if (m_requester == nullptr) {
        return DSINET_ERR_REQUEST;
    }
    const char* v = m_requester->get_response_header_value(name);
    if (v == nullptr) {
        return DSINET_ERR_NOT_FOUND;
    }
    const size_t n = std::strlen(v);
    // The value must fit with its NUL: 31 characters fit a 32-byte buffer, but 32 do not.
    if (size < 0 || static_cast<size_t>(size) < n + 1) {
        return DSINET_ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, v, n + 1);
    return DSINET_OK;
}

int DSInetImpl::httpGetResponseHeaders(char* name, char** values, int& count) {
    if (name == nullptr || values == nullptr) {
        return DSINET_ERR_ARGUMENT;
    }
    if (m_requester == nullptr) {
        return DSINET_ERR_REQUEST;
    }
    // count is both capacity and result: on entry, room in values; on return, the number of values
    // found.
    count = m_requester->get_all_response_header_values(name, values, count);
    return count > 0 ? DSINET_OK : DSINET_ERR_NOT_FOUND;
}

int DSInetImpl::httpGetContentLength(int& length) {
    char buf[32];
    // A missing header or one longer than 31 characters gives length -1 and the error; a
    // non-numeric value gives 0.
    const int r = httpGetResponseHeader(const_cast<char*>("Content-Length"), buf, sizeof buf);
    if (r != DSINET_OK) {
        length = -1;
        return r;
    }
    length = std::atoi(buf);
    return DSINET_OK;
}

int DSInetImpl::httpGetAcceptRangesHeader(DSStr& out) {
    char buf[1024];
    const int r = httpGetResponseHeader(const_cast<char*>("Accept-Ranges"), buf, sizeof buf);
    if (r == DSINET_OK) {
        out = buf;
    }
    return r;
}

int DSInetImpl::httpGetContentType(DSStr& out) {
    char buf[1024];
    const int r = httpGetResponseHeader(const_cast<char*>("Content-Type"), buf, sizeof buf);
    if (r == DSINET_OK) {
        out = buf;
    }
    return r;
}

// -------------------------------------------------------------- cookies ----

void DSInetImpl::storeCookie(DSCookie* cookie) {
    // insertUniq hands the replaced cookie to the free callback.
    m_cookies->insertUniq(cookie->name.c_str(), cookie);
}

void DSInetImpl::parseCookies() {
    char* values[kMaxSetCookies];
    // At most 10 Set-Cookie values are taken from one response; any further ones are not stored.
    const int n = m_requester->get_all_response_header_values("Set-Cookie", values, kMaxSetCookies);
    for (int i = 0; i < n; ++i) {
        // A cookie replaces any stored cookie with the same name.
        storeCookie(new DSCookie(values[i]));
    }
}

// With a name, only that cookie's value is returned. With a null name, all cookies are joined in
// table order, such as "a=1; b=2", with path, expires and secure added when withAttributes is set.
int DSInetImpl::httpGetCookie(char* name, char* /*url*/, DSStr& out, bool withAttributes) {
    if (!isOpen()) {
        return DSINET_ERR_NOT_OPEN;
    }
    if (name != nullptr) {
        auto* c = static_cast<DSCookie*>(m_cookies->get(name));
        if (c == nullptr) {
            return DSINET_ERR_NOT_FOUND;
        }
        out = c->value;
        return DSINET_OK;
    }
    out.reset();
    for (DSHashItem* it = m_cookies->getFirst(); it != nullptr; it = m_cookies->getNext(it)) {
        auto* c = static_cast<DSCookie*>(DSHash::getValue(it));
        if (!out.empty()) {
            out += "; ";
        }
        out += c->name;
        out += "=";
        out += c->value;
        if (withAttributes) {
            out += "; path=";
            out += c->path;
            if (!c->expires.empty()) {
                out += "; expires=";
                out += c->expires;
            }
            if (c->secure) {
                out += "; secure";
            }
        }
    }
    return DSINET_OK;
}

// With a null path the cookie applies to every URI, because "/" prefixes all of them.
int DSInetImpl::httpSetCookie(const char* name, const char* path, const char* value) {
    auto* c = new DSCookie();
    c->name = name != nullptr ? name : "";
    c->value = value != nullptr ? value : "";
    c->path = path != nullptr ? path : "/";
    storeCookie(c);
    return DSINET_OK;
}

// "a=1; b=2; path=/x" stores a and b with the given path. path and secure entries, and pieces
// without '=', are skipped, and leading spaces are trimmed.
int DSInetImpl::httpSetCookies(const char* cookies, const char* path) {
    if (cookies == nullptr) {
        return DSINET_OK;
    }
    const std::string text = cookies;
    size_t start = 0;
    // Using <= makes the empty piece after a trailing ';' get visited, and it is skipped for
    // having no '='.
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string part = text.substr(start, end - start);
        start = end + 1;
        const size_t lead = part.find_first_not_of(' ');
        part.erase(0, lead == std::string::npos ? part.size() : lead);
        const size_t eq = part.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string name = part.substr(0, eq);
        if (name == "path" || name == "secure") {
            continue;
        }
        httpSetCookie(name.c_str(), path, part.c_str() + eq + 1);
    }
    return DSINET_OK;
}

// -------------------------------------------------- TLS callback bridges ----

bool DSInetImpl::verifyTrampoline(_DSSSLSession* /*session*/, void* context, void* chain, int count,
                                  int* reason) {
    // The context is the DSInetImpl that setupSession registered. With no callback the chain is
    // refused.
    auto* self = static_cast<DSInetImpl*>(context);
    if (self == nullptr || self->m_certVerifyFunc == nullptr) {
        return false;
    }
    return self->m_certVerifyFunc(self->m_certVerifyCtx, static_cast<_cert_chain_entry*>(chain),
                                  count, reason);
}

// Forwards the library's client-certificate request to the stored validate callback, refusing when
// none is set.
bool DSInetImpl::validateTrampoline(void* context, void** certDer, int* certLen, void* chainList) {
    auto* self = static_cast<DSInetImpl*>(context);
    if (self == nullptr || self->m_clientCertValidate == nullptr) {
        return false;
    }
    return self->m_clientCertValidate(self->m_clientCertCtx, certDer, certLen, chainList);
}

// Forwards the digest to the stored sign callback with its own context; false when none is set.
bool DSInetImpl::signTrampoline(void* context, unsigned int digestNid, unsigned int keySize,
                                const unsigned char* digest, unsigned int digestLen,
                                unsigned char* out, unsigned int outCapacity,
                                unsigned int* outLen) {
    auto* self = static_cast<DSInetImpl*>(context);
    if (self == nullptr || self->m_clientCertSign == nullptr) {
        return false;
    }
    return self->m_clientCertSign(self->m_clientCertCtx, digestNid, keySize, digest, digestLen, out,
                                  outCapacity, outLen);
}

// ---------------------------------------------------------------- DSInet ----

DSInet::DSInet(bool fips) : m_impl(new DSInetImpl(nullptr, fips)), m_fips(fips) {}

// Each DSInet owns exactly one DSInetImpl, made with the given user agent and FIPS choice.
DSInet::DSInet(const char* userAgent, bool fips)
    : m_impl(new DSInetImpl(userAgent, fips)), m_fips(fips) {}

DSInet::~DSInet() {
    // Deleting the implementation closes any open connection and frees its cookies and proxy
    // settings.
    delete m_impl;
}

// The HTTPS client the gateway client talks through: one connection to one
// gateway (direct or through a proxy's CONNECT tunnel), requests with a fixed
// header set, access to the response, and the cookies the gateway sets, which
// go back on later requests.
//
// DSInet is a handle that forwards every operation to its DSInetImpl. Every
// operation returns 0 or one of the negative DSINET_* codes below after one
// log line. Cookie values, proxy passwords and session tokens never reach the
// trace log in clear.
#pragma once

#include <sys/socket.h>

#include "foundation/str.h"
#include "net/DSSSLSock.h"

class DSHash;
class DSHTTPConnection;
class DSHTTPRequester;
class DSProxyInfo;
class DSUrl;

// Result codes.
constexpr int DSINET_OK = 0;
constexpr int DSINET_ERR_NO_SOCKET = -1;         // getSocket without a connection
constexpr int DSINET_ERR_BUFFER_TOO_SMALL = -2;  // header value does not fit
constexpr int DSINET_ERR_SSL_SETUP = -3;         // TLS context or callback registration
constexpr int DSINET_ERR_RESOLVE = -4;           // no host, or a name did not resolve
constexpr int DSINET_ERR_NOT_OPEN = -5;
constexpr int DSINET_ERR_ALREADY_OPEN = -6;
constexpr int DSINET_ERR_CONNECT = -7;       // TCP, proxy tunnel or TLS handshake
constexpr int DSINET_ERR_REQUEST = -8;       // no request, not sent, or no headers
constexpr int DSINET_ERR_BODY = -9;          // body could not be read
constexpr int DSINET_ERR_MORE_DATA = -10;    // caller's buffer full, more follows
constexpr int DSINET_ERR_NOT_FOUND = -11;    // header or cookie absent
constexpr int DSINET_ERR_ARGUMENT = -12;     // missing argument, unusable address
constexpr int DSINET_ERR_UNSUPPORTED = -13;  // not HTTPS, or HTTP version not "1.0"
constexpr int DSINET_ERR_PROXY_AUTH = -15;   // proxy credentials missing or refused

// Open flags.
constexpr unsigned long DSINET_FLAG_IGNORE_CERT = 2;    // honoured in ZTA mode only
constexpr unsigned long DSINET_FLAG_NO_CONNECTION = 4;  // leave the Connection header out

// How the caller wants the server certificate checked; stored and returned only.
using CertVerifyMethod = int;

// One extra request header (DSInet::_DSPair).
struct DSInetPair {
    const char* name;
    const char* value;
};

// Chain verification in the caller's form: false refuses the server.
typedef bool (*DSInetCertVerifyFunc)(void* ctx, _cert_chain_entry* chain, int count, int* reason);

class DSInetImpl {
  public:
    // One cookie as the gateway set it. expires is empty when absent.
    struct DSCookie {
        DSStr name;
        DSStr value;
        DSStr path;
        DSStr expires;
        bool secure = false;

        DSCookie() = default;
        // Parses one Set-Cookie value.
        explicit DSCookie(const char* setCookie);
    };

    DSInetImpl(const char* userAgent, bool fips);
    ~DSInetImpl();
    DSInetImpl(const DSInetImpl&) = delete;
    DSInetImpl& operator=(const DSInetImpl&) = delete;

    int setUserAgent(const char* userAgent);
    int setCertHash(char* hash);
    int setSdpThumbprint(char* thumbprint);
    int setServerType(char* serverType);
    int setLoginCertContext(const void* context);
    int setCertVerifyMethod(CertVerifyMethod method);
    int setCertVerifyFunction(DSInetCertVerifyFunc fn, void* ctx);
    int setCertMSSLVerifySignFunction(DSSSLClientCertValidateFunc validate,
                                      DSSSLClientCertSignFunc sign, void* ctx);
    int setRemoteAddr(const sockaddr* addr, int len);
    int setProxy(const char* host, int port, const char* user, const char* password);

    int open(DSUrl& url, const sockaddr* local, int localLen, unsigned long flags,
             unsigned int timeoutSeconds, const char* fqdn);
    int open(DSUrl& url, unsigned long flags, unsigned int localIPv4, unsigned int timeoutSeconds,
             const char* fqdn);
    int open(const char* host, int port, int scheme, const sockaddr* local, int localLen,
             unsigned long flags, unsigned int timeoutSeconds, const char* fqdn);
    int open(const char* host, int port, int scheme, unsigned long flags, unsigned int localIPv4,
             unsigned int timeoutSeconds, const char* fqdn);
    bool isOpen() const { return m_connection != nullptr; }
    int close();
    int setBlocking(bool blocking);
    int getSocket();
    void* getServerCert() const { return m_serverCert; }
    CertVerifyMethod getCertVerifyMethod() const { return m_certVerifyMethod; }

    // extraHeaders ends at the first pair with a null name (or is null).
    int httpSendRequest(char* verb, char* url, char* version, char* referer, unsigned long reserved,
                        char* accept, DSInetPair* extraHeaders, char* body, int bodyLen,
                        char* range, char* hostFqdn);
    int httpRecvResponse(DSStr& body);
    int httpRecv(char* buf, int capacity, int& received);
    int httpGetResponseCode(int* code);
    int httpGetResponseHeader(char* name, char* out, int size);
    int httpGetResponseHeaders(char* name, char** values, int& count);
    int httpGetContentLength(int& length);
    int httpGetAcceptRangesHeader(DSStr& out);
    int httpGetContentType(DSStr& out);

    int httpGetCookie(char* name, char* url, DSStr& out, bool withAttributes);
    int httpSetCookie(const char* name, const char* path, const char* value);
    int httpSetCookies(const char* cookies, const char* path);

  private:
    int prepareHeaders(char* verb, char* url, char* version, char* referer, char* accept,
                       DSInetPair* extraHeaders, int bodyLen, bool hasBody, char* range,
                       char* hostFqdn);
    void parseCookies();
    // Before the next request on the connection: a response the caller did
    // not read to its end (a redirect's body, say) still has bytes on their
    // way, which would be read as the next response. They are drained when
    // that is quick and bounded; otherwise the connection is closed and the
    // next request opens a fresh one.
    void settlePreviousResponse();
    void storeCookie(DSCookie* cookie);
    int setupSession(unsigned long flags);

    static bool verifyTrampoline(_DSSSLSession* session, void* context, void* chain, int count,
                                 int* reason);
    static bool validateTrampoline(void* context, void** certDer, int* certLen, void* chainList);
    static bool signTrampoline(void* context, unsigned int digestNid, unsigned int keySize,
                               const unsigned char* digest, unsigned int digestLen,
                               unsigned char* out, unsigned int outCapacity, unsigned int* outLen);

    _DSSSLSession* m_session = nullptr;
    DSHTTPConnection* m_connection = nullptr;
    DSHTTPRequester* m_requester = nullptr;
    DSProxyInfo* m_proxyInfo = nullptr;
    DSStr m_host;
    DSStr m_fqdn;
    DSStr m_certHash;
    DSStr m_sdpThumbprint;
    DSStr m_serverType;
    int m_port = 0;
    int m_scheme = 0;
    DSStr m_userAgent;
    DSHash* m_cookies;
    void* m_loginCertContext = nullptr;
    unsigned long m_openFlags = 0;
    bool m_fips;
    void* m_serverCert = nullptr;
    CertVerifyMethod m_certVerifyMethod = 0;
    sockaddr_storage m_remoteAddr{};
    bool m_haveRemoteAddr = false;
    DSInetCertVerifyFunc m_certVerifyFunc = nullptr;
    DSSSLClientCertValidateFunc m_clientCertValidate = nullptr;
    DSSSLClientCertSignFunc m_clientCertSign = nullptr;
    void* m_certVerifyCtx = nullptr;
    void* m_clientCertCtx = nullptr;
};

class DSInet {
  public:
    using _DSPair = DSInetPair;

    explicit DSInet(bool fips);
    DSInet(const char* userAgent, bool fips);
    ~DSInet();
    DSInet(const DSInet&) = delete;
    DSInet& operator=(const DSInet&) = delete;

    int setUserAgent(const char* ua) { return m_impl->setUserAgent(ua); }
    int setCertHash(char* hash) { return m_impl->setCertHash(hash); }
    int setSdpThumbprint(char* t) { return m_impl->setSdpThumbprint(t); }
    int setServerType(char* t) { return m_impl->setServerType(t); }
    int setLoginCertContext(const void* c) { return m_impl->setLoginCertContext(c); }
    int setCertVerifyMethod(CertVerifyMethod m) { return m_impl->setCertVerifyMethod(m); }
    int setCertVerifyFunction(DSInetCertVerifyFunc fn, void* ctx) {
        return m_impl->setCertVerifyFunction(fn, ctx);
    }
    int setCertMSSLVerifySignFunction(DSSSLClientCertValidateFunc validate,
                                      DSSSLClientCertSignFunc sign, void* ctx) {
        return m_impl->setCertMSSLVerifySignFunction(validate, sign, ctx);
    }
    int setRemoteAddr(const sockaddr* addr, int len) { return m_impl->setRemoteAddr(addr, len); }
    int setProxy(const char* host, int port, const char* user, const char* password) {
        return m_impl->setProxy(host, port, user, password);
    }

    int open(DSUrl& url, const sockaddr* local, int localLen, unsigned long flags,
             unsigned int timeoutSeconds, const char* fqdn) {
        return m_impl->open(url, local, localLen, flags, timeoutSeconds, fqdn);
    }
    int open(DSUrl& url, unsigned long flags, unsigned int localIPv4, unsigned int timeoutSeconds,
             const char* fqdn) {
        return m_impl->open(url, flags, localIPv4, timeoutSeconds, fqdn);
    }
    int open(const char* host, int port, int scheme, const sockaddr* local, int localLen,
             unsigned long flags, unsigned int timeoutSeconds, const char* fqdn) {
        return m_impl->open(host, port, scheme, local, localLen, flags, timeoutSeconds, fqdn);
    }
    int open(const char* host, int port, int scheme, unsigned long flags, unsigned int localIPv4,
             unsigned int timeoutSeconds, const char* fqdn) {
        return m_impl->open(host, port, scheme, flags, localIPv4, timeoutSeconds, fqdn);
    }
    bool isOpen() const { return m_impl->isOpen(); }
    int close() { return m_impl->close(); }
    int setBlocking(bool blocking) { return m_impl->setBlocking(blocking); }
    int getSocket() { return m_impl->getSocket(); }
    void* getServerCert() const { return m_impl->getServerCert(); }

    int httpSendRequest(char* verb, char* url, char* version, char* referer, unsigned long reserved,
                        char* accept, _DSPair* extraHeaders, char* body, int bodyLen, char* range,
                        char* hostFqdn) {
        return m_impl->httpSendRequest(verb, url, version, referer, reserved, accept, extraHeaders,
                                       body, bodyLen, range, hostFqdn);
    }
    int httpRecvResponse(DSStr& body) { return m_impl->httpRecvResponse(body); }
    int httpRecv(char* buf, int capacity, int& received) {
        return m_impl->httpRecv(buf, capacity, received);
    }
    int httpGetResponseCode(int* code) { return m_impl->httpGetResponseCode(code); }
    int httpGetResponseHeader(char* name, char* out, int size) {
        return m_impl->httpGetResponseHeader(name, out, size);
    }
    int httpGetResponseHeaders(char* name, char** values, int& count) {
        return m_impl->httpGetResponseHeaders(name, values, count);
    }
    int httpGetContentLength(int& length) { return m_impl->httpGetContentLength(length); }
    int httpGetAcceptRanges(DSStr& out) { return m_impl->httpGetAcceptRangesHeader(out); }
    int httpGetContentType(DSStr& out) { return m_impl->httpGetContentType(out); }

    int httpGetCookie(char* name, char* url, DSStr& out, bool withAttributes) {
        return m_impl->httpGetCookie(name, url, out, withAttributes);
    }
    int httpSetCookie(const char* name, const char* path, const char* value) {
        return m_impl->httpSetCookie(name, path, value);
    }
    int httpSetCookies(const char* cookies, const char* path) {
        return m_impl->httpSetCookies(cookies, path);
    }

  private:
    DSInetImpl* m_impl;
    bool m_fips;
};

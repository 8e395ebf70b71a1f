/*
 * Opens one client connection through a state machine, optionally through an HTTP proxy's CONNECT
 * tunnel. DSProxyInfo keeps the proxy address and heap copies of user, password and domain.
 * DSHTTPConnection moves m_state from START through the TCP connect and the proxy exchange to the
 * TLS handshake and CONNECTED. The proxy exchange sends CONNECT, reads the headers, drains the
 * body and answers 407s with Basic or NTLM. Each step finishes, fails through fail(), or returns
 * DSHTTP_IN_PROGRESS after setting m_wantsReads and m_wantsWrites. timed_connect repeats
 * do_connect under one deadline and waits on the socket between steps. Once connected, timed_send
 * and timed_recv move bytes through the TLS object, or the raw socket when there is none.
 */
#include "net/http_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/dslog.h"
#include "foundation/mempool.h"
#include "net/DSSSLSock.h"
#include "net/DSUrl.h"
#include "net/http_auth.h"
#include "net/http_requester.h"
#include "net/socket_wait.h"

using tarvo::net::Deadline;
using tarvo::net::WaitSocket;

namespace {

constexpr char kModule[] = "http_connection";
// Size of every address record kept here; a longer address is not copied, and CopyAddress leaves
// the record zeroed instead.
constexpr int kAddrRecordSize = static_cast<int>(sizeof(sockaddr_storage));
static_assert(sizeof(sockaddr_storage) == 128, "address records are 128 bytes");

// The proxy's response body is only ever thrown away, so every connection
// drains into the same buffer; nothing reads it back.
char g_discardBuffer[4096];

// Returns a malloc'd copy owned by the caller and released with FreeText; a null input or an
// exhausted heap gives null.
char* HeapCopy(const char* s) {
    if (s == nullptr) {
        return nullptr;
    }
    const size_t n = std::strlen(s);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy != nullptr) {
        std::memcpy(copy, s, n + 1);
    }
    return copy;
}

// Copies exactly n bytes and terminates them, for taking the domain part before a backslash; s
// need not end at n.
char* HeapCopy(const char* s, size_t n) {
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy != nullptr) {
        std::memcpy(copy, s, n);
        copy[n] = '\0';
    }
    return copy;
}

// Nulls the pointer, so a later FreeText on the same field (set_credentials, then the destructor)
// frees nothing twice.
void FreeText(char** s) {
    std::free(*s);
    *s = nullptr;
}

// Empty text reads as absent, so an empty password counts as missing in handle_authentication.
const char* EmptyToNull(const char* s) {
    return (s == nullptr || *s == '\0') ? nullptr : s;
}

// Copies an address record when it is usable, otherwise zeroes it.
void CopyAddress(sockaddr_storage* dst, const sockaddr* src, int len) {
    // Zeroing first makes an unusable record read as an unspecified address, which open_connection
    // treats as no local bind or, for the proxy, as no proxy.
    std::memset(dst, 0, sizeof(*dst));
    if (src != nullptr && len > 0 && len <= kAddrRecordSize) {
        std::memcpy(dst, src, static_cast<size_t>(len));
    }
}

const sockaddr* AsAddr(const sockaddr_storage* ss) {
    return reinterpret_cast<const sockaddr*>(ss);
}

// Trace output only; when DS_INET_NTOP returns null the address prints as "(null)".
void LogAddress(const char* label, const sockaddr* sa) {
    char text[NI_MAXHOST];
    const char* ip = DS_INET_NTOP(sa, text, sizeof(text));
    DSLOG(DSLOG_TRACE, kModule, "%s Address: ip=%s, port=%d, familiy=%d", label,
          ip != nullptr ? ip : "(null)", ntohs(DS_GET_ADDR_PORT(sa)), DS_GET_ADDR_FAMILY(sa));
}

// A null text never matches; only the prefix's length is compared, case-insensitively, so "ntlm"
// and "NTLM TlRM..." both match "NTLM".
bool StartsWithNoCase(const char* text, const char* prefix) {
    return text != nullptr && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

// ============================================================ DSProxyInfo ===

DSProxyInfo::DSProxyInfo() {
    std::memset(&m_addr, 0, sizeof(m_addr));
}

DSProxyInfo::DSProxyInfo(const sockaddr* addr, int len, const char* user, const char* password,
                         const char* domain) {
    CopyAddress(&m_addr, addr, len);
    set_credentials(user, password, domain);
}

DSProxyInfo::DSProxyInfo(unsigned int addr, unsigned short port, const char* user,
                         const char* password, const char* domain) {
    std::memset(&m_addr, 0, sizeof(m_addr));
    // The port is converted to network order here, so callers pass it in host order.
    DS_SET_ADDR_IN4(reinterpret_cast<sockaddr*>(&m_addr), addr, htons(port));
    set_credentials(user, password, domain);
}

DSProxyInfo::~DSProxyInfo() {
    FreeText(&m_user);
    FreeText(&m_password);
    FreeText(&m_domain);
}

// Examples: ("CORP\bob", pw, null) stores domain "CORP" and user "bob"; ("bob", pw, null) stores
// domain "" and user "bob"; ("CORP\bob", pw, "OTHER") keeps user "CORP\bob" and domain "OTHER";
// (null, pw, null) stores domain "" and no user. The domain test compares only strlen(domain)
// leading characters of user.
void DSProxyInfo::set_credentials(const char* user, const char* password, const char* domain) {
    // A call states the whole set of credentials; nothing of an earlier set
    // may leak into it (an old password paired with a new user, say).
    FreeText(&m_user);
    FreeText(&m_password);
    FreeText(&m_domain);

    if (user != nullptr && *user != '\0') {
        const char* backslash = std::strchr(user, '\\');
        if (backslash == nullptr) {
            m_user = HeapCopy(user);
            m_domain = HeapCopy(domain != nullptr ? domain : "");
        } else if (domain != nullptr && std::strncmp(user, domain, std::strlen(domain)) != 0) {
            // The caller named a domain that the "domain\user" form
            // contradicts; keep both as given and let the proxy judge.
            DSLOG(DSLOG_WARNING, kModule, "\\ in user name: %s, domain: %s", user, domain);
            m_user = HeapCopy(user);
            m_domain = HeapCopy(domain);
        } else {
            m_domain = HeapCopy(user, static_cast<size_t>(backslash - user));
            m_user = HeapCopy(backslash + 1);
        }
    } else if (domain != nullptr) {
        DSLOG(DSLOG_WARNING, kModule, "no user name but domain defined: %s", domain);
        m_domain = HeapCopy(domain);
    } else {
        m_domain = HeapCopy("");
    }
    // A null password stays null, which get_password reports as absent, as it does an empty one.
    if (password != nullptr) {
        m_password = HeapCopy(password);
    }
}

// Logs the user name at info level on every read; the password has no such line.
const char* DSProxyInfo::get_username() const {
    const char* user = EmptyToNull(m_user);
    if (user != nullptr) {
        DSLOG(DSLOG_INFO, kModule, "user name:%s.", user);
    } else {
        DSLOG(DSLOG_INFO, kModule, "no user name");
    }
    return user;
}

const char* DSProxyInfo::get_password() const {
    return EmptyToNull(m_password);
}

const char* DSProxyInfo::get_domain() const {
    return EmptyToNull(m_domain);
}

// Fails when out cannot hold the stored address's length; otherwise clears at most 128 bytes of
// out and copies just that length.
bool DSProxyInfo::getProxyAddr(sockaddr* out, int size) const {
    if (out == nullptr || size <= 0) {
        return false;
    }
    const int len = DS_GET_ADDR_LEN(AsAddr(&m_addr));
    if (size < len) {
        return false;
    }
    std::memset(out, 0, static_cast<size_t>(size < kAddrRecordSize ? size : kAddrRecordSize));
    std::memcpy(out, &m_addr, static_cast<size_t>(len));
    return true;
}

// ======================================================= DSHTTPConnection ===

DSHTTPConnection::DSHTTPConnection(const sockaddr* remote, int remoteLen, const char* hostname,
                                   const sockaddr* local, int localLen) {
    // An unusable remote or local record ends up zeroed; a zeroed local address means
    // open_connection does not bind.
    CopyAddress(&m_remoteAddr, remote, remoteLen);
    CopyAddress(&m_localAddr, local, localLen);
    m_hostname = HeapCopy(hostname);
}

DSHTTPConnection::DSHTTPConnection(unsigned int remoteAddr, unsigned short remotePort,
                                   unsigned int localAddr) {
    // The remote port is stored as given, so it must already be in network order; the local port 0
    // leaves the choice to the system.
    std::memset(&m_remoteAddr, 0, sizeof(m_remoteAddr));
    std::memset(&m_localAddr, 0, sizeof(m_localAddr));
    DS_SET_ADDR_IN4(reinterpret_cast<sockaddr*>(&m_remoteAddr), remoteAddr, remotePort);
    DS_SET_ADDR_IN4(reinterpret_cast<sockaddr*>(&m_localAddr), localAddr, 0);
}

// The TLS object is shut down before its socket closes; the proxy requester is deleted before the
// pool it was created with.
DSHTTPConnection::~DSHTTPConnection() {
    DSLOG(DSLOG_VERBOSE, kModule, "Inside the destructor. m_socket:%d", m_socket);
    FreeText(&m_hostname);
    if (m_ssl != nullptr) {
        DSSSL_shutdown(m_ssl);
        m_ssl = nullptr;
    }
    if (m_socket >= 0) {
        DSLOG(DSLOG_VERBOSE, kModule, "Closing the socket:%d", m_socket);
        close_socket();
    }
    delete m_proxyRequester;
    delete m_proxyPool;
}

void DSHTTPConnection::set_hostname(const char* hostname) {
    FreeText(&m_hostname);
    m_hostname = HeapCopy(hostname);
}

// Error paths record their kind and code here so get_error can report them after DSHTTP_ERROR is
// returned.
int DSHTTPConnection::fail(int kind, int code) {
    m_errKind = kind;
    m_errCode = code;
    return DSHTTP_ERROR;
}

int DSHTTPConnection::get_error(int* code) const {
    if (code != nullptr) {
        *code = m_errCode;
    }
    return m_errKind;
}

void DSHTTPConnection::close_socket() {
    if (m_socket >= 0) {
        close(m_socket);
        m_socket = -1;
    }
}

// The flag is remembered even without a socket, and open_connection applies it to the next one;
// fcntl runs only when the mode changes on an open socket.
int DSHTTPConnection::set_nonblocking(bool nonblocking) {
    const bool changed = nonblocking != m_nonblocking;
    m_nonblocking = nonblocking;
    if (m_socket >= 0 && changed) {
        const int flags = fcntl(m_socket, F_GETFL);
        const int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        if (flags < 0 || fcntl(m_socket, F_SETFL, wanted) < 0) {
            return fail(DSHTTP_ERR_SYSTEM, errno);
        }
    }
    return 0;
}

void DSHTTPConnection::disconnect() {
    if (m_socket >= 0) {
        DSLOG(DSLOG_VERBOSE, kModule, "Disconnect called on socket:%d", m_socket);
    }
    // The TLS object belongs to the socket it was made for; it cannot outlive it.
    if (m_ssl != nullptr) {
        DSSSL_shutdown(m_ssl);
        m_ssl = nullptr;
    }
    close_socket();
    // Back to START, so the next do_connect opens a new socket from scratch and keep-alive is
    // assumed again; m_authStage is left for open_connection to decide.
    m_state = DSHTTP_STATE_START;
    m_keepAlive = true;
}

// ------------------------------------------------------------ driving ----

int DSHTTPConnection::timed_connect(int timeoutSeconds) {
    // One deadline covers the whole connect. Example: with 10 seconds and a proxy that answers 407
    // twice, every TCP connect, CONNECT request and the TLS handshake share those 10 seconds.
    const Deadline deadline = Deadline::InSeconds(timeoutSeconds);
    if (DSLogShouldLog(DSLOG_TRACE)) {
        sockaddr_storage proxy{};
        const bool haveProxy =
            m_proxyInfo != nullptr &&
            m_proxyInfo->getProxyAddr(reinterpret_cast<sockaddr*>(&proxy), kAddrRecordSize);
        char text[NI_MAXHOST];
        const char* ip = haveProxy ? DS_INET_NTOP(AsAddr(&proxy), text, sizeof(text)) : nullptr;
        DSLOG(DSLOG_TRACE, kModule,
              "Starting a timed connect with SSL session %p, proxy %s:%d, and timeout %d",
              static_cast<void*>(m_sslSession), ip != nullptr ? ip : "(null)",
              haveProxy ? ntohs(DS_GET_ADDR_PORT(AsAddr(&proxy))) : 0, timeoutSeconds);
    }

    // Only used to log after a wait; it does not change which step runs.
    bool waited = false;
    const tarvo::net::StepOutcome out = tarvo::net::RunSteps(
        deadline, DSHTTP_IN_PROGRESS,
        [&] {
            if (waited) {
                DSLOG(DSLOG_INFO, kModule, "select finished with return value:%d for socket:%d", 1,
                      m_socket);
            }
            return do_connect();
        },
        [&] {
            // A step that waits always leaves its socket open; the wait then
            // fails with EBADF rather than meaning nothing.
            DSLOG(DSLOG_INFO, kModule,
                  "Calling select() with params: nfds:%d timeout:%d seconds %d ms", m_socket + 1,
                  deadline.remainingMs() / 1000, deadline.remainingMs() % 1000);
            waited = true;
            return tarvo::net::SocketWant{m_socket, m_wantsReads, m_wantsWrites};
        });
    // A failed wait is reported with the wait's errno and a timeout as ETIMEDOUT; fail() does not
    // close the socket in either case.
    if (out.waitErrno != 0) {
        return fail(DSHTTP_ERR_SYSTEM, out.waitErrno);
    }
    if (out.waitTimedOut) {
        DSLOG(DSLOG_ERROR, kModule, "select/poll system call timed out for socket:%d", m_socket);
        return fail(DSHTTP_ERR_SYSTEM, ETIMEDOUT);
    }
    return out.result;
}

// Zero-timeout poll, so it never blocks. The socket counts as usable only when keep-alive holds,
// the state has left START, and poll reports it writable, in error or with urgent data right now.
bool DSHTTPConnection::is_connected() {
    if (!m_keepAlive || m_state == DSHTTP_STATE_START || m_socket < 0) {
        return false;
    }
    pollfd p{};
    p.fd = m_socket;
    p.events = POLLOUT | POLLPRI;
    if (poll(&p, 1, 0) != 1) {
        return false;
    }
    // What a select on the write and exception sets would report: writable
    // (a pending error counts as writable) or urgent data.
    return (p.revents & (POLLOUT | POLLERR | POLLPRI)) != 0;
}

int DSHTTPConnection::do_connect() {
    // A connection failing the check is dropped and the machine restarts at START; this check runs
    // before every step, including those in the middle of one connect.
    if (!is_connected()) {
        if (m_state != DSHTTP_STATE_START) {
            DSLOG(DSLOG_TRACE, kModule, "is_connected failed: state %d", m_state);
        }
        disconnect();
    }
    // Each step sets afresh the directions it needs; the wait lambda in timed_connect reads them.
    m_wantsReads = false;
    m_wantsWrites = false;
    int result;
    switch (m_state) {
        case DSHTTP_STATE_START:
            result = state_start_connection();
            break;
        case DSHTTP_STATE_TCP_CONNECTING:
            result = state_continue_connection();
            break;
        case DSHTTP_STATE_PROXY_CONNECT:
            result = state_proxy_connect();
            break;
        case DSHTTP_STATE_PROXY_RESPONSE:
            result = state_proxy_get_response();
            break;
        case DSHTTP_STATE_PROXY_HANDLE:
            result = state_proxy_handle_response();
            break;
        case DSHTTP_STATE_SSL_CONNECT:
            result = state_ssl_connect();
            break;
        case DSHTTP_STATE_CONNECTED:
            result = DSHTTP_COMPLETE;
            break;
        default:
            result = DSHTTP_ERROR;
            break;
    }
    // Errors tear the connection down, except a proxy authentication refusal, which leaves the
    // socket open.
    if (result == DSHTTP_ERROR && m_socket >= 0 && m_errKind != DSHTTP_ERR_PROXY_AUTH) {
        DSLOG(DSLOG_ERROR, kModule, "do_connect error: state %d, err %d", m_state, m_errCode);
        disconnect();
    }
    return result;
}

// --------------------------------------------------------------- steps ----

int DSHTTPConnection::open_connection() {
    sockaddr_storage target{};
    sockaddr_storage proxy{};
    // Connects to the proxy when one is set with a specified address, otherwise straight to the
    // remote address.
    const bool viaProxy =
        m_proxyInfo != nullptr &&
        m_proxyInfo->getProxyAddr(reinterpret_cast<sockaddr*>(&proxy), kAddrRecordSize) &&
        !DS_IS_ADDR_UNSPECIFIED(&proxy);
    target = viaProxy ? proxy : m_remoteAddr;

    if (DSLogShouldLog(DSLOG_TRACE)) {
        LogAddress("Remote", AsAddr(&m_remoteAddr));
        DSLOG(DSLOG_TRACE, kModule, "Remote Server=%s", m_hostname != nullptr ? m_hostname : "");
        LogAddress("Local", AsAddr(&m_localAddr));
        if (viaProxy) {
            LogAddress("Proxy", AsAddr(&proxy));
        }
    }

    const int family = DS_GET_ADDR_FAMILY(AsAddr(&target));
    // The socket's family follows the target, so an IPv6 proxy gets an IPv6 socket even for an
    // IPv4 remote address.
    const int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) {
        return fail(DSHTTP_ERR_SYSTEM, errno);
    }
    // Binds only when a local address was given; a failed bind or mode change closes the new
    // descriptor before reporting, so none stays open.
    if (!DS_IS_ADDR_UNSPECIFIED(&m_localAddr)) {
        const int len = DS_GET_ADDR_LEN(AsAddr(&m_localAddr));
        if (bind(fd, AsAddr(&m_localAddr), static_cast<socklen_t>(len)) < 0) {
            const int err = errno;
            close(fd);
            return fail(DSHTTP_ERR_SYSTEM, err);
        }
    }
    if (m_nonblocking) {
        DSLOG(DSLOG_VERBOSE, kModule, "Setting socket to non-blocking mode");
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            const int err = errno;
            close(fd);
            return fail(DSHTTP_ERR_SYSTEM, err);
        }
    }
    // Linux has no per-socket switch against SIGPIPE: every plain send passes
    // MSG_NOSIGNAL, and the TLS channel's socket layer does the same.

    // Our writes follow one another without waiting for an answer (the
    // handshake's last flight and then the request; a request of more than
    // one TLS record), and Nagle's algorithm would hold each small one back
    // until the peer acknowledges the one before: a delayed acknowledgement's
    // wait per request.
    const int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
        DSLOG(DSLOG_WARNING, kModule, "Failed to set TCP_NODELAY: %s", std::strerror(errno));
    }

    const int len = DS_GET_ADDR_LEN(AsAddr(&target));
    // A blocking socket, or an immediate connect, finishes here; a non-blocking one usually
    // reports EINPROGRESS and is finished by state_continue_connection.
    if (connect(fd, AsAddr(&target), static_cast<socklen_t>(len)) == 0) {
        m_socket = fd;
        DSLOG(DSLOG_VERBOSE, kModule, "Setting m_socket to %d", m_socket);
        // A fresh connection starts authentication afresh, except when the
        // proxy hand-off itself asked for it: resetting then would repeat the
        // first 407 forever.
        if (!m_authReconnect) {
            m_authStage = 0;
        }
        return DSHTTP_COMPLETE;
    }
    const int err = errno;
    if (err == EAGAIN || err == EINPROGRESS) {
        // The descriptor is kept while the connect is pending so the wait can watch it for
        // writability.
        m_socket = fd;
        return DSHTTP_IN_PROGRESS;
    }
    DSLOG(DSLOG_ERROR, kModule, "socket connect() Failed with error =%d (%x)", err, err);
    close(fd);
    return fail(DSHTTP_ERR_SYSTEM, err);
}

int DSHTTPConnection::state_start_connection() {
    const int result = open_connection();
    // Cleared after one use: only the connection opened in answer to a 407 keeps the
    // authentication stage.
    m_authReconnect = false;
    if (result == DSHTTP_IN_PROGRESS) {
        // A pending connect completes when the socket turns writable, hence a write wait.
        m_state = DSHTTP_STATE_TCP_CONNECTING;
        m_wantsWrites = true;
        return DSHTTP_IN_PROGRESS;
    }
    if (result == DSHTTP_COMPLETE) {
        return handle_complete_connection();
    }
    return DSHTTP_ERROR;
}

int DSHTTPConnection::state_continue_connection() {
    int pending = 0;
    socklen_t len = sizeof(pending);
    // The connect's outcome is read from SO_ERROR; a nonzero value such as ECONNREFUSED fails the
    // step with that code.
    if (getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &pending, &len) < 0) {
        return fail(DSHTTP_ERR_SYSTEM, errno);
    }
    if (pending != 0) {
        return fail(DSHTTP_ERR_SYSTEM, pending);
    }
    return handle_complete_connection();
}

int DSHTTPConnection::create_ssl() {
    const int rc = DSSSL_create(&m_ssl, m_sslSession, m_socket);
    if (rc != DSSSL_OK) {
        // Cleared on failure so later shutdown paths see no TLS object.
        m_ssl = nullptr;
        return fail(DSHTTP_ERR_SSL, rc);
    }
    return DSHTTP_COMPLETE;
}

int DSHTTPConnection::handle_complete_connection() {
    // Without a proxy the TLS object is made on the connected socket at once and the handshake
    // starts in the same step.
    if (m_proxyInfo == nullptr) {
        if (create_ssl() != DSHTTP_COMPLETE) {
            return DSHTTP_ERROR;
        }
        m_state = DSHTTP_STATE_SSL_CONNECT;
        return state_ssl_connect();
    }

    DSLOG(DSLOG_INFO, kModule, "Starting proxy negotiation");
    // After a 407 the requester already exists and carries any Proxy-Authorization header
    // handle_authentication added; clearing only its response state lets the next CONNECT send it.
    if (m_proxyRequester != nullptr) {
        m_proxyRequester->clear_response_state();
    } else {
        m_proxyPool = new DSUtilMemPool;
        m_proxyRequester = new DSHTTPRequester(m_proxyPool);

        // The gateway's name goes to the proxy as it is: the proxy resolves
        // it, which matters when only the proxy can.
        const char* host = m_hostname;
        char numeric[NI_MAXHOST];
        if (host == nullptr || *host == '\0') {
            host = DS_INET_NTOP(AsAddr(&m_remoteAddr), numeric, sizeof(numeric));
        }
        // Room for the brackets of an IPv6 literal and more: the name is never cut.
        std::string hostUrl(std::strlen(host != nullptr ? host : "") + 64, '\0');
        DS_HOST_TO_URL(host != nullptr ? host : "", hostUrl.data(), hostUrl.size());
        // Shrinks the string to the text DS_HOST_TO_URL actually wrote.
        hostUrl.resize(std::strlen(hostUrl.c_str()));
        const std::string uri =
            hostUrl + ":" + std::to_string(ntohs(DS_GET_ADDR_PORT(AsAddr(&m_remoteAddr))));
        const std::string hostLine = "Host: " + hostUrl;

        m_proxyRequester->set_method("CONNECT");
        m_proxyRequester->set_uri(uri.c_str());
        m_proxyRequester->set_version("1.1");
        m_proxyRequester->set_host(hostLine.c_str());
        m_proxyRequester->set_useragent("User-Agent: Mozilla/4.0");
        m_proxyRequester->set_proxy_request(true);
    }
    m_state = DSHTTP_STATE_PROXY_CONNECT;
    return state_proxy_connect();
}

int DSHTTPConnection::state_proxy_connect() {
    const int result = m_proxyRequester->do_request(this, nullptr);
    if (result == DSHTTP_ERROR) {
        int code = 0;
        m_proxyRequester->get_error(&code);
        DSLOG(DSLOG_ERROR, kModule, "do_request failed with system error %d", code);
        return fail(DSHTTP_ERR_REQUEST, code);
    }
    if (result == DSHTTP_IN_PROGRESS) {
        m_wantsReads = m_proxyRequester->wants_reads();
        // At least one direction is always set, so the wait has something to watch: writes unless
        // the requester asks for reads alone.
        m_wantsWrites = m_proxyRequester->wants_writes() || !m_wantsReads;
        return DSHTTP_IN_PROGRESS;
    }
    // Fresh body accounting for the response about to be read; -1 means no Content-Length was
    // seen.
    m_proxyBodyRemaining = -1;
    m_proxyClose = false;
    m_proxyEof = false;
    m_state = DSHTTP_STATE_PROXY_RESPONSE;
    DSLOG(DSLOG_VERBOSE, kModule, "Entering state_proxy_get_response");
    return state_proxy_get_response();
}

int DSHTTPConnection::state_proxy_get_response() {
    const int result = m_proxyRequester->get_response_headers(this, 0);
    if (result == DSHTTP_ERROR) {
        int code = 0;
        m_proxyRequester->get_error(&code);
        DSLOG(DSLOG_ERROR, kModule, "get_response_headers failed with error %d", code);
        return fail(DSHTTP_ERR_REQUEST, code);
    }
    if (result == DSHTTP_IN_PROGRESS) {
        m_wantsReads = true;
        return DSHTTP_IN_PROGRESS;
    }
    const char* length = m_proxyRequester->get_response_header_value("Content-Length");
    if (length != nullptr) {
        // Example: Content-Length 100 with get_buffered_resp_len() of 40 leaves 60 bytes to drain.
        // A missing header leaves -1, so nothing is drained unless the proxy closes.
        m_proxyBodyRemaining = static_cast<int>(std::strtol(length, nullptr, 10));
        if (m_proxyBodyRemaining > 0) {
            m_proxyBodyRemaining -= m_proxyRequester->get_buffered_resp_len();
        }
    }
    const char* connection = m_proxyRequester->get_response_header_value("Proxy-Connection");
    // With "Proxy-Connection: close" the body is drained until the proxy ends the stream.
    m_proxyClose = connection != nullptr && strcasecmp(connection, "close") == 0;
    m_state = DSHTTP_STATE_PROXY_HANDLE;
    return state_proxy_handle_response();
}

int DSHTTPConnection::state_proxy_handle_response() {
    // Body bytes go straight from the socket into the shared discard buffer. EAGAIN returns
    // IN_PROGRESS with the state still PROXY_HANDLE, so the next step resumes the drain;
    // overshooting the count leaves it negative, which ends the loop.
    while (m_proxyBodyRemaining > 0 || (m_proxyClose && !m_proxyEof)) {
        const ssize_t n = recv(m_socket, g_discardBuffer, sizeof(g_discardBuffer), 0);
        if (n == 0) {
            m_proxyEof = true;
            break;
        }
        if (n > 0) {
            m_proxyBodyRemaining -= static_cast<int>(n);
            continue;
        }
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
            m_wantsReads = true;
            return DSHTTP_IN_PROGRESS;
        }
        DSLOG(DSLOG_ERROR, kModule, "recv() call failed. return value:%d error:%d",
              static_cast<int>(n), err);
        return fail(DSHTTP_ERR_SYSTEM, err);
    }

    const int status = m_proxyRequester->get_response_code();
    if (status == 200) {
        // The proxy closing after a 200 leaves no tunnel for TLS, so this fails with code 0.
        if (m_proxyEof) {
            return fail(DSHTTP_ERR_SYSTEM, 0);
        }
        if (create_ssl() != DSHTTP_COMPLETE) {
            return DSHTTP_ERROR;
        }
        DSLOG(DSLOG_INFO, kModule, "CONNECT negotiation complete");
        m_state = DSHTTP_STATE_SSL_CONNECT;
        // A completed tunnel ends authentication, so a later reconnect starts again from stage 0.
        m_authStage = 0;
        return state_ssl_connect();
    }
    if (status == 407) {
        // The credential text lives in this pool only for the call, so the requester must hold its
        // own copy once add_request_header returns.
        DSUtilMemPool* pool = new DSUtilMemPool;
        const int outcome = handle_authentication(pool);
        delete pool;
        if (outcome == kAuthDeclined) {
            return fail(DSHTTP_ERR_PROXY_AUTH, 0);
        }
        // After the first 407 (stage now 1) a new connection carries the negotiate or Basic
        // header. After the NTLM challenge (stage 2) the authenticate message goes on the same
        // connection unless the proxy closed it. m_authReconnect stops open_connection from
        // resetting the stage.
        if (outcome == kAuthHeaderSet && (m_proxyEof || m_authStage <= 1)) {
            DSLOG(DSLOG_INFO, kModule, "start another connection");
            close_socket();
            m_authReconnect = true;
            m_state = DSHTTP_STATE_START;
            return state_start_connection();
        }
        // kAuthAccepted, or stage 2 on a live connection: CONNECT is sent again on this socket.
        DSLOG(DSLOG_INFO, kModule, "continue connection");
        return handle_complete_connection();
    }
    DSLOG(DSLOG_INFO, kModule, "HTTP response code: %d", status);
    // Any other status ends the attempt as a proxy response error.
    return fail(DSHTTP_ERR_PROXY_RESPONSE, 0);
}

int DSHTTPConnection::handle_authentication(DSUtilMemPool* pool) {
    if (m_proxyInfo == nullptr) {  // taken away by the caller mid-negotiation
        return kAuthDeclined;
    }
    const char* user = m_proxyInfo->get_username();
    const char* password = m_proxyInfo->get_password();
    // A missing or empty user or password ends authentication before any header is sent.
    if (user == nullptr || password == nullptr) {
        return kAuthDeclined;
    }

    // Stage 0 picks the scheme from at most three Proxy-Authenticate offers: NTLM wins in any
    // order, Basic only when no NTLM offer appears. Example: "Basic realm=x" then "NTLM" gives
    // NTLM.
    if (m_authStage == 0) {
        m_authScheme = DSHTTP_AUTH_NONE;
        char* offers[3] = {};
        const int count =
            m_proxyRequester->get_all_response_header_values("Proxy-Authenticate", offers, 3);
        for (int i = 0; i < count; ++i) {
            if (StartsWithNoCase(offers[i], "NTLM")) {
                if (m_authScheme != DSHTTP_AUTH_NTLM) {
                    DSLOG(DSLOG_INFO, kModule, "Starting NTLM authentication");
                }
                m_authScheme = DSHTTP_AUTH_NTLM;
            } else if (StartsWithNoCase(offers[i], "Basic") && m_authScheme == DSHTTP_AUTH_NONE) {
                DSLOG(DSLOG_INFO, kModule, "Starting Basic authentication");
                m_authScheme = DSHTTP_AUTH_BASIC;
            }
        }
        if (m_authScheme == DSHTTP_AUTH_NONE) {
            return kAuthDeclined;
        }
        bool headerSet = false;
        if (m_authScheme == DSHTTP_AUTH_NTLM) {
            headerSet = m_proxyRequester->add_request_header("Proxy-Authorization",
                                                             DS_NTLM_NEGOTIATE_HEADER);
        } else {
            const char* basic = create_basic_credentials(user, password, pool);
            if (basic != nullptr) {
                headerSet = m_proxyRequester->add_request_header("Proxy-Authorization", basic);
            }
        }
        // The stage advances even when no header could be set; kAuthAccepted then resends CONNECT
        // without credentials.
        m_authStage = 1;
        return headerSet ? kAuthHeaderSet : kAuthAccepted;
    }

    // Only NTLM has a second step: a 407 after Basic credentials, or any 407 at stage 2, falls
    // through to the refusal below.
    if (m_authStage == 1 && m_authScheme == DSHTTP_AUTH_NTLM) {
        DSLOG(DSLOG_INFO, kModule, "Step 2 of NTLM authentication");
        bool headerSet = false;
        const char* challenge = m_proxyRequester->get_response_header_value("Proxy-Authenticate");
        if (challenge != nullptr) {
            const char* domain = m_proxyInfo->get_domain();
            DSLOG(DSLOG_INFO, kModule, "user: %s, domain: %s", user,
                  domain != nullptr ? domain : "");
            const char* value = create_ntlm_credentials(challenge, user, password, domain, pool);
            if (value != nullptr) {
                headerSet = m_proxyRequester->add_request_header("Proxy-Authorization", value);
            }
        }
        if (!headerSet) {
            // No usable answer to the challenge: send none rather than the
            // negotiate message again; the proxy's next 407 ends the attempt.
            m_proxyRequester->delete_request_header("Proxy-Authorization");
        }
        m_authStage = 2;
        return headerSet ? kAuthHeaderSet : kAuthAccepted;
    }

    DSLOG(DSLOG_WARNING, kModule, "Authentication failed");
    return kAuthDeclined;
}

int DSHTTPConnection::state_ssl_connect() {
    const int rc = DSSSL_connect(m_ssl, m_hostname);
    if (rc == DSSSL_EAGAIN) {
        // Only a write wait is requested while the handshake is pending.
        m_wantsWrites = true;
        DSLOG(DSLOG_TRACE, kModule, "Returning DSHTTP_IN_PROGRESS from state_ssl_connect");
        return DSHTTP_IN_PROGRESS;
    }
    if (rc != DSSSL_OK) {
        return fail(DSHTTP_ERR_SSL, rc);
    }
    m_state = DSHTTP_STATE_CONNECTED;
    return DSHTTP_COMPLETE;
}

// ------------------------------------------------------ send and receive ----

int DSHTTPConnection::timed_send(const char* data, int len, int* sent, int timeoutSeconds) {
    // Sends until all of data, and any bytes the TLS layer still holds, are out. When the deadline
    // passes it returns IN_PROGRESS, not an error, with ETIMEDOUT recorded, and *sent tells how
    // far it got.
    const Deadline deadline = Deadline::InSeconds(timeoutSeconds);
    int total = 0;
    if (sent != nullptr) {
        *sent = 0;
    }
    bool tryNow = true;
    for (;;) {
        if (tryNow) {
            if (total < len) {
                if (m_ssl != nullptr) {
                    unsigned long n = 0;
                    const int rc = DSSSL_send(m_ssl, data + total,
                                              static_cast<unsigned long>(len - total), &n);
                    total += static_cast<int>(n);
                    if (sent != nullptr) {
                        *sent = total;
                    }
                    if (rc != DSSSL_OK && rc != DSSSL_EAGAIN) {
                        return fail(DSHTTP_ERR_SYSTEM, rc);
                    }
                } else {
                    // MSG_NOSIGNAL: a peer that went away must cost an EPIPE,
                    // not the whole process.
                    const ssize_t n = send(m_socket, data + total, static_cast<size_t>(len - total),
                                           MSG_NOSIGNAL);
                    if (n > 0) {
                        total += static_cast<int>(n);
                        if (sent != nullptr) {
                            *sent = total;
                        }
                    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                        return fail(DSHTTP_ERR_SYSTEM, errno);
                    }
                }
            }
            // Completion also waits for the TLS layer's own buffered output, so nothing of the
            // request is still held back in it.
            if (total >= len && (m_ssl == nullptr || !DSSSL_has_data_tosend(m_ssl))) {
                return DSHTTP_COMPLETE;
            }
        }
        if (deadline.passed()) {
            m_errKind = DSHTTP_ERR_SYSTEM;
            m_errCode = ETIMEDOUT;
            return DSHTTP_IN_PROGRESS;
        }
        const int rc = WaitSocket(m_socket, false, true, deadline);
        if (rc < 0) {
            const int err = errno;
            DSLOG(DSLOG_ERROR, kModule,
                  "select failed with return value:%d, error:%d for socket:%d", rc, err, m_socket);
            return fail(DSHTTP_ERR_SYSTEM, err);
        }
        // A wait that ends with nothing ready skips the attempt and returns to the deadline check.
        tryNow = rc > 0;
    }
}

// Fills buf up to len; a non-positive len completes at once with 0 received. When the deadline
// passes with part of the buffer filled, a timeout of 0 reports COMPLETE with what was read, while
// any other timeout reports IN_PROGRESS with ETIMEDOUT recorded and the count in *received.
int DSHTTPConnection::timed_recv(char* buf, int len, int* received, int timeoutSeconds) {
    const Deadline deadline = Deadline::InSeconds(timeoutSeconds);
    int total = 0;
    if (received != nullptr) {
        *received = 0;
    }
    if (len <= 0) {
        return DSHTTP_COMPLETE;
    }
    bool tryNow = true;
    for (;;) {
        if (tryNow) {
            if (m_ssl != nullptr) {
                unsigned long n = 0;
                const int rc =
                    DSSSL_recv(m_ssl, buf + total, static_cast<unsigned long>(len - total), &n);
                total += static_cast<int>(n);
                if (received != nullptr) {
                    *received = total;
                }
                if (rc != DSSSL_OK && rc != DSSSL_EAGAIN) {
                    DSLOG(DSLOG_ERROR, kModule,
                          "DSSSL_recv()/recv() failed with return value:%d for socket:%d", rc,
                          m_socket);
                    return fail(DSHTTP_ERR_SYSTEM, rc);
                }
            } else {
                // Cleared first so that the end of the stream, which leaves
                // errno alone, is reported with code 0 rather than a stale one.
                errno = 0;
                const ssize_t n = recv(m_socket, buf + total, static_cast<size_t>(len - total), 0);
                const int err = errno;
                if (n < 1) {
                    DSLOG(DSLOG_VERBOSE, kModule, "recv() errcode: %d, return value: %d", err,
                          static_cast<int>(n));
                }
                // The peer's close is an error even when this call already read some bytes;
                // *received still reports them.
                if (n == 0) {
                    return fail(DSHTTP_ERR_SYSTEM, err);
                }
                if (n > 0) {
                    total += static_cast<int>(n);
                    if (received != nullptr) {
                        *received = total;
                    }
                } else if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
                    DSLOG(DSLOG_ERROR, kModule,
                          "DSSSL_recv()/recv() failed with return value:%d for socket:%d",
                          static_cast<int>(n), m_socket);
                    return fail(DSHTTP_ERR_SYSTEM, err);
                }
            }
            if (total >= len) {
                return DSHTTP_COMPLETE;
            }
        }
        if (deadline.passed()) {
            if (timeoutSeconds == 0 && total > 0) {
                return DSHTTP_COMPLETE;
            }
            m_errKind = DSHTTP_ERR_SYSTEM;
            m_errCode = ETIMEDOUT;
            return DSHTTP_IN_PROGRESS;
        }
        const int rc = WaitSocket(m_socket, true, false, deadline);
        if (rc < 0) {
            const int err = errno;
            DSLOG(DSLOG_ERROR, kModule,
                  "select failed with return value:%d, error:%d for socket:%d", rc, err, m_socket);
            return fail(DSHTTP_ERR_SYSTEM, err);
        }
        tryNow = rc > 0;
    }
}

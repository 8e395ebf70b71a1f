// One TCP connection to the gateway, made directly or through an HTTP proxy's
// CONNECT tunnel, then secured with the TLS channel (net/DSSSLSock.h).
//
// DSHTTPConnection is a resumable state machine over a non-blocking socket:
// every step completes, reports that it must wait for the socket (wants-reads /
// wants-writes say for what), or fails and leaves a classified error record
// (kind, code) for get_error. timed_connect drives the steps with select until
// a deadline; timed_send and timed_recv move bytes on the finished connection
// for the HTTP engine (net/http_requester.h).
//
// Closed peers never raise SIGPIPE: plain sends use MSG_NOSIGNAL, and the TLS
// channel's writes are covered the same way (see http_connection.cpp).
#pragma once

#include <sys/socket.h>

class DSHTTPRequester;
class DSUtilMemPool;
struct _DSSSLSession;
struct _dsssl;

// Step results shared by the connection and the HTTP engine.
constexpr int DSHTTP_COMPLETE = 0;
constexpr int DSHTTP_IN_PROGRESS = 1;  // wait for the socket, then step again
constexpr int DSHTTP_ERROR = 2;

// Error kinds of the connection's error record.
constexpr int DSHTTP_ERR_SYSTEM = 1;      // code: errno, ETIMEDOUT, or 0 (proxy closed the tunnel)
constexpr int DSHTTP_ERR_REQUEST = 2;     // code: the CONNECT requester's error code
constexpr int DSHTTP_ERR_PROXY_AUTH = 3;  // code 0: credentials missing or refused
constexpr int DSHTTP_ERR_PROXY_RESPONSE = 4;  // code 0: CONNECT answered other than 200/407
constexpr int DSHTTP_ERR_SSL = 5;             // code: the TLS channel's result

// Connection states.
constexpr int DSHTTP_STATE_START = 0;
constexpr int DSHTTP_STATE_TCP_CONNECTING = 1;
constexpr int DSHTTP_STATE_PROXY_CONNECT = 2;
constexpr int DSHTTP_STATE_PROXY_RESPONSE = 3;
constexpr int DSHTTP_STATE_PROXY_HANDLE = 4;
constexpr int DSHTTP_STATE_SSL_CONNECT = 5;
constexpr int DSHTTP_STATE_CONNECTED = 6;

// Proxy authentication schemes.
constexpr int DSHTTP_AUTH_NONE = 0;
constexpr int DSHTTP_AUTH_NTLM = 1;
constexpr int DSHTTP_AUTH_BASIC = 2;

// The proxy's address and the credentials offered to it. Texts are private
// heap copies. The password is never logged.
class DSProxyInfo {
  public:
    DSProxyInfo();
    // addr is copied when non-null and len is 1..128; otherwise the address
    // stays zeroed (no proxy address).
    DSProxyInfo(const sockaddr* addr, int len, const char* user, const char* password,
                const char* domain);
    // IPv4 address in network byte order, port in host byte order.
    DSProxyInfo(unsigned int addr, unsigned short port, const char* user, const char* password,
                const char* domain);
    ~DSProxyInfo();
    DSProxyInfo(const DSProxyInfo&) = delete;
    DSProxyInfo& operator=(const DSProxyInfo&) = delete;

    // A user name written "domain\user" carries its own domain; see the .cpp
    // for how it combines with an explicit domain.
    void set_credentials(const char* user, const char* password, const char* domain);

    // Null for a missing or empty value.
    const char* get_username() const;
    const char* get_password() const;
    const char* get_domain() const;

    // Copies the address (16 or 28 bytes by family) into out. False when out
    // is null or size is 0 or too small for the address.
    bool getProxyAddr(sockaddr* out, int size) const;

  private:
    sockaddr_storage m_addr;
    char* m_user = nullptr;
    char* m_password = nullptr;
    char* m_domain = nullptr;
};

class DSHTTPConnection {
  public:
    // Addresses are copied when non-null and their length is 1..128, else the
    // record is zeroed; a specified local address is bound before connecting.
    DSHTTPConnection(const sockaddr* remote, int remoteLen, const char* hostname,
                     const sockaddr* local, int localLen);
    // IPv4 remote address and port and IPv4 local address, all in network
    // byte order (the local port is 0).
    DSHTTPConnection(unsigned int remoteAddr, unsigned short remotePort, unsigned int localAddr);
    ~DSHTTPConnection();
    DSHTTPConnection(const DSHTTPConnection&) = delete;
    DSHTTPConnection& operator=(const DSHTTPConnection&) = delete;

    // The session settings and proxy information stay the caller's.
    void set_ssl_sess(_DSSSLSession* session) { m_sslSession = session; }
    void set_proxy_info(DSProxyInfo* proxy) { m_proxyInfo = proxy; }
    void set_hostname(const char* hostname);
    void setKeepAlive(bool keepAlive) { m_keepAlive = keepAlive; }

    // Records the mode and applies it to an open socket when it changes.
    // DSHTTP_ERROR (DSHTTP_ERR_SYSTEM, errno) when the switch fails, else 0.
    int set_nonblocking(bool nonblocking);

    // Drives the state machine until connected, failed, or timeoutSeconds
    // have passed (then DSHTTP_IN_PROGRESS, which callers treat as failure).
    int timed_connect(int timeoutSeconds);
    // One step; reconnects from scratch when the socket has died.
    int do_connect();

    // Sends all len bytes within timeoutSeconds. DSHTTP_IN_PROGRESS (error
    // record ETIMEDOUT) when time ran out; *sent (when given) tells how far.
    int timed_send(const char* data, int len, int* sent, int timeoutSeconds);
    // Fills buf within timeoutSeconds. With a time-out of 0: one attempt that
    // completes with any data received.
    int timed_recv(char* buf, int len, int* received, int timeoutSeconds);

    // Shuts TLS down and closes the socket; back to the start state.
    void disconnect();

    int get_error(int* code) const;
    int get_socket() const { return m_socket; }
    _dsssl* get_ssl() const { return m_ssl; }
    const char* get_hostname() const { return m_hostname; }
    int get_state() const { return m_state; }
    bool wants_reads() const { return m_wantsReads; }
    bool wants_writes() const { return m_wantsWrites; }
    void set_wants_reads(bool b) { m_wantsReads = b; }
    void set_wants_writes(bool b) { m_wantsWrites = b; }

  private:
    int state_start_connection();
    int state_continue_connection();
    int state_proxy_connect();
    int state_proxy_get_response();
    int state_proxy_handle_response();
    int state_ssl_connect();
    int handle_complete_connection();
    int open_connection();
    bool is_connected();
    // What the hand-off made of a 407.
    static constexpr int kAuthDeclined = 0;   // no credentials, no scheme, or refused again
    static constexpr int kAuthAccepted = 1;   // stage moved on without a header to send
    static constexpr int kAuthHeaderSet = 2;  // Proxy-Authorization is set for the next CONNECT
    int handle_authentication(DSUtilMemPool* pool);
    int create_ssl();
    int fail(int kind, int code);
    void close_socket();

    int m_socket = -1;
    _dsssl* m_ssl = nullptr;
    _DSSSLSession* m_sslSession = nullptr;
    DSProxyInfo* m_proxyInfo = nullptr;
    int m_proxyBodyRemaining = -1;
    bool m_proxyClose = false;
    bool m_proxyEof = false;  // the proxy ended the stream while we drained its body
    int m_authStage = 0;
    bool m_authReconnect = false;  // the hand-off is opening the next TCP connection
    int m_authScheme = DSHTTP_AUTH_NONE;
    bool m_wantsReads = false;
    bool m_wantsWrites = false;
    bool m_keepAlive = true;
    bool m_nonblocking = false;
    sockaddr_storage m_remoteAddr;
    sockaddr_storage m_localAddr;
    char* m_hostname = nullptr;
    DSHTTPRequester* m_proxyRequester = nullptr;
    DSUtilMemPool* m_proxyPool = nullptr;
    int m_errKind = 0;
    int m_errCode = 0;
    int m_state = DSHTTP_STATE_START;
};

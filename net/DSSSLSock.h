// The TLS channel: flat functions over OpenSSL 3 that the TCP connection drives
// and the HTTP client configures.
//
// One _DSSSLSession holds the settings of one gateway connection (its SSL_CTX
// among them); one _dsssl is the TLS connection on one socket. Every function
// with a result returns one of the DSSSL_* codes below. The socket should be
// non-blocking: sending and receiving then return DSSSL_EAGAIN instead of
// waiting, and the handshake waits for the peer itself, for at most
// DSSSL_HANDSHAKE_SECONDS.
//
// Calling order for one gateway connection:
//   zero-filled session -> DSSSL_set_ZTA_mode, DSSSL_set_login_cert_context,
//   DSSSL_set_ignore_cert_check, DSSSL_set_cert_hash (all optional)
//   -> DSSSL_init -> DSSSL_set_ignore_cert_check, DSSSL_set_cert_verify_func,
//   DSSSL_set_cert_verify_context, DSSSL_set_client_cert_func (all optional)
//   -> per socket: DSSSL_create -> DSSSL_connect -> DSSSL_send / DSSSL_recv
//   -> DSSSL_shutdown -> finally DSSSL_free.
//
// The server certificate is judged inside the handshake, as soon as it
// arrives: the ignore flag counts in ZTA mode only; otherwise a chain
// verification function, when set, decides; otherwise the rule of
// platform/trust.h does (trusted chain for the host name, the configured
// certificate hash, or a certificate the user accepted). A refused server gets
// DSSSL_ECERT and nothing of ours: the handshake ends before a client
// certificate or its signature is sent, and nothing can be sent afterwards.
#pragma once

#include <openssl/types.h>

#include <cerrno>

// Result codes.
constexpr int DSSSL_OK = 0;
constexpr int DSSSL_ENOMEM = ENOMEM;  // out of memory; context or connection not created
constexpr int DSSSL_EINVAL = EINVAL;  // missing session, object or buffer; bad server name
constexpr int DSSSL_EAGAIN = EAGAIN;  // would block: try again when the socket is ready
constexpr int DSSSL_ECONNABORTED = ECONNABORTED;  // writes kept failing at the system level
constexpr int DSSSL_ECONNRESET = ECONNRESET;      // the peer closed, or a write took 0 bytes
constexpr int DSSSL_ETIMEDOUT = ETIMEDOUT;        // the handshake took too long
constexpr int DSSSL_EGENERIC = 100001;  // cipher list, certificate conversion, socket binding
constexpr int DSSSL_EIGNORED = 100002;  // from setters whose result callers ignore
constexpr int DSSSL_ECERT = 100005;     // server certificate refused, or handshake failed
constexpr int DSSSL_EREVOKED = 100006;  // the server sent the "certificate revoked" alert
// Small numbers other than the ones above are SSL_get_error codes passed
// through (1: protocol error, 5: system-level error).

// How long the handshake may take, in seconds.
constexpr int DSSSL_HANDSHAKE_SECONDS = 60;

struct _DSSSLSession;

// One certificate of the peer's chain as the chain verification function sees
// it: its DER encoding (valid during the call only) and length.
struct _cert_chain_entry {
    unsigned char* der;
    int len;
};

// Certificates a client-certificate validate function adds to the chain it
// sends. The function fills all three; each certificate and both arrays are
// released with delete[] when it returns, so it must allocate them with new[].
struct _DSSSLChainList {
    unsigned char** certs;
    int* lengths;
    int count;
};

// A verification function in certificate-API form; stored but never called.
typedef bool (*DSSSLCertVerifyFuncCAPI)(_DSSSLSession* session, void* context, void* chain,
                                        int count, int* reason);
// Decides on the server's chain (leaf first, in the order the server sent it).
// False refuses the server; *reason is logged.
typedef bool (*DSSSLCertVerifyFunc)(_DSSSLSession* session, void* context, _cert_chain_entry* chain,
                                    int count, int* reason);
// Supplies the client certificate: *certDer/*certLen receive its DER encoding
// (the memory stays the function's; length 0 offers no certificate), and
// chainList (a _DSSSLChainList*) may receive extra chain certificates.
typedef bool (*DSSSLClientCertValidateFunc)(void* context, void** certDer, int* certLen,
                                            void* chainList);
// Signs a digest with the client certificate's private key, which never enters
// this process's OpenSSL: the external key provider routes the handshake's
// signature here. True on success with *outLen bytes in out.
typedef bool (*DSSSLClientCertSignFunc)(void* context, unsigned int digestNid, unsigned int keySize,
                                        const unsigned char* digest, unsigned int digestLen,
                                        unsigned char* out, unsigned int outCapacity,
                                        unsigned int* outLen);

// Settings of one gateway connection: allocated and zero-filled by the caller.
struct _DSSSLSession {
    SSL_CTX* ctx;          // created by DSSSL_init, freed by DSSSL_free
    char certHash[128];    // hex MD5 or SHA-256 of the gateway's certificate
    bool ignoreCertCheck;  // honoured in ZTA mode only
    bool ztaMode;          // caps the protocol at TLS 1.2
    DSSSLCertVerifyFuncCAPI certVerifyFuncCAPI;
    DSSSLCertVerifyFunc certVerifyFunc;
    DSSSLClientCertValidateFunc clientCertValidate;
    DSSSLClientCertSignFunc clientCertSign;
    void* certVerifyContext;
    void* loginCertContext;  // an SSL* whose certificate and key are reused as ours
};

// One TLS connection on one socket; made by DSSSL_create, freed by DSSSL_shutdown.
struct _dsssl {
    SSL* ssl;
    char hostname[128];
    _DSSSLSession* session;
};

// The program sets up OpenSSL's providers once, before main, through one
// static object of this class, and releases them at exit.
class ssl_global_init {
  public:
    ssl_global_init();
    ~ssl_global_init();
    ssl_global_init(const ssl_global_init&) = delete;
    ssl_global_init& operator=(const ssl_global_init&) = delete;
};

void DSSSL_use_OSSL();
int DSSSL_init(_DSSSLSession* session, bool fips);
int DSSSL_init_FIPS(_DSSSLSession* session);
int DSSSL_free(_DSSSLSession* session);

int DSSSL_set_ZTA_mode(_DSSSLSession* session, bool zta);
int DSSSL_set_ignore_cert_check(_DSSSLSession* session, bool ignore);
int DSSSL_set_cert_hash(_DSSSLSession* session, const char* hash);
int DSSSL_set_cert_verify_funcCAPI(_DSSSLSession* session, DSSSLCertVerifyFuncCAPI func);
int DSSSL_set_cert_verify_func(_DSSSLSession* session, DSSSLCertVerifyFunc func);
int DSSSL_set_cert_verify_context(_DSSSLSession* session, void* context);
int DSSSL_set_login_cert_context(_DSSSLSession* session, void* sslConnection);
int DSSSL_set_client_cert_func(_DSSSLSession* session, void* context,
                               DSSSLClientCertValidateFunc validate, DSSSLClientCertSignFunc sign);

int DSSSL_create(_dsssl** out, _DSSSLSession* session, int socket);
int DSSSL_connect(_dsssl* ssl, const char* hostname);
int DSSSL_send(_dsssl* ssl, const void* data, unsigned long len, unsigned long* sent);
int DSSSL_recv(_dsssl* ssl, void* buf, unsigned long len, unsigned long* received);
bool DSSSL_has_data_tosend(_dsssl* ssl);
bool DSSSL_has_data_torecv(_dsssl* ssl);
int DSSSL_set_fd(_dsssl* ssl, int fd);
int DSSSL_get_fd(_dsssl* ssl, int* fd);
int DSSSL_shutdown(_dsssl* ssl);
int DSSSL_shutdown_close(_dsssl* ssl);

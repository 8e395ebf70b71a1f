// The TLS channel over OpenSSL 3 (see DSSSLSock.h).
#define OPENSSL_SUPPRESS_DEPRECATED  // RSA and EC_KEY ex-data have no successor yet

#include "net/DSSSLSock.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "foundation/dslog.h"
#include "net/socket_wait.h"
#include "platform/trust.h"
#include "sslbridge/sslBridgeCore.h"

namespace {

constexpr char kModule[] = "dsssl";
constexpr char kTraceName[] = "dsssl";
// Property queries for SSL_CTX_new_ex. The first limits algorithm fetches to FIPS implementations;
// the second keeps them off the FIPS provider.
constexpr char kFipsPropertyQuery[] = "fips=yes";
constexpr char kNonFipsPropertyQuery[] = "provider!=fips";
// More than nine SSL_ERROR_SYSCALL writes in a row make DSSSL_send give up with
// DSSSL_ECONNABORTED.
constexpr int kMaxConsecutiveWriteSyscallErrors = 9;
constexpr unsigned kResetLogInterval = 5;

bool g_bUseOpenSSL = false;

// Consecutive SSL_ERROR_SYSCALL writes across the process, and how many times
// that run was broken (its log line is printed once in kResetLogInterval).
std::atomic<int> g_writeSyscallCount{0};
std::atomic<unsigned> g_writeSyscallResets{0};

// The process's providers are set up before main and released at exit.
ssl_global_init g_sslGlobalInit;

// A FIPS context is used only when FIPS is asked for and ZTA mode is off. A ZTA session gets the
// non-FIPS property query and cipher list even with fips set.
bool IsFipsContext(const _DSSSLSession* session, bool fips) {
    return fips && !session->ztaMode;
}

// ZTA mode caps the protocol at TLS 1.2; otherwise TLS 1.3 is allowed. DSSSL_init and DSSSL_create
// both apply this cap.
int MaxProtocolVersion(const _DSSSLSession* session) {
    return session->ztaMode ? TLS1_2_VERSION : TLS1_3_VERSION;
}

const char* MaxProtocolName(const _DSSSLSession* session) {
    return session->ztaMode ? "TLS 1.2 (ZTA mode)" : "TLS 1.3";
}

// The handshake limit; test builds may lower it so a stalled server does not
// hold a test for a minute.
int HandshakeSeconds() {
#ifdef TARVO_TEST_HOOKS
    // Only a value strictly between 0 and the default shortens the limit. atoi gives 0 for text
    // that is not a number, and such text is ignored.
    if (const char* text = std::getenv("TARVO_TEST_TLS_HANDSHAKE_SECONDS")) {
        const int seconds = std::atoi(text);
        if (seconds > 0 && seconds < DSSSL_HANDSHAKE_SECONDS) {
            return seconds;
        }
    }
#endif
    return DSSSL_HANDSHAKE_SECONDS;
}

// Drains OpenSSL's per-thread error queue, one log line per code, so that old errors do not show
// up under a later failure.
void LogQueuedErrors(int level) {
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        DSLOG(level, kModule, "ERR_get_error = %lu: %s", code, sslBridge::errStr(code).c_str());
    }
}

// --- A socket BIO that never raises SIGPIPE --------------------------------
//
// OpenSSL's socket BIO writes with write(2): a peer that has gone away would
// kill the whole process with SIGPIPE. This one sends with MSG_NOSIGNAL and
// otherwise behaves like the socket BIO, whose control functions it reuses
// (so SSL_get_fd and BIO_get_fd work unchanged).

int NoSigPipeWrite(BIO* bio, const char* data, int len) {
    // The descriptor comes from the BIO's own state, which BIO_set_fd fills through the reused
    // socket control function.
    int fd = -1;
    BIO_get_fd(bio, &fd);
    // errno is zeroed so that BIO_sock_should_retry, and callers reading errno, see only this
    // send's error.
    errno = 0;
    const ssize_t n = send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    // Retry flags are cleared and set again only for a would-block result, which SSL_write then
    // reports as SSL_ERROR_WANT_WRITE.
    BIO_clear_retry_flags(bio);
    if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(n);
}

int NoSigPipeRead(BIO* bio, char* out, int len) {
    // A null buffer reads nothing and returns 0.
    if (out == nullptr) {
        return 0;
    }
    int fd = -1;
    BIO_get_fd(bio, &fd);
    errno = 0;
    const ssize_t n = recv(fd, out, static_cast<size_t>(len), 0);
    BIO_clear_retry_flags(bio);
    if (n <= 0) {
        if (BIO_sock_should_retry(static_cast<int>(n))) {
            BIO_set_retry_read(bio);
        } else if (n == 0) {
            // Lets OpenSSL tell a missing close notification from a system error.
            BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
        }
    }
    return static_cast<int>(n);
}

int NoSigPipePuts(BIO* bio, const char* text) {
    // Sends the whole C string through the same SIGPIPE-free write.
    return NoSigPipeWrite(bio, text, static_cast<int>(std::strlen(text)));
}

// Built once per process, thread-safely, through call_once. If any step fails, method stays null
// for good, and DSSSL_set_fd reports that as a socket that cannot be attached.
const BIO_METHOD* NoSigPipeSocketMethod() {
    static BIO_METHOD* method = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        const BIO_METHOD* socket = BIO_s_socket();
        // A fresh type index, marked as a descriptor source/sink so that OpenSSL handles the BIO
        // like a socket BIO.
        const int type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR;
        BIO_METHOD* m = BIO_meth_new(type, "socket without SIGPIPE");
        if (m == nullptr || BIO_meth_set_write(m, NoSigPipeWrite) != 1 ||
            BIO_meth_set_read(m, NoSigPipeRead) != 1 || BIO_meth_set_puts(m, NoSigPipePuts) != 1 ||
            BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket)) != 1 ||
            BIO_meth_set_create(m, BIO_meth_get_create(socket)) != 1 ||
            BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket)) != 1) {
            BIO_meth_free(m);
            return;
        }
        method = m;
    });
    return method;
}

// --- Client certificate ----------------------------------------------------

// Frees what a validate function put into the additional chain list.
struct ChainListGuard {
    // The guard frees each of count buffers with delete[], then both arrays, so a validate
    // function must allocate all of them with new[].
    _DSSSLChainList list{nullptr, nullptr, 0};
    ~ChainListGuard() {
        if (list.certs != nullptr) {
            for (int i = 0; i < list.count; ++i) {
                delete[] list.certs[i];
            }
        }
        delete[] list.certs;
        delete[] list.lengths;
    }
};

// Adds each DER certificate of the list to the context's store so that chain building can use
// them. An entry that cannot be decoded or added is logged and skipped, not fatal.
void AddChainCertificates(SSL_CTX* ctx, const _DSSSLChainList& list) {
    if (list.certs == nullptr || list.lengths == nullptr || list.count <= 0) {
        return;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (store == nullptr) {
        // A context without a store gets a new one, which SSL_CTX_set_cert_store then owns.
        store = X509_STORE_new();
        if (store == nullptr) {
            return;
        }
        SSL_CTX_set_cert_store(ctx, store);
    }
    for (int i = 0; i < list.count; ++i) {
        // d2i_X509 advances the pointer it is given, so a copy is passed to leave the list's
        // pointer unchanged.
        const unsigned char* cursor = list.certs[i];
        X509* cert = cursor != nullptr && list.lengths[i] > 0
                         ? d2i_X509(nullptr, &cursor, list.lengths[i])
                         : nullptr;
        if (cert == nullptr || X509_STORE_add_cert(store, cert) != 1) {
            DSLOG(DSLOG_WARNING, kModule, "Chain certificate %d could not be added", i);
            LogQueuedErrors(DSLOG_WARNING);
        }
        // The store holds its own reference, so the decoded certificate is released here;
        // X509_free does nothing on null.
        X509_free(cert);
    }
}

// Decodes one DER certificate through a memory BIO; null on any failure.
X509* DecodeCertificate(const void* der, int len) {
    BIO* bio = BIO_new_mem_buf(der, len);
    X509* cert = bio != nullptr ? d2i_X509_bio(bio, nullptr) : nullptr;
    BIO_free(bio);
    return cert;
}

// Lets the signing hook find its way from the key back to this connection
// and so to the client-certificate record on its context.
bool AttachConnectionToKey(EVP_PKEY* pub, SSL* ssl) {
    // The SSL pointer is stored as ex-data on the RSA or EC_KEY object under the bridge's index.
    // Any other key type is refused with false.
    const int type = EVP_PKEY_get_base_id(pub);
    if (type == EVP_PKEY_RSA) {
        RSA* rsa = const_cast<RSA*>(EVP_PKEY_get0_RSA(pub));
        if (rsa == nullptr) {
            _sslBridgeTrace(kTraceName, "%s: pkey.rsa is NULL", "send_client_cert_cb");
            return false;
        }
        return RSA_set_ex_data(rsa, sslbridge_get_rsa_idx(), ssl) == 1;
    }
    if (type == EVP_PKEY_EC) {
        EC_KEY* ec = const_cast<EC_KEY*>(EVP_PKEY_get0_EC_KEY(pub));
        if (ec == nullptr) {
            _sslBridgeTrace(kTraceName, "%s: pkey.ec is NULL", "send_client_cert_cb");
            return false;
        }
        const int result = EC_KEY_set_ex_data(ec, sslbridge_get_ecdsa_idx(), ssl);
        _sslBridgeTrace(kTraceName, "%s: ECDSA_set_ex_data returned: %d", "send_client_cert_cb",
                        result);
        return result == 1;
    }
    return false;
}

// A private key whose operations the key provider hands to qnt_ZEFT_key_sign:
// the key itself never exists in this process. Null (with OpenSSL's errors in
// the log) when the provider is not there or refuses the parameters.
EVP_PKEY* ProviderBackedKey(EVP_PKEY* pub) {
    const bool rsa = EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA;
    // The key is built only by the named key provider.
    const std::string propq = "provider=" + getZeftKeyProvName();
    OSSL_LIB_CTX* libctx = dsGetLibCtx(dsFipsMode(), 0, nullptr);

    unsigned char* pubDer = nullptr;
    // The public key goes to the provider DER-encoded; pubDer is freed below on every path.
    const int pubDerLen = i2d_PUBKEY(pub, &pubDer);
    // The handle the provider gives back to the signing hook; it owns one
    // reference to the public key and is released through free_op.
    auto* handle = new EVP_PKEY*(pub);
    EVP_PKEY_up_ref(pub);
    void* handlePtr = handle;
    void* signOp = reinterpret_cast<void*>(&qnt_ZEFT_key_sign);
    void* freeOp = reinterpret_cast<void*>(&ProvAppDatafree);
    // A writable array, because OSSL_PARAM_construct_utf8_string takes a non-const pointer; its
    // size of 0 makes OpenSSL measure the string.
    char origin[] = "external";

    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_name(libctx, rsa ? "RSA" : "EC", propq.c_str());
    if (kctx != nullptr && pubDerLen > 0 && EVP_PKEY_fromdata_init(kctx) == 1) {
        // The handle, sign_op and free_op are each passed as the address of a pointer variable,
        // with the size of one pointer.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string("ZEFT-key-origin", origin, 0),
            OSSL_PARAM_construct_octet_string("pubkey", pubDer, static_cast<size_t>(pubDerLen)),
            OSSL_PARAM_construct_octet_ptr("handle", &handlePtr, sizeof(EVP_PKEY*)),
            OSSL_PARAM_construct_octet_ptr("sign_op", &signOp, sizeof(void*)),
            OSSL_PARAM_construct_octet_ptr("free_op", &freeOp, sizeof(void*)),
            OSSL_PARAM_construct_end(),
        };
        // Asked for as a key pair, though only the public key and the hooks above are passed in.
        if (EVP_PKEY_fromdata(kctx, &key, EVP_PKEY_KEYPAIR, params) != 1) {
            key = nullptr;
        }
    }
    EVP_PKEY_CTX_free(kctx);
    OPENSSL_free(pubDer);
    if (key == nullptr) {
        DSLOG(DSLOG_ERROR, kModule,
              "The client certificate's key cannot be used: the key provider '%s' is not "
              "available",
              getZeftKeyProvName().c_str());
        sslBridgeLogOpenSSLErrors();
        // No key took the handle over, so its reference to the public key is released here.
        ProvAppDatafree(handle);
    }
    return key;
}

// OpenSSL's client-certificate callback. It returns 1 with a certificate and key when the
// registered validate function offers one, and 0 to go on without a client certificate.
int send_client_cert_cb(SSL* ssl, X509** x509, EVP_PKEY** pkey) {
    SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
    if (ctx == nullptr) {
        _sslBridgeTrace(kTraceName, "%s: SSL_get_SSL_CTX return value is NULL", __func__);
        return 0;
    }
    // The record is put on the context by DSSSL_set_client_cert_func.
    const auto* record = static_cast<const DSClientCertRecord*>(
        SSL_CTX_get_ex_data(ctx, sslbridge_get_ssl_ctx_idx()));
    if (record == nullptr || record->validate == nullptr) {
        _sslBridgeTrace(kTraceName, "%s: SSL_CTX_get_ex_data return value is NULL", __func__);
        return 0;
    }

    void* certDer = nullptr;
    int certLen = 0;
    // Whatever the validate function puts into the chain list is freed on every return below.
    ChainListGuard chain;
    const bool valid = record->validate(record->context, &certDer, &certLen, &chain.list);
    if (!valid || certDer == nullptr || certLen <= 0) {
        DSLOG(DSLOG_INFO, kModule, "No client certificate offered");
        return 0;
    }
    // Chain certificates enter the context's store before the leaf is decoded, so they stay there
    // even if the decode below fails.
    AddChainCertificates(ctx, chain.list);

    X509* cert = DecodeCertificate(certDer, certLen);
    if (cert == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "The client certificate cannot be decoded");
        sslBridgeLogOpenSSLErrors();
        return 0;
    }
    // X509_get_pubkey returns a new reference, which is released below on every path.
    EVP_PKEY* pub = X509_get_pubkey(cert);
    const int type = pub != nullptr ? EVP_PKEY_get_base_id(pub) : EVP_PKEY_NONE;
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC) {
        DSLOG(DSLOG_ERROR, kModule, "The client certificate has neither an RSA nor an EC key");
        EVP_PKEY_free(pub);
        X509_free(cert);
        return 0;
    }
    AttachConnectionToKey(pub, ssl);
    EVP_PKEY* key = ProviderBackedKey(pub);
    EVP_PKEY_free(pub);
    if (key == nullptr) {
        X509_free(cert);
        return 0;
    }
    *x509 = cert;
    *pkey = key;
    // On success OpenSSL takes over both the certificate and the key, so neither is freed here.
    return 1;
}

// --- Handshake ---------------------------------------------------------------

// Keeps a socket non-blocking for the handshake so its time limit holds even
// when the caller handed over a blocking socket.
class NonBlockingScope {
  public:
    // Reads the flags and adds O_NONBLOCK only when it is missing; m_changed records whether the
    // flags must be restored. A negative fd or a failed read leaves the socket untouched.
    explicit NonBlockingScope(int fd) : m_fd(fd) {
        m_flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
        if (m_flags >= 0 && (m_flags & O_NONBLOCK) == 0) {
            m_changed = fcntl(fd, F_SETFL, m_flags | O_NONBLOCK) == 0;
        }
    }
    ~NonBlockingScope() {
        if (m_changed) {
            // Restores the exact flags read at construction.
            fcntl(m_fd, F_SETFL, m_flags);
        }
    }
    // Not copyable, so the flags are restored exactly once.
    NonBlockingScope(const NonBlockingScope&) = delete;
    NonBlockingScope& operator=(const NonBlockingScope&) = delete;

  private:
    int m_fd;
    int m_flags;
    bool m_changed = false;
};

// Drives SSL_connect, waiting for the socket to become readable or writable as OpenSSL asks, until
// the handshake completes or fails or the deadline passes. The deadline covers the whole
// handshake, not each wait.
int RunHandshake(SSL* ssl) {
    const int fd = SSL_get_fd(ssl);
    NonBlockingScope nonBlocking(fd);
    const tarvo::net::Deadline deadline = tarvo::net::Deadline::InSeconds(HandshakeSeconds());
    for (;;) {
        // Cleared each round so that the queue read below holds only this attempt's errors.
        ERR_clear_error();
        const int ret = SSL_connect(ssl);
        if (ret == 1) {
            return DSSSL_OK;
        }
        const int err = SSL_get_error(ssl, ret);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            const bool reads = err == SSL_ERROR_WANT_READ;
            // A deadline that has already passed is treated as a timeout without another wait.
            const int ready =
                deadline.passed() ? 0 : tarvo::net::WaitSocket(fd, reads, !reads, deadline);
            if (ready == 0) {
                DSLOG(DSLOG_ERROR, kModule, "select failed. Error %d", DSSSL_ETIMEDOUT);
                return DSSSL_ETIMEDOUT;
            }
            if (ready < 0) {
                const int error = errno;
                DSLOG(DSLOG_ERROR, kModule, "select failed. Error %d", error);
                // A failed wait returns the raw errno value, not a DSSSL code.
                return error;
            }
            continue;
        }

        DSLOG(DSLOG_ERROR, kModule, "SSL_connect failed. Error %d", err);
        // With no queued errors, the SSL_get_error value itself is returned.
        int result = err;
        unsigned long code;
        while ((code = ERR_get_error()) != 0) {
            const int reason = ERR_GET_REASON(code);
            DSLOG(DSLOG_ERROR, kModule, "Error with SSL_connect %s",
                  sslBridge::errStr(code).c_str());
            DSLOG(DSLOG_ERROR, kModule, "Error with SSL_connect - reason %d", reason);
            // The last queued error decides. A revoked-certificate alert gives DSSSL_EREVOKED and
            // anything else gives DSSSL_ECERT, so a queue ending in some other error reports
            // DSSSL_ECERT even when a revocation alert came earlier.
            result = reason == SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED ? DSSSL_EREVOKED : DSSSL_ECERT;
        }
        return result;
    }
}

// Stops anything more from being sent to a server we refused: a caller that
// ignores the refusal and writes anyway gets an error instead of talking to
// an unverified peer.
void CloseRefusedConnection(SSL* ssl) {
    SSL_shutdown(ssl);
    // Both flags are set even when the peer sent nothing, so OpenSSL treats the connection as
    // fully closed.
    SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    // Drops the errors SSL_shutdown may have queued so they do not show up under a later call.
    ERR_clear_error();
}

// What the handshake's verification callback needs of the connection it
// runs for, and what it decided. Lives on DSSSL_connect's stack and is
// attached to the OpenSSL connection for the handshake only.
struct HandshakeCheck {
    _DSSSLSession* session;
    std::string host;  // the whole name, not the connection's cut copy
    // decided records that the verification callback ran, and refused records that it said no.
    // DSSSL_connect reads both after the handshake.
    bool decided = false;
    bool refused = false;
};

// One ex-data index for the process, made on first use; the initialization of a function-local
// static is thread-safe.
int HandshakeCheckIndex() {
    static const int index = SSL_get_ex_new_index(0, const_cast<char*>("dsssl handshake check"),
                                                  nullptr, nullptr, nullptr);
    return index;
}

// The chain as the peer sent it, leaf first. OpenSSL hands the callback the
// leaf and the untrusted certificates, which hold the leaf again at their head.
std::vector<X509*> PeerChain(X509* leaf, STACK_OF(X509) * untrusted) {
    std::vector<X509*> chain{leaf};
    const int count = untrusted != nullptr ? sk_X509_num(untrusted) : 0;
    for (int i = 0; i < count; ++i) {
        X509* cert = sk_X509_value(untrusted, i);
        // Only a copy of the leaf at position 0 is dropped. Both [leaf, A, B] and [A, B] as
        // untrusted give the chain [leaf, A, B].
        if (i == 0 && X509_cmp(cert, leaf) == 0) {
            continue;
        }
        chain.push_back(cert);
    }
    return chain;
}

// Hands the external function the chain as DER entries, leaf first. If any certificate cannot be
// encoded, the function is not called and the result is DSSSL_EGENERIC.
int CallChainVerifyFunction(_DSSSLSession* session, const std::vector<X509*>& chain) {
    const int count = static_cast<int>(chain.size());
    // Value-initialized so that entries after a failed encoding hold null, which OPENSSL_free
    // ignores in the cleanup loop.
    std::vector<_cert_chain_entry> entries(chain.size(), _cert_chain_entry{});
    int result = DSSSL_OK;
    for (int i = 0; i < count; ++i) {
        unsigned char* der = nullptr;
        // With a null output pointer, i2d_X509 allocates the buffer; it is freed at the end.
        const int len = i2d_X509(chain[static_cast<size_t>(i)], &der);
        if (len <= 0) {
            result = DSSSL_EGENERIC;
            break;
        }
        entries[static_cast<size_t>(i)] = _cert_chain_entry{der, len};
    }
    if (result == DSSSL_OK) {
        int reason = 0;
        // The reason the function gives is only logged; a denial is always DSSSL_ECERT.
        if (session->certVerifyFunc(session, session->certVerifyContext, entries.data(), count,
                                    &reason)) {
            DSLOG(DSLOG_INFO, kModule, "External certificate chain function allowed cert");
        } else {
            DSLOG(DSLOG_ERROR, kModule, "External certificate chain function denied cert %d",
                  reason);
            result = DSSSL_ECERT;
        }
    } else {
        DSLOG(DSLOG_ERROR, kModule, "The server's certificate chain cannot be encoded");
        ERR_clear_error();
    }
    for (const _cert_chain_entry& entry : entries) {
        OPENSSL_free(entry.der);
    }
    return result;
}

// Picks one judge for the server certificate, in this order: the ZTA skip, then the external chain
// function when one is set, else the platform trust rule given the host and the session's
// certHash.
int DecideOnServerCertificate(_DSSSLSession* session, const std::string& host, X509* leaf,
                              STACK_OF(X509) * untrusted) {
    // Skipping the check is for ZTA gateways only; anywhere else the flag is
    // dropped before it could matter.
    if (!session->ztaMode) {
        session->ignoreCertCheck = false;
    }
    if (session->ignoreCertCheck) {
        DSLOG(DSLOG_WARNING, kModule, "Server certificate check skipped (ZTA mode)");
        return DSSSL_OK;
    }
    // With the skip off, a missing leaf is refused before any judge is asked.
    if (leaf == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "The server sent no certificate chain");
        return DSSSL_ECERT;
    }
    if (session->certVerifyFunc != nullptr) {
        return CallChainVerifyFunction(session, PeerChain(leaf, untrusted));
    }

    std::string why;
    const tarvo::trust::Verdict verdict =
        tarvo::trust::Evaluate(host, leaf, untrusted, session->certHash, &why);
    // Only Refused fails; every other verdict is accepted and named in the log.
    if (verdict == tarvo::trust::Verdict::Refused) {
        DSLOG(DSLOG_ERROR, kModule, "Server certificate refused: %s", why.c_str());
        return DSSSL_ECERT;
    }
    DSLOG(DSLOG_INFO, kModule, "Server certificate of '%s' accepted: %s", host.c_str(),
          tarvo::trust::VerdictName(verdict));
    return DSSSL_OK;
}

// The server certificate is judged inside the handshake, as soon as it
// arrives: refusing it here aborts the handshake before anything of ours (a
// client certificate, its signature, a request) goes out. It replaces
// OpenSSL's own chain check, so the trust rule alone decides.
int VerifyServerDuringHandshake(X509_STORE_CTX* store, void*) {
    // The SSL is reached through the store context's standard ex-data slot, and the HandshakeCheck
    // through the index DSSSL_connect set.
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* check = ssl != nullptr
                      ? static_cast<HandshakeCheck*>(SSL_get_ex_data(ssl, HandshakeCheckIndex()))
                      : nullptr;
    // A connection without an attached check, such as one not started by DSSSL_connect, is
    // refused.
    if (check == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "Server certificate refused: no connection to judge it for");
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    // Marked before deciding, so a refusal also counts as judged.
    check->decided = true;
    const int decision =
        DecideOnServerCertificate(check->session, check->host, X509_STORE_CTX_get0_cert(store),
                                  X509_STORE_CTX_get0_untrusted(store));
    if (decision != DSSSL_OK) {
        check->refused = true;
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    // The result OpenSSL keeps for the connection is set to success.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

// Copies at most capacity - 1 bytes and always terminates the text; capacity must be nonzero. For
// example, capacity 4 and "hostname" give "hos".
void CopyText(char* out, size_t capacity, const char* text) {
    const size_t n = std::min(std::strlen(text), capacity - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// Frees the client-certificate record and clears the slot so the record cannot be freed twice.
void DeleteClientCertRecord(SSL_CTX* ctx) {
    const int idx = sslbridge_get_ssl_ctx_idx();
    delete static_cast<DSClientCertRecord*>(SSL_CTX_get_ex_data(ctx, idx));
    SSL_CTX_set_ex_data(ctx, idx, nullptr);
}

}  // namespace

// Runs during static initialization through g_sslGlobalInit, before main.
ssl_global_init::ssl_global_init() {
    dsOSSLSetup();
}

ssl_global_init::~ssl_global_init() {
    dsOSSLCleanup();
}

void DSSSL_use_OSSL() {
    g_bUseOpenSSL = true;
    DSLOG(DSLOG_TRACE, kModule, "use_OSSSL has been called");
}

// Builds the session's SSL_CTX: library context, TLS 1.2 minimum, version cap by mode, cipher
// list, the verification callback and the client-certificate callback. DSSSL_create and
// DSSSL_set_client_cert_func need it, and DSSSL_free releases it.
int DSSSL_init(_DSSSLSession* session, bool fips) {
    DSLOG(DSLOG_TRACE, kModule, "Initializing SSL. Fips mode: %d, UseOpenSSL:%d", fips ? 1 : 0,
          g_bUseOpenSSL ? 1 : 0);
    if (session == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "DSSSL_init() session is null");
        return DSSSL_EINVAL;
    }
    // Extra seed material only: OpenSSL seeds itself from the system, and this
    // input is credited with no entropy.
    unsigned char seed[1024];
    for (unsigned char& byte : seed) {
        byte = static_cast<unsigned char>(rand());  // NOLINT(cert-msc30-c, cert-msc50-cpp)
    }
    RAND_add(seed, sizeof seed, 0.0);

    const bool fipsContext = IsFipsContext(session, fips);
    // The library context is picked with the caller's fips flag and the ZTA flag; the property
    // query and the cipher list below follow IsFipsContext instead.
    OSSL_LIB_CTX* libctx = dsGetLibCtx(fips ? 1 : 0, session->ztaMode ? 1 : 0, nullptr);
    SSL_CTX* ctx = SSL_CTX_new_ex(libctx, fipsContext ? kFipsPropertyQuery : kNonFipsPropertyQuery,
                                  TLS_client_method());
    if (ctx == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "SSL_CTX creation failed with error '%s'",
              sslBridge::errStr(0).c_str());
        ERR_clear_error();
        return DSSSL_ENOMEM;
    }
    DSLOG(DSLOG_INFO, kModule, "Working in %s mode", fipsContext ? "Fips" : "Non-Fips");

    // A failure to set either version bound is logged but not fatal.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        DSLOG(DSLOG_ERROR, kModule, "'SSL_CTX': Failed to set min protocol version to TLS 1.2");
    }
    if (SSL_CTX_set_max_proto_version(ctx, MaxProtocolVersion(session)) == 1) {
        DSLOG(DSLOG_TRACE, kModule, "'SSL_CTX': Max protocol version set to %s",
              MaxProtocolName(session));
    } else {
        DSLOG(DSLOG_ERROR, kModule, "'SSL_CTX': Failed to set max protocol version to %s",
              MaxProtocolName(session));
    }

    DSLOG(DSLOG_TRACE, kModule,
          fipsContext ? "Setting FIPS ciphers list" : "Setting default ciphers list");
    // These lists govern TLS 1.2 and below, while TLS 1.3 suites keep their defaults. A failure
    // here is fatal and frees the context.
    if (SSL_CTX_set_cipher_list(ctx, fipsContext ? "FIPS:!aNULL" : "HIGH:MEDIUM:!aNULL") != 1) {
        DSLOG(DSLOG_ERROR, kModule, "Failed to set cipher list");
        LogQueuedErrors(DSLOG_ERROR);
        SSL_CTX_free(ctx);
        return DSSSL_EGENERIC;
    }
    // With SSL_VERIFY_PEER a refusal of the callback aborts the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, VerifyServerDuringHandshake, nullptr);
    // Partial writes let SSL_write return after some records, and DSSSL_send loops over them. A
    // moving buffer allows a retry from a different address, as DSSSL_send passes bytes + *sent.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_client_cert_cb(ctx, send_client_cert_cb);
    session->ctx = ctx;
    return DSSSL_OK;
}

// Does nothing and reports DSSSL_EIGNORED; FIPS is chosen by the argument of DSSSL_init.
int DSSSL_init_FIPS(_DSSSLSession*) {
    return DSSSL_EIGNORED;
}

// Deletes the client-certificate record before freeing the context that holds it, then clears ctx
// so that a second call leaves it alone.
int DSSSL_free(_DSSSLSession* session) {
    if (session == nullptr) {
        return DSSSL_EINVAL;
    }
    if (session->ctx != nullptr) {
        DeleteClientCertRecord(session->ctx);
        SSL_CTX_free(session->ctx);
        session->ctx = nullptr;
    }
    // Forgotten, not freed.
    session->loginCertContext = nullptr;
    ERR_clear_error();
    return DSSSL_OK;
}

// Reports DSSSL_EIGNORED even though the mode is stored. The mode is read at DSSSL_init, at
// DSSSL_create and at each certificate decision, so it should be set before DSSSL_init.
int DSSSL_set_ZTA_mode(_DSSSLSession* session, bool zta) {
    DSLOG(DSLOG_WARNING, kModule, "DSSSL_set_ZTA_mode() - %d", zta ? 1 : 0);
    if (session != nullptr) {
        session->ztaMode = zta;
    }
    return DSSSL_EIGNORED;
}

// Stored in any mode, but DecideOnServerCertificate clears it when ZTA mode is off.
int DSSSL_set_ignore_cert_check(_DSSSLSession* session, bool ignore) {
    if (session != nullptr) {
        session->ignoreCertCheck = ignore;
    }
    return DSSSL_EIGNORED;
}

// Cut to the field's size by CopyText.
int DSSSL_set_cert_hash(_DSSSLSession* session, const char* hash) {
    if (session == nullptr || hash == nullptr) {
        return DSSSL_EINVAL;
    }
    CopyText(session->certHash, sizeof session->certHash, hash);
    return DSSSL_OK;
}

int DSSSL_set_cert_verify_funcCAPI(_DSSSLSession* session, DSSSLCertVerifyFuncCAPI func) {
    if (session == nullptr) {
        return DSSSL_EINVAL;
    }
    session->certVerifyFuncCAPI = func;
    return DSSSL_OK;
}

// A function set here takes over from the platform trust rule in DecideOnServerCertificate.
int DSSSL_set_cert_verify_func(_DSSSLSession* session, DSSSLCertVerifyFunc func) {
    if (session == nullptr) {
        return DSSSL_EINVAL;
    }
    session->certVerifyFunc = func;
    return DSSSL_OK;
}

int DSSSL_set_cert_verify_context(_DSSSLSession* session, void* context) {
    if (session == nullptr) {
        return DSSSL_EINVAL;
    }
    session->certVerifyContext = context;
    return DSSSL_OK;
}

// The certificate and key of this connection are copied by DSSSL_connect onto every later
// connection of the session.
int DSSSL_set_login_cert_context(_DSSSLSession* session, void* sslConnection) {
    if (session == nullptr) {
        return DSSSL_EINVAL;
    }
    session->loginCertContext = sslConnection;
    return DSSSL_OK;
}

// Needs a context, so it must follow DSSSL_init. The new record replaces any earlier one, which is
// freed.
int DSSSL_set_client_cert_func(_DSSSLSession* session, void* context,
                               DSSSLClientCertValidateFunc validate, DSSSLClientCertSignFunc sign) {
    if (session == nullptr || session->ctx == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "DSSSL_set_client_cert_func() called before DSSSL_init()");
        return DSSSL_EINVAL;
    }
    session->clientCertValidate = validate;
    session->clientCertSign = sign;
    // nothrow, so an allocation failure becomes DSSSL_ENOMEM instead of an exception.
    auto* record = new (std::nothrow) DSClientCertRecord{validate, sign, context};
    if (record == nullptr) {
        return DSSSL_ENOMEM;
    }
    DeleteClientCertRecord(session->ctx);
    if (SSL_CTX_set_ex_data(session->ctx, sslbridge_get_ssl_ctx_idx(), record) != 1) {
        DSLOG(DSLOG_ERROR, kModule, "SSL_CTX_set_ex_data failed");
        // The old record is already gone, so after this failure the slot stays empty.
        delete record;
        return DSSSL_EINVAL;
    }
    return DSSSL_OK;
}

// *out stays null on every failure and is set only once the connection is complete.
int DSSSL_create(_dsssl** out, _DSSSLSession* session, int socket) {
    if (out == nullptr) {
        return DSSSL_EINVAL;
    }
    *out = nullptr;
    if (session == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "DSSSL_create() session is null");
        return DSSSL_EINVAL;
    }
    auto* conn = new (std::nothrow) _dsssl{};
    if (conn == nullptr) {
        return DSSSL_ENOMEM;
    }
    conn->session = session;
    conn->ssl = session->ctx != nullptr ? SSL_new(session->ctx) : nullptr;
    if (conn->ssl == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "Failed to create SSL");
        ERR_clear_error();
        delete conn;
        return DSSSL_ENOMEM;
    }
    // The cap follows the session's ZTA mode at creation time.
    if (SSL_set_max_proto_version(conn->ssl, MaxProtocolVersion(session)) == 1) {
        DSLOG(DSLOG_TRACE, kModule, "'SSL': Max protocol version set to %s",
              MaxProtocolName(session));
    } else {
        DSLOG(DSLOG_ERROR, kModule, "'SSL': Failed to set max protocol version to %s",
              MaxProtocolName(session));
    }
    // The socket goes through the SIGPIPE-free BIO; on failure the half-built connection is freed.
    const int bound = DSSSL_set_fd(conn, socket);
    if (bound != DSSSL_OK) {
        SSL_free(conn->ssl);
        delete conn;
        return bound;
    }
    SSL_set_mode(conn->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    *out = conn;
    return DSSSL_OK;
}

// Sets SNI, keeps the full host name for the certificate check, reuses the login certificate when
// one is set, and runs the handshake with a HandshakeCheck attached. Returns DSSSL_ECERT when the
// certificate was refused or never judged.
int DSSSL_connect(_dsssl* conn, const char* hostname) {
    if (conn == nullptr || conn->ssl == nullptr || conn->session == nullptr ||
        hostname == nullptr) {
        return DSSSL_EINVAL;
    }
    if (SSL_set_tlsext_host_name(conn->ssl, hostname) != 1) {
        DSLOG(DSLOG_ERROR, kModule, "SSL_set_tlsext_host_name() failed with error - %d",
              SSL_get_error(conn->ssl, 0));
        ERR_clear_error();
        return DSSSL_EINVAL;
    }
    // The copy may be cut short; the certificate is checked against the whole name.
    const std::string host(hostname);
    CopyText(conn->hostname, sizeof conn->hostname, hostname);

    // A login certificate that cannot be copied is only logged; the handshake still runs without
    // it.
    if (conn->session->loginCertContext != nullptr) {
        SSL* login = static_cast<SSL*>(conn->session->loginCertContext);
        X509* cert = SSL_get_certificate(login);
        EVP_PKEY* key = SSL_get_privatekey(login);
        if (cert == nullptr || key == nullptr || SSL_use_certificate(conn->ssl, cert) != 1 ||
            SSL_use_PrivateKey(conn->ssl, key) != 1) {
            DSLOG(DSLOG_ERROR, kModule, "The login certificate cannot be used");
            LogQueuedErrors(DSLOG_ERROR);
        }
    }

    // The check lives on this stack frame, so its pointer is detached right after the handshake.
    HandshakeCheck check{conn->session, host};
    if (SSL_set_ex_data(conn->ssl, HandshakeCheckIndex(), &check) != 1) {
        DSLOG(DSLOG_ERROR, kModule, "The server certificate check cannot be set up");
        ERR_clear_error();
        return DSSSL_ENOMEM;
    }
    const int result = RunHandshake(conn->ssl);
    SSL_set_ex_data(conn->ssl, HandshakeCheckIndex(), nullptr);
    // A refusal is reported as DSSSL_ECERT before the handshake's own result, which would only say
    // that the handshake failed.
    if (check.refused) {
        return DSSSL_ECERT;
    }
    if (result != DSSSL_OK) {
        return result;
    }
    if (!check.decided) {
        // A handshake that never showed us a certificate (a resumed session)
        // gets no trust it was not judged for.
        DSLOG(DSLOG_ERROR, kModule, "Server certificate refused: the handshake carried none");
        CloseRefusedConnection(conn->ssl);
        return DSSSL_ECERT;
    }
    DSLOG(DSLOG_TRACE, kModule, "SSL connect ssl=%p/sd=%d connection using cipher %s",
          static_cast<void*>(conn->ssl), SSL_get_fd(conn->ssl),
          SSL_CIPHER_get_name(SSL_get_current_cipher(conn->ssl)));
    return DSSSL_OK;
}

// Writes all len bytes in chunks of at most INT_MAX, because SSL_write takes an int. An early
// return leaves *sent holding what went out.
int DSSSL_send(_dsssl* conn, const void* data, unsigned long len, unsigned long* sent) {
    if (conn == nullptr || conn->ssl == nullptr || conn->session == nullptr || sent == nullptr ||
        (data == nullptr && len != 0)) {
        return DSSSL_EINVAL;
    }
    *sent = 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (*sent < len) {
        const int chunk = static_cast<int>(std::min<unsigned long>(len - *sent, INT_MAX));
        ERR_clear_error();
        // errno is cleared so that sysError reflects only this write.
        errno = 0;
        const int n = SSL_write(conn->ssl, bytes + *sent, chunk);
        const int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(conn->ssl, n);
        const int sysError = errno;

        if (err == SSL_ERROR_SYSCALL) {
            // The counter is process-wide and counts consecutive SYSCALL results across all
            // connections. The tenth in a row aborts and resets it: nine failed writes each return
            // DSSSL_EAGAIN to their callers, and the tenth gives DSSSL_ECONNABORTED.
            if (g_writeSyscallCount.fetch_add(1) + 1 > kMaxConsecutiveWriteSyscallErrors) {
                DSLOG(DSLOG_ERROR, kModule,
                      "SSL_write failed with SSL_ERROR_SYSCALL count > 9, abort");
                g_writeSyscallCount = 0;
                return DSSSL_ECONNABORTED;
            }
        } else if (g_writeSyscallCount.exchange(0) != 0) {
            if (g_writeSyscallResets.fetch_add(1) % kResetLogInterval == 0) {
                DSLOG(DSLOG_TRACE, kModule,
                      "Resetting SSL_write SSL_ERROR_SYSCALL count (this log is printed once in "
                      "%u iterations)",
                      kResetLogInterval);
            }
        }

        if (n > 0) {
            *sent += static_cast<unsigned long>(n);
            continue;
        }
        // SSL_write returning 0 is taken as a closed connection.
        if (n == 0) {
            LogQueuedErrors(DSLOG_ERROR);
            return DSSSL_ECONNRESET;
        }
        switch (err) {
            case SSL_ERROR_NONE:
                continue;
            case SSL_ERROR_SSL:
                DSLOG(DSLOG_ERROR, kModule, "SSL_write failed with SSL_ERROR_SSL");
                LogQueuedErrors(DSLOG_ERROR);
                // Returns OpenSSL's own code, not a DSSSL code.
                return SSL_ERROR_SSL;
            case SSL_ERROR_SYSCALL:
                DSLOG(DSLOG_ERROR, kModule,
                      "SSL_write failed with error SSL_ERROR_SYSCALL(5),System error code:%d",
                      sysError);
                LogQueuedErrors(DSLOG_ERROR);
                return DSSSL_EAGAIN;
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:
            case SSL_ERROR_WANT_X509_LOOKUP:
                // A would-block result returns DSSSL_EAGAIN, and the caller retries with the bytes
                // after *sent.
                return DSSSL_EAGAIN;
            default:
                DSLOG(DSLOG_ERROR, kModule, "SSL_write failed with error %d", err);
                return err;
        }
    }
    return DSSSL_OK;
}

// Reads until len bytes have arrived or no more can come now. Would-block, EINTR and a peer close
// give DSSSL_OK when some bytes were read; the remaining errors are returned even after partial
// data.
int DSSSL_recv(_dsssl* conn, void* buf, unsigned long len, unsigned long* received) {
    if (conn == nullptr || conn->ssl == nullptr || conn->session == nullptr ||
        received == nullptr || (buf == nullptr && len != 0)) {
        return DSSSL_EINVAL;
    }
    *received = 0;
    auto* bytes = static_cast<unsigned char*>(buf);
    while (*received < len) {
        const int chunk = static_cast<int>(std::min<unsigned long>(len - *received, INT_MAX));
        ERR_clear_error();
        errno = 0;
        const int n = SSL_read(conn->ssl, bytes + *received, chunk);
        if (n > 0) {
            *received += static_cast<unsigned long>(n);
            continue;
        }
        const int err = SSL_get_error(conn->ssl, n);
        const int sysError = errno;
        if (n == 0) {
            // The peer closed (cleanly or not): hand over what arrived first.
            if (err != SSL_ERROR_ZERO_RETURN) {
                LogQueuedErrors(DSLOG_VERBOSE);
            }
            // For example, 100 bytes followed by a close yield DSSSL_OK with *received = 100, and
            // the next call gets DSSSL_ECONNRESET.
            return *received > 0 ? DSSSL_OK : DSSSL_ECONNRESET;
        }
        switch (err) {
            case SSL_ERROR_NONE:
                continue;
            case SSL_ERROR_WANT_READ:
            case SSL_ERROR_WANT_WRITE:
            case SSL_ERROR_WANT_X509_LOOKUP:
                return *received > 0 ? DSSSL_OK : DSSSL_EAGAIN;
            case SSL_ERROR_SYSCALL:
                DSLOG(DSLOG_ERROR, kModule,
                      "SSL_read failed with error SSL_ERROR_SYSCALL(5),System error code:%d",
                      sysError);
                if (sysError == EINTR) {
                    return *received > 0 ? DSSSL_OK : DSSSL_EAGAIN;
                }
                DSLOG(DSLOG_ERROR, kModule, "SSL_read failed with error %d", err);
                LogQueuedErrors(DSLOG_ERROR);
                return SSL_ERROR_SYSCALL;
            case SSL_ERROR_SSL:
                DSLOG(DSLOG_ERROR, kModule, "SSL_read failed with error %d", err);
                LogQueuedErrors(DSLOG_ERROR);
                return SSL_ERROR_SSL;
            // Reached only for n < 0, since n == 0 returned above.
            case SSL_ERROR_ZERO_RETURN:
                DSLOG(DSLOG_ERROR, kModule, "SSL_read failed, connection is closed!");
                return DSSSL_ECONNRESET;
            default:
                DSLOG(DSLOG_ERROR, kModule, "SSL_read failed with error %d", err);
                return err;
        }
    }
    return DSSSL_OK;
}

bool DSSSL_has_data_tosend(_dsssl*) {
    return false;
}

bool DSSSL_has_data_torecv(_dsssl*) {
    return false;
}

// Attaches fd through the SIGPIPE-free BIO in both directions. BIO_NOCLOSE leaves closing the
// socket to the caller or to DSSSL_shutdown_close.
int DSSSL_set_fd(_dsssl* conn, int fd) {
    if (conn == nullptr || conn->ssl == nullptr) {
        return DSSSL_EINVAL;
    }
    const BIO_METHOD* method = NoSigPipeSocketMethod();
    BIO* bio = method != nullptr && fd >= 0 ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "The socket %d cannot be attached", fd);
        ERR_clear_error();
        return DSSSL_EGENERIC;
    }
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    // Given the same BIO for both directions, SSL_set_bio takes a single reference, and it frees
    // any BIO attached before.
    SSL_set_bio(conn->ssl, bio, bio);
    return DSSSL_OK;
}

int DSSSL_get_fd(_dsssl* conn, int* fd) {
    if (conn == nullptr || conn->ssl == nullptr || fd == nullptr) {
        return DSSSL_EINVAL;
    }
    // Read back through the reused socket control function; a negative value means no socket is
    // attached.
    const int attached = SSL_get_fd(conn->ssl);
    if (attached < 0) {
        return DSSSL_EGENERIC;
    }
    *fd = attached;
    return DSSSL_OK;
}

namespace {

// Sends the close notification once, without waiting for the peer's.
void SendCloseNotify(SSL* ssl) {
    // Only after a finished handshake and only once; SSL_shutdown here does not wait for the
    // peer's reply.
    if (SSL_is_init_finished(ssl) && (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) == 0) {
        SSL_shutdown(ssl);
    }
    ERR_clear_error();
}

}  // namespace

// Leaves the socket open (BIO_NOCLOSE) and frees conn; a null conn is accepted and does nothing.
int DSSSL_shutdown(_dsssl* conn) {
    if (conn == nullptr) {
        return DSSSL_OK;
    }
    if (conn->ssl != nullptr) {
        SendCloseNotify(conn->ssl);
        SSL_free(conn->ssl);
    }
    delete conn;
    return DSSSL_OK;
}

int DSSSL_shutdown_close(_dsssl* conn) {
    if (conn == nullptr) {
        return DSSSL_OK;
    }
    if (conn->ssl != nullptr) {
        // The close notification goes out before the socket is closed: written
        // afterwards it could land on whatever another thread opened under the
        // same descriptor number in between.
        SendCloseNotify(conn->ssl);
        // The descriptor is read before SSL_free, which does not close it.
        const int fd = SSL_get_fd(conn->ssl);
        if (fd >= 0) {
            close(fd);
        }
        SSL_free(conn->ssl);
    }
    delete conn;
    return DSSSL_OK;
}

/*
 * Decides whether a gateway's server certificate is accepted, combining OpenSSL verification
 * against a cached system store with a process-wide, per-host record of certificate hashes and
 * user-accepted DER certificates. Evaluate applies the rule in order: SystemTrust first, then the
 * configured and recorded hashes, then the accepted certificates; the first check that passes
 * names the verdict. The host record is one map behind one mutex, keyed by the ASCII-lower-cased
 * host, so the record and lookup functions may be called from any thread in any order.
 */
#include "platform/trust.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "platform/text.h"

namespace tarvo::trust {

namespace {

// One host's record: the launch's hex hash (empty when none) and the DER certificates the user
// accepted, each stored once.
struct HostEntry {
    std::string hash;
    std::vector<std::vector<unsigned char>> accepted;
};

struct Store {
    std::mutex mutex;
    std::map<std::string, HostEntry> hosts;  // keyed by the lower-case host
};

Store& TheStore() {
    // Never destroyed: downloads on other threads may still ask while the
    // process runs its exit handlers.
    static Store* store = new Store;
    return *store;
}

struct X509StoreFree {
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct X509StoreCtxFree {
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};

bool IsIpLiteral(const std::string& host) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The system trust store, loaded once per process: reading every anchor on the
// machine costs tens of milliseconds, far more than the handshake itself.
// OpenSSL lets one store serve concurrent verifications. It is loaded again
// only when SSL_CERT_FILE or SSL_CERT_DIR change (tests point them at their
// own CA). Null when the store cannot be set up.
std::unique_ptr<X509_STORE, X509StoreFree> SystemStore() {
    struct Cache {
        std::mutex mutex;
        std::string key;
        X509_STORE* store = nullptr;
    };
    static Cache* cache = new Cache;  // never destroyed: verifications may run during exit
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    // Both variables are joined by a newline, so a change to either one forces a reload. An unset
    // variable and an empty one give the same key.
    const std::string key =
        std::string(file != nullptr ? file : "") + '\n' + (dir != nullptr ? dir : "");
    std::lock_guard<std::mutex> lock(cache->mutex);
    // On failure the old cached store stays in the cache, but this call returns null.
    if (cache->store == nullptr || cache->key != key) {
        X509_STORE* fresh = X509_STORE_new();
        if (fresh == nullptr || X509_STORE_set_default_paths(fresh) != 1) {
            X509_STORE_free(fresh);
            ERR_clear_error();
            return nullptr;
        }
        X509_STORE_free(cache->store);
        cache->store = fresh;
        cache->key = key;
    }
    // The cache keeps its own reference and each caller gets one more, so the caller's unique_ptr
    // frees only its own. A later reload drops the cache's reference, and stores already handed
    // out live until their holders release them.
    if (X509_STORE_up_ref(cache->store) != 1) {
        return nullptr;
    }
    return std::unique_ptr<X509_STORE, X509StoreFree>(cache->store);
}

using StackOfX509 = std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)>;

void FreeCertStack(STACK_OF(X509) * stack) {
    sk_X509_pop_free(stack, X509_free);
}

// The name the certificate must carry: without IPv6 brackets and without one
// trailing dot, which names the same host but is never written in a
// certificate (OpenSSL 3.0 would not match it).
std::string NameToCheck(const std::string& host) {
    std::string name = text::StripBrackets(host);
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    return name;
}

// One verification of leaf (with the untrusted certificates the peer sent)
// against store for name. partialChain lets a certificate of the store end
// the chain without being self-signed. On failure *reason says why.
bool VerifyAgainst(X509_STORE* store, const std::string& name, X509* leaf, STACK_OF(X509) * chain,
                   bool partialChain, std::string* reason) {
    std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree> ctx(X509_STORE_CTX_new());
    // A null store, or a context that cannot be created, initialised or given the purpose, is a
    // setup failure before any check runs. ctx is freed on every return.
    if (store == nullptr || !ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, chain) != 1 ||
        X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) != 1) {
        ERR_clear_error();
        *reason = "the system trust store could not be set up";
        return false;
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    int set;
    // name arrives without brackets, so an IPv6 literal is recognised here and matched against the
    // certificate's IP addresses rather than its DNS names.
    if (IsIpLiteral(name)) {
        set = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
        // Wildcards cover one whole label, never part of one.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        set = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
    // Without this flag, a leaf that is not self-signed could not verify against a store that
    // holds only itself.
    if (partialChain) {
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    }
    if (set != 1) {
        ERR_clear_error();
        *reason = "the host name '" + name + "' cannot be checked";
        return false;
    }
    const bool ok = X509_verify_cert(ctx.get()) == 1;
    if (!ok) {
        const int error = X509_STORE_CTX_get_error(ctx.get());
        *reason = std::string(X509_verify_cert_error_string(error)) + " (X509 error " +
                  std::to_string(error) + ")";
    }
    // The thread's OpenSSL error queue is cleared on success too, so later calls on this thread
    // find no stale errors from this verification.
    ERR_clear_error();
    return ok;
}

// Whether the store holds this very certificate (found by its subject, so the
// hashed folder of SSL_CERT_DIR is searched too).
bool StoreHoldsCertificate(X509_STORE* store, X509* cert) {
    std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store, nullptr, nullptr) != 1) {
        ERR_clear_error();
        return false;
    }
    // This finds every certificate under the leaf's subject, from loaded files and the hashed
    // directory alike. The stack and its references are freed on return.
    StackOfX509 found(X509_STORE_CTX_get1_certs(ctx.get(), X509_get_subject_name(cert)),
                      FreeCertStack);
    ERR_clear_error();
    const int count = found ? sk_X509_num(found.get()) : 0;
    for (int i = 0; i < count; ++i) {
        // X509_cmp compares the whole certificate, so another certificate that only shares the
        // subject does not match.
        if (X509_cmp(sk_X509_value(found.get(), i), cert) == 0) {
            return true;
        }
    }
    return false;
}

// The leaf as its own anchor: a store of that one certificate, the chain cut
// at it, so that nothing else the peer sent can lend it trust.
bool LeafVerifiesOnItsOwn(const std::string& name, X509* leaf, std::string* reason) {
    std::unique_ptr<X509_STORE, X509StoreFree> alone(X509_STORE_new());
    if (!alone || X509_STORE_add_cert(alone.get(), leaf) != 1) {
        ERR_clear_error();
        *reason = "the certificate could not be set up as its own anchor";
        return false;
    }
    // No chain is passed, so nothing else the peer sent takes part. The host name and validity
    // dates are still checked against the leaf.
    return VerifyAgainst(alone.get(), name, leaf, nullptr, true, reason);
}

bool IsHex(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

// The checks run in order: a missing leaf, then an empty name left by NameToCheck (from "[]" or
// "."), then the store. The first check that fails supplies the reason.
SystemTrustResult SystemTrust(const std::string& host, X509* leaf, STACK_OF(X509) * chain,
                              std::string* why) {
    std::string reason;
    const std::string name = NameToCheck(host);
    SystemTrustResult result = SystemTrustResult::Untrusted;
    if (leaf == nullptr) {
        reason = "the server sent no certificate";
    } else if (name.empty()) {
        reason = "no host name to check the certificate against";
    } else {
        // A leaf the store holds is judged only by LeafVerifiesOnItsOwn. If that fails, the result
        // stays Untrusted and the peer's chain is not tried.
        std::unique_ptr<X509_STORE, X509StoreFree> store = SystemStore();
        if (!store) {
            reason = "the system trust store could not be set up";
        } else if (StoreHoldsCertificate(store.get(), leaf)) {
            // Trusted as itself: what lies above it does not matter.
            if (LeafVerifiesOnItsOwn(name, leaf, &reason)) {
                result = SystemTrustResult::Proceed;
            }
        } else if (VerifyAgainst(store.get(), name, leaf, chain, false, &reason)) {
            result = SystemTrustResult::Unspecified;
        }
    }
    if (result == SystemTrustResult::Untrusted && why != nullptr) {
        *why = reason;
    }
    return result;
}

SystemTrustResult SystemTrust(const std::string& host, const std::vector<unsigned char>& leaf,
                              const std::vector<std::vector<unsigned char>>& chain,
                              std::string* why) {
    // Exactly one DER certificate or null: empty input, a decoding failure and bytes left after
    // the first certificate all give null. d2i_X509 advances p past what it read.
    auto decode = [](const std::vector<unsigned char>& der) -> X509* {
        const unsigned char* p = der.data();
        X509* cert = der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (cert != nullptr && p != der.data() + der.size()) {
            X509_free(cert);  // trailing bytes: not one certificate
            cert = nullptr;
        }
        return cert;
    };
    std::unique_ptr<X509, void (*)(X509*)> leafCert(decode(leaf), X509_free);
    StackOfX509 sent(sk_X509_new_null(), FreeCertStack);
    for (const auto& der : chain) {
        X509* cert = decode(der);
        // A certificate that cannot be pushed, or has no stack to go into, is freed here, since
        // the stack never took it.
        if (cert != nullptr && (!sent || sk_X509_push(sent.get(), cert) <= 0)) {
            X509_free(cert);
        }
    }
    ERR_clear_error();
    if (!leafCert) {
        if (why != nullptr) {
            *why = "the server certificate cannot be decoded";
        }
        return SystemTrustResult::Untrusted;
    }
    return SystemTrust(host, leafCert.get(), sent.get(), why);
}

// operator[] creates the entry when needed. An empty hexHash is stored as it is and then matches
// nothing, because HashMatches refuses any length other than 32 or 64.
void RecordCertificateHash(const std::string& host, const std::string& hexHash) {
    Store& store = TheStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.hosts[text::AsciiLower(host)].hash = hexHash;
}

std::string CertificateHash(const std::string& host) {
    Store& store = TheStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    const auto it = store.hosts.find(text::AsciiLower(host));
    return it == store.hosts.end() ? std::string() : it->second.hash;
}

// Empty DER is ignored, and a certificate already recorded for the host is not added again.
void RecordAcceptedCertificate(const std::string& host, const std::vector<unsigned char>& der) {
    if (der.empty()) {
        return;
    }
    Store& store = TheStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    auto& accepted = store.hosts[text::AsciiLower(host)].accepted;
    if (std::find(accepted.begin(), accepted.end(), der) == accepted.end()) {
        accepted.push_back(der);
    }
}

// Lengths must agree, then every byte. An unknown host or empty input gives false without creating
// an entry.
bool IsAcceptedCertificate(const std::string& host, const unsigned char* der, std::size_t len) {
    if (der == nullptr || len == 0) {
        return false;
    }
    Store& store = TheStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    const auto it = store.hosts.find(text::AsciiLower(host));
    if (it == store.hosts.end()) {
        return false;
    }
    return std::any_of(it->second.accepted.begin(), it->second.accepted.end(),
                       [der, len](const std::vector<unsigned char>& cert) {
                           return cert.size() == len && std::equal(cert.begin(), cert.end(), der);
                       });
}

// The length picks the digest: 32 hex digits for MD5's 16 bytes, 64 for SHA-256's 32. Any other
// length, non-hex text or empty DER gives false.
bool HashMatches(const std::string& hexHash, const unsigned char* der, std::size_t len) {
    const EVP_MD* md = nullptr;
    if (hexHash.size() == 32) {
        md = EVP_md5();
    } else if (hexHash.size() == 64) {
        md = EVP_sha256();
    }
    if (md == nullptr || der == nullptr || len == 0 || !IsHex(hexHash)) {
        return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (EVP_Digest(der, len, digest, &digestLen, md, nullptr) != 1) {
        ERR_clear_error();
        return false;
    }
    // A hash written "AB12..." is lower-cased and compared with the digest rendered as lower-case
    // hex, two digits per byte.
    return text::LowerHex(digest, digestLen) == text::AsciiLower(hexHash);
}

// Refused breaks out to the final return, so a value outside the enum also gives "refused".
const char* VerdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::ChainTrusted:
            return "chain trusted";
        case Verdict::HashMatched:
            return "certificate hash matched";
        case Verdict::UserAccepted:
            return "accepted by the user";
        case Verdict::Refused:
            break;
    }
    return "refused";
}

Verdict Evaluate(const std::string& host, X509* leaf, STACK_OF(X509) * chain,
                 const std::string& configuredHash, std::string* why) {
    if (leaf == nullptr) {
        if (why != nullptr) {
            *why = "the server sent no certificate";
        }
        return Verdict::Refused;
    }
    std::string chainReason;
    // Unspecified and Proceed both count as chain trust and skip the hash and acceptance checks.
    if (SystemTrust(host, leaf, chain, &chainReason) != SystemTrustResult::Untrusted) {
        return Verdict::ChainTrusted;
    }

    // Given a null output pointer, i2d_X509 allocates the buffer itself. OPENSSL_free releases it
    // below on every path past the length check.
    unsigned char* der = nullptr;
    const int derLen = i2d_X509(leaf, &der);
    if (derLen <= 0) {
        ERR_clear_error();
        if (why != nullptr) {
            *why = "the server certificate cannot be encoded";
        }
        return Verdict::Refused;
    }
    const auto len = static_cast<std::size_t>(derLen);
    const std::string recordedHash = CertificateHash(host);
    Verdict verdict = Verdict::Refused;
    if (HashMatches(configuredHash, der, len) || HashMatches(recordedHash, der, len)) {
        verdict = Verdict::HashMatched;
    } else if (IsAcceptedCertificate(host, der, len)) {
        verdict = Verdict::UserAccepted;
    }
    OPENSSL_free(der);

    if (verdict == Verdict::Refused && why != nullptr) {
        // The message says whether any hash was known, so a wrong hash can be told apart from a
        // missing one.
        const bool anyHash = !configuredHash.empty() || !recordedHash.empty();
        *why = "the certificate of '" + host + "' does not verify: " + chainReason +
               (anyHash ? "; it does not match the certificate hash"
                        : "; no certificate hash is known for it") +
               " and the user has not accepted it";
    }
    return verdict;
}

void ResetForTesting() {
    Store& store = TheStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.hosts.clear();
}

}  // namespace tarvo::trust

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
    const std::string key =
        std::string(file != nullptr ? file : "") + '\n' + (dir != nullptr ? dir : "");
    std::lock_guard<std::mutex> lock(cache->mutex);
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
    if (X509_STORE_up_ref(cache->store) != 1) {
        return nullptr;
    }
    return std::unique_ptr<X509_STORE, X509StoreFree>(cache->store);
}

// Verifies leaf (with the untrusted certificates the peer sent) against the
// system trust store for host. On failure *reason says why.
bool ChainVerifies(const std::string& host, X509* leaf, STACK_OF(X509) * chain,
                   std::string* reason) {
    // The certificate names the bare address of an IPv6 host.
    const std::string name = text::StripBrackets(host);
    if (name.empty()) {
        *reason = "no host name to check the certificate against";
        return false;
    }
    std::unique_ptr<X509_STORE, X509StoreFree> store = SystemStore();
    std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!store || !ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, chain) != 1 ||
        X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) != 1) {
        ERR_clear_error();
        *reason = "the system trust store could not be set up";
        return false;
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    int set;
    if (IsIpLiteral(name)) {
        set = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
        // Wildcards cover one whole label, never part of one.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        set = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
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
    ERR_clear_error();
    return ok;
}

bool IsHex(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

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
    return text::LowerHex(digest, digestLen) == text::AsciiLower(hexHash);
}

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
    if (ChainVerifies(host, leaf, chain, &chainReason)) {
        return Verdict::ChainTrusted;
    }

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

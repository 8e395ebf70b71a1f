// Provider loading, the default provider's set-up, the ex-data indexes, the
// FIPS-mode flag and the standard-output trace.
#define OPENSSL_SUPPRESS_DEPRECATED  // EC_KEY and RSA ex-data have no successor yet

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "foundation/dsCustomLogger.h"
#include "sslbridge/sslBridgeCore.h"

namespace {

constexpr char kModule[] = "sslBridge";
// Fixed places of these records, which the product's log readers know.
constexpr int kLoadFailedLine = 789;
constexpr int kSelfTestFailedLine = 816;

// Each index is allocated exactly once per process, even when the first calls
// come from several threads at once: a second allocation would leave a thread
// storing its connection under an index the signing hook never reads.
struct ExDataIndex {
    std::once_flag once;
    int value = -1;
};
ExDataIndex g_rsaIdx;
ExDataIndex g_ecdsaIdx;
ExDataIndex g_sslCtxIdx;

}  // namespace

OSSL_PROVIDER* g_defaultProv = nullptr;
int g_bWfFipsMode = 0;

extern "C" {

void _sslBridgeTrace(const char* name, const char* format, ...) {
    // The format is expanded on its own so that a '%' in the name stays text.
    std::printf("%s ", name != nullptr ? name : "");
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        // The analyzer of clang 14 loses track of va_start here.
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
        std::vprintf(format, args);
        va_end(args);
    }
    std::printf("\n");
    std::fflush(stdout);
}

OSSL_PROVIDER* dsOSSL_PROVIDER_load(OSSL_LIB_CTX* ctx, const char* name) {
    OSSL_PROVIDER* provider = OSSL_PROVIDER_load(ctx, name);
    if (provider == nullptr) {
        dsPrintLogs(__FILE__, kLoadFailedLine, kModule, "Failed to load provider '%s'",
                    name != nullptr ? name : "");
        sslBridgeLogOpenSSLErrors();
    }
    return provider;
}

int dsOSSL_PROVIDER_unload(OSSL_PROVIDER* provider) {
    if (provider == nullptr) {
        return 1;
    }
    const int result = OSSL_PROVIDER_unload(provider);
    if (result != 1) {
        sslBridgeLogOpenSSLErrors();
    }
    return result;
}

int dsOSSL_PROVIDER_self_test(const OSSL_PROVIDER* provider) {
    if (provider == nullptr) {
        return 0;
    }
    const int result = OSSL_PROVIDER_self_test(provider);
    if (result != 1) {
        dsPrintLogs(__FILE__, kSelfTestFailedLine, kModule, "Self-test failed for provider '%s'",
                    OSSL_PROVIDER_get0_name(provider));
        sslBridgeLogOpenSSLErrors();
    }
    return result;
}

int dsOSSLSetup(void) {
    OSSL_PROVIDER* provider = dsOSSL_PROVIDER_load(nullptr, "default");
    if (provider != nullptr && g_defaultProv != nullptr) {
        // Set up twice: keep one activation, not two.
        dsOSSL_PROVIDER_unload(g_defaultProv);
    }
    if (provider != nullptr) {
        g_defaultProv = provider;
    }
    return 0;
}

int dsOSSLCleanup(void) {
    if (g_defaultProv != nullptr) {
        dsOSSL_PROVIDER_unload(g_defaultProv);
        g_defaultProv = nullptr;
    }
    return 0;
}

int dsFipsMode(void) {
    return g_bWfFipsMode != 0 ? 1 : 0;
}

int sslbridge_get_rsa_idx(void) {
    std::call_once(g_rsaIdx.once, [] {
        g_rsaIdx.value = RSA_get_ex_new_index(0, const_cast<char*>("sslBridge rsa idx"), nullptr,
                                              nullptr, nullptr);
    });
    return g_rsaIdx.value;
}

int sslbridge_get_ecdsa_idx(void) {
    std::call_once(g_ecdsaIdx.once, [] {
        g_ecdsaIdx.value = EC_KEY_get_ex_new_index(0, const_cast<char*>("sslBridge ecdsa idx"),
                                                   nullptr, nullptr, nullptr);
        _sslBridgeTrace(kModule, "%s: EC_KEY_get_ex_new_index returned: %d",
                        "sslbridge_get_ecdsa_idx", g_ecdsaIdx.value);
    });
    return g_ecdsaIdx.value;
}

int sslbridge_get_ssl_ctx_idx(void) {
    std::call_once(g_sslCtxIdx.once, [] {
        g_sslCtxIdx.value = SSL_CTX_get_ex_new_index(0, const_cast<char*>("sslBridge ssl ctx"),
                                                     nullptr, nullptr, nullptr);
    });
    return g_sslCtxIdx.value;
}

const char* dsGet_OpenSSL_Version(void) {
    return OpenSSL_version(OPENSSL_VERSION);
}

}  // extern "C"

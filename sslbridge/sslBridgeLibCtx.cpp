// The process-wide library contexts.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/dsCustomLogger.h"
#include "platform/paths.h"
#include "sslbridge/sslBridgeCore.h"

namespace {

constexpr char kModule[] = "sslBridgeLibCtx";
constexpr char kDefaultPluginFolder[] =
    "/Applications/Quenra Secure Access.app/Contents/Plugins/sslBridge/";
constexpr char kFipsConfigName[] = "custom_openssl.cnf";

// Fixed places of these records, which the product's log readers know.
constexpr int kNullProviderLine = 63;
constexpr int kFipsContextLine = 71;
constexpr int kFipsSearchPathLine = 75;
constexpr int kFipsConfigLine = 81;
constexpr int kFipsPropertiesLine = 90;
constexpr int kContextLine = 98;
constexpr int kDefaultProviderLine = 103;
constexpr int kSearchPathLine = 107;
constexpr int kPropertiesLine = 111;
constexpr int kKeyProviderLine = 116;
constexpr int kKeyProviderLoadedLine = 119;

void LogFailure(int line, const char* message) {
    dsPrintLogs(__FILE__, line, kModule, "%s", message);
    sslBridgeLogOpenSSLErrors();
}

// Fetches prefer any provider over the key provider, which only offers the
// application's private-key operations.
std::string PropertyQuery() {
    return "?provider!=" + getZeftKeyProvName();
}

}  // namespace

dsOSSL_libctx* gDsOSSLLibctx = nullptr;

const std::string& getZeftKeyProvName() {
    static const std::string name = "libZEFT-key-provider";
    return name;
}

std::string dsOSSLDefaultPluginFolder() {
    return tarvo::paths::SystemPath(kDefaultPluginFolder);
}

dsOSSL_libctx::dsOSSL_libctx(const char* path) {
    const bool defaultFolder = path == nullptr || path[0] == '\0';
    const std::string folder = defaultFolder ? dsOSSLDefaultPluginFolder() : std::string(path);

    // With "null" loaded, OpenSSL's default context can no longer fall back to
    // the default provider on its own: only what is loaded explicitly serves.
    m_nullProv = OSSL_PROVIDER_load(nullptr, "null");
    if (m_nullProv == nullptr) {
        LogFailure(kNullProviderLine, "Failed to load 'null' provider");
        return;
    }
    // Only the product's own plug-in folder carries the FIPS configuration.
    if (defaultFolder && !CreateFipsContext(folder)) {
        return;
    }
    CreateNormalContext(folder);
}

bool dsOSSL_libctx::CreateFipsContext(const std::string& folder) {
    m_fipsLibCtx = OSSL_LIB_CTX_new();
    if (m_fipsLibCtx == nullptr) {
        LogFailure(kFipsContextLine, "Failed to create FIPS library context");
        return false;
    }
    if (OSSL_PROVIDER_set_default_search_path(m_fipsLibCtx, folder.c_str()) != 1) {
        LogFailure(kFipsSearchPathLine, "Failed to set default search path for FIPS provider");
        return false;
    }
    const std::string config = folder + kFipsConfigName;
    if (OSSL_LIB_CTX_load_config(m_fipsLibCtx, config.c_str()) != 1) {
        dsPrintLogs(__FILE__, kFipsConfigLine, kModule,
                    "Failed to load OpenSSL FIPS config from %s", config.c_str());
        sslBridgeLogOpenSSLErrors();
        return false;
    }
    if (EVP_set_default_properties(m_fipsLibCtx, PropertyQuery().c_str()) != 1) {
        LogFailure(kFipsPropertiesLine,
                   "Failed to set default property query for FIPS library context");
        return false;
    }
    return true;
}

void dsOSSL_libctx::CreateNormalContext(const std::string& folder) {
    m_libCtx = OSSL_LIB_CTX_new();
    if (m_libCtx == nullptr) {
        LogFailure(kContextLine, "Failed to create library context");
        return;
    }
    m_defaultProv = OSSL_PROVIDER_load(m_libCtx, "default");
    if (m_defaultProv == nullptr) {
        LogFailure(kDefaultProviderLine, "Failed to load default provider");
        return;
    }
    if (OSSL_PROVIDER_set_default_search_path(m_libCtx, folder.c_str()) != 1) {
        LogFailure(kSearchPathLine,
                   "Failed to set default search path for provider for non-FIPS library context");
        return;
    }
    if (EVP_set_default_properties(m_libCtx, PropertyQuery().c_str()) != 1) {
        LogFailure(kPropertiesLine,
                   "Failed to set default property query for non-FIPS library context");
        return;
    }
    m_keyProv = OSSL_PROVIDER_load(m_libCtx, getZeftKeyProvName().c_str());
    if (m_keyProv == nullptr) {
        LogFailure(kKeyProviderLine, "Failed to load ZEFT-Key-provider provider");
        return;
    }
    dsPrintLogs(__FILE__, kKeyProviderLoadedLine, kModule,
                "ZEFT-Key-provider provider loaded at path %s", folder.c_str());
}

dsOSSL_libctx::~dsOSSL_libctx() {
    // Providers go before the contexts that hold them: unloading a provider of
    // an already freed context touches freed memory.
    for (OSSL_PROVIDER* provider : {m_nullProv, m_keyProv, m_defaultProv}) {
        if (provider != nullptr) {
            OSSL_PROVIDER_unload(provider);
        }
    }
    OSSL_LIB_CTX_free(m_fipsLibCtx);
    OSSL_LIB_CTX_free(m_libCtx);
}

extern "C" {

void createGlobalObject(const char* path) {
    // The new object loads its "null" provider before the old one lets go of
    // its own, so the default context never falls back in between.
    dsOSSL_libctx* previous = std::exchange(gDsOSSLLibctx, new dsOSSL_libctx(path));
    delete previous;
}

OSSL_LIB_CTX* dsGetLibCtx(unsigned int fips, unsigned int forceNormal, const char* path) {
    static std::once_flag created;
    std::call_once(created, [path] { createGlobalObject(path); });
    const dsOSSL_libctx* object = gDsOSSLLibctx;
    if (object == nullptr) {
        return nullptr;
    }
    const unsigned int normal = forceNormal | (fips ^ 1u);
    return normal == 0 ? object->fipsLibCtx() : object->libCtx();
}

}  // extern "C"

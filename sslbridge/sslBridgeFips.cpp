// FIPS mode and the external FIPS module.
//
// FIPS mode loads OpenSSL's "fips" and "base" providers into the FIPS library
// context and requires the FIPS provider's self-test to pass. An external FIPS
// module may be installed by the host as a table of functions; the AES key-wrap
// functions below forward to it in FIPS mode.
#include <openssl/provider.h>

#include <initializer_list>

#include "foundation/dsCustomLogger.h"
#include "sslbridge/sslBridgeCore.h"

namespace {

constexpr char kModule[] = "sslBridge";
bool g_useOpenSSLFips = false;

// Keeps one activation per global: a provider loaded again replaces (and
// releases) the one the global held.
OSSL_PROVIDER* LoadInto(OSSL_PROVIDER*& global, OSSL_LIB_CTX* ctx, const char* name) {
    OSSL_PROVIDER* provider = dsOSSL_PROVIDER_load(ctx, name);
    if (provider != nullptr) {
        if (global != nullptr) {
            dsOSSL_PROVIDER_unload(global);
        }
        global = provider;
    }
    return provider;
}

// Unloads the provider a global holds; the global is cleared when that worked.
bool UnloadFrom(OSSL_PROVIDER*& global) {
    if (dsOSSL_PROVIDER_unload(global) != 1) {
        return false;
    }
    global = nullptr;
    return true;
}

template <typename Fn>
Fn Slot(int index) {
    return reinterpret_cast<Fn>(g_pWfFipsVTable[index]);
}

using GetStateFn = int (*)(void*);
using AesInitFn = int (*)(void*, WF_FIPS_AES_KEY_CTX*, int, const unsigned char*, int);
using AesTermFn = int (*)(WF_FIPS_AES_KEY_CTX*);
using AesWrapFn = int (*)(WF_FIPS_AES_KEY_CTX*, unsigned char*, const unsigned char*, unsigned int,
                          const unsigned char*);
using AesUnwrapFn = int (*)(WF_FIPS_AES_KEY_CTX*, unsigned char*, unsigned int,
                            const unsigned char*, const unsigned char*);

// The module may be used for ctx: FIPS mode on, a table installed, the slot
// filled and the module not in its error state for ctx.
bool ModuleUsable(void* ctx, int slot) {
    return g_bWfFipsMode != 0 && g_pWfFipsVTable != nullptr && g_pWfFipsVTable[slot] != nullptr &&
           !dsFipsModeError(ctx);
}

}  // namespace

OSSL_PROVIDER* g_baseProv = nullptr;
OSSL_PROVIDER* g_fipsProv = nullptr;
void** g_pWfFipsVTable = nullptr;
void* g_FIPSContext = nullptr;
void* g_PRNGContext = nullptr;
void* g_pEngine = nullptr;

extern "C" {

unsigned int dsFipsModeOnEx(void) {
    OSSL_LIB_CTX* fipsCtx = dsGetLibCtx(1, 0, nullptr);
    if (fipsCtx == nullptr) {
        // Without a FIPS context "fips" would land in OpenSSL's default context.
        dsPrintLogs(__FILE__, __LINE__, kModule, "No FIPS library context; FIPS mode stays off");
        return DSFIPS_E_LOAD;
    }
    if (LoadInto(g_fipsProv, fipsCtx, "fips") == nullptr) {
        return DSFIPS_E_LOAD;
    }
    if (LoadInto(g_baseProv, fipsCtx, "base") == nullptr) {
        return UnloadFrom(g_fipsProv) ? DSFIPS_E_FAILED : DSFIPS_E_BASE_UNLOAD;
    }
    if (dsOSSL_PROVIDER_self_test(g_fipsProv) != 1) {
        if (UnloadFrom(g_baseProv)) {
            return DSFIPS_E_LOAD;  // "fips" stays loaded
        }
        return UnloadFrom(g_fipsProv) ? DSFIPS_E_FAILED : DSFIPS_E_SELFTEST_UNLOAD;
    }
    g_bWfFipsMode = 1;
    return 0;
}

unsigned int dsFipsModeOn(void) {
    return dsFipsModeOnEx();
}

unsigned int dsFipsModeOff(void) {
    g_bWfFipsMode = 0;
    unsigned int result = 0;
    for (OSSL_PROVIDER** global : {&g_fipsProv, &g_baseProv}) {
        if (*global == nullptr) {
            continue;
        }
        if (UnloadFrom(*global)) {
            if (result == 0) {
                result = 1;
            }
        } else {
            result = DSFIPS_E_FAILED;
        }
    }
    if (LoadInto(g_defaultProv, nullptr, "default") == nullptr) {
        return DSFIPS_E_FAILED;
    }
    return result;
}

unsigned int dsFipsClose(void) {
    const unsigned int result = dsFipsModeOff();
    g_pWfFipsVTable = nullptr;
    return result;
}

int dsFipsUseOpenSSLFIPS(int flag) {
    g_useOpenSSLFips = flag != 0;
    return g_useOpenSSLFips ? 1 : 0;
}

int dsFipsUsingOpenSSLFIPS(void) {
    return g_useOpenSSLFips ? 1 : 0;
}

unsigned int dsFipsSetPath(void) {
    return DSFIPS_E_FAILED;
}

int dsFipsGetState(void* ctx) {
    if (g_pWfFipsVTable == nullptr || g_pWfFipsVTable[WF_FIPS_SLOT_GET_STATE] == nullptr) {
        return 0;
    }
    return Slot<GetStateFn>(WF_FIPS_SLOT_GET_STATE)(ctx);
}

int dsFipsModeError(void* ctx) {
    return dsFipsGetState(ctx) == WF_FIPS_STATE_ERROR ? 1 : 0;
}

int wfFipsAesInitWithEncryptKey(WF_FIPS_AES_KEY_CTX* ctx, int ctxSize, const unsigned char* key,
                                int bits) {
    if (!ModuleUsable(ctx, WF_FIPS_SLOT_AES_INIT_ENCRYPT)) {
        return DSFIPS_E_MODULE_UNAVAILABLE;
    }
    return Slot<AesInitFn>(WF_FIPS_SLOT_AES_INIT_ENCRYPT)(g_FIPSContext, ctx, ctxSize, key, bits);
}

int wfFipsAesInitWithDecryptKey(WF_FIPS_AES_KEY_CTX* ctx, int ctxSize, const unsigned char* key,
                                int bits) {
    if (!ModuleUsable(ctx, WF_FIPS_SLOT_AES_INIT_DECRYPT)) {
        return DSFIPS_E_MODULE_UNAVAILABLE;
    }
    return Slot<AesInitFn>(WF_FIPS_SLOT_AES_INIT_DECRYPT)(g_FIPSContext, ctx, ctxSize, key, bits);
}

int wfFipsAesTerm(WF_FIPS_AES_KEY_CTX* ctx) {
    if (g_bWfFipsMode == 0) {
        return 0;
    }
    if (!ModuleUsable(ctx, WF_FIPS_SLOT_AES_TERM)) {
        return DSFIPS_E_MODULE_UNAVAILABLE;
    }
    return Slot<AesTermFn>(WF_FIPS_SLOT_AES_TERM)(ctx);
}

int wfFipsAesKeyWrapEncrypt(WF_FIPS_AES_KEY_CTX* ctx, unsigned char* out, const unsigned char* in,
                            unsigned int length, const unsigned char* iv) {
    if (!ModuleUsable(ctx, WF_FIPS_SLOT_AES_WRAP)) {
        return DSFIPS_E_MODULE_UNAVAILABLE;
    }
    return Slot<AesWrapFn>(WF_FIPS_SLOT_AES_WRAP)(ctx, out, in, length, iv);
}

int wfFipsAesKeyWrapDecrypt(WF_FIPS_AES_KEY_CTX* ctx, unsigned char* out, unsigned int length,
                            const unsigned char* in, const unsigned char* iv) {
    if (!ModuleUsable(ctx, WF_FIPS_SLOT_AES_UNWRAP)) {
        return DSFIPS_E_MODULE_UNAVAILABLE;
    }
    return Slot<AesUnwrapFn>(WF_FIPS_SLOT_AES_UNWRAP)(ctx, out, length, in, iv);
}

}  // extern "C"

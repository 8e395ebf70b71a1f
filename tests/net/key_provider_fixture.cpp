// A key provider for the tests, loaded by OpenSSL as "libZEFT-key-provider":
// EC keys whose private half is not in the process. A key is made from the
// parameters the TLS channel passes (the public key, a handle and the signing
// hook); ECDSA signatures over it go to that hook with the whole message, as
// "DigestSign". Public keys exported from other providers are accepted too,
// so OpenSSL can match a certificate with one of these keys. The keys cannot
// be exported: a signature is always made here, never by another provider.
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "sslbridge/include/sslbridge.h"

namespace {

using SignOp = int (*)(EVP_PKEY** key, unsigned char* sig, std::size_t* sigLen,
                       const unsigned char* data, std::size_t dataLen,
                       const ZEFT_KEY_SIGN_PARAMS* params);
using FreeOp = void (*)(void* handle);

struct Key {
    EVP_PKEY* pub = nullptr;  // the public half, in the default provider
    void* handle = nullptr;   // the channel's handle, for the signing hook
    SignOp signOp = nullptr;
    FreeOp freeOp = nullptr;
};

struct SignContext {
    Key* key = nullptr;
    std::string mdname;
};

// --- Key management ----------------------------------------------------------

void* KeyNew(void*) {
    return new Key();
}

void KeyFree(void* keydata) {
    auto* key = static_cast<Key*>(keydata);
    if (key == nullptr) {
        return;
    }
    if (key->freeOp != nullptr && key->handle != nullptr) {
        key->freeOp(key->handle);
    }
    EVP_PKEY_free(key->pub);
    delete key;
}

int KeyHas(const void* keydata, int selection) {
    const auto* key = static_cast<const Key*>(keydata);
    if (key == nullptr || key->pub == nullptr) {
        return 0;
    }
    // The private half is there in the only sense that counts: it can sign.
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && key->signOp == nullptr) {
        return 0;
    }
    return 1;
}

// The pointer an octet-pointer parameter carries.
bool PointerParam(const OSSL_PARAM* params, const char* name, void** out) {
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, name);
    const void* value = nullptr;
    if (p == nullptr || OSSL_PARAM_get_octet_ptr(p, &value, nullptr) != 1 || value == nullptr) {
        return false;
    }
    *out = const_cast<void*>(value);
    return true;
}

int KeyImport(void* keydata, int selection, const OSSL_PARAM params[]) {
    auto* key = static_cast<Key*>(keydata);
    if (key == nullptr || key->pub != nullptr) {
        return 0;
    }
    const OSSL_PARAM* origin = OSSL_PARAM_locate_const(params, "ZEFT-key-origin");
    if (origin != nullptr) {
        // The channel's external key: public key (SubjectPublicKeyInfo DER),
        // handle and the two hooks.
        const OSSL_PARAM* pub = OSSL_PARAM_locate_const(params, "pubkey");
        const void* der = nullptr;
        size_t derLen = 0;
        void* handle = nullptr;
        void* signOp = nullptr;
        void* freeOp = nullptr;
        if (pub == nullptr || OSSL_PARAM_get_octet_string_ptr(pub, &der, &derLen) != 1 ||
            !PointerParam(params, "handle", &handle) || !PointerParam(params, "sign_op", &signOp) ||
            !PointerParam(params, "free_op", &freeOp)) {
            return 0;
        }
        const auto* cursor = static_cast<const unsigned char*>(der);
        key->pub = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(derLen));
        if (key->pub == nullptr || EVP_PKEY_get_base_id(key->pub) != EVP_PKEY_EC) {
            return 0;
        }
        key->handle = handle;
        key->signOp = reinterpret_cast<SignOp>(signOp);
        key->freeOp = reinterpret_cast<FreeOp>(freeOp);
        return 1;
    }
    // A public key exported from another provider (a certificate's).
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) == 0) {
        return 0;
    }
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", "provider=default");
    const bool ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
                    EVP_PKEY_fromdata(ctx, &key->pub, EVP_PKEY_PUBLIC_KEY,
                                      const_cast<OSSL_PARAM*>(params)) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok ? 1 : 0;
}

const OSSL_PARAM* KeyImportTypes(int) {
    static const OSSL_PARAM kTypes[] = {
        OSSL_PARAM_utf8_string("ZEFT-key-origin", nullptr, 0),
        OSSL_PARAM_octet_string("pubkey", nullptr, 0),
        OSSL_PARAM_octet_ptr("handle", nullptr, 0),
        OSSL_PARAM_octet_ptr("sign_op", nullptr, 0),
        OSSL_PARAM_octet_ptr("free_op", nullptr, 0),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
        OSSL_PARAM_END,
    };
    return kTypes;
}

// Size, strength and curve come from the public half.
int KeyGetParams(void* keydata, OSSL_PARAM params[]) {
    const auto* key = static_cast<const Key*>(keydata);
    return key != nullptr && key->pub != nullptr && EVP_PKEY_get_params(key->pub, params) == 1 ? 1
                                                                                               : 0;
}

const OSSL_PARAM* KeyGettableParams(void*) {
    static const OSSL_PARAM kGettable[] = {
        OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
        OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
        OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
        OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
        OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
        OSSL_PARAM_END,
    };
    return kGettable;
}

int KeyMatch(const void* a, const void* b, int) {
    const auto* x = static_cast<const Key*>(a);
    const auto* y = static_cast<const Key*>(b);
    return x != nullptr && y != nullptr && x->pub != nullptr && y->pub != nullptr &&
                   EVP_PKEY_eq(x->pub, y->pub) == 1
               ? 1
               : 0;
}

const char* KeyOperationName(int operation) {
    return operation == OSSL_OP_SIGNATURE ? "ECDSA" : nullptr;
}

// --- ECDSA through the signing hook --------------------------------------------

void* SignNew(void*, const char*) {
    return new SignContext();
}

void SignFree(void* ctx) {
    delete static_cast<SignContext*>(ctx);
}

int DigestSignInit(void* ctx, const char* mdname, void* keydata, const OSSL_PARAM[]) {
    auto* sign = static_cast<SignContext*>(ctx);
    auto* key = static_cast<Key*>(keydata);
    if (sign == nullptr || key == nullptr || key->signOp == nullptr) {
        return 0;
    }
    sign->key = key;
    sign->mdname = mdname != nullptr ? mdname : "SHA256";
    return 1;
}

int DigestSign(void* ctx, unsigned char* sig, size_t* sigLen, size_t sigSize,
               const unsigned char* data, size_t dataLen) {
    auto* sign = static_cast<SignContext*>(ctx);
    if (sign == nullptr || sign->key == nullptr || sigLen == nullptr) {
        return 0;
    }
    if (sig == nullptr) {
        *sigLen = static_cast<size_t>(EVP_PKEY_get_size(sign->key->pub));
        return *sigLen > 0 ? 1 : 0;
    }
    const ZEFT_KEY_SIGN_PARAMS params{sign->mdname.c_str(), "EC", "DigestSign"};
    *sigLen = sigSize;
    return sign->key->signOp(static_cast<EVP_PKEY**>(sign->key->handle), sig, sigLen, data, dataLen,
                             &params) == 1
               ? 1
               : 0;
}

// --- The provider ---------------------------------------------------------------

using Function = void (*)(void);

template <typename F>
Function Fn(F f) {
    return reinterpret_cast<Function>(f);
}

const OSSL_DISPATCH kKeyManagement[] = {
    {OSSL_FUNC_KEYMGMT_NEW, Fn(KeyNew)},
    {OSSL_FUNC_KEYMGMT_FREE, Fn(KeyFree)},
    {OSSL_FUNC_KEYMGMT_HAS, Fn(KeyHas)},
    {OSSL_FUNC_KEYMGMT_IMPORT, Fn(KeyImport)},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, Fn(KeyImportTypes)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, Fn(KeyGetParams)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, Fn(KeyGettableParams)},
    {OSSL_FUNC_KEYMGMT_MATCH, Fn(KeyMatch)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, Fn(KeyOperationName)},
    {0, nullptr},
};

const OSSL_DISPATCH kSignature[] = {
    {OSSL_FUNC_SIGNATURE_NEWCTX, Fn(SignNew)},
    {OSSL_FUNC_SIGNATURE_FREECTX, Fn(SignFree)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, Fn(DigestSignInit)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN, Fn(DigestSign)},
    {0, nullptr},
};

// Fetches select this provider by name, and only what names it explicitly
// carries the property.
constexpr char kProperties[] = "provider=libZEFT-key-provider";

const OSSL_ALGORITHM kKeyManagementAlgorithms[] = {
    {"EC:id-ecPublicKey", kProperties, kKeyManagement, "EC keys signed for outside the process"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM kSignatureAlgorithms[] = {
    {"ECDSA", kProperties, kSignature, "ECDSA through the signing hook"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* QueryOperation(void*, int operation, int* noCache) {
    *noCache = 0;
    switch (operation) {
        case OSSL_OP_KEYMGMT:
            return kKeyManagementAlgorithms;
        case OSSL_OP_SIGNATURE:
            return kSignatureAlgorithms;
        default:
            return nullptr;
    }
}

void Teardown(void*) {}

const OSSL_DISPATCH kProvider[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, Fn(Teardown)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, Fn(QueryOperation)},
    {0, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int OSSL_provider_init(const OSSL_CORE_HANDLE*,
                                                                         const OSSL_DISPATCH*,
                                                                         const OSSL_DISPATCH** out,
                                                                         void** provctx) {
    *out = kProvider;
    *provctx = const_cast<OSSL_DISPATCH*>(kProvider);
    return 1;
}

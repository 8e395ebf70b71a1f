// libsslbridge: one place for the product's components to set up OpenSSL 3.
//
// - Library contexts: a FIPS context (the FIPS provider only, configured from
//   the plug-in folder) and a normal context (the default provider plus the
//   product's key provider "libZEFT-key-provider").
// - FIPS mode on and off, and the interface to an external FIPS module.
// - The ex-data indexes under which TLS code stores its objects, and the signing
//   hook the key provider calls to have a private-key operation done by the
//   application that owns the TLS connection.
// - AES key wrap (RFC 3394), AES-CBC and triple-DES-CBC, error texts, version.
// - The custom file logger the library writes to.
//
// This header is all a consumer needs: it includes no OpenSSL header and
// declares the OpenSSL types it mentions itself.
#ifndef SSLBRIDGE_SSLBRIDGE_H
#define SSLBRIDGE_SSLBRIDGE_H

#include <cstddef>
#include <string>

#define SSLBRIDGE_API __attribute__((visibility("default")))

// OpenSSL's own typedefs, repeated so that consumers need no OpenSSL headers.
typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;
typedef struct ossl_provider_st OSSL_PROVIDER;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct ssl_st SSL;

// The process-wide library-context object (see dsGetLibCtx).
class dsOSSL_libctx;

// Key context of the external FIPS module's AES functions; its contents belong
// to the module.
typedef struct WF_FIPS_AES_KEY_CTX {
    unsigned char opaque[256];
} WF_FIPS_AES_KEY_CTX;

// What the key provider tells the signing hook about one private-key operation.
typedef struct ZEFT_KEY_SIGN_PARAMS {
    const char* mdname;     // digest name, e.g. "SHA256"
    const char* keytype;    // "RSA" or "EC"
    const char* operation;  // "DigestSign" (data still to be digested) or "Sign"
} ZEFT_KEY_SIGN_PARAMS;

// The record a TLS client stores on its SSL_CTX at sslbridge_get_ssl_ctx_idx():
// the signing hook finds it through the connection attached to the key and
// hands the digest to `sign`.
typedef struct DSClientCertRecord {
    // Supplies the client certificate (DER) and extra chain certificates.
    bool (*validate)(void* context, void** certDer, int* certLen, void* chainList);
    // Signs a digest with the private key the application holds; true on success.
    bool (*sign)(void* context, unsigned int digestNid, unsigned int keySize,
                 const unsigned char* digest, unsigned int digestLen, unsigned char* out,
                 unsigned int outCapacity, unsigned int* outLen);
    void* context;
} DSClientCertRecord;

// Result codes of the FIPS functions.
#define DSFIPS_E_SELFTEST_UNLOAD 0xE0050001u
#define DSFIPS_E_BASE_UNLOAD 0xE0050002u
#define DSFIPS_E_LOAD 0xE0050005u
#define DSFIPS_E_FAILED 0xE0050006u
// Result of the wfFips* functions when the external module cannot be used.
#define DSFIPS_E_MODULE_UNAVAILABLE (-58)

// Slots of the external FIPS module's function table (g_pWfFipsVTable):
//   0      int state(void* ctx)                          (WF_FIPS_STATE_ERROR: in error)
//   26, 27 int init(void* fipsContext, WF_FIPS_AES_KEY_CTX* ctx, int ctxSize,
//                   const unsigned char* key, int bits)  (encryption, decryption key)
//   31     int term(WF_FIPS_AES_KEY_CTX* ctx)
//   41     int wrap(WF_FIPS_AES_KEY_CTX* ctx, unsigned char* out, const unsigned char* in,
//                   unsigned int length, const unsigned char* iv)
//   42     int unwrap(WF_FIPS_AES_KEY_CTX* ctx, unsigned char* out, unsigned int length,
//                     const unsigned char* in, const unsigned char* iv)
// The init functions receive g_FIPSContext as fipsContext.
enum {
    WF_FIPS_SLOT_GET_STATE = 0,
    WF_FIPS_SLOT_AES_INIT_ENCRYPT = 26,
    WF_FIPS_SLOT_AES_INIT_DECRYPT = 27,
    WF_FIPS_SLOT_AES_TERM = 31,
    WF_FIPS_SLOT_AES_WRAP = 41,
    WF_FIPS_SLOT_AES_UNWRAP = 42,
};
enum { WF_FIPS_STATE_ERROR = 3 };

extern "C" {

// Providers loaded by dsOSSLSetup / dsFipsModeOnEx / dsFipsModeOff.
SSLBRIDGE_API extern OSSL_PROVIDER* g_defaultProv;
SSLBRIDGE_API extern OSSL_PROVIDER* g_baseProv;
SSLBRIDGE_API extern OSSL_PROVIDER* g_fipsProv;
SSLBRIDGE_API extern dsOSSL_libctx* gDsOSSLLibctx;
// 1 while FIPS mode is on.
SSLBRIDGE_API extern int g_bWfFipsMode;
// The external FIPS module's function table; null unless a host installs one.
SSLBRIDGE_API extern void** g_pWfFipsVTable;
// Storage handed to or reserved for the external FIPS module.
SSLBRIDGE_API extern void* g_FIPSContext;
SSLBRIDGE_API extern void* g_PRNGContext;
SSLBRIDGE_API extern void* g_pEngine;

// Loads the "default" provider into OpenSSL's default context; returns 0.
SSLBRIDGE_API int dsOSSLSetup(void);
// Unloads what dsOSSLSetup loaded; returns 0.
SSLBRIDGE_API int dsOSSLCleanup(void);
// OSSL_PROVIDER_load with the failure and OpenSSL's queued errors logged; null on failure.
SSLBRIDGE_API OSSL_PROVIDER* dsOSSL_PROVIDER_load(OSSL_LIB_CTX* ctx, const char* name);
// 1 for a null provider, else OpenSSL's result (failures logged).
SSLBRIDGE_API int dsOSSL_PROVIDER_unload(OSSL_PROVIDER* provider);
// 0 for a null provider, else OpenSSL's self-test result (failures logged).
SSLBRIDGE_API int dsOSSL_PROVIDER_self_test(const OSSL_PROVIDER* provider);

// Builds a new library-context object for the plug-in folder path (null or ""
// means the default folder, the only one that gets a FIPS context) and replaces
// the process-wide one.
SSLBRIDGE_API void createGlobalObject(const char* path);
// The FIPS context when fips is 1 and forceNormal is 0, otherwise the normal
// one; null when that context does not exist. The first call creates the
// process-wide object for its path; later paths are ignored.
SSLBRIDGE_API OSSL_LIB_CTX* dsGetLibCtx(unsigned int fips, unsigned int forceNormal,
                                        const char* path);

// FIPS mode on: 0, or one of the DSFIPS_E_* codes.
SSLBRIDGE_API unsigned int dsFipsModeOn(void);
SSLBRIDGE_API unsigned int dsFipsModeOnEx(void);
// FIPS mode off: 0 when no FIPS provider was loaded, 1 after unloading them,
// DSFIPS_E_FAILED when an unload or reloading the default provider failed.
SSLBRIDGE_API unsigned int dsFipsModeOff(void);
// dsFipsModeOff, then forgets the external module's table.
SSLBRIDGE_API unsigned int dsFipsClose(void);
SSLBRIDGE_API int dsFipsMode(void);
// Whether OpenSSL's FIPS provider (rather than the external module) serves the
// key wrap in FIPS mode. The setter returns the new value.
SSLBRIDGE_API int dsFipsUseOpenSSLFIPS(int flag);
SSLBRIDGE_API int dsFipsUsingOpenSSLFIPS(void);
// Not supported: DSFIPS_E_FAILED.
SSLBRIDGE_API unsigned int dsFipsSetPath(void);
// The external module's state for ctx; 0 without a module.
SSLBRIDGE_API int dsFipsGetState(void* ctx);
// 1 when the external module reports its error state for ctx.
SSLBRIDGE_API int dsFipsModeError(void* ctx);

// The external FIPS module's AES functions: forwarded when FIPS mode is on, a
// table is installed and the module reports no error for ctx; otherwise
// DSFIPS_E_MODULE_UNAVAILABLE (wfFipsAesTerm: 0 while FIPS mode is off).
SSLBRIDGE_API int wfFipsAesInitWithEncryptKey(WF_FIPS_AES_KEY_CTX* ctx, int ctxSize,
                                              const unsigned char* key, int bits);
SSLBRIDGE_API int wfFipsAesInitWithDecryptKey(WF_FIPS_AES_KEY_CTX* ctx, int ctxSize,
                                              const unsigned char* key, int bits);
SSLBRIDGE_API int wfFipsAesTerm(WF_FIPS_AES_KEY_CTX* ctx);
SSLBRIDGE_API int wfFipsAesKeyWrapEncrypt(WF_FIPS_AES_KEY_CTX* ctx, unsigned char* out,
                                          const unsigned char* in, unsigned int length,
                                          const unsigned char* iv);
SSLBRIDGE_API int wfFipsAesKeyWrapDecrypt(WF_FIPS_AES_KEY_CTX* ctx, unsigned char* out,
                                          unsigned int length, const unsigned char* in,
                                          const unsigned char* iv);

// Ex-data indexes for RSA keys, EC keys and TLS contexts, allocated once per process.
SSLBRIDGE_API int sslbridge_get_rsa_idx(void);
SSLBRIDGE_API int sslbridge_get_ecdsa_idx(void);
SSLBRIDGE_API int sslbridge_get_ssl_ctx_idx(void);

// The key provider's signing hook. key is the provider's key handle: a cell
// holding the certificate's public key, to which the TLS client attached its
// connection (RSA or EC ex-data). *sigLen holds the buffer's size on entry.
// RSA: returns the signature length. EC: stores the length in *sigLen and
// returns 1. 0 on failure.
SSLBRIDGE_API int qnt_ZEFT_key_sign(EVP_PKEY** key, unsigned char* sig, std::size_t* sigLen,
                                    const unsigned char* data, std::size_t dataLen,
                                    const ZEFT_KEY_SIGN_PARAMS* params);

// OpenSSL's version text.
SSLBRIDGE_API const char* dsGet_OpenSSL_Version(void);

// The custom file logger ("/var/log/Tarvo Secure/Logging/sslBridge.log").
SSLBRIDGE_API void dsPrintLogs(const char* file, int line, const char* module, const char* format,
                               ...) __attribute__((format(printf, 4, 5)));
SSLBRIDGE_API void dsFormLogStmt(const char* file, int line, const char* module,
                                 const char* message, char* out);
SSLBRIDGE_API void dsLog2File(int level, int code, const char* text);
SSLBRIDGE_API unsigned long DSGetCurrentThreadId(void);

}  // extern "C"

namespace sslBridge {
// The text of an OpenSSL error code (0: take the next queued error), at most
// 511 characters.
SSLBRIDGE_API std::string errStr(unsigned long code);
}  // namespace sslBridge

// AES key wrap (RFC 3394). Without FIPS mode (or with OpenSSL's FIPS provider
// chosen) OpenSSL's AES does the work; in FIPS mode with an external module,
// the module does.
class SSLBRIDGE_API dsoAESWrap {
  public:
    dsoAESWrap();
    ~dsoAESWrap();
    dsoAESWrap(const dsoAESWrap&) = delete;
    dsoAESWrap& operator=(const dsoAESWrap&) = delete;

    // The key-encryption key: 16, 24 or 32 bytes (or 128, 192, 256 as bits).
    bool SetEncryptKey(const unsigned char* key, unsigned int length);
    bool SetDecryptKey(const unsigned char* key, unsigned int length);
    // Wraps length bytes (a multiple of 8, at least 8) into length + 8 bytes.
    // iv: the 8-byte integrity check value; null means A6A6A6A6A6A6A6A6.
    bool Encrypt(unsigned char* out, const unsigned char* in, unsigned int length,
                 const unsigned char* iv = nullptr);
    // Unwraps length + 8 bytes of in into length bytes. out is written only
    // when the integrity check value matches iv.
    bool Decrypt(unsigned char* out, unsigned int length, const unsigned char* in,
                 const unsigned char* iv = nullptr);
    // Wraps and unwraps the RFC 3394 test vector of section 4.1.
    bool Validate();

  private:
    bool m_useFipsModule;
    EVP_CIPHER_CTX* m_ctx;
    WF_FIPS_AES_KEY_CTX m_fipsKeyCtx;
};

// One-shot CBC without padding. The initialisation vector comes before the key.
// length must be a multiple of the block size (16 for AES, 8 for triple DES);
// out receives length bytes. False (out untouched) when it is not, or when
// OpenSSL fails.
template <int Bits>
class SSLBRIDGE_API dsoAESCipher {
  public:
    static bool Encrypt(unsigned char* out, const unsigned char* iv, const unsigned char* key,
                        const unsigned char* in, std::size_t length);
    static bool Decrypt(unsigned char* out, const unsigned char* iv, const unsigned char* key,
                        const unsigned char* in, std::size_t length);
};
extern template class dsoAESCipher<128>;
extern template class dsoAESCipher<192>;
extern template class dsoAESCipher<256>;

class SSLBRIDGE_API dsoDES3CBCCipher {
  public:
    static bool Encrypt(unsigned char* out, const unsigned char* iv, const unsigned char* key,
                        const unsigned char* in, std::size_t length);
    static bool Decrypt(unsigned char* out, const unsigned char* iv, const unsigned char* key,
                        const unsigned char* in, std::size_t length);
};

#endif  // SSLBRIDGE_SSLBRIDGE_H

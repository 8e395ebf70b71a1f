// Inside the SSL bridge: what the bridge's own units, the launcher's built-in
// copy of them and the launcher's TLS channel share beyond the exported header.
#pragma once

#include <openssl/types.h>

#include <string>

#include "sslbridge/include/sslbridge.h"

// The library contexts of one plug-in folder. The FIPS context exists only for
// the default folder; the normal one holds the default provider and the
// product's key provider, and algorithm fetches there prefer any provider
// other than the key provider.
class dsOSSL_libctx {
  public:
    explicit dsOSSL_libctx(const char* path);
    virtual ~dsOSSL_libctx();
    dsOSSL_libctx(const dsOSSL_libctx&) = delete;
    dsOSSL_libctx& operator=(const dsOSSL_libctx&) = delete;

    OSSL_LIB_CTX* fipsLibCtx() const { return m_fipsLibCtx; }
    OSSL_LIB_CTX* libCtx() const { return m_libCtx; }

  private:
    bool CreateFipsContext(const std::string& folder);
    void CreateNormalContext(const std::string& folder);

    OSSL_LIB_CTX* m_fipsLibCtx = nullptr;
    OSSL_LIB_CTX* m_libCtx = nullptr;
    OSSL_PROVIDER* m_nullProv = nullptr;
    OSSL_PROVIDER* m_defaultProv = nullptr;
    OSSL_PROVIDER* m_keyProv = nullptr;
};

// "libZEFT-key-provider", the name the key provider is loaded and selected by.
const std::string& getZeftKeyProvName();

// The plug-in folder used when no path is given (with its trailing slash).
std::string dsOSSLDefaultPluginFolder();

// Frees a key handle given to the key provider: the cell and the public key in it.
// The TLS client allocates the cell with `new EVP_PKEY*(publicKey)`.
extern "C" void ProvAppDatafree(void* handle);

// Finds the client-certificate record of the connection's TLS context and has
// its sign function sign data. Bare digests (20, 32, 36, 48 or 64 bytes) are
// passed as they are: the result is the function's verdict (1 or 0). Anything
// else must be a DER DigestInfo, whose digest is passed: the result is the
// signature length, or 0. -1 when the record or the DigestInfo is missing.
extern "C" int qnt_provider_private_key_operation_callback(
    SSL* connection, int digestNid, unsigned int keySize, const unsigned char* data,
    unsigned int length, unsigned char* sig, unsigned int sigCapacity, unsigned int* outLength);

// Prints "<name> <formatted text>\n" to standard output (not to the log).
extern "C" void _sslBridgeTrace(const char* name, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Logs every queued OpenSSL error to the custom log ("OpenSSL <text>" under the
// module "OpenSSLErr") and empties the queue.
void sslBridgeLogOpenSSLErrors();

// The key provider's signing hook: a TLS handshake needs a signature from a
// private key the application keeps outside OpenSSL. The key provider calls
// qnt_ZEFT_key_sign with the certificate's public key; the TLS client attached
// its connection to that key, and the connection's context carries the record
// whose sign function does the work.
#define OPENSSL_SUPPRESS_DEPRECATED  // EC_KEY and RSA ex-data have no successor yet

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

#include "foundation/dsCustomLogger.h"
#include "sslbridge/sslBridgeCore.h"

namespace {

// kModule names this unit's records in the custom log; kTraceName is the name _sslBridgeTrace
// prints on standard output, where the two "NULL" traces below go.
constexpr char kModule[] = "sslBridgeClientCertCbUtil";
constexpr char kTraceName[] = "sslBridge";

// Lets a null text reach %s formatting and std::strcmp as an empty string instead of a null
// pointer.
const char* OrEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// TLS signs digests, never whole messages: these are the lengths of a bare
// SHA-1, SHA-256, MD5+SHA-1, SHA-384 and SHA-512 digest.
bool IsBareDigestLength(unsigned int length) {
    // Decides how qnt_provider_private_key_operation_callback treats its input: a 32-byte SHA-256
    // digest is signed as it is, while a 51-byte SHA-256 DigestInfo (19-byte prefix plus 32)
    // matches no case and is parsed as DER.
    switch (length) {
        case 20:
        case 32:
        case 36:
        case 48:
        case 64:
            return true;
        default:
            return false;
    }
}

// "DigestSign" hands over the message itself: digest it with the named digest.
bool zeftKeyDigest(const char* mdname, const unsigned char* data, std::size_t length,
                   unsigned char* digest, unsigned int* digestLength, int* nid) {
    dsPrintLogs(__FILE__, __LINE__, kModule, "Inside zeftKeyDigest");
    // Fetches from OpenSSL's default library context, not from a dsGetLibCtx context; a null
    // mdname becomes "", which the fetch rejects, so the failure is logged.
    EVP_MD* md = EVP_MD_fetch(nullptr, OrEmpty(mdname), nullptr);
    if (md == nullptr) {
        dsPrintLogs(__FILE__, __LINE__, kModule, "zeftKeyDigest: EVP_MD_fetch failed for <%s>",
                    OrEmpty(mdname));
        sslBridgeLogOpenSSLErrors();
        return false;
    }
    // digest must hold EVP_MAX_MD_SIZE bytes; md is freed on both the success and the failure path
    // before returning.
    const bool ok = EVP_Digest(data, length, digest, digestLength, md, nullptr) == 1;
    *nid = EVP_MD_get_type(md);
    EVP_MD_free(md);
    if (!ok) {
        dsPrintLogs(__FILE__, __LINE__, kModule, "zeftKeyDigest: EVP_Digest failed");
        sslBridgeLogOpenSSLErrors();
    }
    return ok;
}

// Used for "Sign", where data is already a digest and only its name must become a NID; a null name
// gives NID_undef, which is still passed on.
int DigestNid(const char* mdname) {
    if (mdname == nullptr) {
        return NID_undef;
    }
    int nid = OBJ_txt2nid(mdname);
    if (nid == NID_undef) {
        // Provider names such as "SHA2-256" are not object names.
        EVP_MD* md = EVP_MD_fetch(nullptr, mdname, nullptr);
        if (md != nullptr) {
            nid = EVP_MD_get_type(md);
            EVP_MD_free(md);
        }
    }
    return nid;
}

// Keeps a buffer size above 4 GiB from wrapping: 2^32 + 10 would become 10 without the clamp, and
// UINT_MAX is reported instead.
unsigned int ClampToUnsigned(std::size_t value) {
    return value > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(value);
}

}  // namespace

extern "C" {

// A null handle is ignored; the key is read out of the cell and freed before the cell itself is
// deleted.
void ProvAppDatafree(void* handle) {
    auto* cell = static_cast<EVP_PKEY**>(handle);
    if (cell == nullptr) {
        return;
    }
    EVP_PKEY_free(*cell);
    delete cell;
}

int qnt_provider_private_key_operation_callback(SSL* connection, int digestNid,
                                                unsigned int keySize, const unsigned char* data,
                                                unsigned int length, unsigned char* sig,
                                                unsigned int sigCapacity, unsigned int* outLength) {
    // -1 means no connection or context; qnt_ZEFT_key_sign turns any negative result into 0.
    SSL_CTX* context = connection != nullptr ? SSL_get_SSL_CTX(connection) : nullptr;
    if (context == nullptr) {
        _sslBridgeTrace(kTraceName, "%s: SSL_get_SSL_CTX return value is NULL", __func__);
        return -1;
    }
    const auto* record = static_cast<const DSClientCertRecord*>(
        SSL_CTX_get_ex_data(context, sslbridge_get_ssl_ctx_idx()));
    // A record whose sign function is null is treated like a missing record.
    if (record == nullptr || record->sign == nullptr) {
        _sslBridgeTrace(kTraceName, "%s: SSL_CTX_get_ex_data return value is NULL", __func__);
        return -1;
    }
    *outLength = 0;
    // This path returns the sign function's verdict (1 or 0), not a length, so callers read the
    // length from outLength rather than from the result.
    if (IsBareDigestLength(length)) {
        const bool ok = record->sign(record->context, static_cast<unsigned int>(digestNid), keySize,
                                     data, length, sig, sigCapacity, outLength);
        if (!ok) {
            *outLength = 0;  // a failed signature has no length, whatever the function left
        }
        return ok ? 1 : 0;
    }

    // Otherwise the caller handed over a whole DER DigestInfo; sign its digest.
    const unsigned char* cursor = data;
    // The whole buffer must be one DER DigestInfo; d2i moves cursor past what it parsed.
    X509_SIG* digestInfo = d2i_X509_SIG(nullptr, &cursor, static_cast<long>(length));
    if (digestInfo == nullptr) {
        return -1;
    }
    const ASN1_OCTET_STRING* digest = nullptr;
    X509_SIG_get0(digestInfo, nullptr, &digest);
    // An empty digest is rejected before anything is signed.
    if (digest == nullptr || ASN1_STRING_length(digest) <= 0) {
        X509_SIG_free(digestInfo);
        return -1;
    }
    // The digest bytes point into digestInfo, so it is freed only after the sign function has
    // returned.
    const bool ok = record->sign(record->context, static_cast<unsigned int>(digestNid), keySize,
                                 ASN1_STRING_get0_data(digest),
                                 static_cast<unsigned int>(ASN1_STRING_length(digest)), sig,
                                 sigCapacity, outLength);
    X509_SIG_free(digestInfo);
    if (!ok) {
        *outLength = 0;
        return 0;
    }
    return static_cast<int>(*outLength);
}

int qnt_ZEFT_key_sign(EVP_PKEY** key, unsigned char* sig, std::size_t* sigLen,
                      const unsigned char* data, std::size_t dataLen,
                      const ZEFT_KEY_SIGN_PARAMS* params) {
    // Logged before the arguments are checked, with null parameters shown as empty texts.
    dsPrintLogs(__FILE__, __LINE__, kModule,
                "qnt_ZEFT_key_sign: operation '%s', key type '%s', digest '%s', %zu bytes",
                params != nullptr ? OrEmpty(params->operation) : "",
                params != nullptr ? OrEmpty(params->keytype) : "",
                params != nullptr ? OrEmpty(params->mdname) : "", dataLen);
    // Null data is accepted only with a zero length.
    if (key == nullptr || *key == nullptr || sig == nullptr || sigLen == nullptr ||
        params == nullptr || (data == nullptr && dataLen != 0)) {
        dsPrintLogs(__FILE__, __LINE__, kModule, "qnt_ZEFT_key_sign: missing argument");
        return 0;
    }

    // data may be repointed at this buffer, so it has to live until the private-key operation
    // below returns.
    unsigned char digest[EVP_MAX_MD_SIZE];
    int nid = NID_undef;
    // Any other operation, including a null or unknown one, treats data as an already computed
    // digest.
    if (std::strcmp(OrEmpty(params->operation), "DigestSign") == 0) {
        unsigned int digestLength = 0;
        if (!zeftKeyDigest(params->mdname, data, dataLen, digest, &digestLength, &nid)) {
            return 0;
        }
        data = digest;
        dataLen = digestLength;
    } else {
        nid = DigestNid(params->mdname);
    }
    // Checked after digesting: "DigestSign" input may be any size, but whatever is signed is
    // passed on as an unsigned int.
    if (dataLen > UINT_MAX) {
        dsPrintLogs(__FILE__, __LINE__, kModule, "qnt_ZEFT_key_sign: %zu bytes is too much to sign",
                    dataLen);
        return 0;
    }

    EVP_PKEY* pkey = *key;
    const int keyType = EVP_PKEY_get_base_id(pkey);
    const char* keyTypeName = OrEmpty(params->keytype);
    unsigned int outLength = 0;

    // The key's real type and params->keytype must agree; a mismatch falls through to the "Unknown
    // keytype" record.
    if (keyType == EVP_PKEY_RSA && std::strcmp(keyTypeName, "RSA") == 0) {
        const RSA* rsa = EVP_PKEY_get0_RSA(pkey);
        auto* connection = rsa != nullptr
                               ? static_cast<SSL*>(RSA_get_ex_data(rsa, sslbridge_get_rsa_idx()))
                               : nullptr;
        if (connection == nullptr) {
            dsPrintLogs(__FILE__, __LINE__, kModule, "No SSL object associated with RSA key");
            return 0;
        }
        // keySize is in bytes, for example 256 for a 2048-bit key; a refusal (0) is not caught
        // here, but outLength was zeroed, so 0 is returned.
        const int result = qnt_provider_private_key_operation_callback(
            connection, nid, static_cast<unsigned int>(RSA_size(rsa)), data,
            static_cast<unsigned int>(dataLen), sig, ClampToUnsigned(*sigLen), &outLength);
        if (result < 0) {
            dsPrintLogs(__FILE__, __LINE__, kModule, "RSA Private key operation failed");
            return 0;
        }
        // RSA reports the length through the return value and leaves *sigLen unchanged.
        return static_cast<int>(outLength);
    }

    if (keyType == EVP_PKEY_EC && std::strcmp(keyTypeName, "EC") == 0) {
        const EC_KEY* ec = EVP_PKEY_get0_EC_KEY(pkey);
        auto* connection =
            ec != nullptr ? static_cast<SSL*>(EC_KEY_get_ex_data(ec, sslbridge_get_ecdsa_idx()))
                          : nullptr;
        if (connection == nullptr) {
            dsPrintLogs(__FILE__, __LINE__, kModule, "No SSL object associated with EC key");
            return 0;
        }
        // ECDSA_size is the largest DER signature for the curve, for example 72 for P-256.
        const int result = qnt_provider_private_key_operation_callback(
            connection, nid, static_cast<unsigned int>(ECDSA_size(ec)), data,
            static_cast<unsigned int>(dataLen), sig, ClampToUnsigned(*sigLen), &outLength);
        if (result < 0) {
            dsPrintLogs(__FILE__, __LINE__, kModule, "ECDSA Private key operation failed");
            return 0;
        }
        *sigLen = outLength;
        // A zero length counts as failure even when the result was not negative.
        return outLength != 0 ? 1 : 0;
    }

    // Names the key's actual type, so a type mismatch also shows up here, for example as "RSA".
    const char* shortName = OBJ_nid2sn(keyType);
    dsPrintLogs(__FILE__, __LINE__, kModule, "Unknown keytype '%s'",
                shortName != nullptr ? shortName : "NULL");
    return 0;
}

}  // extern "C"

/*
 * Checks a file against an expected SHA-256 digest by streaming it through an OpenSSL EVP context
 * in fixed-size blocks, writing the result as lower-case hex and comparing the two texts. Each
 * failure logs one line and returns false. The unique_ptr deleters close the file and free the
 * digest context on every return path, early ones included. An expected digest in upper case
 * passes the length check but never matches.
 */
#include "launch/checksum.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/dslog.h"
#include "platform/text.h"

namespace {

constexpr const char* kModule = "Orvel::AppLauncher";
// Bytes per read. A 100000-byte file takes four reads: three of 32768 bytes and one of 1696.
constexpr size_t kBlockSize = 32768;
// A SHA-256 digest is 32 bytes, and each byte is two hex digits.
constexpr int kHexDigestLength = 64;

// Custom deleters, so each early return below closes the file or frees the context without a
// matching call on every path.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

bool VerifyFileSHA256CheckSum(const DSStr& path, const DSStr& expectedHex) {
    if (path.empty()) {
        DSLOG(DSLOG_ERROR, kModule, "VerifyFileSHA256CheckSum: Invalid file path.");
        return false;
    }
    // Checked before the file is opened, so a malformed expectation costs no I/O.
    if (expectedHex.len() != kHexDigestLength) {
        DSLOG(DSLOG_ERROR, kModule, "VerifyFileSHA256CheckSum: Invalid input hash length.");
        return false;
    }
    DSLOG(DSLOG_VERBOSE, kModule, "VerifyFileSHA256CheckSum: File path = %s, Expected hash = %s",
          path.c_str(), expectedHex.c_str());

    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        DSLOG(DSLOG_ERROR, kModule,
              "VerifyFileSHA256CheckSum: Error opening file = %s with errno = %d.", path.c_str(),
              errno);
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        DSLOG(DSLOG_ERROR, kModule, "VerifyFileSHA256CheckSum: Cannot start a SHA-256 digest.");
        return false;
    }
    std::vector<unsigned char> block(kBlockSize);
    size_t n = 0;
    // fread returns 0 both at end of file and on error, so the loop alone cannot tell them apart;
    // ferror below decides.
    while ((n = std::fread(block.data(), 1, block.size(), file.get())) > 0) {
        EVP_DigestUpdate(ctx.get(), block.data(), n);
    }
    // A read that fails part way (a folder, an I/O error) must not pass as
    // the digest of what was read before it.
    if (std::ferror(file.get())) {
        DSLOG(DSLOG_ERROR, kModule,
              "VerifyFileSHA256CheckSum: Error reading file = %s with errno = %d.", path.c_str(),
              errno);
        return false;
    }
    // EVP_MAX_MD_SIZE fits any digest; EVP_DigestFinal_ex sets digestLen to the real size, 32 for
    // SHA-256.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &digestLen) != 1) {
        DSLOG(DSLOG_ERROR, kModule, "VerifyFileSHA256CheckSum: Cannot finish the SHA-256 digest.");
        return false;
    }
    const std::string computed = tarvo::text::LowerHex(digest, digestLen);
    DSLOG(DSLOG_VERBOSE, kModule, "VerifyFileSHA256CheckSum: Computed hash = %s.",
          computed.c_str());

    // A std::string compared with a const char* compares content byte for byte, so the case of the
    // hex digits counts.
    if (computed == expectedHex.c_str()) {
        DSLOG(DSLOG_INFO, kModule, "VerifyFileSHA256CheckSum: Hashes MATCHED.");
        return true;
    }
    DSLOG(DSLOG_ERROR, kModule,
          "VerifyFileSHA256CheckSum: Hashes mismatched. Expected hash = %s , Computed hash = %s.",
          expectedHex.c_str(), computed.c_str());
    return false;
}

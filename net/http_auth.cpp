/*
 * Builds Proxy-Authorization values for a proxy. Basic puts "user:password" in Base64 behind its
 * prefix. NTLM decodes the proxy's Base64 challenge and checks its size and target-name field. It
 * then derives three DES keys from the MD4 password hash, encrypts the 8-byte server challenge
 * under each, and lays the 24-byte result, domain, user and workstation into a type-3 message.
 * That message is Base64-encoded the same way. Results come from the caller's pool through
 * PrefixedBase64, and the plain text, wide password, key bytes and hash are wiped with
 * OPENSSL_cleanse once used.
 */
#include "net/http_auth.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/base64.h"
#include "foundation/dslog.h"
#include "foundation/mempool.h"
#include "net/ntlm_crypto.h"

namespace {

constexpr const char* kModule = "http_auth";

constexpr char kBasicPrefix[] = "Basic ";
constexpr char kNtlmPrefix[] = "NTLM ";
// 5, the length of "NTLM " without its NUL; the Base64 text of a challenge starts this far into
// the header value.
constexpr size_t kNtlmPrefixLen = sizeof(kNtlmPrefix) - 1;

// Challenge limits: the size the Base64 text could decode to must lie in
// 1..kMaxChallengeBytes, and the message must hold at least the fixed header
// up to and including the server challenge and the flags.
constexpr size_t kMaxChallengeBytes = 1024;
constexpr int kMinChallengeBytes = 32;
// The 8-byte server challenge sits at bytes 24..31, which is why 32 bytes is the least message
// accepted.
constexpr int kServerChallengeOffset = 24;

// Authenticate message layout.
constexpr uint32_t kAuthenticateFlags = 0xA0808205u;
constexpr int kResponseLen = 24;
constexpr int kWorkstationLen = 16;  // "MERIDYN" in UTF-16 and one zero unit
constexpr int kPayloadOffset = 64;
// Payload order after the 64-byte fixed header: domain, user, workstation, then the two 24-byte
// responses at the very end.
constexpr int kFixedSize = kPayloadOffset + kWorkstationLen + 2 * kResponseLen;  // 128
constexpr size_t kMaxFieldLen = 0xFFFF;  // field lengths are 16-bit

const char* OrEmpty(const char* s) {
    return s == nullptr ? "" : s;
}

uint16_t GetLe16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t GetLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void PutLe16(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void PutLe32(unsigned char* p, uint32_t v) {
    PutLe16(p, v);
    PutLe16(p + 2, v >> 16);
}
// A field header: length, maximum length (the same), offset.
void PutField(unsigned char* p, uint32_t len, uint32_t offset) {
    PutLe16(p, len);
    PutLe16(p + 2, len);
    PutLe32(p + 4, offset);
}
// Each byte becomes one little-endian 16-bit unit; no character-set conversion.
void PutWide(unsigned char* p, const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        p[2 * i] = static_cast<unsigned char>(s[i]);
        p[2 * i + 1] = 0;
    }
}

// prefix + Base64(data), from the pool; null when it runs out.
char* PrefixedBase64(DSUtilMemPool* pool, const char* prefix, const unsigned char* data, int n) {
    const int prefixLen = static_cast<int>(std::strlen(prefix));
    const int encSize = DSUtilEncode64Size(n);
    // Refuses, before allocating, a negative size from the encoder or one whose sum with the
    // prefix length would overflow int.
    if (encSize < 0 || encSize > INT_MAX - prefixLen) {
        DSLOG(DSLOG_ERROR, kModule, "Credentials of %d bytes are too large to encode", n);
        return nullptr;
    }
    char* out = static_cast<char*>(pool->allocate(prefixLen + encSize));
    if (out == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "Out of memory building the %s credentials", prefix);
        return nullptr;
    }
    std::memcpy(out, prefix, static_cast<size_t>(prefixLen));
    if (DSUtilEncode64(reinterpret_cast<const char*>(data), n, out + prefixLen, encSize) != 0) {
        DSLOG(DSLOG_ERROR, kModule, "Failed to encode the %s credentials", prefix);
        return nullptr;
    }
    return out;
}

}  // namespace

// A null pool returns null without a log line. Example: user "bob" with a null password gives the
// plain text "bob:" before encoding.
char* create_basic_credentials(const char* user, const char* password, DSUtilMemPool* pool) {
    if (pool == nullptr) {
        return nullptr;
    }
    std::string plain = OrEmpty(user);
    plain += ':';
    plain += OrEmpty(password);
    char* value = nullptr;
    if (plain.size() <= static_cast<size_t>(INT_MAX)) {
        value =
            PrefixedBase64(pool, kBasicPrefix, reinterpret_cast<const unsigned char*>(plain.data()),
                           static_cast<int>(plain.size()));
    }
    // Wiped on success and failure alike, so only the Base64 result outlives the call.
    OPENSSL_cleanse(plain.data(), plain.size());
    if (value != nullptr) {
        DSLOG(DSLOG_VERBOSE, kModule, "Basic credentials for user %s: xxxx", OrEmpty(user));
    }
    return value;
}

// Example: password "ab" becomes the four bytes 'a', 0, 'b', 0 before MD4; a null or empty
// password hashes zero bytes. hash16 must hold 16 bytes.
void getNTLMHash(const char* password, unsigned char* hash16) {
    const char* pw = OrEmpty(password);
    const size_t n = std::strlen(pw);
    std::vector<unsigned char> wide(2 * n);
    PutWide(wide.data(), pw, n);
    dsMD4(wide.data(), wide.size(), hash16);
    OPENSSL_cleanse(wide.data(), wide.size());
}

// DES uses only the high seven bits of each key byte, so each of the eight bytes takes the next
// seven key bits shifted up by one; key[0] can take key7[0] unshifted because its low bit is one
// DES ignores, and that bit reappears as key[1]'s top bit.
void encryptChallenge(const unsigned char* key7, const char* challenge8, char* out8) {
    unsigned char key[8];
    key[0] = key7[0];
    key[1] = static_cast<unsigned char>((key7[0] << 7) | (key7[1] >> 1));
    key[2] = static_cast<unsigned char>((key7[1] << 6) | (key7[2] >> 2));
    key[3] = static_cast<unsigned char>((key7[2] << 5) | (key7[3] >> 3));
    key[4] = static_cast<unsigned char>((key7[3] << 4) | (key7[4] >> 4));
    key[5] = static_cast<unsigned char>((key7[4] << 3) | (key7[5] >> 5));
    key[6] = static_cast<unsigned char>((key7[5] << 2) | (key7[6] >> 6));
    key[7] = static_cast<unsigned char>(key7[6] << 1);
    dsDESEncryptBlock(key, reinterpret_cast<const unsigned char*>(challenge8),
                      reinterpret_cast<unsigned char*>(out8));
    OPENSSL_cleanse(key, sizeof(key));
}

char* create_ntlm_credentials(const char* challengeHeader, const char* user, const char* password,
                              const char* domain, DSUtilMemPool* pool) {
    if (challengeHeader == nullptr || pool == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "No NTLM challenge to answer");
        return nullptr;
    }
    const size_t headerLen = std::strlen(challengeHeader);
    if (headerLen < kNtlmPrefixLen) {
        DSLOG(DSLOG_ERROR, kModule, "NTLM challenge header too short: %zu characters", headerLen);
        return nullptr;
    }
    // Rough upper bound on the decoded size, counted from the whole header less two characters.
    // Example: a 49-character header gives 3 * (47 / 4) = 33; "NTLM " alone gives 0 and is
    // refused.
    const size_t limit = 3 * ((headerLen - 2) / 4);
    if (limit < 1 || limit > kMaxChallengeBytes) {
        DSLOG(DSLOG_ERROR, kModule, "NTLM challenge size out of range: %zu bytes", limit);
        return nullptr;
    }

    // The limit keeps the text far below INT_MAX.
    int msgLen = 0;
    // Only the text after the prefix is decoded; a result of zero bytes is refused at the next
    // check.
    const unsigned char* msg = reinterpret_cast<const unsigned char*>(
        DSUtilDecode64(pool, challengeHeader + kNtlmPrefixLen,
                       static_cast<int>(headerLen - kNtlmPrefixLen), &msgLen));
    if (msgLen == 0) {
        DSLOG(DSLOG_ERROR, kModule, "Failed to decode the NTLM challenge");
        return nullptr;
    }
    if (msgLen < kMinChallengeBytes) {
        DSLOG(DSLOG_ERROR, kModule, "NTLM challenge too short: %d bytes", msgLen);
        return nullptr;
    }
    // Target-name field of the challenge: 16-bit length at byte 12, 32-bit offset at byte 16.
    const uint32_t targetLen = GetLe16(msg + 12);
    const uint32_t targetOffset = GetLe32(msg + 16);
    // Summed in 64 bits so a huge offset cannot wrap and pass; the target-name copy below relies
    // on this bound.
    if (static_cast<uint64_t>(targetOffset) + targetLen > static_cast<uint64_t>(msgLen)) {
        DSLOG(DSLOG_ERROR, kModule,
              "NTLM target name out of range: offset %u, length %u, message %d bytes", targetOffset,
              targetLen, msgLen);
        return nullptr;
    }

    const char* name = OrEmpty(user);
    const size_t nameLen = std::strlen(name);
    const bool haveDomain = domain != nullptr && domain[0] != '\0';
    const size_t domainChars = haveDomain ? std::strlen(domain) : 0;
    // Byte count of the domain field: two per character of a configured domain, otherwise the
    // challenge's target-name length, copied as is.
    const size_t d = haveDomain ? 2 * domainChars : targetLen;
    const size_t u = 2 * nameLen;
    // Longer names cannot be described by the 16-bit length fields.
    if (d > kMaxFieldLen || u > kMaxFieldLen) {
        DSLOG(DSLOG_ERROR, kModule, "NTLM user or domain name too long (%zu, %zu bytes)", u, d);
        return nullptr;
    }
    // Both fields are at most 0xFFFF, so the sum fits. Example: domain "CORP" (d = 8) and user
    // "bob" (u = 6) give 8 + 6 + 128 = 142 bytes.
    const uint32_t total = static_cast<uint32_t>(d + u + kFixedSize);

    // 21 bytes: the 16-byte hash followed by five zero bytes, split into three 7-byte DES keys at
    // offsets 0, 7 and 14.
    unsigned char hash[21] = {};
    getNTLMHash(password, hash);
    unsigned char response[kResponseLen];
    const char* challenge = reinterpret_cast<const char*>(msg + kServerChallengeOffset);
    // Each key encrypts the same server challenge into one 8-byte third of the 24-byte response.
    for (int i = 0; i < 3; ++i) {
        encryptChallenge(hash + 7 * i, challenge, reinterpret_cast<char*>(response + 8 * i));
    }
    OPENSSL_cleanse(hash, sizeof(hash));

    unsigned char* out = static_cast<unsigned char*>(pool->allocate(static_cast<int>(total)));
    if (out == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "Out of memory building the NTLM authenticate message");
        return nullptr;
    }
    // Zeroing supplies the reserved bytes and the workstation's closing zero unit, which nothing
    // else writes.
    std::memset(out, 0, total);
    // Eight bytes: the seven signature letters and their NUL; the 32-bit message type 3 follows.
    std::memcpy(out, "NTLMSSP", 8);
    PutLe32(out + 8, 3);
    const uint32_t domainOffset = kPayloadOffset;
    const uint32_t userOffset = domainOffset + static_cast<uint32_t>(d);
    const uint32_t workstationOffset = userOffset + static_cast<uint32_t>(u);
    // With the example sizes: domain at 64, user at 72, workstation at 78, first response at 94
    // and second at 118, ending at 142.
    const uint32_t lmOffset = total - 2 * kResponseLen;
    const uint32_t ntOffset = total - kResponseLen;
    PutField(out + 12, kResponseLen, lmOffset);
    PutField(out + 20, kResponseLen, ntOffset);
    PutField(out + 28, static_cast<uint32_t>(d), domainOffset);
    PutField(out + 36, static_cast<uint32_t>(u), userOffset);
    PutField(out + 44, kWorkstationLen, workstationOffset);
    PutField(out + 52, 0, total);
    PutLe32(out + 60, kAuthenticateFlags);

    if (haveDomain) {
        PutWide(out + domainOffset, domain, domainChars);
    } else if (d > 0) {
        // The proxy's own target name, byte for byte, so it sees its own domain.
        std::memcpy(out + domainOffset, msg + targetOffset, d);
    }
    PutWide(out + userOffset, name, nameLen);
    PutWide(out + workstationOffset, DS_NTLM_WORKSTATION, std::strlen(DS_NTLM_WORKSTATION));
    // The same 24-byte response fills both response fields.
    std::memcpy(out + lmOffset, response, kResponseLen);
    std::memcpy(out + ntOffset, response, kResponseLen);

    char* value = PrefixedBase64(pool, kNtlmPrefix, out, static_cast<int>(total));
    if (value != nullptr) {
        DSLOG(DSLOG_VERBOSE, kModule, "NTLM authenticate message for user %s (%u bytes): xxxx",
              name, total);
    }
    return value;
}

// Values of the Proxy-Authorization header for the two schemes the proxy
// tunnel speaks: Basic, and NTLM version 1 (negotiate, then an authenticate
// message computed from the proxy's challenge).
//
// Every result is a NUL-terminated text taken from the caller's pool and lives
// as long as that pool; null means the value could not be built (unusable
// challenge, memory exhausted) and the caller then sends no header. Passwords
// and finished credentials never reach the log.
#pragma once

class DSUtilMemPool;

// "NTLM " and the Base64 form of the 32-byte negotiate message: signature,
// type 1, flags A0008207 (Unicode, OEM, request target, NTLM, always sign,
// 128-bit, 56-bit), empty domain and workstation.
inline constexpr char DS_NTLM_NEGOTIATE_HEADER[] =
    "NTLM TlRMTVNTUAABAAAAB4IAoAAAAAAAAAAAAAAAAAAAAAA=";

// The workstation name every authenticate message carries.
inline constexpr char DS_NTLM_WORKSTATION[] = "MERIDYN";

// "Basic " and the Base64 form of "user:password". A null user or password
// counts as empty text.
char* create_basic_credentials(const char* user, const char* password, DSUtilMemPool* pool);

// challengeHeader is the whole Proxy-Authenticate value of the proxy's second
// 407 ("NTLM " and the Base64 challenge message). The domain field carries
// domain when one is configured (non-null and non-empty), else the target
// name of the challenge exactly as the proxy sent it. Null when the challenge
// is unusable: decoded size limit outside 1..1024, not Base64, fewer than 32
// bytes, or a target name reaching past its end.
char* create_ntlm_credentials(const char* challengeHeader, const char* user, const char* password,
                              const char* domain, DSUtilMemPool* pool);

// MD4 of the password turned into 16-bit little-endian units, one per byte
// (no character-set conversion). Writes 16 bytes.
void getNTLMHash(const char* password, unsigned char* hash16);

// DES-encrypts the 8-byte challenge under a 7-byte key spread over the eight
// key bytes the NTLM way (7 key bits in the high bits of each). Writes 8 bytes.
void encryptChallenge(const unsigned char* key7, const char* challenge8, char* out8);

// Which gateway certificates this process accepts.
//
// One rule serves every connection to a gateway, the TLS channel's and the
// downloads' alike, so that no path talks to a peer another path would refuse.
// A server certificate is accepted when
//   - the system trust store (OpenSSL's default paths, so SSL_CERT_FILE and
//     SSL_CERT_DIR apply) trusts it for the host name or IP address the
//     connection was made to, with the TLS-server purpose (SystemTrust); or
//   - the leaf's digest equals a certificate hash the launch gave for that host
//     (or the caller's own configured hash): 32 hex digits mean MD5, 64 mean
//     SHA-256 of the DER encoding, either case; other texts match nothing; or
//   - it is, byte for byte, a certificate the user accepted for that host
//     earlier in this process.
//
// The store is process-wide and safe to use from any thread. Host names
// compare without regard to case.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tarvo::trust {

// Remembers the certificate hash a launch gave for host (replacing an earlier
// one). An empty hash forgets it.
void RecordCertificateHash(const std::string& host, const std::string& hexHash);
// The hash recorded for host, or empty.
std::string CertificateHash(const std::string& host);

// Remembers that the user accepted this certificate (DER) for host.
void RecordAcceptedCertificate(const std::string& host, const std::vector<unsigned char>& der);
bool IsAcceptedCertificate(const std::string& host, const unsigned char* der, std::size_t len);

// True when hexHash is 32 (MD5) or 64 (SHA-256) hex digits, either case, and
// equals that digest of der.
bool HashMatches(const std::string& hexHash, const unsigned char* der, std::size_t len);

// What the system trust store says of a server certificate for host, with
// the host name (or IP address) and the validity dates checked either way:
//   Unspecified - the chain reaches an anchor of the store;
//   Proceed     - the leaf itself is in the store (a self-signed certificate
//                 the user or administrator added, or a leaf trusted on its
//                 own: its chain is not followed beyond it);
//   Untrusted   - anything else; *why (when given) then holds OpenSSL's reason.
// A host with one trailing dot is checked without it.
enum class SystemTrustResult { Unspecified, Proceed, Untrusted };
SystemTrustResult SystemTrust(const std::string& host, X509* leaf, STACK_OF(X509) * chain,
                              std::string* why);
// The same for DER encodings; chain as the peer sent it (may hold the leaf).
SystemTrustResult SystemTrust(const std::string& host, const std::vector<unsigned char>& leaf,
                              const std::vector<std::vector<unsigned char>>& chain,
                              std::string* why);

enum class Verdict { ChainTrusted, HashMatched, UserAccepted, Refused };
const char* VerdictName(Verdict verdict);

// The whole rule for one server certificate. leaf is the peer's certificate,
// chain what else the peer sent (may hold the leaf too; may be null).
// configuredHash is the connection's own certificate hash, tried besides the
// one recorded for host. On Refused, *why (when given) says what failed, in a
// form fit for one log line; it is left alone otherwise.
Verdict Evaluate(const std::string& host, X509* leaf, STACK_OF(X509) * chain,
                 const std::string& configuredHash, std::string* why);

// Forgets every recorded hash and accepted certificate.
void ResetForTesting();

}  // namespace tarvo::trust

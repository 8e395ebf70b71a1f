// Static code signatures on Linux.
//
// A signed file carries its signature the way kernel modules do, so a
// downloaded file is complete in itself and ELF loaders ignore the extra bytes:
//
//     [the file's own bytes][detached DER CMS signature over them]
//     [signature length: 4 bytes, big-endian][kTrailerMagic]
//
// A directory bundle is signed through a manifest inside it (kManifestPath):
// one line "<sha256 hex>  <relative path>\n" for every regular file of the
// bundle except the manifest itself, sorted by path, signed like a file. A
// missing, extra or changed file no longer matches the manifest. Symbolic links
// and special files cannot be sealed this way and make a bundle unsignable and
// invalid.
//
// Verification accepts a signature only when it verifies over the content, its
// signer's chain reaches one of the code-signing anchors, and the signer's
// certificate allows code signing (digital-signature key usage; codeSigning
// among its extended key usages when it has any). The chain is judged at the
// signature's signing time (its signed signingTime attribute), so a file signed
// while its certificate was valid stays valid after the certificate expires; a
// signature without a signing time, or with one in the future or outside the
// signer's validity, is refused. Every signature made here carries one.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/owned.h"

namespace tarvo::codesign {

inline constexpr std::string_view kTrailerMagic = "~Tarvo signature appended~\n";
inline constexpr std::string_view kManifestPath = "Contents/_CodeSignature/manifest";

// 0 when the file or directory bundle at path carries a valid signature whose
// leaf satisfies the requirement text; -3 otherwise (one log line says why).
// The only requirement understood is
//     certificate leaf [subject.CN] = "NAME" and anchor trusted
// and "anchor trusted" means one of the anchors named by the deployment
// settings ([CodeSigning] Anchors, a PEM file). Without anchors nothing is valid.
int Validate(const std::string& path, const std::string& requirement);

// The identity a signature is made with, as PEM files: the signer's private key
// (unencrypted) and certificate, and files of further certificates
// (intermediates) to carry in the signature so verifiers can build the chain.
// Certificates after the first one in the certificate file are carried too.
// signingTime is the time the signature states; 0 means now. Any other time
// is for re-creating a signature made earlier (and for tests): verifiers take
// it as the moment the chain is judged at.
struct Signer {
    std::string keyPath;
    std::string certificatePath;
    std::vector<std::string> chainPaths;
    time_t signingTime = 0;
};

// Signs a file in place, replacing a signature it already carries. False, with
// the reason in *error when given, on failure.
bool SignFile(const std::string& path, const Signer& signer, std::string* error = nullptr);

// Writes and signs the manifest of the directory bundle at bundlePath.
bool SignBundle(const std::string& bundlePath, const Signer& signer, std::string* error = nullptr);

// What a verification found, whoever the signer is.
struct Verification {
    bool valid = false;
    std::string signerCommonName;  // the leaf's subject CN when the signature verified
    std::string reason;            // why it is not valid
    time_t signingTime = 0;        // the time the signature states, once read
};

// Checks the signature of a file, or of a bundle when path is a directory,
// against the anchors in the PEM file anchorsPath (signature, content, chain,
// code-signing usage). The signer's name is not checked here.
Verification Verify(const std::string& path, const std::string& anchorsPath);

// A file opened once, so that what is verified through it is what is then
// loaded or run: the path is not looked up again, whatever it names by then.
// Read-only and close-on-exec; closed when the object goes.
class OpenedFile {
  public:
    explicit OpenedFile(const std::string& path);

    bool isOpen() const { return m_fd.valid(); }
    int fd() const { return m_fd.get(); }
    const std::string& path() const { return m_path; }
    // Why opening failed (an errno value), 0 when open.
    int openError() const { return m_error; }
    // "/proc/self/fd/N": dlopen or execve of it reaches this very file.
    std::string descriptorPath() const;

  private:
    Fd m_fd;
    int m_error = 0;
    std::string m_path;
};

// Validate() and Verify() for a file opened before: its bytes are read through
// the descriptor. It must be a regular file (bundles are checked by path).
int Validate(const OpenedFile& file, const std::string& requirement);
Verification Verify(const OpenedFile& file, const std::string& anchorsPath);

// The common name a requirement text demands, or false when the text is not
// exactly the one form understood (anything else must fail closed).
bool ParseRequirement(const std::string& text, std::string* commonName);

}  // namespace tarvo::codesign

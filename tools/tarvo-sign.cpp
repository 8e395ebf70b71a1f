// tarvo-sign: signs files and directory bundles the way the launcher checks
// them, and verifies such signatures. Used by packaging, the demo and tests.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/codesign.h"
#include "platform/deployment.h"

namespace {

// Printed in full for --help on standard output, and after every usage error on standard error.
const char kUsage[] =
    "Usage:\n"
    "  tarvo-sign --key KEY.pem --cert CERT.pem [--chain CHAIN.pem]... PATH\n"
    "  tarvo-sign --verify [--anchors ANCHORS.pem] [--requirement TEXT] PATH\n"
    "\n"
    "Signing: a file gets a detached CMS signature appended to its own bytes,\n"
    "followed by the signature's length (4 bytes, big-endian) and the text\n"
    "\"~Tarvo signature appended~\" and a line feed; a signature it already carries\n"
    "is replaced. A directory is signed as a bundle: the SHA-256 digests of all its\n"
    "files are written to Contents/_CodeSignature/manifest, which is then signed\n"
    "like a file. Any later change to the bundle's files invalidates it; bundles\n"
    "holding symbolic links or special files cannot be signed. Every signature\n"
    "states the time it was made (a signed signingTime attribute): verifiers judge\n"
    "the signer's chain at that time, so the signature outlives the certificate.\n"
    "\n"
    "  --key KEY.pem        the signer's private key (PEM, not encrypted)\n"
    "  --cert CERT.pem      the signer's certificate (PEM; certificates after the\n"
    "                       first one in the file are carried like --chain ones)\n"
    "  --chain CHAIN.pem    intermediate certificates to carry in the signature\n"
    "                       (PEM, may hold several; the option may be repeated)\n"
    "\n"
    "Verifying: checks the signature, the content and the signer's chain up to an\n"
    "anchor, and that the signer may sign code; prints \"signer: NAME\" and exits 0\n"
    "when valid, prints the reason and exits 1 otherwise.\n"
    "\n"
    "  --anchors FILE       PEM file of trusted code-signing anchors (default: the\n"
    "                       [CodeSigning] Anchors of the deployment settings)\n"
    "  --requirement TEXT   also require the code requirement, for example\n"
    "                       'certificate leaf [subject.CN] = \"NAME\" and anchor trusted'\n"
    "                       (checked exactly as the launcher checks it, with the\n"
    "                       deployment's anchors)\n"
    "\n"
    "Exit status: 0 success, 1 signing or verification failed, 2 usage error.\n";

// Prints the message and the whole usage text to standard error, then returns 2, the usage-error
// exit status that main passes on.
int UsageError(const char* message) {
    std::fprintf(stderr, "tarvo-sign: %s\n\n%s", message, kUsage);
    return 2;
}

// stat follows symbolic links, so a link to a folder takes the bundle path.
bool IsDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
    tarvo::codesign::Signer signer;
    bool verify = false;
    std::string anchors, requirement, path;
    bool haveAnchors = false, haveRequirement = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i past it. It returns false when
        // the option is last, as in "tarvo-sign --key".
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                return false;
            }
            *out = argv[++i];
            return true;
        };
        // Declared afresh for each argument and used only by --chain. Each file is copied into
        // chainPaths, so repeated --chain options add up.
        std::string chain;
        // Options and PATH may come in any order. --help ends the run with status 0 as soon as it
        // is reached, even if other arguments follow.
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--verify") {
            verify = true;
        } else if (arg == "--key") {
            if (!value(&signer.keyPath)) {
                return UsageError("--key needs a file");
            }
        } else if (arg == "--cert") {
            if (!value(&signer.certificatePath)) {
                return UsageError("--cert needs a file");
            }
        } else if (arg == "--chain") {
            if (!value(&chain)) {
                return UsageError("--chain needs a file");
            }
            signer.chainPaths.push_back(chain);
        } else if (arg == "--anchors") {
            if (!value(&anchors)) {
                return UsageError("--anchors needs a file");
            }
            haveAnchors = true;
        } else if (arg == "--requirement") {
            if (!value(&requirement)) {
                return UsageError("--requirement needs a text");
            }
            haveRequirement = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return UsageError(("unknown option " + arg).c_str());
        } else if (path.empty()) {
            path = arg;
        } else {
            return UsageError("only one PATH may be given");
        }
    }
    if (path.empty()) {
        return UsageError("no PATH given");
    }

    if (verify) {
        // Verification refuses signing options instead of ignoring them, so the two modes never
        // mix.
        if (!signer.keyPath.empty() || !signer.certificatePath.empty() ||
            !signer.chainPaths.empty()) {
            return UsageError("--verify does not take signing options");
        }
        // Validate takes no anchors, and the usage text says the requirement is checked with the
        // deployment's anchors, so --anchors together with --requirement is refused.
        if (haveRequirement && haveAnchors) {
            return UsageError("--requirement always uses the deployment's anchors");
        }
        // Without --anchors, the anchors come from the deployment settings.
        if (!haveAnchors) {
            anchors = tarvo::deployment::Get(tarvo::deployment::kCodeSigningSection,
                                             tarvo::deployment::kAnchorsKey);
        }
        // The signature, the content and the chain are checked first; the requirement is tried
        // only on a valid signature.
        const tarvo::codesign::Verification v = tarvo::codesign::Verify(path, anchors);
        if (!v.valid) {
            std::fprintf(stderr, "tarvo-sign: %s: %s\n", path.c_str(), v.reason.c_str());
            return 1;
        }
        // A nonzero Validate result counts as failure. ParseRequirement is then called only to
        // tell an unparsable requirement apart from one the signer does not meet.
        if (haveRequirement && tarvo::codesign::Validate(path, requirement) != 0) {
            std::string name;
            std::fprintf(stderr, "tarvo-sign: %s: %s\n", path.c_str(),
                         tarvo::codesign::ParseRequirement(requirement, &name)
                             ? "the signer does not satisfy the requirement"
                             : "the requirement is not understood");
            return 1;
        }
        // This is reached only when the signature is valid and any given requirement holds.
        std::printf("signer: %s\n", v.signerCommonName.c_str());
        return 0;
    }

    // Signing needs both --key and --cert, while --chain is optional; the verify-only options are
    // refused.
    if (signer.keyPath.empty() || signer.certificatePath.empty()) {
        return UsageError("signing needs --key and --cert");
    }
    if (haveAnchors || haveRequirement) {
        return UsageError("--anchors and --requirement belong to --verify");
    }
    std::string error;
    // A folder is signed as a bundle through its manifest, and anything else as a single file.
    const bool ok = IsDirectory(path) ? tarvo::codesign::SignBundle(path, signer, &error)
                                      : tarvo::codesign::SignFile(path, signer, &error);
    // Exits with 1 on failure and 0 on success, as the usage text states.
    if (!ok) {
        std::fprintf(stderr, "tarvo-sign: %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    return 0;
}

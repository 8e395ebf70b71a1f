// Code-signature checks for everything the launcher downloads, runs or loads.
//
// A file passes when it is signed by one of the accepted signers named in the
// deployment settings ([CodeSigning] DeveloperIDSigner1/2 for every check,
// LegacySigner1/2 as well where legacy signers are still accepted) with a chain
// up to the deployment's code-signing anchors. A verification is tried three
// times with a pause after each failed attempt, so a file that is still being
// written or scanned when it is first checked gets another chance.
#pragma once

#include <functional>
#include <string>

namespace tarvo::codesign {
class OpenedFile;
}

class DSVerifyHelper {
  public:
    // The pause after a failed attempt. Builds with test hooks let the
    // environment variable TARVO_TEST_VERIFY_PAUSE_MS shorten it for whole
    // programs under test; a constructor argument does it for one object.
    static constexpr unsigned kDefaultRetryPauseMs = 2000;

    DSVerifyHelper();
    explicit DSVerifyHelper(unsigned retryPauseMs);
    virtual ~DSVerifyHelper();

    // 0 when the code at path (a file or a directory bundle) satisfies the
    // code-signing requirement text, -3 otherwise.
    int validate(const char* path, const char* requirement);

    // 0 when the file is signed by an accepted signer of either list, -3
    // otherwise. `flag` is accepted for callers' sake and not used.
    int verifySignature(const char* path, bool flag);

    // 0 when the file is signed by a Developer-ID signer, -3 otherwise.
    int verifyAppleSignature(const char* path);

    // validate for a file opened before: its bytes are read through the
    // descriptor.
    int validate(const tarvo::codesign::OpenedFile& file, const char* requirement);

    // verifySignature for a file the caller has opened and will load or run
    // through the same descriptor: the bytes verified are the bytes used.
    int verifySignature(const tarvo::codesign::OpenedFile& file, bool flag);

    // True when path is the posture-check client's own bundle, or lies inside
    // it, at its installed location: the bundle named "HealthScanner.app" at
    // [PostureClient] Location of the deployment settings, whose bundle
    // identifier is [PostureClient] BundleIdentifier. That bundle is accepted
    // without verification; any other path, whatever its name, is verified.
    static bool isPostureClient(const std::string& path);

  private:
    int verify(const char* path, const tarvo::codesign::OpenedFile* file, bool developerIdOnly,
               const char* operation);

    unsigned m_retryPauseMs;
};

#ifdef TARVO_TEST_HOOKS
// Test builds: called with the path after every successful verification and
// before the caller uses the file, so a test can swap the file in between.
// An empty function removes the hook.
void DSSetVerifiedHook(std::function<void(const std::string& path)> hook);
#endif

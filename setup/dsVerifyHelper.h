// Code-signature checks for everything the launcher downloads, runs or loads.
//
// A file passes when it is signed by one of the accepted signers named in the
// deployment settings ([CodeSigning] DeveloperIDSigner1/2 for every check,
// LegacySigner1/2 as well where legacy signers are still accepted) with a chain
// up to the deployment's code-signing anchors. A verification is tried three
// times with a pause after each failed attempt, so a file that is still being
// written or scanned when it is first checked gets another chance.
#pragma once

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

  private:
    int verify(const char* path, bool developerIdOnly, const char* operation);

    unsigned m_retryPauseMs;
};

#include "setup/dsVerifyHelper.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/dslog.h"
#include "platform/codesign.h"
#include "platform/deployment.h"
#include "setup/dsPlatformUtils.h"

namespace {

constexpr int kAttempts = 3;

// Brackets an operation in the trace log: "Start" when it begins, "End" when
// it returns by any path, both under the operation's name.
class DSFunction {
  public:
    explicit DSFunction(const char* name) : m_name(name) { DSLOG(DSLOG_VERBOSE, m_name, "Start"); }
    ~DSFunction() { DSLOG(DSLOG_VERBOSE, m_name, "End"); }
    DSFunction(const DSFunction&) = delete;
    DSFunction& operator=(const DSFunction&) = delete;

  private:
    const char* m_name;
};

unsigned DefaultRetryPauseMs() {
#ifdef TARVO_TEST_HOOKS
    if (const char* v = std::getenv("TARVO_TEST_VERIFY_PAUSE_MS"); v != nullptr && v[0] != '\0') {
        char* end = nullptr;
        const unsigned long ms = std::strtoul(v, &end, 10);
        if (*end == '\0' && ms <= DSVerifyHelper::kDefaultRetryPauseMs) {
            return static_cast<unsigned>(ms);
        }
    }
#endif
    return DSVerifyHelper::kDefaultRetryPauseMs;
}

// The requirement naming one signer. The name is quoted with the escapes the
// requirement parser knows, so a name holding a quote cannot end the text early.
std::string SignerRequirement(const std::string& name) {
    std::string quoted;
    for (char c : name) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return "certificate leaf [subject.CN] = \"" + quoted + "\" and anchor trusted";
}

// The configured names of a signer list, in order; empty entries are skipped.
std::vector<std::string> Signers(const char* first, const char* second) {
    std::vector<std::string> names;
    for (const char* key : {first, second}) {
        std::string name = tarvo::deployment::Get(tarvo::deployment::kCodeSigningSection, key);
        if (!name.empty()) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

}  // namespace

DSVerifyHelper::DSVerifyHelper() : m_retryPauseMs(DefaultRetryPauseMs()) {}

DSVerifyHelper::DSVerifyHelper(unsigned retryPauseMs) : m_retryPauseMs(retryPauseMs) {}

DSVerifyHelper::~DSVerifyHelper() = default;

int DSVerifyHelper::validate(const char* path, const char* requirement) {
    const char* op = "DSVerifyHelper::validate";
    DSFunction scope(op);
    if (path == nullptr || requirement == nullptr) {
        DSLOG(DSLOG_ERROR, op, "No file or no requirement to verify");
        return -3;
    }
    DSLOG(DSLOG_VERBOSE, op, "verifying signature on %s", path);
    return tarvo::codesign::Validate(path, requirement) == 0 ? 0 : -3;
}

int DSVerifyHelper::verifySignature(const char* path, bool /*flag*/) {
    return verify(path, false, "DSVerifyHelper::verifySignature");
}

int DSVerifyHelper::verifyAppleSignature(const char* path) {
    return verify(path, true, "DSVerifyHelper::verifyAppleSignature");
}

int DSVerifyHelper::verify(const char* path, bool developerIdOnly, const char* op) {
    DSFunction scope(op);
    if (path == nullptr) {
        DSLOG(DSLOG_ERROR, op, "filename is null");
        return -3;
    }
    // The posture-check client is accepted as it is.
    if (std::strstr(path, "HealthScanner.app") != nullptr) {
        DSLOG(DSLOG_INFO, op, "HealthScanner.app is not verified: %s", path);
        return 0;
    }
    using namespace tarvo::deployment;
    const std::vector<std::string> developerIds =
        Signers(kDeveloperIDSigner1Key, kDeveloperIDSigner2Key);
    const std::vector<std::string> legacy = developerIdOnly
                                                ? std::vector<std::string>{}
                                                : Signers(kLegacySigner1Key, kLegacySigner2Key);
    if (developerIds.empty() && legacy.empty()) {
        DSLOG(DSLOG_ERROR, op, "No accepted code signers are configured in %s",
              SettingsPath().c_str());
    }

    int result = -3;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        DSLOG(DSLOG_INFO, op, "Start verification. attempt = %d", attempt);
        for (const std::string& name : developerIds) {
            if (result == 0) {
                break;
            }
            result = validate(path, SignerRequirement(name).c_str());
        }
        for (const std::string& name : legacy) {
            if (result == 0) {
                break;
            }
            result = validate(path, SignerRequirement(name).c_str());
        }
        if (result == 0) {
            break;
        }
        // The pause follows the last failed attempt too; callers have always
        // had it in their timing.
        Sleep(m_retryPauseMs);
    }
    return result;
}

/*
 * Checks code signatures against the signer names configured in the deployment settings. Each
 * public check goes to verify. verify lets the installed posture-client bundle pass unchecked,
 * turns each configured name into a requirement text with SignerRequirement, and hands it to
 * validate, either by path or through the caller's open descriptor. A pass over the names is
 * repeated up to kAttempts times, sleeping m_retryPauseMs after each failed pass. The test-build
 * hook is the only state shared between objects, and it is read under a mutex.
 */
#include "setup/dsVerifyHelper.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/dslog.h"
#include "platform/bundle.h"
#include "platform/codesign.h"
#include "platform/deployment.h"
#include "setup/dsPlatformUtils.h"

namespace {

// With the default 2000 ms pause, a file that fails every pass returns after three pauses, about 6
// seconds, because the pause also follows the last attempt.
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

// Only test builds read the environment. The value is taken only if strtoul reads it to its end
// and it is at most the default: "500" gives 500 ms, while "5000" or "50x" give 2000 ms.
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
    // Each quote or backslash gets a backslash before it, so the name a"b is written as a\"b
    // between the quotes.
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

namespace fs = std::filesystem;

#ifdef TARVO_TEST_HOOKS
std::mutex g_hookLock;
std::function<void(const std::string&)> g_verifiedHook;

// The hook is copied out under the lock and called after the lock is released, so a hook that
// calls DSSetVerifiedHook does not block on the same mutex.
std::function<void(const std::string&)> VerifiedHook() {
    std::lock_guard<std::mutex> lock(g_hookLock);
    return g_verifiedHook;
}
#endif

}  // namespace

#ifdef TARVO_TEST_HOOKS
void DSSetVerifiedHook(std::function<void(const std::string& path)> hook) {
    std::lock_guard<std::mutex> lock(g_hookLock);
    g_verifiedHook = std::move(hook);
}
#endif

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
    // Any nonzero result of the codesign library becomes -3, the same value a null argument gives,
    // so callers cannot tell the two apart.
    return tarvo::codesign::Validate(path, requirement) == 0 ? 0 : -3;
}

int DSVerifyHelper::validate(const tarvo::codesign::OpenedFile& file, const char* requirement) {
    const char* op = "DSVerifyHelper::validate";
    DSFunction scope(op);
    if (requirement == nullptr) {
        DSLOG(DSLOG_ERROR, op, "No file or no requirement to verify");
        return -3;
    }
    DSLOG(DSLOG_VERBOSE, op, "verifying signature on %s", file.path().c_str());
    return tarvo::codesign::Validate(file, requirement) == 0 ? 0 : -3;
}

int DSVerifyHelper::verifySignature(const char* path, bool /*flag*/) {
    return verify(path, nullptr, false, "DSVerifyHelper::verifySignature");
}

int DSVerifyHelper::verifyAppleSignature(const char* path) {
    return verify(path, nullptr, true, "DSVerifyHelper::verifyAppleSignature");
}

int DSVerifyHelper::verifySignature(const tarvo::codesign::OpenedFile& file, bool /*flag*/) {
    return verify(file.path().c_str(), &file, false, "DSVerifyHelper::verifySignature");
}

bool DSVerifyHelper::isPostureClient(const std::string& path) {
    using namespace tarvo::deployment;
    const std::string location = Get(kPostureClientSection, kLocationKey);
    const std::string identifier = Get(kPostureClientSection, kBundleIdentifierKey);
    // The cheap tests come first: both settings must be set, and the bundle name must appear
    // somewhere in path, before the file system is touched.
    if (location.empty() || identifier.empty() ||
        path.find("HealthScanner.app") == std::string::npos) {
        return false;
    }
    // Decided on the real paths, so neither ".." nor a symbolic link can make
    // a file elsewhere look as if it lay inside the installed bundle.
    std::error_code ec;
    // canonical fails when the configured bundle does not exist, which refuses the bypass;
    // weakly_canonical below also accepts a target whose last parts do not exist yet.
    const fs::path bundle = fs::canonical(location, ec);
    if (ec || bundle.filename() != "HealthScanner.app") {
        return false;
    }
    const fs::path target = fs::weakly_canonical(path, ec);
    if (ec) {
        return false;
    }
    // Comparing whole components makes the bundle a prefix only at a component edge: with bundle
    // /A/B.app, /A/B.app/Contents matches but /A/B.app2 does not, and a target shorter than the
    // bundle never reaches bundle.end().
    const auto [end, ignored] =
        std::mismatch(bundle.begin(), bundle.end(), target.begin(), target.end());
    return end == bundle.end() &&
           tarvo::bundle::InfoString(bundle.string(), "CFBundleIdentifier") == identifier;
}

int DSVerifyHelper::verify(const char* path, const tarvo::codesign::OpenedFile* file,
                           bool developerIdOnly, const char* op) {
    DSFunction scope(op);
    if (path == nullptr) {
        DSLOG(DSLOG_ERROR, op, "filename is null");
        return -3;
    }
    // The posture-check client is accepted as it is.
    if (isPostureClient(path)) {
        DSLOG(DSLOG_INFO, op, "HealthScanner.app is not verified: %s", path);
        return 0;
    }
    using namespace tarvo::deployment;
    const std::vector<std::string> developerIds =
        Signers(kDeveloperIDSigner1Key, kDeveloperIDSigner2Key);
    const std::vector<std::string> legacy = developerIdOnly
                                                ? std::vector<std::string>{}
                                                : Signers(kLegacySigner1Key, kLegacySigner2Key);
    // A missing configuration is only logged: the loops below then try no name, result stays -3,
    // and all three attempts and pauses still run.
    if (developerIds.empty() && legacy.empty()) {
        DSLOG(DSLOG_ERROR, op, "No accepted code signers are configured in %s",
              SettingsPath().c_str());
    }

    // One requirement, through the caller's descriptor when there is one.
    auto check = [&](const std::string& requirement) {
        return file != nullptr ? validate(*file, requirement.c_str())
                               : validate(path, requirement.c_str());
    };
    int result = -3;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        DSLOG(DSLOG_INFO, op, "Start verification. attempt = %d", attempt);
        // Developer-ID names are tried before legacy ones, and the result == 0 checks end both
        // inner loops at the first name that matches.
        for (const std::string& name : developerIds) {
            if (result == 0) {
                break;
            }
            result = check(SignerRequirement(name));
        }
        for (const std::string& name : legacy) {
            if (result == 0) {
                break;
            }
            result = check(SignerRequirement(name));
        }
        if (result == 0) {
#ifdef TARVO_TEST_HOOKS
            // The hook runs only after a success and before verify returns, so the caller has not
            // yet used the file.
            if (std::function<void(const std::string&)> hook = VerifiedHook()) {
                hook(path);
            }
#endif
            break;
        }
        // The pause follows the last failed attempt too; callers have always
        // had it in their timing.
        Sleep(m_retryPauseMs);
    }
    return result;
}

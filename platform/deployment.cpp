/*
 * Reads one deployment setting from the system-wide INI file, falling back to the caller's
 * fallback or, when that is empty, to a built-in default.
 */
#include "platform/deployment.h"

#include <strings.h>

#include <cstdlib>

#include "foundation/dsProfile.h"
#include "foundation/dslog.h"
#include "platform/paths.h"

namespace tarvo::deployment {

namespace {

constexpr const char* kModule = "deployment";

// Section and key match case-insensitively; every pair other than installer section and
// package-installer key yields "".
const char* BuiltInDefault(const char* section, const char* key) {
    if (strcasecmp(section, kInstallerSection) == 0 && strcasecmp(key, kPackageInstallerKey) == 0) {
        return kDefaultPackageInstaller;
    }
    return "";
}

}  // namespace

std::string SettingsPath() {
    return paths::SystemPath("/etc/tarvo/deployment.ini");
}

std::string Get(const char* section, const char* key, const char* fallback) {
    const char* otherwise = fallback != nullptr ? fallback : "";
    // Missing section or key returns the fallback alone, without trying the built-in default.
    if (section == nullptr || key == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "No section or key given");
        return otherwise;
    }
    char* value = nullptr;
    const int len =
        DSGetPrivateProfileString(section, key, nullptr, SettingsPath().c_str(), &value);
    // A zero-length value counts as unset, so an empty entry in the file falls through to the
    // defaults.
    if (len > 0) {
        std::string result(value, static_cast<size_t>(len));
        std::free(value);
        return result;
    }
    // An empty fallback behaves like nullptr, so a caller cannot suppress the built-in default
    // this way.
    if (otherwise[0] == '\0') {
        otherwise = BuiltInDefault(section, key);
    }
    DSLOG(DSLOG_VERBOSE, kModule, "[%s] %s not set in %s, using \"%s\"", section, key,
          SettingsPath().c_str(), otherwise);
    return otherwise;
}

}  // namespace tarvo::deployment

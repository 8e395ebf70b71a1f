#include "setup/BrakkenSetupUtils.h"

#include <cstdint>

#include "foundation/dslog.h"
#include "setup/dsVerifyHelper.h"

bool dsVerifyFileSignature(const char* path, bool flag) {
    DSVerifyHelper helper;
    return helper.verifySignature(path, flag) == 0;
}

bool dsVerifyFileSignature(const tarvo::codesign::OpenedFile& file, bool flag) {
    DSVerifyHelper helper;
    return helper.verifySignature(file, flag) == 0;
}

bool dsVerifyFileAppleSignature(const char* path) {
    DSVerifyHelper helper;
    return helper.verifyAppleSignature(path) == 0;
}

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsSeparator(char c) {
    return c == ' ' || c == ',' || c == '.';
}

// The run of decimal digits at *p as a number (0 for an empty run), moving *p
// past it. A number too large for 64 bits stays at the largest value, so two
// huge components compare equal rather than wrapping around.
uint64_t ReadNumber(const char** p) {
    uint64_t n = 0;
    for (; IsDigit(**p); ++*p) {
        const uint64_t digit = static_cast<uint64_t>(**p - '0');
        n = n > (UINT64_MAX - digit) / 10 ? UINT64_MAX : n * 10 + digit;
    }
    return n;
}

}  // namespace

int dsCompareVersion(const char* client, const char* server) {
    const char* module = "dsCompareVersion()";
    const char* c = client != nullptr ? client : "";
    const char* s = server != nullptr ? server : "";
    DSLOG(DSLOG_INFO, module, "ClientVersion: \"%s\" ServerVersion: \"%s\"", c, s);
    if (*c == '\0') {
        DSLOG(DSLOG_INFO, module, "ClientVersion is empty, need upgrade");
        return -1;
    }
    if (*s == '\0') {
        DSLOG(DSLOG_INFO, module, "ServerVersion is empty, no upgrade");
        return 1;
    }
    while (*c != '\0' && *s != '\0') {
        DSLOG(DSLOG_TRACE, module, "ClientVersion: \"%s\" ServerVersion: \"%s\"", c, s);
        const char* const cStart = c;
        const char* const sStart = s;
        const uint64_t cn = ReadNumber(&c);
        const uint64_t sn = ReadNumber(&s);
        DSLOG(DSLOG_TRACE, module, "Client: %llu Server: %llu", static_cast<unsigned long long>(cn),
              static_cast<unsigned long long>(sn));
        if (cn > sn) {
            DSLOG(DSLOG_INFO, module, "ClientVersion is greater, return 1");
            return 1;
        }
        if (cn < sn) {
            DSLOG(DSLOG_INFO, module, "ClientVersion is smaller, return -1");
            return -1;
        }
        while (IsSeparator(*c)) {
            ++c;
        }
        while (IsSeparator(*s)) {
            ++s;
        }
        if ((*c == '\0') != (*s == '\0')) {
            DSLOG(DSLOG_PANIC, module, "ERROR: Client/Server version mismatch, return -1");
            return -1;
        }
        // Neither text moved: both stand on a character that is neither a
        // digit nor a separator, and reading on would never get past it.
        if (c == cStart && s == sStart) {
            DSLOG(DSLOG_PANIC, module,
                  "ERROR: Client/Server version has an unexpected character, return -1");
            return -1;
        }
    }
    DSLOG(DSLOG_INFO, module, "Versions are identical");
    return 0;
}

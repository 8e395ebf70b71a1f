// OpenSSL error texts, for callers and for the custom log.
#include <openssl/err.h>

#include "foundation/dsCustomLogger.h"
#include "sslbridge/sslBridgeCore.h"

namespace {
constexpr char kModule[] = "OpenSSLErr";
// Fixed place of these records, which the product's log readers know.
constexpr int kErrorLine = 29;
constexpr std::size_t kLogTextSize = 256;  // 255 characters and the NUL
constexpr std::size_t kErrStrSize = 512;   // 511 characters and the NUL
}  // namespace

void sslBridgeLogOpenSSLErrors() {
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char text[kLogTextSize];
        ERR_error_string_n(code, text, sizeof text);
        dsPrintLogs(__FILE__, kErrorLine, kModule, "OpenSSL %s", text);
    }
}

namespace sslBridge {

std::string errStr(unsigned long code) {
    if (code == 0) {
        code = ERR_get_error();
    }
    char text[kErrStrSize];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace sslBridge

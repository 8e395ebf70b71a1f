// Fuzzer for reading a PAC script's answer.
//
// Whatever a script returns, the proxy taken from it is either nothing or
// the "host[:port]" of a first entry that says "PROXY": no separator, no
// white space or control character, and a port, when there is one, between 1 and 65535.
#include <strings.h>

#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "proxy/dsProxyManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string proxy = DSProxyManager::ProxyFromPacResult(input);
    if (proxy.empty()) {
        return 0;
    }
    const std::string first = input.substr(0, input.find(';'));
    CHECK(first.find(proxy) != std::string::npos);
    const size_t start = first.find_first_not_of(" \t\r\n\f\v");
    CHECK(start != std::string::npos && strncasecmp(first.c_str() + start, "PROXY ", 6) == 0);
    CHECK(proxy.find(';') == std::string::npos);
    for (const char c : proxy) {
        CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
    }
    const size_t close = proxy.rfind(']');
    const size_t colon = proxy.rfind(':');
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
        const std::string port = proxy.substr(colon + 1);
        CHECK(!port.empty() && port.find_first_not_of("0123456789") == std::string::npos);
        // Leading zeros do not change the number.
        const size_t digits = port.find_first_not_of('0');
        CHECK(digits != std::string::npos && port.size() - digits <= 5);
        const unsigned long value = std::stoul(port.substr(digits));
        CHECK(value >= 1 && value <= 65535);
    }
    return 0;
}

// Fuzzer for the proxy exceptions' host matching and the address check of
// the PAC bridge.
//
// The input holds two NUL-separated texts, a host and a pattern. Every call
// must end without a fault and keep its promises: "*" matches every host,
// letter case never matters, a name without "/" matches itself as a network
// pattern, and an address in canonical dotted form is valid exactly when the
// system's own parser accepts it.
#include <arpa/inet.h>

#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "proxy/DSPACScriptExecutionContext.h"
#include "proxy/dsProxyManager.h"

namespace {

std::string Upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Four decimal parts without leading zeros: the form inet_pton reads.
bool Canonical(const std::string& text) {
    int parts = 0;
    size_t start = 0;
    while (true) {
        const size_t dot = text.find('.', start);
        const std::string part = text.substr(start, dot == std::string::npos ? dot : dot - start);
        if (part.empty() || (part.size() > 1 && part[0] == '0') ||
            part.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        ++parts;
        if (dot == std::string::npos) {
            return parts == 4;
        }
        start = dot + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\0');
    const std::string host = input.substr(0, cut);
    const std::string pattern = cut == std::string::npos ? std::string() : input.substr(cut + 1);

    const bool expr = DSProxyManager::exprMatch(host, pattern);
    CHECK(DSProxyManager::exprMatch(Upper(host), pattern) == expr);
    CHECK(DSProxyManager::exprMatch(host, "*"));
    const bool subnet = DSProxyManager::subnetMatch(host, pattern);
    CHECK(DSProxyManager::subnetMatch(Upper(host), Upper(pattern)) == subnet ||
          pattern.find('/') != std::string::npos);
    if (!host.empty() && host.find('/') == std::string::npos) {
        CHECK(DSProxyManager::subnetMatch(host, host));
    }

    const bool valid = DSPACScriptExecutionContext::isValidIPv4Address(host);
    if (valid) {
        CHECK(host.find_first_not_of("0123456789.") == std::string::npos);
    }
    if (Canonical(host)) {
        in_addr address{};
        CHECK(valid == (inet_pton(AF_INET, host.c_str(), &address) == 1));
    }
    return 0;
}

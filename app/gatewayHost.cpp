#include "app/gatewayHost.h"

#include <arpa/inet.h>

#include <string>

#include "platform/text.h"

namespace tarvo::app {

namespace {

constexpr size_t kMaxHostLength = 253;

bool IsNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Labels of name bytes separated by single dots; one trailing dot allowed.
bool IsHostName(std::string_view name) {
    if (name.empty() || name.size() > kMaxHostLength + 1) {
        return false;
    }
    if (name.back() == '.') {
        name.remove_suffix(1);
    }
    size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            if (label == 0) {
                return false;
            }
            label = 0;
        } else if (IsNameByte(c)) {
            ++label;
        } else {
            return false;
        }
    }
    return label > 0;
}

bool IsPort(std::string_view port) {
    if (port.empty() || port.size() > 5) {
        return false;
    }
    unsigned value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

bool IsIpv6(std::string_view address) {
    unsigned char buffer[sizeof(struct in6_addr)];
    // Zone ids ("%eth0") are not for gateways; inet_pton refuses them.
    return !address.empty() && inet_pton(AF_INET6, std::string(address).c_str(), buffer) == 1;
}

}  // namespace

bool IsUsableGatewayHost(std::string_view host) {
    std::string_view name = host;
    std::string_view port;
    bool hasPort = false;
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos || !IsIpv6(host.substr(1, close - 1))) {
            return false;
        }
        const std::string_view rest = host.substr(close + 1);
        if (rest.empty()) {
            return true;
        }
        return rest.front() == ':' && IsPort(rest.substr(1));
    }
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
        hasPort = true;
    }
    if (hasPort && !IsPort(port)) {
        return false;  // also a bare IPv6 address, whose second colon is no port
    }
    if (!IsHostName(name)) {
        return false;
    }
    // The list's keywords are not hosts: "allowed" by a lock-down line would
    // turn the administrator's switch into an entry.
    const std::string lower = text::AsciiLower(name);
    return lower != "allowadminlistonly" && lower != "donotallowdynamiccerttrust";
}

}  // namespace tarvo::app

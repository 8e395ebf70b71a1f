// The non-proxy entities of the network configuration: interfaces and their
// IPv4 addresses, the default route and the resolver's settings. Nothing in
// the launcher decides anything on them; they are read on request only.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "platform/proxy_settings.h"

namespace tarvo::proxysettings {

namespace {

// Formats the sin_addr of an AF_INET sockaddr as dotted text, and returns empty text when
// inet_ntop fails. Callers pass only the address or netmask of AF_INET entries.
std::string Ipv4Text(const sockaddr* address) {
    char text[INET_ADDRSTRLEN] = {0};
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr ? text : "";
}

// Addresses and netmasks of one interface; nothing when it has no IPv4.
std::optional<Dictionary> InterfaceIPv4(const std::string& name) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    // The two lists run in parallel, with index i of each coming from the same entry. A missing
    // netmask still takes a slot, as empty text, so the indexes stay aligned.
    std::vector<std::string> addresses, masks;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // getifaddrs yields one entry per address, so an interface with two IPv4 addresses adds
        // two pairs. Entries without an address, or of another family, are skipped.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || name != a->ifa_name) {
            continue;
        }
        addresses.push_back(Ipv4Text(a->ifa_addr));
        masks.push_back(a->ifa_netmask != nullptr ? Ipv4Text(a->ifa_netmask) : "");
    }
    freeifaddrs(list);
    if (addresses.empty()) {
        return std::nullopt;
    }
    return Dictionary{{"Addresses", addresses}, {"SubnetMasks", masks}};
}

// Names of non-loopback interfaces that have IPv4, in getifaddrs order. A name appears once per
// IPv4 address, and the list is empty when getifaddrs fails.
std::vector<std::string> InterfaceNames() {
    std::vector<std::string> names;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return names;
    }
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET &&
            (a->ifa_flags & IFF_LOOPBACK) == 0) {
            names.emplace_back(a->ifa_name);
        }
    }
    freeifaddrs(list);
    return names;
}

// The default route from the kernel's table: interface and gateway.
std::optional<Dictionary> GlobalIPv4() {
    // When the file cannot be opened, the first getline fails, the loop never runs and the result
    // is nothing.
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line);  // column titles
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway;
        // A destination of all zeros is the default route. Lines with fewer than three fields are
        // skipped.
        if (!(fields >> iface >> destination >> gateway) || destination != "00000000") {
            continue;
        }
        in_addr address{};
        // The column is the address's in-memory value printed in hex, so storing the parsed number
        // back in s_addr restores its bytes. On a little-endian host, "0101A8C0" gives
        // 192.168.1.1.
        address.s_addr = static_cast<in_addr_t>(std::stoul(gateway, nullptr, 16));
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &address, text, sizeof text);
        // The first default route in the table wins, and its interface name fills both the
        // interface and the service entry.
        return Dictionary{{"PrimaryInterface", iface}, {"PrimaryService", iface}, {"Router", text}};
    }
    return std::nullopt;
}

std::optional<Dictionary> GlobalDNS() {
    std::ifstream file(paths::SystemPath("/etc/resolv.conf"));
    if (!file) {
        return std::nullopt;
    }
    Dictionary dns;
    std::vector<std::string> servers, search;
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string word, value;
        fields >> word;
        // A keyword without a value is ignored, and name servers keep their file order.
        if (word == "nameserver" && fields >> value) {
            servers.push_back(value);
        } else if (word == "domain" && fields >> value) {
            dns["DomainName"] = value;
        } else if (word == "search") {
            // Each "search" line replaces the earlier list, so the last one wins, just as a later
            // "domain" line overwrites DomainName.
            search.clear();
            while (fields >> value) {
                search.push_back(value);
            }
        }
    }
    // Both lists are always present, even when empty, so an empty but readable file gives two
    // empty lists and no DomainName.
    dns["ServerAddresses"] = servers;
    dns["SearchDomains"] = search;
    return dns;
}

// *rest is written only on a match. A text shorter than the prefix compares unequal rather than
// going out of range.
bool StartsWith(const std::string& text, const std::string& prefix, std::string* rest) {
    if (text.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    *rest = text.substr(prefix.size());
    return true;
}

// On a match the suffix is cut off in place; otherwise text is left as it was.
bool EndsWith(std::string& text, const std::string& suffix) {
    if (text.size() < suffix.size() ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    text.resize(text.size() - suffix.size());
    return true;
}

}  // namespace

std::optional<Dictionary> ReadKey(const std::string& key) {
    if (key == kProxiesKey) {
        return ReadProxies();
    }
    if (key == "State/Network/Global/IPv4") {
        return GlobalIPv4();
    }
    if (key == "State/Network/Global/DNS") {
        return GlobalDNS();
    }
    if (key == "Setup/Network/Global/IPv4") {
        return Dictionary{{"ServiceOrder", InterfaceNames()}};
    }
    std::string name;
    // "State/Network/Interface/eth0/IPv4" gives name "eth0". When the suffix does not match, the
    // next StartsWith overwrites name.
    if ((StartsWith(key, "State/Network/Interface/", &name) ||
         StartsWith(key, "State/Network/Service/", &name)) &&
        EndsWith(name, "/IPv4")) {
        return InterfaceIPv4(name);
    }
    if (StartsWith(key, "Setup/Network/Service/", &name)) {
        const bool entity = EndsWith(name, "/Interface");
        // "Setup/Network/Service/eth0/Interface" gives a DeviceName, and
        // "Setup/Network/Service/eth0" a UserDefinedName. A name still holding '/', or an
        // interface without IPv4 right now, gives nothing.
        if (name.find('/') != std::string::npos || !InterfaceIPv4(name)) {
            return std::nullopt;
        }
        return entity ? Dictionary{{"DeviceName", name}} : Dictionary{{"UserDefinedName", name}};
    }
    return std::nullopt;
}

}  // namespace tarvo::proxysettings

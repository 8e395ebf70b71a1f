// The desktop's network configuration, read the way the launcher's proxy
// discovery expects it: entities named by keys of "/"-joined components
// ("State/Network/Global/Proxies"), each a dictionary of named values.
//
// Proxies come from GSettings (org.gnome.system.proxy) when that schema is
// installed and its mode is not "none"; otherwise from the environment
// (auto_proxy, https_proxy, http_proxy, no_proxy), the variables command-line
// tools honour. Nothing here writes any setting, and nothing discovers a PAC
// file on its own: only an explicitly configured URL counts.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarvo::proxysettings {

using Value = std::variant<long long, std::string, std::vector<std::string>>;
using Dictionary = std::map<std::string, Value>;

inline constexpr const char* kProxiesKey = "State/Network/Global/Proxies";

// Property names of the proxies entity.
inline constexpr const char* kHTTPEnable = "HTTPEnable";
inline constexpr const char* kHTTPProxy = "HTTPProxy";
inline constexpr const char* kHTTPPort = "HTTPPort";
inline constexpr const char* kHTTPSEnable = "HTTPSEnable";
inline constexpr const char* kHTTPSProxy = "HTTPSProxy";
inline constexpr const char* kHTTPSPort = "HTTPSPort";
inline constexpr const char* kProxyAutoConfigEnable = "ProxyAutoConfigEnable";
inline constexpr const char* kProxyAutoConfigURLString = "ProxyAutoConfigURLString";
inline constexpr const char* kExceptionsList = "ExceptionsList";

// The current proxy settings, read afresh on every call.
Dictionary ReadProxies();

// A proxy given in an environment variable: "[http://][userinfo@]host[:port]".
// The port is 1080 when absent (as libcurl reads these variables); the
// userinfo is dropped. Nothing for another scheme or an unusable value.
struct EnvProxy {
    std::string host;  // without IPv6 brackets
    long long port = 0;
};
std::optional<EnvProxy> ParseEnvProxy(const std::string& value);

// Any entity of the store: the proxies key as above, and
//   State/Network/Global/IPv4            PrimaryInterface, PrimaryService, Router
//   State/Network/Global/DNS             DomainName, SearchDomains, ServerAddresses
//   State/Network/Interface/<if>/IPv4    Addresses, SubnetMasks
//   State/Network/Service/<if>/IPv4      Addresses, SubnetMasks (a service is its interface)
//   Setup/Network/Global/IPv4            ServiceOrder
//   Setup/Network/Service/<if>           UserDefinedName
//   Setup/Network/Service/<if>/Interface DeviceName
// Nothing for a key the machine has no value for.
std::optional<Dictionary> ReadKey(const std::string& key);

// Calls onChange with the proxies key whenever the desktop's proxy settings
// change, for as long as the thread's default GLib main context runs. Returns
// false when there are no settings to watch (the schema is not installed).
bool WatchProxySettings(std::function<void(const std::string& key)> onChange);

}  // namespace tarvo::proxysettings

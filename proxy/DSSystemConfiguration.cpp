/*
 * Answers questions about the machine's network configuration by reading entities through
 * proxysettings::ReadKey and picking typed values out of them, and looks up proxy passwords in the
 * keyring. Every accessor goes through objectForKey, which first consults a process-wide shadow
 * map; in unit-testing mode each real read is also copied into that map, so later reads of that
 * key return the copy. A missing entity, a missing property and a value of another type all
 * collapse to "", 0 or an empty list. The two service identifiers that callers set decide which
 * service's state underlyingServiceName reads, and change notifications come from
 * WatchProxySettings filtered by a POSIX regular expression.
 */
#include "proxy/DSSystemConfiguration.h"

#include <regex.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/dslog.h"
#include "platform/keychain.h"

namespace proxysettings = tarvo::proxysettings;

namespace {

// Where the mutable side records, in a service's IPv4 entity, the service it
// runs over.
constexpr const char* kUnderlyingServiceKey = "net.tarvo.UnderlyingService";

// Process-wide switch read by objectForKey: when set, each value fetched from the real
// configuration is copied into the shadow map.
bool g_unitTesting = false;
// Starts true only when the environment variable DSTraceSCAccess is exactly "1"; it is read once
// at static initialisation and afterwards changes only through setLogsAccesses.
std::atomic<bool> g_logsAccesses{[] {
    const char* trace = std::getenv("DSTraceSCAccess");
    return trace != nullptr && std::strcmp(trace, "1") == 0;
}()};

// The named property as a string, or null both when the entity lacks it and when it holds another
// alternative of the variant, such as a number or a list.
const std::string* AsString(const SCDictionary& entity, const char* property) {
    const auto it = entity.find(property);
    return it == entity.end() ? nullptr : std::get_if<std::string>(&it->second);
}

// Builds a per-service key: ServiceKey("Setup", "A1", "Interface") gives
// "Setup/Network/Service/A1/Interface", and a null entity leaves off the last part and its slash.
std::string ServiceKey(const char* domain, const std::string& id, const char* entity) {
    std::string key = std::string(domain) + "/Network/Service/" + id;
    if (entity != nullptr) {
        key += "/";
        key += entity;
    }
    return key;
}

}  // namespace

// Shared instance, created on first call and never deleted. The mutable class keeps its own
// separate instance, so identifiers set on one are not seen by the other.
DSSystemConfiguration* DSSystemConfiguration::systemConfiguration() {
    static DSSystemConfiguration* shared = new DSSystemConfiguration();
    return shared;
}

DSMutableSystemConfiguration* DSMutableSystemConfiguration::systemConfiguration() {
    static DSMutableSystemConfiguration* shared = new DSMutableSystemConfiguration();
    return shared;
}

bool DSSystemConfiguration::unitTesting() {
    return g_unitTesting;
}
void DSSystemConfiguration::setUnitTesting(bool on) {
    g_unitTesting = on;
}
// Shadow map consulted by every objectForKey call, whether or not unit testing is on; tests can
// fill it so that reads of those keys never reach the real configuration.
std::map<std::string, SCDictionary>& DSSystemConfiguration::unitTestingBackingStore() {
    static std::map<std::string, SCDictionary> store;
    return store;
}
void DSSystemConfiguration::setLogsAccesses(bool on) {
    g_logsAccesses = on;
}

// The trace line is written before the lookup, so every read is logged, including reads answered
// from the shadow map. In test mode only a key found in the real store is copied in; a missing key
// is asked for again on each call.
std::optional<SCDictionary> DSSystemConfiguration::objectForKey(const std::string& key) {
    auto& store = unitTestingBackingStore();
    const auto shadow = store.find(key);
    if (g_logsAccesses) {
        DSLOG(DSLOG_INFO, className(), "SCTRACE: READ %s", key.c_str());
    }
    if (shadow != store.end()) {
        return shadow->second;
    }
    std::optional<SCDictionary> value = proxysettings::ReadKey(key);
    if (g_unitTesting && value) {
        store[key] = *value;
    }
    return value;
}

// A missing entity, a missing property and a non-string value all give the empty string, so
// callers cannot tell these cases apart.
std::string DSSystemConfiguration::StringProperty(const std::string& key, const char* property) {
    const auto entity = objectForKey(key);
    const std::string* value = entity ? AsString(*entity, property) : nullptr;
    return value != nullptr ? *value : std::string();
}

std::vector<std::string> DSSystemConfiguration::ListProperty(const std::string& key,
                                                             const char* property) {
    const auto entity = objectForKey(key);
    if (!entity) {
        return {};
    }
    const auto it = entity->find(property);
    if (it == entity->end()) {
        return {};
    }
    const auto* list = std::get_if<std::vector<std::string>>(&it->second);
    return list != nullptr ? *list : std::vector<std::string>();
}

// Only a long long alternative counts. A property stored as a string such as "1" reads as 0, and
// so counts as disabled or absent for the callers below.
long long DSSystemConfiguration::NumberProperty(const SCDictionary& entity, const char* property) {
    const auto it = entity.find(property);
    if (it == entity.end()) {
        return 0;
    }
    const auto* number = std::get_if<long long>(&it->second);
    return number != nullptr ? *number : 0;
}

std::vector<std::string> DSSystemConfiguration::orderedServiceNames() {
    return ListProperty("Setup/Network/Global/IPv4", "ServiceOrder");
}
std::string DSSystemConfiguration::userDefinedNameForServiceName(const std::string& service) {
    return StringProperty(ServiceKey("Setup", service, nullptr), "UserDefinedName");
}
std::string DSSystemConfiguration::interfaceNameForServiceName(const std::string& service) {
    return StringProperty(ServiceKey("Setup", service, "Interface"), "DeviceName");
}
std::vector<std::string> DSSystemConfiguration::addressesForInterfaceName(const std::string& name) {
    return ListProperty("State/Network/Interface/" + name + "/IPv4", "Addresses");
}
std::string DSSystemConfiguration::primaryInterfaceName() {
    return StringProperty("State/Network/Global/IPv4", "PrimaryInterface");
}
std::string DSSystemConfiguration::primaryServiceName() {
    return StringProperty("State/Network/Global/IPv4", "PrimaryService");
}
std::vector<std::string> DSSystemConfiguration::primaryInterfaceAddresses() {
    // An empty primary interface name short-circuits the lookup, so a key like
    // "State/Network/Interface//IPv4" is never read.
    const std::string name = primaryInterfaceName();
    return name.empty() ? std::vector<std::string>() : addressesForInterfaceName(name);
}
std::vector<std::string> DSSystemConfiguration::primaryInterfaceNetmasks() {
    const std::string name = primaryInterfaceName();
    return name.empty() ? std::vector<std::string>()
                        : ListProperty("State/Network/Interface/" + name + "/IPv4", "SubnetMasks");
}
std::string DSSystemConfiguration::primaryServiceUserDefinedName() {
    return userDefinedNameForServiceName(primaryServiceName());
}
// A service counts as created once its IPv4 state entity exists. An empty identifier is never
// looked up and counts as not created.
bool DSSystemConfiguration::isConfigurationServiceCreated(const std::string& serviceId) {
    return !serviceId.empty() && objectForKey(ServiceKey("State", serviceId, "IPv4")).has_value();
}
// The main identifier wins over the DNS one when both services exist; with neither, the result is
// empty.
std::string DSSystemConfiguration::activeServiceIdentifier() {
    if (isConfigurationServiceCreated(m_serviceIdentifier)) {
        return m_serviceIdentifier;
    }
    if (isConfigurationServiceCreated(m_serviceIdentifierDNS)) {
        return m_serviceIdentifierDNS;
    }
    return std::string();
}
// With no active service this is the primary service. Otherwise it is the name that the active
// service's IPv4 state records under kUnderlyingServiceKey, which is empty when that property is
// missing; there is no fallback to the primary service in that case.
std::string DSSystemConfiguration::underlyingServiceName() {
    const std::string active = activeServiceIdentifier();
    if (active.empty()) {
        return primaryServiceName();
    }
    return StringProperty(ServiceKey("State", active, "IPv4"), kUnderlyingServiceKey);
}
std::string DSSystemConfiguration::underlyingServiceUserDefinedName() {
    return userDefinedNameForServiceName(underlyingServiceName());
}
std::string DSSystemConfiguration::underlyingServiceInterfaceName() {
    return interfaceNameForServiceName(underlyingServiceName());
}
std::string DSSystemConfiguration::router() {
    return StringProperty("State/Network/Global/IPv4", "Router");
}
std::string DSSystemConfiguration::domainName() {
    return StringProperty("State/Network/Global/DNS", "DomainName");
}
std::vector<std::string> DSSystemConfiguration::domainNameSearchList() {
    return ListProperty("State/Network/Global/DNS", "SearchDomains");
}
std::vector<std::string> DSSystemConfiguration::nameservers() {
    return ListProperty("State/Network/Global/DNS", "ServerAddresses");
}

// Compiles with REG_NOSUB because only match or no match is needed. A pattern that regcomp rejects
// returns false before anything is watched.
bool DSSystemConfiguration::observeNotificationsMatchingRegularExpression(
    const std::string& pattern, Observer observer) {
    regex_t expression;
    if (regcomp(&expression, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        return false;
    }
    // The shared_ptr lets every copy of the watcher callback share one compiled expression. Its
    // deleter calls regfree and then frees the storage once the last copy is gone.
    auto compiled = std::shared_ptr<regex_t>(new regex_t(expression), [](regex_t* r) {
        regfree(r);
        delete r;
    });
    return proxysettings::WatchProxySettings(
        [this, compiled, observer = std::move(observer)](const std::string& key) {
            // Keys that don't match are dropped here, after the watcher has already fired, so the
            // pattern filters only what reaches the observer.
            if (regexec(compiled.get(), key.c_str(), 0, nullptr, 0) != 0) {
                return;
            }
            // The key's current entries are re-read when the notification arrives, so a removed
            // key yields info holding only the proxied key. Writing kDSSCProxiedKey last
            // overwrites any entity entry with that name.
            SCDictionary info;
            if (const auto value = objectForKey(key)) {
                info = *value;
            }
            info[kDSSCProxiedKey] = key;
            observer(kDSSystemConfigurationDidChangeNotification, info);
        });
}

// --- Proxies -------------------------------------------------------------------

SCDictionary DSSystemConfiguration::proxyDictionary() {
    // Each call re-reads the proxies entity and returns a copy, so every proxy accessor below sees
    // the configuration as of its own call and may write its own trace line.
    auto value = objectForKey(proxysettings::kProxiesKey);
    return value ? *value : SCDictionary();
}

bool DSSystemConfiguration::isHTTPProxyEnabled() {
    return NumberProperty(proxyDictionary(), proxysettings::kHTTPEnable) != 0;
}
bool DSSystemConfiguration::isHTTPSProxyEnabled() {
    return NumberProperty(proxyDictionary(), proxysettings::kHTTPSEnable) != 0;
}
bool DSSystemConfiguration::isProxyAutoConfigEnabled() {
    return NumberProperty(proxyDictionary(), proxysettings::kProxyAutoConfigEnable) != 0;
}
std::string DSSystemConfiguration::HTTPProxyHostName() {
    const SCDictionary proxies = proxyDictionary();
    const auto* host = AsString(proxies, proxysettings::kHTTPProxy);
    return host != nullptr ? *host : std::string();
}
// Ports outside 0..65535 read as 0, like an absent one.
int DSSystemConfiguration::HTTPProxyPort() {
    const long long port = NumberProperty(proxyDictionary(), proxysettings::kHTTPPort);
    return port > 0 && port <= 65535 ? static_cast<int>(port) : 0;
}
std::string DSSystemConfiguration::HTTPSProxyHostName() {
    const SCDictionary proxies = proxyDictionary();
    const auto* host = AsString(proxies, proxysettings::kHTTPSProxy);
    return host != nullptr ? *host : std::string();
}
int DSSystemConfiguration::HTTPSProxyPort() {
    const long long port = NumberProperty(proxyDictionary(), proxysettings::kHTTPSPort);
    return port > 0 && port <= 65535 ? static_cast<int>(port) : 0;
}
std::string DSSystemConfiguration::proxyAutoConfigURL() {
    const SCDictionary proxies = proxyDictionary();
    const auto* url = AsString(proxies, proxysettings::kProxyAutoConfigURLString);
    return url != nullptr ? *url : std::string();
}
std::vector<std::string> DSSystemConfiguration::proxyExceptions() {
    const SCDictionary proxies = proxyDictionary();
    const auto it = proxies.find(proxysettings::kExceptionsList);
    if (it == proxies.end()) {
        return {};
    }
    const auto* list = std::get_if<std::vector<std::string>>(&it->second);
    return list != nullptr ? *list : std::vector<std::string>();
}

// Example: with HTTPSEnable 1, HTTPSProxy "fe80::1" and HTTPSPort 8443, and HTTP enabled on
// "proxy" but with port 0, the result is "https=[fe80::1]:8443"; the HTTP entry is skipped because
// of its port.
std::string DSSystemConfiguration::staticProxiesString() {
    const SCDictionary proxies = proxyDictionary();
    std::string out;
    // Table order fixes the order of entries in the result. Each prefix forms that scheme's
    // Enable, Proxy and Port key names, e.g. "FTPEnable", "FTPProxy", "FTPPort".
    static const struct {
        const char* scheme;
        const char* prefix;
    } kSchemes[] = {{"ftp", "FTP"},
                    {"gopher", "Gopher"},
                    {"http", "HTTP"},
                    {"https", "HTTPS"},
                    {"rtsp", "RTSP"}};
    for (const auto& s : kSchemes) {
        const std::string prefix = s.prefix;
        const long long port = NumberProperty(proxies, (prefix + "Port").c_str());
        const auto* host = AsString(proxies, (prefix + "Proxy").c_str());
        if (NumberProperty(proxies, (prefix + "Enable").c_str()) == 0 || host == nullptr ||
            host->empty() || port <= 0 || port > 65535) {
            continue;
        }
        if (!out.empty()) {
            out += ";";
        }
        out += s.scheme;
        out += "=";
        // Any colon marks an IPv6 literal, which is bracketed so that the port's colon stays
        // unambiguous.
        out += host->find(':') != std::string::npos ? "[" + *host + "]" : *host;
        out += ":" + std::to_string(port);
    }
    return out;
}

// Maps a protocol code back to its four characters, the protocol string that the keyring lookup
// takes; kDSProtocolHTTPSProxy gives "htsx", and an unknown code gives "".
std::string DSSystemConfiguration::getProtocolTypeString(uint32_t code) {
    switch (code) {
        case kDSProtocolHTTPProxy:
            return "htpx";
        case kDSProtocolHTTPSProxy:
            return "htsx";
        case kDSProtocolFTPProxy:
            return "ftpx";
        case kDSProtocolRTSPProxy:
            return "rtsx";
        case kDSProtocolGopherProxy:
            return "gphx";
        case kDSProtocolSOCKS:
            return "sock";
        default:
            return "";
    }
}

// True when FindInternetPassword reports status 0 for this protocol, host and port. With load
// false this is only an existence test and user and password are never touched; with load true,
// any non-null output receives the item's field.
bool DSSystemConfiguration::_findProxyForProtocol(uint32_t code, std::string* user,
                                                  std::string* password, bool load,
                                                  bool allowUserInteraction, const char* host,
                                                  int port) {
    if (host == nullptr) {
        DSLOG(DSLOG_ERROR, className(), "*** Error: host is NULL");
        return false;
    }
    // The interaction flag is handed to the keyring layer before every lookup, so each search uses
    // the caller's choice.
    tarvo::keychain::SetUserInteractionAllowed(allowUserInteraction);
    tarvo::keychain::Item item;
    const int status =
        tarvo::keychain::FindInternetPassword(getProtocolTypeString(code), host, port, load, &item);
    if (status != 0) {
        DSLOG(DSLOG_ERROR, "Proxy", "SecItemCopyMatching error %d", status);
        return false;
    }
    if (load) {
        if (user != nullptr) {
            *user = item.user;
        }
        if (password != nullptr) {
            *password = item.password;
        }
    }
    return true;
}

// Means only that a keyring item exists for the configured HTTPS host and port. An empty host name
// becomes null and so yields false with an error log.
bool DSSystemConfiguration::isHTTPSProxyPasswordRequired() {
    return isHTTPSProxyPasswordRequiredForHost(HTTPSProxyHostName(), HTTPSProxyPort());
}
bool DSSystemConfiguration::isHTTPSProxyPasswordRequiredForHost(const std::string& host, int port) {
    return _findProxyForProtocol(kDSProtocolHTTPSProxy, nullptr, nullptr, false, false,
                                 host.empty() ? nullptr : host.c_str(), port);
}
bool DSSystemConfiguration::isHTTPProxyPasswordRequired() {
    const std::string host = HTTPProxyHostName();
    return _findProxyForProtocol(kDSProtocolHTTPProxy, nullptr, nullptr, false, false,
                                 host.empty() ? nullptr : host.c_str(), HTTPProxyPort());
}
bool DSSystemConfiguration::getHTTPSProxyUserName(std::string* user, std::string* password,
                                                  bool allowUserInteraction) {
    return getHTTPSProxyUserName(user, password, HTTPSProxyHostName(), HTTPSProxyPort(),
                                 allowUserInteraction);
}
// Both outputs are cleared first, so on failure the caller sees empty strings rather than stale
// values; both pointers must be non-null.
bool DSSystemConfiguration::getHTTPSProxyUserName(std::string* user, std::string* password,
                                                  const std::string& host, int port,
                                                  bool allowUserInteraction) {
    user->clear();
    password->clear();
    return _findProxyForProtocol(kDSProtocolHTTPSProxy, user, password, true, allowUserInteraction,
                                 host.empty() ? nullptr : host.c_str(), port);
}
// Same as the HTTPS form, for the HTTP proxy's host and port under the htpx protocol code.
bool DSSystemConfiguration::getHTTPProxyUserName(std::string* user, std::string* password,
                                                 bool allowUserInteraction) {
    user->clear();
    password->clear();
    const std::string host = HTTPProxyHostName();
    return _findProxyForProtocol(kDSProtocolHTTPProxy, user, password, true, allowUserInteraction,
                                 host.empty() ? nullptr : host.c_str(), HTTPProxyPort());
}

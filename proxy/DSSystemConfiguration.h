// Read access to the machine's network configuration and to the proxy
// passwords in the user's keyring.
//
// The configuration is a keyed store of entities ("State/Network/Global/
// Proxies" ...), each a dictionary of named values (platform/proxy_settings.h
// says where each comes from). A string accessor gives "" and a number 0
// when the value is absent. Nothing here writes the configuration: the
// mutable class exists for the identifiers its callers give it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/proxy_settings.h"

using SCDictionary = tarvo::proxysettings::Dictionary;

// Four-character codes of the proxy protocols a stored password belongs to.
constexpr uint32_t DSFourCharCode(const char (&c)[5]) {
    return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) |
           (uint32_t(uint8_t(c[2])) << 8) | uint32_t(uint8_t(c[3]));
}
inline constexpr uint32_t kDSProtocolHTTPProxy = DSFourCharCode("htpx");
inline constexpr uint32_t kDSProtocolHTTPSProxy = DSFourCharCode("htsx");
inline constexpr uint32_t kDSProtocolFTPProxy = DSFourCharCode("ftpx");
inline constexpr uint32_t kDSProtocolRTSPProxy = DSFourCharCode("rtsx");
inline constexpr uint32_t kDSProtocolGopherProxy = DSFourCharCode("gphx");
inline constexpr uint32_t kDSProtocolSOCKS = DSFourCharCode("sock");

inline constexpr const char* kDSSystemConfigurationDidChangeNotification =
    "DSSystemConfigurationDidChangeNotification";
inline constexpr const char* kDSSCProxiedKey = "DSSCProxiedKey";
inline constexpr const char* kDSSCProxiedValue = "DSSCProxiedValue";

class DSSystemConfiguration {
  public:
    // A change: the notification's name, and its user info (the changed key
    // under "DSSCProxiedKey" and the key's current entries).
    using Observer = std::function<void(const std::string& name, const SCDictionary& info)>;

    static DSSystemConfiguration* systemConfiguration();
    virtual ~DSSystemConfiguration() = default;

    std::optional<SCDictionary> objectForKey(const std::string& key);

    std::vector<std::string> orderedServiceNames();
    std::string userDefinedNameForServiceName(const std::string& service);
    std::string interfaceNameForServiceName(const std::string& service);
    std::vector<std::string> addressesForInterfaceName(const std::string& name);
    std::string primaryInterfaceName();
    std::string primaryServiceName();
    std::vector<std::string> primaryInterfaceAddresses();
    std::vector<std::string> primaryInterfaceNetmasks();
    std::string primaryServiceUserDefinedName();
    std::string activeServiceIdentifier();
    std::string underlyingServiceName();
    std::string underlyingServiceUserDefinedName();
    std::string underlyingServiceInterfaceName();
    std::string router();
    std::string domainName();
    std::vector<std::string> domainNameSearchList();
    std::vector<std::string> nameservers();
    bool isConfigurationServiceCreated(const std::string& serviceId);
    // Delivers every change of a key matching pattern (an extended regular
    // expression) on the thread's default GLib main context. False when
    // nothing can be watched or the pattern is not one.
    bool observeNotificationsMatchingRegularExpression(const std::string& pattern,
                                                       Observer observer);

    const std::string& serviceIdentifier() const { return m_serviceIdentifier; }
    void setServiceIdentifier(const std::string& id) { m_serviceIdentifier = id; }
    const std::string& serviceIdentifierDNS() const { return m_serviceIdentifierDNS; }
    void setServiceIdentifierDNS(const std::string& id) { m_serviceIdentifierDNS = id; }

    // Test and trace switches, for every instance of every class.
    static bool unitTesting();
    static void setUnitTesting(bool on);
    static std::map<std::string, SCDictionary>& unitTestingBackingStore();
    static void setLogsAccesses(bool on);
    static const char* getSupplementalDomainsKey() { return "SupplementalMatchDomains"; }

    // --- Proxies ---------------------------------------------------------------
    SCDictionary proxyDictionary();
    bool isHTTPProxyEnabled();
    bool isHTTPSProxyEnabled();
    bool isProxyAutoConfigEnabled();
    std::string HTTPProxyHostName();
    int HTTPProxyPort();
    std::string HTTPSProxyHostName();
    int HTTPSProxyPort();
    std::string proxyAutoConfigURL();
    std::vector<std::string> proxyExceptions();
    // "scheme=host:port" of every enabled proxy with a host and a port,
    // joined by ";"; an IPv6 host in brackets.
    std::string staticProxiesString();

    bool isHTTPSProxyPasswordRequired();
    bool isHTTPSProxyPasswordRequiredForHost(const std::string& host, int port);
    bool isHTTPProxyPasswordRequired();
    bool getHTTPSProxyUserName(std::string* user, std::string* password, bool allowUserInteraction);
    bool getHTTPSProxyUserName(std::string* user, std::string* password, const std::string& host,
                               int port, bool allowUserInteraction);
    bool getHTTPProxyUserName(std::string* user, std::string* password, bool allowUserInteraction);
    static std::string getProtocolTypeString(uint32_t code);
    bool _findProxyForProtocol(uint32_t code, std::string* user, std::string* password, bool load,
                               bool allowUserInteraction, const char* host, int port);

  protected:
    DSSystemConfiguration() = default;
    virtual const char* className() const { return "DSSystemConfiguration"; }

  private:
    std::string StringProperty(const std::string& key, const char* property);
    std::vector<std::string> ListProperty(const std::string& key, const char* property);
    long long NumberProperty(const SCDictionary& entity, const char* property);

    std::string m_serviceIdentifier;
    std::string m_serviceIdentifierDNS;
};

class DSMutableSystemConfiguration : public DSSystemConfiguration {
  public:
    static DSMutableSystemConfiguration* systemConfiguration();

  protected:
    const char* className() const override { return "DSMutableSystemConfiguration"; }
};

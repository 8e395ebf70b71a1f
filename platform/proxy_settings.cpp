/*
 * Builds the proxy dictionary from the GNOME proxy schema in GSettings when it is installed and
 * its mode is "manual" or "auto", and otherwise from the usual proxy environment variables, whose
 * values ParseEnvProxy reduces to a host and a port. ReadProxies asks the settings first and falls
 * back to the environment only when they decline, so one result never mixes the two sources.
 * WatchProxySettings listens to the parent schema and its four child schemas and reports every
 * change as kProxiesKey, which leaves the caller to read the whole dictionary again.
 */
#include "platform/proxy_settings.h"

#include <gio/gio.h>

#include <cstdlib>
#include <memory>

#include "foundation/dslog.h"
#include "platform/text.h"

namespace tarvo::proxysettings {

namespace {

constexpr const char* kModule = "proxy_settings";
constexpr const char* kSchema = "org.gnome.system.proxy";
constexpr long long kDefaultEnvPort = 1080;

struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using Settings = std::unique_ptr<GSettings, ObjectUnref>;

struct GFreeText {
    void operator()(gchar* p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFreeText>;

// g_settings_new aborts the process on a schema it does not know, so the
// schema is looked up first.
bool SchemaInstalled() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) {
        return false;
    }
    // TRUE also searches the parent sources; the schema reference is only needed to learn that it
    // exists, so it is dropped at once.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
    if (schema == nullptr) {
        return false;
    }
    g_settings_schema_unref(schema);
    return true;
}

std::string StringKey(GSettings* settings, const char* key) {
    // g_settings_get_string hands over a new string, which GText frees after it is copied.
    GText value(g_settings_get_string(settings, key));
    return value ? std::string(value.get()) : std::string();
}

// One child schema (http, https, ftp, socks): Enable when it names a host.
void ReadChild(GSettings* parent, const char* child, const std::string& prefix, Dictionary& out) {
    Settings settings(g_settings_get_child(parent, child));
    if (!settings) {
        return;
    }
    const std::string host = StringKey(settings.get(), "host");
    // Enable is always written, as 0 or 1, while Proxy and Port are written only with a host, so a
    // port set without a host leaves just Enable 0.
    out[prefix + "Enable"] = static_cast<long long>(host.empty() ? 0 : 1);
    if (!host.empty()) {
        out[prefix + "Proxy"] = host;
        out[prefix + "Port"] = static_cast<long long>(g_settings_get_int(settings.get(), "port"));
    }
}

std::vector<std::string> StringList(GSettings* settings, const char* key) {
    std::vector<std::string> list;
    // The array ends with a null entry and belongs to the caller, so it is freed with g_strfreev
    // once each string has been copied.
    gchar** values = g_settings_get_strv(settings, key);
    for (gchar** v = values; v != nullptr && *v != nullptr; ++v) {
        list.emplace_back(*v);
    }
    g_strfreev(values);
    return list;
}

// Fills out from GSettings; false when the environment decides instead.
bool ReadFromSettings(Dictionary& out) {
    if (!SchemaInstalled()) {
        return false;
    }
    Settings settings(g_settings_new(kSchema));
    // Any mode other than "auto" or "manual", "none" included, returns false before anything is
    // written, so the environment decides.
    const std::string mode = StringKey(settings.get(), "mode");
    if (mode == "auto") {
        // The desktop's automatic mode with an empty URL means discovery,
        // which we do not do: no proxy, and the environment is not asked.
        const std::string url = StringKey(settings.get(), "autoconfig-url");
        out[kProxyAutoConfigEnable] = static_cast<long long>(url.empty() ? 0 : 1);
        if (!url.empty()) {
            out[kProxyAutoConfigURLString] = url;
        }
        return true;
    }
    if (mode != "manual") {
        return false;
    }
    ReadChild(settings.get(), "http", "HTTP", out);
    ReadChild(settings.get(), "https", "HTTPS", out);
    ReadChild(settings.get(), "ftp", "FTP", out);
    ReadChild(settings.get(), "socks", "SOCKS", out);
    // The schema's rule: an HTTPS proxy without a host of its own is the
    // HTTP one.
    const auto https = out.find(kHTTPSEnable);
    // ReadChild writes HTTPSEnable whenever the https child exists, so the entry is missing only
    // without that child. Example: HTTP host "proxy" with port 3128 and an empty HTTPS host give
    // HTTPSEnable 1, HTTPSProxy "proxy" and HTTPSPort 3128. HTTPPort is always present when
    // HTTPProxy is.
    if ((https == out.end() || std::get<long long>(https->second) == 0) &&
        out.count(kHTTPProxy) != 0) {
        out[kHTTPSEnable] = 1LL;
        out[kHTTPSProxy] = out[kHTTPProxy];
        out[kHTTPSPort] = out[kHTTPPort];
    }
    out[kExceptionsList] = StringList(settings.get(), "ignore-hosts");
    return true;
}

const char* Env(const char* name) {
    const char* value = std::getenv(name);
    // An empty value counts as unset, so "https_proxy=" lets HTTPS_PROXY decide.
    return value != nullptr && *value != '\0' ? value : nullptr;
}

void AddEnvProxy(const char* variable, const char* value, const std::string& prefix,
                 Dictionary& out) {
    if (value == nullptr) {
        return;
    }
    const auto proxy = ParseEnvProxy(value);
    if (!proxy) {
        // The warning names the variable but not its value.
        DSLOG(DSLOG_WARNING, kModule, "%s is not an HTTP proxy; ignored", variable);
        return;
    }
    out[prefix + "Enable"] = 1LL;
    out[prefix + "Proxy"] = proxy->host;
    out[prefix + "Port"] = proxy->port;
}

void ReadFromEnvironment(Dictionary& out) {
    if (const char* pac = Env("auto_proxy")) {
        out[kProxyAutoConfigEnable] = 1LL;
        out[kProxyAutoConfigURLString] = std::string(pac);
    }
    const char* https = Env("https_proxy");
    // The lower-case variable wins. The name passed is the one whose value is used, so a warning
    // points at the variable that was actually read.
    AddEnvProxy(https != nullptr ? "https_proxy" : "HTTPS_PROXY",
                https != nullptr ? https : Env("HTTPS_PROXY"), "HTTPS", out);
    // Only the lower-case name: CGI programs receive a client's "Proxy:"
    // header as HTTP_PROXY.
    AddEnvProxy("http_proxy", Env("http_proxy"), "HTTP", out);
    const char* noProxy = Env("no_proxy");
    if (noProxy == nullptr) {
        noProxy = Env("NO_PROXY");
    }
    if (noProxy != nullptr) {
        std::vector<std::string> list;
        const std::string text(noProxy);
        size_t start = 0;
        // "<=" keeps the text after the last comma, even when it is empty, and entries are not
        // trimmed. Trace for "a,,b,": "a", then "", then "b", then "" at start 5, after which
        // start becomes 6 and the loop ends.
        while (start <= text.size()) {
            const size_t comma = text.find(',', start);
            const size_t end = comma == std::string::npos ? text.size() : comma;
            list.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        out[kExceptionsList] = list;
    }
}

}  // namespace

std::optional<EnvProxy> ParseEnvProxy(const std::string& value) {
    std::string rest = value;
    const size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        // The scheme is compared without regard to case. Only http is accepted, and a value
        // without any scheme is taken as host and port.
        if (text::AsciiLower(rest.substr(0, scheme)) != "http") {
            return std::nullopt;
        }
        rest.erase(0, scheme + 3);
    }
    // Cuts off any path, query or fragment before the user information is looked at.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' is used, so a password that contains '@' is dropped along with the user name.
    const size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        rest.erase(0, at + 1);
    }
    EnvProxy proxy;
    std::string port;
    // A bracketed IPv6 host: "[::1]:8080" gives host "::1" and port "8080". Anything other than
    // ':' after ']' is rejected.
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        proxy.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                return std::nullopt;
            }
            port = after.substr(1);
        }
    } else {
        const size_t colon = rest.find(':');
        proxy.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
        }
    }
    if (proxy.host.empty()) {
        return std::nullopt;
    }
    proxy.port = kDefaultEnvPort;
    if (!port.empty()) {
        // With at most five digits, stoll cannot overflow. "proxy:" has an empty port and gets
        // kDefaultEnvPort, while 0 and anything above 65535 are rejected.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        proxy.port = std::stoll(port);
        if (proxy.port < 1 || proxy.port > 65535) {
            return std::nullopt;
        }
    }
    return proxy;
}

Dictionary ReadProxies() {
    Dictionary out;
    // The environment is read into an empty dictionary, so nothing from the settings attempt
    // carries over.
    if (!ReadFromSettings(out)) {
        out.clear();
        ReadFromEnvironment(out);
    }
    return out;
}

bool WatchProxySettings(std::function<void(const std::string& key)> onChange) {
    if (!SchemaInstalled()) {
        return false;
    }
    // Lives as long as the process: the watch has no end.
    static std::vector<GSettings*> watched;
    auto* callback = new std::function<void(const std::string&)>(std::move(onChange));
    for (const char* id :
         {"org.gnome.system.proxy", "org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
          "org.gnome.system.proxy.ftp", "org.gnome.system.proxy.socks"}) {
        GSettings* settings = g_settings_new(id);
        // Whichever key changes, in whichever of the five schemas, the callback receives
        // kProxiesKey rather than the name of that key.
        g_signal_connect(
            settings, "changed", G_CALLBACK(+[](GSettings*, gchar*, gpointer data) {
                (*static_cast<std::function<void(const std::string&)>*>(data))(kProxiesKey);
            }),
            callback);
        watched.push_back(settings);
    }
    return true;
}

}  // namespace tarvo::proxysettings

// Which HTTPS proxy, with which credentials, the system would use for a URL.
//
// The answer comes from the current proxy settings (DSSystemConfiguration):
// a configured PAC file is fetched (never through a proxy) and run for the
// URL; otherwise the static HTTPS proxy counts unless the URL's host is in
// the exceptions. Passwords come from the user's keyring. There is no
// discovery of a PAC file, and every failure means "no proxy".
#pragma once

#include <string>

#include "proxy/DSSystemConfiguration.h"

class DSProxyManager {
  public:
    static DSProxyManager* GetProxyManager();
    static DSProxyManager* m_DSProxyManager;

    // proxy ("host:port"), user and password for url; each is assigned only
    // when something was found.
    void getHttpsProxySettings(std::string url, std::string& proxy, std::string& user,
                               std::string& password);
    // The PAC text (isStatic false) or the static proxies string and the
    // exceptions joined by ";" (isStatic true); false when neither is
    // available. The strings are malloc'ed; the caller frees them.
    bool getHttpsProxyInfo(bool* isStatic, char** proxies, char** exceptions);
    // Keyring credentials of the static HTTPS proxy (malloc'ed, null when
    // none). Always true.
    bool getHttpsProxyServerCredential(char** user, char** password);

    static bool exprMatch(const std::string& host, const std::string& pattern);
    static bool subnetMatch(const std::string& host, const std::string& pattern);

    // --- The decision, for callers that need to know how it was reached ---
    struct Decision {
        enum class Kind {
            None,       // no proxy configured, or the host is an exception
            Static,     // the static settings decided; proxy may be empty
            Pac,        // the PAC script answered pacResult
            PacFailed,  // the PAC file could not be fetched or run (reason)
        } kind = Kind::None;
        std::string pacResult;  // the script's whole answer
        std::string proxy;      // "host:port", empty for none
        std::string reason;
    };
    // Decides for url from the system settings; credentials are not read.
    Decision decide(const std::string& url);
    // Runs pacText for url.
    static Decision decideWithPac(const std::string& pacText, const std::string& url);
    // "host:port" of a PAC answer's first entry ("PROXY host:port", any
    // case, white space around it ignored); empty for anything else,
    // including a port outside 1..65535.
    static std::string ProxyFromPacResult(const std::string& result);
    // A PAC file's text: at most 10 MiB, UTF-8 without NUL bytes. Fetched
    // directly (http, https under the trust rule, file:), or read from a
    // local path. False with the reason otherwise.
    static bool FetchPacText(const std::string& url, std::string* text, std::string* reason);
    static bool ReadPacFile(const std::string& path, std::string* text, std::string* reason);

  private:
    DSProxyManager();
    void credentialsForPacProxy(const std::string& proxy, std::string& user, std::string& password);

    DSMutableSystemConfiguration* m_config;
    std::string m_pacFailure;  // why the last PAC fetch gave nothing
};

// The URL with any user information shown as "xxxx", for the log.
std::string DSMaskUserInfo(const std::string& url);

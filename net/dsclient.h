// The launcher's conversation with the gateway's web server.
//
// DSClient keeps the gateway URL, the session cookies the launch handed over,
// the certificate hash and the proxy settings, opens an HTTPS connection
// through its DSInet and runs the two queries the launcher needs: the
// launch-parameter page of a client application and the applet page of a
// Java applet, whose tag and parameters it parses into a parameter table.
// Log module: "dsclient". Cookie texts never reach the log in clear.
#pragma once

#include <sys/socket.h>

#include "foundation/dshash.h"
#include "foundation/str.h"
#include "net/DSUrl.h"
#include "net/dsinet.h"

// Result codes (0 = success).
constexpr int DSCLIENT_E_SUCCESS = 0;
constexpr int DSCLIENT_E_HOST_NOT_FOUND = 1;
constexpr int DSCLIENT_E_CONNECTION = 2;
constexpr int DSCLIENT_E_NOT_AUTHENTICATED = 3;
constexpr int DSCLIENT_E_UNEXPECTED = 4;
constexpr int DSCLIENT_E_PARAMETER = 5;
constexpr int DSCLIENT_E_OUTOFMEMORY = 6;
constexpr int DSCLIENT_E_READ = 7;
constexpr int DSCLIENT_E_WRITE = 8;
constexpr int DSCLIENT_E_CANCEL = 9;
constexpr int DSCLIENT_E_UNSUPPORTED = 10;
constexpr int DSCLIENT_E_PROXY_AUTH = 11;
constexpr int DSCLIENT_E_REMEDIATE = 12;
constexpr int DSCLIENT_E_FEATURE_DISABLED = 13;
constexpr int DSCLIENT_E_NO_REALMS = 14;
// The applet page was fetched but its parameters could not be parsed.
constexpr int DSCLIENT_E_APPLET_PARSE = 17;

// The symbolic name of a result code ("DSCLIENT_E_SUCCESS" ...), or
// "DSCLIENT_E_UNKNOWN".
const char* DSClientResultName(int code);

class DSClient {
  public:
    DSClient();
    // A client for url whose connection goes to port instead of the URL's own.
    DSClient(const char* url, unsigned short port);
    // A client for url whose connection leaves from the local address local
    // (len bytes, at most 128; a null or oversized address lets the system
    // choose).
    DSClient(const char* url, const sockaddr* local, int len);
    virtual ~DSClient();
    DSClient(const DSClient&) = delete;
    DSClient& operator=(const DSClient&) = delete;

    // The gateway's launch-parameter page for appId at launchParamsPath
    // (following up to 5 redirects). On success *params points at this
    // client's parameter table, valid until the next query or resetParams.
    virtual int queryAppLaunchParams(const DSStr& appId, const DSStr& launchParamsPath,
                                     const DSStr& host, DSHash** params);
    // The applet page of a Java applet application, parsed.
    virtual int queryJavaAppLaunchParams(const DSStr& appId, const DSStr& appletPagePath,
                                         const DSStr& host, DSHash** params);
    // Tolerant scan of an applet page: tag attributes and parameters.
    virtual int parseJavaAppLaunchParams(const DSStr& page, DSHash** params);
    virtual void parseAppletClassName(DSStr className);
    virtual void addNewAppletParamValue(const DSStr& name, const DSStr& value);
    virtual void addNewAppletTag(const DSStr& name, const DSStr& value);
    // Starts a sign-in conversation with the gateway. The launcher arrives
    // with a session and never signs in itself: by default nothing is opened
    // and the result is DSCLIENT_E_UNSUPPORTED.
    virtual int InitiateSecureConnection();
    // Chain check used with verification methods 0 and 2; refuses by default.
    virtual bool onVerifyCert(_cert_chain_entry* chain, int count, int& reason);
    // The sign-in conversation's questions (realm and role choice, the pages
    // before and after authentication, remediation). True answers and goes
    // on; by default each declines: result DSCLIENT_E_UNSUPPORTED, false.
    virtual bool onSelectRealm(const DSStr* realms, int count, int& selected, int& result);
    virtual bool onPreAuth(const DSStr& message, int& result);
    virtual bool onSelectRole(const DSStr* roles, int count, int& selected, int& result);
    virtual bool onContinue(const DSStr& message, int& result);
    virtual bool onPostAuth(const DSStr& message, int& result);
    virtual bool onRemediate(const DSStr& message, int& result);
    // Asked for proxy credentials after the proxy refused the connection;
    // true retries with the updated fields. Default: result 10, false.
    virtual bool onProxyAuth(DSStr& host, DSStr& port, DSStr& user, DSStr& password, int& result);
    // Token-card prompts of the sign-in: the next token code, a new PIN.
    // Default: result DSCLIENT_E_UNSUPPORTED, false.
    virtual bool onGetNextToken(DSStr& token, int& result);
    virtual bool onGetNewPin(DSStr& pin, int& result);
    // A cookie the gateway asks to keep beyond this session. The launcher
    // keeps nothing between runs: by default the cookie is dropped.
    virtual void httpSetpersistantCookie(const char* name, const char* value);

    void setUrl(const char* url);
    void setCookies(const char* text);
    void setCertVerifyMethod(CertVerifyMethod method, const DSStr& text);
    void setCertHash(const char* hash);
    void setLocale(const char* locale);
    void setProxy(const char* host, int port, const char* user, const char* password);
    int setRemoteAddr(const sockaddr* addr, int len);
    int prepareInetAndOpen(bool requireCookie);

    // Replaces every occurrence of from by to, left to right, resuming at the
    // start of each replacement; returns the number of replacements.
    int replaceString(const char* from, const char* to, DSStr& text);
    // Collapses doubled backslashes in the startapp and startdir settings of a
    // "Parameter1" value.
    void replaceDblSlashWithSingleSlash(DSStr name, DSStr& value);
    // Frees every value of the parameter table and empties it.
    void resetParams();

    // The launch-parameter page scan the query runs on the body it read:
    // normalises body in place ("PARAM NAME=" to "param name=", "value=" to
    // "VALUE="), then fills the parameter table with "host", "Url" and
    // "Cookies" followed by the page's parameters. 0, or DSCLIENT_E_CONNECTION
    // when the page holds no parameter. Never reads outside body.
    int scanAppLaunchParams(DSStr& body, const DSStr& host, const DSStr& finalPath);
    // The text stored for name in the parameter table, or null. Table values
    // are NUL-terminated texts allocated with malloc (owned by the table).
    const char* paramValue(const char* name) const;

    // How many retries onProxyAuth may obtain within one prepareInetAndOpen.
    static constexpr int kMaxProxyAuthRetries = 5;

    DSInet& inet() { return m_inet; }
    const DSStr& cookies() const { return m_cookies; }
    const DSStr& appletCookies() const { return m_appletCookies; }
    const DSStr& dsid() const { return m_dsid; }
    const DSStr& dsdid() const { return m_dsdid; }
    const DSStr& certHash() const { return m_certHash; }
    const DSStr& locale() const { return m_locale; }
    const DSStr& responseBody() const { return m_response; }
    DSHash& params() { return m_params; }
    const DSStr& archive() const { return m_archive; }
    const DSStr& appletClassName() const { return m_appletClassName; }
    const DSStr& codebasePath() const { return m_codebasePath; }
    const DSStr& codebaseWithSession() const { return m_codebaseWithSession; }

  protected:
    // Stores a copy of value under name, replacing (and freeing) an earlier one.
    void storeParam(const char* name, const char* value);
    // Opens the connection and runs the request loop of both queries (up to 5
    // requests following 302 answers). 0 with the connection open on a 200
    // answer whose body is still to be read; otherwise the query's result,
    // with the connection closed.
    int fetchPage(const DSStr& path, DSStr& finalPath);
    // Reads the body fetchPage left to read into the response body and
    // closes the connection; 0, or DSCLIENT_E_CONNECTION after one log line.
    int readPage(const DSStr& finalPath);
    // The session values of the cookie text, for the applet codebase.
    void takeSessionCookies(const DSStr& path);

    DSUrl m_url;
    DSInet m_inet;
    DSStr m_cookies;
    DSStr m_appletCookies;
    DSStr m_dsid;
    DSStr m_dsdid;
    DSStr m_certHash;
    CertVerifyMethod m_certVerifyMethod = 1;
    DSStr m_locale;
    DSStr m_proxyHost;
    DSStr m_proxyPort;
    DSStr m_proxyUser;
    DSStr m_proxyPassword;
    unsigned char m_localAddr[128] = {};
    int m_localAddrLen = 0;
    void* m_loginCertContext = nullptr;
    unsigned int m_connectTimeout = 30;
    DSStr m_response;
    DSHash m_params;
    DSStr m_archive;
    DSStr m_appletClassName;
    DSStr m_codebasePath;
    DSStr m_codebaseWithSession;
};

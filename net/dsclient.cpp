/*
 * Fetches launch-parameter pages from a gateway over the m_inet HTTP client and turns them into
 * name/value entries in m_params. queryAppLaunchParams and queryJavaAppLaunchParams both follow
 * one path: fetchPage opens the connection through prepareInetAndOpen, sends GETs and follows 302
 * redirects while collecting cookies; readPage then reads the body into m_response and closes the
 * connection; a scanner turns m_response into entries. m_params owns strdup'd values, which
 * storeParam and addNewAppletParamValue replace and resetParams frees. The pointer handed back
 * through params is &m_params, so it stays meaningful only until the next query or reset. Every
 * sign-in callback declines.
 */
#include "net/dsclient.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/dslog.h"
#include "net/log_mask.h"

namespace {

const char* const kModule = "dsclient";
// Handed to m_inet once, in the constructor, so every request this client sends carries this agent
// string.
const char* const kUserAgent =
    "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 1.1.4322)";
// fetchPage's GET budget: the first request plus up to four redirects. A fifth 302 in a row ends
// the loop with code 302, which counts as a failure.
constexpr int kMaxRequests = 5;
// The Location buffer is one byte larger than this and zero-filled, so a header of up to 1024
// bytes still ends in a NUL.
constexpr int kLocationCapacity = 1024;

// Everything here works on byte ranges bounded by the text's length: the pages
// come from the gateway and may hold anything, NUL bytes included.

// First occurrence of needle in text[from, bound), or -1.
int FindIn(const DSStr& text, const char* needle, int from, int bound) {
    // bound is clamped to the text length and from to zero. An empty needle, or one that cannot
    // fit between from and bound, gives -1 at once. Example: "abcde" with needle "de" from 0 finds
    // index 3; with from 4, 4 > 5 - 2, so the result is -1.
    const int n = static_cast<int>(std::strlen(needle));
    if (bound > text.len()) {
        bound = text.len();
    }
    if (from < 0) {
        from = 0;
    }
    if (n == 0 || from > bound - n) {
        return -1;
    }
    const void* p = memmem(text.str() + from, static_cast<size_t>(bound - from), needle,
                           static_cast<size_t>(n));
    // memmem returns a pointer into the text, so subtracting the text's start turns it back into
    // an absolute index.
    return p == nullptr ? -1 : static_cast<int>(static_cast<const char*>(p) - text.str());
}

// Searches from from to the end of the text.
int FindIn(const DSStr& text, const char* needle, int from = 0) {
    return FindIn(text, needle, from, text.len());
}

// The earlier of the lower-case and the upper-case form, or -1.
int FindEither(const DSStr& text, const char* lower, const char* upper, int from, int bound) {
    // Both spellings are searched separately and the smaller non-negative index wins. For example
    // a = -1 and b = 7 give 7, and a = 3 with b = 7 give 3.
    const int a = FindIn(text, lower, from, bound);
    const int b = FindIn(text, upper, from, bound);
    if (a < 0) {
        return b;
    }
    return (b < 0 || a < b) ? a : b;
}

int IndexOf(const DSStr& text, char c, int from) {
    return text.index(c, from);
}

DSStr Slice(const DSStr& text, int first, int end) {
    // A reversed or empty range gives an empty string rather than failing. Slice("abc", 2, 2) is
    // "".
    DSStr out;
    if (first < end) {
        out.assign(text.str() + first, end - first);
    }
    return out;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A session value must not reach the log in clear.
std::string Masked(const char* text) {
    return tarvo::logmask::SessionIdsMasked(text == nullptr ? "" : text);
}

// The value rule of the applet scanner: leading spaces skipped; a quoted value
// runs to the closing quote, an unquoted one to a space, ">" or a quote.
// Reading stops at bound in any case. Returns the index just past the value
// (and its closing quote).
int ReadValue(const DSStr& text, int pos, int bound, DSStr& value) {
    // Example: for  "a b"> starting at 0, the leading spaces are skipped, the value is a b, and
    // the index just past the closing quote comes back. For abc def, the value is abc and the
    // returned index points at the space. A quote that is never closed makes the value run to
    // bound, and bound is returned.
    value.reset();
    if (bound > text.len()) {
        bound = text.len();
    }
    while (pos < bound && text[pos] == ' ') {
        ++pos;
    }
    if (pos < bound && text[pos] == '"') {
        const int start = pos + 1;
        int end = start;
        while (end < bound && text[end] != '"') {
            ++end;
        }
        value = Slice(text, start, end);
        return end < bound ? end + 1 : end;
    }
    const int start = pos;
    int end = start;
    while (end < bound && text[end] != ' ' && text[end] != '>' && text[end] != '"') {
        ++end;
    }
    value = Slice(text, start, end);
    return end;
}

bool IsNameChar(char c) {
    // These are the bytes that may belong to an attribute name. parseJavaAppLaunchParams walks
    // back from each "=" over them, so a quote, space or "<" ends the name.
    return !IsSpace(c) && c != '"' && c != '\'' && c != '<' && c != '>' && c != '=' && c != '\0';
}

// The applet session value: the text after key up to the next ";" or the end.
bool CookieValue(const DSStr& cookies, const char* key, DSStr& out) {
    // The value starts right after the first occurrence of key. Example: cookies "DSID=abc;
    // DSDID=x" with key "DSID=" give start 5 and ";" at 8, so the value is "abc". When key is
    // absent, out is left empty and the result is false.
    out.reset();
    const int at = FindIn(cookies, key);
    if (at < 0) {
        return false;
    }
    const int start = at + static_cast<int>(std::strlen(key));
    const int semi = IndexOf(cookies, ';', start);
    out = Slice(cookies, start, semi < 0 ? cookies.len() : semi);
    return true;
}

bool EndsWith(const DSStr& text, const char* suffix) {
    // A suffix longer than the text is never a match, so memcmp never reads before the start.
    const int n = static_cast<int>(std::strlen(suffix));
    return text.len() >= n && std::memcmp(text.str() + text.len() - n, suffix, n) == 0;
}

// The default answer of the sign-in callbacks: the launcher never signs in.
bool Decline(const char* callback, int& result) {
    DSLOG(DSLOG_VERBOSE, kModule, "%s: sign-in is not supported", callback);
    // The false return together with DSCLIENT_E_UNSUPPORTED is what the caller sees as a refusal.
    result = DSCLIENT_E_UNSUPPORTED;
    return false;
}

bool VerifyTrampoline(void* ctx, _cert_chain_entry* chain, int count, int* reason) {
    // ctx is the DSClient registered in prepareInetAndOpen. A null reason pointer is replaced by a
    // local int, so onVerifyCert always gets a valid reference.
    int dummy = 0;
    return static_cast<DSClient*>(ctx)->onVerifyCert(chain, count, reason ? *reason : dummy);
}

}  // namespace

// The table is indexed by the code itself, so the 15 names cover codes 0 to 14 in order.
// DSCLIENT_E_APPLET_PARSE is named separately; any other code gives DSCLIENT_E_UNKNOWN.
const char* DSClientResultName(int code) {
    static const char* const kNames[] = {"DSCLIENT_E_SUCCESS",     "DSCLIENT_E_HOST_NOT_FOUND",
                                         "DSCLIENT_E_CONNECTION",  "DSCLIENT_E_NOT_AUTHENTICATED",
                                         "DSCLIENT_E_UNEXPECTED",  "DSCLIENT_E_PARAMETER",
                                         "DSCLIENT_E_OUTOFMEMORY", "DSCLIENT_E_READ",
                                         "DSCLIENT_E_WRITE",       "DSCLIENT_E_CANCEL",
                                         "DSCLIENT_E_UNSUPPORTED", "DSCLIENT_E_PROXY_AUTH",
                                         "DSCLIENT_E_REMEDIATE",   "DSCLIENT_E_FEATURE_DISABLED",
                                         "DSCLIENT_E_NO_REALMS"};
    if (code >= 0 && code < static_cast<int>(sizeof kNames / sizeof kNames[0])) {
        return kNames[code];
    }
    if (code == DSCLIENT_E_APPLET_PARSE) {
        return "DSCLIENT_E_APPLET_PARSE";
    }
    return "DSCLIENT_E_UNKNOWN";
}

DSClient::DSClient() : m_inet(kUserAgent, false) {}

// A null url becomes the empty URL before the port is applied.
DSClient::DSClient(const char* url, unsigned short port) : DSClient() {
    m_url = url != nullptr ? url : "";
    m_url.setPort(port);
}

DSClient::DSClient(const char* url, const sockaddr* local, int len) : DSClient() {
    m_url = url != nullptr ? url : "";
    // The address is copied only when it fits m_localAddr. A length of zero or less, or one that
    // is too large, leaves the local address unset and only logs a warning.
    if (local != nullptr && len > 0 && len <= static_cast<int>(sizeof m_localAddr)) {
        std::memcpy(m_localAddr, local, static_cast<size_t>(len));
        m_localAddrLen = len;
    } else if (local != nullptr) {
        DSLOG(DSLOG_WARNING, kModule, "local address of length %d ignored", len);
    }
}

DSClient::~DSClient() {
    // The connection is closed before resetParams frees the stored values.
    m_inet.close();
    resetParams();
}

// ------------------------------------------------------------ settings ----

void DSClient::setUrl(const char* url) {
    const char* text = url == nullptr ? "" : url;
    // An unchanged URL keeps the open connection. A new one closes it, because prepareInetAndOpen
    // returns early on an open connection and would otherwise keep talking to the old URL.
    if (std::strcmp(m_url.getUrl(), text) == 0) {
        return;
    }
    m_inet.close();
    m_url = text;
}

void DSClient::setCookies(const char* text) {
    // These cookies are sent on the next open. fetchPage then replaces m_cookies with the cookie
    // text the server returns.
    m_cookies = text;
}

void DSClient::setCertVerifyMethod(CertVerifyMethod method, const DSStr& /*text*/) {
    // The method is stored because prepareInetAndOpen picks the verification on each open: a
    // callback for methods 0 and 2, the stored hash for method 1, and a warning for anything else.
    // The text argument is unused.
    m_certVerifyMethod = method;
    m_inet.setCertVerifyMethod(method);
    DSLOG(DSLOG_INFO, kModule, "setting certificate");
    if (method == 1) {
        m_inet.setCertVerifyFunction(nullptr, nullptr);
    }
}

void DSClient::setCertHash(const char* hash) {
    m_certHash = hash;
}

void DSClient::setLocale(const char* locale) {
    m_locale = locale;
    DSLOG(DSLOG_VERBOSE, kModule, "DSClient::setLocale=%s", m_locale.c_str());
}

void DSClient::setProxy(const char* host, int port, const char* user, const char* password) {
    m_proxyHost = host;
    // The port is kept as text so onProxyAuth can edit it as a DSStr; prepareInetAndOpen turns it
    // back into a number with atoi.
    m_proxyPort.sprintf("%d", port);
    m_proxyUser = user;
    m_proxyPassword = password;
}

int DSClient::setRemoteAddr(const sockaddr* addr, int len) {
    // Any non-zero answer from m_inet is reported as DSCLIENT_E_PARAMETER.
    return m_inet.setRemoteAddr(addr, len) == 0 ? DSCLIENT_E_SUCCESS : DSCLIENT_E_PARAMETER;
}

bool DSClient::onVerifyCert(_cert_chain_entry* /*chain*/, int /*count*/, int& /*reason*/) {
    // The base answer is false for every chain, and VerifyTrampoline passes it back to m_inet
    // unchanged.
    return false;
}

int DSClient::InitiateSecureConnection() {
    DSLOG(DSLOG_WARNING, kModule, "InitiateSecureConnection: sign-in is not supported");
    return DSCLIENT_E_UNSUPPORTED;
}

bool DSClient::onSelectRealm(const DSStr* /*realms*/, int /*count*/, int& /*selected*/,
                             int& result) {
    return Decline("onSelectRealm", result);
}

bool DSClient::onPreAuth(const DSStr& /*message*/, int& result) {
    return Decline("onPreAuth", result);
}

bool DSClient::onSelectRole(const DSStr* /*roles*/, int /*count*/, int& /*selected*/, int& result) {
    return Decline("onSelectRole", result);
}

bool DSClient::onContinue(const DSStr& /*message*/, int& result) {
    return Decline("onContinue", result);
}

bool DSClient::onPostAuth(const DSStr& /*message*/, int& result) {
    return Decline("onPostAuth", result);
}

bool DSClient::onRemediate(const DSStr& /*message*/, int& result) {
    return Decline("onRemediate", result);
}

bool DSClient::onGetNextToken(DSStr& /*token*/, int& result) {
    return Decline("onGetNextToken", result);
}

bool DSClient::onGetNewPin(DSStr& /*pin*/, int& result) {
    return Decline("onGetNewPin", result);
}

void DSClient::httpSetpersistantCookie(const char* name, const char* /*value*/) {
    // The value is a session secret: only the name reaches the log.
    DSLOG(DSLOG_VERBOSE, kModule, "persistent cookie '%s' not kept", name != nullptr ? name : "");
}

bool DSClient::onProxyAuth(DSStr& /*host*/, DSStr& /*port*/, DSStr& /*user*/, DSStr& /*password*/,
                           int& result) {
    // Because this returns false, prepareInetAndOpen gives up with DSCLIENT_E_PROXY_AUTH after the
    // first proxy-authentication refusal.
    result = DSCLIENT_E_UNSUPPORTED;
    return false;
}

// ---------------------------------------------------------- connection ----

int DSClient::prepareInetAndOpen(bool requireCookie) {
    // On an already open connection, the cookies, certificate settings and proxy below are not
    // applied again.
    if (m_inet.isOpen()) {
        DSLOG(DSLOG_TRACE, kModule, "prepareInetAndOpen: returning because m_inet is already open");
        return DSCLIENT_E_SUCCESS;
    }
    // A subclass that keeps answering "retry" must not hold the caller forever.
    for (int retries = 0;; ++retries) {
        // requireCookie matters only when no cookie text is held. With cookies, they are sent
        // either way.
        if (!m_cookies.empty()) {
            m_inet.httpSetCookies(m_cookies.c_str(), nullptr);
        } else if (requireCookie) {
            DSLOG(DSLOG_ERROR, kModule, "cookie not initialized for dsclient");
            return DSCLIENT_E_PARAMETER;
        }

        if (m_certVerifyMethod == 0 || m_certVerifyMethod == 2) {
            m_inet.setCertVerifyFunction(VerifyTrampoline, this);
        } else if (m_certVerifyMethod == 1) {
            m_inet.setCertHash(m_certHash.str());
        } else {
            DSLOG(DSLOG_WARNING, kModule,
                  "no certificate verification method specified, using internal");
        }

        if (!m_proxyHost.empty()) {
            DSLOG(DSLOG_VERBOSE, kModule, "using supplied proxy settings (%s:%s)",
                  m_proxyHost.c_str(), m_proxyPort.c_str());
            // An invalid proxy is only logged, and the open below still runs.
            if (m_inet.setProxy(m_proxyHost.c_str(), std::atoi(m_proxyPort.c_str()),
                                m_proxyUser.c_str(), m_proxyPassword.c_str()) != 0) {
                DSLOG(DSLOG_ERROR, kModule, "supplied proxy settings (%s:%s) are invalid",
                      m_proxyHost.c_str(), m_proxyPort.c_str());
            }
        }

        m_inet.setLoginCertContext(m_loginCertContext);
        const sockaddr* local =
            m_localAddrLen > 0 ? reinterpret_cast<const sockaddr*>(m_localAddr) : nullptr;
        const int rc = m_inet.open(m_url, local, m_localAddrLen, 0, m_connectTimeout, nullptr);
        if (rc == 0) {
            return DSCLIENT_E_SUCCESS;
        }
        // The failed connection stays in place until close; without it the
        // next attempt would find the client "already open" on a dead channel.
        m_inet.close();
        // Errors other than proxy authentication come back as m_inet's own code; fetchPage maps
        // them.
        if (rc != DSINET_ERR_PROXY_AUTH) {
            return rc;
        }
        if (retries >= kMaxProxyAuthRetries) {
            DSLOG(DSLOG_ERROR, kModule, "proxy authentication still refused after %d retries",
                  retries);
            return DSCLIENT_E_PROXY_AUTH;
        }
        DSLOG(DSLOG_TRACE, kModule, "proxy authentication required, calling subclass");
        int result = 0;
        // onProxyAuth may rewrite the four proxy members; the next pass applies them at the proxy
        // step above.
        if (!onProxyAuth(m_proxyHost, m_proxyPort, m_proxyUser, m_proxyPassword, result)) {
            return DSCLIENT_E_PROXY_AUTH;
        }
    }
}

int DSClient::fetchPage(const DSStr& path, DSStr& finalPath) {
    // The page requests need a session cookie, so a client without one fails here before any
    // traffic.
    const int open = prepareInetAndOpen(true);
    if (open != 0) {
        DSLOG(DSLOG_ERROR, kModule, "unable to open URL: (%s) with error %d", m_url.getUrl(), open);
        // A missing cookie is the caller's error, found before any traffic.
        return open == DSCLIENT_E_PARAMETER ? DSCLIENT_E_PARAMETER : DSCLIENT_E_CONNECTION;
    }

    // finalPath follows each Location, so after redirects the caller learns the path that actually
    // answered. Example: /a redirected to /b and then answered with 200 leaves finalPath as /b
    // after two requests.
    finalPath = path;
    int rc = 0;
    int code = 0;
    for (int i = 0; i < kMaxRequests; ++i) {
        code = 0;
        // Each request is an HTTP/1.0 GET without a body or extra headers.
        rc = m_inet.httpSendRequest(const_cast<char*>("GET"), finalPath.str(),
                                    const_cast<char*>("1.0"), nullptr, 0, nullptr, nullptr, nullptr,
                                    0, nullptr, nullptr);
        if (rc != 0) {
            DSLOG(DSLOG_ERROR, kModule, "an error %d occurred sending request to:%s", rc,
                  Masked(finalPath.c_str()).c_str());
            break;
        }
        rc = m_inet.httpGetResponseCode(&code);
        if (rc != 0) {
            DSLOG(DSLOG_ERROR, kModule, "an error %d occurred reading HTTP responsecode: %s", rc,
                  Masked(finalPath.c_str()).c_str());
            break;
        }
        bool follow = false;
        if (code == 302) {
            char location[kLocationCapacity + 1] = {};
            // Without a usable Location the 302 stays the last answer: a failure.
            if (m_inet.httpGetResponseHeader(const_cast<char*>("Location"), location,
                                             sizeof location) == 0) {
                finalPath = location;
                follow = true;
            }
        }
        DSStr current;
        // The cookie text is taken after every response, including redirects, so a cookie set on a
        // 302 is kept for the next request and for the stored parameters.
        if (m_inet.httpGetCookie(nullptr, nullptr, current, false) == 0) {
            m_cookies = current;
        }
        if (!follow) {
            break;
        }
    }
    // Success needs a final 200. The connection then stays open for readPage; any other result
    // closes it here.
    if (rc != 0 || code != 200) {
        m_inet.close();
        DSLOG(DSLOG_ERROR, kModule, "an error %d occurred while contacting server.resp code = %d",
              rc, code);
        return DSCLIENT_E_CONNECTION;
    }
    return DSCLIENT_E_SUCCESS;
}

int DSClient::readPage(const DSStr& finalPath) {
    // m_response is cleared first so a failed read leaves no text from an earlier page. The
    // connection is closed in both outcomes, so the next fetchPage opens a fresh one.
    m_response.reset();
    const int rc = m_inet.httpRecvResponse(m_response);
    m_inet.close();
    if (rc != 0) {
        DSLOG(DSLOG_ERROR, kModule, "an error %d occurred while reading response to: %s", rc,
              Masked(finalPath.c_str()).c_str());
        return DSCLIENT_E_CONNECTION;
    }
    return DSCLIENT_E_SUCCESS;
}

// ------------------------------------------------- launch-parameter page ----

int DSClient::queryAppLaunchParams(const DSStr& /*appId*/, const DSStr& launchParamsPath,
                                   const DSStr& host, DSHash** params) {
    // A null params pointer is rejected before any state is touched.
    if (params == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "Invalid parameter");
        return DSCLIENT_E_PARAMETER;
    }
    // Emptied first, so that a failed query leaves no stale parameters.
    resetParams();
    *params = nullptr;

    DSStr finalPath;
    const int fetched = fetchPage(launchParamsPath, finalPath);
    if (fetched != 0) {
        return fetched;
    }
    if (readPage(finalPath) != 0) {
        return DSCLIENT_E_CONNECTION;
    }
    // The scanner edits m_response in place, normalising spelling, so the stored body no longer
    // matches the page byte for byte.
    const int scanned = scanAppLaunchParams(m_response, host, finalPath);
    if (scanned != 0) {
        return scanned;
    }
    *params = &m_params;
    // params now points at the client's own hash, not a copy.
    return DSCLIENT_E_SUCCESS;
}

int DSClient::scanAppLaunchParams(DSStr& body, const DSStr& host, const DSStr& finalPath) {
    // Folding upper case to lower case lets the single lower-case kNameTag match both spellings.
    // Mixed-case forms are not folded.
    replaceString("PARAM NAME=", "param name=", body);
    // Counted after normalisation, so that a page already written in lower
    // case counts its parameters too.
    int count = 0;
    // Each match advances by one byte, so every occurrence is counted once.
    for (int at = FindIn(body, "param name="); at >= 0; at = FindIn(body, "param name=", at + 1)) {
        ++count;
    }
    DSLOG(DSLOG_VERBOSE, kModule, "Number of params received = %d", count);
    if (count == 0) {
        // A sign-in or error page may carry the session: only its start goes
        // to the log, with session ids and cookie values masked.
        DSLOG(DSLOG_ERROR, kModule, "No params received. resp = %s",
              tarvo::logmask::PageExcerpt(std::string_view(body.str(), body.len())).c_str());
        return DSCLIENT_E_CONNECTION;
    }
    // Only the lower-case value= is folded, so that kValueTag matches it.
    replaceString("value=", "VALUE=", body);

    DSStr url("https://");
    url += host;
    storeParam("host", url.c_str());
    url += finalPath;
    storeParam("Url", url.c_str());
    storeParam("Cookies", m_cookies.c_str());

    // sizeof minus one is the tag length without the NUL: 13 for kNameTag and 7 for kValueTag.
    // Adding it moves the index to the first byte of the name or value.
    static const char kNameTag[] = "<param name=\"";
    static const char kValueTag[] = "VALUE=\"";
    int pos = 0;
    for (;;) {
        const int nameTag = FindIn(body, kNameTag, pos);
        if (nameTag < 0) {
            break;
        }
        const int nameStart = nameTag + static_cast<int>(sizeof kNameTag) - 1;
        const int nameEnd = IndexOf(body, '"', nameStart);
        if (nameEnd < 0) {
            break;
        }
        // The value tag is searched only after the name's closing quote.
        const int valueTag = FindIn(body, kValueTag, nameEnd + 1);
        if (valueTag < 0) {
            break;
        }
        const int valueStart = valueTag + static_cast<int>(sizeof kValueTag) - 1;
        const int valueEnd = IndexOf(body, '"', valueStart);
        if (valueEnd < 0) {
            break;
        }
        // The next tag search resumes after this value's closing quote.
        pos = valueEnd + 1;

        const DSStr name = Slice(body, nameStart, nameEnd);
        DSStr value = Slice(body, valueStart, valueEnd);
        // Only Parameter1, and only when it mentions startapp or startdir, has its backslashes
        // rewritten.
        if (name.cmp("Parameter1") == 0 &&
            (FindIn(value, "startapp") >= 0 || FindIn(value, "startdir") >= 0)) {
            replaceDblSlashWithSingleSlash(name, value);
        }
        // The locale always becomes the client's own locale, whatever the page said, even an empty
        // one.
        if (name.caseeq("locale")) {
            value = m_locale;
            DSLOG(DSLOG_VERBOSE, kModule, "New name=%s value=%s", name.c_str(), value.c_str());
        }
        // A name seen again, including host, Url or Cookies, replaces the earlier value;
        // storeParam frees the old copy.
        storeParam(name.c_str(), value.c_str());
    }
    return DSCLIENT_E_SUCCESS;
}

void DSClient::storeParam(const char* name, const char* value) {
    // The cookie text carries the session: it never goes to the log.
    const bool secret = strcasecmp(name, "Cookies") == 0;
    DSLOG(DSLOG_VERBOSE, kModule, "name = %s value = %s ", name,
          secret ? "xxxx" : Masked(value).c_str());
    // m_params owns the copy until resetParams or a later insert of the same name. A null value is
    // stored as "". If strdup fails, the entry is silently not stored.
    char* copy = strdup(value == nullptr ? "" : value);
    if (copy == nullptr) {
        return;
    }
    // insertUniq's returned pointer, the replaced value or null, is freed here; free of null does
    // nothing.
    std::free(m_params.insertUniq(name, copy));
}

const char* DSClient::paramValue(const char* name) const {
    // The returned text is owned by m_params and is valid only until the next reset or
    // replacement.
    return name == nullptr ? nullptr : static_cast<const char*>(m_params.get(name));
}

void DSClient::resetParams() {
    // Each value is freed before the hash forgets its items, since m_params does not free them
    // itself.
    for (DSHashItem* it = m_params.getFirst(); it != nullptr; it = m_params.getNext(it)) {
        std::free(DSHash::getValue(it));
    }
    m_params.reset();
}

// -------------------------------------------------------- text helpers ----

int DSClient::replaceString(const char* from, const char* to, DSStr& text) {
    // Empty text, a null or empty pattern, or a null replacement make no change and return 0.
    if (text.empty() || from == nullptr || *from == '\0' || to == nullptr) {
        return 0;
    }
    const int fromLen = static_cast<int>(std::strlen(from));
    const int toLen = static_cast<int>(std::strlen(to));
    // Resuming at the start of each replacement lets runs collapse; when the
    // replacement itself holds `from` that would never end, so the search
    // then resumes after it.
    const int step = std::strstr(to, from) != nullptr ? toLen : 0;
    int count = 0;
    int pos = 0;
    for (;;) {
        // Example: a, four backslashes, b with from as two backslashes and to as one. Step is 0,
        // so each match is found again at index 1: four become three, then two, then one, and the
        // call returns 3.
        const int at = FindIn(text, from, pos);
        if (at < 0) {
            break;
        }
        text.replace(at, fromLen, to, toLen);
        ++count;
        pos = at + step;
    }
    return count;
}

void DSClient::replaceDblSlashWithSingleSlash(DSStr /*name*/, DSStr& value) {
    // The rewrite works only on the startapp and startdir segments of value. Each segment has its
    // doubled backslashes collapsed by replaceString.
    DSLOG(DSLOG_INFO, kModule, "Total length = %d .Parameter1 Actual .value = %s", value.len(),
          Masked(value.c_str()).c_str());
    // A segment runs from its keyword to the next ";" inclusive (or the end).
    struct Segment {
        int start = -1;
        int end = -1;  // one past the segment
        DSStr text;
    };
    auto take = [&](const char* keyword, int from, Segment& seg) {
        seg.start = FindIn(value, keyword, from);
        if (seg.start < 0) {
            return;
        }
        const int semi = IndexOf(value, ';', seg.start);
        // With no ";" after the keyword, the segment runs to the end of the value.
        seg.end = semi < 0 ? value.len() : semi + 1;
        seg.text = Slice(value, seg.start, seg.end);
        replaceString("\\\\", "\\", seg.text);
    };
    Segment app;
    Segment dir;
    take("startapp", 0, app);
    if (app.start >= 0) {
        DSLOG(DSLOG_VERBOSE, kModule, "After trimming strstartApp = %s",
              Masked(app.text.c_str()).c_str());
    } else {
        DSLOG(DSLOG_VERBOSE, kModule, "startapp not present");
    }
    take("startdir", 0, dir);
    // Example: "startapp=x startdir;startdir=y" finds startdir at 11, inside the startapp segment
    // [0, 20). The search therefore resumes at 20 and finds the real setting there. If none
    // follows, dir.start becomes -1 and startdir counts as absent.
    if (dir.start >= 0 && app.start >= 0 && dir.start >= app.start && dir.start < app.end) {
        // The keyword inside the startapp setting is no setting of its own.
        take("startdir", app.end, dir);
    }
    if (dir.start >= 0) {
        DSLOG(DSLOG_VERBOSE, kModule, "After trimming strstartDir = %s",
              Masked(dir.text.c_str()).c_str());
    } else {
        DSLOG(DSLOG_VERBOSE, kModule, "startdir not present");
    }
    if (app.start < 0 && dir.start < 0) {
        DSLOG(DSLOG_VERBOSE, kModule, "Parameter1 does not contain startdir startapp");
        return;
    }
    // The segments are kept in the order they stand in, so a startdir before
    // startapp is neither lost nor repeated.
    const Segment* first = &app;
    const Segment* second = &dir;
    // startdir goes first when it is the only segment or when it stands before startapp. An absent
    // startapp never leads.
    if (app.start < 0 || (dir.start >= 0 && dir.start < app.start)) {
        first = &dir;
        second = &app;
    }
    // The result is the text before the earlier segment, that segment, the later segment if
    // present, then whatever follows the later segment.
    DSStr out = Slice(value, 0, first->start);
    out += first->text;
    int tail = first->end;
    if (second->start >= 0) {
        out += second->text;
        tail = second->end;
    }
    out += Slice(value, tail, value.len());
    value = out;
    DSLOG(DSLOG_VERBOSE, kModule, "Trimmed Parameter1 = %s ", Masked(value.c_str()).c_str());
}

// ----------------------------------------------------------- applet page ----

void DSClient::takeSessionCookies(const DSStr& path) {
    // The cookie text from fetchPage, after any redirects, becomes the applet's cookies. DSID and
    // DSDID are taken from it for the codebase built in addNewAppletTag.
    m_appletCookies = m_cookies;
    if (!CookieValue(m_cookies, "DSID=", m_dsid)) {
        DSLOG(DSLOG_ERROR, kModule, "DSID cookie could not be parsed while readingresponse to: %s",
              Masked(path.c_str()).c_str());
    }
    // A missing DSDID is only informational. CookieValue leaves m_dsdid empty, and that empty
    // value is what the codebase receives.
    if (!CookieValue(m_cookies, "DSDID=", m_dsdid)) {
        DSLOG(DSLOG_INFO, kModule, "DSDID cookie could not be parsed while readingresponse to: %s",
              Masked(path.c_str()).c_str());
    }
}

int DSClient::queryJavaAppLaunchParams(const DSStr& /*appId*/, const DSStr& appletPagePath,
                                       const DSStr& /*host*/, DSHash** params) {
    if (params == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "Invalid parameter");
        return DSCLIENT_E_PARAMETER;
    }
    resetParams();
    *params = nullptr;
    // The applet fields are cleared along with the parameters, so a failed parse leaves nothing
    // from an earlier page.
    m_archive.reset();
    m_appletClassName.reset();
    m_codebasePath.reset();
    m_codebaseWithSession.reset();

    DSStr finalPath;
    const int fetched = fetchPage(appletPagePath, finalPath);
    if (fetched != 0) {
        return fetched;
    }
    // The session cookies are taken before readPage, while m_cookies still holds the text from the
    // last response of fetchPage.
    takeSessionCookies(finalPath);
    if (readPage(finalPath) != 0) {
        return DSCLIENT_E_CONNECTION;
    }
    if (parseJavaAppLaunchParams(m_response, params) != 0) {
        DSLOG(DSLOG_ERROR, kModule,
              "An error occurred while parsing applet parameters inresponse to: %s",
              Masked(finalPath.c_str()).c_str());
        *params = nullptr;
        return DSCLIENT_E_APPLET_PARSE;
    }
    *params = &m_params;
    return DSCLIENT_E_SUCCESS;
}

int DSClient::parseJavaAppLaunchParams(const DSStr& page, DSHash** params) {
    if (params == nullptr) {
        DSLOG(DSLOG_ERROR, kModule, "Invalid parameter");
        return DSCLIENT_E_PARAMETER;
    }
    const int len = page.len();
    static const char kScriptTag[] = "'<' + 'applet";
    // The script-built form of the tag is tried first; only when it is absent is a literal applet
    // tag searched.
    int start = FindEither(page, kScriptTag, "'<' + 'APPLET", 0, len);
    if (start < 0) {
        DSLOG(DSLOG_INFO, kModule, "appletExtendedTagStartHeader1 \"%s\" not found", kScriptTag);
        start = FindEither(page, "<applet", "<APPLET", 0, len);
        if (start < 0) {
            DSLOG(DSLOG_ERROR, kModule, "appletTagStartHeader \"%s\" not found", "<applet");
            return DSCLIENT_E_UNEXPECTED;
        }
    }
    // The first "param name" after the tag marks where the tag's own attributes end. Both loops
    // rely on it.
    const int firstParam = FindEither(page, "param name", "PARAM NAME", start, len);
    if (firstParam < 0) {
        DSLOG(DSLOG_ERROR, kModule, "appletParamString \"%s\" not found", "param name");
        return DSCLIENT_E_UNEXPECTED;
    }

    DSLOG(DSLOG_VERBOSE, kModule, "Starting parsing of applet tags");
    // For each "=" before the first parameter, the name is found by walking back over spaces and
    // then over name bytes, never past start. Example: applet code="A.class" yields name code and
    // value A.class.
    for (int eq = IndexOf(page, '=', start); eq >= 0 && eq < firstParam;) {
        int nameEnd = eq;
        while (nameEnd > start && page[nameEnd - 1] == ' ') {
            --nameEnd;
        }
        int nameStart = nameEnd;
        while (nameStart > start && IsNameChar(page[nameStart - 1])) {
            --nameStart;
        }
        DSStr value;
        // A value may hold "=" itself (",DSID=..."): the scan goes on after it.
        const int next = ReadValue(page, eq + 1, firstParam, value);
        addNewAppletTag(Slice(page, nameStart, nameEnd), value);
        eq = IndexOf(page, '=', next > eq ? next : eq + 1);
    }
    DSLOG(DSLOG_VERBOSE, kModule, "End parsing of applet tags");

    DSLOG(DSLOG_VERBOSE, kModule, "Starting parsing of applet parameters");
    int pos = start;
    for (;;) {
        const int param = FindEither(page, "param name", "PARAM NAME", pos, len);
        if (param < 0) {
            break;
        }
        // Adding 10 skips the words "param name" themselves before looking for their "=".
        const int eq = IndexOf(page, '=', param + 10);
        if (eq < 0) {
            break;
        }
        DSStr name;
        // Example: param name="A" value="1" gives name A here and value 1 below. The value search
        // starts where the name ended.
        const int nameNext = ReadValue(page, eq + 1, len, name);
        const int valueWord = FindEither(page, "value", "VALUE", nameNext, len);
        if (valueWord < 0) {
            DSLOG(DSLOG_ERROR, kModule,
                  "Parsing of applet parameters ended abruptly without value.");
            break;
        }
        // Adding 5 skips the word "value" before looking for its "=".
        const int valueEq = IndexOf(page, '=', valueWord + 5);
        if (valueEq < 0) {
            DSLOG(DSLOG_ERROR, kModule, "Parsing of applet parameters ended abruptly without '='.");
            break;
        }
        DSStr value;
        // The next parameter search resumes after this value, so one value is never read twice.
        pos = ReadValue(page, valueEq + 1, len, value);
        addNewAppletParamValue(name, value);
    }
    DSLOG(DSLOG_VERBOSE, kModule, "End parsing of applet parameters");
    *params = &m_params;
    return DSCLIENT_E_SUCCESS;
}

void DSClient::addNewAppletTag(const DSStr& name, const DSStr& value) {
    // An attribute without a name, such as an "=" right after the tag start, is dropped with a log
    // line.
    if (name.empty()) {
        DSLOG(DSLOG_ERROR, kModule, "addNewAppletTag tried to add an empty parameter.");
        return;
    }
    if (name.caseeq("archive")) {
        m_archive = value;
    } else if (name.caseeq("code")) {
        parseAppletClassName(value);
    } else if (name.caseeq("codebase")) {
        // The path is cut at the first ",+" or ",DSID=", whichever comes first. Example:
        // "/app,DSID=s,DSDID=t+/" cuts at 4, and the path becomes "/app/".
        const int plus = FindIn(value, ",+");
        const int dsid = FindIn(value, ",DSID=");
        int cut = value.len();
        if (plus >= 0 && plus < cut) {
            cut = plus;
        }
        if (dsid >= 0 && dsid < cut) {
            cut = dsid;
        }
        m_codebasePath = Slice(value, 0, cut);
        if (!EndsWith(m_codebasePath, "/")) {
            m_codebasePath += "/";
        }
        // After the slash above, the path is never empty, so index 0 exists. A relative "app"
        // becomes "/app/".
        if (m_codebasePath[0] != '/') {
            m_codebasePath.insert(0, "/");
        }

        // The session form keeps everything before ",+". A value without ",DSID=" gets the session
        // ids appended. For example, "app" becomes "app,DSID=" followed by m_dsid, then ",DSDID="
        // followed by m_dsdid and "+/".
        m_codebaseWithSession = Slice(value, 0, plus >= 0 ? plus : value.len());
        if (FindIn(m_codebaseWithSession, ",DSID=") < 0) {
            m_codebaseWithSession += ",DSID=";
            m_codebaseWithSession += m_dsid;
            m_codebaseWithSession += ",DSDID=";
            m_codebaseWithSession += m_dsdid;
            m_codebaseWithSession += "+/";
        }
        if (!EndsWith(m_codebaseWithSession, "/")) {
            m_codebaseWithSession += "/";
        }
    }
    // Every attribute, including archive, code and codebase, is also stored as a parameter with
    // its raw value.
    addNewAppletParamValue(name, value);
}

void DSClient::parseAppletClassName(DSStr className) {
    // The six bytes of ".class" are removed: "pkg.Main.class" becomes "pkg.Main". Other spellings,
    // such as ".Class", are logged and kept whole.
    if (EndsWith(className, ".class") || EndsWith(className, ".CLASS")) {
        className.truncate(className.len() - 6);
    } else {
        DSLOG(DSLOG_ERROR, kModule, "Applet class name did not contain \".class\".");
    }
    m_appletClassName = className;
}

void DSClient::addNewAppletParamValue(const DSStr& name, const DSStr& value) {
    if (name.empty()) {
        DSLOG(DSLOG_ERROR, kModule, "addNewAppletParamValue tried to add an empty parameter.");
        return;
    }
    // Old and new values are logged masked, since either may carry a session id.
    const char* old = static_cast<const char*>(m_params.get(name.c_str()));
    if (old != nullptr) {
        DSLOG(DSLOG_INFO, kModule, "%s param value  \"%s\" is overwritten by \"%s\" .",
              name.c_str(), Masked(old).c_str(), Masked(value.c_str()).c_str());
    }
    char* copy = strdup(value.c_str());
    if (copy == nullptr) {
        return;
    }
    // The copy replaces any earlier value, and the earlier one is freed. If strdup fails, the old
    // value stays in place.
    std::free(m_params.insertUniq(name.c_str(), copy));
}

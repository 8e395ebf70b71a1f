/*
 * Chooses the proxy an HTTPS request should use from the system proxy settings, together with
 * keyring credentials for it. When automatic configuration is on, the PAC text is read from an
 * absolute path or downloaded directly, checked for size and UTF-8, and run for the URL; only a
 * first "PROXY host:port" answer names a proxy. Otherwise, when the HTTPS proxy is enabled, the
 * exception list is matched against the URL's host by wildcard or subnet, and a miss takes the
 * "https=" entry of the static proxy string. getHttpsProxyInfo records a PAC failure in
 * m_pacFailure, which decide reads right after calling it.
 */
#include "proxy/dsProxyManager.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/dslog.h"
#include "net/DSUrl.h"
#include "platform/url_download.h"
#include "platform/utf8.h"
#include "proxy/DSPACScriptExecutionContext.h"

namespace {

// Module names under which the log lines of the two lookups are written.
constexpr const char* kInfoModule = "DSProxyManager::getHttpsProxyInfo()";
constexpr const char* kSettingsModule = "DSProxyManager:getHttpsProxySetting()";
// The identifier the setup client's services carry in the configuration.
constexpr const char* kServiceIdentifier = "net.tarvo.setupclient";

// A PAC file is a script, not a download: anything larger is not one.
constexpr uint64_t kMaxPacBytes = uint64_t{10} << 20;
// Idle and total time limits, in seconds, handed to the PAC download request.
constexpr int kPacIdleSeconds = 10;
constexpr int kPacWaitSeconds = 30;

// ASCII-only lowering: bytes outside A-Z, including UTF-8 sequences, pass through unchanged.
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) {
        return std::string();
    }
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// Keeps empty parts: "a;;b" gives {"a", "", "b"}, a trailing separator adds a final "", and an
// empty text gives one empty part, never an empty vector.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? at : at - start));
        if (at == std::string::npos) {
            return parts;
        }
        start = at + 1;
    }
}

// A decimal integer from the leading digits (none: 0), held at a ceiling
// far above any address part or prefix length instead of wrapping.
long long ReadDecimal(const std::string& text) {
    // Example: "12abc" gives 12, while "" and "x" give 0. A long run of digits stops at INT_MAX,
    // so later shifts and comparisons never see an overflowed value.
    constexpr long long kCeiling = INT_MAX;
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        value = value * 10 + (c - '0');
        if (value > kCeiling) {
            return kCeiling;
        }
    }
    return value;
}

// A malloc'd copy including the terminator, to be released with free (Owned does this). It is null
// when allocation fails, which the callers below treat as failure.
char* CopyOut(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text.c_str(), text.size() + 1);
    }
    return copy;
}

struct MallocFree {
    void operator()(char* p) const { std::free(p); }
};
using Owned = std::unique_ptr<char, MallocFree>;

// Rejects text that holds a NUL byte, and text that MakeValid would change, meaning it holds bytes
// that are not valid UTF-8. reason is set only on rejection.
bool IsPacText(const std::string& text, std::string* reason) {
    if (text.empty()) {
        *reason = "the PAC file is empty";
        return false;
    }
    if (text.find('\0') != std::string::npos || tarvo::utf8::MakeValid(text) != text) {
        *reason = "the PAC file is not UTF-8 text";
        return false;
    }
    return true;
}

}  // namespace

DSProxyManager* DSProxyManager::m_DSProxyManager = nullptr;

// Created lazily and never freed. No lock is taken, so the first call has to come before any
// concurrent use, as DSUseSystemProxyForDownloads arranges.
DSProxyManager* DSProxyManager::GetProxyManager() {
    if (m_DSProxyManager == nullptr) {
        m_DSProxyManager = new DSProxyManager();
    }
    return m_DSProxyManager;
}

// Registers the setup client's identifier on the shared mutable configuration;
// activeServiceIdentifier checks this identifier first.
DSProxyManager::DSProxyManager() : m_config(DSMutableSystemConfiguration::systemConfiguration()) {
    m_config->setServiceIdentifier(kServiceIdentifier);
}

std::string DSMaskUserInfo(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = url.find_first_of("/?#", start);
    const size_t at = url.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start) {
        return url;
    }
    return url.substr(0, start) + "xxxx" + url.substr(at);
}

bool DSProxyManager::exprMatch(const std::string& hostText, const std::string& patternText) {
    const std::string host = Lower(hostText);
    const std::string pattern = Lower(patternText);
    if (pattern == "*") {
        return true;
    }
    if (host.empty() && pattern.empty()) {
        return true;
    }
    const std::vector<std::string> pieces = Split(pattern, '*');
    size_t position = 0;
    for (const std::string& piece : pieces) {
        if (piece.empty()) {
            continue;
        }
        if (host.size() < position) {
            return false;
        }
        const size_t found = host.find(piece);
        if (found == std::string::npos) {
            return false;
        }
        position = found + piece.size() + 1;
    }
    const std::string& last = pieces.back();
    return last.empty() || (host.size() >= last.size() &&
                            host.compare(host.size() - last.size(), last.size(), last) == 0);
}

bool DSProxyManager::subnetMatch(const std::string& host, const std::string& pattern) {
    if (host.empty()) {
        return false;
    }
    const size_t slash = pattern.find('/');
    if (slash == std::string::npos || slash + 1 == pattern.size()) {
        return strcasecmp(host.c_str(), pattern.substr(0, slash).c_str()) == 0;
    }
    const long long bits = ReadDecimal(pattern.substr(slash + 1));
    const std::vector<std::string> address = Split(pattern.substr(0, slash), '.');
    const std::vector<std::string> hostParts = Split(host, '.');
    // A host with fewer dotted parts than the pattern, such as a three-label name, cannot match.
    if (hostParts.size() < address.size()) {
        return false;
    }
    for (size_t k = 0; k < address.size(); ++k) {
        const long long covered = bits - 8 * static_cast<long long>(k);
        if (covered <= 0) {
            continue;
        }
        // The masked-off low bits are shifted out; every bit above the byte
        // is kept, so a part of 256 never passes for 0.
        const int shift = covered >= 8 ? 0 : static_cast<int>(8 - covered);
        if ((ReadDecimal(hostParts[k]) >> shift) != (ReadDecimal(address[k]) >> shift)) {
            return false;
        }
    }
    return true;
}

// Reads only the first ';'-separated entry of a PAC answer. It is accepted only as "PROXY " (any
// case) followed by host, host:port or [v6]:port. So "PROXY proxy.corp:8080; DIRECT" gives
// "proxy.corp:8080", while "DIRECT", "SOCKS ..." or a malformed host give "".
std::string DSProxyManager::ProxyFromPacResult(const std::string& result) {
    const std::string first = Trim(result.substr(0, result.find(';')));
    if (first.size() < 6 || strncasecmp(first.c_str(), "PROXY ", 6) != 0) {
        return std::string();
    }
    const std::string proxy = Trim(first.substr(6));
    // host, [v6]:port or host:port; a port must be 1..65535.
    size_t colon = std::string::npos;
    // A bracketed literal must be non-empty, so "[]" fails, and anything after ']' must begin with
    // ':'.
    if (!proxy.empty() && proxy[0] == '[') {
        const size_t close = proxy.find(']');
        if (close == std::string::npos || close == 1) {
            return std::string();
        }
        if (close + 1 < proxy.size()) {
            if (proxy[close + 1] != ':') {
                return std::string();
            }
            colon = close + 1;
        }
    } else {
        // An unbracketed host may hold at most one colon and may not start with one, so a bare
        // "::1:3128" is refused.
        colon = proxy.rfind(':');
        if (colon == 0 || proxy.find(':') != colon) {
            return std::string();
        }
    }
    // A host name holds no white space or control character; such an answer
    // names no proxy.
    for (const char c : proxy) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
            return std::string();
        }
    }
    if (proxy.empty()) {
        return std::string();
    }
    // The port must be all digits and within 1..65535; "host:" and "host:0" are refused.
    if (colon != std::string::npos) {
        const std::string port = proxy.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
            return std::string();
        }
        const long long value = ReadDecimal(port);
        if (value < 1 || value > 65535) {
            return std::string();
        }
    }
    return proxy;
}

// Reads the whole file in 64 KiB chunks and retries reads cut short by a signal. The 10 MiB cap is
// checked before each append, so an oversized file is refused without ever holding more than the
// cap, and the descriptor is closed on every path.
bool DSProxyManager::ReadPacFile(const std::string& path, std::string* text, std::string* reason) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *reason = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    text->clear();
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            *reason = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        if (text->size() + static_cast<size_t>(n) > kMaxPacBytes) {
            *reason = "the PAC file is larger than 10 MiB";
            ::close(fd);
            return false;
        }
        text->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return IsPacText(*text, reason);
}

// An absolute path is read as a local file. Anything else is downloaded into an anonymous memory
// file and then read back from it.
bool DSProxyManager::FetchPacText(const std::string& url, std::string* text, std::string* reason) {
    if (!url.empty() && url[0] == '/') {
        return ReadPacFile(url, text, reason);
    }
    const int fd = memfd_create("pac", MFD_CLOEXEC);
    if (fd < 0) {
        *reason = std::string("memfd_create: ") + std::strerror(errno);
        return false;
    }
    tarvo::urldownload::Request request;
    request.url = url;
    request.schemes = "http,https,file";
    request.maxBytes = kMaxPacBytes;
    request.idleSeconds = kPacIdleSeconds;
    request.waitSeconds = kPacWaitSeconds;
    // The proxy settings cannot depend on a proxy they have yet to name.
    request.route = tarvo::urldownload::Request::Route::Direct;
    // On failure the reason is chosen in this order: too large, then an HTTP status such as "HTTP
    // status 404", then the outcome's name with any detail.
    const tarvo::urldownload::Result result = tarvo::urldownload::DownloadToFd(request, fd);
    if (!result.ok()) {
        *reason = result.tooLarge ? "the PAC file is larger than 10 MiB"
                  : result.outcome == tarvo::urldownload::Outcome::HttpStatus
                      ? "HTTP status " + std::to_string(result.httpStatus)
                      : std::string(tarvo::urldownload::OutcomeName(result.outcome)) +
                            (result.detail.empty() ? "" : ": " + result.detail);
        ::close(fd);
        return false;
    }
    // pread reads at explicit offsets starting at 0, so where the download left the file offset
    // does not matter. A read of 0 bytes before result.bytes have arrived counts as failure.
    text->assign(result.bytes, '\0');
    size_t done = 0;
    while (done < text->size()) {
        const ssize_t n =
            ::pread(fd, text->data() + done, text->size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            *reason = "the downloaded PAC file could not be read back";
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return IsPacText(*text, reason);
}

// PAC takes precedence over a static HTTPS proxy. In the PAC case proxies receives the script text
// itself, not a proxy list, and exceptions stays null; in the static case both receive ';'-joined
// lists. With neither, false is returned and isStatic is not written. The caller frees both
// outputs with free.
bool DSProxyManager::getHttpsProxyInfo(bool* isStatic, char** proxies, char** exceptions) {
    // Cleared on every call so that decide never reports a failure left over from an earlier call.
    m_pacFailure.clear();
    *proxies = nullptr;
    *exceptions = nullptr;
    if (m_config->isProxyAutoConfigEnabled()) {
        *isStatic = false;
        const std::string url = m_config->proxyAutoConfigURL();
        DSLOG(DSLOG_INFO, kInfoModule, "Resolving PAC file from %s", DSMaskUserInfo(url).c_str());
        std::string text, reason;
        if (!FetchPacText(url, &text, &reason)) {
            DSLOG(DSLOG_INFO, kInfoModule, "No PAC file from %s: %s", DSMaskUserInfo(url).c_str(),
                  reason.c_str());
            m_pacFailure = "no PAC file from " + DSMaskUserInfo(url) + ": " + reason;
            return false;
        }
        *proxies = CopyOut(text);
        return *proxies != nullptr;
    }
    // The static string lists every enabled scheme, not just https; decide later picks the https
    // entry out of it.
    if (m_config->isHTTPSProxyEnabled()) {
        *isStatic = true;
        std::string joined;
        for (const std::string& entry : m_config->proxyExceptions()) {
            joined += joined.empty() ? entry : ";" + entry;
        }
        *proxies = CopyOut(m_config->staticProxiesString());
        *exceptions = CopyOut(joined);
        return *proxies != nullptr && *exceptions != nullptr;
    }
    DSLOG(DSLOG_INFO, kInfoModule, "No HTTPS proxy");
    return false;
}

// Always returns true. user and password stay null unless the keyring holds an item for the
// configured HTTPS proxy and that item could be loaded, possibly after asking the user.
bool DSProxyManager::getHttpsProxyServerCredential(char** user, char** password) {
    *user = nullptr;
    *password = nullptr;
    if (m_config->isHTTPSProxyPasswordRequired()) {
        std::string name, secret;
        if (m_config->getHTTPSProxyUserName(&name, &secret, true)) {
            *user = CopyOut(name);
            *password = CopyOut(secret);
        }
    }
    return true;
}

void DSProxyManager::credentialsForPacProxy(const std::string& proxy, std::string& user,
                                            std::string& password) {
    // Prefixing a scheme lets DSUrl split host and port, including a bracketed IPv6 literal such
    // as "[fe80::1]:3128". The outputs change only when an item is found and loaded.
    const DSUrl url(("https://" + proxy).c_str());
    const std::string host = url.getHost();
    const int port = url.getPort();
    if (m_config->isHTTPSProxyPasswordRequiredForHost(host, port)) {
        std::string name, secret;
        if (m_config->getHTTPSProxyUserName(&name, &secret, host, port, true)) {
            user = name;
            password = secret;
        }
    }
}

// Each call uses a fresh execution context, so nothing a script defines carries over into the next
// evaluation. When no entries come back, the result is PacFailed with the context's last error.
DSProxyManager::Decision DSProxyManager::decideWithPac(const std::string& pacText,
                                                       const std::string& url) {
    Decision decision;
    auto context = DSPACScriptExecutionContext::executionContext();
    const auto entries = context->proxiesByExecutingScript(pacText, url);
    if (!entries) {
        decision.kind = Decision::Kind::PacFailed;
        decision.reason = "Fail to execute PAC Script: " + context->lastError();
        DSLOG(DSLOG_ERROR, kSettingsModule, "Fail to execute PAC Script (%s)",
              context->lastError().c_str());
        return decision;
    }
    decision.kind = Decision::Kind::Pac;
    // pacResult keeps the script's whole answer, while proxy comes from its first entry only and
    // is empty for DIRECT or for an unusable entry.
    decision.pacResult = *context->scriptOutput();
    const std::string first = Trim(entries->front());
    DSLOG(DSLOG_INFO, kSettingsModule, "Evaluating PAC script result:%s", first.c_str());
    decision.proxy = ProxyFromPacResult(first);
    return decision;
}

// An empty URL returns the default Decision without reading any settings.
DSProxyManager::Decision DSProxyManager::decide(const std::string& urlText) {
    Decision decision;
    if (urlText.empty()) {
        return decision;
    }
    const DSUrl url(urlText.c_str());
    bool isStatic = false;
    char* proxiesText = nullptr;
    char* exceptionsText = nullptr;
    const bool available = getHttpsProxyInfo(&isStatic, &proxiesText, &exceptionsText);
    // Owned takes both strings at once, so they are freed on every return below.
    const Owned proxies(proxiesText), exceptions(exceptionsText);
    // The settings are read again here to tell a failed PAC fetch apart from no proxy configured
    // at all; only the former becomes PacFailed.
    if (!available) {
        if (m_config->isProxyAutoConfigEnabled()) {
            decision.kind = Decision::Kind::PacFailed;
            decision.reason = m_pacFailure;
        }
        return decision;
    }
    if (!isStatic) {
        return decideWithPac(proxies.get(), urlText);
    }
    decision.kind = Decision::Kind::Static;
    const std::string host = url.getHost();
    // Any exception entry that matches the host by wildcard or by subnet ends the search with kind
    // None, before any proxy entry is looked at.
    for (const std::string& raw : Split(exceptions ? exceptions.get() : "", ';')) {
        const std::string entry = Trim(raw);
        if (!entry.empty() && (exprMatch(host, entry) || subnetMatch(host, entry))) {
            decision.kind = Decision::Kind::None;  // the host bypasses the proxy
            return decision;
        }
    }
    // The first "https=" entry wins, e.g. "http=a:80;https=b:443" gives "b:443". With no such
    // entry the decision stays Static with an empty proxy.
    for (const std::string& raw : Split(proxies.get(), ';')) {
        const std::string entry = Trim(raw);
        if (entry.size() >= 6 && strncasecmp(entry.c_str(), "https=", 6) == 0) {
            decision.proxy = entry.substr(6);
            break;
        }
    }
    return decision;
}

// Writes only what it found: for None, PacFailed or a PAC answer without a proxy, proxy, user and
// password keep whatever the caller passed in. A caller that passes empty strings can therefore
// read an empty proxy as going direct.
void DSProxyManager::getHttpsProxySettings(std::string url, std::string& proxy, std::string& user,
                                           std::string& password) {
    const Decision decision = decide(url);
    if (decision.kind == Decision::Kind::Static) {
        // Looked up also without an https entry, as the settings may still
        // name a password for the proxy.
        char* name = nullptr;
        char* secret = nullptr;
        getHttpsProxyServerCredential(&name, &secret);
        const Owned ownedName(name), ownedSecret(secret);
        if (!decision.proxy.empty()) {
            proxy = decision.proxy;
        }
        if (name != nullptr) {
            user = name;
        }
        if (secret != nullptr) {
            password = secret;
        }
    } else if (decision.kind == Decision::Kind::Pac && !decision.proxy.empty()) {
        proxy = decision.proxy;
        credentialsForPacProxy(decision.proxy, user, password);
    }
}

#include "net/DSUrl.h"

#include <netdb.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Decimal value of the leading digits, the way atoi reads them (leading blanks
// and a sign allowed), narrowed to a port number. strtol saturates instead of
// overflowing, so any text is harmless here.
unsigned short PortFromText(std::string_view text) {
    const std::string copy(text);
    const long value = std::strtol(copy.c_str(), nullptr, 10);
    return static_cast<unsigned short>(value);
}

}  // namespace

// ----------------------------------------------------------------- DSUrl ----

void DSUrlImpl::assign(const char* text) {
    parse(text);
}

void DSUrlImpl::parse(const char* text) {
    // Work on a private copy: the text may be one of our own fields
    // (url = url.getPath()), which the assignments below overwrite.
    const std::string copy(text == nullptr ? "" : text);
    const std::string_view url(copy);
    m_url.assign(url.data(), static_cast<int>(url.size()));
    // Every field comes from the new text alone: nothing of an earlier URL may
    // survive a re-parse (a stale port or file would point at the old server).
    m_port = 0;
    m_file.reset();

    std::string_view schemeText;
    size_t hostStart = 0;
    const size_t sep = url.find("://");
    if (sep != std::string_view::npos) {
        schemeText = url.substr(0, sep);
        hostStart = sep + 3;
    }

    const size_t slash = url.find('/', hostStart);
    const size_t hostEnd = slash == std::string_view::npos ? url.size() : slash;
    std::string_view host = url.substr(hostStart, hostEnd - hostStart);

    if (slash == std::string_view::npos) {
        m_path.assign("/");
    } else {
        const std::string_view path = url.substr(slash);
        m_path.assign(path.data(), static_cast<int>(path.size()));
    }

    // The "//" after the scheme counts, so "https://host" has "host" as its file.
    const size_t lastSlash = url.rfind('/');
    if (lastSlash != std::string_view::npos) {
        const std::string_view file = url.substr(lastSlash + 1);
        m_file.assign(file.data(), static_cast<int>(file.size()));
    }

    m_scheme = schemeText.size() == 4 && strncasecmp(schemeText.data(), "http", 4) == 0
                   ? DSURL_SCHEME_HTTP
                   : DSURL_SCHEME_HTTPS;

    if (!host.empty() && host.front() == '[') {
        // Bracketed IPv6 literal: the port, if any, follows the closing bracket.
        const size_t close = host.rfind(']');
        if (close != std::string_view::npos) {
            const size_t colon = host.find(':', close + 1);
            if (colon != std::string_view::npos && colon + 1 < host.size()) {
                m_port = PortFromText(host.substr(colon + 1));
            }
            host = host.substr(1, close - 1);
        }
    } else {
        const size_t colon = host.find(':');
        if (colon != std::string_view::npos && colon + 1 < host.size()) {
            m_port = PortFromText(host.substr(colon + 1));
            host = host.substr(0, colon);
        }
    }
    m_host.assign(host.data(), static_cast<int>(host.size()));

    if (m_port == 0) {
        m_port = m_scheme == DSURL_SCHEME_HTTP ? DSURL_DEFAULT_HTTP_PORT : DSURL_DEFAULT_HTTPS_PORT;
    }
}

// ------------------------------------------------------ socket addresses ----

bool DS_INET_PTON(const char* text, sockaddr* out, unsigned long size) {
    if (text == nullptr || out == nullptr) {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &result) != 0 || result == nullptr) {
        return false;
    }
    const bool fits = result->ai_addr != nullptr && size >= result->ai_addrlen;
    if (fits) {
        std::memcpy(out, result->ai_addr, result->ai_addrlen);
    }
    freeaddrinfo(result);
    return fits;
}

char* DS_INET_NTOP(const sockaddr* sa, char* buf, unsigned long size) {
    const int len = DS_GET_ADDR_LEN(sa);
    if (len == 0 || buf == nullptr || size == 0) {
        return nullptr;
    }
    const socklen_t room = size > UINT_MAX ? UINT_MAX : static_cast<socklen_t>(size);
    if (getnameinfo(sa, static_cast<socklen_t>(len), buf, room, nullptr, 0, NI_NUMERICHOST) != 0) {
        return nullptr;
    }
    return buf;
}

char* DS_INET_NTOP(const sockaddr* sa) {
    static char host[NI_MAXHOST];  // 1025 bytes, enough for any numeric form
    return DS_INET_NTOP(sa, host, sizeof(host));
}

int DS_GET_ADDR_LEN(const sockaddr* sa) {
    if (sa == nullptr) {
        return 0;
    }
    switch (sa->sa_family) {
        case AF_INET:
            return static_cast<int>(sizeof(sockaddr_in));
        case AF_INET6:
            return static_cast<int>(sizeof(sockaddr_in6));
        default:
            return 0;
    }
}

int DS_GET_ADDR_FAMILY(const sockaddr* sa) {
    return sa == nullptr ? AF_UNSPEC : sa->sa_family;
}

unsigned short DS_GET_ADDR_PORT(const sockaddr* sa) {
    if (sa == nullptr) {
        return 0;
    }
    switch (sa->sa_family) {
        case AF_INET:
            return reinterpret_cast<const sockaddr_in*>(sa)->sin_port;
        case AF_INET6:
            return reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port;
        default:
            return 0;
    }
}

bool DS_IS_ADDR_UNSPECIFIED(const sockaddr* sa) {
    if (sa == nullptr) {
        return true;
    }
    switch (sa->sa_family) {
        case AF_INET:
            return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr == INADDR_ANY;
        case AF_INET6:
            return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        default:
            return true;
    }
}

bool DS_IS_ADDR_UNSPECIFIED(const sockaddr_storage* ss) {
    return DS_IS_ADDR_UNSPECIFIED(reinterpret_cast<const sockaddr*>(ss));
}

sockaddr* DS_SET_ADDR_IN4(sockaddr* sa, unsigned int addr, unsigned short port) {
    if (sa == nullptr) {
        return sa;
    }
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(sa);
    std::memset(in, 0, sizeof(sockaddr_in));
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = addr;
    in->sin_port = port;
    return sa;
}

char* DS_HOST_TO_URL(const char* host, char* buf, unsigned long size) {
    if (buf == nullptr || size == 0) {
        return buf;
    }
    std::memset(buf, 0, size);
    if (host == nullptr) {
        return buf;
    }
    if (std::strchr(host, ':') == nullptr) {
        std::snprintf(buf, size, "%s", host);
        return buf;
    }
    if (std::strchr(host, '.') != nullptr) {
        // IPv6 with an embedded IPv4 part: print it back in its normal form so
        // that every spelling of one address gives one Host header.
        sockaddr_storage addr{};
        char text[NI_MAXHOST] = {};
        if (DS_INET_PTON(host, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) &&
            DS_INET_NTOP(reinterpret_cast<sockaddr*>(&addr), text, sizeof(text)) != nullptr) {
            std::snprintf(buf, size, "[%s]", text);
            return buf;
        }
    }
    std::snprintf(buf, size, "[%s]", host);
    return buf;
}

// ------------------------------------------------------------- log masks ----

namespace UrlUtils {

void Opaquify(std::string& text, const std::string& key, int count) {
    if (count <= 0 || text.empty() || key.empty()) {
        return;
    }
    auto upper = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return s;
    };
    const size_t pos = upper(text).find(upper(key));
    if (pos == std::string::npos) {
        return;
    }
    const size_t start = pos + key.size();
    // Mask only when more than count characters follow the key.
    if (start >= text.size() || start + static_cast<size_t>(count) >= text.size()) {
        return;
    }
    text.replace(start, static_cast<size_t>(count), "<opaque>");
}

}  // namespace UrlUtils

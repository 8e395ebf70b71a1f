// URL value and socket-address helpers of the transport.
//
// DSUrl splits a gateway URL into scheme, host, port, path and file. Parsing
// never fails: odd text simply yields whatever fields the rules produce, and a
// missing or unusable port takes the scheme's default. The address helpers
// resolve, print and classify IPv4 and IPv6 `sockaddr` records; they report
// failure by their result and never log, so they are safe inside log calls.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "foundation/str.h"

// Scheme codes. Anything that is not plain "http" is treated as HTTPS, so a
// URL without a scheme or with a foreign one is never sent in the clear.
constexpr int DSURL_SCHEME_HTTP = 1;
constexpr int DSURL_SCHEME_HTTPS = 2;

constexpr unsigned short DSURL_DEFAULT_HTTP_PORT = 80;
constexpr unsigned short DSURL_DEFAULT_HTTPS_PORT = 443;

class DSUrlImpl {
  public:
    DSUrlImpl() { parse(""); }
    explicit DSUrlImpl(const char* text) { parse(text); }

    // Replaces the text and derives every field from it alone.
    void assign(const char* text);

    const char* getUrl() const { return m_url.c_str(); }
    const char* str() const { return m_url.c_str(); }
    bool empty() const { return m_url.empty(); }

    int getScheme() const { return m_scheme; }
    void setScheme(int scheme) { m_scheme = scheme; }
    const char* getHost() const { return m_host.c_str(); }
    void setHost(const char* host) { m_host.assign(host); }
    unsigned short getPort() const { return m_port; }
    void setPort(unsigned short port) { m_port = port; }
    const char* getPath() const { return m_path.c_str(); }
    void setPath(const char* path) { m_path.assign(path); }
    const char* getFile() const { return m_file.c_str(); }
    void setFile(const char* file) { m_file.assign(file); }

  private:
    void parse(const char* text);

    DSStr m_url;
    int m_scheme = DSURL_SCHEME_HTTPS;
    DSStr m_host;
    unsigned short m_port = 0;  // host byte order
    DSStr m_path;
    DSStr m_file;
};

// Handle owning exactly one DSUrlImpl. Copies are deep: two handles never
// share an implementation, so each may be changed or destroyed on its own.
class DSUrl {
  public:
    DSUrl() : m_impl(new DSUrlImpl()) {}
    DSUrl(const char* text) : m_impl(new DSUrlImpl(text)) {}  // NOLINT(google-explicit-constructor)
    DSUrl(const DSUrl& other) : m_impl(new DSUrlImpl(*other.m_impl)) {}
    ~DSUrl() { delete m_impl; }

    DSUrl& operator=(const DSUrl& other) {
        if (this != &other) {
            *m_impl = *other.m_impl;
        }
        return *this;
    }
    DSUrl& operator=(const char* text) {
        m_impl->assign(text);
        return *this;
    }

    const char* getUrl() const { return m_impl->getUrl(); }
    const char* str() const { return m_impl->str(); }
    bool empty() const { return m_impl->empty(); }

    int getScheme() const { return m_impl->getScheme(); }
    void setScheme(int scheme) { m_impl->setScheme(scheme); }
    const char* getHost() const { return m_impl->getHost(); }
    void setHost(const char* host) { m_impl->setHost(host); }
    unsigned short getPort() const { return m_impl->getPort(); }
    void setPort(unsigned short port) { m_impl->setPort(port); }
    const char* getPath() const { return m_impl->getPath(); }
    void setPath(const char* path) { m_impl->setPath(path); }
    const char* getFile() const { return m_impl->getFile(); }
    void setFile(const char* file) { m_impl->setFile(file); }

  private:
    DSUrlImpl* m_impl;
};

// ----------------------------------------------------- socket addresses ----
// Only AF_INET and AF_INET6 are supported. Ports inside a sockaddr are in
// network byte order; ports handed in or out separately are in host order
// unless a function says otherwise.

// Numeric address text (no name lookup) into out; false when the text is not
// a numeric address or its record does not fit in size bytes.
bool DS_INET_PTON(const char* text, sockaddr* out, unsigned long size);

// Numeric text of the address into buf; buf, or null on failure (unsupported
// family, buffer too small).
char* DS_INET_NTOP(const sockaddr* sa, char* buf, unsigned long size);

// The same into one shared static buffer that the next call overwrites. For
// building log lines on one thread at a time only.
char* DS_INET_NTOP(const sockaddr* sa);

// Record length by family: 16 for AF_INET, 28 for AF_INET6, else 0.
int DS_GET_ADDR_LEN(const sockaddr* sa);
int DS_GET_ADDR_FAMILY(const sockaddr* sa);
// The port field of an IPv4 or IPv6 address, in network byte order; 0 for
// other families.
unsigned short DS_GET_ADDR_PORT(const sockaddr* sa);

// True for 0.0.0.0, for the all-zero IPv6 address and for every other family
// (so a zeroed record, or none at all, counts as "no address").
bool DS_IS_ADDR_UNSPECIFIED(const sockaddr* sa);
bool DS_IS_ADDR_UNSPECIFIED(const sockaddr_storage* ss);

// Fills the first 16 bytes as an IPv4 address; addr and port are taken as
// they are (both already in network byte order). Returns sa.
sockaddr* DS_SET_ADDR_IN4(sockaddr* sa, unsigned int addr, unsigned short port);

// A host as it must appear in a URL or a Host header: names and IPv4
// addresses unchanged, IPv6 literals in brackets (one with an embedded IPv4
// part in its normal numeric form). Never writes more than size bytes and
// always terminates (given size > 0). Returns buf.
char* DS_HOST_TO_URL(const char* host, char* buf, unsigned long size);

// ------------------------------------------------------------ log masks ----

namespace UrlUtilsConstants {
inline const std::string sDSIDParam = "DSID=";
inline const std::string sDSDIDParam = "DSDID=";
// How many characters after each key are the session value.
constexpr int sDSIDLength = 32;
constexpr int sDSDIDLength = 16;
}  // namespace UrlUtilsConstants

namespace UrlUtils {
// Replaces the count characters that follow the first occurrence of key
// (found ignoring case) with "<opaque>", but only when more than count
// characters follow the key; otherwise leaves the text alone.
void Opaquify(std::string& text, const std::string& key, int count);
}  // namespace UrlUtils

// Property fuzzer for the URL model and the host formatting helpers.
//
// The input text is parsed by DSUrl and compared field by field with a
// deliberately plain reference parser written from the parsing rules; a URL
// object that held another URL first must end up identical. The same text goes
// through DS_HOST_TO_URL into heap buffers of exactly the permitted size (so
// AddressSanitizer sees any byte written past it), through the numeric address
// round trip, and through the log mask.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "net/DSUrl.h"

namespace {

struct Fields {
    int scheme = 2;
    std::string host;
    unsigned port = 0;
    std::string path;
    std::string file;
};

// Leading blanks, a sign and digits, as atoi reads them, kept in a wide type
// and narrowed to 16 bits at the end.
unsigned AtoiPort(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    // Saturate on overflow the way strtol does with a 64-bit long.
    unsigned long long v = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        const unsigned digit = static_cast<unsigned>(s[i] - '0');
        if (overflow || v > (0x7fffffffffffffffULL - digit) / 10) {
            overflow = true;
            continue;
        }
        v = v * 10 + digit;
    }
    long long value = static_cast<long long>(v);
    if (overflow) {
        value = negative ? (-0x7fffffffffffffffLL - 1) : 0x7fffffffffffffffLL;
    } else if (negative) {
        value = -value;
    }
    return static_cast<unsigned>(static_cast<unsigned short>(value));
}

Fields Reference(const std::string& text) {
    Fields f;
    std::string scheme;
    size_t hostStart = 0;
    const size_t sep = text.find("://");
    if (sep != std::string::npos) {
        scheme = text.substr(0, sep);
        hostStart = sep + 3;
    }
    size_t hostEnd = text.size();
    for (size_t i = hostStart; i < text.size(); ++i) {
        if (text[i] == '/') {
            hostEnd = i;
            break;
        }
    }
    f.host = text.substr(hostStart, hostEnd - hostStart);
    f.path = hostEnd < text.size() ? text.substr(hostEnd) : "/";
    for (size_t i = text.size(); i > 0; --i) {
        if (text[i - 1] == '/') {
            f.file = text.substr(i);
            break;
        }
    }
    std::string lower = scheme;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    f.scheme = lower == "http" ? 1 : 2;
    if (!f.host.empty() && f.host[0] == '[') {
        const size_t close = f.host.rfind(']');
        if (close != std::string::npos) {
            const size_t colon = f.host.find(':', close);
            if (colon != std::string::npos && colon + 1 < f.host.size()) {
                f.port = AtoiPort(f.host.substr(colon + 1));
            }
            f.host = f.host.substr(1, close - 1);
        }
    } else {
        const size_t colon = f.host.find(':');
        if (colon != std::string::npos && colon + 1 < f.host.size()) {
            f.port = AtoiPort(f.host.substr(colon + 1));
            f.host = f.host.substr(0, colon);
        }
    }
    if (f.port == 0) {
        f.port = f.scheme == 1 ? 80 : 443;
    }
    return f;
}

void CheckUrl(const DSUrl& url, const std::string& text, const Fields& ref) {
    CHECK(text == url.getUrl());
    CHECK(url.empty() == text.empty());
    CHECK(url.getScheme() == ref.scheme);
    CHECK(ref.host == url.getHost());
    CHECK(url.getPort() == ref.port);
    CHECK(url.getPort() != 0);
    CHECK(ref.path == url.getPath());
    CHECK(ref.file == url.getFile());
}

void CheckHostToUrl(const std::string& host, unsigned long size) {
    std::unique_ptr<char[]> buf(new char[size > 0 ? size : 1]);
    std::memset(buf.get(), 'Z', size > 0 ? size : 1);
    CHECK(DS_HOST_TO_URL(host.c_str(), buf.get(), size) == buf.get());
    if (size == 0) {
        CHECK(buf[0] == 'Z');
        return;
    }
    const size_t len = strnlen(buf.get(), size);
    CHECK(len < size);  // always terminated inside the buffer
    for (size_t i = len; i < size; ++i) {
        CHECK(buf[i] == '\0');
    }
    const std::string out(buf.get(), len);
    if (host.find(':') == std::string::npos) {
        CHECK(out == host.substr(0, out.size()));
    } else if (len > 0) {
        CHECK(out[0] == '[');
        if (host.find('.') == std::string::npos) {
            CHECK(out == ("[" + host + "]").substr(0, out.size()));
        }
    }
}

void CheckAddress(const std::string& text) {
    sockaddr_storage ss{};
    sockaddr* sa = reinterpret_cast<sockaddr*>(&ss);
    if (!DS_INET_PTON(text.c_str(), sa, sizeof(ss))) {
        return;
    }
    const int family = DS_GET_ADDR_FAMILY(sa);
    CHECK(family == AF_INET || family == AF_INET6);
    CHECK(DS_GET_ADDR_LEN(sa) == (family == AF_INET ? 16 : 28));
    char printed[1025];
    CHECK(DS_INET_NTOP(sa, printed, sizeof(printed)) == printed);
    sockaddr_storage again{};
    CHECK(DS_INET_PTON(printed, reinterpret_cast<sockaddr*>(&again), sizeof(again)));
    CHECK(std::memcmp(&ss, &again, static_cast<size_t>(DS_GET_ADDR_LEN(sa))) == 0);
    CHECK(std::strcmp(DS_INET_NTOP(sa), printed) == 0);
}

std::string Upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return s;
}

// The mask must replace exactly the count characters after the first key
// (found ignoring case), and only when more than count characters follow it.
void CheckOpaquify(const std::string& text, int count) {
    for (const std::string& key :
         {UrlUtilsConstants::sDSIDParam, UrlUtilsConstants::sDSDIDParam, std::string("x")}) {
        std::string expected = text;
        const size_t pos = Upper(text).find(Upper(key));
        if (count > 0 && pos != std::string::npos) {
            const size_t start = pos + key.size();
            if (start + static_cast<size_t>(count) < text.size()) {
                expected = text.substr(0, start) + "<opaque>" +
                           text.substr(start + static_cast<size_t>(count));
            }
        }
        std::string masked = text;
        UrlUtils::Opaquify(masked, key, count);
        CHECK(masked == expected);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) {
        return 0;
    }
    // The C interfaces see text up to the first NUL.
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string text = raw.substr(0, raw.find('\0'));

    const Fields ref = Reference(text);
    const DSUrl url(text.c_str());
    CheckUrl(url, text, ref);
    DSUrl reused("http://[fd00::1]:8443/old/file.cgi");
    reused = text.c_str();
    CheckUrl(reused, text, ref);
    const DSUrl copy(reused);
    CheckUrl(copy, text, ref);

    const unsigned long small = size > 0 ? data[0] % 48 : 0;
    CheckHostToUrl(text, small);
    CheckHostToUrl(text, text.size() + 3);
    CheckHostToUrl(url.getHost(), 1100);
    CheckAddress(text);
    CheckAddress(url.getHost());
    CheckOpaquify(text, size > 1 ? static_cast<int>(data[1] % 40) - 2 : 32);
    return 0;
}

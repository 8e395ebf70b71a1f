// Hexadecimal text for test vectors and digests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tarvo::test {

inline std::string ToHex(const void* data, std::size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    const auto* p = static_cast<const unsigned char*>(data);
    std::string s;
    s.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

inline std::string ToHex(const std::string& bytes) {
    return ToHex(bytes.data(), bytes.size());
}

// Bytes of a hexadecimal text (either case); an odd last digit is ignored.
inline std::vector<unsigned char> BytesFromHex(const std::string& hex) {
    std::vector<unsigned char> out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string FromHex(const std::string& hex) {
    const std::vector<unsigned char> b = BytesFromHex(hex);
    return std::string(b.begin(), b.end());
}

}  // namespace tarvo::test

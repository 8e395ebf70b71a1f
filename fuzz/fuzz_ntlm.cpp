// Property fuzzer for the NTLM challenge decoding and authenticate message.
//
// The first input byte picks how the rest is used: as the bytes of a challenge
// message (sent Base64-encoded behind "NTLM ", so the fuzzer reaches the
// message fields quickly) or as the raw header text. Whether the challenge may
// be accepted is decided independently from the rules (size limit, Base64,
// at least 32 bytes, target name inside the message) and must agree with the
// result. Every accepted answer is decoded and checked against the message
// layout: field headers, names, workstation and the response in both places.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/base64.h"
#include "foundation/mempool.h"
#include "fuzz/fuzz_check.h"
#include "net/http_auth.h"

namespace {

struct PoolDeleter {
    void operator()(DSUtilMemPool* p) const { delete p; }
};

uint32_t Le16(const std::string& m, size_t at) {
    return static_cast<unsigned char>(m[at]) | (static_cast<unsigned char>(m[at + 1]) << 8);
}
uint32_t Le32(const std::string& m, size_t at) {
    return Le16(m, at) | (Le16(m, at + 2) << 16);
}

std::string Wide(const std::string& s) {
    std::string out;
    for (char c : s) {
        out += c;
        out += '\0';
    }
    return out;
}

// The decoded challenge when the rules accept the header, else false.
bool Acceptable(const std::string& header, std::string* message) {
    if (header.size() < 5) {
        return false;
    }
    const size_t limit = 3 * ((header.size() - 2) / 4);
    if (limit < 1 || limit > 1024) {
        return false;
    }
    const std::string text = header.substr(5);
    std::string out(static_cast<size_t>(DSUtilDecode64Size(static_cast<int>(text.size()))) + 1,
                    '\0');
    int len = 0;
    if (DSUtilDecode64(text.data(), static_cast<int>(text.size()), out.data(),
                       static_cast<int>(out.size()), &len) != 0 ||
        len < 32) {
        return false;
    }
    out.resize(static_cast<size_t>(len));
    const uint64_t targetEnd = static_cast<uint64_t>(Le32(out, 16)) + Le16(out, 12);
    if (targetEnd > out.size()) {
        return false;
    }
    *message = out;
    return true;
}

void CheckAnswer(const char* value, const std::string& challenge, const char* user,
                 const char* domain) {
    const std::string text(value);
    CHECK(text.rfind("NTLM ", 0) == 0);
    const std::string b64 = text.substr(5);
    std::string m(static_cast<size_t>(DSUtilDecode64Size(static_cast<int>(b64.size()))), '\0');
    int len = 0;
    CHECK(DSUtilDecode64(b64.data(), static_cast<int>(b64.size()), m.data(),
                         static_cast<int>(m.size()), &len) == 0);
    m.resize(static_cast<size_t>(len));

    const std::string target = challenge.substr(Le32(challenge, 16), Le16(challenge, 12));
    const std::string domainField = domain != nullptr && domain[0] != '\0' ? Wide(domain) : target;
    const std::string userField = Wide(user);
    const size_t d = domainField.size(), u = userField.size(), total = d + u + 128;
    CHECK(m.size() == total);
    CHECK(m.compare(0, 8, std::string("NTLMSSP\0", 8)) == 0);
    CHECK(Le32(m, 8) == 3);
    const struct {
        size_t at, len, offset;
    } fields[] = {{12, 24, total - 48}, {20, 24, total - 24}, {28, d, 64},
                  {36, u, 64 + d},      {44, 16, 64 + d + u}, {52, 0, total}};
    for (const auto& f : fields) {
        CHECK(Le16(m, f.at) == f.len);
        CHECK(Le16(m, f.at + 2) == f.len);
        CHECK(Le32(m, f.at + 4) == f.offset);
    }
    CHECK(Le32(m, 60) == 0xA0808205u);
    CHECK(m.substr(64, d) == domainField);
    CHECK(m.substr(64 + d, u) == userField);
    CHECK(m.substr(64 + d + u, 16) == Wide("MERIDYN") + std::string(2, '\0'));

    // The response for this challenge, from the two documented steps.
    unsigned char hash[21] = {};
    getNTLMHash("Password", hash);
    std::string response;
    for (int i = 0; i < 3; ++i) {
        char out[8];
        encryptChallenge(hash + 7 * i, challenge.data() + 24, out);
        response.append(out, 8);
    }
    CHECK(m.substr(total - 48, 24) == response);
    CHECK(m.substr(total - 24, 24) == response);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) {
        return 0;
    }
    const uint8_t mode = data[0];
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string header;
    if (mode & 1) {
        header = rest.substr(0, rest.find('\0'));  // the text a C caller would see
    } else {
        std::string b64(static_cast<size_t>(DSUtilEncode64Size(static_cast<int>(rest.size()))),
                        '\0');
        CHECK(DSUtilEncode64(rest.data(), static_cast<int>(rest.size()), b64.data(),
                             static_cast<int>(b64.size())) == 0);
        header = "NTLM " + std::string(b64.c_str());
    }
    const char* domain = (mode & 2) ? "Domain" : ((mode & 4) ? "" : nullptr);
    const char* user = (mode & 8) ? "DOMAIN\\\xe9ve" : "User";

    std::unique_ptr<DSUtilMemPool, PoolDeleter> pool(new DSUtilMemPool);
    // An exact-size copy of the header, so a read past its end is caught.
    std::unique_ptr<char[]> exact(new char[header.size() + 1]);
    std::memcpy(exact.get(), header.c_str(), header.size() + 1);
    const char* value = create_ntlm_credentials(exact.get(), user, "Password", domain, pool.get());

    std::string challenge;
    const bool acceptable = Acceptable(header, &challenge);
    CHECK((value != nullptr) == acceptable);
    if (value != nullptr) {
        CheckAnswer(value, challenge, user, domain);
    }
    return 0;
}

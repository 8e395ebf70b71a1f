/*
 * Tests the builders of HTTP proxy authentication header values: Basic credentials, the fixed NTLM
 * negotiate header, and NTLM authenticate messages made from a server's challenge header. Helper
 * functions Base64-encode and decode messages, read their little-endian fields and forge type 2
 * challenges of any size and target-name field. The tests then check each authenticate message
 * byte for byte or field by field, including which challenges are refused. Every result comes from
 * a per-test memory pool, so an exhausted or null pool must yield null. A last test checks that
 * passwords and finished credentials never reach the trace log.
 */
#include "net/http_auth.h"
#include "tests/support/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/base64.h"
#include "foundation/mempool.h"
#include "tests/foundation/pool_util.h"
#include "tests/support/log_sandbox.h"
#include "tests/support/test_env.h"

namespace {

using tarvo::test::PoolPtr;

// Widens byte by byte, with no character decoding: each byte is followed by a zero byte, so the
// two UTF-8 bytes of "é" become four bytes, not one 16-bit unit.
std::string Wide(const std::string& s) {
    std::string out;
    for (char c : s) {
        out += c;
        out += '\0';
    }
    return out;
}

// Sizes the buffer with DSUtilEncode64Size, then drops its final byte so the string holds only the
// encoded characters.
std::string Encode(const std::string& bytes) {
    std::string out(static_cast<size_t>(DSUtilEncode64Size(static_cast<int>(bytes.size()))), '\0');
    EXPECT_EQ(DSUtilEncode64(bytes.data(), static_cast<int>(bytes.size()), out.data(),
                             static_cast<int>(out.size())),
              0);
    out.resize(out.size() - 1);
    return out;
}

// The decode size is only an upper bound; the string is cut to the length the decoder reports, and
// a nonzero return is a test failure that shows the offending text.
std::string Decode(const std::string& text) {
    std::string out(static_cast<size_t>(DSUtilDecode64Size(static_cast<int>(text.size()))), '\0');
    int len = 0;
    EXPECT_EQ(DSUtilDecode64(text.data(), static_cast<int>(text.size()), out.data(),
                             static_cast<int>(out.size()), &len),
              0)
        << text;
    out.resize(static_cast<size_t>(len));
    return out;
}

// The decoded message of an "NTLM <base64>" header value.
std::string NtlmMessage(const char* value) {
    // A null value fails the test here and yields an empty message, so nothing dereferences the
    // null pointer.
    EXPECT_NE(value, nullptr);
    if (value == nullptr) {
        return {};
    }
    const std::string text(value);
    EXPECT_EQ(text.rfind("NTLM ", 0), 0u) << text;
    return Decode(text.substr(5));
}

// Bytes are cast to unsigned char before shifting, so a byte above 0x7f adds its own value and
// never a sign-extended one; bytes 0c 00 read as 12.
uint32_t Le16(const std::string& m, size_t at) {
    return static_cast<unsigned char>(m[at]) | (static_cast<unsigned char>(m[at + 1]) << 8);
}
uint32_t Le32(const std::string& m, size_t at) {
    return Le16(m, at) | (Le16(m, at + 2) << 16);
}

// The challenge message of the published NTLMv1 example: target name "Server"
// in UTF-16 at offset 56, server challenge 0123456789abcdef.
constexpr char kExampleChallenge[] =
    "NTLM "
    "TlRMTVNTUAACAAAADAAMADgAAAAzggLiASNFZ4mrze8AAAAAAAAAAAAAAAAAAAAABgBwFwAAAA9TAGUAcgB2AGUAcgA"
    "=";
// Its NTLMv1 response for the password "Password".
constexpr char kExampleResponse[] = "67c43011f30298a2ad35ece64f16331c44bdbed927841f94";

// A type 2 message of `size` bytes with the given target-name field and the
// example's server challenge; the rest is zero.
std::string Challenge(size_t size, uint32_t targetLen, uint32_t targetOffset) {
    // Works for any size, even below the 12-byte head: only the first `size` bytes of the head are
    // copied, and every field write below stops at the message end. A 31-byte message therefore
    // keeps only the first seven bytes of its server challenge.
    std::string m(size, '\0');
    const std::string head = tarvo::test::FromHex("4e544c4d5353500002000000");
    m.replace(0, head.size() < size ? head.size() : size, head.substr(0, size));
    // Writes `n` bytes of `v`, least significant first, at offset `at`.
    auto put = [&m](size_t at, uint32_t v, int n) {
        for (int i = 0; i < n && at + i < m.size(); ++i) {
            m[at + i] = static_cast<char>(v >> (8 * i));
        }
    };
    // The target-name field is a 2-byte length, a 2-byte maximum length and a 4-byte offset.
    put(12, targetLen, 2);
    put(14, targetLen, 2);
    put(16, targetOffset, 4);
    put(20, 0xe2028233u, 4);
    const std::string serverChallenge = tarvo::test::FromHex("0123456789abcdef");
    // The 8-byte server challenge sits at offset 24, the same place as in the example challenge.
    for (size_t i = 0; i < 8 && 24 + i < size; ++i) {
        m[24 + i] = serverChallenge[i];
    }
    return m;
}

std::string Header(const std::string& message) {
    return "NTLM " + Encode(message);
}

class HttpAuth : public ::testing::Test {
  protected:
    tarvo::test::ScopedTestEnv m_env;
    // A fresh pool for each test, so one test's allocations or exhaustion never affect another.
    PoolPtr m_pool{new DSUtilMemPool};
};

TEST_F(HttpAuth, NegotiateMessage) {
    const std::string value = DS_NTLM_NEGOTIATE_HEADER;
    ASSERT_EQ(value.rfind("NTLM ", 0), 0u);
    const std::string m = Decode(value.substr(5));
    // 32 bytes leaves no payload after the fixed fields.
    ASSERT_EQ(m.size(), 32u);
    EXPECT_EQ(m.substr(0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(Le32(m, 8), 1u);
    EXPECT_EQ(Le32(m, 12), 0xA0008207u);
    EXPECT_EQ(m.substr(16), std::string(16, '\0'));  // empty domain and workstation
}

TEST_F(HttpAuth, BasicCredentials) {
    const struct {
        const char* user;
        const char* password;
        const char* value;
    } cases[] = {
        {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"user", "", "Basic dXNlcjo="},  // an empty password still sends the colon
        {"", "", "Basic Og=="},
        {"user", nullptr, "Basic dXNlcjo="},
        {"DOMAIN\\u", "p:w", "Basic RE9NQUlOXHU6cDp3"},
    };
    // A null password gives the same value as an empty one, and a colon in the password is sent as
    // it stands.
    for (const auto& c : cases) {
        const char* value = create_basic_credentials(c.user, c.password, m_pool.get());
        ASSERT_NE(value, nullptr) << c.user;
        EXPECT_STREQ(value, c.value) << c.user;
    }
    // Without a pool there is nowhere to allocate the value, so the result is null.
    EXPECT_EQ(create_basic_credentials("u", "p", nullptr), nullptr);
}

TEST_F(HttpAuth, NtlmHashAndResponseSteps) {
    // 21 bytes hold the 16-byte hash and five zero bytes, so three 7-byte keys at offsets 0, 7 and
    // 14 cover it; the array starts zeroed, so those five bytes are zero.
    unsigned char hash[21] = {};
    getNTLMHash("Password", hash);
    EXPECT_EQ(tarvo::test::ToHex(std::string(reinterpret_cast<char*>(hash), 16)),
              "a4f49c406510bdcab6824ee7c30fd852");

    std::string response;
    const std::string challenge = tarvo::test::FromHex("0123456789abcdef");
    // The same challenge encrypted under each of the three keys, with the blocks joined in order,
    // forms the 24-byte response.
    for (int i = 0; i < 3; ++i) {
        char out[8];
        encryptChallenge(hash + 7 * i, challenge.data(), out);
        response.append(out, 8);
    }
    EXPECT_EQ(tarvo::test::ToHex(response), kExampleResponse);

    // Bytes above 0x7f become one 16-bit unit each, never sign-extended.
    getNTLMHash("\xe9", hash);
    EXPECT_EQ(tarvo::test::ToHex(std::string(reinterpret_cast<char*>(hash), 16)),
              "e77286d072c7858e9110cc3a011d2ac8");
    // A null password is accepted and hashed like any other input.
    getNTLMHash(nullptr, hash);
    EXPECT_EQ(tarvo::test::ToHex(std::string(reinterpret_cast<char*>(hash), 16)),
              "31d6cfe0d16ae931b73c59d7e0c089c0");
}

// The 7-byte key is spread over eight DES key bytes, 7 bits in the high bits
// of each: all ones gives FEFE..FE, and a mixed key its own known answer.
TEST_F(HttpAuth, ChallengeKeySpreading) {
    const struct {
        const char* key7;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"ffffffffffffff", "ffffffffffffffff", "7359b2163e4edc58"},
        {"00000000000000", "0000000000000000", "8ca64de9c1b123a7"},
        {"0123456789abcd", "4b47532140232425", "6400eb77488b1c6a"},
    };
    for (const auto& c : cases) {
        const std::string key = tarvo::test::FromHex(c.key7);
        const std::string plain = tarvo::test::FromHex(c.plain);
        char out[8];
        encryptChallenge(reinterpret_cast<const unsigned char*>(key.data()), plain.data(), out);
        EXPECT_EQ(tarvo::test::ToHex(std::string(out, 8)), c.cipher) << c.key7;
    }
}

TEST_F(HttpAuth, NtlmAuthenticateWithConfiguredDomain) {
    const char* value =
        create_ntlm_credentials(kExampleChallenge, "User", "Password", "Domain", m_pool.get());
    // Sizes add up as 64 header bytes, then 12 + 8 + 16 name bytes and two 24-byte responses,
    // which ends at 148. Both response fields carry the same 24 bytes.
    const std::string expected = tarvo::test::FromHex(
        "4e544c4d53535000"                  // signature
        "03000000"                          // type 3
        "1800180064000000"                  // LM response: 24 bytes at 100
        "180018007c000000"                  // NT response: 24 bytes at 124
        "0c000c0040000000"                  // domain: 12 bytes at 64
        "080008004c000000"                  // user: 8 bytes at 76
        "1000100054000000"                  // workstation: 16 bytes at 84
        "0000000094000000"                  // session key: empty, at the end (148)
        "058280a0"                          // flags A0808205
        "44006f006d00610069006e00"          // "Domain"
        "5500730065007200"                  // "User"
        "4d00450052004900440059004e000000"  // "MERIDYN" and a zero unit
        "67c43011f30298a2ad35ece64f16331c44bdbed927841f94"
        "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    EXPECT_EQ(tarvo::test::ToHex(NtlmMessage(value)), tarvo::test::ToHex(expected));
}

// Without a configured domain the proxy gets its own target name back, byte
// for byte and at its own length (even an odd one).
TEST_F(HttpAuth, NtlmAuthenticateUsesTargetNameWithoutDomain) {
    // Null and empty domains both fall back to the 12-byte target "Server". The message stays 148
    // bytes because that name is as long as "Domain" widened.
    for (const char* domain : {static_cast<const char*>(nullptr), ""}) {
        const std::string m = NtlmMessage(
            create_ntlm_credentials(kExampleChallenge, "User", "Password", domain, m_pool.get()));
        ASSERT_EQ(m.size(), 148u);
        EXPECT_EQ(Le16(m, 28), 12u);
        EXPECT_EQ(Le32(m, 32), 64u);
        EXPECT_EQ(m.substr(64, 12), Wide("Server"));
        EXPECT_EQ(tarvo::test::ToHex(m.substr(124)), kExampleResponse);
    }

    // A 5-byte target at offset 35 of a 40-byte message ends exactly at the end, so it is accepted
    // even though its length is odd.
    std::string raw = Challenge(40, 5, 35);
    raw.replace(35, 5, "ACME!");
    const std::string m = NtlmMessage(
        create_ntlm_credentials(Header(raw).c_str(), "bob", "pw", nullptr, m_pool.get()));
    // Target 5 bytes plus user 6, plus 128 for the 64-byte header, the 16-byte workstation and two
    // 24-byte responses, gives 139. The LM response then lies at 91, the NT response at 115 and
    // the empty session key at 139.
    const size_t total = 5 + 6 + 128;
    ASSERT_EQ(m.size(), total);
    EXPECT_EQ(Le16(m, 12), 24u);
    EXPECT_EQ(Le32(m, 16), total - 48);
    EXPECT_EQ(Le32(m, 24), total - 24);
    EXPECT_EQ(Le16(m, 28), 5u);
    EXPECT_EQ(Le16(m, 30), 5u);
    EXPECT_EQ(Le32(m, 32), 64u);
    EXPECT_EQ(Le16(m, 36), 6u);
    EXPECT_EQ(Le32(m, 40), 69u);
    EXPECT_EQ(Le32(m, 48), 75u);
    EXPECT_EQ(Le32(m, 56), total);
    EXPECT_EQ(m.substr(64, 5), "ACME!");
    EXPECT_EQ(m.substr(69, 6), Wide("bob"));
    // The workstation name fills 16 bytes: seven widened characters and one zero unit.
    EXPECT_EQ(m.substr(75, 16), Wide("MERIDYN") + std::string(2, '\0'));
    EXPECT_EQ(m.substr(total - 48, 24), m.substr(total - 24, 24));
}

TEST_F(HttpAuth, NtlmNamesAreWidenedBytewise) {
    const std::string m = NtlmMessage(
        create_ntlm_credentials(kExampleChallenge, "J\xc3\xa9r", "Password", "\xff", m_pool.get()));
    // One domain byte widens to 2 and four user bytes to 8, giving 138.
    ASSERT_EQ(m.size(), 2u + 8u + 128u);
    EXPECT_EQ(m.substr(64, 2), std::string("\xff\0", 2));
    EXPECT_EQ(m.substr(66, 8), std::string("J\0\xc3\0\xa9\0r\0", 8));
}

// A 68-byte challenge whose 12-byte target at offset 56 ends exactly at the message end, used as
// the base for the Base64 damage cases.
TEST_F(HttpAuth, NtlmRejectsUnusableChallenges) {
    const std::string valid = Encode(Challenge(68, 12, 56));
    const struct {
        const char* name;
        std::string header;
        bool accepted;
    } cases[] = {
        {"empty", "", false},
        {"shorter than the scheme", "NTLM", false},
        {"scheme only", "NTLM ", false},
        {"three bytes", "NTLM TlRM", false},
        {"31 bytes", Header(Challenge(31, 0, 0)), false},
        {"32 bytes", Header(Challenge(32, 0, 32)), true},
        {"not Base64", "NTLM " + std::string(44, '!'), false},
        {"Base64 cut short", "NTLM " + valid.substr(0, valid.size() - 1), false},
        {"Base64 with a bad character", "NTLM " + valid.substr(0, 20) + "*" + valid.substr(21),
         false},
        // The size limit comes from the header length: a 1023-byte message
        // works out at 1023, a 1024-byte one (1368 characters) at 1026.
        {"1023 bytes", Header(Challenge(1023, 0, 0)), true},
        {"1024 bytes", Header(Challenge(1024, 0, 0)), false},
        {"2000 bytes", Header(Challenge(2000, 0, 0)), false},
        {"target name ends at the message end", Header(Challenge(68, 12, 56)), true},
        {"target name one byte past the end", Header(Challenge(68, 13, 56)), false},
        {"empty target name past the end", Header(Challenge(68, 0, 69)), false},
        {"target offset at the top", Header(Challenge(68, 1, 0xffffffffu)), false},
        {"target field wrapping around", Header(Challenge(68, 0x20, 0xfffffff0u)), false},
    };
    // With "Domain" configured the target name is never copied, so every accepted message keeps
    // its NT response at offset 124 and it matches the example answer.
    for (const auto& c : cases) {
        const char* value =
            create_ntlm_credentials(c.header.c_str(), "User", "Password", "Domain", m_pool.get());
        EXPECT_EQ(value != nullptr, c.accepted) << c.name;
        if (value != nullptr) {
            EXPECT_EQ(tarvo::test::ToHex(NtlmMessage(value).substr(124)), kExampleResponse)
                << c.name;
        }
    }
    // A null challenge header or a null pool is refused outright.
    EXPECT_EQ(create_ntlm_credentials(nullptr, "User", "Password", nullptr, m_pool.get()), nullptr);
    EXPECT_EQ(create_ntlm_credentials(kExampleChallenge, "User", "Password", nullptr, nullptr),
              nullptr);
}

// Field lengths are 16-bit: a name that cannot be described is refused rather
// than sent with a wrapped length.
TEST_F(HttpAuth, NtlmRefusesNamesTooLongForTheFields) {
    // 32767 bytes widen to 65534, the largest even length a 16-bit field holds; 32768 would need
    // 65536, which wraps to 0.
    const std::string longest(32767, 'u');
    const std::string tooLong(32768, 'u');
    const std::string m = NtlmMessage(
        create_ntlm_credentials(kExampleChallenge, longest.c_str(), "pw", "D", m_pool.get()));
    EXPECT_EQ(Le16(m, 36), 65534u);
    EXPECT_EQ(m.size(), 65534u + 2u + 128u);
    EXPECT_EQ(create_ntlm_credentials(kExampleChallenge, tooLong.c_str(), "pw", "D", m_pool.get()),
              nullptr);
    // The domain length is checked the same way as the user name.
    EXPECT_EQ(create_ntlm_credentials(kExampleChallenge, "u", "pw", tooLong.c_str(), m_pool.get()),
              nullptr);
}

TEST_F(HttpAuth, ExhaustedPoolGivesNull) {
    // With no room left in the pool, both builders return null instead of a partial value.
    ASSERT_TRUE(tarvo::test::ExhaustPool(m_pool.get()));
    EXPECT_EQ(create_basic_credentials("u", "p", m_pool.get()), nullptr);
    EXPECT_EQ(
        create_ntlm_credentials(kExampleChallenge, "User", "Password", "Domain", m_pool.get()),
        nullptr);
}

// Passwords and finished credentials stay out of the trace log, even at the
// finest level; the masked records show the log was really written.
TEST(HttpAuthLog, NeverLogsSecrets) {
    tarvo::test::LogSandbox log;
    // Level 5 is the finest level, so every trace record is written.
    ASSERT_TRUE(log.AttachAtLevel(5));
    PoolPtr pool(new DSUtilMemPool);
    const char* password = "Tr0ub4dor&3-secret";
    const char* basic = create_basic_credentials("alice", password, pool.get());
    const char* ntlm =
        create_ntlm_credentials(kExampleChallenge, "alice", password, "CORP", pool.get());
    ASSERT_NE(basic, nullptr);
    ASSERT_NE(ntlm, nullptr);
    // A refused challenge must keep the password out of the log too.
    EXPECT_EQ(create_ntlm_credentials("NTLM TlRM", "alice", password, nullptr, pool.get()),
              nullptr);

    const std::string text = log.Contents();
    // The user name being present, and the mask "xxxx" being present, show the records were
    // written and masked rather than left out.
    EXPECT_NE(text.find("alice"), std::string::npos) << text;
    EXPECT_NE(text.find("xxxx"), std::string::npos) << text;
    EXPECT_EQ(text.find(password), std::string::npos);
    // Adding 6 skips "Basic " and adding 5 skips "NTLM ", so the search looks only for the encoded
    // credential text.
    EXPECT_EQ(text.find(basic + 6), std::string::npos);  // the Base64 part
    EXPECT_EQ(text.find(ntlm + 5), std::string::npos);
}

}  // namespace

/*
 * Checks the TLS trust rules. HashMatches compares a configured hex MD5 or SHA-256 digest with a
 * certificate's DER bytes. A per-host, case-insensitive store keeps recorded hashes and
 * user-accepted certificates. Evaluate combines chain verification and the name check with those
 * overrides into a Verdict, plus a reason when it refuses. SystemTrust reports what the system
 * trust store alone says. The fixture builds a test PKI in a scratch folder and points the trust
 * store at its CA, and resetting before and after each test keeps stored records from leaking
 * between tests.
 */
#include "platform/trust.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "tests/fixtures/test_pki.h"
#include "tests/support/test_env.h"

namespace {

namespace trust = tarvo::trust;
using tarvo::test::HexDigest;
using tarvo::test::TlsCert;
using trust::Verdict;

// The cast to unsigned char before toupper avoids passing a negative char, which is undefined for
// toupper.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Members are built in declaration order: m_pki uses m_env.dir() and m_store uses m_pki.caPath(),
// so reordering the fields would read members that are not yet constructed.
class Trust : public ::testing::Test {
  protected:
    void SetUp() override {
        // If the PKI failed to build, every verdict below would be meaningless, so the test stops
        // here.
        ASSERT_TRUE(m_pki.ok());
        trust::ResetForTesting();
    }
    void TearDown() override { trust::ResetForTesting(); }

    tarvo::test::ScopedTestEnv m_env;
    tarvo::test::TlsTestPki m_pki{m_env.dir()};
    tarvo::test::ScopedTrustStore m_store{m_pki.caPath(), m_env.dir()};
};

TEST_F(Trust, HashMatchesMd5OrSha256OfTheDerInEitherCase) {
    const std::vector<unsigned char> der = m_pki.selfSigned().der;
    const std::string md5 = HexDigest("MD5", der);
    const std::string sha256 = HexDigest("SHA256", der);
    // MD5 and SHA-256 give 32 and 64 hex digits; the SHA-1 case (40 digits) shows that no other
    // length is accepted.
    ASSERT_EQ(md5.size(), 32u);
    ASSERT_EQ(sha256.size(), 64u);
    std::string mixed = sha256;
    // Only the even positions are uppercased, e.g. "ab12" becomes "Ab12", so both cases appear in
    // one hash.
    for (size_t i = 0; i < mixed.size(); i += 2) {
        mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
    }
    std::string notHex = md5;
    // Putting 'g' at index 5 keeps the length at 32 but breaks the hex form, so matching on length
    // alone would fail this case.
    notHex[5] = 'g';

    const struct {
        const char* name;
        std::string hash;
        bool matches;
    } cases[] = {
        {"md5 lower", md5, true},
        {"md5 upper", Upper(md5), true},
        {"sha256 lower", sha256, true},
        {"sha256 upper", Upper(sha256), true},
        {"sha256 mixed", mixed, true},
        {"md5 of another certificate", HexDigest("MD5", m_pki.leaf().der), false},
        {"sha1 (40 digits)", HexDigest("SHA1", der), false},
        {"md5 with a trailing blank", md5 + " ", false},
        {"md5 cut short", md5.substr(0, 31), false},
        {"32 characters, not all hex", notHex, false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trust::HashMatches(c.hash, der.data(), der.size()), c.matches);
    }
    // Null data with zero length never matches, even when the hash itself is well formed.
    EXPECT_FALSE(trust::HashMatches(md5, nullptr, 0));
}

TEST_F(Trust, StoreIsKeyedByHostWithoutRegardToCase) {
    const std::vector<unsigned char> der = m_pki.selfSigned().der;
    // Host keys ignore case, a second record replaces the first, and recording "" makes the host
    // read back as having no hash.
    trust::RecordCertificateHash("Gateway.Example", "abc");
    EXPECT_EQ(trust::CertificateHash("gateway.example"), "abc");
    trust::RecordCertificateHash("GATEWAY.EXAMPLE", "def");
    EXPECT_EQ(trust::CertificateHash("gateway.example"), "def");
    EXPECT_EQ(trust::CertificateHash("other.example"), "");
    trust::RecordCertificateHash("gateway.example", "");
    EXPECT_EQ(trust::CertificateHash("gateway.example"), "");

    EXPECT_FALSE(trust::IsAcceptedCertificate("gateway.example", der.data(), der.size()));
    trust::RecordAcceptedCertificate("Gateway.Example", der);
    EXPECT_TRUE(trust::IsAcceptedCertificate("gateway.EXAMPLE", der.data(), der.size()));
    EXPECT_FALSE(trust::IsAcceptedCertificate("other.example", der.data(), der.size()));
    // The accepted certificate is compared on its full bytes, so the same data cut short by one
    // byte does not match.
    EXPECT_FALSE(trust::IsAcceptedCertificate("gateway.example", der.data(), der.size() - 1));
    const std::vector<unsigned char> leaf = m_pki.leaf().der;
    EXPECT_FALSE(trust::IsAcceptedCertificate("gateway.example", leaf.data(), leaf.size()));
    EXPECT_FALSE(trust::IsAcceptedCertificate("gateway.example", nullptr, 0));

    // ResetForTesting also clears accepted certificates, not only recorded hashes.
    trust::ResetForTesting();
    EXPECT_FALSE(trust::IsAcceptedCertificate("gateway.example", der.data(), der.size()));
}

TEST_F(Trust, EvaluateAppliesTheWholeRule) {
    const TlsCert leaf = m_pki.leaf();
    const TlsCert self = m_pki.selfSigned();
    const TlsCert expired = m_pki.expired();
    const TlsCert via = m_pki.viaIntermediate();
    const TlsCert intermediate = m_pki.intermediate();

    struct Case {
        const char* name;
        TlsCert cert;
        bool sendIntermediate;
        std::string host;
        std::string configuredHash;
        std::string recordedFor;  // host the launch recorded the cert's MD5 for
        std::string acceptedFor;  // host the user accepted the cert for
        Verdict expected;
        const char* why;  // part of the reason given for a refusal
    };
    // Per the table, a verifying chain with a matching name is ChainTrusted. A matching configured
    // hash gives HashMatched even for expired, self-signed or wrong-host certificates, and a
    // configured hash that does not match refuses. Recorded hashes and user acceptances count only
    // for their own host, whatever its case.
    const Case cases[] = {
        {"trusted chain", leaf, false, "localhost", "", "", "", Verdict::ChainTrusted, ""},
        {"host name in another case", leaf, false, "LocalHost", "", "", "", Verdict::ChainTrusted,
         ""},
        {"IP address", leaf, false, "127.0.0.1", "", "", "", Verdict::ChainTrusted, ""},
        {"intermediate sent by the server", via, true, "localhost", "", "", "",
         Verdict::ChainTrusted, ""},
        {"intermediate missing", via, false, "localhost", "", "", "", Verdict::Refused,
         "local issuer"},
        {"wrong host name", leaf, false, "gateway.example", "", "", "", Verdict::Refused,
         "hostname mismatch"},
        {"wrong IP address", leaf, false, "127.0.0.2", "", "", "", Verdict::Refused,
         "IP address mismatch"},
        {"no host name", leaf, false, "", "", "", "", Verdict::Refused, "no host name"},
        {"expired", expired, false, "localhost", "", "", "", Verdict::Refused, "expired"},
        {"self-signed", self, false, "localhost", "", "", "", Verdict::Refused, "self-signed"},
        {"client-only purpose", m_pki.clientOnly(), false, "localhost", "", "", "",
         Verdict::Refused, "purpose"},
        {"self-signed, configured MD5", self, false, "localhost", HexDigest("MD5", self.der), "",
         "", Verdict::HashMatched, ""},
        {"expired, configured SHA-256 upper case", expired, false, "localhost",
         Upper(HexDigest("SHA256", expired.der)), "", "", Verdict::HashMatched, ""},
        {"wrong host, configured MD5", leaf, false, "gateway.example", HexDigest("MD5", leaf.der),
         "", "", Verdict::HashMatched, ""},
        {"self-signed, another cert's MD5", self, false, "localhost", HexDigest("MD5", leaf.der),
         "", "", Verdict::Refused, "does not match the certificate hash"},
        {"self-signed, hash recorded for the host", self, false, "localhost", "", "LOCALHOST", "",
         Verdict::HashMatched, ""},
        {"self-signed, hash recorded for another host", self, false, "localhost", "",
         "other.example", "", Verdict::Refused, "no certificate hash"},
        {"self-signed, accepted by the user", self, false, "localhost", "", "", "Localhost",
         Verdict::UserAccepted, ""},
        {"self-signed, accepted for another host", self, false, "localhost", "", "",
         "other.example", Verdict::Refused, "not accepted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case resets the store, so only that case's record or acceptance is in effect.
        trust::ResetForTesting();
        if (!c.recordedFor.empty()) {
            // The record holds the MD5 of the case's own certificate under recordedFor, which may
            // differ in case from host or name another host.
            trust::RecordCertificateHash(c.recordedFor, HexDigest("MD5", c.cert.der));
        }
        if (!c.acceptedFor.empty()) {
            trust::RecordAcceptedCertificate(c.acceptedFor, c.cert.der);
        }
        // The stack only borrows the certificates owned by TlsCert; sk_X509_free releases the
        // stack itself and not its elements, so the TlsCert values stay valid.
        STACK_OF(X509)* chain = sk_X509_new_null();
        ASSERT_NE(chain, nullptr);
        sk_X509_push(chain, c.cert.x509.get());
        if (c.sendIntermediate) {
            sk_X509_push(chain, intermediate.x509.get());
        }
        // The sentinel shows that Evaluate writes a reason only when it refuses; any other verdict
        // must leave "untouched" in place.
        std::string why = "untouched";
        EXPECT_EQ(trust::Evaluate(c.host, c.cert.x509.get(), chain, c.configuredHash, &why),
                  c.expected)
            << why;
        if (c.expected == Verdict::Refused) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        } else {
            EXPECT_EQ(why, "untouched");
        }
        sk_X509_free(chain);
    }
}

TEST_F(Trust, EvaluateRefusesWithoutALeaf) {
    std::string why;
    // A null leaf and a null chain are refused with a reason that mentions "no certificate".
    EXPECT_EQ(trust::Evaluate("localhost", nullptr, nullptr, "", &why), Verdict::Refused);
    EXPECT_NE(why.find("no certificate"), std::string::npos) << why;
}

// The anchors come from the system trust store as OpenSSL finds it, not from
// anything built in: with an empty store the same chain no longer verifies.
TEST_F(Trust, EvaluateUsesTheSystemTrustStore) {
    // An empty PEM file becomes the only anchor source; this inner ScopedTrustStore replaces the
    // fixture's store for the rest of the test.
    const std::string empty = m_env.dir() + "/empty.pem";
    tarvo::test::WriteFile(empty, "");
    tarvo::test::ScopedTrustStore store(empty, m_env.dir());
    std::string why;
    EXPECT_EQ(trust::Evaluate("localhost", m_pki.leaf().x509.get(), nullptr, "", &why),
              Verdict::Refused);
    EXPECT_NE(why.find("local issuer"), std::string::npos) << why;
}

}  // namespace

namespace {

// Concatenates PEM files into one anchor file and returns its path.
std::string AnchorFile(const std::string& dir, const std::string& name,
                       const std::vector<std::string>& pems) {
    // The files are appended in the given order, so the resulting anchor file holds every listed
    // certificate.
    std::string all;
    for (const std::string& pem : pems) {
        all += tarvo::test::ReadFile(pem);
    }
    const std::string path = dir + "/" + name;
    tarvo::test::WriteFile(path, all);
    return path;
}

// What the system trust store says, case by case: a chain to an anchor is
// "unspecified", a leaf that is itself in the store "proceed"; the host name
// and the dates count either way.
TEST_F(Trust, SystemTrustTellsAnchoredChainsFromLeavesTrustedOnTheirOwn) {
    using R = trust::SystemTrustResult;
    const std::string caOnly = m_pki.caPath();
    // caAndSelf trusts the CA and also the self-signed certificate directly; leafAlone trusts only
    // the CA-issued leaf, without the CA that issued it.
    const std::string caAndSelf =
        AnchorFile(m_env.dir(), "ca-and-self.pem", {m_pki.caPath(), m_pki.selfSigned().certPath});
    const std::string leafAlone =
        AnchorFile(m_env.dir(), "leaf-alone.pem", {m_pki.leaf().certPath});
    const std::string expiredAlone =
        AnchorFile(m_env.dir(), "expired-alone.pem", {m_pki.expired().certPath});
    // A single trailing dot is accepted as an absolute name but two are not; an IPv6 host is given
    // in brackets. A leaf trusted on its own still has to match the host name and be within its
    // dates.
    const struct {
        const char* name;
        std::string anchors;
        TlsCert cert;
        std::string host;
        R expect;
    } cases[] = {
        {"leaf", caOnly, m_pki.leaf(), "localhost", R::Unspecified},
        {"leaf, name in capitals", caOnly, m_pki.leaf(), "LOCALHOST", R::Unspecified},
        {"leaf, one trailing dot", caOnly, m_pki.leaf(), "localhost.", R::Unspecified},
        {"leaf, two trailing dots", caOnly, m_pki.leaf(), "localhost..", R::Untrusted},
        {"leaf by IPv4", caOnly, m_pki.leaf(), "127.0.0.1", R::Unspecified},
        {"leaf by IPv6", caOnly, m_pki.leaf(), "[::1]", R::Unspecified},
        {"leaf, other name", caOnly, m_pki.leaf(), "gw.example", R::Untrusted},
        {"via intermediate", caOnly, m_pki.viaIntermediate(), "localhost", R::Unspecified},
        {"wrong host", caOnly, m_pki.wrongHost(), "localhost", R::Untrusted},
        {"expired", caOnly, m_pki.expired(), "localhost", R::Untrusted},
        {"client only", caOnly, m_pki.clientOnly(), "localhost", R::Untrusted},
        {"self-signed", caOnly, m_pki.selfSigned(), "localhost", R::Untrusted},
        {"self-signed in the store", caAndSelf, m_pki.selfSigned(), "localhost", R::Proceed},
        {"self-signed in the store, other name", caAndSelf, m_pki.selfSigned(), "gw.example",
         R::Untrusted},
        {"CA-issued leaf alone in the store", leafAlone, m_pki.leaf(), "127.0.0.1", R::Proceed},
        {"its sibling, CA not in the store", leafAlone, m_pki.wrongHost(), "wrong.invalid",
         R::Untrusted},
        {"expired leaf alone in the store", expiredAlone, m_pki.expired(), "localhost",
         R::Untrusted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store is replaced for each case; the intermediate is sent only for the certificate
        // issued through it, identified by its certPath.
        tarvo::test::ScopedTrustStore store(c.anchors, m_env.dir());
        std::vector<std::vector<unsigned char>> sent;
        if (c.cert.certPath == m_pki.viaIntermediate().certPath) {
            sent.push_back(m_pki.intermediate().der);
        }
        std::string why;
        EXPECT_EQ(trust::SystemTrust(c.host, c.cert.der, sent, &why), c.expect);
        // The reason is filled in exactly when the result is Untrusted.
        EXPECT_EQ(why.empty(), c.expect != R::Untrusted) << why;
        // The channel's rule agrees with the system's verdict (without the
        // intermediate, a chain through it cannot verify).
        EXPECT_EQ(trust::Evaluate(c.host, c.cert.x509.get(), nullptr, "", nullptr) ==
                      Verdict::ChainTrusted,
                  c.expect != R::Untrusted && c.cert.certPath != m_pki.viaIntermediate().certPath);
    }
    std::string why;
    // Three bytes that are not valid DER give Untrusted together with a reason.
    EXPECT_EQ(trust::SystemTrust("localhost", std::vector<unsigned char>{1, 2, 3}, {}, &why),
              R::Untrusted);
    EXPECT_FALSE(why.empty());
}

}  // namespace

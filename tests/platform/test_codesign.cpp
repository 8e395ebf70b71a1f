// Appended CMS signatures on files and signed manifests on directory bundles,
// made with a real test PKI and checked against the deployment's anchors.
#include "platform/codesign.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/deployment.h"
#include "tests/fixtures/test_pki.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using tarvo::codesign::kTrailerMagic;
using tarvo::codesign::Validate;
using tarvo::codesign::Verify;
using tarvo::test::ReadFile;
using tarvo::test::SharedTestPki;
using tarvo::test::TestPki;
using tarvo::test::TestSigner;
using tarvo::test::WriteFile;

// Builds the one requirement form ParseRequirement accepts: the leaf certificate's subject common
// name in quotes, joined to a trusted anchor.
std::string Requirement(const std::string& name) {
    return "certificate leaf [subject.CN] = \"" + name + "\" and anchor trusted";
}

// Runs the program directly, with no shell, and returns its exit code, or -1 when it did not exit
// normally, for example when killed by a signal.
int RunProgram(const std::string& path) {
    const pid_t pid = fork();
    if (pid == 0) {
        // execl returns only on failure; _exit then ends the child at once without running the
        // parent's copied exit handlers or flushing its copied stdio buffers, and 127 makes the
        // failure show up as a nonzero code.
        execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a shell command line; its exit status, and its output in *out.
int Capture(const std::string& cmd, std::string* out = nullptr) {
    // Redirects stderr into the pipe so error messages reach *out alongside normal output; a popen
    // failure gives -1.
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    std::string text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        text.append(buf, n);
    }
    // pclose returns a wait status, decoded the same way as waitpid's so the caller sees the
    // command's own exit code.
    const int status = pclose(p);
    if (out != nullptr) {
        *out = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the four bytes just before the trailing magic as a big-endian length, for example 00 00 05
// DC gives 1500; assumes bytes is at least the magic plus four bytes long.
size_t TrailerSignatureLength(const std::string& bytes) {
    const auto* len = reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size() -
                      kTrailerMagic.size() - 4;
    return (size_t{len[0]} << 24) | (size_t{len[1]} << 16) | (size_t{len[2]} << 8) | size_t{len[3]};
}

// The signed bytes of a signed file: everything before the signature.
std::string SignedContent(const std::string& bytes) {
    // The trailer is signature, length field and magic; a 1500-byte signature strips 1504 bytes
    // plus the magic size, and a length larger than the file gives an empty string instead of an
    // out-of-range substr.
    const size_t tail = TrailerSignatureLength(bytes) + 4 + kTrailerMagic.size();
    return tail <= bytes.size() ? bytes.substr(0, bytes.size() - tail) : std::string();
}

class CodesignTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A failed fatal assertion in SetUp stops the test before its body, so no case runs
        // against a broken PKI or without the written deployment.
        ASSERT_TRUE(pki.ok()) << pki.error();
        ASSERT_TRUE(pki.WriteDeployment());
    }

    std::string Path(const std::string& name) const { return env.dir() + "/" + name; }

    // A copy of a real program, so signing can be shown not to stop it running.
    std::string Program(const std::string& name) const {
        const std::string path = Path(name);
        // /bin/true exits with status 0, which the running check later expects; overwriting lets a
        // test reuse a name.
        fs::copy_file("/bin/true", path, fs::copy_options::overwrite_existing);
        return path;
    }

    // Four regular files in nested folders, one of them empty, so the manifest must handle depth
    // and zero-length content; the manifest test counts exactly these four.
    std::string Bundle(const std::string& name) const {
        const std::string b = Path(name);
        fs::create_directories(b + "/Contents/MacOS");
        fs::create_directories(b + "/Contents/Resources/en.lproj");
        WriteFile(b + "/Contents/Info.plist", "<plist><dict></dict></plist>\n");
        WriteFile(b + "/Contents/MacOS/tool", "#!/bin/sh\nexit 0\n");
        WriteFile(b + "/Contents/Resources/en.lproj/strings.txt", "hello\n");
        WriteFile(b + "/Contents/Resources/empty", "");
        return b;
    }

    tarvo::test::ScopedTestEnv env;
    // The PKI is shared across tests and only referenced here, while each test gets its own
    // ScopedTestEnv directory.
    const TestPki& pki = SharedTestPki();
    const std::string devIdReq = Requirement(SharedTestPki().developerId().commonName);
};

TEST_F(CodesignTest, SignedProgramVerifiesKeepsItsBytesAndStillRuns) {
    const std::string path = Program("prog");
    const std::string original = ReadFile(path);
    // Sign appends the signature in place, so the original bytes are read first to compare the
    // prefix afterwards.
    ASSERT_TRUE(TestPki::Sign(path, pki.developerId()));

    EXPECT_EQ(Validate(path, devIdReq), 0);
    const auto v = Verify(path, pki.anchors());
    EXPECT_TRUE(v.valid) << v.reason;
    EXPECT_EQ(v.signerCommonName, pki.developerId().commonName);

    // Layout: original bytes, DER signature, 4-byte big-endian length, magic.
    const std::string signedBytes = ReadFile(path);
    // The signed file must be longer than the original plus length field and magic, leaving room
    // for a non-empty signature.
    ASSERT_GT(signedBytes.size(), original.size() + 4 + kTrailerMagic.size());
    EXPECT_EQ(signedBytes.compare(0, original.size(), original), 0);
    EXPECT_EQ(signedBytes.substr(signedBytes.size() - kTrailerMagic.size()), kTrailerMagic);
    const size_t sigLen = TrailerSignatureLength(signedBytes);
    // Every byte is accounted for: original, signature, four length bytes and the magic, with
    // nothing between or after them.
    EXPECT_EQ(original.size() + sigLen + 4 + kTrailerMagic.size(), signedBytes.size());
    EXPECT_EQ(static_cast<unsigned char>(signedBytes[original.size()]), 0x30);  // DER SEQUENCE

    // The mode is set explicitly so the run does not depend on the permissions the signed file was
    // left with; status 0 shows the appended bytes did not stop the program from running.
    chmod(path.c_str(), 0755);
    EXPECT_EQ(RunProgram(path), 0);
}

TEST_F(CodesignTest, IntermediateCarriedInTheSignatureCompletesTheChain) {
    const std::string path = Path("via-intermediate");
    WriteFile(path, "payload");
    ASSERT_TRUE(TestPki::Sign(path, pki.viaIntermediate()));
    EXPECT_EQ(Validate(path, devIdReq), 0);

    // The same signer without its intermediate carried in the signature: the anchors alone cannot
    // link the leaf to a root, so the chain is reported as not trusted.
    TestSigner withoutChain = pki.viaIntermediate();
    withoutChain.files.chainPaths.clear();
    // The file is rewritten first so the second signature covers the plain payload.
    WriteFile(path, "payload");
    ASSERT_TRUE(TestPki::Sign(path, withoutChain));
    EXPECT_EQ(Validate(path, devIdReq), -3);
    EXPECT_NE(Verify(path, pki.anchors()).reason.find("not trusted"), std::string::npos);
}

TEST_F(CodesignTest, ResigningReplacesTheSignature) {
    const std::string path = Path("resigned");
    WriteFile(path, "content of the file");
    ASSERT_TRUE(TestPki::Sign(path, pki.legacy()));
    EXPECT_EQ(Validate(path, Requirement(pki.legacy().commonName)), 0);
    ASSERT_TRUE(TestPki::Sign(path, pki.developerId()));
    EXPECT_EQ(Validate(path, devIdReq), 0);
    // After re-signing, the earlier signer's requirement no longer passes, showing the old
    // signature was replaced rather than kept alongside.
    EXPECT_EQ(Validate(path, Requirement(pki.legacy().commonName)), -3);
    const std::string bytes = ReadFile(path);
    // find returns the first occurrence, so finding the magic only at the very end proves there is
    // a single trailer; 19 is the length of the original text.
    EXPECT_EQ(bytes.find(kTrailerMagic), bytes.size() - kTrailerMagic.size());  // only one trailer
    EXPECT_EQ(bytes.compare(0, 19, "content of the file"), 0);
}

// Every way a file can fail, each with the reason the verifier must give, so a
// case cannot pass for an unrelated reason (a broken fixture, say).
TEST_F(CodesignTest, DamagedWronglySignedAndUnsignedFilesFail) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        const char* reason;
    };
    // Writes a 5004-byte payload and signs it with the given identity; used for identities that
    // sign without error but must not verify.
    const auto signedBy = [](const TestSigner& s) {
        return [&s](const std::string& path) {
            WriteFile(path, std::string(5000, 'x') + "tail");
            ASSERT_TRUE(TestPki::Sign(path, s));
        };
    };
    // Signs a good file with the developer identity, then applies one edit to the whole signed
    // file, so each case differs from a valid file only by that edit.
    const auto damaged = [&](std::function<void(std::string&)> edit) {
        return [this, edit](const std::string& path) {
            WriteFile(path, std::string(5000, 'x') + "tail");
            ASSERT_TRUE(TestPki::Sign(path, pki.developerId()));
            std::string bytes = ReadFile(path);
            edit(bytes);
            WriteFile(path, bytes);
        };
    };
    // Bytes after the signature: four length bytes plus the magic; the offsets below count back
    // from the end by this amount to reach the length field.
    const size_t trailer = 4 + kTrailerMagic.size();
    // Reasons are matched as substrings, so the empty reason for the changed signature byte
    // accepts any failure; lowering the last length byte by one moves the signature's start one
    // byte later, past the DER SEQUENCE tag, hence the DER reason.
    const std::vector<Case> cases = {
        {"unsigned", [](const std::string& p) { WriteFile(p, "just bytes"); },
         "no appended signature"},
        {"empty", [](const std::string& p) { WriteFile(p, ""); }, "no appended signature"},
        {"content changed", damaged([](std::string& b) { b[100] = 'y'; }),
         "does not match the content"},
        {"content truncated", damaged([](std::string& b) { b.erase(0, 1); }),
         "does not match the content"},
        {"signature byte changed",
         damaged([&](std::string& b) { b[b.size() - trailer - 20] ^= 0x5a; }), ""},
        {"trailer cut short", damaged([](std::string& b) { b.pop_back(); }),
         "no appended signature"},
        {"bytes after the trailer", damaged([](std::string& b) { b += "x"; }),
         "no appended signature"},
        {"length beyond the file", damaged([&](std::string& b) {
             // Setting the top two length bytes to 00 7f makes the length at least 0x7f0000, that
             // is 8323072, far beyond a file of about 5000 bytes.
             b[b.size() - trailer] = 0x00, b[b.size() - trailer + 1] = 0x7f;
         }),
         "out of range"},
        {"zero length", damaged([&](std::string& b) {
             // A zero-length signature is refused as out of range rather than parsed.
             for (size_t i = 0; i < 4; ++i) {
                 b[b.size() - trailer + i] = 0;
             }
         }),
         "out of range"},
        {"length one short", damaged([&](std::string& b) { b[b.size() - trailer + 3] -= 1; }),
         "not a DER CMS"},
        {"other chain, same name", signedBy(pki.untrusted()), "not trusted"},
        {"e-mail-only signer", signedBy(pki.mailOnly()), "extended key usage"},
        {"signer without digital signature", signedBy(pki.noDigitalSignature()), "key usage"},
        {"without a signing time",
         [this](const std::string& p) {
             // A signature that is otherwise good but lacks the signing-time attribute must be
             // refused, since the chain is judged at that time.
             WriteFile(p, "payload");
             ASSERT_TRUE(pki.SignWithoutSigningTime(p, pki.developerId()));
         },
         "no signing time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("case");
        c.make(path);
        // Every failure must also give -3 from Validate and leave the signer name empty, so a
        // rejected file never reports who signed it.
        EXPECT_EQ(Validate(path, devIdReq), -3);
        const auto v = Verify(path, pki.anchors());
        EXPECT_FALSE(v.valid);
        EXPECT_TRUE(v.signerCommonName.empty());
        EXPECT_NE(v.reason.find(c.reason), std::string::npos) << v.reason;
    }
}

// The chain is judged at the signature's signing time: a file signed while its
// certificate was valid stays valid after it expires, and a signing time in the
// future or outside the signer's validity is refused.
TEST_F(CodesignTest, ChainIsJudgedAtTheSigningTime) {
    // Certificates are dated relative to now with 365-day years: the anchor spans ten years either
    // side, expired ran from three years ago to one year ago, current from yesterday to a year
    // ahead, and notYetValid starts in a year.
    const time_t now = time(nullptr);
    const time_t day = 24 * 60 * 60;
    const time_t year = 365 * day;
    const std::string name = pki.developerId().commonName;
    TestSigner anchor, expired, current, notYetValid;
    ASSERT_TRUE(pki.MakeDated("dated-anchor", "Tarvo Test Dated Anchor", nullptr, now - 10 * year,
                              now + 10 * year, &anchor));
    ASSERT_TRUE(
        pki.MakeDated("dated-expired", name, &anchor, now - 3 * year, now - year, &expired));
    ASSERT_TRUE(pki.MakeDated("dated-current", name, &anchor, now - day, now + year, &current));
    ASSERT_TRUE(
        pki.MakeDated("dated-future", name, &anchor, now + year, now + 2 * year, &notYetValid));
    struct Case {
        const char* name;
        const TestSigner* signer;
        time_t signingTime;
        const char* reason;  // null: valid
    };
    // For instance, expired signed two years ago lies inside its window and passes, while
    // notYetValid signed a year and a day from now is inside its own window yet still fails for
    // lying in the future.
    const std::vector<Case> cases = {
        {"expired signer, signed while valid", &expired, now - 2 * year, nullptr},
        {"current signer, signed now", &current, now, nullptr},
        {"expired signer, signed now", &expired, now, "outside the signer's validity"},
        {"expired signer, signed before it was valid", &expired, now - 4 * year,
         "outside the signer's validity"},
        {"current signer, signed in an hour", &current, now + 3600, "in the future"},
        {"signer not yet valid, signed now", &notYetValid, now, "outside the signer's validity"},
        {"signer not yet valid, signed within its validity", &notYetValid, now + year + day,
         "in the future"},
    };
    // Validate takes its anchors from the deployment settings, so the dated anchor is written
    // there to make Validate agree with Verify, which is given the anchor directly.
    WriteFile(tarvo::deployment::SettingsPath(),
              "[CodeSigning]\nAnchors=" + anchor.files.certificatePath + "\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("dated");
        WriteFile(path, "installer bytes");
        // SignAt stamps the chosen signing time, which Verify must report back unchanged whether
        // or not it accepts the file.
        ASSERT_TRUE(TestPki::SignAt(path, *c.signer, c.signingTime));
        const auto v = Verify(path, anchor.files.certificatePath);
        EXPECT_EQ(v.signingTime, c.signingTime);
        if (c.reason == nullptr) {
            EXPECT_TRUE(v.valid) << v.reason;
            EXPECT_EQ(Validate(path, devIdReq), 0);
        } else {
            EXPECT_FALSE(v.valid);
            EXPECT_NE(v.reason.find(c.reason), std::string::npos) << v.reason;
            EXPECT_EQ(Validate(path, devIdReq), -3);
        }
    }
}

TEST_F(CodesignTest, SignerNameMustMatchExactly) {
    const std::string path = Path("named");
    WriteFile(path, "payload");
    ASSERT_TRUE(TestPki::Sign(path, pki.legacy()));
    const std::string cn = pki.legacy().commonName;
    EXPECT_EQ(Validate(path, Requirement(cn)), 0);
    // A trailing space, a dropped first character and another fixed string all fail: the name
    // comparison is exact and covers the whole name.
    for (const std::string& other : {pki.developerId().commonName, cn + " ", cn.substr(1),
                                     std::string("tarvo test legacy org")}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(Validate(path, Requirement(other)), -3);
    }
}

TEST_F(CodesignTest, WithoutUsableAnchorsNothingIsValid) {
    const std::string path = Path("signed");
    WriteFile(path, "payload");
    ASSERT_TRUE(TestPki::Sign(path, pki.developerId()));
    ASSERT_EQ(Validate(path, devIdReq), 0);

    const std::string settings = tarvo::deployment::SettingsPath();
    // Each settings file below leaves no usable anchor: no Anchors key, a path to a missing file,
    // a file that is not a certificate, and the other test CA.
    WriteFile(settings, "[CodeSigning]\nDeveloperIDSigner1=x\n");
    EXPECT_EQ(Validate(path, devIdReq), -3);
    WriteFile(settings, "[CodeSigning]\nAnchors=" + Path("missing.pem") + "\n");
    EXPECT_EQ(Validate(path, devIdReq), -3);
    WriteFile(Path("garbage.pem"), "not a certificate\n");
    WriteFile(settings, "[CodeSigning]\nAnchors=" + Path("garbage.pem") + "\n");
    EXPECT_EQ(Validate(path, devIdReq), -3);
    // The other CA as the only anchor: the real signer is no longer trusted.
    WriteFile(settings, "[CodeSigning]\nAnchors=" +
                            fs::path(pki.anchors()).replace_filename("otherca.pem").string() +
                            "\n");
    EXPECT_EQ(Validate(path, devIdReq), -3);
    // With no settings file at all, nothing validates either.
    fs::remove(settings);
    EXPECT_EQ(Validate(path, devIdReq), -3);
}

TEST_F(CodesignTest, RequirementParserAcceptsOnlyTheOneForm) {
    // Reused across cases and overwritten by each successful parse.
    std::string name;
    struct Accepted {
        const char* text;
        const char* name;
    };
    // Whitespace, tabs and newlines included, may sit between tokens or be absent around the
    // brackets and the equals sign; inside the quotes a backslash escapes a quote or a backslash.
    for (const Accepted& a : std::vector<Accepted>{
             {"certificate leaf [subject.CN] = \"A B (C)\" and anchor trusted", "A B (C)"},
             {"  certificate\tleaf[subject.CN]=\"x\"\nand anchor trusted  ", "x"},
             {"certificate leaf [subject.CN] = \"say \\\"hi\\\" \\\\ bye\" and anchor trusted",
              "say \"hi\" \\ bye"},
         }) {
        SCOPED_TRACE(a.text);
        ASSERT_TRUE(tarvo::codesign::ParseRequirement(a.text, &name));
        EXPECT_EQ(name, a.name);
    }

    const std::string path = Path("signed");
    WriteFile(path, "payload");
    ASSERT_TRUE(TestPki::Sign(path, pki.developerId()));
    // The file's signature does verify, so each rejected requirement below fails because of its
    // text alone.
    const std::string n = "\"" + pki.developerId().commonName + "\"";
    // Rejected: missing or repeated clauses, other operators, fields, certificates or anchors,
    // reversed clauses, an empty or unterminated name, an unknown escape, an unquoted name, wrong
    // case, trailing characters, and a NUL followed by x, which a parser stopping at the first NUL
    // would wrongly accept.
    for (const std::string& text : std::vector<std::string>{
             "",
             "anchor trusted",
             "certificate leaf [subject.CN] = " + n,
             "certificate leaf [subject.CN] = " + n + " and anchor trusted and anchor trusted",
             "certificate leaf [subject.CN] = " + n + " or anchor trusted",
             "certificate leaf [subject.O] = " + n + " and anchor trusted",
             "certificate root [subject.CN] = " + n + " and anchor trusted",
             "certificate leaf [subject.CN] = " + n + " and anchor apple",
             "anchor trusted and certificate leaf [subject.CN] = " + n,
             "certificate leaf [subject.CN] = \"\" and anchor trusted",
             "certificate leaf [subject.CN] = \"unterminated and anchor trusted",
             "certificate leaf [subject.CN] = \"bad \\n escape\" and anchor trusted",
             "certificate leaf [subject.CN] = Developer and anchor trusted",
             "certificate leaf [subject.CN] ~ " + n + " and anchor trusted",
             "certificate leaf [subject.CN = " + n + " and anchor trusted",
             "Certificate leaf [subject.CN] = " + n + " and anchor trusted",
             "certificate leaf [subject.CN] = " + n + " and anchor trusted;",
             "certificate leaf [subject.CN] = " + n + " and anchor trusted" + std::string("\0x", 2),
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(tarvo::codesign::ParseRequirement(text, &name));
        // Validate refuses every text the parser refuses, even though the signature itself is
        // good.
        EXPECT_EQ(Validate(path, text), -3);
    }
}

TEST_F(CodesignTest, SignedBundleVerifiesAndAnyFileChangeBreaksIt) {
    struct Case {
        const char* name;
        std::function<void(const std::string& bundle)> edit;
        const char* reason;
    };
    // The manifest covers the bundle's files by path and content, so adding, removing, renaming or
    // emptying any file, even inside _CodeSignature, breaks it, and a symbolic link anywhere is
    // refused outright.
    const std::vector<Case> cases = {
        {"untouched", [](const std::string&) {}, nullptr},
        {"changed file",
         [](const std::string& b) { WriteFile(b + "/Contents/MacOS/tool", "#!/bin/sh\nexit 1\n"); },
         "do not match"},
        {"emptied file", [](const std::string& b) { WriteFile(b + "/Contents/Info.plist", ""); },
         "do not match"},
        {"added file", [](const std::string& b) { WriteFile(b + "/Contents/MacOS/extra", "new"); },
         "do not match"},
        {"added file in the signature folder",
         [](const std::string& b) { WriteFile(b + "/Contents/_CodeSignature/other", "x"); },
         "do not match"},
        {"removed file", [](const std::string& b) { fs::remove(b + "/Contents/Resources/empty"); },
         "do not match"},
        {"renamed file",
         [](const std::string& b) {
             fs::rename(b + "/Contents/Resources/en.lproj/strings.txt",
                        b + "/Contents/Resources/en.lproj/strings2.txt");
         },
         "do not match"},
        {"added symbolic link",
         [](const std::string& b) { fs::create_symlink("/bin/sh", b + "/Contents/MacOS/sh"); },
         "other than files"},
        {"file swapped for a symbolic link",
         [](const std::string& b) {
             fs::remove(b + "/Contents/Info.plist");
             fs::create_symlink("Resources/empty", b + "/Contents/Info.plist");
         },
         "other than files"},
        {"manifest removed",
         [](const std::string& b) { fs::remove(b + "/Contents/_CodeSignature/manifest"); },
         "cannot open"},
        {"manifest edited",
         [](const std::string& b) {
             std::string m = ReadFile(b + "/Contents/_CodeSignature/manifest");
             // Flipping the first character between 0 and 1 changes a byte covered by the
             // manifest's own signature.
             m[0] = m[0] == '0' ? '1' : '0';
             WriteFile(b + "/Contents/_CodeSignature/manifest", m);
         },
         "does not match the content"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh bundle under the same name, removed again at the end of
        // the iteration.
        const std::string b = Bundle("Case.app");
        ASSERT_TRUE(TestPki::Sign(b, pki.developerId()));
        c.edit(b);
        const auto v = Verify(b, pki.anchors());
        if (c.reason == nullptr) {
            EXPECT_TRUE(v.valid) << v.reason;
            EXPECT_EQ(Validate(b, devIdReq), 0);
            // A trailing slash on the bundle path must verify the same way.
            EXPECT_EQ(Validate(b + "/", devIdReq), 0);
        } else {
            EXPECT_FALSE(v.valid);
            EXPECT_NE(v.reason.find(c.reason), std::string::npos) << v.reason;
            EXPECT_EQ(Validate(b, devIdReq), -3);
        }
        tarvo::test::RemoveTree(b);
    }
}

TEST_F(CodesignTest, BundleManifestListsEveryFileSortedWithItsDigest) {
    const std::string b = Bundle("List.app");
    ASSERT_TRUE(TestPki::Sign(b, pki.legacy()));
    // The manifest reads like sha256sum output over the sorted relative paths.
    std::string expected;
    // find lists regular files as paths relative to the bundle, LC_ALL=C sort orders them
    // bytewise, and sha256sum prints a digest and path per line; the manifest itself is left out.
    ASSERT_EQ(Capture("cd '" + b +
                          "' && find . -type f ! -path ./Contents/_CodeSignature/manifest "
                          "-printf '%P\\n' | LC_ALL=C sort | xargs sha256sum",
                      &expected),
              0);
    // Four lines, one per file Bundle creates, which also shows nothing else sits under
    // _CodeSignature besides the manifest.
    EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 4);
    // The manifest file is that listing followed by an appended signature trailer, the same layout
    // as a signed single file.
    EXPECT_EQ(SignedContent(ReadFile(b + "/Contents/_CodeSignature/manifest")), expected);

    // A bundle that holds a symbolic link cannot be signed.
    fs::create_symlink("tool", b + "/Contents/MacOS/link");
    std::string error;
    EXPECT_FALSE(tarvo::codesign::SignBundle(b, pki.legacy().files, &error));
    EXPECT_NE(error.find("other than files"), std::string::npos) << error;
}

TEST_F(CodesignTest, SigningRefusesUnusableIdentities) {
    const std::string path = Path("f");
    WriteFile(path, "payload");
    std::string error;
    // Three broken identities: a key that does not belong to the certificate, a key file that does
    // not exist, and a chain entry that is the plain payload rather than a certificate.
    tarvo::codesign::Signer mismatched = pki.developerId().files;
    mismatched.keyPath = pki.legacy().files.keyPath;
    tarvo::codesign::Signer missingKey = pki.developerId().files;
    missingKey.keyPath = Path("nokey.pem");
    tarvo::codesign::Signer badChain = pki.developerId().files;
    badChain.chainPaths = {path};
    for (const auto& s : {mismatched, missingKey, badChain}) {
        EXPECT_FALSE(tarvo::codesign::SignFile(path, s, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(ReadFile(path), "payload");  // left untouched
    }
    // Signing a file that does not exist fails, and SignBundle refuses a path that is a regular
    // file rather than a folder.
    EXPECT_FALSE(tarvo::codesign::SignFile(Path("absent"), pki.developerId().files, &error));
    EXPECT_FALSE(tarvo::codesign::SignBundle(path, pki.developerId().files, &error));
}

// The signing tool, as packaging and the demo use it.
class SignToolTest : public CodesignTest {
  protected:
    // Wraps each argument in single quotes so paths and requirement text, which hold spaces,
    // quotes and brackets, reach the tool as one argument each through the shell Capture uses.
    int Run(const std::vector<std::string>& args, std::string* out = nullptr) {
        std::string cmd = TARVO_SIGN_PATH;
        for (const std::string& a : args) {
            cmd += " '" + a + "'";
        }
        return Capture(cmd, out);
    }
};

TEST_F(SignToolTest, SignsAndVerifiesFilesAndBundles) {
    // Recorded before signing so the reported signing time can be bounded from both sides.
    const time_t started = time(nullptr);
    const auto& s = pki.viaIntermediate().files;
    const std::string file = Path("tool-file");
    WriteFile(file, "payload");
    // The same options sign both a plain file and a bundle folder.
    EXPECT_EQ(
        Run({"--key", s.keyPath, "--cert", s.certificatePath, "--chain", s.chainPaths[0], file}),
        0);
    const std::string bundle = Bundle("Tool.app");
    EXPECT_EQ(
        Run({"--key", s.keyPath, "--cert", s.certificatePath, "--chain", s.chainPaths[0], bundle}),
        0);
    for (const std::string& p : {file, bundle}) {
        // Every signature states when it was made.
        const time_t signingTime = Verify(p, pki.anchors()).signingTime;
        EXPECT_LE(signingTime, time(nullptr));
        EXPECT_GE(signingTime, started);
        std::string out;
        EXPECT_EQ(Run({"--verify", p}, &out), 0) << out;  // anchors from the deployment settings
        // The output is one line naming the signer, the leaf's common name, which matches the
        // developer identity's even though this signer goes through the intermediate.
        EXPECT_EQ(out, "signer: " + pki.developerId().commonName + "\n");
        EXPECT_EQ(Run({"--verify", "--anchors", pki.anchors(), p}), 0);
        EXPECT_EQ(Run({"--verify", "--requirement", devIdReq, p}), 0);
        // Exit status 1 marks a verification failure, distinct from the usage errors that give 2.
        EXPECT_EQ(Run({"--verify", "--requirement", Requirement("Someone Else"), p}, &out), 1);
        EXPECT_NE(out.find("does not satisfy"), std::string::npos) << out;
        EXPECT_EQ(Validate(p, devIdReq), 0);
    }
    // Changing one file after signing makes the tool report the manifest mismatch and exit with 1.
    WriteFile(bundle + "/Contents/MacOS/tool", "changed");
    std::string out;
    EXPECT_EQ(Run({"--verify", bundle}, &out), 1);
    EXPECT_NE(out.find("do not match"), std::string::npos) << out;
}

TEST_F(SignToolTest, UsageErrorsAndHelp) {
    std::string out;
    EXPECT_EQ(Run({"--help"}, &out), 0);
    EXPECT_NE(out.find("--verify"), std::string::npos);
    // Status 2 covers usage errors: no arguments, --key without --cert, an unknown option, a
    // signing option together with --verify, and more than one path to verify.
    EXPECT_EQ(Run({}), 2);
    EXPECT_EQ(Run({"--key", pki.developerId().files.keyPath, Path("x")}), 2);  // no --cert
    EXPECT_EQ(Run({"--bogus", Path("x")}), 2);
    EXPECT_EQ(Run({"--verify", "--key", "k", Path("x")}), 2);
    EXPECT_EQ(Run({"--verify", Path("a"), Path("b")}), 2);
    WriteFile(Path("plain"), "unsigned");
    EXPECT_EQ(Run({"--verify", Path("plain")}, &out), 1);
    EXPECT_NE(out.find("no appended signature"), std::string::npos) << out;
}

}  // namespace

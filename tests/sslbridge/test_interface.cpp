// The library's interface: exactly the exported symbols, an installed header
// and library that build a consumer on their own, the version and error texts.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sslbridge.h"
#include "tests/sslbridge/sslbridge_test_util.h"
#include "tests/support/test_env.h"

namespace {

using tarvo::test::Lines;
using tarvo::test::RunProcess;

TEST(Interface, TheLibraryExportsExactlyItsInterface) {
    // Names are in demangled form, because nm runs with --demangle. C++ members carry their full
    // parameter lists, and the errStr entry keeps the abi tag exactly as nm prints it, so a change
    // to any signature changes the name compared here.
    const std::set<std::string> expected = {
        // Custom file logger.
        "DSGetCurrentThreadId",
        "dsFormLogStmt",
        "dsLog2File",
        "dsPrintLogs",
        // Providers and library contexts.
        "createGlobalObject",
        "dsGetLibCtx",
        "dsOSSLCleanup",
        "dsOSSLSetup",
        "dsOSSL_PROVIDER_load",
        "dsOSSL_PROVIDER_self_test",
        "dsOSSL_PROVIDER_unload",
        // FIPS mode and the external module.
        "dsFipsClose",
        "dsFipsGetState",
        "dsFipsMode",
        "dsFipsModeError",
        "dsFipsModeOff",
        "dsFipsModeOn",
        "dsFipsModeOnEx",
        "dsFipsSetPath",
        "dsFipsUseOpenSSLFIPS",
        "dsFipsUsingOpenSSLFIPS",
        "wfFipsAesInitWithDecryptKey",
        "wfFipsAesInitWithEncryptKey",
        "wfFipsAesKeyWrapDecrypt",
        "wfFipsAesKeyWrapEncrypt",
        "wfFipsAesTerm",
        // Globals.
        "gDsOSSLLibctx",
        "g_FIPSContext",
        "g_PRNGContext",
        "g_bWfFipsMode",
        "g_baseProv",
        "g_defaultProv",
        "g_fipsProv",
        "g_pEngine",
        "g_pWfFipsVTable",
        // Indexes, signing hook, version and errors.
        "sslbridge_get_ecdsa_idx",
        "sslbridge_get_rsa_idx",
        "sslbridge_get_ssl_ctx_idx",
        "qnt_ZEFT_key_sign",
        "dsGet_OpenSSL_Version",
        "sslBridge::errStr[abi:cxx11](unsigned long)",
        // Key wrap and ciphers.
        "dsoAESWrap::dsoAESWrap()",
        "dsoAESWrap::~dsoAESWrap()",
        "dsoAESWrap::SetEncryptKey(unsigned char const*, unsigned int)",
        "dsoAESWrap::SetDecryptKey(unsigned char const*, unsigned int)",
        "dsoAESWrap::Encrypt(unsigned char*, unsigned char const*, unsigned int, unsigned char "
        "const*)",
        "dsoAESWrap::Decrypt(unsigned char*, unsigned int, unsigned char const*, unsigned char "
        "const*)",
        "dsoAESWrap::Validate()",
        "dsoAESCipher<128>::Encrypt(unsigned char*, unsigned char const*, unsigned char const*, "
        "unsigned char const*, unsigned long)",
        "dsoAESCipher<128>::Decrypt(unsigned char*, unsigned char const*, unsigned char const*, "
        "unsigned char const*, unsigned long)",
        "dsoAESCipher<192>::Encrypt(unsigned char*, unsigned char const*, unsigned char const*, "
        "unsigned char const*, unsigned long)",
        "dsoAESCipher<192>::Decrypt(unsigned char*, unsigned char const*, unsigned char const*, "
        "unsigned char const*, unsigned long)",
        "dsoAESCipher<256>::Encrypt(unsigned char*, unsigned char const*, unsigned char const*, "
        "unsigned char const*, unsigned long)",
        "dsoAESCipher<256>::Decrypt(unsigned char*, unsigned char const*, unsigned char const*, "
        "unsigned char const*, unsigned long)",
        "dsoDES3CBCCipher::Encrypt(unsigned char*, unsigned char const*, unsigned char const*, "
        "unsigned char const*, unsigned long)",
        "dsoDES3CBCCipher::Decrypt(unsigned char*, unsigned char const*, unsigned char const*, "
        "unsigned char const*, unsigned long)",
    };
    // -D reads the dynamic symbol table and --defined-only drops imports such as the OpenSSL
    // functions the library calls. Only what the library itself provides is compared.
    const tarvo::test::ProcessResult nm =
        RunProcess({SSLBRIDGE_NM, "-D", "--defined-only", "--demangle", SSLBRIDGE_LIBRARY});
    ASSERT_EQ(nm.exitCode, 0) << nm.err;
    std::set<std::string> exported;
    for (const std::string& line : Lines(nm.out)) {
        // "<address> <type> <name>"; the name may contain blanks.
        std::istringstream fields(line);
        std::string address, type, name;
        // The address and type are taken as whitespace-separated words. Everything after them,
        // with leading blanks skipped, becomes the name, so a demangled name containing spaces and
        // commas stays whole.
        fields >> address >> type;
        std::getline(fields >> std::ws, name);
        // The address sanitizer adds one ODR indicator per exported variable.
        const std::string odrPrefix = "__odr_asan.";
        // An indicator is skipped only when the name after the prefix is an expected export. For
        // example, "__odr_asan.g_fipsProv" is skipped, but an indicator for any other variable is
        // kept and then fails the reverse check.
        if (name.rfind(odrPrefix, 0) == 0 && expected.count(name.substr(odrPrefix.size())) != 0) {
            continue;
        }
        // Blank or short lines leave name empty and are not counted as exports.
        if (!name.empty()) {
            exported.insert(name);
        }
    }
    // Each expected name must appear exactly once among the defined dynamic symbols, and the loop
    // after it checks the reverse. Adding or removing an export therefore needs a matching edit to
    // the set above.
    for (const std::string& name : expected) {
        EXPECT_EQ(exported.count(name), 1u) << "not exported: " << name;
    }
    for (const std::string& name : exported) {
        EXPECT_EQ(expected.count(name), 1u) << "exported beyond the interface: " << name;
    }
}

// The sslbridge component alone is installed into a fresh prefix, which must hold exactly the
// header and the shared library. A consumer program is then compiled, linked and run against that
// prefix and nothing else.
TEST(Interface, TheInstalledHeaderAndLibraryAloneBuildAConsumer) {
    tarvo::test::ScopedTestEnv env;
    tarvo::test::MakeCustomLogDir();
    const std::string prefix = env.dir() + "/prefix";
    const tarvo::test::ProcessResult install =
        RunProcess({SSLBRIDGE_CMAKE, "--install", SSLBRIDGE_BUILD_DIR, "--component", "sslbridge",
                    "--prefix", prefix});
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
    std::set<std::string> installed;
    // Paths are stored relative to the prefix, so the comparison does not depend on where the
    // temporary directory lives.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(prefix)) {
        if (!entry.is_directory()) {
            installed.insert(std::filesystem::relative(entry.path(), prefix).string());
        }
    }
    EXPECT_EQ(installed, std::set<std::string>({"include/sslbridge.h", "lib/libsslbridge.so"}));

    const std::string consumer = env.dir() + "/consumer";
    // With -Werror, any warning the installed header raises under these flags fails the build.
    std::vector<std::string> compile{SSLBRIDGE_CXX, "-std=c++20", "-Wall", "-Wextra", "-Werror"};
    // The extra flags are split on whitespace, one argument per word, so a single flag containing
    // a blank would arrive as two arguments.
    std::istringstream flags(SSLBRIDGE_CONSUMER_FLAGS);
    for (std::string flag; flags >> flag;) {
        compile.push_back(flag);
    }
    for (const std::string& arg :
         {"-I" + prefix + "/include", std::string(SSLBRIDGE_CONSUMER_SOURCE), std::string("-o"),
          consumer, "-L" + prefix + "/lib", std::string("-lsslbridge"),
          "-Wl,-rpath," + prefix + "/lib"}) {
        compile.push_back(arg);
    }
    const tarvo::test::ProcessResult build = RunProcess(compile);
    ASSERT_EQ(build.exitCode, 0) << build.out << build.err;

    const tarvo::test::ProcessResult run = RunProcess({consumer});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("consumer ok"), std::string::npos) << run.out;
    // The consumer must print its own marker and the OpenSSL version text, and its message must
    // reach the custom log. This shows the version call and the logger both work from an outside
    // program.
    EXPECT_NE(run.out.find(OpenSSL_version(OPENSSL_VERSION)), std::string::npos) << run.out;
    EXPECT_NE(tarvo::test::ReadFile(tarvo::test::CustomLogPath())
                  .find("'consumer' hello from the consumer"),
              std::string::npos);
}

TEST(Interface, VersionAndErrorTexts) {
    EXPECT_STREQ(dsGet_OpenSSL_Version(), OpenSSL_version(OPENSSL_VERSION));

    // The queue is cleared first so that the raised EVP error is its only entry. ERR_peek_error
    // then reads that entry's packed code without removing it.
    ERR_clear_error();
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    const unsigned long code = ERR_peek_error();
    const std::string next = sslBridge::errStr(0);  // takes the queued error
    EXPECT_NE(next.find("bad decrypt"), std::string::npos) << next;
    EXPECT_EQ(ERR_peek_error(), 0u);
    // With argument 0, errStr consumed the queued error, which is why the queue is empty above.
    // Passing the saved code gives the same text, and both match OpenSSL's own formatting into a
    // 512-byte buffer.
    EXPECT_EQ(sslBridge::errStr(code), next);
    char reference[512];
    ERR_error_string_n(code, reference, sizeof reference);
    EXPECT_EQ(next, reference);
}

}  // namespace

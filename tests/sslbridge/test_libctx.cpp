// Library contexts and FIPS mode, each scenario in a fresh process (the
// contexts are created once per process): which context dsGetLibCtx gives,
// the null provider's effect on OpenSSL's default context, the FIPS on/off
// result codes, and what the custom log says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/sslbridge/sslbridge_test_util.h"
#include "tests/support/test_env.h"

namespace {

using tarvo::test::CopyFile;
using tarvo::test::CustomLogPath;
using tarvo::test::DefaultPluginFolder;
using tarvo::test::Lines;
using tarvo::test::ReadFile;
using tarvo::test::RunProcess;
using tarvo::test::WriteFile;

// These are bit flags combined with | to tell Populate which files to place. For example, kConfig
// | kKeyProvider, which is 3, writes the configuration and the key provider.
enum Folder : unsigned {
    kNothing = 0,
    kConfig = 1,       // "custom_openssl.cnf"
    kKeyProvider = 2,  // "libZEFT-key-provider.so"
    kFipsProvider = 4  // "fips.so"
};

class LibCtxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tarvo::test::MakeCustomLogDir();
        // The trailing "/" matters because Populate and the expected log lines join file names
        // straight onto this folder.
        m_explicit = m_env.dir() + "/plugins/";
    }

    void Populate(const std::string& folder, unsigned contents) {
        // Both provider names are copies of the same test module, so only the file name tells them
        // apart. A failed copy fails the test and returns from Populate, but the caller keeps
        // running.
        std::filesystem::create_directories(folder);
        if (contents & kConfig) {
            WriteFile(folder + "custom_openssl.cnf", "# FIPS library context of the tests\n");
        }
        if (contents & kKeyProvider) {
            ASSERT_TRUE(CopyFile(SSLBRIDGE_TEST_PROVIDER, folder + "libZEFT-key-provider.so"));
        }
        if (contents & kFipsProvider) {
            ASSERT_TRUE(CopyFile(SSLBRIDGE_TEST_PROVIDER, folder + "fips.so"));
        }
    }

    // Runs the steps in a fresh probe process; "$DIR" in a step stands for the
    // explicit plug-in folder. Returns the probe's lines.
    std::vector<std::string> Probe(std::vector<std::string> steps) {
        std::vector<std::string> argv{SSLBRIDGE_PROBE};
        for (std::string step : steps) {
            // Only the first "$DIR" in a step is replaced; 4 is the length of that marker.
            const auto at = step.find("$DIR");
            if (at != std::string::npos) {
                step.replace(at, 4, m_explicit);
            }
            argv.push_back(step);
        }
        const tarvo::test::ProcessResult run = RunProcess(argv);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // One "step=result" line per step, in order.
        std::vector<std::string> results;
        const std::vector<std::string> lines = Lines(run.out);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Line i answers step i, and argv holds the steps after "$DIR" was expanded, so the
            // echo is compared with the expanded text. A surplus line is checked against an empty
            // step.
            const std::string& step = i + 1 < argv.size() ? argv[i + 1] : "";
            EXPECT_EQ(lines[i].rfind(step + "=", 0), 0u) << lines[i];
            // The answer is whatever follows "step=". For example, "ctx:0:0=A" gives "A". The min
            // keeps substr in range when a line is shorter than its step.
            results.push_back(lines[i].substr(std::min(step.size() + 1, lines[i].size())));
        }
        return results;
    }

    std::string Log() const { return ReadFile(CustomLogPath()); }

    // Each test gets its own environment directory, and the explicit plug-in folder lives inside
    // it.
    tarvo::test::ScopedTestEnv m_env;
    std::string m_explicit;
};

using Results = std::vector<std::string>;

TEST_F(LibCtxTest, AnExplicitPathGetsNoFipsContextAndLaterPathsAreIgnored) {
    Populate(m_explicit, kKeyProvider);
    // Equal letters in the answers mean the same context. After the first call answers null, every
    // later call gets the same context A, even one that names another path.
    EXPECT_EQ(Probe({"ctx:1:0:$DIR", "ctx:0:0", "ctx:1:1", "ctx:0:0:/elsewhere"}),
              Results({"null", "A", "A", "A"}));
    const std::string log = Log();
    // The expected log lines include the library's source file and line number. Moving those log
    // statements changes the text this test must search for.
    EXPECT_NE(log.find("sslBridgeLibCtx.cpp:119 - 'sslBridgeLibCtx' ZEFT-Key-provider provider "
                       "loaded at path " +
                       m_explicit),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
}

TEST_F(LibCtxTest, TheDefaultFolderWithoutItsConfigurationHasOnlyAFipsContext) {
    Populate(DefaultPluginFolder(), kKeyProvider);
    // With only the key provider in the default folder, the configuration load fails and is
    // logged. No provider is reported as loaded, and only one of the three requests yields a
    // context.
    EXPECT_EQ(Probe({"ctx:0:0", "ctx:1:0", "ctx:1:1"}), Results({"null", "A", "null"}));
    const std::string log = Log();
    EXPECT_NE(log.find("sslBridgeLibCtx.cpp:81 - 'sslBridgeLibCtx' Failed to load OpenSSL FIPS "
                       "config from " +
                       DefaultPluginFolder() + "custom_openssl.cnf"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("sslBridgeError.cpp:29 - 'OpenSSLErr' OpenSSL error:"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("provider loaded"), std::string::npos) << log;
}

TEST_F(LibCtxTest, TheDefaultFolderWithItsConfigurationHasBothContexts) {
    Populate(DefaultPluginFolder(), kConfig | kKeyProvider);
    // With the configuration present, the first request gets A and every other combination here,
    // ctx:2:0 included, gets the distinct context B.
    EXPECT_EQ(Probe({"ctx:1:0", "ctx:0:0", "ctx:1:1", "ctx:0:1", "ctx:2:0"}),
              Results({"A", "B", "B", "B", "B"}));
    EXPECT_NE(Log().find("provider loaded at path " + DefaultPluginFolder()), std::string::npos);
}

TEST_F(LibCtxTest, AMissingKeyProviderLeavesTheNormalContextInUse) {
    Populate(m_explicit, kNothing);
    EXPECT_EQ(Probe({"ctx:0:0:$DIR"}), Results({"A"}));
    EXPECT_NE(Log().find("sslBridgeLibCtx.cpp:116 - 'sslBridgeLibCtx' Failed to load "
                         "ZEFT-Key-provider provider"),
              std::string::npos);
}

TEST_F(LibCtxTest, TheNullProviderStopsTheDefaultContextFallingBackUntilSetUp) {
    Populate(m_explicit, kKeyProvider);
    // "0" is the answer of setup and of cleanup. The default-context digest fails until setup,
    // works after it, and fails again after cleanup.
    EXPECT_EQ(Probe({"ctx:0:0:$DIR", "digest:default", "setup", "digest:default", "cleanup",
                     "digest:default"}),
              Results({"A", "fail", "0", "ok", "0", "fail"}));
}

TEST_F(LibCtxTest, ReplacingTheObjectGivesNewContexts) {
    Populate(m_explicit, kKeyProvider);
    Populate(DefaultPluginFolder(), kConfig | kKeyProvider);
    // Here "create" answers "done". Steps that follow a create see the contexts of the new object.
    const Results results = Probe({"ctx:0:0:$DIR", "create:$DIR", "ctx:0:0", "ctx:1:0", "create",
                                   "ctx:1:0", "ctx:0:0", "digest:default"});
    ASSERT_EQ(results.size(), 8u);
    // The new object is built while the old one still lives, so its context
    // is another one; later ones may reuse freed addresses, hence no letters.
    EXPECT_EQ(Results(results.begin(), results.begin() + 5),
              Results({"A", "done", "B", "null", "done"}));
    EXPECT_NE(results[5], "null");  // the default folder brings a FIPS context
    EXPECT_NE(results[6], "null");
    EXPECT_NE(results[5], results[6]);
    EXPECT_EQ(results[7], "fail");  // "null" stays loaded across the replacement
}

TEST_F(LibCtxTest, FipsModeResultCodes) {
    struct Case {
        const char* name;
        unsigned folder;
        std::vector<std::string> steps;
        Results expected;
        const char* logLine;  // or null
    };
    // Each case lists its plug-in folder contents, its steps, the expected answers and optionally
    // a log line. "faults:" steps answer "set", FIPS calls answer hex codes, and "globals" gives 1
    // or 0 for each provider global. For example, in "self-test fails, base stays", onex answers
    // 0xe0050006 and base stays 1.
    const Case cases[] = {
        {"no FIPS provider installed",
         kConfig,
         {"onex", "mode", "globals"},
         {"0xe0050005", "0", "default=0 base=0 fips=0"},
         "sslBridge.cpp:789 - 'sslBridge' Failed to load provider 'fips'"},
        {"FIPS provider present",
         kConfig | kFipsProvider,
         {"on", "mode", "globals", "ctx:1:0", "off", "mode", "globals", "digest:default"},
         {"0x0", "1", "default=0 base=1 fips=1", "A", "0x1", "0", "default=1 base=0 fips=0", "ok"},
         nullptr},
        {"self-test fails",
         kConfig | kFipsProvider,
         {"faults:selftest=fips", "onex", "mode", "globals"},
         {"set", "0xe0050005", "0", "default=0 base=0 fips=1"},
         "sslBridge.cpp:816 - 'sslBridge' Self-test failed for provider 'fips'"},
        {"self-test fails, base stays",
         kConfig | kFipsProvider,
         {"faults:selftest=fips,unload=base", "onex", "globals"},
         {"set", "0xe0050006", "default=0 base=1 fips=0"},
         nullptr},
        {"self-test fails, neither unloads",
         kConfig | kFipsProvider,
         {"faults:selftest=fips,unload=base,unload=fips", "onex", "mode"},
         {"set", "0xe0050001", "0"},
         nullptr},
        {"base missing",
         kConfig | kFipsProvider,
         {"faults:load=base", "onex", "mode", "globals"},
         {"set", "0xe0050006", "0", "default=0 base=0 fips=0"},
         "Failed to load provider 'base'"},
        {"base missing, fips stays",
         kConfig | kFipsProvider,
         {"faults:load=base,unload=fips", "onex", "mode", "globals"},
         {"set", "0xe0050002", "0", "default=0 base=0 fips=1"},
         nullptr},
        {"off without FIPS mode",
         kConfig,
         {"ctx:0:0", "digest:default", "off", "digest:default", "globals"},
         {"A", "fail", "0x0", "ok", "default=1 base=0 fips=0"},
         nullptr},
        {"off with a failing unload",
         kConfig | kFipsProvider,
         {"onex", "faults:unload=base", "off", "mode", "globals"},
         {"0x0", "set", "0xe0050006", "0", "default=1 base=1 fips=0"},
         nullptr},
        {"off cannot reload the default provider",
         kConfig,
         {"faults:load=default", "off", "globals"},
         {"set", "0xe0050006", "default=0 base=0 fips=0"},
         nullptr},
        {"close ends FIPS mode",
         kConfig | kFipsProvider,
         {"onex", "close", "mode", "globals"},
         {"0x0", "0x1", "0", "default=1 base=0 fips=0"},
         nullptr},
    };
    for (const Case& c : cases) {
        // The folder and the log are rebuilt for every case, so files or log lines from an earlier
        // case cannot satisfy a later one.
        tarvo::test::RemoveTree(DefaultPluginFolder());
        std::filesystem::remove(CustomLogPath());
        Populate(DefaultPluginFolder(), c.folder);
        EXPECT_EQ(Probe(c.steps), c.expected) << c.name;
        if (c.logLine != nullptr) {
            EXPECT_NE(Log().find(c.logLine), std::string::npos) << c.name << "\n" << Log();
        }
    }
}

TEST_F(LibCtxTest, ExDataIndexesAreAllocatedOnceUnderConcurrentFirstCalls) {
    // Several rounds: a lost race does not show every time.
    for (int round = 0; round < 10; ++round) {
        // Each round starts a new probe process, so the index allocation is a first call again
        // every time.
        const tarvo::test::ProcessResult run = RunProcess({SSLBRIDGE_PROBE, "race:32"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        int traces = 0;
        int classes = 0;
        for (const std::string& line : Lines(run.out)) {
            if (line.rfind("sslBridge sslbridge_get_ecdsa_idx: EC_KEY_get_ex_new_index returned: ",
                           0) == 0) {
                ++traces;
                continue;
            }
            // %15s fills name[16] with at most 15 characters plus the terminator. All five fields
            // must parse, or the round stops.
            char name[16];
            unsigned distinct = 0;
            int index = 0, cached = 0, next = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "%15s distinct=%u index=%d cached=%d next=%d", name,
                                  &distinct, &index, &cached, &next),
                      5)
                << line;
            ++classes;
            EXPECT_EQ(distinct, 1u) << line;
            EXPECT_GE(index, 0) << line;
            EXPECT_EQ(cached, index) << line;
            // Exactly one index was taken from OpenSSL during the race.
            EXPECT_EQ(next, index + 1) << line;
        }
        EXPECT_EQ(classes, 3);
        // Exactly one trace line means the EC index was allocated only once, even with concurrent
        // first calls.
        EXPECT_EQ(traces, 1) << run.out;
    }
}

}  // namespace

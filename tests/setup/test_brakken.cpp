// Version comparison behind upgrade decisions and the Java runtime choice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup/BrakkenSetupUtils.h"
#include "tests/setup/log_records.h"
#include "tests/support/log_sandbox.h"

namespace {

struct Row {
    const char* client;
    const char* server;
    int expected;
};

TEST(CompareVersion, Table) {
    const std::vector<Row> rows = {
        {"22.7.30227", "22.7.30227", 0},
        {"22.7.30227", "22.8.1", -1},
        {"22.7.30227", "9.1.18", 1},
        {"22.7.30227", "", 1},
        {"", "9.1", -1},
        {"", "", -1},
        {nullptr, "9.1", -1},
        {"9.1", nullptr, 1},
        // Different numbers of components with equal shared ones: a mismatch,
        // whichever side is longer.
        {"22.7", "22.7.1", -1},
        {"22.7.1", "22.7", -1},
        {"22.7", "22.7.0", -1},
        // ...but the leading components decide first.
        {"22.8", "22.7.1", 1},
        {"22.6.9", "22.7", -1},
        // Numbers, not texts.
        {"10", "9", 1},
        {"9", "10", -1},
        {"007", "7", 0},
        {"1.010", "1.9", 1},
        // Space, comma and full stop are interchangeable, and runs of them count as one.
        {"1,2 3", "1.2.3", 0},
        {"1..2", "1.2", 0},
        {"1, 2", "1.2", 0},
        {"1.2.", "1.2", 0},
        // Components beyond 32 bits.
        {"1.4294967296", "1.4294967295", 1},
        {"12345678901234567890", "12345678901234567890", 0},
        // Characters that are neither digits nor separators read as an empty
        // component and are not passed; when both texts stop on one the
        // comparison ends as a mismatch instead of looping for ever.
        {"1.2a", "1.2a", -1},
        {"a", "b", -1},
        {"1.0-beta", "1.0-rc", -1},
        {"2a", "1.5", 1},
        {"1a", "1.5", -1},
        {"1a", "1.0.0", -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.client ? r.client : "(null)") + " vs " +
                     (r.server ? r.server : "(null)"));
        EXPECT_EQ(dsCompareVersion(r.client, r.server), r.expected);
    }
}

TEST(CompareVersion, LogsTheDecision) {
    tarvo::test::LogSandbox log;
    ASSERT_TRUE(log.AttachAtLevel(5));
    EXPECT_EQ(dsCompareVersion("22.7", "22.7.1"), -1);
    EXPECT_EQ(dsCompareVersion("22.7.30227", "22.8.1"), -1);
    EXPECT_EQ(dsCompareVersion("3", "3"), 0);
    EXPECT_EQ(dsCompareVersion("", "1"), -1);
    EXPECT_EQ(dsCompareVersion("1", ""), 1);
    EXPECT_EQ(dsCompareVersion("1x", "1y"), -1);
    const std::string text = log.Contents();
    const char* m = "dsCompareVersion()";
    struct Expected {
        int level;
        const char* message;
    };
    for (const Expected& e : std::vector<Expected>{
             {3, "ClientVersion: \"22.7\" ServerVersion: \"22.7.1\""},
             {5, "ClientVersion: \"7\" ServerVersion: \"7.1\""},
             {5, "Client: 22 Server: 22"},
             {5, "Client: 7 Server: 8"},
             {0, "ERROR: Client/Server version mismatch, return -1"},
             {3, "ClientVersion is smaller, return -1"},
             {3, "Versions are identical"},
             {3, "ClientVersion is empty, need upgrade"},
             {3, "ServerVersion is empty, no upgrade"},
             {0, "ERROR: Client/Server version has an unexpected character, return -1"},
         }) {
        EXPECT_TRUE(tarvo::test::HasRecord(text, e.level, m, e.message)) << e.message;
    }
}

}  // namespace

// The custom file logger: statement format, cutting, rotation, permissions,
// silence when it cannot write, and whole lines under concurrent writers.
#include "foundation/dsCustomLogger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "tests/support/test_env.h"

namespace {

using tarvo::test::ReadFile;
using tarvo::test::ScopedTestEnv;
using tarvo::test::WriteFile;

// Every test reads and changes the logger's file at this path, resolved through
// tarvo::paths::SystemPath.
std::string LogPath() {
    return tarvo::paths::SystemPath("/var/log/Tarvo Secure/Logging/sslBridge.log");
}

class CustomLoggerTest : public ::testing::Test {
  protected:
    // The folder is created before each test, because the logger never creates it, as
    // StatementsVanishWhenTheLogCannotBeWritten checks.
    void SetUp() override {
        std::filesystem::create_directories(std::filesystem::path(LogPath()).parent_path());
    }
    ScopedTestEnv m_env;
};

// Splits the log into records, each keeping its line feed. A final piece without a line feed still
// counts as a line, so a torn last write changes the count or fails the pattern.
std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    const std::string text = ReadFile(LogPath());
    std::string::size_type start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        } else {
            ++end;  // keep the line feed: it is part of the record
        }
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// Time stamp, process and thread of this test: the fixed head of a statement.
std::string Head() {
    // Builds a regex fragment: date and time with milliseconds, then the pid padded to four digits
    // and the thread id in lowercase hex.
    char ids[64];
    std::snprintf(ids, sizeof ids, " p%04d t%lx ", static_cast<int>(getpid()),
                  static_cast<unsigned long>(gettid()));
    return R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3})" + std::string(ids);
}

// Direct texts from dsLog2File are wrapped with the logger's own file and place and an empty
// module. dsPrintLogs keeps only the base name of the file, and writes no module quotes when the
// module is null.
TEST_F(CustomLoggerTest, RecordsCarryLevelCodePlaceModuleAndMessage) {
    struct Case {
        const char* name;
        void (*write)();
        std::string expected;  // the record, after the time stamp and ids
    };
    const Case cases[] = {
        {"direct text", [] { dsLog2File(5, 0, "hello world"); },
         R"(dsCustomLogger\.cpp:572 - '' hello world \n)"},
        {"direct text, other level and code", [] { dsLog2File(1, -3, "boom"); },
         R"(dsCustomLogger\.cpp:572 - '' boom \n)"},
        {"formatted with module",
         [] { dsPrintLogs("/src/sslbridge/unit.cpp", 42, "Mod", "v=%d %s", 7, "z"); },
         R"(unit\.cpp:42 - 'Mod' v=7 z \n)"},
        {"formatted with empty module", [] { dsPrintLogs("unit.cpp", 9, "", "plain"); },
         R"(unit\.cpp:9 - '' plain \n)"},
        {"formatted without module", [] { dsPrintLogs("a/b/unit.cpp", 1, nullptr, "bare"); },
         R"(unit\.cpp:1 - bare \n)"},
    };
    // Level and code come first in each record. The dsPrintLogs cases carry 5 and 0; the direct
    // cases carry what was passed to dsLog2File.
    const char* prefixes[] = {"5, c=0 ", "1, c=-3 ", "5, c=0 ", "5, c=0 ", "5, c=0 "};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        cases[i].write();
    }
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::regex pattern(std::string("^") + prefixes[i] + Head() + cases[i].expected + "$");
        EXPECT_TRUE(std::regex_match(lines[i], pattern)) << cases[i].name << ": " << lines[i];
    }
}

// The stamp is parsed back as local time, with mktime left to work out daylight saving. It must
// fall between the clock readings taken before and after the write; the milliseconds are not
// parsed.
TEST_F(CustomLoggerTest, TimeStampIsLocalTimeNow) {
    const time_t before = time(nullptr);
    dsLog2File(5, 0, "when");
    const time_t after = time(nullptr);
    const std::string line = LogLines().at(0);
    struct tm stamp {};
    ASSERT_NE(strptime(line.c_str() + std::strlen("5, c=0 "), "%Y/%m/%d %H:%M:%S", &stamp),
              nullptr);
    stamp.tm_isdst = -1;
    const time_t logged = mktime(&stamp);
    EXPECT_GE(logged, before);
    EXPECT_LE(logged, after);
}

TEST_F(CustomLoggerTest, LongMessagesAreCutToFitTheStatement) {
    const std::string huge(6000, 'x');
    // Directly: the statement and its NUL fill the 4096 bytes and not one more.
    std::vector<char> out(4200, '\x7f');
    dsFormLogStmt("/deep/path/unit.cpp", 12, "Module", huge.c_str(), out.data());
    EXPECT_EQ(std::strlen(out.data()), 4095u);
    EXPECT_EQ(out[4095], '\0');
    // The bytes past 4096 must still hold the marker.
    for (std::size_t i = 4096; i < out.size(); ++i) {
        ASSERT_EQ(out[i], '\x7f') << "written past the statement at " << i;
    }
    EXPECT_NE(std::string(out.data()).find("unit.cpp:12 - 'Module' xxxx"), std::string::npos);

    // Through both entry points the record holds the cut statement intact.
    dsPrintLogs("unit.cpp", 1, "M", "%s", huge.c_str());
    dsLog2File(5, 0, huge.c_str());
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines) {
        // Each record is the seven-byte prefix, the 4095-byte statement, then a space and a line
        // feed, so a cut statement keeps the line shape.
        ASSERT_GT(line.size(), 9u);
        EXPECT_EQ(line.substr(0, 7), "5, c=0 ");
        EXPECT_EQ(line.substr(line.size() - 3), "x \n");
        EXPECT_EQ(line.size() - std::strlen("5, c=0 ") - std::strlen(" \n"), 4095u);
    }
}

// A log at or above 26214400 bytes is moved to .old, replacing the previous generation, before the
// new record is written. One byte less and the record is appended instead.
TEST_F(CustomLoggerTest, RotatesAtTheSizeLimit) {
    struct Case {
        off_t size;
        bool rotates;
    };
    for (const Case c : {Case{26214399, false}, Case{26214400, true}, Case{26214401, true}}) {
        std::filesystem::remove(LogPath());
        WriteFile(LogPath() + ".old", "previous generation\n");
        WriteFile(LogPath(), "");
        // truncate extends the empty file to the wanted size without writing any data.
        ASSERT_EQ(truncate(LogPath().c_str(), c.size), 0);

        dsLog2File(5, 0, "after");

        struct stat st {};
        ASSERT_EQ(stat(LogPath().c_str(), &st), 0);
        struct stat old {};
        ASSERT_EQ(stat((LogPath() + ".old").c_str(), &old), 0);
        if (c.rotates) {
            EXPECT_EQ(old.st_size, c.size) << c.size;
            EXPECT_EQ(LogLines().size(), 1u) << c.size;
        } else {
            // Without rotation, .old still holds the 20 bytes written above.
            EXPECT_EQ(old.st_size, 20) << c.size;
            EXPECT_GT(st.st_size, c.size) << c.size;
        }
    }
}

// The mode must be 0666 on a new file created under a restrictive umask, and must be set again on
// an existing file whose mode was narrowed.
TEST_F(CustomLoggerTest, FileIsWritableForEveryoneWhateverTheUmask) {
    const mode_t saved = umask(077);
    dsLog2File(5, 0, "new file");
    struct stat st {};
    ASSERT_EQ(stat(LogPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);

    ASSERT_EQ(chmod(LogPath().c_str(), 0600), 0);
    dsLog2File(5, 0, "existing file");
    ASSERT_EQ(stat(LogPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    umask(saved);
    EXPECT_EQ(LogLines().size(), 2u);
}

TEST_F(CustomLoggerTest, StatementsVanishWhenTheLogCannotBeWritten) {
    // No log folder: nothing is created and nothing fails.
    std::filesystem::remove_all(std::filesystem::path(LogPath()).parent_path());
    dsLog2File(5, 0, "lost");
    dsPrintLogs("unit.cpp", 1, "M", "lost too");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(LogPath()).parent_path()));

    // The log path is a folder.
    std::filesystem::create_directories(LogPath());
    // With a folder at the log path, nothing gets written inside that folder.
    dsLog2File(5, 0, "lost");
    EXPECT_TRUE(std::filesystem::is_directory(LogPath()));
    EXPECT_TRUE(std::filesystem::is_empty(LogPath()));
}

// The log path is a symlink to a private file. Logging must neither write through the link nor
// change the target's mode.
TEST_F(CustomLoggerTest, ALinkInTheLogFolderIsNotFollowed) {
    const std::string target = m_env.dir() + "/elsewhere.txt";
    WriteFile(target, "precious\n");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(symlink(target.c_str(), LogPath().c_str()), 0);

    dsLog2File(5, 0, "redirected?");

    EXPECT_EQ(ReadFile(target), "precious\n");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Eight threads each write 150 records through both entry points. Every record must be a whole
// line whose fields all belong to the thread that wrote it.
TEST_F(CustomLoggerTest, ConcurrentWritersKeepEveryRecordWholeAndItsOwn) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string module = "T" + std::to_string(t);
            for (int i = 0; i < kPerThread; ++i) {
                dsPrintLogs("unit.cpp", t, module.c_str(), "print %d-%d", t, i);
                const std::string text = "direct " + std::to_string(t) + "-" + std::to_string(i);
                dsLog2File(5, t, text.c_str());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // A formatted statement must keep its own module; a direct text must be
    // wrapped, never taken for a formatted one.
    const std::regex printed(
        R"(^5, c=0 \S+ \S+ p\d+ t[0-9a-f]+ unit\.cpp:(\d+) - 'T(\d+)' print (\d+)-\d+ \n$)");
    const std::regex direct(
        R"(^5, c=(\d+) \S+ \S+ p\d+ t[0-9a-f]+ dsCustomLogger\.cpp:572 - '' direct (\d+)-\d+ \n$)");
    const std::vector<std::string> lines = LogLines();
    // 2 * 8 * 150 = 2400 lines, so no record was lost or merged with another.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * kThreads * kPerThread));
    for (const std::string& line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, printed)) {
            EXPECT_EQ(m[1], m[2]) << line;
            EXPECT_EQ(m[2], m[3]) << line;
        } else if (std::regex_match(line, m, direct)) {
            EXPECT_EQ(m[1], m[2]) << line;
        } else {
            ADD_FAILURE() << "malformed record: " << line;
        }
    }
}

}  // namespace

// The program as the desktop starts it: a real process, with and without a
// private session bus, its launch URLs from its arguments or forwarded by a
// second launch, the replay file, and the status it ends with.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/app/shell_test_util.h"

namespace {

namespace fs = std::filesystem;

// Runs a bash script (PROGRAM names the launcher); its exit status.
int Script(const std::string& script) {
    return tarvo::test::RunScript(TARVO_LAUNCHER_PROGRAM, script);
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class ApplicationProcess : public tarvo::test::ShellTest {
  protected:
    void SetUp() override {
        ShellTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        setenv("TARVO_TEST_IDLE_TIMEOUT_MS", "1500", 1);
        // No desktop's bus: each case brings its own or none.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    void TearDown() override {
        unsetenv("TARVO_TEST_IDLE_TIMEOUT_MS");
        ShellTest::TearDown();
    }
    std::string ReplayFile() const { return UserFolder() + "/orvelautoupgrade.params"; }
    void WriteReplay(const std::string& text) {
        fs::create_directories(UserFolder());
        tarvo::test::WriteFile(ReplayFile(), text);
    }
};

// Alone, "-autoterminate" ends the program at once, replaying nothing; with
// nothing to do the program ends after its idle time; a dropped URL is 1;
// "-autoterminate" with a URL serves the URL.
TEST_F(ApplicationProcess, StartsAndEndsWithoutABus) {
    WriteReplay("@@@@");
    EXPECT_EQ(Script("exec timeout 20 \"$PROGRAM\" -autoterminate"), 0);
    EXPECT_TRUE(fs::exists(ReplayFile()));
    EXPECT_NE(Log().find("Autoterminate ORVEL instance"), std::string::npos);

    // Any other start replays the saved request once and deletes it.
    EXPECT_EQ(Script("exec timeout 20 \"$PROGRAM\""), 1);
    EXPECT_FALSE(fs::exists(ReplayFile()));
    EXPECT_EQ(Count(Log(), "ValidateParams failed"), 1u);
    EXPECT_EQ(Script("exec timeout 20 \"$PROGRAM\""), 0);

    EXPECT_EQ(Script("exec timeout 20 \"$PROGRAM\" http://gw.example.com/"), 1);
    EXPECT_NE(Log().find("tarvosecure prefix not  found "), std::string::npos);

    // SIGTERM ends a waiting program cleanly, before its idle time is up.
    const size_t idleEnds = Count(Log(), "nothing to do: the program ends");
    const size_t started = Count(Log(), "applicationDidFinishLaunching");
    EXPECT_EQ(Script("\"$PROGRAM\" & p=$!; for i in $(seq 200); do "
                     "[ $(grep -c applicationDidFinishLaunching \"" +
                     m_log.LogPath() + "\") -gt " + std::to_string(started) +
                     " ] && break; sleep 0.05; done; sleep 0.1; kill -TERM $p; wait $p"),
              0);
    EXPECT_EQ(Count(Log(), "quit signal received"), 1u);
    EXPECT_EQ(Count(Log(), "nothing to do: the program ends"), idleEnds);

    // Beside another argument "-autoterminate" ends nothing: the URL is served.
    EXPECT_EQ(Script("exec timeout 20 \"$PROGRAM\" -autoterminate tarvosecure://@@@@"), 1);
    EXPECT_EQ(Count(Log(), "ValidateParams failed"), 2u);
    EXPECT_EQ(Count(Log(), "Autoterminate ORVEL instance"), 1u);
}

// On a session bus the first launch serves the URLs of later ones; a second
// launch ends at once with 0, "-autoterminate" leaves the first untouched.
TEST_F(ApplicationProcess, ASecondLaunchForwardsItsUrlToTheFirst) {
    const int status = Script(
        "exec timeout 30 dbus-run-session -- bash -c '\\''"
        "\"$PROGRAM\" tarvosecure://@@@@ & first=$!; sleep 0.5; "
        "\"$PROGRAM\" TARVOSECURE://QUJD || exit 11; "
        "\"$PROGRAM\" -autoterminate || exit 12; "
        "wait $first; echo $? > " +
        dir() + "/first'\\''");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(tarvo::test::ReadFile(dir() + "/first"), "1\n");
    // Both requests reached the first process, which refused each.
    EXPECT_EQ(Count(Log(), "ValidateParams failed"), 2u);
    EXPECT_EQ(Count(Log(), "Autoterminate ORVEL instance"), 0u);
}

}  // namespace

// Starting installers, packages, bundles and programs with real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/deployment.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "setup/dsSetupUtils.h"
#include "tests/platform/fake_app.h"
#include "tests/support/log_sandbox.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using tarvo::test::AwaitLines;
using tarvo::test::MakeBundle;
using tarvo::test::ReadFile;
using tarvo::test::WriteExecutable;
using tarvo::test::WriteFile;

// A program that appends one line "[arg][arg]..." to `record` and exits with
// `status`. The folder name holds a space and a quote: nothing may re-read it.
std::string Recorder(int status) {
    // Each argument is wrapped in brackets, so an empty argument shows as "[]" and one holding a
    // space stays a single pair, e.g. arguments x and y append "[x][y]". The record sits beside
    // the script through dirname "$0", so each recorder has its own record, and appending makes a
    // second run show up as a second line.
    return "#!/bin/sh\n"
           "line=''\n"
           "for a; do line=\"$line[$a]\"; done\n"
           "printf '%s\\n' \"$line\" >> \"$(dirname \"$0\")/record\"\n"
           "exit " +
           std::to_string(status) + "\n";
}

// Each test gets a log sandbox and a working folder inside the sandbox's environment, so settings,
// records and logs never leak between tests.
class LaunchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The log is attached before any call under test runs, so the messages those calls write
        // land in the contents that Logged searches; the test stops if attaching fails.
        ASSERT_TRUE(m_log.AttachAtLevel(5));
        m_dir = m_log.env().dir() + "/it's a dir";
        fs::create_directories(m_dir);
    }

    // The settings file's folder is created first because only the full file path is handed to
    // WriteFile; content is ini text such as "[Installer]\nPackageInstaller=<path>\n".
    void WriteSettings(const std::string& content) {
        fs::create_directories(fs::path(tarvo::deployment::SettingsPath()).parent_path());
        WriteFile(tarvo::deployment::SettingsPath(), content);
    }

    // Matches "'module' message" anywhere in the log, so the message may be just the start of a
    // logged line, e.g. "'osx/dsSetupUtils' Ended: return 1 exitCode: 0".
    bool Logged(const std::string& module, const std::string& message) const {
        return m_log.Contents().find("'" + module + "' " + message) != std::string::npos;
    }

    tarvo::test::LogSandbox m_log;
    std::string m_dir;
};

TEST_F(LaunchTest, DispatchGoesByExtension) {
    const std::string installer = m_dir + "/installer/pkg-install";
    WriteExecutable(installer, Recorder(5));
    // The installer exits with 5 so its status cannot be confused with the 0 of the programs.
    WriteSettings("[Installer]\nPackageInstaller=" + installer + "\n");

    // A downloaded installer with any other extension is run as a program.
    const std::string program = m_dir + "/setup/TSSetup.ext.osx";
    WriteExecutable(program, Recorder(0));
    // Presetting 99 shows that the call really wrote the exit code.
    unsigned long exitCode = 99;
    EXPECT_TRUE(dsLaunchApplication(program.c_str(), "x y", true, exitCode, false));
    EXPECT_EQ(exitCode, 0u);
    EXPECT_EQ(ReadFile(m_dir + "/setup/record"), "[x][y]\n");

    // Packages go to the deployment's installer program, whose failure is
    // reported through the exit code only.
    for (const char* name : {"/pkgs/a.pkg", "/pkgs/b.mpkg"}) {
        exitCode = 99;
        // The call still returns true while the installer's 5 comes back in the exit code, and the
        // argument text is dropped: the record holds only -pkg, the package path, -target and
        // CurrentUserHomeDirectory.
        EXPECT_TRUE(dsLaunchApplication((m_dir + name).c_str(), "ignored", true, exitCode, false));
        EXPECT_EQ(exitCode, 5u) << name;
    }
    // One line per package, in launch order, each path arriving whole despite the space and
    // apostrophe in the folder name.
    EXPECT_EQ(ReadFile(m_dir + "/installer/record"),
              "[-pkg][" + m_dir +
                  "/pkgs/a.pkg][-target][CurrentUserHomeDirectory]\n"
                  "[-pkg][" +
                  m_dir + "/pkgs/b.mpkg][-target][CurrentUserHomeDirectory]\n");

    // A bundle's executable is started once, with the arguments.
    const std::string app = MakeBundle(m_dir, "Tool", "test.tool", "tool", "", Recorder(0));
    exitCode = 99;
    EXPECT_TRUE(dsLaunchApplication(app.c_str(), "one two", true, exitCode, false));
    EXPECT_EQ(exitCode, 0u);
    // Waiting for a second line that must never come: a second start would
    // write one within moments.
    EXPECT_EQ(AwaitLines(app + "/Contents/MacOS/record", 2, 2), "[one][two]\n");
    // The log reports the launch result as 1 beside the program's exit code.
    EXPECT_TRUE(Logged("osx/dsSetupUtils", "Ended: return 1 exitCode: 0"));
}

// When waiting, the result is true only for exit status 0, and the status is copied into the exit
// code.
TEST_F(LaunchTest, TaskResultFollowsTheExitStatusWhenWaiting) {
    const std::string fails = m_dir + "/fails";
    WriteExecutable(fails, Recorder(1));
    unsigned long exitCode = 99;
    // Empty argument text still runs the recorder, which appends an empty line; that is the "\n"
    // found first in the record below.
    EXPECT_FALSE(dsLaunchTask(fails.c_str(), "", true, exitCode, nullptr));
    EXPECT_EQ(exitCode, 1u);
    EXPECT_TRUE(
        Logged("osx/dsSetupUtils", "Task execution is not success because exitStatus is 1"));

    // Not waiting: started is success, and the exit code stays 0.
    exitCode = 99;
    EXPECT_TRUE(dsLaunchTask(fails.c_str(), "late", false, exitCode, nullptr));
    EXPECT_EQ(exitCode, 0u);
    // Both lines are awaited because the call returned before the background run finished: the
    // empty line from the first run, then "[late]".
    EXPECT_EQ(AwaitLines(m_dir + "/record", 2), "\n[late]\n");

    for (const char* bad : {"", "/nonexistent/program"}) {
        EXPECT_FALSE(dsLaunchTask(bad, "", true, exitCode, nullptr)) << bad;
    }
    // The shorter dsLaunchApplication form also returns false when given a null path and null
    // arguments.
    EXPECT_FALSE(dsLaunchTask(nullptr, "", true, exitCode, nullptr));
    EXPECT_FALSE(dsLaunchApplication(nullptr, nullptr, true, false));
}

// A run of n spaces between words yields n-1 empty arguments ("a  b"), leading spaces yield none,
// one trailing space yields none and two yield one empty argument; empty, all-space and null text
// give no arguments, and shell characters stay literal.
TEST_F(LaunchTest, ArgumentTextIsCutAtEverySpace) {
    struct Row {
        const char* text;
        std::vector<std::string> args;
    };
    const std::vector<Row> rows = {
        {"a  b", {"a", "", "b"}},
        {" a b ", {"a", "b"}},
        {"a b  ", {"a", "b", ""}},
        {"single", {"single"}},
        {"", {}},
        {"   ", {}},
        {nullptr, {}},
        {"$(id) ';' `x` \"q\"", {"$(id)", "';'", "`x`", "\"q\""}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(dsSplitLaunchArguments(row.text), row.args) << (row.text ? row.text : "null");
    }
    // And the program receives exactly those, shell characters untouched.
    const std::string program = m_dir + "/args";
    WriteExecutable(program, Recorder(0));
    unsigned long exitCode = 0;
    // Traced by those rules, " a  $(id) ';' " gives a, an empty argument, $(id) and ';'; the
    // recorder prints them as they are because nothing evaluates them.
    ASSERT_TRUE(dsLaunchTask(program.c_str(), " a  $(id) ';' ", true, exitCode, nullptr));
    EXPECT_EQ(ReadFile(m_dir + "/record"), "[a][][$(id)][';']\n");
}

// Passing a home folder must leave the child with that HOME and without the test root variable
// that the test process itself carries, which shows the environment is replaced rather than
// extended.
TEST_F(LaunchTest, HomeDirectoryReplacesTheWholeEnvironment) {
    const std::string program = m_dir + "/env";
    WriteExecutable(program, "#!/bin/sh\n/usr/bin/env > \"$(dirname \"$0\")/record\"\n");
    unsigned long exitCode = 99;
    // Null argument text means no arguments at all.
    ASSERT_TRUE(dsLaunchTask(program.c_str(), nullptr, true, exitCode, "/home/someone"));
    const std::string env = ReadFile(m_dir + "/record");
    EXPECT_NE(env.find("HOME=/home/someone\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("TARVO_TEST_ROOT="), std::string::npos) << env;
}

// An installer exiting with 5 still gave true earlier; only an installer that cannot be started,
// or an empty package path, makes the launch return false.
TEST_F(LaunchTest, InstallerStartFailureIsTheOnlyFailure) {
    unsigned long exitCode = 0;
    WriteSettings("[Installer]\nPackageInstaller=" + m_dir + "/no-such-installer\n");
    EXPECT_FALSE(dsLaunchInstaller((m_dir + "/a.pkg").c_str(), true, exitCode, nullptr));
    EXPECT_FALSE(dsLaunchInstaller("", true, exitCode, nullptr));
    EXPECT_FALSE(dsLaunchApplication((m_dir + "/a.pkg").c_str(), "", true, exitCode, false));
}

TEST_F(LaunchTest, OpeningHealthScannerReplacesTheRunningPostureClient) {
    // The process id in the identifier keeps concurrent test runs from matching each other's
    // processes.
    const std::string postureId = "test.posture." + std::to_string(getpid());
    WriteSettings("[PostureClient]\nBundleIdentifier=" + postureId + "\n");
    const std::string old = MakeBundle(m_dir + "/old", "Posture", postureId, "hs", "/bin/sleep");
    tarvo::processes::Child running;
    // The old client runs /bin/sleep for 60 seconds, so it ends within the test only if something
    // kills it.
    ASSERT_TRUE(running.Start({old + "/Contents/MacOS/hs", "60"}, {}, false));

    const std::string fresh = MakeBundle(m_dir, "HealthScanner", "other.id", "hs", "", Recorder(0));
    unsigned long exitCode = 99;
    // The new bundle's identifier differs from the configured one; the match is made against the
    // running process, which is killed because a bundle named HealthScanner is opened.
    EXPECT_TRUE(dsLaunchAppBundle(fresh.c_str(), nullptr, true, exitCode, nullptr));
    EXPECT_EQ(exitCode, 0u);
    // Up to 30 seconds for the old client to end, which must be by SIGKILL.
    ASSERT_TRUE(running.WaitFor(30 * 1000));
    EXPECT_TRUE(running.EndedBySignal());
    EXPECT_EQ(running.Status(), SIGKILL);
    // One empty line: the new bundle ran once, with no arguments.
    EXPECT_EQ(AwaitLines(fresh + "/Contents/MacOS/record"), "\n");
    EXPECT_TRUE(Logged("osx/dsSetupUtils", "BundleId matched with HealthScanner process bundleId"));
}

TEST_F(LaunchTest, NonBundlesGoToTheDesktopOpener) {
    // The opener lives at a fixed system path, under the test root here.
    const std::string opener = tarvo::paths::SystemPath("/usr/bin/xdg-open");
    // The recorder writes its record next to the opener, in the test-root copy of its folder.
    WriteExecutable(opener, Recorder(4));
    const std::string notBundle = m_dir + "/Empty.app";
    fs::create_directories(notBundle);
    unsigned long exitCode = 0;
    // A folder named .app with no executable inside is handed to the opener with the folder path
    // as its only argument, and the opener's exit status 4 becomes the exit code while the call
    // still returns true.
    EXPECT_TRUE(dsLaunchAppBundle(notBundle.c_str(), "arg", true, exitCode, nullptr));
    EXPECT_EQ(exitCode, 4u);
    EXPECT_EQ(ReadFile(fs::path(opener).parent_path().string() + "/record"),
              "[" + notBundle + "]\n");
    // Without an executable the arguments cannot be delivered.
    EXPECT_TRUE(Logged("osx/dsSetupUtils", "Failed to dispatch command line arguments"));
    // An empty bundle path fails.
    EXPECT_FALSE(dsLaunchAppBundle("", "arg", true, exitCode, nullptr));
}

TEST_F(LaunchTest, InstallRootsAndSetupClientFolder) {
    const std::string home = m_log.env().home();
    for (const char* name : {"AppData", "appdata", "APPDATA"}) {
        // Root names match without regard to case.
        EXPECT_EQ(dsGetInstallRoot(name), home + "/Library/Application Support") << name;
    }
    for (const char* name : {"ProgramFilesDir", "programfilesdir"}) {
        EXPECT_EQ(dsGetInstallRoot(name), m_log.env().root() + "/Applications") << name;
    }
    // Only exact names count: "AppData2" is not taken as AppData, and unknown, empty or null names
    // give no root.
    for (const char* name : {"CommonFilesDir", "", "AppData2"}) {
        EXPECT_EQ(dsGetInstallRoot(name), std::nullopt) << name;
    }
    EXPECT_EQ(dsGetInstallRoot(nullptr), std::nullopt);
    EXPECT_TRUE(Logged("osx/dsSetupUtils", "ERROR: invaid root CommonFilesDir"));
    // The setup client folder lies inside the AppData root.
    EXPECT_EQ(dsGetSetupClientDir(),
              home + "/Library/Application Support/Tarvo Secure/SetupClient");
}

}  // namespace

// The platform launcher in a real process (launcher_probe), with the shell's
// alert object registered and the scripted presenter answering: the version
// with and without the version file beside the program, the OK alert, and the
// error exit called from another thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "platform/processes.h"
#include "tests/setup/log_records.h"
#include "tests/support/log_sandbox.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using tarvo::test::HasRecord;
using tarvo::test::ReadFile;
using tarvo::test::WriteFile;

constexpr const char* kModule = "Orvel::AppLauncher";

struct ProbeRun {
    int status = -1;
    std::map<std::string, std::string> values;
};

class LauncherProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_log.AttachAtLevel(5));
        m_transcript = m_log.env().dir() + "/transcript";
        m_answers = m_log.env().dir() + "/answers";
        WriteFile(m_answers, "1\n");
        setenv("TARVO_TEST_ALERT_TRANSCRIPT", m_transcript.c_str(), 1);
        setenv("TARVO_TEST_ALERT_ANSWERS", m_answers.c_str(), 1);
        if (const char* language = std::getenv("LANGUAGE")) {
            m_language = language;
        }
        setenv("LANGUAGE", "en", 1);
    }
    void TearDown() override {
        unsetenv("TARVO_TEST_ALERT_TRANSCRIPT");
        unsetenv("TARVO_TEST_ALERT_ANSWERS");
        if (m_language.empty()) {
            unsetenv("LANGUAGE");
        } else {
            setenv("LANGUAGE", m_language.c_str(), 1);
        }
    }

    ProbeRun Probe(const std::string& program, const char* mode) {
        WriteFile(m_transcript, "");
        tarvo::processes::Child child;
        ProbeRun run;
        EXPECT_TRUE(child.Start({program, mode}, {}, true)) << program;
        if (!child.WaitFor(20000)) {
            child.Signal(SIGKILL);
            child.Wait();
            ADD_FAILURE() << "the probe did not end";
            return run;
        }
        run.status = child.Status();
        std::istringstream lines(child.Output());
        for (std::string line; std::getline(lines, line);) {
            const size_t eq = line.find('=');
            run.values[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
        }
        return run;
    }

    // The OK alert of message 704 as the transcript records it.
    static std::string Alert704(const std::string& answer) {
        return "alert\n"
               "style: warning\n"
               "title: Tarvo Application Launcher\n"
               "text: Tarvo Application Launcher\n"
               "informative: The application could not be started. The setup component could not "
               "be "
               "installed or reached, or the server could not be reached.\n"
               "button 1: OK\n"
               "answer: " +
               answer + "\n\n";
    }

    bool Logged(int level, const std::string& message) const {
        return HasRecord(m_log.Contents(), level, kModule, message);
    }

    tarvo::test::LogSandbox m_log;
    std::string m_transcript, m_answers, m_language;
};

TEST_F(LauncherProcess, VersionIsTheSameWithAndWithoutTheVersionFile) {
    ProbeRun built = Probe(TARVO_LAUNCHER_PROBE, "paths");
    EXPECT_EQ(built.status, 0);
    EXPECT_EQ(built.values["version"], "22.7.30227");
    const fs::path share = fs::path(TARVO_LAUNCHER_PROBE).parent_path().parent_path() /
                           "share/TarvoApplicationLauncher";
    EXPECT_EQ(built.values["image"], share.string() + "/");
    EXPECT_TRUE(Logged(3, "versionInfo is  found "));
    EXPECT_TRUE(Logged(3, "client version : 22.7.30227"));

    // A copy whose resource folder lacks the version file.
    const fs::path prefix = fs::path(m_log.env().dir()) / "bare";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share/TarvoApplicationLauncher");
    fs::copy_file(TARVO_LAUNCHER_PROBE, prefix / "bin/launcher_probe");
    ProbeRun bare = Probe((prefix / "bin/launcher_probe").string(), "paths");
    EXPECT_EQ(bare.status, 0);
    EXPECT_EQ(bare.values["version"], "22.7.30227");
    EXPECT_EQ(bare.values["image"], (prefix / "share/TarvoApplicationLauncher").string() + "/");
    EXPECT_TRUE(Logged(1, "versionInfo file is not found error"));
}

TEST_F(LauncherProcess, ShowMessageIsTheShellsLocalizedOKAlert) {
    ProbeRun run = Probe(TARVO_LAUNCHER_PROBE, "alert");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.values["shown"], "1");
    EXPECT_EQ(ReadFile(m_transcript), Alert704("1"));
}

// Called from another thread, the error exit returns before anything is
// shown; the main thread then shows the alert and the process ends with 1.
TEST_F(LauncherProcess, ErrorExitFromAnotherThreadShowsTheAlertThenEndsWithStatus1) {
    for (const char* answer : {"1", "close"}) {
        SCOPED_TRACE(answer);
        WriteFile(m_answers, std::string(answer) + "\n");
        ProbeRun run = Probe(TARVO_LAUNCHER_PROBE, "exit");
        EXPECT_EQ(run.values["returned"], "1");
        EXPECT_EQ(run.values["alert before return"], "0");
        EXPECT_EQ(run.values["flag"], "1");
        EXPECT_EQ(ReadFile(m_transcript), Alert704(answer));
        EXPECT_EQ(run.values["after loop"], "1");
        EXPECT_EQ(run.status, 1);
    }
    EXPECT_TRUE(Logged(1, "Terminate app with error code 704 "));
}

}  // namespace

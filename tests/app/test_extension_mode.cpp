// The program as a browser starts it: standard input and output are pipes to
// the test, which plays the browser; HOME and TARVO_TEST_ROOT are scratch
// folders and the scripted presenter answers the alerts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/app/program_run.h"
#include "tests/launch/launch_test_util.h"
#include "tests/support/log_sandbox.h"
#include "tests/support/test_env.h"

namespace {

using tarvo::test::Frame;
using tarvo::test::ProgramRun;
using tarvo::test::ReadFile;
using tarvo::test::WriteFile;

// Runs the launcher program as a native-messaging host would be run. Each test starts it through
// Start with browser-style arguments and a length-prefixed frame on standard input. It then checks
// the reply bytes, the exit status, the sandbox log, and the transcript the scripted alert
// presenter writes. SetUp gives the presenter a fresh empty transcript and an answers file holding
// "1". TearDown unsets the presenter and idle variables again. kChromeOrigin is the argument form
// Chrome passes: the calling extension's origin.
constexpr const char* kChromeOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

class ExtensionModeProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        // ASSERT ends SetUp here if the log cannot be attached, since every test below reads it.
        ASSERT_TRUE(m_log.AttachAtLevel(5));
        m_transcript = m_log.env().dir() + "/transcript";
        const std::string answers = m_log.env().dir() + "/answers";
        // The presenter takes its answers from this file, one line per alert; "1" answers the
        // hello test's single alert with its first button.
        WriteFile(answers, "1\n");
        // Starting from an empty transcript is what lets the token test expect exactly "" after a
        // run that showed no alert.
        WriteFile(m_transcript, "");
        setenv("TARVO_TEST_ALERT_TRANSCRIPT", m_transcript.c_str(), 1);
        setenv("TARVO_TEST_ALERT_ANSWERS", answers.c_str(), 1);
        // English is pinned so the transcript holds the English alert texts searched for below.
        setenv("LANGUAGE", "en", 1);
        // A request the program refused leaves it idle: not for long here.
        setenv("TARVO_TEST_IDLE_TIMEOUT_MS", "300", 1);
    }
    void TearDown() override {
        unsetenv("TARVO_TEST_IDLE_TIMEOUT_MS");
        unsetenv("TARVO_TEST_ALERT_TRANSCRIPT");
        unsetenv("TARVO_TEST_ALERT_ANSWERS");
    }

    // closeOutput closes the reading end of the program's output before it replies, as a browser
    // that has already gone away would.
    ProgramRun Start(const std::vector<std::string>& args, const std::string& input,
                     bool closeOutput = false) {
        return tarvo::test::RunWithChannel(TARVO_LAUNCHER_PROGRAM, args, input, closeOutput);
    }

    std::string Transcript() const { return ReadFile(m_transcript); }

    tarvo::test::LogSandbox m_log;
    std::string m_transcript;
};

// With only --explain the program does not enter extension mode: the frame stays unread in the
// pipe and nothing is written back.
TEST_F(ExtensionModeProgram, WithoutExtensionArgumentStdinIsUnreadAndStdoutEmpty) {
    const ProgramRun run = Start({"--explain"}, Frame("WEBPAGE_HELLO_ORVEL"));
    EXPECT_EQ(run.unread, Frame("WEBPAGE_HELLO_ORVEL"));
    EXPECT_EQ(run.out, "");
}

TEST_F(ExtensionModeProgram, HelloIsAnsweredWithOneFrameThenAlert711AndStatus0) {
    // The two argument shapes: Chrome passes the caller's origin; Firefox passes the manifest path
    // and the extension id.
    const std::vector<std::vector<std::string>> forms = {
        {kChromeOrigin},
        {m_log.env().home() +
             "/.mozilla/native-messaging-hosts/net.tarvo.application_launcher.json",
         "tarvo@example.net"}};
    for (const auto& args : forms) {
        // Cleared per form, so the single-alert check below sees only this run's alerts.
        WriteFile(m_transcript, "");
        const ProgramRun run = Start(args, Frame("WEBPAGE_HELLO_ORVEL"));
        EXPECT_EQ(run.status, 0) << args[0];
        EXPECT_EQ(run.out, Frame("ORVEL_HELLO_WEBPAGE")) << args[0];
        // The first four bytes of the reply are its length prefix, compared byte for byte
        // including the zeros.
        EXPECT_EQ(run.out.substr(0, 4), std::string("\x22\0\0\0", 4));
        const std::string transcript = Transcript();
        EXPECT_NE(transcript.find("No suitable Java runtime was found."), std::string::npos)
            << transcript;
        // find and rfind agree only when "alert\n" occurs at most once; with the check above, that
        // means exactly one alert.
        EXPECT_EQ(transcript.find("alert\n"), transcript.rfind("alert\n")) << transcript;
    }
    // Checked once after the loop, on a log holding both runs: a level-1 record of error 711 must
    // be among them.
    EXPECT_TRUE(tarvo::test::HasRecord(ReadFile(m_log.LogPath()), 1, "Orvel::AppLauncher",
                                       "Terminate app with error code 711 "));
}

TEST_F(ExtensionModeProgram, ABrowserThatHasGoneCostsALogLineNotTheProcess) {
    // true closes the output pipe, so writing the hello reply fails; the run must still end with 0
    // and the failure is logged.
    const ProgramRun run = Start({kChromeOrigin}, Frame("WEBPAGE_HELLO_ORVEL"), true);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(m_log.Contents().find("'Orvel::ExtensionUtils' fwrite error"), std::string::npos);
}

TEST_F(ExtensionModeProgram, ALaunchStringsTokenNeverReachesTheLog) {
    const std::string token = "Zq7TokenQ93distinct";
    const std::string launch = tarvo::test::EncodeLaunch(
        "-AppId\"lt\" -AppAction\"Start\" -Host\"gw.example\" -ServerTokens\"DSID=" + token + "\"");
    // The launch string has a host and tokens but too little else, so validation refuses it after
    // it has been read and logged.
    const ProgramRun run = Start({"a-extension:b"}, Frame(launch));
    // Served as a request, and refused for what it lacks.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    const std::string log = m_log.Contents();
    // The log shows the message only as "xxxx"; the finds below check that neither the token nor
    // the encoded launch string leaks.
    EXPECT_NE(log.find("ORVEL launched in extension mode. Message = xxxx"), std::string::npos);
    EXPECT_NE(log.find("Extension messages received: xxxx"), std::string::npos);
    EXPECT_NE(log.find("ValidateParams failed"), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find(launch), std::string::npos);
    EXPECT_EQ(Transcript(), "");
}

// An empty first frame is no request: the reader is done and the program,
// with nothing to serve, ends after its quiet spell rather than never.
TEST_F(ExtensionModeProgram, WithoutAMessageTheProgramEndsWhenIdle) {
    // Four zero bytes are a frame whose length prefix is zero, that is, an empty message.
    const ProgramRun run = Start({kChromeOrigin}, std::string(4, '\0'));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    const std::string log = m_log.Contents();
    // find compares exact text, so this wording, repeated "launched" included, must match the log
    // line as written.
    EXPECT_NE(log.find("ORVEL launched is launched in extension mode but no message was received"),
              std::string::npos);
    EXPECT_NE(log.find("nothing to do: the program ends"), std::string::npos);
}

}  // namespace

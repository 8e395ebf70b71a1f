// The program as a browser starts it: standard input and output are pipes to
// the test, which plays the browser; HOME and TARVO_TEST_ROOT are scratch
// folders and the scripted presenter answers the alerts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/launch/launch_test_util.h"
#include "tests/support/log_sandbox.h"
#include "tests/support/test_env.h"

extern char** environ;

namespace {

using tarvo::test::ReadFile;
using tarvo::test::WriteFile;

constexpr const char* kChromeOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

std::string Frame(const std::string& message) {
    const std::string body = "{\"message\": \"" + message + "\"}";
    const uint32_t n = static_cast<uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&n), sizeof n) + body;
}

struct ProgramRun {
    int status = -1;
    std::string out;     // what the browser read
    std::string unread;  // what the program left in its input
};

class ExtensionModeProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_log.AttachAtLevel(5));
        m_transcript = m_log.env().dir() + "/transcript";
        const std::string answers = m_log.env().dir() + "/answers";
        WriteFile(answers, "1\n");
        WriteFile(m_transcript, "");
        setenv("TARVO_TEST_ALERT_TRANSCRIPT", m_transcript.c_str(), 1);
        setenv("TARVO_TEST_ALERT_ANSWERS", answers.c_str(), 1);
        setenv("LANGUAGE", "en", 1);
    }
    void TearDown() override {
        unsetenv("TARVO_TEST_ALERT_TRANSCRIPT");
        unsetenv("TARVO_TEST_ALERT_ANSWERS");
    }

    // Starts the program with args, writes input, and (unless closeOutput)
    // reads its output until it exits.
    ProgramRun Start(const std::vector<std::string>& args, const std::string& input,
                     bool closeOutput = false) {
        ProgramRun run;
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return run;
        }
        std::vector<std::string> store = {TARVO_LAUNCHER_PROGRAM};
        store.insert(store.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : store) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start the program";
            return run;
        }
        if (closeOutput) {
            close(out[0]);
            out[0] = -1;
        }
        EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (out[0] >= 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) {
                continue;
            }
            char block[4096];
            const ssize_t n = read(out[0], block, sizeof block);
            if (n <= 0) {
                break;
            }
            run.out.append(block, static_cast<size_t>(n));
        }
        int wstatus = 0;
        for (int i = 0; i < 200 && waitpid(pid, &wstatus, WNOHANG) == 0; ++i) {
            usleep(100000);
        }
        if (waitpid(pid, &wstatus, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << "the program did not end";
        }
        run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        close(in[1]);
        fcntl(in[0], F_SETFL, O_NONBLOCK);
        char block[4096];
        for (ssize_t n; (n = read(in[0], block, sizeof block)) > 0;) {
            run.unread.append(block, static_cast<size_t>(n));
        }
        close(in[0]);
        if (out[0] >= 0) {
            close(out[0]);
        }
        return run;
    }

    std::string Transcript() const { return ReadFile(m_transcript); }

    tarvo::test::LogSandbox m_log;
    std::string m_transcript;
};

TEST_F(ExtensionModeProgram, WithoutExtensionArgumentStdinIsUnreadAndStdoutEmpty) {
    const ProgramRun run = Start({"--explain"}, Frame("WEBPAGE_HELLO_ORVEL"));
    EXPECT_EQ(run.unread, Frame("WEBPAGE_HELLO_ORVEL"));
    EXPECT_EQ(run.out, "");
}

TEST_F(ExtensionModeProgram, HelloIsAnsweredWithOneFrameThenAlert711AndStatus0) {
    const std::vector<std::vector<std::string>> forms = {
        {kChromeOrigin},
        {m_log.env().home() +
             "/.mozilla/native-messaging-hosts/net.tarvo.application_launcher.json",
         "tarvo@example.net"}};
    for (const auto& args : forms) {
        WriteFile(m_transcript, "");
        const ProgramRun run = Start(args, Frame("WEBPAGE_HELLO_ORVEL"));
        EXPECT_EQ(run.status, 0) << args[0];
        EXPECT_EQ(run.out, Frame("ORVEL_HELLO_WEBPAGE")) << args[0];
        EXPECT_EQ(run.out.substr(0, 4), std::string("\x22\0\0\0", 4));
        const std::string transcript = Transcript();
        EXPECT_NE(transcript.find("No suitable Java runtime was found."), std::string::npos)
            << transcript;
        EXPECT_EQ(transcript.find("alert\n"), transcript.rfind("alert\n")) << transcript;
    }
    EXPECT_TRUE(tarvo::test::HasRecord(ReadFile(m_log.LogPath()), 1, "Orvel::AppLauncher",
                                       "Terminate app with error code 711 "));
}

TEST_F(ExtensionModeProgram, ABrowserThatHasGoneCostsALogLineNotTheProcess) {
    const ProgramRun run = Start({kChromeOrigin}, Frame("WEBPAGE_HELLO_ORVEL"), true);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(m_log.Contents().find("'Orvel::ExtensionUtils' fwrite error"), std::string::npos);
}

TEST_F(ExtensionModeProgram, ALaunchStringsTokenNeverReachesTheLog) {
    const std::string token = "Zq7TokenQ93distinct";
    const std::string launch = tarvo::test::EncodeLaunch(
        "-AppId\"lt\" -AppAction\"Start\" -Host\"gw.example\" -ServerTokens\"DSID=" + token + "\"");
    const ProgramRun run = Start({"a-extension:b"}, Frame(launch));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    const std::string log = m_log.Contents();
    EXPECT_NE(log.find("ORVEL launched in extension mode. Message = xxxx"), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find(launch), std::string::npos);
    EXPECT_EQ(Transcript(), "");
}

}  // namespace

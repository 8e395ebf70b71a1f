// Alerts and progress without a display: the scripted presenter, prompts on
// a real pseudo-terminal, and the case where nobody can be asked. The GTK
// dialogs have their own test program (test_alerts_gtk.cpp).
#include "platform/alerts.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/main_queue.h"
#include "platform/trust_panel.h"
#include "tests/setup/log_records.h"
#include "tests/support/log_sandbox.h"
#include "tests/support/test_env.h"

namespace {

namespace alerts = tarvo::alerts;
using tarvo::test::ReadFile;
using tarvo::test::WriteFile;

// Environment variables of the scripted presenter: the first names a file of answers, one per
// line, and the second names the file that records each alert and progress line. UseTheTerminal
// removes both in a child.
constexpr const char* kAnswers = "TARVO_TEST_ALERT_ANSWERS";
constexpr const char* kTranscript = "TARVO_TEST_ALERT_TRANSCRIPT";

// A three-button prompt. Script answer n picks button n, which RunModal returns as index n-1, so
// "2" gives 1.
alerts::Alert HostPrompt() {
    alerts::Alert alert;
    alert.title = "Tarvo Application Launcher";
    alert.text = "Tarvo Application Launcher";
    alert.informative = "This server is not on your list of trusted servers.\n\nServer: gw.example";
    alert.buttons = {"Always", "Yes", "No"};
    return alert;
}

// A one-button alert with message as its informative text; its only button is index 0.
alerts::Alert OkAlert(const std::string& message) {
    alerts::Alert alert;
    alert.title = "Tarvo Application Launcher";
    alert.text = "Tarvo Application Launcher";
    alert.informative = message;
    alert.buttons = {"OK"};
    return alert;
}

// A scratch folder with the script's variables pointing into it.
class ScriptedAlerts : public ::testing::Test {
  protected:
    // Only the transcript variable is set here, so tests that never call Answer run with no
    // answers script, as the progress tests do.
    void SetUp() override {
        m_answers = m_env.dir() + "/answers";
        m_transcript = m_env.dir() + "/transcript";
        setenv(kTranscript, m_transcript.c_str(), 1);
    }
    // Both variables are removed so a later test does not read this test's scratch files.
    void TearDown() override {
        unsetenv(kAnswers);
        unsetenv(kTranscript);
    }

    // Writes script to a scratch file and points the answers variable at it. A file of another
    // name is read from its own first line.
    void Answer(const std::string& script, const std::string& name = "answers") {
        const std::string path = m_env.dir() + "/" + name;
        WriteFile(path, script);
        setenv(kAnswers, path.c_str(), 1);
    }
    std::string Transcript() const { return ReadFile(m_transcript); }

    tarvo::test::ScopedTestEnv m_env;
    std::string m_answers, m_transcript;
};

// The comment line and the blank line use up no prompt, so the nine prompts meet 2, close, 9, 0,
// -1, abc, " 3 ", 1 and then the end of the script. Only 1 to 3 picks a button, with spaces
// allowed around it; every other answer returns -1 and is recorded as close.
TEST_F(ScriptedAlerts, AnswersAreTakenInOrderAndOnlyAButtonCounts) {
    Answer("# host prompts\n2\n\nclose\n9\n0\n-1\nabc\n 3 \n1\n");
    struct Case {
        const char* answer;
        int index;
    } const cases[] = {
        {"2", 1},  {"close", -1}, {"9", -1},
        {"0", -1}, {"-1", -1},    {"abc", -1},
        {"3", 2},  {"1", 0},      {"(script exhausted)", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(alerts::RunModal(HostPrompt()), c.index) << c.answer;
    }
    const std::string transcript = Transcript();
    // The first record runs up to its blank line, and the informative text's line feeds appear as
    // \n escapes so each field stays on one line.
    EXPECT_EQ(transcript.substr(0, transcript.find("\n\n") + 2),
              "alert\n"
              "style: warning\n"
              "title: Tarvo Application Launcher\n"
              "text: Tarvo Application Launcher\n"
              "informative: This server is not on your list of trusted servers.\\n\\nServer: "
              "gw.example\n"
              "button 1: Always\n"
              "button 2: Yes\n"
              "button 3: No\n"
              "answer: 2\n\n");
    std::vector<std::string> answers;
    std::istringstream lines(transcript);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("answer: ", 0) == 0) {
            answers.push_back(line.substr(8));
        }
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"2", "close", "close", "close", "close", "close",
                                                 "3", "1", "close"}));
}

TEST_F(ScriptedAlerts, TextsAreRecordedLiterallyWithControlsEscaped) {
    Answer("1\n");
    alerts::Alert alert = OkAlert("100%s done %n <b>bold</b>\x1b[2J\a \xff \xc2\x9b\tend");
    alert.style = alerts::Style::Informational;
    alert.title = "T\r";
    alert.buttons = {"_OK"};
    EXPECT_EQ(alerts::RunModal(alert), 0);
    EXPECT_EQ(Transcript(),
              "alert\n"
              "style: informational\n"
              "title: T\\x0D\n"
              "text: Tarvo Application Launcher\n"
              "informative: 100%s done %n <b>bold</b>\\x1B[2J\\x07 \xef\xbf\xbd \\u009B\\tend\n"
              "button 1: _OK\n"
              "answer: 1\n\n");
}

// The first file holds one answer, so the second prompt finds it exhausted and gets -1. The file
// named second then starts over with 3 and 1.
TEST_F(ScriptedAlerts, AnotherAnswersFileStartsItsOwnScript) {
    Answer("2\n", "first");
    EXPECT_EQ(alerts::RunModal(HostPrompt()), 1);
    EXPECT_EQ(alerts::RunModal(HostPrompt()), -1);
    Answer("3\n1\n", "second");
    EXPECT_EQ(alerts::RunModal(HostPrompt()), 2);
    EXPECT_EQ(alerts::RunModal(HostPrompt()), 0);
}

// A call from a worker thread and an alert without buttons both return -1 without writing a record
// or taking an answer. Both script answers are therefore left for the two main-thread alerts.
TEST_F(ScriptedAlerts, NothingIsShownOffTheMainThreadOrWithoutButtons) {
    Answer("1\n1\n");
    int offMain = 0;
    std::thread([&] { offMain = alerts::RunModal(OkAlert("from a worker")); }).join();
    EXPECT_EQ(offMain, -1);
    alerts::Alert noButton = OkAlert("no button");
    noButton.buttons.clear();
    EXPECT_EQ(alerts::RunModal(noButton), -1);
    EXPECT_EQ(Transcript(), "");
    // Neither took an answer from the script.
    EXPECT_EQ(alerts::RunModal(OkAlert("on the main thread")), 0);
    EXPECT_EQ(alerts::RunModal(OkAlert("again")), 0);
}

// The "progress..." lines of a transcript.
std::vector<std::string> ProgressLines(const std::string& transcript) {
    std::vector<std::string> out;
    std::istringstream lines(transcript);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("progress", 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

// The bytes of each "progress: B of T" line, checking they rise.
std::vector<uint64_t> RisingSteps(const std::vector<std::string>& lines, int64_t total) {
    std::vector<uint64_t> steps;
    const std::string suffix = " of " + std::to_string(total);
    for (const std::string& line : lines) {
        if (line.rfind("progress: ", 0) == 0) {
            EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix) << line;
            steps.push_back(std::stoull(line.substr(10)));
            if (steps.size() > 1) {
                EXPECT_GT(steps.back(), steps[steps.size() - 2]) << line;
            }
        }
    }
    return steps;
}

// 10 << 20 is 10485760 bytes, fed in 16 KiB steps: 641 updates, of which the transcript keeps one
// per whole percent, 101 from 0 to 100.
TEST_F(ScriptedAlerts, ProgressRisesInShortStepsAndEndsAtTheSize) {
    const int64_t size = 10 << 20;
    alerts::BeginProgress("TSSetupClientInstaller.ext.osx");
    for (int64_t bytes = 0; bytes <= size; bytes += 16 << 10) {
        alerts::UpdateProgress(static_cast<uint64_t>(bytes), size);
    }
    alerts::EndProgress();
    std::vector<std::string> lines = ProgressLines(Transcript());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "progress begin: TSSetupClientInstaller.ext.osx");
    EXPECT_EQ(lines.back(), "progress end: 10485760 of 10485760");
    const std::vector<uint64_t> steps = RisingSteps(lines, size);
    EXPECT_EQ(steps.size(), 101u);  // 0 % .. 100 %, one line each
    EXPECT_EQ(steps.back(), static_cast<uint64_t>(size));

    // Without a total: a step per MiB.
    WriteFile(m_transcript, "");
    // The transcript was just emptied, so only this run is read. With total -1, 49 updates in 64
    // KiB steps up to 3 MiB leave steps at 0, 1, 2 and 3 MiB only.
    alerts::BeginProgress("unknown size");
    for (uint64_t bytes = 0; bytes <= (3u << 20); bytes += 64 << 10) {
        alerts::UpdateProgress(bytes, -1);
    }
    alerts::EndProgress();
    lines = ProgressLines(Transcript());
    EXPECT_EQ(RisingSteps(lines, -1), (std::vector<uint64_t>{0, 1 << 20, 2 << 20, 3 << 20}));
    EXPECT_EQ(lines.back(), "progress end: 3145728 of -1");
}

// Nothing is recorded while the worker runs. The main thread's Run then handles what the worker
// queued and returns 0 after the worker's Terminate(0), with begin, steps and end all in the
// transcript.
TEST_F(ScriptedAlerts, ProgressFromAnotherThreadIsShownByTheMainThread) {
    const int64_t size = 1 << 20;
    std::thread worker([&] {
        alerts::BeginProgress("applet.jar");
        for (int64_t bytes = 0; bytes <= size; bytes += 1024) {
            alerts::UpdateProgress(static_cast<uint64_t>(bytes), size);
        }
        alerts::EndProgress();
        tarvo::main_queue::Terminate(0);
    });
    worker.join();
    EXPECT_EQ(Transcript(), "") << "progress was shown off the main thread";
    EXPECT_EQ(tarvo::main_queue::Run(), 0);
    const std::vector<std::string> lines = ProgressLines(Transcript());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "progress begin: applet.jar");
    EXPECT_EQ(lines.back(), "progress end: 1048576 of 1048576");
    EXPECT_FALSE(RisingSteps(lines, size).empty());
}

// ---------------------------------------------------------------------------
// Prompts on a terminal.

struct TerminalRun {
    // Otherwise it is the child's exit status minus 10, so a returned -1 arrives as status 9.
    int answer = -2;         // -2: the child did not finish
    std::string screen;      // everything the terminal showed, without CRs
    std::string stdoutText;  // what the child wrote to standard output
    std::string stdinLeft;   // what was left unread on standard input
};

// Removes the variables that would pick another presenter, in a child.
void UseTheTerminal() {
    // Display variables and the script variables would each select another presenter, so removing
    // them leaves the terminal.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", kAnswers, kTranscript}) {
        unsetenv(name);
    }
}

// Non-blocking reads stop at an empty pipe even if a write end is still open; the callers close
// their own write ends first.
std::string Drain(int fd) {
    std::string out;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// Shows alert in a child whose controlling terminal is a new pseudo-terminal,
// typing each of `typed` when the prompt has appeared once more. Standard
// input holds an answer of its own that must stay unread.
// show() runs in the child and returns the answer; buttons is how many the
// prompt offers.
TerminalRun RunOnTerminal(const std::function<int()>& show, size_t buttons,
                          const std::vector<std::string>& typed) {
    TerminalRun run;
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) {
        ADD_FAILURE() << "pipe";
        return run;
    }
    // A decoy answer waits on the child's standard input. If the prompt read standard input it
    // would take these bytes and pick button 1, which stdinLeft would reveal.
    const std::string decoy = "1\n";
    EXPECT_EQ(write(in[1], decoy.data(), decoy.size()), static_cast<ssize_t>(decoy.size()));
    int master = -1;
    // The child gets a new session whose controlling terminal is the pseudo-terminal. It then
    // swaps standard input and output for the pipes, so the prompt can reach the pseudo-terminal
    // only as the controlling terminal.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        UseTheTerminal();
        // Exit statuses run from 0 to 255, so the answer is shifted by 10: -1 leaves as 9 and
        // button 3 as 12. _exit skips exit handlers and the stdio buffers copied from the test
        // process.
        _exit(show() + 10);
    }
    close(out[1]);
    close(in[1]);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty";
        return run;
    }
    // The prompt the terminal presenter prints, for example "Choose 1-3: " for three buttons.
    // Counting its copies tells how often input was asked for.
    const std::string prompt =
        buttons == 1 ? "Press Enter: " : "Choose 1-" + std::to_string(buttons) + ": ";
    size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        // An input is typed only once the prompt has appeared more often than inputs were sent, so
        // no reply arrives before the prompt meant to read it. A re-ask after a bad answer
        // receives the next input.
        size_t prompts = 0;
        for (size_t at = run.screen.find(prompt); at != std::string::npos;
             at = run.screen.find(prompt, at + 1)) {
            ++prompts;
        }
        if (sent < typed.size() && prompts > sent) {
            EXPECT_EQ(write(master, typed[sent].data(), typed[sent].size()),
                      static_cast<ssize_t>(typed[sent].size()));
            ++sent;
        }
        struct pollfd p = {master, POLLIN, 0};
        // After 20 seconds the child is killed and the loop is left; waitpid then sees a signal,
        // so answer stays -2.
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the prompt did not finish; screen so far:\n" << run.screen;
            kill(pid, SIGKILL);
            break;
        }
        // The 100 ms timeout returns to the top, so prompts are recounted and the deadline is
        // checked even while the child prints nothing.
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buffer[1024];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break;  // EIO: the child has gone
        }
        for (ssize_t i = 0; i < n; ++i) {
            // The terminal turns each line feed into CR LF, so CRs are dropped and the screen can
            // be matched with plain \n.
            if (buffer[i] != '\r') {
                run.screen += buffer[i];
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        run.answer = WEXITSTATUS(status) - 10;
    }
    run.stdoutText = Drain(out[0]);
    run.stdinLeft = Drain(in[0]);
    close(out[0]);
    close(in[0]);
    close(master);
    return run;
}

TerminalRun RunOnTerminal(const alerts::Alert& alert, const std::vector<std::string>& typed) {
    return RunOnTerminal([&alert] { return alerts::RunModal(alert); }, alert.buttons.size(), typed);
}

// Enter alone answers only a one-button alert; with three buttons it asks again. 9, 0 and yes also
// ask again, and " 3 " is taken. \x04 is the terminal's end-of-file key and yields -1, even with
// one button.
TEST(TerminalAlerts, NumberedButtonsAndEnterOnlyForALoneButton) {
    struct Case {
        const char* what;
        alerts::Alert alert;
        std::vector<std::string> typed;
        int answer;
    } const cases[] = {
        {"Enter picks a lone button", OkAlert("Setup failed."), {"\n"}, 0},
        {"its number too", OkAlert("Setup failed."), {"1\n"}, 0},
        {"Enter alone asks again", HostPrompt(), {"\n", "2\n"}, 1},
        {"no button, no number", HostPrompt(), {"9\n", "0\n", "yes\n", " 3 \n"}, 2},
        {"end of input", HostPrompt(), {"\x04"}, -1},
        {"end of input, lone button", OkAlert("Setup failed."), {"\x04"}, -1},
    };
    for (const Case& c : cases) {
        const TerminalRun run = RunOnTerminal(c.alert, c.typed);
        EXPECT_EQ(run.answer, c.answer) << c.what << "\n" << run.screen;
        EXPECT_EQ(run.stdoutText, "") << c.what;
        EXPECT_EQ(run.stdinLeft, "1\n") << c.what << ": standard input was read";
    }
}

TEST(TerminalAlerts, TextsAppearLiterallyAndControlsEscaped) {
    alerts::Alert alert = HostPrompt();
    alert.informative =
        "Line one\n\tindented %s%n <b>x</b>\x1b]0;owned\a\x1b[2J \xc2\x9b"
        "6n \xff.";
    alert.buttons = {"_Always", "Yes\x1b[A", "No"};
    const TerminalRun run = RunOnTerminal(alert, {"3\n"});
    EXPECT_EQ(run.answer, 2);
    EXPECT_NE(run.screen.find("Tarvo Application Launcher\n\nLine one\n\tindented %s%n <b>x</b>"
                              "\\x1B]0;owned\\x07\\x1B[2J \\u009B6n \xef\xbf\xbd.\n"),
              std::string::npos)
        << run.screen;
    EXPECT_NE(run.screen.find("  1) _Always\n  2) Yes\\x1B[A\n  3) No\nChoose 1-3: "),
              std::string::npos)
        << run.screen;
    for (const char raw : {'\x1b', '\a'}) {
        EXPECT_EQ(run.screen.find(raw), std::string::npos) << "raw control " << int(raw);
    }
    EXPECT_EQ(run.screen.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(run.stdoutText, "");
}

// The trust panel on the terminal: its texts and one line per certificate
// detail (controls escaped), OK (1) accepts, Cancel (2) and end of input refuse.
TEST(TerminalAlerts, TheTrustPanelShowsTheCertificateAndRefusesAtEndOfInput) {
    tarvo::trustpanel::Panel panel;
    panel.title = "Tarvo Application Launcher";
    panel.message = "The server's certificate is not trusted.";
    panel.informative = "The identity of the server \"gw.example\" cannot be verified.";
    panel.acceptButton = "OK";
    panel.refuseButton = "Cancel";
    panel.certificate = {"CN=gw.example\nReason: forged\x1b[2J",
                         "CN=Issuer",
                         "2026-01-01 00:00:00 UTC",
                         "2027-01-01 00:00:00 UTC",
                         "AB:CD",
                         "self-signed certificate"};
    // Acceptance becomes answer 0 and refusal 1, matching the two buttons. The last case shows
    // that Enter alone asks again before 1 accepts.
    const auto show = [&panel] { return tarvo::trustpanel::Run(panel) ? 0 : 1; };
    const struct {
        std::vector<std::string> typed;
        int answer;
    } cases[] = {{{"1\n"}, 0}, {{"2\n"}, 1}, {{"\x04"}, 1}, {{"\n", "1\n"}, 0}};
    for (const auto& c : cases) {
        const TerminalRun run = RunOnTerminal(show, 2, c.typed);
        EXPECT_EQ(run.answer, c.answer) << run.screen;
        EXPECT_EQ(run.stdinLeft, "1\n");
        // The certificate details appear in a fixed order under their labels. The subject's line
        // feed and ESC are escaped, so it stays on its own line.
        EXPECT_NE(
            run.screen.find("The identity of the server \"gw.example\" cannot be verified.\n\n"
                            "Subject: CN=gw.example\\nReason: forged\\x1B[2J\n"
                            "Issuer: CN=Issuer\nValid from: 2026-01-01 00:00:00 UTC\n"
                            "Valid until: 2027-01-01 00:00:00 UTC\nSHA-256: AB:CD\n"
                            "Reason: self-signed certificate\n\n  1) OK\n  2) Cancel\n"),
            std::string::npos)
            << run.screen;
    }
}

// Standard output is a pipe, so the bar can reach only the controlling terminal. 4 MiB in 256 KiB
// steps makes 17 updates, 30 ms apart.
TEST(TerminalAlerts, ProgressIsOneLineRedrawnInPlace) {
    int master = -1;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]), close(out[1]);
        UseTheTerminal();
        alerts::BeginProgress("setup\x1b[2J.osx");
        for (uint64_t bytes = 0; bytes <= (4u << 20); bytes += 256 << 10) {
            alerts::UpdateProgress(bytes, 4 << 20);
            usleep(30000);
        }
        alerts::EndProgress();
        _exit(0);
    }
    close(out[1]);
    ASSERT_GT(pid, 0);
    std::string raw;
    char buffer[1024];
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0) {
        raw.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Several redraws of one line, the last at 100 %, then one line feed.
    EXPECT_GE(std::count(raw.begin(), raw.end(), '\r'), 3) << raw;
    EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 1) << raw;
    EXPECT_EQ(raw.find('\x1b'), std::string::npos) << raw;
    // The search starts three bytes before the end to pass over the final CR LF and find the CR
    // that begins the last redraw. 4 << 20, that is 4194304 bytes, shows as 4.2 after the escaped
    // name.
    const std::string last = raw.substr(raw.rfind('\r', raw.size() - 3) + 1);
    EXPECT_EQ(last.rfind("setup\\x1B[2J.osx  4.2", 0), 0u) << last;
    EXPECT_NE(last.find("100%"), std::string::npos) << last;
    EXPECT_EQ(Drain(out[0]), "");
    close(out[0]);
    close(master);
}

// Without a display and without a controlling terminal nobody can answer:
// the alert is logged and counts as not answered.
TEST(Alerts, WithNobodyToAskTheAlertIsLoggedAndUnanswered) {
    tarvo::test::LogSandbox log;
    ASSERT_TRUE(log.AttachAtLevel(3));
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]), close(out[1]);
        setsid();  // a new session has no controlling terminal
        UseTheTerminal();
        // With no display, no script and no controlling terminal, RunModal returns -1, leaving as
        // status 9 and printing nothing to standard output.
        _exit(alerts::RunModal(OkAlert("Setup failed.")) + 10);
    }
    close(out[1]);
    ASSERT_GT(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) - 10, -1);
    EXPECT_EQ(Drain(out[0]), "");
    close(out[0]);
    EXPECT_TRUE(tarvo::test::HasRecord(log.Contents(), 1, "alerts",
                                       "No display and no terminal: alert \"Tarvo Application "
                                       "Launcher\" \"Setup failed.\" not shown"))
        << log.Contents();
}

}  // namespace

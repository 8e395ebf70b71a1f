// Common ground of the shell's tests: a scratch HOME and TARVO_TEST_ROOT with
// the trace log attached, the scripted alert presenter pointed into it, the
// two allow-list paths.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/support/log_sandbox.h"
#include "tests/support/test_env.h"

namespace tarvo::test {

// Runs a bash script with PROGRAM naming program; its exit status.
inline int RunScript(const std::string& program, const std::string& script) {
    const std::string command = "PROGRAM='" + program + "' bash -c '" + script + "'";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ShellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_log.AttachAtLevel(5));
        // The catalog's language is chosen once per process: English texts.
        setenv("LANGUAGE", "en", 1);
        m_answers = dir() + "/answers";
        m_transcript = dir() + "/transcript";
        setenv("TARVO_TEST_ALERT_ANSWERS", m_answers.c_str(), 1);
        setenv("TARVO_TEST_ALERT_TRANSCRIPT", m_transcript.c_str(), 1);
        Answers("");
    }
    void TearDown() override {
        unsetenv("TARVO_TEST_ALERT_ANSWERS");
        unsetenv("TARVO_TEST_ALERT_TRANSCRIPT");
    }

    const std::string& dir() const { return m_log.env().dir(); }
    std::string GlobalList() const { return m_log.env().root() + "/usr/local/tarvo/whitelist.txt"; }
    std::string UserFolder() const {
        return m_log.env().home() + "/Library/Application Support/Tarvo Secure";
    }
    std::string UserList() const { return UserFolder() + "/whitelist.txt"; }

    // Writes a list, making its folders.
    static void WriteList(const std::string& path, const std::string& content) {
        const std::string folder = path.substr(0, path.rfind('/'));
        std::string command = "mkdir -p '" + folder + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        WriteFile(path, content);
    }

    // The scripted answers for the alerts to come; each answers one alert.
    void Answers(const std::string& lines) {
        // A fresh file name each time: the script re-reads only a new name.
        m_answers = dir() + "/answers-" + std::to_string(++m_answerFiles);
        WriteFile(m_answers, lines);
        setenv("TARVO_TEST_ALERT_ANSWERS", m_answers.c_str(), 1);
    }
    std::string Transcript() const { return ReadFile(m_transcript); }
    // How many records of this kind ("alert", "trust panel") were shown.
    int Shown(const std::string& kind = "alert") const {
        const std::string t = "\n" + Transcript();
        int n = 0;
        for (size_t at = t.find("\n" + kind + "\n"); at != std::string::npos;
             at = t.find("\n" + kind + "\n", at + 1)) {
            ++n;
        }
        return n;
    }
    std::string Log() const { return m_log.Contents(); }

    LogSandbox m_log;
    std::string m_answers, m_transcript;
    int m_answerFiles = 0;
};

}  // namespace tarvo::test

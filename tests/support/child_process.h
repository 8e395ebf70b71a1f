// A helper program a test starts (a fixture server or proxy), with its
// standard output on a pipe the test reads line by line. Stopped with TERM and
// reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarvo::test {

class ChildWithOutput {
  public:
    ChildWithOutput() = default;
    // Starts args[0] (an absolute path) with args and the test's environment.
    explicit ChildWithOutput(std::vector<std::string> args);
    ~ChildWithOutput();
    ChildWithOutput(const ChildWithOutput&) = delete;
    ChildWithOutput& operator=(const ChildWithOutput&) = delete;

    bool started() const { return m_pid > 0; }
    // The next line of output without its line feed, waiting at most
    // timeoutMs; empty on time-out or end of output.
    std::string ReadLine(int timeoutMs);
    // The port of a fixture that announces itself with "PORT n" on its first
    // line; 0 when it did not within timeoutMs.
    int ReadPortLine(int timeoutMs);
    // Whatever the child writes until it closes its output, with the lines
    // not read yet; stops after timeoutMs in any case.
    std::string ReadToEnd(int timeoutMs);
    void Stop();

  private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
};

}  // namespace tarvo::test

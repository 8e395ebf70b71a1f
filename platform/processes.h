// Running applications and started programs.
//
// An "application" here is what a desktop user would call one: a process of
// the current user whose executable lies inside an "X.app" directory bundle,
// known by that bundle's CFBundleIdentifier.
//
// Programs are always started with an argument vector, never through a shell
// that would re-read the text. Standard input is /dev/null: the launcher's own
// standard input may be a browser's message channel, and a child must neither
// consume it nor stop waiting for a terminal.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarvo::processes {

struct RunningApp {
    int pid;
    std::string executable;
    std::string bundleIdentifier;  // empty when the bundle's Info.plist has none
};

// The current user's applications, from a /proc scan, in pid order.
std::vector<RunningApp> RunningApplications();

// A program the caller watches until it ends.
//
// The child leads its own process group, so a signal sent through Signal()
// reaches everything it started (the commands of a shell line included).
// Captured standard output is read while the child runs, so a program that
// writes more than a pipe holds cannot block; without capture it goes to
// /dev/null. A Child destroyed while its program still runs leaves the
// program running, without a reader for captured output.
class Child {
  public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts argv[0] with argv (no shell); env empty = inherit, else exactly
    // these "K=V". False, with the reason in *error, when it cannot be
    // started (missing or non-executable program included).
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               bool captureOutput, std::string* error = nullptr);

    // Makes Start() run the program in the open file `fd` (a file verified
    // through that descriptor) instead of looking argv[0] up again; argv[0]
    // is still the name the program is given. -1 (the default) goes by path.
    // The descriptor must stay open until Start() returns.
    void setProgramFd(int fd) { m_programFd = fd; }

    int pid() const { return m_pid; }

    // Whether the program still runs; collects its status once it has ended.
    bool Running();
    // Waits at most `milliseconds` for the program to end, checking every
    // 100 ms; true when it has ended.
    bool WaitFor(int milliseconds);
    // Waits without limit.
    void Wait();
    // Sends `signal` to the child's process group; false when it has ended
    // already or the signal could not be sent.
    bool Signal(int signal);

    // The exit status, or the number of the signal that ended the program;
    // -1 while it runs or when it never started.
    int Status() const { return m_status; }
    bool EndedBySignal() const { return m_signalled; }
    // Everything the program wrote to standard output (when captured).
    const std::string& Output() const { return m_output; }

  private:
    void ReadAvailable();
    void CloseOutput();

    pid_t m_pid = -1;
    int m_programFd = -1;
    int m_outFd = -1;
    bool m_reaped = false;
    bool m_signalled = false;
    int m_status = -1;
    std::string m_output;
};

// Starts a program that lives on by itself, as a desktop launch does: it is
// not waited for, its standard output goes to /dev/null and it is never left
// behind as a zombie of this process. False, with the reason in *error, when
// it cannot be started. A programFd other than -1 runs the program in that
// open file, as Child::setProgramFd does.
bool StartDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   std::string* error = nullptr, int programFd = -1);

}  // namespace tarvo::processes

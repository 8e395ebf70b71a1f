// A scratch folder in which the shared trace log starts from nothing.
//
// The log's control blocks and semaphores are kernel objects that outlive the
// test process, so the sandbox removes the ones its scenario created (both
// scopes) before the folders go, and leaves this process detached.
#pragma once

#include <string>

#include "tests/support/test_env.h"

namespace tarvo::test {

class LogSandbox {
  public:
    LogSandbox();
    ~LogSandbox();
    LogSandbox(const LogSandbox&) = delete;
    LogSandbox& operator=(const LogSandbox&) = delete;

    // Attaches this process and raises the shared trace level, so that records
    // up to that level are written. False when attaching failed.
    bool AttachAtLevel(int level);

    // The system-wide scope's log folder and file inside the sandbox.
    std::string Dir() const;
    std::string LogPath() const { return Dir() + "/TarvoClient.log"; }
    // Everything written to any trace log file under the sandbox so far.
    std::string Contents() const;
    const ScopedTestEnv& env() const { return m_env; }

  private:
    ScopedTestEnv m_env;  // first: the log must attach inside the scratch folder
};

}  // namespace tarvo::test

// Test isolation: a private scratch folder with its own TARVO_TEST_ROOT and
// HOME for the lifetime of one object, restored and removed afterwards.
#pragma once

#include <string>

namespace tarvo::test {

class ScopedTestEnv {
  public:
    ScopedTestEnv();
    ~ScopedTestEnv();
    ScopedTestEnv(const ScopedTestEnv&) = delete;
    ScopedTestEnv& operator=(const ScopedTestEnv&) = delete;

    const std::string& dir() const { return m_dir; }    // the scratch folder
    const std::string& root() const { return m_root; }  // TARVO_TEST_ROOT
    const std::string& home() const { return m_home; }  // HOME

  private:
    std::string m_dir, m_root, m_home;
    std::string m_oldRoot, m_oldHome;
    bool m_hadRoot = false, m_hadHome = false;
};

// Sets one environment variable for the lifetime of the object, then puts
// back what was there (or nothing).
class ScopedEnvVar {
  public:
    ScopedEnvVar(const char* name, const char* value);
    ~ScopedEnvVar();
    ScopedEnvVar(const ScopedEnvVar&) = delete;
    ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

  private:
    std::string m_name, m_old;
    bool m_had = false;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// Removes a folder tree; quiet when it is already gone.
void RemoveTree(const std::string& path);

}  // namespace tarvo::test

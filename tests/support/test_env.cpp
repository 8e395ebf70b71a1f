/*
 * Isolates tests through the environment and the filesystem. ScopedTestEnv makes a fresh folder
 * under the system temp directory and points TARVO_TEST_ROOT and HOME into it. On destruction it
 * restores both and removes the folder unless TARVO_KEEP_SCRATCH is set. ScopedEnvVar does the
 * same for a single variable. Both use SaveEnv and RestoreEnv, so a variable that was absent
 * before is unset again rather than left empty.
 */
#include "tests/support/test_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tarvo::test {

namespace {

void SaveEnv(const char* name, std::string& value, bool& had) {
    const char* v = std::getenv(name);
    had = v != nullptr;
    if (had) {
        value = v;
    }
}

void RestoreEnv(const char* name, const std::string& value, bool had) {
    if (had) {
        setenv(name, value.c_str(), 1);
    } else {
        unsetenv(name);
    }
}

}  // namespace

ScopedEnvVar::ScopedEnvVar(const char* name, const char* value) : m_name(name) {
    SaveEnv(name, m_old, m_had);
    setenv(name, value, 1);
}

ScopedEnvVar::~ScopedEnvVar() {
    RestoreEnv(m_name.c_str(), m_old, m_had);
}

ScopedTestEnv::ScopedTestEnv() {
    std::string base = std::filesystem::temp_directory_path().string() + "/tarvo-test-XXXXXX";
    // mkdtemp fills in the XXXXXX in place. Its failure only records a non-fatal test failure, so
    // construction goes on.
    if (mkdtemp(base.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a scratch folder";
    }
    m_dir = base;
    m_root = m_dir + "/root";
    m_home = m_dir + "/home";
    std::filesystem::create_directories(m_root);
    std::filesystem::create_directories(m_home);
    SaveEnv("TARVO_TEST_ROOT", m_oldRoot, m_hadRoot);
    SaveEnv("HOME", m_oldHome, m_hadHome);
    setenv("TARVO_TEST_ROOT", m_root.c_str(), 1);
    setenv("HOME", m_home.c_str(), 1);
}

ScopedTestEnv::~ScopedTestEnv() {
    RestoreEnv("TARVO_TEST_ROOT", m_oldRoot, m_hadRoot);
    RestoreEnv("HOME", m_oldHome, m_hadHome);
    if (std::getenv("TARVO_KEEP_SCRATCH") == nullptr) {
        RemoveTree(m_dir);
    }
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

void RemoveTree(const std::string& path) {
    std::error_code ec;
    // The error_code overload reports failure instead of throwing, which keeps the destructors
    // that call it from throwing.
    std::filesystem::remove_all(path, ec);
}

}  // namespace tarvo::test

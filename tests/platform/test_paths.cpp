/*
 * Checks the path helpers. The home directory comes from HOME only when that value is absolute,
 * and from the password entry of the real user ID otherwise. System paths are placed under an
 * absolute test root taken from the environment and left unchanged without one. Shared-memory
 * names are flattened to a single leading slash and carry something tied to the test root.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/test_env.h"

namespace {

TEST(Paths, HomeComesFromAbsoluteHomeElsePasswordDatabase) {
    tarvo::test::ScopedTestEnv env;
    EXPECT_EQ(tarvo::paths::HomeDirectory(), env.home());

    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    // A relative HOME and an empty HOME are both rejected, and the password entry for getuid() is
    // used instead, as when HOME is unset.
    for (const char* bad : {"relative/home", ""}) {
        setenv("HOME", bad, 1);
        EXPECT_EQ(tarvo::paths::HomeDirectory(), pw->pw_dir) << "HOME=" << bad;
    }
    unsetenv("HOME");
    EXPECT_EQ(tarvo::paths::HomeDirectory(), pw->pw_dir);
}

TEST(Paths, SystemPathsMoveUnderTheTestRoot) {
    tarvo::test::ScopedTestEnv env;
    EXPECT_EQ(tarvo::paths::SystemPath("/var/log/Tarvo Secure/Logging"),
              env.root() + "/var/log/Tarvo Secure/Logging");
    // Trailing slashes on the root are collapsed, so "root///" joined with "/usr/local/..." still
    // has a single separator.
    setenv("TARVO_TEST_ROOT", (env.root() + "///").c_str(), 1);
    EXPECT_EQ(tarvo::paths::SystemPath("/usr/local/tarvo/whitelist.txt"),
              env.root() + "/usr/local/tarvo/whitelist.txt");

    // A relative root is ignored rather than resolved against the working folder.
    setenv("TARVO_TEST_ROOT", "scratch", 1);
    EXPECT_EQ(tarvo::paths::SystemPath("/usr/local/tarvo/whitelist.txt"),
              "/usr/local/tarvo/whitelist.txt");
    unsetenv("TARVO_TEST_ROOT");
    EXPECT_EQ(tarvo::paths::SystemPath("/var/log/x"), "/var/log/x");
}

TEST(Paths, SharedMemoryNamesAreLegalAndSeparatedPerTestRoot) {
    unsetenv("TARVO_TEST_ROOT");
    // Each slash after the first becomes a dot, e.g. "/Library/Users/debuglog.shm" becomes
    // "/Library.Users.debuglog.shm", giving the one-leading-slash form that POSIX shared-memory
    // names use.
    EXPECT_EQ(tarvo::paths::SharedMemoryName("/Tarvo Secure/debuglog.shm"),
              "/Tarvo Secure.debuglog.shm");
    EXPECT_EQ(tarvo::paths::SharedMemoryName("/Library/Users/debuglog.shm"),
              "/Library.Users.debuglog.shm");

    std::string first, second;
    {
        tarvo::test::ScopedTestEnv env;
        first = tarvo::paths::SharedMemoryName("/Tarvo Secure/debuglog.shm");
    }
    {
        tarvo::test::ScopedTestEnv env;
        second = tarvo::paths::SharedMemoryName("/Tarvo Secure/debuglog.shm");
    }
    // Under a test root the name keeps that single-slash form and the flattened suffix, but two
    // scratch roots must give different names, so parallel runs don't share a segment.
    for (const std::string& name : {first, second}) {
        EXPECT_EQ(name.front(), '/');
        EXPECT_EQ(name.find('/', 1), std::string::npos) << name;
        EXPECT_NE(name.find("Tarvo Secure.debuglog.shm"), std::string::npos) << name;
    }
    EXPECT_NE(first, second);
}

}  // namespace

// The download folder, per-architecture names, architecture checks and in-place
// unpacking, on the real file system and with the real zip tool.
#include "setup/dsPlatformUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/setup/log_records.h"
#include "tests/support/log_sandbox.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using tarvo::test::HasRecord;
using tarvo::test::ReadFile;
using tarvo::test::WriteFile;

std::string Machine() {
    struct utsname u {};
    uname(&u);
    return u.machine;
}

// One environment variable for one scope, restored afterwards.
class ScopedVar {
  public:
    ScopedVar(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) {
            m_had = true;
            m_old = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedVar() {
        if (m_had) {
            setenv(m_name, m_old.c_str(), 1);
        } else {
            unsetenv(m_name);
        }
    }
    ScopedVar(const ScopedVar&) = delete;
    ScopedVar& operator=(const ScopedVar&) = delete;

  private:
    const char* m_name;
    bool m_had = false;
    std::string m_old;
};

struct ScopedTmpdir : ScopedVar {
    explicit ScopedTmpdir(const char* value) : ScopedVar("TMPDIR", value) {}
};

class PlatformUtilsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(log.AttachAtLevel(4));
        fs::create_directories(tmp);
    }
    std::string TempPath(int size = kDSPlatformPathMax) {
        std::vector<char> out(static_cast<size_t>(size > 0 ? size : 1), '\x7f');
        const int len = GetTempPath(size, out.data());
        return len > 0 ? std::string(out.data(), static_cast<size_t>(len)) : std::string();
    }

    tarvo::test::LogSandbox log;
    const std::string tmp = log.env().dir() + "/tmp";
};

TEST_F(PlatformUtilsTest, TempPathIsAPrivateFolderUnderTmpdir) {
    ScopedTmpdir t((tmp + "/").c_str());
    const std::string expected = tmp + "/SetupClient/";
    EXPECT_EQ(TempPath(), expected);
    struct stat st {};
    ASSERT_EQ(lstat(expected.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(TempPath(), expected);  // an existing folder of our own is fine
    EXPECT_TRUE(HasRecord(log.Contents(), 4, "osx/dsPlatformUtils", "temporary path: " + expected));

    // The exact length fits; one byte less does not, and nothing is cut short.
    EXPECT_EQ(TempPath(static_cast<int>(expected.size()) + 1), expected);
    EXPECT_EQ(TempPath(static_cast<int>(expected.size())), "");
    EXPECT_EQ(GetTempPath(kDSPlatformPathMax, nullptr), 0);
}

// TMPDIR first, then the user's runtime folder, then the user's cache folder;
// never the shared /tmp. Relative values do not count.
TEST_F(PlatformUtilsTest, TempPathFallsBackToFoldersOfTheUser) {
    const std::string home = log.env().home();
    const std::string runtime = log.env().dir() + "/run-user";
    const std::string runtimeSlash = runtime + "/";
    const std::string cache = log.env().dir() + "/cache";
    fs::create_directories(runtime);
    fs::create_directories(log.env().root() + "/tmp");
    struct Row {
        const char* tmpdir;
        const char* runtimeDir;
        const char* cacheHome;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {tmp.c_str(), runtime.c_str(), cache.c_str(), tmp + "/SetupClient/"},
        {nullptr, runtime.c_str(), cache.c_str(), runtime + "/SetupClient/"},
        {"", runtimeSlash.c_str(), nullptr, runtime + "/SetupClient/"},
        {"relative/tmp", nullptr, cache.c_str(), cache + "/Tarvo Secure/SetupClient/"},
        {nullptr, "relative/run", "", home + "/.cache/Tarvo Secure/SetupClient/"},
        {nullptr, nullptr, "relative/cache", home + "/.cache/Tarvo Secure/SetupClient/"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        ScopedVar t("TMPDIR", row.tmpdir);
        ScopedVar r("XDG_RUNTIME_DIR", row.runtimeDir);
        ScopedVar c("XDG_CACHE_HOME", row.cacheHome);
        EXPECT_EQ(TempPath(), row.expected);
        // The folder and, in the cache, the product folder above it are private.
        std::vector<std::string> made = {row.expected};
        if (row.expected.find("/Tarvo Secure/") != std::string::npos) {
            made.push_back(row.expected.substr(0, row.expected.find("/SetupClient/")));
        }
        for (const std::string& path : made) {
            struct stat st {};
            ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(st.st_mode & 0777, 0700u) << path;
        }
    }
    EXPECT_FALSE(fs::exists(log.env().root() + "/tmp/SetupClient"));
}

// Runs `body` in a child process as user `uid` (group the same number, no
// supplementary groups) with HOME set and the download-folder variables unset,
// as on a system that sets none of them. The child's exit status is body's
// result; what it writes to `out` comes back in *output.
int RunAsUser(uid_t uid, const std::string& home, int (*body)(int out), std::string* output) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        setenv("HOME", home.c_str(), 1);
        for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
            unsetenv(name);
        }
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
            _exit(100);
        }
        _exit(body(pipeFds[1]));
    }
    close(pipeFds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) {
        output->append(buf, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The download folder of the user the child runs as, written to `out`, with a
// file downloaded into it. 1 when there is none.
int DownloadAsThisUser(int out) {
    char dir[kDSPlatformPathMax];
    const int len = GetTempPath(sizeof dir, dir);
    if (len == 0) {
        return 1;
    }
    const std::string file = std::string(dir) + "installer.osx";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || write(out, dir, static_cast<size_t>(len)) != len) {
        return 2;
    }
    close(fd);
    return 0;
}

// Tries to list the folder named by TARVO_TEST_OTHER_FOLDER; writes "entered"
// or the reason it could not.
int EnterOtherUsersFolder(int out) {
    const char* dir = std::getenv("TARVO_TEST_OTHER_FOLDER");
    DIR* d = dir != nullptr ? opendir(dir) : nullptr;
    const int err = errno;
    if (d != nullptr) {
        closedir(d);
    }
    const std::string result = d != nullptr ? "entered" : std::strerror(err);
    return write(out, result.data(), result.size()) == static_cast<ssize_t>(result.size()) ? 0 : 1;
}

// Two users of one machine that sets no TMPDIR (as Debian does not): each gets
// a folder of their own that the other can neither take first nor enter. Two
// real uids, so it needs root.
TEST(TempPathUsers, TwoUsersEachDownloadIntoTheirOwnFolder) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run as two different users";
    }
    tarvo::test::ScopedTestEnv env;
    ASSERT_EQ(chmod(env.dir().c_str(), 0711), 0);  // homes below it are reachable
    const uid_t uids[2] = {61001, 61002};          // ids no account uses
    std::string homes[2], folders[2];
    for (int i = 0; i < 2; ++i) {
        homes[i] = env.dir() + "/home-" + std::to_string(uids[i]);
        fs::create_directories(homes[i]);
        ASSERT_EQ(chown(homes[i].c_str(), uids[i], uids[i]), 0);
        ASSERT_EQ(chmod(homes[i].c_str(), 0700), 0);
    }
    // The first user also holds the name every user once shared.
    const std::string shared = env.root() + "/tmp/SetupClient";
    fs::create_directories(shared);
    ASSERT_EQ(chown(shared.c_str(), uids[0], uids[0]), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0700), 0);

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(uids[i]);
        ASSERT_EQ(RunAsUser(uids[i], homes[i], DownloadAsThisUser, &folders[i]), 0);
        EXPECT_EQ(folders[i], homes[i] + "/.cache/Tarvo Secure/SetupClient/");
        struct stat st {};
        ASSERT_EQ(lstat(folders[i].c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uids[i]);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_TRUE(fs::exists(folders[i] + "installer.osx"));
    }
    EXPECT_NE(folders[0], folders[1]);
    // Neither can look into the other's folder.
    for (int i = 0; i < 2; ++i) {
        ScopedVar other("TARVO_TEST_OTHER_FOLDER", folders[1 - i].c_str());
        std::string result;
        ASSERT_EQ(RunAsUser(uids[i], homes[i], EnterOtherUsersFolder, &result), 0);
        EXPECT_EQ(result, std::strerror(EACCES)) << uids[i];
    }
}

TEST_F(PlatformUtilsTest, TempPathRefusesAFolderItDoesNotSolelyOwn) {
    ScopedTmpdir t(tmp.c_str());
    const std::string dir = tmp + "/SetupClient";
    const std::string elsewhere = log.env().dir() + "/elsewhere";
    fs::create_directories(elsewhere);
    chmod(elsewhere.c_str(), 0700);

    struct Case {
        const char* name;
        void (*plant)(const std::string& dir, const std::string& elsewhere);
    };
    std::vector<Case> cases = {
        {"open to everyone",
         [](const std::string& d, const std::string&) {
             fs::create_directory(d);
             chmod(d.c_str(), 0777);
         }},
        {"readable by the group",
         [](const std::string& d, const std::string&) {
             fs::create_directory(d);
             chmod(d.c_str(), 0750);
         }},
        {"symbolic link to a private folder",
         [](const std::string& d, const std::string& e) { fs::create_directory_symlink(e, d); }},
        {"a file", [](const std::string& d, const std::string&) { WriteFile(d, "x"); }},
    };
    if (geteuid() == 0) {
        cases.push_back({"owned by another user", [](const std::string& d, const std::string&) {
                             fs::create_directory(d);
                             chmod(d.c_str(), 0700);
                             ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
                         }});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarvo::test::RemoveTree(dir);
        c.plant(dir, elsewhere);
        EXPECT_EQ(TempPath(), "");
        EXPECT_TRUE(HasRecord(log.Contents(), 1, "osx/dsPlatformUtils", "Refusing " + dir));
    }
}

TEST_F(PlatformUtilsTest, TempPathFailsWhenTheFolderCannotBeMade) {
    ScopedTmpdir t((tmp + "/missing").c_str());
    EXPECT_EQ(TempPath(), "");
    EXPECT_TRUE(HasRecord(log.Contents(), 1, "osx/dsPlatformUtils", "mkdir failed. (errno=2)"));
}

TEST_F(PlatformUtilsTest, FileNameForArchitecture) {
    const std::string arch = Machine();
    struct Row {
        std::string name, expected;
    };
    for (const Row& r : std::vector<Row>{
             {"TSSetupClientInstallerAppleSigned.ext.osx",
              "TSSetupClientInstallerAppleSigned_" + arch + ".ext.osx"},
             {"a.b.c", "a_" + arch + ".b.c"},
             {"installer", "installer"},
             {".hidden", "_" + arch + ".hidden"},
             {"", ""},
         }) {
        SCOPED_TRACE(r.name);
        char out[kDSPlatformPathMax];
        EXPECT_EQ(updateFileNameForArchitecture(r.name.c_str(), out),
                  static_cast<int>(r.expected.size()));
        EXPECT_EQ(std::string(out), r.expected);
    }
    char out[kDSPlatformPathMax];
    EXPECT_EQ(updateFileNameForArchitecture("a.b", nullptr), 0);
    EXPECT_EQ(updateFileNameForArchitecture(nullptr, out), 0);
    // A result that would not fit is refused, not cut.
    const std::string longName = std::string(kDSPlatformPathMax - 4, 'n') + ".osx";
    EXPECT_EQ(updateFileNameForArchitecture(longName.c_str(), out), 0);
}

TEST_F(PlatformUtilsTest, RunningOnSiliconFollowsThisMachine) {
    const std::string machine = Machine();
    const bool arm = machine == "aarch64" || machine == "arm64";
    EXPECT_EQ(isRunningOnSilicon(), arm);
    const std::string text = log.Contents();
    const char* module = "DSSetupClientHelperExt::isRunningOnSilicon()";
    EXPECT_TRUE(HasRecord(text, 3, module, "model: " + machine));
    EXPECT_EQ(HasRecord(text, 3, module, "Process is not running in Rosetta mode"), !arm);
}

TEST_F(PlatformUtilsTest, BinaryArchitectureCheck) {
    EXPECT_TRUE(isBinaryValidForCurrentArchitecture("/bin/true"));
    const std::string text = log.env().dir() + "/script";
    WriteFile(text, "#!/bin/sh\n");
    EXPECT_FALSE(isBinaryValidForCurrentArchitecture(text.c_str()));
    EXPECT_FALSE(isBinaryValidForCurrentArchitecture(nullptr));
    EXPECT_TRUE(HasRecord(log.Contents(), 4, "osx/dsPlatformUtils", "file: /bin/true"));
}

TEST_F(PlatformUtilsTest, UncompressFileUnpacksInPlace) {
    const std::string dir = log.env().dir();
    // System tools are looked up under the test root too; lend it the real unzip.
    fs::create_directories(log.env().root() + "/usr/bin");
    fs::create_symlink("/usr/bin/unzip", log.env().root() + "/usr/bin/unzip");
    // A downloaded installer that is really a Zip archive of the installer.
    WriteFile(dir + "/Setup.osx", "the real installer\n");
    ASSERT_EQ(std::system(("cd '" + dir +
                           "' && zip -q pack.zip Setup.osx && rm Setup.osx && "
                           "mv pack.zip Setup.osx")
                              .c_str()),
              0);
    ASSERT_NE(ReadFile(dir + "/Setup.osx"), "the real installer\n");
    EXPECT_TRUE(uncompressFile((dir + "/Setup.osx").c_str()));
    EXPECT_EQ(ReadFile(dir + "/Setup.osx"), "the real installer\n");
    EXPECT_TRUE(HasRecord(log.Contents(), 4, "osx/dsPlatformUtils", "file: " + dir + "/Setup.osx"));

    // A file that is not an archive is left alone.
    WriteFile(dir + "/plain.osx", "not a zip");
    EXPECT_TRUE(uncompressFile((dir + "/plain.osx").c_str()));
    EXPECT_EQ(ReadFile(dir + "/plain.osx"), "not a zip");
    EXPECT_FALSE(uncompressFile(nullptr));
}

TEST_F(PlatformUtilsTest, DeleteFile) {
    const std::string path = log.env().dir() + "/gone";
    WriteFile(path, "x");
    EXPECT_TRUE(DeleteFile(path.c_str()));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(DeleteFile(path.c_str()));
    EXPECT_FALSE(DeleteFile(""));
    EXPECT_FALSE(DeleteFile(nullptr));
}

TEST_F(PlatformUtilsTest, UpdateSetupClientLibNeedsBothNames) {
    EXPECT_FALSE(updateSetupClientLib(nullptr, "/x"));
    EXPECT_FALSE(updateSetupClientLib("lib.so", nullptr));
    EXPECT_FALSE(updateSetupClientLib("", "/x"));
    // No main client installed under the test root: nothing to copy from.
    const std::string folder = log.env().dir() + "/sc";
    fs::create_directories(folder);
    WriteFile(folder + "/libsc.so", "old");
    EXPECT_FALSE(updateSetupClientLib("libsc.so", folder.c_str()));
    EXPECT_TRUE(HasRecord(log.Contents(), 4, "osx/dsPlatformUtils",
                          " libFileName: libsc.so libFolder: " + folder));
}

}  // namespace

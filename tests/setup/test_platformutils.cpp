// The download folder, per-architecture names, architecture checks and in-place
// unpacking, on the real file system and with the real zip tool.
#include "setup/dsPlatformUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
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

// TMPDIR for one scope, restored afterwards.
class ScopedTmpdir {
  public:
    explicit ScopedTmpdir(const char* value) {
        if (const char* old = std::getenv("TMPDIR")) {
            m_had = true;
            m_old = old;
        }
        if (value != nullptr) {
            setenv("TMPDIR", value, 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    ~ScopedTmpdir() {
        if (m_had) {
            setenv("TMPDIR", m_old.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

  private:
    bool m_had = false;
    std::string m_old;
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

TEST_F(PlatformUtilsTest, TempPathWithoutAnAbsoluteTmpdirUsesTmp) {
    const std::string root = log.env().root();
    fs::create_directories(root + "/tmp");
    for (const char* value : {static_cast<const char*>(nullptr), "relative/tmp", ""}) {
        ScopedTmpdir t(value);
        EXPECT_EQ(TempPath(), root + "/tmp/SetupClient/");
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

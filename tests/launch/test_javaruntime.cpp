// Choosing and loading a Java runtime from a scratch /usr/lib/jvm: the
// version order, the default runtime first, runtimes that must be skipped
// (truncated library, no module image, another machine) and the answers of
// LoadJVMCreateFunc. The libraries are real ones opened with dlopen: stand-in
// VM libraries built for the tests and the JDK's own libjvm.
#include "launch/javaruntime.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/dslog.h"
#include "launch/osxapplauncher.h"
#include "platform/binary_arch.h"
#include "tests/setup/log_records.h"
#include "tests/support/log_sandbox.h"

namespace {

namespace fs = std::filesystem;
using tarvo::test::ReadFile;
using tarvo::test::WriteFile;

constexpr const char* kModule = "Orvel::AppLauncher";

TEST(JavaRuntimeOrder, VersionsCompareByNumericComponents) {
    struct Row {
        const char* a;
        const char* b;
        int sign;
    };
    const Row rows[] = {
        {"11.0.2", "1.8.0.292", 1},
        {"17.0.15", "17", 1},
        {"17", "17.0.15", -1},
        {"17", "17.0.0", 0},
        {"17.0.9", "17.0.10", -1},
        {"1.8.0.392", "1.8.0", 1},
        {"21", "21", 0},
        {"", "0", 0},
    };
    for (const Row& row : rows) {
        const int got = tarvo::javaruntime::CompareVersions(row.a, row.b);
        EXPECT_EQ((got > 0) - (got < 0), row.sign) << row.a << " vs " << row.b;
    }
    std::vector<JavaRuntimeLib> runtimes = {
        {"a", "1.8.0.292"}, {"b", "17"}, {"c", "11.0.2"}, {"d", "17.0.15"}, {"e", "17.0.0"}};
    tarvo::javaruntime::SortNewestFirst(runtimes);
    std::vector<std::string> order;
    for (const auto& r : runtimes) {
        order.push_back(r.path);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"d", "b", "e", "c", "a"}));
}

class JavaRuntimeLoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_log.AttachAtLevel(5));
        m_jvm = m_log.env().root() + "/usr/lib/jvm";
    }

    // A runtime folder holding a copy (or a symbolic link) of lib, a release
    // file naming version, and the module image when withModules is set.
    std::string Runtime(const std::string& name, const std::string& lib, const std::string& version,
                        bool withModules = true, bool link = false) {
        const std::string home = m_jvm + "/" + name;
        fs::create_directories(home + "/lib/server");
        const std::string path = home + "/lib/server/libjvm.so";
        if (link) {
            fs::create_symlink(lib, path);
        } else {
            fs::copy_file(lib, path);
        }
        if (!version.empty()) {
            WriteFile(home + "/release", "JAVA_VERSION=\"" + version + "\"\n");
        }
        if (withModules) {
            WriteFile(home + "/lib/modules", "");
        }
        return path;
    }

    // A library file whose ELF header names another machine.
    std::string Foreign() {
        std::string bytes = ReadFile(FAKE_JVM_FAIL);
        const bool onX86 = tarvo::binary_arch::MachineName() == "x86_64";
        bytes[18] = static_cast<char>(onX86 ? 183 : 62);
        bytes[19] = 0;
        const std::string path = m_log.env().dir() + "/foreign.so";
        WriteFile(path, bytes);
        return path;
    }

    // The library the launcher opened, compared by what dlopen already holds.
    static bool IsLoaded(void* handle, const std::string& path) {
        void* existing = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (existing != nullptr) {
            dlclose(existing);
        }
        return handle != nullptr && existing == handle;
    }

    bool Logged(int level, const std::string& message) const {
        return tarvo::test::HasRecord(m_log.Contents(), level, kModule, message);
    }

    tarvo::test::LogSandbox m_log;
    std::string m_jvm;
    OSXAppLauncher m_launcher{false, nullptr};
};

TEST_F(JavaRuntimeLoadTest, TheDefaultRuntimeWinsOverNewerInstalledOnes) {
    const std::string def = Runtime("default-java", FAKE_JVM_FAIL, "11.0.2");
    Runtime("java-21", FAKE_JVM_FAIL, "21.0.1");
    bool mismatch = true;
    void* handle = m_launcher.LoadJLILibrary(mismatch);
    EXPECT_TRUE(IsLoaded(handle, def));
    EXPECT_FALSE(mismatch);
    EXPECT_FALSE(Logged(DSLOG_ERROR, "Default JRE not loaded"));
    EXPECT_EQ(m_launcher.LoadJVMCreateFunc(), 0);
}

TEST_F(JavaRuntimeLoadTest, InstalledRuntimesAreTriedNewestFirstByNumericVersion) {
    Runtime("java-8", FAKE_JVM_FAIL, "1.8.0_292");
    const std::string eleven = Runtime("java-11", FAKE_JVM_FAIL, "11.0.2");
    bool mismatch = true;
    EXPECT_TRUE(IsLoaded(m_launcher.LoadJLILibrary(mismatch), eleven));
    EXPECT_TRUE(Logged(DSLOG_ERROR, "Default JRE doesn't exist "));
    EXPECT_TRUE(Logged(DSLOG_INFO, "Loading of JLI dylib succeeded from path " + eleven));

    Runtime("java-17", FAKE_JVM_FAIL, "17");
    const std::string patched = Runtime("java-17-patched", FAKE_JVM_FAIL, "17.0.15");
    EXPECT_TRUE(IsLoaded(m_launcher.LoadJLILibrary(mismatch), patched));
    EXPECT_FALSE(mismatch);
}

TEST_F(JavaRuntimeLoadTest, BrokenRuntimesAreSkippedForTheNextOne) {
    // A default without its module image: its VM would end the process.
    Runtime("default-java", FAKE_JVM_FAIL, "21", /*withModules=*/false);
    // A truncated library: a whole ELF header, nothing after it.
    const std::string truncated = m_log.env().dir() + "/truncated.so";
    WriteFile(truncated, ReadFile(FAKE_JVM_FAIL).substr(0, 64));
    const std::string cut = Runtime("java-20", truncated, "20");
    const std::string noModules = Runtime("java-19", FAKE_JVM_FAIL, "19", false);
    const std::string good = Runtime("java-11", FAKE_JVM_FAIL, "11");
    bool mismatch = true;
    EXPECT_TRUE(IsLoaded(m_launcher.LoadJLILibrary(mismatch), good));
    EXPECT_TRUE(Logged(DSLOG_ERROR, "Default JRE not loaded "));
    EXPECT_TRUE(Logged(DSLOG_ERROR, "Loading of JLI dylib failed from path " + cut));
    EXPECT_TRUE(Logged(DSLOG_ERROR, "Loading of JLI dylib failed from path " + noModules));
}

TEST_F(JavaRuntimeLoadTest, TheAnswerTellsWhyNoRuntimeCanBeUsed) {
    // Nothing installed.
    EXPECT_EQ(m_launcher.LoadJVMCreateFunc(), 1);
    // Only runtimes for another machine, the default among them.
    const std::string foreign = Foreign();
    Runtime("default-java", foreign, "17");
    Runtime("java-21", foreign, "21");
    EXPECT_EQ(m_launcher.LoadJVMCreateFunc(), 2);
    EXPECT_TRUE(Logged(DSLOG_ERROR, "Default JRE " + m_jvm +
                                        "/default-java/lib/server/libjvm.so is not valid for "
                                        "current architecture"));
    // A usable runtime beside them clears the mismatch, but its library
    // lacks the creation function.
    Runtime("java-11", FAKE_JVM_NOSYM, "11");
    EXPECT_EQ(m_launcher.LoadJVMCreateFunc(), 1);
    EXPECT_TRUE(Logged(DSLOG_ERROR, "dlsym failed for path /usr/lib/jvm/default-java/lib/server/"));
}

TEST_F(JavaRuntimeLoadTest, TheJdksOwnLibraryLoadsThroughALinkAndACopyDoesNot) {
    // A copy lands in a home without the module image; a link resolves to the
    // JDK's real home.
    const std::string copy = Runtime("java-21-copy", REAL_LIBJVM, "21", false);
    EXPECT_EQ(m_launcher.LoadJVMCreateFunc(), 1);
    EXPECT_TRUE(Logged(DSLOG_ERROR, "Loading of JLI dylib failed from path " + copy));
    const std::string link = Runtime("default-java", REAL_LIBJVM, "", false, /*link=*/true);
    EXPECT_EQ(tarvo::javaruntime::HomeOfLibrary(link),
              fs::canonical(REAL_LIBJVM).parent_path().parent_path().parent_path().string());
    bool mismatch = true;
    EXPECT_TRUE(IsLoaded(m_launcher.LoadJLILibrary(mismatch), REAL_LIBJVM));
    EXPECT_EQ(m_launcher.LoadJVMCreateFunc(), 0);
}

}  // namespace

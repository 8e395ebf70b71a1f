// Shell commands, file and archive helpers, Java runtimes and the stale
// setup-client check, with real processes, files and Zip archives.
#include "setup/MacOsUtils.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/binary_arch.h"
#include "platform/deployment.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "tests/platform/fake_app.h"
#include "tests/support/log_sandbox.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;
using tarvo::test::ReadFile;
using tarvo::test::WriteFile;

// Every test logs into a sandbox, and its work folder name holds a space, so any command line
// built from it must quote the path.
class MacOsUtilsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_log.AttachAtLevel(5));
        m_dir = m_log.env().dir() + "/work dir";
        fs::create_directories(m_dir);
    }

    bool Logged(const std::string& module, const std::string& message) const {
        return m_log.Contents().find("'" + module + "' " + message) != std::string::npos;
    }

    // The prefix under which this environment places the fixed system paths the code looks at,
    // such as /Applications and /usr/lib/jvm.
    const std::string& root() const { return m_log.env().root(); }

    tarvo::test::LogSandbox m_log;
    std::string m_dir;
};

// ---- shell commands ----------------------------------------------------------

TEST_F(MacOsUtilsTest, CommandResultStatusAndOutput) {
    // executeCommand takes the command, a status out-parameter, an optional output string, whether
    // to wait and a time-out in seconds; -2 shows the status was written. Only standard output is
    // captured: " c" went to standard error and is absent.
    int status = -2;
    std::string output = "unchanged";
    EXPECT_TRUE(executeCommand("printf 'a b'; printf ' c' >&2", status, &output, true, 0));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output, "a b");

    output = "unchanged";
    // Exit 3 makes the call false with status 3, and the "partial" line is not stored.
    EXPECT_FALSE(executeCommand("echo partial; exit 3", status, &output, true, 5));
    EXPECT_EQ(status, 3);
    EXPECT_EQ(output, "unchanged");  // output only for a successful command

    // A null output pointer is accepted when the output is not wanted.
    EXPECT_TRUE(executeCommand("true", status, nullptr, true, 5));
    EXPECT_TRUE(Logged("MacOsUtils", "Executing command: true"));
}

// One mebibyte is far more than a pipe buffers, so the command can only finish if its output is
// drained while it runs; this is checked both with no time-out (0) and with 60 seconds.
TEST_F(MacOsUtilsTest, OneMebibyteOfOutputIsCapturedWhileTheCommandRuns) {
    for (int timeout : {0, 60}) {
        int status = -2;
        std::string output;
        EXPECT_TRUE(executeCommand("head -c 1048576 /dev/zero | tr '\\000' x", status, &output,
                                   true, timeout));
        EXPECT_EQ(status, 0);
        EXPECT_EQ(output, std::string(1048576, 'x')) << "time-out " << timeout;
    }
}

TEST_F(MacOsUtilsTest, TimeOutLadderEndsCommandsWithTermThenKill) {
    // Ends on SIGTERM.
    int status = -2;
    // After the 1-second time-out the status holds the signal that ended the command, not an exit
    // code.
    EXPECT_FALSE(executeCommand("sleep 30", status, nullptr, true, 1));
    EXPECT_EQ(status, SIGTERM);

    // Ignores SIGTERM (the shell and everything it starts): only SIGKILL ends it.
    const std::string marker = m_dir + "/ran";
    std::string output;
    // The shell ignores TERM, so the first step of the ladder has no effect; the marker proves the
    // command really started before SIGKILL ended it.
    EXPECT_FALSE(executeCommand(
        "trap '' TERM; touch " + shellQuote(marker) + "; while :; do sleep 0.1; done", status,
        &output, true, 1));
    EXPECT_EQ(status, SIGKILL);
    EXPECT_TRUE(fs::exists(marker));
}

// Without waiting, the call returns false although the command was started, and the status is set
// to 0.
TEST_F(MacOsUtilsTest, CommandNotWaitedForRunsOnItsOwnAndReportsFalse) {
    const std::string marker = m_dir + "/later";
    int status = -2;
    EXPECT_FALSE(executeCommand("echo done > " + shellQuote(marker), status, nullptr, false, 0));
    EXPECT_EQ(status, 0);
    // The background shell writes the marker later; AwaitLines waits for its line.
    EXPECT_EQ(tarvo::test::AwaitLines(marker), "done\n");
    EXPECT_TRUE(Logged("MacOsUtils", "Not wait until finishes"));
}

// Each text must come back from printf byte for byte, including the empty string, a newline, a
// leading "-n" and substitution syntax.
TEST_F(MacOsUtilsTest, QuotedTextReachesTheShellAsOneUnchangedWord) {
    const std::vector<std::string> texts = {
        "plain",     "with space", "it's", "''", "$(touch pwned)", "`touch pwned`", "a;touch pwned",
        "\"q\" \\n", "$HOME *",    "-n",   "",   "new\nline",
    };
    for (const std::string& text : texts) {
        int status = -2;
        std::string output;
        // The shell works inside m_dir, so any substitution that did run would leave a "pwned"
        // file there, which is checked below.
        ASSERT_TRUE(
            executeCommand("cd " + shellQuote(m_dir) + " && printf '[%s]' " + shellQuote(text),
                           status, &output, true, 10))
            << text;
        EXPECT_EQ(output, "[" + text + "]");
    }
    EXPECT_FALSE(fs::exists(m_dir + "/pwned"));
    // The old escaping only guards spaces.
    EXPECT_EQ(escapeFile("/a b/c d"), "/a\\ b/c\\ d");
}

// ---- files -------------------------------------------------------------------

TEST_F(MacOsUtilsTest, RemoveCopyAndMoveReplaceTheTarget) {
    // Copy replaces an existing target and keeps the source, copies folders recursively, move
    // replaces the target and removes the source, and removing something already removed returns
    // false and logs the reason.
    const std::string a = m_dir + "/a", b = m_dir + "/b", tree = m_dir + "/tree";
    WriteFile(a, "A");
    WriteFile(b, "old");
    EXPECT_TRUE(copyFile(a, b));
    EXPECT_EQ(ReadFile(b), "A");
    EXPECT_EQ(ReadFile(a), "A");

    fs::create_directories(tree + "/sub");
    WriteFile(tree + "/sub/f", "F");
    EXPECT_TRUE(copyFile(tree, m_dir + "/tree2"));
    EXPECT_EQ(ReadFile(m_dir + "/tree2/sub/f"), "F");

    WriteFile(b, "old");
    EXPECT_TRUE(moveFile(a, b));
    EXPECT_EQ(ReadFile(b), "A");
    EXPECT_FALSE(fs::exists(a));

    EXPECT_TRUE(removeFile(tree));
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_FALSE(removeFile(tree));
    EXPECT_TRUE(Logged("MacOsUtils", "Error removing file " + tree + " reason="));
}

// A copy or move from a missing source fails without touching the existing target.
TEST_F(MacOsUtilsTest, FailedOrSelfCopiesNeverLoseTheTarget) {
    const std::string b = m_dir + "/b";
    WriteFile(b, "keep");
    EXPECT_FALSE(copyFile(m_dir + "/missing", b));
    EXPECT_FALSE(moveFile(m_dir + "/missing", b));
    EXPECT_EQ(ReadFile(b), "keep");
    EXPECT_TRUE(Logged("MacOsUtils", "Error copying file " + m_dir + "/missing to " + b));

    // The same file under another name: removing the "target" first would
    // have destroyed the source.
    for (const std::string& alias : {b, m_dir + "/./b", m_dir + "/../work dir/b"}) {
        // All three aliases name the same file as b; copying or moving it onto itself returns true
        // and keeps the content.
        EXPECT_TRUE(copyFile(b, alias)) << alias;
        EXPECT_TRUE(moveFile(b, alias)) << alias;
        EXPECT_EQ(ReadFile(b), "keep") << alias;
    }
}

// ---- Zip archives ------------------------------------------------------------

class UnzipTest : public MacOsUtilsTest {
  protected:
    void SetUp() override {
        MacOsUtilsTest::SetUp();
        // The fixed tool path resolves under the test root.
        const std::string unzip = tarvo::paths::SystemPath("/usr/bin/unzip");
        fs::create_directories(fs::path(unzip).parent_path());
        fs::create_symlink("/usr/bin/unzip", unzip);
    }

    // An archive made by `zip` holding one member with this name and content,
    // stored instead of deflated when asked. Returns the archive's bytes.
    std::string Zip(const std::string& member, const std::string& content, bool stored) {
        // Each archive is built in a scratch folder that is removed before and after, so no stray
        // files stay next to the files under test.
        const std::string work = m_dir + "/zipwork";
        fs::remove_all(work);
        fs::create_directories(fs::path(work + "/" + member).parent_path());
        WriteFile(work + "/" + member, content);
        tarvo::processes::Child zip;
        // The folder and member are handed to sh as $1 and $2 ("sh" fills $0), so names with
        // spaces reach zip unchanged; -0 stores the member and -9 deflates it.
        EXPECT_TRUE(zip.Start(
            {"/bin/sh", "-c",
             "cd \"$1\" && zip -q " + std::string(stored ? "-0 " : "-9 ") + "out.zip \"$2\"", "sh",
             work, member},
            {}, false));
        zip.Wait();
        EXPECT_EQ(zip.Status(), 0);
        const std::string bytes = ReadFile(work + "/out.zip");
        fs::remove_all(work);
        return bytes;
    }

    // 5007 bytes that each extraction must reproduce exactly.
    std::string m_content = std::string(5000, 'z') + "payload";
};

// Whatever the member is called, after unzipFile the file at the original path holds the member's
// content and is no longer an archive, and the archive renamed aside or the member's own extracted
// name must be gone, e.g. setup.osx.zip or Installer.
TEST_F(UnzipTest, FirstMemberEndsUpAtThePathGiven) {
    struct Row {
        const char* what;
        std::string path;    // where the archive is put and unzipFile is called
        std::string member;  // its one member
        bool stored;
        std::string leftover;  // a name that must not remain
    };
    const std::vector<Row> rows = {
        {"deflated, member named like the file", m_dir + "/setup.osx", "setup.osx", false,
         m_dir + "/setup.osx.zip"},
        {"deflated, other member name", m_dir + "/download", "Installer", false,
         m_dir + "/Installer"},
        {"stored member", m_dir + "/stored", "Stored", true, m_dir + "/Stored"},
        {"member in a folder", m_dir + "/nested", "sub/inner", false, m_dir + "/nested.zip"},
        {".zip name, member without it", m_dir + "/x.zip", "x", false, m_dir + "/x"},
    };
    for (const Row& row : rows) {
        WriteFile(row.path, Zip(row.member, m_content, row.stored));
        ASSERT_TRUE(isZipFile(row.path)) << row.what;
        EXPECT_TRUE(unzipFile(row.path)) << row.what;
        EXPECT_EQ(ReadFile(row.path), m_content) << row.what;
        EXPECT_FALSE(fs::exists(row.leftover)) << row.what;
        EXPECT_FALSE(isZipFile(row.path)) << row.what;
    }
}

TEST_F(UnzipTest, OtherFilesAreLeftAlone) {
    const std::string plain = m_dir + "/plain.osx";
    WriteFile(plain, "PK\x05\x06 is no local-file header");
    EXPECT_FALSE(isZipFile(plain));
    // A file that is not an archive counts as success and stays untouched; the log shows the check
    // is made by running a command.
    EXPECT_TRUE(unzipFile(plain));
    EXPECT_EQ(ReadFile(plain), "PK\x05\x06 is no local-file header");
    EXPECT_TRUE(Logged("MacOsUtils", "Checking if zip file " + plain + " exitCode: 0 result: "));

    EXPECT_FALSE(isZipFile(m_dir + "/missing"));
    EXPECT_FALSE(isZipFile(m_dir));
    // A missing path is also reported as success.
    EXPECT_TRUE(unzipFile(m_dir + "/missing"));

    // Zip magic but no archive behind it.
    const std::string broken = m_dir + "/broken";
    WriteFile(broken, std::string("PK\x03\x04", 4) + "garbage");
    // The archive check goes by the leading local-file-header magic, so these bytes pass it, while
    // the extraction fails and leaves the file where it was.
    EXPECT_TRUE(isZipFile(broken));
    EXPECT_FALSE(unzipFile(broken));
    EXPECT_TRUE(fs::exists(broken));
}

TEST_F(UnzipTest, MembersLeavingTheFolderAreRefusedBeforeAnythingChanges) {
    // `zip` will not write such names, so they are patched into a real archive
    // (same length, in the local header and the central directory alike).
    for (const std::string& hostile :
         std::vector<std::string>{"../evil", "/x/evil", "a/../../evil", "..\\evil"}) {
        // The placeholder has the same length as the name it is swapped for, e.g. "../evil" (7
        // bytes) replaces "qqqevil", so every length and offset field in the archive stays right.
        const std::string safe(hostile.size() - 4, 'q');
        std::string bytes = Zip(safe + "evil", m_content, false);
        // Every occurrence is replaced because the name is stored both in the local header and in
        // the central directory.
        for (size_t at; (at = bytes.find(safe + "evil")) != std::string::npos;) {
            bytes.replace(at, hostile.size(), hostile);
        }
        const std::string path = m_dir + "/inner/download";
        fs::create_directories(m_dir + "/inner");
        WriteFile(path, bytes);
        // The refusal must come before any change: the download keeps its bytes, no .zip copy is
        // set aside, and nothing appears outside the folder or at the absolute path re-rooted
        // inside it.
        EXPECT_FALSE(unzipFile(path)) << hostile;
        EXPECT_EQ(ReadFile(path), bytes) << hostile;
        EXPECT_FALSE(fs::exists(path + ".zip")) << hostile;
        EXPECT_FALSE(fs::exists(m_dir + "/evil")) << hostile;
        EXPECT_FALSE(fs::exists(m_dir + "/inner/x/evil")) << hostile;
    }
    EXPECT_TRUE(
        Logged("MacOsUtils", "Refusing to unzip " + m_dir + "/inner/download: member ../evil"));
}

TEST_F(UnzipTest, SymbolicLinkMembersAreRefusedBeforeAnythingChanges) {
    // A link to a folder outside, and a link standing in for the installer
    // itself (written last, so unzip would leave it at the installer's name).
    const std::string outside = m_dir + "/outside";
    fs::create_directories(outside);
    WriteFile(outside + "/signed", "someone else's program");
    const std::string work = m_dir + "/linkwork";
    fs::create_directories(work + "/b");
    WriteFile(work + "/Installer", m_content);
    fs::create_symlink(outside, work + "/escape");
    fs::create_symlink(outside + "/signed", work + "/b/Installer");
    tarvo::processes::Child zip;
    // -y stores the links as links. out.zip holds Installer plus a link to the outside folder;
    // out2.zip holds only a link named Installer pointing at the outside file.
    ASSERT_TRUE(zip.Start({"/bin/sh", "-c",
                           "cd \"$1\" && zip -q -y out.zip Installer escape && "
                           "cd b && zip -q -y ../out2.zip Installer",
                           "sh", work},
                          {}, false));
    zip.Wait();
    ASSERT_EQ(zip.Status(), 0);

    for (const char* archive : {"out.zip", "out2.zip"}) {
        const std::string bytes = ReadFile(work + "/" + archive);
        const std::string path = m_dir + "/inner/Installer";
        fs::create_directories(m_dir + "/inner");
        WriteFile(path, bytes);
        EXPECT_FALSE(unzipFile(path)) << archive;
        EXPECT_EQ(ReadFile(path), bytes) << archive;
        EXPECT_FALSE(fs::is_symlink(path)) << archive;
        // symlink_status checks for the link itself, so a link left behind counts even when its
        // target would not.
        EXPECT_FALSE(fs::exists(fs::symlink_status(m_dir + "/inner/escape"))) << archive;
        EXPECT_FALSE(fs::exists(path + ".zip")) << archive;
    }
    EXPECT_TRUE(Logged("MacOsUtils",
                       "Refusing to unzip " + m_dir + "/inner/Installer: symbolic link member"));
    // The file outside the folder keeps its content.
    EXPECT_EQ(ReadFile(outside + "/signed"), "someone else's program");
}

TEST(UnzipOutput, ExtractedNameComesFromTheFirstInflatingOrExtractingLine) {
    struct Row {
        const char* output;
        const char* name;
    };
    const std::vector<Row> rows = {
        {"Archive:  /d/a.zip\n  inflating: /d/x  \n  inflating: /d/y\n", "/d/x"},
        {"Archive:  /d/a.zip\n extracting: /d/stored\n", "/d/stored"},
        {"   creating: /d/sub/\n  inflating: /d/sub/f\n", "/d/sub/f"},
        {"  inflating: /d/a:b\n", ""},  // two colons: not a name line
        {"Archive:  /d/a.zip\n", ""},
        {"", ""},
    };
    for (const Row& row : rows) {
        // The name comes from the first line starting "inflating:" or "extracting:", with trailing
        // spaces removed and "creating:" lines skipped; a line with a second colon gives an empty
        // name, as do output without such a line and empty output.
        EXPECT_EQ(getUnzippedFilename(row.output), row.name) << row.output;
    }
}

// ---- architecture --------------------------------------------------------------

TEST_F(MacOsUtilsTest, BinariesAreJudgedForThisMachine) {
    EXPECT_EQ(getMacDeviceArchitecture(), tarvo::binary_arch::MachineName());
    EXPECT_TRUE(Logged("MacOsUtils", "Get architecture " + tarvo::binary_arch::MachineName()));
    // /proc/self/exe is the running test binary, which is necessarily built for this machine; a
    // shell script is not a binary of any architecture and is rejected.
    EXPECT_TRUE(isBinaryValidForCurrentMacArchitecture("/proc/self/exe"));
    WriteFile(m_dir + "/script", "#!/bin/sh\n");
    EXPECT_FALSE(isBinaryValidForCurrentMacArchitecture(m_dir + "/script"));
}

// The library in the setup client folder is overwritten with the copy shipped in the application
// bundle's Contents/Plugins/SC folder, and the file's owner and group must stay as they were.
TEST_F(MacOsUtilsTest, SetupClientLibraryIsReplacedKeepingItsOwner) {
    const std::string shipped =
        root() + "/Applications/Quenra Secure Access.app/Contents/Plugins/SC";
    fs::create_directories(shipped);
    WriteFile(shipped + "/libsc.dylib", "new library");
    const std::string folder = m_dir + "/SetupClient";
    fs::create_directories(folder);
    WriteFile(folder + "/libsc.dylib", "old library");
    struct stat before {};
    ASSERT_EQ(stat((folder + "/libsc.dylib").c_str(), &before), 0);

    EXPECT_TRUE(updateMacSetupClientLib("libsc.dylib", folder));
    EXPECT_EQ(ReadFile(folder + "/libsc.dylib"), "new library");
    struct stat after {};
    ASSERT_EQ(stat((folder + "/libsc.dylib").c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);

    // No file to replace, or nothing shipped to replace it with.
    EXPECT_FALSE(updateMacSetupClientLib("libother.dylib", folder));
    // A file that does not exist yet is not created: reading its attributes fails first, as the
    // log shows.
    EXPECT_FALSE(fs::exists(folder + "/libother.dylib"));
    EXPECT_TRUE(Logged("updateMacSetupClientLib",
                       "Error getting file attributes for " + folder + "/libother.dylib"));
    WriteFile(folder + "/libonly-here.dylib", "mine");
    // With nothing shipped under that name the existing file is kept unchanged.
    EXPECT_FALSE(updateMacSetupClientLib("libonly-here.dylib", folder));
    EXPECT_EQ(ReadFile(folder + "/libonly-here.dylib"), "mine");
}

// ---- Java runtimes -------------------------------------------------------------

TEST_F(MacOsUtilsTest, JavaRuntimesAreFoundWithVersionsAndForeignOnesCounted) {
    const std::string jvm = root() + "/usr/lib/jvm";
    // Builds one runtime under the test root's jvm folder: an empty lib path means no library
    // file, and a null release means no release file.
    auto runtime = [&](const std::string& name, const std::string& lib, const char* release) {
        fs::create_directories(jvm + "/" + name + "/lib/server");
        if (!lib.empty()) {
            fs::copy_file(lib, jvm + "/" + name + "/lib/server/libjvm.so");
        }
        if (release != nullptr) {
            WriteFile(jvm + "/" + name + "/release", release);
        }
    };
    int mismatches = -1;
    // With no runtimes installed, the result is empty and the mismatch count is reset from -1 to
    // 0.
    EXPECT_TRUE(getJavaHomeLibPathWithVersion("libjvm.so", mismatches).empty());
    EXPECT_EQ(mismatches, 0);

    // A library for another machine: an ELF header naming a different CPU.
    std::string foreign = ReadFile("/bin/true");
    const bool onX86 = tarvo::binary_arch::MachineName() == "x86_64";
    // Bytes 18 and 19 hold the ELF header's machine field; writing the other architecture's value
    // there makes the copy claim a different CPU.
    foreign[18] = static_cast<char>(onX86 ? 183 : 62);
    foreign[19] = 0;
    WriteFile(m_dir + "/foreign.so", foreign);

    runtime("java-17-openjdk", "/bin/true", "IMPLEMENTOR=\"x\"\nJAVA_VERSION=\"17.0.9\"\n");
    runtime("java-8-openjdk", "/bin/true", "JAVA_VERSION=\"1.8.0_392\"\n");
    runtime("java-21-foreign", m_dir + "/foreign.so", "JAVA_VERSION=\"21.0.1\"\n");
    runtime("java-no-release", "/bin/true", nullptr);
    runtime("java-no-library", "", "JAVA_VERSION=\"11\"\n");
    fs::create_directory_symlink("java-17-openjdk", jvm + "/default-java");

    // Only runtimes with both a library for this machine and a release version are listed, and the
    // default-java link to java-17 adds no third entry; the foreign library is counted as a
    // mismatch, and "1.8.0_392" comes back with its underscore turned into a dot.
    const auto found = getJavaHomeLibPathWithVersion("libjvm.so", mismatches);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].path, jvm + "/java-17-openjdk/lib/server/libjvm.so");
    EXPECT_EQ(found[0].version, "17.0.9");
    EXPECT_EQ(found[1].path, jvm + "/java-8-openjdk/lib/server/libjvm.so");
    EXPECT_EQ(found[1].version, "1.8.0.392");
    EXPECT_EQ(mismatches, 1);

    // Mismatches are counted only for the library asked for, so looking up libjli.so finds nothing
    // and reports 0.
    EXPECT_TRUE(getJavaHomeLibPathWithVersion("libjli.so", mismatches).empty());
    EXPECT_EQ(mismatches, 0);
}

// ---- stale setup client --------------------------------------------------------

class SetupClientKillTest : public MacOsUtilsTest {
  protected:
    // Two clients run /bin/sleep 60 from one bundle whose identifier includes the test's process
    // id, so only this run's processes can match.
    void SetUp() override {
        MacOsUtilsTest::SetUp();
        m_id = "test.setupclient." + std::to_string(getpid());
        m_bundle = tarvo::test::MakeBundle(m_dir, "SetupClient", m_id, "client", "/bin/sleep");
        for (tarvo::processes::Child& c : m_clients) {
            ASSERT_TRUE(c.Start({m_bundle + "/Contents/MacOS/client", "60"}, {}, false));
        }
    }
    void TearDown() override {
        // Both clients are killed and reaped whatever the test did, so no sleeper outlives the
        // test.
        for (tarvo::processes::Child& c : m_clients) {
            c.Signal(SIGKILL);
            c.Wait();
        }
    }
    void Configure(const std::string& id) {
        fs::create_directories(fs::path(tarvo::deployment::SettingsPath()).parent_path());
        WriteFile(tarvo::deployment::SettingsPath(),
                  "[SetupClient]\nBundleIdentifier=" + id + "\n");
    }
    // Whether the client was killed: SIGKILL ends it within moments.
    static bool Killed(tarvo::processes::Child& c) {
        // Waits at most 500 ms, so a client that is still running counts as not killed.
        return c.WaitFor(500) && c.EndedBySignal() && c.Status() == SIGKILL;
    }

    std::string m_id, m_bundle;
    tarvo::processes::Child m_clients[2];
};

TEST_F(SetupClientKillTest, ClientThatWroteItsIniIsLeftAlone) {
    Configure(m_id);
    const std::string folder =
        m_log.env().home() + "/Library/Application Support/Tarvo Secure/SetupClient";
    fs::create_directories(folder);
    WriteFile(folder + "/TarvoSetupClient.ini", "[x]\n");
    // The INI file in the setup client folder spares the running client.
    CheckAndKillSetUpClient();
    EXPECT_FALSE(Killed(m_clients[0]));
    EXPECT_TRUE(Logged("checkandKillSetUpClient", "TarvoSetupClient INI present"));
}

TEST_F(SetupClientKillTest, WithoutIniTheFirstClientIsKilled) {
    Configure(m_id);
    CheckAndKillSetUpClient();
    // Only the first match (lowest pid) is handled.
    const bool firstIsLower = m_clients[0].pid() < m_clients[1].pid();
    EXPECT_TRUE(Killed(m_clients[firstIsLower ? 0 : 1]));
    EXPECT_FALSE(Killed(m_clients[firstIsLower ? 1 : 0]));
    EXPECT_TRUE(Logged("checkandKillSetUpClient", "TarvoSetupClient INI not present"));
    EXPECT_TRUE(Logged("checkandKillSetUpClient", " kill return value = 0 , errorno= 0"));
}

TEST_F(SetupClientKillTest, UnconfiguredOrOtherIdentifierKillsNothing) {
    // An empty identifier and a different identifier both find no running client.
    for (const std::string& id : {std::string(), m_id + ".other"}) {
        Configure(id);
        CheckAndKillSetUpClient();
    }
    EXPECT_FALSE(Killed(m_clients[0]));
    EXPECT_FALSE(Killed(m_clients[1]));
    EXPECT_TRUE(Logged("checkandKillSetUpClient", "SetUpClient is not running"));
}

}  // namespace

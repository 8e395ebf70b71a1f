// The host allow-lists and the host prompt, through the shell's decision
// (checkForHostAllowed) with scripted answers, on real files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/OrvelHelper.h"
#include "app/ValidateHost.h"
#include "app/setupHelper.h"
#include "tests/app/shell_test_util.h"
#include "tests/setup/log_records.h"

namespace {

using tarvo::test::ReadFile;
using tarvo::test::WriteFile;

class AllowList : public tarvo::test::ShellTest {
  protected:
    // One decision for host, as the shell makes it.
    bool Check(const std::string& host, setupHelper* shell = nullptr) {
        setupHelper own;
        setupHelper* s = shell != nullptr ? shell : &own;
        s->setValueForKey("Host", host);
        return s->checkForHostAllowed();
    }

    static mode_t Mode(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
};

enum class Expect { Allowed, Prompt };

struct ListCase {
    const char* line;
    const char* host;
    Expect expect;
};

// Entries match the whole host exactly, ignoring ASCII case only, in either
// list; nothing else (ports, trailing dots, wildcards, other spellings of an
// address) matches.
TEST_F(AllowList, EntriesMatchTheWholeHostIgnoringCase) {
    const ListCase cases[] = {
        {"\t GW.Example.com \t\r\n", "gw.example.COM", Expect::Allowed},
        {"gw.example.com\n", "gw.example.com.", Expect::Prompt},
        {"gw.example.com\n", "gw.example.com:8443", Expect::Prompt},
        {"gw.example.com\n", "example.com", Expect::Prompt},
        {"*.example.com\n", "gw.example.com", Expect::Prompt},
        {"[::1]:8443\n", "[::1]:8443", Expect::Allowed},
        {"[::1]:8443\n", "[0::1]:8443", Expect::Prompt},
        {"GW\xE2\x80\xA8other\n", "gw", Expect::Allowed},  // U+2028 ends a line
        {"x\xC2\x85gw\n", "gw", Expect::Allowed},          // so does U+0085
    };
    for (const bool global : {true, false}) {
        for (const ListCase& c : cases) {
            SCOPED_TRACE(std::string(global ? "machine-wide " : "per-user ") + c.line + " / " +
                         c.host);
            tarvo::test::RemoveTree(m_log.env().root() + "/usr");
            tarvo::test::RemoveTree(m_log.env().home() + "/Library");
            WriteList(global ? GlobalList() : UserList(), c.line);
            Answers("3\n");  // No
            const int before = Shown();
            EXPECT_EQ(Check(c.host), c.expect == Expect::Allowed);
            EXPECT_EQ(Shown() - before, c.expect == Expect::Prompt ? 1 : 0);
        }
    }
}

// A host that is not a plain name or address is refused before any list is
// read: no prompt, and even an Always answer could write nothing.
TEST_F(AllowList, AnUnusableHostIsRefusedWithoutPromptOrWrite) {
    const char* hosts[] = {"gw\nx.test",
                           "u@gw",
                           "gw/x",
                           "gw:0",
                           "gw:65536",
                           "::1",
                           "g\xE1\xBA\x83.test",
                           "AllowAdminListOnly",
                           "gw x",
                           "gw?a",
                           "gw#a",
                           "gw\\x",
                           "gw%0a",
                           "*.gw",
                           "",
                           "gw..x",
                           ".gw",
                           "[::1"};
    WriteList(UserList(), "a\n");
    for (const char* host : hosts) {
        SCOPED_TRACE(host);
        Answers("1\n");  // Always, were it ever asked
        EXPECT_FALSE(Check(host));
        EXPECT_EQ(Shown(), 0);
        EXPECT_EQ(ReadFile(UserList()), "a\n");
    }
    EXPECT_TRUE(tarvo::test::HasRecord(Log(), 1, "Orvel::setupHelper", "The host 'u@gw' is not"));
    // The shapes the gate lets through.
    for (const char* host : {"gw", "gw.", "GW-1_a.example.com:65535", "10.0.0.1:1", "[::1]"}) {
        Answers("3\n");
        EXPECT_FALSE(Check(host)) << host;
        EXPECT_EQ(Shown(), 1) << host;
        WriteFile(m_transcript, "");
    }
}

// The lock-down line counts only as the first line of a list (any case, after
// a byte-order mark too); then only the machine-wide list allows, and a host
// not on it gets message 508 and no prompt, even when the user's list has it.
TEST_F(AllowList, LockDownOnTheFirstLineRefusesWithTheAdministratorsMessage) {
    const std::string refusal = OrvelHelper::sharedOrvelHelper()->getLocStrForResourceId(508);
    for (const char* list : {"AllowAdminListOnly\nother\n", "allowadminlistonly\r\n",
                             "\xEF\xBB\xBF  ALLOWADMINLISTONLY\t\n"}) {
        SCOPED_TRACE(list);
        WriteList(GlobalList(), list);
        WriteList(UserList(), "gw.example.com\n");
        WriteFile(m_transcript, "");
        Answers("1\n");
        setupHelper shell;
        EXPECT_FALSE(Check("gw.example.com", &shell));
        EXPECT_TRUE(shell.validateHost().isLockDown());
        EXPECT_EQ(Shown(), 1);
        EXPECT_NE(Transcript().find("informative: " + refusal + "\nbutton 1: OK\n"),
                  std::string::npos)
            << Transcript();
    }
    EXPECT_TRUE(
        tarvo::test::HasRecord(Log(), 3, "Orvel::setupHelper", "Global Allowed is 0 lockdown 1"));
    // A host on the machine-wide list still passes.
    WriteList(GlobalList(), "AllowAdminListOnly\ngw.example.com\n");
    WriteFile(m_transcript, "");
    EXPECT_TRUE(Check("GW.example.com"));
    EXPECT_EQ(Shown(), 0);
}

TEST_F(AllowList, LockDownElsewhereThanTheFirstLineHasNoEffect) {
    for (const char* list :
         {"x\nAllowAdminListOnly\n", "\nAllowAdminListOnly\n", "\r\nAllowAdminListOnly\n"}) {
        SCOPED_TRACE(list);
        WriteList(GlobalList(), list);
        WriteFile(m_transcript, "");
        Answers("2\n");  // Yes
        setupHelper shell;
        EXPECT_TRUE(Check("gw", &shell));
        EXPECT_FALSE(shell.validateHost().isLockDown());
        EXPECT_EQ(Shown(), 1);
        EXPECT_NE(Transcript().find("button 1: Always\nbutton 2: Yes\nbutton 3: No\n"),
                  std::string::npos);
    }
}

// Lines that mean nothing (bytes that are not UTF-8, NUL, a 1 MiB line) do not
// void the lines around them, the lock-down line and the keyword included.
TEST_F(AllowList, GarbageLinesLeaveTheOtherLinesInForce) {
    const std::string garbage = std::string("AllowAdminListOnly\n\xFF\xFE\x80 junk\n") +
                                std::string("nul\0here\n", 9) + std::string(1 << 20, 'g') +
                                "\nok.example\n\xC3\n" + "DoNotAllowDynamicCertTrust\n";
    WriteList(GlobalList(), garbage);
    EXPECT_TRUE(Check("ok.example"));
    Answers("1\n");
    setupHelper shell;
    EXPECT_FALSE(Check("gw.example", &shell));
    EXPECT_TRUE(shell.validateHost().isLockDown());
    EXPECT_FALSE(shell.validateHost().isDynamicCertAllowed());
    EXPECT_TRUE(tarvo::test::HasRecord(Log(), 2, "Orvel::ValidateHost", "Line 2 of "));
    EXPECT_TRUE(tarvo::test::HasRecord(Log(), 2, "Orvel::ValidateHost", "Line 4 of "));
}

// A folder or FIFO where a list should be is an unreadable list: empty, and
// nothing waits on it.
TEST_F(AllowList, AFolderOrFifoIsAnUnreadableEmptyList) {
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "folder");
        tarvo::test::RemoveTree(m_log.env().root() + "/usr");
        WriteList(GlobalList(), "");
        unlink(GlobalList().c_str());
        ASSERT_EQ(fifo ? mkfifo(GlobalList().c_str(), 0600) : mkdir(GlobalList().c_str(), 0700), 0);
        WriteFile(m_transcript, "");
        Answers("3\n");
        setupHelper shell;
        EXPECT_FALSE(Check("gw", &shell));
        EXPECT_EQ(Shown(), 1);
        // Unreadable is not a ban on accepting a certificate.
        EXPECT_TRUE(shell.validateHost().isDynamicCertAllowed());
    }
    EXPECT_TRUE(tarvo::test::HasRecord(Log(), 1, "Orvel::ValidateHost",
                                       "isHostAllowedGlobal error reading file contents  is  NO "
                                       "global 1"));
}

TEST_F(AllowList, TheCertificateKeywordCountsOnlyInTheMachineWideList) {
    ValidateHost none;
    EXPECT_TRUE(none.isDynamicCertAllowed());
    WriteList(UserList(), "donotallowdynamiccerttrust\n");
    ValidateHost userOnly;
    EXPECT_TRUE(userOnly.isDynamicCertAllowed());
    WriteList(GlobalList(), "gw\n  DoNotAllowDynamicCertTrust \r\n");
    ValidateHost global;
    EXPECT_FALSE(global.isDynamicCertAllowed());
}

// Always appends the host and a line feed in place, making the folders
// owner-only when they are missing; the old bytes stay exactly as they were.
TEST_F(AllowList, AlwaysAppendsTheHostInPlace) {
    struct Case {
        const char* before;  // nullptr: no folder, no file
        std::string after;
    };
    const Case cases[] = {
        {nullptr, "gw\n"},
        {"a\n", "a\ngw\n"},
        {"a", "a\ngw\n"},
        {"a\r", "a\rgw\n"},
        {"\xFF\xFE\x80", "\xFF\xFE\x80\ngw\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before != nullptr ? c.before : "(none)");
        tarvo::test::RemoveTree(m_log.env().home() + "/Library");
        if (c.before != nullptr) {
            WriteList(UserList(), c.before);
            chmod(UserList().c_str(), 0644);
        }
        Answers("1\n");
        EXPECT_TRUE(Check("gw"));
        EXPECT_EQ(ReadFile(UserList()), c.after);
        if (c.before == nullptr) {
            EXPECT_EQ(Mode(m_log.env().home() + "/Library"), 0700u);
            EXPECT_EQ(Mode(UserFolder()), 0700u);
            EXPECT_EQ(Mode(UserList()), 0600u);
        } else {
            EXPECT_EQ(Mode(UserList()), 0644u);  // an existing list keeps its mode
        }
        // Next time the host is on the list: no prompt.
        WriteFile(m_transcript, "");
        EXPECT_TRUE(Check("GW"));
        EXPECT_EQ(Shown(), 0);
    }
    EXPECT_TRUE(tarvo::test::HasRecord(Log(), 3, "Orvel::ValidateHost",
                                       "onAlways clicked by user for hostname check"));
}

// A list that exists but cannot be opened is left alone; Always still lets
// the request go on.
TEST_F(AllowList, AnUnwritableListStaysAsItIs) {
    ASSERT_EQ(std::system(("mkdir -p '" + UserList() + "'").c_str()), 0);
    Answers("1\n");
    EXPECT_TRUE(Check("gw"));
    struct stat st {};
    ASSERT_EQ(stat(UserList().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(
        tarvo::test::HasRecord(Log(), 3, "Orvel::ValidateHost", "failed to save hostlist to file"));
}

// Many processes answering Always at once: every host ends up on the list
// exactly once, each on a line of its own.
TEST_F(AllowList, ConcurrentAlwaysAnswersWriteEachHostOnce) {
    constexpr int kProcesses = 16;
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(gate[1]);
            char go;
            (void)!read(gate[0], &go, 1);  // all start together
            ValidateHost validate;
            bool ok = true;
            for (int i = 0; i < kProcesses; ++i) {
                validate.setHost("host" + std::to_string((p + i) % kProcesses) + ".test");
                ok = validate.AddHostToWhiteList() && ok;
            }
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);  // end of file: every child goes
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string list = ReadFile(UserList());
    std::multiset<std::string> lines;
    for (size_t start = 0, end; start < list.size(); start = end + 1) {
        end = list.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "the list does not end in a line feed";
        lines.insert(list.substr(start, end - start));
    }
    EXPECT_EQ(lines.size(), static_cast<size_t>(kProcesses)) << list;
    for (int i = 0; i < kProcesses; ++i) {
        EXPECT_EQ(lines.count("host" + std::to_string(i) + ".test"), 1u) << list;
    }
}

// Yes lets this request go on and writes nothing; the next request asks again.
// Closing the prompt is No.
TEST_F(AllowList, YesAsksAgainAndClosingIsNo) {
    Answers("2\n2\nclose\n");
    EXPECT_TRUE(Check("gw"));
    EXPECT_TRUE(Check("gw"));
    EXPECT_FALSE(Check("gw"));
    EXPECT_EQ(Shown(), 3);
    EXPECT_FALSE(Exists(UserList()));
    const std::string t = Transcript();
    EXPECT_NE(t.find("style: informational\ntitle: Tarvo Application Launcher\n"
                     "text: Tarvo Application Launcher\ninformative: This server is not on your "
                     "list of trusted servers. Connect to it only if you trust it.\\n\\nServer: "
                     "gw\n"),
              std::string::npos)
        << t;
    EXPECT_TRUE(tarvo::test::HasRecord(Log(), 3, "Orvel::setupHelper",
                                       "User response for alert message is 7 "));
    EXPECT_TRUE(tarvo::test::HasRecord(Log(), 3, "Orvel::setupHelper",
                                       "Display alert for connecting to server"));
}

// For a Start of a setup-client application the prompt names the application;
// Yes there tells the launcher to skip the setup client's own host check,
// Always does not.
TEST_F(AllowList, TheDetailsPromptSetsTheSkipFlagOnYesOnly) {
    struct Case {
        const char* answer;
        bool allowed, skip;
    };
    for (const Case& c : {Case{"2", true, true}, Case{"1", true, false}, Case{"3", false, false}}) {
        SCOPED_TRACE(c.answer);
        tarvo::test::RemoveTree(m_log.env().home() + "/Library");
        WriteFile(m_transcript, "");
        setupHelper shell;
        for (const char* text : {"AppId", "lt", "AppAction", "Start"}) {
            shell.cmdInfo().ParseParam(text, text[0] == 'A');
        }
        auto launcher = std::make_unique<OSXAppLauncher>(false, &shell.cmdInfo());
        launcher->PopulateAppIdDetailedString();
        launcher->SetSkipSCValidateHost(true);  // a request before may have set it
        shell.setLauncher(std::move(launcher));
        Answers(std::string(c.answer) + "\n");
        EXPECT_EQ(Check("gw", &shell), c.allowed);
        EXPECT_EQ(shell.launcher()->IsSkipSCValidateHost(), c.skip);
        EXPECT_NE(Transcript().find("style: warning\n"), std::string::npos);
        EXPECT_NE(Transcript().find("\\n\\nServer: gw\\nApplication: Link Tunnel\\n\n"),
                  std::string::npos)
            << Transcript();
    }
    EXPECT_TRUE(
        tarvo::test::HasRecord(Log(), 3, "Orvel::setupHelper",
                               "Display alert for connecting to server with setupclient info"));
}

}  // namespace

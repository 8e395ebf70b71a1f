/*
 * Checks the child-process helpers. Child starts a program from an argument vector, with either
 * the inherited environment or exactly a given one, and can capture standard output. Its waits run
 * with or without a time limit, and it reports an exit status or an ending signal and can signal
 * the child's whole group. StartDetached launches a program that does not become this process's
 * child. RunningApplications lists processes whose executable sits inside a bundle. Tests that
 * need to sync with a child poll a file the child writes in the scratch folder.
 */
#include "platform/processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/platform/fake_app.h"
#include "tests/support/test_env.h"

namespace {

using tarvo::processes::Child;
using tarvo::processes::RunningApplications;
using tarvo::processes::StartDetached;

// Runs the script through /bin/sh -c with capture on, waits up to 60 s and returns the captured
// output; an empty env means the environment is inherited.
std::string RunSh(const std::string& script, const std::vector<std::string>& env = {},
                  int* status = nullptr) {
    Child child;
    EXPECT_TRUE(child.Start({"/bin/sh", "-c", script}, env, true));
    EXPECT_TRUE(child.WaitFor(60 * 1000));
    if (status != nullptr) {
        *status = child.Status();
    }
    return child.Output();
}

TEST(Child, CapturesOutputAndReportsExitStatusOrSignal) {
    int status = -2;
    // The doubled backslash hands the shell a literal \n for printf; the output comes back byte
    // for byte, with no trailing newline added.
    EXPECT_EQ(RunSh("printf 'hello\\nworld'", {}, &status), "hello\nworld");
    EXPECT_EQ(status, 0);

    Child exits;
    ASSERT_TRUE(exits.Start({"/bin/sh", "-c", "exit 7"}, {}, false));
    exits.Wait();
    EXPECT_EQ(exits.Status(), 7);
    EXPECT_FALSE(exits.EndedBySignal());
    EXPECT_FALSE(exits.Running());

    Child killed;
    // The shell sends TERM to itself before sleep starts, so Status holds the signal number and
    // EndedBySignal is true instead of an exit code being reported.
    ASSERT_TRUE(killed.Start({"/bin/sh", "-c", "kill -TERM $$; sleep 30"}, {}, false));
    killed.Wait();
    EXPECT_TRUE(killed.EndedBySignal());
    EXPECT_EQ(killed.Status(), SIGTERM);
}

TEST(Child, OutputLargerThanAPipeDoesNotBlockTheProgram) {
    // Four pipe buffers' worth and more: the program can only finish if the
    // output is read while it runs.
    Child child;
    ASSERT_TRUE(
        child.Start({"/bin/sh", "-c", "head -c 4194304 /dev/zero; echo done >&2"}, {}, true));
    ASSERT_TRUE(child.WaitFor(120 * 1000));
    EXPECT_EQ(child.Status(), 0);
    // Exactly 4194304 bytes (4 MiB) come back, so the "done" written to standard error is not
    // mixed into Output.
    EXPECT_EQ(child.Output().size(), 4194304u);
}

TEST(Child, ProgramsThatCannotStartAreRefused) {
    tarvo::test::ScopedTestEnv env;
    const std::string plain = env.dir() + "/not-executable";
    tarvo::test::WriteFile(plain, "#!/bin/sh\nexit 0\n");
    // A missing file, a file without the execute bit and an empty program name each fail in Start
    // with an error text; the Child is then not running and Status stays -1.
    for (const std::string& program : {env.dir() + "/missing", plain, std::string()}) {
        Child child;
        std::string error;
        EXPECT_FALSE(child.Start({program}, {}, true, &error)) << program;
        EXPECT_FALSE(error.empty()) << program;
        EXPECT_FALSE(child.Running());
        EXPECT_EQ(child.Status(), -1);
    }
    std::string error;
    EXPECT_FALSE(StartDetached({env.dir() + "/missing"}, {}, &error));
    EXPECT_FALSE(error.empty());
}

TEST(Child, EnvironmentIsInheritedOrExactlyTheGivenOne) {
    setenv("TARVO_PROCESS_TEST", "inherited", 1);
    EXPECT_EQ(RunSh("printf %s \"$TARVO_PROCESS_TEST\""), "inherited");
    unsetenv("TARVO_PROCESS_TEST");

    Child child;
    // A given environment replaces the inherited one completely: env prints just these two entries
    // in order, and "two words" stays part of one value.
    ASSERT_TRUE(child.Start({"/usr/bin/env"}, {"HOME=/h", "B=two words"}, true));
    child.Wait();
    EXPECT_EQ(child.Output(), "HOME=/h\nB=two words\n");
}

TEST(Child, StandardInputIsNullAndArgumentsAreNotReparsed) {
    // Standard input is /dev/null, so a child that reads input gets end of file at once instead of
    // waiting.
    EXPECT_EQ(RunSh("readlink /proc/self/fd/0"), "/dev/null\n");

    Child child;
    // "sh" becomes $0; "$(id)", the quote characters and the empty string come back literally as
    // separate arguments, which shows the argument vector is passed without reparsing.
    ASSERT_TRUE(child.Start(
        {"/bin/sh", "-c", "for a; do printf '[%s]' \"$a\"; done", "sh", "a b", "$(id)", "'; x", ""},
        {}, true));
    child.Wait();
    EXPECT_EQ(child.Output(), "[a b][$(id)]['; x][]");
}

TEST(Child, WaitForGivesUpAtItsLimitAndSignalsReachTheWholeGroup) {
    tarvo::test::ScopedTestEnv env;
    const std::string pidFile = env.dir() + "/grandchild";
    Child child;
    // The shell backgrounds sleep, writes its PID to pidFile and then waits, so the child stays
    // alive; AwaitLines returns the PID once the file has been written.
    ASSERT_TRUE(
        child.Start({"/bin/sh", "-c", "sleep 60 & echo $! > '" + pidFile + "'; wait"}, {}, false));
    const int grandchild = std::atoi(tarvo::test::AwaitLines(pidFile).c_str());
    ASSERT_GT(grandchild, 0);

    // The 200 ms limit runs out: WaitFor returns false, the child is still running, and Status
    // stays -1 until the child ends.
    EXPECT_FALSE(child.WaitFor(200));
    EXPECT_TRUE(child.Running());
    EXPECT_EQ(child.Status(), -1);

    // The signal reaches the whole group, so the background sleep ends too; only then can the
    // shell's wait return within the limit.
    ASSERT_TRUE(child.Signal(SIGTERM));
    ASSERT_TRUE(child.WaitFor(30 * 1000));
    EXPECT_TRUE(child.EndedBySignal());
    EXPECT_EQ(child.Status(), SIGTERM);
    // The shell's own child got the signal too.
    EXPECT_TRUE(tarvo::test::ProcessGone(grandchild));
    // Once the child has been reaped, Signal returns false.
    EXPECT_FALSE(child.Signal(SIGTERM));  // nothing left to signal
}

// A program started from an open file runs what that file held, whatever its
// path names by then: a binary straight from the descriptor, a script through
// its interpreter. The program is still given its path as argv[0].
TEST(Child, ProgramFdRunsTheOpenedFileNotWhatThePathNamesNow) {
    tarvo::test::ScopedTestEnv env;
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"binary",
         [](const std::string& p) {
             std::filesystem::copy_file("/bin/echo", p);
             chmod(p.c_str(), 0755);
         },
         "opened\n"},
        {"script",
         [](const std::string& p) {
             tarvo::test::WriteExecutable(p, "#!/bin/sh\necho \"script $1\"\n");
         },
         "script opened\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = env.dir() + "/" + c.name;
        c.make(path);
        // O_CLOEXEC keeps this descriptor out of other children; a value of 3 or more confirms it
        // is not a standard stream.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 3);
        // Another program takes the path before the start.
        tarvo::test::WriteExecutable(path + ".new", "#!/bin/sh\necho swapped\n");
        // rename swaps a script that prints "swapped" into the path, so the expected output proves
        // that the opened file ran.
        std::filesystem::rename(path + ".new", path);

        Child child;
        child.setProgramFd(fd);
        ASSERT_TRUE(child.Start({path, "opened"}, {}, true));
        EXPECT_TRUE(child.WaitFor(60 * 1000));
        EXPECT_EQ(child.Status(), 0);
        // The copied echo prints its argv[1] "opened"; the script receives "opened" as $1.
        EXPECT_EQ(child.Output(), c.output);
        close(fd);
    }
    Child standard;
    // Descriptor 0 is refused as a program descriptor, and Start reports an error.
    standard.setProgramFd(0);
    std::string error;
    EXPECT_FALSE(standard.Start({"/bin/true"}, {}, false, &error));
    EXPECT_FALSE(error.empty());
}

TEST(StartDetached, ProgramRunsOnItsOwnWithoutBecomingOurChild) {
    tarvo::test::ScopedTestEnv env;
    const std::string out = env.dir() + "/detached";
    // "name" becomes $0 and out becomes $1, so the child writes its parent PID, its HOME and its
    // $0 to the file.
    ASSERT_TRUE(StartDetached({"/bin/sh", "-c", "echo \"$PPID $HOME $0\" > \"$1\"", "name", out},
                              {"HOME=/given"}));
    const std::string line = tarvo::test::AwaitLines(out);
    const int parent = std::atoi(line.c_str());
    EXPECT_GT(parent, 0);
    // A parent PID other than ours shows the program was not started as our direct child; " /given
    // name" shows the given environment and $0 reached it.
    EXPECT_NE(parent, getpid());
    EXPECT_NE(line.find(" /given name\n"), std::string::npos) << line;
}

TEST(RunningApplications, ListsOurBundleProcessesWithTheirIdentifiers) {
    tarvo::test::ScopedTestEnv env;
    // Including our PID keeps the identifier unique between test processes running at the same
    // time.
    const std::string id = "test.tarvo.fake." + std::to_string(getpid());
    const std::string named = tarvo::test::MakeBundle(env.dir(), "Fake", id, "fake", "/bin/sleep");
    const std::string anonymous =
        tarvo::test::MakeBundle(env.dir(), "Anonymous", "", "anon", "/bin/sleep");

    Child first, second, outside;
    ASSERT_TRUE(first.Start({named + "/Contents/MacOS/fake", "60"}, {}, false));
    ASSERT_TRUE(second.Start({anonymous + "/Contents/MacOS/anon", "60"}, {}, false));
    ASSERT_TRUE(outside.Start({"/bin/sleep", "60"}, {}, false));

    const auto apps = RunningApplications();
    // The list is sorted by ascending pid.
    EXPECT_TRUE(std::is_sorted(apps.begin(), apps.end(),
                               [](const auto& a, const auto& b) { return a.pid < b.pid; }));
    auto find = [&](int pid) {
        return std::find_if(apps.begin(), apps.end(), [&](const auto& a) { return a.pid == pid; });
    };
    ASSERT_NE(find(first.pid()), apps.end());
    EXPECT_EQ(find(first.pid())->executable, named + "/Contents/MacOS/fake");
    EXPECT_EQ(find(first.pid())->bundleIdentifier, id);
    ASSERT_NE(find(second.pid()), apps.end());
    EXPECT_EQ(find(second.pid())->bundleIdentifier, "");
    // Processes outside a bundle are not applications.
    EXPECT_EQ(find(outside.pid()), apps.end());
    EXPECT_EQ(find(getpid()), apps.end());

    // SIGKILL followed by Wait ends and reaps all three sleepers, so none outlives the test.
    for (Child* c : {&first, &second, &outside}) {
        c->Signal(SIGKILL);
        c->Wait();
    }
}

}  // namespace

// The diagnostic mode of the real program: output, exit status, and no trace
// of the run left on the machine.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/launch/launch_test_util.h"
#include "tests/support/test_env.h"

// posix_spawn takes the environment explicitly; passing environ hands the child this process's
// whole environment.
extern char** environ;

namespace {

struct ProgramRun {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Output goes to files rather than pipes, so the child can never block on a full pipe while the
// parent sits in waitpid; standard input is left inherited.
ProgramRun RunProgram(const tarvo::test::ScopedTestEnv& env, const std::vector<std::string>& args) {
    const std::string outPath = env.dir() + "/stdout.txt";
    const std::string errPath = env.dir() + "/stderr.txt";
    std::vector<std::string> argvStore = {TARVO_LAUNCHER_PROGRAM};
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    ProgramRun run;
    // posix_spawn does not search PATH, so argv[0] must be a usable path to the launcher.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return run;
    }
    int wstatus = 0;
    // The wait is retried when a signal interrupts it; otherwise wstatus would be read before the
    // child ended.
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) {
        run.status = WEXITSTATUS(wstatus);
    }
    run.out = tarvo::test::ReadFile(outPath);
    run.err = tarvo::test::ReadFile(errPath);
    // The capture files are deleted once read; they live in env.dir(), apart from the root and
    // home that the tests require to stay empty.
    std::filesystem::remove(outPath);
    std::filesystem::remove(errPath);
    return run;
}

std::string SampleUrl() {
    std::string url = tarvo::test::ReadFile(TARVO_SOURCE_DIR "/resources/sample-launch-url.txt");
    // Both line ends are stripped so a CRLF file still gives the bare URL.
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) {
        url.pop_back();
    }
    return url;
}

bool IsEmptyDir(const std::string& path) {
    // is_empty throws on a path that does not exist, so is_directory is checked first and a
    // missing folder reads as false.
    return std::filesystem::is_directory(path) && std::filesystem::is_empty(path);
}

TEST(ExplainCli, SampleUrlIsValid) {
    tarvo::test::ScopedTestEnv env;
    const ProgramRun run = RunProgram(env, {"--explain", SampleUrl()});
    EXPECT_EQ(run.status, 0);
    // The token's value is printed as "xxxx", and "valid" follows the last field.
    EXPECT_EQ(run.out,
              "AppId=lt\n"
              "AppAction=Start\n"
              "LaunchParamsURL=/portal/orvelparams.cgi?app=lt&realm=Users\n"
              "ServerTokens=xxxx\n"
              "Host=gateway.example.com\n"
              "SrvCertMd5=9E107D9D372BB6826BD81D3542A419D6\n"
              "UserAgent=Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\n"
              "Locale=en-US\n"
              "ServerVersion=22.7.1\n"
              "TimeStamp=1765500000123\n"
              "valid\n");
    EXPECT_EQ(run.err, "");

    // The bare launch string, without the URL prefix, reads the same.
    const std::string url = SampleUrl();
    // Everything after "://" is passed, so the scheme is dropped but the launch string is
    // unchanged.
    const ProgramRun bare = RunProgram(env, {"--explain", url.substr(url.find("://") + 3)});
    EXPECT_EQ(bare.status, 0);
    EXPECT_EQ(bare.out, run.out);

    // The diagnostic mode leaves nothing behind: no log folders, no files.
    EXPECT_TRUE(IsEmptyDir(env.root()));
    EXPECT_TRUE(IsEmptyDir(env.home()));
}

TEST(ExplainCli, InvalidRequestsExitWithOne) {
    tarvo::test::ScopedTestEnv env;
    const std::string launch = tarvo::test::EncodeLaunch(
        "-AppId\"lt\" -AppAction\"Start\" -ServerTokens\"DSID=do-not-print\" "
        "-LaunchParamsURL\"/x/welcome.cgi\" -Host\"line1\nline2\"");
    // The mixed-case scheme is still accepted: the fields are parsed and printed.
    const ProgramRun run = RunProgram(env, {"--explain", "TarvoSecure://" + launch});
    EXPECT_EQ(run.status, 1);
    // The token's value is masked, and the line feed in Host is printed as the two characters \n
    // so each field stays on one line; the fields that were read come first, then the first
    // missing field as the reason.
    EXPECT_EQ(run.out,
              "AppId=lt\n"
              "AppAction=Start\n"
              "LaunchParamsURL=/x/welcome.cgi\n"
              "ServerTokens=xxxx\n"
              "Host=line1\\nline2\n"
              "invalid: 'SrvCertMd5' is not present in the input\n");
    EXPECT_EQ(run.err, "");

    const ProgramRun garbage = RunProgram(env, {"--explain", "tarvosecure://%%%"});
    EXPECT_EQ(garbage.status, 1);
    // Input that yields no fields prints no field lines, only the reason naming AppAction with an
    // empty value.
    EXPECT_EQ(garbage.out, "invalid: Invalid 'AppAction' present in the input = \n");
    EXPECT_TRUE(IsEmptyDir(env.root()));
    EXPECT_TRUE(IsEmptyDir(env.home()));
}

TEST(ExplainCli, UsageErrorsExitWithTwo) {
    tarvo::test::ScopedTestEnv env;
    // Without an option the program is the desktop's URL handler (its own
    // tests); an option it does not know is a usage error.
    const std::vector<std::vector<std::string>> cases = {
        {"--explain"},
        {"--bogus", SampleUrl()},
        {"--explain", SampleUrl(), "extra"},
    };
    for (const auto& args : cases) {
        const ProgramRun run = RunProgram(env, args);
        // The argument count tells the three cases apart in a failure message.
        EXPECT_EQ(run.status, 2) << args.size();
        EXPECT_EQ(run.out, "");
        // The usage text must start stderr and name --explain, while stdout stays empty.
        EXPECT_EQ(run.err.rfind("usage: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("--explain"), std::string::npos);
    }
}

}  // namespace

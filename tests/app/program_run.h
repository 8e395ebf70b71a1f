// The launcher program as a browser starts it: standard input and output are
// pipes to the test, which plays the browser.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

extern char** environ;

namespace tarvo::test {

// One frame of the browser's channel carrying message.
inline std::string Frame(const std::string& message) {
    const std::string body = "{\"message\": \"" + message + "\"}";
    const uint32_t n = static_cast<uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&n), sizeof n) + body;
}

struct ProgramRun {
    int status = -1;
    std::string out;     // what the browser read
    std::string unread;  // what the program left in its input
};

// Starts program with args, writes input (keeping the channel open, as a
// browser does), and (unless closeOutput) reads its output until it exits.
inline ProgramRun RunWithChannel(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& input, bool closeOutput = false) {
    ProgramRun run;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return run;
    }
    std::vector<std::string> store = {program};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : store) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start the program";
        return run;
    }
    if (closeOutput) {
        close(out[0]);
        out[0] = -1;
    }
    EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out[0] >= 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
            continue;
        }
        char block[4096];
        const ssize_t n = read(out[0], block, sizeof block);
        if (n <= 0) {
            break;
        }
        run.out.append(block, static_cast<size_t>(n));
    }
    int wstatus = 0;
    for (int i = 0; i < 200 && waitpid(pid, &wstatus, WNOHANG) == 0; ++i) {
        usleep(100000);
    }
    if (waitpid(pid, &wstatus, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
        ADD_FAILURE() << "the program did not end";
    }
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    close(in[1]);
    fcntl(in[0], F_SETFL, O_NONBLOCK);
    char block[4096];
    for (ssize_t n; (n = read(in[0], block, sizeof block)) > 0;) {
        run.unread.append(block, static_cast<size_t>(n));
    }
    close(in[0]);
    if (out[0] >= 0) {
        close(out[0]);
    }
    return run;
}

}  // namespace tarvo::test

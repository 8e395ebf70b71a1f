/*
 * Runs a helper program with its standard output on a pipe and reads that output back under
 * deadlines. Bytes read but not yet returned wait in m_buffer, which ReadLine, ReadPortLine and
 * ReadToEnd share, so a line split across reads comes out whole. Stop, also run by the destructor,
 * sends SIGTERM, reaps the child and closes the pipe, and it may be called more than once.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace tarvo::test {

ChildWithOutput::ChildWithOutput(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    int fds[2];
    // Both ends are close-on-exec, but the dup2 action gives the child a standard output without
    // that flag.
    if (args.empty() || pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const int spawned = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Dropping the parent's write end lets reads see end of output once the child exits.
    close(fds[1]);
    m_out = fds[0];
    if (spawned != 0) {
        m_pid = -1;
    }
}

ChildWithOutput::~ChildWithOutput() {
    Stop();
}

void ChildWithOutput::Stop() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
    if (m_out >= 0) {
        close(m_out);
        m_out = -1;
    }
}

std::string ChildWithOutput::ReadLine(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Buffered lines are returned even past the deadline. A buffer of "PORT 5\nok\n" gives
        // "PORT 5" and keeps "ok\n".
        const auto newline = m_buffer.find('\n');
        if (newline != std::string::npos) {
            std::string line = m_buffer.substr(0, newline);
            m_buffer.erase(0, newline + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A time-out, the end of output and an empty line all give an empty string.
        if (m_out < 0 || left.count() <= 0) {
            return {};
        }
        pollfd p{m_out, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return {};
        }
        char chunk[512];
        const ssize_t n = read(m_out, chunk, sizeof chunk);
        if (n <= 0) {
            return {};
        }
        m_buffer.append(chunk, static_cast<size_t>(n));
    }
}

std::string ChildWithOutput::ReadToEnd(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_out >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{m_out, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char chunk[4096];
        const ssize_t n = read(m_out, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        m_buffer.append(chunk, static_cast<size_t>(n));
    }
    // Hands over the buffered and the new text together and empties m_buffer; the pipe stays open.
    std::string all;
    all.swap(m_buffer);
    return all;
}

int ChildWithOutput::ReadPortLine(int timeoutMs) {
    const std::string line = ReadLine(timeoutMs);
    // This is a prefix test: "PORT 8080" gives 8080, and any other line gives 0.
    if (line.rfind("PORT ", 0) != 0) {
        return 0;
    }
    try {
        // Text with no leading digits throws, which gives 0.
        return std::stoi(line.substr(5));
    } catch (...) {
        return 0;
    }
}

}  // namespace tarvo::test

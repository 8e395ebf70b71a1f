/*
 * Serves the bridge tests by spawning a child with both output streams captured, building the log
 * and plug-in folder paths, copying files and splitting text into lines. RunProcess creates two
 * close-on-exec pipes, has posix_spawn put their write ends on the child's descriptors 1 and 2,
 * then polls both read ends until each reaches end of file before it reaps the child. Each path
 * helper hands one fixed absolute path to paths::SystemPath and returns what it gives back.
 * MakeCustomLogDir creates the folder that CustomLogDir names.
 */
#include "tests/sslbridge/sslbridge_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/paths.h"

extern char** environ;

namespace tarvo::test {

namespace {

// Reads at most once per call. It returns true to keep the descriptor in the poll set, either
// because data arrived or because the read was interrupted. It returns false on end of file (n ==
// 0) or a real error, and the caller then stops polling that descriptor.
bool Drain(int fd, std::string& into) {
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    return n < 0 && errno == EINTR;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv) {
    ProcessResult result;
    int outPipe[2], errPipe[2];
    // O_CLOEXEC keeps the raw pipe descriptors out of the child. The dup2 copies onto 1 and 2 do
    // not carry the flag, so only those copies survive the exec.
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        return result;
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    // This is posix_spawn, not posix_spawnp, so argv[0] must be a path because no PATH search is
    // made. If the spawn fails, rc is nonzero and the result keeps exitCode -1 with empty output.
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends. Otherwise the read ends never reach end of file and the
    // loop below never ends.
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc == 0) {
        struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        int open = 2;
        // Both streams are read in one loop, so a child that fills one pipe is never left blocked
        // while the parent waits on the other.
        while (open > 0) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
                    !Drain(fds[i].fd, i == 0 ? result.out : result.err)) {
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A child ended by a signal reports -1, as the header promises.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
}

std::string CustomLogPath() {
    return paths::SystemPath("/var/log/Tarvo Secure/Logging/sslBridge.log");
}

std::string CustomLogDir() {
    return paths::SystemPath("/var/log/Tarvo Secure/Logging");
}

void MakeCustomLogDir() {
    // This is the throwing overload, so a folder that already exists is fine, but a failure to
    // create it throws.
    std::filesystem::create_directories(CustomLogDir());
}

std::string DefaultPluginFolder() {
    return paths::SystemPath("/Applications/Quenra Secure Access.app/Contents/Plugins/sslBridge/");
}

bool CopyFile(const std::string& from, const std::string& to) {
    std::error_code ec;
    // The error_code overload does not throw; any failure, such as a missing source file, comes
    // back as false.
    return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing,
                                      ec);
}

// For example "a\n\nb\n" gives "a", "" and "b". A trailing line feed adds no empty line, text
// without one still yields its last line, and empty text yields none.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace tarvo::test

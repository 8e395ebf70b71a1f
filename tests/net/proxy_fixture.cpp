/*
 * Starts the proxies as child processes whose lifetime follows the owning object. Spawn forks and
 * execs a program with stdout on a given descriptor or /dev/null and stderr always on /dev/null,
 * and Stop sends SIGTERM and reaps the child. TinyProxy picks a port with FreeLoopbackPort, writes
 * a configuration for it, then probes by connecting until the proxy accepts, the child exits or
 * ten seconds pass, over up to five attempts. FixtureProxy instead reads its port from the
 * script's first stdout line, "PORT n", through a pipe. A port left at 0 means start-up failed,
 * which ok() reports.
 */
#include "tests/net/proxy_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

extern char** environ;

namespace tarvo::test {
namespace {

// fork and exec rather than posix_spawn so that the child can ask to be
// ended with its parent: a test process that crashes must not leave proxies
// behind that keep its output pipe (and ctest) waiting.
pid_t Spawn(std::vector<std::string> args, int stdoutFd) {
    // argv is built before fork because allocating in the child is not async-signal-safe; its
    // pointers stay valid because args is this function's own copy.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // The parent's id is read before fork so the child can detect a parent that died before
    // PR_SET_PDEATHSIG took effect.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;  // the child's id, or -1
    }
    // Child: only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent already exited, the death signal can never arrive, so the child quits with 127
    // instead of running orphaned.
    if (getppid() != parent) {
        _exit(127);
    }
    // dup2 copies do not inherit O_CLOEXEC, so stdout and stderr survive exec while devnull itself
    // is closed.
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(stdoutFd >= 0 ? stdoutFd : devnull, STDOUT_FILENO);
    // The proxies' chatter stays out of the test's output.
    dup2(devnull, STDERR_FILENO);
    // execve returns only on failure; _exit then skips the atexit handlers and stdio buffers that
    // fork copied.
    execve(argv[0], argv.data(), environ);
    _exit(127);
}

// A pid of -1 (never started) is ignored; the blocking waitpid leaves no zombie.
void Stop(pid_t pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }
}

bool Accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

bool Exited(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

// Binding to port 0 lets the kernel choose, read back with getsockname; the port is released on
// close, so it is only free as of now. Any failure gives 0.
int FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

TinyProxy::TinyProxy(const TinyProxyOptions& options) {
    // The port is chosen before tinyproxy binds it, so another process may
    // take it in between; a few attempts make that harmless.
    for (int attempt = 0; attempt < 5 && m_port == 0; ++attempt) {
        // A 0 uses up one of the five attempts without starting anything.
        const int port = FreeLoopbackPort();
        if (port == 0) {
            continue;
        }
        const std::string config = options.dir + "/tinyproxy-" + std::to_string(port) + ".conf";
        {
            std::ofstream out(config);
            // Only loopback may connect; each ConnectPort adds a port CONNECT may reach, and
            // BasicAuth is written only when a user is set.
            out << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
                << "MaxClients 20\nLogLevel Info\n";
            for (int p : options.connectPorts) {
                out << "ConnectPort " << p << "\n";
            }
            if (!options.basicUser.empty()) {
                out << "BasicAuth " << options.basicUser << " " << options.basicPassword << "\n";
            }
        }
        // -d keeps tinyproxy in the foreground, so this pid is the proxy itself and Stop ends it.
        const pid_t pid = Spawn({TARVO_TEST_TINYPROXY, "-d", "-c", config}, -1);
        if (pid < 0) {
            return;
        }
        // tinyproxy says nothing on stdout when it is ready; it is ready when
        // it accepts connections.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool ready = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Accepts(port)) {
                ready = true;
                break;
            }
            if (Exited(pid)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Only a proxy that answered is kept; otherwise it is stopped and the loop tries a fresh
        // port.
        if (ready) {
            m_pid = pid;
            m_port = port;
        } else {
            Stop(pid);
        }
    }
}

TinyProxy::~TinyProxy() {
    Stop(m_pid);
}

// -u makes Python's stdout unbuffered so the PORT line reaches the pipe at once.
FixtureProxy::FixtureProxy(const FixtureProxyOptions& options) {
    std::vector<std::string> args = {TARVO_TEST_PYTHON3,
                                     "-u",
                                     TARVO_NTLM_PROXY_SCRIPT,
                                     "--auth",
                                     options.auth,
                                     "--status",
                                     std::to_string(options.status),
                                     "--offer",
                                     options.offer,
                                     "--user",
                                     options.user,
                                     "--password",
                                     options.password};
    if (options.haveDomain) {
        args.insert(args.end(), {"--domain", options.domain});
    }
    for (const std::string& m : options.map) {
        args.insert(args.end(), {"--map", m});
    }
    if (!options.record.empty()) {
        args.insert(args.end(), {"--record", options.record});
    }
    if (options.closeAfter407) {
        args.push_back("--close-after-407");
    }
    if (options.silent) {
        args.push_back("--silent");
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    m_pid = Spawn(args, fds[1]);
    // Closing the parent's write end lets read return 0 when the child exits, instead of waiting
    // out the deadline.
    close(fds[1]);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each poll waits at most a second so the twenty-second deadline is checked; a failed fork
    // (m_pid -1) skips the loop.
    while (m_pid > 0 && line.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 1000) < 0) {
            break;
        }
        char chunk[128];
        // A poll timeout gives n == -1 and the loop simply tries again.
        const ssize_t n = (p.revents != 0) ? read(fds[0], chunk, sizeof chunk) : -1;
        if (n == 0) {
            break;
        }
        if (n > 0) {
            line.append(chunk, static_cast<size_t>(n));
        }
    }
    close(fds[0]);
    // For example "PORT 40123\n" gives 40123; any other first line leaves m_port 0 and the child
    // runs until the destructor stops it.
    if (line.rfind("PORT ", 0) == 0) {
        m_port = std::stoi(line.substr(5));
    }
}

FixtureProxy::~FixtureProxy() {
    Stop(m_pid);
}

}  // namespace tarvo::test

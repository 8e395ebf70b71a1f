#include "platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/bundle.h"

extern char** environ;

namespace tarvo::processes {

namespace {

// Everything the child needs, built before fork: between fork and exec the
// child of a threaded process may only make async-signal-safe calls.
struct ExecPlan {
    std::vector<std::string> strings;
    std::vector<char*> argv;
    std::vector<char*> envp;
    bool inheritEnv = true;
    // The program's open file and its /proc name, when it runs from one.
    int programFd = -1;
    std::string programFdPath;

    ExecPlan(const std::vector<std::string>& args, const std::vector<std::string>& env, int fd = -1)
        : strings(args), inheritEnv(env.empty()), programFd(fd) {
        if (fd >= 0) {
            programFdPath = "/proc/self/fd/" + std::to_string(fd);
        }
        strings.insert(strings.end(), env.begin(), env.end());
        for (size_t i = 0; i < args.size(); ++i) {
            argv.push_back(strings[i].data());
        }
        argv.push_back(nullptr);
        for (size_t i = args.size(); i < strings.size(); ++i) {
            envp.push_back(strings[i].data());
        }
        envp.push_back(nullptr);
    }
};

// Moves fd to 3 or above so that setting up 0 and 1 cannot overwrite it.
int AboveStdio(int fd) {
    if (fd < 0 || fd > 2) {
        return fd;
    }
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

[[noreturn]] void ChildFail(int errFd) {
    const int err = errno;
    ssize_t ignored = write(errFd, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

// Runs in the forked child: standard input from /dev/null, standard output to
// outFd (or /dev/null), the signal state a fresh program expects, then exec.
// A failure reports errno through errFd, whose close-on-exec tells the parent
// that exec succeeded.
[[noreturn]] void ExecChild(const ExecPlan& plan, int outFd, int errFd, bool ownGroup) {
    errFd = AboveStdio(errFd);
    outFd = AboveStdio(outFd);
    int devnull = AboveStdio(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (devnull < 0 || errFd < 0) {
        ChildFail(errFd);
    }
    if (dup2(devnull, STDIN_FILENO) < 0 || dup2(outFd >= 0 ? outFd : devnull, STDOUT_FILENO) < 0) {
        ChildFail(errFd);
    }
    if (ownGroup) {
        setpgid(0, 0);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    char* const* envp = plan.inheritEnv ? environ : plan.envp.data();
    if (plan.programFd < 0) {
        execve(plan.argv[0], plan.argv.data(), envp);
        ChildFail(errFd);
    }
    // From the open file: a binary runs straight from the descriptor, which
    // close-on-exec then keeps from the program. A script's interpreter opens
    // the script by name after exec, so then the descriptor must stay open
    // and the interpreter is given its /proc name.
    fexecve(plan.programFd, plan.argv.data(), envp);
    if (errno == ENOENT && fcntl(plan.programFd, F_SETFD, 0) == 0) {
        execve(plan.programFdPath.c_str(), plan.argv.data(), envp);
    }
    ChildFail(errFd);
}

// Reads the child's report from the error pipe: 0 when exec succeeded (the
// pipe closed without data), else the child's errno.
int ReadExecError(int fd) {
    int err = 0;
    ssize_t r;
    do {
        r = read(fd, &err, sizeof err);
    } while (r < 0 && errno == EINTR);
    close(fd);
    return r == static_cast<ssize_t>(sizeof err) ? err : 0;
}

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) {
        *error = text;
    }
}

void ReapQuietly(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
}

// The child replaces the standard descriptors before exec, so a program
// descriptor must lie above them (any file opened while 0, 1 and 2 are open
// does).
bool UsableProgramFd(int fd, std::string* error) {
    if (fd >= -1 && fd != 0 && fd != 1 && fd != 2) {
        return true;
    }
    SetError(error, "the program's descriptor is a standard one");
    return false;
}

}  // namespace

std::vector<RunningApp> RunningApplications() {
    std::vector<RunningApp> apps;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) {
        return apps;
    }
    std::vector<int> pids;
    while (const dirent* e = readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid > 0 && *end == '\0') {
            pids.push_back(static_cast<int>(pid));
        }
    }
    closedir(dir);
    std::sort(pids.begin(), pids.end());

    const uid_t me = getuid();
    for (int pid : pids) {
        const std::string proc = "/proc/" + std::to_string(pid);
        struct stat st {};
        if (stat(proc.c_str(), &st) != 0 || st.st_uid != me) {
            continue;
        }
        std::string exe(4096, '\0');
        const ssize_t n = readlink((proc + "/exe").c_str(), exe.data(), exe.size());
        if (n <= 0 || static_cast<size_t>(n) >= exe.size()) {
            continue;  // a kernel thread, or a process that ended meanwhile
        }
        exe.resize(static_cast<size_t>(n));
        const std::string bundlePath = bundle::EnclosingBundle(exe);
        if (bundlePath.empty()) {
            continue;
        }
        apps.push_back({pid, exe, bundle::InfoString(bundlePath, "CFBundleIdentifier")});
    }
    return apps;
}

Child::~Child() {
    CloseOutput();
    if (m_pid > 0 && !m_reaped) {
        int st = 0;
        waitpid(m_pid, &st, WNOHANG);
    }
}

bool Child::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  bool captureOutput, std::string* error) {
    if (m_pid > 0 || argv.empty() || argv[0].empty()) {
        SetError(error, m_pid > 0 ? "already started" : "no program given");
        return false;
    }
    if (!UsableProgramFd(m_programFd, error)) {
        return false;
    }
    const ExecPlan plan(argv, env, m_programFd);
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if ((captureOutput && pipe2(out, O_CLOEXEC) != 0) || pipe2(err, O_CLOEXEC) != 0) {
        SetError(error, std::strerror(errno));
        for (int fd : {out[0], out[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        ExecChild(plan, out[1], err[1], true);
    }
    const int forkErrno = errno;
    close(err[1]);
    if (out[1] >= 0) {
        close(out[1]);
    }
    if (pid < 0) {
        close(err[0]);
        if (out[0] >= 0) {
            close(out[0]);
        }
        SetError(error, std::strerror(forkErrno));
        return false;
    }
    // Set the group from both sides, so that no signal can go out before it exists.
    setpgid(pid, pid);
    const int execErr = ReadExecError(err[0]);
    if (execErr != 0) {
        ReapQuietly(pid);
        if (out[0] >= 0) {
            close(out[0]);
        }
        SetError(error, std::strerror(execErr));
        return false;
    }
    m_pid = pid;
    m_outFd = out[0];
    if (m_outFd >= 0) {
        fcntl(m_outFd, F_SETFL, fcntl(m_outFd, F_GETFL) | O_NONBLOCK);
    }
    return true;
}

void Child::ReadAvailable() {
    char buf[65536];
    while (m_outFd >= 0) {
        const ssize_t r = read(m_outFd, buf, sizeof buf);
        if (r > 0) {
            m_output.append(buf, static_cast<size_t>(r));
        } else if (r == 0) {
            CloseOutput();
        } else if (errno != EINTR) {
            return;  // EAGAIN: nothing more for now
        }
    }
}

void Child::CloseOutput() {
    if (m_outFd >= 0) {
        close(m_outFd);
        m_outFd = -1;
    }
}

bool Child::Running() {
    if (m_pid <= 0 || m_reaped) {
        return false;
    }
    ReadAvailable();
    int st = 0;
    pid_t r;
    do {
        r = waitpid(m_pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        return true;
    }
    m_reaped = true;
    if (r == m_pid) {
        m_signalled = WIFSIGNALED(st);
        m_status = m_signalled ? WTERMSIG(st) : WEXITSTATUS(st);
    }
    // What the program wrote before it ended is in the pipe; anything its own
    // children write later is not waited for, since they may never end.
    ReadAvailable();
    CloseOutput();
    return false;
}

bool Child::WaitFor(int milliseconds) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
    for (;;) {
        if (!Running()) {
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        const int slice = static_cast<int>(std::min<long long>(left, 100));
        if (m_outFd >= 0) {
            // Wake early when output arrives, so the pipe never fills up.
            struct pollfd p {
                m_outFd, POLLIN, 0
            };
            poll(&p, 1, slice);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        }
    }
}

void Child::Wait() {
    while (!WaitFor(60 * 1000)) {
    }
}

bool Child::Signal(int signal) {
    if (m_pid <= 0 || m_reaped) {
        return false;
    }
    if (kill(-m_pid, signal) == 0) {
        return true;
    }
    return kill(m_pid, signal) == 0;
}

bool StartDetached(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   std::string* error, int programFd) {
    if (argv.empty() || argv[0].empty()) {
        SetError(error, "no program given");
        return false;
    }
    if (!UsableProgramFd(programFd, error)) {
        return false;
    }
    const ExecPlan plan(argv, env, programFd);
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) {
        SetError(error, std::strerror(errno));
        return false;
    }
    // Fork twice: the middle process ends at once, so the program is adopted
    // by init (or the session's subreaper) and reaped there.
    const pid_t middle = fork();
    if (middle == 0) {
        const pid_t pid = fork();
        if (pid == 0) {
            ExecChild(plan, -1, err[1], false);
        }
        if (pid < 0) {
            ChildFail(err[1]);
        }
        _exit(0);
    }
    const int forkErrno = errno;
    close(err[1]);
    if (middle < 0) {
        close(err[0]);
        SetError(error, std::strerror(forkErrno));
        return false;
    }
    ReapQuietly(middle);
    const int execErr = ReadExecError(err[0]);
    if (execErr != 0) {
        SetError(error, std::strerror(execErr));
        return false;
    }
    return true;
}

}  // namespace tarvo::processes

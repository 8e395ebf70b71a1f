#include "foundation/dsCustomLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/paths.h"

namespace {

using namespace dscustomlog;

// A text handed to dsLog2File directly is wrapped in a statement that names
// this fixed place, the same in every build, so readers of the log can tell
// such statements from formatted ones.
constexpr char kSelfFile[] = "dsCustomLogger.cpp";
constexpr int kSelfLine = 572;
constexpr char kOldSuffix[] = ".old";

// Everything dsLog2File does runs under this lock. It is recursive because
// dsPrintLogs holds it while it raises the "already formatted" mark and calls
// dsLog2File, so no other thread can consume the mark in between.
std::recursive_mutex& LogMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}
bool g_statementFormatted = false;

// The path is the fixed one; resolving it per statement (a getenv and a string)
// costs nothing next to opening the file, and lets test runs move it.
std::string LogPath() {
    return tarvo::paths::SystemPath(kLogPath);
}

const char* BaseName(const char* file) {
    if (file == nullptr) {
        return "";
    }
    const char* slash = std::strrchr(file, '/');
    return slash != nullptr ? slash + 1 : file;
}

// Appends what snprintf produced, clamping to the room that is left.
void Advance(std::size_t& used, int written, std::size_t capacity) {
    if (written > 0) {
        used += static_cast<std::size_t>(written);
    }
    if (used >= capacity) {
        used = capacity - 1;
    }
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Opens the log for one append. The file must be a regular file reached
// without following a symbolic link: the statement may be written by a
// privileged process and the file is made writable for everybody, so a link
// planted in the log folder must not redirect either to another file.
int OpenLog(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    // Every process of the product, whoever runs it, appends to this file, so
    // it is 0666 whatever the umask said. Only a file that differs is changed:
    // a process that does not own the file could not change it, yet may write.
    if ((st.st_mode & 07777) != 0666 && fchmod(fd, 0666) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// C linkage comes from the declarations in the header.

unsigned long DSGetCurrentThreadId(void) {
    return static_cast<unsigned long>(gettid());
}

void dsFormLogStmt(const char* file, int line, const char* module, const char* message, char* out) {
    if (out == nullptr) {
        return;
    }
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local {};
    localtime_r(&now.tv_sec, &local);

    std::size_t used = 0;
    Advance(
        used,
        std::snprintf(out, kStatementSize, "%04d/%02d/%02d %02d:%02d:%02d.%03d p%04d t%lx %s:%d - ",
                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000000),
                      static_cast<int>(getpid()), DSGetCurrentThreadId(), BaseName(file), line),
        kStatementSize);
    if (module != nullptr) {
        Advance(used, std::snprintf(out + used, kStatementSize - used, "'%s' ", module),
                kStatementSize);
    }
    // The message goes last, so a long one is what gets cut.
    std::snprintf(out + used, kStatementSize - used, "%s", message != nullptr ? message : "");
}

void dsPrintLogs(const char* file, int line, const char* module, const char* format, ...) {
    char message[kMaxMessageLength + 1];
    message[0] = '\0';
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        // The analyzer of clang 14 loses track of va_start here and reports
        // the list as uninitialised.
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
        if (std::vsnprintf(message, sizeof message, format, args) < 0) {
            message[0] = '\0';
        }
        va_end(args);
    }
    char statement[kStatementSize];
    dsFormLogStmt(file, line, module, message, statement);

    std::lock_guard<std::recursive_mutex> lock(LogMutex());
    g_statementFormatted = true;
    dsLog2File(5, 0, statement);
}

void dsLog2File(int level, int code, const char* text) {
    std::lock_guard<std::recursive_mutex> lock(LogMutex());
    const bool formatted = std::exchange(g_statementFormatted, false);
    const std::string path = LogPath();

    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && st.st_size >= kMaxFileSize) {
        // Another process may have rotated it already; either way the next
        // append goes to a fresh file.
        (void)std::rename(path.c_str(), (path + kOldSuffix).c_str());
    }

    const int fd = OpenLog(path);
    if (fd < 0) {
        return;
    }
    char own[kStatementSize];
    const char* statement = text != nullptr ? text : "";
    if (!formatted) {
        dsFormLogStmt(kSelfFile, kSelfLine, "", statement, own);
        statement = own;
    }
    char record[kStatementSize + 64];
    const int length =
        std::snprintf(record, sizeof record, "%d, c=%d %s \n", level, code, statement);
    if (length > 0) {
        // One write per record keeps appends from several processes whole.
        (void)WriteAll(fd, record, std::min(static_cast<std::size_t>(length), sizeof record - 1));
    }
    close(fd);
}

// The shared trace log.
//
// Every process of the product that logs in one scope maps the same 4148-byte
// control block (POSIX shared memory) and serialises on one System V semaphore.
// The block carries the log path, the size limit, the trace level and the
// counters that let the processes rotate the file cooperatively: whoever finds
// the file over the limit renames it to ".old", and everybody else notices the
// changed rotation count before the next append and reopens.
//
// Nothing here may fail loudly: a record that cannot be written is dropped. The
// logger cannot log its own failures either, so set-up problems are silent.
//
// Trust: the per-user block is private to its user (own name, owner-only), and a
// log path read from any block is only used when it names a file directly in the
// scope's log folder. Without that, another local user could make us append to
// any file we can write, or rename it away during a rotation.

#include "foundation/dsLogServiceAPILib.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/dsassert.h"
#include "platform/paths.h"

namespace {

using namespace dslog;

constexpr char kSystemLockDir[] = "/var/log/Tarvo Secure/Logging";
constexpr char kUserLockSuffix[] = "/Library/Logs/Tarvo Secure/Logging";
constexpr char kSystemShmName[] = "/Tarvo Secure/debuglog.shm";
constexpr char kUserShmName[] = "/Library/Users/debuglog.shm";
constexpr char kLogFileName[] = "/TarvoClient.log";
constexpr char kOldSuffix[] = ".old";
constexpr char kEnvLogName[] = "BRKS_LOG_NAME";

constexpr std::size_t kEnvPathLimit = 1020;
constexpr uint32_t kOriginThisLibrary = 5;
constexpr uint32_t kDefaultMaxFileSize = 52428800;
constexpr uint32_t kRotationFresh = 0;
constexpr uint32_t kRotationIdle = 1;
constexpr uint32_t kRotationRunning = 2;
constexpr std::size_t kNameSize = kMaxNameLength + 1;
constexpr std::size_t kLineBufferSize = 4096;
static_assert(kMaxLineLength + 2 <= kLineBufferSize, "the line and its CR LF fit the buffer");

constexpr char kInitialUserName[] = "Unknown_User";
constexpr char kInitialProcessName[] = "Unknown.exe";
constexpr char kInitialModuleName[] = "Unknown_Module";

// Linux leaves this union to the caller of semctl.
union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

// One set per process. Fields the logging paths use are only changed under the
// scope's semaphore or while attaching (with g_attachMutex held and the
// initialised flag down, so no other thread touches them).
struct ProcessState {
    char userName[kNameSize] = "Unknown_User";
    char processName[kNameSize] = "Unknown.exe";
    char moduleName[kNameSize] = "Unknown_Module";
    int pid = 0;
    std::atomic<bool> initialized{false};
    // While attaching, an interrupted semaphore wait is retried like when attached.
    std::atomic<bool> attaching{false};
    bool global = false;
    // The trace level and the block's update count it was read at, packed so
    // that the lock-free level test always sees a matching pair (see
    // PackLevel); valid once levelCached is up.
    std::atomic<bool> levelCached{false};
    std::atomic<uint64_t> cachedLevel{0};
    int fd = -1;  // the current log stream
    dev_t fdDev = 0;
    ino_t fdIno = 0;
    uint32_t rotationSeen = 0;
    // The size of the open file as far as our own appends tell, and the block's
    // byte counter as our last append left it. While the counter still holds
    // that value nobody else has appended, so fileSize is exact without asking
    // the kernel.
    bool sizeKnown = false;
    uint64_t fileSize = 0;
    uint32_t bytesSeen = 0;
    // -1 means "no lock": semget may hand out 0 as a real id.
    std::atomic<int> semId{-1};
    std::atomic<bool> readWrite{false};
    unsigned char* block = nullptr;
    // The attached scope's log folder. A plain array, like everything here, so
    // the state outlives static destructors that still log at exit.
    char lockDir[kLogPathSize] = {0};
};

ProcessState g;
// Serialises attach and detach within the process; never taken while the
// semaphore is held, so the two cannot deadlock.
std::mutex g_attachMutex;

// The block as the lock-free level test sees it: published once attaching has
// succeeded and withdrawn before the block is unmapped. g_levelReaders counts
// the tests that may still be looking at it, so the unmap waits for them.
std::atomic<unsigned char*> g_levelView{nullptr};
std::atomic<int> g_levelReaders{0};

uint64_t PackLevel(uint32_t updates, int level) {
    return (uint64_t{updates} << 32) | static_cast<uint32_t>(level);
}
uint32_t PackedUpdates(uint64_t packed) {
    return static_cast<uint32_t>(packed >> 32);
}
int PackedLevel(uint64_t packed) {
    return static_cast<int32_t>(static_cast<uint32_t>(packed));
}

// The update count is the one field read without the lock. It is 4-byte
// aligned in a page-aligned mapping, so the load cannot tear.
uint32_t LoadUpdates(unsigned char* block) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(block + kOffTraceLevelUpdates))
        .load(std::memory_order_acquire);
}
void StoreUpdates(unsigned char* block, uint32_t updates) {
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(block + kOffTraceLevelUpdates))
        .store(updates, std::memory_order_release);
}

// The kernel's thread id, asked once per thread: it is in every record. A
// forked child is a new thread in a new process, so the fork generation tells
// a stale copy inherited from the parent.
std::atomic<unsigned> g_forkGeneration{0};

void CountFork() {
    g_forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

unsigned ThreadId() {
    static const int registered = pthread_atfork(nullptr, nullptr, CountFork);
    (void)registered;
    thread_local unsigned tid = 0;
    thread_local unsigned generation = ~0u;
    const unsigned now = g_forkGeneration.load(std::memory_order_relaxed);
    if (generation != now) {
        tid = static_cast<unsigned>(gettid());
        generation = now;
    }
    return tid;
}

std::mutex g_homeMutex;
std::string g_home;
bool g_homeKnown = false;

std::string CachedHome() {
    std::lock_guard<std::mutex> lock(g_homeMutex);
    if (!g_homeKnown) {
        std::string home = tarvo::paths::HomeDirectory();
        g_home = home.empty() ? std::string(1, '~') : std::move(home);
        g_homeKnown = true;
    }
    return g_home;
}

// Copies a name for the line, at most kMaxNameLength characters, blanks made
// "_" so the space-separated fields of a record stay countable.
void CopyName(char (&dst)[kNameSize], const char* src) {
    std::size_t n = 0;
    for (; n < kMaxNameLength && src[n] != '\0'; ++n) {
        dst[n] = src[n] == ' ' ? '_' : src[n];
    }
    dst[n] = '\0';
}

uint32_t Field(std::size_t offset) {
    uint32_t v;
    std::memcpy(&v, g.block + offset, sizeof v);
    return v;
}

void SetField(std::size_t offset, uint32_t v) {
    std::memcpy(g.block + offset, &v, sizeof v);
}

// The block's log path, copied out so another process cannot change it under
// our feet; false when the field is not NUL-terminated.
bool BlockPath(char (&out)[kLogPathSize]) {
    std::memcpy(out, g.block + kOffLogPath, kLogPathSize);
    return std::memchr(out, '\0', kLogPathSize) != nullptr;
}

bool LogLock() {
    const int id = g.semId.load();
    if (id < 0) {
        return true;
    }
    struct sembuf op = {0, -1, SEM_UNDO};
    while (semop(id, &op, 1) != 0) {
        if (errno == EINTR && (g.initialized.load() || g.attaching.load())) {
            continue;
        }
        return false;
    }
    return true;
}

void LogUnlock() {
    const int id = g.semId.load();
    if (id < 0) {
        return;
    }
    struct sembuf op = {0, 1, SEM_UNDO};
    while (semop(id, &op, 1) != 0 && errno == EINTR) {
    }
}

// True when path names an entry directly inside folder: "folder/name" with a
// name that is neither "." nor "..". Subfolders are refused because one of
// them could be a link leading anywhere.
bool IsInsideFolder(const char* path, const char* folder) {
    const std::size_t n = std::strlen(folder);
    if (n == 0 || std::strncmp(path, folder, n) != 0 || path[n] != '/') {
        return false;
    }
    const char* name = path + n + 1;
    return name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

// A block's path is used only when it names a file in the scope's log folder
// and is not a symbolic link. On success *exists tells whether the path is
// there now and *st describes it (without following links).
bool IsValidLogFilePathInSHM(const char* path, const char* folder, struct stat* st, bool* exists) {
    *exists = false;
    if (path == nullptr || path[0] == '\0' || !IsInsideFolder(path, folder)) {
        return false;
    }
    if (lstat(path, st) == 0) {
        if (S_ISLNK(st->st_mode)) {
            return false;
        }
        *exists = true;
    }
    return true;
}

bool CreateLogDirectory(const std::string& dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            return true;
        }
        if (unlink(dir.c_str()) != 0) {
            return false;
        }
    }
    for (std::size_t i = 1; i <= dir.size(); ++i) {
        if (i < dir.size() && dir[i] != '/') {
            continue;
        }
        const std::string prefix = dir.substr(0, i);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

// Opens the log file for appending. A symbolic link in its place is removed
// rather than followed; O_NOFOLLOW closes the race with one planted meanwhile.
int CreateLogFile(const char* path) {
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && unlink(path) != 0) {
        return -1;
    }
    const int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return -1;
    }
    // Every user's processes append to the shared file, whatever our umask says.
    // Fails harmlessly on a file another user created.
    (void)fchmod(fd, 0666);
    return fd;
}

void CloseStream() {
    if (g.fd >= 0) {
        close(g.fd);
        g.fd = -1;
    }
    g.sizeKnown = false;
}

// The size of the open file for the rotation rule. Our own count serves while
// the block shows that nobody else appended since our last record; otherwise,
// and before any rotation, the kernel is asked, so a file grown or cut by
// someone else is judged by what it really holds.
bool OpenFileSize(uint64_t limit, uint64_t* size) {
    if (!g.sizeKnown || Field(kOffBytesWritten) != g.bytesSeen || g.fileSize >= limit) {
        struct stat fst;
        if (fstat(g.fd, &fst) != 0) {
            return false;
        }
        g.fileSize = static_cast<uint64_t>(fst.st_size);
        g.bytesSeen = Field(kOffBytesWritten);
        g.sizeKnown = true;
    }
    *size = g.fileSize;
    return true;
}

// The per-user objects must be ours and writable by nobody else; anything else
// was planted by another user to read or steer our logging.
bool SemaphoreIsPrivate(int id) {
    struct semid_ds ds;
    union semun arg;
    arg.buf = &ds;
    if (semctl(id, 0, IPC_STAT, arg) != 0) {
        return false;
    }
    const uid_t me = geteuid();
    return ds.sem_perm.uid == me && ds.sem_perm.cuid == me && (ds.sem_perm.mode & 022) == 0;
}

int OpenSemaphore(const std::string& dir, bool global) {
    const key_t key = ftok(dir.c_str(), 1);
    if (key == -1) {
        return -1;
    }
    const int perms = global ? 0666 : 0600;
    // Two rounds: the set may vanish between a failed create and the open.
    for (int round = 0; round < 2; ++round) {
        int id = semget(key, 1, 0);
        if (id >= 0) {
            return (global || SemaphoreIsPrivate(id)) ? id : -1;
        }
        if (errno != ENOENT) {
            return -1;
        }
        id = semget(key, 1, IPC_CREAT | IPC_EXCL | perms);
        if (id >= 0) {
            union semun arg;
            arg.val = 1;
            if (semctl(id, 0, SETVAL, arg) != 0) {
                semctl(id, 0, IPC_RMID);
                return -1;
            }
            return id;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

unsigned char* MapBlock(bool global) {
    const std::string name = SharedMemoryObjectName(global);
    const mode_t mode = global ? 0666 : 0600;
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
        // The umask must not narrow the shared block: every user maps it.
        (void)fchmod(fd, mode);
    } else if (errno == EEXIST) {
        fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    }
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok && !global) {
        ok = st.st_uid == geteuid() && (st.st_mode & 022) == 0;
    }
    // Only grow: shrinking an object others have mapped would fault their accesses.
    if (ok && st.st_size < static_cast<off_t>(kBlockSize)) {
        ok = ftruncate(fd, static_cast<off_t>(kBlockSize)) == 0;
    }
    void* p =
        ok ? mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
}

void UnmapBlock() {
    if (g.block != nullptr) {
        // Withdraw the lock-free view first, then let every level test that may
        // have picked it up finish before the pages go away.
        g_levelView.store(nullptr);
        while (g_levelReaders.load() != 0) {
            sched_yield();
        }
        munmap(g.block, kBlockSize);
        g.block = nullptr;
    }
}

// Fills a block nobody has set up (or whose path we refuse). The trace level
// and its update count belong to whoever manages the product: left alone.
bool InitialiseBlock(const std::string& lockDir) {
    std::string path = lockDir + kLogFileName;
    const char* env = std::getenv(kEnvLogName);
    if (env != nullptr && std::strlen(env) < kEnvPathLimit) {
        struct stat st;
        bool exists = false;
        // Honoured under the same rule as a block's path, or the next record
        // would find it invalid and re-initialise again.
        if (IsValidLogFilePathInSHM(env, lockDir.c_str(), &st, &exists)) {
            path = env;
        }
    }
    if (path.size() >= kLogPathSize) {
        return false;
    }
    SetField(kOffBlockSize, static_cast<uint32_t>(kBlockSize));
    SetField(kOffMagic, kMagic);
    std::memset(g.block + kOffLogPath, 0, kLogPathSize);
    SetField(kOffRotationState, kRotationFresh);
    std::memcpy(g.block + kOffLogPath, path.c_str(), path.size());
    SetField(kOffMaxFileSize, kDefaultMaxFileSize);
    SetField(kOffOrigin, kOriginThisLibrary);
    return true;
}

// Sets up one scope. On success the scope's lock is still held.
bool logInit(bool global, const std::string& lockDir) {
    if (lockDir.size() >= kLogPathSize || !CreateLogDirectory(lockDir)) {
        return false;
    }
    const int id = OpenSemaphore(lockDir, global);
    if (id < 0) {
        return false;
    }
    g.semId = id;
    if (!LogLock()) {
        g.semId = -1;
        return false;
    }
    std::memcpy(g.lockDir, lockDir.c_str(), lockDir.size() + 1);
    g.block = MapBlock(global);
    bool ok = g.block != nullptr;
    char path[kLogPathSize];
    if (ok) {
        struct stat st;
        bool exists = false;
        const bool usable = Field(kOffBlockSize) != 0 && BlockPath(path) &&
                            IsValidLogFilePathInSHM(path, g.lockDir, &st, &exists);
        if (!usable) {
            ok = InitialiseBlock(lockDir);
        }
    }
    if (ok) {
        g.readWrite = true;
        g.global = global;
        BlockPath(path);
        const int fd = CreateLogFile(path);
        ok = fd >= 0;
        if (ok) {
            close(fd);
        }
    }
    if (!ok) {
        g.readWrite = false;
        UnmapBlock();
        LogUnlock();
        g.semId = -1;
    }
    return ok;
}

void ReadProcessName() {
    char comm[64] = {0};
    const int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t n = read(fd, comm, sizeof comm - 1);
        close(fd);
        if (n > 0) {
            comm[n] = '\0';
            comm[std::strcspn(comm, "\n")] = '\0';
            if (comm[0] != '\0') {
                CopyName(g.processName, comm);
            }
        }
    }
}

void ReadUserName() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
        result->pw_name != nullptr && result->pw_name[0] != '\0') {
        CopyName(g.userName, result->pw_name);
    }
}

int AttachLocked() {
    if (g.initialized) {
        return 1;
    }
    g.attaching = true;
    ReadProcessName();
    g.pid = static_cast<int>(getpid());
    const bool ok = logInit(true, LockDirectory(true)) || logInit(false, LockDirectory(false));
    if (ok) {
        ReadUserName();
        g.initialized = true;
        g_levelView.store(g.block);
        LogUnlock();
    }
    g.attaching = false;
    return ok ? 1 : 0;
}

void DetachLocked() {
    // Unmap under the semaphore: another thread may be reading the block.
    const bool locked = g.initialized && LogLock();
    g.initialized = false;
    g.readWrite = false;
    UnmapBlock();
    if (locked) {
        LogUnlock();
    }
}

// Moves the full file to "<path>.old" and starts the next generation.
bool Rotate(const char* path) {
    CloseStream();
    SetField(kOffRotationState, kRotationRunning);
    char old[kLogPathSize + sizeof kOldSuffix];
    std::snprintf(old, sizeof old, "%s%s", path, kOldSuffix);
    if (rename(path, old) != 0 && errno != ENOENT) {
        SetField(kOffRotationState, kRotationIdle);
        return false;
    }
    SetField(kOffPreviousBytes, Field(kOffBytesWritten));
    const uint32_t count = Field(kOffRotationCount) + 1;
    SetField(kOffRotationCount, count);
    g.rotationSeen = count;
    SetField(kOffBytesWritten, 0);
    SetField(kOffRotationState, kRotationIdle);
    return true;
}

bool Append(const char* header, std::size_t headerLen, const char* line, std::size_t lineLen) {
    struct iovec iov[2] = {{const_cast<char*>(header), headerLen},
                           {const_cast<char*>(line), lineLen}};
    const std::size_t total = headerLen + lineLen;
    std::size_t done = 0;
    int first = 0;
    while (done < total) {
        const ssize_t w = writev(g.fd, iov + first, 2 - first);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            break;
        }
        done += static_cast<std::size_t>(w);
        std::size_t left = static_cast<std::size_t>(w);
        while (first < 2 && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (first < 2) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    if (g.readWrite) {
        SetField(kOffBytesWritten, Field(kOffBytesWritten) + static_cast<uint32_t>(done));
        g.bytesSeen = Field(kOffBytesWritten);
    }
    g.fileSize += done;
    return done == total;
}

// Appends one record; the caller holds the lock and has checked that the
// process is attached.
bool LogData(const char* header, std::size_t headerLen, const char* line, std::size_t lineLen,
             bool* invalid) {
    *invalid = false;
    if (g.block == nullptr) {
        return false;
    }
    const bool rw = g.readWrite;
    char path[kLogPathSize];
    struct stat pst;
    bool exists = false;
    if (!BlockPath(path) || !IsValidLogFilePathInSHM(path, g.lockDir, &pst, &exists)) {
        CloseStream();
        *invalid = true;
        return false;
    }

    if (g.fd >= 0 && rw) {
        if (Field(kOffRotationCount) != g.rotationSeen) {
            CloseStream();  // another process rotated: follow it to the new file
        } else {
            const uint64_t limit = Field(kOffMaxFileSize);
            uint64_t size = 0;
            if (OpenFileSize(limit, &size) && size >= limit) {
                if (!Rotate(path)) {
                    return false;
                }
                exists = false;
            }
        }
    }
    if (g.fd >= 0) {
        // Reopen when the file we hold is no longer the one at the path: it was
        // deleted, or moved and replaced. Appending to it would lose the record.
        const bool samePath = exists && pst.st_dev == g.fdDev && pst.st_ino == g.fdIno;
        if (!samePath || (rw && Field(kOffRotationCount) != g.rotationSeen)) {
            CloseStream();
        }
    }
    if (g.fd < 0) {
        const int fd = CreateLogFile(path);
        if (fd < 0) {
            return false;
        }
        struct stat fst;
        if (fstat(fd, &fst) != 0) {
            close(fd);
            return false;
        }
        g.fd = fd;
        g.fdDev = fst.st_dev;
        g.fdIno = fst.st_ino;
        g.fileSize = static_cast<uint64_t>(fst.st_size);
        g.sizeKnown = rw;
        if (rw) {
            g.rotationSeen = Field(kOffRotationCount);
            if (Field(kOffBytesWritten) == 0) {
                SetField(kOffBytesWritten, static_cast<uint32_t>(fst.st_size));
            }
            g.bytesSeen = Field(kOffBytesWritten);
        }
    }
    return Append(header, headerLen, line, lineLen);
}

// A block whose path we refuse is cleared and set up afresh, so the next
// record goes to the scope's default file.
void ReinitialiseAfterInvalidPath() {
    std::lock_guard<std::mutex> attach(g_attachMutex);
    if (!g.initialized || !g.readWrite) {
        return;
    }
    if (LogLock()) {
        if (g.block != nullptr) {
            std::memset(g.block, 0, kBlockSize);
        }
        LogUnlock();
    }
    DetachLocked();
    AttachLocked();
}

// Length actually placed by an snprintf-style call that had room for
// `room - 1` characters.
std::size_t Placed(int result, std::size_t room) {
    if (result < 0 || room == 0) {
        return 0;
    }
    return static_cast<std::size_t>(result) < room ? static_cast<std::size_t>(result) : room - 1;
}

}  // namespace

namespace dslog {

std::string LockDirectory(bool global) {
    if (global) {
        return tarvo::paths::SystemPath(kSystemLockDir);
    }
    return CachedHome() + kUserLockSuffix;
}

std::string SharedMemoryObjectName(bool global) {
    if (global) {
        return tarvo::paths::SharedMemoryName(kSystemShmName);
    }
    // One block per user: the same name for everybody would let any user read
    // and steer another user's logging.
    return tarvo::paths::SharedMemoryName(kUserShmName) + "." +
           std::to_string(static_cast<unsigned long>(geteuid()));
}

void ResetProcessStateForTesting() {
    std::lock_guard<std::mutex> attach(g_attachMutex);
    CloseStream();
    UnmapBlock();
    g.initialized = false;
    g.attaching = false;
    g.readWrite = false;
    g.global = false;
    g.levelCached = false;
    g.cachedLevel = 0;
    g.rotationSeen = 0;
    g.semId = -1;
    g.pid = 0;
    g.lockDir[0] = '\0';
    CopyName(g.userName, kInitialUserName);
    CopyName(g.processName, kInitialProcessName);
    CopyName(g.moduleName, kInitialModuleName);
    std::lock_guard<std::mutex> home(g_homeMutex);
    g_home.clear();
    g_homeKnown = false;
}

}  // namespace dslog

int DSLogInitialize() {
    std::lock_guard<std::mutex> attach(g_attachMutex);
    return AttachLocked();
}

int DSLogCleanup() {
    std::lock_guard<std::mutex> attach(g_attachMutex);
    DetachLocked();
    return 1;
}

void DSLogSetModuleName(const char* name) {
    if (name == nullptr) {
        return;
    }
    const bool locked = g.initialized && LogLock();
    CopyName(g.moduleName, name);
    if (locked) {
        LogUnlock();
    }
}

namespace {

// The level test under the lock: re-reads the level when the update count moved.
int ShouldLogLocked(unsigned level) {
    if (!g.initialized || !LogLock()) {
        return 0;
    }
    if (g.block == nullptr) {
        LogUnlock();
        return 0;
    }
    const uint32_t updates = Field(kOffTraceLevelUpdates);
    uint64_t cached = g.cachedLevel.load();
    if (!g.levelCached.load() || updates != PackedUpdates(cached)) {
        cached = PackLevel(updates, static_cast<int32_t>(Field(kOffTraceLevel)));
        g.cachedLevel.store(cached);
        g.levelCached.store(true);
    }
    LogUnlock();
    return static_cast<long long>(PackedLevel(cached)) >= static_cast<long long>(level) ? 1 : 0;
}

}  // namespace

// Every trace statement of the program passes here, most of them to be
// filtered out, so the usual case takes no lock: while the block's update
// count still matches the one our cached level was read at, that level is the
// answer the locked test would give. Only a changed count (or no cached level
// yet) goes through the lock to re-read the level.
int DSLogShouldLog(unsigned level) {
    if (!g.initialized.load()) {
        return 0;
    }
    g_levelReaders.fetch_add(1);
    unsigned char* block = g_levelView.load();
    int answer = -1;
    if (block != nullptr && g.levelCached.load()) {
        const uint64_t cached = g.cachedLevel.load();
        if (LoadUpdates(block) == PackedUpdates(cached)) {
            answer = static_cast<long long>(PackedLevel(cached)) >= static_cast<long long>(level)
                         ? 1
                         : 0;
        }
    }
    g_levelReaders.fetch_sub(1);
    return answer >= 0 ? answer : ShouldLogLocked(level);
}

int _DSLogEntryNew(int level, const char* file, int line, const char* module, const char* format,
                   ...) {
    if (DSLogShouldLog(static_cast<unsigned>(level)) == 0) {
        return 0;
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    const unsigned tid = ThreadId();
    const char* source = file != nullptr ? file : "";
    if (const char* slash = std::strrchr(source, '/')) {
        source = slash + 1;
    }

    // Formatted on the stack: the logger must work when the heap is in trouble.
    char text[kLineBufferSize];
    std::size_t len = Placed(
        std::snprintf(text, kMaxLineLength + 1,
                      "%04d/%02d/%02d %02d:%02d:%02d.%03d %1d %s %s %s p%04d t%-3X %s:%d - ",
                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000000), level,
                      g.userName, g.processName, g.moduleName, g.pid, tid, source, line),
        kMaxLineLength + 1);
    if (module != nullptr && len < kMaxLineLength) {
        len += Placed(std::snprintf(text + len, kMaxLineLength + 1 - len, "'%s' ", module),
                      kMaxLineLength + 1 - len);
    }
    if (format != nullptr && len < kMaxLineLength) {
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(text + len, kMaxLineLength + 1 - len, format, args);
        va_end(args);
        len += Placed(n, kMaxLineLength + 1 - len);
    }
    text[len++] = '\r';
    text[len++] = '\n';
    char header[16];
    const int headerLen = std::snprintf(header, sizeof header, "%05d,%02d ", static_cast<int>(len),
                                        module != nullptr ? 9 : 8);

    if (!LogLock()) {
        return 0;
    }
    bool invalid = false;
    const bool written =
        g.initialized && LogData(header, static_cast<std::size_t>(headerLen), text, len, &invalid);
    LogUnlock();
    if (invalid) {
        ReinitialiseAfterInvalidPath();
    }
    return written ? static_cast<int>(len) : 0;
}

int DSLogSetTraceLevel(int persist, int toShared, int level) {
    (void)persist;  // nothing to persist to on this platform
    if (!g.initialized || !LogLock()) {
        return 0;
    }
    if (toShared != 0 && g.readWrite) {
        DS_ASSERT(g.block != nullptr, "pShareMemory", "dsLogServiceAPILib");
        SetField(kOffTraceLevel, static_cast<uint32_t>(level));
        StoreUpdates(g.block, Field(kOffTraceLevelUpdates) + 1);
    }
    // Remember the count we set the level at, so a local-only level holds until
    // somebody changes the shared one.
    const uint32_t updates =
        g.block != nullptr ? Field(kOffTraceLevelUpdates) : PackedUpdates(g.cachedLevel.load());
    g.cachedLevel.store(PackLevel(updates, level));
    g.levelCached.store(true);
    LogUnlock();
    return 1;
}

int DSLogGetGlobalTraceLevel(unsigned long* out) {
    if (out == nullptr || !g.initialized || !LogLock()) {
        return 0;
    }
    if (g.block == nullptr) {
        LogUnlock();
        return 0;
    }
    *out = Field(kOffTraceLevel);
    LogUnlock();
    return 1;
}

void DSLogCloseFile() {
    const bool locked = LogLock();
    CloseStream();
    if (locked) {
        LogUnlock();
    }
}

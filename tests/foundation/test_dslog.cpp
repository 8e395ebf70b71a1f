// The shared trace log, exercised with real shared memory, real semaphores,
// real files and real second processes (tests/foundation/dslog_peer.cpp), all
// under a private scratch root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/dslog.h"
#include "tests/support/log_sandbox.h"
#include "tests/support/test_env.h"

// Drives the trace logger through its public calls and checks the results in the log file, in the
// shared control block and in a second process. BlockView maps the block directly so a test can
// read or overwrite its fields. Peer spawns the helper program and talks to it over pipes, one
// line per command and per reply. ParseRecords and ParseLine turn the file back into headers, pids
// and messages. Most tests build a LogSandbox, attach with DSLogInitialize or a peer's "init", and
// only then open a BlockView, which stays unusable (ok() false) when the shared object cannot be
// opened.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using tarvo::test::ReadFile;
using tarvo::test::WriteFile;

// Callers of semctl must declare this union themselves; it carries the value for SETVAL and the
// semid_ds buffer for IPC_STAT and IPC_SET.
union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

// ftok with project id 1 turns the folder into a key, and semget with zero count and no flags only
// opens a set that already exists. Returns -1 when the folder cannot be keyed or no set is there,
// so a test can assert that the logger made one.
int SemaphoreFor(const std::string& dir) {
    const key_t key = ftok(dir.c_str(), 1);
    return key == -1 ? -1 : semget(key, 0, 0);
}

using tarvo::test::LogSandbox;

// The control block as another program of the product sees it.
class BlockView {
  public:
    // Opens the global or per-user object read-write without creating it. The descriptor is closed
    // right after mmap because the mapping stays valid on its own. On any failure m_p stays null.
    explicit BlockView(bool global = true) {
        const int fd = shm_open(dslog::SharedMemoryObjectName(global).c_str(), O_RDWR, 0);
        if (fd >= 0) {
            void* p = mmap(nullptr, dslog::kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            close(fd);
            m_p = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
        }
    }
    ~BlockView() {
        if (m_p != nullptr) {
            munmap(m_p, dslog::kBlockSize);
        }
    }
    // Get, Set, Path and SetPath dereference m_p without checking it, so callers assert ok()
    // first.
    bool ok() const { return m_p != nullptr; }
    // Fields go through memcpy, so an offset need not be aligned for uint32_t.
    uint32_t Get(std::size_t off) const {
        uint32_t v;
        std::memcpy(&v, m_p + off, sizeof v);
        return v;
    }
    void Set(std::size_t off, uint32_t v) { std::memcpy(m_p + off, &v, sizeof v); }
    // The path field need not end in a NUL; strnlen caps the read at kLogPathSize.
    std::string Path() const {
        const char* p = reinterpret_cast<const char*>(m_p + dslog::kOffLogPath);
        return std::string(p, strnlen(p, dslog::kLogPathSize));
    }
    // Clears the whole field before copying, so a shorter path leaves no tail of the old one. A
    // path of kLogPathSize bytes or more is cut and stored without a terminator.
    void SetPath(const std::string& path) {
        std::memset(m_p + dslog::kOffLogPath, 0, dslog::kLogPathSize);
        std::memcpy(m_p + dslog::kOffLogPath, path.data(),
                    std::min(path.size(), dslog::kLogPathSize));
    }

  private:
    unsigned char* m_p = nullptr;
};

// Another process of the product, driven line by line.
class Peer {
  public:
    Peer() {
        // With SIGPIPE ignored, writing to a peer that has already exited fails instead of killing
        // the test process.
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        // Both pipes are close-on-exec, so the child keeps only the copies dup2 places on its
        // stdin and stdout; those duplicates do not carry the flag.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        char* argv[] = {const_cast<char*>(DSLOG_PEER_PATH), nullptr};
        const int rc = posix_spawn(&m_pid, DSLOG_PEER_PATH, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends. Otherwise the peer would never see end of file on its
        // stdin, and our reads would never see it when the peer exits.
        close(in[0]);
        close(out[1]);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << DSLOG_PEER_PATH;
            m_pid = -1;
        }
        m_to = fdopen(in[1], "w");
        m_from = fdopen(out[0], "r");
    }
    ~Peer() {
        // "quit" asks the peer to end. Closing both streams afterwards also gives it end of file,
        // and waitpid then checks that it exited with status 0.
        Send("quit");
        std::fclose(m_to);
        std::fclose(m_from);
        int status = 0;
        if (m_pid > 0 && waitpid(m_pid, &status, 0) == m_pid) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "peer ended with status " << status;
        }
    }
    void Send(const std::string& command) {
        std::fprintf(m_to, "%s\n", command.c_str());
        std::fflush(m_to);
    }
    // Reads one reply line of at most 255 bytes and strips its newline. End of file gives "<no
    // reply>", which never equals an expected reply.
    std::string Reply() {
        char line[256];
        if (std::fgets(line, sizeof line, m_from) == nullptr) {
            return "<no reply>";
        }
        line[std::strcspn(line, "\n")] = '\0';
        return line;
    }
    // True when a reply arrives within the time; it is left to be read.
    bool ReplyWithin(int milliseconds) {
        // Polls the raw descriptor, so only bytes not yet pulled into m_from's buffer count.
        struct pollfd p = {fileno(m_from), POLLIN, 0};
        return poll(&p, 1, milliseconds) == 1;
    }
    // Replies come back in order; "log" answers once, with the count of records it wrote.
    std::string Ask(const std::string& command) {
        Send(command);
        return Reply();
    }
    pid_t pid() const { return m_pid; }

  private:
    pid_t m_pid = -1;
    FILE* m_to = nullptr;
    FILE* m_from = nullptr;
};

// One record of the file: the length and field count from its header, and the line that those
// length bytes hold.
struct Record {
    int length;
    int fields;
    std::string line;  // with its CR LF
};

// Splits a log file into records; fails on any header that does not describe
// exactly the line behind it.
::testing::AssertionResult ParseRecords(const std::string& data, std::vector<Record>* out) {
    // A header is exactly nine bytes: a five-digit line length, a comma, a two-digit field count
    // and a space. For example, "04037,09 " is followed by 4037 bytes of line.
    static const std::regex header(R"(^(\d{5}),(\d{2}) $)");
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::smatch m;
        // Near the end substr returns fewer than nine bytes, which then fails the match instead of
        // reading past the data.
        const std::string head = data.substr(pos, 9);
        if (!std::regex_match(head, m, header)) {
            return ::testing::AssertionFailure() << "bad header at " << pos << ": " << head;
        }
        Record r{std::stoi(m[1]), std::stoi(m[2]), {}};
        pos += 9;
        if (pos + r.length > data.size()) {
            return ::testing::AssertionFailure() << "record at " << pos << " runs past the end";
        }
        r.line = data.substr(pos, r.length);
        // The length must end exactly at a CR LF and the line may hold no earlier CR LF, so a torn
        // or merged record fails here.
        if (r.line.size() < 2 || r.line.compare(r.line.size() - 2, 2, "\r\n") != 0 ||
            r.line.find("\r\n") != r.line.size() - 2) {
            return ::testing::AssertionFailure() << "line at " << pos << " is not one line";
        }
        pos += r.length;
        out->push_back(std::move(r));
    }
    return ::testing::AssertionSuccess();
}

// A parse failure is reported with the path, and the records parsed before it are still returned,
// so the count checks that follow fail too.
std::vector<Record> RecordsOf(const std::string& path) {
    std::vector<Record> records;
    EXPECT_TRUE(ParseRecords(ReadFile(path), &records)) << path;
    return records;
}

// The writer's pid and message of one record.
struct Parsed {
    int pid = -1;
    std::string message;
};

Parsed ParseLine(const std::string& line) {
    // Skips the timestamp and identity fields up to " p<pid> t<hex tid>", then the file:line and "
    // - ". It drops an optional quoted tag and keeps the rest before the CR LF as the message.
    static const std::regex re(R"(^.* p(\d+) t[0-9A-F]+ *\S+:\d+ - (?:'[^']*' )?(.*)\r\n$)");
    std::smatch m;
    Parsed p;
    // A line that does not match leaves pid -1 and an empty message, which the grouping in later
    // tests counts as a separate writer.
    if (std::regex_match(line, m, re)) {
        p.pid = std::stoi(m[1]);
        p.message = m[2];
    }
    return p;
}

std::string ProcessComm() {
    // The kernel ends the name with a newline. If the file is empty, find_last_not_of yields npos,
    // npos + 1 wraps to 0, and the result is empty.
    std::string comm = ReadFile("/proc/self/comm");
    comm.erase(comm.find_last_not_of('\n') + 1);
    return comm;
}

// lstat reports the link itself for a symbolic link. The mask keeps the permission bits plus
// setuid, setgid and sticky, and 0 also stands for a missing path.
mode_t ModeOf(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool IsSymlink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Sets the process umask for one scope and restores the previous mask on destruction; umask is
// process-wide, so other threads see it meanwhile.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : m_old(umask(mask)) {}
    ~ScopedUmask() { umask(m_old); }

  private:
    mode_t m_old;
};

TEST(DSLog, FreshBlockWritesOnlyLevelZeroAndIsSharedWithEveryone) {
    LogSandbox box;
    ScopedUmask mask(077);  // the shared objects must not inherit our umask
    ASSERT_EQ(DSLogInitialize(), 1);
    EXPECT_EQ(DSLogInitialize(), 1) << "attaching twice is harmless";

    BlockView block;
    ASSERT_TRUE(block.ok());
    EXPECT_EQ(block.Get(dslog::kOffBlockSize), 4148u);
    EXPECT_EQ(block.Get(dslog::kOffMagic), 0xD5106A91u);
    EXPECT_EQ(block.Get(dslog::kOffOrigin), 5u);
    EXPECT_EQ(block.Get(dslog::kOffRotationState), 0u);
    EXPECT_EQ(block.Get(dslog::kOffMaxFileSize), 52428800u);
    EXPECT_EQ(block.Get(dslog::kOffTraceLevel), 0u);
    EXPECT_EQ(block.Path(), box.LogPath());

    // A new block's level 0 admits level 0 only, so the panic record is written and the error
    // record is filtered out with result 0.
    EXPECT_EQ(DSLogShouldLog(0), 1);
    EXPECT_EQ(DSLogShouldLog(1), 0);
    const int written = DSLOG(DSLOG_PANIC, "Orvel::AppDelegate", "must appear");
    EXPECT_GT(written, 0);
    EXPECT_EQ(DSLOG(DSLOG_ERROR, "Orvel::AppDelegate", "filtered out"), 0);

    std::vector<Record> records = RecordsOf(box.LogPath());
    ASSERT_EQ(records.size(), 1u);
    // The returned count equals the header's length, the line with its CR LF, while the block's
    // byte counter also covers the headers and so matches the whole file size.
    EXPECT_EQ(records[0].length, written);
    EXPECT_EQ(ParseLine(records[0].line).message, "must appear");
    EXPECT_EQ(block.Get(dslog::kOffBytesWritten), ReadFile(box.LogPath()).size());

    EXPECT_EQ(ModeOf(box.LogPath()), 0666u);
    struct stat st;
    // The global object is opened read-only just to fstat its mode.
    const int fd = shm_open(dslog::SharedMemoryObjectName(true).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST(DSLog, RecordLayout) {
    LogSandbox box;
    ASSERT_EQ(DSLogInitialize(), 1);
    // The expected line is built from the real user name, process name, pid and tid, so only the
    // timestamp is matched loosely.
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    char pid[16], tid[16];
    // The pid is zero-padded to at least four digits, and the tid is upper-case hex left-aligned
    // in three columns; tid 0x1A prints as "t1A ".
    std::snprintf(pid, sizeof pid, "p%04d", static_cast<int>(getpid()));
    std::snprintf(tid, sizeof tid, "t%-3X", static_cast<unsigned>(gettid()));

    struct Case {
        const char* moduleName;  // nullptr: keep the current one
        const char* tag;
        const char* message;
        int fields;
        std::string expectedModuleName;
        std::string expectedTail;
    };
    // Cases run in order. The first two rely on no module name having been set yet; the third sets
    // one with spaces, which the record shows with underscores. The field count is 9 with a tag
    // and 8 without.
    const Case cases[] = {
        {nullptr, "Orvel::AppDelegate", "hello %d", 9, "Unknown_Module",
         "'Orvel::AppDelegate' hello 7"},
        {nullptr, nullptr, "hello %d", 8, "Unknown_Module", "hello 7"},
        {"Tarvo secure Application Launcher", "dsclient", "hello %d", 9,
         "Tarvo_secure_Application_Launcher", "'dsclient' hello 7"},
    };
    for (const Case& c : cases) {
        if (c.moduleName != nullptr) {
            DSLogSetModuleName(c.moduleName);
        }
        // The call must stay on the very next line, because the expected record names this line
        // number.
        const int line = __LINE__ + 1;
        const int written = _DSLogEntryNew(0, __FILE__, line, c.tag, c.message, 7);
        std::vector<Record> records = RecordsOf(box.LogPath());
        ASSERT_FALSE(records.empty());
        const Record& r = records.back();
        EXPECT_EQ(r.length, written);
        EXPECT_EQ(r.fields, c.fields);
        const std::string expected = std::string("0 ") + pw->pw_name + " " + ProcessComm() + " " +
                                     c.expectedModuleName + " " + pid + " " + tid + " " +
                                     "test_dslog.cpp:" + std::to_string(line) + " - " +
                                     c.expectedTail + "\r\n";
        // The first 24 bytes are ten for the date, a space, twelve for the time with milliseconds,
        // and a trailing space.
        ASSERT_GE(r.line.size(), 24u);
        EXPECT_TRUE(std::regex_match(r.line.substr(0, 24),
                                     std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} )")))
            << r.line;
        EXPECT_EQ(r.line.substr(24), expected);
    }
}

// The thread id is remembered per thread; a forked child is another thread
// and must not sign its records with the parent's id.
TEST(DSLog, ForkedChildSignsRecordsWithItsOwnThread) {
    LogSandbox box;
    ASSERT_EQ(DSLogInitialize(), 1);
    ASSERT_GT(DSLOG(DSLOG_PANIC, "test", "parent"), 0);
    const pid_t child = fork();
    if (child == 0) {
        // _exit leaves at once, without running the exit handlers and test teardown copied from
        // the parent; the exit code reports whether the child's record was written.
        _exit(DSLOG(DSLOG_PANIC, "test", "child") > 0 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_GT(DSLOG(DSLOG_PANIC, "test", "parent again"), 0);

    const std::vector<Record> records = RecordsOf(box.LogPath());
    ASSERT_EQ(records.size(), 3u);
    // In the forked child the only thread's id equals the child's pid, so the middle record must
    // carry that pid in hex.
    const unsigned writers[] = {static_cast<unsigned>(gettid()), static_cast<unsigned>(child),
                                static_cast<unsigned>(gettid())};
    for (std::size_t i = 0; i < records.size(); ++i) {
        char tid[24];
        std::snprintf(tid, sizeof tid, " t%-3X ", writers[i]);
        EXPECT_NE(records[i].line.find(tid), std::string::npos) << records[i].line;
    }
}

// The level test reads the block without the lock; detaching must wait for
// such readers before the block is unmapped, or they fault.
TEST(DSLog, LevelTestsRaceSafelyWithDetachAndAttach) {
    LogSandbox box;
    ASSERT_TRUE(box.AttachAtLevel(3));
    std::atomic<bool> stop{false};
    std::atomic<long> yes{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            // Each reader also checks that level 4 stays refused through every detach and attach,
            // whether the block is mapped or not at that moment.
            while (!stop.load()) {
                yes += DSLogShouldLog(3);
                EXPECT_EQ(DSLogShouldLog(4), 0);
            }
        });
    }
    // Waits up to 1000 rounds of 5 ms for a reader to see level 3, so the cycles below really
    // overlap running readers.
    for (int i = 0; i < 1000 && yes.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(yes.load(), 0) << "the readers never ran";
    // Each of the 200 cycles unmaps and remaps the block while both readers keep testing levels.
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(DSLogCleanup(), 1);
        EXPECT_EQ(DSLogInitialize(), 1);
    }
    stop = true;
    for (std::thread& t : readers) {
        t.join();
    }
    // The level set by AttachAtLevel is still in force after the last attach.
    EXPECT_EQ(DSLogShouldLog(3), 1);
}

TEST(DSLog, LongMessagesAreCutToTheLineLimit) {
    LogSandbox box;
    ASSERT_EQ(DSLogInitialize(), 1);
    const std::string message(5000, 'x');
    for (const char* tag : {static_cast<const char*>(nullptr), "Orvel::AppDelegate"}) {
        // With or without a tag, a 5000-byte message yields a 4037-byte line; the tag's bytes come
        // out of the message, not on top of it.
        EXPECT_EQ(DSLOG(DSLOG_PANIC, tag, "%s", message.c_str()), 4037);
    }
    const std::string data = ReadFile(box.LogPath());
    std::vector<Record> records;
    ASSERT_TRUE(ParseRecords(data, &records));
    ASSERT_EQ(records.size(), 2u);
    // The null tag gives 8 fields and the named one 9. The second header starts right after the
    // first record, at 9 + 4037.
    EXPECT_EQ(data.substr(0, 9), "04037,08 ");
    EXPECT_EQ(data.substr(9 + 4037, 9), "04037,09 ");
    for (const Record& r : records) {
        EXPECT_EQ(r.line.size(), 4037u);
        // Each line still ends in message bytes followed by CR LF, so the cut keeps the
        // terminator.
        EXPECT_EQ(r.line.substr(4035 - 10), std::string(10, 'x') + "\r\n");
    }
}

TEST(DSLog, TwoProcessesAppendWholeRecordsAndLoseNone) {
    LogSandbox box;
    constexpr int kEach = 1500;
    // Each peer is a separate process, so the two writers share only the file, the block and the
    // semaphore.
    Peer a, b;
    ASSERT_EQ(a.Ask("init"), "1");
    ASSERT_EQ(b.Ask("init"), "1");
    // Both commands are sent before either reply is read, so the peers log at the same time.
    a.Send("log 0 " + std::to_string(kEach) + " A");
    b.Send("log 0 " + std::to_string(kEach) + " B");
    EXPECT_EQ(a.Reply(), std::to_string(kEach));
    EXPECT_EQ(b.Reply(), std::to_string(kEach));

    // The shared byte counter is only right when every update ran under the lock.
    BlockView block;
    ASSERT_TRUE(block.ok());
    EXPECT_EQ(block.Get(dslog::kOffBytesWritten), ReadFile(box.LogPath()).size());

    // Grouping by pid keeps each writer's order. A record that fails ParseLine would land under
    // pid -1 and make a third group.
    std::map<int, std::vector<std::string>> byWriter;
    for (const Record& r : RecordsOf(box.LogPath())) {
        const Parsed p = ParseLine(r.line);
        byWriter[p.pid].push_back(p.message);
    }
    ASSERT_EQ(byWriter.size(), 2u);
    for (const auto& [pid, tag] : {std::pair{a.pid(), "A"}, std::pair{b.pid(), "B"}}) {
        const std::vector<std::string>& messages = byWriter[pid];
        ASSERT_EQ(messages.size(), static_cast<std::size_t>(kEach)) << tag;
        for (int i = 0; i < kEach; ++i) {
            ASSERT_EQ(messages[i], std::string(tag) + " " + std::to_string(i));
        }
    }
}

TEST(DSLog, ThreadsOfOneProcessAppendWholeRecords) {
    LogSandbox box;
    ASSERT_EQ(DSLogInitialize(), 1);
    constexpr int kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        // Three threads of this process each log 500 records of the form "T<t> <i>".
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                DSLOG(DSLOG_PANIC, "thread", "T%d %d", t, i);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::map<char, int> next;
    for (const Record& r : RecordsOf(box.LogPath())) {
        const std::string m = ParseLine(r.line).message;
        // m[1] is the thread digit and the text from index 3 is the counter, which must run 0, 1,
        // 2 and so on per thread; this relies on single-digit thread numbers.
        ASSERT_EQ(m.substr(3), std::to_string(next[m[1]]++)) << m;
    }
    EXPECT_EQ(next, (std::map<char, int>{{'0', kEach}, {'1', kEach}, {'2', kEach}}));
}

TEST(DSLog, RotationMovesTheFileAndTheOtherProcessFollows) {
    LogSandbox box;
    ASSERT_EQ(DSLogInitialize(), 1);
    BlockView block;
    ASSERT_TRUE(block.ok());
    // The limit of 2048 bytes is written straight into the block, so a few dozen fillers cross it.
    block.Set(dslog::kOffMaxFileSize, 2048);

    Peer peer;
    ASSERT_EQ(peer.Ask("init"), "1");
    ASSERT_EQ(peer.Ask("log 0 1 before"), "1");  // the peer now holds the file open

    int sent = 0;
    // Fillers go out until the block's rotation count moves, with 100 as a cap in case no rotation
    // happens.
    while (block.Get(dslog::kOffRotationCount) == 0 && sent < 100) {
        ASSERT_GT(DSLOG(DSLOG_PANIC, "test", "filler %d", sent++), 0);
    }
    ASSERT_EQ(block.Get(dslog::kOffRotationCount), 1u);
    EXPECT_EQ(block.Get(dslog::kOffRotationState), 1u);

    const std::string old = box.LogPath() + ".old";
    // The old file is at least the limit, so it was moved only after it reached 2048 bytes, and
    // the block records its size as the previous bytes.
    const std::string oldData = ReadFile(old);
    EXPECT_GE(oldData.size(), 2048u);
    EXPECT_EQ(block.Get(dslog::kOffPreviousBytes), oldData.size());
    std::vector<Record> oldRecords = RecordsOf(old);
    ASSERT_EQ(oldRecords.size(), static_cast<std::size_t>(sent));  // "before" and all but the last
    EXPECT_EQ(ParseLine(oldRecords.front().line).message, "before 0");

    ASSERT_EQ(peer.Ask("log 0 1 after"), "1");
    std::vector<Record> current = RecordsOf(box.LogPath());
    ASSERT_EQ(current.size(), 2u);
    // The filler that found the file over the limit starts the new file. The peer's record follows
    // it there, even though the peer had the old file open.
    EXPECT_EQ(ParseLine(current[0].line).message, "filler " + std::to_string(sent - 1));
    EXPECT_EQ(ParseLine(current[1].line).message, "after 0");
    EXPECT_EQ(ParseLine(current[1].line).pid, peer.pid());
    EXPECT_EQ(ReadFile(old), oldData) << "nothing went to the moved file";
    EXPECT_EQ(block.Get(dslog::kOffBytesWritten), ReadFile(box.LogPath()).size());
}

// Other programs of the product serialise on the scope's semaphore: while
// one of them holds it, nobody appends.
TEST(DSLog, WritersWaitForTheScopeSemaphore) {
    LogSandbox box;
    Peer peer;
    ASSERT_EQ(peer.Ask("init"), "1");
    // The semaphore keyed on the sandbox folder is the one the peer's append waits on.
    const int sem = SemaphoreFor(box.Dir());
    ASSERT_GE(sem, 0);
    // SEM_UNDO makes the kernel give the unit back if this test process dies while holding it.
    struct sembuf take = {0, -1, SEM_UNDO};
    ASSERT_EQ(semop(sem, &take, 1), 0);
    peer.Send("log 0 1 waited");
    // For 300 ms the peer sends no reply and the file stays empty, because its append is waiting
    // on the semaphore.
    EXPECT_FALSE(peer.ReplyWithin(300));
    EXPECT_EQ(ReadFile(box.LogPath()), "");
    struct sembuf give = {0, 1, SEM_UNDO};
    ASSERT_EQ(semop(sem, &give, 1), 0);
    // Releasing the unit lets the blocked append finish, and its one reply then arrives.
    EXPECT_EQ(peer.Reply(), "1");
    EXPECT_EQ(RecordsOf(box.LogPath()).size(), 1u);
}

// Both writers keep crossing the limit; the lock makes exactly one of them
// rotate each time, so every generation is moved when it is just past the limit
// and the counters describe the files.
TEST(DSLog, ConcurrentWritersRotateOnceAtTheLimit) {
    LogSandbox box;
    // A limit of 16384 bytes with 3000 records per writer forces many rotations.
    constexpr uint32_t kLimit = 16384;
    Peer a, b;
    ASSERT_EQ(a.Ask("init"), "1");
    ASSERT_EQ(b.Ask("init"), "1");
    BlockView block;
    ASSERT_TRUE(block.ok());
    block.Set(dslog::kOffMaxFileSize, kLimit);
    a.Send("log 0 3000 A");
    b.Send("log 0 3000 B");
    EXPECT_EQ(a.Reply(), "3000");
    EXPECT_EQ(b.Reply(), "3000");

    EXPECT_GT(block.Get(dslog::kOffRotationCount), 10u);
    const std::string old = ReadFile(box.LogPath() + ".old");
    EXPECT_GE(old.size(), kLimit);
    // 4046 is the largest record, a nine-byte header plus the 4037-byte line cap, so an old file
    // this large or larger would hold two records past the limit.
    EXPECT_LT(old.size(), kLimit + 4046) << "moved more than one record past the limit";
    EXPECT_EQ(block.Get(dslog::kOffPreviousBytes), old.size());
    EXPECT_EQ(block.Get(dslog::kOffBytesWritten), ReadFile(box.LogPath()).size());
    // Both files must still parse into whole records; RecordsOf reports any failure itself.
    RecordsOf(box.LogPath() + ".old");
    RecordsOf(box.LogPath());
}

TEST(DSLog, DeletedLogFileIsRecreated) {
    LogSandbox box;
    ASSERT_EQ(DSLogInitialize(), 1);
    Peer peer;
    ASSERT_EQ(peer.Ask("init"), "1");
    ASSERT_GT(DSLOG(DSLOG_PANIC, "test", "first"), 0);
    ASSERT_EQ(peer.Ask("log 0 1 first"), "1");

    // Both processes have the file open when it is unlinked, and their "first" records go with it.
    ASSERT_EQ(unlink(box.LogPath().c_str()), 0);
    // The peer writes first, so its record starts the recreated file, and this process then
    // appends to that same new file.
    ASSERT_EQ(peer.Ask("log 0 1 second"), "1");
    ASSERT_GT(DSLOG(DSLOG_PANIC, "test", "second"), 0);

    std::vector<Record> records = RecordsOf(box.LogPath());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(ParseLine(records[0].line).message, "second 0");
    EXPECT_EQ(ParseLine(records[1].line).message, "second");
}

TEST(DSLog, SymbolicLinkAtTheLogPathIsReplacedNotFollowed) {
    LogSandbox box;
    // The folder is made by hand so the link can be planted before anything attaches.
    fs::create_directories(box.Dir());
    const std::string target = box.env().dir() + "/precious.txt";
    WriteFile(target, "precious");
    ASSERT_EQ(symlink(target.c_str(), box.LogPath().c_str()), 0);

    ASSERT_EQ(DSLogInitialize(), 1);
    ASSERT_GT(DSLOG(DSLOG_PANIC, "test", "record"), 0);
    // The write goes to a new regular file at the log path, and the link target keeps its content.
    EXPECT_EQ(ReadFile(target), "precious");
    EXPECT_FALSE(IsSymlink(box.LogPath()));
    EXPECT_EQ(RecordsOf(box.LogPath()).size(), 1u);
}

// Paths another process could leave in the block; none may be written to,
// renamed or created, and the block falls back to the default file.
TEST(DSLog, UntrustedBlockPathsFallBackToTheDefaultFile) {
    struct Case {
        const char* name;
        // Each case plants whatever it needs and returns the path to write into the block.
        std::string (*path)(const LogSandbox&, const std::string& target);
    };
    const Case cases[] = {
        {"symbolic link in the folder",
         [](const LogSandbox& b, const std::string& target) {
             const std::string link = b.Dir() + "/link.log";
             EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0);
             return link;
         }},
        {"outside the folder", [](const LogSandbox&, const std::string& target) { return target; }},
        {"dot-dot component",
         [](const LogSandbox& b, const std::string&) { return b.Dir() + "/../../outside.txt"; }},
        {"through a subfolder link",
         [](const LogSandbox& b, const std::string& target) {
             const std::string sub = b.Dir() + "/sub";
             EXPECT_EQ(symlink(fs::path(target).parent_path().c_str(), sub.c_str()), 0);
             return sub + "/" + fs::path(target).filename().string();
         }},
        {"the folder itself",
         [](const LogSandbox& b, const std::string&) { return b.Dir() + "/"; }},
        {"relative", [](const LogSandbox&, const std::string&) { return std::string("x.log"); }},
    };
    // The block is tampered with before we attach, or while we already log
    // (with a tiny size limit, so a rotation would rename the planted path).
    for (bool whileLogging : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (whileLogging ? ", while logging" : ", at attach"));
            LogSandbox box;
            const std::string target = box.env().dir() + "/precious.txt";
            WriteFile(target, "precious");
            ASSERT_EQ(DSLogInitialize(), 1);
            ASSERT_GT(DSLOG(DSLOG_PANIC, "test", "one"), 0);
            BlockView block;
            ASSERT_TRUE(block.ok());
            block.SetPath(c.path(box, target));
            // A size limit of 1 makes the next write try to rotate, which would rename the planted
            // path; that write is dropped with result 0.
            if (whileLogging) {
                block.Set(dslog::kOffMaxFileSize, 1);
                EXPECT_EQ(DSLOG(DSLOG_PANIC, "test", "dropped"), 0);
            } else {
                // Forgets this process's attachment, so the following attach reads the tampered
                // block afresh.
                dslog::ResetProcessStateForTesting();
                ASSERT_EQ(DSLogInitialize(), 1);
            }
            // Either way the block's path is put back to the default, and the next record goes
            // there.
            EXPECT_EQ(block.Path(), box.LogPath());
            ASSERT_GT(DSLOG(DSLOG_PANIC, "test", "two"), 0);

            EXPECT_EQ(ReadFile(target), "precious");
            // No ".old" beside the target shows that nothing renamed it, and no file was created
            // where the dot-dot path points.
            EXPECT_FALSE(Exists(target + ".old"));
            EXPECT_FALSE(Exists(box.env().root() + "/var/log/outside.txt"));
            std::vector<Record> records = RecordsOf(box.LogPath());
            // The two records are "one" from before the tampering and "two" from after it.
            ASSERT_EQ(records.size(), 2u);
            EXPECT_EQ(ParseLine(records[1].line).message, "two");
        }
    }
}

TEST(DSLog, LogNameFromTheEnvironmentOnlyInsideTheFolder) {
    struct Case {
        const char* name;
        std::string (*value)(const LogSandbox&);
        bool honoured;
    };
    const Case cases[] = {
        {"inside", [](const LogSandbox& b) { return b.Dir() + "/custom.log"; }, true},
        {"outside", [](const LogSandbox& b) { return b.env().dir() + "/custom.log"; }, false},
        {"dot-dot", [](const LogSandbox& b) { return b.Dir() + "/../custom.log"; }, false},
        {"too long", [](const LogSandbox& b) { return b.Dir() + "/" + std::string(1020, 'a'); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogSandbox box;
        const std::string value = c.value(box);
        // setenv overwrites the previous case's value, so each case sees only its own name.
        setenv("BRKS_LOG_NAME", value.c_str(), 1);
        ASSERT_EQ(DSLogInitialize(), 1);
        BlockView block;
        ASSERT_TRUE(block.ok());
        // A refused name leaves the default path in the block, and nothing is created at the
        // refused name.
        const std::string expected = c.honoured ? value : box.LogPath();
        EXPECT_EQ(block.Path(), expected);
        ASSERT_GT(DSLOG(DSLOG_PANIC, "test", "record"), 0);
        ASSERT_GT(DSLOG(DSLOG_PANIC, "test", "record"), 0) << "no re-initialisation in between";
        EXPECT_EQ(RecordsOf(expected).size(), 2u);
        EXPECT_FALSE(!c.honoured && Exists(value));
    }
}

TEST(DSLog, TraceLevelChangesAreSeenThroughTheUpdateCount) {
    LogSandbox box;
    ASSERT_EQ(DSLogInitialize(), 1);
    Peer peer;
    ASSERT_EQ(peer.Ask("init"), "1");
    EXPECT_EQ(DSLogShouldLog(3), 0);
    EXPECT_EQ(peer.Ask("should 3"), "0");

    BlockView block;
    ASSERT_TRUE(block.ok());
    // Writing the level alone changes nothing for either process; they act on it only after the
    // update count moves.
    block.Set(dslog::kOffTraceLevel, 3);
    EXPECT_EQ(DSLogShouldLog(3), 0) << "level changed without its update count";
    EXPECT_EQ(peer.Ask("should 3"), "0");

    // Bumping the count by one makes this process and the peer pick up level 3, while level 4
    // stays refused.
    block.Set(dslog::kOffTraceLevelUpdates, block.Get(dslog::kOffTraceLevelUpdates) + 1);
    EXPECT_EQ(DSLogShouldLog(3), 1);
    EXPECT_EQ(peer.Ask("should 3"), "1");
    EXPECT_EQ(peer.Ask("should 4"), "0");

    // Through the interface: the peer lowers the shared level for everybody.
    EXPECT_EQ(peer.Ask("setlevel 1"), "1");
    EXPECT_EQ(DSLogShouldLog(2), 0);
    EXPECT_EQ(DSLogShouldLog(1), 1);
    unsigned long level = 99;
    EXPECT_EQ(DSLogGetGlobalTraceLevel(&level), 1);
    EXPECT_EQ(level, 1u);

    // A level kept in this process only leaves the others alone.
    EXPECT_EQ(DSLogSetTraceLevel(1, 0, 4), 1);
    EXPECT_EQ(DSLogShouldLog(4), 1);
    EXPECT_EQ(block.Get(dslog::kOffTraceLevel), 1u);
    EXPECT_EQ(peer.Ask("should 2"), "0");
}

TEST(DSLog, NothingHappensWhileDetached) {
    LogSandbox box;
    unsigned long level = 0;
    // Before any attach every call returns 0, including reading the global level.
    EXPECT_EQ(DSLogShouldLog(0), 0);
    EXPECT_EQ(DSLOG(DSLOG_PANIC, "test", "not attached"), 0);
    EXPECT_EQ(DSLogSetTraceLevel(0, 1, 3), 0);
    EXPECT_EQ(DSLogGetGlobalTraceLevel(&level), 0);

    ASSERT_EQ(DSLogInitialize(), 1);
    ASSERT_GT(DSLOG(DSLOG_PANIC, "test", "attached"), 0);
    // After cleanup, level tests and writes return 0 until the next attach, so only "attached" and
    // "again" reach the file.
    EXPECT_EQ(DSLogCleanup(), 1);
    EXPECT_EQ(DSLogShouldLog(0), 0);
    EXPECT_EQ(DSLOG(DSLOG_PANIC, "test", "detached"), 0);
    ASSERT_EQ(DSLogInitialize(), 1);
    ASSERT_GT(DSLOG(DSLOG_PANIC, "test", "again"), 0);
    EXPECT_EQ(RecordsOf(box.LogPath()).size(), 2u);
}

TEST(DSLog, UserScopeIsUsedWhenTheSystemScopeCannotBeSetUp) {
    LogSandbox box;
    // A plain file at var leaves no folder to create beneath it, so the system scope cannot be set
    // up and the logger falls back to the user scope.
    WriteFile(box.env().root() + "/var", "not a folder");
    ScopedUmask mask(0);  // the private objects must not depend on our umask either
    ASSERT_EQ(DSLogInitialize(), 1);
    ASSERT_GT(DSLOG(DSLOG_PANIC, "test", "in the session"), 0);

    const std::string dir = box.env().home() + "/Library/Logs/Tarvo Secure/Logging";
    EXPECT_EQ(dslog::LockDirectory(false), dir);
    EXPECT_EQ(RecordsOf(dir + "/TarvoClient.log").size(), 1u);

    const std::string name = dslog::SharedMemoryObjectName(false);
    // The per-user object name carries the effective uid, and no global object was made.
    EXPECT_NE(name.find(std::to_string(geteuid())), std::string::npos) << name;
    EXPECT_LT(shm_open(dslog::SharedMemoryObjectName(true).c_str(), O_RDONLY, 0), 0);
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    // The block is private to the user: mode 0600 even under umask 0, and owned by the effective
    // uid. The semaphore below is checked for the same mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());

    const int sem = SemaphoreFor(dir);
    ASSERT_GE(sem, 0);
    struct semid_ds ds;
    union semun arg;
    arg.buf = &ds;
    ASSERT_EQ(semctl(sem, 0, IPC_STAT, arg), 0);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
}

// Per-user objects that somebody else could read or steer are refused.
TEST(DSLog, ForeignPerUserObjectsAreRefused) {
    // The uid given to planted objects in the cases that need root.
    constexpr uid_t kStranger = 54321;
    struct Case {
        const char* name;
        bool needsRoot;
        bool accepted;
        void (*plant)(const std::string& dir);
    };
    // Each case plants a per-user block or semaphore before attaching; accepted says whether
    // DSLogInitialize and the write after it succeed.
    const Case cases[] = {
        {"own private block", false, true,
         [](const std::string&) {
             close(shm_open(dslog::SharedMemoryObjectName(false).c_str(), O_RDWR | O_CREAT, 0600));
         }},
        {"block others can write", false, false,
         [](const std::string&) {
             const int fd =
                 shm_open(dslog::SharedMemoryObjectName(false).c_str(), O_RDWR | O_CREAT, 0600);
             fchmod(fd, 0666);
             close(fd);
         }},
        {"block of another user", true, false,
         [](const std::string&) {
             const int fd =
                 shm_open(dslog::SharedMemoryObjectName(false).c_str(), O_RDWR | O_CREAT, 0600);
             EXPECT_EQ(fchown(fd, kStranger, kStranger), 0);
             close(fd);
         }},
        {"semaphore others can alter", false, false,
         [](const std::string& dir) {
             // Creates the semaphore open to everyone, mode 0666, and sets its value to 1.
             const int id = semget(ftok(dir.c_str(), 1), 1, IPC_CREAT | 0666);
             EXPECT_GE(id, 0);
             union semun arg;
             arg.val = 1;
             semctl(id, 0, SETVAL, arg);
         }},
        {"semaphore of another user", true, false,
         [](const std::string& dir) {
             const int id = semget(ftok(dir.c_str(), 1), 1, IPC_CREAT | 0600);
             union semun arg;
             arg.val = 1;  // usable, so taking it would not hang the test
             semctl(id, 0, SETVAL, arg);
             struct semid_ds ds;
             arg.buf = &ds;
             semctl(id, 0, IPC_STAT, arg);
             ds.sem_perm.uid = kStranger;
             EXPECT_EQ(semctl(id, 0, IPC_SET, arg), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) {
            continue;  // only root can hand an object to another user
        }
        LogSandbox box;
        // A file at var forces the user scope, whose folder is created here so the case can plant
        // its object first.
        WriteFile(box.env().root() + "/var", "not a folder");
        const std::string dir = dslog::LockDirectory(false);
        fs::create_directories(dir);
        c.plant(dir);
        // A refused object makes the attach return 0, and the write after it returns 0 as well.
        EXPECT_EQ(DSLogInitialize(), c.accepted ? 1 : 0);
        EXPECT_EQ(DSLOG(DSLOG_PANIC, "test", "record") > 0, c.accepted);
    }
}

}  // namespace

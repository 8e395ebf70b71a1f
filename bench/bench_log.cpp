// Speed of the shared trace log: what a filtered-out level test costs every
// caller, and how many records one process, or two at once, can append.
//
// Runs only under a scratch root: when TARVO_TEST_ROOT is not set it makes a
// temporary one (and a temporary HOME), and it refuses to run when the build
// has no test hooks, so it never writes to the real log folder.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "foundation/dslog.h"
#include "platform/paths.h"

namespace {

void LogOneRecord(int i) {
    DSLOG(DSLOG_PANIC, "Orvel::AppLauncher", "Invoking the setup client, attempt %d of %d", i, 4);
}

// The block's trace level stays 0, so VERBOSE is filtered out: the path every
// detailed trace statement of the program takes.
void BM_ShouldLogFilteredOut(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(DSLogShouldLog(DSLOG_VERBOSE));
    }
}
BENCHMARK(BM_ShouldLogFilteredOut);

void BM_AppendOneProcess(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        LogOneRecord(i++);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendOneProcess)->UseRealTime();

// A forked second writer appends to the same file for the whole measurement;
// "records" counts both processes' records per second of wall time.
void BM_AppendTwoProcesses(benchmark::State& state) {
    struct Shared {
        std::atomic<bool> started{false};
        std::atomic<bool> stop{false};
        std::atomic<long> written{0};
    };
    void* mem =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        state.SkipWithError("no shared memory for the counters");
        return;
    }
    Shared* shared = new (mem) Shared;
    const pid_t child = fork();
    if (child == 0) {
        // Attach afresh, as a separate program of the product would.
        dslog::ResetProcessStateForTesting();
        if (DSLogInitialize() != 1) {
            _exit(1);
        }
        shared->started = true;
        for (int i = 0; !shared->stop.load(std::memory_order_relaxed); ++i) {
            LogOneRecord(i);
            shared->written.fetch_add(1, std::memory_order_relaxed);
        }
        _exit(0);
    }
    if (child < 0) {
        munmap(mem, sizeof(Shared));
        state.SkipWithError("fork failed");
        return;
    }
    while (!shared->started.load()) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child) {
            munmap(mem, sizeof(Shared));
            state.SkipWithError("the second writer could not attach");
            return;
        }
        usleep(1000);
    }

    const long before = shared->written.load();
    int i = 0;
    for (auto _ : state) {
        LogOneRecord(i++);
    }
    const long during = shared->written.load() - before;
    shared->stop = true;
    waitpid(child, nullptr, 0);
    munmap(mem, sizeof(Shared));

    state.SetItemsProcessed(state.iterations());
    state.counters["records"] = benchmark::Counter(static_cast<double>(state.iterations() + during),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AppendTwoProcesses)->UseRealTime();

// Owns the scratch root and the shared objects the benchmarks create.
class Scratch {
  public:
    Scratch() {
        if (std::getenv("TARVO_TEST_ROOT") == nullptr) {
            std::string dir = std::filesystem::temp_directory_path().string() + "/bench-log-XXXXXX";
            if (mkdtemp(dir.data()) == nullptr) {
                return;
            }
            m_made = dir;
            std::filesystem::create_directories(dir + "/root");
            std::filesystem::create_directories(dir + "/home");
            setenv("TARVO_TEST_ROOT", (dir + "/root").c_str(), 1);
            setenv("HOME", (dir + "/home").c_str(), 1);
        }
        m_ok = !tarvo::paths::TestRoot().empty() && DSLogInitialize() == 1;
    }
    ~Scratch() {
        dslog::ResetProcessStateForTesting();
        for (bool global : {true, false}) {
            shm_unlink(dslog::SharedMemoryObjectName(global).c_str());
            const key_t key = ftok(dslog::LockDirectory(global).c_str(), 1);
            const int id = key == -1 ? -1 : semget(key, 0, 0);
            if (id >= 0) {
                semctl(id, 0, IPC_RMID);
            }
        }
        if (!m_made.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_made, ec);
        }
    }
    bool ok() const { return m_ok; }

  private:
    std::string m_made;
    bool m_ok = false;
};

}  // namespace

int main(int argc, char** argv) {
    Scratch scratch;
    if (!scratch.ok()) {
        std::fprintf(stderr,
                     "bench_log: needs a build with test hooks and a writable scratch root\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

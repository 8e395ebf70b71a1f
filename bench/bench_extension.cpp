// Reading one extension frame and writing the answer, over a pipe fed by a
// writer thread: frames of 1 KiB and 1 MiB (the largest accepted).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include "launch/orvelExtensionUtils.h"

namespace {

// Frame size check: body holds 13 bytes of prefix, so total 1024 gives 13 + 1009 'A' + 2 = 1024
// body bytes, then a native-endian 4-byte length in front, 1028 in all. total must be at least 15.
std::string FrameOfSize(size_t total) {
    std::string body = "{\"message\": \"";
    body.append(total - body.size() - 2, 'A');
    body += "\"}";
    const uint32_t n = static_cast<uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&n), sizeof n) + body;
}

void BM_GetMessageAndReply(benchmark::State& state) {
    // Ignored so the writer's write after the read end closes returns an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string frame = FrameOfSize(static_cast<size_t>(state.range(0)));
    int fds[2];
    if (pipe(fds) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    // Replies go to /dev/null: sending costs its write, but nothing piles up.
    const int sink = open("/dev/null", O_WRONLY);
    std::atomic<bool> stop{false};
    // Writes whole frames back to back; the pipe fills and write blocks until get_message reads,
    // so the reader never waits for long.
    std::thread writer([&] {
        while (!stop.load()) {
            size_t done = 0;
            while (done < frame.size()) {
                const ssize_t n = write(fds[1], frame.data() + done, frame.size() - done);
                if (n <= 0) {
                    return;
                }
                done += static_cast<size_t>(n);
            }
        }
    });
    const std::string reply = "{\"message\": \"ORVEL_HELLO_WEBPAGE\"}";
    for (auto _ : state) {
        json_t* value = get_message(fds[0]);
        if (value == nullptr) {
            state.SkipWithError("no message");
            break;
        }
        benchmark::DoNotOptimize(json_object_get(value, "message"));
        json_decref(value);
        send_message(sink, reply.c_str(), static_cast<uint32_t>(reply.size()));
    }
    // stop only ends the writer between frames; a writer blocked mid-frame is released by the
    // close below.
    stop.store(true);
    close(fds[0]);  // the writer's next write fails and it ends
    writer.join();
    // The write end is closed only after join, so the writer never writes to a closed descriptor.
    close(fds[1]);
    close(sink);
    // Counts the 4-byte length prefix as well as the body.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}
// Body sizes of 1 KiB and 1 MiB.
BENCHMARK(BM_GetMessageAndReply)->Arg(1024)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();

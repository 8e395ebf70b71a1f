// DSStr append throughput: building a 10 MiB text one byte at a time and in
// 8 KiB pieces, next to std::string doing the same. Only malloc-backed strings:
// a pooled string leaves every outgrown buffer in the pool, so 10 MiB built in
// 4 KiB growth steps would need far more than a pool can hold.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/str.h"

namespace {

constexpr int kTarget = 10 * 1024 * 1024;
constexpr int kChunk = 8 * 1024;

void BM_DSStr_Append1Byte(benchmark::State& state) {
    for (auto _ : state) {
        DSStr s;
        for (int i = 0; i < kTarget; ++i) {
            s += static_cast<char>('a' + (i & 15));
        }
        benchmark::DoNotOptimize(s.str());
    }
    state.SetBytesProcessed(state.iterations() * kTarget);
}
BENCHMARK(BM_DSStr_Append1Byte)->Unit(benchmark::kMillisecond);

void BM_StdString_Append1Byte(benchmark::State& state) {
    for (auto _ : state) {
        std::string s;
        for (int i = 0; i < kTarget; ++i) {
            s += static_cast<char>('a' + (i & 15));
        }
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(state.iterations() * kTarget);
}
BENCHMARK(BM_StdString_Append1Byte)->Unit(benchmark::kMillisecond);

void BM_DSStr_Append8KiB(benchmark::State& state) {
    const std::string chunk(kChunk, 'x');
    for (auto _ : state) {
        DSStr s;
        for (int done = 0; done < kTarget; done += kChunk) {
            s.add(chunk.data(), kChunk);
        }
        benchmark::DoNotOptimize(s.str());
    }
    state.SetBytesProcessed(state.iterations() * kTarget);
}
BENCHMARK(BM_DSStr_Append8KiB)->Unit(benchmark::kMillisecond);

void BM_StdString_Append8KiB(benchmark::State& state) {
    const std::string chunk(kChunk, 'x');
    for (auto _ : state) {
        std::string s;
        for (int done = 0; done < kTarget; done += kChunk) {
            s.append(chunk.data(), kChunk);
        }
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(state.iterations() * kTarget);
}
BENCHMARK(BM_StdString_Append8KiB)->Unit(benchmark::kMillisecond);

}  // namespace

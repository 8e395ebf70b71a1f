// Speed of one allow-list lookup (ValidateHost::isHostAllowedGlobal) on a
// machine-wide list of 10 000 host lines: the host on the last line, and a
// host on no line. Each lookup opens, locks and reads the whole file, as the
// shell does for every request.
//
// The list is written to a scratch folder (TARVO_TEST_ROOT, HOME) at start and
// removed at exit; the program needs a build with test hooks.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/ValidateHost.h"

namespace {

constexpr int kLines = 10000;

std::string HostOnLine(int i) {
    char host[64];
    std::snprintf(host, sizeof host, "gateway-%05d.example.com", i);
    return host;
}

void Lookup(benchmark::State& state, const std::string& host, bool expected) {
    ValidateHost validate;
    validate.setHost(host);
    for (auto _ : state) {
        const bool allowed = validate.isHostAllowedGlobal(true);
        if (allowed != expected) {
            state.SkipWithError("unexpected answer");
            break;
        }
        benchmark::DoNotOptimize(allowed);
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_HostOnTheLastLine(benchmark::State& state) {
    Lookup(state, HostOnLine(kLines - 1), true);
}
BENCHMARK(BM_HostOnTheLastLine);

void BM_HostAbsent(benchmark::State& state) {
    Lookup(state, "absent.example.com", false);
}
BENCHMARK(BM_HostAbsent);

}  // namespace

int main(int argc, char** argv) {
    char dirTemplate[] = "/tmp/tarvo-bench-allowlist-XXXXXX";
    const char* dir = mkdtemp(dirTemplate);
    if (dir == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string root = std::string(dir) + "/root";
    const std::string home = std::string(dir) + "/home";
    std::filesystem::create_directories(root + "/usr/local/tarvo");
    std::filesystem::create_directories(home);
    setenv("TARVO_TEST_ROOT", root.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    {
        std::ofstream list(root + "/usr/local/tarvo/whitelist.txt", std::ios::binary);
        for (int i = 0; i < kLines; ++i) {
            list << HostOnLine(i) << "\n";
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}

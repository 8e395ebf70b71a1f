// DSHash insert and look-up of 100k string keys, with malloc and with a pool,
// next to std::unordered_map<std::string, void*>.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/dshash.h"
#include "foundation/mempool.h"

namespace {

// Distinct keys "param-0", "param-7919", "param-15838", …, built once by Keys and shared by every
// benchmark.
constexpr int kKeys = 100000;

const std::vector<std::string>& Keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        k.reserve(kKeys);
        for (int i = 0; i < kKeys; ++i) {
            k.push_back("param-" + std::to_string(i * 7919));
        }
        return k;
    }();
    return keys;
}

// Value(i) is i + 1, so no stored value is a null pointer: key 0 stores 1.
void* Value(int i) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(i + 1));
}

void BM_DSHash_Insert(benchmark::State& state) {
    const auto& keys = Keys();
    // Argument 0 runs DSHash on malloc, 1 gives it a pool.
    const bool pooled = state.range(0) != 0;
    for (auto _ : state) {
        // A fresh pool each iteration, so memory left from an earlier iteration does not carry
        // over.
        DSUtilMemPool* pool = pooled ? new DSUtilMemPool : nullptr;
        {
            DSHash h(pool);
            for (int i = 0; i < kKeys; ++i) {
                h.insert(keys[i].c_str(), Value(i));
            }
            benchmark::DoNotOptimize(h.count());
        }
        // Deleted only after the block has closed, so the DSHash destructor runs while the pool it
        // was given still exists.
        delete pool;
    }
    // Items are the kKeys inserts per iteration, table teardown included in the timing.
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_DSHash_Insert)->ArgName("pool")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_UnorderedMap_Insert(benchmark::State& state) {
    const auto& keys = Keys();
    for (auto _ : state) {
        // Built and destroyed inside the loop, matching what the DSHash insert benchmark times.
        std::unordered_map<std::string, void*> m;
        for (int i = 0; i < kKeys; ++i) {
            m.emplace(keys[i], Value(i));
        }
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_UnorderedMap_Insert)->Unit(benchmark::kMillisecond);

void BM_DSHash_Lookup(benchmark::State& state) {
    const auto& keys = Keys();
    // The table is filled once, outside the timed loop, so only get is measured.
    DSUtilMemPool* pool = state.range(0) != 0 ? new DSUtilMemPool : nullptr;
    {
        DSHash h(pool);
        for (int i = 0; i < kKeys; ++i) {
            h.insert(keys[i].c_str(), Value(i));
        }
        // Each iteration looks up all 100 000 keys, and every one is present.
        for (auto _ : state) {
            for (int i = 0; i < kKeys; ++i) {
                benchmark::DoNotOptimize(h.get(keys[i].c_str()));
            }
        }
    }
    // Same order as the insert benchmark: the hash is gone before its pool is deleted.
    delete pool;
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_DSHash_Lookup)->ArgName("pool")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_UnorderedMap_Lookup(benchmark::State& state) {
    const auto& keys = Keys();
    std::unordered_map<std::string, void*> m;
    for (int i = 0; i < kKeys; ++i) {
        m.emplace(keys[i], Value(i));
    }
    // With the default hasher and equality the map has no transparent lookup, so each find first
    // turns the C string into a temporary std::string.
    for (auto _ : state) {
        for (int i = 0; i < kKeys; ++i) {
            // Look up by C string, as DSHash callers do.
            benchmark::DoNotOptimize(m.find(keys[i].c_str()));
        }
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_UnorderedMap_Lookup)->Unit(benchmark::kMillisecond);

// The same with ready-made std::string keys: no temporary per look-up.
void BM_UnorderedMap_LookupStdString(benchmark::State& state) {
    const auto& keys = Keys();
    std::unordered_map<std::string, void*> m;
    for (int i = 0; i < kKeys; ++i) {
        m.emplace(keys[i], Value(i));
    }
    for (auto _ : state) {
        for (int i = 0; i < kKeys; ++i) {
            benchmark::DoNotOptimize(m.find(keys[i]));
        }
    }
    // Comparing this with the C-string version isolates the cost of that temporary.
    state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_UnorderedMap_LookupStdString)->Unit(benchmark::kMillisecond);

}  // namespace

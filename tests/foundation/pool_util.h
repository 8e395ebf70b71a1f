// Helpers for tests that need a pool in a particular state.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/mempool.h"

namespace tarvo::test {

// Pools go through their own operator delete, so the default deleter fits.
using PoolPtr = std::unique_ptr<DSUtilMemPool>;

// A free callback that records what it was handed, in order.
inline std::vector<void*> g_freed;
inline void RecordFree(void* v) {
    g_freed.push_back(v);
}

// Distinct opaque values for tables and lists.
inline void* V(intptr_t n) {
    return reinterpret_cast<void*>(n);
}

// Takes every system block a pool may have (14, doubling from 8192 bytes, about
// 128 MiB of address space that is never touched) and fills the last one, so
// that the next non-empty request fails. Returns false if that did not work.
inline bool ExhaustPool(DSUtilMemPool* pool) {
    int size = DSUtilMemPool::kFirstBlockSize;
    for (int i = 0; i < DSUtilMemPool::kMaxBlocks; ++i) {
        if (pool->allocate(size) == nullptr) {
            return false;
        }
        size *= 2;
    }
    return pool->blockCount() == DSUtilMemPool::kMaxBlocks && pool->allocate(8) == nullptr;
}

}  // namespace tarvo::test

// Arena allocator. Pieces are 8-byte aligned and never freed one by one; the
// whole arena goes when the pool is deleted. A pool object occupies 2000 bytes
// and serves its first requests from the room after its own header, so short-
// lived pools (one HTTP exchange) often never call malloc at all.
#pragma once

#include <cstddef>

class DSUtilMemPool {
  public:
    static constexpr int kObjectSize = 2000;
    static constexpr int kMaxBlocks = 14;
    static constexpr int kFirstBlockSize = 8192;

    DSUtilMemPool();
    ~DSUtilMemPool();
    DSUtilMemPool(const DSUtilMemPool&) = delete;
    DSUtilMemPool& operator=(const DSUtilMemPool&) = delete;

    // Every pool is created with `new DSUtilMemPool`, which takes kObjectSize bytes.
    static void* operator new(std::size_t size);
    static void operator delete(void* p);

    void* allocate(int bytes);
    void* reallocate(void* old, int bytes, int copyLen);
    char* strdup(const char* s, int len);
    char* strAllocCat(char** target, const char* s);

    // Room left before the pool would need a block beyond the largest regular one.
    int currentFreeCapacity() const;
    static int currentFreeCapacity(const DSUtilMemPool* pool);
    static int calcMaxPoolSixe();

    int blockCount() const { return m_blockCount; }

  private:
    int m_blockCount = 0;
    int m_used = 0;
    int m_blockSize = 0;
    char* m_current = nullptr;
    void* m_blocks[kMaxBlocks] = {};
};

/*
 * Implements the arena: the pool object sits at the start of a malloc'ed area of at least
 * kObjectSize bytes, and the constructor points m_current at that area, so the first pieces are
 * carved right after the header. allocate bumps m_used within the current area. When a request
 * does not fit, it mallocs a new block of twice the current size (8192 for the first, or the
 * rounded request if that is larger) and abandons what was left of the old area. Pieces are never
 * returned: reallocate, strdup and strAllocCat always take fresh ones. The destructor frees the
 * blocks, and operator delete frees the object's own area.
 */
#include "foundation/mempool.h"

#include <cstdlib>
#include <cstring>

#include "foundation/dsassert.h"

namespace {

constexpr int RoundUp8(int n) {
    return (n + 7) & ~7;
}

// Rounding the header to a multiple of 8 keeps the first piece 8-byte aligned; later pieces stay
// aligned because every size is rounded the same way.
constexpr int kHeaderSize = RoundUp8(static_cast<int>(sizeof(DSUtilMemPool)));
static_assert(kHeaderSize < DSUtilMemPool::kObjectSize,
              "pool header must leave room in the object");

}  // namespace

void* DSUtilMemPool::operator new(std::size_t size) {
    // Any smaller size is raised to kObjectSize, so the constructor can treat the bytes after the
    // header as a block of that size.
    void* p = std::malloc(size > static_cast<std::size_t>(kObjectSize) ? size : kObjectSize);
    DS_ASSERT(p != nullptr, "pool != 0", "mempool");
    return p;
}

void DSUtilMemPool::operator delete(void* p) {
    std::free(p);
}

DSUtilMemPool::DSUtilMemPool()
    : m_used(kHeaderSize), m_blockSize(kObjectSize), m_current(reinterpret_cast<char*>(this)) {}

DSUtilMemPool::~DSUtilMemPool() {
    for (int i = 0; i < m_blockCount; ++i) {
        std::free(m_blocks[i]);
    }
}

void* DSUtilMemPool::allocate(int bytes) {
    DS_ASSERT(bytes >= 0, "bytes >= 0", "mempool");
    // calcMaxPoolSixe is 8192 * 2^13 = 67,108,864, so anything above 134,217,728 bytes is refused
    // here.
    if (bytes > calcMaxPoolSixe() * 2) {
        return nullptr;  // more than any block could ever hold; avoids int overflow below
    }
    if (m_used + bytes > m_blockSize) {
        if (m_blockCount == kMaxBlocks) {
            return nullptr;
        }
        // Example: after the first 8192-byte block come 16384, 32768 and so on; a 20000-byte
        // request on a pool without blocks gets a block of exactly 20000 bytes.
        long long size = m_blockCount == 0 ? kFirstBlockSize : 2LL * m_blockSize;
        if (size < bytes) {
            size = RoundUp8(bytes);
        }
        if (size > 0x7fffffffLL) {
            return nullptr;
        }
        void* block = std::malloc(static_cast<std::size_t>(size));
        if (block == nullptr) {
            return nullptr;
        }
        m_blocks[m_blockCount++] = block;
        m_current = static_cast<char*>(block);
        m_blockSize = static_cast<int>(size);
        m_used = 0;
    }
    void* piece = m_current + m_used;
    m_used += RoundUp8(bytes);
    return piece;
}

// Copies copyLen bytes, capped at bytes, or bytes when copyLen is negative, so old must hold that
// many; old stays where it is in the pool.
void* DSUtilMemPool::reallocate(void* old, int bytes, int copyLen) {
    if (bytes < 0) {
        return nullptr;
    }
    void* piece = allocate(bytes);
    if (piece != nullptr && old != nullptr) {
        int n = copyLen < 0 ? bytes : copyLen;
        if (n > bytes) {
            n = bytes;
        }
        std::memcpy(piece, old, static_cast<std::size_t>(n));
    }
    return piece;
}

char* DSUtilMemPool::strdup(const char* s, int len) {
    if (s == nullptr) {
        return nullptr;
    }
    if (len < 0) {
        len = static_cast<int>(std::strlen(s));
    }
    char* piece = static_cast<char*>(allocate(len + 1));
    if (piece != nullptr) {
        std::memcpy(piece, s, static_cast<std::size_t>(len));
        piece[len] = '\0';
    }
    return piece;
}

// Returns *target unchanged when s is null, empty or equal to *target, and when the pool is full.
// On success *target points to a new piece holding both strings, and the old piece stays in the
// pool.
char* DSUtilMemPool::strAllocCat(char** target, const char* s) {
    if (s == nullptr || *s == '\0' || s == *target) {
        return *target;
    }
    if (*target == nullptr) {
        *target = strdup(s, -1);
        return *target;
    }
    std::size_t oldLen = std::strlen(*target);
    std::size_t addLen = std::strlen(s);
    char* piece = static_cast<char*>(allocate(static_cast<int>(oldLen + addLen + 1)));
    if (piece == nullptr) {
        return *target;
    }
    std::memcpy(piece, *target, oldLen);
    std::memcpy(piece + oldLen, s, addLen + 1);
    *target = piece;
    return piece;
}

// The largest regular block: 8192 doubled 13 times, computed once on first use.
int DSUtilMemPool::calcMaxPoolSixe() {
    static const int maxSize = [] {
        int size = kFirstBlockSize;
        for (int i = 0; i < kMaxBlocks - 1; ++i) {
            size *= 2;
        }
        return size;
    }();
    return maxSize;
}

// Measured against the largest regular block rather than the current one.
int DSUtilMemPool::currentFreeCapacity() const {
    return calcMaxPoolSixe() - m_used;
}

int DSUtilMemPool::currentFreeCapacity(const DSUtilMemPool* pool) {
    return pool == nullptr ? 0 : pool->currentFreeCapacity();
}

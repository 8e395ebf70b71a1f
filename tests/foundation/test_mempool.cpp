#include "foundation/mempool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "tests/foundation/pool_util.h"
#include "tests/support/test_env.h"

namespace {

using tarvo::test::PoolPtr;

PoolPtr NewPool() {
    return PoolPtr(new DSUtilMemPool);
}

bool InsidePoolObject(const DSUtilMemPool* pool, const void* p, int bytes) {
    const auto* base = reinterpret_cast<const char*>(pool);
    const auto* q = static_cast<const char*>(p);
    return q >= base && q + bytes <= base + DSUtilMemPool::kObjectSize;
}

TEST(MemPool, FirstRequestsComeFromThePoolObjectAlignedToEight) {
    PoolPtr pool = NewPool();
    const int before = pool->currentFreeCapacity();
    char* a = static_cast<char*>(pool->allocate(1));
    char* b = static_cast<char*>(pool->allocate(13));
    char* c = static_cast<char*>(pool->allocate(0));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b - a, 8);   // 1 rounded up to 8
    EXPECT_EQ(c - b, 16);  // 13 rounded up to 16
    for (const void* p : {static_cast<void*>(a), static_cast<void*>(b)}) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        EXPECT_TRUE(InsidePoolObject(pool.get(), p, 8));
    }
    EXPECT_EQ(pool->blockCount(), 0);
    EXPECT_EQ(before - pool->currentFreeCapacity(), 24);
    std::memset(b, 'x', 13);  // the piece is really usable (ASan watches)
}

TEST(MemPool, FillsItsOwnRoomThenTakesBlocksThatDouble) {
    PoolPtr pool = NewPool();
    const int room = DSUtilMemPool::calcMaxPoolSixe() - pool->currentFreeCapacity();
    // The header sits at the start of the 2000 bytes; what is left is served first.
    const int left = DSUtilMemPool::kObjectSize - room;
    void* last = pool->allocate(left);
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(InsidePoolObject(pool.get(), last, left));
    EXPECT_EQ(pool->blockCount(), 0);

    // Block 1 is 8192 bytes: a first piece starts it, a second fills it exactly.
    ASSERT_NE(pool->allocate(8), nullptr);
    EXPECT_EQ(pool->blockCount(), 1);
    ASSERT_NE(pool->allocate(8192 - 8), nullptr);
    EXPECT_EQ(pool->blockCount(), 1);
    EXPECT_EQ(pool->currentFreeCapacity(), DSUtilMemPool::calcMaxPoolSixe() - 8192);

    // Block 2 is twice as big.
    ASSERT_NE(pool->allocate(16384), nullptr);
    EXPECT_EQ(pool->blockCount(), 2);
    ASSERT_NE(pool->allocate(8), nullptr);
    EXPECT_EQ(pool->blockCount(), 3);

    // A request bigger than the doubled size gets a block of its own size...
    ASSERT_NE(pool->allocate(100001), nullptr);
    EXPECT_EQ(pool->blockCount(), 4);
    EXPECT_EQ(pool->currentFreeCapacity(), DSUtilMemPool::calcMaxPoolSixe() - 100008);
    // ...and the next block doubles that.
    ASSERT_NE(pool->allocate(8), nullptr);
    EXPECT_EQ(pool->blockCount(), 5);
    ASSERT_NE(pool->allocate(200016 - 8), nullptr);
    EXPECT_EQ(pool->blockCount(), 5);
}

TEST(MemPool, RefusesTheFifteenthBlock) {
    tarvo::test::ScopedTestEnv env;  // the failure may be logged
    PoolPtr pool = NewPool();
    ASSERT_TRUE(tarvo::test::ExhaustPool(pool.get()));
    EXPECT_EQ(pool->allocate(1), nullptr);
    EXPECT_EQ(pool->strdup("x", -1), nullptr);
    EXPECT_EQ(pool->blockCount(), DSUtilMemPool::kMaxBlocks);
    // An empty request still fits in the full block.
    EXPECT_NE(pool->allocate(0), nullptr);
}

TEST(MemPool, CapacityFigures) {
    EXPECT_EQ(DSUtilMemPool::calcMaxPoolSixe(), 67108864);
    EXPECT_EQ(DSUtilMemPool::currentFreeCapacity(nullptr), 0);
    PoolPtr pool = NewPool();
    const int header = DSUtilMemPool::calcMaxPoolSixe() - pool->currentFreeCapacity();
    EXPECT_GT(header, 0);
    EXPECT_LT(header, 2000);
    EXPECT_EQ(header % 8, 0);
    EXPECT_EQ(DSUtilMemPool::currentFreeCapacity(pool.get()), pool->currentFreeCapacity());
}

TEST(MemPool, ReallocateAlwaysTakesANewPiece) {
    PoolPtr pool = NewPool();
    char* old = static_cast<char*>(pool->allocate(16));
    std::memcpy(old, "0123456789abcdef", 16);

    char* part = static_cast<char*>(pool->reallocate(old, 32, 4));
    ASSERT_NE(part, nullptr);
    EXPECT_NE(part, old);
    EXPECT_EQ(std::memcmp(part, "0123", 4), 0);
    EXPECT_EQ(std::memcmp(old, "0123456789abcdef", 16), 0);  // old piece untouched

    // A negative copy length copies the whole new size.
    char* whole = static_cast<char*>(pool->reallocate(old, 10, -1));
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(std::memcmp(whole, "0123456789", 10), 0);

    EXPECT_NE(pool->reallocate(nullptr, 8, 8), nullptr);
    EXPECT_EQ(pool->reallocate(old, -1, 0), nullptr);
}

TEST(MemPool, StrdupAndStrAllocCat) {
    PoolPtr pool = NewPool();
    char* all = pool->strdup("hello", -1);
    ASSERT_NE(all, nullptr);
    EXPECT_STREQ(all, "hello");
    EXPECT_STREQ(pool->strdup("hello", 3), "hel");
    char* withNul = pool->strdup("a\0b", 3);
    EXPECT_EQ(std::memcmp(withNul, "a\0b\0", 4), 0);

    char* s = nullptr;
    EXPECT_STREQ(pool->strAllocCat(&s, "ab"), "ab");
    ASSERT_NE(s, nullptr);
    char* first = s;
    EXPECT_STREQ(pool->strAllocCat(&s, "cd"), "abcd");
    EXPECT_STREQ(s, "abcd");
    EXPECT_STREQ(first, "ab");  // earlier pieces stay valid
    char* cur = s;
    EXPECT_EQ(pool->strAllocCat(&s, nullptr), cur);
    EXPECT_EQ(pool->strAllocCat(&s, ""), cur);
    EXPECT_EQ(pool->strAllocCat(&s, s), cur);  // appending itself is ignored
    EXPECT_STREQ(s, "abcd");
}

TEST(MemPoolDeathTest, NegativeRequestIsFatal) {
    PoolPtr pool = NewPool();
    EXPECT_DEATH(pool->allocate(-1), "bytes >= 0");
}

}  // namespace

/*
 * Exercises DSList, a doubly linked list of void* values whose items come from a DSUtilMemPool,
 * either one the caller passes or a private one it makes itself. The Values helper checks the next
 * and prev links against each other and against count() on every comparison. The tests cover
 * insertion at the head, at the tail and at an index, the index range rules, the free callback on
 * remove, reset and destruction, item recycling, and behaviour once the pool is exhausted.
 */
#include "foundation/dslist.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "foundation/mempool.h"
#include "tests/foundation/pool_util.h"
#include "tests/support/test_env.h"

namespace {

using tarvo::test::PoolPtr;

using tarvo::test::g_freed;
using tarvo::test::RecordFree;

using tarvo::test::V;

// Values head to tail, checked against the walk from the tail back.
std::vector<intptr_t> Values(const DSList& l) {
    // back is built by inserting at the front, so both vectors end up in head-to-tail order; any
    // difference means the prev and next links disagree.
    std::vector<intptr_t> fwd, back;
    for (DSListItem* it = l.getHead(); it != nullptr; it = DSList::getNext(it)) {
        fwd.push_back(reinterpret_cast<intptr_t>(DSList::getValue(it)));
    }
    for (DSListItem* it = l.getTail(); it != nullptr; it = DSList::getPrev(it)) {
        back.insert(back.begin(), reinterpret_cast<intptr_t>(DSList::getValue(it)));
    }
    EXPECT_EQ(fwd, back) << "links disagree";
    EXPECT_EQ(static_cast<int>(fwd.size()), l.count());
    return fwd;
}

TEST(List, MakesAndDeletesItsOwnPoolWhenGivenNone) {
    // Leak checking (ASan) shows that the private pool goes with the list.
    DSList own(nullptr);
    ASSERT_NE(own.pool(), nullptr);
    EXPECT_TRUE(own.empty());
    own.insertTail(V(1));

    PoolPtr pool(new DSUtilMemPool);
    {
        DSList shared(pool.get());
        EXPECT_EQ(shared.pool(), pool.get());
        shared.insertTail(V(1));
    }
    // Allocating after the list is gone shows that the list did not delete a pool it was given.
    EXPECT_NE(pool->allocate(8), nullptr);  // still alive and usable
}

TEST(List, HeadAndTailInsertions) {
    DSList l(nullptr);
    DSListItem* b = l.insertHead(V(2));
    l.insertHead(V(1));
    DSListItem* c = l.insertTail(V(3));
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Values(l), (std::vector<intptr_t>{1, 2, 3}));
    EXPECT_EQ(DSList::getValue(l.getHead()), V(1));
    EXPECT_EQ(l.getTail(), c);
    EXPECT_EQ(DSList::getNext(c), nullptr);
    EXPECT_EQ(DSList::getPrev(l.getHead()), nullptr);
}

TEST(List, InsertAtRules) {
    const struct {
        int index;
        int result;
        std::vector<intptr_t> after;
    } cases[] = {
        {0, 1, {9, 1, 2, 3}}, {1, 1, {1, 9, 2, 3}},
        {2, 1, {1, 2, 9, 3}}, {3, 1, {1, 2, 3, 9}},  // index == count appends
        {4, 0, {1, 2, 3}},                           // beyond count: unchanged
        {-1, 0, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        DSList l(nullptr);
        for (intptr_t v : {1, 2, 3}) {
            l.insertTail(V(v));
        }
        // insertAt returns 1 when it inserts, and 0 for an index outside 0..count, which leaves
        // the list unchanged.
        EXPECT_EQ(l.insertAt(c.index, V(9)), c.result) << "index " << c.index;
        EXPECT_EQ(Values(l), c.after) << "index " << c.index;
    }
    DSList empty(nullptr);
    // On an empty list only index 0 is accepted.
    EXPECT_EQ(empty.insertAt(1, V(1)), 0);
    EXPECT_EQ(empty.insertAt(0, V(1)), 1);
    EXPECT_EQ(Values(empty), std::vector<intptr_t>{1});
}

TEST(List, RemoveRelinksAndRecyclesItems) {
    PoolPtr pool(new DSUtilMemPool);
    DSList l(pool.get());
    l.setFreeCallback(RecordFree);
    g_freed.clear();
    std::vector<DSListItem*> items;
    for (intptr_t v = 1; v <= 5; ++v) {
        items.push_back(l.insertTail(V(v)));
    }
    l.remove(items[2]);  // middle
    l.remove(items[0]);  // head
    l.remove(items[4]);  // tail
    EXPECT_EQ(Values(l), (std::vector<intptr_t>{2, 4}));
    // The callback receives values in the order their items were removed.
    EXPECT_EQ(g_freed, (std::vector<void*>{V(3), V(1), V(5)}));

    // Freed items are reused: no more pool memory for the next three.
    const int before = pool->currentFreeCapacity();
    l.insertHead(V(6));
    l.insertAt(1, V(7));
    l.insertTail(V(8));
    EXPECT_EQ(pool->currentFreeCapacity(), before);
    EXPECT_EQ(Values(l), (std::vector<intptr_t>{6, 7, 2, 4, 8}));

    g_freed.clear();
    l.reset();
    EXPECT_EQ(g_freed.size(), 5u);
    EXPECT_TRUE(l.empty());
    EXPECT_EQ(l.getHead(), nullptr);
    EXPECT_EQ(l.getTail(), nullptr);
    for (intptr_t v = 1; v <= 5; ++v) {
        l.insertTail(V(v));
    }
    // reset sent the five items back for reuse, so refilling the list takes no new pool memory.
    EXPECT_EQ(pool->currentFreeCapacity(), before);
    // Removing the head five times must leave both head and tail null.
    l.remove(l.getHead());
    l.remove(l.getHead());
    l.remove(l.getHead());
    l.remove(l.getHead());
    l.remove(l.getHead());
    EXPECT_TRUE(l.empty());
    EXPECT_EQ(l.getTail(), nullptr);
}

TEST(List, DestructorFreesValuesOnlyWithACallback) {
    {
        DSList l(nullptr);
        // std::free as the callback lets the destructor release the malloc'd values.
        l.setFreeCallback(std::free);
        l.insertTail(std::malloc(16));  // leak checking shows they are freed
        l.insertTail(std::malloc(16));
    }
    g_freed.clear();
    {
        // This list has no callback set.
        DSList l(nullptr);
        l.insertTail(V(1));
    }
    EXPECT_TRUE(g_freed.empty());
}

TEST(List, ExhaustedPoolFailsInsertionsAndLeavesTheListAlone) {
    tarvo::test::ScopedTestEnv env;  // failures are logged
    PoolPtr pool(new DSUtilMemPool);
    DSList l(pool.get());
    l.insertTail(V(1));
    l.insertTail(V(2));
    ASSERT_TRUE(tarvo::test::ExhaustPool(pool.get()));
    EXPECT_EQ(l.insertHead(V(3)), nullptr);
    EXPECT_EQ(l.insertTail(V(3)), nullptr);
    // When no item can be had, insertAt returns 0 even for valid indices.
    EXPECT_EQ(l.insertAt(1, V(3)), 0);
    EXPECT_EQ(l.insertAt(0, V(3)), 0);
    EXPECT_EQ(Values(l), (std::vector<intptr_t>{1, 2}));
    // A recycled item still works.
    l.remove(l.getHead());
    // The item freed by the removal is reused, so this insert succeeds without any pool memory.
    EXPECT_EQ(l.insertAt(1, V(4)), 1);
    EXPECT_EQ(Values(l), (std::vector<intptr_t>{2, 4}));
}

}  // namespace

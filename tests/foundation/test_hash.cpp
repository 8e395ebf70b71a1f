/*
 * Exercises DSHash, a chained hash table keyed either by C strings or by ints, both with a
 * DSUtilMemPool and with a null pool. The parameterised fixture runs the same tests in both modes
 * and clears the shared g_freed record that RecordFree fills when a table hands values to its free
 * callback. The tests pin down the exact string hash, the bucket counts at each growth step,
 * newest-first shadowing of equal keys, the strict separation of int and string keys even when
 * their masked hashes match, and bucket-order iteration. The pool-only tests check that removed
 * items are recycled and how insertion fails once the pool is exhausted.
 */
#include "foundation/dshash.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/mempool.h"
#include "tests/foundation/pool_util.h"
#include "tests/support/test_env.h"

namespace {

using tarvo::test::PoolPtr;

using tarvo::test::g_freed;
using tarvo::test::RecordFree;

using tarvo::test::V;

// A 7-byte key (bytes 1..33) whose hash has the given low 31 bits: the hash is
// 5381 * 33^7 + sum b_i * 33^(6-i), and 33^7 > 2^31 leaves room for any target.
std::string KeyWithLowHash(uint32_t low31) {
    // ones gathers 33^0 + ... + 33^6 mod 2^31, which is the sum the +1 on each stored byte adds to
    // the hash.
    const uint64_t mod = 1ull << 31;
    uint64_t pow = 1, ones = 0;
    for (int i = 0; i < 7; ++i) {
        ones = (ones + pow) % mod;
        pow = pow * 33 % mod;
    }
    const uint64_t seed = 5381 * pow % mod;  // pow is now 33^7 mod 2^31
    // Adding 2 * mod keeps the unsigned subtraction from going below zero, since seed and ones are
    // each below mod.
    uint64_t d = (low31 + 2 * mod - seed - ones) % mod;
    std::string key(7, '\0');
    // Writes d in base 33 with the last byte as the lowest digit; d < 2^31 < 33^7, so seven digits
    // hold it, and the +1 keeps each byte in 1..33 so no NUL cuts the key short.
    for (int i = 6; i >= 0; --i) {
        key[i] = static_cast<char>(d % 33 + 1);
        d /= 33;
    }
    return key;
}

TEST(Hash, HashStringTakesBytesAsSignedChar) {
    // Each expected value follows h = h * 33 + c with c read as a signed char, so "a" gives 5381 *
    // 33 + 97 = 177670.
    const struct {
        const char* text;
        uint32_t hash;
    } cases[] = {{"", 5381},
                 {"a", 177670},
                 {"ab", 5863208},
                 {"\xff", 177572},  // 5381 * 33 - 1
                 {"\x80", 177445},  // 5381 * 33 - 128
                 {"Content-Type", 3689434479u},
                 {"caf\xc3\xa9", 255153275u},
                 {"ServerTokens", 2627513616u}};
    for (const auto& c : cases) {
        EXPECT_EQ(DSHash::DSHashString(c.text), c.hash) << '"' << c.text << '"';
    }
}

// With the parameter false, m_pool stays empty and pool() returns null, so the table runs without
// a pool; with true, each test gets a fresh pool.
class HashBothModes : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        // g_freed is shared by all tests, so it is emptied here before any expectation reads it.
        g_freed.clear();
        if (GetParam()) {
            m_pool.reset(new DSUtilMemPool);
        }
    }
    DSUtilMemPool* pool() { return m_pool.get(); }
    PoolPtr m_pool;
};

// The name generator labels the two instances "Malloc" and "Pool".
INSTANTIATE_TEST_SUITE_P(PoolOrMalloc, HashBothModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Pool" : "Malloc"; });

TEST_P(HashBothModes, GrowsOnThe13thAnd61stItemAndKeepsEverything) {
    DSHash h(pool());
    EXPECT_EQ(h.bucketCount(), 16);
    auto key = [](int i) { return "key" + std::to_string(i); };
    for (int i = 0; i < 61; ++i) {
        ASSERT_NE(h.insert(key(i).c_str(), V(i + 1)), nullptr);
        // Items 1 to 12 keep 16 buckets, the 13th moves the table to 64, items up to 60 stay
        // there, and the 61st moves it to 256.
        const int expected = i < 12 ? 16 : (i < 60 ? 64 : 256);
        ASSERT_EQ(h.bucketCount(), expected) << "after item " << i + 1;
        // Right after each growth, every earlier key is looked up to prove that the rehash kept
        // all items.
        if (i == 12 || i == 60) {
            for (int j = 0; j <= i; ++j) {
                ASSERT_EQ(h.get(key(j).c_str()), V(j + 1)) << "item " << j << " lost at " << i;
            }
        }
    }
    EXPECT_EQ(h.count(), 61);
    // Integer keys count towards growth and survive it too.
    for (int i = 0; i < 200; ++i) {
        h.insert(i * 7, V(1000 + i));
    }
    // 61 string items plus 200 int items, 261 in all, leave the table at 1024 buckets.
    EXPECT_EQ(h.bucketCount(), 1024);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(h.get(i * 7), V(1000 + i));
    }
    for (int i = 0; i < 61; ++i) {
        ASSERT_EQ(h.get(key(i).c_str()), V(i + 1));
    }
}

TEST_P(HashBothModes, NewestEqualKeyShadowsOlderOnes) {
    DSHash h(pool());
    h.insert("k", V(1));
    h.insert("k", V(2));
    EXPECT_EQ(h.get("k"), V(2));
    // count() counts both entries for "k", so a duplicate insert adds an item rather than
    // replacing one.
    EXPECT_EQ(h.count(), 2);
    // remove drops only the newest match, which uncovers the older value.
    EXPECT_EQ(h.remove("k"), 1);
    EXPECT_EQ(h.get("k"), V(1));
    EXPECT_EQ(h.remove("k"), 1);
    EXPECT_EQ(h.get("k"), nullptr);
    EXPECT_EQ(h.remove("k"), 0);
    EXPECT_EQ(h.count(), 0);

    h.insert(9, V(3));
    h.insert(9, V(4));
    EXPECT_EQ(h.get(9), V(4));
    h.remove(9);
    EXPECT_EQ(h.get(9), V(3));
}

TEST_P(HashBothModes, StringKeysAreCopiedAndCaseSensitive) {
    DSHash h(pool());
    char buf[] = "Key";
    DSHashItem* item = h.insert(buf, V(1));
    ASSERT_NE(item, nullptr);
    // Changing the caller's buffer after insert must not affect the stored key, because the table
    // keeps its own copy.
    buf[0] = 'X';
    EXPECT_EQ(h.get("Key"), V(1));
    EXPECT_EQ(h.get("Xey"), nullptr);
    EXPECT_EQ(h.get("key"), nullptr);
    EXPECT_STREQ(DSHash::getCharKey(item), "Key");
    EXPECT_NE(DSHash::getCharKey(item), buf);
    EXPECT_TRUE(DSHash::isKeyChar(item));
    // A null string key is refused on insert and on lookup, and count stays 1.
    EXPECT_EQ(h.insert(static_cast<const char*>(nullptr), V(2)), nullptr);
    EXPECT_EQ(h.get(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(h.count(), 1);
}

TEST_P(HashBothModes, IntegerAndStringKeysNeverMatch) {
    DSHash h(pool());
    const std::string key = KeyWithLowHash(5);
    // Guards the helper: the string key must hash to the same low 31 bits as the int key 5.
    ASSERT_EQ(DSHash::DSHashString(key.c_str()) & 0x7fffffffu, 5u);
    h.insert(5, V(1));
    h.insert(key.c_str(), V(2));
    EXPECT_EQ(h.get(5), V(1));
    EXPECT_EQ(h.get(key.c_str()), V(2));
    // Same low 31 bits, different integer: no match either.
    EXPECT_EQ(h.get(INT_MIN + 5), nullptr);
    h.insert(INT_MIN + 5, V(3));
    EXPECT_EQ(h.get(INT_MIN + 5), V(3));
    EXPECT_EQ(h.get(5), V(1));

    EXPECT_EQ(h.remove(5), 1);
    EXPECT_EQ(h.get(5), nullptr);
    EXPECT_EQ(h.get(key.c_str()), V(2));
    EXPECT_EQ(h.get(INT_MIN + 5), V(3));
    EXPECT_EQ(h.remove(key.c_str()), 1);
    EXPECT_EQ(h.get(INT_MIN + 5), V(3));

    // Int-keyed items report false from isKeyChar and a null char key.
    DSHashItem* neg = h.insert(-1, V(4));
    EXPECT_FALSE(DSHash::isKeyChar(neg));
    EXPECT_EQ(DSHash::getIntKey(neg), -1);
    EXPECT_EQ(DSHash::getCharKey(neg), nullptr);
    EXPECT_EQ(h.get(-1), V(4));
    EXPECT_EQ(h.get(INT_MAX), nullptr);  // -1 and INT_MAX share the masked hash
}

TEST_P(HashBothModes, InsertUniqReplacesThroughTheCallback) {
    DSHash h(pool());
    // insertUniq returns null for a new key; with no callback set it returns the displaced value,
    // so the caller can release it.
    EXPECT_EQ(h.insertUniq("k", V(1)), nullptr);  // new key
    EXPECT_EQ(h.insertUniq("k", V(2)), V(1));     // no callback: old value back
    EXPECT_EQ(h.count(), 1);
    h.setFreeCallback(RecordFree);
    // Once a callback is set, the replaced value goes to the callback and insertUniq returns null.
    EXPECT_EQ(h.insertUniq("k", V(3)), nullptr);
    EXPECT_EQ(g_freed, std::vector<void*>{V(2)});
    EXPECT_EQ(h.get("k"), V(3));
    EXPECT_EQ(h.count(), 1);

    EXPECT_EQ(h.insertUniq(7, V(10)), nullptr);
    EXPECT_EQ(h.insertUniq(7, V(11)), nullptr);
    EXPECT_EQ(g_freed.back(), V(10));
    EXPECT_EQ(h.get(7), V(11));

    // updateValue never calls the callback.
    g_freed.clear();
    EXPECT_EQ(h.updateValue(h.getItem(7), V(12)), V(11));
    EXPECT_TRUE(g_freed.empty());
    EXPECT_EQ(h.get(7), V(12));
}

TEST_P(HashBothModes, IterationVisitsBucketsInOrderNewestFirst) {
    DSHash h(pool());
    // 16 buckets: 1, 17 and 33 share bucket 1; 2 is alone in bucket 2.
    h.insert(1, V(1));
    h.insert(17, V(17));
    h.insert(2, V(2));
    h.insert(33, V(33));
    std::vector<int> keys;
    for (DSHashItem* it = h.getFirst(); it != nullptr; it = h.getNext(it)) {
        keys.push_back(DSHash::getIntKey(it));
    }
    // Bucket 1 is walked newest first (33, 17, 1) before bucket 2.
    EXPECT_EQ(keys, (std::vector<int>{33, 17, 1, 2}));

    void* values[8] = {};
    // getValues writes values in iteration order, stops at the given maximum, and returns how many
    // it wrote.
    EXPECT_EQ(h.getValues(8, values), 4);
    EXPECT_EQ(values[0], V(33));
    EXPECT_EQ(values[3], V(2));
    EXPECT_EQ(h.getValues(2, values), 2);
    EXPECT_EQ(values[1], V(17));
    EXPECT_EQ(h.getValues(0, values), 0);

    // Caller-held cursor: heads of non-empty buckets, cursor moved past them.
    int bucket = 0;
    DSHashItem* head = h.getIndexed(bucket);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(DSHash::getIntKey(head), 33);
    // The cursor is left one past the bucket of the returned head: 33 heads bucket 1, so the
    // cursor becomes 2.
    EXPECT_EQ(bucket, 2);
    head = h.getIndexed(bucket);
    EXPECT_EQ(DSHash::getIntKey(head), 2);
    EXPECT_EQ(bucket, 3);
    // No non-empty bucket follows the cursor, so null comes back.
    EXPECT_EQ(h.getIndexed(bucket), nullptr);

    DSHash empty(pool());
    EXPECT_EQ(empty.getFirst(), nullptr);
    EXPECT_EQ(h.getNext(nullptr), nullptr);
}

TEST_P(HashBothModes, RemoveAndResetPassValuesToTheCallback) {
    DSHash h(pool());
    h.setFreeCallback(RecordFree);
    for (int i = 0; i < 20; ++i) {
        h.insert(("k" + std::to_string(i)).c_str(), V(i + 1));
    }
    h.insert(99, V(99));
    // 20 string keys plus one int key, 21 items, are past the 12-item limit of 16 buckets.
    EXPECT_EQ(h.bucketCount(), 64);
    h.remove("k3");
    EXPECT_EQ(g_freed, std::vector<void*>{V(4)});
    g_freed.clear();
    h.reset();
    // After one removal, 20 items are left, and reset passes each of their values to the callback.
    EXPECT_EQ(g_freed.size(), 20u);
    EXPECT_EQ(h.count(), 0);
    EXPECT_EQ(h.bucketCount(), 64);  // the bucket count stays
    EXPECT_EQ(h.getFirst(), nullptr);
    EXPECT_EQ(h.get("k0"), nullptr);
    h.insert("again", V(5));
    EXPECT_EQ(h.get("again"), V(5));
}

TEST_P(HashBothModes, DestructorFreesValuesOnlyWithoutAPool) {
    {
        DSHash h(pool());
        h.setFreeCallback(RecordFree);
        h.insert("a", V(1));
        h.insert(2, V(2));
    }
    // Without a pool, the destructor hands both values to the callback; a pooled table frees
    // nothing itself.
    if (pool() == nullptr) {
        EXPECT_EQ(g_freed.size(), 2u);
    } else {
        EXPECT_TRUE(g_freed.empty());  // pooled tables leave everything to the pool
    }
}

TEST(Hash, PooledItemsAreRecycled) {
    PoolPtr pool(new DSUtilMemPool);
    DSHash h(pool.get());
    h.insert(1, V(1));
    const int afterFirst = pool->currentFreeCapacity();
    // Each remove puts the item back for reuse, so 100 remove and insert cycles take no more pool
    // memory.
    for (int round = 0; round < 100; ++round) {
        h.remove(1);
        h.insert(1, V(1));
    }
    EXPECT_EQ(pool->currentFreeCapacity(), afterFirst);
    // String keys reuse the item; only the key copy (8 bytes here) is new.
    h.insert("s", V(2));
    h.remove("s");
    const int before = pool->currentFreeCapacity();
    h.insert("t", V(3));
    // The copy of "t" is 2 bytes, rounded up to the pool's 8-byte unit.
    EXPECT_EQ(before - pool->currentFreeCapacity(), 8);
}

TEST(Hash, NullItemAccessorsAreNeutral) {
    DSHash h;
    EXPECT_EQ(DSHash::getCharKey(nullptr), nullptr);
    // A null item gives -1 as its int key.
    EXPECT_EQ(DSHash::getIntKey(nullptr), -1);
    EXPECT_EQ(DSHash::getValue(nullptr), nullptr);
    EXPECT_EQ(h.updateValue(nullptr, V(1)), nullptr);
    EXPECT_EQ(h.getItem("none"), nullptr);
    EXPECT_EQ(h.getItem(3), nullptr);
    EXPECT_EQ(h.remove(3), 0);
}

TEST(Hash, ExhaustedPoolFailsInsertionsCleanly) {
    tarvo::test::ScopedTestEnv env;  // failures are logged
    PoolPtr pool(new DSUtilMemPool);
    DSHash h(pool.get());
    h.insert("kept", V(1));
    ASSERT_TRUE(tarvo::test::ExhaustPool(pool.get()));
    EXPECT_EQ(h.insert("new", V(2)), nullptr);
    EXPECT_EQ(h.insert(5, V(3)), nullptr);
    EXPECT_EQ(h.count(), 1);
    EXPECT_EQ(h.get("kept"), V(1));
    EXPECT_EQ(h.get("new"), nullptr);
    // A removed item is recycled, but its key still needs pool memory.
    h.remove("kept");
    EXPECT_EQ(h.insert("x", V(4)), nullptr);
    // An int key needs no key copy, so the recycled item alone lets this insert succeed.
    EXPECT_NE(h.insert(6, V(5)), nullptr);
    EXPECT_EQ(h.get(6), V(5));
}

}  // namespace

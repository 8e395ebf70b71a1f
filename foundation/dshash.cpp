/*
 * Implements the chained hash table: items hang in singly linked chains from an array of bucket
 * heads whose size is always a power of two, and a key's bucket is the low bits of the hash stored
 * in its item. Every insert first lets growIfNeeded quadruple the array, then prepends the new
 * item to its chain; lookups and removals walk a chain from its head. Whether memory comes from a
 * DSUtilMemPool or from malloc is fixed by m_pool for the table's whole life. With a pool,
 * released items go onto m_freeItems and newItem reuses them before asking the pool. If the
 * constructor cannot allocate the bucket array, newItem tries again on the first insert.
 */
#include "foundation/dshash.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/dslog.h"
#include "foundation/mempool.h"

namespace {

// String hashes keep this bit set and so are negative as int32_t. BucketOf only masks low bits,
// and the growth cap keeps the bucket count far below 2^31, so the bit never selects a bucket.
constexpr uint32_t kStringBit = 0x80000000u;

inline int32_t StringHash(const char* key) {
    return static_cast<int32_t>(DSHash::DSHashString(key) | kStringBit);
}

// Keys that differ only in bit 31, such as -1 and INT_MAX, share a hash and a bucket; the lookups
// then tell them apart by comparing key.num.
inline int32_t IntHash(int key) {
    return static_cast<int32_t>(static_cast<uint32_t>(key) & ~kStringBit);
}

// Masking equals hash modulo bucketCount only for a power of two; starting at 16 and growing by
// factors of 4 keeps that. Example: "a" (djb2 value 177670) with 16 buckets lands in bucket 177670
// & 15 = 6.
inline int BucketOf(int32_t hash, int bucketCount) {
    return static_cast<int>(static_cast<uint32_t>(hash) & static_cast<uint32_t>(bucketCount - 1));
}

}  // namespace

// Starts from 5381 and folds in each byte as h * 33 + byte, wrapping modulo 2^32; a null string
// hashes like the empty one. Example: "a" gives 5381 * 33 + 97 = 177670.
uint32_t DSHash::DSHashString(const char* s) {
    uint32_t h = 5381;
    if (s == nullptr) {
        return h;
    }
    for (; *s != '\0'; ++s) {
        // Bytes count as signed char: 0x80..0xFF add negative values. Tables
        // built by other components of the family hash the same way.
        h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*s)));
    }
    return h;
}

DSHash::DSHash(DSUtilMemPool* pool) : m_pool(pool) {
    // m_bucketCount already holds kInitialBuckets from its member initialiser, so the first array
    // has 16 slots.
    m_buckets = allocBuckets(m_bucketCount);
    if (m_buckets == nullptr) {
        // insert() tries again; until then the table is simply empty.
        DSLOG(DSLOG_ERROR, "dshash", "Cannot allocate %d buckets", m_bucketCount);
    }
}

DSHash::~DSHash() {
    // Pooled memory goes with the pool; remaining values are deliberately not
    // passed to the callback then, because their owner may be pooled as well.
    if (m_pool != nullptr) {
        return;
    }
    // reset hands every remaining value to the free callback and frees the items and key copies
    // before the array itself goes.
    reset();
    freeBuckets(m_buckets);
}

DSHashItem** DSHash::allocBuckets(int n) {
    const size_t bytes = sizeof(DSHashItem*) * static_cast<size_t>(n);
    void* p = m_pool != nullptr ? m_pool->allocate(static_cast<int>(bytes)) : std::malloc(bytes);
    if (p != nullptr) {
        // Zeroing makes every chain empty; pool pieces come back uncleared, so the pool path needs
        // this as much as malloc does.
        std::memset(p, 0, bytes);
    }
    return static_cast<DSHashItem**>(p);
}

// Pooled arrays stay in the pool, so each array given up by growth remains there until the pool is
// deleted.
void DSHash::freeBuckets(DSHashItem** buckets) {
    if (m_pool == nullptr) {
        std::free(buckets);
    }
}

// Returns an item with unset fields: callers fill hash, key and flags, and link sets value and
// next. The free list only ever fills with a pool, because releaseItem frees items outright
// otherwise.
DSHashItem* DSHash::newItem() {
    if (m_buckets == nullptr) {
        m_buckets = allocBuckets(m_bucketCount);
        if (m_buckets == nullptr) {
            return nullptr;
        }
    }
    if (m_freeItems != nullptr) {
        DSHashItem* item = m_freeItems;
        m_freeItems = item->next;
        return item;
    }
    void* p =
        m_pool != nullptr ? m_pool->allocate(sizeof(DSHashItem)) : std::malloc(sizeof(DSHashItem));
    return static_cast<DSHashItem*>(p);
}

// The item must already be unlinked. The key copy is freed only when it came from malloc, and the
// value reaches the callback before the item is recycled or freed.
void DSHash::releaseItem(DSHashItem* item) {
    if ((item->flags & kKeyIsString) != 0 && m_pool == nullptr) {
        std::free(item->key.str);
    }
    if (m_freeCallback != nullptr) {
        m_freeCallback(item->value);
    }
    if (m_pool != nullptr) {
        item->next = m_freeItems;
        m_freeItems = item;
    } else {
        std::free(item);
    }
}

void DSHash::growIfNeeded() {
    // The cap keeps the new array's size in bytes within an int (pool requests).
    if (m_count / 4 < m_bucketCount / 4 - 1 || m_bucketCount > INT_MAX / 32) {
        return;
    }
    const int newCount = m_bucketCount * 4;
    DSHashItem** fresh = allocBuckets(newCount);
    if (fresh == nullptr) {
        // Longer chains are slower but still correct.
        DSLOG(DSLOG_WARNING, "dshash", "Cannot grow to %d buckets", newCount);
        return;
    }
    // Items are moved, not copied, into the bucket given by the new mask; only the array is new.
    for (int b = 0; b < m_bucketCount; ++b) {
        DSHashItem* item = m_buckets[b];
        while (item != nullptr) {
            DSHashItem* next = item->next;
            const int nb = BucketOf(item->hash, newCount);
            item->next = fresh[nb];
            fresh[nb] = item;
            item = next;
        }
    }
    freeBuckets(m_buckets);
    m_buckets = fresh;
    m_bucketCount = newCount;
}

// Puts the item at the head of its chain for the current bucket count and counts it; item->hash
// must be set first.
DSHashItem* DSHash::link(DSHashItem* item, void* value) {
    item->value = value;
    const int b = BucketOf(item->hash, m_bucketCount);
    item->next = m_buckets[b];
    m_buckets[b] = item;
    ++m_count;
    return item;
}

DSHashItem* DSHash::insert(const char* key, void* value) {
    if (key == nullptr) {
        return nullptr;
    }
    // With no array yet there is nothing to rehash, and newItem retries the allocation.
    if (m_buckets != nullptr) {
        growIfNeeded();
    }
    DSHashItem* item = newItem();
    if (item == nullptr) {
        DSLOG(DSLOG_ERROR, "dshash", "Out of memory inserting a key");
        return nullptr;
    }
    const size_t len = std::strlen(key);
    // The pool's strdup copies len bytes and adds the terminator; the malloc path only reserves
    // len + 1 bytes, which the memcpy below fills.
    char* copy = m_pool != nullptr ? m_pool->strdup(key, static_cast<int>(len))
                                   : static_cast<char*>(std::malloc(len + 1));
    if (copy == nullptr) {
        // Give the item back unused: no key to free, no value to report.
        if (m_pool != nullptr) {
            item->next = m_freeItems;
            m_freeItems = item;
        } else {
            std::free(item);
        }
        DSLOG(DSLOG_ERROR, "dshash", "Out of memory copying a key");
        return nullptr;
    }
    if (m_pool == nullptr) {
        std::memcpy(copy, key, len + 1);
    }
    // Hashing the caller's key gives the same value as hashing the copy, whose bytes are
    // identical.
    item->hash = StringHash(key);
    item->key.str = copy;
    item->flags = kKeyIsString;
    return link(item, value);
}

DSHashItem* DSHash::insert(int key, void* value) {
    if (m_buckets != nullptr) {
        growIfNeeded();
    }
    DSHashItem* item = newItem();
    if (item == nullptr) {
        DSLOG(DSLOG_ERROR, "dshash", "Out of memory inserting key %d", key);
        return nullptr;
    }
    item->hash = IntHash(key);
    item->key.num = key;
    item->flags = 0;
    return link(item, value);
}

// The same for both key kinds: replace the value of an existing key, handing
// the old value to the free callback when there is one.
template <typename Key>
void* DSHash::insertUniqImpl(Key key, void* value) {
    // getItem returns the first match on the chain; only that item's value changes, and any other
    // items with the same key stay as they are.
    DSHashItem* item = getItem(key);
    if (item == nullptr) {
        insert(key, value);
        return nullptr;
    }
    void* old = updateValue(item, value);
    if (m_freeCallback != nullptr) {
        m_freeCallback(old);
        return nullptr;
    }
    return old;
}

void* DSHash::insertUniq(const char* key, void* value) {
    return insertUniqImpl(key, value);
}

void* DSHash::insertUniq(int key, void* value) {
    return insertUniqImpl(key, value);
}

DSHashItem* DSHash::getItem(const char* key) const {
    if (key == nullptr || m_buckets == nullptr) {
        return nullptr;
    }
    // Comparing the stored hash first spares a strcmp on most items in the chain.
    const int32_t hash = StringHash(key);
    for (DSHashItem* item = m_buckets[BucketOf(hash, m_bucketCount)]; item != nullptr;
         item = item->next) {
        if (item->hash == hash && (item->flags & kKeyIsString) != 0 &&
            std::strcmp(item->key.str, key) == 0) {
            return item;
        }
    }
    return nullptr;
}

DSHashItem* DSHash::getItem(int key) const {
    if (m_buckets == nullptr) {
        return nullptr;
    }
    const int32_t hash = IntHash(key);
    for (DSHashItem* item = m_buckets[BucketOf(hash, m_bucketCount)]; item != nullptr;
         item = item->next) {
        if (item->hash == hash && (item->flags & kKeyIsString) == 0 && item->key.num == key) {
            return item;
        }
    }
    return nullptr;
}

void* DSHash::get(const char* key) const {
    return getValue(getItem(key));
}

void* DSHash::get(int key) const {
    return getValue(getItem(key));
}

void* DSHash::updateValue(DSHashItem* item, void* value) {
    if (item == nullptr) {
        return nullptr;
    }
    void* old = item->value;
    item->value = value;
    return old;
}

int DSHash::remove(const char* key) {
    if (key == nullptr || m_buckets == nullptr) {
        return 0;
    }
    const int32_t hash = StringHash(key);
    // link points at the slot holding the current item (the bucket head or a predecessor's next),
    // so a single assignment unlinks it without tracking the previous item.
    for (DSHashItem** link = &m_buckets[BucketOf(hash, m_bucketCount)]; *link != nullptr;
         link = &(*link)->next) {
        DSHashItem* item = *link;
        if (item->hash == hash && (item->flags & kKeyIsString) != 0 &&
            std::strcmp(item->key.str, key) == 0) {
            *link = item->next;
            // The count drops before releaseItem, so the free callback already sees the table
            // without this item.
            --m_count;
            releaseItem(item);
            return 1;
        }
    }
    return 0;
}

int DSHash::remove(int key) {
    if (m_buckets == nullptr) {
        return 0;
    }
    const int32_t hash = IntHash(key);
    for (DSHashItem** link = &m_buckets[BucketOf(hash, m_bucketCount)]; *link != nullptr;
         link = &(*link)->next) {
        DSHashItem* item = *link;
        if (item->hash == hash && (item->flags & kKeyIsString) == 0 && item->key.num == key) {
            *link = item->next;
            --m_count;
            releaseItem(item);
            return 1;
        }
    }
    return 0;
}

void DSHash::reset() {
    if (m_buckets != nullptr) {
        for (int b = 0; b < m_bucketCount; ++b) {
            DSHashItem* item = m_buckets[b];
            // Each bucket head is cleared before its chain is released, so the callback cannot
            // reach those items through the table. The array is kept, so later inserts need no new
            // one.
            m_buckets[b] = nullptr;
            while (item != nullptr) {
                DSHashItem* next = item->next;
                releaseItem(item);
                item = next;
            }
        }
    }
    m_count = 0;
    m_cursor = 0;
}

// Uses a local bucket cursor and leaves the one behind getFirst and getNext alone. Example: with
// max 3 and two chains of 2 items, it writes both values of the first chain and the head of the
// second, then returns 3.
int DSHash::getValues(int max, void** out) const {
    if (out == nullptr || max <= 0) {
        return 0;
    }
    int n = 0;
    int bucket = 0;
    for (DSHashItem* head = getIndexed(bucket); head != nullptr && n < max;
         head = getIndexed(bucket)) {
        for (DSHashItem* item = head; item != nullptr && n < max; item = item->next) {
            out[n++] = item->value;
        }
    }
    return n;
}

// Negative cursors start from bucket 0. The post-increment leaves bucket at the next slot to
// examine, so another call continues after this chain; past the end it returns null with bucket
// equal to bucketCount.
DSHashItem* DSHash::getIndexed(int& bucket) const {
    if (m_buckets == nullptr) {
        return nullptr;
    }
    if (bucket < 0) {
        bucket = 0;
    }
    for (; bucket < m_bucketCount; ++bucket) {
        if (m_buckets[bucket] != nullptr) {
            return m_buckets[bucket++];
        }
    }
    return nullptr;
}

// getNext depends on m_cursor pointing past the first chain's bucket, which getIndexed arranges.
// The cursor is shared, so two iterations over one table interfere with each other.
DSHashItem* DSHash::getFirst() {
    m_cursor = 0;
    return getIndexed(m_cursor);
}

// Within a chain it follows next; at a chain's end it takes the head of the next non-empty bucket
// at or after m_cursor.
DSHashItem* DSHash::getNext(DSHashItem* item) {
    if (item == nullptr) {
        return nullptr;
    }
    if (item->next != nullptr) {
        return item->next;
    }
    return getIndexed(m_cursor);
}

const char* DSHash::getCharKey(const DSHashItem* item) {
    return (item != nullptr && (item->flags & kKeyIsString) != 0) ? item->key.str : nullptr;
}

// -1 also comes back for null and for string items, so an int key of -1 has to be told apart with
// isKeyChar.
int DSHash::getIntKey(const DSHashItem* item) {
    return (item != nullptr && (item->flags & kKeyIsString) == 0) ? item->key.num : -1;
}

void* DSHash::getValue(const DSHashItem* item) {
    return item != nullptr ? item->value : nullptr;
}

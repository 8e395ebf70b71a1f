// DSHash: chained hash table keyed by strings (copied, case-sensitive) or by
// integers; values are plain pointers that the table never copies.
//
// Both key kinds can share one table: string items store their hash with bit 31
// set, integer items store the key with bit 31 cleared, so the two never match.
// Inserting an existing key adds a new item that shadows the older one until it
// is removed. With a pool, items are recycled through a free list and key copies
// stay in the pool; without one, everything is malloc'ed and freed.
//
// Not thread-safe; use one table (and its pool) from one thread at a time.
#pragma once

#include <cstdint>

class DSUtilMemPool;

typedef void (*DSFreeCallback)(void* value);

struct DSHashItem {
    int32_t hash;  // DSHash::DSHashString(key) | bit 31, or the int key with bit 31 cleared
    union {
        char* str;  // owned copy (flags bit 0 set)
        int32_t num;
    } key;
    uint8_t flags;
    void* value;
    DSHashItem* next;  // chain successor, older items follow newer ones
};

class DSHash {
  public:
    static constexpr int kInitialBuckets = 16;
    static constexpr uint8_t kKeyIsString = 1;

    explicit DSHash(DSUtilMemPool* pool = nullptr);
    virtual ~DSHash();
    DSHash(const DSHash&) = delete;
    DSHash& operator=(const DSHash&) = delete;

    // Add a new item even when the key exists. Return the item, or null when a
    // null key is given or no memory could be had.
    DSHashItem* insert(const char* key, void* value);
    DSHashItem* insert(int key, void* value);

    // Replace the value of an existing key (the old value goes to the free
    // callback, else it is returned), or insert the key. Returns the old value
    // only when there is no callback; null otherwise.
    void* insertUniq(const char* key, void* value);
    void* insertUniq(int key, void* value);

    DSHashItem* getItem(const char* key) const;
    DSHashItem* getItem(int key) const;
    void* get(const char* key) const;
    void* get(int key) const;

    // Store a new value in an item without calling the free callback; returns
    // the old one.
    void* updateValue(DSHashItem* item, void* value);

    // Remove the newest item with this key. Returns 1 when one was removed.
    int remove(const char* key);
    int remove(int key);

    // Remove every item; the bucket count stays.
    void reset();

    int count() const { return m_count; }
    int bucketCount() const { return m_bucketCount; }

    // Up to max values in iteration order; returns how many were written.
    int getValues(int max, void** out) const;

    // Iteration with the table's own cursor: buckets in ascending order, each
    // chain newest first. Do not insert or remove while iterating.
    DSHashItem* getFirst();
    DSHashItem* getNext(DSHashItem* item);

    // Caller-held cursor: head of the first non-empty bucket at or after
    // `bucket`, which is advanced past it. Walk the chain through item->next.
    DSHashItem* getIndexed(int& bucket) const;

    static const char* getCharKey(const DSHashItem* item);
    static int getIntKey(const DSHashItem* item);
    static void* getValue(const DSHashItem* item);
    // Requires a valid item.
    static bool isKeyChar(const DSHashItem* item) { return (item->flags & kKeyIsString) != 0; }

    void setFreeCallback(DSFreeCallback fn) { m_freeCallback = fn; }

    // djb2 over the bytes taken as signed char, in unsigned 32-bit arithmetic.
    static uint32_t DSHashString(const char* s);

  private:
    DSHashItem* newItem();
    void releaseItem(DSHashItem* item);
    DSHashItem** allocBuckets(int n);
    void freeBuckets(DSHashItem** buckets);
    void growIfNeeded();
    DSHashItem* link(DSHashItem* item, void* value);
    template <typename Key>
    void* insertUniqImpl(Key key, void* value);

    DSUtilMemPool* m_pool;
    int m_count = 0;
    int m_bucketCount = kInitialBuckets;
    DSHashItem** m_buckets = nullptr;
    DSHashItem* m_freeItems = nullptr;
    int m_cursor = 0;
    DSFreeCallback m_freeCallback = nullptr;
};

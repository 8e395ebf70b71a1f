// DSList: doubly linked list of pointers. Items come from a DSUtilMemPool (the
// list makes a private one when given none) and are recycled through a free
// list, so a list that shrinks and grows again uses no further memory.
//
// Not thread-safe; use one list (and its pool) from one thread at a time.
#pragma once

class DSUtilMemPool;

typedef void (*DSFreeCallback)(void* value);

struct DSListItem {
    void* value;
    DSListItem* next;
    DSListItem* prev;
};

class DSList {
  public:
    explicit DSList(DSUtilMemPool* pool = nullptr);
    virtual ~DSList();
    DSList(const DSList&) = delete;
    DSList& operator=(const DSList&) = delete;

    // The new item, or null when the pool cannot supply one.
    DSListItem* insertHead(void* value);
    DSListItem* insertTail(void* value);
    // Link value in so that it ends up at `index` (0 = head, count() = tail).
    // Returns 1, or 0 (list unchanged) when index is outside 0..count() or no
    // item can be allocated.
    int insertAt(int index, void* value);

    // Unlink the item, pass its value to the free callback, recycle the item.
    void remove(DSListItem* item);
    // remove() for every item.
    void reset();

    // Accessors; the item ones require a valid item.
    DSListItem* getHead() const { return m_head; }
    DSListItem* getTail() const { return m_tail; }
    static DSListItem* getNext(const DSListItem* item) { return item->next; }
    static DSListItem* getPrev(const DSListItem* item) { return item->prev; }
    static void* getValue(const DSListItem* item) { return item->value; }
    int count() const { return m_count; }
    bool empty() const { return m_count == 0; }
    DSUtilMemPool* pool() const { return m_pool; }

    void setFreeCallback(DSFreeCallback fn) { m_freeCallback = fn; }

  private:
    DSListItem* newItem(void* value);

    DSUtilMemPool* m_pool;
    int m_ownsPool = 0;
    int m_count = 0;
    DSListItem* m_freeItems = nullptr;
    DSListItem* m_head = nullptr;
    DSListItem* m_tail = nullptr;
    DSFreeCallback m_freeCallback = nullptr;
};

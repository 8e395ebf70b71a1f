/*
 * Implements the pointer list: items are linked both ways between m_head and m_tail, and all of
 * them come from m_pool. When the caller supplies no pool, the constructor creates one and the
 * destructor deletes it. Removed items are not handed back to the pool; they are pushed onto
 * m_freeItems, which newItem drains before allocating.
 */
#include "foundation/dslist.h"

#include "foundation/dslog.h"
#include "foundation/mempool.h"

DSList::DSList(DSUtilMemPool* pool) : m_pool(pool) {
    if (m_pool == nullptr) {
        m_pool = new DSUtilMemPool;
        m_ownsPool = 1;
    }
}

DSList::~DSList() {
    // Without a callback there is nothing to hand back: the items are pooled.
    if (m_freeCallback != nullptr) {
        reset();
    }
    // Deleting a private pool releases every item at once, whether it is linked or on the free
    // list.
    if (m_ownsPool != 0) {
        delete m_pool;
    }
}

// Clearing both links means each insert method only sets the neighbours it touches.
DSListItem* DSList::newItem(void* value) {
    DSListItem* item = m_freeItems;
    if (item != nullptr) {
        m_freeItems = item->next;
    } else {
        item = static_cast<DSListItem*>(m_pool->allocate(sizeof(DSListItem)));
        if (item == nullptr) {
            DSLOG(DSLOG_ERROR, "dslist", "Out of pool memory for a list item");
            return nullptr;
        }
    }
    item->value = value;
    item->next = nullptr;
    item->prev = nullptr;
    return item;
}

DSListItem* DSList::insertHead(void* value) {
    DSListItem* item = newItem(value);
    if (item == nullptr) {
        return nullptr;
    }
    item->next = m_head;
    if (m_head != nullptr) {
        m_head->prev = item;
    } else {
        m_tail = item;
    }
    m_head = item;
    ++m_count;
    return item;
}

DSListItem* DSList::insertTail(void* value) {
    DSListItem* item = newItem(value);
    if (item == nullptr) {
        return nullptr;
    }
    item->prev = m_tail;
    if (m_tail != nullptr) {
        m_tail->next = item;
    } else {
        m_head = item;
    }
    m_tail = item;
    ++m_count;
    return item;
}

int DSList::insertAt(int index, void* value) {
    if (index < 0 || index > m_count) {
        return 0;
    }
    if (index == 0) {
        return insertHead(value) != nullptr ? 1 : 0;
    }
    if (index == m_count) {
        return insertTail(value) != nullptr ? 1 : 0;
    }
    // Walks index steps from the head to the item that now sits at index; the new item goes in
    // front of it.
    DSListItem* at = m_head;
    for (int i = 0; i < index; ++i) {
        at = at->next;
    }
    DSListItem* item = newItem(value);
    if (item == nullptr) {
        return 0;
    }
    // 0 < index < count: `at` has a predecessor.
    item->next = at;
    item->prev = at->prev;
    at->prev->next = item;
    at->prev = item;
    ++m_count;
    return 1;
}

// The item must be linked in this list. The count and the links are updated before the callback
// runs, so the callback sees the list without this item.
void DSList::remove(DSListItem* item) {
    if (item == nullptr) {
        return;
    }
    if (item->prev != nullptr) {
        item->prev->next = item->next;
    } else {
        m_head = item->next;
    }
    if (item->next != nullptr) {
        item->next->prev = item->prev;
    } else {
        m_tail = item->prev;
    }
    --m_count;
    void* value = item->value;
    item->value = nullptr;
    item->prev = nullptr;
    item->next = m_freeItems;
    m_freeItems = item;
    if (m_freeCallback != nullptr) {
        m_freeCallback(value);
    }
}

// Values reach the callback in head-to-tail order, and every item ends up on the free list for
// reuse.
void DSList::reset() {
    while (m_head != nullptr) {
        remove(m_head);
    }
}

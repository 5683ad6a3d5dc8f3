// The comm-event waiter list. A waiter blocks outside the list's lock and
// finds its record again by index: growing the table moves the records.
#include "comm_event_list.h"

#include <string.h>

#ifndef MAXDWORD
#define MAXDWORD 0xFFFFFFFFu
#endif

namespace {
// Used for the first table and for each step of growth, so the capacity runs 2, 4, 6.
constexpr DWORD kGrowth = 2;
}

CommEventList::CommEventList(CommEventVariant variant) : m_variant(variant) {
    InitializeCriticalSection(&m_lock);
    // Manual-reset: once the last waiter has set it, it stays set, so the destructor's wait
    // succeeds even if it begins later. Without this event no table is made, and Ready() stays
    // false.
    m_idle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_idle == nullptr) return;
    m_table = static_cast<Waiter*>(LocalAlloc(LPTR, kGrowth * sizeof(Waiter)));
    if (m_table != nullptr) m_capacity = kGrowth;
}

CommEventList::~CommEventList() {
    EnterCriticalSection(&m_lock);
    m_closing = true;
    // On the USB variant valid is 1 here, so a wait ended by closing returns TRUE with no events,
    // unlike one ended by AbortWaits.
    WakeAll(0, m_variant == CommEventVariant::UsbPort ? 1 : 0);
    const bool waiters = m_waiters != 0;
    LeaveCriticalSection(&m_lock);
    if (waiters && m_idle != nullptr) WaitForSingleObject(m_idle, INFINITE);
    // The last waiter set the event inside the lock: take it once so that
    // waiter has left it before the lock goes.
    EnterCriticalSection(&m_lock);
    LeaveCriticalSection(&m_lock);
    if (m_table != nullptr) LocalFree(m_table);
    if (m_idle != nullptr) CloseHandle(m_idle);
    DeleteCriticalSection(&m_lock);
}

// Turns the record's mask from the events wanted into the result. The woken flag then guards that
// result against later signals until Wait has collected it.
void CommEventList::Wake(DWORD index, DWORD result, DWORD valid) {
    Waiter& w = m_table[index];
    if (w.event == nullptr || w.woken) return;
    w.mask = result;
    w.valid = valid;
    w.woken = 1;
    SetEvent(w.event);
}

void CommEventList::WakeAll(DWORD result, DWORD valid) {
    for (DWORD i = 0; i < m_capacity; i++) Wake(i, result, valid);
}

void CommEventList::SignalLocked(DWORD events) {
    m_pending |= events;
    bool woke = false;
    for (DWORD i = 0; i < m_capacity; i++) {
        Waiter& w = m_table[i];
        if (w.event == nullptr || w.woken) continue;
        if (events != 0 && (w.mask & events) == 0) continue;
        // Only the events the waiter asked for: one that waits for EV_DSR
        // is never handed an EV_RING that came with it or before it.
        Wake(i, events & w.mask, 1);
        woke = true;
    }
    // One wake-up clears the whole pending word, including bits that no woken waiter asked for.
    if (woke) m_pending = 0;
}

BOOL CommEventList::SetMask(DWORD mask) {
    if (!Ready()) return FALSE;
    EnterCriticalSection(&m_lock);
    if (mask != 0) {
        // Waiters already registered keep the mask copied at their entry; bits added here count
        // for later waits only.
        m_mask |= mask;
    } else {
        m_mask = 0;
        WakeAll(0, 1);
    }
    LeaveCriticalSection(&m_lock);
    return TRUE;
}

BOOL CommEventList::GetMask(DWORD* mask) {
    if (!Ready() || mask == nullptr) return FALSE;
    EnterCriticalSection(&m_lock);
    *mask = m_mask;
    LeaveCriticalSection(&m_lock);
    return TRUE;
}

BOOL CommEventList::Signal(DWORD events) {
    if (!Ready()) return FALSE;
    EnterCriticalSection(&m_lock);
    SignalLocked(events);
    LeaveCriticalSection(&m_lock);
    return TRUE;
}

BOOL CommEventList::AbortWaits() {
    if (!Ready()) return FALSE;
    EnterCriticalSection(&m_lock);
    // Only the USB variant looks at valid: there these waits return FALSE, while a virtual port's
    // return TRUE with no events.
    WakeAll(0, 0);
    LeaveCriticalSection(&m_lock);
    return TRUE;
}

// Under the lock.
DWORD CommEventList::Register() {
    if (m_closing) return MAXDWORD;
    DWORD index = 0;
    while (index < m_capacity && m_table[index].event != nullptr) index++;
    if (index == m_capacity) {
        // With both records of a table of 2 taken, index is 2: the first of the zeroed records in
        // the new table of 4.
        const DWORD capacity = m_capacity + kGrowth;
        auto* table = static_cast<Waiter*>(LocalAlloc(LPTR, capacity * sizeof(Waiter)));
        if (table == nullptr) return MAXDWORD;
        memcpy(table, m_table, m_capacity * sizeof(Waiter));
        LocalFree(m_table);
        m_table = table;
        m_capacity = capacity;
    }
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) return MAXDWORD;
    // Bound only after the growth above, which would leave an earlier reference pointing into
    // freed memory.
    Waiter& w = m_table[index];
    w.event = event;
    w.mask = m_mask;
    w.valid = m_variant == CommEventVariant::UsbPort ? 1 : 0;
    w.woken = 0;
    m_waiters++;
    if (m_variant == CommEventVariant::VirtualPort && m_mask == 0) {
        // No mask: the wait returns at once with no events.
        WakeAll(0, 1);
        m_pending = 0;
    }
    // Events that came before this wait may satisfy it now. Its event is then set before Wait
    // blocks, and the wait ends at once.
    if (m_pending != 0) SignalLocked(m_pending);
    return index;
}

BOOL CommEventList::Wait(DWORD* events) {
    if (!Ready() || events == nullptr) return FALSE;
    EnterCriticalSection(&m_lock);
    const DWORD index = Register();
    if (index == MAXDWORD) {
        LeaveCriticalSection(&m_lock);
        return FALSE;
    }
    // The handle is copied out because the table may be replaced while this thread blocks outside
    // the lock.
    const HANDLE event = m_table[index].event;
    LeaveCriticalSection(&m_lock);

    const bool woken = WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0;

    EnterCriticalSection(&m_lock);
    Waiter& w = m_table[index];
    BOOL result = FALSE;
    if (woken && (m_variant == CommEventVariant::VirtualPort || w.valid)) {
        *events = w.mask;
        result = TRUE;
    }
    CloseHandle(w.event);
    // A null event marks the record free for the next Register, so the result must have been read
    // before this.
    w = Waiter{};
    if (--m_waiters == 0 && m_closing) SetEvent(m_idle);
    LeaveCriticalSection(&m_lock);
    return result;
}

// The comm-event waiters behind SetCommMask, GetCommMask and WaitCommEvent of
// a serial stream driver. Two variants: the virtual COM port's, where a wait
// with no mask returns at once, and the USB serial port's, whose waiters carry
// a valid flag so that AbortWaits can end them with failure.
#pragma once

#include <windows.h>

enum class CommEventVariant { VirtualPort, UsbPort };

class CommEventList {
public:
    explicit CommEventList(CommEventVariant variant);
    // Wakes every waiter with no events and waits until each has left.
    ~CommEventList();
    CommEventList(const CommEventList&) = delete;
    CommEventList& operator=(const CommEventList&) = delete;

    // False when the table or the lock could not be made; every call then fails.
    bool Ready() const { return m_table != nullptr; }

    // A nonzero mask is added to the current one; 0 clears it and wakes every
    // waiter with no events.
    BOOL SetMask(DWORD mask);
    BOOL GetMask(DWORD* mask);
    // Events for the waiters whose mask shares a bit (all of them for 0),
    // each handed the events of its own mask; events that wake nobody stay
    // pending for the next wait.
    BOOL Signal(DWORD events);
    // Blocks until woken; the events go to `events`. The USB variant returns
    // FALSE, leaving `events` alone, for an aborted wait.
    BOOL Wait(DWORD* events);
    // USB variant: ends every wait with FALSE.
    BOOL AbortWaits();

    // Records in the table (free ones included): for tests of its growth.
    DWORD Capacity() const { return m_capacity; }

private:
    struct Waiter {
        HANDLE event;  // 0: a free record
        DWORD mask;    // on entry; the result once woken
        DWORD valid;   // USB variant: woken with a result, not aborted
        DWORD woken;   // woken and not yet gone: no second wake-up
    };

    DWORD Register();  // the record's index, or MAXDWORD
    void Wake(DWORD index, DWORD result, DWORD valid);
    void WakeAll(DWORD result, DWORD valid);
    void SignalLocked(DWORD events);

    CRITICAL_SECTION m_lock;
    Waiter* m_table = nullptr;
    DWORD m_capacity = 0;
    DWORD m_mask = 0;
    DWORD m_pending = 0;
    CommEventVariant m_variant;
    DWORD m_waiters = 0;     // records taken
    bool m_closing = false;  // the destructor runs: no new waiters
    HANDLE m_idle = nullptr; // set when the last waiter of a closing list left
};

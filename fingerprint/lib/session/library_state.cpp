// The library-wide state: the lock, the running operation's callbacks, the
// open device, the cancel request; and the session that every enrolment and
// verification opens and closes.
#include <windows.h>

#include <atomic>
#include <cstring>

#include "fq_memory.h"
#include "session.h"

namespace ridgemx {

namespace {

struct LibraryState {
    CRITICAL_SECTION lock;
    std::atomic<bool> lockExists{false};
    const MessageEntry* messages = nullptr;  // null: the built-in table
    StatusCallback status = nullptr;
    ImageCallback image = nullptr;
    DeviceState device{};
    // The session that is open (0: none) and the session a cancel was asked
    // for. Generations are never reused, so a request that meets the end of
    // its session can reach no other.
    std::atomic<uint32_t> session{0};
    std::atomic<uint32_t> cancelFor{0};
    uint32_t lastSession = 0;
};

LibraryState g_library;

}  // namespace

DeviceState& Device() { return g_library.device; }

bool LibraryLockExists() { return g_library.lockExists.load(); }
void LockLibrary() { EnterCriticalSection(&g_library.lock); }
void UnlockLibrary() { LeaveCriticalSection(&g_library.lock); }
bool TryLockLibrary() { return TryEnterCriticalSection(&g_library.lock) != FALSE; }

BOOL DllEntry(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        InitializeCriticalSection(&g_library.lock);
        g_library.lockExists = true;
    } else if (reason == DLL_PROCESS_DETACH) {
        if (g_library.lockExists.exchange(false)) DeleteCriticalSection(&g_library.lock);
    }
    return TRUE;
}

bool IsCancelled() {
    const uint32_t session = g_library.session.load();
    return session == 0 || g_library.cancelFor.load() == session;
}

void RequestCancel() {
    const uint32_t session = g_library.session.load();
    if (session != 0) g_library.cancelFor.store(session);
}

void ApplyCallerSettings(uint32_t userParam, StatusCallback status, const MessageEntry* messages,
                         ImageCallback image) {
    g_library.messages = messages;
    if (image != nullptr) g_library.image = image;
    if (status == nullptr) return;
    g_library.status = status;
    if (CallbackSlot* slot = SlotBlock<CallbackSlot>(kSlotCallbacks)) {
        slot->event = DispatchStatusEvent;
        slot->userParam = userParam;
    }
}

const MessageEntry* MessagesInUse() { return g_library.messages != nullptr ? g_library.messages : kBuiltInMessages; }
StatusCallback StatusInUse() { return g_library.status; }
ImageCallback ImageInUse() { return g_library.image; }

BOOL OpenSession() {
    if (!LibraryLockExists()) return FALSE;
    LockLibrary();
    uint32_t generation = ++g_library.lastSession;
    if (generation == 0) generation = ++g_library.lastSession;
    g_library.session.store(generation);
    FqStatus s = CreateModuleSlots();
    if (s == FQ_OK) s = AllocModuleSlot(kSlotCallbacks, sizeof(CallbackSlot));
    if (s == FQ_OK) s = AllocModuleSlot(kSlotSession, sizeof(SessionState));
    if (s == FQ_OK) {
        TimerStart();
        s = OpenSensor(nullptr, &kSensorSettings);
    }
    if (s == FQ_OK) s = AllocModuleSlot(kSlotMatcher, sizeof(MatcherSettings));
    if (s == FQ_OK) {
        MatcherSettings* m = SlotBlock<MatcherSettings>(kSlotMatcher);
        m->securityLevel = 1;
        m->thresholdMode = 2;
        m->perTemplateThreshold = 1;
        m->quickEnrol = 0;
        m->enrolSwipes = 8;
        m->presortLimit = 3;
        void* probe = MemAlloc(kSessionProbeBytes);
        if (probe == nullptr) s = FQ_ERR_NO_MEMORY;
        MemFree(probe);
    }
    if (s == FQ_OK) {
        // The probe fails only when the operation is already cancelled.
        SensorHold(kHoldTake);
        SensorHold(kHoldGive);
        if (IsCancelled()) s = FQ_ERR_CANCELLED;
    }
    if (s != FQ_OK) {
        CloseSession();
        return FALSE;
    }
    SleepMs(kSessionSettleMs);
    return TRUE;
}

void CloseSession() {
    // From here a cancel finds no session; one already made is forgotten.
    g_library.session.store(0);
    g_library.cancelFor.store(0);
    CloseSensor();
    FreeModuleSlots();
    g_library.status = nullptr;
    g_library.image = nullptr;
    g_library.messages = nullptr;
    UnlockLibrary();
}

uint16_t TemplateBufferSize() { return 16384; }

}  // namespace ridgemx

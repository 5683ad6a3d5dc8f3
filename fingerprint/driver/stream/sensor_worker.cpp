// The worker's state machine and its thread.
#include "sensor_worker.h"

#include "fgs_device.h"

#include <msgqueue.h>

#include <cstring>

namespace {

constexpr DWORD kOptionsNavigation = 0x200;
constexpr DWORD kNavigationMinimum = 100;
constexpr DWORD kNavigationContinue = 100;
constexpr DWORD kReleaseWait = 50;
constexpr DWORD kDetectionWait = 50;
constexpr DWORD kPendingWait = 200;
constexpr DWORD kGraceWait = 200;
// The least time from one undecided detection to the next, power pauses included.
constexpr DWORD kDetectionCycleMs = 30;

constexpr BYTE kButtonRelease = 0x40;
constexpr BYTE kButtonPress = 0x80;

}  // namespace

// A navigation delay of 0 turns navigation off and lets the worker wait without end. Other delays
// are raised to at least 100 ms: 30 becomes 100, 250 stays. wait_ is computed from the two
// navigation members, so these must be declared before it.
SensorWorker::SensorWorker(SensorChip* chip, WorkerHost* host, DWORD navigationDelay, DWORD pausePowerOn,
                           DWORD pausePowerOff)
    : chip_(chip),
      host_(host),
      pausePowerOn_(pausePowerOn),
      pausePowerOff_(pausePowerOff),
      navigation_(navigationDelay != 0),
      navigationWait_(navigationDelay < kNavigationMinimum ? kNavigationMinimum : navigationDelay),
      wait_(navigation_ ? navigationWait_ : INFINITE),
      state_(kWorkerLibrary),
      buttonDown_(false),
      command_{},
      navigationRecord_{},
      detectionRecord_{} {}

// Returns false when the thread should end: on the stop message, an unknown type or a message too
// short to hold a type. A known type that is too short is dropped and the worker goes on.
bool SensorWorker::OnMessage(const BYTE* message, DWORD size) {
    DWORD type = 0;
    if (message == nullptr || size < sizeof type) return false;
    std::memcpy(&type, message, sizeof type);
    switch (type) {
    case kMsgFrameReady:
    case kMsgViewReset: {
        if (size < sizeof(FrameMessage)) return true;
        FrameMessage m;
        // Copied into a local record, since the byte buffer promises no alignment and the fields
        // are used after the checks.
        std::memcpy(&m, message, sizeof m);
        // Applies to view resets too: a view that is no longer the device's must not be written
        // to.
        if (!host_->AcceptFrame(m)) return true;
        if (type == kMsgFrameReady)
            OnFrame(m);
        else if (m.view != nullptr)
            chip_->ResetView(m.view);
        return true;
    }
    case kMsgCommand: {
        if (size < sizeof(CommandMessage)) return true;
        CommandMessage m;
        std::memcpy(&m, message, sizeof m);
        OnCommand(m);
        return true;
    }
    case kMsgControl: {
        if (size < sizeof(ControlMessage)) return true;
        ControlMessage m;
        std::memcpy(&m, message, sizeof m);
        OnControl(m.code);
        return true;
    }
    default:
        return false;
    }
}

void SensorWorker::OnFrame(const FrameMessage& m) {
    // A block size other than the chip's present one comes from another mode's capture. While a
    // command is pending, pages are dropped because they belong to the mode being left.
    if (m.bytesPerBlock == 0 || m.bytesPerBlock != chip_->GetBlockSize() || state_ == kWorkerPending) return;
    switch (state_) {
    case kWorkerDetecting:
        // Detection and navigation gather into the worker's own records, not the shared memory, so
        // the reader's frame stays untouched.
        if (chip_->TakeBlock(detectionRecord_, m.data, m.bytesPerBlock)) OnDetectionRecord();
        return;
    case kWorkerNavigating:
        if (chip_->TakeBlock(navigationRecord_, m.data, m.bytesPerBlock)) OnNavigationRecord();
        return;
    case kWorkerLibrary: {
        // The reader holds the memory: nothing is written into it until
        // its next command.
        BYTE* view = host_->FrameHeld() ? nullptr : m.view;
        // Zero blocks counts as one, as in AcceptFrame's bounds check; the two must agree, or the
        // loop could read past what was checked.
        const DWORD blocks = m.blocks == 0 ? 1 : m.blocks;
        for (DWORD i = 0; i < blocks; i++) {
            // The offset steps through the page: with blocks of 512 bytes, the third is read at
            // 1024. The loop goes on until a block completes the frame.
            if (!chip_->TakeBlock(view, m.data + i * m.bytesPerBlock, m.bytesPerBlock)) continue;
            // A finished capture stops, so that the next block does not
            // start the view over.
            if (chip_->GetMode() == 2) chip_->SetMode(0, nullptr);
            // Without a view nothing new lies in the memory: a waiting
            // reader stays waiting.
            if (view != nullptr) {
                chip_->CopyFrameToView(view, view, m.size);
                host_->FrameComplete();
            }
            break;
        }
        return;
    }
    default:
        return;
    }
}

// Acts on byte 12 of the record, read as signed: 0 gives up, 1 starts navigation, and anything
// else, such as 0xFF (-1), switches off and tries again.
void SensorWorker::OnDetectionRecord() {
    const signed char result = static_cast<signed char>(detectionRecord_[12]);
    if (result == 0) {
        // The detector cannot decide: navigation stays off until the
        // driver starts again.
        host_->PowerOff();
        navigation_ = false;
        wait_ = INFINITE;
    } else if (result == 1) {
        // wait_ keeps the 50 ms set by StartDetection, so if no navigation record arrives in that
        // time the worker goes back to detecting.
        SetState(kWorkerNavigating);
        buttonDown_ = false;
        chip_->SetOptions(kOptionsNavigation);
        chip_->SetMode(3, nullptr);
    } else {
        host_->PowerOff();
        const DWORD pauses = pausePowerOff_ + pausePowerOn_;
        // Tops the cycle up to 30 ms: power pauses of 5 and 10 leave 15 to wait. Pauses of 30 or
        // more add nothing, and the test keeps the unsigned difference from wrapping.
        if (pauses < kDetectionCycleMs) host_->Pause(kDetectionCycleMs - pauses);
        chip_->SetMode(5, nullptr);
    }
}

void SensorWorker::OnNavigationRecord() {
    const BYTE button = navigationRecord_[14];
    // Release comes before press, so a record with both bits ends with the button down.
    if (button & kButtonRelease) Inject(MOUSEEVENTF_LEFTUP, 0, 0);
    if (button & kButtonPress) Inject(MOUSEEVENTF_LEFTDOWN, 0, 0);
    // Movements are signed bytes: 0xFE means -2. They must be widened through signed char, or it
    // would become 254.
    const LONG dx = static_cast<signed char>(navigationRecord_[12]);
    const LONG dy = static_cast<signed char>(navigationRecord_[13]);
    if (dx != 0 || dy != 0) Inject(MOUSEEVENTF_MOVE, dx, dy);
    if (chip_->GetFingerState() == 1) {
        // While the finger stays, the next record has 100 ms to arrive; otherwise OnTimeout starts
        // detection again.
        wait_ = kNavigationContinue;
    } else {
        SetState(kWorkerNavEnded);
    }
}

// Keeps buttonDown_ in step with what was sent to the system. Button events must pass through
// here, or LeaveNavigation would not know of a press to undo.
void SensorWorker::Inject(DWORD flags, LONG dx, LONG dy) {
    if (flags == MOUSEEVENTF_LEFTUP) buttonDown_ = false;
    if (flags == MOUSEEVENTF_LEFTDOWN) buttonDown_ = true;
    host_->Pointer(flags, dx, dy);
}

// Lifts a button still held down; otherwise the system would see it pressed after the finger or
// the mode is gone.
void SensorWorker::LeaveNavigation() {
    if (buttonDown_) Inject(MOUSEEVENTF_LEFTUP, 0, 0);
    chip_->SetMode(0, nullptr);
}

// Leaving navigation has duties, so a change that may start from there must come through here.
// Direct writes to state_ are for the pending and grace states, which have nothing to undo.
void SensorWorker::SetState(int state) {
    if (state_ == kWorkerNavigating && state != kWorkerNavigating) LeaveNavigation();
    state_ = state;
}

// Table loads take effect at once in any state. Another command runs at once in the library state;
// elsewhere it is kept, the sensor is stopped, and OnTimeout applies it after 200 ms. A newer
// command replaces the one kept.
void SensorWorker::OnCommand(const CommandMessage& m) {
    if (m.packet[2] == kPacketTableLoad) {
        // Passes the whole area behind the 3-byte header, 517 bytes, of which those beyond the
        // sent packet are zero.
        chip_->LoadMotionTables(m.packet + 3, kCommandAreaBytes - 3);
        return;
    }
    std::memcpy(&command_, m.packet, sizeof command_);
    if (state_ == kWorkerLibrary) {
        ApplyCommand();
        return;
    }
    SetState(kWorkerPending);
    chip_->SetMode(0, nullptr);
    wait_ = kPendingWait;
}

void SensorWorker::ApplyCommand() {
    // Whatever the old mode left in the memory is not this command's result.
    BYTE* view = host_->DriverView();
    if (view != nullptr) chip_->ResetView(view);
    // Cleared before the command runs, so the event can next be set by the command's own result.
    host_->ClearMemoryEvent();
    chip_->RunCommandPacket(&command_);
}

// Acquire and release both enter the library state but differ in the wait: acquire waits without
// end, so navigation cannot start, while release lets it start after 50 ms.
void SensorWorker::OnControl(DWORD code) {
    switch (code) {
    case kControlAcquire:
        SetState(kWorkerLibrary);
        chip_->SetMode(0, nullptr);
        wait_ = INFINITE;
        return;
    case kControlRelease:
        SetState(kWorkerLibrary);
        wait_ = kReleaseWait;
        return;
    case kControlPowerOff:
        host_->PowerOff();
        break;
    case kControlPowerOn:
        host_->PowerOn();
        break;
    default:
        break;
    }
    // A power change outside the library state ends navigation or detection and ignores pages for
    // 200 ms. In the library state the wait is left alone.
    if (state_ != kWorkerLibrary) {
        wait_ = kGraceWait;
        SetState(kWorkerGrace);
    }
}

// Runs when no message came within the current wait, and makes the moves that depend on time:
// applying a kept command, ending the grace period, and starting or repeating detection.
void SensorWorker::OnTimeout() {
    // A pending command and the grace period end whether or not navigation
    // is on.
    if (state_ == kWorkerPending) {
        ApplyCommand();
        wait_ = INFINITE;
        state_ = kWorkerLibrary;
        return;
    }
    if (state_ == kWorkerGrace) {
        // Ends in the library state with an endless wait, so navigation returns after the next
        // release code, not by itself.
        wait_ = INFINITE;
        state_ = kWorkerLibrary;
        return;
    }
    if (!navigation_) return;
    if (host_->ManagerPowerOff()) {
        // Switched off by the power manager: no detection until D0; look
        // again later.
        SetState(kWorkerNavEnded);
        wait_ = navigationWait_;
        return;
    }
    StartDetection();
}

// Also the retry: when no detection record comes within 50 ms, OnTimeout calls it again and the
// sensor goes through the same off and restart steps.
void SensorWorker::StartDetection() {
    // First, while the old state is still known: coming from navigation, this lifts a held button
    // before the power goes.
    SetState(kWorkerDetecting);
    wait_ = kDetectionWait;
    host_->PowerOff();
    chip_->SetMode(0, nullptr);
    chip_->SetMode(5, nullptr);
}

// ---- The thread ---------------------------------------------------------------

namespace {

// Connects the state machine to the real device, so that SensorWorker itself touches no locks,
// events or system calls.
class DeviceHost : public WorkerHost {
public:
    DeviceHost(SensorDevice* device, HANDLE memoryEvent) : device_(device), memoryEvent_(memoryEvent) {}
    void PowerOff() override {
        // The same lock guards the power manager's requests and a write's capture start, so the
        // power cannot change in the middle of either.
        EnterCriticalSection(&device_->lock);
        SensorPowerOff(device_);
        LeaveCriticalSection(&device_->lock);
    }
    void PowerOn() override {
        EnterCriticalSection(&device_->lock);
        SensorPowerOn(device_);
        LeaveCriticalSection(&device_->lock);
    }
    void Pause(DWORD ms) override { Sleep(ms); }
    void Pointer(DWORD flags, LONG dx, LONG dy) override {
        // Negative steps survive the cast: -2 becomes 0xFFFFFFFE, which mouse_event takes as a
        // signed relative move.
        mouse_event(flags, static_cast<DWORD>(dx), static_cast<DWORD>(dy), 0, 0);
    }
    bool FrameHeld() override { return InterlockedCompareExchange(&device_->frameFlag, 0, 0) != 0; }
    void FrameComplete() override {
        // Flag before event: a reader woken by the event already finds the frame marked as ready.
        InterlockedExchange(&device_->frameFlag, 1);
        SetEvent(memoryEvent_);
    }
    void ClearMemoryEvent() override { ResetEvent(memoryEvent_); }
    BYTE* DriverView() override { return device_->view; }
    bool ManagerPowerOff() override { return device_->managerPowerState != 0; }
    bool AcceptFrame(const FrameMessage& m) override {
        // A message may have waited in the queue while the views changed, so its view must still
        // be one of the device's two. Null is allowed and means that no view is to be written.
        if (m.view != nullptr && m.view != device_->view && m.view != device_->captureView) return false;
        if (m.view != nullptr && m.size > device_->sharedSize) return false;
        // A view reset carries no page, so the view checks are enough for it.
        if (m.type != kMsgFrameReady) return true;
        // The blocks must lie in one capture page, after its descriptor.
        const SensorHardware* hw = device_->hardware;
        if (hw == nullptr || hw->captureMemory == nullptr || m.data == nullptr) return false;
        // A page taken before another capture began (a mode change, a stop)
        // answers nothing: it may since be cleared or half refilled.
        if (!CaptureStillCurrent(device_, m.generation)) return false;
        const uintptr_t base = reinterpret_cast<uintptr_t>(hw->captureMemory);
        const uintptr_t at = reinterpret_cast<uintptr_t>(m.data);
        // The capture memory is two pages. A page size of 0 also ends here, before the division
        // below.
        if (at < base || at >= base + 2 * uintptr_t(hw->pageSize)) return false;
        // Rounds down to the start of the page: with 4096-byte pages, offset 4112 belongs to the
        // page at 4096.
        const uintptr_t page = base + (at - base) / hw->pageSize * hw->pageSize;
        // Multiplied in 64 bits, so large counts cannot wrap past the check. In a 4096-byte page
        // two blocks of 2040 bytes behind the descriptor just fit: 16 + 4080 = 4096.
        const ULONGLONG bytes = ULONGLONG(m.bytesPerBlock) * (m.blocks == 0 ? 1 : m.blocks);
        return at >= page + 16 && at + bytes <= page + hw->pageSize;
    }

private:
    SensorDevice* device_;
    HANDLE memoryEvent_;
};

}  // namespace

// Owns the start record and frees it once copied. The thread returns 0 when a message ended it and
// 6 when the queue, the memory or a read failed.
DWORD SensorWorkerThread(LPVOID startRecord) {
    WorkerStartRecord start;
    std::memcpy(&start, startRecord, sizeof start);
    LocalFree(startRecord);
    HANDLE queue = OpenWorkerQueue(start.instance, TRUE);
    if (queue == nullptr) return 6;
    // Signalled after the queue is open, so whoever waits for it knows the read end exists; if
    // opening fails, it stays unset.
    if (start.ready != nullptr) SetEvent(start.ready);
    DeviceHost host(start.device, start.memoryEvent);
    const SensorBoard& board = TheSensorBoard();
    SensorWorker worker(start.chip, &host, start.navigationDelay, board.pausePowerOn, board.pausePowerOff);
    BYTE* message = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, kQueueMessageBytes));
    DWORD result = 6;
    if (message != nullptr) {
        for (;;) {
            DWORD bytes = 0, flags = 0;
            // The wait is asked for anew on each turn, because the message or time-out just
            // handled may have changed it.
            if (ReadMsgQueue(queue, message, kQueueMessageBytes, &bytes, worker.WaitTime(), &flags)) {
                if (!worker.OnMessage(message, bytes)) {
                    result = 0;
                    break;
                }
            } else if (GetLastError() == ERROR_TIMEOUT) {
                worker.OnTimeout();
            } else {
                break;
            }
        }
        LocalFree(message);
    }
    CloseWorkerQueue(queue);
    return result;
}

// The start record passes to the thread, which frees it; it is freed here when no thread was
// created. The caller gets the thread handle, or null on failure.
HANDLE StartWorkerThread(DWORD instance, DWORD navigationDelay, SensorChip* chip, SensorDevice* device,
                         HANDLE memoryEvent, HANDLE ready) {
    auto* start = static_cast<WorkerStartRecord*>(LocalAlloc(LPTR, sizeof(WorkerStartRecord)));
    if (start == nullptr) return nullptr;
    *start = WorkerStartRecord{0, instance, navigationDelay, chip, device, memoryEvent, ready};
    HANDLE thread = CreateThread(nullptr, 0, SensorWorkerThread, start, 0, nullptr);
    if (thread == nullptr) LocalFree(start);
    return thread;
}

// The worker: the one thread that drives the chip object after Init. It
// takes the worker queue's messages and its read time-outs, and switches
// between library mode, finger detection and navigation, turning navigation
// records into pointer events. The state machine is a class fed messages
// and time-outs, so that it runs without threads; what it does outside the
// chip goes through a WorkerHost.
#pragma once

#include <windows.h>

#include "fgs_queue.h"
#include "sensor_chip.h"

enum WorkerState : int {
    kWorkerLibrary = 0,     // frames go to the shared frame memory
    kWorkerPending = 1,     // a command waits until the chip has left its mode
    kWorkerDetecting = 2,   // finger detection (mode 5)
    kWorkerNavEnded = 3,    // navigation ended, waiting for the next time-out
    kWorkerNavigating = 4,  // finger motion becomes pointer events
    kWorkerGrace = 6,       // after a power or other forwarded control code
};

class WorkerHost {
public:
    virtual ~WorkerHost() = default;
    // Sensor power, under the device lock.
    virtual void PowerOff() = 0;
    virtual void PowerOn() = 0;
    virtual void Pause(DWORD ms) = 0;
    virtual void Pointer(DWORD flags, LONG dx, LONG dy) = 0;
    // The frame flag: set while the reader holds the shared frame memory.
    virtual bool FrameHeld() = 0;
    // A frame or record is complete: flag set, then the memory event.
    virtual void FrameComplete() = 0;
    virtual void ClearMemoryEvent() = 0;
    // The driver's view of the shared frame memory.
    virtual BYTE* DriverView() = 0;
    // The power manager asked for D1-D4.
    virtual bool ManagerPowerOff() = 0;
    // Whether the message's pages and view are the driver's own.
    virtual bool AcceptFrame(const FrameMessage& message) = 0;
};

constexpr DWORD kControlAcquire = 0x22219C;
constexpr DWORD kControlRelease = 0x2221A0;
constexpr DWORD kControlPowerOff = 0xFACE2000;
constexpr DWORD kControlPowerOn = 0xFACE2004;

class SensorWorker {
public:
    SensorWorker(SensorChip* chip, WorkerHost* host, DWORD navigationDelay, DWORD pausePowerOn,
                 DWORD pausePowerOff);

    // Handles one message; false when the worker is to end (stop or an
    // unknown type).
    bool OnMessage(const BYTE* message, DWORD size);
    // The read timed out after WaitTime().
    void OnTimeout();

    DWORD WaitTime() const { return wait_; }
    int State() const { return state_; }
    bool NavigationEnabled() const { return navigation_; }
    bool ButtonDown() const { return buttonDown_; }

private:
    void OnFrame(const FrameMessage& m);
    void OnDetectionRecord();
    void OnNavigationRecord();
    void OnCommand(const CommandMessage& m);
    void OnControl(DWORD code);
    void ApplyCommand();
    // Leaving navigation: the button goes up and the stream stops.
    void LeaveNavigation();
    void SetState(int state);
    void StartDetection();
    void Inject(DWORD flags, LONG dx, LONG dy);

    SensorChip* chip_;
    WorkerHost* host_;
    const DWORD pausePowerOn_, pausePowerOff_;
    bool navigation_;
    DWORD navigationWait_;
    DWORD wait_;
    int state_;
    bool buttonDown_;
    SensorCommandPacket command_;
    BYTE navigationRecord_[sizeof(FrameViewHeader)];
    BYTE detectionRecord_[sizeof(FrameViewHeader)];
};

// What the worker thread starts from; it frees the record after reading it.
struct WorkerStartRecord {
    DWORD zero;
    DWORD instance;
    DWORD navigationDelay;
    SensorChip* chip;
    SensorDevice* device;
    HANDLE memoryEvent;
    HANDLE ready;  // set once the worker's read end is open
};

DWORD SensorWorkerThread(LPVOID startRecord);
// The worker thread for the device, or 0; `ready` is set once it listens.
HANDLE StartWorkerThread(DWORD instance, DWORD navigationDelay, SensorChip* chip, SensorDevice* device,
                         HANDLE memoryEvent, HANDLE ready);

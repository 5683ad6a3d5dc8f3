// The sensor steps of a session: open and close, power, mode, frame reads,
// the finger detector's poll, the waits for the finger and the capture of
// one swipe with its status events.
#include <cstring>

#include "sensor.h"
#include "session.h"

namespace ridgemx {

namespace {

constexpr uint32_t kFrameReadTimeoutMs = 1000;
constexpr uint32_t kDetectorBytes = 13;
constexpr uint32_t kDetectorDecisionAt = 12;
// A question for a frame set that finds none waits this long before the next
// one, so that the driver's threads get to run.
constexpr uint16_t kFrameQuestionPauseMs = 5;

SensorState* State() { return SlotBlock<SensorState>(kSlotSensor); }

}  // namespace

FqStatus OpenSensor(const char16_t* deviceName, const SensorSettings* settings) {
    SessionState* session = SlotBlock<SessionState>(kSlotSession);
    if (session == nullptr) return FQ_ERR_NOT_OPEN;
    FqStatus s = AllocModuleSlot(kSlotSensor, sizeof(SensorState));
    if (s != FQ_OK) return s;
    SensorState* state = State();
    state->settings = settings != nullptr ? settings : &kSensorSettings;
    // A device that does not open still leaves a session: its first call
    // that needs the device reports FQ_ERR_NOT_OPEN.
    SensorOpen(deviceName);
    const DeviceState& d = Device();
    state->shared = d.view;
    state->sharedSize = d.sharedSize;
    if (session->capture != nullptr) FreeImageRecord(&session->capture);
    s = CreateImageRecord(&session->capture, kImageRawFrames, d.view, d.view != nullptr ? d.sharedSize : 0);
    PowerDownIfStarted();
    return s;
}

void CloseSensor() {
    // The device is closed even when its capture record could not be made.
    SensorClose();
    SessionState* session = SlotBlock<SessionState>(kSlotSession);
    if (session != nullptr && session->capture != nullptr) FreeImageRecord(&session->capture);
}

FqStatus EnsureSensorStarted() {
    if (IsCancelled()) return FQ_ERR_CANCELLED;
    SensorState* state = State();
    if (state == nullptr) return FQ_ERR_NOT_OPEN;
    if (state->started) return FQ_OK;
    FqStatus s = SensorPowerUp();
    if (s != FQ_OK) return s;
    state->started = 1;
    state->mode = kModeIdle;
    return FQ_OK;
}

FqStatus PowerDownIfStarted() {
    SensorState* state = State();
    if (state == nullptr) return FQ_ERR_NOT_OPEN;
    if (!state->started) return FQ_OK;
    state->started = 0;
    return SensorPowerDown();
}

FqStatus SetSensorMode(uint8_t mode) {
    if (IsCancelled()) return FQ_ERR_CANCELLED;
    SensorState* state = State();
    if (state == nullptr) return FQ_ERR_NOT_OPEN;
    state->mode = mode;
    const ImageRecord* capture = CaptureRecord();
    uint32_t arguments[4] = {};
    if (mode == kModeCapture && capture != nullptr && capture->operation == kOperationVerify) arguments[0] = 1;
    return SensorCommand(mode, arguments);
}

FqStatus ReadSensorFrame(uint8_t* buffer, int32_t length, uint32_t* count) {
    if (IsCancelled()) return FQ_ERR_CANCELLED;
    SensorState* state = State();
    const ImageRecord* capture = CaptureRecord();
    if (state == nullptr) return FQ_ERR_NOT_OPEN;
    if (length == 0) {
        if (capture == nullptr) return FQ_ERR_NOT_OPEN;
        length = static_cast<int32_t>(capture->pixelBytes);
    }
    FqStatus s = SensorRead(buffer, length, count, kFrameReadTimeoutMs);
    if (s == FQ_OK && *count >= 1 && state->mode == kModeCapture) {
        // A set too small to hold its own header counts as short.
        if (*count < kRawHeaderBytes || RawU16(buffer, kRawSwipeAt) < kMinimumSwipeFrames) return FQ_ERR_SHORT_FRAME;
    }
    return s;
}

FqStatus PollFinger() {
    FqStatus s = SetSensorMode(kModeDetect);
    if (s != FQ_OK) return s;
    for (uint32_t i = 0; i < kMaxPollReads; i++) {
        if (IsCancelled()) return FQ_ERR_CANCELLED;
        uint8_t record[kDetectorBytes] = {};
        uint32_t count = 0;
        s = ReadSensorFrame(record, kDetectorBytes, &count);
        if (s == FQ_ERR_CANCELLED) return s;
        if (s != FQ_OK) {
            SetSensorMode(kModeIdle);
            return s;
        }
        if (count == 0) continue;
        // A record cut short carries no decision.
        const int8_t decision = count > kDetectorDecisionAt ? static_cast<int8_t>(record[kDetectorDecisionAt]) : 0;
        if (decision < 0) return kNoFinger;
        if (decision > 0) return kFingerOn;
        SetSensorMode(kModeIdle);
        return FQ_ERR_NO_DECISION;
    }
    SetSensorMode(kModeIdle);
    return FQ_ERR_READ;
}

namespace {

// One poll with the sensor powered up for it.
FqStatus StartAndPoll() {
    FqStatus s = EnsureSensorStarted();
    if (s != FQ_OK) return s;
    return PollFinger();
}

FqStatus WaitOn() {
    if (IsCancelled()) return FQ_ERR_CANCELLED;
    FqStatus s = StartAndPoll();
    if (s == FQ_ERR_CANCELLED) return s;
    if (s < 0) {
        PowerDownIfStarted();
        return s;
    }
    if (s == kFingerOn) return FQ_OK;
    s = RaiseEvent(FQ_EVENT_TOUCH_SENSOR, nullptr);
    if (s != FQ_OK) {
        PowerDownIfStarted();
        SleepMs(kPollPeriodMs);
        return s;
    }
    for (;;) {
        PowerDownIfStarted();
        SleepMs(kPollPeriodMs);
        s = RaiseEvent(FQ_EVENT_FINGER_ON_CHECK, nullptr);
        if (s != FQ_OK) return s;
        s = StartAndPoll();
        if (s == kNoFinger) continue;
        if (s == kFingerOn) return FQ_OK;
        if (s == FQ_ERR_CANCELLED) return s;
        PowerDownIfStarted();
        return s;
    }
}

FqStatus WaitOff() {
    if (IsCancelled()) return FQ_ERR_CANCELLED;
    FqStatus s = StartAndPoll();
    PowerDownIfStarted();
    SleepMs(kPollPeriodMs);
    if (s < 0) return s;
    if (s == kNoFinger) return RaiseEvent(FQ_EVENT_FINGER_REMOVED, nullptr);
    s = RaiseEvent(FQ_EVENT_REMOVE_FINGER, nullptr);
    if (s != FQ_OK) return s;
    for (;;) {
        s = RaiseEvent(FQ_EVENT_FINGER_OFF_CHECK, nullptr);
        if (s != FQ_OK) return s;
        s = StartAndPoll();
        PowerDownIfStarted();
        SleepMs(kPollPeriodMs);
        if (s == kFingerOn) continue;
        if (s == kNoFinger) return RaiseEvent(FQ_EVENT_FINGER_REMOVED, nullptr);
        return s;
    }
}

}  // namespace

FqStatus WaitFingerOn() {
    FqStatus s = SensorHold(kHoldTake);
    if (s != FQ_OK) return s;
    s = WaitOn();
    // A cancelled wait leaves the sensor asleep too.
    if (s == FQ_ERR_CANCELLED) PowerDownIfStarted();
    SensorHold(kHoldGive);
    return s;
}

FqStatus WaitFingerOff() {
    FqStatus s = SensorHold(kHoldTake);
    if (s != FQ_OK) return s;
    s = WaitOff();
    PowerDownIfStarted();
    SensorHold(kHoldGive);
    return s;
}

FqStatus CaptureImage(ImageRecord** out) {
    if (IsCancelled()) return FQ_ERR_CANCELLED;
    ImageRecord* capture = CaptureRecord();
    if (out != nullptr) *out = capture;
    if (capture == nullptr) return FQ_ERR_NOT_OPEN;
    // Every way out but success leaves the sensor powered down.
    auto stop = [](FqStatus s) {
        PowerDownIfStarted();
        return s;
    };
    FqStatus s = RaiseEvent(FQ_EVENT_CAPTURE_BEGIN, nullptr);
    if (s != FQ_OK) return s;
    for (;;) {
        // Wait for a finger.
        if (IsCancelled()) return stop(FQ_ERR_CANCELLED);
        s = EnsureSensorStarted();
        if (s == FQ_OK) s = WaitFingerOn();
        if (s != FQ_OK) return stop(s);
        s = RaiseEvent(FQ_EVENT_FINGER_FOUND, nullptr);
        if (s != FQ_OK) return stop(s);
        if (IsCancelled()) return stop(FQ_ERR_CANCELLED);
        s = EnsureSensorStarted();
        if (s != FQ_OK) return stop(s);
        SetSensorMode(kModeCapture);
        // Read until a frame set is there.
        uint32_t count = 0;
        for (;;) {
            s = RaiseEvent(FQ_EVENT_CAPTURE_CHECK, nullptr);
            if (s != FQ_OK) return stop(s);
            s = ReadSensorFrame(capture->pixels, static_cast<int32_t>(capture->pixelBytes), &count);
            if (s != FQ_OK || count != 0) break;
            SleepMs(kFrameQuestionPauseMs);
        }
        if (s == FQ_ERR_SHORT_FRAME) {
            // Too few frames: the user swipes again.
            s = RaiseEvent(FQ_EVENT_NOT_ENOUGH_DATA, nullptr);
            if (s != FQ_OK) return stop(s);
            if (IsCancelled()) return stop(FQ_ERR_CANCELLED);
            continue;
        }
        if (s != FQ_OK) return stop(s);
        PowerDownIfStarted();
        return RaiseEvent(FQ_EVENT_IMAGE_CAPTURED, capture);
    }
}

}  // namespace ridgemx

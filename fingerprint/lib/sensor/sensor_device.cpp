// "FGS1:": open, time-outs, the shared frame memory, power, hold, mode
// commands and reads.
#include <windows.h>

#include <cstring>

#include "fgs_interface.h"
#include "sensor.h"
#include "session.h"

namespace ridgemx {

namespace {

// Drives the device through one handle kept in Device(), together with the mapping, the hold count
// and the last read time-out. SensorOpen has to succeed before the other operations, which
// otherwise report that nothing is open. It also tries to map the shared frame memory, whose
// address is mirrored into the sensor slot when that slot exists. SensorRead then has two paths: a
// frame request that leaves the data in the mapped view, or an ordinary ReadFile into the caller's
// buffer.
constexpr char16_t kDefaultDevice[] = u"FGS1:";
// Recorded as the current time-out after opening, so a first read asking for another value, such
// as 1000, sets its own.
constexpr uint32_t kOpenReadTimeoutMs = 110;
constexpr uint32_t kNameBufferBytes = 64;

// The handle is opened without overlapped I/O, so the call blocks until the driver answers, and
// Windows then requires the returned-bytes pointer even though the count is not used.
bool Control(DWORD code, void* in = nullptr, DWORD inSize = 0, void* out = nullptr, DWORD outSize = 0) {
    DWORD returned = 0;
    return DeviceIoControl(Device().device, code, in, inSize, out, outSize, &returned, nullptr) != FALSE;
}

// Clears the address in the device state and in the sensor slot together, so neither keeps a
// pointer into unmapped memory.
void Unmap() {
    DeviceState& d = Device();
    if (d.view != nullptr) UnmapViewOfFile(d.view);
    if (d.mapping != nullptr) CloseHandle(d.mapping);
    d.view = nullptr;
    d.mapping = nullptr;
    d.sharedSize = 0;
    if (SensorState* s = SlotBlock<SensorState>(kSlotSensor)) {
        s->shared = nullptr;
        s->sharedSize = 0;
    }
}

}  // namespace

FqStatus SensorOpen(const char16_t* deviceName) {
    DeviceState& d = Device();
    // An open device is kept as it is, whatever name is passed.
    if (d.device != nullptr) return FQ_OK;
    HANDLE h = CreateFileW(deviceName != nullptr ? deviceName : kDefaultDevice, GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    // Null is refused as well, because a null handle in the device state means closed.
    if (h == INVALID_HANDLE_VALUE || h == nullptr) return FQ_ERR_DEVICE;
    d.device = h;
    COMMTIMEOUTS t{10, 0, 100, 10, 0};
    Control(IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t);
    d.readTimeoutMs = kOpenReadTimeoutMs;
    // The result is ignored on purpose of the fallback: with no view, SensorRead uses ReadFile.
    SensorMapBuffer();
    d.holdCount = 0;
    return FQ_OK;
}

bool SensorMapBuffer() {
    DeviceState& d = Device();
    if (d.device == nullptr) return false;
    Unmap();
    DWORD size = 0;
    // The name comes from another deliverable: it is cut to its 16 units.
    char16_t name[kNameBufferBytes / 2] = {};
    if (!Control(IOCTL_FGS_GET_SHARED_SIZE, nullptr, 0, &size, sizeof size) || size == 0) return false;
    if (!Control(IOCTL_FGS_GET_SHARED_NAME, nullptr, 0, name, kNameBufferBytes)) return false;
    name[kSharedNameBytes / 2 - 1] = 0;
    // Without a file handle the section is backed by the paging file; if one of this name already
    // exists, Windows opens that one, which is how memory is shared with the driver's side.
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name);
    if (mapping == nullptr) return false;
    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, size);
    if (view == nullptr) {
        CloseHandle(mapping);
        return false;
    }
    d.mapping = mapping;
    d.view = static_cast<uint8_t*>(view);
    d.sharedSize = size;
    if (SensorState* s = SlotBlock<SensorState>(kSlotSensor)) {
        s->shared = d.view;
        s->sharedSize = size;
    }
    return true;
}

FqStatus SensorClose() {
    DeviceState& d = Device();
    if (d.device == nullptr) return FQ_ERR_NOT_OPEN;
    // Sent whatever the hold count is, and before CloseHandle, since it needs the handle.
    Control(IOCTL_FGS_RELEASE);
    CloseHandle(d.device);
    d.device = nullptr;
    Unmap();
    d.holdCount = 0;
    return FQ_OK;
}

FqStatus SensorPowerUp() {
    if (Device().device == nullptr) return FQ_ERR_NOT_OPEN;
    return Control(IOCTL_FGS_POWER_ON) ? FQ_OK : FQ_ERR_DEVICE;
}

FqStatus SensorPowerDown() {
    if (Device().device == nullptr) return FQ_ERR_NOT_OPEN;
    return Control(IOCTL_FGS_POWER_OFF) ? FQ_OK : FQ_ERR_DEVICE;
}

FqStatus SensorHold(uint32_t code) {
    DeviceState& d = Device();
    if (d.device == nullptr) return FQ_ERR_NOT_OPEN;
    if (code == kHoldTake) {
        // Holds nest: of two takes and two gives, only the first take acquires and only the last
        // give releases.
        if (d.holdCount++ == 0) Control(IOCTL_FGS_ACQUIRE);
        return FQ_OK;
    }
    if (code == kHoldGive) {
        // An extra give leaves the count at 0 instead of wrapping, and the release is sent again.
        if (d.holdCount != 0) d.holdCount--;
        if (d.holdCount == 0) Control(IOCTL_FGS_RELEASE);
        return FQ_OK;
    }
    return FQ_ERR_BAD_ARGUMENT;
}

uint32_t SensorHoldCount() { return Device().holdCount; }

FqStatus SensorCommand(uint8_t mode, const uint32_t (&arguments)[4]) {
    if (Device().device == nullptr) return FQ_ERR_NOT_OPEN;
    SensorCommandPacket p;
    // Zeroing first means fields not set below, and any padding, reach the driver as 0.
    std::memset(&p, 0, sizeof p);
    p.size = sizeof p;
    p.kind = kPacketModeCommand;
    p.mode = mode;
    p.options = 'P';
    std::memcpy(&p.arguments, arguments, sizeof p.arguments);
    return Control(IOCTL_FGS_COMMAND, &p, sizeof p) ? FQ_OK : FQ_ERR_DEVICE;
}

FqStatus SensorRead(uint8_t* buffer, int32_t length, uint32_t* count, uint32_t timeoutMs) {
    DeviceState& d = Device();
    if (count != nullptr) *count = 0;
    if (d.device == nullptr || buffer == nullptr || count == nullptr) return FQ_ERR_NOT_OPEN;
    if (length < 0) return FQ_ERR_BAD_ARGUMENT;
    uint32_t n = static_cast<uint32_t>(length);
    // With a view, a request is limited to the mapped size, on both read paths.
    if (d.view != nullptr && d.sharedSize < n) n = d.sharedSize;
    // The view's own address selects the shared path, where nothing is copied and timeoutMs is not
    // used. A failed request gives count 0 with FQ_OK, which CaptureImage takes as no frame yet
    // and asks again.
    if (d.view != nullptr && buffer == d.view) {
        *count = Control(IOCTL_FGS_GET_FRAME) ? n : 0;
        return FQ_OK;
    }
    if (timeoutMs != d.readTimeoutMs) {
        COMMTIMEOUTS t{};
        if (Control(IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, &t, sizeof t)) {
            // With interval and multiplier at their maximum, Windows returns at once with bytes
            // already waiting, or else waits up to timeoutMs for the first one.
            t.ReadIntervalTimeout = 0xFFFFFFFFu;
            t.ReadTotalTimeoutMultiplier = 0xFFFFFFFFu;
            t.ReadTotalTimeoutConstant = timeoutMs;
            Control(IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t);
            d.readTimeoutMs = timeoutMs;
        }
    }
    DWORD got = 0;
    // A time-out is not a failure here: ReadFile succeeds with 0 bytes, and the caller sees FQ_OK
    // with count 0.
    if (!ReadFile(d.device, buffer, n, &got, nullptr)) return FQ_ERR_READ;
    *count = got > n ? n : got;
    return FQ_OK;
}

}  // namespace ridgemx

// The USB host driver: client drivers registered by their settings, device
// models plugged into it, the function table of usbdi.h over them, and a
// usbmon capture of all traffic.
//
// A plugged device is offered, on the host driver's event thread, to each
// client whose settings match it ("Dll" found in the module table, its
// "USBDeviceAttach" called) until one accepts. Transfer completions run on
// the host driver's completion thread. Unplugging fails every transfer still
// pending (USB_DEVICE_NOT_RESPONDING_ERROR), calls the client's notification
// routine with USB_CLOSE_DEVICE and then revokes the device handle: every
// later call on it or on its pipes and transfers fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <usbdi.h>

namespace platform::usb {

class Device;  // a plugged device, as the host driver and its model see it

// A device model: what the device answers. Its calls come from the host
// driver without its locks held, so a model may queue IN data from any of them.
class DeviceModel {
public:
    virtual ~DeviceModel() = default;
    // The 18-byte device descriptor and each configuration's whole descriptor
    // set (configuration, interfaces, class-specific ones, endpoints).
    virtual std::vector<uint8_t> DeviceDescriptor() = 0;
    virtual std::vector<std::vector<uint8_t>> Configurations() = 0;
    virtual int ActiveConfiguration() { return 0; }
    // A control request the host driver does not answer itself (everything
    // but the endpoint-halt features). OUT: `data` holds the request's data;
    // IN: the model fills at most wLength octets. False stalls the request.
    virtual bool Control(const USB_DEVICE_REQUEST& request, std::vector<uint8_t>& data) = 0;
    // A bulk or interrupt OUT transfer: the octets taken (fewer is a short completion).
    virtual uint32_t Out(uint8_t endpoint, const uint8_t* data, uint32_t length) = 0;
    // The device is plugged (IN data may be queued from now on), and unplugged.
    virtual void Plugged(Device*) {}
    virtual void Unplugged() {}
};

// Plugs a device and has it offered to the clients; returns at once. The
// device stays the caller's to unplug.
Device* Plug(std::shared_ptr<DeviceModel> model);
// Waits (real time) until the offer has ended; true when a client took the
// device. False as well when the offer has not ended in `realTimeoutMs`.
bool WaitOffered(Device* device, uint32_t realTimeoutMs = 10000);
bool Offered(Device* device);  // the offer has ended
bool Accepted(Device* device);
// Pulls the device out: pending transfers fail, new ones cannot be issued,
// the client is notified (on the event thread) and the handle revoked.
// Returns once the notification has returned; the Device is gone then.
void Unplug(Device* device);
// Unplugs without waiting for the client's notification to return.
void UnplugAsync(Device* device);
// Waits (real time) until no offer or notification is pending.
bool WaitEventsDone(uint32_t realTimeoutMs = 10000);
size_t PluggedDevices();
// clock::Settle with the host driver's own threads taken in: true once every
// platform thread sits idle and no completion routine or event is queued or
// running, none having run meanwhile. With virtual time a test that settles
// so before each advance sees the same run every time.
bool Settle(uint32_t realTimeoutMs = 10000);

// Queues one IN transfer's worth of data on an IN endpoint (address with
// 0x80): the next IN transfer takes it (what does not fit stays queued).
void QueueIn(Device* device, uint8_t endpoint, const std::vector<uint8_t>& data);
size_t QueuedIn(Device* device, uint8_t endpoint);  // octets still queued
size_t PendingTransfers(Device* device, uint8_t endpoint);  // issued, not yet completed

// Faults of one endpoint (address with its direction bit), each for the next
// `count` transfers issued on it (count < 0: until cleared).
enum class EndpointFault {
    Stall,           // completes with USB_STALL_ERROR; the endpoint halts until its halt is cleared
    StickyStall,     // as Stall, and clearing the halt fails until ClearEndpointFaults
    ErrorBits,       // completes with the given USB error bits, nothing moved
    ZeroLength,      // an IN transfer completes with 0 octets and no error
    Hang,            // never completes until aborted
    FailIssue,       // cannot be issued (the issue call returns 0, the last error `errorBits`)
};
void SetEndpointFault(Device* device, uint8_t endpoint, EndpointFault fault, int32_t count = 1,
                      uint32_t errorBits = USB_CRC_ERROR);
void ClearEndpointFaults(Device* device, uint8_t endpoint);
bool EndpointHalted(Device* device, uint8_t endpoint);

// Faults of the device's other calls, for the next `count` calls.
// Control: the request stalls; ControlHang: it never completes until aborted.
enum class DeviceFault { OpenPipe, Suspend, Resume, Control, ControlHang };
void SetDeviceFault(Device* device, DeviceFault fault, int32_t count = 1);

// What the host driver saw of the device.
struct DeviceRecord {
    uint32_t suspends = 0;  // SuspendDevice calls that succeeded
    uint32_t resumes = 0;   // ResumeDevice calls that succeeded
    uint32_t openPipes = 0; // pipes open now
    uint32_t pendingTransfers = 0;  // transfers not yet closed
    bool suspended = false;
    std::vector<USB_DEVICE_REQUEST> controls;  // every control request, in order
};
DeviceRecord Record(Device* device);

// The client settings registered now: {library file, id, settings}.
struct Client {
    std::u16string dll, id;
    USB_DRIVER_SETTINGS settings;
};
std::vector<Client> Clients();
bool ClientIdRegistered(const std::u16string& id);

// Loads the driver library (module table) and runs its "USBInstallDriver"
// with the library's name; its "USBUnInstallDriver" likewise.
bool InstallDriver(const std::u16string& dll);
bool UnInstallDriver(const std::u16string& dll);

// A usbmon capture (pcap, link type 220: the 64-octet memory-mapped header)
// of every submission and completion from now on; Stop closes the file.
bool StartCapture(const std::string& path);
void StopCapture();

// Unplugs every device, forgets the clients, stops the capture.
void Reset();

}  // namespace platform::usb

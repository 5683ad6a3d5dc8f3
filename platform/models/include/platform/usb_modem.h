// The cellular module's USB side as a device model (usb.h): vendor 0x0681,
// a chosen product, one configuration of serial interfaces, each with a
// class-specific descriptor set (header, call management, abstract control
// with its capabilities byte) and its endpoints.
//
// Interface 1's encapsulated command and response pair is an AT responder
// ("AT..." answered "\r\nOK\r\n"), its answer announced by
// RESPONSE_AVAILABLE on interface 1's interrupt endpoint. Each other
// interface's bulk pair has a far end (a test or a modem simulator) and
// interface 1's bulk pair echoes. Line state and break requests are recorded.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/callback_slot.h"
#include "platform/usb.h"

namespace platform::usb {

struct ModemEndpoint {
    uint8_t address;     // with 0x80 for IN
    uint8_t attributes;  // USB_ENDPOINT_TYPE_*
};

struct ModemInterface {
    uint8_t number;
    std::vector<ModemEndpoint> endpoints;
    bool classDescriptors = true;
};

struct ModemLayout {
    uint16_t product = 0x0040;
    bool remoteWakeup = true;
    uint8_t acmCapabilities = 0x06;  // line coding and break
    std::vector<ModemInterface> interfaces;
    // A malformed abstract control descriptor on the last interface (one
    // shorter than 2 octets or running past the end also ends the host's walk).
    enum class BadDescriptor { None, ZeroLength, OneLength, PastEnd, ShortAcm } bad = BadDescriptor::None;
    static ModemLayout Standard();  // {0: 3, 1: 3, 2: 2 endpoints}
};

class ModemModel : public DeviceModel {
public:
    explicit ModemModel(ModemLayout layout = ModemLayout::Standard());

    std::vector<uint8_t> DeviceDescriptor() override;
    std::vector<std::vector<uint8_t>> Configurations() override;
    bool Control(const USB_DEVICE_REQUEST& request, std::vector<uint8_t>& data) override;
    uint32_t Out(uint8_t endpoint, const uint8_t* data, uint32_t length) override;
    void Plugged(Device* device) override;
    void Unplugged() override;

    // The far end of an interface's bulk pair: bytes the port wrote, and
    // bytes to send to it (split into transfers of at most `chunk` octets).
    std::vector<uint8_t> TakeWritten(uint8_t interfaceNumber);
    void Send(uint8_t interfaceNumber, const std::vector<uint8_t>& data, size_t chunk = 512);
    // Called with each write to a bulk OUT endpoint of a far end (when set),
    // instead of keeping the bytes for TakeWritten. Replacing either hook
    // waits for a call of the old one under way, so what it captured may go
    // once the call returns (never replace it from inside a call).
    void OnWrite(std::function<void(uint8_t interfaceNumber, const std::vector<uint8_t>&)> sink);
    // Called with each SET_CONTROL_LINE_STATE (interface, value: bit 0 DTR,
    // bit 1 RTS) when set, after it has been recorded.
    void OnLineState(std::function<void(uint8_t interfaceNumber, uint16_t value)> hook);
    // At most this many octets taken per bulk OUT transfer (short completions).
    void LimitOut(uint32_t octets);

    // SERIAL_STATE (bits: 0 DCD, 1 DSR, 3 ring) for an interface, sent on the
    // interrupt endpoint `via` (an interface number); `cut` drops that many
    // octets from its end.
    void SendSerialState(uint8_t interfaceNumber, uint16_t bits, uint8_t via = 0, size_t cut = 0);
    // The 0x2A notification (8 data octets) and any raw notification bytes.
    void SendSpeedChange(uint8_t interfaceNumber, uint8_t via);
    void SendRaw(uint8_t via, const std::vector<uint8_t>& bytes);
    // A response for the encapsulated pair, announced as the responder's are.
    void Respond(const std::string& text);

    struct LineRequest {
        uint8_t request;  // 0x22 or 0x23
        uint16_t value, index;
    };
    std::vector<LineRequest> LineRequests();
    std::vector<std::string> Commands();  // encapsulated commands received
    bool RemoteWakeupSet();
    Device* Current();

private:
    uint8_t InterruptEndpoint(uint8_t interfaceNumber) const;
    int InterfaceOfOut(uint8_t endpoint) const;
    uint8_t BulkIn(uint8_t interfaceNumber) const;

    ModemLayout layout_;
    std::mutex lock_;
    Device* device_ = nullptr;
    std::vector<LineRequest> lines_;
    std::vector<std::string> commands_;
    std::deque<std::string> responses_;
    std::map<uint8_t, std::vector<uint8_t>> written_;
    CallbackSlot<uint8_t, const std::vector<uint8_t>&> sink_;
    CallbackSlot<uint8_t, uint16_t> lineHook_;
    uint32_t outLimit_ = 0xFFFFFFFFu;
    bool remoteWakeupSet_ = false;
};

}  // namespace platform::usb

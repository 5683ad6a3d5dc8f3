// The cellular module's USB model.
#include "platform/usb_modem.h"

#include <algorithm>
#include <cstring>

namespace platform::usb {
namespace {

// Appends v low octet first, the order USB uses for its 16-bit fields: 0x0681 goes in as 81 06.
void Put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// The interface that talks: Control takes commands addressed to it, Respond announces answers on
// its interrupt endpoint, and Out echoes its bulk data.
constexpr uint8_t kInterface1 = 1;

}  // namespace

// Interface 2 has no interrupt endpoint, so InterruptEndpoint(2) gives 0 and SendRaw drops what is
// sent by way of it. Endpoint addresses must differ between interfaces, because InterfaceOfOut
// finds the interface from the address alone.
ModemLayout ModemLayout::Standard() {
    ModemLayout l;
    l.interfaces = {
        {0, {{0x81, USB_ENDPOINT_TYPE_BULK}, {0x01, USB_ENDPOINT_TYPE_BULK}, {0x82, USB_ENDPOINT_TYPE_INTERRUPT}}},
        {1, {{0x83, USB_ENDPOINT_TYPE_BULK}, {0x02, USB_ENDPOINT_TYPE_BULK}, {0x84, USB_ENDPOINT_TYPE_INTERRUPT}}},
        {2, {{0x85, USB_ENDPOINT_TYPE_BULK}, {0x03, USB_ENDPOINT_TYPE_BULK}}},
    };
    return l;
}

ModemModel::ModemModel(ModemLayout layout) : layout_(std::move(layout)) {}

std::vector<uint8_t> ModemModel::DeviceDescriptor() {
    // The first octet is the total length: 8 octets here, three 16-bit fields and 4 closing octets
    // make 18. The closing 1 is the number of configurations and must match what Configurations
    // returns.
    std::vector<uint8_t> d = {18, USB_DEVICE_DESCRIPTOR_TYPE, 0x00, 0x02, 0, 0, 0, 64};
    Put16(d, 0x0681);
    Put16(d, layout_.product);
    Put16(d, 0x0100);
    d.insert(d.end(), {1, 2, 0, 1});
    return d;
}

std::vector<std::vector<uint8_t>> ModemModel::Configurations() {
    // Octets 2 and 3 are the total length, filled in at the end. The 250 counts units of 2 mA, so
    // the device asks for 500 mA.
    std::vector<uint8_t> b = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                              static_cast<uint8_t>(layout_.interfaces.size()), 1, 0,
                              static_cast<uint8_t>(0x80 | (layout_.remoteWakeup ? USB_CONFIG_REMOTE_WAKEUP : 0)),
                              250};
    for (const ModemInterface& itf : layout_.interfaces) {
        b.insert(b.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, itf.number, 0,
                           static_cast<uint8_t>(itf.endpoints.size()), 0xFF, 0xFF, 0xFF, 0});
        if (itf.classDescriptors) {
            b.insert(b.end(), {5, 0x24, 0x00, 0x10, 0x01});  // header
            b.insert(b.end(), {5, 0x24, 0x01, 0x00, itf.number});  // call management
            // Comparing addresses works because itf refers to the element in the vector itself.
            // The damaged descriptor takes the place of the last interface's normal one; if that
            // interface has no class descriptors, the bad setting has no effect.
            if (&itf == &layout_.interfaces.back() && layout_.bad != ModemLayout::BadDescriptor::None) {
                switch (layout_.bad) {
                    case ModemLayout::BadDescriptor::ZeroLength: b.insert(b.end(), {0, 0x24, 0x02, 0x06}); break;
                    case ModemLayout::BadDescriptor::OneLength: b.insert(b.end(), {1, 0x24, 0x02, 0x06}); break;
                    // More than is left: with two endpoints on this interface, 4 octets here and 2
                    // x 7 after them make 18, so a length of 200 runs past the end.
                    case ModemLayout::BadDescriptor::PastEnd: b.insert(b.end(), {200, 0x24, 0x02, 0x06}); break;
                    // The length is true, so a walk carries on to the endpoints, but the
                    // capabilities octet at offset 3 is absent. A reader has to check the length
                    // before taking it.
                    case ModemLayout::BadDescriptor::ShortAcm: b.insert(b.end(), {3, 0x24, 0x02}); break;
                    case ModemLayout::BadDescriptor::None: break;
                }
            } else {
                b.insert(b.end(), {4, 0x24, 0x02, layout_.acmCapabilities});
            }
        }
        for (const ModemEndpoint& ep : itf.endpoints) {
            b.insert(b.end(), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, ep.address, ep.attributes});
            // The packet size follows the type; 512 is the bulk size of high speed. With the
            // interval octet after it, the descriptor reaches its stated 7 octets.
            Put16(b, ep.attributes == USB_ENDPOINT_TYPE_INTERRUPT ? 16 : 512);
            b.push_back(ep.attributes == USB_ENDPOINT_TYPE_INTERRUPT ? 5 : 0);
        }
    }
    // The length is known once everything is appended. The standard layout without class
    // descriptors gives 9 + 3 x 9 + 8 x 7 = 92.
    const uint16_t total = static_cast<uint16_t>(b.size());
    b[2] = static_cast<uint8_t>(total);
    b[3] = static_cast<uint8_t>(total >> 8);
    return {b};
}

// Gives the first match, or 0 for none, which cannot be mistaken for an IN address because those
// have 0x80 set. It reads just the layout and takes no lock, so methods holding lock_ can call it.
uint8_t ModemModel::InterruptEndpoint(uint8_t interfaceNumber) const {
    for (const ModemInterface& itf : layout_.interfaces)
        if (itf.number == interfaceNumber)
            for (const ModemEndpoint& ep : itf.endpoints)
                if ((ep.address & 0x80) != 0 && ep.attributes == USB_ENDPOINT_TYPE_INTERRUPT) return ep.address;
    return 0;
}

uint8_t ModemModel::BulkIn(uint8_t interfaceNumber) const {
    for (const ModemInterface& itf : layout_.interfaces)
        if (itf.number == interfaceNumber)
            for (const ModemEndpoint& ep : itf.endpoints)
                if ((ep.address & 0x80) != 0 && ep.attributes == USB_ENDPOINT_TYPE_BULK) return ep.address;
    return 0;
}

// None is -1 here, since 0 is a valid interface number.
int ModemModel::InterfaceOfOut(uint8_t endpoint) const {
    for (const ModemInterface& itf : layout_.interfaces)
        for (const ModemEndpoint& ep : itf.endpoints)
            if (ep.address == endpoint) return itf.number;
    return -1;
}

// Returns false for a request the model does not know. The lock is a unique_lock because two
// branches must release it before they call out.
bool ModemModel::Control(const USB_DEVICE_REQUEST& r, std::vector<uint8_t>& data) {
    std::unique_lock<std::mutex> lock(lock_);
    if (r.bmRequestType == 0x00 && r.bRequest == 0x03 && r.wValue == USB_FEATURE_REMOTE_WAKEUP) {
        remoteWakeupSet_ = true;
        return true;
    }
    if (r.bmRequestType == 0x21 && (r.bRequest == 0x22 || r.bRequest == 0x23)) {
        lines_.push_back({r.bRequest, r.wValue, r.wIndex});
        if (r.bRequest == 0x22) {
            // The hook runs without lock_, so it may call the model's locking methods, such as
            // SendSerialState, without deadlock. The request is recorded first, so LineRequests
            // already shows it by then.
            lock.unlock();
            lineHook_.Call(static_cast<uint8_t>(r.wIndex), r.wValue);
        }
        return true;
    }
    if (r.bmRequestType == 0x21 && r.bRequest == 0x00 && r.wIndex == kInterface1) {
        std::string command(data.begin(), data.end());
        commands_.push_back(command);
        // Respond takes lock_ itself, and a std::mutex cannot be locked twice by one thread.
        lock.unlock();
        // rfind from position 0 tests for a prefix. "AT" or "at" in front gives OK; "At" or an
        // empty command gives ERROR.
        Respond(command.rfind("AT", 0) == 0 || command.rfind("at", 0) == 0 ? "\r\nOK\r\n" : "\r\nERROR\r\n");
        return true;
    }
    if (r.bmRequestType == 0xA1 && r.bRequest == 0x01 && r.wIndex == kInterface1) {
        data.clear();
        // With nothing waiting the request still succeeds, with no data.
        if (responses_.empty()) return true;
        std::string& front = responses_.front();
        // A response longer than wLength is handed out in parts, and two responses are not joined
        // in one read. The 6 octets of "\r\nOK\r\n" read with wLength 4 give "\r\nOK", then
        // "\r\n".
        const size_t n = std::min<size_t>(front.size(), r.wLength);
        data.assign(front.begin(), front.begin() + static_cast<long>(n));
        front.erase(0, n);
        if (front.empty()) responses_.pop_front();
        return true;
    }
    return false;
}

// IN data is queued under the model's lock: once Unplugged has returned
// nothing reaches the device it held (the host driver may free it).
void ModemModel::Respond(const std::string& text) {
    std::lock_guard<std::mutex> lock(lock_);
    // Stored before the notification goes out, so the host finds it when it asks. It is kept even
    // when no device is plugged or there is no interrupt endpoint to announce it on.
    responses_.push_back(text);
    const uint8_t ep = InterruptEndpoint(kInterface1);
    if (device_ != nullptr && ep != 0) QueueIn(device_, ep, {0xA1, 0x01, 0, 0, kInterface1, 0, 0, 0});
}

uint32_t ModemModel::Out(uint8_t endpoint, const uint8_t* data, uint32_t length) {
    std::unique_lock<std::mutex> lock(lock_);
    const int itf = InterfaceOfOut(endpoint);
    // A limit below the length makes a short write: with a limit of 100, a transfer of 512 takes
    // 100 octets and reports 100.
    const uint32_t n = std::min(length, outLimit_);
    if (itf < 0) return 0;
    std::vector<uint8_t> bytes(data, data + n);
    if (itf == kInterface1) {  // echoes
        if (device_ != nullptr) QueueIn(device_, BulkIn(kInterface1), bytes);
        return n;
    }
    // The sink is called unlocked so that it can use Send and the other locking methods. When Call
    // returns false, the octets are kept for TakeWritten instead.
    lock.unlock();
    if (sink_.Call(static_cast<uint8_t>(itf), bytes)) return n;
    lock.lock();
    auto& w = written_[static_cast<uint8_t>(itf)];
    w.insert(w.end(), bytes.begin(), bytes.end());
    return n;
}

void ModemModel::Plugged(Device* device) {
    std::lock_guard<std::mutex> lock(lock_);
    device_ = device;
}

void ModemModel::Unplugged() {
    std::lock_guard<std::mutex> lock(lock_);
    device_ = nullptr;
}

Device* ModemModel::Current() {
    std::lock_guard<std::mutex> lock(lock_);
    return device_;
}

// Swapping empties the store, so each octet is handed out once. An interface with nothing written
// gives an empty vector.
std::vector<uint8_t> ModemModel::TakeWritten(uint8_t interfaceNumber) {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<uint8_t> out;
    out.swap(written_[interfaceNumber]);
    return out;
}

// Each chunk becomes its own IN transfer: 10 octets in chunks of 4 go as 4, 4 and 2. A chunk of 0
// is refused because the loop would not advance. One lock covers the whole run, so the model's
// other IN data cannot fall between the chunks.
void ModemModel::Send(uint8_t interfaceNumber, const std::vector<uint8_t>& data, size_t chunk) {
    std::lock_guard<std::mutex> lock(lock_);
    const uint8_t ep = BulkIn(interfaceNumber);
    if (device_ == nullptr || ep == 0 || chunk == 0) return;
    for (size_t at = 0; at < data.size(); at += chunk) {
        const size_t n = std::min(chunk, data.size() - at);
        QueueIn(device_, ep, std::vector<uint8_t>(data.begin() + static_cast<long>(at),
                                                  data.begin() + static_cast<long>(at + n)));
    }
}

void ModemModel::OnWrite(std::function<void(uint8_t, const std::vector<uint8_t>&)> sink) { sink_.Set(std::move(sink)); }

void ModemModel::OnLineState(std::function<void(uint8_t, uint16_t)> hook) { lineHook_.Set(std::move(hook)); }

void ModemModel::LimitOut(uint32_t octets) {
    std::lock_guard<std::mutex> lock(lock_);
    outLimit_ = octets;
}

// The notification names interfaceNumber but travels on the interrupt endpoint of via, and the two
// may differ. The cut comes off the end of its 10 octets: 3 leaves 7, and 10 or more leaves an
// empty transfer. The length field inside still says 2.
void ModemModel::SendSerialState(uint8_t interfaceNumber, uint16_t bits, uint8_t via, size_t cut) {
    std::vector<uint8_t> n = {0xA1, 0x20, 0, 0, interfaceNumber, 0, 2, 0};
    Put16(n, bits);
    n.resize(n.size() - std::min(cut, n.size()));
    SendRaw(via, n);
}

void ModemModel::SendSpeedChange(uint8_t interfaceNumber, uint8_t via) {
    std::vector<uint8_t> n = {0xA1, 0x2A, 0, 0, interfaceNumber, 0, 8, 0};
    for (int i = 0; i < 2; ++i) {
        // Each rate is 32 bits, low half first: 0x0001C200 is 115200.
        Put16(n, 0xC200);
        Put16(n, 0x0001);  // 115200 both ways
    }
    SendRaw(via, n);
}

// The octets go out unchecked, so malformed notifications can be sent too. Without a device or an
// interrupt endpoint they are dropped.
void ModemModel::SendRaw(uint8_t via, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(lock_);
    const uint8_t ep = InterruptEndpoint(via);
    if (device_ != nullptr && ep != 0) QueueIn(device_, ep, bytes);
}

// A copy in order of arrival; unlike TakeWritten, reading does not clear the list.
std::vector<ModemModel::LineRequest> ModemModel::LineRequests() {
    std::lock_guard<std::mutex> lock(lock_);
    return lines_;
}

std::vector<std::string> ModemModel::Commands() {
    std::lock_guard<std::mutex> lock(lock_);
    return commands_;
}

// Set by Control; unplugging does not clear it.
bool ModemModel::RemoteWakeupSet() {
    std::lock_guard<std::mutex> lock(lock_);
    return remoteWakeupSet_;
}

}  // namespace platform::usb

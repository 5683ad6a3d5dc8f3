// The UXE4512 USB-to-Ethernet adapter's model.
#include "platform/uxe4512.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"

namespace platform::usb {
namespace {

constexpr uint16_t kStatusBase = 0x7849;  // 100BASE-TX and 10BASE-T abilities, can negotiate, extended registers
// 1515 is a full frame of 1514 octets and its status octet, so 64 such frames fit.
constexpr size_t kQueueLimit = 64 * 1515;  // what the chip's receive memory holds

void Put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// The hash bit of a group address: CRC-32 (0x04C11DB7, each octet's bits
// from the lowest, preset all ones, not inverted); its top 6 bits name it.
unsigned HashBit(const uint8_t* address) {
    uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < 6; i++)
        for (int bit = 0; bit < 8; bit++) {
            const uint32_t in = (address[i] >> bit) & 1u;
            const uint32_t top = crc >> 31;
            crc <<= 1;
            if ((top ^ in) != 0) crc ^= 0x04C11DB7u;
        }
    return crc >> 26;
}

// Where an access stands: set up in order (data, command 1, command 2),
// then its result read.
enum AccessState { kIdle = 0, kDataSet, kCommandSet, kStarted, kResult };

}  // namespace

// Frames can arrive as soon as the chip is attached, so that comes last, after the registers
// Receive filters by are set.
Uxe4512Model::Uxe4512Model(net::Wire* wire, MacAddress station) : wire_(wire) {
    std::memcpy(regs_ + kUxeRegStation, station.data(), 6);
    phy_[0] = 0x3100;
    phy_[2] = 0x0022;
    phy_[3] = 0x1430;
    phy_[4] = 0x05E1;
    if (wire_ != nullptr) wire_->AttachChip([this](const net::Frame& f) { Receive(f); }, this);
}

// The wire's callback holds this object's address, so it has to go before the object does.
Uxe4512Model::~Uxe4512Model() {
    if (wire_ != nullptr) wire_->DetachChip(this);
}

std::vector<uint8_t> Uxe4512Model::DeviceDescriptor() {
    std::vector<uint8_t> d = {18, USB_DEVICE_DESCRIPTOR_TYPE, 0x00, 0x02, 0xFF, 0x00, 0xFF, 64};
    Put16(d, kUxeVendor);
    Put16(d, kUxeProduct);
    Put16(d, 0x0001);
    d.insert(d.end(), {1, 2, 0, 1});
    return d;
}

std::vector<std::vector<uint8_t>> Uxe4512Model::Configurations() {
    std::vector<uint8_t> b = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 1, 1, 0, 0x80, 100};
    b.insert(b.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 2, 0xFF, 0x00, 0xFF, 0});
    b.insert(b.end(), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, kUxeEndpointIn, USB_ENDPOINT_TYPE_BULK});
    Put16(b, 64);
    b.push_back(0);
    b.insert(b.end(), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, kUxeEndpointOut, USB_ENDPOINT_TYPE_BULK});
    Put16(b, 64);
    b.push_back(0);
    // The whole is 9 + 9 + 7 + 7 = 32 octets, so the low octet of the length is enough.
    b[2] = static_cast<uint8_t>(b.size());
    return {b};
}

// Needs lock_ held. The link is up with the cable in, the negotiation time passed and at least one
// ability common to both sides. Without a common ability, negotiation completes but the link stays
// down.
bool Uxe4512Model::LinkUpLocked() {
    const uint64_t now = clock::NowMicroseconds();
    return cable_ && now >= negotiatedAt_ && (phy_[kUxePhyAnar] & partner_ & kUxeAbilities) != 0;
}

// Status and partner abilities are worked out at each read, so they change with time and cable
// without anything being stored. Before negotiation ends the partner register reads 0.
uint16_t Uxe4512Model::PhyReadLocked(uint8_t reg) {
    const bool negotiated = cable_ && clock::NowMicroseconds() >= negotiatedAt_;
    switch (reg) {
        case kUxePhyBmsr:
            return static_cast<uint16_t>(kStatusBase | (negotiated ? kUxeBmsrAnComplete : 0) |
                                         (LinkUpLocked() ? kUxeBmsrLink : 0));
        case kUxePhyAnlpar: return negotiated ? partner_ : 0;
        default: return phy_[reg & kUxePhyRegMask];
    }
}

// Runs the access the registers describe, at once and with lock_ held. Control must have copied
// the host's octets into regs_ first, because the register number, operation and data are taken
// from there.
void Uxe4512Model::PhyCommandLocked() {
    const uint8_t reg = regs_[kUxeRegPhyCmd2] & kUxePhyRegMask;
    const uint8_t op = regs_[kUxeRegPhyCmd1] & kUxePhyOpMask;
    accesses_++;
    accessIsRead_ = op == kUxePhyOpRead;
    if (op == kUxePhyOpRead) {
        const uint16_t v = PhyReadLocked(reg);
        regs_[kUxeRegPhyData] = static_cast<uint8_t>(v);
        regs_[kUxeRegPhyData + 1] = static_cast<uint8_t>(v >> 8);
    } else if (op == kUxePhyOpWrite) {
        uint16_t v = static_cast<uint16_t>(regs_[kUxeRegPhyData] | (regs_[kUxeRegPhyData + 1] << 8));
        if (reg == kUxePhyBmcr && (v & kUxeBmcrRestartAn) != 0) {
            // Until this time passes, the status shows neither completion nor link.
            negotiatedAt_ = clock::NowMicroseconds() + negotiationUs_;
            v = static_cast<uint16_t>(v & ~kUxeBmcrRestartAn);  // the restart bit clears itself
        }
        // These two are computed by PhyReadLocked, so writes to them are dropped.
        if (reg != kUxePhyBmsr && reg != kUxePhyAnlpar) phy_[reg] = v;
    }
    // The access has been carried out either way; only its done bit is held back. After
    // StickDoneBit(2) the next two accesses stay without it and the third shows it.
    if (stuck_ > 0) {
        stuck_--;
        regs_[kUxeRegPhyCmd2] = reg;
    } else {
        regs_[kUxeRegPhyCmd2] = static_cast<uint8_t>(reg | kUxePhyDone);
    }
}

bool Uxe4512Model::Control(const USB_DEVICE_REQUEST& r, std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> lock(lock_);
    // A positive count fails that many requests; a negative one is not counted down and fails
    // every request until StallRequests sets it anew.
    if (stalls_ != 0) {
        if (stalls_ > 0) stalls_--;
        return false;
    }
    // Taken before the range check, since this request names no register.
    if (r.bmRequestType == kUxeTypeOut && r.bRequest == kUxeRequest10 && r.wLength == 0) {
        requests10_++;
        return true;
    }
    // A range may end exactly at the last register. The sum is done in int, so two 16-bit values
    // cannot wrap.
    if (r.wIndex >= sizeof regs_ || r.wIndex + r.wLength > sizeof regs_) return false;
    const uint8_t at = static_cast<uint8_t>(r.wIndex);
    if (r.bmRequestType == kUxeTypeOut && r.bRequest == kUxeRequestWrite) {
        // Refusing empty writes also makes data[0] below valid to read.
        if (data.size() < r.wLength || r.wLength == 0) return false;
        // Read before the copy below can overwrite the register.
        const bool doneShown = (regs_[kUxeRegPhyCmd2] & kUxePhyDone) != 0;
        // Follows the order of an access. A read goes data, command 1, command 2 with start, then
        // command 2 read until done, then data read, which ends at kIdle. A step out of order is
        // counted but still carried out. A write is judged by its first register alone. Starting
        // anew after an access whose done bit did not show is no overlap, so a driver may give up
        // waiting.
        if (at == kUxeRegPhyData) {
            // A new access while one is set up or its result unread.
            if (access_ == kDataSet || access_ == kCommandSet || access_ == kResult ||
                (access_ == kStarted && doneShown))
                overlaps_++;
            access_ = kDataSet;
        } else if (at == kUxeRegPhyCmd1) {
            if (access_ != kDataSet) overlaps_++;
            access_ = kCommandSet;
        } else if (at == kUxeRegPhyCmd2 && (data[0] & kUxePhyStart) != 0) {
            if (access_ != kCommandSet) overlaps_++;
        }
        std::memcpy(regs_ + at, data.data(), r.wLength);
        if (at == kUxeRegPhyCmd2 && (data[0] & kUxePhyStart) != 0) {
            PhyCommandLocked();
            access_ = kStarted;
        }
        return true;
    }
    if (r.bmRequestType == kUxeTypeIn && r.bRequest == kUxeRequestRead) {
        data.assign(regs_ + at, regs_ + at + r.wLength);
        // Seeing the done bit ends a write access, but a read access stays open until its data are
        // fetched.
        if (at == kUxeRegPhyCmd2 && access_ == kStarted && (regs_[kUxeRegPhyCmd2] & kUxePhyDone) != 0)
            access_ = accessIsRead_ ? kResult : kIdle;
        else if (at == kUxeRegPhyData && access_ == kResult)
            access_ = kIdle;
        return true;
    }
    return false;
}

uint32_t Uxe4512Model::Out(uint8_t endpoint, const uint8_t* data, uint32_t length) {
    if (endpoint != kUxeEndpointOut) return 0;
    std::vector<uint8_t> frame(data, data + length);
    // The padding is not reported: the return value is the host's own length.
    if (frame.size() < net::kMinFrame) frame.resize(net::kMinFrame, 0);  // the MAC pads short frames
    {
        // The lock ends with this block, before the wire is called: a wire that delivers a frame
        // back within FromChip reaches Receive, which takes lock_ itself.
        std::lock_guard<std::mutex> lock(lock_);
        if (!cable_) return length;  // sent into an empty socket
        sent_++;
        // Without a wire, frames are kept for TakeSent.
        if (wire_ == nullptr) {
            kept_.push_back(frame);
            return length;
        }
    }
    wire_->FromChip(frame.data(), frame.size());
    return length;
}

// The frame is queued under the model's lock: once Unplugged has returned
// no frame reaches the device it held (the host driver may free it).
void Uxe4512Model::Receive(const std::vector<uint8_t>& frame) {
    std::lock_guard<std::mutex> lock(lock_);
    // Frames refused here are not counted as dropped.
    if (device_ == nullptr || frame.size() < 14 || !cable_) return;
    const uint8_t* dest = frame.data();
    const uint8_t config = regs_[kUxeRegConfig];
    bool take = std::memcmp(dest, regs_ + kUxeRegStation, 6) == 0 || (config & kUxeConfigAll) != 0;
    // The lowest bit of the first octet marks a group address; broadcast has it too and goes by
    // the hash table like the rest.
    if (!take && (dest[0] & 0x01) != 0 && (config & kUxeConfigGroups) != 0) {
        const unsigned bit = HashBit(dest);
        // The upper 3 bits of the number pick the octet and the lower 3 the bit: 43 is bit 3 of
        // octet 5.
        take = (regs_[kUxeRegHash + (bit >> 3)] >> (bit & 7)) & 1u;
    }
    // The 1 is for the status octet added below. Frames filtered out and frames that do not fit
    // share one counter.
    if (!take || QueuedIn(device_, kUxeEndpointIn) + frame.size() + 1 > kQueueLimit) {
        dropped_++;
        return;
    }
    std::vector<uint8_t> transfer = frame;
    transfer.push_back(kRxStatusGood);
    QueueIn(device_, kUxeEndpointIn, transfer);
    queued_++;
}

void Uxe4512Model::Plugged(Device* device) {
    std::lock_guard<std::mutex> lock(lock_);
    device_ = device;
}

void Uxe4512Model::Unplugged() {
    std::lock_guard<std::mutex> lock(lock_);
    device_ = nullptr;
}

// The wire is told after lock_ is released. The negotiation time is left alone, so a cable put
// back after it has passed gives a link at once, if the abilities match.
void Uxe4512Model::SetCable(bool plugged) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        cable_ = plugged;
    }
    if (wire_ != nullptr) wire_->SetPlugged(plugged);
}

void Uxe4512Model::SetPartnerAbilities(uint16_t register5) {
    std::lock_guard<std::mutex> lock(lock_);
    partner_ = register5;
}

// Takes effect at the next restart of negotiation; one under way keeps its end time.
void Uxe4512Model::SetNegotiationTime(uint64_t microseconds) {
    std::lock_guard<std::mutex> lock(lock_);
    negotiationUs_ = microseconds;
}

void Uxe4512Model::StickDoneBit(int accesses) {
    std::lock_guard<std::mutex> lock(lock_);
    stuck_ = accesses;
}

void Uxe4512Model::StallRequests(int count) {
    std::lock_guard<std::mutex> lock(lock_);
    stalls_ = count;
}

uint8_t Uxe4512Model::Configuration() {
    std::lock_guard<std::mutex> lock(lock_);
    return regs_[kUxeRegConfig];
}

std::array<uint8_t, 8> Uxe4512Model::Hash() {
    std::lock_guard<std::mutex> lock(lock_);
    std::array<uint8_t, 8> h;
    std::memcpy(h.data(), regs_ + kUxeRegHash, 8);
    return h;
}

// Reads as the host would, computed registers included, but without counting an access or
// disturbing the one in progress.
uint16_t Uxe4512Model::Phy(uint8_t reg) {
    std::lock_guard<std::mutex> lock(lock_);
    return PhyReadLocked(reg);
}

// Stays 0 as long as the driver keeps the order Control follows.
uint32_t Uxe4512Model::PhyOverlaps() {
    std::lock_guard<std::mutex> lock(lock_);
    return overlaps_;
}

uint32_t Uxe4512Model::PhyAccesses() {
    std::lock_guard<std::mutex> lock(lock_);
    return accesses_;
}

uint32_t Uxe4512Model::Requests10() {
    std::lock_guard<std::mutex> lock(lock_);
    return requests10_;
}

uint64_t Uxe4512Model::FramesSent() {
    std::lock_guard<std::mutex> lock(lock_);
    return sent_;
}

uint64_t Uxe4512Model::FramesDropped() {
    std::lock_guard<std::mutex> lock(lock_);
    return dropped_;
}

// Counts frames handed to QueueIn, whether or not the host has read them yet.
uint64_t Uxe4512Model::FramesQueued() {
    std::lock_guard<std::mutex> lock(lock_);
    return queued_;
}

std::vector<std::vector<uint8_t>> Uxe4512Model::TakeSent() {
    std::lock_guard<std::mutex> lock(lock_);
    auto frames = std::move(kept_);
    // A moved-from vector has no guaranteed content, so it is cleared to start afresh.
    kept_.clear();
    return frames;
}

}  // namespace platform::usb

// The PC-card socket: the card in it, its attribute memory with the CIS and
// configuration registers, its I/O space, and insertion and removal with
// the detection entries of the registry.
#include <cstring>
#include <mutex>

#include "platform/banked_nic.h"
#include "platform/hw.h"
#include "platform/pccard.h"
#include "socket_state.h"

namespace platform::pccard {
namespace {

// Models one card socket as two register spaces, attribute memory and I/O ports, which both work
// on the single SocketState. PlaceCard empties the socket, attaches the spaces and puts the card
// in; InsertCard then runs detection and activates the driver it names. The ports answer only once
// the option register holds a configuration index. The state's mutex is dropped during calls into
// the chip, and chipCalls counts those calls so that removal can wait for them.
constexpr uint32_t kCardPorts = 32;

// A call into the card's chip without the socket's lock. Taking the card out
// waits until none is under way: the chip is the caller's, who may free it
// as soon as the card is out.
template <typename Call>
uint32_t CallChip(SocketState& s, std::unique_lock<std::mutex>& lock, Call call) {
    // Counted before the lock is dropped, so a removal that gets the lock next sees the call and
    // waits. The chip pointer must have been read under this same hold of the lock.
    s.chipCalls++;
    lock.unlock();
    const uint32_t result = call();
    lock.lock();
    if (--s.chipCalls == 0) s.chipIdle.notify_all();
    return result;
}

// The card is gone from the state (mu held): wait out its chip's callers.
void WaitChipIdle(SocketState& s, std::unique_lock<std::mutex>& lock) {
    s.chipIdle.wait(lock, [&] { return s.chipCalls == 0; });
}

// Width 4 is handled apart because shifting a 32-bit value by 32 is undefined. Width 1 gives 0xFF
// and width 2 gives 0xFFFF.
uint32_t AllOnes(int width) { return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

class AttributeSpace : public hw::RegisterModel {
public:
    uint32_t Read(uint32_t offset, int width) override {
        uint32_t v = 0;
        // The lowest address gives the lowest bits: bytes 0x34 and 0x12 read with width 2 make
        // 0x1234.
        for (int i = 0; i < width; i++) v |= uint32_t(ReadByte(offset + i)) << (8 * i);
        return v;
    }
    void Write(uint32_t offset, uint32_t value, int width) override {
        for (int i = 0; i < width; i++) WriteByte(offset + i, uint8_t(value >> (8 * i)));
    }

private:
    static uint8_t ReadByte(uint32_t a) {
        SocketState& s = Socket();
        std::lock_guard lock(s.mu);
        if (!s.present) return 0xFF;
        // Checked before the CIS, so the registers are readable at odd addresses too and hide CIS
        // bytes at the same place.
        if (a >= s.card.configBase && a < s.card.configBase + 16) return s.config[a - s.card.configBase];
        // The CIS lies on even addresses: address 6 gives cis[3], address 7 reads 0xFF.
        if (a & 1) return 0xFF;
        size_t i = a / 2;
        return i < s.card.cis.size() ? s.card.cis[i] : 0xFF;
    }
    static void WriteByte(uint32_t a, uint8_t v) {
        SocketState& s = Socket();
        std::unique_lock lock(s.mu);
        if (!s.present || a < s.card.configBase || a >= s.card.configBase + 16) return;
        uint32_t r = a - s.card.configBase;
        hw::BankedNicModel* reset = nullptr;
        // Only a change of the bit from 0 to 1 resets the chip, so the old value must be looked at
        // before the store below.
        if (r == 0 && (v & kCorSoftReset) && !(s.config[0] & kCorSoftReset)) reset = s.card.chip;
        s.config[r] = v;
        // The card's soft reset resets its chip.
        if (reset != nullptr) CallChip(s, lock, [reset] { return reset->PowerOn(), 0u; });
    }
};

class IoSpace : public hw::RegisterModel {
public:
    uint32_t Read(uint32_t port, int width) override {
        SocketState& s = Socket();
        std::unique_lock lock(s.mu);
        if (!s.Answers(port, width)) return AllOnes(width);
        const uint32_t off = port - s.ioBase;
        hw::BankedNicModel* chip = s.card.chip;
        // An access that runs past the chip's registers is not split: all of its bytes read as
        // 0xFF.
        if (chip == nullptr || off + width > hw::kBankedNicRegisterBytes) {
            uint32_t v = 0;
            for (int i = 0; i < width; i++) {
                uint32_t o = off + i;
                // Answers has kept off + width within 32, so the latches are not overrun. A set
                // byte0 hides whatever was written to the first port.
                uint8_t b = o == 0 && s.card.byte0 ? *s.card.byte0 : s.latches[o];
                if (chip != nullptr) b = 0xFF;  // past the chip's registers
                v |= uint32_t(b) << (8 * i);
            }
            return v;
        }
        return CallChip(s, lock, [&] { return chip->Read(off, width); });
    }
    void Write(uint32_t port, uint32_t value, int width) override {
        SocketState& s = Socket();
        std::unique_lock lock(s.mu);
        if (!s.Answers(port, width)) return;
        const uint32_t off = port - s.ioBase;
        hw::BankedNicModel* chip = s.card.chip;
        if (chip == nullptr) {
            for (int i = 0; i < width; i++) s.latches[off + i] = uint8_t(value >> (8 * i));
            return;
        }
        if (off + width > hw::kBankedNicRegisterBytes) return;
        CallChip(s, lock, [&] { return chip->Write(off, value, width), 0u; });
    }
};

AttributeSpace& Attribute() {
    static AttributeSpace* a = new AttributeSpace;  // reached from driver threads at exit
    return *a;
}

IoSpace& Io() {
    static IoSpace* io = new IoSpace;
    return *io;
}

std::mutex attachLock;
bool attached = false;  // since the last reset (the board's reset detaches foreign models)

}  // namespace

void AttachSpaces() {
    std::lock_guard lock(attachLock);
    if (attached) return;
    hw::Attach(kAttributeBase, kAttributeSize, &Attribute());
    hw::Attach(kIoSpaceBase, kIoSpaceSize, &Io());
    attached = true;
}

void DetachSpaces() {
    std::lock_guard lock(attachLock);
    hw::Detach(&Attribute());
    hw::Detach(&Io());
    attached = false;
}

namespace {

void Put(SocketState& s, const Card& card) {
    s.card = card;
    s.present = true;
    std::memset(s.config, 0, sizeof s.config);
    std::memset(s.latches, 0, sizeof s.latches);
    s.ioBase = 0;
    // The base starts at the first entry that has a range, or stays 0 if none has.
    // SelectConfiguration may move it later.
    for (const ConfigEntry& e : card.entries)
        if (!e.ranges.empty()) {
            s.ioBase = e.ranges[0].base;
            break;
        }
}

}  // namespace

// The whole access must fit in the 32 ports: with a base of 0x300, two bytes at 0x31E are answered
// and two at 0x31F are not.
bool SocketState::Answers(uint32_t port, int width) const {
    uint8_t cor = config[0];
    return present && (cor & 0x3F) != 0 && !(cor & kCorSoftReset) && port >= ioBase &&
           port + uint32_t(width) <= ioBase + kCardPorts;
}

SocketState& Socket() {
    static SocketState* s = new SocketState;
    return *s;
}

// An index that no entry with a range carries leaves the base as it was; among duplicates the last
// one wins.
void SelectConfiguration(uint8_t index) {
    SocketState& s = Socket();
    std::lock_guard lock(s.mu);
    for (const ConfigEntry& e : s.card.entries)
        if (e.index == index && !e.ranges.empty()) s.ioBase = e.ranges[0].base;
}

std::vector<uint8_t> NetworkCis(uint16_t maker, uint32_t configBase) {
    return {
        0x01, 0x03, 0x00, 0x00, 0xFF,                                   // device: none
        0x15, 0x07, 0x04, 0x01, 'N', 'I', 'C', 0x00, 0xFF,              // version 1
        0x20, 0x04, uint8_t(maker), uint8_t(maker >> 8), 0x01, 0x00,    // manufacturer
        0x1A, 0x05, 0x01, 0x01, uint8_t(configBase), uint8_t(configBase >> 8), 0x03,  // configuration
        0x1B, 0x06, 0xC1, 0x01, 0x08, 0x60, 0x00, 0x03,                 // table entry, 32 ports
        0xFF,
    };
}

Card NetworkCard(hw::BankedNicModel* chip, std::vector<uint32_t> ioBases, uint16_t maker) {
    Card c;
    c.cis = NetworkCis(maker, c.configBase);
    c.chip = chip;
    // Numbering starts at 1 because Answers takes index 0 as not configured. Bases 0x300 and 0x320
    // become entries 1 and 2.
    uint8_t index = 1;
    for (uint32_t base : ioBases) c.entries.push_back({index++, {{base, kCardPorts}}});
    return c;
}

void PlaceCard(const Card& card) {
    // Called before the lock is taken, since it locks the same mutex and may run the old driver's
    // shutdown.
    RemoveCard();
    AttachSpaces();
    SocketState& s = Socket();
    std::lock_guard lock(s.mu);
    Put(s, card);
}

std::u16string InsertCard(const Card& card) {
    PlaceCard(card);
    std::u16string name = RunDetection();
    // No detection entry claimed the card: it stays in the socket without a driver.
    if (name.empty()) return name;
    std::u16string key = u"Drivers\\PCMCIA\\" + name;
    HANDLE device = ActivateDeviceEx(reinterpret_cast<LPCWSTR>(key.c_str()), nullptr, 0, nullptr);
    // Locked only after the activation, because a starting driver may reach the card through the
    // same mutex.
    SocketState& s = Socket();
    std::lock_guard lock(s.mu);
    s.device = device;
    return name;
}

void RemoveCard() {
    HANDLE device;
    {
        SocketState& s = Socket();
        std::lock_guard lock(s.mu);
        device = s.device;
        // Read and cleared under one hold of the lock, so two removals cannot both deactivate the
        // device.
        s.device = nullptr;
    }
    // The driver's Deinit still reaches the card.
    if (device != nullptr) DeactivateDevice(device);
    SocketState& s = Socket();
    std::unique_lock lock(s.mu);
    s.present = false;
    s.card = Card{};
    std::memset(s.config, 0, sizeof s.config);
    WaitChipIdle(s, lock);
}

void ForgetCard() {
    SocketState& s = Socket();
    std::unique_lock lock(s.mu);
    s.present = false;
    s.device = nullptr;
    s.card = Card{};
    std::memset(s.config, 0, sizeof s.config);
    WaitChipIdle(s, lock);
}

bool CardPresent() {
    std::lock_guard lock(Socket().mu);
    return Socket().present;
}

HANDLE CardDevice() {
    std::lock_guard lock(Socket().mu);
    return Socket().device;
}

uint8_t OptionRegister() { return ConfigRegister(0); }

uint8_t ConfigRegister(uint32_t offset) {
    std::lock_guard lock(Socket().mu);
    return offset < 16 ? Socket().config[offset] : 0xFF;
}

bool IoEnabled() {
    SocketState& s = Socket();
    std::lock_guard lock(s.mu);
    // Asking about the base port itself passes the range test, so only the card's presence and the
    // option register decide.
    return s.Answers(s.ioBase, 1);
}

uint32_t IoBase() {
    std::lock_guard lock(Socket().mu);
    return Socket().ioBase;
}

}  // namespace platform::pccard

// The UXE4512 USB-to-Ethernet adapter as a device model (usb.h): vendor
// 0x9710, product 0x7830, one interface with bulk endpoints 0x02 (OUT, one
// frame per transfer) and 0x81 (IN, one frame and a trailing status byte per
// transfer).
//
// Registers are addressed by wIndex: request 0x0D (type 0x40) writes them,
// 0x0E (type 0xC0) reads them, 0x10 (type 0x40, no data) is taken and counted.
// 0x00-0x07 multicast hash, 0x0A-0x0B PHY data, 0x0C PHY command 1 (0x41
// read, 0x21 write, low bits the PHY address), 0x0D PHY command 2 (0x80 | the
// register starts the access; 0x40 reads as set once it is done), 0x0E
// configuration (0x01 every frame, 0x02 group frames whose hash bit is set),
// 0x0F-0x14 station address. Other requests stall.
//
// The PHY is a clause-22 register set at address 1: a restart of
// auto-negotiation (control bit 0x0200) completes a set time later on the
// platform clock; the link is up while the cable is plugged, negotiation has
// completed and the advertisement (register 4) and the partner's abilities
// (register 5) share one. A PHY access begun while another is under way
// (its setup written again before its result was read) is counted.
//
// The receive filter takes frames to the station address, and with
// configuration bit 0x01 every frame; group frames (broadcast too) only with
// bit 0x02 and their hash bit set; the rest are dropped.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/usb.h"
#include "platform/wire.h"

namespace platform::usb {

using MacAddress = std::array<uint8_t, 6>;

// The register map and commands as the model decodes them.
constexpr uint16_t kUxeVendor = 0x9710, kUxeProduct = 0x7830;
constexpr uint8_t kUxeEndpointOut = 0x02, kUxeEndpointIn = 0x81;
constexpr uint8_t kUxeTypeOut = 0x40, kUxeTypeIn = 0xC0;
constexpr uint8_t kUxeRequestWrite = 0x0D, kUxeRequestRead = 0x0E, kUxeRequest10 = 0x10;
constexpr uint8_t kUxeRegHash = 0x00, kUxeRegPhyData = 0x0A, kUxeRegPhyCmd1 = 0x0C, kUxeRegPhyCmd2 = 0x0D,
                  kUxeRegConfig = 0x0E, kUxeRegStation = 0x0F;
constexpr uint8_t kUxePhyOpMask = 0x60, kUxePhyOpRead = 0x40, kUxePhyOpWrite = 0x20;  // PHY command 1
constexpr uint8_t kUxePhyAddress = 1;
constexpr uint8_t kUxePhyStart = 0x80, kUxePhyDone = 0x40, kUxePhyRegMask = 0x1F;   // PHY command 2
constexpr uint8_t kUxeConfigAll = 0x01, kUxeConfigGroups = 0x02;
// The PHY's clause-22 registers and bits the model acts on.
constexpr uint8_t kUxePhyBmcr = 0, kUxePhyBmsr = 1, kUxePhyAnar = 4, kUxePhyAnlpar = 5;
constexpr uint16_t kUxeBmcrRestartAn = 0x0200;
constexpr uint16_t kUxeBmsrAnComplete = 0x0020, kUxeBmsrLink = 0x0004;
constexpr uint16_t kUxeAbilities = 0x03E0;  // 10 and 100 Mbit/s, both duplexes

class Uxe4512Model : public DeviceModel {
public:
    // The wire may be null: frames sent are then kept (TakeSent).
    explicit Uxe4512Model(net::Wire* wire = nullptr, MacAddress station = {0x00, 0x0E, 0xC6, 0x45, 0x12, 0x01});
    ~Uxe4512Model() override;

    std::vector<uint8_t> DeviceDescriptor() override;
    std::vector<std::vector<uint8_t>> Configurations() override;
    bool Control(const USB_DEVICE_REQUEST& request, std::vector<uint8_t>& data) override;
    uint32_t Out(uint8_t endpoint, const uint8_t* data, uint32_t length) override;
    void Plugged(Device* device) override;
    void Unplugged() override;

    // A frame arriving from the cable (the wire calls it too).
    void Receive(const std::vector<uint8_t>& frame);

    // The cable and the link partner.
    void SetCable(bool plugged);
    void SetPartnerAbilities(uint16_t register5);  // default 0x05E1: 10 and 100 Mbit/s, both duplexes
    void SetNegotiationTime(uint64_t microseconds);  // default 1.2 s
    // The next `accesses` PHY accesses never show their done bit.
    void StickDoneBit(int accesses);
    // The next `count` vendor requests stall (count < 0: until cleared with 0).
    void StallRequests(int count);

    // What the chip holds and saw.
    uint8_t Configuration();
    std::array<uint8_t, 8> Hash();
    uint16_t Phy(uint8_t reg);
    uint32_t PhyOverlaps();
    uint32_t PhyAccesses();
    uint32_t Requests10();
    uint64_t FramesSent();
    uint64_t FramesDropped();  // by the filter
    uint64_t FramesQueued();   // taken by the filter for the host
    std::vector<std::vector<uint8_t>> TakeSent();  // without a wire

    static constexpr uint8_t kRxStatusGood = 0x00;

private:
    bool LinkUpLocked();
    uint16_t PhyReadLocked(uint8_t reg);
    void PhyCommandLocked();

    std::mutex lock_;
    net::Wire* wire_;
    Device* device_ = nullptr;
    uint8_t regs_[0x20] = {};
    uint16_t phy_[32] = {};
    uint16_t partner_ = 0x05E1;
    bool cable_ = true;
    uint64_t negotiationUs_ = 1200000;
    uint64_t negotiatedAt_ = 0;  // platform clock; 0: never restarted
    int stuck_ = 0;
    int stalls_ = 0;
    int access_ = 0;  // how far the current PHY access has gone
    bool accessIsRead_ = false;
    uint32_t overlaps_ = 0, accesses_ = 0, requests10_ = 0;
    uint64_t sent_ = 0, dropped_ = 0, queued_ = 0;
    std::vector<std::vector<uint8_t>> kept_;
};

}  // namespace platform::usb

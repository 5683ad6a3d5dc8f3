// The usbmon capture: a pcap file of link type 220, each packet the 64-octet
// memory-mapped usbmon header followed by the captured data.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host_internal.h"
#include "platform/clock.h"

namespace platform::usb {
namespace {

#pragma pack(push, 1)
// Written straight from memory, so fields are in the machine's own octet order; readers tell that
// order from the magic.
struct PcapFileHeader {
    uint32_t magic;
    uint16_t major, minor;
    int32_t zone;
    uint32_t sigfigs, snaplen, linktype;
};
struct PcapRecordHeader {
    uint32_t seconds, microseconds, captured, original;
};
struct UsbmonHeader {
    uint64_t id;
    uint8_t type;
    uint8_t transferType;
    uint8_t endpoint;
    uint8_t device;
    uint16_t bus;
    uint8_t setupFlag;  // 0: the setup octets are valid
    uint8_t dataFlag;   // 0: data follow
    int64_t seconds;
    int32_t microseconds;
    int32_t status;
    uint32_t length;
    uint32_t captured;
    uint8_t setup[8];
    int32_t interval;
    int32_t startFrame;
    uint32_t transferFlags;
    uint32_t descriptors;
};
#pragma pack(pop)
// The structs are the file format, so a changed field or lost packing must stop the build.
static_assert(sizeof(PcapFileHeader) == 24);
static_assert(sizeof(PcapRecordHeader) == 16);
static_assert(sizeof(UsbmonHeader) == 64);

constexpr uint32_t kLinkTypeUsbLinuxMmapped = 220;

// Guards g_file and keeps the headers and data of one event together when several threads capture.
std::mutex g_lock;
FILE* g_file = nullptr;

}  // namespace

// Replaces a running capture. The old file is closed first, so if the new one cannot be opened, no
// capture is running.
bool StartCapture(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_file != nullptr) std::fclose(g_file);
    g_file = std::fopen(path.c_str(), "wb");
    if (g_file == nullptr) return false;
    const PcapFileHeader h{0xA1B2C3D4u, 2, 4, 0, 0, 65535, kLinkTypeUsbLinuxMmapped};
    std::fwrite(&h, sizeof h, 1, g_file);
    return true;
}

void StopCapture() {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_file != nullptr) std::fclose(g_file);
    g_file = nullptr;
}

// The answer can be out of date at once, so Capture checks the file again under its own lock.
bool Capturing() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_file != nullptr;
}

void Capture(const CaptureEvent& e) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_file == nullptr) return;
    const uint64_t now = clock::NowMicroseconds();
    UsbmonHeader u{};
    u.id = e.id;
    u.type = static_cast<uint8_t>(e.type);
    u.transferType = e.transferType;
    u.endpoint = e.endpoint;
    u.device = e.deviceAddress;
    u.bus = 1;
    u.setupFlag = e.hasSetup ? 0 : '-';
    // Null data counts as none, whatever dataLength says.
    const uint32_t captured = e.data != nullptr ? e.dataLength : 0;
    // With no data, '<' marks an IN submission, whose octets are yet to come, and '>' the other
    // cases.
    u.dataFlag = captured > 0 ? 0 : (e.type == 'S' && (e.endpoint & 0x80) != 0 ? '<' : '>');
    u.seconds = static_cast<int64_t>(now / 1000000);
    u.microseconds = static_cast<int32_t>(now % 1000000);
    u.status = e.status;
    // The transfer's own length, which can differ from the octets captured.
    u.length = e.length;
    u.captured = captured;
    if (e.hasSetup) std::memcpy(u.setup, &e.setup, 8);
    u.interval = e.transferType == 1 ? 1 : 0;
    // Both lengths include the 64-octet header: 18 octets of data give 82.
    PcapRecordHeader r{static_cast<uint32_t>(now / 1000000), static_cast<uint32_t>(now % 1000000),
                       static_cast<uint32_t>(sizeof u + captured), static_cast<uint32_t>(sizeof u + captured)};
    std::fwrite(&r, sizeof r, 1, g_file);
    std::fwrite(&u, sizeof u, 1, g_file);
    if (captured > 0) std::fwrite(e.data, 1, captured, g_file);
    // Flushed per event, so the file is whole up to the last one even if the program dies.
    std::fflush(g_file);
}

}  // namespace platform::usb

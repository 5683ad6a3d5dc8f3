// The PC-card Ethernet adapter in the module's socket.
#include "pc_card_nic.h"

#include <cstdio>
#include <string>

#include <windows.h>

#include "platform/banked_nic.h"
#include "platform/board_models.h"
#include "platform/ndis.h"
#include "platform/pccard.h"
#include "platform/registry.h"
#include "platform/wire.h"

namespace platform::boot {

namespace {

// Runs the LANBOX driver against a simulated Ethernet chip and prints what came of it. The driver
// is installed first, then chip and wire are joined through callbacks, and only then is the card
// inserted. One frame goes out through the driver, and the far end's answer is waited for. The
// callbacks refer to local objects, so the joins are undone before the function returns.
constexpr int kCardPin = 3;  // "InterruptNumber" of the installed adapter

// Reads six bytes from m; the text takes 17 characters and a null, which fits the 24.
std::string MacText(const uint8_t* m) {
    char b[24];
    std::snprintf(b, sizeof b, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

}  // namespace

void ReportPcCardNic() {
    HMODULE lanbox = LoadLibraryW(u"LANBOX.DLL");
    if (lanbox == nullptr) return;  // not built into this program
    using Install = LPWSTR (*)(LPWSTR, LPWSTR, DWORD);
    auto install = reinterpret_cast<Install>(GetProcAddressW(lanbox, u"Install_Driver"));
    WCHAR key[64];
    // Has to run before FreeLibrary, because install points into the library.
    const bool installed = install != nullptr && install(nullptr, key, 64) != nullptr;
    FreeLibrary(lanbox);
    std::string error;
    if (!installed ||
        !registry::LoadText("[HKEY_LOCAL_MACHINE\\Comm\\LANBOX]\n\"RegBase\"=dword:00000000\n", &error)) {
        std::printf("module: LANBOX: install failed\n");
        return;
    }
    hw::BankedNicModel chip;
    net::Wire wire;
    chip.ConnectGpio(&hw::Gpio(), kCardPin);
    chip.SetTransmitHook([&wire](const std::vector<uint8_t>& f) { wire.FromChip(f.data(), f.size()); });
    wire.AttachChip([&chip](const net::Frame& f) { chip.Deliver(f); });
    // The far end answers each frame back to its sender.
    wire.AttachPeer([&wire](const net::Frame& f) {
        // Bytes 0 to 5 are the destination and 6 to 11 the source: the old source becomes the
        // destination, and the new source is 02:02:02:02:02:02.
        net::Frame back = f;
        for (int i = 0; i < 6; i++) {
            back[i] = f[6 + i];
            back[6 + i] = 0x02;
        }
        wire.ToChip(back);
    });
    const std::u16string name = pccard::InsertCard(pccard::NetworkCard(&chip));
    std::printf("module: PC card: %s\n",
                name.empty() ? "not detected" : ("detected as " + ToUtf8(name) + ", adapter LANBOX1").c_str());
    const bool up = ndis::Registered(u"LANBOX1");
    if (up) {
        uint8_t mac[6] = {};
        ULONG written = 0, needed = 0;
        ndis::Query(u"LANBOX1", OID_802_3_CURRENT_ADDRESS, mac, 6, &written, &needed);
        std::printf("module: LANBOX1: MAC address %s\n", MacText(mac).c_str());
        // Starts as 1, which prints as "down", so a query that writes nothing is not shown as a
        // link.
        ULONG link = 1;
        ndis::Query(u"LANBOX1", OID_GEN_MEDIA_CONNECT_STATUS, &link, 4, &written, &needed);
        std::printf("module: LANBOX1: link %s\n", link == 0 ? "up" : "down");
        // Sixty bytes is the smallest Ethernet frame without its checksum: 14 of header and 46 of
        // payload, here zeros.
        net::Frame out(60, 0);
        for (int i = 0; i < 6; i++) out[i] = 0xFF;
        for (int i = 0; i < 6; i++) out[6 + i] = mac[i];
        // The EtherType, high byte first: 0x88B5.
        out[12] = 0x88;
        out[13] = 0xB5;
        ndis::Send(u"LANBOX1", out);
        const bool back = ndis::WaitReceived(u"LANBOX1", 1, 5000);
        const std::vector<net::Frame> in = ndis::TakeReceived(u"LANBOX1");
        std::printf("module: LANBOX1: one frame out (%zu bytes), %s\n", out.size(),
                    back && !in.empty() ? ("its answer in (" + std::to_string(in[0].size()) + " bytes)").c_str()
                                        : "no answer");
    } else {
        std::printf("module: LANBOX1: not up\n");
    }
    // Locals are destroyed in reverse order, so chip outlives wire; its transmit hook, which
    // refers to wire, must be cleared before that.
    pccard::RemoveCard();
    wire.DetachFar();
    wire.DetachChip();
    chip.SetTransmitHook(nullptr);
    chip.ConnectGpio(nullptr, -1);
}

}  // namespace platform::boot

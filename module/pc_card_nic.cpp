// LANBOX on the module: the bus-wired chip, and a network card in the socket.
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

// Brings the LANBOX driver up as adapter LANBOX1 against a simulated chip, once wired to the bus
// and once as a card in the socket. Both reports hang the chip on a Cable, ask the adapter for its
// address and link, and pass one frame through driver, chip and wire to the far end and back.
// Set-up must precede the driver's start, and teardown runs in the opposite order, because the
// hooks and the GPIO link point at objects that go out of scope. A report prints its failures and
// returns nothing.
constexpr int kCardPin = 3;  // "InterruptNumber" of the installed adapter
constexpr int kBusPin = 26;  // the driver's default "InterruptNumber"
// The bus report writes its "Parms" key under this name and registers it; the card report just
// looks it up, so the text in both must agree.
constexpr char16_t kAdapter[] = u"LANBOX1";

// Needs six readable bytes; they become 17 characters plus the terminator, which fits the 24-byte
// buffer.
std::string MacText(const uint8_t* m) {
    char b[24];
    std::snprintf(b, sizeof b, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
}

// The library is freed at once: the pointer is afterwards compared with null, never used.
bool HasLanbox() {
    HMODULE lanbox = LoadLibraryW(u"LANBOX.DLL");
    if (lanbox != nullptr) FreeLibrary(lanbox);
    return lanbox != nullptr;
}

// A chip on a wire whose far end answers each frame back to its sender.
struct Cable {
    // Held by reference, so the chip must outlive the Cable.
    hw::BankedNicModel& chip;
    net::Wire wire;

    // The callbacks capture `this`, so a Cable has to stay where it was constructed until its
    // destructor has unhooked them.
    explicit Cable(hw::BankedNicModel& c) : chip(c) {
        chip.SetTransmitHook([this](const std::vector<uint8_t>& f) { wire.FromChip(f.data(), f.size()); });
        wire.AttachChip([this](const net::Frame& f) { chip.Deliver(f); });
        wire.AttachPeer([this](const net::Frame& f) {
            net::Frame back = f;
            for (int i = 0; i < 6; i++) {
                // The old source (bytes 6 to 11) becomes the destination, and the new source is
                // 02:02:02:02:02:02. Type and payload stay, so a 60-byte frame returns as 60
                // bytes; a frame needs at least 12 bytes for this indexing.
                back[i] = f[6 + i];
                back[6 + i] = 0x02;
            }
            wire.ToChip(back);
        });
    }
    // Runs before the `wire` member is destroyed. The chip lives on, and without clearing its hook
    // a later transmit would call into a dead wire.
    ~Cable() {
        wire.DetachFar();
        wire.DetachChip();
        chip.SetTransmitHook(nullptr);
    }
};

// The adapter's station address and link.
void AddressAndLink(uint8_t mac[6], bool* linkUp) {
    // `link` starts at 1, so a query that leaves it alone reads as down: connected is 0.
    ULONG written = 0, needed = 0, link = 1;
    ndis::Query(kAdapter, OID_802_3_CURRENT_ADDRESS, mac, 6, &written, &needed);
    ndis::Query(kAdapter, OID_GEN_MEDIA_CONNECT_STATUS, &link, 4, &written, &needed);
    *linkUp = link == 0;
}

// One broadcast frame out from `mac` and the far end's answer in, in words.
std::string OneFrameEachWay(const uint8_t mac[6]) {
    // 60 bytes is the smallest Ethernet frame without its checksum; what follows the 14-byte
    // header stays zero.
    net::Frame out(60, 0);
    for (int i = 0; i < 6; i++) out[i] = 0xFF;
    for (int i = 0; i < 6; i++) out[6 + i] = mac[i];
    out[12] = 0x88;
    out[13] = 0xB5;
    ndis::Send(kAdapter, out);
    const bool back = ndis::WaitReceived(kAdapter, 1, 5000);
    // Taken even after a failed wait, which empties the adapter's list; the text below needs both
    // the wait and a frame before it touches in[0].
    const std::vector<net::Frame> in = ndis::TakeReceived(kAdapter);
    return "one frame out (" + std::to_string(out.size()) + " bytes), " +
           (back && !in.empty() ? "its answer in (" + std::to_string(in[0].size()) + " bytes)" : "no answer");
}

}  // namespace

void ReportBusNic() {
    if (!HasLanbox()) return;  // not built into this program
    std::string error;
    // "RegBase" left to the driver's default: the chip at 0xAB800300.
    if (!registry::LoadText("[HKEY_LOCAL_MACHINE\\Comm\\LANBOX]\n\"ImagePath\"=\"lanbox.dll\"\n\"Group\"=\"NDIS\"\n"
                            "[HKEY_LOCAL_MACHINE\\Comm\\LANBOX1\\Parms]\n\"BusType\"=dword:00000000\n",
                            &error)) {
        std::printf("module: LANBOX1 on the bus: %s\n", error.c_str());
        return;
    }
    // The chip has to be on the bus before RegisterAdapter starts the driver that talks to it.
    hw::AttachBusNic(kBusPin);
    {
        // The inner block ends the Cable before DetachBusNic takes away the chip it refers to.
        Cable cable(hw::BusNic());
        const NDIS_STATUS status = ndis::RegisterAdapter(u"LANBOX", kAdapter);
        if (status != NDIS_STATUS_SUCCESS) {
            std::printf("module: LANBOX1 on the bus at 0x%08X: not up (status 0x%08X)\n",
                        unsigned(hw::kBankedNicBusRegisters), unsigned(status));
        } else {
            uint8_t mac[6] = {};
            bool linkUp = false;
            AddressAndLink(mac, &linkUp);
            // The frame exchange runs while the arguments are evaluated; the temporary strings
            // last until printf returns.
            std::printf("module: LANBOX1 on the bus at 0x%08X, pin %d: MAC address %s, link %s, %s\n",
                        unsigned(hw::kBankedNicBusRegisters), kBusPin, MacText(mac).c_str(), linkUp ? "up" : "down",
                        OneFrameEachWay(mac).c_str());
            ndis::DeregisterAdapter(kAdapter);
        }
    }
    hw::DetachBusNic();
}

void ReportPcCardNic() {
    HMODULE lanbox = LoadLibraryW(u"LANBOX.DLL");
    if (lanbox == nullptr) return;  // not built into this program
    using Install = LPWSTR (*)(LPWSTR, LPWSTR, DWORD);
    // Install_Driver is looked up by name, so the cast's signature must match the export; a
    // missing export counts as a failed install.
    auto install = reinterpret_cast<Install>(GetProcAddressW(lanbox, u"Install_Driver"));
    WCHAR key[64];
    const bool installed = install != nullptr && install(nullptr, key, 64) != nullptr;
    // `install` points into the library and must not be called after this.
    FreeLibrary(lanbox);
    std::string error;
    if (!installed ||
        !registry::LoadText("[HKEY_LOCAL_MACHINE\\Comm\\LANBOX]\n\"RegBase\"=dword:00000000\n", &error)) {
        std::printf("module: LANBOX: install failed\n");
        return;
    }
    hw::BankedNicModel chip;
    // Connects the chip to the card's pin before insertion; the link is undone at the end because
    // `chip` is a local.
    chip.ConnectGpio(&hw::Gpio(), kCardPin);
    {
        Cable cable(chip);
        const std::u16string name = pccard::InsertCard(pccard::NetworkCard(&chip));
        std::printf("module: PC card: %s\n",
                    name.empty() ? "not detected" : ("detected as " + ToUtf8(name) + ", adapter LANBOX1").c_str());
        // Checked apart from detection: a card may be recognised without its adapter coming up.
        if (ndis::Registered(kAdapter)) {
            uint8_t mac[6] = {};
            bool linkUp = false;
            AddressAndLink(mac, &linkUp);
            std::printf("module: LANBOX1: MAC address %s\n", MacText(mac).c_str());
            std::printf("module: LANBOX1: link %s\n", linkUp ? "up" : "down");
            std::printf("module: LANBOX1: %s\n", OneFrameEachWay(mac).c_str());
        } else {
            std::printf("module: LANBOX1: not up\n");
        }
        // The card goes while its chip and cable still exist.
        pccard::RemoveCard();
    }
    chip.ConnectGpio(nullptr, -1);
}

}  // namespace platform::boot

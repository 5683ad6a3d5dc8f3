// The board profiles: register pages at physical addresses and the flash bus,
// attached to the physical bus for the board's lifetime.
#include "platform/board_profile.h"

#include <map>
#include <mutex>

#include "board.h"
#include "platform/flash_model.h"
#include "windows.h"

namespace platform::hw {
namespace {

// A 4 KB page of register words that reads back what was written; writes are
// logged.
class RegisterPage : public RegisterModel {
public:
    // The word index wraps at 1024, so an offset past 4 KB lands back inside the page. A narrow
    // read shifts its byte lane down: offset 6 with width 2 takes word 1, shifts by 16 and returns
    // its upper half.
    uint32_t Read(uint32_t offset, int width) override {
        std::lock_guard<std::mutex> lock(mu);
        uint32_t w = words[(offset / 4) % 1024];
        uint32_t shift = (offset % 4) * 8;
        if (width == 4) return w;
        return (w >> shift) & (width == 2 ? 0xFFFFu : 0xFFu);
    }
    void Write(uint32_t offset, uint32_t value, int width) override {
        std::lock_guard<std::mutex> lock(mu);
        uint32_t& w = words[(offset / 4) % 1024];
        if (width == 4) {
            w = value;
        } else {
            uint32_t shift = (offset % 4) * 8;
            // Only the addressed lane changes. A one-byte write at offset 5 gives shift 8 and mask
            // 0xFF00, so the other three bytes of word 1 keep their values.
            uint32_t mask = (width == 2 ? 0xFFFFu : 0xFFu) << shift;
            w = (w & ~mask) | ((value << shift) & mask);
        }
        // The log keeps the offset and value as passed in, not the merged word; PsprWrites picks
        // its entries by that exact offset.
        writes.push_back({offset, value});
    }
    std::mutex mu;
    uint32_t words[1024] = {};
    std::vector<std::pair<uint32_t, uint32_t>> writes;
};

// `mu` guards the map, the profile and the counts, while the contents of a page have the page's
// own lock. Where both are needed, `mu` is taken first.
struct Profiled {
    std::mutex mu;
    BoardProfile profile;
    std::map<uint32_t, std::unique_ptr<RegisterPage>> pages;  // by physical page
    FlashBus flash;
    int reboots = 0;
    int restarts = 0;
};

Profiled& P() {
    static Profiled* p = new Profiled;  // windows may be reached at exit
    return *p;
}

// Makes the page, zero-filled, on first use. It changes the map, so the caller holds p.mu.
RegisterPage& Page(Profiled& p, uint32_t pageAddress) {
    auto& slot = p.pages[pageAddress];
    if (!slot) slot = std::make_unique<RegisterPage>();
    return *slot;
}

// Takes no page lock and logs nothing, which suits pages that are not yet on the bus. Presets
// therefore never show up among the logged writes.
void SetWord(Profiled& p, uint32_t pa, uint32_t value) {
    Page(p, pa & ~0xFFFu).words[(pa & 0xFFF) / 4] = value;
}

void WriteIoBase(uint32_t ioBase) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Serial", 0, nullptr, 0, 0, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return;
    RegSetValueExW(key, u"IoBase", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&ioBase),
                   sizeof ioBase);
    RegCloseKey(key);
}

}  // namespace

BoardProfile Pxa27xProfile() { return BoardProfile{}; }

BoardProfile Pxa3xxProfile() {
    BoardProfile b;
    b.kind = BoardKind::Pxa3xx;
    b.ramWord = 0x88;     // 64 MB
    b.bootWidth16 = true;
    b.clockWord = 0x21F;  // 806 MHz
    b.pair = false;
    return b;
}

BoardProfile StrongArmProfile() {
    BoardProfile b;
    b.kind = BoardKind::StrongArm;
    b.ramWord = 0xA8;  // 32 MB
    b.clockWord = 0;
    b.ioBase = 0xA8050000u;
    return b;
}

// Must give the same base that AttachProfile uses when it puts the flash on the bus.
uint32_t FlashPhysicalBase() {
    std::lock_guard<std::mutex> lock(P().mu);
    return P().profile.kind == BoardKind::Pxa3xx ? 0x10000000u : 0u;
}

// Holds no bus lock: attaches through the bus's own calls.
void AttachProfile(const BoardProfile& profile) {
    Profiled& p = P();
    std::vector<RegisterModel*> old;
    {
        std::lock_guard<std::mutex> lock(p.mu);
        for (auto& [pa, page] : p.pages) old.push_back(page.get());
        old.push_back(&p.flash);
    }
    // The bus holds raw pointers to the pages, so they must be detached before clear() destroys
    // them. DetachPhysical takes the bus lock exclusively, so once it returns no register access
    // is still running inside a page.
    for (RegisterModel* m : old) DetachPhysical(m);
    std::lock_guard<std::mutex> lock(p.mu);
    p.pages.clear();
    p.profile = profile;
    switch (profile.kind) {
        case BoardKind::Pxa3xx:
            SetWord(p, kMemCtrlPxa27x + 8, kPxa3xxMarker);
            SetWord(p, kMemCtrlPxa3xx, profile.ramWord);
            SetWord(p, kClockPxa3xx, profile.clockWord);
            break;
        case BoardKind::Pxa27x:
            SetWord(p, kMemCtrlPxa27x, profile.ramWord);
            SetWord(p, kMemCtrlPxa27x + 8, profile.bootWidth16 ? 0x8u : 0u);
            SetWord(p, kClockPxa27x, profile.clockWord);
            break;
        // The profile's clock word is not used for this board.
        case BoardKind::StrongArm:
            SetWord(p, kMemCtrlSa1110, profile.ramWord);
            SetWord(p, kMemCtrlSa1110 + 0x10, profile.bootWidth16 ? 0x4u : 0u);
            break;
    }
    // Makes sure the page around kPspr exists even when no preset made it, so that writes there
    // have a log for PsprWrites to read.
    Page(p, kPspr & ~0xFFFu);
    for (auto& [pa, page] : p.pages) AttachPhysical(pa, 4096, page.get());
    // Configured before attaching, because the size of the attachment is read back from the flash.
    p.flash.Configure(profile.chip, profile.pair);
    AttachPhysical(profile.kind == BoardKind::Pxa3xx ? 0x10000000u : 0u, p.flash.Size(), &p.flash);
    // Each new attachment goes on top, so the pages just added would shadow the capture models
    // until this raises them again. p.mu is still held: nothing reached from here may call a
    // function of this namespace that locks it.
    AttachCaptureHardware();
}

// The page pointers are good only until the next AttachProfile, which destroys the pages; the
// flash stays the same object.
std::vector<RegisterModel*> ProfileModels() {
    Profiled& p = P();
    std::lock_guard<std::mutex> lock(p.mu);
    std::vector<RegisterModel*> models;
    for (auto& [pa, page] : p.pages) models.push_back(page.get());
    models.push_back(&p.flash);
    return models;
}

void ApplyBoardProfile(const BoardProfile& profile) {
    EnsureBoard();
    AttachProfile(profile);
    const uint32_t size = P().flash.Size();
    if (profile.flashImage.empty()) {
        // Made on the first access when there is none.
        const uint32_t now = flash::ChipArraySize();
        // An array that already has the right size is left alone, contents included. One of
        // another size is replaced, so that it matches the newly configured flash.
        if (now != 0 && now != size) flash::CreateChipArray({size, {}});
    } else {
        flash::CreateChipArray({size, profile.flashImage});
    }
    flash::SetChipsOutOfReadArray(false);
    // Zero leaves the registry value as it is.
    if (profile.ioBase != 0) WriteIoBase(profile.ioBase);
}

BoardProfile CurrentBoardProfile() {
    std::lock_guard<std::mutex> lock(P().mu);
    return P().profile;
}

// Changes a word without logging it and never creates a page: an address outside the profile's
// pages returns false. The low two address bits are dropped, so page offset 6 sets word 1.
bool SetPhysicalWord(uint32_t physicalAddress, uint32_t value) {
    Profiled& p = P();
    std::lock_guard<std::mutex> lock(p.mu);
    auto it = p.pages.find(physicalAddress & ~0xFFFu);
    if (it == p.pages.end()) return false;
    std::lock_guard<std::mutex> pageLock(it->second->mu);
    it->second->words[(physicalAddress & 0xFFF) / 4] = value;
    return true;
}

// Values come oldest first. AttachProfile builds new pages, so the list starts empty again with
// each profile.
std::vector<uint32_t> PsprWrites() {
    Profiled& p = P();
    std::lock_guard<std::mutex> lock(p.mu);
    std::vector<uint32_t> out;
    auto it = p.pages.find(kPspr & ~0xFFFu);
    if (it == p.pages.end()) return out;
    std::lock_guard<std::mutex> pageLock(it->second->mu);
    for (auto& [offset, value] : it->second->writes)
        if (offset == (kPspr & 0xFFF)) out.push_back(value);
    return out;
}

FlashBus& BoardFlash() {
    EnsureBoard();
    return P().flash;
}

void NoteReboot() {
    std::lock_guard<std::mutex> lock(P().mu);
    ++P().reboots;
}

int Reboots() {
    std::lock_guard<std::mutex> lock(P().mu);
    return P().reboots;
}

void RestartBoard() {
    EnsureBoard();
    P().flash.PowerOn();
    std::lock_guard<std::mutex> lock(P().mu);
    ++P().restarts;
}

int Restarts() {
    std::lock_guard<std::mutex> lock(P().mu);
    return P().restarts;
}

void ResetProfileCounts() {
    std::lock_guard<std::mutex> lock(P().mu);
    P().reboots = 0;
    P().restarts = 0;
}

}  // namespace platform::hw

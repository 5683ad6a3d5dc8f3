// The CompactFlash socket driver's eject side: it owns the event
// "FORCE_EJECT_SOCK_0", takes each request from the event data and
// acknowledges it by setting bit 15 there, after a delay on the platform
// clock, or never.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <cardserv.h>
#include <windows.h>

namespace platform::hw {
class BankedNicModel;
}

namespace platform::pccard {

constexpr uint32_t kEjectAcknowledged = 0x8000;

// Makes the event and starts listening; `ackDelayMs` empty: never
// acknowledges. Replaces an earlier install.
void InstallEjectEvent(std::optional<uint32_t> ackDelayMs);
// The requests taken, oldest first (the event data as set).
std::vector<uint32_t> EjectRequests();
// Acknowledgements given so far.
uint32_t EjectAcknowledgements();
// Stops listening and closes the event; takes the card out of the socket
// (nothing deactivated: the device manager's reset does that) and forgets the
// card services' clients, windows, records and faults.
void Reset();

// ---- The socket ---------------------------------------------------------------
// One socket (0). Its attribute memory is 64 KiB at kernel address
// kAttributeBase, one CIS byte at every even address, the card's
// configuration registers at its configuration base. The card's I/O space
// is 64 KiB at kIoSpaceBase + port: the card answers its 32 ports at its I/O
// base only while configured (option register index not 0, not in reset);
// everything else reads all ones.
constexpr uint32_t kAttributeBase = 0xB0000000u;
constexpr uint32_t kAttributeSize = 0x10000u;
constexpr uint32_t kIoSpaceBase = 0xB1000000u;
constexpr uint32_t kIoSpaceSize = 0x10000u;
constexpr uint8_t kCorSoftReset = 0x80;
constexpr uint8_t kCorFunctionEnable = 0x01;

// The two spaces on the bus (PlaceCard and the I/O port registration of
// NDIS attach them; Reset detaches them).
void AttachSpaces();
void DetachSpaces();

struct IoRange {
    uint32_t base;
    uint32_t length;  // ports
};
struct ConfigEntry {
    uint8_t index;                // the configuration option byte
    std::vector<IoRange> ranges;  // at most 4
};

struct Card {
    std::vector<uint8_t> cis;           // tuple bytes in order (even addresses)
    uint32_t configBase = 0x800;        // attribute offset of the option register
    std::vector<ConfigEntry> entries;   // what the parsed table entries report
    // The card's I/O function: a chip at its I/O base (16 registers), or,
    // without one, 32 latches; `byte0` pins what port 0 reads.
    hw::BankedNicModel* chip = nullptr;
    std::optional<uint8_t> byte0;
};

// A network card with the chip: a CIS of version, manufacturer (`maker`),
// configuration (base 0x800) and one table entry per I/O base, 32 ports each.
Card NetworkCard(hw::BankedNicModel* chip, std::vector<uint32_t> ioBases = {0x300}, uint16_t maker = 0x0140);
// The CIS of such a card, for tests that build their own images.
std::vector<uint8_t> NetworkCis(uint16_t maker, uint32_t configBase);

// Puts the card in the socket (replacing one there) and runs the detection
// entries "Drivers\PCMCIA\Detect\NN" in key order with device type 6; the
// first that names a driver key has "Drivers\PCMCIA\<name>" activated.
// Returns that name ("" when no entry took the card).
std::u16string InsertCard(const Card& card);
// Like InsertCard without running the detection entries.
void PlaceCard(const Card& card);
// Takes the card out; the device activated for it is deactivated.
void RemoveCard();
bool CardPresent();
HANDLE CardDevice();               // the device activated for the card, or 0
uint8_t OptionRegister();          // the card's configuration option register
uint8_t ConfigRegister(uint32_t offset);  // a configuration register byte (offset from the base)
bool IoEnabled();
uint32_t IoBase();                 // where the card's I/O answers once configured

// ---- Card services ("PCMCIA.DLL") ---------------------------------------------
// Every call, in order, with what it was given.
struct CardCall {
    std::string entry;            // "CardRequestConfiguration" ...
    STATUS status = CERR_SUCCESS; // what it returned (0 for a handle or pointer that was given)
    uint32_t a = 0, b = 0, c = 0; // the call's main values (see card_services.cpp)
    CARD_REGISTER_PARMS client{};
    CARD_WINDOW_PARMS window{};
    CARD_CONFIG_INFO config{};
};
std::vector<CardCall> CardCalls();
void ClearCardCalls();
// The entry fails (a status, a null handle or pointer) from now on.
void FailCardEntry(const std::string& entry, bool fail);
// What is still held: clients registered, windows requested and mapped,
// configurations requested.
struct CardHoldings {
    int clients = 0, windows = 0, mappings = 0, configurations = 0;
    bool operator==(const CardHoldings&) const = default;
};
CardHoldings Holdings();

}  // namespace platform::pccard

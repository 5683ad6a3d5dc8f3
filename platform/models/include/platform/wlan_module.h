// The board's WLAN module as tests see it: the miniport of adapter "BGW1"
// (stations and their BSSID list, the association, scans, the advanced
// report and the production test interface), its power device "NPW1:",
// and the NDIS devices that reach it, "UIO1:" (user-mode I/O) and "NDS0:"
// (binding, NDIS's own: platform/ndis.h). The adapter answers only while
// powered and bound.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <nuiouser.h>

namespace platform::wlan {

constexpr char16_t kAdapter[] = u"BGW1";

// Registers the miniport and adapter "BGW1" and activates "NPW1:",
// "UIO1:" and "NDS0:" (after platform::Reset, which removes them).
bool Install();
// Each device on its own, as a test removes or adds it.
bool InstallDevice(const std::u16string& prefix);  // u"NPW", u"UIO" or u"NDS"
void RemoveDevice(const std::u16string& prefix);

// ---- Stations and the BSSID list ------------------------------------------------
// 1, 2, 5.5 and 11 Mbps, the first two basic.
std::vector<uint8_t> DefaultRates();

struct Station {
    std::array<uint8_t, 6> mac{};
    std::string ssid;
    int32_t rssi = -60;
    uint32_t privacy = 0;
    uint32_t networkType = 1;
    uint32_t frequencyKhz = 2462000;
    uint32_t infrastructure = 1;
    std::vector<uint8_t> rates = DefaultRates();
    // Lies the record may tell: its length and its SSID length (none: true).
    std::optional<uint32_t> itemLength;
    std::optional<uint32_t> ssidLength;
};
// The stations the next BSSID lists report, in order.
void SetStations(const std::vector<Station>& stations);
// The list's count of items (none: the number of stations).
void SetListCount(std::optional<uint32_t> count);
// Raw bytes to answer the list with instead (none: built from the stations).
void SetRawList(std::optional<std::vector<uint8_t>> bytes);
// One BSSID item as the list carries it (116 bytes and 12 of its elements).
std::vector<uint8_t> BssidItem(const Station& station);
constexpr uint32_t kItemBytes = 128;

// The station the module is associated with (none: not associated).
void SetAssociation(std::optional<Station> station);
uint32_t Scans();  // OID_802_11_BSSID_LIST_SCAN sets
uint32_t ListQueries();

// ---- The advanced report (0xFF010230) ----------------------------------------
void SetReport(const std::array<uint32_t, 64>& counters);
// Bytes of the report returned (none: 256).
void SetReportLength(std::optional<uint32_t> bytes);
uint32_t ReportQueries();

// ---- The production test interface ---------------------------------------------
enum class Firmware { Driver, Pcti };
Firmware Running();
uint32_t FirmwareLoads(Firmware firmware);
struct PctiRequest {
    uint32_t length;  // the request's own length field
    uint8_t code;
    std::vector<uint8_t> payload;
};
std::vector<PctiRequest> PctiRequests();  // parsed, oldest first
// How the next answers come, one each (then: status 0, true length).
struct Answer {
    uint8_t status = 0;
    std::optional<uint32_t> length;  // data bytes returned (more: padded)
    uint32_t claim = 0;              // bytes the count claims beyond those written
};
void ScriptAnswers(const std::vector<Answer>& answers);
void SetVersions(const std::array<uint16_t, 6>& words);
void SetMacAddress(const std::array<uint8_t, 6>& mac);
void SetEeprom(const std::vector<uint8_t>& customer, const std::vector<uint8_t>& manufacturer);
std::vector<uint8_t> CustomerSection();
// Sizes the EEPROM directory tells instead of the sections' own (none: true).
void SetDirectorySizes(std::optional<std::pair<uint16_t, uint16_t>> sizes);

// ---- Faults ---------------------------------------------------------------------
// The next `times` requests of `oid` fail (UINT32_MAX: all of them).
void FailOid(NDIS_OID oid, uint32_t times);
// The next `times` power requests (0x120800) of "NPW1:" are refused
// (UINT32_MAX: all of them): recorded, the module's power left as it was.
void RefusePowerRequests(uint32_t times);

// ---- Power and binding ------------------------------------------------------------
struct PowerCall {
    uint32_t code;
    std::u16string adapter;
    uint32_t state;
    bool refused = false;
};
std::vector<PowerCall> PowerCalls();  // of "NPW1:"
bool Powered();
bool Bound();  // "BGW1" bound by NDIS
// The adapter's device power state as NDIS last set it with
// OID_PNP_SET_POWER (an NDIS_DEVICE_POWER_STATE: 1 for D0, at start; 4 for D3).
int DevicePower();
// Switches the module on and binds it without the applet (a module in use).
void PowerOnAndBind();

// Forgets the stations, knobs and records (platform::Reset).
void Reset();

}  // namespace platform::wlan

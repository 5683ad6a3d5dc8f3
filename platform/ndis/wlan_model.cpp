// The WLAN module behind its miniport: the stations it sees, its
// association, the advanced report and the production test interface,
// with the knobs that make its answers fail, lie or come short.
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "platform/ndis.h"
#include "platform/recorder.h"
#include "wlan_internal.h"

namespace platform::wlan {
namespace {

// Simulates the wireless module as one mutex-guarded State. The public setters script it, Query
// and Set answer OID requests from it, and the getters report what was asked. A production test
// exchange takes two steps: Set with kPctiRequest has Serve prepare an answer, and Query with
// kPctiAnswer collects it once. Apart from the device power request, both entries need the module
// powered and the adapter bound. Reset restores the starting values.
constexpr LONG kSuccess = 0x00000000L;
constexpr LONG kFailure = LONG(0xC0000001L);
constexpr LONG kNotSupported = LONG(0xC00000BBL);
constexpr LONG kNotReady = LONG(0xC0010011L);
constexpr LONG kInvalidLength = LONG(0xC0010014L);
constexpr LONG kInvalidData = LONG(0xC0010015L);
constexpr LONG kBufferTooShort = LONG(0xC0010016L);

constexpr NDIS_OID kLoadPcti = 0xFF010220u, kLoadDriver = 0xFF010221u, kPctiRequest = 0xFF010222u,
                   kPctiAnswer = 0xFF010223u, kAdvancedReport = 0xFF010230u;
constexpr uint32_t kAnswerHead = 13;  // the module's bytes before the status

struct State {
    std::mutex mu;
    std::vector<Station> stations;
    // Replaces only the count at the head of the list; the stations that follow stay the same.
    std::optional<uint32_t> listCount;
    // When set, this is the whole list answer, and stations and listCount are not consulted.
    std::optional<std::vector<uint8_t>> rawList;
    std::optional<Station> association;
    uint32_t scans = 0, listQueries = 0, reportQueries = 0;
    std::array<uint32_t, 64> report{};
    std::optional<uint32_t> reportLength;
    Firmware firmware = Firmware::Driver;
    std::map<Firmware, uint32_t> loads;
    RecordWindow<PctiRequest, 1024> requests;
    // Scripted answers, oldest first. One is used up each time an answer is collected, not when
    // the request is made.
    std::deque<Answer> answers;
    std::vector<uint8_t> pendingAnswer;  // status and payload of the last request
    // Set by a request; cleared by collecting the answer or by loading firmware.
    bool answerReady = false;
    std::array<uint16_t, 6> versions{0x0201, 0x0312, 0x0104, 0x0001, 0x0001, 0x0001};
    std::array<uint8_t, 6> mac{0x00, 0x0B, 0x6C, 0x21, 0x43, 0x65};
    std::vector<uint8_t> customer, manufacturer;
    // Sizes the section directory claims; when empty it gives the real sizes.
    std::optional<std::pair<uint16_t, uint16_t>> directory;
    // Failures left for each OID. UINT32_MAX never runs down.
    std::map<NDIS_OID, uint32_t> failing;
    RecordWindow<PowerCall, 1024> powerCalls;
    uint32_t refusePower = 0;  // power requests still to refuse
    // Gates Query and Set. It is separate from devicePower, which is only recorded and reported.
    bool powered = false;
    int devicePower = 1;  // NdisDeviceStateD0
};

State& S() {
    static State* s = new State;  // reached from driver threads at exit
    return *s;
}

// Low byte first: 0x12345678 is stored as 78 56 34 12. The vector must already reach at + 4 bytes,
// as nothing is grown here.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Under the lock: one failure of `oid` used up when armed.
bool Failing(State& s, NDIS_OID oid) {
    auto it = s.failing.find(oid);
    // An entry that has counted down to zero stays in the map and means the same as no entry.
    if (it == s.failing.end() || it->second == 0) return false;
    if (it->second != UINT32_MAX) it->second--;
    return true;
}

LONG Give(const std::vector<uint8_t>& bytes, void* buffer, ULONG length, ULONG* written, ULONG* needed) {
    *needed = ULONG(bytes.size());
    // The needed size is set before this check, so a caller with a short buffer learns what to
    // bring. Nothing is copied in part.
    if (length < bytes.size()) return kBufferTooShort;
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    *written = ULONG(bytes.size());
    return kSuccess;
}

std::vector<uint8_t> ListBytes(State& s) {
    if (s.rawList) return *s.rawList;
    std::vector<uint8_t> list(4, 0);
    // The count can disagree with the items on purpose: two stations with listCount 5 give a head
    // saying 5 and two items.
    Put32(list, 0, s.listCount.value_or(uint32_t(s.stations.size())));
    for (const Station& station : s.stations) {
        const auto item = BssidItem(station);
        list.insert(list.end(), item.begin(), item.end());
    }
    return list;
}

// The answer to one PCTI request: status and payload (the status may be scripted).
std::vector<uint8_t> Serve(State& s, uint8_t code, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out;
    out.reserve(64);  // GCC 12 at -O2 misreads a one-byte vector grown by insert
    // The status byte comes first and starts as success; error cases return a fresh one-byte
    // vector instead.
    out.push_back(0);
    auto add16 = [&](uint16_t v) {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    };
    switch (code) {
        case 32:
            // Six words of two bytes after the status make 13 bytes.
            for (uint16_t w : s.versions) add16(w);
            break;
        case 13:
            out.insert(out.end(), s.mac.begin(), s.mac.end());
            break;
        case 10: {
            // Three bytes are required, though only the first two, the section number, are read.
            // Bytes 00 40 select section 0x4000.
            if (payload.size() < 3) return {3};
            const uint16_t section = uint16_t(payload[0] | payload[1] << 8);
            out.insert(out.end(), {0, 0, 0});  // the read's own head
            if (section == 0x4000) {
                // The directory does not use the three-byte head added above. Cutting back to the
                // status and adding one zero and two 16-bit sizes gives six bytes.
                out.resize(1);
                out.push_back(0);
                add16(s.directory ? s.directory->first : uint16_t(s.customer.size()));
                add16(s.directory ? s.directory->second : uint16_t(s.manufacturer.size()));
            } else if (section == 0x4001) {
                out.insert(out.end(), s.customer.begin(), s.customer.end());
            } else if (section == 0x4002) {
                out.insert(out.end(), s.manufacturer.begin(), s.manufacturer.end());
            } else {
                return {3};
            }
            break;
        }
        case 11: {
            if (payload.size() < 4) return {4};
            const uint32_t word = Get32(payload.data());
            // The low half of the word must be 1 and the high half is the data size: 0x00040001
            // announces four bytes, so the payload needs at least eight.
            const size_t size = word >> 16;
            if ((word & 0xFFFF) != 1 || payload.size() - 4 < size) return {3};
            std::vector<uint8_t> section(payload.begin() + 4, payload.begin() + 4 + long(size));
            // The scripted answer is only looked at here, because Query removes it when the answer
            // is collected. That keeps the stored section in line with the status the host will
            // see.
            if (!s.answers.empty() && s.answers.front().status != 0) break;  // a refused write changes nothing
            s.customer = section;
            break;
        }
        case 1:
        // These codes are accepted without effect and answered with the success status alone.
        case 3:
        case 18:
            break;
        default:
            return {2};
    }
    return out;
}

}  // namespace

std::vector<uint8_t> DefaultRates() { return {0x82, 0x84, 0x8B, 0x96}; }

std::vector<uint8_t> BssidItem(const Station& station) {
    // Starting from zeros leaves the fields not written below at zero. The vector keeps kItemBytes
    // bytes even when itemLength makes the length field say otherwise.
    std::vector<uint8_t> item(kItemBytes, 0);
    Put32(item, 0, station.itemLength.value_or(kItemBytes));
    std::memcpy(item.data() + 4, station.mac.data(), 6);
    // The name field holds 32 bytes, from 16 to 47, so a 40-byte name is cut to 32. ssidLength can
    // still state another length without changing the bytes stored.
    const size_t ssid = std::min<size_t>(station.ssid.size(), 32);
    Put32(item, 12, station.ssidLength.value_or(uint32_t(ssid)));
    std::memcpy(item.data() + 16, station.ssid.data(), ssid);
    Put32(item, 48, station.privacy);
    // The signed strength is kept as two's complement: -60 becomes 0xFFFFFFC4.
    Put32(item, 52, uint32_t(station.rssi));
    Put32(item, 56, station.networkType);
    Put32(item, 60, 32);  // the configuration's length
    Put32(item, 64, 100);  // beacon period
    Put32(item, 72, station.frequencyKhz);
    Put32(item, 92, station.infrastructure);
    // Sixteen rates fill bytes 96 to 111; more would run into the length field at 112.
    for (size_t i = 0; i < station.rates.size() && i < 16; i++) item[96 + i] = station.rates[i];
    Put32(item, 112, kItemBytes - 116);  // the fixed elements' length
    return item;
}

namespace internal {

LONG Query(NDIS_OID oid, void* buffer, ULONG length, ULONG* written, ULONG* needed) {
    *written = 0;
    *needed = 0;
    // Asked before the lock is taken, so the model does not call into NDIS while holding its own
    // mutex.
    const bool bound = ndis::IsBound(kAdapter);
    State& s = S();
    std::lock_guard lock(s.mu);
    // Checked ahead of Failing, so a request turned away here does not use up an armed failure.
    if (!s.powered || !bound) return kNotReady;
    if (Failing(s, oid)) return kFailure;
    switch (oid) {
        case OID_802_11_BSSID_LIST:
            // Counted before the answer is copied, so a try with a short buffer and its repeat
            // count as two.
            s.listQueries++;
            return Give(ListBytes(s), buffer, length, written, needed);
        case OID_802_11_BSSID:
            if (!s.association) return kNotReady;
            return Give(std::vector<uint8_t>(s.association->mac.begin(), s.association->mac.end()), buffer, length,
                          written, needed);
        case OID_802_11_SSID: {
            if (!s.association) return kNotReady;
            const auto item = BssidItem(*s.association);
            // Bytes 12 to 47 of the item are the name's length and its 32-byte field, 36 bytes in
            // all, so the ssidLength override shows here too.
            return Give(std::vector<uint8_t>(item.begin() + 12, item.begin() + 48), buffer, length, written, needed);
        }
        case kAdvancedReport: {
            s.reportQueries++;
            std::vector<uint8_t> report(256, 0);
            for (size_t i = 0; i < 64; i++) Put32(report, 4 * i, s.report[i]);
            // The 64 counters fill 256 bytes. A shorter length cuts the report and a longer one
            // pads it with zeros.
            report.resize(s.reportLength.value_or(256), 0);
            return Give(report, buffer, length, written, needed);
        }
        case kPctiAnswer: {
            if (s.firmware != Firmware::Pcti || !s.answerReady) return kNotReady;
            // Cleared before the copy, so the answer is used up even if the buffer proves too
            // short; the host must then send the request again.
            s.answerReady = false;
            wlan::Answer shape;
            if (!s.answers.empty()) {
                shape = s.answers.front();
                s.answers.pop_front();
            }
            std::vector<uint8_t> data(kAnswerHead, 0);
            // The status lands at offset 13. A MAC address answer, for example, is 13 + 1 + 6 = 20
            // bytes.
            data.insert(data.end(), s.pendingAnswer.begin(), s.pendingAnswer.end());
            // A scripted error replaces status and payload alike, leaving 14 bytes.
            if (shape.status != 0) data.resize(kAnswerHead + 1), data[kAnswerHead] = shape.status;
            // This length covers the whole answer, head included, and 0xEE fills what lies beyond
            // the real data.
            if (shape.length) data.resize(*shape.length, 0xEE);
            // The claim is added after the copy, so the reported count can exceed the bytes
            // written. Readers must limit it to their buffer, as UioIoControl does.
            const LONG status = Give(data, buffer, length, written, needed);
            *written += shape.claim;
            return status;
        }
        default:
            return kNotSupported;
    }
}

LONG Set(NDIS_OID oid, const void* buffer, ULONG length, ULONG* read, ULONG* needed) {
    *read = 0;
    *needed = 0;
    const bool bound = ndis::IsBound(kAdapter);
    State& s = S();
    std::lock_guard lock(s.mu);
    if (oid == OID_PNP_SET_POWER) {
        // NDIS's own request: it reaches the adapter whether powered or not.
        if (length < 4) return kInvalidLength;
        s.devicePower = int(Get32(static_cast<const uint8_t*>(buffer)));
        *read = 4;
        return kSuccess;
    }
    if (!s.powered || !bound) return kNotReady;
    if (Failing(s, oid)) return kFailure;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    switch (oid) {
        case OID_802_11_BSSID_LIST_SCAN:
            // A scan is only counted; the station list changes through the setters alone.
            s.scans++;
            return kSuccess;
        case kLoadPcti:
        case kLoadDriver:
            s.firmware = oid == kLoadPcti ? Firmware::Pcti : Firmware::Driver;
            s.loads[s.firmware]++;
            // An answer prepared under the earlier firmware cannot be collected after a load, even
            // when the same firmware is loaded again.
            s.answerReady = false;
            return kSuccess;
        case kPctiRequest: {
            if (s.firmware != Firmware::Pcti) return kNotSupported;
            // length, code, 0xFF, payload: the length counts code, 0xFF and payload.
            if (length < 6) return kInvalidLength;
            const uint32_t declared = Get32(bytes);
            // The order matters: length is already at least 6 and declared at least 2 when they
            // are subtracted, so neither wraps. Code 32 without payload is 02 00 00 00 20 FF, with
            // declared 2. Extra bytes after the declared ones are ignored.
            if (bytes[5] != 0xFF || declared < 2 || declared - 2 > length - 6) return kInvalidData;
            PctiRequest request{declared, bytes[4], std::vector<uint8_t>(bytes + 6, bytes + 6 + (declared - 2))};
            // Recorded before it is served, so requests answered with an error status appear in
            // the record too.
            s.requests.push_back(request);
            // A new request overwrites an answer that was not collected.
            s.pendingAnswer = Serve(s, request.code, request.payload);
            s.answerReady = true;
            *read = 4 + declared;
            return kSuccess;
        }
        default:
            return kNotSupported;
    }
}

bool RecordPower(PowerCall call) {
    std::lock_guard lock(S().mu);
    State& s = S();
    // Decided before the call is stored, so refused calls are recorded with their outcome. A
    // refusal count of UINT32_MAX never runs down.
    call.refused = s.refusePower != 0;
    if (call.refused && s.refusePower != UINT32_MAX) s.refusePower--;
    s.powerCalls.push_back(call);
    // State 4 turns the module off and any other value turns it on.
    if (!call.refused) s.powered = call.state != 4;
    return !call.refused;
}

void SetDevicePowerState(int state) {
    std::lock_guard lock(S().mu);
    S().devicePower = state;
}

}  // namespace internal

namespace {

template <typename F>
auto With(F f) {
    std::lock_guard lock(S().mu);
    // The result is returned by value, so getters hand out copies made under the lock. The mutex
    // is not recursive: f must not call With or another function that locks the state.
    return f(S());
}

}  // namespace

void SetStations(const std::vector<Station>& stations) {
    // The trailing 0 makes the lambda return an int; returning the assignment itself would copy
    // the whole list once more.
    With([&](State& s) { return s.stations = stations, 0; });
}
void SetListCount(std::optional<uint32_t> count) {
    With([&](State& s) { return s.listCount = count, 0; });
}
void SetRawList(std::optional<std::vector<uint8_t>> bytes) {
    With([&](State& s) { return s.rawList = std::move(bytes), 0; });
}
void SetAssociation(std::optional<Station> station) {
    With([&](State& s) { return s.association = std::move(station), 0; });
}
uint32_t Scans() {
    return With([](State& s) { return s.scans; });
}
uint32_t ListQueries() {
    return With([](State& s) { return s.listQueries; });
}
void SetReport(const std::array<uint32_t, 64>& counters) {
    With([&](State& s) { return s.report = counters, 0; });
}
void SetReportLength(std::optional<uint32_t> bytes) {
    With([&](State& s) { return s.reportLength = bytes, 0; });
}
uint32_t ReportQueries() {
    return With([](State& s) { return s.reportQueries; });
}
Firmware Running() {
    return With([](State& s) { return s.firmware; });
}
uint32_t FirmwareLoads(Firmware firmware) {
    // Asking about firmware never loaded adds an entry of zero, which is the right count.
    return With([&](State& s) { return s.loads[firmware]; });
}
std::vector<PctiRequest> PctiRequests() {
    return With([](State& s) { return std::vector<PctiRequest>(s.requests); });
}
void ScriptAnswers(const std::vector<Answer>& answers) {
    // Replaces the queue rather than adding to it, so answers not yet used are dropped.
    With([&](State& s) { return s.answers.assign(answers.begin(), answers.end()), 0; });
}
void SetVersions(const std::array<uint16_t, 6>& words) {
    With([&](State& s) { return s.versions = words, 0; });
}
void SetMacAddress(const std::array<uint8_t, 6>& mac) {
    With([&](State& s) { return s.mac = mac, 0; });
}
void SetEeprom(const std::vector<uint8_t>& customer, const std::vector<uint8_t>& manufacturer) {
    With([&](State& s) {
        s.customer = customer;
        s.manufacturer = manufacturer;
        return 0;
    });
}
void SetDirectorySizes(std::optional<std::pair<uint16_t, uint16_t>> sizes) {
    With([&](State& s) { return s.directory = sizes, 0; });
}
std::vector<uint8_t> CustomerSection() {
    return With([](State& s) { return s.customer; });
}
void FailOid(NDIS_OID oid, uint32_t times) {
    // Sets the count anew: 2 fails the next two requests that reach the check, and 0 disarms it.
    // OID_PNP_SET_POWER is handled in Set before that check and cannot be failed this way.
    With([&](State& s) { return s.failing[oid] = times, 0; });
}
void RefusePowerRequests(uint32_t times) {
    With([&](State& s) { return s.refusePower = times, 0; });
}
std::vector<PowerCall> PowerCalls() {
    return With([](State& s) { return std::vector<PowerCall>(s.powerCalls); });
}
bool Powered() {
    return With([](State& s) { return s.powered; });
}
bool Bound() { return ndis::IsBound(kAdapter); }
int DevicePower() {
    return With([](State& s) { return s.devicePower; });
}
void PowerOnAndBind() {
    // Power comes first, since Query and Set refuse requests without it, and the lock is released
    // before Bind so that requests arriving during binding can take it. No power call is recorded.
    With([](State& s) { return s.powered = true, 0; });
    ndis::Bind(kAdapter, true);
}

void Reset() {
    // Drops the handles without deactivating them, so the device manager must have been reset
    // before this.
    internal::ForgetDevices();
    internal::ForgetAdapter();
    With([](State& s) {
        s.stations.clear();
        s.listCount.reset();
        s.rawList.reset();
        s.association.reset();
        s.scans = s.listQueries = s.reportQueries = 0;
        s.report = {};
        s.reportLength.reset();
        s.firmware = Firmware::Driver;
        s.loads.clear();
        s.requests.clear();
        s.answers.clear();
        s.pendingAnswer.clear();
        s.answerReady = false;
        // These values, like the MAC address and power defaults below, repeat the initializers in
        // State and must be changed together with them.
        s.versions = {0x0201, 0x0312, 0x0104, 0x0001, 0x0001, 0x0001};
        s.mac = {0x00, 0x0B, 0x6C, 0x21, 0x43, 0x65};
        s.customer.clear();
        s.manufacturer.clear();
        s.directory.reset();
        s.failing.clear();
        s.powerCalls.clear();
        s.refusePower = 0;
        s.powered = false;
        s.devicePower = 1;
        return 0;
    });
}

}  // namespace platform::wlan

// The Status page: the stations of the module's BSSID list in a tree, one
// branch each, merged every 2 s, and the selected station's details.
#include <cstring>

#include "pages.h"
#include "zwlan.h"

namespace {

// Keeps a tree of WLAN stations in step with the module's BSSID list and shows the selected one in
// detail. Opening the page and each timer tick lead to Refresh, which fetches the list, then the
// current association, and merges each item into stations_ through UpdateStation or AddStation.
// Entries are not removed while the page runs, so an index stays valid as the tree items' data and
// as selected_. Selecting any line of a branch comes back as a notification, through OnSelection
// to ShowDetails.
constexpr DWORD kListBytes = 2048;
constexpr DWORD kItemBytes = sizeof(StationEntry::item);
constexpr DWORD kSsidMost = 32;
constexpr DWORD kAssociationBytes = 200;
constexpr UINT kPollMs = 2000;

// Fields of an NDIS 802.11 BSSID item, by byte offset.
constexpr size_t kLength = 0, kMac = 4, kSsidLength = 12, kSsid = 16, kPrivacy = 48, kRssi = 52, kNetworkType = 56,
                 kFrequency = 72, kInfrastructure = 92, kRates = 96, kRateBytes = 16;

// These values index both a station's `lines` and the order in which its lines are inserted, so
// reordering them reorders the tree.
enum Line { kMacLine, kPrivacyLine, kRssiLine, kRadioLine, kModeLine, kRatesLine, kChannelLine, kFrequencyLine };
constexpr int kLines = 8;

// Frequencies in kHz, indexed by channel number. Slot 0 is a filler, which lets ChannelOf return 0
// for an unknown frequency. Channel 14 breaks the 5 MHz spacing, so a table is used instead of
// arithmetic.
const DWORD kChannels[15] = {0,       2412000, 2417000, 2422000, 2427000, 2432000, 2437000, 2442000,
                             2447000, 2452000, 2457000, 2462000, 2467000, 2472000, 2484000};

int ChannelOf(DWORD frequency) {
    for (int channel = 1; channel < 15; channel++)
        if (kChannels[channel] == frequency) return channel;
    return 0;
}

const char* RadioText(DWORD type) {
    switch (type) {
        case 0: return "Frequency Hopping Spread Spectrum Radio";
        case 1: return "Direct Sequence Spread Spectrum Radio";
        case 2: return "5GHz OFDM radio (802.11a)";
        case 3: return "2.4GHz OFDM radio (802.11b/g)";
        default: return "Unknown Radio configuration";
    }
}

DWORD SsidLength(const BYTE* item) {
    const DWORD length = GetU32(item + kSsidLength);
    // The SSID field holds 32 bytes, with the privacy field right behind it at offset 48; a larger
    // reported length must not carry reads into that.
    return length > kSsidMost ? kSsidMost : length;
}

// The SSID by its length: its bytes as code page 1252 characters.
void SsidText(const BYTE* item, WCHAR* out, size_t max) {
    const DWORD length = SsidLength(item);
    size_t n = 0;
    for (; n < length && n + 1 < max; n++) out[n] = WCHAR(item[kSsid + n]);
    out[n] = 0;
}

// Writes the optional `before` text, then the formatted address, cutting at `max` and always
// ending with a zero.
void MacText(const char* format, const BYTE* mac, WCHAR* out, size_t max, const WCHAR* before = nullptr) {
    char text[64];
    snprintf(text, sizeof text, format, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    size_t n = 0;
    for (; before != nullptr && before[n] != 0 && n + 1 < max; n++) out[n] = before[n];
    for (size_t i = 0; text[i] != 0 && n + 1 < max; i++) out[n++] = WCHAR(static_cast<unsigned char>(text[i]));
    out[n] = 0;
}

void LineText(int line, const BYTE* item, WCHAR* out, size_t max) {
    const DWORD frequency = GetU32(item + kFrequency);
    switch (line) {
        case kMacLine:
            MacText("MAC: [%02x:%02x:%02x:%02x:%02x:%02x]", item + kMac, out, max);
            break;
        case kPrivacyLine:
            FormatText(out, max, "%s", GetU32(item + kPrivacy) != 0 ? "Encryption on" : "Encryption off");
            break;
        case kRssiLine:
            // The stored 32 bits are a signed number: 0xFFFFFFC4 shows as -60 dBm.
            FormatText(out, max, "RSSI:  %d dBm", int(LONG(GetU32(item + kRssi))));
            break;
        case kRadioLine:
            FormatText(out, max, "%s", RadioText(GetU32(item + kNetworkType)));
            break;
        case kModeLine:
            FormatText(out, max, "%s", GetU32(item + kInfrastructure) != 0 ? "Infrastructure Mode" : "AdHoc Mode");
            break;
        case kRatesLine: {
            // Rates in 0.5 Mbps: 5.5 shows as such.
            char text[160] = "Supported Rates (MBps): ";
            bool first = true;
            for (size_t i = 0; i < kRateBytes; i++) {
                // The top bit is a flag, not part of the rate: 0x8B leaves 11, shown as 5.5, and
                // 0x96 leaves 22, shown as 11. Zero entries are unused slots.
                const int rate = item[kRates + i] & 0x7F;
                if (rate == 0) continue;
                // Each rate is appended at the current end. Sixteen entries of at most six
                // characters after the 24-character heading stay within the 160.
                const size_t at = strlen(text);
                if (rate % 2 == 0)
                    snprintf(text + at, sizeof text - at, first ? "%d" : ", %d", rate / 2);
                else
                    snprintf(text + at, sizeof text - at, first ? "%d.5" : ", %d.5", rate / 2);
                first = false;
            }
            FormatText(out, max, "%s", text);
            break;
        }
        case kChannelLine:
            if (ChannelOf(frequency) != 0)
                FormatText(out, max, "Channel: %d", ChannelOf(frequency));
            else
                FormatText(out, max, "Channel: unknown");
            break;
        default:
            FormatText(out, max, "Frequency: %u kHz", unsigned(frequency));
            break;
    }
}

// Compares only the bytes a line is built from, so unchanged lines need not be redrawn. Channel
// and frequency lines share the default case, as both come from the frequency.
bool LineChanged(int line, const BYTE* before, const BYTE* after) {
    auto differs = [&](size_t offset, size_t size) { return std::memcmp(before + offset, after + offset, size) != 0; };
    switch (line) {
        case kMacLine: return differs(kMac, 6);
        case kPrivacyLine: return differs(kPrivacy, 4);
        case kRssiLine: return differs(kRssi, 4);
        case kRadioLine: return differs(kNetworkType, 4);
        case kModeLine: return differs(kInfrastructure, 4);
        case kRatesLine: return differs(kRates, kRateBytes);
        default: return differs(kFrequency, 4);
    }
}

bool SameSsid(const BYTE* a, const BYTE* b) {
    return SsidLength(a) == SsidLength(b) && std::memcmp(a + kSsid, b + kSsid, SsidLength(a)) == 0;
}

}  // namespace

cStatusPage::cStatusPage() {
    // The buffer lives as long as the page object. If the allocation fails, QueryList sees the
    // null pointer and returns false.
    list_ = static_cast<BYTE*>(LocalAlloc(LPTR, kListBytes));
    std::memset(stations_, 0, sizeof stations_);
}

cStatusPage::~cStatusPage() {
    if (list_ != nullptr) LocalFree(list_);
}

bool cStatusPage::QueryList(DWORD* listBytes) {
    *listBytes = 0;
    if (!WlanPowered()) {
        Message(page_, "Power on BGW211!", "ERROR");
        return false;
    }
    if (!WlanHandleValid() || list_ == nullptr) return false;
    DWORD returned = 0;
    if (!QueryOid(OID_802_11_BSSID_LIST, list_, kListBytes, &returned)) {
        // Clearing the flag before the box opens matters: the box dispatches timer messages, and
        // WM_TIMER skips Refresh while power is off. Otherwise another failing query and box could
        // follow on each tick.
        g_wlan->powered = FALSE;
        Message(page_, "Failed to receive BSSID-List! BGW211 enabled?", "ERROR");
        return false;
    }
    const DWORD bytes = returned > NDISUIO_OID_HEAD ? returned - DWORD(NDISUIO_OID_HEAD) : 0;
    // Drops the request head so that the list starts at offset 0. The ranges overlap, hence
    // memmove; the freed tail is zeroed next.
    std::memmove(list_, list_ + NDISUIO_OID_HEAD, kListBytes - NDISUIO_OID_HEAD);
    std::memset(list_ + kListBytes - NDISUIO_OID_HEAD, 0, NDISUIO_OID_HEAD);
    *listBytes = bytes;
    return true;
}

void cStatusPage::QueryAssociation() {
    // Stays false on every early return, so a half-finished query cannot mark a station as joined.
    // An empty SSID also counts as not associated.
    associated_ = false;
    BYTE buffer[kAssociationBytes];
    DWORD returned = 0;
    if (!QueryOid(OID_802_11_BSSID, buffer, sizeof buffer, &returned) || returned < NDISUIO_OID_HEAD + 6) return;
    std::memcpy(bssid_, buffer + NDISUIO_OID_HEAD, 6);
    if (!QueryOid(OID_802_11_SSID, buffer, sizeof buffer, &returned) || returned < NDISUIO_OID_HEAD + 4) return;
    const BYTE* ssid = buffer + NDISUIO_OID_HEAD;
    DWORD length = GetU32(ssid);
    if (length > kSsidMost) length = kSsidMost;
    // The reported SSID must have arrived in full, or bytes beyond the answer would be taken as
    // part of the name.
    if (returned < NDISUIO_OID_HEAD + 4 + length) return;
    std::memset(ssid_, 0, sizeof ssid_);
    PutU32(ssid_, length);
    std::memcpy(ssid_ + 4, ssid + 4, length);
    associated_ = length != 0;
}

bool cStatusPage::Associated(const BYTE* item) const {
    if (!associated_ || std::memcmp(item + kMac, bssid_, 6) != 0) return false;
    const DWORD length = GetU32(ssid_);
    // The address alone is not enough; the SSID must match in length and bytes too.
    return SsidLength(item) == length && std::memcmp(item + kSsid, ssid_ + 4, length) == 0;
}

// A station is identified by SSID and MAC address together, so the same address under another name
// becomes a new entry.
int cStatusPage::Find(const BYTE* item) const {
    for (int i = 0; i < count_; i++)
        if (SameSsid(stations_[i].item, item) && std::memcmp(stations_[i].item + kMac, item + kMac, 6) == 0) return i;
    return -1;
}

void cStatusPage::ShowDetails(int index, bool withName) {
    const BYTE* item = stations_[index].item;
    WCHAR text[96];
    if (withName) {
        // Room for 32 characters, the added space and the terminator.
        WCHAR ssid[kSsidMost + 2];
        SsidText(item, ssid, kSsidMost + 2);
        wcscat(ssid, u" ");
        MacText("[%02x:%02x:%02x:%02x:%02x:%02x]", item + kMac, text, 96, ssid);
        SetDlgItemTextW(page_, IDC_STATUS_STATION, text);
    }
    const DWORD frequency = GetU32(item + kFrequency);
    if (ChannelOf(frequency) != 0)
        FormatText(text, 96, "Channel %d: %u kHz", ChannelOf(frequency), unsigned(frequency));
    else
        FormatText(text, 96, "Channel unknown: %u kHz", unsigned(frequency));
    SetDlgItemTextW(page_, IDC_STATUS_CHANNEL, text);
    const int rssi = int(LONG(GetU32(item + kRssi)));
    // The position is negative; it works because WM_INITDIALOG sets a signed range of -200 to -10.
    SendDlgItemMessageW(page_, IDC_STATUS_RSSI_BAR, PBM_SETPOS, WPARAM(rssi), 0);
    FormatText(text, 96, "%d dBm", rssi);
    SetDlgItemTextW(page_, IDC_STATUS_RSSI, text);
}

namespace {

void SetHead(HWND tree, HTREEITEM head, const BYTE* item, bool associated) {
    // 32 SSID characters, the 13 of " (associated)" and the terminator make 46, within the 48
    // here.
    WCHAR text[kSsidMost + 16];
    SsidText(item, text, kSsidMost + 1);
    if (associated) wcscat(text, u" (associated)");
    TVITEMW set{};
    set.mask = TVIF_HANDLE | TVIF_TEXT | TVIF_STATE;
    set.hItem = head;
    set.pszText = text;
    set.state = associated ? TVIS_BOLD : 0;
    // The mask always names the bold bit, so a station that is no longer associated loses its bold
    // face.
    set.stateMask = TVIS_BOLD;
    TreeView_SetItem(tree, &set);
}

}  // namespace

void cStatusPage::AddStation(const BYTE* item) {
    HWND tree = GetDlgItem(page_, IDC_STATUS_TREE);
    // Refresh checks for a free slot before calling. The entry is counted and filled before the
    // tree selection below, since that reaches OnSelection, which tests count_ and reads the item.
    const int index = count_++;
    StationEntry& s = stations_[index];
    std::memcpy(s.item, item, kItemBytes);
    s.seen = true;
    const bool associated = Associated(item);
    // Counted from 1, so a tree item's data of 0 means no station. The head and its lines carry
    // the same value, so selecting any of them selects the station.
    const LPARAM data = index + 1;
    s.head = InsertTreeItem(tree, TVI_ROOT, u"", 0, data);
    SetHead(tree, s.head, item, associated);
    // The joined station is selected by itself only while nothing has been chosen, so it does not
    // override the user.
    if (associated && selected_ < 0) TreeView_SelectItem(tree, s.head);
    WCHAR text[160];
    for (int line = 0; line < kLines; line++) {
        LineText(line, item, text, 160);
        s.lines[line] = InsertTreeItem(tree, s.head, text, 0, data);
    }
}

void cStatusPage::UpdateStation(int index, const BYTE* item) {
    HWND tree = GetDlgItem(page_, IDC_STATUS_TREE);
    StationEntry& s = stations_[index];
    s.seen = true;
    const bool associated = Associated(item);
    bool changed[kLines];
    // The comparison has to come before the copy, which overwrites the old values.
    for (int line = 0; line < kLines; line++) changed[line] = LineChanged(line, s.item, item);
    std::memcpy(s.item, item, kItemBytes);
    SetHead(tree, s.head, item, associated);
    if (associated && selected_ < 0) TreeView_SelectItem(tree, s.head);
    WCHAR text[160];
    // Starts after the MAC line, which cannot change: Find matched this entry by its address.
    for (int line = 1; line < kLines; line++) {
        if (!changed[line]) continue;
        LineText(line, item, text, 160);
        SetTreeText(tree, s.lines[line], text);
    }
    // The name is left out, as it is part of what Find matched; only channel and signal can
    // differ.
    if (index == selected_) ShowDetails(index, false);
}

void cStatusPage::Refresh() {
    OutputDebugStringW(u"Get BSSIDLIST\r\n");
    DWORD bytes = 0;
    if (!QueryList(&bytes)) return;
    // Marks are cleared only once a list has arrived, so a failed query does not turn known
    // stations into missing ones.
    for (int i = 0; i < count_; i++) stations_[i].seen = false;
    // Must run before the walk, because AddStation and UpdateStation ask Associated about each
    // item.
    QueryAssociation();
    // The walk stays inside the bytes returned: a count beyond the items, or
    // an item shorter than a station's record or past the end, stops it.
    const DWORD items = bytes >= 4 ? GetU32(list_) : 0;
    // Items follow the 4-byte count. Two 120-byte items in 244 bytes are read at 4 and 124; the
    // offset is then 244 and nothing is left for a third.
    DWORD offset = 4;
    for (DWORD i = 0; i < items; i++) {
        if (bytes < offset || bytes - offset < 4) break;
        const DWORD length = GetU32(list_ + offset + kLength);
        // The minimum length also keeps the walk moving, since an item of length 0 would be read
        // again and again.
        if (length < kItemBytes || length > bytes - offset) break;
        const BYTE* item = list_ + offset;
        offset += length;
        const int known = Find(item);
        if (known >= 0) {
            UpdateStation(known, item);
        } else {
            if (count_ == kMostStations) break;
            AddStation(item);
        }
    }
    HWND tree = GetDlgItem(page_, IDC_STATUS_TREE);
    for (int i = 0; i < count_; i++) {
        StationEntry& s = stations_[i];
        if (s.seen) continue;
        SetTreeText(tree, s.lines[kRssiLine], u"RSSI: device out of range.");
        // Besides matching the bar's low end, this makes the stored value differ from a normal
        // reading, so when the station returns, LineChanged reports the line and the out-of-range
        // text is replaced.
        PutU32(s.item + kRssi, DWORD(-200));
        if (i == selected_) {
            SetDlgItemTextW(page_, IDC_STATUS_RSSI, u" ");
            SendDlgItemMessageW(page_, IDC_STATUS_RSSI_BAR, PBM_SETPOS, WPARAM(-200), 0);
        }
    }
}

void cStatusPage::OnSelection(const NMTREEVIEWW* notice) {
    // Undoes the offset of 1 from AddStation: data 0 becomes -1 and is ignored, as is the station
    // already shown.
    const LPARAM station = notice->itemNew.lParam - 1;
    if (station < 0 || station >= count_ || station == selected_) return;
    selected_ = int(station);
    ShowDetails(selected_, true);
}

INT_PTR cStatusPage::OnMessage(HWND page, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            page_ = page;
            SendDlgItemMessageW(page, IDC_STATUS_RSSI_BAR, PBM_SETRANGE32, WPARAM(-200), -10);
            SendDlgItemMessageW(page, IDC_STATUS_RSSI_BAR, PBM_SETPOS, WPARAM(-200), 0);
            // Without a usable handle no timer is started, so the list stays empty for as long as
            // this page is open.
            if (WlanHandleValid()) {
                Refresh();
                SetTimer(page, ZWLAN_STATUS_TIMER, kPollMs, nullptr);
            }
            return TRUE;
        case WM_DESTROY:
            KillTimer(page, ZWLAN_STATUS_TIMER);
            page_ = nullptr;
            return TRUE;
        case WM_TIMER:
            if (wParam != ZWLAN_STATUS_TIMER) return FALSE;
            if (!WlanHandleValid()) {
                KillTimer(page, ZWLAN_STATUS_TIMER);
            } else if (WlanPowered()) {
                Refresh();
                // Requested after the list is read, so what this scan finds can show at a later
                // tick.
                SetOid(OID_802_11_BSSID_LIST_SCAN, nullptr, 0);
            }
            return TRUE;
        case WM_NOTIFY: {
            const auto* header = reinterpret_cast<const NMHDR*>(lParam);
            if (header != nullptr && header->idFrom == IDC_STATUS_TREE && header->code == TVN_SELCHANGEDW)
                OnSelection(reinterpret_cast<const NMTREEVIEWW*>(lParam));
            return FALSE;
        }
        default:
            return FALSE;
    }
}

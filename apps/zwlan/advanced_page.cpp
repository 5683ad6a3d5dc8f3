// The Advanced page: the module's power switch and its advanced report of
// 64 counters, polled every 2 s.
#include <pwrmgr.h>

#include <climits>
#include <cstring>

#include "pages.h"
#include "zwlan.h"

namespace {

// Switches the WLAN adapter on and off and shows its report as two level bars, a tree of counters
// and a custom bar for the selected counter. Start sets up the bars and the timer, WM_TIMER runs
// Tick, and Tick hands the selected tree item to UpdateCustomBar. The first good report builds the
// tree, and later ones rewrite it in the same order. Each item keeps its last value in lParam,
// from which delta mode takes the difference. SetWlanPower records its outcome in g_wlan.
constexpr NDIS_OID kAdvancedReport = 0xFF010230u;
constexpr DWORD kNpwSetPower = 0x00120800u;
constexpr int kCounters = 64;
constexpr DWORD kReportBytes = kCounters * 4;
constexpr UINT kPollMs = 2000;

// The index is the counter's place in the report, so entries must not be reordered to change the
// tree; CounterAt does that.
const char* const kNames[kCounters] = {
    "RSSI", "Rate", "Noise", "TKIP Remote MIC Fail", "TKIP ICV Error", "TKIP Counter Measure", "TKIP Replays",
    "CCMP Format Error", "CCMP Replays", "CCMP Decrypt Error", "RX Data Rate", "WEP Undecryptable", "WEP ICV Error",
    "Decrypt Success", "Decrypt Fail", "Fcs-Error", "Failed", "Retry", "Multiple Retry", "Frame Duplicate",
    "RTS Success", "RTS Fail", "ACK Fail", "TX Fragment", "Multicast TX Frames", "RX Fragment",
    "Multicast RX Frames", "TX Frames", "Directed RX Bytes", "Directed TX Bytes", "Multicast RX Bytes",
    "Multicast TX Bytes", "A1 RX Frame CRC OK", "A1 RX Bytes CRC OK", "A1 RX CRC Error", "A1 RX CRC corrected",
    "A1 RSSI CRC OK low", "A1 Freq CRC OK", "A1 AGC CRC OK", "A1 RX CRC OK high", "A1 RSSI CRC Err low",
    "A1 Freq CRC Err", "A1 AGC CRC Err", "A1 RX CRC Err high", "A1 Sync Error Time", "A1 Sync Error All",
    "A1 CRC Errors", "A1 CRC OK", "A2 RX Frame CRC OK", "A2 RX Bytes CRC OK", "A2 RX CRC Error",
    "A2 RX CRC corrected", "A2 RSSI CRC OK low", "A2 Freq CRC OK", "A2 AGC CRC OK", "A2 RSSI CRC OK high",
    "A2 RSSI CRC Err", "A2 Freq CRC Err", "A2 AGC CRC Err", "A2 RSSI CRC Err high", "A2 Sync Error Time",
    "A2 Sync Error All", "A2 CRC Errors", "A2 CRC OK",
};

constexpr int kRssi = 0, kRate = 1, kNoise = 2, kFcsError = 15;

// The tree's order: RSSI, Noise, Fcs-Error, Rate, then the others by index.
int CounterAt(int position) {
    static const int kFirst[] = {kRssi, kNoise, kFcsError, kRate};
    if (position < 4) return kFirst[position];
    // Closes the gap left by the first four: position 4 gives 3 and position 15 gives 14, while
    // position 16 gives 15, which is Fcs-Error and already placed, so it moves on to 16. Position
    // 63 ends at 63.
    const int index = position - 4 + 3;  // 3 .. 14, then 16 .. 63
    return index < kFcsError ? index : index + 1;
}

void ItemText(int counter, LONG value, WCHAR* out, size_t max) {
    switch (counter) {
        case kRssi:
            FormatText(out, max, "RSSI: %d dB", int(value));
            break;
        case kNoise:
            FormatText(out, max, "Noise: %d dB", int(value));
            break;
        case kRate:
            // The rate counts half megabits: 11 is shown as 5.5 Mbps and 108 as 54.0 Mbps.
            FormatText(out, max, "Rate: %d.%d Mbps", int(value / 2), (value & 1) != 0 ? 5 : 0);
            break;
        default:
            FormatText(out, max, "%s: %d", kNames[counter], int(value));
            break;
    }
}

// The bars take 32-bit numbers, while ranges are worked out in 64 bits because a doubled value can
// pass INT_MAX.
int Clamp(LONGLONG v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int(v); }

}  // namespace

// Goes through three steps whose order is fixed, from the power line up to the protocols. The
// result is that of the NDIS step alone, TRUE when the bind or unbind asked for went through;
// trouble in the earlier steps does not stop the later ones.
BOOL SetWlanPower(BOOL on) {
    // The module's own power line first.
    HANDLE power = CreateFileW(u"NPW1:", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (power != INVALID_HANDLE_VALUE) {
        struct {
            LPCWSTR adapter;
            DWORD state;
        } request = {g_wlan->adapter, on ? 0xFFFFFFFFu : DWORD(D4)};
        DWORD returned = 0;
        if (!DeviceIoControl(power, kNpwSetPower, &request, sizeof request, nullptr, 0, &returned, nullptr))
            MessageBoxW(nullptr, u"Could not set Device PowerState!", u"Error", MB_OK);
        CloseHandle(power);
    }
    // Then the power manager's view of the adapter.
    WCHAR device[260];
    const size_t classChars = wcslen(NDIS_POWER_CLASS), nameChars = wcslen(g_wlan->adapter);
    // 259 characters and the terminator fill device exactly; with a longer name the power manager
    // step is skipped.
    if (classChars + 1 + nameChars <= 259) {
        wcscpy(device, NDIS_POWER_CLASS);
        wcscat(device, u"\\");
        wcscat(device, g_wlan->adapter);
        SetDevicePower(device, POWER_NAME, on ? PwrDeviceUnspecified : D4);
    }
    // And NDIS binds the adapter's protocols, or lets go of them.
    BOOL bound = FALSE;
    HANDLE ndis = CreateFileW(u"NDS0:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (ndis != INVALID_HANDLE_VALUE) {
        WCHAR names[16] = {};
        wcsncpy(names, g_wlan->adapter, 13);  // the list's two zeros follow
        // NDIS takes a list of names closed by an empty one, so both zeros are counted: a name of
        // 5 characters sends 7, which is 14 bytes.
        const DWORD size = DWORD((wcslen(names) + 2) * sizeof(WCHAR));
        DWORD returned = 0;
        bound = DeviceIoControl(ndis, on ? IOCTL_NDIS_BIND_ADAPTER : IOCTL_NDIS_UNBIND_ADAPTER, names, size, nullptr, 0,
                                &returned, nullptr);
        CloseHandle(ndis);
    }
    g_wlan->powered = bound && on;
    return bound;
}

void cAdvancedPage::Start() {
    SendDlgItemMessageW(page_, IDC_ADV_SIGNAL, PBM_SETRANGE32, WPARAM(-200), -10);
    SendDlgItemMessageW(page_, IDC_ADV_SIGNAL, PBM_SETPOS, WPARAM(-200), 0);
    SendDlgItemMessageW(page_, IDC_ADV_NOISE, PBM_SETRANGE32, WPARAM(-200), -10);
    SendDlgItemMessageW(page_, IDC_ADV_NOISE, PBM_SETPOS, WPARAM(-200), 0);
    SendDlgItemMessageW(page_, IDC_ADV_CUSTOM, PBM_SETRANGE32, 0, 100);
    SendDlgItemMessageW(page_, IDC_ADV_CUSTOM, PBM_SETPOS, 0, 0);
    // The shown pair must equal the range just sent to the bar, since ApplyRange compares against
    // it to decide whether to send another.
    min_ = shownMin_ = 0;
    max_ = shownMax_ = 100;
    polls_ = 0;
    if (WlanHandleValid()) ticking_ = SetTimer(page_, ZWLAN_ADVANCED_TIMER, kPollMs, nullptr) != 0;
}

// Takes the wanted range into min_ and max_ and messages the bar just when it differs from the
// range last sent, so an unchanged poll does not touch it.
void cAdvancedPage::ApplyRange(LONGLONG low, LONGLONG high) {
    min_ = low;
    max_ = high;
    if (min_ == shownMin_ && max_ == shownMax_) return;
    shownMin_ = min_;
    shownMax_ = max_;
    SendDlgItemMessageW(page_, IDC_ADV_CUSTOM, PBM_SETRANGE32, WPARAM(Clamp(min_)), Clamp(max_));
}

// Picks the range and position of the custom bar for the selected counter. Rate and the two levels
// have fixed ranges; the other counters get one that starts at 0 and doubles past the value when
// outgrown. previous is the value from the report before, used in delta mode.
void cAdvancedPage::UpdateCustomBar(int counter, LONG value, LONG previous, HTREEITEM item) {
    const bool changedItem = item != captionItem_;
    // Widened before subtracting, as the difference of two LONGs may not fit in a LONG.
    const LONGLONG v = value, d = LONGLONG(value) - previous;
    LONGLONG position = v;
    if (counter == kRate) {
        // 108 half megabits are 54 Mbps. The rate itself is shown in delta mode too.
        ApplyRange(0, 108);
    } else if (counter == kRssi || counter == kNoise) {
        if (delta_) {
            ApplyRange(-10, 10);
            position = d;
        } else {
            ApplyRange(-200, -10);
        }
    } else if (delta_) {
        LONGLONG low = min_, high = max_;
        // A new item, or a range left over from another mode, starts again at 0 to 1. If a counter
        // then goes from 100 to 130, d is 30, the range becomes 0 to 60 and the bar stands at 30;
        // a later d of 50 leaves the range alone.
        if (changedItem || low != 0) low = 0, high = 1;
        if (high < d) high = 2 * d;
        ApplyRange(low, high);
        position = d;
    } else {
        LONGLONG low = min_, high = max_;
        // A new item with value 37 starts at 0 to 10, is too large for it and gets 0 to 74. The
        // range holds until the value passes 74; at 80 it becomes 0 to 160.
        if (changedItem) low = 0, high = 10;
        if (high < v || low != 0) low = 0, high = 2 * v;
        ApplyRange(low, high);
    }
    SendDlgItemMessageW(page_, IDC_ADV_CUSTOM, PBM_SETPOS, WPARAM(Clamp(position)), 0);
    if (changedItem) {
        const int counterShown = counter;
        WCHAR caption[64];
        FormatText(caption, 64, "%s", counterShown == kFcsError ? "Error" : kNames[counterShown]);
        SetDlgItemTextW(page_, IDC_ADV_CAPTION, caption);
        // Remembered last, since changedItem decides both the restart of the range and the new
        // caption.
        captionItem_ = item;
    }
}

void cAdvancedPage::Tick() {
    // The timer goes on while this returns early, so polling picks up by itself once the handle
    // and the power are back.
    if (!WlanHandleValid() || !WlanPowered()) return;
    BYTE buffer[NDISUIO_OID_HEAD + kReportBytes + 8];
    DWORD returned = 0;
    // A report short of its 64 counters is no report.
    if (!QueryOid(kAdvancedReport, buffer, sizeof buffer, &returned) || returned < NDISUIO_OID_HEAD + kReportBytes) {
        Message(page_, "Failed to query advanced reportx!", "ERROR");
        // Stops the polling, so a query that goes on failing does not bring the box up every 2 s.
        KillTimer(page_, ZWLAN_ADVANCED_TIMER);
        ticking_ = false;
        return;
    }
    const BYTE* report = buffer + NDISUIO_OID_HEAD;
    // Read as unsigned and turned into LONG, so levels come out negative: 0xFFFFFFD0 is -48.
    auto counter = [&](int i) { return LONG(GetU32(report + 4 * i)); };
    SendDlgItemMessageW(page_, IDC_ADV_SIGNAL, PBM_SETPOS, WPARAM(counter(kRssi)), 0);
    SendDlgItemMessageW(page_, IDC_ADV_NOISE, PBM_SETPOS, WPARAM(counter(kNoise)), 0);

    const bool ticked = IsDlgButtonChecked(page_, IDC_ADV_DELTA) == BST_CHECKED;
    if (ticked && !delta_) {
        delta_ = true;
        // This range is not sent to the bar: its low end, not being 0, makes UpdateCustomBar start
        // again at 0 to 1 even though the item is the same.
        min_ = -1;
        max_ = 1;
    } else if (!ticked && delta_) {
        delta_ = false;
        min_ = 0;
        max_ = 100;
    }

    HWND tree = GetDlgItem(page_, IDC_ADV_TREE);
    WCHAR text[64];
    if (polls_ == 0) {
        for (int position = 0; position < kCounters; position++) {
            const int c = CounterAt(position);
            ItemText(c, counter(c), text, 64);
            // Fcs-Error starts out selected, so the custom bar has a counter to follow from the
            // second report on.
            InsertTreeItem(tree, TVI_ROOT, text, c == kFcsError ? TVIS_SELECTED : 0, counter(c));
        }
    } else {
        HTREEITEM item = TreeView_GetRoot(tree);
        // lParam holds a value and not a counter number, so item and counter are paired by
        // position alone. The walk must follow the same CounterAt order as the insertion above.
        for (int position = 0; position < kCounters && item != nullptr; position++) {
            const int c = CounterAt(position);
            TVITEMW get{};
            get.mask = TVIF_HANDLE | TVIF_STATE | TVIF_PARAM;
            get.hItem = item;
            get.stateMask = TVIS_SELECTED;
            TreeView_GetItem(tree, &get);
            // get.lParam is still the value of the report before; the TreeView_SetItem below
            // stores the new one for the next poll.
            if ((get.state & TVIS_SELECTED) != 0) UpdateCustomBar(c, counter(c), LONG(get.lParam), item);
            ItemText(c, counter(c), text, 64);
            TVITEMW set{};
            set.mask = TVIF_HANDLE | TVIF_TEXT | TVIF_PARAM;
            set.hItem = item;
            set.pszText = text;
            set.lParam = counter(c);
            TreeView_SetItem(tree, &set);
            item = TreeView_GetNextSibling(tree, item);
        }
    }
    polls_++;
}

INT_PTR cAdvancedPage::OnMessage(HWND page, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG:
            page_ = page;
            Start();
            return TRUE;
        case WM_DESTROY:
            // The timer goes before page_ is cleared, as Tick works on page_.
            KillTimer(page, ZWLAN_ADVANCED_TIMER);
            ticking_ = false;
            page_ = nullptr;
            return TRUE;
        case WM_TIMER:
            if (wParam == ZWLAN_ADVANCED_TIMER) Tick();
            return TRUE;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDC_ADV_POWER_ON:
                    OutputDebugStringW(u"OnPoweron\r\n");
                    if (SetWlanPower(TRUE))
                        MessageBoxW(page, u"WLAN enabled!", u"ZWLAN", MB_OK);
                    else
                        MessageBoxW(page, u"Could not enable WLAN!", u"ZWLAN", MB_OK);
                    return TRUE;
                case IDC_ADV_POWER_OFF:
                    OutputDebugStringW(u"OnPoweroff\r\n");
                    if (SetWlanPower(FALSE))
                        MessageBoxW(page, u"WLAN disabled!", u"ZWLAN", MB_OK);
                    else
                        MessageBoxW(page, u"Could not disable WLAN!", u"ZWLAN", MB_OK);
                    return TRUE;
                default:
                    return FALSE;
            }
        default:
            return FALSE;
    }
}

// Slotpop.
#include "slotpop.h"

namespace {

// Puts a request number on a named event as its data, signals it and polls until the acknowledge
// bit appears in that data. The parser's ceiling keeps the bit clear in the request itself.
constexpr DWORD kAcknowledged = 0x8000;
constexpr DWORD kRequestMax = 0x7FFF;

bool IsBlank(WCHAR c) { return c == u' ' || c == u'\t'; }

}  // namespace

bool ParseSlotpopRequest(LPCWSTR line, DWORD* request) {
    const WCHAR* p = line == nullptr ? u"" : line;
    while (IsBlank(*p)) p++;
    if (*p == 0) {
        *request = 1;
        return true;
    }
    DWORD value = 0;
    bool digits = false;
    for (; *p >= u'0' && *p <= u'9'; p++) {
        value = value * 10 + DWORD(*p - u'0');
        // Tested after each digit, so the value peaks at 32767 * 10 + 9 = 327679 and cannot wrap.
        if (value > kRequestMax) return false;
        digits = true;
    }
    while (IsBlank(*p)) p++;
    // Refuses "-1", which has no leading digit, and "5 6", where text is left over.
    if (!digits || *p != 0) return false;
    *request = value;
    return true;
}

int SlotpopMain(LPCWSTR commandLine) {
    HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"FORCE_EJECT_SOCK_0");
    if (event == nullptr) {
        MessageBoxW(nullptr, u"Platform does not support SLOTPOP Events", u"Error", MB_OK);
        return 1;
    }
    DWORD request = 0;
    if (!ParseSlotpopRequest(commandLine, &request)) {
        MessageBoxW(nullptr, u"Invalid request number", u"Error", MB_OK | MB_ICONEXCLAMATION);
        CloseHandle(event);
        return 1;
    }
    // Data goes first, so whoever the signal wakes finds the new request.
    SetEventData(event, request);
    SetEvent(event);
    while ((GetEventData(event) & kAcknowledged) == 0) Sleep(100);
    CloseHandle(event);
    return 0;
}

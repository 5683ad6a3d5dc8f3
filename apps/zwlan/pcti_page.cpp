// The PCTI page: the module's production test interface through two vendor
// OIDs, and its EEPROM's customer and manufacturer sections.
#include <commdlg.h>

#include <cstdio>
#include <cstring>

#include "pages.h"
#include "zwlan.h"

namespace {

// Drives the WLAN module's production test interface and its EEPROM from one property page. A
// button command reaches OnMessage, which calls one cPCTI method; that method checks the power
// state (and, for all but the EEPROM buttons, the handle), then sends its request through
// SendPctiMessage or a plain SetOid. A test request goes out with one OID and its answer is
// fetched with another. Results end up in the tree, in message boxes or in root-folder files. All
// of it runs inside the message handler, so the page does not respond meanwhile.
constexpr NDIS_OID kLoadPctiFirmware = 0xFF010220u;
constexpr NDIS_OID kLoadDriverFirmware = 0xFF010221u;
constexpr NDIS_OID kPctiRequest = 0xFF010222u;
constexpr NDIS_OID kPctiAnswer = 0xFF010223u;

constexpr BYTE PCTI_START = 1;
constexpr BYTE PCTI_TX_CONTINOUS = 3;
constexpr BYTE kEepromRead = 10;
constexpr BYTE kEepromCustomerWrite = 11;
constexpr BYTE PCTI_GET_MAC_ADDRESS = 13;
constexpr BYTE PCTI_STOP = 18;
constexpr BYTE PCTI_GET_HWSW_VERSIONS = 32;

constexpr DWORD kAnswerBytes = 1600;  // the answer's data, after the request head
constexpr DWORD kAnswerStatus = 13;
constexpr DWORD kAnswerPayload = 14;
constexpr DWORD kPayloadMost = kAnswerBytes - kAnswerPayload;
constexpr DWORD kFileMost = 1596;
constexpr DWORD kCustomerMost = 1015;
constexpr int kTries = 3;

bool g_pageMadeBefore = false;  // the first-start lines come once per process

// One PCTI request and its answer; `answerBytes` gets the payload's length
// (what was returned, even beyond `answerSize`, so callers can see an answer
// too short for them).
BOOL SendPctiMessage(BYTE code, const void* payload, DWORD payloadSize, BYTE* answer, DWORD answerSize,
                     DWORD* answerBytes = nullptr) {
    if (answerBytes != nullptr) *answerBytes = 0;
    // Every request waits two seconds first, so a loop whose three tries all fail holds the page
    // for at least six seconds.
    Sleep(2000);
    Debug("Send PCTI-Message 0x%x\r\n", code);
    BYTE request[6 + 4 + kCustomerMost];
    // Six head bytes precede the payload, which leaves room for 1019: exactly StoreConfiguration's
    // 4-byte head plus its 1015-byte limit. Anything larger is refused before it is copied.
    if (payloadSize > sizeof request - 6) return FALSE;
    // The length counts the code byte and the 0xFF after it, but not itself: a 3-byte payload
    // gives 5 here and 9 bytes sent in all.
    PutU32(request, payloadSize + 2);
    request[4] = code;
    request[5] = 0xFF;
    if (payloadSize != 0) std::memcpy(request + 6, payload, payloadSize);
    if (!SetOid(kPctiRequest, request, 6 + payloadSize)) return FALSE;
    Debug("Query Answer\r\n");
    // Static, so the next request overwrites the answer; whatever the caller needs is copied out
    // before returning.
    static BYTE buffer[NDISUIO_OID_HEAD + kAnswerBytes];
    DWORD returned = 0;
    if (!QueryOid(kPctiAnswer, buffer, sizeof buffer, &returned)) return FALSE;
    Debug("Evaluate Answer consumed:%d\r\n", int(returned));
    // The status byte must have come.
    if (returned < NDISUIO_OID_HEAD + kAnswerPayload) return FALSE;
    const BYTE* data = buffer + NDISUIO_OID_HEAD;
    switch (data[kAnswerStatus]) {
        case 0: {
            // The 14 bytes before the payload do not count: 20 data bytes returned give 6. The
            // length check above keeps this subtraction from wrapping below zero.
            const DWORD got = returned - DWORD(NDISUIO_OID_HEAD) - kAnswerPayload;
            if (answer != nullptr && got > 0) std::memcpy(answer, data + kAnswerPayload, got < answerSize ? got : answerSize);
            if (answerBytes != nullptr) *answerBytes = got;
            Debug("Query Answer done\r\n");
            return TRUE;
        }
        // A nonzero status shows its own box here, before the caller tries again or adds its own
        // failure text.
        case 1: Message(nullptr, "PCTI-Answer: Error has occured!", "ERROR"); break;
        case 2: Message(nullptr, "PCTI-Answer: Request not supported!", "ERROR"); break;
        case 3: Message(nullptr, "PCTI-Answer: Invalid Paramter!", "ERROR"); break;
        case 4: Message(nullptr, "PCTI-Answer: Missing Parameter!", "ERROR"); break;
        default: Message(nullptr, "PCTI-Answer: Unknown Status Code!", "ERROR"); break;
    }
    return FALSE;
}

// A request whose answer must carry at least `needed` bytes.
BOOL SendFor(BYTE code, const void* payload, DWORD payloadSize, BYTE* answer, DWORD needed) {
    DWORD got = 0;
    // A good status with a short payload still counts as failure, since the tail of the caller's
    // buffer would be left unset.
    return SendPctiMessage(code, payload, payloadSize, answer, needed, &got) && got >= needed;
}

// The attribute lets the compiler check the arguments against the format. Text past 127 characters
// is cut.
void Insert(HWND tree, HTREEITEM parent, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Insert(HWND tree, HTREEITEM parent, const char* format, ...) {
    char text[128];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    WCHAR wide[128];
    FormatText(wide, 128, "%s", text);
    InsertTreeItem(tree, parent, wide, 0, 0);
}

HTREEITEM InsertRoot(HWND tree, const char* text) {
    WCHAR wide[128];
    FormatText(wide, 128, "%s", text);
    return InsertTreeItem(tree, TVI_ROOT, wide, 0, 0);
}

// Writes `size` bytes to a root-folder file; false when it is not all written.
bool WriteRootFile(const WCHAR* name, const BYTE* bytes, DWORD size) {
    FILE* file = _wfopen(name, u"wb");
    if (file == nullptr) return false;
    const bool written = fwrite(bytes, 1, size, file) == size;
    // Closing flushes buffered bytes, so its result counts as well. It stands first in the
    // condition so that the file is closed even after a short write.
    return fclose(file) == 0 && written;
}

}  // namespace

void ForgetPctiPageMade() { g_pageMadeBefore = false; }

bool cPCTI::Checks() {
    // Power is tested before the handle, so with the module off the user is told to switch it on,
    // whatever state the handle is in.
    if (!WlanPowered()) {
        Message(page_, "Power on BGW211!", "ERROR");
        return false;
    }
    if (!WlanHandleValid()) {
        Message(page_, "Load PCTI-Firmware first!", "ERROR");
        return false;
    }
    return true;
}

void cPCTI::EmptyTree() {
    HWND tree = GetDlgItem(page_, IDC_PCTI_TREE);
    TreeView_DeleteAllItems(tree);
    // The first-start lines leave the tree disabled; this enables it again. The callers empty the
    // tree before Checks, so a refused button press clears it too.
    EnableWindow(tree, TRUE);
}

// Four steps, each with up to three tries and each run only after the one before succeeded: load,
// start, read versions, read the MAC address. A failure ends the method with a box, and lines
// already inserted stay in the tree.
void cPCTI::LoadFirmware() {
    EmptyTree();
    if (!Checks()) return;
    bool ok = false;
    for (int i = 0; i < kTries && !ok; i++) ok = SetOid(kLoadPctiFirmware, nullptr, 0);
    if (!ok) return Message(page_, "Failed to load PCTI-Firmware", "ERROR");
    ok = false;
    for (int i = 0; i < kTries && !ok; i++) {
        Debug("PCTI_START\r\n");
        ok = SendPctiMessage(PCTI_START, nullptr, 0, nullptr, 0);
    }
    if (!ok) return Message(page_, "Failed to start PCTI-Firmware", "ERROR");
    BYTE versions[12];
    ok = false;
    for (int i = 0; i < kTries && !ok; i++) ok = SendFor(PCTI_GET_HWSW_VERSIONS, nullptr, 0, versions, sizeof versions);
    if (!ok) return Message(page_, "Failed to get Firmware-Versions", "ERROR");
    HWND tree = GetDlgItem(page_, IDC_PCTI_TREE);
    Debug("PCTI Insert Version Items\r\n");
    // The 12 version bytes are read as six 16-bit words.
    auto word = [&](int i) { return GetU16(versions + 2 * i); };
    HTREEITEM root = InsertRoot(tree, "BGW211 Version");
    // The low byte comes first here: a word of 0x0102 shows as 2.1. The RF-Chip line below puts
    // the high byte first, so the same word would show as 1.2 there.
    Insert(tree, root, "Software: %d.%d", word(0) & 0xFF, word(0) >> 8);
    // Two 4-bit fields, then the high byte: 0x0321 shows as 1.2.3.
    Insert(tree, root, "BB-Chip: %d.%d.%d", word(1) & 0x0F, (word(1) >> 4) & 0x0F, word(1) >> 8);
    Insert(tree, root, "RF-Chip: %d.%d", word(2) >> 8, word(2) & 0xFF);
    Insert(tree, root, "EEPROM (expected): %d.%d", word(3) & 0xFF, word(3) >> 8);
    Insert(tree, root, "EEPROM (manufacturer): %d.%d", word(4) & 0xFF, word(4) >> 8);
    Insert(tree, root, "EEPROM (customer): %d.%d", word(5) & 0xFF, word(5) >> 8);
    Debug("PCTI Insert Version Items done\r\n");
    BYTE mac[6];
    ok = false;
    for (int i = 0; i < kTries && !ok; i++) {
        Debug("PCTI_GET_MAC_ADDRESS\r\n");
        ok = SendFor(PCTI_GET_MAC_ADDRESS, nullptr, 0, mac, sizeof mac);
    }
    if (!ok) return Message(page_, "Failed to get MAC-Address", "ERROR");
    Debug("PCTI Insert MAC\r\n");
    Insert(tree, TVI_ROOT, "MAC: %02x.%02x.%02x.%02x.%02x.%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    Debug("PCTI Insert MAC done\r\n");
}

// The load request is sent once, with no start request and no answer read back.
void cPCTI::LoadDriver() {
    EmptyTree();
    if (!Checks()) return;
    if (!SetOid(kLoadDriverFirmware, nullptr, 0)) Message(page_, "Failed to load Driver-Firmware", "ERROR");
}

// The payload is the antenna value followed by a fixed word. `mainAntenna` affects only the extra
// debug line on failure, not what is sent.
void cPCTI::Transmit(DWORD antenna, int tries, bool mainAntenna) {
    if (!Checks()) return;
    BYTE payload[8];
    PutU32(payload, antenna);
    PutU32(payload + 4, 0x21000);
    bool ok = false;
    for (int i = 0; i < tries && !ok; i++) {
        Debug("PCTI_TX_CONTINOUS\r\n");
        ok = SendPctiMessage(PCTI_TX_CONTINOUS, payload, sizeof payload, nullptr, 0);
    }
    if (ok) return;
    if (mainAntenna) Debug("Failed to start PCTI-Firmware");
    Message(page_, "Failed to start PCTI-Firmware", "ERROR");
}

void cPCTI::Stop() {
    if (!Checks()) return;
    Debug("PCTI_STOP\r\n");
    if (!SendPctiMessage(PCTI_STOP, nullptr, 0, nullptr, 0)) Message(page_, "Failed to stop", "ERROR");
}

void cPCTI::StoreConfiguration() {
    // Only power is checked here. With an unusable handle SetOid refuses each send, and the loop
    // ends in the failure box.
    if (!WlanPowered()) return Message(page_, "Power on BGW211!", "ERROR");
    WCHAR path[260] = {};
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = page_;
    // The filter is a list of pairs ended by an empty string; the literal's own terminator
    // supplies that second zero.
    ofn.lpstrFilter = u"All Documents (*.*)\0*.*\0";
    ofn.lpstrFile = path;
    ofn.nMaxFile = 260;
    if (!GetOpenFileNameW(&ofn)) return;
    // Opened by its own 16-bit path: every character counts.
    FILE* file = _wfopen(path, u"rb");
    if (file == nullptr) return Message(page_, "Could not open file", "Error");
    static BYTE request[4 + kFileMost];
    // Reading up to 1596 bytes, more than the 1015 allowed, is what exposes an oversized file: one
    // of 2000 bytes gives 1596 and is rejected instead of being cut silently.
    const size_t size = fread(request + 4, 1, kFileMost, file);
    fclose(file);
    if (size == 0 || size > kCustomerMost) return Message(page_, "Invalid Size", "Error");
    // The size goes in the upper 16 bits and 1 in the lower: 1015 bytes (0x3F7) give 0x03F70001.
    PutU32(request, DWORD(size) << 16 | 1);
    bool ok = false;
    for (int i = 0; i < kTries && !ok; i++) ok = SendPctiMessage(kEepromCustomerWrite, request, DWORD(4 + size), nullptr, 0);
    if (ok)
        Message(page_, "Written customer-section.", "BGW211");
    else
        Message(page_, "Failed to write customer-section.", "Error");
}

bool cPCTI::ReadSection(WORD section, DWORD size, BYTE* out) {
    // The section number is sent low byte first: 0x4001 becomes 01 40.
    BYTE payload[3] = {BYTE(section), BYTE(section >> 8), 6};
    for (int i = 0; i < kTries; i++)
        if (SendFor(kEepromRead, payload, sizeof payload, out, 3 + size)) return true;
    return false;
}

void cPCTI::ReadConfiguration() {
    if (!WlanPowered()) return Message(page_, "Power on BGW211!", "ERROR");
    static BYTE answer[kPayloadMost];
    if (!ReadSection(0x4000, 2, answer)) return Message(page_, "Could not read EEPROM2", "Error");
    // Both lengths are taken out before the next ReadSection, which overwrites `answer`.
    const DWORD customer = GetU16(answer + 1), manufacturer = GetU16(answer + 3);
    if (customer != 0) {
        // The length comes from the module and may be as high as 65535, so it is held against the
        // buffer first: with three leading bytes, at most 1583 fit. The test must stay left of the
        // read.
        if (customer + 3 > kPayloadMost || !ReadSection(0x4001, customer, answer))
            return Message(page_, "Could not read customer section", "Error");
        // The section's data starts after the three leading answer bytes, which are not written to
        // the file.
        if (!WriteRootFile(u"\\customer.bin", answer + 3, customer))
            return Message(page_, "Could not create customer.bin", "Error");
    }
    if (manufacturer != 0) {
        if (manufacturer + 3 > kPayloadMost || !ReadSection(0x4002, manufacturer, answer))
            return Message(page_, "Coudl not read manufacturer section.", "Error");
        if (!WriteRootFile(u"\\manufacturer.bin", answer + 3, manufacturer))
            return Message(page_, "Could not create manufacturer.bin", "Error");
    }
    Message(page_, "customer.bin and manufacturer.bin written.", "BGW211");
}

INT_PTR cPCTI::OnMessage(HWND page, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
        case WM_INITDIALOG:
            page_ = page;
            // The flag outlives the page object, so reopening the sheet does not bring the lines
            // back until ForgetPctiPageMade clears it.
            if (!g_pageMadeBefore) {
                g_pageMadeBefore = true;
                HWND tree = GetDlgItem(page, IDC_PCTI_TREE);
                EnableWindow(tree, FALSE);
                InsertRoot(tree, "Use \"Load Production Firmware\" to");
                InsertRoot(tree, "enable PCTI-Interface!");
                InsertRoot(tree, "While Production-Firmware is loaded,");
                InsertRoot(tree, "normal WLAN-operation is not possible.");
            }
            return TRUE;
        case WM_DESTROY:
            page_ = nullptr;
            return TRUE;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDC_PCTI_LOAD: LoadFirmware(); return TRUE;
                case IDC_PCTI_DRIVER: LoadDriver(); return TRUE;
                // The auxiliary antenna gets three tries, the main one a single try.
                case IDC_PCTI_ANT_AUX: Transmit(0x101, kTries, false); return TRUE;
                case IDC_PCTI_ANT_MAIN: Transmit(0x201, 1, true); return TRUE;
                case IDC_PCTI_STOP: Stop(); return TRUE;
                case IDC_PCTI_STORE: StoreConfiguration(); return TRUE;
                case IDC_PCTI_READ: ReadConfiguration(); return TRUE;
                default: return FALSE;
            }
        default:
            return FALSE;
    }
}

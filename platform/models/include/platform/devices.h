// The device manager: stream drivers activated from their registry keys,
// their "PFXn:" names, and the power broadcasts of a system suspend.
//
//   [HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Canlink]
//   "Dll"="Canlink.dll"       ; found in the module table (modules.h)
//   "Prefix"="CAN"            ; entries CAN_Init ... and the name "CAN1:"
//   "Index"=dword:1           ; optional: the lowest free index otherwise
//   "Order"=dword:10          ; optional: boot order, lowest first
//   "IClass"="{...}"          ; optional: the device class it announces
//
// Activation makes an active key "Drivers\Active\NN" holding "Key" (the
// driver's key), "Name" ("CAN1:") and, when given, "ClientInfo", and calls
// the driver's Init with that active key on the activating thread.
// Deactivation refuses new calls, closes the device's open files (Close),
// waits for the calls still inside the driver and then calls Deinit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

namespace platform::devices {

// A non-null client information pointer is stored in "ClientInfo" as a
// 32-bit token of this kind (tokens.h).
constexpr uint32_t kClientInfoToken = 0x434C4E54u;

// The "IClass" of a block device: the storage manager takes such a device
// as a disk.
constexpr char16_t kBlockDeviceClass[] = u"{A4E7EDDA-E575-4252-9D6B-4195D48BB865}";

struct BootResult {
    std::u16string key;     // the key under Drivers\BuiltIn
    std::u16string name;    // "CAN1:" when activated
    std::u16string iclass;  // its "IClass" when activated
    bool activated = false;
    DWORD error = 0;        // the last error of a failed activation
    std::string log;        // a failed activation's boot-log line (also debug output)
};

// Activates every key under HKEY_LOCAL_MACHINE\Drivers\BuiltIn that names a
// "Dll", in "Order" and then name order. A driver whose DLL or entries are
// missing, or whose Init fails, costs one boot-log line; the rest still load.
std::vector<BootResult> LoadBuiltInDrivers();

// The devices through Init and not being deactivated, in activation order.
struct ActiveDevice {
    HANDLE device;  // for DeactivateDevice
    std::u16string key, activeKey, name, iclass;
};
std::vector<ActiveDevice> ListActiveDevices();

// System suspend and resume: every active driver's PowerDown (newest
// first), or PowerUp (oldest first).
void Suspend();
void Resume();

size_t ActiveDevices();
size_t OpenFiles();  // device files not yet closed

// Deactivates every driver (Deinit) and forgets them, and their journals
// (platform::Reset).
void Reset();

// The journal of one open of a device: every call made through the file, in
// order, with the platform clock's time. A refused open has a journal of its
// one Open entry. The input bytes of a control call or a write are kept (at
// most kJournalBytes of them).
enum class Call { Open, Read, Write, Control, Close };
constexpr size_t kJournalBytes = 256;
struct JournalEntry {
    Call call = Call::Open;
    DWORD code = 0;              // the control code
    DWORD inSize = 0;            // control input; bytes asked of a read or a write
    DWORD outSize = 0;           // control output
    BOOL result = FALSE;
    DWORD returned = 0;          // bytes returned, read or written
    DWORD error = 0;             // the thread's last error after the call
    std::vector<uint8_t> in;
    uint64_t atUs = 0;
};
struct FileJournal {
    std::u16string device;  // "FGS1:"
    bool closed = false;
    std::vector<JournalEntry> calls;
};
// The journals of the opens of `device` (any case), oldest first, since the
// last ClearJournals or Reset. The most recent 64 opens are kept, each with
// at most 100000 calls.
std::vector<FileJournal> Journals(const std::u16string& device);
void ClearJournals();

}  // namespace platform::devices

// The cellular module on the USB host port.
#include "usb_modem.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <serial.h>
#include <windows.h>

#include "modemsim/modem_sim.h"
#include "modemsim/usb_line.h"
#include "platform/devices.h"
#include "platform/modules.h"
#include "platform/usb.h"
#include "platform/usb_modem.h"

namespace platform::boot {

namespace {

// Exercises a modelled cellular module through its USB port driver, then through a multiplexer
// stacked on one of those ports. First an AT command goes straight to "QCC1:"; then the same model
// is handed to a simulator, and the multiplexer and its virtual ports are started from registry
// keys written just before. Layers come up from the bottom and go down from the top: virtual
// ports, multiplexer, simulator, device, driver. A step that fails shows up in the printed lines,
// since nothing is returned.
void SetString(HKEY key, const char16_t* name, const std::u16string& value) {
    // A REG_SZ size counts bytes with the terminator: "MPX" takes (3 + 1) * 2 = 8.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * 2));
}
void SetDword(HKEY key, const char16_t* name, DWORD value) {
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// Used both to write the keys and to start the ports. The names are built from a single digit,
// u'0' + d, so this cannot go above 9.
constexpr DWORD kChannels = 2;

// "MPX1:" over "VDU1:" and its virtual COM ports "VCA1:", "VCA2:" (DLCI 1, 2).
bool WriteMuxKeys() {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Chanplex", 0, nullptr, 0, 0, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    SetString(key, u"Dll", u"Chanplex.dll");
    SetString(key, u"Prefix", u"MPX");
    // Prefix and index make the device name "MPX1:", which the virtual ports give as their
    // MuxInstance; change them together.
    SetDword(key, u"Index", 1);
    SetString(key, u"ParentPort", u"VDU1:");
    SetDword(key, u"BaudRate", 115200);
    RegCloseKey(key);
    for (DWORD d = 1; d <= kChannels; d++) {
        const std::u16string path = u"Drivers\\BuiltIn\\VCA" + std::u16string(1, static_cast<char16_t>(u'0' + d));
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, 0, nullptr, &key, nullptr) != ERROR_SUCCESS)
            return false;
        SetString(key, u"Dll", u"Chanplex.dll");
        SetString(key, u"Prefix", u"VCA");
        SetDword(key, u"Index", d);
        SetString(key, u"MuxInstance", u"MPX1:");
        SetDword(key, u"DLCI", d);
        RegCloseKey(key);
    }
    return true;
}

// Strips line ends at both ends and keeps those inside: "\r\nOK\r\n" becomes "OK".
std::string Trimmed(std::string s) {
    while (!s.empty() && (s.front() == '\r' || s.front() == '\n')) s.erase(0, 1);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    return s;
}

// Reads what comes within the port's time-outs.
std::string Drain(HANDLE h) {
    std::string got;
    char b[64];
    DWORD n = 0;
    while (ReadFile(h, b, sizeof b, &n, nullptr) && n > 0) got.append(b, n);
    return got;
}

// The multiplexer over "VDU1:" against the module simulator: one line with
// the virtual COM ports that came up, one with an AT exchange on DLCI 1
// (the escape first: a data channel echoes until then).
void ReportMultiplexer(std::shared_ptr<usb::ModemModel> model) {
    HMODULE probe = LoadLibraryW(u"Chanplex.dll");
    if (probe == nullptr) return;
    FreeLibrary(probe);
    // Works on the model that is already plugged in, so the simulator answers behind the ports the
    // driver has created.
    modemsim::ModemSim sim(std::make_unique<modemsim::UsbLine>(model, 0, 0), modemsim::Quirks{});
    HANDLE mux = nullptr;
    std::vector<HANDLE> ports;
    // The order counts: the simulator must be running and the keys written before activation. If
    // either fails, `mux` stays null and the port loop is skipped.
    if (sim.Start() && WriteMuxKeys()) mux = ActivateDeviceEx(u"Drivers\\BuiltIn\\Chanplex", nullptr, 0, nullptr);
    std::string names;
    for (DWORD d = 1; mux != nullptr && d <= kChannels; d++) {
        const std::u16string key = u"Drivers\\BuiltIn\\VCA" + std::u16string(1, static_cast<char16_t>(u'0' + d));
        HANDLE port = ActivateDeviceEx(key.c_str(), nullptr, 0, nullptr);
        // A port that does not start is left out of the list, and the next one is still tried.
        if (port == nullptr) continue;
        ports.push_back(port);
        names += " VCA" + std::to_string(d) + ":";
    }
    if (mux == nullptr) {
        std::printf("module: multiplexer over VDU1: not started\n");
    } else {
        std::printf("module: multiplexer over VDU1: ports up:%s\n", names.empty() ? " (none)" : names.c_str());
        std::string answer;
        HANDLE h = CreateFileW(u"VCA1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            // A read waits at most 300 ms in total and a write 3000 ms; the zero members switch
            // off the per-byte limits.
            COMMTIMEOUTS t{0, 0, 300, 0, 3000};
            SetCommTimeouts(h, &t);
            DWORD n = 0;
            if (WriteFile(h, "+++", 3, &n, nullptr)) {
                // The "+++" escape is marked by a second of silence, so the next command waits
                // 1100 ms.
                Sleep(1100);
                // Read and dropped here, or the echo would be taken for part of the answer to
                // "AT".
                Drain(h);  // the echo of the escape
                if (WriteFile(h, "AT\r", 3, &n, nullptr)) answer = Trimmed(Drain(h));
            }
            CloseHandle(h);
        }
        std::printf("module: VCA1: \"AT\" answered \"%s\"\n", answer.empty() ? "(nothing)" : answer.c_str());
    }
    // The virtual ports run over the multiplexer and go before it; the simulator stops last, while
    // both are already down.
    for (HANDLE p : ports) DeactivateDevice(p);
    if (mux != nullptr) DeactivateDevice(mux);
    sim.Stop();
}

}  // namespace

void ReportUsbModem() {
    constexpr char16_t kDriver[] = u"QcUsbDrv.dll";
    HMODULE probe = LoadLibraryW(kDriver);
    if (probe == nullptr) return;  // not built into this program
    FreeLibrary(probe);
    if (!usb::InstallDriver(kDriver)) {
        std::printf("module: USB modem driver: install failed\n");
        return;
    }
    // Shared, because the plugged device and later the simulator's line both use this model.
    auto model = std::make_shared<usb::ModemModel>();
    usb::Device* device = usb::Plug(model);
    if (!usb::WaitOffered(device)) {
        std::printf("module: USB modem: not taken by its driver\n");
    } else {
        std::string names;
        // Picks this driver's ports by their registry key, as other active devices are in the list
        // too.
        for (const auto& a : devices::ListActiveDevices())
            if (a.key.find(u"QCModules") != std::u16string::npos) {
                names += ' ';
                names += ToUtf8(a.name);
            }
        std::printf("module: USB modem ports up:%s\n", names.c_str());
        HANDLE qcc = CreateFileW(u"QCC1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        std::string answer;
        if (qcc != INVALID_HANDLE_VALUE) {
            COMMTIMEOUTS t{0, 0, 2000, 0, 2000};
            DWORD n = 0;
            DeviceIoControl(qcc, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, nullptr, 0, &n, nullptr);
            char b[64];
            // One read of at most 64 bytes; it overwrites the count left by the write. A time-out
            // with nothing read gives an empty answer.
            if (WriteFile(qcc, "AT\r", 3, &n, nullptr) && ReadFile(qcc, b, sizeof b, &n, nullptr))
                answer.assign(b, n);
            CloseHandle(qcc);
        }
        answer = Trimmed(answer);
        std::printf("module: QCC1: \"AT\" answered \"%s\"\n", answer.empty() ? "(nothing)" : answer.c_str());
        // Runs after the control port has been closed, with the device still plugged in.
        ReportMultiplexer(model);
    }
    // Reached whether or not the driver took the device; it is unplugged before its driver is
    // removed.
    usb::Unplug(device);
    usb::UnInstallDriver(kDriver);
}

}  // namespace platform::boot

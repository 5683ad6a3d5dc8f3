// The cellular module on the USB host port.
#include "usb_modem.h"

#include <cstdio>
#include <string>

#include <serial.h>
#include <windows.h>

#include "platform/devices.h"
#include "platform/modules.h"
#include "platform/usb.h"
#include "platform/usb_modem.h"

namespace platform::boot {

// Plugs a simulated modem into the USB host port, lets its driver take it, and prints the ports
// that came up and the reply to one AT command. A trial load comes first, so a program without the
// driver library returns silently. The device is unplugged before the driver is uninstalled,
// whether or not the driver took it.
void ReportUsbModem() {
    constexpr char16_t kDriver[] = u"QcUsbDrv.dll";
    HMODULE probe = LoadLibraryW(kDriver);
    if (probe == nullptr) return;  // not built into this program
    FreeLibrary(probe);
    if (!usb::InstallDriver(kDriver)) {
        std::printf("module: USB modem driver: install failed\n");
        return;
    }
    auto model = std::make_shared<usb::ModemModel>();
    usb::Device* device = usb::Plug(model);
    if (!usb::WaitOffered(device)) {
        std::printf("module: USB modem: not taken by its driver\n");
    } else {
        std::string names;
        for (const auto& a : devices::ListActiveDevices())
            if (a.key.find(u"QCModules") != std::u16string::npos) {
                names += ' ';
                names += ToUtf8(a.name);
            }
        std::printf("module: USB modem ports up:%s\n", names.c_str());
        HANDLE qcc = CreateFileW(u"QCC1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        std::string answer;
        if (qcc != INVALID_HANDLE_VALUE) {
            // In order: read interval, read multiplier, read constant, write multiplier, write
            // constant. That gives 2000 ms in total for a read or a write, whatever its length.
            COMMTIMEOUTS t{0, 0, 2000, 0, 2000};
            DWORD n = 0;
            DeviceIoControl(qcc, IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, nullptr, 0, &n, nullptr);
            char b[64];
            // After both calls n is the read's count, and it bounds the text, since b has no
            // closing null.
            if (WriteFile(qcc, "AT\r", 3, &n, nullptr) && ReadFile(qcc, b, sizeof b, &n, nullptr))
                answer.assign(b, n);
            CloseHandle(qcc);
        }
        while (!answer.empty() && (answer.front() == '\r' || answer.front() == '\n')) answer.erase(0, 1);
        while (!answer.empty() && (answer.back() == '\r' || answer.back() == '\n')) answer.pop_back();
        // By here a reply of "\r\nOK\r\n" has been cut down to "OK".
        std::printf("module: QCC1: \"AT\" answered \"%s\"\n", answer.empty() ? "(nothing)" : answer.c_str());
    }
    usb::Unplug(device);
    usb::UnInstallDriver(kDriver);
}

}  // namespace platform::boot

// ZWLAN on a board state folder: its root folder takes "customer.bin" and
// "manufacturer.bin".
#include "zwlan_program.h"

#include <sys/stat.h>

#include <cstdio>

#include "platform/control_panel.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "platform/wlan_module.h"

namespace {

namespace wlan = platform::wlan;

// Feeds the WLAN module with fixed stations, a report and EEPROM contents, then opens the control
// panel applet over them. The module must be installed first, and the data is in place before the
// panel loads ZWLAN.cpl.
wlan::Station Station(const char* ssid, uint8_t last, int32_t rssi, uint32_t frequency, uint32_t privacy) {
    wlan::Station s;
    s.ssid = ssid;
    s.mac = {0x00, 0x0B, 0x6C, 0x10, 0x20, last};
    s.rssi = rssi;
    s.frequencyKhz = frequency;
    s.privacy = privacy;
    return s;
}

}  // namespace

void SetUpWlanNeighbourhood() {
    const auto home = Station("castrel-lab", 0x01, -48, 2437000, 1);
    wlan::SetStations({home, Station("guest", 0x02, -71, 2462000, 0), Station("workshop", 0x03, -83, 2484000, 1)});
    wlan::SetAssociation(home);
    std::array<uint32_t, 64> report{};
    // Each counter gets ten times its index, so 15 reads 150 and a misplaced one is easy to spot.
    // The first three are then overwritten with plausible levels and a rate of 108, which the
    // Advanced page shows as 54.0 Mbps.
    for (size_t i = 0; i < report.size(); ++i) report[i] = uint32_t(i * 10);
    report[0] = uint32_t(-48);
    report[1] = 108;
    report[2] = uint32_t(-95);
    wlan::SetReport(report);
    wlan::SetEeprom(std::vector<uint8_t>(64, 0xC1), std::vector<uint8_t>(128, 0x3A));
}

int RunZwlanProgram(const std::string&) {
    std::string error;
    if (!wlan::Install()) {
        std::fprintf(stderr, "ZWLAN: the WLAN module's devices could not be started\n");
        return 1;
    }
    SetUpWlanNeighbourhood();
    platform::control_panel::Panel panel;
    if (!panel.Load(u"ZWLAN.cpl", &error)) {
        std::fprintf(stderr, "ZWLAN: %s\n", error.c_str());
        return 1;
    }
    panel.Open(0);
    // Waits without a practical limit, so that the library is not unloaded while the applet is
    // still open.
    panel.WaitDone(UINT32_MAX);
    panel.Unload();
    return 0;
}

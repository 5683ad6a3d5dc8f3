// The USB modem port on the real clock: "VDU1:" alone against a far end
// that echoes on interface 0's bulk pair, and the multiplexer's virtual
// ports over "VDU1:" against the module simulator's echoing DLCIs.
// Throughput per channel with every channel streaming, and the round trip of
// a 64-octet echo on the first while the others stream.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include <serial.h>
#include <windows.h>

#include "bench_echo.h"
#include "platform/platform.h"
#include "platform/usb.h"
#include "platform/usb_modem.h"
#include "modemsim/usb_line.h"

namespace {

using platform::usb::ModemModel;

// The multiplexer counts a module whose DSR its parent port cannot tell yet
// as switched off, and "VDU1:" learns the module's lines only once its status
// thread has taken the first serial-state notification. Waits (bounded)
// until the port knows them; they stay known across its close.
bool LinesKnown(LPCWSTR name) {
    HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD status = 0;
    bool known = false;
    for (int i = 0; i < 1000 && !known; i++) {
        known = GetCommModemStatus(h, &status) && (status & MS_DSR_ON) != 0;
        if (!known) Sleep(10);
    }
    CloseHandle(h);
    return known;
}

struct UsbRig : bench_echo::MuxRig {
    std::shared_ptr<ModemModel> model;
    HANDLE vdu = INVALID_HANDLE_VALUE;

    // Empty when the ports are open, else what failed.
    const char* Up(bool mux, int dlcis) {
        platform::Reset();
        if (!platform::usb::InstallDriver(u"QcUsbDrv.dll")) return "QcUsbDrv.dll did not install";
        model = std::make_shared<ModemModel>();
        if (!mux) {
            ModemModel* m = model.get();
            model->OnWrite([m](uint8_t itf, const std::vector<uint8_t>& bytes) { m->Send(itf, bytes); });
        }
        if (!platform::usb::WaitOffered(platform::usb::Plug(model))) return "the module was not taken";
        if (mux) {
            sim = std::make_unique<modemsim::ModemSim>(std::make_unique<modemsim::UsbLine>(model, 0, 0),
                                                       modemsim::Quirks{});
            if (!sim->Start()) return "the module simulator did not start";
            if (!LinesKnown(u"VDU1:")) return "VDU1: did not learn the module's lines";
            chanplex_test::Settings s;
            s.channels = static_cast<DWORD>(dlcis);
            return Open(u"VDU1:", s);
        }
        vdu = CreateFileW(u"VDU1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (vdu == INVALID_HANDLE_VALUE) return "VDU1: did not open";
        COMMTIMEOUTS t{0, 0, 200, 0, 10000};
        SetCommTimeouts(vdu, &t);
        handles.push_back(vdu);
        return "";
    }
    ~UsbRig() {
        Close();
        platform::usb::UnInstallDriver(u"QcUsbDrv.dll");
        platform::Reset();
    }
};

void BM_UsbPort(benchmark::State& state) {
    const bool mux = state.range(0) != 0;
    const int dlcis = static_cast<int>(state.range(1));
    // A loaded host can starve the drivers' threads past the system's own
    // waits (an AT answer, the start of the multiplexer, a DLCI's opening),
    // and a module left in multiplexer mode answers no AT command: the
    // bring-up is done again from the plug, as a user would, at most 3 times.
    std::unique_ptr<UsbRig> rig;
    const char* problem = "";
    for (int attempt = 0; attempt < 3; attempt++) {
        rig.reset();
        rig = std::make_unique<UsbRig>();
        problem = rig->Up(mux, dlcis);
        if (problem[0] == 0) break;
    }
    if (problem[0] != 0) {
        state.SkipWithError(problem);
        return;
    }
    bench_echo::Measure(state, rig->handles, mux ? 32 * 1024 : 64 * 1024);
}
BENCHMARK(BM_UsbPort)
    ->ArgNames({"mux", "dlcis"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 3})
    ->UseRealTime()
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The multiplexer device over "VDU1:": the module simulator on the far end
// of interface 0's bulk pair and serial-state notifications, on virtual time.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "chanplex/chanplex_fixture.h"
#include "platform/debug_output.h"
#include "qc_fixture.h"
#include "modemsim/usb_line.h"

namespace qc_test {
namespace {

namespace clk = platform::clock;
using chanplex_test::Job;
using Bytes = std::vector<BYTE>;

Bytes Pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<BYTE>((i * 7 + i / 251) & 0xFF);
    std::replace(b.begin(), b.end(), BYTE{'+'}, BYTE{'-'});  // "+++" is the escape
    return b;
}

class QcMux : public QcUsb {
protected:
    void SetUp() override {
        QcUsb::SetUp();
        clk::UseVirtualTime();
        ASSERT_TRUE(PlugModem());
        sim = std::make_unique<modemsim::ModemSim>(std::make_unique<modemsim::UsbLine>(model, 0, 0), modemsim::Quirks{});
        ASSERT_TRUE(sim->Start());
        chanplex_test::Settings s;
        s.channels = 2;
        ASSERT_TRUE(chanplex_test::WriteChanplexKeys(s, u"VDU1:"));
        mux = ActivateDeviceEx(u"Drivers\\BuiltIn\\Chanplex", nullptr, 0, nullptr);
        ASSERT_NE(mux, nullptr);
    }
    void TearDown() override {
        for (HANDLE h : handles) Drive([h] { return CloseHandle(h); });
        for (HANDLE p : ports) Drive([p] { return DeactivateDevice(p); });
        if (mux != nullptr) Drive([this] { return DeactivateDevice(mux); });
        sim.reset();
        QcUsb::TearDown();
        clk::UseRealTime();
    }
    // Moves virtual time on, each time once everything has come to rest,
    // until `job` is done.
    void Finish(Job& job) {
        const uint64_t limit = clk::NowMicroseconds() + 900'000'000ull;
        while (!job.Done()) {
            ASSERT_TRUE(Rest());
            if (job.Done()) break;
            const uint64_t now = clk::NowMicroseconds(), next = clk::NextDeadline();
            ASSERT_TRUE(next != UINT64_MAX && now <= limit) << "the call is stuck";
            if (next > now) clk::Advance(next - now);
        }
    }
    // At rest: a removal's teardown waits on the clock itself, and the host
    // driver counts it as running until it ends.
    static bool Rest() {
        if (!platform::usb::WaitEventsDone(0)) return clk::Settle();
        return platform::usb::Settle();
    }
    BOOL Drive(std::function<BOOL()> call) {
        Job job(std::move(call));
        Finish(job);
        return job.result;
    }
    // "VCAn:" activated and opened (its DLCI acquired); reads wait up to 200 ms.
    HANDLE OpenVca(DWORD n) {
        const std::u16string key = u"Drivers\\BuiltIn\\VCA" + chanplex_test::Number(n);
        HANDLE port = ActivateDeviceEx(key.c_str(), nullptr, 0, nullptr);
        if (port == nullptr) return INVALID_HANDLE_VALUE;
        ports.push_back(port);
        const std::u16string name = u"VCA" + chanplex_test::Number(n) + u":";
        HANDLE h = INVALID_HANDLE_VALUE;
        Drive([&] {
            h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            return h != INVALID_HANDLE_VALUE;
        });
        if (h == INVALID_HANDLE_VALUE) return h;
        handles.push_back(h);
        COMMTIMEOUTS t{0, 0, 200, 0, 3000};
        EXPECT_TRUE(SetCommTimeouts(h, &t));
        return h;
    }
    // Written and read back through the module's echo, on every port at once.
    void Echo(const std::vector<HANDLE>& hs, size_t size) {
        const Bytes sent = Pattern(size);
        std::vector<Bytes> back(hs.size());
        std::vector<std::unique_ptr<Job>> jobs;
        for (size_t i = 0; i < hs.size(); i++) {
            HANDLE h = hs[i];
            jobs.push_back(std::make_unique<Job>([h, &sent] {
                DWORD n = 0;
                return WriteFile(h, sent.data(), static_cast<DWORD>(sent.size()), &n, nullptr) && n == sent.size();
            }));
            jobs.push_back(std::make_unique<Job>([h, &back, i, size] {
                BYTE buffer[2048];
                const DWORD start = GetTickCount();
                while (back[i].size() < size && GetTickCount() - start < 60000) {
                    DWORD r = 0;
                    const DWORD want = static_cast<DWORD>(std::min(sizeof buffer, size - back[i].size()));
                    if (!ReadFile(h, buffer, want, &r, nullptr)) break;
                    back[i].insert(back[i].end(), buffer, buffer + r);
                }
                return TRUE;
            }));
        }
        for (auto& j : jobs) Finish(*j);
        for (size_t i = 0; i < hs.size(); i++) {
            EXPECT_TRUE(jobs[2 * i]->result) << i;
            EXPECT_TRUE(back[i] == sent) << "DLCI " << i + 1 << ": " << back[i].size() << " of " << size;
        }
    }

    // Opens "VCAn:" again after its handle was closed.
    HANDLE Reopen(DWORD n) {
        const std::u16string name = u"VCA" + chanplex_test::Number(n) + u":";
        HANDLE h = INVALID_HANDLE_VALUE;
        Drive([&] {
            h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            return h != INVALID_HANDLE_VALUE;
        });
        if (h != INVALID_HANDLE_VALUE) handles.push_back(h);
        return h;
    }
    void Close(HANDLE h) {
        std::erase(handles, h);
        Drive([h] { return CloseHandle(h); });
    }

    static bool Printed(const std::u16string& text) {
        for (const auto& line : platform::debug_output::Lines())
            if (line.find(text) != std::u16string::npos) return true;
        return false;
    }

    std::unique_ptr<modemsim::ModemSim> sim;
    HANDLE mux = nullptr;
    std::vector<HANDLE> ports, handles;
};

TEST_F(QcMux, StartsOverVdu1AndCarriesDataOnItsDlcis) {
    HANDLE first = OpenVca(1);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(sim->Commands(), (std::vector<std::string>{"AT&S0\\Q3", "AT+IPR=115200", "AT+CMUX=0"}));
    EXPECT_TRUE(sim->InMux());
    EXPECT_TRUE(sim->WithPeer([](module_peer::ModulePeer& p) { return p.open[0] && p.open[1]; }));
    HANDLE second = OpenVca(2);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    Echo({first, second}, 5000);  // more than a ring and a bulk transfer hold
    EXPECT_EQ(sim->WithPeer([](module_peer::ModulePeer& p) { return p.badFrames; }), 0);
}

// The module switching itself off drops DSR: the serial state reaches the
// multiplexer through VDU1's status thread and the calls on its DLCI fail.
TEST_F(QcMux, TheModulesSwitchOffReachesItAsSerialState) {
    HANDLE h = OpenVca(1);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Job reader([&] {
        BYTE b[64];
        DWORD n = 0;
        const DWORD start = GetTickCount();
        while (GetTickCount() - start < 60000)
            if (!ReadFile(h, b, sizeof b, &n, nullptr)) return FALSE;
        return TRUE;
    });
    Drive([] {
        Sleep(300);
        return TRUE;
    });
    sim->DropDsr();
    Finish(reader);
    EXPECT_FALSE(reader.result);
    EXPECT_TRUE(Printed(u"Chanplex: Module shutdown detected!"));
    DWORD n = 0;
    EXPECT_FALSE(Drive([&] { return WriteFile(h, "x", 1, &n, nullptr); }));
}

// The module pulled out while the multiplexer runs over "VDU1:" with echo
// traffic on DLCI 1: the calls on "VCA1:" fail within a bound of virtual
// time, the multiplexer lets go of "VDU1:", the module's ports go; plugged in
// again, the multiplexer starts again on the next open.
TEST_F(QcMux, SurpriseRemovalStopsTheMultiplexerAndItStartsAgain) {
    HANDLE h = OpenVca(1);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const Bytes chunk = Pattern(200);
    std::atomic<uint64_t> readFailedAt{0}, writeFailedAt{0};
    std::atomic<size_t> echoed{0};
    Job writer([&] {
        DWORD n = 0;
        const DWORD start = GetTickCount();
        while (GetTickCount() - start < 60000) {
            if (!WriteFile(h, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr) || n != chunk.size()) {
                writeFailedAt = clk::NowMicroseconds();
                return TRUE;
            }
            Sleep(20);
        }
        return FALSE;
    });
    Job reader([&] {
        BYTE b[512];
        DWORD n = 0;
        const DWORD start = GetTickCount();
        while (GetTickCount() - start < 60000) {
            if (!ReadFile(h, b, sizeof b, &n, nullptr)) {
                readFailedAt = clk::NowMicroseconds();
                return TRUE;
            }
            echoed += n;
        }
        return FALSE;
    });
    Drive([] {
        Sleep(500);
        return TRUE;
    });
    ASSERT_GT(echoed.load(), 0u) << "no traffic before the removal";

    // Held as an application would, to see it set once the ports are gone.
    HANDLE detach = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"BrannickQcUsbDetachEvent");
    ASSERT_NE(detach, nullptr);
    const uint64_t pulled = clk::NowMicroseconds();
    platform::usb::UnplugAsync(device);
    Finish(writer);
    Finish(reader);
    EXPECT_TRUE(writer.result) << "a write still succeeds";
    EXPECT_TRUE(reader.result) << "a read still succeeds";
    constexpr uint64_t kBoundUs = 1'000'000;
    EXPECT_LE(readFailedAt - pulled, kBoundUs);
    EXPECT_LE(writeFailedAt - pulled, kBoundUs);
    EXPECT_TRUE(Printed(u"Chanplex: Module shutdown detected!"));
    ASSERT_TRUE(platform::usb::WaitEventsDone());
    // No later than a port kept open would be closed for it.
    EXPECT_LE(clk::NowMicroseconds() - pulled, 5'000'000u);
    for (const auto& name : PortNames())
        EXPECT_TRUE(name.rfind(u"VCA", 0) == 0 || name.rfind(u"MPX", 0) == 0) << std::string(name.begin(), name.end());
    EXPECT_EQ(WaitForSingleObject(detach, 0), WAIT_OBJECT_0);
    CloseHandle(detach);
    DWORD n = 0;
    EXPECT_FALSE(Drive([&] { return WriteFile(h, "x", 1, &n, nullptr); }));
    Close(h);
    UnplugModem(device);  // already gone: nothing more

    sim.reset();
    ASSERT_TRUE(PlugModem());
    sim = std::make_unique<modemsim::ModemSim>(std::make_unique<modemsim::UsbLine>(model, 0, 0), modemsim::Quirks{});
    ASSERT_TRUE(sim->Start());
    HANDLE again = Reopen(1);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_EQ(sim->Commands(), (std::vector<std::string>{"AT&S0\\Q3", "AT+IPR=115200", "AT+CMUX=0"}));
    EXPECT_TRUE(sim->InMux());
    COMMTIMEOUTS t{0, 0, 200, 0, 3000};
    EXPECT_TRUE(SetCommTimeouts(again, &t));
    Echo({again}, 1000);
}

}  // namespace
}  // namespace qc_test

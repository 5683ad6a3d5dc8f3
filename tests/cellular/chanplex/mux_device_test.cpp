// The multiplexer device against the module simulator on "COM2:", on virtual
// time: the start-up dialogue as the simulator logs it, the instance count,
// failed starts that leave the device idle, the AT result matching, the last
// release and the loss of the module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "chanplex/chanplex_fixture.h"
#include "platform/devices.h"
#include "support/leftovers.h"

namespace {

using namespace chanplex_test;
using MuxDevice = ChanplexFixture;

// Each case boots a fresh device, acquires DLCI 1 and compares the full list of commands the
// simulator received, in order.
TEST_F(MuxDevice, StartUpAsTheModuleSeesIt) {
    struct Case {
        const char* name;
        Settings settings;
        Quirks quirks;
        Commands commands;
        int instances;
    };
    // With room for five instances, the case with six channels asks for 4, 5 and 6 in turn. The
    // start goes on to AT+CMUX even so, and the count stays at 5.
    Quirks limited;
    limited.maxInstances = 5;
    Quirks ucs2 = limited;
    // The instance numbers are then sent as UCS2 hex digits, so "4" becomes "0034".
    ucs2.ucs2 = true;
    Quirks numeric;
    numeric.numeric = true;
    // The simulated module listens at 57600 while the keys ask for 115200, so the start has to
    // find the module's rate first.
    Quirks at57600;
    at57600.rate = 57600;
    // In the init list case, the missing entry 0 is passed over, 1 and 2 are sent, and the gap at
    // 3 ends the list, so AT+NEVER at 4 must not appear. Setting enableInitialization moves AT+IPR
    // in front of AT&S0\Q3.
    const Case cases[] = {
        {"plain", {}, {}, {"AT&S0\\Q3", "AT+IPR=115200", "AT+CMUX=0"}, 0},
        {"numeric results", {}, numeric, {"AT&S0\\Q3", "AT+IPR=115200", "AT+CMUX=0"}, 0},
        {"init list with a gap at 0", {0, 3, {u"", u"AT+CREG=1", u"AT+CGREG=1", u"", u"AT+NEVER"}}, {},
         {"AT&S0\\Q3", "AT+IPR=115200", "AT+CREG=1", "AT+CGREG=1", "AT+CMUX=0"}, 0},
        {"six channels, five taken", {0, 6}, limited,
         {"AT&S0\\Q3", "AT+IPR=115200", "AT+CSCS?", "AT^SCFG=\"MEopMode/Mux/Instances\",\"4\"",
          "AT^SCFG=\"MEopMode/Mux/Instances\",\"5\"", "AT^SCFG=\"MEopMode/Mux/Instances\",\"6\"", "AT+CMUX=0"},
         5},
        {"ucs2", {0, 5}, ucs2,
         {"AT&S0\\Q3", "AT+IPR=115200", "AT+CSCS?", "AT^SCFG=\"MEopMode/Mux/Instances\",\"0034\"",
          "AT^SCFG=\"MEopMode/Mux/Instances\",\"0035\"", "AT+CMUX=0"},
         5},
        {"autobaud from 57600", {1, 3}, at57600, {"AT+IPR=115200", "AT&S0\\Q3", "AT+CMUX=0"}, 0},
        {"autobaud at the target", {1, 3}, {}, {"AT+IPR=115200", "AT&S0\\Q3", "AT+CMUX=0"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Boot(c.settings, c.quirks);
        DWORD token = 0;
        ASSERT_TRUE(Acquire(1, &token));
        EXPECT_NE(token, 0u);
        EXPECT_EQ(sim->Commands(), c.commands);
        EXPECT_TRUE(sim->InMux());
        EXPECT_EQ(sim->Instances(), c.instances);
        // DLCI 0 is the multiplexer's control channel; it must be open besides the acquired one.
        EXPECT_TRUE(sim->WithPeer([](module_peer::ModulePeer& p) { return p.open[0]; }));
        EXPECT_TRUE(Release());
        EXPECT_FALSE(sim->InMux());
        EXPECT_FALSE(platform::serial::HostOpen(2));
        // Called by hand to give the next case a new platform, registry and simulator. The SetUp
        // after the last case leaves a state that the framework's own TearDown can take down.
        TearDown();
        SetUp();
    }
}

TEST_F(MuxDevice, FailedStartsLeaveItIdleAndTheNextAcquisitionRetries) {
    struct Case {
        const char* name;
        Quirks quirks;
    };
    Quirks refused;
    refused.refuseCmux = true;
    Quirks cme10;  // "+CME ERROR: 10" holds a "0\r": never OK
    cme10.resultFor = {{"AT+IPR", "+CME ERROR: 10"}};
    Quirks silentCmux;  // the echo "AT+CMUX=0\r" holds a "0\r": never OK
    silentCmux.silentFor = {"AT+CMUX"};
    // This hits the first command of the dialogue, AT&S0\Q3, so the start fails before the rate or
    // the multiplexer is set.
    Quirks cme21;
    cme21.resultFor = {{"AT&S0", "+CME ERROR: 21"}};
    for (const Case& c : {Case{"cmux refused", refused}, Case{"cme 10", cme10}, Case{"silent cmux", silentCmux},
                          Case{"cme 21", cme21}}) {
        SCOPED_TRACE(c.name);
        Boot({}, c.quirks);
        // Starts as a non-zero value so that the 0 checked below must have been written by the
        // failed call.
        DWORD token = 0xFFFF;
        EXPECT_FALSE(Acquire(1, &token));
        EXPECT_EQ(token, 0u);
        EXPECT_FALSE(platform::serial::HostOpen(2));
        // The device must not remember the failure: a second acquisition has to send commands
        // again, which makes the simulator's list longer.
        const size_t first = sim->Commands().size();
        EXPECT_FALSE(Acquire(1, &token));
        EXPECT_GT(sim->Commands().size(), first);  // the whole start again
        TearDown();
        SetUp();
    }
}

TEST_F(MuxDevice, ModuleLossForcesTheDeviceOff) {
    Boot({}, {});
    // Taken after Boot but before the acquisition, so the comparison at the end covers the threads
    // that the start creates.
    const support::Leftovers before = support::Leftovers::Now();
    DWORD token = 0;
    ASSERT_TRUE(Acquire(1, &token));
    sim->DropDsr();
    // The loss is noticed by the device's own threads, which need virtual time to move; no call is
    // made on the device meanwhile.
    Drive([] {
        Sleep(2000);
        return TRUE;
    });
    EXPECT_TRUE(Printed("Chanplex: Module shutdown detected!"));
    EXPECT_FALSE(platform::serial::HostOpen(2));
    // The acquisition is still counted; its release closes nothing more.
    EXPECT_TRUE(Release());
    EXPECT_EQ(support::Leftovers::Now().threads, before.threads);
}

TEST_F(MuxDevice, LastReleaseSwitchesTheModuleOff) {
    // The fourth value is enableShutdown, which makes the last release switch the module off.
    Boot({0, 3, {}, 1}, {});
    DWORD token = 0;
    ASSERT_TRUE(Acquire(2, &token));
    ASSERT_TRUE(Acquire(3, &token));
    // Acquisitions are counted across DLCIs: with two held, the first release leaves the module in
    // multiplexer mode, and only the second runs the close-down, then AT^SMSO, then closes the
    // port.
    EXPECT_TRUE(Release());
    EXPECT_TRUE(sim->InMux());
    EXPECT_TRUE(Release());
    EXPECT_TRUE(sim->WithPeer([](module_peer::ModulePeer& p) {
        return std::count(p.log[0].begin(), p.log[0].end(), "CLD") == 1;
    }));
    const Commands commands = sim->Commands();
    EXPECT_EQ(commands.back(), "AT^SMSO");
    EXPECT_TRUE(sim->PoweredOff());
    EXPECT_FALSE(platform::serial::HostOpen(2));
}

TEST_F(MuxDevice, ControlCodeErrors) {
    // 70 channels put ports on DLCIs 64 to 70, beyond the highest one the scan takes; the debug
    // line checked at the end names the first of them.
    Boot({0, 70}, {});
    DWORD returned = 0, out = 0, dlci = 64;
    EXPECT_FALSE(DeviceIoControl(mpx, IOCTL_MUX_ACQUIRE, &dlci, 4, &out, 4, &returned, nullptr));  // above the scan's 63
    // Two octets are too few for the DLCI, which is a DWORD.
    EXPECT_FALSE(DeviceIoControl(mpx, IOCTL_MUX_ACQUIRE, &dlci, 2, &out, 4, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The power states run from D0 (0) to D4 (4), so 5 is the first value out of range.
    DWORD state = 5;
    EXPECT_FALSE(DeviceIoControl(mpx, 0x321008, nullptr, 0, &state, 4, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    BYTE caps[48];
    EXPECT_TRUE(DeviceIoControl(mpx, 0x321000, nullptr, 0, caps, 48, &returned, nullptr));
    EXPECT_EQ(caps[0], 0x1F);
    EXPECT_EQ(returned, 48u);
    EXPECT_FALSE(DeviceIoControl(mpx, 0x32100C, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_TRUE(Printed("Chanplex: ScanVirtualPorts() DLCI 64"));
}

// Runs with basePortReopen, the fifth setting, off and on. In both modes RTS drops in D3 and
// returns in D0 with the same rate and handshake; only with the setting on is the port closed and
// opened in between.
TEST_F(MuxDevice, SuspendAndResume) {
    for (DWORD reopen : {0u, 1u}) {
        SCOPED_TRACE(reopen);
        Boot({0, 3, {}, 0, reopen}, {});
        DWORD token = 0;
        ASSERT_TRUE(Acquire(1, &token));
        // The log's length before the suspend, so that the search below sees only line changes
        // made after it.
        const size_t opensBefore = platform::serial::HostLineLog(2).size();
        EXPECT_EQ(Power(D3), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_TRUE(Printed("Chanplex: Stopping data flow on parent port"));
        EXPECT_EQ(platform::serial::HostLines(2) & platform::serial::kLineRts, 0u);
        EXPECT_EQ(Printed("Chanplex: <- CBasePort::Suspend()"), reopen != 0);
        EXPECT_EQ(Power(D0), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_TRUE(Printed("Chanplex: (Re)Starting data flow on parent port"));
        EXPECT_NE(platform::serial::HostLines(2) & platform::serial::kLineRts, 0u);
        EXPECT_EQ(Printed("Chanplex: <- CBasePort::Resume() TRUE"), reopen != 0);
        const DCB dcb = platform::serial::LastDcb(2);
        EXPECT_EQ(dcb.BaudRate, 115200u);
        EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_HANDSHAKE));
        if (reopen != 0) {
            // Closed (lines down) and opened again.
            const auto log = platform::serial::HostLineLog(2);
            bool down = false;
            // An entry with all lines at 0 is the trace of the close. The port is open again by
            // the time the log is read, so its present state could not show this.
            for (size_t i = opensBefore; i < log.size(); i++) down = down || log[i].lines == 0;
            EXPECT_TRUE(down);
        }
        EXPECT_TRUE(platform::serial::HostOpen(2));
        EXPECT_TRUE(Release());
        EXPECT_FALSE(platform::serial::HostOpen(2));
        TearDown();
        SetUp();
    }
}

TEST_F(MuxDevice, FailedReopenAndLastReleaseWhileSuspended) {
    Quirks q;
    q.dtrEndsMux = true;  // the lost port took the module out of mux mode
    Boot({0, 3, {}, 0, 1}, q);
    DWORD token = 0;
    ASSERT_TRUE(Acquire(1, &token));
    EXPECT_EQ(Power(D3), static_cast<DWORD>(ERROR_SUCCESS));
    // Enough failures to outlast any repeated tries of the resume; the count is set back to 0
    // before the next start.
    platform::serial::FailOpens(2, 1000);
    Power(D0);
    EXPECT_TRUE(Printed("Chanplex: CBasePort::Resume() -> ERR cannot reopen port !!!"));
    EXPECT_TRUE(Printed("Chanplex: <- CBasePort::Resume() FALSE"));
    // The acquisition survives the failed resume and still has to be given back, or the next one
    // would not be a first acquisition and would start nothing.
    EXPECT_TRUE(Release());
    platform::serial::FailOpens(2, 0);

    // A last release in D3 stops without waiting for a resume.
    ASSERT_TRUE(Acquire(1, &token));
    EXPECT_EQ(Power(D3), static_cast<DWORD>(ERROR_SUCCESS));
    Release();
    EXPECT_FALSE(platform::serial::HostOpen(2));
    // And the next start runs through the lifted bar.
    EXPECT_EQ(Power(D0), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(Acquire(1, &token));
    EXPECT_TRUE(Release());
}

// Going to D4 has three outcomes. Without enableShutdown the module is told nothing and the port
// stays open. With it, "PSC 5" is sent and the port closed, and the result depends on whether the
// module switches off.
TEST_F(MuxDevice, SystemShutdown) {
    struct Case {
        DWORD enableShutdown;
        bool moduleObeys;
        DWORD result;
    };
    for (const Case c : {Case{0, true, ERROR_SUCCESS}, Case{1, true, ERROR_SUCCESS}, Case{1, false, ERROR_GEN_FAILURE}}) {
        // Gives each case its own number: 1, 11 and 10.
        SCOPED_TRACE(c.enableShutdown * 10 + c.moduleObeys);
        Quirks q;
        q.powerOffOnPsc5 = c.moduleObeys;
        Boot({0, 3, {}, c.enableShutdown}, q);
        DWORD token = 0;
        ASSERT_TRUE(Acquire(1, &token));
        const uint64_t start = clk::NowMicroseconds();
        EXPECT_EQ(Power(D4), c.result);
        const bool psc = sim->WithPeer([](module_peer::ModulePeer& p) {
            return std::count(p.log[0].begin(), p.log[0].end(), "PSC 5") == 1;
        });
        EXPECT_EQ(psc, c.enableShutdown != 0);
        EXPECT_EQ(platform::serial::HostOpen(2), c.enableShutdown == 0);
        // A module that ignores the request is waited for at least 60 s of virtual time before
        // ERROR_GEN_FAILURE is returned.
        if (!c.moduleObeys) EXPECT_GE(clk::NowMicroseconds() - start, 60'000'000u);
        Release();
        TearDown();
        SetUp();
    }
}

}  // namespace

namespace {

// Each start as "COM2:" saw it: the receive event is armed once, before the
// engine's first call on the port (its queue sizes), and the port is read
// before the first wait, so octets of the module that came before the event
// was armed are taken too. Paced and unpaced lines; every start succeeds.
TEST_F(MuxDevice, TheParentPortIsArmedBeforeTheMultiplexerSpeaks) {
    Quirks q;
    q.dtrEndsMux = true;
    Boot({0, 3, {}, 1}, q);
    // Drops what was recorded during Boot, so that the journals read below belong to the four
    // starts.
    platform::devices::ClearJournals();
    for (bool paced : {true, false, true, false}) {
        SCOPED_TRACE(paced ? "paced" : "unpaced");
        platform::serial::SetPaced(2, paced);
        DWORD token = 0;
        EXPECT_TRUE(Acquire(1, &token));
        EXPECT_TRUE(Release());
    }
    size_t starts = 0;
    for (const auto& journal : platform::devices::Journals(u"COM2:")) {
        const auto& calls = journal.calls;
        // The end iterator stands for "not armed yet". It is compared again on each later match,
        // which is how a second arming is caught.
        auto armed = calls.end();
        for (auto c = calls.begin(); c != calls.end(); ++c) {
            DWORD mask = 0;
            if (c->call == platform::devices::Call::Control && c->code == IOCTL_SERIAL_SET_WAIT_MASK &&
                c->in.size() >= 4) {
                memcpy(&mask, c->in.data(), 4);
            }
            // The mask stays 0 for every call that is not a set-wait-mask, so this skips those as
            // well as masks without EV_RXCHAR.
            if ((mask & EV_RXCHAR) == 0) continue;
            EXPECT_EQ(armed, calls.end()) << "armed again";
            armed = c;
        }
        // A journal that never arms the event is passed over. The count of 4 after the loop keeps
        // the test from succeeding when none of them does.
        if (armed == calls.end()) continue;
        starts++;
        // Code 0 matches any code; the search for a read uses it, as only the kind of call matters
        // there.
        const auto isCall = [](platform::devices::Call call, DWORD code) {
            return [call, code](const platform::devices::JournalEntry& e) {
                return e.call == call && (code == 0 || e.code == code);
            };
        };
        const auto queue = std::find_if(calls.begin(), calls.end(),
                                        isCall(platform::devices::Call::Control, IOCTL_SERIAL_SET_QUEUE_SIZE));
        EXPECT_LT(armed - calls.begin(), queue - calls.begin());
        const auto wait = std::find_if(armed, calls.end(),
                                       isCall(platform::devices::Call::Control, IOCTL_SERIAL_WAIT_ON_MASK));
        // Searched from the arming on, so an earlier read does not count. If there is none, the
        // position is the end of the journal and the comparison below fails.
        const auto read = std::find_if(armed, calls.end(), isCall(platform::devices::Call::Read, 0));
        EXPECT_LT(read - calls.begin(), wait - calls.begin());
    }
    EXPECT_EQ(starts, 4u);
}

}  // namespace

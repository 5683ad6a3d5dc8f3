// tshark's 27.010 dissector reads the sessions the peer records: every frame
// well formed, every check sequence correct, the fields as the peer logged.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

#include "mux_link.h"
#include "peer/tshark_check.h"

namespace mux_test {
namespace {

using mux_tshark::Shell;
using mux_tshark::TsharkProblem;

// Records sessions at the peer and has tshark decode them as an independent reader. RecordSession
// mixes data both ways, modem status and a closing power saving command, so the capture holds
// several kinds of frame. The first test compares the decoding with the peer's log; the second
// sends a damaged frame to prove that the dissector reports one.
void RecordSession(Link& l, int version) {
    module_peer::Knobs knobs;
    l.Start(static_cast<DWORD>(version), 8, 3);
    for (DWORD d = 1; d <= 3; ++d) l.Open(d);
    for (int round = 0; round < 3; ++round) {
        l.Write(1, Bytes(300, static_cast<uint8_t>(round)));
        l.peer.Write(2, Bytes(200, static_cast<uint8_t>(round + 8)));
        l.peer.SendMsc(3, 0x8D);
        l.Pump();
        l.Tick();
    }
    MuxSendPowerSaving(l.engine, 0);
    l.Pump();
}

class MuxTshark : public ::testing::TestWithParam<int> {};

TEST_P(MuxTshark, DecodesTheSessionAsThePeerLoggedIt) {
    const std::string problem = TsharkProblem();
    // A machine where tshark cannot be used skips the test with the reason instead of failing it.
    if (!problem.empty()) GTEST_SKIP() << problem;
    Link l;
    RecordSession(l, GetParam());
    mux_tshark::ExpectDecodedAsLogged(l.peer, "session-v" + std::to_string(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Versions, MuxTshark, ::testing::Values(3, 4));

TEST(MuxTshark, SeesABadChecksum) {
    const std::string problem = TsharkProblem();
    if (!problem.empty()) GTEST_SKIP() << problem;
    Link l;
    l.Start(3);
    l.Open(1);
    l.peer.SendFrame(1, 0xEF, Text("bad"), {true, false, false, -1});
    l.Pump();
    // The process id keeps test processes running at the same time from overwriting each other's
    // capture.
    const std::string path = ::testing::TempDir() + "/mux-bad-" + std::to_string(getpid()) + ".pcap";
    ASSERT_TRUE(l.peer.WritePcap(path));
    int status = 0;
    const std::string out =
        Shell("tshark -n -r '" + path + "' -T fields -e mux27010.checksum_correct -e _ws.expert.message 2>/dev/null", &status);
    // The output is already in memory, so the capture is removed before the check and does not
    // stay behind when it fails.
    std::remove(path.c_str());
    EXPECT_NE(out.find("Checksum: incorrect"), std::string::npos) << out;
}

}  // namespace
}  // namespace mux_test

// tshark's 27.010 dissector reads the sessions the peer records: every frame
// well formed, every check sequence correct, the fields as the peer logged.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

#include "mux_link.h"

namespace mux_test {
namespace {

std::string Shell(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

std::string TsharkProblem() {
    int status = 0;
    const std::string v = Shell("tshark -v 2>&1", &status);
    if (status != 0) return "tshark cannot run here: " + v.substr(0, 200);
    int protocols = 0;
    Shell("tshark -G protocols 2>/dev/null | grep -q mux27010", &protocols);
    if (protocols != 0) return "this tshark has no 27.010 dissector";
    return "";
}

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
    if (!problem.empty()) GTEST_SKIP() << problem;
    Link l;
    RecordSession(l, GetParam());
    const std::string path =
        ::testing::TempDir() + "/mux-session-v" + std::to_string(GetParam()) + "-" + std::to_string(getpid()) + ".pcap";
    ASSERT_TRUE(l.peer.WritePcap(path));
    int status = 0;
    const std::string out = Shell("tshark -n -r '" + path +
                                    "' -T fields -E separator=';' -E occurrence=f -e mux27010.direction -e mux27010.address.dlciaddress"
                                    " -e mux27010.control.frametype -e mux27010.control.frametype.ns"
                                    " -e mux27010.control.frametype.nr -e mux27010.checksum_correct -e _ws.malformed"
                                    " -e _ws.expert.message 2>/dev/null",
                                &status);
    std::remove(path.c_str());
    ASSERT_EQ(status, 0) << out;
    std::istringstream lines(out);
    std::string line;
    size_t i = 0;
    for (; std::getline(lines, line); ++i) {
        ASSERT_LT(i, l.peer.frames.size()) << line;
        // frames holds every frame in capture order, the lost ones too
        while (l.peer.frames[i].type == "I (lost)") ++i;
        const module_peer::FrameRecord& f = l.peer.frames[i];
        std::vector<std::string> v;
        std::stringstream fields(line);
        for (std::string item; std::getline(fields, item, ';');) v.push_back(item);
        v.resize(8);
        SCOPED_TRACE("frame " + std::to_string(i) + " " + f.type + ": " + line);
        if (getenv("MUX_TSHARK_SHOW") != nullptr) std::fprintf(stderr, "%s %s\n", f.type.c_str(), line.c_str());
        static const std::map<std::string, std::string> kTypes = {
            {"SABM", "0x2f"}, {"UA", "0x63"}, {"DM", "0x0f"}, {"DISC", "0x43"}, {"UIH", "0xef"},
            {"I", "0x00"},    {"RR", "0x01"}, {"RNR", "0x05"}, {"REJ", "0x09"}};
        EXPECT_EQ(v[0], f.fromModule ? "0x01" : "0x00");
        EXPECT_EQ(v[1], std::to_string(f.dlci));
        ASSERT_EQ(kTypes.count(f.type), 1u);
        EXPECT_EQ(v[2], kTypes.at(f.type));
        EXPECT_EQ(v[5], "1") << "checksum";
        EXPECT_EQ(v[6], "") << "malformed";
        EXPECT_EQ(v[7].find("Checksum: incorrect"), std::string::npos);
        const bool sequenced = f.type == "I" || f.type == "RR" || f.type == "RNR" || f.type == "REJ";
        if (sequenced) {
            EXPECT_EQ(v[4], std::to_string(f.nr));
            if (f.type == "I") {
                EXPECT_EQ(v[3], std::to_string(f.ns));
            }
        }
    }
    EXPECT_EQ(i, l.peer.pcapRecords.size());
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
    const std::string path = ::testing::TempDir() + "/mux-bad-" + std::to_string(getpid()) + ".pcap";
    ASSERT_TRUE(l.peer.WritePcap(path));
    int status = 0;
    const std::string out =
        Shell("tshark -n -r '" + path + "' -T fields -e mux27010.checksum_correct -e _ws.expert.message 2>/dev/null", &status);
    std::remove(path.c_str());
    EXPECT_NE(out.find("Checksum: incorrect"), std::string::npos) << out;
}

}  // namespace
}  // namespace mux_test

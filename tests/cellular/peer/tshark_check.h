// tshark's 27.010 dissector over a session the module peer recorded: every
// frame well formed, every check sequence correct, direction, DLCI, type and
// sequence numbers as the peer logged them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "peer/module_peer.h"

namespace mux_tshark {

// The output is read to its end before pclose, so the command cannot stall on a full pipe. The
// status is what pclose reports, 0 for success, or -1 when the command could not be started.
inline std::string Shell(const std::string& command, int* status) {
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

// Returns the reason why the check cannot run, or an empty string when tshark and the dissector
// are both there.
inline std::string TsharkProblem() {
    int status = 0;
    const std::string v = Shell("tshark -v 2>&1", &status);
    if (status != 0) return "tshark cannot run here: " + v.substr(0, 200);
    int protocols = 0;
    // The shell reports the status of the last command in the pipe, so 0 here means that grep
    // found the dissector.
    Shell("tshark -G protocols 2>/dev/null | grep -q mux27010", &protocols);
    if (protocols != 0) return "this tshark has no 27.010 dissector";
    return "";
}

// Writes the peer's capture and checks tshark's reading of it.
inline void ExpectDecodedAsLogged(const module_peer::ModulePeer& peer, const std::string& tag) {
    // The process number keeps test processes running side by side from writing the same capture.
    const std::string path =
        ::testing::TempDir() + "/mux-" + tag + "-" + std::to_string(getpid()) + ".pcap";
    ASSERT_TRUE(peer.WritePcap(path));
    int status = 0;
    // Each packet gives one line with eight fields in the order asked for, which become v[0] to
    // v[7] below. Keeping just the first occurrence of a field stops repeated values from filling
    // a column.
    const std::string out = Shell("tshark -n -r '" + path +
                                    "' -T fields -E separator=';' -E occurrence=f -e mux27010.direction -e mux27010.address.dlciaddress"
                                    " -e mux27010.control.frametype -e mux27010.control.frametype.ns"
                                    " -e mux27010.control.frametype.nr -e mux27010.checksum_correct -e _ws.malformed"
                                    " -e _ws.expert.message 2>/dev/null",
                                &status);
    // Removed ahead of the assertions, so that a failing one leaves no capture behind.
    std::remove(path.c_str());
    ASSERT_EQ(status, 0) << out;
    std::istringstream lines(out);
    std::string line;
    size_t i = 0;
    for (; std::getline(lines, line); ++i) {
        ASSERT_LT(i, peer.frames.size()) << line;
        // frames holds every frame in capture order, the lost ones too
        while (peer.frames[i].type == "I (lost)") ++i;
        const module_peer::FrameRecord& f = peer.frames[i];
        std::vector<std::string> v;
        std::stringstream fields(line);
        for (std::string item; std::getline(fields, item, ';');) v.push_back(item);
        // getline yields no item for an empty field at the end of a line, which is usual for the
        // expert message, so the list is filled up before it is indexed.
        v.resize(8);
        SCOPED_TRACE("frame " + std::to_string(i) + " " + f.type + ": " + line);
        if (getenv("MUX_TSHARK_SHOW") != nullptr) std::fprintf(stderr, "%s %s\n", f.type.c_str(), line.c_str());
        // The types are control octets without the poll/final bit: a SABM sent as 0x3F is listed
        // as 0x2f, a UA sent as 0x73 as 0x63.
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
    EXPECT_EQ(i, peer.pcapRecords.size());
}

}  // namespace mux_tshark

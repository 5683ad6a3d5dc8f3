// tshark reads the host driver's usbmon capture: the class requests carry
// what the ports meant, the notifications what the model sent.
#include <cstdio>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "qc_fixture.h"

namespace qc_test {
namespace {

// Returns the command's standard output. The status is -1 when the pipe cannot be opened,
// otherwise what pclose reports, which is 0 only for a normal exit with code 0.
std::string Shell(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    // The output is read to its end before pclose, so the command is not cut off while still
    // writing.
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

TEST_F(QcUsb, TsharkDecodesTheClassRequestsAndNotifications) {
    int status = 0;
    // A nonzero status covers both a missing tshark and one that fails to start; either skips the
    // test.
    Shell("tshark -v >/dev/null 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "tshark cannot run here";
    const std::string path = "/tmp/qcusb_" + std::to_string(getpid()) + ".pcap";
    // The capture starts before the plug, so that the requests made while opening the ports are in
    // it.
    ASSERT_TRUE(platform::usb::StartCapture(path));
    ASSERT_TRUE(PlugModem());
    // The declarators run from left to right, so VDU2: opens before VDU1:. The expected list below
    // relies on that order.
    HANDLE vdu = OpenPort(u"VDU2:"), vdu1 = OpenPort(u"VDU1:"), qcc = OpenPort(u"QCC1:");
    ASSERT_NE(vdu, INVALID_HANDLE_VALUE);
    DWORD ret = 0, n = 0;
    ASSERT_TRUE(DeviceIoControl(vdu, 0x1B0004, nullptr, 0, nullptr, 0, &ret, nullptr));  // break on
    ASSERT_TRUE(DeviceIoControl(vdu, 0x1B0010, nullptr, 0, nullptr, 0, &ret, nullptr));  // DTR off
    ASSERT_TRUE(WriteFile(qcc, "AT\r", 3, &n, nullptr));
    // Gives the answer up to 5000 ms to arrive instead of letting the read wait without limit.
    ASSERT_TRUE(SetTimeouts(qcc, 0, 0, 5000));
    char b[32];
    ASSERT_TRUE(ReadFile(qcc, b, sizeof b, &n, nullptr));
    model->SendSerialState(2, 0x0003, 0);
    DWORD modem = 0;
    for (int i = 0; i < 5000; ++i) {
        if (DeviceIoControl(vdu, kGetModemStatus, nullptr, 0, &modem, 4, &ret, nullptr)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (HANDLE h : {vdu, vdu1, qcc}) ClosePort(h);
    UnplugModem(device);
    // The capture is ended before tshark reads the file.
    platform::usb::StopCapture();

    // Class requests: type, request, value, index as the ports meant them.
    const std::string requests = Shell(
        "tshark -r " + path +
            " -Y 'usb.bmRequestType == 0x21 || usb.bmRequestType == 0xa1' -T fields -e usb.bmRequestType"
            " -e usb.setup.bRequest -e usb.setup.wValue -e usb.setup.wIndex 2>/dev/null",
        &status);
    ASSERT_EQ(status, 0);
    // The columns are separated by tabs, with the request in decimal and the value in hex. The
    // last is the interface: 2 for VDU2:, 0 for VDU1:, 1 for QCC1:.
    const std::vector<std::string> want = {
        "0x21\t34\t0x0003\t2",      // SET_CONTROL_LINE_STATE, VDU2 opens
        "0x21\t34\t0x0003\t0",      // VDU1 opens
        "0x21\t35\t0xffff\t2",      // SEND_BREAK on
        "0x21\t34\t0x0002\t2",      // DTR off, RTS on
        "0x21\t0\t0x0000\t1",       // SEND_ENCAPSULATED_COMMAND
        "0xa1\t1\t0x0000\t1",       // GET_ENCAPSULATED_RESPONSE
    };
    std::vector<std::string> got;
    for (const std::string& line : Lines(requests)) got.push_back(line);
    // More requests may follow these six, so only the beginning is compared, in order.
    ASSERT_GE(got.size(), want.size()) << requests;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << requests;

    // Notifications on the interrupt endpoints: RESPONSE_AVAILABLE, then SERIAL_STATE.
    const std::string notes = Shell("tshark -r " + path +
                                        " -Y 'usb.transfer_type == 0x01 && usb.capdata' -T fields -e usb.endpoint_address"
                                        " -e usb.capdata 2>/dev/null",
                                    &status);
    ASSERT_EQ(status, 0);
    const std::vector<std::string> n2 = Lines(notes);
    ASSERT_EQ(n2.size(), 2u) << notes;
    // Little-endian fields: a1 01, value 0000, interface 0100 = 1, length 0000.
    EXPECT_EQ(n2[0], "0x84\ta101000001000000");
    // Here the interface is 0200 = 2 and the length 0200 = 2, followed by the state 0300 = 0x0003
    // that the model sent.
    EXPECT_EQ(n2[1], "0x82\ta1200000020002000300");
    unlink(path.c_str());
}

}  // namespace
}  // namespace qc_test

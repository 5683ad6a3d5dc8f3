// Serial ports on host pseudo-terminals: "COMn:" is a stream driver
// ("Serial.dll", prefix COM) whose bytes reach a pty; the test reads them at
// the other end.
#pragma once

#include <string>

#include <serial.h>

namespace platform::serial {

// Activates "COMn:" (n 1 to 9) through the device manager; false when the
// pty or the activation fails. A port not attached does not open.
bool Attach(int index);
// Reads what the device wrote to the port, waiting (real time) until
// `size` bytes have come or `realTimeoutMs` passed.
std::string Read(int index, size_t size, uint32_t realTimeoutMs = 5000);
// The state block last set on the port, and how many sets there were.
DCB LastDcb(int index);
int DcbSets(int index);

void Reset();

}  // namespace platform::serial

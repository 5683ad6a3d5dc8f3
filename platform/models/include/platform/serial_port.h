// Serial ports "COMn:": a stream driver ("Serial.dll", prefix COM) with the
// serial driver contract (reads with time-outs, the codes 0x1B0004 to
// 0x1B005C). Its bytes reach a host pty (the address banner reads them there)
// or, once a far end is attached, an in-process far end: a module model that
// reads and writes the line and drives CTS, DSR, RING and RLSD.
//
// The line moves bytes at the DCB's rate on the platform clock (10 bits per
// octet), one way at the host's rate and the other at the far end's; octets
// sent while the two rates differ arrive garbled. CTS output flow holds the
// host's transmission while CTS is off; the far end holds its own while the
// host's RTS is off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <serial.h>

namespace platform::serial {

// Activates "COMn:" (n 1 to 9) through the device manager; false when the
// pty or the activation fails. A port not attached does not open.
bool Attach(int index);
// Reads what the device wrote to the pty, waiting (real time) until `size`
// bytes have come or `realTimeoutMs` passed.
std::string Read(int index, size_t size, uint32_t realTimeoutMs = 5000);
// The state block last set on the port, and how many sets there were.
DCB LastDcb(int index);
int DcbSets(int index);

// ---- The far end ----------------------------------------------------------
// From now on the port's bytes go to the far end, not to the pty.
bool AttachFarEnd(int index);
// Octets that reached the far end, waiting on the platform clock up to
// `timeoutMs` (INFINITE: no limit) for the first; at most `size` are taken.
size_t FarRead(int index, void* buffer, size_t size, uint32_t timeoutMs);
// Octets the far end sends to the host; they arrive at the far end's rate.
void FarWrite(int index, const void* data, size_t size);
// The far end drops what it sent that has not reached the host yet (a
// module that leaves mux mode or switches off flushes its transmitter).
void FarPurge(int index);
// Waits on the platform clock until octets reached the far end or the host's
// lines changed after `seen` (a value of HostChanges), or the time-out.
bool FarWait(int index, uint32_t seen, uint32_t timeoutMs);
uint32_t HostChanges(int index);
// Ends the far end's FarWait as a change of the host's lines would.
void PokeFar(int index);
// The far end's line rate (initially 115200) and its lines (MS_ bits).
void SetFarRate(int index, DWORD baud);
void SetFarLines(int index, DWORD modemStatus);
DWORD FarLines(int index);
// Without pacing octets cross the line at once.
void SetPaced(int index, bool paced);
// Octets the far end wrote that the host has not read yet.
size_t HostUnread(int index);

constexpr DWORD kLineDtr = 0x1;
constexpr DWORD kLineRts = 0x2;
DWORD HostLines(int index);  // kLineDtr | kLineRts
DWORD HostRate(int index);   // the DCB's rate
bool HostOpen(int index);

// Each change of the host's DTR, RTS or rate, oldest first.
struct LineChange {
    uint64_t timeUs;  // platform clock
    DWORD lines;      // kLineDtr | kLineRts after the change
    DWORD baud;
};
std::vector<LineChange> HostLineLog(int index);

// ---- Faults ---------------------------------------------------------------
// Each WriteFile takes at most `limit` octets (0: no limit).
void SetWriteLimit(int index, uint32_t limit);
// The next `count` writes take nothing: each returns 0 after its time-out.
void StallWrites(int index, uint32_t count);
// The next `times` calls of a serial code fail with ERROR_GEN_FAILURE;
// kReadCall and kWriteCall stand for ReadFile and WriteFile.
constexpr DWORD kReadCall = 1;
constexpr DWORD kWriteCall = 2;
void FailCall(int index, DWORD code, uint32_t times);
// The next `times` opens (CreateFile) fail with ERROR_OPEN_FAILED.
void FailOpens(int index, uint32_t times);

void Reset();

}  // namespace platform::serial

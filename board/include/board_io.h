// The board I/O library: register windows, GPIO pins, the OS
// timer's delays and the polled I2C bus master. Each deliverable links its
// own copy (board_library in board/CMakeLists.txt), named by BOARD_COPY, so
// that it keeps its own windows, mutex handles and i2c_buserr.
#pragma once

#include <windows.h>

#ifndef BOARD_COPY
#error "BOARD_COPY names the deliverable's copy of the board library (see board_library())"
#endif

namespace BOARD_COPY {

// ---- Register mapping ----------------------------------------------------

// Makes `size` bytes of the kernel-mapped register block at kernelAddress
// accessible, read/write and uncached; 0 on failure. The label only names
// the block.
PVOID VirtualAllocCopy(unsigned size, const char* label, DWORD kernelAddress);
// The GPIO block's window, mapped on the first call; 0 when it cannot be.
PVOID MapGpioRegs();
// Releases the GPIO window; returns 1.
BOOL UnmapBoardRegs();

// ---- GPIO (regs: a GPIO window from MapGpioRegs or the caller's own) --------

void SetGpioMode(PVOID regs, int pin, int output, int level);
void SetGpioModeLocked(PVOID regs, int pin, int output, int level);  // under "GPIO--MUTEX"
void SetGpioLevel(PVOID regs, int pin, int level);
int GetGpioLevel(PVOID regs, int pin);  // 1 or 0

// ---- Timer and delays ----------------------------------------------------

PVOID AllocOSTimer();       // the OS-timer window, mapped on the first call
DWORD udelay(DWORD us);     // busy-waits at least us microseconds; returns us
DWORD DelayLoopMs(DWORD count);  // uncalibrated busy loop; returns 0
DWORD ReadCpuId();          // the processor's main identification register

// ---- I2C bus master ------------------------------------------------------

// Bus-error flag: set by a NAK on an address byte and by a time-out; while
// set, i2c_WriteByte and i2c_ReadByte fail at once.
extern DWORD i2c_buserr;

BOOL i2c_Open();
BOOL i2c_Close();
BOOL I2cLock();    // 1 when "I2C--SEMAPHORE" is owned, 0 after a failed or timed-out wait
BOOL I2cUnLock();
int i2c_SetSlaveAddr(int deviceByte, int readFlag);  // 1 ACK, 0 NAK, -1 time-out
int i2c_WriteByte(int value);                        // 1 ACK, 0 NAK, -1 time-out or bus error
int i2c_ReadByte(int ack);                           // 0..255; 0xFF on time-out or bus error
void i2c_StopSeq();
BOOL i2c_Reset();  // 0 only when the I2C block cannot be mapped (then i2c_buserr is set)
int i2c_WriteReg(int deviceByte, int reg, int value);  // returns 1
int i2c_ReadReg(int deviceByte, int reg);              // 0..255, 0xFF when no answer

}  // namespace BOARD_COPY

using namespace BOARD_COPY;

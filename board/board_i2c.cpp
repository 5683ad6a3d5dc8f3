// The polled I2C bus master: byte steps on the processor's I2C unit, each
// waiting for its status bit with 1 us delays, and whole register transfers
// under "I2C--SEMAPHORE".
#include "board_regs.h"

namespace BOARD_COPY {

DWORD i2c_buserr = 0;

namespace {

constexpr DWORD kI2cAddress = 0xA6500000;
constexpr unsigned kI2cSize = 8192;

constexpr DWORD kIdbr = 0x1688, kIcr = 0x1690, kIsr = 0x1698, kIsar = 0x16A0;

constexpr ULONG kIcrStart = 0x1, kIcrStop = 0x2, kIcrAckNak = 0x4, kIcrTb = 0x8, kIcrMa = 0x10,
                kIcrScle = 0x20, kIcrIue = 0x40, kIcrReceive = 0x800, kIcrReset = 0x2000;
constexpr ULONG kIsrAckNak = 0x2, kIsrAld = 0x20, kIsrIte = 0x40, kIsrIrf = 0x80;

constexpr DWORD kPollLimit = 100000;
constexpr DWORD kI2cMutexWaitMs = 10000;

PVOID i2cWindow = nullptr;
HANDLE i2cMutex = nullptr;

ULONG Icr() { return detail::ReadReg(i2cWindow, kIcr); }
void SetIcr(ULONG value) { detail::WriteReg(i2cWindow, kIcr, value); }
ULONG Isr() { return detail::ReadReg(i2cWindow, kIsr); }

// ISR flags are write-1-to-clear: write only the flag meant, never the value
// read back, which would clear every other pending flag with it.
void ClearStatus(ULONG flag) { detail::WriteReg(i2cWindow, kIsr, flag); }

// Tests the awaited status bit, with a 1 us wait after each failed test;
// gives up after kPollLimit + 1 failed tests and marks the bus in error.
bool PollStatus(ULONG bit) {
    for (DWORD test = 0; test <= kPollLimit; ++test) {
        if (Isr() & bit) return true;
        udelay(1);
    }
    i2c_buserr = 1;
    return false;
}

// With no I2C window every step fails as a time-out would, without touching
// address 0.
bool Unmapped() {
    if (i2cWindow != nullptr) return false;
    i2c_buserr = 1;
    return true;
}

}  // namespace

BOOL i2c_Open() {
    if (i2cWindow == nullptr) {
        i2cWindow = VirtualAllocCopy(kI2cSize, "Failed alloc I2C-space", kI2cAddress);
        if (i2cWindow == nullptr) return FALSE;
    }
    if (AllocOSTimer() == nullptr) {
        detail::ReleaseWindow(i2cWindow);
        i2cWindow = nullptr;
        return FALSE;
    }
    if (i2cMutex == nullptr) i2cMutex = CreateMutexW(nullptr, FALSE, u"I2C--SEMAPHORE");
    return TRUE;
}

BOOL i2c_Close() {
    detail::ReleaseWindow(i2cWindow);
    i2cWindow = nullptr;
    detail::ReleaseWindow(detail::ostWindow);
    detail::ostWindow = nullptr;
    if (i2cMutex != nullptr) CloseHandle(i2cMutex);
    i2cMutex = nullptr;
    return TRUE;
}

BOOL I2cLock() {
    if (i2cMutex == nullptr) i2c_Open();
    if (i2cMutex == nullptr) return FALSE;
    DWORD wait = WaitForSingleObject(i2cMutex, kI2cMutexWaitMs);
    return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}

BOOL I2cUnLock() {
    // Callers unlock whatever I2cLock gave; a release not owned fails harmlessly.
    if (i2cMutex != nullptr) ReleaseMutex(i2cMutex);
    return TRUE;
}

int i2c_SetSlaveAddr(int deviceByte, int readFlag) {
    if (i2c_buserr) {
        i2c_StopSeq();
        i2c_buserr = 0;
    }
    if (Unmapped()) return -1;
    detail::WriteReg(i2cWindow, kIdbr, static_cast<ULONG>(deviceByte | readFlag));
    SetIcr(Icr() & ~(kIcrStop | kIcrMa | kIcrReceive));
    SetIcr(Icr() | kIcrStart);
    SetIcr(Icr() | kIcrTb);
    if (!PollStatus(kIsrIte)) return -1;
    if (Isr() & kIsrAckNak) i2c_buserr = 1;  // no device answered
    ClearStatus(kIsrIte);
    if (Isr() & kIsrAld) ClearStatus(kIsrAld);
    SetIcr(Icr() & ~kIcrStart);
    SetIcr(Icr() & ~kIcrStop);
    return i2c_buserr ? 0 : 1;
}

int i2c_WriteByte(int value) {
    if (i2c_buserr) return -1;
    if (Unmapped()) return -1;
    detail::WriteReg(i2cWindow, kIdbr, static_cast<ULONG>(value));
    SetIcr(Icr() & ~(kIcrStart | kIcrStop));
    SetIcr(Icr() & ~kIcrReceive);
    SetIcr(Icr() | kIcrTb);
    if (!PollStatus(kIsrIte)) return -1;
    ClearStatus(kIsrIte);
    ULONG status = Isr();
    if (status & kIsrAld) ClearStatus(kIsrAld);
    // A NAK on a data byte is the device's answer, not a bus error.
    return (status & kIsrAckNak) ? 0 : 1;
}

int i2c_ReadByte(int ack) {
    if (i2c_buserr) return 0xFF;
    if (Unmapped()) return 0xFF;
    SetIcr(Icr() & ~(kIcrStart | kIcrStop));
    SetIcr(Icr() | kIcrReceive);
    SetIcr(ack == 1 ? (Icr() & ~kIcrAckNak) : (Icr() | kIcrAckNak));
    SetIcr(Icr() | kIcrTb);
    if (!PollStatus(kIsrIrf)) return 0xFF;
    ClearStatus(kIsrIrf);
    return static_cast<int>(detail::ReadReg(i2cWindow, kIdbr) & 0xFF);
}

void i2c_StopSeq() {
    if (i2cWindow != nullptr) {
        detail::WriteReg(i2cWindow, kIdbr, 0);
        SetIcr(Icr() | kIcrMa);  // the unit sends a stop; MA stays until the next address
    }
    udelay(20);
}

BOOL i2c_Reset() {
    i2c_Open();
    I2cLock();
    if (i2cWindow == nullptr) {
        // The unit cannot be reached: later steps fail as time-outs would.
        i2c_buserr = 1;
        I2cUnLock();
        return FALSE;
    }
    detail::WriteReg(i2cWindow, kIsar, 0);
    SetIcr(Icr() | kIcrReset);
    udelay(100);
    SetIcr(Icr() & ~kIcrReset);
    SetIcr(Icr() | kIcrScle | kIcrIue);
    i2c_buserr = 0;
    I2cUnLock();
    return TRUE;
}

int i2c_WriteReg(int deviceByte, int reg, int value) {
    I2cLock();  // goes ahead without the lock after a time-out
    i2c_SetSlaveAddr(deviceByte, 0);
    i2c_WriteByte(reg);
    i2c_WriteByte(value);
    i2c_StopSeq();
    I2cUnLock();
    return 1;
}

int i2c_ReadReg(int deviceByte, int reg) {
    I2cLock();  // goes ahead without the lock after a time-out
    i2c_SetSlaveAddr(deviceByte, 0);
    i2c_WriteByte(reg);
    i2c_SetSlaveAddr(deviceByte, 1);  // repeated start; clears a bus error of the write phase
    int value = i2c_ReadByte(0);
    i2c_StopSeq();
    I2cUnLock();
    return value;
}

}  // namespace BOARD_COPY

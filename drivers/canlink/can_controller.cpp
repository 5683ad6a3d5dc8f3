// The controller core: mapping and register test, reset and operating mode,
// full initialisation, bit timing, acceptance filter, status, loading and
// reading the frame buffer, status frames and remote-frame answers.
#include <ceddk.h>

#include "board_io.h"
#include "can_context.h"

namespace {

// Register numbers; register n lies at byte offset 2 x n.
enum {
    // Registers from kFrame on have two roles: in reset mode they hold the acceptance code and
    // mask, in operating mode the frame buffer. The mode must be right before they are touched.
    kMode = 0, kCommand = 1, kStatus = 2, kInterruptEnable = 4, kBtr0 = 6, kBtr1 = 7, kOutputControl = 8,
    kArbitrationLost = 11, kErrorCode = 12, kWarningLimit = 13, kRxErrors = 14, kTxErrors = 15, kFrame = 16,
    kClockDivider = 31
};

constexpr UCHAR kModeReset = 0x01, kModeSingleFilter = 0x08, kModeSleep = 0x10;
constexpr UCHAR kCmdTransmit = 0x01, kCmdReleaseReceive = 0x04, kCmdResetEntry = 0x0E;
constexpr UCHAR kStatusReceiveFull = 0x01, kStatusTransmitFree = 0x04, kStatusError = 0x40, kStatusBusOff = 0x80;
// Bounds the attempts to change mode, so a controller that does not respond cannot hang the
// caller.
constexpr int kModeWrites = 11;
constexpr DWORD kBaseWindow = 1024;

// Bit timing at 16 MHz: BTR0 is the jump width over the prescaler, except
// at 500 kbit/s, which takes BTR0 0x80 as it stands.
struct Timing {
    // The prescaler is the register value, one less than the divisor. For 250 kbit/s, 1 divides by
    // 2, and 0x1C gives 1 + 13 + 2 = 16 quanta: 16 MHz / (2 x 2 x 16).
    DWORD kbits;
    UCHAR prescaler;
    UCHAR btr1;
};
constexpr Timing kTimings[] = {
    {5, 63, 0x7F},  // 25 quanta: 16 MHz / (2 x 64 x 25)
    {10, 49, 0x1C}, {20, 24, 0x1C}, {50, 7, 0x2F}, {100, 4, 0x1C},
    {250, 1, 0x1C}, {400, 1, 0x16}, {800, 0, 0x16}, {1000, 0, 0x23},
};
// 16 quanta with divisor 4: 16 MHz / (2 x 4 x 16) = 125 kbit/s.
constexpr UCHAR kOtherPrescaler = 3, kOtherBtr1 = 0x49;  // 125 kbit/s and any rate not listed
constexpr UCHAR k500Btr0 = 0x80, k500Btr1 = 0xD8;

volatile UCHAR* RegAddress(CanDeviceContext* ctx, int reg) { return ctx->base + 2 * reg; }

// A 16-bit access with a zero high byte. Registers are two bytes apart, so it does not reach the
// next one.
void WriteData(CanDeviceContext* ctx, int reg, BYTE value) {
    WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(RegAddress(ctx, reg)), value);
}

BYTE ReadData(CanDeviceContext* ctx, int reg) {
    return BYTE(READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(RegAddress(ctx, reg))) & 0xFF);
}

// The override value "Baud<r>" under the driver's built-in key: BTR0, BTR1.
BOOL ReadTimingOverride(DWORD kbits, UCHAR* btr0, UCHAR* btr1) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Canlink", 0, 0, &key) != ERROR_SUCCESS) return FALSE;
    WCHAR name[16] = u"Baud";
    // A DWORD has at most 10 decimal digits, so the finished name takes at most 4 + 10 + 1 = 15 of
    // its 16 characters.
    WCHAR digits[11];
    int n = 0;
    // Digits come out lowest first and are then copied backwards: 125 is stored as 5, 2, 1 and
    // gives "Baud125". The loop runs at least once, so 0 gives "Baud0".
    do {
        digits[n++] = WCHAR(u'0' + kbits % 10);
        kbits /= 10;
    } while (kbits != 0);
    int at = 4;
    while (n > 0) name[at++] = digits[--n];
    name[at] = 0;
    // A value longer than 6 bytes makes the query fail, and the table is used instead.
    BYTE value[6] = {};
    DWORD size = sizeof value;
    DWORD type = 0;
    LONG rc = RegQueryValueExW(key, name, nullptr, &type, value, &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || size < 2) return FALSE;  // a value too short to hold both bytes is not used
    *btr0 = value[0];
    *btr1 = value[1];
    return TRUE;
}

}  // namespace

UCHAR CanReadReg(CanDeviceContext* ctx, int reg) { return READ_REGISTER_UCHAR(RegAddress(ctx, reg)); }
void CanWriteReg(CanDeviceContext* ctx, int reg, UCHAR value) { WRITE_REGISTER_UCHAR(RegAddress(ctx, reg), value); }

// The power handler must not block, so it goes without the lock. inPowerHandler must not change
// between a CanLock and its CanUnlock, or the section is left unbalanced. Nested calls from one
// thread are allowed, and CanChipInit relies on that.
void CanLock(CanDeviceContext* ctx) {
    if (!ctx->inPowerHandler) EnterCriticalSection(&ctx->cs[0]);
}

void CanUnlock(CanDeviceContext* ctx) {
    if (!ctx->inPowerHandler) LeaveCriticalSection(&ctx->cs[0]);
}

// The critical sections exist exactly while base is set: they are created after a successful
// mapping, and CanUnmapController uses base to decide whether to delete them. CanLock must not be
// used before this call succeeds.
BOOL CanMapController(CanDeviceContext* ctx) {
    PVOID base = VirtualAllocCopy(kBaseWindow, "Canlink Base", ctx->baseAddress);
    if (base == nullptr) return FALSE;
    ctx->base = static_cast<volatile UCHAR*>(base);
    ctx->frameWindow = ctx->base + 2 * kFrame;
    for (CRITICAL_SECTION& cs : ctx->cs) InitializeCriticalSection(&cs);
    return TRUE;
}

void CanUnmapController(CanDeviceContext* ctx) {
    if (ctx->base == nullptr) return;
    // The release needs the page start, not the register address inside the page.
    auto page = reinterpret_cast<ULONG_PTR>(ctx->base) & ~ULONG_PTR{0xFFF};
    VirtualFree(reinterpret_cast<LPVOID>(page), 0, MEM_RELEASE);
    ctx->base = nullptr;
    ctx->frameWindow = nullptr;
    for (CRITICAL_SECTION& cs : ctx->cs) DeleteCriticalSection(&cs);
}

// Takes no lock. A failed comparison returns at once and leaves the controller in reset mode.
BOOL CanTestRegisters(CanDeviceContext* ctx) {
    CanWriteReg(ctx, kMode, kModeReset);
    CanWriteReg(ctx, kMode, UCHAR(CanReadReg(ctx, kMode) | kModeReset));
    const DWORD pattern = 0x552D5AA5u;
    // Each register gets a different byte (0xA5, 0x52, 0xA9, 0x54 and so on). All are written
    // before the first is read back, so two registers that answer to the same address are noticed.
    for (int i = 0; i < 8; i++) CanWriteReg(ctx, 21 + i, UCHAR(pattern >> i));
    for (int i = 0; i < 8; i++)
        if (CanReadReg(ctx, 21 + i) != UCHAR(pattern >> i)) return FALSE;
    for (int i = 0; i < 8; i++) CanWriteReg(ctx, 21 + i, 0);
    CanWriteReg(ctx, kMode, 0);
    return TRUE;
}

// Returns the earlier reset bit, not success: if the bit does not read back after the last try,
// the caller is not told. Callers pair this with CanEnterOperatingMode, because the controller
// takes no part in bus traffic in between.
DWORD CanEnterResetMode(CanDeviceContext* ctx) {
    DWORD before = CanReadReg(ctx, kMode) & kModeReset;
    for (int i = 0; i < kModeWrites; i++) {
        CanWriteReg(ctx, kMode, kModeReset);
        if (CanReadReg(ctx, kMode) & kModeReset) break;
    }
    CanWriteReg(ctx, kCommand, kCmdResetEntry);
    return before;
}

DWORD CanEnterOperatingMode(CanDeviceContext* ctx) {
    DWORD before = CanReadReg(ctx, kMode) & kModeReset;
    for (int i = 0; i < kModeWrites; i++) {
        // Replaces the whole mode register, which selects the single filter and also clears a
        // sleep bit set by CanSetSleep.
        CanWriteReg(ctx, kMode, kModeSingleFilter);
        if ((CanReadReg(ctx, kMode) & kModeReset) == 0) break;
    }
    return before;
}

// Receive, error warning, data overrun, error passive and bus error always;
// transmit with a transmit time-out, arbitration lost when asked for.
void CanSetInterruptEnable(CanDeviceContext* ctx) {
    // 0xAD becomes 0xAF with a transmit time-out, and 0xEF if arbitration lost is wanted too.
    UCHAR enable = 0xAD;
    if (ctx->txTimeout != 0) enable |= 0x02;
    if (ctx->arbLost != 0) enable |= 0x40;
    CanWriteReg(ctx, kInterruptEnable, enable);
}

// Reprograms the controller from the values kept in the context, so bit rate, filter and limits
// must be filled in beforehand.
DWORD CanChipInit(CanDeviceContext* ctx) {
    CanLock(ctx);
    CanEnterResetMode(ctx);
    CanWriteReg(ctx, kOutputControl, 0xDA);
    CanWriteReg(ctx, kClockDivider, UCHAR(0xC0 | ctx->clockDivider));
    CanWriteReg(ctx, kCommand, kCmdResetEntry);
    CanWriteReg(ctx, kInterruptEnable, 0);
    CanSetInterruptEnable(ctx);
    CanSetBitRate(ctx, ctx->bitRate);
    // CanSetBitRate left the controller in operating mode; the error counters and the warning
    // limit are written in reset mode.
    CanEnterResetMode(ctx);
    CanWriteReg(ctx, kOutputControl, 0xDA);
    CanWriteReg(ctx, kRxErrors, 0);
    CanWriteReg(ctx, kTxErrors, 0);
    // 0 means the controller keeps the limit it has.
    if (ctx->warningLimit != 0) CanWriteReg(ctx, kWarningLimit, UCHAR(ctx->warningLimit));
    CanSetAcceptance(ctx, ctx->acceptCode, ctx->acceptMask);
    CanEnterOperatingMode(ctx);
    CanReadStatus(ctx);
    for (DWORD i = 0; i < CAN_REPLY_SLOTS; i++) {
        CanFrame& slot = ctx->replySlots[i];
        // Initialising empties all reply slots, so remote answers have to be set up again
        // afterwards. A cleared slot carries the status identifier because 0 is a valid identifier
        // on the bus.
        slot = CanFrame{};
        slot.identifier = CAN_STATUS_IDENTIFIER;
        slot.slot = WORD(i);
    }
    CanUnlock(ctx);
    CanFlush(ctx, 0x10001);
    return 1;
}

// The saved BTR0 and BTR1 for a rate: the override value, else the table.
void CanLoadBitTiming(CanDeviceContext* ctx, DWORD kbits, BOOL* fromOverride) {
    UCHAR btr0, btr1;
    *fromOverride = ReadTimingOverride(kbits, &btr0, &btr1);
    if (!*fromOverride) {
        if (kbits == 500) {
            btr0 = k500Btr0;
            btr1 = k500Btr1;
        } else {
            UCHAR prescaler = kOtherPrescaler;
            btr1 = kOtherBtr1;
            for (const Timing& t : kTimings) {
                if (t.kbits == kbits) {
                    prescaler = t.prescaler;
                    btr1 = t.btr1;
                }
            }
            // Jump width 1 at 250 kbit/s gives (1 << 6) | 1 = 0x41. The jump width field applies
            // to table and fallback rates, not to 500 kbit/s or an override.
            btr0 = UCHAR((ctx->jumpWidth << 6) | prescaler);
        }
    }
    // Kept in the context because the power handler programs the timing from here instead of
    // looking it up.
    ctx->btr0 = btr0;
    ctx->btr1 = btr1;
}

void CanSetBitRate(CanDeviceContext* ctx, DWORD kbits) {
    ctx->bitRate = kbits;
    // The power handler uses the saved register values, so a timing must have been loaded before.
    // The rate passed in is recorded but does not select the timing here.
    if (ctx->inPowerHandler) {
        CanEnterResetMode(ctx);
        CanWriteReg(ctx, kBtr0, UCHAR(ctx->btr0));
        CanWriteReg(ctx, kBtr1, UCHAR(ctx->btr1));
        CanEnterOperatingMode(ctx);
        CanReadStatus(ctx);
        return;
    }
    CanLock(ctx);
    BOOL fromOverride;
    CanLoadBitTiming(ctx, kbits, &fromOverride);
    CanEnterResetMode(ctx);
    CanWriteReg(ctx, kBtr0, UCHAR(ctx->btr0));
    CanWriteReg(ctx, kBtr1, UCHAR(ctx->btr1));
    CanEnterOperatingMode(ctx);
    CanReadStatus(ctx);
    CanUnlock(ctx);
    // The pause and the flush follow only a timing from the table or the fallback.
    if (fromOverride) return;
    Sleep(50);
    CanLock(ctx);
    CanFlush(ctx, 0x10001);
    CanUnlock(ctx);
}

// Saves both values as well, because CanQueueStatusFrame and CanChipInit load the filter again
// from the context.
void CanSetAcceptance(CanDeviceContext* ctx, DWORD code, DWORD mask) {
    CanLock(ctx);
    ctx->acceptCode = code;
    ctx->acceptMask = mask;
    CanEnterResetMode(ctx);
    // Highest byte first: 0x12345678 puts 0x12 in register 16 and 0x78 in register 19. The mask
    // follows in registers 20 to 23.
    for (int i = 0; i < 4; i++) CanWriteReg(ctx, kFrame + i, UCHAR(code >> (24 - 8 * i)));
    for (int i = 0; i < 4; i++) {
        UCHAR m = UCHAR(mask >> (24 - 8 * i));
        // The two lowest mask bits are forced on in the controller, so a mask of 0 is written as
        // 0x03 in the last register, while acceptMask keeps the caller's value.
        CanWriteReg(ctx, kFrame + 4 + i, i == 3 ? UCHAR(m | 0x03) : m);
    }
    CanEnterOperatingMode(ctx);
    CanUnlock(ctx);
}

// Reads the code back from the controller, not from the context. This needs reset mode, so each
// call interrupts bus traffic briefly.
DWORD CanGetAcceptance(CanDeviceContext* ctx) {
    CanLock(ctx);
    CanEnterResetMode(ctx);
    DWORD code = 0;
    for (int i = 0; i < 4; i++) code = (code << 8) | CanReadReg(ctx, kFrame + i);
    CanEnterOperatingMode(ctx);
    CanUnlock(ctx);
    return code;
}

void CanReadStatus(CanDeviceContext* ctx) {
    CanLock(ctx);
    ctx->statusCode = CAN_STATUS_OK;
    // The raw status is kept because CanMakeStatusFrame reports this copy instead of reading the
    // register again.
    ctx->statusCopy = CanReadReg(ctx, kStatus);
    if (ctx->statusCopy & kStatusError)
        ctx->statusCode = CanReadReg(ctx, kTxErrors) >= 128 ? CAN_STATUS_ERROR_PASSIVE : CAN_STATUS_ERROR_ACTIVE;
    if (ctx->statusCopy & kStatusBusOff) ctx->statusCode = CAN_STATUS_BUS_OFF;
    CanUnlock(ctx);
}

// Starts a transmission and returns without waiting for its end. FALSE leaves the reason in the
// last error: a full transmit buffer or an unknown format.
BOOL CanTransmitFrame(CanDeviceContext* ctx, const CanFrame* frame) {
    CanLock(ctx);
    if ((CanReadReg(ctx, kStatus) & kStatusTransmitFree) == 0) {
        CanUnlock(ctx);
        SetLastError(CAN_ERROR_TX_BUSY);
        return FALSE;
    }
    // An unknown format is refused before anything counts as in progress.
    if (frame->format != CAN_FORMAT_STANDARD && frame->format != CAN_FORMAT_EXTENDED) {
        CanUnlock(ctx);
        SetLastError(CAN_ERROR_BAD_FORMAT);
        return FALSE;
    }
    // A private copy, so txInProgress stays valid after the caller's frame is gone.
    ctx->txCurrent = *frame;
    ctx->txInProgress = &ctx->txCurrent;
    UCHAR info = UCHAR(frame->length & 0x0F);
    if (frame->remote) info |= 0x40;
    // A length above 8 still goes into the info byte with its low four bits, but no more than 8
    // data bytes are loaded.
    int count = frame->length > 8 ? 8 : frame->length;
    if (frame->format == CAN_FORMAT_EXTENDED) {
        // The 29 identifier bits sit at the top of the four registers: 0x18FF0102 becomes
        // 0xC7F80810, written as 0xC7, 0xF8, 0x08, 0x10.
        DWORD id = frame->identifier << 3;
        CanWriteReg(ctx, kFrame, UCHAR(info | 0x80));
        for (int i = 0; i < 4; i++) CanWriteReg(ctx, kFrame + 1 + i, UCHAR(id >> (24 - 8 * i)));
        for (int i = 0; i < count; i++) WriteData(ctx, kFrame + 5 + i, frame->data[i]);
    } else {
        CanWriteReg(ctx, kFrame, info);
        // The 11 bits are spread over two registers, left-aligned: 0x123 gives 0x24 and 0x60.
        CanWriteReg(ctx, kFrame + 1, UCHAR(frame->identifier >> 3));
        CanWriteReg(ctx, kFrame + 2, UCHAR(frame->identifier << 5));
        for (int i = 0; i < count; i++) {
            if (i < 2) CanWriteReg(ctx, kFrame + 3 + i, frame->data[i]);
            else WriteData(ctx, kFrame + 3 + i, frame->data[i]);
        }
    }
    // Comes last, since the controller may start sending at once and the buffer must be complete
    // by then.
    CanWriteReg(ctx, kCommand, kCmdTransmit);
    CanUnlock(ctx);
    SetLastError(0);
    return TRUE;
}

// Takes one frame per call. FALSE means none was waiting, and the caller's frame is untouched.
BOOL CanReceiveFrame(CanDeviceContext* ctx, CanFrame* frame) {
    if ((CanReadReg(ctx, kStatus) & kStatusReceiveFull) == 0) return FALSE;
    CanLock(ctx);
    *frame = CanFrame{};
    frame->timeStamp = GetTickCount();
    UCHAR info = CanReadReg(ctx, kFrame);
    // A remote frame carries no data, so its length is reported as 0 whatever length the sender
    // requested.
    if (info & 0x40) {
        frame->remote = 1;
        frame->length = 0;
    } else {
        frame->length = WORD((info & 0x0F) > 8 ? 8 : (info & 0x0F));
    }
    int data;
    if (info & 0x80) {
        frame->format = CAN_FORMAT_EXTENDED;
        DWORD id = 0;
        for (int i = 0; i < 4; i++) id = (id << 8) | CanReadReg(ctx, kFrame + 1 + i);
        frame->identifier = id >> 3;
        data = kFrame + 5;
    } else {
        frame->format = CAN_FORMAT_STANDARD;
        // Reverses the split made for sending: 0x24 and 0x60 form 0x2460, and shifting right by 5
        // gives 0x123.
        frame->identifier = (DWORD(CanReadReg(ctx, kFrame + 1)) * 256 + CanReadReg(ctx, kFrame + 2)) >> 5;
        data = kFrame + 3;
    }
    for (int i = 0; i < frame->length && i < int(sizeof frame->data); i++)
        frame->data[i] = ReadData(ctx, data + i);
    // Hands the buffer back to the controller, so it must follow the last read of the frame.
    CanWriteReg(ctx, kCommand, kCmdReleaseReceive);
    CanUnlock(ctx);
    SetLastError(0);
    return TRUE;
}

// Takes no lock itself; CanQueueStatusFrame holds it. The first data byte is as old as the last
// CanReadStatus, while the other four are read now.
void CanMakeStatusFrame(CanDeviceContext* ctx, CanFrame* frame, DWORD status) {
    *frame = CanFrame{};
    frame->format = CAN_FORMAT_STATUS;
    frame->identifier = CAN_STATUS_IDENTIFIER;
    frame->length = 5;
    frame->timeStamp = GetTickCount();
    frame->status = status;
    frame->data[0] = BYTE(ctx->statusCopy);
    frame->data[1] = CanReadReg(ctx, kErrorCode);
    frame->data[2] = CanReadReg(ctx, kArbitrationLost);
    frame->data[3] = CanReadReg(ctx, kRxErrors);
    frame->data[4] = CanReadReg(ctx, kTxErrors);
}

void CanQueueStatusFrame(CanDeviceContext* ctx, DWORD flags) {
    CanFrame frame;
    CanLock(ctx);
    // This case is reported without touching the controller's mode. The other flags go through the
    // restart below.
    if (flags & 0x40) {
        CanMakeStatusFrame(ctx, &frame, flags);
        CanRingPut(ctx, &frame);
        CanUnlock(ctx);
        return;
    }
    CanEnterResetMode(ctx);
    CanReadStatus(ctx);
    CanMakeStatusFrame(ctx, &frame, flags);
    // A bus error during a transmission is also saved apart from the ring, so it stays available
    // even when the ring entry has been taken.
    if (ctx->txInProgress != nullptr && (flags & 0x80)) {
        ctx->savedBusError = frame;
        ctx->savedBusErrorValid = 1;
    }
    CanRingPut(ctx, &frame);
    // The counters are cleared after the status frame was built; the other way round it would
    // report zeros.
    CanWriteReg(ctx, kRxErrors, 0);
    CanWriteReg(ctx, kTxErrors, 0);
    CanSetAcceptance(ctx, ctx->acceptCode, ctx->acceptMask);
    CanEnterOperatingMode(ctx);
    CanReadStatus(ctx);
    // Passing through reset mode drops the transmit request, so it is issued again for a frame
    // still in progress.
    if (ctx->txInProgress != nullptr) CanWriteReg(ctx, kCommand, kCmdTransmit);
    CanUnlock(ctx);
}

// A reply slot answers a remote request for its identifier in its format.
BOOL CanAnswerRemoteFrame(CanDeviceContext* ctx, const CanFrame* frame) {
    if (!frame->remote) return FALSE;
    for (DWORD i = 0; i < CAN_REPLY_SLOTS; i++) {
        const CanFrame& slot = ctx->replySlots[i];
        // The first matching slot wins. TRUE means that a slot matched, not that the controller
        // accepted the reply.
        if (slot.identifier != frame->identifier || slot.format != frame->format) continue;
        CanFrame reply = slot;
        CanTransmitFrame(ctx, &reply);
        return TRUE;
    }
    return FALSE;
}

// Writes the low 16 bits of the value; the index is not range-checked. A value for register 0 does
// not last, because CanEnterOperatingMode rewrites that register.
void CanWriteRegister(CanDeviceContext* ctx, DWORD index, DWORD value) {
    CanLock(ctx);
    CanEnterResetMode(ctx);
    WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(RegAddress(ctx, int(index))), USHORT(value));
    CanEnterOperatingMode(ctx);
    CanUnlock(ctx);
}

// Reads in reset mode, so registers 16 to 23 give the filter, not a received frame, and register 0
// shows the reset bit. All 16 bits are returned, unlike in ReadData.
DWORD CanReadRegister(CanDeviceContext* ctx, DWORD index) {
    CanLock(ctx);
    CanEnterResetMode(ctx);
    DWORD value = READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(RegAddress(ctx, int(index))));
    CanEnterOperatingMode(ctx);
    CanUnlock(ctx);
    return value;
}

void CanSetSleep(CanDeviceContext* ctx, BOOL sleep) {
    CanLock(ctx);
    // Read first so that the other mode bits are kept. The sleep bit lasts until the next pass
    // through reset or operating mode, which even CanReadRegister makes.
    UCHAR mode = CanReadReg(ctx, kMode);
    CanWriteReg(ctx, kMode, sleep ? UCHAR(mode | kModeSleep) : UCHAR(mode & ~kModeSleep));
    CanUnlock(ctx);
}

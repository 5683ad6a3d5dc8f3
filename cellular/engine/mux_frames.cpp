// Frame check sequence, the two receive scanners and the resynchronisation
// after a frame that never ends.
#include <cstring>

#include "mux_internal.h"

namespace {

// Bits 2, 1 and 0 of the generator make 0x07, which reads 0xE0 with its eight bits reversed; x^8
// is implied by the shift.
constexpr unsigned kReflectedGenerator = 0xE0;  // x^8 + x^2 + x + 1, bits reversed

struct FcsTable {
    BYTE v[256];
    constexpr FcsTable() : v() {
        // Reflected CRC-8, generator x^8 + x^2 + x + 1.
        for (unsigned i = 0; i < 256; ++i) {
            // Each entry is the register after the eight bits of its index have been shifted out,
            // lowest first. Index 1 goes 0xE0, 0x70, 0x38, 0x1C, 0x0E, 0x07, 0xE3 and ends at
            // 0x91.
            unsigned crc = i;
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc & 1) != 0 ? (crc >> 1) ^ kReflectedGenerator : crc >> 1;
            }
            v[i] = static_cast<BYTE>(crc);
        }
    }
};

constexpr FcsTable kFcs;
static_assert(kFcs.v[1] == 0x91 && kFcs.v[255] == 0xCF, "FCS table");  // two entries of the published table

// This rests on the numeric order of the states. A channel still pending passes as well, so data
// that overtakes the end of its opening is kept.
bool Connected(const MuxChannelBlock& ch) { return ch.state >= MUX_STATE_PENDING; }

// A complete, well-formed frame: channel data here, the rest to the frame
// handler. A frame that is dropped is dropped whole: false, nothing rescanned.
bool CompleteFrame(MuxEngineContext* ctx, bool erm) {
    // Every path answers false, so Scan goes on after the closing flag whatever became of the
    // frame.
    const BYTE dlci = ctx->currentDlci;
    ctx->header.dlci = dlci;
    ctx->header.address = ctx->rawAddress;
    ctx->header.control = ctx->rawControl;
    // TakeLength already refuses such a DLCI, but an S frame has no length octet and skips that
    // step, so the test is needed before the channel is indexed.
    if (dlci >= ctx->channelCount) {
        NKDbgPrintfW(TEXT("Chanplex: DLCI > MAX dlci=%d\r\n"), dlci);
        ++ctx->framesDropped;
        return false;
    }
    MuxChannelBlock& ch = ctx->channels[dlci];
    const BYTE control = ctx->rawControl;
    const WORD length = ctx->header.length;
    const bool iframe = erm && (control & ERM_I_MASK) == ERM_I_FRAME;
    const bool sframe = erm && (control & ERM_S_MASK) == ERM_S_FRAME;
    const bool uih = !erm && (control & ~PF_BIT) == KIND_UIH;
    if (dlci != 0 && (uih || iframe)) {
        if (!Connected(ch)) {
            // Dropped whole: its data is never scanned as frames.
            NKDbgPrintfW(TEXT("Chanplex: CHANNEL NOT CONNECTED dlci=%d\r\n"), dlci);
            ++ctx->framesDropped;
            return false;
        }
        if (uih) {
            // Without error recovery nothing is repeated, so what the ring cannot hold is gone: 50
            // octets with 30 taken add 20 to octetsLost.
            const DWORD taken = MuxRxPut(&ch, ctx->data, length);
            if (taken < length) {
                NKDbgPrintfW(TEXT("Chanplex: data RX lost dlci=%d cnt=%d\r\n"), dlci, static_cast<int>(length - taken));
                ctx->octetsLost += length - taken;
            }
            return false;
        }
        MuxEvaluateFlowControl(ctx, dlci);
        bool taken = false;
        ErmReceive(ctx, dlci, true, &taken);
        // Data goes into the ring only when ErmReceive found it in sequence and fitting. Storing
        // it otherwise would give the owner the same octets twice once the peer repeats the frame.
        if (taken) {
            MuxRxPut(&ch, ctx->data, length);
            MuxDeliver(ctx, dlci);
        }
        return false;
    }
    if (dlci != 0 && sframe) {
        MuxEvaluateFlowControl(ctx, dlci);
        bool taken = false;
        ErmReceive(ctx, dlci, false, &taken);
        // An S frame may have opened the window or asked for a repeat, so one frame goes out at
        // once if the port has room for two of N1: 196 octets at N1 98.
        if (ch.state == MUX_STATE_CONNECTED && ErmHasSomething(&ch) &&
            ctx->port.freeTxBytes(ctx, ctx->user) >= 2u * ch.n1) {
            ErmSendNext(ctx, dlci);
        }
        return false;
    }
    HandleReceivedFrame(ctx);
    return false;
}

// A flag where an address was due: after more than three in a row one is
// sent back, so that a module hunting for a frame start finds one.
void RepeatedFlag(MuxEngineContext* ctx) {
    if (++ctx->flagCount > 3) {
        if (ctx->linkState == LINK_AWAKE) {
            const BYTE flag = MUX_FLAG;
            ctx->port.send(ctx, ctx->user, &flag, 1);
        }
        ctx->flagCount = 0;
    }
}

void TakeAddress(MuxEngineContext* ctx, BYTE octet, bool erm) {
    ctx->flagCount = 0;
    ctx->currentDlci = static_cast<BYTE>(octet >> ADDR_DLCI_SHIFT);
    ctx->rawAddress = octet;
    // The octet has not been through the FCS yet, so the DLCI is bounded before it is used. In
    // error-recovery mode CompleteFrame does this evaluation instead.
    if (!erm && ctx->currentDlci != 0 && ctx->currentDlci < ctx->channelCount) {
        MuxEvaluateFlowControl(ctx, ctx->currentDlci);
    }
    // A nonzero age marks a frame as open; ResyncTick counts it up and the closing octet sets it
    // back to 0.
    ctx->frameAge = 1;
    ctx->scannerState = SCAN_CONTROL;
}

void TakeControl(MuxEngineContext* ctx, BYTE octet, bool erm) {
    ctx->rawControl = octet;
    ctx->lengthOctets = 0;
    if (erm && (octet & ERM_S_MASK) == ERM_S_FRAME) {
        ctx->header.length = 0;  // an S frame has no length octet
        ctx->scannerState = SCAN_FCS;
    } else {
        ctx->scannerState = SCAN_LENGTH;
    }
}

// False when the length is one no frame may have.
bool TakeLength(MuxEngineContext* ctx, BYTE octet) {
    // The length octets are kept as received because CheckFcs runs over them again.
    ctx->rawLength[ctx->lengthOctets++] = octet;
    if (ctx->lengthOctets == 1 && (octet & LEN_EA) == 0) {
        return true;  // a second length octet follows
    }
    // The first octet gives bits 0 to 6 and the second the rest: 0x90 and 0x01 make 72 + 128 =
    // 200.
    DWORD len = ctx->rawLength[0] >> LEN_SHIFT;
    if (ctx->lengthOctets == 2) {
        len += static_cast<DWORD>(octet) << LEN_HIGH_SHIFT;
    }
    const BYTE dlci = ctx->currentDlci;
    if (dlci >= ctx->channelCount) {
        NKDbgPrintfW(TEXT("Chanplex: Wrong dlci ERROR dlci=%d\r\n"), dlci);
        return false;
    }
    if (len > ctx->channels[dlci].n1 || len > MUX_MAX_DATA) {
        NKDbgPrintfW(TEXT("Chanplex: Length ERROR len=%d dlci=%d\r\n"), static_cast<int>(len), dlci);
        return false;
    }
    ctx->header.length = static_cast<WORD>(len);
    ctx->gathered = 0;
    ctx->scannerState = len == 0 ? SCAN_FCS : SCAN_DATA;
    return true;
}

// The octets of the information field that `data` holds; how many it took.
DWORD GatherData(MuxEngineContext* ctx, const BYTE* data, DWORD length) {
    // A frame may be spread over several calls, so gathered remembers how far the information has
    // come, and the copy stops at the end of the field or of the input.
    DWORD n = ctx->header.length - ctx->gathered;
    if (n > length) {
        n = length;
    }
    memcpy(ctx->data + ctx->gathered, data, n);
    ctx->gathered = static_cast<WORD>(ctx->gathered + n);
    if (ctx->gathered == ctx->header.length) {
        ctx->scannerState = SCAN_FCS;
    }
    return n;
}

// False when the FCS is wrong.
bool CheckFcs(MuxEngineContext* ctx, BYTE octet) {
    // The sum covers address, control and length but not the information, so damaged data passes.
    // For an S frame lengthOctets is 0 and the third run changes nothing.
    BYTE fcs = MuxFcsRun(FCS_INIT, &ctx->rawAddress, 1);
    fcs = MuxFcsRun(fcs, &ctx->rawControl, 1);
    fcs = MuxFcsRun(fcs, ctx->rawLength, ctx->lengthOctets);
    ctx->rxFcs = octet;
    ctx->computedFcs = fcs;
    if (MuxFcsRun(fcs, &octet, 1) != FCS_GOOD) {
        NKDbgPrintfW(TEXT("Chanplex: checksum ERROR dlci=%d\r\n"), ctx->currentDlci);
        return false;
    }
    ctx->scannerState = SCAN_CLOSING_FLAG;
    return true;
}

void Scan(MuxEngineContext* ctx, const BYTE* data, DWORD length, bool erm) {
    // If a frame begun in an earlier call fails, its older octets are gone, so the search resumes
    // at index 0, which is restart + 1.
    long restart = -1;  // the restart point: before the first octet of this call
    DWORD i = 0;
    while (i < length) {
        const BYTE octet = data[i];
        bool error = false;
        switch (ctx->scannerState) {
        case SCAN_HUNT:
            if (octet == MUX_FLAG) {
                ctx->scannerState = SCAN_ADDRESS;
                restart = static_cast<long>(i);
            }
            break;
        case SCAN_ADDRESS:
            if (octet == MUX_FLAG) {
                restart = static_cast<long>(i);
                RepeatedFlag(ctx);
            } else {
                TakeAddress(ctx, octet, erm);
            }
            break;
        case SCAN_CONTROL:
            TakeControl(ctx, octet, erm);
            break;
        case SCAN_LENGTH:
            error = !TakeLength(ctx, octet);
            break;
        case SCAN_DATA:
            // The loop adds one more at its end, hence the -1: at index 5 with 20 octets taken, i
            // becomes 24 and then 25.
            i += GatherData(ctx, data + i, length - i) - 1;
            break;
        case SCAN_FCS:
            error = !CheckFcs(ctx, octet);
            break;
        case SCAN_CLOSING_FLAG:
            ctx->frameAge = 0;
            if (octet == MUX_FLAG) {
                // The closing flag is not the next frame's opening flag.
                ctx->scannerState = SCAN_HUNT;
                error = CompleteFrame(ctx, erm);
            } else {
                NKDbgPrintfW(TEXT("Chanplex: Frame End Mark Error\r\n"));
                error = true;
            }
            break;
        case SCAN_RESYNC:
            if (octet == MUX_FLAG) {
                ctx->scannerState = SCAN_HUNT;
                ctx->frameAge = 0;
            }
            break;
        default:
            NKDbgPrintfW(TEXT("Chanplex: unknown scanner state dlci=%d\r\n"), ctx->currentDlci);
            ctx->scannerState = SCAN_HUNT;
            break;
        }
        if (error) {
            ++ctx->frameErrors;
            ctx->scannerState = SCAN_HUNT;
            // The search resumes just behind the flag that opened the bad frame, since a real
            // opening flag may lie inside it. With that flag at 3 and an error at 9, it goes on
            // from 4. Each retry needs a later flag, so the loop ends.
            i = static_cast<DWORD>(restart + 1);
            continue;
        }
        ++i;
    }
}

}  // namespace

const BYTE MuxFcsTable[256] = {
#define ROW(n) kFcs.v[n], kFcs.v[n + 1], kFcs.v[n + 2], kFcs.v[n + 3], kFcs.v[n + 4], kFcs.v[n + 5], \
               kFcs.v[n + 6], kFcs.v[n + 7]
    ROW(0),   ROW(8),   ROW(16),  ROW(24),  ROW(32),  ROW(40),  ROW(48),  ROW(56),
    ROW(64),  ROW(72),  ROW(80),  ROW(88),  ROW(96),  ROW(104), ROW(112), ROW(120),
    ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
    ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef ROW
};

// The result can be fed in again as the start of the next piece, as CheckFcs does; a count of 0
// gives the register back unchanged.
BYTE MuxFcsRun(BYTE fcs, const BYTE* octets, DWORD count) {
    for (DWORD i = 0; i < count; ++i) {
        fcs = MuxFcsTable[fcs ^ octets[i]];
    }
    return fcs;
}

BYTE MuxFcsFor(const BYTE* octets, DWORD count) {
    // With register r the receiver looks up r ^ (0xFF - r) = 0xFF, and entry 255 is 0xCF, which is
    // FCS_GOOD, whatever r was.
    return static_cast<BYTE>(0xFF - MuxFcsRun(FCS_INIT, octets, count));  // the ones' complement
}

void ScanUihFrames(MuxEngineContext* ctx, const BYTE* data, DWORD length) { Scan(ctx, data, length, false); }

void ScanErmFrames(MuxEngineContext* ctx, const BYTE* data, DWORD length) { Scan(ctx, data, length, true); }

void ResyncTick(MuxEngineContext* ctx) {
    if (ctx->frameAge == 0) {
        return;
    }
    ++ctx->frameAge;
    // The first tick after an address only brings the age to 2 and is let pass, as the frame may
    // have begun just before it. The second brings 3 and starts the resync.
    if (ctx->frameAge <= 2) {
        return;
    }
    if (ctx->scannerState == SCAN_RESYNC) {
        NKDbgPrintfW(TEXT("Chanplex: Repeating resync %d after incomplete mux frame!\r\n"),
               static_cast<int>(ctx->frameAge - 2));
    } else {
        NKDbgPrintfW(TEXT("Chanplex: Incomplete mux frame detected!\r\n"));
        ctx->scannerState = SCAN_RESYNC;
    }
    // Ten flags go out again on each further tick until Scan meets a flag and clears the age.
    BYTE flags[10];
    memset(flags, MUX_FLAG, sizeof flags);
    ctx->port.send(ctx, ctx->user, flags, sizeof flags);
}

// Frame check sequence, the two receive scanners and the resynchronisation
// after a frame that never ends.
#include <cstring>

#include "mux_internal.h"

namespace {

struct FcsTable {
    BYTE v[256];
    constexpr FcsTable() : v() {
        // Reflected CRC-8, generator x^8 + x^2 + x + 1.
        for (unsigned i = 0; i < 256; ++i) {
            unsigned crc = i;
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xE0 : crc >> 1;
            }
            v[i] = static_cast<BYTE>(crc);
        }
    }
};

constexpr FcsTable kFcs;
static_assert(kFcs.v[1] == 0x91 && kFcs.v[255] == 0xCF, "FCS table");

bool Connected(const MuxChannelBlock& ch) { return ch.state >= MUX_STATE_PENDING; }

// A complete, well-formed frame: channel data here, the rest to the frame
// handler. A frame that is dropped is dropped whole: false, nothing rescanned.
bool CompleteFrame(MuxEngineContext* ctx, bool erm) {
    const BYTE dlci = ctx->currentDlci;
    ctx->header.dlci = dlci;
    ctx->header.address = ctx->rawAddress;
    ctx->header.control = ctx->rawControl;
    if (dlci >= ctx->channelCount) {
        NKDbgPrintfW(TEXT("Chanplex: DLCI > MAX dlci=%d\r\n"), dlci);
        ++ctx->framesDropped;
        return false;
    }
    MuxChannelBlock& ch = ctx->channels[dlci];
    const BYTE control = ctx->rawControl;
    const WORD length = ctx->header.length;
    const bool iframe = erm && (control & 1) == 0;
    const bool sframe = erm && (control & 3) == 1;
    const bool uih = !erm && (control & ~PF_BIT) == KIND_UIH;
    if (dlci != 0 && (uih || iframe)) {
        if (!Connected(ch)) {
            // Dropped whole: its data is never scanned as frames.
            NKDbgPrintfW(TEXT("Chanplex: CHANNEL NOT CONNECTED dlci=%d\r\n"), dlci);
            ++ctx->framesDropped;
            return false;
        }
        if (uih) {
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
        if (ch.state == MUX_STATE_CONNECTED && ErmHasSomething(&ch) &&
            ctx->port.freeTxBytes(ctx, ctx->user) >= 2u * ch.n1) {
            ErmSendNext(ctx, dlci);
        }
        return false;
    }
    HandleReceivedFrame(ctx);
    return false;
}

void Scan(MuxEngineContext* ctx, const BYTE* data, DWORD length, bool erm) {
    long restart = -1;  // the restart point: before the first octet of this call
    DWORD i = 0;
    while (i < length) {
        const BYTE octet = data[i];
        bool error = false;
        switch (ctx->scannerState) {
        case 0:
            if (octet == MUX_FLAG) {
                ctx->scannerState = 1;
                restart = static_cast<long>(i);
            }
            break;
        case 1:
            if (octet == MUX_FLAG) {
                restart = static_cast<long>(i);
                if (++ctx->flagCount > 3) {
                    if (ctx->linkState == 0) {
                        const BYTE flag = MUX_FLAG;
                        ctx->port.send(ctx, ctx->user, &flag, 1);
                    }
                    ctx->flagCount = 0;
                }
                break;
            }
            ctx->flagCount = 0;
            ctx->currentDlci = static_cast<BYTE>(octet >> 2);
            ctx->rawAddress = octet;
            if (!erm && ctx->currentDlci != 0 && ctx->currentDlci < ctx->channelCount) {
                MuxEvaluateFlowControl(ctx, ctx->currentDlci);
            }
            ctx->frameAge = 1;
            ctx->scannerState = 2;
            break;
        case 2:
            ctx->rawControl = octet;
            ctx->lengthOctets = 0;
            if (erm && (octet & 3) == 1) {
                ctx->header.length = 0;
                ctx->scannerState = 5;
            } else {
                ctx->scannerState = 3;
            }
            break;
        case 3: {
            ctx->rawLength[ctx->lengthOctets++] = octet;
            if (ctx->lengthOctets == 1 && (octet & 1) == 0) {
                break;  // a second length octet follows
            }
            DWORD len = ctx->rawLength[0] >> 1;
            if (ctx->lengthOctets == 2) {
                len += static_cast<DWORD>(octet) << 7;
            }
            const BYTE dlci = ctx->currentDlci;
            if (dlci >= ctx->channelCount) {
                NKDbgPrintfW(TEXT("Chanplex: Wrong dlci ERROR dlci=%d\r\n"), dlci);
                error = true;
            } else if (len > ctx->channels[dlci].n1 || len > MUX_MAX_DATA) {
                NKDbgPrintfW(TEXT("Chanplex: Length ERROR len=%d dlci=%d\r\n"), static_cast<int>(len), dlci);
                error = true;
            } else {
                ctx->header.length = static_cast<WORD>(len);
                ctx->gathered = 0;
                ctx->scannerState = len == 0 ? 5 : 4;
            }
            break;
        }
        case 4: {
            DWORD n = ctx->header.length - ctx->gathered;
            if (n > length - i) {
                n = length - i;
            }
            memcpy(ctx->data + ctx->gathered, data + i, n);
            ctx->gathered = static_cast<WORD>(ctx->gathered + n);
            i += n - 1;
            if (ctx->gathered == ctx->header.length) {
                ctx->scannerState = 5;
            }
            break;
        }
        case 5: {
            BYTE fcs = MuxFcsRun(0xFF, &ctx->rawAddress, 1);
            fcs = MuxFcsRun(fcs, &ctx->rawControl, 1);
            fcs = MuxFcsRun(fcs, ctx->rawLength, ctx->lengthOctets);
            ctx->rxFcs = octet;
            ctx->computedFcs = fcs;
            if (MuxFcsRun(fcs, &octet, 1) == 0xCF) {
                ctx->scannerState = 6;
            } else {
                NKDbgPrintfW(TEXT("Chanplex: checksum ERROR dlci=%d\r\n"), ctx->currentDlci);
                error = true;
            }
            break;
        }
        case 6:
            ctx->frameAge = 0;
            if (octet == MUX_FLAG) {
                // The closing flag is not the next frame's opening flag.
                ctx->scannerState = 0;
                error = CompleteFrame(ctx, erm);
            } else {
                NKDbgPrintfW(TEXT("Chanplex: Frame End Mark Error\r\n"));
                error = true;
            }
            break;
        case 7:
            if (octet == MUX_FLAG) {
                ctx->scannerState = 0;
                ctx->frameAge = 0;
            }
            break;
        default:
            NKDbgPrintfW(TEXT("Chanplex: unknown scanner state dlci=%d\r\n"), ctx->currentDlci);
            ctx->scannerState = 0;
            break;
        }
        if (error) {
            ++ctx->frameErrors;
            ctx->scannerState = 0;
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

BYTE MuxFcsRun(BYTE fcs, const BYTE* octets, DWORD count) {
    for (DWORD i = 0; i < count; ++i) {
        fcs = MuxFcsTable[fcs ^ octets[i]];
    }
    return fcs;
}

BYTE MuxFcsFor(const BYTE* octets, DWORD count) {
    return static_cast<BYTE>(0xFF - MuxFcsRun(0xFF, octets, count));
}

void ScanUihFrames(MuxEngineContext* ctx, const BYTE* data, DWORD length) { Scan(ctx, data, length, false); }

void ScanErmFrames(MuxEngineContext* ctx, const BYTE* data, DWORD length) { Scan(ctx, data, length, true); }

void ResyncTick(MuxEngineContext* ctx) {
    if (ctx->frameAge == 0) {
        return;
    }
    ++ctx->frameAge;
    if (ctx->frameAge <= 2) {
        return;
    }
    if (ctx->scannerState == 7) {
        NKDbgPrintfW(TEXT("Chanplex: Repeating resync %d after incomplete mux frame!\r\n"),
               static_cast<int>(ctx->frameAge - 2));
    } else {
        NKDbgPrintfW(TEXT("Chanplex: Incomplete mux frame detected!\r\n"));
        ctx->scannerState = 7;
    }
    BYTE flags[10];
    memset(flags, MUX_FLAG, sizeof flags);
    ctx->port.send(ctx, ctx->user, flags, sizeof flags);
}

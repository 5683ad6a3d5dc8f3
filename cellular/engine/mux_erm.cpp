// Version 4's error recovery: numbered I frames acknowledged by RR, RNR and
// REJ, sequence numbers modulo 8, a window of k frames and a retransmission
// timer in engine ticks.
#include <cstring>

#include "mux_internal.h"

namespace {

// S frame kinds, with the S frame's bits 0 and 1.
enum : BYTE { S_RR = 0x01, S_RNR = 0x05, S_REJ = 0x09, KIND_I = ERM_I_FRAME };

// Negative differences wrap as well, so counts stay right past 7: with vs 1 and va 6, 1 - 6 = -5
// masks to 3, for frames 6, 7 and 0.
BYTE Mod8(int v) { return static_cast<BYTE>(v & ERM_SEQUENCE_MASK); }

bool WindowOpen(const MuxChannelBlock& ch) { return Mod8(ch.vs - ch.va) < ch.window; }

// N(R) may lie anywhere from va to vs, both included. With va 6 and vs 1 that accepts 6, 7, 0 and
// 1 and refuses 2 to 5.
bool ValidNr(const MuxChannelBlock& ch, BYTE nr) { return Mod8(nr - ch.va) <= Mod8(ch.vs - ch.va); }

BYTE Control(const MuxChannelBlock& ch, BYTE kind) {
    return static_cast<BYTE>(kind | ch.lastPf << ERM_PF_SHIFT | ch.vr << ERM_NR_SHIFT);
}

void SendI(MuxEngineContext* ctx, BYTE dlci) {
    MuxChannelBlock& ch = ctx->channels[dlci];
    const MuxErmSlot& slot = ch.slots[ch.vs];
    const DWORD n = slot.length;
    // The frame is cut where the ring ends: size 100, offset 90 and length 30 give 10 octets from
    // the end and 20 from txBase.
    const DWORD tail = static_cast<DWORD>(ch.txSize - slot.offset);
    const DWORD first = tail < n ? tail : n;
    const BYTE control = Control(ch, static_cast<BYTE>(ERM_I_FRAME | ch.vs << ERM_NS_SHIFT));
    BYTE* f = ctx->frameOut;
    const DWORD at = MuxBuildFrame(f, MuxAddress(dlci, true), control, true, {ch.txBase + slot.offset, first},
                                   {ch.txBase, n - first});
    ch.lastControl = control;
    // A short write is recovered by the retransmission timer.
    ctx->port.send(ctx, ctx->user, f, at);
}

// An S frame has no length octet.
void SendS(MuxEngineContext* ctx, BYTE dlci, BYTE kind) {
    MuxChannelBlock& ch = ctx->channels[dlci];
    BYTE f[5];
    const BYTE control = Control(ch, kind);
    const DWORD at = MuxBuildFrame(f, MuxAddress(dlci, true), control, false, {nullptr, 0}, {nullptr, 0});
    ch.lastControl = control;
    if (kind == S_RR) {
        ch.ackPending = 0;
    }
    ctx->port.send(ctx, ctx->user, f, at);
}

// N(R) acknowledges every frame before it.
void Acknowledge(MuxEngineContext* ctx, BYTE dlci, BYTE nr) {
    MuxChannelBlock& ch = ctx->channels[dlci];
    if (!ValidNr(ch, nr) || nr == ch.va) {
        return;
    }
    // The newest acknowledged frame tells how far the ring is free, so it is read before the loop
    // below clears it. N(R) 0 means slot 7.
    const MuxErmSlot& newest = ch.slots[Mod8(nr - 1)];
    if (newest.length != 0) {
        ch.txRead = static_cast<WORD>((newest.offset + newest.length) % ch.txSize);
    }
    for (BYTE s = ch.va; s != nr; s = Mod8(s + 1)) {
        ch.slots[s].offset = 0;
        ch.slots[s].length = 0;
    }
    ch.va = nr;
    // Framed but unacknowledged octets count as fill too: size 100, txRead 90 and txWrite 20 give
    // 30.
    ch.txFill = static_cast<WORD>((ch.txWrite + ch.txSize - ch.txRead) % ch.txSize);
    // An empty slot at va means nothing is left to acknowledge, so the timer stops; otherwise it
    // starts again for the oldest frame still out.
    if (ch.slots[ch.va].length == 0) {
        ch.retransmitTimer = 0;
        ch.retransmitRequested = 0;
    } else {
        ch.retransmitTimer = 3;
    }
    if (ch.txFill < ch.txSize / 2 && ch.callbacks.txRoom != nullptr) {
        ch.callbacks.txRoom(ctx, ch.owner, dlci);
    }
    if (ch.txFill == 0 && (ch.signals & MUX_SIG_TX_EMPTY) == 0) {
        ch.signals |= MUX_SIG_TX_EMPTY;
        MuxReportSignals(ctx, dlci);
    }
}

}  // namespace

void ErmClear(MuxChannelBlock* ch, BYTE window) {
    ch->lastKind = 0;
    ch->window = window;
    ch->va = ch->vs = ch->vr = 0;
    ch->lastNr = ch->lastNs = ch->lastPf = 0;
    ch->rejectSent = ch->peerBusy = ch->ackPending = ch->retransmitRequested = ch->localBusy = 0;
    ch->retransmitTimer = ch->rejectTimer = 0;
    memset(ch->slots, 0, sizeof ch->slots);
    // Octets already in the ring count as sent, so ErmHasSomething is false right after a clear.
    ch->sendPosition = ch->txWrite;
}

bool ErmHasSomething(const MuxChannelBlock* ch) {
    return ch->slots[ch->vs].length != 0 || ch->sendPosition != ch->txWrite;
}

bool ErmSendNext(MuxEngineContext* ctx, BYTE dlci) {
    MuxChannelBlock& ch = ctx->channels[dlci];
    MuxErmSlot& slot = ch.slots[ch.vs];
    // A slot that still has a length is a repeat and keeps its old cut, because the same N(S) has
    // to stand for the same octets.
    if (slot.length == 0 && WindowOpen(ch) && ch.sendPosition != ch.txWrite) {
        DWORD n = (ch.txWrite + ch.txSize - ch.sendPosition) % ch.txSize;
        if (n > ch.n1) {
            n = ch.n1;
        }
        if (n > MUX_MAX_DATA) {
            n = MUX_MAX_DATA;
        }
        slot.offset = ch.sendPosition;
        slot.length = static_cast<WORD>(n);
        ch.sendPosition = static_cast<WORD>((ch.sendPosition + n) % ch.txSize);
    }
    if (slot.length != 0 && (ch.peerBusy == 0 || ch.retransmitRequested != 0) && WindowOpen(ch)) {
        SendI(ctx, dlci);
        ch.retransmitTimer = 3;
        ch.vs = Mod8(ch.vs + 1);
        ch.ackPending = 0;
        if (ch.slots[ch.vs].length == 0) {
            ch.retransmitRequested = 0;
        }
        return true;
    }
    if (ch.ackPending != 0) {
        SendS(ctx, dlci, S_RR);
        return true;
    }
    return false;
}

void ErmReceive(MuxEngineContext* ctx, BYTE dlci, bool iframe, bool* taken) {
    MuxChannelBlock& ch = ctx->channels[dlci];
    const BYTE control = ctx->rawControl;
    const BYTE nr = static_cast<BYTE>(control >> ERM_NR_SHIFT);
    ch.lastPf = static_cast<BYTE>((control & PF_BIT) >> ERM_PF_SHIFT);
    ch.lastNr = nr;
    *taken = false;
    MuxRaiseSendKick(ctx);
    if (iframe) {
        const BYTE ns = static_cast<BYTE>((control >> ERM_NS_SHIFT) & ERM_SEQUENCE_MASK);
        ch.lastKind = KIND_I;
        ch.lastNs = ns;
        // A frame that would fill the ring exactly is refused: size 100 with 60 held takes 39
        // octets, not 40. vr stays, so the peer has to repeat the frame.
        if (ctx->header.length + ch.rxFill >= ch.rxSize) {
            ch.localBusy = 1;
            SendS(ctx, dlci, S_RNR);
        } else if (ns == ch.vr) {
            *taken = true;
            ch.vr = Mod8(ch.vr + 1);
            ch.ackPending = 1;
            ch.rejectSent = 0;
            ch.rejectTimer = 0;
        } else if (ch.rejectSent == 0) {
            // One REJ goes out for a gap; later frames out of sequence are dropped silently until
            // the missing one arrives or rejectTimer runs out.
            SendS(ctx, dlci, S_REJ);
            ch.rejectSent = 1;
            ch.rejectTimer = 3;
        }
        Acknowledge(ctx, dlci, nr);
        return;
    }
    const BYTE kind = static_cast<BYTE>(control & ERM_S_KIND_MASK);
    ch.lastKind = kind;
    switch (kind) {
    case S_RR: {
        const bool wasBusy = ch.peerBusy != 0;
        const bool valid = ValidNr(ch, nr);
        ch.peerBusy = 0;
        Acknowledge(ctx, dlci, nr);
        if (wasBusy && valid) {
            ch.vs = nr;  // what was sent meanwhile goes again
        }
        break;
    }
    case S_REJ:
        ch.peerBusy = 0;
        // Sending goes back to N(R): with va 2, vs 6 and N(R) 4, frames 2 and 3 are released while
        // 4 and 5 keep their slots and go again.
        if (ValidNr(ch, nr)) {
            Acknowledge(ctx, dlci, nr);
            ch.va = nr;
            ch.vs = nr;
            ch.retransmitRequested = 1;
        }
        break;
    case S_RNR:
        ch.peerBusy = 1;
        Acknowledge(ctx, dlci, nr);
        break;
    default:
        break;  // any other S frame is ignored
    }
}

void ErmReleaseBusy(MuxEngineContext* ctx, BYTE dlci) { SendS(ctx, dlci, S_RR); }

void ErmTick(MuxEngineContext* ctx) {
    bool run = false;
    for (DWORD d = 1; d < ctx->channelCount; ++d) {
        MuxChannelBlock& ch = ctx->channels[d];
        if (ch.state != MUX_STATE_CONNECTED) {
            continue;
        }
        // Zero means stopped and is tested first, so the count cannot wrap. A timer set to 3 fires
        // on the third tick, and everything from va is sent again.
        if (ch.retransmitTimer != 0 && --ch.retransmitTimer == 0) {
            ch.vs = ch.va;
            ch.retransmitRequested = 1;
            ch.retransmitTimer = 3;
            run = true;
        }
        if (ch.rejectTimer != 0 && --ch.rejectTimer == 0) {
            ch.rejectSent = 0;
        }
    }
    if (run) {
        ScheduleErmSend(ctx);
    }
}

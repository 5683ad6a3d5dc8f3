// Control frames, the version-3 transmit scheduler, the receive rings with
// their delivery and flow control.
#include <cstring>

#include "mux_internal.h"

namespace {

// Sends control frames and channel data to the port and hands received octets to their owners.
// Control frames are built whole and queued on txList, while version-3 data stays in each
// channel's transmit ring until the scheduler frames it, one frame per channel in rotation.
// Received octets enter a ring through MuxRxPut and leave through MuxDeliver, which then lets
// MuxEvaluateFlowControl stop or release the peer. The scheduling flag is set while a scheduler
// runs, so that SendMsc does not enter one again from a callback.
void SendListHead(MuxEngineContext* ctx) {
    MuxMessageBuffer* buffer = ctx->txList.head;
    ctx->txList.head = buffer->next;
    if (ctx->txList.head == nullptr) {
        ctx->txList.tail = nullptr;
    }
    --ctx->txList.count;
    ctx->port.send(ctx, ctx->user, buffer->frame, buffer->infoLength + DWORD{MUX_FRAME_OVERHEAD});
    MuxReturnBuffer(ctx, buffer);
}

// Data held back by the peer's stop does not count, so no room is requested for frames that could
// not be sent anyway.
bool AnyServable(const MuxEngineContext* ctx) {
    for (DWORD d = 1; d < ctx->channelCount; ++d) {
        const MuxChannelBlock& ch = ctx->channels[d];
        if (ch.txFill != 0 && (ch.flags & MUX_FLAG_PEER_STOPPED) == 0) {
            return true;
        }
    }
    return false;
}

// n must not exceed txFill. Data that wraps goes out as two pieces: with txSize 512, txRead 500
// and n 30, the pieces are 12 and 18 octets and txRead ends at 18.
void SendUih(MuxEngineContext* ctx, BYTE dlci, DWORD n) {
    MuxChannelBlock& ch = ctx->channels[dlci];
    const DWORD tail = static_cast<DWORD>(ch.txSize - ch.txRead);
    const DWORD first = tail < n ? tail : n;
    BYTE* f = ctx->frameOut;
    const DWORD at = MuxBuildFrame(f, MuxAddress(dlci, true), CTRL_UIH, true, {ch.txBase + ch.txRead, first},
                                   {ch.txBase, n - first});
    ch.lastControl = CTRL_UIH;
    ch.txRead = static_cast<WORD>((ch.txRead + n) % ch.txSize);
    ch.txFill = static_cast<WORD>(ch.txFill - n);
    // A short write is not repeated: those octets are lost.
    ctx->port.send(ctx, ctx->user, f, at);
    if (ch.txFill < ch.txSize / 8 && ch.callbacks.txRoom != nullptr) {
        ch.callbacks.txRoom(ctx, ch.owner, dlci);
    }
    if (ch.txFill == 0) {
        ch.signals |= MUX_SIG_TX_EMPTY;
        MuxReportSignals(ctx, dlci);
    }
}

}  // namespace

void MuxReportSignals(MuxEngineContext* ctx, BYTE dlci) {
    MuxChannelBlock& ch = ctx->channels[dlci];
    if (ch.callbacks.signalsChanged != nullptr) {
        ch.callbacks.signalsChanged(ctx, ch.owner, dlci, ch.signals & MUX_SIG_REPORTED);
    }
}

// Version 4 reports room below half full, version 3 below an eighth: with txSize 1024, under 512
// or under 128 octets.
void MuxTxRoomCheck(MuxEngineContext* ctx, BYTE dlci) {
    MuxChannelBlock& ch = ctx->channels[dlci];
    const DWORD limit = MuxIsVersion4(ctx) ? ch.txSize / 2 : ch.txSize / 8;
    if (ch.txFill < limit && ch.callbacks.txRoom != nullptr) {
        ch.callbacks.txRoom(ctx, ch.owner, dlci);
    }
}

// Taking the data in two pieces lets a caller pass a wrapped ring without joining it first. f must
// hold the data and its framing: with a one-octet length, 10 data octets make a frame of 16.
DWORD MuxBuildFrame(BYTE* f, BYTE address, BYTE control, bool lengthField, MuxPiece first, MuxPiece second) {
    const DWORD n = first.length + second.length;
    DWORD at = 0;
    f[at++] = MUX_FLAG;
    f[at++] = address;
    f[at++] = control;
    if (!lengthField) {
        // no length octet
    } else if (n <= LEN_ONE_OCTET_MOST) {
        f[at++] = MuxLengthOctet(n);
    } else {
        f[at++] = static_cast<BYTE>((n & LEN_LOW_BITS) << LEN_SHIFT);
        f[at++] = static_cast<BYTE>(n >> LEN_HIGH_SHIFT);
    }
    // Counts from the address to the length, without the opening flag: 3 with a one-octet length,
    // 4 with two. The check octet covers these and not the data.
    const DWORD header = at - 1;
    if (first.length != 0) {
        memcpy(f + at, first.data, first.length);
    }
    if (second.length != 0) {
        memcpy(f + at + first.length, second.data, second.length);
    }
    at += n;
    f[at++] = MuxFcsFor(f + 1, header);
    f[at++] = MUX_FLAG;
    return at;
}

// Only queues the frame; a scheduler sends it later. The limit keeps the length field to one
// octet, so SendListHead can add a fixed overhead to infoLength. If the link is not awake, the
// data is too long or no buffer is free, the frame is dropped without word to the caller.
void SendControlFrame(MuxEngineContext* ctx, BYTE dlci, BYTE control, const BYTE* info, DWORD length) {
    if (ctx->linkState != LINK_AWAKE || length > LEN_ONE_OCTET_MOST) {
        return;  // power saving: nothing is sent
    }
    MuxMessageBuffer* buffer = MuxTakeBuffer(ctx);
    if (buffer == nullptr) {
        return;
    }
    // The engine answers UA and DM as the responder, every other frame it sends as a command.
    const bool command = control != CTRL_UA && control != CTRL_DM;
    MuxBuildFrame(buffer->frame, MuxAddress(dlci, command), control, true, {info, length}, {nullptr, 0});
    buffer->dlci = dlci;
    buffer->control = control;
    buffer->infoLength = static_cast<WORD>(length);
    buffer->next = nullptr;
    ctx->channels[dlci].lastControl = control;
    if (dlci != 0) {
        MuxTxRoomCheck(ctx, dlci);
    }
    MuxRaiseSendKick(ctx);
    if (ctx->txList.tail != nullptr) {
        ctx->txList.tail->next = buffer;
    } else {
        ctx->txList.head = buffer;
    }
    ctx->txList.tail = buffer;
    ++ctx->txList.count;
}

// The message describes dlci but travels on channel 0.
void SendMsc(MuxEngineContext* ctx, BYTE dlci, bool escape) {
    if (ctx->linkState != LINK_AWAKE) {
        return;
    }
    const MuxChannelBlock& ch = ctx->channels[dlci];
    BYTE signals = MSC_EA;
    if ((ch.flags & MUX_FLAG_LOCAL_FC) != 0) signals |= MSC_FC;
    if ((ch.signals & MUX_SIG_DTR) != 0) signals |= MSC_RTC;
    if ((ch.signals & MUX_SIG_RTS) != 0) signals |= MSC_RTR;
    const BYTE length = escape ? MSC_BREAK_LENGTH : MSC_SIGNALS_LENGTH;
    const BYTE info[5] = {MuxCommand(MSG_MSC), MuxLengthOctet(length), MuxAddress(dlci, true), signals, MSC_NO_BREAK};
    SendControlFrame(ctx, 0, CTRL_UIH, info, 2u + length);
    // From a callback of a running scheduler the frame just stays queued; a nested run would upset
    // the outer one's rotation and room count.
    if (ctx->scheduling == 0) {
        MuxRunScheduler(ctx);
    }
}

// Queues the offer on channel 0 and, unlike SendMsc, does not run the scheduler.
void SendPn(MuxEngineContext* ctx, BYTE dlci) {
    const bool v4 = ctx->protocolVersion >= 4;
    BYTE info[2 + PN_VALUE_LENGTH] = {MuxCommand(MSG_PN), MuxLengthOctet(PN_VALUE_LENGTH)};
    BYTE* value = info + 2;
    value[PN_DLCI] = dlci;
    value[PN_FRAME_TYPE] = v4 ? PN_FRAMES_ERM : PN_FRAMES_UIH;
    value[PN_PRIORITY] = dlci;
    value[PN_T1] = v4 ? PN_T1_ERM : PN_T1_UIH;
    value[PN_N1_LOW] = static_cast<BYTE>(MUX_MAX_DATA & 0xFF);  // the engine offers its largest N1
    value[PN_N1_HIGH] = static_cast<BYTE>(MUX_MAX_DATA >> 8);
    value[PN_N2] = PN_N2_NONE;
    value[PN_WINDOW] = ctx->channels[dlci].window;
    SendControlFrame(ctx, 0, CTRL_UIH_P, info, sizeof info);
}

void MuxRunScheduler(MuxEngineContext* ctx) {
    if (MuxIsVersion4(ctx)) {
        ScheduleErmSend(ctx);
    } else {
        ScheduleUihSend(ctx);
    }
}

// Queued control frames go first, without a look at the free room and even when the link is not
// awake. The room for data is read once after them and lowered by the largest size each frame can
// take.
void ScheduleUihSend(MuxEngineContext* ctx) {
    ctx->scheduling = 1;
    while (ctx->txList.head != nullptr) {
        SendListHead(ctx);
    }
    DWORD room = ctx->port.freeTxBytes(ctx, ctx->user);
    if (ctx->linkState != LINK_AWAKE) {
        ctx->scheduling = 0;
        return;
    }
    if (room == 0) {
        // No room at all is too little room: ask, or the data waits with no kick coming.
        if (AnyServable(ctx)) {
            ctx->port.requestTxRoom(ctx, ctx->user, 8);
        }
        ctx->scheduling = 0;
        return;
    }
    const DWORD data = ctx->channelCount - 1;
    bool again = true;
    while (again && data != 0) {
        again = false;
        const DWORD start = ctx->lastServed;
        for (DWORD step = 1; step <= data; ++step) {
            // Starts after the channel last served and never yields 0: with 3 data channels and
            // start 2, the steps give 3, 1, 2.
            const BYTE dlci = static_cast<BYTE>((start + step - 1) % data + 1);
            MuxChannelBlock& ch = ctx->channels[dlci];
            if (ch.txFill == 0 || (ch.flags & MUX_FLAG_PEER_STOPPED) != 0) {
                continue;
            }
            const DWORD n = ch.txFill < ch.n1 ? ch.txFill : ch.n1;
            // lastServed stays as it was, so the channel that did not fit keeps its turn for the
            // next run.
            if (n + MUX_FRAME_OVERHEAD_MOST >= room) {
                ctx->port.requestTxRoom(ctx, ctx->user, 8);
                ctx->scheduling = 0;
                return;
            }
            SendUih(ctx, dlci, n);
            ctx->lastServed = dlci;
            room -= n + MUX_FRAME_OVERHEAD_MOST;
            if (ch.txFill != 0) {
                again = true;
            }
        }
    }
    ctx->scheduling = 0;
}

// A room request the port's queue can meet: the engine sized that queue
// (256 octets at start, 504 once a negotiation raised an N1), and `need`
// octets must be free once the queue has drained to the threshold. A fixed
// threshold of 200 left less than a frame free and the request was made
// again at once, without end.
static DWORD RoomThreshold(const MuxEngineContext* ctx, DWORD need) {
    DWORD queue = MUX_PORT_QUEUE_START;
    for (DWORD d = 1; d < ctx->channelCount; ++d) {
        if (ctx->channels[d].n1 > MUX_DEFAULT_N1) {
            queue = MUX_PORT_QUEUE_RAISED;
        }
    }
    // Keeps the unsigned subtraction below from wrapping.
    if (need >= queue) {
        return 0;
    }
    // With a queue of 256 and a need of 65 the threshold is 191; with 504 the difference is 439,
    // cut to 200.
    return queue - need < 200 ? queue - need : 200;
}

// Asks the port for its free room again before each frame, where the version-3 scheduler keeps a
// running figure. A turn of the outer loop sends one control frame or, with none queued, makes a
// pass over the connected channels.
void ScheduleErmSend(MuxEngineContext* ctx) {
    ctx->scheduling = 1;
    const DWORD data = ctx->channelCount - 1;
    for (;;) {
        const DWORD room = ctx->port.freeTxBytes(ctx, ctx->user);
        if (room <= 64) {
            ctx->port.requestTxRoom(ctx, ctx->user, RoomThreshold(ctx, 65));
            break;
        }
        if (ctx->txList.head != nullptr) {
            SendListHead(ctx);
            continue;
        }
        if (ctx->linkState != LINK_AWAKE || data == 0) {
            break;
        }
        bool sent = false;
        bool stop = false;
        const DWORD start = ctx->lastServed;
        for (DWORD step = 1; step <= data && !stop; ++step) {
            const BYTE dlci = static_cast<BYTE>((start + step - 1) % data + 1);
            MuxChannelBlock& ch = ctx->channels[dlci];
            if (ch.state != MUX_STATE_CONNECTED || (!ErmHasSomething(&ch) && ch.ackPending == 0)) {
                continue;
            }
            if (ctx->port.freeTxBytes(ctx, ctx->user) < ch.n1 + 64u) {
                ctx->port.requestTxRoom(ctx, ctx->user, RoomThreshold(ctx, ch.n1 + 64u));
                stop = true;
                break;
            }
            if (ErmSendNext(ctx, dlci)) {
                sent = true;
                ctx->lastServed = dlci;
            }
            // Control frames raised meanwhile go first.
            if (ctx->txList.head != nullptr) {
                break;
            }
        }
        // After a pass that sent nothing and raised no control frame, another turn would find the
        // same state and the loop would not end.
        if (stop || (!sent && ctx->txList.head == nullptr)) {
            break;
        }
    }
    ctx->scheduling = 0;
}

// Stores what fits and returns that count; the caller must compare it with length, as the rest is
// not kept. With rxSize 1024, rxWrite 1000 and 40 octets that fit, 24 go to the end, 16 to the
// start and rxWrite becomes 16.
DWORD MuxRxPut(MuxChannelBlock* ch, const BYTE* data, DWORD length) {
    const DWORD room = ch->rxSize - ch->rxFill;
    const DWORD n = length < room ? length : room;
    const DWORD tail = static_cast<DWORD>(ch->rxSize - ch->rxWrite);
    const DWORD first = tail < n ? tail : n;
    memcpy(ch->rxBase + ch->rxWrite, data, first);
    memcpy(ch->rxBase, data + first, n - first);
    ch->rxWrite = static_cast<WORD>((ch->rxWrite + n) % ch->rxSize);
    ch->rxFill = static_cast<WORD>(ch->rxFill + n);
    return n;
}

// The owner gets unbroken stretches of the ring, so wrapped data takes two calls. If it takes less
// than offered, delivery ends and the remainder waits for a later call.
void MuxDeliver(MuxEngineContext* ctx, BYTE dlci) {
    MuxChannelBlock& ch = ctx->channels[dlci];
    if (ch.callbacks.rxData != nullptr) {
        while (ch.rxFill != 0) {
            DWORD n = ch.rxSize - ch.rxRead;
            if (n > ch.rxFill) {
                n = ch.rxFill;
            }
            DWORD took = ch.callbacks.rxData(ctx, ch.owner, dlci, ch.rxBase + ch.rxRead, n);
            if (took > n) {
                took = n;
            }
            ch.rxRead = static_cast<WORD>((ch.rxRead + took) % ch.rxSize);
            ch.rxFill = static_cast<WORD>(ch.rxFill - took);
            if (took < n) {
                break;
            }
        }
    }
    MuxEvaluateFlowControl(ctx, dlci);
}

void MuxEvaluateFlowControl(MuxEngineContext* ctx, BYTE dlci) {
    if (dlci == 0 || dlci >= ctx->channelCount) {
        return;
    }
    MuxChannelBlock& ch = ctx->channels[dlci];
    if (MuxIsVersion4(ctx)) {
        if (ch.localBusy != 0 && ch.rxFill <= ch.rxSize / 2) {
            ch.localBusy = 0;
            ErmReleaseBusy(ctx, dlci);
        }
        return;
    }
    // The gap between the two limits keeps the state from flapping: with rxSize 4096 the peer is
    // stopped at 2048 and released at 512, and in between nothing is sent.
    if ((ch.flags & MUX_FLAG_LOCAL_FC) == 0 && ch.rxFill >= ch.rxSize / 2) {
        ch.flags |= MUX_FLAG_LOCAL_FC;
        ch.signals |= MUX_SIG_LOCAL_FC;
    } else if ((ch.flags & MUX_FLAG_LOCAL_FC) != 0 && ch.rxFill <= ch.rxSize / 8) {
        ch.flags = static_cast<BYTE>(ch.flags & ~MUX_FLAG_LOCAL_FC);
        ch.signals &= ~static_cast<DWORD>(MUX_SIG_LOCAL_FC);
    } else {
        return;
    }
    // SendMsc reads MUX_FLAG_LOCAL_FC, so the flag must be changed before this call.
    SendMsc(ctx, dlci, false);
    MuxReportSignals(ctx, dlci);
}

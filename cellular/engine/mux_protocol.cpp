// The protocol level: received frames and control messages become events, and
// the per-DLCI state machine runs them.
#include <cstring>

#include "mux_internal.h"

namespace {

const BYTE kVersionTag[12] = {'T', 'E', 'M', 'U', 'X', 'V', 'E', 'R', 'S', 'I', 'O', 'N'};

void SendSimple(MuxEngineContext* ctx, BYTE dlci, BYTE control) { SendControlFrame(ctx, dlci, control, nullptr, 0); }

void SetAllStates(MuxEngineContext* ctx, DWORD state) {
    for (DWORD d = 0; d < ctx->channelCount; ++d) {
        ctx->channels[d].state = state;
    }
}

void SendVersionTest(MuxEngineContext* ctx) {
    BYTE info[18] = {0x23, 0x21, 0x04};
    memcpy(info + 3, kVersionTag, sizeof kVersionTag);
    const WORD v = ctx->requestedVersion;
    if (v < 10) {
        info[15] = static_cast<BYTE>('0' + v);
    } else {
        info[15] = static_cast<BYTE>('0' + v / 10 % 10);
        info[16] = static_cast<BYTE>('0' + v % 10);
    }
    SendControlFrame(ctx, 0, CTRL_UIH, info, sizeof info);
}

// The module's PN values, for the DLCI its first octet names.
void ApplyPn(MuxEngineContext* ctx, const BYTE* value) {
    const BYTE dlci = value[0];
    if (dlci >= ctx->channelCount) {
        return;
    }
    MuxChannelBlock& ch = ctx->channels[dlci];
    if (value[7] >= 2 && value[7] <= 7) {
        ch.window = value[7];
    }
    DWORD n1 = value[4] | static_cast<DWORD>(value[5]) << 8;
    if (n1 > MUX_MAX_DATA) {
        n1 = MUX_MAX_DATA;  // nothing longer fits the frame buffers
    }
    if (n1 > ch.n1) {
        ch.n1 = static_cast<WORD>(n1);
        ctx->port.setQueueSizes(ctx, ctx->user, 504, 504);
    }
}

void SendPnResponse(MuxEngineContext* ctx, BYTE dlci) {
    const bool v4 = ctx->protocolVersion >= 4;
    WORD n1 = 98;
    BYTE k = ctx->window;
    if (dlci < ctx->channelCount) {
        n1 = ctx->channels[dlci].n1;
        k = ctx->channels[dlci].window;
    }
    const BYTE info[10] = {0x81,
                           0x11,
                           dlci,
                           static_cast<BYTE>(v4 ? 0x85 : 0x00),
                           dlci,
                           static_cast<BYTE>(v4 ? 200 : 255),
                           static_cast<BYTE>(n1 & 0xFF),
                           static_cast<BYTE>(n1 >> 8),
                           0x00,
                           k};
    SendControlFrame(ctx, 0, CTRL_UIH, info, sizeof info);
}

// A Test command of the module carrying "TEMUXVERSION" and its version.
void NegotiateVersion(MuxEngineContext* ctx, const BYTE* value, DWORD length) {
    DWORD version = 0;
    DWORD digits = 0;
    for (DWORD i = 13; i < length && digits < 5 && value[i] >= '0' && value[i] <= '9'; ++i, ++digits) {
        version = version * 10 + (value[i] - '0');
    }
    if (digits == 0) {
        version = 1;
    }
    ctx->moduleVersion = static_cast<WORD>(version);
    const WORD used = ctx->moduleVersion < ctx->requestedVersion ? ctx->moduleVersion : ctx->requestedVersion;
    ctx->protocolVersion = used;
    if (used == 3 || used == 4) {
        NKDbgPrintfW(TEXT("Chanplex: Protocol-Version: Requested: %d, Supported: %d, Used: %d\r\n"),
                     ctx->requestedVersion, ctx->moduleVersion, used);
    }
}

bool IsVersionTest(const BYTE* value, DWORD length) {
    return length >= 13 && (value[0] == 4 || value[0] == 8) && memcmp(value + 1, kVersionTag, 12) == 0;
}

void AnswerTest(MuxEngineContext* ctx, const MuxMessageBuffer* message) {
    const BYTE* value = message->frame;
    const DWORD length = message->infoLength;
    if (length > 125) {
        // The answer would not fit a control frame's one length octet.
        NKDbgPrintfW(TEXT("Chanplex: Test value too long len=%d\r\n"), static_cast<int>(length));
    } else {
        BYTE info[127];
        info[0] = 0x21;
        info[1] = static_cast<BYTE>(length * 2 + 1);
        memcpy(info + 2, value, length);
        SendControlFrame(ctx, 0, CTRL_UIH, info, length + 2);
    }
    if (IsVersionTest(value, length)) {
        if (value[0] == 4) {
            MuxPost(ctx, EV_SEND_VERSION, 0, 0, nullptr);
        }
        NegotiateVersion(ctx, value, length);
    }
}

void ApplyMsc(MuxEngineContext* ctx, DWORD parameter) {
    const BYTE dlci = static_cast<BYTE>((parameter & 0xFF) >> 2);
    const BYTE sig = static_cast<BYTE>(parameter >> 8);
    if (dlci >= ctx->channelCount) {
        return;
    }
    MuxChannelBlock& ch = ctx->channels[dlci];
    const bool fc = (sig & 0x03) == 0x03;
    if (!MuxIsVersion4(ctx)) {
        if (fc) {
            ch.flags |= MUX_FLAG_PEER_STOPPED;
        } else {
            ch.flags = static_cast<BYTE>(ch.flags & ~MUX_FLAG_PEER_STOPPED);
            MuxRaiseSendKick(ctx);
        }
    }
    DWORD s = ch.signals & ~static_cast<DWORD>(MUX_SIG_PEER_RTC | MUX_SIG_PEER_RTR | MUX_SIG_PEER_IC |
                                               MUX_SIG_PEER_DV | MUX_SIG_PEER_FC);
    if ((sig & 0x04) != 0) s |= MUX_SIG_PEER_RTC;
    if ((sig & 0x08) != 0) s |= MUX_SIG_PEER_RTR;
    if ((sig & 0x40) != 0) s |= MUX_SIG_PEER_IC;
    if ((sig & 0x80) != 0) s |= MUX_SIG_PEER_DV;
    if (fc) s |= MUX_SIG_PEER_FC;
    ch.signals = s;
    MuxReportSignals(ctx, dlci);
}

void SendMscResponse(MuxEngineContext* ctx, DWORD parameter) {
    const BYTE brk = static_cast<BYTE>(parameter >> 16);
    const BYTE info[5] = {0xE1, static_cast<BYTE>(brk != 0 ? 0x07 : 0x05), static_cast<BYTE>(parameter),
                          static_cast<BYTE>(parameter >> 8), brk};
    SendControlFrame(ctx, 0, CTRL_UIH, info, brk != 0 ? 5 : 4);
}

// The handlers; true when the event's message buffer was used up.
bool RunState(MuxEngineContext* ctx, const MuxEvent& ev) {
    const BYTE n = ev.dlci;
    MuxChannelBlock& ch = ctx->channels[n];
    switch (ch.state) {
    case MUX_STATE_RESET:
        if (ev.number == EV_RESET && n == 0) {
            MuxPost(ctx, EV_ALL_DISCONNECTED, 0, 0, nullptr);
            ch.state = MUX_STATE_STARTING;
        }
        return false;
    case MUX_STATE_STARTING:
        if (ev.number == EV_ALL_DISCONNECTED && n == 0) {
            SetAllStates(ctx, MUX_STATE_DISCONNECTED);
        }
        return false;
    default:
        break;
    }
    if (n == 0 && (ch.state == MUX_STATE_DISCONNECTED || ch.state == MUX_STATE_PENDING ||
                   ch.state == MUX_STATE_CONNECTED)) {
        if (ev.number == EV_CLD_COMMAND) {
            MuxPost(ctx, EV_CLD_ANSWER, 0, 0, nullptr);
            ch.state = MUX_STATE_CLOSING_DOWN;
            return false;
        }
        if (ev.number == EV_CLOSE_DOWN) {
            const BYTE cld[2] = {0xC3, 0x01};
            SendControlFrame(ctx, 0, CTRL_UIH, cld, sizeof cld);
            ch.state = MUX_STATE_CLOSING_DOWN;
            return false;
        }
    }
    switch (ch.state) {
    case MUX_STATE_DISCONNECTED:
        switch (ev.number) {
        case EV_SABM_CONTROL:
            ctx->controlChannelUp = 1;
            MuxPost(ctx, EV_ACCEPT_SABM, n, 0, nullptr);
            ch.state = MUX_STATE_PENDING;
            break;
        case EV_START:
            if (n == 0) {
                SendSimple(ctx, 0, CTRL_SABM);
                ctx->controlChannelUp = 1;
                ch.state = MUX_STATE_PENDING;
            }
            break;
        case EV_SABM_DATA:
            MuxPost(ctx, ctx->controlChannelUp != 0 ? EV_ACCEPT_SABM : EV_REFUSE_SABM, n, 0, nullptr);
            ch.state = MUX_STATE_PENDING;
            break;
        case EV_OPEN:
            if (n != 0 && ctx->controlChannelUp != 0) {
                SendSimple(ctx, n, CTRL_SABM);
                ch.state = MUX_STATE_PENDING;
            }
            break;
        case EV_DISC_RECEIVED:
            SendSimple(ctx, n, CTRL_DM);  // nothing to disconnect
            break;
        case EV_CLOSE:
            SendSimple(ctx, n, CTRL_DISC);
            ch.state = MUX_STATE_PENDING;
            break;
        default:
            break;
        }
        return false;
    case MUX_STATE_PENDING:
        switch (ev.number) {
        case EV_DISC_RECEIVED:
            MuxPost(ctx, EV_ACCEPT_DISC, n, 0, nullptr);
            break;
        case EV_CLOSE:
            SendSimple(ctx, n, CTRL_DISC);
            break;
        case EV_ACCEPT_DISC:
            SendSimple(ctx, n, CTRL_UA);
            ch.state = MUX_STATE_DISCONNECTED;
            break;
        case EV_UA_UNASKED:
        case EV_DM_UNASKED:
        case EV_DM_AFTER_SABM:
            ch.state = MUX_STATE_DISCONNECTED;
            break;
        case EV_REFUSE_SABM:
            SendSimple(ctx, n, CTRL_DM);
            ch.state = MUX_STATE_DISCONNECTED;
            break;
        case EV_ACCEPT_SABM:
            SendSimple(ctx, n, CTRL_UA);
            ch.state = MUX_STATE_CONNECTED;
            if (n != 0) {
                MuxTxRoomCheck(ctx, n);
                if (ctx->protocolVersion >= 3) {
                    SendMsc(ctx, n, false);
                }
            }
            break;
        case EV_UA_AFTER_SABM:
            ch.state = MUX_STATE_CONNECTED;
            if (n == 0) {
                MuxPost(ctx, EV_SEND_VERSION, 0, 0, nullptr);
            } else {
                ch.flags = static_cast<BYTE>(ch.flags & ~MUX_FLAG_LOCAL_FC);
                ch.signals &= ~static_cast<DWORD>(MUX_SIG_LOCAL_FC);
                SendMsc(ctx, n, false);
                SendPn(ctx, n);
            }
            break;
        default:
            break;
        }
        return false;
    case MUX_STATE_CONNECTED:
        switch (ev.number) {
        case EV_PN_COMMAND:
            MuxPost(ctx, EV_PN_ANSWER, n, 0, ev.message);  // a lost post gives the buffer back
            return true;
        case EV_PN_ANSWER: {
            BYTE value[8];
            memcpy(value, ev.message->frame, sizeof value);
            ApplyPn(ctx, value);
            MuxReturnBuffer(ctx, ev.message);
            SendPnResponse(ctx, value[0]);
            return true;
        }
        case EV_PN_RESPONSE:
            ApplyPn(ctx, ev.message->frame);
            return false;
        case EV_DISC_RECEIVED:
            MuxPost(ctx, EV_ACCEPT_DISC, n, 0, nullptr);
            ch.state = MUX_STATE_PENDING;
            break;
        case EV_CLOSE:
            SendSimple(ctx, n, CTRL_DISC);
            ch.state = MUX_STATE_PENDING;
            break;
        case EV_TEST_COMMAND:
            MuxPost(ctx, EV_TEST_ANSWER, n, 0, ev.message);
            return true;
        case EV_SEND_VERSION:
            SendVersionTest(ctx);
            break;
        case EV_TEST_ANSWER:
            AnswerTest(ctx, ev.message);
            return false;
        case EV_MSC_COMMAND:
            ApplyMsc(ctx, ev.parameter);
            MuxPost(ctx, EV_MSC_ANSWER, n, ev.parameter, nullptr);
            break;
        case EV_MSC_ANSWER:
            SendMscResponse(ctx, ev.parameter);
            break;
        case EV_PSC_COMMAND:
            MuxPost(ctx, EV_PSC_ANSWER, n, ev.parameter != 0 ? 1 : 0, nullptr);
            break;
        case EV_POWER_SAVING:
            if (ctx->linkState == 0) {
                BYTE psc[3] = {0x43, 0x01, static_cast<BYTE>(ev.parameter)};
                if (ev.parameter != 0) {
                    psc[1] = 0x03;
                }
                SendControlFrame(ctx, 0, CTRL_UIH, psc, ev.parameter != 0 ? 3 : 2);
                ctx->linkState = 1;
            }
            break;
        case EV_PSC_ANSWER: {
            const BYTE psc[3] = {0x41, static_cast<BYTE>(ev.parameter != 0 ? 0x03 : 0x01), 0x01};
            SendControlFrame(ctx, 0, CTRL_UIH, psc, ev.parameter != 0 ? 3 : 2);
            break;
        }
        case EV_PSC_RESPONSE:
            if (ctx->linkState == 1) {
                ctx->linkState = 3;
            }
            break;
        default:
            break;
        }
        return false;
    case MUX_STATE_CLOSING_DOWN:
        if (ev.number == EV_CLD_ANSWER) {
            SetAllStates(ctx, MUX_STATE_RESET);
            const BYTE cld[2] = {0xC1, 0x01};
            SendControlFrame(ctx, 0, CTRL_UIH, cld, sizeof cld);
            MuxRunScheduler(ctx);
            ctx->port.closeDownDone(ctx, ctx->user);
        } else if (ev.number == EV_CLD_RESPONSE) {
            SetAllStates(ctx, MUX_STATE_RESET);
            ctx->port.closeDownDone(ctx, ctx->user);
        }
        return false;
    default:
        return false;
    }
    return false;
}

}  // namespace

void HandleReceivedFrame(MuxEngineContext* ctx) {
    const BYTE dlci = ctx->header.dlci;
    const bool cr = (ctx->header.address & 0x02) != 0;
    const BYTE kind = static_cast<BYTE>(ctx->header.control & ~PF_BIT);
    const bool afterSabm = ctx->channels[dlci].lastControl == CTRL_SABM;
    WORD event = EV_INVALID;
    switch (kind) {
    case KIND_SABM:
        if (!cr) {
            event = dlci == 0 ? EV_SABM_CONTROL : EV_SABM_DATA;
        }
        break;
    case KIND_DISC:
        if (!cr) {
            event = EV_DISC_RECEIVED;
        }
        break;
    case KIND_UA:
        if (!afterSabm) {
            event = EV_UA_UNASKED;
        } else if (cr) {
            event = EV_UA_AFTER_SABM;
        }
        break;
    case KIND_DM:
        if (cr) {
            event = afterSabm ? EV_DM_AFTER_SABM : EV_DM_UNASKED;
        }
        break;
    case KIND_UIH:
        if (dlci == 0) {
            ParseControlMessages(ctx, ctx->data, ctx->header.length);
            return;
        }
        break;
    default:
        break;
    }
    MuxPost(ctx, event, dlci, 0, nullptr);
}

void ParseControlMessages(MuxEngineContext* ctx, const BYTE* info, DWORD length) {
    DWORD at = 0;
    while (at < length) {
        const BYTE type = info[at++];
        if (at >= length) {
            return;
        }
        DWORD n = info[at] >> 1;
        if ((info[at++] & 1) == 0) {
            if (at >= length) {
                return;
            }
            n += static_cast<DWORD>(info[at++]) << 7;
        }
        if (n > length - at) {
            return;  // runs past the frame: the walk ends
        }
        const BYTE* value = info + at;
        at += n;
        const bool command = (type & MSG_CR) != 0;
        WORD event = EV_INVALID;
        DWORD parameter = 0;
        MuxMessageBuffer* message = nullptr;
        switch (static_cast<BYTE>(type & ~MSG_CR)) {
        case MSG_PN:
        case MSG_TEST:
            if ((type & ~MSG_CR) == MSG_PN && n < 8) {
                break;
            }
            message = MuxTakeBuffer(ctx);
            if (message == nullptr) {
                break;
            }
            memcpy(message->frame, value, n);
            message->infoLength = static_cast<WORD>(n);
            message->dlci = 0;
            if ((type & ~MSG_CR) == MSG_PN) {
                event = command ? EV_PN_COMMAND : EV_PN_RESPONSE;
            } else {
                event = command ? EV_TEST_COMMAND : EV_TEST_RESPONSE;
            }
            break;
        case MSG_MSC:
            if (n < 2) {
                break;
            }
            parameter = value[0] | static_cast<DWORD>(value[1]) << 8;
            if (n >= 3) {
                parameter |= static_cast<DWORD>(value[2]) << 16;
            }
            event = command ? EV_MSC_COMMAND : EV_MSC_RESPONSE;
            break;
        case MSG_CLD:
            event = command ? EV_CLD_COMMAND : EV_CLD_RESPONSE;
            break;
        case MSG_PSC:
            parameter = n >= 1 ? value[0] : 0;
            event = command ? EV_PSC_COMMAND : EV_PSC_RESPONSE;
            break;
        case MSG_NSC:
            event = command ? EV_INVALID : EV_NSC_RESPONSE;
            break;
        default:
            break;
        }
        MuxPost(ctx, event, 0, parameter, message);
    }
}

void MuxDispatch(MuxEngineContext* ctx, const MuxEvent& ev) {
    if (ev.dlci >= ctx->channelCount) {
        if (ev.message != nullptr) {
            MuxReturnBuffer(ctx, ev.message);
        }
        return;
    }
    MuxChannelBlock& ch = ctx->channels[ev.dlci];
    // The owner hears of an answer only where it ends the pending request.
    if (ch.state == MUX_STATE_PENDING) {
        if (ev.number == EV_UA_UNASKED && ev.dlci != 0 && ch.callbacks.closed != nullptr) {
            ch.callbacks.closed(ctx, ch.owner, ev.dlci, 0);
        } else if (ev.number == EV_UA_AFTER_SABM && ev.dlci != 0 && ch.callbacks.opened != nullptr) {
            ch.callbacks.opened(ctx, ch.owner, ev.dlci, 0);
        } else if (ev.number == EV_UA_AFTER_SABM && ev.dlci == 0) {
            ctx->port.startResult(ctx, ctx->user, 0);
        }
    }
    bool used = false;
    switch (ev.number) {
    case EV_DELIVER:
        ctx->deliveryMask &= ~(1ull << ev.dlci);
        MuxDeliver(ctx, ev.dlci);
        break;
    case EV_SEND_KICK:
        ctx->sendKick = 0;
        MuxRunScheduler(ctx);
        break;
    case EV_SIGNAL_REPORT:
        ctx->signalMask &= ~(1ull << ev.dlci);
        SendMsc(ctx, ev.dlci, false);
        break;
    default:
        used = RunState(ctx, ev);
        break;
    }
    if (!used && ev.message != nullptr) {
        MuxReturnBuffer(ctx, ev.message);
    }
}

// The protocol level: received frames and control messages become events, and
// the per-DLCI state machine runs them.
#include <cstring>

#include "mux_internal.h"

namespace {

const BYTE kVersionTag[12] = {'T', 'E', 'M', 'U', 'X', 'V', 'E', 'R', 'S', 'I', 'O', 'N'};
// The tag octet and twelve letters put the first digit at index 13.
constexpr DWORD kVersionDigits = 1 + sizeof kVersionTag;  // where the digits start in the value
constexpr BYTE kPscAnswerValue = 0x01;  // the value octet of the engine's PSC answer

void SendSimple(MuxEngineContext* ctx, BYTE dlci, BYTE control) { SendControlFrame(ctx, dlci, control, nullptr, 0); }

// A control-channel message of type `type` (C/R included) and its value.
void SendMessage(MuxEngineContext* ctx, BYTE type, const BYTE* value, DWORD length) {
    // The buffer holds a value of up to 127 octets, and the copy is not checked against it, so
    // callers must keep to that limit.
    BYTE info[2 + LEN_ONE_OCTET_MOST];
    info[0] = type;
    info[1] = MuxLengthOctet(length);
    // Messages without a value pass a null pointer, which must not reach memcpy.
    if (length != 0) {
        memcpy(info + 2, value, length);
    }
    SendControlFrame(ctx, 0, CTRL_UIH, info, 2 + length);
}

void SetAllStates(MuxEngineContext* ctx, DWORD state) {
    for (DWORD d = 0; d < ctx->channelCount; ++d) {
        ctx->channels[d].state = state;
    }
}

void SendVersionTest(MuxEngineContext* ctx) {
    // The octets not set below stay 0 and so end the digits for a reader that stops at the first
    // non-digit, as NegotiateVersion does.
    BYTE value[VERSION_VALUE_LENGTH] = {VERSION_TAG_TE};
    memcpy(value + 1, kVersionTag, sizeof kVersionTag);
    const WORD v = ctx->requestedVersion;
    if (v < 10) {
        value[kVersionDigits] = static_cast<BYTE>('0' + v);
    } else {
        // Two digits at most are written: 12 becomes '1' and '2'.
        value[kVersionDigits] = static_cast<BYTE>('0' + v / 10 % 10);
        value[kVersionDigits + 1] = static_cast<BYTE>('0' + v % 10);
    }
    SendMessage(ctx, MuxCommand(MSG_TEST), value, sizeof value);
}

// The module's PN values, for the DLCI its first octet names.
void ApplyPn(MuxEngineContext* ctx, const BYTE* value) {
    const BYTE dlci = value[PN_DLCI];
    if (dlci >= ctx->channelCount) {
        return;
    }
    MuxChannelBlock& ch = ctx->channels[dlci];
    // A window outside 2 to 7 leaves the current one in force. With sequence numbers modulo 8, no
    // more than 7 frames can be out without an acknowledgement becoming ambiguous.
    if (value[PN_WINDOW] >= PN_WINDOW_LEAST && value[PN_WINDOW] <= PN_WINDOW_MOST) {
        ch.window = value[PN_WINDOW];
    }
    // The low octet comes first: 0x2C and 0x01 make 300, before the limit below.
    DWORD n1 = value[PN_N1_LOW] | static_cast<DWORD>(value[PN_N1_HIGH]) << 8;
    if (n1 > MUX_MAX_DATA) {
        n1 = MUX_MAX_DATA;  // nothing longer fits the frame buffers
    }
    // N1 can only grow here; a smaller or equal offer changes neither the channel nor the port's
    // queues.
    if (n1 > ch.n1) {
        ch.n1 = static_cast<WORD>(n1);
        ctx->port.setQueueSizes(ctx, ctx->user, MUX_PORT_QUEUE_RAISED, MUX_PORT_QUEUE_RAISED);
    }
}

void SendPnResponse(MuxEngineContext* ctx, BYTE dlci) {
    const bool v4 = ctx->protocolVersion >= 4;
    // RunMessage applies the module's values first, so a known DLCI is answered with what is now
    // in force. A DLCI out of range is still answered, with the defaults.
    WORD n1 = MUX_DEFAULT_N1;
    BYTE k = ctx->window;
    if (dlci < ctx->channelCount) {
        n1 = ctx->channels[dlci].n1;
        k = ctx->channels[dlci].window;
    }
    BYTE value[PN_VALUE_LENGTH];
    value[PN_DLCI] = dlci;
    value[PN_FRAME_TYPE] = v4 ? PN_FRAMES_ERM : PN_FRAMES_UIH;
    value[PN_PRIORITY] = dlci;
    value[PN_T1] = v4 ? PN_T1_ERM : PN_T1_UIH;
    value[PN_N1_LOW] = static_cast<BYTE>(n1 & 0xFF);
    value[PN_N1_HIGH] = static_cast<BYTE>(n1 >> 8);
    value[PN_N2] = PN_N2_NONE;
    value[PN_WINDOW] = k;
    SendMessage(ctx, MSG_PN, value, sizeof value);
}

// A Test command of the module carrying "TEMUXVERSION" and its version.
void NegotiateVersion(MuxEngineContext* ctx, const BYTE* value, DWORD length) {
    DWORD version = 0;
    DWORD digits = 0;
    // Reading starts behind the letters and stops at the first non-digit, after five digits or at
    // the end of the value. Without any digit the module counts as version 1.
    for (DWORD i = kVersionDigits; i < length && digits < 5 && value[i] >= '0' && value[i] <= '9'; ++i, ++digits) {
        version = version * 10 + (value[i] - '0');
    }
    if (digits == 0) {
        version = 1;
    }
    ctx->moduleVersion = static_cast<WORD>(version);
    // The lower version wins: 4 requested against a module's 3 gives 3. The result decides between
    // UIH and error recovery for everything that asks MuxIsVersion4.
    const WORD used = ctx->moduleVersion < ctx->requestedVersion ? ctx->moduleVersion : ctx->requestedVersion;
    ctx->protocolVersion = used;
    if (used == 3 || used == 4) {
        NKDbgPrintfW(TEXT("Chanplex: Protocol-Version: Requested: %d, Supported: %d, Used: %d\r\n"),
                     ctx->requestedVersion, ctx->moduleVersion, used);
    }
}

// The length test comes first, since the comparison reads up to index 12. Both tags pass here; the
// caller tells them apart.
bool IsVersionTest(const BYTE* value, DWORD length) {
    return length >= kVersionDigits && (value[0] == VERSION_TAG_TE || value[0] == VERSION_TAG_MS) &&
           memcmp(value + 1, kVersionTag, sizeof kVersionTag) == 0;
}

void AnswerTest(MuxEngineContext* ctx, const MuxMessageBuffer* message) {
    const BYTE* value = message->frame;
    const DWORD length = message->infoLength;
    // Type and length octets take 2 of the 127, so 125 is the longest value that can be echoed. A
    // longer one gets no answer but is still looked at as a version Test.
    if (length > LEN_ONE_OCTET_MOST - 2) {
        // The answer would not fit a control frame's one length octet.
        NKDbgPrintfW(TEXT("Chanplex: Test value too long len=%d\r\n"), static_cast<int>(length));
    } else {
        SendMessage(ctx, MSG_TEST, value, length);
    }
    if (IsVersionTest(value, length)) {
        if (value[0] == VERSION_TAG_TE) {
            // The engine's own version goes out through a posted event, so the echo above is
            // handed over first. The other tag is not answered in this way.
            MuxPost(ctx, EV_SEND_VERSION, 0, 0, nullptr);
        }
        NegotiateVersion(ctx, value, length);
    }
}

// An MSC's parameter: the DLCI octet, the signal octet, the break octet.
void ApplyMsc(MuxEngineContext* ctx, DWORD parameter) {
    // The first octet has the form of an address octet: 0x0B is DLCI 2 with EA and C/R set.
    const BYTE dlci = static_cast<BYTE>((parameter & 0xFF) >> ADDR_DLCI_SHIFT);
    const BYTE sig = static_cast<BYTE>(parameter >> 8);
    if (dlci >= ctx->channelCount) {
        return;
    }
    MuxChannelBlock& ch = ctx->channels[dlci];
    const bool fc = (sig & (MSC_EA | MSC_FC)) == (MSC_EA | MSC_FC);
    if (!MuxIsVersion4(ctx)) {
        if (fc) {
            ch.flags |= MUX_FLAG_PEER_STOPPED;
        } else {
            ch.flags = static_cast<BYTE>(ch.flags & ~MUX_FLAG_PEER_STOPPED);
            MuxRaiseSendKick(ctx);
        }
    }
    // The peer's five bits are replaced as a set, so a line the peer dropped goes off. The other
    // bits, such as MUX_SIG_TX_EMPTY, stay as they were.
    DWORD s = ch.signals & ~static_cast<DWORD>(MUX_SIG_PEER_RTC | MUX_SIG_PEER_RTR | MUX_SIG_PEER_IC |
                                               MUX_SIG_PEER_DV | MUX_SIG_PEER_FC);
    if ((sig & MSC_RTC) != 0) s |= MUX_SIG_PEER_RTC;
    if ((sig & MSC_RTR) != 0) s |= MUX_SIG_PEER_RTR;
    if ((sig & MSC_IC) != 0) s |= MUX_SIG_PEER_IC;
    if ((sig & MSC_DV) != 0) s |= MUX_SIG_PEER_DV;
    if (fc) s |= MUX_SIG_PEER_FC;
    ch.signals = s;
    MuxReportSignals(ctx, dlci);
}

void SendMscResponse(MuxEngineContext* ctx, DWORD parameter) {
    const BYTE brk = static_cast<BYTE>(parameter >> 16);
    const BYTE value[3] = {static_cast<BYTE>(parameter), static_cast<BYTE>(parameter >> 8), brk};
    // The module's octets go back as they came. A break octet of 0 counts as absent, and the value
    // is then two octets long.
    SendMessage(ctx, MSG_MSC, value, brk != 0 ? MSC_BREAK_LENGTH : MSC_SIGNALS_LENGTH);
}

// The power-saving command: its value octet only when there is one.
void SendPowerSaving(MuxEngineContext* ctx, DWORD parameter) {
    const BYTE value = static_cast<BYTE>(parameter);
    SendMessage(ctx, MuxCommand(MSG_PSC), &value, parameter != 0 ? 1 : 0);
}

// The answer to the module's PSC: a value octet only when the command had one.
void SendPscResponse(MuxEngineContext* ctx, DWORD parameter) {
    const BYTE value = kPscAnswerValue;
    SendMessage(ctx, MSG_PSC, &value, parameter != 0 ? 1 : 0);
}

// The steps of the per-DLCI state machine, one a state; each answers true
// when the event's message buffer was used up.

bool RunReset(MuxEngineContext* ctx, MuxChannelBlock& ch, const MuxEvent& ev) {
    // The state moves to starting at once, so the event posted here finds RunStarting, which then
    // releases all channels together. The other channels stay in reset until then.
    if (ev.number == EV_RESET && ev.dlci == 0) {
        MuxPost(ctx, EV_ALL_DISCONNECTED, 0, 0, nullptr);
        ch.state = MUX_STATE_STARTING;
    }
    return false;
}

bool RunStarting(MuxEngineContext* ctx, MuxChannelBlock&, const MuxEvent& ev) {
    if (ev.number == EV_ALL_DISCONNECTED && ev.dlci == 0) {
        SetAllStates(ctx, MUX_STATE_DISCONNECTED);
    }
    return false;
}

// The control channel's close-down, asked by the module or by the owner,
// in every state between start and close-down.
bool CloseDownStarted(MuxEngineContext* ctx, MuxChannelBlock& ch, const MuxEvent& ev) {
    if (ev.dlci != 0 || (ev.number != EV_CLD_COMMAND && ev.number != EV_CLOSE_DOWN)) {
        return false;
    }
    if (ev.number == EV_CLD_COMMAND) {
        // The module's command is answered by a later event, which RunClosingDown handles in the
        // state set below. For the owner's request the CLD goes out now and that state waits for
        // the response.
        MuxPost(ctx, EV_CLD_ANSWER, 0, 0, nullptr);
    } else {
        SendMessage(ctx, MuxCommand(MSG_CLD), nullptr, 0);
    }
    ch.state = MUX_STATE_CLOSING_DOWN;
    return true;
}

bool RunDisconnected(MuxEngineContext* ctx, MuxChannelBlock& ch, const MuxEvent& ev) {
    const BYTE n = ev.dlci;
    switch (ev.number) {
    case EV_SABM_CONTROL:
        ctx->controlChannelUp = 1;
        // Acceptance is a step of the pending state, so the SABM is answered by a posted event and
        // the state set here is what lets RunPending take it.
        MuxPost(ctx, EV_ACCEPT_SABM, n, 0, nullptr);
        ch.state = MUX_STATE_PENDING;
        break;
    case EV_START:
        if (n == 0) {
            SendSimple(ctx, 0, CTRL_SABM);
            // The control channel counts as up from the sending of its SABM, so data channels may
            // be opened before the module has answered.
            ctx->controlChannelUp = 1;
            ch.state = MUX_STATE_PENDING;
        }
        break;
    case EV_SABM_DATA:
        // A data channel cannot come up before the control channel: the SABM is then refused, and
        // RunPending sends DM.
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
        // DISC goes out even though the channel is down. The pending state then waits for the
        // module's UA or DM, and the UA is what lets MuxDispatch call the owner's closed callback.
        SendSimple(ctx, n, CTRL_DISC);
        ch.state = MUX_STATE_PENDING;
        break;
    default:
        break;
    }
    return false;
}

// The module's SABM of DLCI `n`, accepted.
void AcceptedSabm(MuxEngineContext* ctx, MuxChannelBlock& ch, BYTE n) {
    SendSimple(ctx, n, CTRL_UA);
    ch.state = MUX_STATE_CONNECTED;
    if (n != 0) {
        MuxTxRoomCheck(ctx, n);
        // The engine's signals follow on data channels from protocol version 3 on; below that the
        // UA stands alone.
        if (ctx->protocolVersion >= 3) {
            SendMsc(ctx, n, false);
        }
    }
}

// The engine's SABM of DLCI `n`, answered by UA.
void AnsweredSabm(MuxEngineContext* ctx, MuxChannelBlock& ch, BYTE n) {
    ch.state = MUX_STATE_CONNECTED;
    if (n == 0) {
        // The version exchange starts once the control channel is up, because its Test travels
        // over DLCI 0.
        MuxPost(ctx, EV_SEND_VERSION, 0, 0, nullptr);
    } else {
        // A new connection starts without a stop from this side, so flag and signal are cleared
        // before the MSC is sent.
        ch.flags = static_cast<BYTE>(ch.flags & ~MUX_FLAG_LOCAL_FC);
        ch.signals &= ~static_cast<DWORD>(MUX_SIG_LOCAL_FC);
        SendMsc(ctx, n, false);
        SendPn(ctx, n);
    }
}

bool RunPending(MuxEngineContext* ctx, MuxChannelBlock& ch, const MuxEvent& ev) {
    const BYTE n = ev.dlci;
    switch (ev.number) {
    case EV_DISC_RECEIVED:
        // The state stays pending, so the posted event is taken by the case below, which sends the
        // UA and disconnects.
        MuxPost(ctx, EV_ACCEPT_DISC, n, 0, nullptr);
        break;
    case EV_CLOSE:
        SendSimple(ctx, n, CTRL_DISC);
        break;
    case EV_ACCEPT_DISC:
        SendSimple(ctx, n, CTRL_UA);
        ch.state = MUX_STATE_DISCONNECTED;
        break;
    // HandleReceivedFrame reports a UA as unasked when the last frame sent was no SABM, so the
    // answer to a DISC arrives here too.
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
        AcceptedSabm(ctx, ch, n);
        break;
    case EV_UA_AFTER_SABM:
        AnsweredSabm(ctx, ch, n);
        break;
    default:
        break;
    }
    return false;
}

// The control messages of a connected channel.
bool RunMessage(MuxEngineContext* ctx, const MuxEvent& ev) {
    const BYTE n = ev.dlci;
    switch (ev.number) {
    case EV_PN_COMMAND:
        MuxPost(ctx, EV_PN_ANSWER, n, 0, ev.message);  // a lost post gives the buffer back
        return true;
    case EV_PN_ANSWER: {
        BYTE value[PN_VALUE_LENGTH];
        // The values are copied because the buffer is given back before the response is built.
        // ParseControlMessages lets no PN shorter than eight octets through, so the copy stays
        // within what was received.
        memcpy(value, ev.message->frame, sizeof value);
        ApplyPn(ctx, value);
        MuxReturnBuffer(ctx, ev.message);
        SendPnResponse(ctx, value[PN_DLCI]);
        return true;
    }
    case EV_PN_RESPONSE:
        ApplyPn(ctx, ev.message->frame);
        // The buffer has only been read, so false leaves its return to MuxDispatch.
        return false;
    case EV_TEST_COMMAND:
        // The buffer travels on with the new event, so true keeps MuxDispatch from returning it
        // while AnswerTest still needs it.
        MuxPost(ctx, EV_TEST_ANSWER, n, 0, ev.message);
        return true;
    case EV_SEND_VERSION:
        SendVersionTest(ctx);
        return false;
    case EV_TEST_ANSWER:
        AnswerTest(ctx, ev.message);
        return false;
    case EV_MSC_COMMAND:
        ApplyMsc(ctx, ev.parameter);
        // The parameter is passed on whole, because the response repeats the module's octets.
        MuxPost(ctx, EV_MSC_ANSWER, n, ev.parameter, nullptr);
        return false;
    case EV_MSC_ANSWER:
        SendMscResponse(ctx, ev.parameter);
        return false;
    default:
        return false;
    }
}

// Power saving: the module's command answered, the engine's own sent once.
bool RunPowerSaving(MuxEngineContext* ctx, const MuxEvent& ev) {
    switch (ev.number) {
    case EV_PSC_COMMAND:
        // Only whether there was a value is passed on, as 1 or 0. A value octet of 0 counts as
        // none.
        MuxPost(ctx, EV_PSC_ANSWER, ev.dlci, ev.parameter != 0 ? 1 : 0, nullptr);
        break;
    case EV_POWER_SAVING:
        // A second request is ignored while the link is saving or has asked to, so the module gets
        // one command for each time awake.
        if (ctx->linkState == LINK_AWAKE) {
            SendPowerSaving(ctx, ev.parameter);
            ctx->linkState = LINK_SAVING_ASKED;
        }
        break;
    case EV_PSC_ANSWER:
        SendPscResponse(ctx, ev.parameter);
        break;
    case EV_PSC_RESPONSE:
        // A response nobody asked for leaves the link state alone.
        if (ctx->linkState == LINK_SAVING_ASKED) {
            ctx->linkState = LINK_SAVING;
        }
        break;
    default:
        break;
    }
    return false;
}

bool RunConnected(MuxEngineContext* ctx, MuxChannelBlock& ch, const MuxEvent& ev) {
    switch (ev.number) {
    case EV_DISC_RECEIVED:
        // The UA is sent by RunPending when the posted event comes round, so the state has to be
        // pending by then.
        MuxPost(ctx, EV_ACCEPT_DISC, ev.dlci, 0, nullptr);
        ch.state = MUX_STATE_PENDING;
        return false;
    case EV_CLOSE:
        SendSimple(ctx, ev.dlci, CTRL_DISC);
        ch.state = MUX_STATE_PENDING;
        return false;
    case EV_PSC_COMMAND:
    case EV_POWER_SAVING:
    case EV_PSC_ANSWER:
    case EV_PSC_RESPONSE:
        return RunPowerSaving(ctx, ev);
    default:
        return RunMessage(ctx, ev);
    }
}

bool RunClosingDown(MuxEngineContext* ctx, MuxChannelBlock&, const MuxEvent& ev) {
    if (ev.number == EV_CLD_ANSWER) {
        // The scheduler runs right after the answer is handed over, before closeDownDone tells the
        // port, which may stop sending from then on. All channels are in reset by that time, so a
        // new EV_RESET can start them again.
        SetAllStates(ctx, MUX_STATE_RESET);
        SendMessage(ctx, MSG_CLD, nullptr, 0);
        MuxRunScheduler(ctx);
        ctx->port.closeDownDone(ctx, ctx->user);
    } else if (ev.number == EV_CLD_RESPONSE) {
        SetAllStates(ctx, MUX_STATE_RESET);
        ctx->port.closeDownDone(ctx, ctx->user);
    }
    return false;
}

struct StateStep {
    DWORD state;
    bool closeDown;  // the control channel's close-down is taken in this state
    bool (*run)(MuxEngineContext* ctx, MuxChannelBlock& ch, const MuxEvent& ev);
};

// One row for each state. Close-down is off in the first two, where nothing runs yet, and in the
// last, where a second request would repeat the CLD.
const StateStep kStateSteps[] = {
    {MUX_STATE_RESET, false, RunReset},
    {MUX_STATE_STARTING, false, RunStarting},
    {MUX_STATE_DISCONNECTED, true, RunDisconnected},
    {MUX_STATE_PENDING, true, RunPending},
    {MUX_STATE_CONNECTED, true, RunConnected},
    {MUX_STATE_CLOSING_DOWN, false, RunClosingDown},
};

// The handlers; true when the event's message buffer was used up.
bool RunState(MuxEngineContext* ctx, const MuxEvent& ev) {
    // The index is not checked here; MuxDispatch has refused DLCIs out of range.
    MuxChannelBlock& ch = ctx->channels[ev.dlci];
    for (const StateStep& step : kStateSteps) {
        if (step.state != ch.state) {
            continue;
        }
        if (step.closeDown && CloseDownStarted(ctx, ch, ev)) {
            return false;
        }
        // Returning after one step matters: the step may change ch.state, and going on would run
        // the same event in the new state as well.
        return step.run(ctx, ch, ev);
    }
    return false;
}

}  // namespace

void HandleReceivedFrame(MuxEngineContext* ctx) {
    const BYTE dlci = ctx->header.dlci;
    const bool cr = (ctx->header.address & ADDR_CR) != 0;
    const BYTE kind = static_cast<BYTE>(ctx->header.control & ~PF_BIT);
    const bool afterSabm = ctx->channels[dlci].lastControl == CTRL_SABM;
    // Whatever the switch does not recognise, a wrong C/R included, is posted as EV_INVALID.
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
        // Without a SABM before it a UA is taken whatever its C/R; after a SABM it needs C/R set.
        // DM needs it in both cases.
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
    // One frame may carry several messages. Each is type, length in one or two octets, and value;
    // a message cut off in its header ends the walk.
    while (at < length) {
        const BYTE type = info[at++];
        if (at >= length) {
            return;
        }
        DWORD n = info[at] >> LEN_SHIFT;
        if ((info[at++] & LEN_EA) == 0) {
            if (at >= length) {
                return;
            }
            n += static_cast<DWORD>(info[at++]) << LEN_HIGH_SHIFT;
        }
        // at is at most length here, so the subtraction cannot wrap, and a value of exactly the
        // remaining size passes.
        if (n > length - at) {
            return;  // runs past the frame: the walk ends
        }
        const BYTE* value = info + at;
        // The position moves on before the switch, so a message that is refused below does not
        // stop the ones behind it.
        at += n;
        const bool command = (type & MSG_CR) != 0;
        WORD event = EV_INVALID;
        DWORD parameter = 0;
        MuxMessageBuffer* message = nullptr;
        switch (static_cast<BYTE>(type & ~MSG_CR)) {
        case MSG_PN:
        case MSG_TEST:
            // The PN handlers read eight octets without looking at the length, so a shorter value
            // must stop here and is posted as EV_INVALID.
            if ((type & ~MSG_CR) == MSG_PN && n < PN_VALUE_LENGTH) {
                break;
            }
            message = MuxTakeBuffer(ctx);
            // With no buffer free the message is given up: EV_INVALID is posted and the peer gets
            // no answer from it.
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
            // The octets are packed lowest first: 0x0B and 0x8D make 0x8D0B, with a break octet
            // from bit 16 on. ApplyMsc and SendMscResponse unpack the same layout.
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
        // The event belongs to DLCI 0, where the message came in; the channel it concerns is named
        // inside the value or parameter.
        MuxPost(ctx, event, 0, parameter, message);
    }
}

void MuxDispatch(MuxEngineContext* ctx, const MuxEvent& ev) {
    if (ev.dlci >= ctx->channelCount) {
        if (ev.message != nullptr) {
            // An event that is refused still owns its buffer, which would be lost without this.
            MuxReturnBuffer(ctx, ev.message);
        }
        return;
    }
    MuxChannelBlock& ch = ctx->channels[ev.dlci];
    // The owner hears of an answer only where it ends the pending request.
    if (ch.state == MUX_STATE_PENDING) {
        // The callbacks run before RunState, so the owner still finds the channel pending while it
        // is being told. The state changes only after it returns.
        if (ev.number == EV_UA_UNASKED && ev.dlci != 0 && ch.callbacks.closed != nullptr) {
            ch.callbacks.closed(ctx, ch.owner, ev.dlci, 0);
        } else if (ev.number == EV_UA_AFTER_SABM && ev.dlci != 0 && ch.callbacks.opened != nullptr) {
            ch.callbacks.opened(ctx, ch.owner, ev.dlci, 0);
        } else if (ev.number == EV_UA_AFTER_SABM && ev.dlci == 0) {
            // For the control channel the UA ends the start of the whole engine, so the port is
            // told instead of a channel owner.
            ctx->port.startResult(ctx, ctx->user, 0);
        }
    }
    bool used = false;
    switch (ev.number) {
    case EV_DELIVER:
        // DLCIs come from six bits and reach 63, so the shift needs a 64-bit one.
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
    // A buffer is given back here unless the handler passed it on or returned it itself, which it
    // says by answering true. A wrong answer would lose the buffer or return it twice.
    if (!used && ev.message != nullptr) {
        MuxReturnBuffer(ctx, ev.message);
    }
}

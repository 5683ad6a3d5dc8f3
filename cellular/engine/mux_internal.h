// The engine's own routines, shared by its files.
#pragma once

#include "mux_engine.h"

// Event numbers.
enum : WORD {
    EV_RESET = 0,
    EV_ALL_DISCONNECTED = 2,
    EV_PN_COMMAND = 6,
    EV_PN_ANSWER = 8,
    EV_PN_RESPONSE = 9,
    EV_SABM_CONTROL = 10,
    EV_START = 11,
    EV_SABM_DATA = 12,
    EV_OPEN = 13,
    EV_DISC_RECEIVED = 14,
    EV_CLOSE = 15,
    EV_ACCEPT_DISC = 16,
    EV_UA_UNASKED = 18,
    EV_DM_UNASKED = 19,
    EV_REFUSE_SABM = 20,
    EV_ACCEPT_SABM = 21,
    EV_DM_AFTER_SABM = 22,
    EV_UA_AFTER_SABM = 23,
    EV_TEST_COMMAND = 27,
    EV_SEND_VERSION = 28,
    EV_TEST_ANSWER = 29,
    EV_TEST_RESPONSE = 30,
    EV_MSC_COMMAND = 31,
    EV_MSC_ANSWER = 33,
    EV_MSC_RESPONSE = 34,
    EV_CLD_COMMAND = 37,
    EV_CLOSE_DOWN = 38,
    EV_CLD_ANSWER = 39,
    EV_CLD_RESPONSE = 40,
    EV_INVALID = 41,
    EV_NSC_RESPONSE = 43,
    EV_PSC_COMMAND = 44,
    EV_POWER_SAVING = 45,
    EV_PSC_ANSWER = 46,
    EV_PSC_RESPONSE = 47,
    EV_DELIVER = 50,
    EV_SEND_KICK = 51,
    EV_SIGNAL_REPORT = 66,
};

// The link's power saving: awake, the engine's PSC sent (nothing more goes
// out), and answered by the module.
enum : DWORD {
    LINK_AWAKE = 0,
    LINK_SAVING_ASKED = 1,
    LINK_SAVING = 3,
};

// The receive scanner's states: where in a frame the next octet falls.
enum : DWORD {
    SCAN_HUNT = 0,  // for an opening flag
    SCAN_ADDRESS = 1,
    SCAN_CONTROL = 2,
    SCAN_LENGTH = 3,
    SCAN_DATA = 4,
    SCAN_FCS = 5,
    SCAN_CLOSING_FLAG = 6,
    SCAN_RESYNC = 7,  // after a frame that never ended: for the next flag
};

// Control octets as sent, and as classified with P/F masked.
enum : BYTE {
    CTRL_SABM = 0x3F,
    CTRL_UA = 0x73,
    CTRL_DM = 0x1F,
    CTRL_DISC = 0x53,
    CTRL_UIH = 0xEF,
    CTRL_UIH_P = 0xFF,
    KIND_SABM = 0x2F,
    KIND_UA = 0x63,
    KIND_DM = 0x0F,
    KIND_DISC = 0x43,
    KIND_UIH = 0xEF,
    PF_BIT = 0x10,
    MUX_FLAG = 0xF9,
};

// Address octet (TS 27.010 5.2.1.2): EA, C/R, then the DLCI.
enum : BYTE {
    ADDR_EA = 0x01,
    ADDR_CR = 0x02,
    ADDR_DLCI_SHIFT = 2,
};

// Length octets (5.2.1.5): EA set when one octet holds the length; else a
// second octet holds its bits from 7 on.
enum : DWORD {
    LEN_EA = 0x01,
    LEN_SHIFT = 1,
    LEN_ONE_OCTET_MOST = 127,
    LEN_LOW_BITS = 0x7F,
    LEN_HIGH_SHIFT = 7,
};

// Error-recovery control octets: I frames have bit 0 clear, S frames bits
// 0 and 1 as 01; N(S) from bit 1, P/F at bit 4, N(R) from bit 5.
enum : BYTE {
    ERM_I_MASK = 0x01,
    ERM_I_FRAME = 0x00,
    ERM_S_MASK = 0x03,
    ERM_S_FRAME = 0x01,
    ERM_S_KIND_MASK = 0x0F,
    ERM_NS_SHIFT = 1,
    ERM_PF_SHIFT = 4,
    ERM_NR_SHIFT = 5,
    ERM_SEQUENCE_MASK = 0x07,
};

// Frame check sequence (5.2.1.6): the register's start and the remainder a
// good frame leaves.
enum : BYTE {
    FCS_INIT = 0xFF,
    FCS_GOOD = 0xCF,
};

// Control-channel message types (5.4.6.3), C/R masked; EA is part of them.
enum : BYTE {
    MSG_PN = 0x81,
    MSG_TEST = 0x21,
    MSG_MSC = 0xE1,
    MSG_CLD = 0xC1,
    MSG_PSC = 0x41,
    MSG_NSC = 0x11,
    MSG_CR = 0x02,
};

// Parameter negotiation's value octets (5.4.6.3.1).
enum : DWORD {
    PN_DLCI = 0,
    PN_FRAME_TYPE = 1,  // frame type and convergence layer
    PN_PRIORITY = 2,
    PN_T1 = 3,          // acknowledgement timer, in 10 ms
    PN_N1_LOW = 4,
    PN_N1_HIGH = 5,
    PN_N2 = 6,          // retransmissions
    PN_WINDOW = 7,      // k
    PN_VALUE_LENGTH = 8,
};
enum : BYTE {
    PN_FRAMES_UIH = 0x00,
    PN_FRAMES_ERM = 0x85,  // what version 4's error recovery offers
    PN_T1_UIH = 255,
    PN_T1_ERM = 200,
    PN_N2_NONE = 0,
    PN_WINDOW_LEAST = 2,   // a window the engine takes from the module
    PN_WINDOW_MOST = 7,
};

// Modem status command's signal octet (5.4.6.3.7) and break octet.
enum : BYTE {
    MSC_EA = 0x01,
    MSC_FC = 0x02,
    MSC_RTC = 0x04,
    MSC_RTR = 0x08,
    MSC_IC = 0x40,
    MSC_DV = 0x80,
    MSC_NO_BREAK = 0x01,  // EA alone
    MSC_SIGNALS_LENGTH = 2,
    MSC_BREAK_LENGTH = 3,
};

// The version Test's value: a tag, "TEMUXVERSION", the version's digits.
enum : BYTE {
    VERSION_TAG_TE = 0x04,  // a module's Test with it asks for the engine's own
    VERSION_TAG_MS = 0x08,
    VERSION_VALUE_LENGTH = 16,
};

// The default N1 of a channel, and the sizes the engine gives the port's
// queues: at start, and once a negotiation raised an N1.
enum : DWORD {
    MUX_DEFAULT_N1 = 98,
    MUX_PORT_QUEUE_START = 256,
    MUX_PORT_QUEUE_RAISED = 504,
};

// Octets around the information: two flags, address, control, FCS, and one
// or two length octets.
enum : DWORD {
    MUX_FRAME_OVERHEAD = 6,  // one length octet
    MUX_FRAME_OVERHEAD_MOST = 7,
};

// One length octet, EA set: a length up to LEN_ONE_OCTET_MOST.
constexpr BYTE MuxLengthOctet(DWORD length) { return static_cast<BYTE>(length << LEN_SHIFT | LEN_EA); }
// An address octet with EA set; C/R as given.
constexpr BYTE MuxAddress(BYTE dlci, bool cr) {
    return static_cast<BYTE>(dlci << ADDR_DLCI_SHIFT | (cr ? ADDR_CR : 0) | ADDR_EA);
}
constexpr BYTE MuxCommand(BYTE type) { return static_cast<BYTE>(type | MSG_CR); }

// Frame check sequence.
extern const BYTE MuxFcsTable[256];
BYTE MuxFcsRun(BYTE fcs, const BYTE* octets, DWORD count);
BYTE MuxFcsFor(const BYTE* octets, DWORD count);  // the octet a sender transmits

// Receive.
void ScanUihFrames(MuxEngineContext* ctx, const BYTE* data, DWORD length);
void ScanErmFrames(MuxEngineContext* ctx, const BYTE* data, DWORD length);
void HandleReceivedFrame(MuxEngineContext* ctx);
void ParseControlMessages(MuxEngineContext* ctx, const BYTE* info, DWORD length);
void ResyncTick(MuxEngineContext* ctx);

// Events and message buffers.
bool MuxPost(MuxEngineContext* ctx, WORD number, BYTE dlci, DWORD parameter, MuxMessageBuffer* message);
void MuxRaiseSendKick(MuxEngineContext* ctx);
void MuxQueueDelivery(MuxEngineContext* ctx, BYTE dlci);
MuxMessageBuffer* MuxTakeBuffer(MuxEngineContext* ctx);
void MuxReturnBuffer(MuxEngineContext* ctx, MuxMessageBuffer* buffer);
void MuxDispatch(MuxEngineContext* ctx, const MuxEvent& event);
void MuxResetRecords(MuxEngineContext* ctx);

// The one frame builder: flag, address, control, the length octets (none
// for an S frame), the information in up to two pieces (a ring's end and
// start), FCS over the header, flag. `f` has room for MUX_MAX_DATA + 8
// octets; the frame's length is returned.
struct MuxPiece {
    const BYTE* data;
    DWORD length;
};
DWORD MuxBuildFrame(BYTE* f, BYTE address, BYTE control, bool lengthField, MuxPiece first, MuxPiece second);

// Transmit.
void ScheduleUihSend(MuxEngineContext* ctx);
void ScheduleErmSend(MuxEngineContext* ctx);
void MuxRunScheduler(MuxEngineContext* ctx);
void SendControlFrame(MuxEngineContext* ctx, BYTE dlci, BYTE control, const BYTE* info, DWORD length);
void SendMsc(MuxEngineContext* ctx, BYTE dlci, bool escape);
void SendPn(MuxEngineContext* ctx, BYTE dlci);
void MuxTxRoomCheck(MuxEngineContext* ctx, BYTE dlci);
void MuxReportSignals(MuxEngineContext* ctx, BYTE dlci);

// Receive rings, delivery and flow control.
void MuxDeliver(MuxEngineContext* ctx, BYTE dlci);
void MuxEvaluateFlowControl(MuxEngineContext* ctx, BYTE dlci);
DWORD MuxRxPut(MuxChannelBlock* ch, const BYTE* data, DWORD length);

// Error-recovery mode.
void ErmReceive(MuxEngineContext* ctx, BYTE dlci, bool iframe, bool* taken);
bool ErmHasSomething(const MuxChannelBlock* ch);
bool ErmSendNext(MuxEngineContext* ctx, BYTE dlci);
void ErmTick(MuxEngineContext* ctx);
void ErmReleaseBusy(MuxEngineContext* ctx, BYTE dlci);  // RR after an RNR
void ErmClear(MuxChannelBlock* ch, BYTE window);

inline bool MuxIsVersion4(const MuxEngineContext* ctx) { return ctx->protocolVersion == 4; }

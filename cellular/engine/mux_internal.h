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

// Control-channel message types, C/R masked.
enum : BYTE {
    MSG_PN = 0x81,
    MSG_TEST = 0x21,
    MSG_MSC = 0xE1,
    MSG_CLD = 0xC1,
    MSG_PSC = 0x41,
    MSG_NSC = 0x11,
    MSG_CR = 0x02,
};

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

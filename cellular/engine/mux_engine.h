// The 07.10 multiplexer engine: plain code over one context record. Everything
// it needs from its surroundings comes through the port callbacks, everything
// it tells a channel's owner through the channel callbacks.
#pragma once

#include <windows.h>

// Result codes of the entry points.
enum : DWORD {
    MUX_OK = 0,
    MUX_BAD_ARGUMENT = 1,
    MUX_BAD_CHANNEL = 2,
    MUX_NOT_CONNECTED = 3,
    MUX_BAD_VALUE = 4,
    MUX_NO_MEMORY = 5,
};

enum : DWORD {
    MUX_MAX_DATA = 244,        // the largest information field gathered or built
    MUX_MAX_CHANNELS = 63,     // DLCI x 4 + 3 must fit the address octet
    MUX_MESSAGE_BUFFERS = 30,
    MUX_EVENT_SLOTS = 30,
    MUX_RING_SLOT = 4096,
    MUX_ERM_SLOTS = 8,
};

// The power-saving value that asks the module to switch off.
enum : DWORD { MUX_PSC_SWITCH_OFF = 5 };

// Channel states.
enum : DWORD {
    MUX_STATE_RESET = 0,
    MUX_STATE_STARTING = 1,
    MUX_STATE_DISCONNECTED = 2,
    MUX_STATE_PENDING = 4,
    MUX_STATE_CONNECTED = 5,
    MUX_STATE_CLOSING_DOWN = 7,
};

// Signal word bits.
enum : DWORD {
    MUX_SIG_DTR = 0x0001,
    MUX_SIG_RTS = 0x0002,
    MUX_SIG_PEER_FC = 0x0004,
    MUX_SIG_PEER_RTR = 0x0100,
    MUX_SIG_PEER_RTC = 0x0200,
    MUX_SIG_PEER_IC = 0x0400,
    MUX_SIG_PEER_DV = 0x0800,
    MUX_SIG_LOCAL_FC = 0x1000,
    MUX_SIG_TX_EMPTY = 0x8000,
    MUX_SIG_INITIAL = 0x8303,
    MUX_SIG_REPORTED = 0xBF17,
};

// Channel flags.
enum : BYTE {
    MUX_FLAG_LOCAL_FC = 0x01,
    MUX_FLAG_PEER_STOPPED = 0x10,
};

struct MuxEngineContext;

struct MuxPortCallbacks {
    void* (*allocate)(void* user, DWORD size);
    void (*release)(void* user, void* memory);
    void (*startResult)(MuxEngineContext* engine, void* user, DWORD status);
    void (*signalWork)(MuxEngineContext* engine, void* user);
    void (*closeDownDone)(MuxEngineContext* engine, void* user);
    DWORD (*tick)(MuxEngineContext* engine, void* user);
    void (*lock)(MuxEngineContext* engine, void* user);
    void (*unlock)(MuxEngineContext* engine, void* user);
    DWORD (*send)(MuxEngineContext* engine, void* user, const BYTE* data, DWORD length);
    void (*requestTxRoom)(MuxEngineContext* engine, void* user, DWORD threshold);
    DWORD (*freeTxBytes)(MuxEngineContext* engine, void* user);
    void (*setQueueSizes)(MuxEngineContext* engine, void* user, DWORD rxSize, DWORD txSize);
};

struct MuxChannelCallbacks {
    void (*opened)(MuxEngineContext* engine, void* owner, BYTE dlci, DWORD status);
    void (*closed)(MuxEngineContext* engine, void* owner, BYTE dlci, DWORD status);
    void (*txRoom)(MuxEngineContext* engine, void* owner, BYTE dlci);
    DWORD (*rxData)(MuxEngineContext* engine, void* owner, BYTE dlci, const BYTE* data, DWORD length);
    void (*signalsChanged)(MuxEngineContext* engine, void* owner, BYTE dlci, DWORD signals);
    void (*resetClosed)(MuxEngineContext* engine, void* owner, BYTE dlci);
};

struct MuxMessageBuffer {
    BYTE dlci;
    BYTE control;
    WORD infoLength;
    BYTE frame[256];
    MuxMessageBuffer* next;
};

struct MuxEvent {
    WORD number;
    BYTE dlci;
    BYTE spare;
    DWORD parameter;
    MuxMessageBuffer* message;
};

struct MuxMessageList {
    MuxMessageBuffer* head;
    MuxMessageBuffer* tail;
    BYTE count;
};

struct MuxErmSlot {
    WORD offset;
    WORD length;  // 0: empty
};

struct MuxChannelBlock {
    DWORD state;
    BYTE flags;
    BYTE lastControl;
    WORD n1;
    DWORD signals;
    // transmit ring
    WORD txSize, txFill, txRead, txWrite;
    BYTE* txBase;
    MuxErmSlot slots[MUX_ERM_SLOTS];
    WORD sendPosition;
    // receive ring
    WORD rxSize, rxFill, rxRead, rxWrite;
    BYTE* rxBase;
    // error-recovery link state
    BYTE lastKind;
    BYTE window;
    BYTE va, vs, vr;
    BYTE lastNr, lastNs, lastPf;
    BYTE rejectSent;
    BYTE peerBusy;
    BYTE ackPending;
    BYTE retransmitRequested;
    BYTE localBusy;  // an RNR told the peer to stop
    WORD retransmitTimer;
    WORD rejectTimer;
    // owner
    void* owner;
    MuxChannelCallbacks callbacks;
};

struct MuxEngineContext {
    MuxChannelBlock* channels;
    DWORD channelCount;
    MuxMessageBuffer messages[MUX_MESSAGE_BUFFERS];
    MuxMessageList freeList;
    MuxMessageList txList;
    // One bit per DLCI (0 to 63), set while its event is queued.
    unsigned long long deliveryMask;
    BYTE sendKick;
    unsigned long long signalMask;
    BYTE controlChannelUp;
    WORD protocolVersion;
    WORD moduleVersion;
    WORD requestedVersion;
    DWORD linkState;
    BYTE* rxPool;
    BYTE* txPool;
    DWORD scannerState;
    DWORD frameAge;
    // the frame being received
    WORD flagCount;
    WORD gathered;
    BYTE lastServed;
    BYTE currentDlci;
    struct {
        BYTE dlci;
        BYTE address;
        BYTE control;
        WORD length;
    } header;
    BYTE rawAddress, rawControl;
    BYTE rawLength[2];
    BYTE lengthOctets;
    BYTE data[MUX_MAX_DATA];
    BYTE rxFcs, computedFcs;
    // event queue
    MuxEvent events[MUX_EVENT_SLOTS];
    MuxEvent* readEvent;  // null when empty
    MuxEvent* writeEvent;
    MuxPortCallbacks port;
    void* user;
    BYTE window;
    DWORD requestedAtCreation;
    // counters, for the owner's diagnostics
    DWORD frameErrors;    // malformed frames, rescanned after the restart point
    DWORD framesDropped;  // well-formed frames for a channel not connected or unknown
    DWORD octetsLost;     // received data beyond a full receive ring
    DWORD eventsLost;     // posts into a full event ring
    BYTE scheduling;      // the transmit scheduler is running
    BYTE frameOut[MUX_MAX_DATA + 8];
};

DWORD MuxEngineCreate(void* user, const MuxPortCallbacks* callbacks, DWORD channels, DWORD requestedVersion,
                      DWORD window, MuxEngineContext** engine);
DWORD MuxEngineDestroy(MuxEngineContext* engine);
DWORD MuxEngineStart(MuxEngineContext* engine);
DWORD MuxEngineCloseDown(MuxEngineContext* engine);
DWORD MuxEngineReset(MuxEngineContext* engine);
DWORD MuxSendPowerSaving(MuxEngineContext* engine, DWORD value);
DWORD MuxEngineWork(MuxEngineContext* engine);
void MuxEngineTick(MuxEngineContext* engine);
DWORD MuxFeedReceived(MuxEngineContext* engine, const BYTE* data, DWORD length);
void MuxTxRoom(MuxEngineContext* engine, DWORD bytes);
DWORD MuxChannelOpen(MuxEngineContext* engine, void* owner, DWORD dlci, const MuxChannelCallbacks* callbacks);
DWORD MuxChannelIsConnected(MuxEngineContext* engine, DWORD dlci);
DWORD MuxChannelClose(MuxEngineContext* engine, DWORD dlci);
// The owner given at open is dropped: no callback reaches it once this has
// returned (one running holds the engine lock and ends first). Another
// owner's channel is left alone.
DWORD MuxChannelDetach(MuxEngineContext* engine, DWORD dlci, void* owner);
DWORD MuxChannelWrite(MuxEngineContext* engine, DWORD dlci, const BYTE* data, DWORD length);
DWORD MuxChannelRequestRx(MuxEngineContext* engine, DWORD dlci);
DWORD MuxChannelSendEscape(MuxEngineContext* engine, DWORD dlci);
DWORD MuxSetV24Signals(MuxEngineContext* engine, DWORD dlci, DWORD signals);
DWORD MuxChannelGetStatus(MuxEngineContext* engine, DWORD dlci, DWORD* rxFill, DWORD* txFill, DWORD* rxSize,
                          DWORD* txSize);
DWORD MuxChannelPurge(MuxEngineContext* engine, DWORD dlci, BOOL rx, BOOL tx);

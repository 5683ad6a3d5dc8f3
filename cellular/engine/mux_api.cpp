// The engine's entry points, its event ring and its message buffers.
#include <cstring>

#include "mux_internal.h"

namespace {

// Every entry point but create and destroy runs under the owner's lock.
class EngineLock {
public:
    // Calls through ctx at once, so each entry point checks its engine pointer for null before
    // making one. The destructor unlocks on every return path.
    explicit EngineLock(MuxEngineContext* ctx) : ctx_(ctx) { ctx_->port.lock(ctx_, ctx_->user); }
    ~EngineLock() { ctx_->port.unlock(ctx_, ctx_->user); }
    EngineLock(const EngineLock&) = delete;
    EngineLock& operator=(const EngineLock&) = delete;

private:
    MuxEngineContext* ctx_;
};

// channelCount is one more than the channels asked for at creation, because block 0 belongs to
// DLCI 0. With 3 channels the count is 4, and DLCIs 1 to 3 pass.
bool GoodDlci(const MuxEngineContext* ctx, DWORD dlci) { return dlci != 0 && dlci < ctx->channelCount; }

DWORD CheckConnected(const MuxEngineContext* ctx, DWORD dlci) {
    if (!GoodDlci(ctx, dlci)) {
        return MUX_BAD_CHANNEL;
    }
    return ctx->channels[dlci].state == MUX_STATE_CONNECTED ? MUX_OK : MUX_NOT_CONNECTED;
}

// Clears only the owner and the callbacks; state and rings stay. The pointers can therefore be
// null on a live channel and need a test before a call.
void ForgetOwner(MuxChannelBlock& ch) {
    ch.owner = nullptr;
    memset(&ch.callbacks, 0, sizeof ch.callbacks);
}

void ForgetOwners(MuxEngineContext* ctx) {
    for (DWORD d = 0; d < ctx->channelCount; ++d) {
        ForgetOwner(ctx->channels[d]);
        ctx->channels[d].state = MUX_STATE_RESET;
    }
}

// A null readEvent means empty, while readEvent equal to writeEvent means full. When taking an
// event makes the two meet, the ring has just run empty, so readEvent must become null or MuxPost
// would see a full ring.
bool TakeEvent(MuxEngineContext* ctx, MuxEvent* out) {
    if (ctx->readEvent == nullptr) {
        return false;
    }
    *out = *ctx->readEvent;
    ++ctx->readEvent;
    if (ctx->readEvent == ctx->events + MUX_EVENT_SLOTS) {
        ctx->readEvent = ctx->events;
    }
    if (ctx->readEvent == ctx->writeEvent) {
        ctx->readEvent = nullptr;
    }
    return true;
}

// DLCI 0 has no ring, so the slots start at DLCI 1: DLCI 3 gets offset 2 x 4096 = 8192 in both
// pools. Calling this with 0 would point before the pools. txSize may be smaller than the slot,
// never larger.
void SetRings(MuxEngineContext* ctx, DWORD dlci, WORD txSize) {
    MuxChannelBlock& ch = ctx->channels[dlci];
    ch.rxBase = ctx->rxPool + (dlci - 1) * MUX_RING_SLOT;
    ch.txBase = ctx->txPool + (dlci - 1) * MUX_RING_SLOT;
    ch.rxSize = MUX_RING_SLOT;
    ch.txSize = txSize;
    ch.rxFill = ch.rxRead = ch.rxWrite = 0;
    ch.txFill = ch.txRead = ch.txWrite = 0;
}

}  // namespace

// Takes over the message in either case: it is queued with the event, or goes back to the free
// list when the ring is full. The caller must not use it after a false return. The null marker for
// empty lets all 30 slots be filled.
bool MuxPost(MuxEngineContext* ctx, WORD number, BYTE dlci, DWORD parameter, MuxMessageBuffer* message) {
    if (ctx->readEvent == ctx->writeEvent) {
        // A full ring loses the event.
        ++ctx->eventsLost;
        if (message != nullptr) {
            MuxReturnBuffer(ctx, message);
        }
        return false;
    }
    MuxEvent* slot = ctx->writeEvent;
    slot->number = number;
    slot->dlci = dlci;
    slot->spare = 0;
    slot->parameter = parameter;
    slot->message = message;
    if (ctx->readEvent == nullptr) {
        // The ring was empty: reading resumes at the slot just written.
        ctx->readEvent = slot;
    }
    ++ctx->writeEvent;
    if (ctx->writeEvent == ctx->events + MUX_EVENT_SLOTS) {
        ctx->writeEvent = ctx->events;
    }
    ctx->port.signalWork(ctx, ctx->user);
    return true;
}

// The flags are set only once their event is queued: a lost post never stalls.
void MuxRaiseSendKick(MuxEngineContext* ctx) {
    if (ctx->sendKick == 0 && MuxPost(ctx, EV_SEND_KICK, 0, 0, nullptr)) {
        ctx->sendKick = 1;
    }
}

void MuxQueueDelivery(MuxEngineContext* ctx, BYTE dlci) {
    // The constant must be 64 bits wide, since DLCIs go up to 63. The bit keeps a channel to one
    // queued delivery, however often data arrives before it is served.
    const unsigned long long bit = 1ull << dlci;
    if ((ctx->deliveryMask & bit) == 0 && MuxPost(ctx, EV_DELIVER, dlci, 0, nullptr)) {
        ctx->deliveryMask |= bit;
    }
}

MuxMessageBuffer* MuxTakeBuffer(MuxEngineContext* ctx) {
    MuxMessageBuffer* buffer = ctx->freeList.head;
    if (buffer == nullptr) {
        return nullptr;
    }
    ctx->freeList.head = buffer->next;
    // Taking the last buffer must clear the tail too, or MuxReturnBuffer would append behind a
    // buffer that is in use.
    if (ctx->freeList.head == nullptr) {
        ctx->freeList.tail = nullptr;
    }
    --ctx->freeList.count;
    buffer->next = nullptr;
    return buffer;
}

// Appends at the tail, so buffers are reused in the order they came back. The buffer must not be
// on a list already: its next pointer is overwritten.
void MuxReturnBuffer(MuxEngineContext* ctx, MuxMessageBuffer* buffer) {
    buffer->next = nullptr;
    if (ctx->freeList.tail != nullptr) {
        ctx->freeList.tail->next = buffer;
    } else {
        ctx->freeList.head = buffer;
    }
    ctx->freeList.tail = buffer;
    ++ctx->freeList.count;
}

// Puts the link, the event ring, the buffers and the channel rings back to their starting values.
// Channel states, owners and callbacks are left alone; MuxEngineStart and MuxEngineReset call
// ForgetOwners first for those.
void MuxResetRecords(MuxEngineContext* ctx) {
    ctx->linkState = LINK_AWAKE;
    ctx->lastServed = 0;
    ctx->scannerState = SCAN_HUNT;
    ctx->frameAge = 0;
    ctx->flagCount = 0;
    ctx->gathered = 0;
    ctx->controlChannelUp = 0;
    ctx->scheduling = 0;
    // Both lists are dropped and all 30 buffers put back, wherever they were, so none is lost or
    // listed twice. A buffer pointer held from before must not be returned afterwards.
    ctx->freeList = MuxMessageList{};
    ctx->txList = MuxMessageList{};
    for (DWORD i = 0; i < MUX_MESSAGE_BUFFERS; ++i) {
        MuxReturnBuffer(ctx, &ctx->messages[i]);
    }
    // No stale event may reach a buffer or a channel of the run before.
    ctx->readEvent = nullptr;
    ctx->writeEvent = ctx->events;
    ctx->deliveryMask = 0;
    ctx->signalMask = 0;
    ctx->sendKick = 0;
    for (DWORD d = 0; d < ctx->channelCount; ++d) {
        MuxChannelBlock& ch = ctx->channels[d];
        if (d != 0) {
            SetRings(ctx, d, MUX_RING_SLOT);
        }
        ch.flags = 0;
        ch.lastControl = 0;
        ch.n1 = MUX_DEFAULT_N1;
        ch.signals = MUX_SIG_INITIAL;
        ErmClear(&ch, 2);
    }
    ctx->protocolVersion = 3;
    ctx->moduleVersion = 0;
    ctx->requestedVersion = static_cast<WORD>(ctx->requestedAtCreation);
}

// Takes no lock, as nobody else has the context yet. The context and its tables come from the
// caller's allocate callback and are zeroed here; *engine is written only on success.
DWORD MuxEngineCreate(void* user, const MuxPortCallbacks* callbacks, DWORD channels, DWORD requestedVersion,
                      DWORD window, MuxEngineContext** engine) {
    if (callbacks == nullptr || engine == nullptr) {
        return MUX_BAD_ARGUMENT;
    }
    const MuxPortCallbacks& c = *callbacks;
    if (c.allocate == nullptr || c.release == nullptr || c.startResult == nullptr || c.signalWork == nullptr ||
        c.closeDownDone == nullptr || c.tick == nullptr || c.lock == nullptr || c.unlock == nullptr ||
        c.send == nullptr || c.requestTxRoom == nullptr || c.freeTxBytes == nullptr || c.setQueueSizes == nullptr) {
        return MUX_BAD_ARGUMENT;
    }
    if (channels == 0 || channels > MUX_MAX_CHANNELS) {
        return MUX_BAD_CHANNEL;
    }
    auto* ctx = static_cast<MuxEngineContext*>(callbacks->allocate(user, sizeof(MuxEngineContext)));
    if (ctx == nullptr) {
        return MUX_NO_MEMORY;
    }
    memset(ctx, 0, sizeof *ctx);
    const DWORD tableBytes = (channels + 1) * sizeof(MuxChannelBlock);
    ctx->channels = static_cast<MuxChannelBlock*>(callbacks->allocate(user, tableBytes));
    // Each allocation is tried only if the one before succeeded, so a null txPool stands for a
    // failure of any of the three.
    ctx->rxPool = ctx->channels != nullptr ? static_cast<BYTE*>(callbacks->allocate(user, channels * MUX_RING_SLOT))
                                           : nullptr;
    ctx->txPool = ctx->rxPool != nullptr ? static_cast<BYTE*>(callbacks->allocate(user, channels * MUX_RING_SLOT))
                                         : nullptr;
    if (ctx->txPool == nullptr) {
        if (ctx->rxPool != nullptr) {
            callbacks->release(user, ctx->rxPool);
        }
        if (ctx->channels != nullptr) {
            callbacks->release(user, ctx->channels);
        }
        callbacks->release(user, ctx);
        return MUX_NO_MEMORY;
    }
    memset(ctx->channels, 0, tableBytes);
    memset(ctx->rxPool, 0, channels * MUX_RING_SLOT);
    memset(ctx->txPool, 0, channels * MUX_RING_SLOT);
    // A window outside 2 to 7 becomes 2, so 8 gives 2. Likewise the version is narrowed to 3 or 4:
    // 0 gives 3, and 9 gives 4.
    ctx->window = static_cast<BYTE>(window >= 2 && window <= 7 ? window : 2);
    ctx->requestedAtCreation = requestedVersion < 4 ? 3 : 4;
    ctx->channelCount = channels + 1;
    ctx->port = *callbacks;
    ctx->user = user;
    MuxResetRecords(ctx);
    *engine = ctx;
    return MUX_OK;
}

DWORD MuxEngineDestroy(MuxEngineContext* engine) {
    if (engine == nullptr) {
        return MUX_BAD_ARGUMENT;
    }
    // Copied out because the callbacks and the user pointer live in the context, which is itself
    // released last. The engine lock is not taken, so no other call may be using the engine.
    const MuxPortCallbacks port = engine->port;
    void* user = engine->user;
    port.release(user, engine->channels);
    port.release(user, engine->rxPool);
    port.release(user, engine->txPool);
    port.release(user, engine);
    return MUX_OK;
}

DWORD MuxEngineStart(MuxEngineContext* engine) {
    if (engine == nullptr) {
        return MUX_BAD_ARGUMENT;
    }
    EngineLock hold(engine);
    // Owners are dropped without a resetClosed call, unlike in MuxEngineReset. Channels have to be
    // opened after the start, not before it.
    ForgetOwners(engine);
    engine->port.setQueueSizes(engine, engine->user, MUX_PORT_QUEUE_START, MUX_PORT_QUEUE_START);
    MuxResetRecords(engine);
    MuxPost(engine, EV_RESET, 0, 0, nullptr);
    MuxEvent ev;
    // The ring was emptied just above, so this takes the EV_RESET and runs it before returning.
    // EV_START stays queued for MuxEngineWork.
    if (TakeEvent(engine, &ev)) {
        MuxDispatch(engine, ev);
    }
    MuxPost(engine, EV_START, 0, 0, nullptr);
    return MUX_OK;
}

DWORD MuxEngineCloseDown(MuxEngineContext* engine) {
    if (engine == nullptr) {
        return MUX_BAD_ARGUMENT;
    }
    EngineLock hold(engine);
    // Only queues the request: MUX_OK does not mean that the link is down.
    MuxPost(engine, EV_CLOSE_DOWN, 0, 0, nullptr);
    return MUX_OK;
}

DWORD MuxEngineReset(MuxEngineContext* engine) {
    if (engine == nullptr) {
        return MUX_BAD_ARGUMENT;
    }
    EngineLock hold(engine);
    // The owners are told before ForgetOwners wipes the pointers needed to reach them. The
    // callbacks run with the engine lock held; a channel never opened or already detached has
    // none.
    for (DWORD d = 1; d < engine->channelCount; ++d) {
        MuxChannelBlock& ch = engine->channels[d];
        if (ch.callbacks.resetClosed != nullptr) {
            ch.callbacks.resetClosed(engine, ch.owner, static_cast<BYTE>(d));
        }
    }
    ForgetOwners(engine);
    MuxResetRecords(engine);
    return MUX_OK;
}

DWORD MuxSendPowerSaving(MuxEngineContext* engine, DWORD value) {
    if (engine == nullptr) {
        return MUX_BAD_ARGUMENT;
    }
    if (value > 9) {
        return MUX_BAD_VALUE;
    }
    EngineLock hold(engine);
    MuxPost(engine, EV_POWER_SAVING, 0, value, nullptr);
    return MUX_OK;
}

// Handles at most one event, so the lock is released between events. A return of 1 means more are
// queued, including those the dispatch itself posted, and the caller should call again.
DWORD MuxEngineWork(MuxEngineContext* engine) {
    if (engine == nullptr) {
        return 0;
    }
    EngineLock hold(engine);
    MuxEvent ev;
    if (TakeEvent(engine, &ev)) {
        MuxDispatch(engine, ev);
    }
    return engine->readEvent != nullptr ? 1 : 0;
}

void MuxEngineTick(MuxEngineContext* engine) {
    if (engine == nullptr) {
        return;
    }
    EngineLock hold(engine);
    ResyncTick(engine);
    if (MuxIsVersion4(engine)) {
        ErmTick(engine);
    }
}

DWORD MuxFeedReceived(MuxEngineContext* engine, const BYTE* data, DWORD length) {
    if (engine == nullptr || data == nullptr) {
        return 0;
    }
    EngineLock hold(engine);
    if (MuxIsVersion4(engine)) {
        ScanErmFrames(engine, data, length);
    } else {
        ScanUihFrames(engine, data, length);
        // One block of input may carry frames for several channels, so every ring is looked at. A
        // channel with octets left from earlier is queued again too, unless its delivery is
        // already waiting.
        for (DWORD d = 1; d < engine->channelCount; ++d) {
            if (engine->channels[d].rxFill != 0) {
                MuxQueueDelivery(engine, static_cast<BYTE>(d));
            }
        }
    }
    return length;
}

// The byte count is not used: any report of room just queues a send pass, at most one at a time.
void MuxTxRoom(MuxEngineContext* engine, DWORD /*bytes*/) {
    if (engine == nullptr) {
        return;
    }
    EngineLock hold(engine);
    MuxRaiseSendKick(engine);
}

// Prepares the block and queues EV_OPEN. MUX_OK therefore means accepted, not connected, and until
// the state changes MuxChannelWrite takes nothing.
DWORD MuxChannelOpen(MuxEngineContext* engine, void* owner, DWORD dlci, const MuxChannelCallbacks* callbacks) {
    if (engine == nullptr) {
        return MUX_BAD_ARGUMENT;
    }
    EngineLock hold(engine);
    if (!GoodDlci(engine, dlci)) {
        return MUX_BAD_CHANNEL;
    }
    if (callbacks == nullptr || callbacks->opened == nullptr || callbacks->closed == nullptr ||
        callbacks->txRoom == nullptr || callbacks->rxData == nullptr || callbacks->signalsChanged == nullptr ||
        callbacks->resetClosed == nullptr) {
        return MUX_BAD_ARGUMENT;
    }
    MuxChannelBlock& ch = engine->channels[dlci];
    ch.owner = owner;
    ch.callbacks = *callbacks;
    ch.flags = 0;
    ch.lastControl = 0;
    ch.signals = MUX_SIG_INITIAL;
    ch.state = MUX_STATE_DISCONNECTED;
    ch.n1 = MUX_DEFAULT_N1;
    // Version 3 uses only 1024 octets of the 4096-octet transmit slot; version 4 uses the whole
    // slot.
    SetRings(engine, dlci, static_cast<WORD>(MuxIsVersion4(engine) ? DWORD{MUX_RING_SLOT} : 1024u));
    ErmClear(&ch, engine->window);
    MuxPost(engine, EV_OPEN, static_cast<BYTE>(dlci), 0, nullptr);
    return MUX_OK;
}

DWORD MuxChannelIsConnected(MuxEngineContext* engine, DWORD dlci) {
    if (engine == nullptr) {
        return MUX_BAD_ARGUMENT;
    }
    EngineLock hold(engine);
    return CheckConnected(engine, dlci);
}

DWORD MuxChannelClose(MuxEngineContext* engine, DWORD dlci) {
    if (engine == nullptr) {
        return MUX_BAD_ARGUMENT;
    }
    EngineLock hold(engine);
    if (!GoodDlci(engine, dlci)) {
        return MUX_BAD_CHANNEL;
    }
    MuxPost(engine, EV_CLOSE, static_cast<BYTE>(dlci), 0, nullptr);
    return MUX_OK;
}

DWORD MuxChannelDetach(MuxEngineContext* engine, DWORD dlci, void* owner) {
    if (engine == nullptr) {
        return MUX_BAD_ARGUMENT;
    }
    EngineLock hold(engine);
    if (!GoodDlci(engine, dlci)) {
        return MUX_BAD_CHANNEL;
    }
    MuxChannelBlock& ch = engine->channels[dlci];
    // A different owner means that the channel has been opened again by someone else. It is left
    // as it is, and the result is still MUX_OK.
    if (ch.owner == owner) {
        ForgetOwner(ch);
    }
    return MUX_OK;
}

DWORD MuxChannelWrite(MuxEngineContext* engine, DWORD dlci, const BYTE* data, DWORD length) {
    if (engine == nullptr || data == nullptr) {
        return 0;
    }
    EngineLock hold(engine);
    if (CheckConnected(engine, dlci) != MUX_OK) {
        return 0;
    }
    MuxChannelBlock& ch = engine->channels[dlci];
    if (length > 0xFFFF) {
        length = 0xFFFF;  // 65536 octets must not become 0
    }
    // One octet always stays free, so equal read and write positions can only mean empty. With a
    // size of 1024 and a fill of 1000, room is 23, and a write of 100 takes 23; the caller must
    // offer the rest again.
    const DWORD room = ch.txSize - 1u - ch.txFill;
    const DWORD n = length < room ? length : room;
    // The copy may wrap. With txWrite at 1010 and n at 23, 14 octets go to the end of the ring and
    // 9 to its start, and txWrite becomes 9.
    const DWORD tail = static_cast<DWORD>(ch.txSize - ch.txWrite);
    const DWORD first = tail < n ? tail : n;
    memcpy(ch.txBase + ch.txWrite, data, first);
    memcpy(ch.txBase, data + first, n - first);
    ch.txWrite = static_cast<WORD>((ch.txWrite + n) % ch.txSize);
    ch.txFill = static_cast<WORD>(ch.txFill + n);
    // Reported only when the ring stops being empty; further writes find the bit already cleared.
    if (n != 0 && (ch.signals & MUX_SIG_TX_EMPTY) != 0) {
        ch.signals &= ~static_cast<DWORD>(MUX_SIG_TX_EMPTY);
        MuxReportSignals(engine, static_cast<BYTE>(dlci));
    }
    MuxRaiseSendKick(engine);
    return n;
}

DWORD MuxChannelRequestRx(MuxEngineContext* engine, DWORD dlci) {
    if (engine == nullptr) {
        return MUX_BAD_ARGUMENT;
    }
    EngineLock hold(engine);
    const DWORD code = CheckConnected(engine, dlci);
    if (code == MUX_OK) {
        MuxQueueDelivery(engine, static_cast<BYTE>(dlci));
    }
    return code;
}

DWORD MuxChannelSendEscape(MuxEngineContext* engine, DWORD dlci) {
    if (engine == nullptr) {
        return MUX_BAD_ARGUMENT;
    }
    EngineLock hold(engine);
    const DWORD code = CheckConnected(engine, dlci);
    if (code == MUX_OK) {
        // Sent directly under the lock, not through the event ring.
        SendMsc(engine, static_cast<BYTE>(dlci), true);
    }
    return code;
}

DWORD MuxSetV24Signals(MuxEngineContext* engine, DWORD dlci, DWORD signals) {
    if (engine == nullptr) {
        return MUX_BAD_ARGUMENT;
    }
    EngineLock hold(engine);
    const DWORD code = CheckConnected(engine, dlci);
    if (code != MUX_OK) {
        return code;
    }
    MuxChannelBlock& ch = engine->channels[dlci];
    const DWORD lines = MUX_SIG_DTR | MUX_SIG_RTS;
    if ((ch.signals & lines) != (signals & lines)) {
        // Only DTR and RTS are taken from the caller; the other bits keep their values. A word of
        // 0x8303 with signals 0x0001 becomes 0x8301. Further changes before the report is served
        // share the one queued event.
        ch.signals = (ch.signals & ~lines) | (signals & lines);
        const unsigned long long bit = 1ull << dlci;
        if ((engine->signalMask & bit) == 0 && MuxPost(engine, EV_SIGNAL_REPORT, static_cast<BYTE>(dlci), 0, nullptr)) {
            engine->signalMask |= bit;
        }
    }
    return MUX_OK;
}

DWORD MuxChannelGetStatus(MuxEngineContext* engine, DWORD dlci, DWORD* rxFill, DWORD* txFill, DWORD* rxSize,
                          DWORD* txSize) {
    if (engine == nullptr) {
        return MUX_BAD_ARGUMENT;
    }
    EngineLock hold(engine);
    const DWORD code = CheckConnected(engine, dlci);
    if (code != MUX_OK) {
        return code;
    }
    const MuxChannelBlock& ch = engine->channels[dlci];
    // Each output may be null, and none is written unless the channel is connected.
    if (rxFill != nullptr) *rxFill = ch.rxFill;
    if (txFill != nullptr) *txFill = ch.txFill;
    if (rxSize != nullptr) *rxSize = ch.rxSize;
    if (txSize != nullptr) *txSize = ch.txSize;
    return MUX_OK;
}

DWORD MuxChannelPurge(MuxEngineContext* engine, DWORD dlci, BOOL rx, BOOL tx) {
    if (engine == nullptr) {
        return MUX_BAD_ARGUMENT;
    }
    EngineLock hold(engine);
    const DWORD code = CheckConnected(engine, dlci);
    if (code != MUX_OK) {
        return code;
    }
    MuxChannelBlock& ch = engine->channels[dlci];
    if (tx) {
        if (MuxIsVersion4(engine)) {
            // Framed data stays for retransmission.
            ch.txWrite = ch.sendPosition;
            // Only data not yet framed is dropped, and the fill is recomputed across the wrap:
            // with txRead 4000, sendPosition 100 and size 4096 it is 196.
            ch.txFill = static_cast<WORD>((ch.txWrite + ch.txSize - ch.txRead) % ch.txSize);
        } else {
            ch.txRead = ch.txWrite;
            ch.txFill = 0;
        }
    }
    if (rx) {
        ch.rxRead = ch.rxWrite;
        ch.rxFill = 0;
        // The receive fill has just dropped to 0, so the flow-control decision made for the old
        // fill is taken again.
        MuxEvaluateFlowControl(engine, static_cast<BYTE>(dlci));
    }
    return MUX_OK;
}

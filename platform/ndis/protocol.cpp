// The protocol bound to every adapter: its sends and their completions, the
// received packets and the status indications.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "ndis_internal.h"

namespace platform::ndis {
namespace {

// A packet of the protocol's own, with room for protocol-reserved space.
struct ProtocolPacket {
    // The packet lies at the start, and the extra 32 bytes follow it as reserved space. The
    // alignment lets packet() treat the raw bytes as a structure with pointers in it.
    alignas(8) unsigned char storage[sizeof(NDIS_PACKET) + 32] = {};
    // A copy of the frame. The buffers point into it, so it must not be resized while the packet
    // is in use.
    std::vector<uint8_t> bytes;
    std::vector<NDIS_BUFFER> buffers;
    PNDIS_PACKET packet() { return reinterpret_cast<PNDIS_PACKET>(storage); }
};

// Owns the packets in flight, keyed by the address the miniport sees.
std::map<PNDIS_PACKET, std::unique_ptr<ProtocolPacket>> g_out;  // sent, not yet done
// Done packets are kept a while, so that a late second completion finds no
// new packet at the same address.
std::deque<std::unique_ptr<ProtocolPacket>> g_quarantine;
// A packet leaves quarantine only after this many later completions, so its address stays out of
// use until then.
constexpr size_t kQuarantine = 4096;
// Slots per adapter: an outcome is lost once the same adapter finishes a send whose id is higher
// by a multiple of this.
constexpr size_t kOutcomesKept = 65536;
// Packets out of quarantine, for the next sends to take.
std::vector<std::unique_ptr<ProtocolPacket>> g_spare;
constexpr size_t kSpareMost = 256;
// Shared by all adapters. The first id given is 1, which leaves 0 to mean that nothing was sent.
uint64_t g_nextSend = 0;

// A packet as new, from the spares when there is one (lock held).
std::unique_ptr<ProtocolPacket> NewPacketLocked() {
    if (g_spare.empty()) return std::make_unique<ProtocolPacket>();
    std::unique_ptr<ProtocolPacket> p = std::move(g_spare.back());
    g_spare.pop_back();
    // A used packet still carries its old chain and status, so the storage is wiped. The frame
    // bytes are left, since Send assigns over them.
    std::memset(p->storage, 0, sizeof p->storage);
    p->buffers.clear();
    return p;
}

// Ends a send (lock held).
void FinishLocked(Adapter* a, PNDIS_PACKET packet, NDIS_STATUS status) {
    // The result is used unchecked: the caller must have found the packet in pending under this
    // same hold of the lock.
    auto it = a->pending.find(packet);
    SendRecord r = it->second;
    a->pending.erase(it);
    r.done = true;
    r.status = status;
    r.packet = nullptr;
    // The table is made at the first completion, so an adapter that has finished no send has an
    // empty one, and Outcome tests for that.
    if (a->finished.empty()) a->finished.resize(kOutcomesKept);
    // Id 65537 lands in slot 1 and replaces the outcome of id 1.
    a->finished[r.id % kOutcomesKept] = r;
    auto out = g_out.find(packet);
    if (out != g_out.end()) {
        // Moved, not destroyed: while the object lives, the heap cannot give its address to
        // another packet.
        g_quarantine.push_back(std::move(out->second));
        g_out.erase(out);
        if (g_quarantine.size() > kQuarantine) {
            // The oldest goes to the spares while there is room. Otherwise the pop below destroys
            // it.
            if (g_spare.size() < kSpareMost) g_spare.push_back(std::move(g_quarantine.front()));
            g_quarantine.pop_front();
        }
    }
}

std::shared_ptr<Adapter> Latest(const std::u16string& instance) { return LatestLocked(instance); }

}  // namespace

// Copies the frame into a packet, hands it to the miniport and returns an id for Outcome, or 0
// when there is no live adapter. The packet must be in pending and g_out before the handler runs,
// because the miniport may complete it from inside the handler or on another thread before the
// handler returns.
uint64_t Send(const std::u16string& instance, const Frame& frame, NDIS_STATUS* immediate, size_t chunk) {
    std::shared_ptr<Adapter> a;
    PNDIS_PACKET packet = nullptr;
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(Lock());
        // Halt waits for an adapter entered here, so the way out must pass LeaveForProtocol.
        a = EnterForProtocolLocked(instance);
        if (a == nullptr) {
            if (immediate != nullptr) *immediate = NDIS_STATUS_ADAPTER_NOT_FOUND;
            return 0;
        }
        std::unique_ptr<ProtocolPacket> owned = NewPacketLocked();
        ProtocolPacket* p = owned.get();
        p->bytes = frame;
        // A frame of 1514 bytes with a chunk of 600 gives buffers of 600, 600 and 314; a chunk of
        // 0 gives one buffer. An empty frame gives none, and the packet's chain stays null.
        const size_t step = chunk == 0 ? std::max<size_t>(frame.size(), 1) : chunk;
        for (size_t at = 0; at < frame.size(); at += step) {
            NDIS_BUFFER b{};
            b.VirtualAddress = p->bytes.data() + at;
            b.ByteCount = b.Capacity = static_cast<UINT>(std::min(step, frame.size() - at));
            p->buffers.push_back(b);
        }
        packet = p->packet();
        // Linked in a second pass, because push_back can move the elements and would leave earlier
        // Next pointers stale.
        for (size_t i = 0; i < p->buffers.size(); i++) {
            p->buffers[i].Next = i + 1 < p->buffers.size() ? &p->buffers[i + 1] : nullptr;
        }
        packet->Private.Head = p->buffers.empty() ? nullptr : &p->buffers.front();
        packet->Private.Tail = p->buffers.empty() ? nullptr : &p->buffers.back();
        NDIS_SET_PACKET_HEADER_SIZE(packet, 14);
        // Set beforehand, so that a miniport which leaves the status alone is taken to owe a
        // completion.
        NDIS_SET_PACKET_STATUS(packet, NDIS_STATUS_PENDING);
        id = ++g_nextSend;
        a->pending[packet] = SendRecord{id, packet, false, NDIS_STATUS_PENDING};
        g_out[packet] = std::move(owned);
    }
    const NDIS50_MINIPORT_CHARACTERISTICS& c = a->driver->chars;
    const bool deserialized = (a->attributes.flags & NDIS_ATTRIBUTE_DESERIALIZE) != 0;
    NDIS_STATUS s;
    {
        std::unique_lock<std::mutex> serial(a->serial, std::defer_lock);
        // A serialized miniport gets one send at a time; a deserialized one can be entered by
        // several threads at once.
        if (!deserialized) serial.lock();
        if (c.SendPacketsHandler != nullptr) {
            c.SendPacketsHandler(a->attributes.context, &packet, 1);
            // SendPacketsHandler returns nothing, so a serialized miniport answers through the
            // packet's status. For a deserialized one that status is not read, and the send stays
            // pending until NdisMSendComplete.
            s = deserialized ? NDIS_STATUS_PENDING : NDIS_GET_PACKET_STATUS(packet);
        } else {
            s = c.SendHandler(a->attributes.context, packet, 0);
        }
    }
    // A final answer ends the send here. If the packet is no longer pending, the miniport has
    // completed it as well, and that is recorded as a problem.
    if (s != NDIS_STATUS_PENDING) {
        std::lock_guard<std::mutex> lock(Lock());
        if (a->pending.count(packet) != 0) FinishLocked(a.get(), packet, s);
        else AddProblemLocked(Utf8(instance) + ": send " + std::to_string(id) + " completed and also answered " +
                              std::to_string(s));
    }
    Changed().notify_all();
    if (immediate != nullptr) *immediate = s;
    // Comes last because Halt may go ahead once the adapter is left, and the driver and attributes
    // are used above.
    LeaveForProtocol(a);
    return id;
}

// Reports not done for an unknown adapter, for a send still pending and for one whose slot was
// taken over by a later send.
SendOutcome Outcome(const std::u16string& instance, uint64_t id) {
    std::lock_guard<std::mutex> lock(Lock());
    auto a = Latest(instance);
    SendOutcome o;
    o.id = id;
    if (a == nullptr) return o;
    if (!a->finished.empty()) {
        const SendRecord& r = a->finished[id % a->finished.size()];
        // The slot may hold another send with the same remainder, or none yet, so both the id and
        // the done flag are tested.
        if (r.done && r.id == id) {
            o.done = true;
            o.status = r.status;
        }
    }
    return o;
}

size_t PendingSends(const std::u16string& instance) {
    std::lock_guard<std::mutex> lock(Lock());
    auto a = Latest(instance);
    return a == nullptr ? 0 : a->pending.size();
}

// True at once when the adapter is unknown, false on timeout. The wait lets go of the lock so
// completions can get in, and the shared pointer keeps the adapter in existence meanwhile.
bool WaitSendsDone(const std::u16string& instance, uint32_t realTimeoutMs) {
    std::unique_lock<std::mutex> lock(Lock());
    auto a = Latest(instance);
    if (a == nullptr) return true;
    return Changed().wait_for(lock, std::chrono::milliseconds(realTimeoutMs), [&] { return a->pending.empty(); });
}

// Hands each queued frame over once. Frames that went to a receiver are not in this queue.
std::vector<Frame> TakeReceived(const std::u16string& instance) {
    std::lock_guard<std::mutex> lock(Lock());
    auto a = Latest(instance);
    std::vector<Frame> frames;
    if (a == nullptr) return frames;
    frames.assign(std::make_move_iterator(a->received.begin()), std::make_move_iterator(a->received.end()));
    a->received.clear();
    return frames;
}

// Counts frames still in the queue, not those received in total, so frames given to a receiver or
// already taken do not help. The frames are left for TakeReceived.
bool WaitReceived(const std::u16string& instance, size_t count, uint32_t realTimeoutMs) {
    std::unique_lock<std::mutex> lock(Lock());
    auto a = Latest(instance);
    if (a == nullptr) return false;
    return Changed().wait_for(lock, std::chrono::milliseconds(realTimeoutMs),
                              [&] { return a->received.size() >= count; });
}

void SetReceiver(const std::u16string& instance, std::function<void(const Frame&)> receiver) {
    std::unique_lock<std::mutex> lock(Lock());
    auto a = Latest(instance);
    if (a == nullptr) return;
    a->receiver = std::move(receiver);
    // Waits until no indication holds a copy of a receiver, so the caller may then destroy what
    // the old one used. Calling this from inside a receiver would wait for itself.
    Changed().wait(lock, [&] { return a->receiverCalls == 0; });
}

// Includes frames passed to a receiver and frames already taken from the queue.
uint64_t ReceivedCount(const std::u16string& instance) {
    std::lock_guard<std::mutex> lock(Lock());
    auto a = Latest(instance);
    return a == nullptr ? 0 : a->receivedCount;
}

bool WaitIndicationsDone(const std::u16string& instance, uint32_t realTimeoutMs) {
    std::unique_lock<std::mutex> lock(Lock());
    auto a = Latest(instance);
    if (a == nullptr) return true;
    return Changed().wait_for(lock, std::chrono::milliseconds(realTimeoutMs), [&] { return a->receiverCalls == 0; });
}

// Ending the hold affects only packets indicated later; those already held wait for ReturnHeld.
void HoldPackets(const std::u16string& instance, bool hold) {
    std::lock_guard<std::mutex> lock(Lock());
    auto a = Latest(instance);
    if (a != nullptr) a->hold = hold;
}

size_t HeldPackets(const std::u16string& instance) {
    std::lock_guard<std::mutex> lock(Lock());
    auto a = Latest(instance);
    return a == nullptr ? 0 : a->held.size();
}

void ReturnHeld(const std::u16string& instance) {
    std::shared_ptr<Adapter> a;
    std::vector<PNDIS_PACKET> held;
    {
        std::lock_guard<std::mutex> lock(Lock());
        a = Latest(instance);
        if (a == nullptr) return;
        // The list is emptied under the lock but returned after it, so each packet goes back once
        // and the miniport's handler may call into the wrapper.
        held.swap(a->held);
    }
    W_RETURN_PACKET_HANDLER ret = a->driver->chars.ReturnPacketHandler;
    for (PNDIS_PACKET p : held) {
        if (ret != nullptr) ret(a->attributes.context, p);
        else AddProblem(Utf8(instance) + ": a packet held by the protocol, but the miniport has no ReturnPacket");
    }
}

// Destroys packets still in flight too, so no miniport may be using one. The send counter goes on,
// so old ids are not given out again.
void ResetProtocol() {
    std::lock_guard<std::mutex> lock(Lock());
    g_out.clear();
    g_quarantine.clear();
    g_spare.clear();
}
}  // namespace platform::ndis

using namespace platform::ndis;

VOID NdisMSendComplete(NDIS_HANDLE miniportAdapterHandle, PNDIS_PACKET packet, NDIS_STATUS status) {
    {
        std::lock_guard<std::mutex> lock(Lock());
        auto a = AdapterOf(miniportAdapterHandle);
        if (a == nullptr) {
            AddProblemLocked("NdisMSendComplete on an adapter that is not there (after Halt?)");
            return;
        }
        // Keeps FinishLocked's precondition. A late second completion ends here, because
        // quarantine keeps its address from belonging to a newer send.
        if (a->pending.count(packet) == 0) {
            AddProblemLocked(Utf8(a->instance) + ": NdisMSendComplete of a packet not pending (completed twice?)");
            return;
        }
        // Reported, but the send is still ended, with this status as its outcome.
        if (status == NDIS_STATUS_PENDING)
            AddProblemLocked(Utf8(a->instance) + ": NdisMSendComplete with NDIS_STATUS_PENDING");
        FinishLocked(a.get(), packet, status);
    }
    Changed().notify_all();
}

VOID NdisMSendResourcesAvailable(NDIS_HANDLE) {}

// Copies each packet into a frame, delivers it to the receiver or the queue, and gives the packets
// back only after the last frame. The receiver is copied once, so the whole indication goes to the
// same one even if SetReceiver changes it meanwhile.
VOID NdisMIndicateReceivePacket(NDIS_HANDLE miniportAdapterHandle, PPNDIS_PACKET packets, UINT count) {
    std::shared_ptr<Adapter> a;
    std::function<void(const Frame&)> receiver;
    // Under the lock: the adapter and its receiver, taken with the first packet.
    auto enter = [&] {
        a = AdapterOf(miniportAdapterHandle);
        if (a == nullptr) {
            AddProblemLocked("NdisMIndicateReceivePacket on an adapter that is not there (after Halt?)");
            return false;
        }
        receiver = a->receiver;
        if (receiver) a->receiverCalls++;
        return true;
    };
    // With no packets the loop never enters the adapter, yet the code after it needs one.
    if (count == 0) {
        std::lock_guard<std::mutex> lock(Lock());
        if (!enter()) return;
    }
    std::vector<PNDIS_PACKET> toReturn;
    for (UINT i = 0; i < count; i++) {
        PNDIS_PACKET p = packets[i];
        Frame frame;
        // Joins the chain into one run of bytes: buffers of 14 and 46 bytes make a frame of 60.
        for (PNDIS_BUFFER b = p->Private.Head; b != nullptr; b = b->Next) {
            const auto* bytes = static_cast<const uint8_t*>(b->VirtualAddress);
            frame.insert(frame.end(), bytes, bytes + b->ByteCount);
        }
        // With this status the miniport takes the packet back when the call returns, so it is
        // neither held nor passed to ReturnPacketHandler.
        const bool resources = NDIS_GET_PACKET_STATUS(p) == NDIS_STATUS_RESOURCES;
        {
            std::lock_guard<std::mutex> lock(Lock());
            if (i == 0 && !enter()) return;
            if (std::find(a->held.begin(), a->held.end(), p) != a->held.end())
                AddProblemLocked(Utf8(a->instance) + ": a packet indicated again while the protocol holds it");
            // An odd size is only recorded; the frame is still counted and delivered.
            if (frame.size() < 14 || frame.size() > 1514)
                AddProblemLocked(Utf8(a->instance) + ": a frame of " + std::to_string(frame.size()) +
                                 " bytes indicated");
            a->receivedCount++;
            if (!resources) {
                if (a->hold) a->held.push_back(p);
                else toReturn.push_back(p);
            }
            // Moved away only when there is no receiver; otherwise the call below still needs it.
            if (!receiver) a->received.push_back(std::move(frame));
        }
        // Called without the lock, so the receiver may itself use functions that take it, such as
        // Send.
        if (receiver) receiver(frame);
    }
    if (receiver) {
        std::lock_guard<std::mutex> lock(Lock());
        // Must come before the notify, or SetReceiver and WaitIndicationsDone could wake and still
        // see the old count. Packets may still be going back to the miniport when those return.
        a->receiverCalls--;
    }
    Changed().notify_all();
    W_RETURN_PACKET_HANDLER ret = a->driver->chars.ReturnPacketHandler;
    for (PNDIS_PACKET p : toReturn) {
        if (ret != nullptr) ret(a->attributes.context, p);
        else AddProblem(Utf8(a->instance) + ": a packet held by the protocol, but the miniport has no ReturnPacket");
    }
}

VOID NdisMIndicateStatus(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS generalStatus, PVOID statusBuffer,
                         UINT statusBufferSize) {
    {
        std::lock_guard<std::mutex> lock(Lock());
        auto a = AdapterOf(miniportAdapterHandle);
        if (a == nullptr) {
            AddProblemLocked("NdisMIndicateStatus on an adapter that is not there (after Halt?)");
            return;
        }
        StatusIndication s{generalStatus, {}};
        if (statusBuffer != nullptr && statusBufferSize > 0) {
            const auto* b = static_cast<const uint8_t*>(statusBuffer);
            // Copied, so the record does not depend on the miniport's buffer after this call.
            s.buffer.assign(b, b + statusBufferSize);
        }
        a->statuses.push_back(std::move(s));
    }
    Changed().notify_all();
}

VOID NdisMIndicateStatusComplete(NDIS_HANDLE) {}

// The NDIS wrapper seen from above: adapters registered by name, the OID
// query and set path by adapter name, and a protocol bound to every adapter
// that sends frames, takes received frames and status indications, and
// judges the miniport.
//
// The wrapper records as a problem (Problems()) what a protocol would suffer:
// a packet completed twice, or completed without being sent, or never
// completed by the time Halt returns; a packet indicated again while the
// protocol still holds it; a call on an adapter handle after Halt; memory,
// pools, packets or spin locks that Initialize or Halt allocated and that
// are still there after Halt; a block freed with another length than it was
// allocated with, or freed twice.
//
// CheckForHang runs every check-for-hang period (2 s unless the miniport
// asked for another) on the platform clock, on a thread of the adapter's own;
// queries, sets and sends of a deserialized miniport run on the caller's
// thread, at once; those of a serialized one one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <ndis.h>

namespace platform::ndis {

// The media the protocol offers to Initialize (default: 802.3 alone).
void SetMediaOffered(const std::vector<NDIS_MEDIUM>& media);

NDIS_STATUS RegisterAdapter(const std::u16string& miniport, const std::u16string& instance);
NDIS_STATUS DeregisterAdapter(const std::u16string& instance);
bool Registered(const std::u16string& instance);
std::vector<std::u16string> Adapters();  // registered now, in order of registration
// DriverEntry calls that ran for a library (by its file name).
uint32_t DriverEntries(const std::u16string& module);

// What the miniport set with its attributes call.
struct Attributes {
    NDIS_HANDLE context = nullptr;
    UINT hangSeconds = 0;
    ULONG flags = 0;
    NDIS_INTERFACE_TYPE type = NdisInterfaceInternal;
    UCHAR ndisVersion = 0;  // the major version of the miniport's record
    NDIS_MEDIUM medium = NdisMedium802_3;  // the medium Initialize selected
};
Attributes AttributesOf(const std::u16string& instance);

// OID requests by adapter name. A request the miniport answers with
// NDIS_STATUS_PENDING is awaited (real time, at most `realTimeoutMs`).
// Unknown adapter: NDIS_STATUS_ADAPTER_NOT_FOUND.
NDIS_STATUS Query(const std::u16string& instance, NDIS_OID oid, void* buffer, ULONG length, ULONG* bytesWritten,
                  ULONG* bytesNeeded, uint32_t realTimeoutMs = 10000);
NDIS_STATUS Set(const std::u16string& instance, NDIS_OID oid, const void* buffer, ULONG length, ULONG* bytesRead,
                ULONG* bytesNeeded, uint32_t realTimeoutMs = 10000);

// ---- The protocol -------------------------------------------------------
using Frame = std::vector<uint8_t>;

// Sends one frame as a packet of buffers of at most `chunk` bytes each (0:
// one buffer). Returns the send's id; `immediate` gets what the send
// handler returned (NDIS_STATUS_PENDING: the completion comes later).
uint64_t Send(const std::u16string& instance, const Frame& frame, NDIS_STATUS* immediate = nullptr,
              size_t chunk = 0);
struct SendOutcome {
    uint64_t id = 0;
    bool done = false;
    NDIS_STATUS status = NDIS_STATUS_PENDING;  // the final one
};
SendOutcome Outcome(const std::u16string& instance, uint64_t id);
size_t PendingSends(const std::u16string& instance);
// Waits (real time) until no send of the adapter is pending.
bool WaitSendsDone(const std::u16string& instance, uint32_t realTimeoutMs = 10000);

// Received frames: kept in order until taken, or handed to the receiver
// (called on the indicating thread; it may send) instead. Replacing the
// receiver waits for a call of the old one under way, so what it captured may
// go once SetReceiver returns (never replace it from inside a call).
std::vector<Frame> TakeReceived(const std::u16string& instance);
bool WaitReceived(const std::u16string& instance, size_t count, uint32_t realTimeoutMs = 10000);
void SetReceiver(const std::u16string& instance, std::function<void(const Frame&)> receiver);
uint64_t ReceivedCount(const std::u16string& instance);  // every frame indicated so far
// A frame is counted before the receiver has it: waits (real time) until no
// indication is under way, so every frame counted has reached the receiver.
bool WaitIndicationsDone(const std::u16string& instance, uint32_t realTimeoutMs = 10000);
// Packets indicated without NDIS_STATUS_RESOURCES: returned to the miniport
// when the indication returns, or, when held, until ReturnHeld (and before Halt).
void HoldPackets(const std::u16string& instance, bool hold);
size_t HeldPackets(const std::u16string& instance);
void ReturnHeld(const std::u16string& instance);

struct StatusIndication {
    NDIS_STATUS status;
    std::vector<uint8_t> buffer;
};
std::vector<StatusIndication> Statuses(const std::u16string& instance);
uint32_t HangChecks(const std::u16string& instance);  // CheckForHang calls made

// What the wrapper found wrong so far (one line each), and a fresh start.
std::vector<std::string> Problems();
void ClearProblems();

// Objects the wrapper holds for miniports now.
struct Live {
    size_t memoryBlocks = 0;
    size_t packetPools = 0;
    size_t bufferPools = 0;
    size_t packets = 0;  // allocated from pools
    size_t buffers = 0;
    size_t spinLocks = 0;
    bool operator==(const Live&) const = default;
};
Live LiveObjects();
// Memory blocks, packets and buffers allocated since the start (or Reset).
uint64_t Allocations();

// ---- Binding ------------------------------------------------------------
// Adapter names bound by NDIS (its NDS device's IOCTL_NDIS_BIND_ADAPTER and
// IOCTL_NDIS_UNBIND_ADAPTER bind only registered adapters), by exact name.
void Bind(const std::u16string& instance, bool bound);
bool IsBound(const std::u16string& instance);
struct BindCall {
    uint32_t code;
    std::vector<std::u16string> names;
    bool result;
};
std::vector<BindCall> BindCalls();  // of the NDS device, oldest first

// Deregisters every adapter, forgets drivers, records, bindings and problems.
void Reset();

}  // namespace platform::ndis

// Memory, spin locks, packet and buffer pools: every object remembers the
// adapter whose Initialize or Halt made it, so that Halt can be judged.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "../core/kernel_lock.h"
#include "ndis_internal.h"

namespace platform::ndis {
namespace {

// Serves a miniport's memory, spin lock, packet and buffer calls from the heap and keeps tables of
// what is still out. Blocks, locks and pools are stamped with CurrentAdapter() when made; packets
// and buffers are tracked in their pool's out set instead. The freeing calls look a pointer up
// before releasing it, and one that is not found is recorded as a problem and left alone.
// OwnedLeftovers reads the tables after a Halt, and ResetObjects empties them. All the tables are
// guarded by the wrapper's one Lock().
struct Block {
    UINT length;
    ULONG tag;
    // Null when the block was allocated outside Initialize and Halt; LiveObjects still counts such
    // a block, but OwnedLeftovers never reports it.
    const Adapter* owner;
};

// Spins before it sleeps, as a spin lock would.
struct SpinLockRecord {
    SpinLockRecord() { platform::internal::MakeAdaptive(mutex); }
    std::mutex mutex;
    const Adapter* owner;
};

struct PacketPool {
    // An upper limit on out.size(), tested at each allocation; the packets themselves are
    // allocated one by one, not with the pool.
    UINT capacity;
    UINT reserved;  // protocol-reserved bytes per packet
    std::set<PNDIS_PACKET> out;
    const Adapter* owner;
};

struct BufferPool {
    UINT capacity;
    // Buffers handed out and not yet freed. Membership here is what makes a buffer valid to free.
    std::set<PNDIS_BUFFER> out;
    const Adapter* owner;
};

// Keyed by the address given to the miniport; the length is kept to compare with the one passed on
// free.
std::map<void*, Block> g_blocks;
std::set<SpinLockRecord*> g_spinLocks;
// A pool handle is the pool's bare address, so presence in this set is the only proof that it is
// still good.
std::set<PacketPool*> g_packetPools;
std::set<BufferPool*> g_bufferPools;
// Blocks, packets and buffers allocated since the last reset. Locks and pools are not counted, and
// frees do not lower it.
uint64_t g_allocations = 0;

// A freed or foreign handle gives null without being dereferenced. Call it with Lock() held, and
// use the result only while it is held, since another thread may free the pool after that.
PacketPool* PacketPoolOf(NDIS_HANDLE h) {
    auto* p = static_cast<PacketPool*>(h);
    return g_packetPools.count(p) != 0 ? p : nullptr;
}
BufferPool* BufferPoolOf(NDIS_HANDLE h) {
    auto* p = static_cast<BufferPool*>(h);
    return g_bufferPools.count(p) != 0 ? p : nullptr;
}

// The counterpart of placement new on LocalAlloc memory: the destructor must run first to release
// the set's own nodes, and the memory must go back through LocalFree, not delete.
template <typename T>
void Destroy(T* record) {
    record->~T();
    LocalFree(record);
}

// The longest text is "0x", 16 digits and the terminator, 19 characters, so the buffer cannot
// truncate it.
std::string Hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
    return b;
}

// Takes the lowest byte first, so 0x64636261 reads "abcd". Bytes outside printable ASCII become
// dots; a tag of 0 reads "....".
std::string TagText(ULONG tag) {
    std::string t;
    for (int i = 0; i < 4; i++) {
        const char c = static_cast<char>(tag >> (8 * i));
        t += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return t;
}

}  // namespace

std::vector<std::string> OwnedLeftovers(const Adapter* adapter) {
    // Gathered before Lock() is taken, as a std::mutex cannot be locked twice by one thread; the
    // caller must not hold it either.
    std::vector<std::string> lines = HardwareLeftovers(adapter);
    std::lock_guard<std::mutex> lock(Lock());
    const std::string who = Utf8(adapter->instance);
    for (const auto& [address, b] : g_blocks)
        if (b.owner == adapter)
            lines.push_back(who + ": memory block of " + std::to_string(b.length) + " bytes, tag \"" + TagText(b.tag) +
                            "\", not freed by Halt");
    for (auto* l : g_spinLocks)
        if (l->owner == adapter) lines.push_back(who + ": spin lock not freed by Halt");
    for (auto* p : g_packetPools)
        if (p->owner == adapter)
            lines.push_back(who + ": packet pool of " + std::to_string(p->capacity) + " not freed by Halt");
    for (auto* p : g_bufferPools)
        if (p->owner == adapter)
            lines.push_back(who + ": buffer pool of " + std::to_string(p->capacity) + " not freed by Halt");
    return lines;
}

// Counts objects of all owners and of none, under one hold of the lock so that the figures belong
// to the same moment.
Live LiveObjects() {
    std::lock_guard<std::mutex> lock(Lock());
    Live l;
    l.memoryBlocks = g_blocks.size();
    l.spinLocks = g_spinLocks.size();
    l.packetPools = g_packetPools.size();
    l.bufferPools = g_bufferPools.size();
    for (auto* p : g_packetPools) l.packets += p->out.size();
    for (auto* p : g_bufferPools) l.buffers += p->out.size();
    return l;
}

uint64_t Allocations() {
    std::lock_guard<std::mutex> lock(Lock());
    return g_allocations;
}

// Releases everything whoever owns it, so a pointer or handle a miniport still keeps is dead
// afterwards. Each kind goes back the way it was made: delete for locks, LocalFree for the rest.
void ResetObjects() {
    std::lock_guard<std::mutex> lock(Lock());
    g_allocations = 0;
    for (auto& [address, b] : g_blocks) LocalFree(address);
    g_blocks.clear();
    for (auto* l : g_spinLocks) delete l;
    g_spinLocks.clear();
    for (auto* p : g_packetPools) {
        // The contents go before the pool, because the set that lists them is destroyed with it.
        for (auto* packet : p->out) LocalFree(packet);
        Destroy(p);
    }
    g_packetPools.clear();
    for (auto* p : g_bufferPools) {
        for (auto* b : p->out) LocalFree(b);
        Destroy(p);
    }
    g_bufferPools.clear();
}

}  // namespace platform::ndis

using namespace platform::ndis;

// ---- Memory -----------------------------------------------------------------

NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* virtualAddress, UINT length, ULONG tag) {
    if (virtualAddress == nullptr) return NDIS_STATUS_FAILURE;
    *virtualAddress = nullptr;
    // The caller's pointer is already null here, so no failure leaves it with a stale address.
    if (length == 0) return NDIS_STATUS_FAILURE;
    void* block = LocalAlloc(LMEM_FIXED, length);
    if (block == nullptr) return NDIS_STATUS_FAILURE;
    // Locked only after the heap call, so other threads do not wait for the heap.
    std::lock_guard<std::mutex> lock(Lock());
    g_blocks[block] = Block{length, tag, CurrentAdapter()};
    g_allocations++;
    *virtualAddress = block;
    return NDIS_STATUS_SUCCESS;
}

// The two unnamed arguments have no effect. The block gets tag 0.
NDIS_STATUS NdisAllocateMemory(PVOID* virtualAddress, UINT length, UINT, NDIS_PHYSICAL_ADDRESS) {
    return NdisAllocateMemoryWithTag(virtualAddress, length, 0);
}

VOID NdisFreeMemory(PVOID virtualAddress, UINT length, UINT) {
    if (virtualAddress == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(Lock());
        auto it = g_blocks.find(virtualAddress);
        // An unknown address is not passed on to LocalFree, where a second free could damage the
        // heap.
        if (it == g_blocks.end()) {
            AddProblemLocked("NdisFreeMemory of a block not allocated (or freed before) at " +
                             Hex(reinterpret_cast<uintptr_t>(virtualAddress)));
            return;
        }
        // A wrong length is only reported: freeing 64 bytes of a block of 128 still releases the
        // whole block.
        if (it->second.length != length)
            AddProblemLocked("NdisFreeMemory with " + std::to_string(length) + " bytes of a block of " +
                             std::to_string(it->second.length));
        // The entry goes before the memory does. Once LocalFree has run, another thread may be
        // given the same address, and its new entry must not be the one erased.
        g_blocks.erase(it);
    }
    LocalFree(virtualAddress);
}

VOID NdisZeroMemory(PVOID destination, ULONG length) { std::memset(destination, 0, length); }
// The ranges may overlap, which memmove allows.
VOID NdisMoveMemory(PVOID destination, const VOID* source, ULONG length) { std::memmove(destination, source, length); }
VOID NdisFillMemory(PVOID destination, ULONG length, UCHAR fill) { std::memset(destination, fill, length); }

// ---- Spin locks -------------------------------------------------------------

VOID NdisAllocateSpinLock(PNDIS_SPIN_LOCK lock) {
    // The mutex lives in a heap record and the caller's structure holds only a pointer to it,
    // which is what acquire and release follow.
    auto* record = new SpinLockRecord;
    std::lock_guard<std::mutex> guard(Lock());
    record->owner = CurrentAdapter();
    g_spinLocks.insert(record);
    lock->Lock = record;
    lock->OldIrql = 0;
}

// Freeing the same structure twice is silent, because the first free clears its pointer. A copy of
// the structure still carries the pointer and is checked against the table.
VOID NdisFreeSpinLock(PNDIS_SPIN_LOCK lock) {
    if (lock == nullptr || lock->Lock == nullptr) return;
    auto* record = static_cast<SpinLockRecord*>(lock->Lock);
    {
        std::lock_guard<std::mutex> guard(Lock());
        if (g_spinLocks.erase(record) == 0) {
            AddProblemLocked("NdisFreeSpinLock of a lock not allocated");
            return;
        }
    }
    lock->Lock = nullptr;
    delete record;
}

// Waits on the record's own mutex, not on Lock(), so a miniport may hold it while calling the
// allocation functions. The lock must have been allocated, and the thread holding it must not
// acquire it again.
VOID NdisAcquireSpinLock(PNDIS_SPIN_LOCK lock) { static_cast<SpinLockRecord*>(lock->Lock)->mutex.lock(); }
VOID NdisReleaseSpinLock(PNDIS_SPIN_LOCK lock) { static_cast<SpinLockRecord*>(lock->Lock)->mutex.unlock(); }
// The Dpr forms are the plain ones, so a lock taken by either form can be released by the other.
VOID NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK lock) { NdisAcquireSpinLock(lock); }
VOID NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK lock) { NdisReleaseSpinLock(lock); }

// ---- Packet pools and packets -----------------------------------------------

VOID NdisAllocatePacketPool(PNDIS_STATUS status, PNDIS_HANDLE poolHandle, UINT numberOfDescriptors,
                            UINT protocolReservedLength) {
    *poolHandle = nullptr;
    // The pool's record comes from the system heap too, so it can be refused.
    void* memory = numberOfDescriptors == 0 ? nullptr : LocalAlloc(LPTR, sizeof(PacketPool));
    // A pool of no descriptors and a refused heap allocation end alike, with a null handle and
    // NDIS_STATUS_RESOURCES.
    if (memory == nullptr) {
        *status = NDIS_STATUS_RESOURCES;
        return;
    }
    // Zeroed memory is not yet a valid std::set, so the record has to be constructed in place.
    auto* pool = new (memory) PacketPool{numberOfDescriptors, protocolReservedLength, {}, nullptr};
    std::lock_guard<std::mutex> lock(Lock());
    pool->owner = CurrentAdapter();
    g_packetPools.insert(pool);
    *poolHandle = pool;
    *status = NDIS_STATUS_SUCCESS;
}

VOID NdisFreePacketPool(NDIS_HANDLE poolHandle) {
    PacketPool* pool;
    {
        std::lock_guard<std::mutex> lock(Lock());
        pool = PacketPoolOf(poolHandle);
        if (pool == nullptr) {
            AddProblemLocked("NdisFreePacketPool of a pool not allocated");
            return;
        }
        // Packets still out are reported and then freed with the pool, so the miniport must not
        // touch them afterwards.
        if (!pool->out.empty())
            AddProblemLocked("NdisFreePacketPool with " + std::to_string(pool->out.size()) + " packets not freed");
        // From here PacketPoolOf gives null for this handle, so the packets and the record can be
        // released after the lock is let go.
        g_packetPools.erase(pool);
    }
    for (auto* p : pool->out) LocalFree(p);
    Destroy(pool);
}

// An unknown pool gives 0, the same as an empty one, and records no problem.
UINT NdisPacketPoolUsage(NDIS_HANDLE poolHandle) {
    std::lock_guard<std::mutex> lock(Lock());
    PacketPool* pool = PacketPoolOf(poolHandle);
    return pool == nullptr ? 0 : static_cast<UINT>(pool->out.size());
}

// Looks at the pool twice, because the lock is let go for the heap call and the pool may fill up
// or be freed meanwhile. With a capacity of 4 and 3 out, two threads can both pass the first
// check; the first to insert gets the packet, and the other frees its memory and is refused.
VOID NdisAllocatePacket(PNDIS_STATUS status, PNDIS_PACKET* packet, NDIS_HANDLE poolHandle) {
    *packet = nullptr;
    UINT reserved;
    {
        std::lock_guard<std::mutex> lock(Lock());
        PacketPool* pool = PacketPoolOf(poolHandle);
        if (pool == nullptr || pool->out.size() >= pool->capacity) {
            *status = NDIS_STATUS_RESOURCES;
            return;
        }
        reserved = pool->reserved;
    }
    // The reserved bytes start inside the structure, so the size is counted from their offset,
    // with room for at least one pointer. In a 64-bit build a request for 4 bytes gets 8, and one
    // for 32 gets 32.
    const size_t size = offsetof(NDIS_PACKET, ProtocolReserved) + std::max<size_t>(reserved, sizeof(PVOID));
    auto* p = static_cast<PNDIS_PACKET>(LocalAlloc(LPTR, static_cast<UINT>(size)));
    if (p == nullptr) {
        *status = NDIS_STATUS_RESOURCES;
        return;
    }
    std::lock_guard<std::mutex> lock(Lock());
    PacketPool* pool = PacketPoolOf(poolHandle);
    if (pool == nullptr || pool->out.size() >= pool->capacity) {
        LocalFree(p);
        *status = NDIS_STATUS_RESOURCES;
        return;
    }
    // NdisFreePacket finds the pool through this field, so it must stay unchanged while the packet
    // is out.
    p->Private.Pool = pool;
    pool->out.insert(p);
    g_allocations++;
    *packet = p;
    *status = NDIS_STATUS_SUCCESS;
}

VOID NdisFreePacket(PNDIS_PACKET packet) {
    if (packet == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(Lock());
        PacketPool* pool = PacketPoolOf(packet->Private.Pool);
        // The erase is both the test and the removal. The protocol's own packets have a null Pool,
        // so one passed here is reported and not freed.
        if (pool == nullptr || pool->out.erase(packet) == 0) {
            AddProblemLocked("NdisFreePacket of a packet not allocated from a pool");
            return;
        }
    }
    LocalFree(packet);
}

// Drops the chain without freeing its buffers; a caller that still needs them must unchain them
// first. The pool link stays, so the packet can still be freed.
VOID NdisReinitializePacket(PNDIS_PACKET packet) {
    packet->Private.Head = packet->Private.Tail = nullptr;
    packet->Private.ValidCounts = FALSE;
}

// ---- Buffer pools and buffers -----------------------------------------------

VOID NdisAllocateBufferPool(PNDIS_STATUS status, PNDIS_HANDLE poolHandle, UINT numberOfDescriptors) {
    *poolHandle = nullptr;
    void* memory = numberOfDescriptors == 0 ? nullptr : LocalAlloc(LPTR, sizeof(BufferPool));
    if (memory == nullptr) {
        *status = NDIS_STATUS_RESOURCES;
        return;
    }
    auto* pool = new (memory) BufferPool{numberOfDescriptors, {}, nullptr};
    std::lock_guard<std::mutex> lock(Lock());
    pool->owner = CurrentAdapter();
    g_bufferPools.insert(pool);
    *poolHandle = pool;
    *status = NDIS_STATUS_SUCCESS;
}

VOID NdisFreeBufferPool(NDIS_HANDLE poolHandle) {
    BufferPool* pool;
    {
        std::lock_guard<std::mutex> lock(Lock());
        pool = BufferPoolOf(poolHandle);
        if (pool == nullptr) {
            AddProblemLocked("NdisFreeBufferPool of a pool not allocated");
            return;
        }
        if (!pool->out.empty())
            AddProblemLocked("NdisFreeBufferPool with " + std::to_string(pool->out.size()) + " buffers not freed");
        // As with packet pools, the pool must leave the table before it is released outside the
        // lock.
        g_bufferPools.erase(pool);
    }
    for (auto* b : pool->out) LocalFree(b);
    Destroy(pool);
}

VOID NdisAllocateBuffer(PNDIS_STATUS status, PNDIS_BUFFER* buffer, NDIS_HANDLE poolHandle, PVOID virtualAddress,
                        UINT length) {
    *buffer = nullptr;
    // A buffer's size does not depend on its pool, so it is allocated first, and one check made
    // under the same lock as the insert is enough.
    auto* b = static_cast<PNDIS_BUFFER>(LocalAlloc(LPTR, sizeof(NDIS_BUFFER)));
    if (b == nullptr) {
        *status = NDIS_STATUS_RESOURCES;
        return;
    }
    std::lock_guard<std::mutex> lock(Lock());
    BufferPool* pool = BufferPoolOf(poolHandle);
    if (pool == nullptr || pool->out.size() >= pool->capacity) {
        LocalFree(b);
        *status = NDIS_STATUS_RESOURCES;
        return;
    }
    // The buffer only points at the caller's memory, which must stay valid for as long as the
    // buffer is used.
    b->VirtualAddress = virtualAddress;
    // Capacity keeps the original length as the limit for NdisAdjustBufferLength.
    b->ByteCount = b->Capacity = length;
    b->Pool = pool;
    pool->out.insert(b);
    g_allocations++;
    *buffer = b;
    *status = NDIS_STATUS_SUCCESS;
}

// Frees this descriptor alone: not the buffers after it in a chain, and not the memory it
// describes.
VOID NdisFreeBuffer(PNDIS_BUFFER buffer) {
    if (buffer == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(Lock());
        BufferPool* pool = BufferPoolOf(buffer->Pool);
        if (pool == nullptr || pool->out.erase(buffer) == 0) {
            AddProblemLocked("NdisFreeBuffer of a buffer not allocated from a pool");
            return;
        }
    }
    LocalFree(buffer);
}

VOID NdisQueryBuffer(PNDIS_BUFFER buffer, PVOID* virtualAddress, PUINT length) {
    if (virtualAddress != nullptr) *virtualAddress = buffer->VirtualAddress;
    if (length != nullptr) *length = buffer->ByteCount;
}

// Changes the visible length but never Capacity, so a buffer of 1514 bytes can shrink to 60 and
// grow back. A request for 1600 is reported and cut to 1514.
VOID NdisAdjustBufferLength(PNDIS_BUFFER buffer, UINT length) {
    if (length > buffer->Capacity) {
        AddProblem("NdisAdjustBufferLength to " + std::to_string(length) + " bytes of a buffer of " +
                   std::to_string(buffer->Capacity));
        length = buffer->Capacity;
    }
    buffer->ByteCount = length;
}

VOID NdisGetNextBuffer(PNDIS_BUFFER current, PNDIS_BUFFER* next) { *next = current == nullptr ? nullptr : current->Next; }

// ---- Chains -------------------------------------------------------------------

VOID NdisChainBufferAtFront(PNDIS_PACKET packet, PNDIS_BUFFER buffer) {
    // The argument may itself be a chain, so its last element is linked to the old head: A, B put
    // before C gives A, B, C. It must not be null.
    PNDIS_BUFFER last = buffer;
    while (last->Next != nullptr) last = last->Next;
    last->Next = packet->Private.Head;
    // Only an empty packet gets a new tail; otherwise the old last buffer is still last.
    if (packet->Private.Head == nullptr) packet->Private.Tail = last;
    packet->Private.Head = buffer;
    packet->Private.ValidCounts = FALSE;
}

VOID NdisChainBufferAtBack(PNDIS_PACKET packet, PNDIS_BUFFER buffer) {
    PNDIS_BUFFER last = buffer;
    while (last->Next != nullptr) last = last->Next;
    if (packet->Private.Head == nullptr) packet->Private.Head = buffer;
    else packet->Private.Tail->Next = buffer;
    // The tail is the end of the added chain, not its first buffer: adding A, B after C leaves
    // Tail at B.
    packet->Private.Tail = last;
    packet->Private.ValidCounts = FALSE;
}

VOID NdisUnchainBufferAtFront(PNDIS_PACKET packet, PNDIS_BUFFER* buffer) {
    PNDIS_BUFFER first = packet->Private.Head;
    *buffer = first;
    if (first == nullptr) return;
    packet->Private.Head = first->Next;
    // Without this, Tail would go on pointing at a buffer the packet no longer has.
    if (packet->Private.Head == nullptr) packet->Private.Tail = nullptr;
    // Detached, so that a walk from the returned buffer does not run into the rest of the packet.
    first->Next = nullptr;
    packet->Private.ValidCounts = FALSE;
}

VOID NdisQueryPacket(PNDIS_PACKET packet, PUINT physicalBufferCount, PUINT bufferCount, PNDIS_BUFFER* firstBuffer,
                     PUINT totalPacketLength) {
    // Counts the chain afresh on each call and does not rely on ValidCounts. Each buffer is taken
    // as one physical piece, so buffers of 14 and 1500 bytes give 2, 2 and 1514.
    UINT count = 0, total = 0;
    for (PNDIS_BUFFER b = packet->Private.Head; b != nullptr; b = b->Next) {
        count++;
        total += b->ByteCount;
    }
    if (physicalBufferCount != nullptr) *physicalBufferCount = count;
    if (bufferCount != nullptr) *bufferCount = count;
    if (firstBuffer != nullptr) *firstBuffer = packet->Private.Head;
    if (totalPacketLength != nullptr) *totalPacketLength = total;
}

VOID NdisInitUnicodeString(PNDIS_STRING destination, LPCWSTR source) {
    // The text is not copied, so the source must outlive the string.
    destination->Buffer = const_cast<PWSTR>(source);
    const size_t n = source == nullptr ? 0 : wcslen(source);
    // Both lengths are in bytes and only the maximum includes the terminator: "ab" gives 4 and 6.
    destination->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    destination->MaximumLength = static_cast<USHORT>((n + 1) * sizeof(WCHAR));
}

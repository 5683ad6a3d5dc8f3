// Models the kernel flash service: decodes KernelIoControl requests, checks
// them, applies faults and power cuts, and carries them out on the array.
#include <cstdio>
#include <cstring>

#include "model_state.h"
#include "nor_cells.h"
#include "platform/kernel_ioctl.h"
#include "platform/kobjects.h"
#include "windows.h"

namespace platform::flash {

namespace {

constexpr size_t kMaxName = 259;
// Reset starts this count again; ClearCounters does not.
constexpr uint32_t kBitSetReportLimit = 8;

// One request, whatever its op. `complete` is false when the input is
// shorter than the op's record.
struct Request {
    DWORD op = 0;
    // Stays at this value when the record is too short to be read, so the log does not show a
    // region the caller never gave.
    DWORD region = KFLASH_NO_REGION;
    LPVOID buffer = nullptr;
    // For an erase this is the start of the unit, and for a query it carries the request's
    // Argument.
    DWORD address = 0;
    DWORD length = 0;
    LPCWSTR name = nullptr;
    LPDWORD handleOut = nullptr;
    KFLASH_GEOMETRY* geometry = nullptr;
    bool complete = true;
    bool hashed = false;  // a program's bytes, hashed for the log before the call
    uint32_t hash = 0;
};

// A call can fail in two ways. With `ok` false the caller gets FALSE and a last error, and no
// output is written; otherwise it gets TRUE and must look at `status`. Only queries fill `value`.
struct Answer {
    bool ok = true;      // false: the call returns FALSE with `error`
    DWORD error = 0;
    DWORD status = 0;
    DWORD value = 0;
};

Answer Status(DWORD status) {
    Answer a;
    a.status = status;
    return a;
}

Answer Fail(DWORD error) {
    Answer a;
    a.ok = false;
    a.error = error;
    return a;
}

// Depends on the query codes being contiguous, with the erase count among them. Serve also picks
// the output size by this test, so a new code inside the range would need the larger output
// buffer.
bool IsQuery(DWORD op) { return op >= KFLASH_OP_UNIT_COUNT && op <= KFLASH_OP_WRITE_GRANULE; }

template <typename Record>
bool Copy(LPVOID in, DWORD inSize, Record* record) {
    if (inSize < sizeof(Record)) return false;
    std::memcpy(record, in, sizeof(Record));  // the caller's block may be unaligned
    return true;
}

// Needs at least one DWORD of input, which Serve has checked. It does not touch the model and so
// runs without the lock. An unknown op stays `complete`, so that Dispatch answers with a bad op
// and not with a short request.
Request Parse(LPVOID in, DWORD inSize) {
    Request q;
    std::memcpy(&q.op, in, sizeof(DWORD));
    switch (q.op) {
        case KFLASH_OP_OPEN: {
            KFLASH_OPEN_REQUEST r{};
            q.complete = Copy(in, inSize, &r);
            q.name = r.Name;
            q.handleOut = r.Handle;
            q.geometry = r.Geometry;
            break;
        }
        case KFLASH_OP_CLOSE: {
            KFLASH_CLOSE_REQUEST r{};
            q.complete = Copy(in, inSize, &r);
            if (q.complete) q.region = r.Region;
            break;
        }
        case KFLASH_OP_READ:
        case KFLASH_OP_PROGRAM: {
            KFLASH_TRANSFER_REQUEST r{};
            q.complete = Copy(in, inSize, &r);
            if (q.complete) {
                q.region = r.Region;
                q.buffer = r.Buffer;
                q.address = r.Address;
                q.length = r.Length;
            }
            break;
        }
        case KFLASH_OP_ERASE: {
            KFLASH_ERASE_REQUEST r{};
            q.complete = Copy(in, inSize, &r);
            if (q.complete) {
                q.region = r.Region;
                q.address = r.Address;
            }
            break;
        }
        default:
            if (IsQuery(q.op)) {
                KFLASH_QUERY_REQUEST r{};
                q.complete = Copy(in, inSize, &r);
                if (q.complete) {
                    q.region = r.Region;
                    q.address = r.Argument;
                }
            }
            break;
    }
    return q;
}

// Region of an open handle, or null.
Region* OpenRegion(Model& m, DWORD handle) {
    // Opens are counted per region and not per caller, so a handle works for everyone until the
    // closes match the opens.
    Region* r = RegionAt(m, handle);
    return (r != nullptr && r->opens > 0) ? r : nullptr;
}

// 0 when [address, address + length) lies inside the region.
DWORD CheckRange(const Region* r, DWORD address, DWORD length) {
    // Address 0xFFFFFFF0 with length 0x20 passes the end of the 32-bit space and wraps. With
    // length 0x10 it ends exactly at the limit, passes this line and is refused as out of range by
    // the next.
    if (static_cast<uint64_t>(address) + length > 0xFFFFFFFFull + 1) return KFLASH_STATUS_WRAPS;
    if (address > r->size || length > r->size - address) return KFLASH_STATUS_OUT_OF_RANGE;
    return KFLASH_STATUS_SUCCESS;
}

// The Nth matching call since Configure is faulted, once.
bool CallFaulted(Model& m, DWORD op) {
    const Knobs& k = m.knobs;
    if (k.callFault == CallFault::None) return false;
    if (k.callFaultOp != kAnyOp && k.callFaultOp != op) return false;
    // With callFaultAt at 3, two matching calls pass, the third is faulted, and this line then
    // stops the count for good. A value of 0 faults nothing.
    if (m.callFaultSeen >= k.callFaultAt) return false;
    return ++m.callFaultSeen == k.callFaultAt;
}

// Called after the cells have received whatever the cut mode lets through. From here Dispatch
// refuses every call until PowerOn or Reset.
Answer PowerCut(Model& m, LogEntry* e) {
    m.powered = false;
    e->cut = m.knobs.cutMode;
    return Fail(ERROR_NOT_READY);
}

void ReportBitSet(Model& m, DWORD region, DWORD address, DWORD at) {
    if (m.bitSetReports >= kBitSetReportLimit) return;
    ++m.bitSetReports;
    std::fprintf(stderr, "flash: program of region %u at 0x%08X sets bits 0->1 at 0x%08X%s\n",
                 static_cast<unsigned>(region), static_cast<unsigned>(address),
                 static_cast<unsigned>(at),
                 m.bitSetReports == kBitSetReportLimit ? " (further reports suppressed)" : "");
}

Answer Open(Model& m, const Request& q, LogEntry* e) {
    if (q.name == nullptr || q.handleOut == nullptr || q.geometry == nullptr) {
        return Status(KFLASH_STATUS_BAD_POINTER);
    }
    // Reads at most 260 characters of the caller's name. One of 259 goes on to the search; a
    // longer one cannot belong to a region, so it gets the same answer as an unknown name.
    if (wcsnlen(q.name, kMaxName + 1) > kMaxName) return Status(KFLASH_STATUS_NO_REGION);
    for (DWORD h = 0; h < m.slots.size(); ++h) {
        Region* r = m.slots[h].get();
        if (r == nullptr || _wcsicmp(r->config.name.c_str(), q.name) != 0) continue;
        const RegionConfig& c = r->config;
        KFLASH_GEOMETRY g{};
        g.WriteGranule = c.writeGranule;
        g.SplitStride = c.splitStride;
        // Repeats the first stride unless the configuration gives a different value to report.
        g.SplitStride2 = c.reportedSecondStride.value_or(c.splitStride);
        g.UnitSize = c.unitSize;
        // Loses nothing, since CheckConfig limits the count to 65535.
        g.UnitCount = static_cast<WORD>(c.unitCount);
        g.Layout = c.reportedLayout;
        std::memcpy(q.geometry, &g, sizeof g);
        std::memcpy(q.handleOut, &h, sizeof h);
        // Stops at the maximum: wrapping to 0 would make an open handle unusable.
        if (r->opens < 0xFFFFFFFFu) ++r->opens;
        // An open request carries no region, so the log entry learns it here.
        e->region = h;
        return Status(KFLASH_STATUS_SUCCESS);
    }
    return Status(KFLASH_STATUS_NO_REGION);
}

// OpenRegion returns only regions with `opens` above 0, so the decrement cannot wrap. The last
// close makes the handle unusable but keeps the region and its bytes.
Answer Close(Model& m, const Request& q) {
    Region* r = OpenRegion(m, q.region);
    if (r == nullptr) return Status(KFLASH_STATUS_BAD_HANDLE);
    --r->opens;
    return Status(KFLASH_STATUS_SUCCESS);
}

// A placed region's bytes are the chips' cells: while a chip is in a command
// of its own the service may not change them.
bool ChipBusy(Model& m, const Region* r) {
    // A refusal is also counted here. Program and Erase ask this last, so requests that fail
    // another check do not add to the count.
    if (!r->onChips || !m.chipsOutOfReadArray.load(std::memory_order_relaxed)) return false;
    ++m.chipCounters.serviceWritesRefused;
    return true;
}

Answer Read(Model& m, const Request& q) {
    Region* r = OpenRegion(m, q.region);
    if (r == nullptr) return Status(KFLASH_STATUS_BAD_HANDLE);
    // The read is counted but still carried out. This comes before the pointer and range checks,
    // so a read refused by those is counted too.
    if (r->onChips && m.chipsOutOfReadArray.load(std::memory_order_relaxed))
        ++m.chipCounters.serviceReadsDuringCommand;
    if (q.buffer == nullptr && q.length != 0) return Status(KFLASH_STATUS_BAD_POINTER);
    if (DWORD s = CheckRange(r, q.address, q.length)) return Status(s);
    if (q.length != 0) std::memmove(q.buffer, r->bytes + q.address, q.length);
    ++m.counters.reads;
    m.counters.bytesRead += q.length;
    return Status(KFLASH_STATUS_SUCCESS);
}

// Counts the violation as well as reporting it, so it must be called once per request.
bool LockedOut(Model& m, bool held) {
    if (!m.knobs.requireFlashControl || held) return false;
    ++m.counters.flashControlViolations;
    return true;
}

// All checks come before the first counter or cell changes, so a refused program leaves the array
// as it was.
Answer Program(Model& m, const Request& q, bool held, LogEntry* e) {
    Region* r = OpenRegion(m, q.region);
    if (r == nullptr) return Status(KFLASH_STATUS_BAD_HANDLE);
    if (q.buffer == nullptr && q.length != 0) return Status(KFLASH_STATUS_BAD_POINTER);
    if (DWORD s = CheckRange(r, q.address, q.length)) return Status(s);
    if (LockedOut(m, held)) return Status(KFLASH_STATUS_NOT_LOCKED);
    if (ChipBusy(m, r)) return Status(KFLASH_STATUS_BUSY);

    const uint8_t* data = static_cast<const uint8_t*>(q.buffer);
    uint8_t* cells = r->bytes + q.address;
    ++m.counters.programs;
    m.counters.bytesProgrammed += q.length;
    // Serve normally brings the hash along. It is taken here if logging was switched on or the
    // region opened after Serve looked.
    if (m.knobs.log && q.length != 0) e->dataHash = q.hashed ? q.hash : HashBytes(data, q.length);
    // Strict mode records the attempt but does not refuse it. Programming 0x3C over 0x0F reports
    // bits 0x30 and still leaves 0x0C in the cell.
    if (m.knobs.strict) {
        uint32_t at = FirstBitSet(cells, data, q.length);
        if (at < q.length) {
            e->bitSet = true;
            // The old value is tested, so only the first attempt since the counters were cleared
            // stores its place.
            if (m.counters.bitSetAttempts++ == 0) {
                m.counters.firstBitSetRegion = q.region;
                m.counters.firstBitSetAddress = q.address + at;
            }
            ReportBitSet(m, q.region, q.address, q.address + at);
        }
    }
    // Each call advances the cut count, so it is made once per operation. Drop matches none of the
    // modes below and leaves the cells alone. A prefix cut of 16 bytes programs 1 to 15 of them.
    // Even Complete, which programs everything, ends in a failed call.
    if (CountAndCut(m)) {
        if (m.knobs.cutMode == CutMode::Complete) ProgramCells(cells, data, q.length);
        if (m.knobs.cutMode == CutMode::Tear) TearProgramCells(cells, data, q.length, m.knobs.tearSeed);
        if (m.knobs.cutMode == CutMode::Prefix)
            ProgramCells(cells, data, PrefixLength(q.length, m.knobs.tearSeed));
        return PowerCut(m, e);
    }
    ProgramCells(cells, data, q.length);
    return Status(KFLASH_STATUS_SUCCESS);
}

Answer Erase(Model& m, const Request& q, bool held, LogEntry* e) {
    Region* r = OpenRegion(m, q.region);
    if (r == nullptr) return Status(KFLASH_STATUS_BAD_HANDLE);
    if (q.address >= r->size) return Status(KFLASH_STATUS_OUT_OF_RANGE);
    const uint32_t unitSize = r->config.unitSize;
    // With units of 0x1000, address 0x2000 selects unit 2 and 0x2010 is refused.
    if (q.address % unitSize != 0) return Status(KFLASH_STATUS_UNALIGNED);
    if (LockedOut(m, held)) return Status(KFLASH_STATUS_NOT_LOCKED);
    if (ChipBusy(m, r)) return Status(KFLASH_STATUS_BUSY);

    uint8_t* cells = r->bytes + q.address;
    uint32_t& wear = r->eraseCounts[q.address / unitSize];
    // An erase request has no length, so the log entry gets the unit's size here; a refused erase
    // is logged with 0.
    e->length = unitSize;
    ++m.counters.erases;
    if (CountAndCut(m)) {
        if (m.knobs.cutMode == CutMode::Complete) EraseCells(cells, unitSize);
        if (m.knobs.cutMode == CutMode::Tear) TearEraseCells(cells, unitSize, m.knobs.tearSeed);
        if (m.knobs.cutMode == CutMode::Prefix)
            EraseCells(cells, PrefixLength(unitSize, m.knobs.tearSeed));
        // A torn or partial erase wears the unit like a full one; a dropped one never reached the
        // cells.
        if (m.knobs.cutMode != CutMode::Drop) ++wear;
        return PowerCut(m, e);
    }
    EraseCells(cells, unitSize);
    ++wear;
    return Status(KFLASH_STATUS_SUCCESS);
}

Answer Query(Model& m, const Request& q) {
    Region* r = OpenRegion(m, q.region);
    if (r == nullptr) return Status(KFLASH_STATUS_BAD_HANDLE);
    Answer a = Status(KFLASH_STATUS_SUCCESS);
    switch (q.op) {
        case KFLASH_OP_UNIT_COUNT: a.value = r->config.unitCount; break;
        case KFLASH_OP_UNIT_SIZE: a.value = r->config.unitSize; break;
        case KFLASH_OP_WRITE_GRANULE: a.value = r->config.writeGranule; break;
        default:  // KFLASH_OP_ERASE_COUNT
            // The address may lie anywhere in the unit, unlike an erase: with units of 0x1000,
            // 0x2010 gives the count of unit 2.
            if (q.address >= r->size) return Status(KFLASH_STATUS_OUT_OF_RANGE);
            a.value = r->eraseCounts[q.address / r->config.unitSize];
            break;
    }
    return a;
}

// The order decides what is counted. Calls made without power do not advance the fault count,
// while short or unknown requests do, because faults are applied before the request is judged.
Answer Dispatch(Model& m, const Request& q, bool held, LogEntry* e) {
    if (!m.powered) return Fail(ERROR_NOT_READY);
    if (CallFaulted(m, q.op)) {
        if (m.knobs.callFault == CallFault::ReturnFalse) return Fail(ERROR_GEN_FAILURE);
        // This kind of fault looks to the caller like a call that went through and returned a bad
        // status.
        return Status(m.knobs.callFaultStatus);
    }
    if (!q.complete) return Status(KFLASH_STATUS_SHORT_REQUEST);
    switch (q.op) {
        case KFLASH_OP_PROBE: return Status(KFLASH_STATUS_SUCCESS);
        case KFLASH_OP_OPEN: return Open(m, q, e);
        case KFLASH_OP_CLOSE: return Close(m, q);
        case KFLASH_OP_READ: return Read(m, q);
        case KFLASH_OP_PROGRAM: return Program(m, q, held, e);
        case KFLASH_OP_ERASE: return Erase(m, q, held, e);
        default:
            if (IsQuery(q.op)) return Query(m, q);
            return Status(KFLASH_STATUS_BAD_OP);
    }
}

void Record(Model& m, const LogEntry& e) {
    if (!m.knobs.log) return;
    // A full log keeps its oldest entries and drops the new one. Dropped entries use no sequence
    // number, so the numbers in the log have no gaps.
    if (m.log.size() >= m.knobs.logCap) {
        ++m.counters.logDropped;
        return;
    }
    m.log.push_back(e);
    m.log.back().seq = m.nextSeq++;
}

// Works in three steps: decode and check the buffers, hash a program's bytes if the log wants
// them, then execute under the lock. Calls turned away for their buffers are neither counted nor
// logged.
BOOL Serve(LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned) {
    if (in == nullptr || inSize < sizeof(DWORD)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Request q = Parse(in, inSize);
    const DWORD outBytes = IsQuery(q.op) ? sizeof(KFLASH_QUERY_OUTPUT) : sizeof(DWORD);
    if (out == nullptr || outSize < outBytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    Model& m = TheModel();
    // Only these two ops ask about the mutex, so other ops are logged as not holding it even when
    // the caller does.
    const bool changes = q.op == KFLASH_OP_PROGRAM || q.op == KFLASH_OP_ERASE;
    // Ownership belongs to the calling thread: ask before taking the model's lock.
    const bool held = changes && m.askHolder.load(std::memory_order_relaxed) &&
                      kobjects::MutexHeldByCaller(u"Flash Control");
    const DWORD thread = GetCurrentThreadId();
    // The log's hash of a program's bytes is taken outside the lock, once the
    // request is seen to name bytes of an open region: another thread's calls
    // need not wait for it.
    if (q.op == KFLASH_OP_PROGRAM && q.complete && q.buffer != nullptr && q.length != 0) {
        bool wanted = false;
        {
            std::lock_guard<std::mutex> guard(m.lock);
            const Region* r = OpenRegion(m, q.region);
            // The range is checked so that bytes of a request bound to be refused are not read.
            // The lock is released afterwards, so this is only a hint and Program checks
            // everything again.
            wanted = m.knobs.log && r != nullptr && CheckRange(r, q.address, q.length) == KFLASH_STATUS_SUCCESS;
        }
        if (wanted) {
            q.hash = HashBytes(static_cast<const uint8_t*>(q.buffer), q.length);
            q.hashed = true;
        }
    }

    Answer a;
    {
        // Counting, executing and logging share one hold of the lock, so log order is the order in
        // which operations changed the array.
        std::lock_guard<std::mutex> guard(m.lock);
        ++m.counters.calls;
        LogEntry e{};
        e.op = q.op;
        e.region = q.region;
        e.address = q.address;
        e.length = q.length;
        e.thread = thread;
        e.flashControlHeld = held;
        e.cut = CutMode::None;
        a = Dispatch(m, q, held, &e);
        e.status = a.ok ? a.status : kStatusFalse;
        if (!a.ok) ++m.counters.failedCalls;
        Record(m, e);
    }
    if (!a.ok) {
        SetLastError(a.error);
        return FALSE;
    }
    KFLASH_QUERY_OUTPUT o{a.status, a.value};
    // For ops other than queries only the leading status is copied, because their output buffer
    // need only hold one DWORD.
    std::memcpy(out, &o, outBytes);
    if (returned != nullptr) *returned = outBytes;
    return TRUE;
}

}  // namespace

// Operations are counted even with no cut armed. With cutAt at 2 the first returns false, the
// second true and later ones false; 0 cuts nothing.
bool CountAndCut(Model& m) {
    ++m.counters.countedOps;
    const Knobs& k = m.knobs;
    if (k.cutMode == CutMode::None || m.cutSeen >= k.cutAt) return false;
    return ++m.cutSeen == k.cutAt;
}

// Runs again for each region created and on each Reset, always registering the same handler.
void Install() { kernel::RegisterIoControl(IOCTL_KERNEL_FLASH, Serve); }

}  // namespace platform::flash

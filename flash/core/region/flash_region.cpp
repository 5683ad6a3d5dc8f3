// Flash region access through the kernel flash service.
#include "flash_region.h"

#include <cstring>

#include "flash_service.h"

#define GEOMETRY_LAYOUT_MARK 1u

FsStatus OpenFlashRegion(VolumeContext* ctx, LPCWSTR regionName, FlashGeometrySummary* summary) {
    if (ctx == nullptr || regionName == nullptr) return STATUS_INVALID_ARGUMENT;
    FlashRegion* region = &ctx->region;
    region->regionHandle = FLASH_REGION_NONE;

    DWORD handle = FLASH_REGION_NONE;
    KFLASH_GEOMETRY geometry;
    memset(&geometry, 0, sizeof(geometry));
    FsStatus status = FlashServiceOpen(regionName, &handle, &geometry);
    if (status != STATUS_SUCCESS) return status;
    // Open from here on: a refused geometry is closed with the medium.
    region->regionHandle = handle;
    region->unitSize = geometry.UnitSize;
    region->unitCount = geometry.UnitCount;
    region->writeGranule = WORD(geometry.WriteGranule & 0xFFFFu);
    region->reportedStride = WORD(geometry.SplitStride);

    if (geometry.Layout != GEOMETRY_LAYOUT_MARK) return STATUS_INVALID_ARGUMENT;
    if (geometry.SplitStride != geometry.SplitStride2) return STATUS_INVALID_ARGUMENT;
    // The split arithmetic masks with S - 1 and keeps S in 16 bits.
    if (geometry.SplitStride > 0xFFFFu) return STATUS_INVALID_ARGUMENT;
    if (geometry.SplitStride != 0 && !IsPowerOfTwo(geometry.SplitStride))
        return STATUS_INVALID_ARGUMENT;
    // Byte addresses are unit x unit size + offset in 32 bits.
    if (geometry.UnitSize == 0 || geometry.UnitCount == 0) return STATUS_INVALID_ARGUMENT;
    if (uint64_t(geometry.UnitSize) * geometry.UnitCount > 0x100000000ull)
        return STATUS_INVALID_ARGUMENT;

    region->splitStride = WORD(geometry.SplitStride);
    if (summary != nullptr) {
        summary->unitSize = region->unitSize;
        summary->unitCount = region->unitCount;
        summary->writeGranule = region->writeGranule;
        summary->splitStride = region->reportedStride;
    }
    return STATUS_SUCCESS;
}

FsStatus CloseFlashRegion(VolumeContext* ctx) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    FlashRegion* region = &ctx->region;
    region->splitStride = 0;
    FsStatus status = STATUS_SUCCESS;
    if (region->regionHandle != FLASH_REGION_NONE) status = FlashServiceClose(region->regionHandle);
    region->regionHandle = FLASH_REGION_NONE;
    return status;
}

FsStatus GetFlashGeometry(VolumeContext* ctx, DWORD* unitSize, WORD* unitCount) {
    if (ctx == nullptr || unitSize == nullptr || unitCount == nullptr)
        return STATUS_INVALID_ARGUMENT;
    *unitSize = ctx->region.unitSize;
    *unitCount = ctx->region.unitCount;
    return STATUS_SUCCESS;
}

// Where a range lies on the array: its start, the physical span and the
// length of the first data stretch (the whole length when it has no gap).
struct SplitSpan {
    DWORD address;
    DWORD span;
    DWORD first;
};

static FsStatus LocateRange(VolumeContext* ctx, WORD unit, DWORD base, WORD offset, WORD length,
                            BOOL plain, SplitSpan* out) {
    const FlashRegion* region = &ctx->region;
    if (unit >= region->unitCount) return STATUS_INVALID_ARGUMENT;
    DWORD stride = (plain == 1) ? 0 : region->splitStride;
    uint64_t start = uint64_t(base) + SplitOffset(offset, WORD(stride));
    DWORD span = length;
    DWORD first = length;
    if (stride != 0) {
        DWORD r = stride - (offset & (stride - 1));
        if (r < length) {
            first = r;
            span = length + stride * ((length - r + stride - 1) / stride);
        }
    }
    if (start + span > region->unitSize) return STATUS_INVALID_ARGUMENT;
    out->address = DWORD(uint64_t(unit) * region->unitSize + start);
    out->span = span;
    out->first = first;
    return STATUS_SUCCESS;
}

// Calls piece(logical offset, span offset, bytes) for each run of data
// bytes of `length` logical bytes laid out in a span (stride data bytes,
// stride gap bytes, ...).
template <typename Piece>
static void ForEachSplitPiece(const SplitSpan& where, DWORD length, DWORD stride, Piece piece) {
    DWORD done = 0, at = 0, run = where.first;
    while (done < length) {
        if (run > length - done) run = length - done;
        piece(done, at, run);
        done += run;
        at += run + stride;
        run = stride;
    }
}

// ---- The mount's copy of what it read --------------------------------------
// A mount reads the same unit headers, status bytes and records more than
// once (the scan, the checks, the repair walk, the checks after it). The
// copy keeps disjoint ranges sorted by address; the bytes of a range a
// change drops stay unused until the copy ends.

#define READ_COPY_RANGES 4096u
#define READ_COPY_BYTES (128u * 1024u)

struct KeptRange {
    DWORD address;
    DWORD length;
    DWORD at;  // in the pool
};

struct RegionReadCopy {
    DWORD changes;  // the region's count the ranges stand for
    DWORD count;
    DWORD used;
    KeptRange ranges[READ_COPY_RANGES];
    BYTE pool[READ_COPY_BYTES];
};

static uint64_t EndOf(const KeptRange& k) { return uint64_t(k.address) + k.length; }

static void ForgetAll(RegionReadCopy* c, DWORD changes) {
    c->count = 0;
    c->used = 0;
    c->changes = changes;
}

// The calling thread's copy, emptied when the region changed behind it.
static RegionReadCopy* OwnCopy(VolumeContext* ctx) {
    FlashRegion* region = &ctx->region;
    if (region->readCopyThread.load() != GetCurrentThreadId() || region->readCopy == nullptr) return nullptr;
    RegionReadCopy* c = region->readCopy;
    const DWORD now = region->changes.load();
    if (c->changes != now) ForgetAll(c, now);
    return c;
}

// The first range that ends after `address`.
static DWORD FirstEndingAfter(const RegionReadCopy* c, DWORD address) {
    DWORD lo = 0, hi = c->count;
    while (lo < hi) {
        const DWORD mid = lo + (hi - lo) / 2;
        if (EndOf(c->ranges[mid]) > address)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// Keeps bytes just read in front of range i; the index after them.
static DWORD KeepRange(RegionReadCopy* c, DWORD i, DWORD address, const BYTE* bytes, DWORD length) {
    if (length > READ_COPY_BYTES - c->used) return i;
    KeptRange* r = c->ranges;
    if (i > 0 && EndOf(r[i - 1]) == address && r[i - 1].at + r[i - 1].length == c->used) {
        r[i - 1].length += length;  // a read that goes on from the last one
    } else {
        if (c->count == READ_COPY_RANGES) return i;
        memmove(&r[i + 1], &r[i], (c->count - i) * sizeof(*r));
        r[i] = KeptRange{address, length, c->used};
        c->count++;
        i++;
    }
    memcpy(c->pool + c->used, bytes, length);
    c->used += length;
    return i;
}

// After a program or erase of [address, address + length) that counted as
// change `was`: the ranges it touched go, all of them when the region
// changed besides.
static void ForgetRange(VolumeContext* ctx, DWORD was, DWORD address, uint64_t length) {
    FlashRegion* region = &ctx->region;
    if (region->readCopyThread.load() != GetCurrentThreadId() || region->readCopy == nullptr) return;
    RegionReadCopy* c = region->readCopy;
    if (c->changes != was) {
        ForgetAll(c, was + 1);
        return;
    }
    c->changes = was + 1;
    const DWORD first = FirstEndingAfter(c, address);
    DWORD last = first;
    while (last < c->count && c->ranges[last].address < uint64_t(address) + length) last++;
    memmove(&c->ranges[first], &c->ranges[last], (c->count - last) * sizeof(KeptRange));
    c->count -= last - first;
}

void KeepRegionReads(VolumeContext* ctx, BOOL keep) {
    if (ctx == nullptr) return;
    FlashRegion* region = &ctx->region;
    region->readCopyThread.store(0);
    LocalFree(region->readCopy);
    region->readCopy = nullptr;
    if (!keep) return;
    RegionReadCopy* c = static_cast<RegionReadCopy*>(LocalAlloc(LMEM_FIXED, sizeof(RegionReadCopy)));
    if (c == nullptr) return;
    ForgetAll(c, region->changes.load());
    region->readCopy = c;
    region->readCopyThread.store(GetCurrentThreadId());
}

// A read of the array, what the copy holds taken from it and the rest kept.
static FsStatus ReadRegion(VolumeContext* ctx, DWORD address, BYTE* out, DWORD length) {
    const DWORD handle = ctx->region.regionHandle;
    RegionReadCopy* c = OwnCopy(ctx);
    if (c == nullptr) return FlashServiceRead(handle, address, out, length);
    const uint64_t end = uint64_t(address) + length;
    DWORD i = FirstEndingAfter(c, address);
    uint64_t at = address;
    while (at < end) {
        if (i < c->count && c->ranges[i].address <= at) {
            const KeptRange& k = c->ranges[i++];
            const DWORD n = DWORD((EndOf(k) < end ? EndOf(k) : end) - at);
            memcpy(out + (at - address), c->pool + k.at + (at - k.address), n);
            at += n;
            continue;
        }
        const uint64_t gapEnd = (i < c->count && c->ranges[i].address < end) ? c->ranges[i].address : end;
        const DWORD n = DWORD(gapEnd - at);
        // Counted before the read: a change during it leaves the bytes unkept.
        const DWORD before = ctx->region.changes.load();
        const FsStatus status = FlashServiceRead(handle, DWORD(at), out + (at - address), n);
        if (status != STATUS_SUCCESS) return status;
        if (c->changes == before && ctx->region.changes.load() == before)
            i = KeepRange(c, i, DWORD(at), out + (at - address), n);
        at = gapEnd;
    }
    return STATUS_SUCCESS;
}

FsStatus ReadUnitData(VolumeContext* ctx, WORD unit, DWORD base, WORD offset, WORD length,
                      void* buffer, BOOL plain) {
    if (ctx == nullptr || buffer == nullptr) return STATUS_INVALID_ARGUMENT;
    SplitSpan where;
    FsStatus status = LocateRange(ctx, unit, base, offset, length, plain, &where);
    if (status != STATUS_SUCCESS) return status;
    if (length == 0) return STATUS_SUCCESS;
    if (where.span == length) return ReadRegion(ctx, where.address, static_cast<BYTE*>(buffer), length);

    BYTE* span = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, where.span));
    if (span == nullptr) return STATUS_NO_MEMORY;
    status = ReadRegion(ctx, where.address, span, where.span);
    BYTE* out = static_cast<BYTE*>(buffer);
    if (status == STATUS_SUCCESS)
        ForEachSplitPiece(where, length, ctx->region.splitStride,
                          [&](DWORD l, DWORD a, DWORD n) { memcpy(out + l, span + a, n); });
    LocalFree(span);
    return status;
}

// A program only clears bits: over a byte that was not erased (a stray
// write, worn cells) it leaves other bytes than asked for. Each program is
// read back, and a difference is the device's write fault. A read-back that
// fails proves nothing either way: the program's own status stands.
static FsStatus VerifyProgram(DWORD handle, DWORD address, const BYTE* expected, DWORD length) {
    BYTE back[2048];  // a whole fragment in one read
    for (DWORD done = 0; done < length;) {
        DWORD n = length - done < sizeof(back) ? length - done : DWORD(sizeof(back));
        if (FlashServiceRead(handle, address + done, back, n) != STATUS_SUCCESS) return STATUS_SUCCESS;
        if (memcmp(back, expected + done, n) != 0) return STATUS_DEVICE_WRITE_FAULT;
        done += n;
    }
    return STATUS_SUCCESS;
}

FsStatus WriteUnitData(VolumeContext* ctx, WORD unit, DWORD base, WORD offset, WORD length,
                       const void* buffer, BOOL plain) {
    if (ctx == nullptr || buffer == nullptr) return STATUS_INVALID_ARGUMENT;
    SplitSpan where;
    FsStatus status = LocateRange(ctx, unit, base, offset, length, plain, &where);
    if (status != STATUS_SUCCESS) return status;
    if (length == 0) return STATUS_SUCCESS;
    const DWORD handle = ctx->region.regionHandle;
    if (where.span == length) {
        status = FlashServiceProgram(handle, where.address, buffer, length, length);
        ForgetRange(ctx, ctx->region.changes.fetch_add(1), where.address, length);
        if (status != STATUS_SUCCESS) return status;
        return VerifyProgram(handle, where.address, static_cast<const BYTE*>(buffer), length);
    }

    // Gap bytes are programmed with 0xFF only, which leaves them erased.
    BYTE* span = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, where.span));
    if (span == nullptr) return STATUS_NO_MEMORY;
    memset(span, 0xFF, where.span);
    const BYTE* in = static_cast<const BYTE*>(buffer);
    ForEachSplitPiece(where, length, ctx->region.splitStride,
                      [&](DWORD l, DWORD a, DWORD n) { memcpy(span + a, in + l, n); });
    status = FlashServiceProgram(handle, where.address, span, where.span, length);
    ForgetRange(ctx, ctx->region.changes.fetch_add(1), where.address, where.span);
    // Only the data stretches are compared: gap bytes hold nothing.
    if (status == STATUS_SUCCESS && FlashServiceRead(handle, where.address, span, where.span) == STATUS_SUCCESS)
        ForEachSplitPiece(where, length, ctx->region.splitStride, [&](DWORD l, DWORD a, DWORD n) {
            if (status == STATUS_SUCCESS && memcmp(span + a, in + l, n) != 0) status = STATUS_DEVICE_WRITE_FAULT;
        });
    LocalFree(span);
    return status;
}

FsStatus EraseUnit(VolumeContext* ctx, WORD unit) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    if (unit >= ctx->region.unitCount) return STATUS_INVALID_ARGUMENT;
    const DWORD address = DWORD(uint64_t(unit) * ctx->region.unitSize);
    const FsStatus status = FlashServiceErase(ctx->region.regionHandle, address);
    ForgetRange(ctx, ctx->region.changes.fetch_add(1), address, ctx->region.unitSize);
    return status;
}

// One past the last array byte of a split range of `length` logical bytes.
static uint64_t SplitEnd(DWORD base, DWORD length, WORD stride) {
    return uint64_t(base) + SplitOffset(length - 1, stride) + 1;
}

FsStatus CheckFragmentGeometry(DWORD unitSize, DWORD fragmentSize, WORD splitStride) {
    if (fragmentSize < 2 || fragmentSize > 0xFFFFu) return STATUS_INVALID_ARGUMENT;
    if (splitStride != 0 && (!IsPowerOfTwo(splitStride) || splitStride > fragmentSize / 4))
        return STATUS_INVALID_ARGUMENT;
    DWORD units = unitSize / fragmentSize;
    if (units < 2) return STATUS_INVALID_ARGUMENT;
    DWORD n = units - 1;
    if (n >= 0xFFFFu) return STATUS_INVALID_ARGUMENT;
    DWORD statusOffset = fragmentSize / 2;
    if (SplitEnd(0, UNIT_HEADER_SIZE, splitStride) > statusOffset) return STATUS_INVALID_ARGUMENT;
    // The last status byte must end before fragment 0 starts at F.
    if (SplitEnd(statusOffset, n, splitStride) > fragmentSize) return STATUS_INVALID_ARGUMENT;
    return STATUS_SUCCESS;
}

FsStatus SetFragmentLayout(VolumeContext* ctx, WORD fragmentSize) {
    if (ctx == nullptr) return STATUS_INVALID_ARGUMENT;
    FsStatus status =
        CheckFragmentGeometry(ctx->region.unitSize, fragmentSize, ctx->region.splitStride);
    if (status != STATUS_SUCCESS) return status;
    ctx->layout.statusOffset = fragmentSize / 2u;
    ctx->layout.dataOffset = fragmentSize;
    ctx->layout.fragmentSize = fragmentSize;
    return STATUS_SUCCESS;
}

void ClearFragmentLayout(VolumeContext* ctx) {
    ctx->layout = FragmentLayout{};
    ctx->headerOffset = 0;
}

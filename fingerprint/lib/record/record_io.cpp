// The bounded reader and the checked writer of stored records, and the
// key-point lists, byte maps and index key points stored in them.
#include <cstring>

#include "fq_memory.h"
#include "template_record.h"

namespace ridgemx {

// ------------------------------------------------------------------ writer

namespace {

// Writes and reads big-endian fields within fixed bounds, and builds the stored key points, byte
// maps and header on them. Each Put call asks Room first and each Take call goes through Claim;
// both compare against the bytes left, so a huge count cannot wrap round. A failure sticks: later
// Put calls write nothing and later Take calls yield 0, which lets callers chain many fields and
// check once at the end.
bool Room(RecordWriter* w, uint32_t n) {
    if (w->full || CursorOffset(w->cursor) > CursorSize(w->cursor) ||
        n > CursorSize(w->cursor) - CursorOffset(w->cursor)) {
        w->full = true;
        return false;
    }
    return true;
}

}  // namespace

bool PutU8(RecordWriter* w, uint8_t v) {
    if (!Room(w, 1)) return false;
    WriteU8(w->cursor, v);
    return true;
}

bool PutU16(RecordWriter* w, uint16_t v) {
    if (!Room(w, 2)) return false;
    WriteU16Be(w->cursor, v);
    return true;
}

bool PutU32(RecordWriter* w, uint32_t v) {
    if (!Room(w, 4)) return false;
    WriteU32Be(w->cursor, v);
    return true;
}

bool PutBytes(RecordWriter* w, const void* data, uint32_t count) {
    if (!Room(w, count)) return false;
    // With a count of 0 the data pointer is not used, so WriteByteMap can pass the null data of an
    // empty map.
    if (count != 0) WriteBytes(w->cursor, data, count);
    return true;
}

// Fills in a field whose value is known only later, then returns the cursor to where it was. An
// offset without room for both bytes is ignored silently: in 10 bytes, 8 is the last that works.
void PatchU16(RecordWriter* w, uint32_t offset, uint16_t v) {
    if (offset > CursorSize(w->cursor) || CursorSize(w->cursor) - offset < 2) return;
    const uint32_t back = CursorSeek(w->cursor, offset);
    WriteU16Be(w->cursor, v);
    CursorSeek(w->cursor, back);
}

void PatchU32(RecordWriter* w, uint32_t offset, uint32_t v) {
    if (offset > CursorSize(w->cursor) || CursorSize(w->cursor) - offset < 4) return;
    const uint32_t back = CursorSeek(w->cursor, offset);
    WriteU32Be(w->cursor, v);
    CursorSeek(w->cursor, back);
}

// ------------------------------------------------------------------ reader

RecordReader MakeRecordReader(const void* data, uint32_t size) {
    // Null data gets size 0, so the first field read fails instead of touching the pointer.
    return RecordReader{static_cast<const uint8_t*>(data), data != nullptr ? size : 0, 0, false};
}

namespace {

// Claims n bytes at the position; null (and the reader failed) when they
// are not all there.
const uint8_t* Claim(RecordReader* r, uint32_t n) {
    // A failed claim leaves the position where it was, and no later claim succeeds, however small.
    if (r->failed || n > ReaderLeft(r)) {
        r->failed = true;
        return nullptr;
    }
    const uint8_t* p = r->data + r->position;
    r->position += n;
    return p;
}

}  // namespace

// The 0 returned on failure looks like a stored 0; only r->failed tells them apart.
uint8_t TakeU8(RecordReader* r) {
    const uint8_t* p = Claim(r, 1);
    return p != nullptr ? p[0] : 0;
}

uint16_t TakeU16(RecordReader* r) {
    const uint8_t* p = Claim(r, 2);
    return p != nullptr ? static_cast<uint16_t>(p[0] << 8 | p[1]) : 0;
}

uint32_t TakeU32(RecordReader* r) {
    const uint8_t* p = Claim(r, 4);
    // The casts come before the shifts because a byte of 128 or more moved up by 24 would overflow
    // a signed int.
    return p != nullptr ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]) : 0;
}

bool TakeBytes(RecordReader* r, void* out, uint32_t count) {
    const uint8_t* p = Claim(r, count);
    if (p == nullptr) return false;
    if (count != 0) std::memcpy(out, p, count);
    return true;
}

bool SkipBytes(RecordReader* r, uint32_t count) { return Claim(r, count) != nullptr; }

bool SeekReader(RecordReader* r, uint32_t offset) {
    // An offset equal to the size is allowed and leaves nothing to read. Seeking does not revive a
    // failed reader.
    if (r->failed || offset > r->size) {
        r->failed = true;
        return false;
    }
    r->position = offset;
    return true;
}

// The order of these calls is the stored layout, 48 bytes with the 4 skipped at the end. Counts
// and sizes are taken as they stand; the result tells only whether all bytes were there.
bool ReadRecordHeader(RecordReader* r, TemplateRecord* h) {
    h->total = TakeU32(r);
    h->version = TakeU32(r);
    h->bodyLength = TakeU32(r);
    h->quality = TakeU16(r);
    h->firstHasPatches = TakeU8(r);
    h->patchScoring = TakeU8(r);
    h->kind = TakeU8(r);
    h->segmentCount = TakeU8(r);
    h->nodeCount = TakeU8(r);
    h->nodeCapacity = TakeU8(r);
    h->edgeCount = TakeU8(r);
    h->edgeCapacity = TakeU8(r);
    h->slotCount = TakeU8(r);
    h->slotCapacity = TakeU8(r);
    h->pairCount = TakeU8(r);
    h->pairCapacity = TakeU8(r);
    h->merged = TakeU8(r);
    h->bestComponentSize = TakeU8(r);
    h->bestComponentArea = TakeU16(r);
    h->firstWidth = TakeU16(r);
    h->firstHeight = TakeU16(r);
    h->scaleFlag = TakeU8(r);
    h->secondWidth = TakeU16(r);
    h->secondHeight = TakeU16(r);
    h->secondScaleFlag = TakeU8(r);
    h->geometry[0] = TakeU16(r);
    h->geometry[1] = TakeU16(r);
    SkipBytes(r, 4);
    return !r->failed;
}

// ------------------------------------------------------ key points and maps

FqStatus WriteKeyPointList(RecordWriter* w, const KeyPointList* list) {
    // A list without data is written with count 0 but keeps its capacity. Three points take 16
    // bytes: 4 for the two counts and 4 for each point.
    const int16_t count = list->data != nullptr ? list->count : 0;
    bool ok = PutU16(w, static_cast<uint16_t>(count)) && PutU16(w, static_cast<uint16_t>(list->capacity));
    for (int16_t i = 0; ok && i < count; i++) {
        const KeyPoint& p = list->data[i];
        ok = PutU8(w, p.x) && PutU8(w, p.y) && PutU16(w, static_cast<uint16_t>(p.weight));
    }
    return ok ? FQ_OK : FQ_ERR_BUFFER_SMALL;
}

FqStatus ReadKeyPointList(RecordReader* r, KeyPointList* list) {
    *list = KeyPointList{nullptr, 0, 0};
    const uint16_t count = TakeU16(r), capacity = TakeU16(r);
    // All limits are checked before allocating: the capacity must suit the 16-bit cast below, and
    // the points must be present so that the loop cannot run short. A count of 3 needs 12 bytes
    // left, whatever the capacity.
    if (r->failed || count > capacity || capacity > kMaxStoredKeyPoints || ReaderLeft(r) < 4u * count)
        return FQ_ERR_RECORD;
    if (CreateKeyPointList(static_cast<int16_t>(capacity), list) != FQ_OK) return FQ_ERR_NO_MEMORY;
    for (uint16_t i = 0; i < count; i++) {
        KeyPoint& p = list->data[i];
        p.x = TakeU8(r);
        p.y = TakeU8(r);
        p.weight = static_cast<int16_t>(TakeU16(r));
    }
    list->count = static_cast<int16_t>(count);
    return FQ_OK;
}

FqStatus WriteByteMap(RecordWriter* w, const ByteMap* map) {
    // A map without data is stored as 0 by 0 with no cells. A 3 by 5 map takes 19 bytes.
    const uint32_t cells = map->data != nullptr ? uint32_t(map->rows) * map->cols : 0;
    const bool ok = PutU16(w, map->data != nullptr ? map->rows : 0) && PutU16(w, map->data != nullptr ? map->cols : 0) &&
                    PutBytes(w, map->data, cells);
    return ok ? FQ_OK : FQ_ERR_BUFFER_SMALL;
}

void ConsecutiveOffsets(const SlideTemplate* t, int16_t* count, int16_t* offsets, int16_t capacity) {
    // A node with no pair to its successor keeps 0, the same as a measured offset of 0.
    for (int16_t i = 0; i < capacity; i++) offsets[i] = 0;
    *count = FilledSegmentCount(t);
    for (int16_t e = 0; t->pairs.data != nullptr && e < t->pairs.capacity; e++) {
        const PairRecord* p = static_cast<const PairRecord*>(t->pairs.data[e]);
        if (p == nullptr || p->hypothesis == nullptr || p->nodeA < 0) continue;
        // Since nodeB is nodeA + 1, the test against capacity also keeps nodeA inside the array:
        // with capacity 4, the pair 3 and 4 fills the last place. Of several pairs for the same
        // nodes, the last one counts.
        if (p->nodeB == p->nodeA + 1 && p->nodeB <= capacity) offsets[p->nodeA] = p->hypothesis->pose.dx;
    }
}

FqStatus ReadStoredKeyPoints(const void* record, uint32_t length, IndexEntryList* entries) {
    if (record == nullptr || entries == nullptr) return FQ_ERR_FORMAT;
    RecordReader r = MakeRecordReader(record, length);
    const uint32_t total = TakeU32(&r), version = TakeU32(&r), body = TakeU32(&r);
    if (r.failed || version < 402 || version > kRecordVersionLast) return FQ_ERR_RECORD;
    if (total < kRecordMinimumTotal || total > length || body < kRecordHeaderBytes || body > total)
        return FQ_ERR_RECORD;
    // Bytes after the record's own total are cut off from here on.
    r.size = total;
    const uint32_t trailer = version > 403 ? 25 : 21;
    if (!SeekReader(&r, body) || !SkipBytes(&r, trailer)) return FQ_ERR_RECORD;
    // Tag and length alone take 8 bytes, so with no more than that there is no section, and the
    // entries stay as they are.
    if (ReaderLeft(&r) <= 8) return FQ_OK;
    const uint32_t tag = TakeU32(&r), sectionLength = TakeU32(&r);
    // Other sections are not ours to read.
    if (tag != kIndexSectionTag) return FQ_OK;
    if (sectionLength > ReaderLeft(&r)) return FQ_ERR_RECORD;
    // Narrowing the reader to the section stops its lists from running into whatever follows.
    r.size = r.position + sectionLength;
    const uint8_t n = TakeU8(&r);
    TakeU8(&r);  // the writer's list capacity
    // Entries beyond n keep the lists they have. As a byte, n also stays within the 256 lists
    // below.
    if (r.failed || n > entries->count || (n != 0 && entries->data == nullptr)) return FQ_ERR_RECORD;
    // All lists are read and checked before any entry's is replaced.
    KeyPointList lists[256];
    FqStatus s = FQ_OK;
    int16_t read = 0;
    for (; s == FQ_OK && read < n; read++) {
        s = ReadKeyPointList(&r, &lists[read]);
        // Points must lie inside the entry's own map: with 20 columns, x runs from 0 to 19.
        const ByteMap& map = entries->data[read].halfMap;
        for (int16_t k = 0; s == FQ_OK && k < lists[read].count; k++)
            if (lists[read].data[k].x >= map.cols || lists[read].data[k].y >= map.rows) s = FQ_ERR_RECORD;
    }
    // The list that failed is counted in read too, so it is released with the others.
    for (int16_t i = 0; i < read; i++) {
        if (s == FQ_OK) {
            FreeKeyPointList(&entries->data[i].keyPoints);
            // The entry takes over the new list's memory, so lists[i] must not be freed
            // afterwards.
            entries->data[i].keyPoints = lists[i];
        } else {
            FreeKeyPointList(&lists[i]);
        }
    }
    return s;
}

}  // namespace ridgemx

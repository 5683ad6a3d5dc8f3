// Arrays of 32-bit values, bytes, pairs and triples.
#include <cstring>

#include "arrays.h"
#include "exchange_sort.h"
#include "fq_memory.h"

namespace ridgemx {
namespace {

// One creation for every element kind: capacity 0 gives no storage, a
// capacity outside 0..32767 is refused, a failed allocation leaves the
// header empty.
template <typename Header, typename T>
FqStatus CreateArray(int32_t capacity, Header* a) {
    // The header is emptied before any check, so a refused capacity also leaves one that can be
    // passed to FreeArray and Used.
    a->data = nullptr;
    a->count = 0;
    a->capacity = 0;
    if (capacity == 0) return FQ_OK;
    // The parameter is 32 bits wide so that an unsigned 16-bit request such as 40000 arrives
    // unchanged and is refused here, instead of turning negative in the 16-bit capacity.
    if (capacity < 0 || capacity > 32767) return FQ_ERR_PARAM;
    a->data = MemAllocArray<T>(static_cast<uint32_t>(capacity));
    if (a->data == nullptr) return FQ_ERR_PARAM;
    a->capacity = static_cast<int16_t>(capacity);
    return FQ_OK;
}

template <typename Header>
void FreeArray(Header* a) {
    MemFree(a->data);
    a->data = nullptr;
    a->count = 0;
    a->capacity = 0;
}

template <typename Header>
int32_t Used(const Header* a) {
    // Elements that may be read: none without storage, and never more than the capacity even if
    // the count is larger.
    if (a->data == nullptr || a->count <= 0) return 0;
    return a->count < a->capacity ? a->count : a->capacity;
}

}  // namespace

FqStatus CreateI32Array(int16_t capacity, I32Array* a) { return CreateArray<I32Array, int32_t>(capacity, a); }

void FreeI32Array(I32Array* a) { FreeArray(a); }

void SortI32Descending(I32Array* a) {
    ExchangeSortDescending(a->data, static_cast<int16_t>(Used(a)), [](int32_t v) { return v; });
}

FqStatus CreateByteArray(int16_t capacity, ByteArray* a) { return CreateArray<ByteArray, uint8_t>(capacity, a); }

void FreeByteArray(ByteArray* a) { FreeArray(a); }

void FillByteArray(uint8_t value, ByteArray* a) {
    // Without storage the count is forced to 0, so it cannot claim elements that do not exist.
    if (a->data == nullptr || a->capacity <= 0) {
        a->count = 0;
        return;
    }
    std::memset(a->data, value, static_cast<size_t>(a->capacity));
    a->count = a->capacity;
}

FqStatus CreatePairArray(uint16_t capacity, PairArray* a) { return CreateArray<PairArray, Pair16>(capacity, a); }

void FreePairArray(PairArray* a) { FreeArray(a); }

void SortPairsDescending(PairArray* a) {
    // Pairs are ordered by their second member alone; first travels along and does not break ties.
    ExchangeSortDescending(a->data, static_cast<int16_t>(Used(a)), [](const Pair16& p) { return p.second; });
}

// Null means that the header could not be allocated. Otherwise the caller owns the header and its
// elements, and should compare the count with the source's to notice an empty result.
PairArray* ClonePairArray(const PairArray* source) {
    PairArray* copy = static_cast<PairArray*>(MemAlloc(sizeof(PairArray)));
    if (copy == nullptr) return nullptr;
    // A failed element allocation hands back the new header empty.
    if (CreatePairArray(static_cast<uint16_t>(source->capacity < 0 ? 0 : source->capacity), copy) != FQ_OK)
        return copy;
    int32_t n = Used(source);
    // Only the elements in use are copied, although the clone has the source's full capacity.
    if (n > 0) std::memcpy(copy->data, source->data, static_cast<size_t>(n) * sizeof(Pair16));
    copy->count = static_cast<int16_t>(n);
    return copy;
}

FqStatus CreateTripleArray(uint16_t capacity, TripleArray* a) {
    return CreateArray<TripleArray, Triple16>(capacity, a);
}

void FreeTripleArray(TripleArray* a) { FreeArray(a); }

void AppendTripleArray(const TripleArray* source, TripleArray* destination) {
    // Stops at the destination's capacity rather than writing past it.
    int32_t n = Used(source);
    // Appending starts behind the elements in use, so a count beyond the capacity is first cut
    // back to it.
    int32_t at = Used(destination);
    int32_t room = destination->data == nullptr ? 0 : destination->capacity;
    for (int32_t i = 0; i < n && at < room; i++) destination->data[at++] = source->data[i];
    destination->count = static_cast<int16_t>(at);
}

TripleArray* CloneTripleArray(const TripleArray* source) {
    TripleArray* copy = static_cast<TripleArray*>(MemAlloc(sizeof(TripleArray)));
    if (copy == nullptr) return nullptr;
    if (CreateTripleArray(static_cast<uint16_t>(source->capacity < 0 ? 0 : source->capacity), copy) != FQ_OK) {
        // Unlike ClonePairArray, a failed element allocation frees the header and returns null, so
        // a non-null clone is complete.
        MemFree(copy);
        return nullptr;
    }
    // The copy is empty and has the source's capacity, so appending amounts to a full copy with
    // nothing cut off.
    AppendTripleArray(source, copy);
    return copy;
}

void SortTriplesDescending(TripleArray* a) {
    // The key is the third member. Equal keys may change order: with keys A5, B5, C9 the first
    // pass swaps A and C, giving C9, B5, A5. ChooseDonorRange takes entry 0, so this order decides
    // between equal scores.
    ExchangeSortDescending(a->data, static_cast<int16_t>(Used(a)), [](const Triple16& t) { return t.third; });
}

}  // namespace ridgemx

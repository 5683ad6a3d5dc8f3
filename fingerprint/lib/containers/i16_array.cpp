// Arrays of 16-bit values: the commonest container of the library (index
// lists, marks, histograms, score lists).
#include <cstring>

#include "arrays.h"
#include "exchange_sort.h"
#include "fq_memory.h"

namespace ridgemx {
namespace {

// Elements in use, never beyond the storage whatever the count says.
int32_t Used(const I16Array* a) {
    if (a->data == nullptr || a->count <= 0) return 0;
    return a->count < a->capacity ? a->count : a->capacity;
}

// The whole storage, whatever the count says; operations that may touch elements beyond the count
// use this instead of Used.
int32_t Slots(const I16Array* a) { return a->data == nullptr || a->capacity < 0 ? 0 : a->capacity; }

// Rounds to nearest with halves going upwards; den must be positive. For den 10, 15 gives 20 / 10
// = 2, while -15 gives -19 / 10 = -1 and -16 gives -20 / 10 = -2. The negative branch is needed
// because C++ division truncates towards zero.
int32_t RoundedQuotient(int32_t v, int32_t den) {
    return v >= 0 ? (v + den / 2) / den : (v - (den - 1) / 2) / den;
}

}  // namespace

FqStatus CreateI16Array(int16_t capacity, I16Array* a) {
    a->data = nullptr;
    a->count = 0;
    a->capacity = 0;
    // Zero capacity is a valid array without storage, so callers can size arrays from an empty
    // table and still get success.
    if (capacity == 0) return FQ_OK;
    if (capacity < 0) return FQ_ERR_PARAM;
    a->data = MemAllocArray<int16_t>(static_cast<uint32_t>(capacity));
    if (a->data == nullptr) return FQ_ERR_PARAM;
    a->capacity = capacity;
    return FQ_OK;
}

void FreeI16Array(I16Array* a) {
    MemFree(a->data);
    a->data = nullptr;
    a->count = 0;
    a->capacity = 0;
}

// Writes the full capacity and raises the count to it, so a freshly created array becomes fully
// used. Without storage the count becomes 0.
void FillI16Array(int16_t value, I16Array* a) {
    int32_t n = Slots(a);
    for (int32_t i = 0; i < n; i++) a->data[i] = value;
    a->count = static_cast<int16_t>(n);
}

// Both ends of the range are included and are clipped to the storage. The count can grow but never
// shrinks.
void FillI16Range(int16_t value, Pair16 range, I16Array* a) {
    int32_t n = Slots(a);
    int32_t lo = range.first < 0 ? 0 : range.first;
    int32_t hi = range.second < n ? range.second : n - 1;
    for (int32_t i = lo; i <= hi; i++) a->data[i] = value;
    // The count becomes hi, not hi + 1 (kept within the storage).
    int32_t count = range.second < n ? range.second : n;
    if (count > a->count) a->count = static_cast<int16_t>(count);
}

void SortI16Descending(I16Array* a) {
    ExchangeSortDescending(a->data, static_cast<int16_t>(Used(a)), [](int16_t v) { return v; });
}

// Copies the whole storage, including values beyond the count. The caller owns both the elements
// and the header, so FreeI16Array alone does not release the clone.
I16Array* CloneI16Array(const I16Array* source) {
    I16Array* copy = static_cast<I16Array*>(MemAlloc(sizeof(I16Array)));
    if (copy == nullptr) return nullptr;
    copy->data = nullptr;
    int32_t n = Slots(source);
    if (n > 0) {
        copy->data = MemAllocArray<int16_t>(static_cast<uint32_t>(n));
        if (copy->data == nullptr) {
            MemFree(copy);
            return nullptr;
        }
        std::memcpy(copy->data, source->data, static_cast<size_t>(n) * sizeof(int16_t));
    }
    copy->count = static_cast<int16_t>(Used(source));
    copy->capacity = static_cast<int16_t>(n);
    return copy;
}

void AppendI16Array(const I16Array* source, I16Array* destination) {
    int32_t n = Used(source);
    int32_t room = Slots(destination);
    int32_t at = Used(destination);
    // Elements that do not fit are dropped without an error; the count shows how far the copy got.
    for (int32_t i = 0; i < n && at < room; i++) destination->data[at++] = source->data[i];
    destination->count = static_cast<int16_t>(at);
}

int32_t SumI16Array(const I16Array* a) {
    int32_t sum = 0;
    for (int32_t i = 0, n = Used(a); i < n; i++) sum += a->data[i];
    return sum;
}

// The destination's count decides how many elements are added, limited by the source's storage
// rather than its count.
void AddI16Array(const I16Array* source, I16Array* destination) {
    int32_t n = Used(destination);
    if (n > Slots(source)) n = Slots(source);
    for (int32_t i = 0; i < n; i++)
        destination->data[i] = static_cast<int16_t>(destination->data[i] + source->data[i]);
}

// Writes may go beyond the destination's count, up to its storage, and the count itself is not
// changed.
void SetI16Where(int16_t value, const I16Array* mask, I16Array* destination) {
    int32_t n = Used(mask);
    if (n > Slots(destination)) n = Slots(destination);
    for (int32_t i = 0; i < n; i++)
        if (mask->data[i] != 0) destination->data[i] = value;
}

// Sign 1 finds the largest element and -1 the smallest, by comparing negated values. The strict
// comparison keeps the first of equal elements; an empty array gives -1.
int16_t ArgExtremeI16(int16_t sign, const I16Array* a) {
    int32_t n = Used(a);
    if (n == 0) return -1;
    int16_t best = 0;
    int16_t bestKey = static_cast<int16_t>(sign * a->data[0]);
    for (int32_t i = 1; i < n; i++) {
        int16_t key = static_cast<int16_t>(sign * a->data[i]);
        if (key > bestKey) {
            bestKey = key;
            best = static_cast<int16_t>(i);
        }
    }
    return best;
}

int16_t ArgMaxI16(const I16Array* a) { return ArgExtremeI16(1, a); }

int16_t ArgMinI16(const I16Array* a) { return ArgExtremeI16(-1, a); }

void FindFirstI16(int16_t value, const I16Array* a, int16_t* index, int16_t* found) {
    int32_t n = Used(a);
    for (int32_t i = 0; i < n; i++) {
        if (a->data[i] == value) {
            *index = static_cast<int16_t>(i);
            *found = 1;
            return;
        }
    }
    *index = static_cast<int16_t>(n - 1);
    *found = 0;
}

int16_t FindLastI16(const I16Array* a, int16_t value) {
    for (int32_t i = Used(a) - 1; i >= 0; i--)
        if (a->data[i] == value) return static_cast<int16_t>(i);
    return -1;
}

int16_t FindNearestI16(int16_t value, const I16Array* a) {
    int32_t n = Used(a);
    // With one element or none there is nothing to compare and the answer is 0, even for an empty
    // array.
    if (n < 2) return 0;
    int32_t best = 0;
    int32_t bestDistance = a->data[0] > value ? a->data[0] - value : value - a->data[0];
    for (int32_t i = 1; i < n; i++) {
        int32_t d = a->data[i] > value ? a->data[i] - value : value - a->data[i];
        // Strict, so of two equally near elements the lower index wins.
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return static_cast<int16_t>(best);
}

void PrefixSumI16(I16Array* a) {
    // Works in place from the left, so the element before already holds its running sum: 3, 1, 2
    // becomes 3, 4, 6.
    for (int32_t i = 1, n = Used(a); i < n; i++) a->data[i] = static_cast<int16_t>(a->data[i] + a->data[i - 1]);
}

void ScaleI16Array(int16_t num, int16_t den, I16Array* a) {
    // A divisor of zero or below leaves the array unchanged.
    if (den <= 0) return;
    for (int32_t i = 0, n = Used(a); i < n; i++)
        a->data[i] = static_cast<int16_t>(RoundedQuotient(a->data[i] * num, den));
}

void NonNegativeSpan(const I16Array* a, Pair16* span) {
    int32_t n = Used(a);
    // These starting values are also the result when no element is non-negative: first is then n
    // and second -1, an inverted range that a loop from first to second does not enter.
    int32_t first = n, last = -1;
    for (int32_t i = 0; i < n; i++) {
        if (a->data[i] >= 0) {
            if (i < first) first = i;
            if (i > last) last = i;
        }
    }
    span->first = static_cast<int16_t>(first);
    span->second = static_cast<int16_t>(last);
}

int16_t SumI16Range(const I16Array* a, Pair16 range) {
    int32_t lo = range.first < 0 ? 0 : range.first;
    // The inclusive range is clipped to the storage and not to the count; an inverted range sums
    // to 0.
    int32_t hi = range.second < Slots(a) ? range.second : Slots(a) - 1;
    int16_t sum = 0;
    for (int32_t i = lo; i <= hi; i++) sum = static_cast<int16_t>(sum + a->data[i]);
    return sum;
}

}  // namespace ridgemx

// Pointer arrays that own their records.
#include "ptr_array.h"

#include "fq_memory.h"

namespace ridgemx {

// Releases only the elements; DeletePtrArrayItem frees the header itself right after this call.
void DestroyI16ArrayRecord(void* record) { FreeI16Array(static_cast<I16Array*>(record)); }

FqStatus CreatePtrArray(int16_t capacity, RecordDestroy destroy, PtrArray* a) {
    a->data = nullptr;
    a->count = 0;
    a->capacity = 0;
    a->destroy = destroy;
    if (capacity == 0) return FQ_OK;
    if (capacity < 0) return FQ_ERR_PARAM;
    a->data = MemAllocArray<void*>(static_cast<uint32_t>(capacity));
    if (a->data == nullptr) return FQ_ERR_PARAM;
    // Cleared all the same, so that no slot ever holds a stray pointer.
    for (int32_t i = 0; i < capacity; i++) a->data[i] = nullptr;
    a->capacity = capacity;
    return FQ_OK;
}

void DeletePtrArrayItem(int16_t index, PtrArray* a) {
    // Tests against the capacity, so a record stored in a slot at or beyond the count can still be
    // deleted by index.
    if (a->data == nullptr || index < 0 || index >= a->capacity) return;
    void* record = a->data[index];
    if (record == nullptr) return;
    // The destroy step reads the record, so it has to run before the record is freed.
    if (a->destroy != nullptr) a->destroy(record);
    MemFree(record);
    a->data[index] = nullptr;
}

void ClearPtrArray(PtrArray* a) {
    int32_t n = a->count < a->capacity ? a->count : a->capacity;
    for (int32_t i = 0; i < n; i++) DeletePtrArrayItem(static_cast<int16_t>(i), a);
    a->count = 0;
}

void ResetPtrArray(int16_t n, PtrArray* a) {
    // Old records are destroyed while the old count still covers them; the loop below would
    // otherwise overwrite their pointers and lose them.
    ClearPtrArray(a);
    if (a->data == nullptr) return;
    int16_t m = n < 0 ? 0 : (n < a->capacity ? n : a->capacity);
    for (int32_t i = 0; i < m; i++) a->data[i] = nullptr;
    a->count = m;
}

void FreePtrArray(PtrArray* a) {
    // Frees the records below the count before the table that points to them.
    ClearPtrArray(a);
    MemFree(a->data);
    a->data = nullptr;
    a->capacity = 0;
}

}  // namespace ridgemx

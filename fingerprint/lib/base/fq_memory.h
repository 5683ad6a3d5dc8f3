// The library's heap: every block it owns comes from MemAlloc and goes back
// through MemFree.
#pragma once

#include <cstdint>

namespace ridgemx {

// A block of bytes, or null when the heap refuses (or bytes is 0).
void* MemAlloc(uint32_t bytes);
// Null is accepted.
void MemFree(void* block);

// A block for count elements of T, or null; count * sizeof(T) must fit in
// 32 bits, or null is returned without asking the heap.
template <typename T>
T* MemAllocArray(uint32_t count) {
    uint64_t bytes = static_cast<uint64_t>(count) * sizeof(T);
    if (count == 0 || bytes > 0xFFFFFFFFu) return nullptr;
    return static_cast<T*>(MemAlloc(static_cast<uint32_t>(bytes)));
}

}  // namespace ridgemx

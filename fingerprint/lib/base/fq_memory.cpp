/*
 * Backs the library's heap with fixed LocalAlloc blocks, whose contents start out uninitialised.
 */
#include "fq_memory.h"

#include <windows.h>

namespace ridgemx {

void* MemAlloc(uint32_t bytes) {
    if (bytes == 0) return nullptr;
    return LocalAlloc(LMEM_FIXED, bytes);
}

void MemFree(void* block) {
    if (block != nullptr) LocalFree(block);
}

}  // namespace ridgemx

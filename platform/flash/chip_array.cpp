// Models the cells of the board's NOR chips as one array shared with the
// kernel flash service: the chips' program and erase commands, counted and
// cut with the service's, and the service's view of a chip in a command.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "model_state.h"
#include "nor_cells.h"

namespace platform::flash {

namespace {

// Program and erase commands pass the same stages under the model's lock: the cells are checked,
// the command is counted, and CountAndCut tells whether power fails during it. A cut command lands
// nothing, a prefix or torn cells according to the cut mode, then leaves the model unpowered, and
// later commands and reads fail. Peek and Poke reach the bytes directly, without power or
// counting.
bool CellInside(const Model& m, uint32_t offset) {
    return m.chips.bytes != nullptr && uint64_t(offset) + 2 <= m.chips.size;
}

}  // namespace

bool CreateChipArray(const ChipArrayConfig& config, std::string* error) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    if (config.size == 0) {
        if (error != nullptr) *error = "the chips' array needs a size";
        return false;
    }
    // The old array goes first, so a create that fails after this point does not bring it back.
    DropChipArray(m);
    ChipArray a;
    a.size = config.size;
    if (config.imagePath.empty()) {
        a.memory.reset(new (std::nothrow) uint8_t[config.size]);
        if (!a.memory) {
            if (error != nullptr) *error = "no memory for the chips' array";
            return false;
        }
        // 0xFF is the erased state of NOR flash, in which every bit can still be programmed to 0.
        std::memset(a.memory.get(), 0xFF, config.size);
        a.bytes = a.memory.get();
    } else {
        if (!MapImageFile(config.imagePath, config.size, &a.bytes, error)) return false;
        a.mapped = true;
    }
    m.chips = std::move(a);
    return true;
}

bool EnsureChipArray(uint32_t size) {
    {
        Model& m = TheModel();
        std::lock_guard<std::mutex> guard(m.lock);
        // An existing array is kept whatever its size. The lock must end with this block, as
        // CreateChipArray takes it again.
        if (m.chips.bytes != nullptr) return true;
    }
    return CreateChipArray({size, {}});
}

uint32_t ChipArraySize() {
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    return m.chips.size;
}

bool PeekChips(uint32_t offset, void* out, uint32_t length) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    // Summed in 64 bits: offset 0xFFFFFFFF with length 2 would wrap to 1 in 32 bits and pass.
    if (m.chips.bytes == nullptr || uint64_t(offset) + length > m.chips.size) return false;
    if (length != 0) std::memmove(out, m.chips.bytes + offset, length);
    return true;
}

bool PokeChips(uint32_t offset, const void* data, uint32_t length) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    if (m.chips.bytes == nullptr || uint64_t(offset) + length > m.chips.size) return false;
    // Stores the bytes as given, so unlike a program command it can turn 0 bits back to 1.
    if (length != 0) std::memmove(m.chips.bytes + offset, data, length);
    return true;
}

bool ChipProgram(const ChipCell* cells, size_t count) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    if (!m.powered) return false;
    // Every cell is checked before anything is counted or written, so a refused command leaves no
    // trace.
    for (size_t i = 0; i < count; ++i)
        if (!CellInside(m, cells[i].offset)) return false;
    ++m.chipCounters.programs;
    const bool cut = CountAndCut(m);
    if (cut && m.knobs.cutMode == CutMode::Drop) {
        m.powered = false;
        return false;
    }
    // A prefix cut lands the command's first bytes only.
    const uint64_t bytes = uint64_t(count) * 2;
    const uint64_t landed =
        cut && m.knobs.cutMode == CutMode::Prefix ? PrefixLength(uint32_t(bytes), m.knobs.tearSeed) : bytes;
    // With three cells and 3 bytes landed, the first cell gets both bytes, the second only its low
    // byte and the third nothing.
    for (size_t i = 0; i < count && 2 * i < landed; ++i) {
        const uint8_t data[2] = {uint8_t(cells[i].value), uint8_t(cells[i].value >> 8)};
        uint8_t* at = m.chips.bytes + cells[i].offset;
        if (cut && m.knobs.cutMode == CutMode::Tear)
            TearProgramCells(at, data, 2, m.knobs.tearSeed + uint32_t(i));
        else
            ProgramCells(at, data, uint32_t(std::min<uint64_t>(2, landed - 2 * i)));
    }
    if (cut) m.powered = false;
    // False after a cut does not mean the cells are unchanged; part of the command may have
    // landed.
    return !cut;
}

bool ChipErase(uint32_t offset, uint32_t stride, uint32_t count) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    if (!m.powered || count == 0 || stride < 2) return false;
    if (!CellInside(m, offset) || !CellInside(m, uint32_t(offset + uint64_t(stride) * (count - 1))))
        return false;
    ++m.chipCounters.erases;
    const bool cut = CountAndCut(m);
    if (cut && m.knobs.cutMode == CutMode::Drop) {
        m.powered = false;
        return false;
    }
    // A prefix is measured in whole cells here, not in bytes as for a program.
    const uint32_t erased =
        cut && m.knobs.cutMode == CutMode::Prefix ? PrefixLength(count, m.knobs.tearSeed) : count;
    for (uint32_t i = 0; i < erased; ++i) {
        // Erases one two-byte cell per stride: offset 0x100, stride 4 and count 3 touch 0x100,
        // 0x104 and 0x108.
        uint8_t* at = m.chips.bytes + offset + uint64_t(stride) * i;
        if (cut && m.knobs.cutMode == CutMode::Tear)
            TearEraseCells(at, 2, m.knobs.tearSeed + i);
        else
            EraseCells(at, 2);
    }
    if (cut) m.powered = false;
    return !cut;
}

bool ChipRead(uint32_t offset, uint16_t* out) {
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    if (!m.powered || !CellInside(m, offset)) return false;
    *out = uint16_t(m.chips.bytes[offset] | (m.chips.bytes[offset + 1] << 8));
    return true;
}

void SetChipsOutOfReadArray(bool out) {
    // An atomic outside the model's lock; relaxed order means it tells nothing about when cell
    // changes become visible.
    TheModel().chipsOutOfReadArray.store(out, std::memory_order_relaxed);
}

bool ChipsOutOfReadArray() { return TheModel().chipsOutOfReadArray.load(std::memory_order_relaxed); }

ChipCounters GetChipCounters() {
    Model& m = TheModel();
    std::lock_guard<std::mutex> guard(m.lock);
    return m.chipCounters;
}

}  // namespace platform::flash

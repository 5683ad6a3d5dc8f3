// Medium audits from the array.
#include "medium_audit.h"

#include <cstdio>
#include <cstring>

#include "flash_region.h"
#include "fragment_status.h"
#include "platform/flash_model.h"
#include "unit_header.h"

namespace powercut {
namespace flash = platform::flash;

namespace {

// A logical range of a unit through the split layout.
void PeekRange(uint32_t region, uint32_t unitBase, uint32_t base, uint32_t length, uint16_t stride,
               void* out) {
    auto* bytes = static_cast<uint8_t*>(out);
    // SplitOffset turns the logical index into the place of the byte in the array, so neighbours
    // in a header need not be neighbours in flash. Each byte is fetched by itself and packed at
    // out[k]; one Peek of the whole length would pick up wrong bytes wherever the split layout
    // spreads them.
    for (uint32_t k = 0; k < length; k++)
        flash::Peek(region, unitBase + base + SplitOffset(k, stride), bytes + k, 1);
}

std::string Hex(uint32_t v) {
    char text[16];
    snprintf(text, sizeof(text), "0x%X", v);
    return text;
}

std::string UnitText(uint32_t unit) {
    return "unit " + std::to_string(unit);
}

// Expects the state bits alone: the caller masks the status byte with FRAGMENT_STATE_MASK first.
bool StateInSequence(uint8_t state) {
    return state == FRAGMENT_FREE || state == FRAGMENT_ALLOCATED || state == FRAGMENT_VALID ||
           state == FRAGMENT_OBSOLETE;
}

}  // namespace

void AuditHeaders(uint32_t region, const MediumParameters& m, std::vector<std::string>* problems) {
    // The physical unit that holds each logical number, -1 while none was seen; this is how a
    // number held twice is noticed.
    std::vector<int> holder(m.unitCount, -1);
    int spares = 0;
    for (uint32_t u = 0; u < m.unitCount; u++) {
        UnitHeader h;
        PeekRange(region, u * m.unitSize, 0, sizeof(h), m.splitStride, &h);
        // A unit without a number may have its check word at 0xFFFF or computed; a unit with a
        // number needs the computed check.
        bool logicalOk = (h.logicalUnit == UNIT_NONE && h.logicalCheck == 0xFFFF) ||
                         h.logicalCheck == ComputeLogicalCheck(h.logicalUnit);
        if (h.magic != UNIT_MAGIC || h.headerCheck != ComputeHeaderCheck(&h) || !logicalOk ||
            h.ownUnit != u) {
            problems->push_back(UnitText(u) + ": header not valid");
            // A unit with a bad header counts neither as spare nor as a holder, so one damaged
            // spare also gives "0 spare units" below.
            continue;
        }
        if (memcmp(&h.medium, &m, sizeof(m)) != 0)
            problems->push_back(UnitText(u) + ": medium parameters differ");
        if (h.statusWord == UNIT_STATUS_SPARE) {
            spares++;
            if (h.logicalUnit != UNIT_NONE) problems->push_back(UnitText(u) + ": spare with a number");
        } else if (h.statusWord != UNIT_STATUS_IN_USE) {
            problems->push_back(UnitText(u) + ": status word " + Hex(h.statusWord));
        } else if (h.logicalUnit >= m.lastUnitIndex || holder[h.logicalUnit] >= 0) {
            // The range test comes first in the condition, since holder is indexed by the number.
            problems->push_back(UnitText(u) + ": logical number " + std::to_string(h.logicalUnit) +
                                " out of range or held twice");
        } else {
            holder[h.logicalUnit] = int(u);
        }
    }
    // A missing number needs no test of its own when nothing else was reported: with 5 units,
    // lastUnitIndex 4 and one spare, four units hold four different numbers below 4, which are all
    // of them.
    if (spares != 1) problems->push_back(std::to_string(spares) + " spare units");
}

void AuditUnitTable(VolumeContext* ctx, uint32_t region, std::vector<std::string>* problems) {
    const MediumParameters& m = ctx->medium;
    if (ctx->units.table == nullptr) {
        problems->push_back("no unit table");
        return;
    }
    std::vector<uint8_t> status(m.fragmentsPerUnit);
    for (uint32_t u = 0; u < m.unitCount; u++) {
        // One status byte per fragment, starting half a fragment into the unit: at offset 512 for
        // fragments of 1024 bytes.
        PeekRange(region, u * m.unitSize, m.fragmentSize / 2u, m.fragmentsPerUnit, m.splitStride,
                  status.data());
        for (uint32_t i = 0; i < m.fragmentsPerUnit; i++) {
            uint8_t b = status[i];
            // A byte that changes when its torn pairs are completed was left half-programmed.
            if (CompleteTornStatePairs(b) != b || !StateInSequence(uint8_t(b & FRAGMENT_STATE_MASK)))
                problems->push_back(UnitText(u) + " fragment " + std::to_string(i) +
                                    ": status byte " + Hex(b));
        }
    }
    // The spare holds nothing beyond its header: a transfer may program it.
    uint32_t spare = ctx->units.table[m.lastUnitIndex].physicalUnit.load();
    if (spare >= m.unitCount) {
        problems->push_back("spare not placed");
    } else {
        std::vector<uint8_t> bytes(m.unitSize);
        flash::Peek(region, spare * m.unitSize, bytes.data(), m.unitSize);
        // Raw array bytes this time: the scan starts just behind the place of the last header
        // byte, and the first byte that is not erased is enough to report.
        for (uint32_t at = SplitOffset(UNIT_HEADER_SIZE - 1, m.splitStride) + 1; at < m.unitSize; at++)
            if (bytes[at] != 0xFF) {
                problems->push_back(UnitText(spare) + ", the spare, is written at " + Hex(at));
                break;
            }
    }
    for (uint32_t l = 0; l < m.lastUnitIndex; l++) {
        const UnitTableEntry& e = ctx->units.table[l];
        uint32_t physical = e.physicalUnit.load();
        std::string where = "logical unit " + std::to_string(l);
        if (physical >= m.unitCount) {
            problems->push_back(where + ": not placed");
            continue;
        }
        UnitHeader h;
        PeekRange(region, physical * m.unitSize, 0, sizeof(h), m.splitStride, &h);
        if (h.logicalUnit != l) problems->push_back(where + ": on a unit that names another");
        PeekRange(region, physical * m.unitSize, m.fragmentSize / 2u, m.fragmentsPerUnit,
                  m.splitStride, status.data());
        // next stays UNIT_NONE when the unit has no free fragment, and the table must then say the
        // same. Allocated and valid fragments enter neither count.
        uint32_t freeCount = 0, dirty = 0, next = UNIT_NONE;
        for (uint32_t i = 0; i < m.fragmentsPerUnit; i++) {
            uint8_t state = uint8_t(status[i] & FRAGMENT_STATE_MASK);
            if (state == FRAGMENT_FREE) {
                freeCount++;
                if (next == UNIT_NONE) next = i;
            } else if (state == FRAGMENT_OBSOLETE) {
                dirty++;
            }
        }
        if (e.freeCount.load() != freeCount || e.dirtyCount.load() != dirty || e.nextFree.load() != next)
            problems->push_back(where + ": table free/dirty/next " + std::to_string(e.freeCount.load()) +
                                "/" + std::to_string(e.dirtyCount.load()) + "/" +
                                std::to_string(e.nextFree.load()) + ", status bytes " +
                                std::to_string(freeCount) + "/" + std::to_string(dirty) + "/" +
                                std::to_string(next));
    }
}

}  // namespace powercut

// Fixture of the medium tests: a region on the NOR model opened as a medium
// through OpenMedium, or a medium built by hand (headers, layout, unit
// table) for the layers below it; functions to store fragments, to build
// unit headers and status bytes by hand, and to audit the unit table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "flash_fixture.h"
#include "fragment_api.h"
#include "medium.h"
#include "unit_format.h"

class MediumFixture : public CoreFlashTest {
protected:
    void TearDown() override;

    // A region of the given geometry (granule 1 unless given).
    void Create(uint32_t unitSize, uint32_t unitCount, uint32_t stride = 0, uint32_t granule = 1);
    FsStatus Format(WORD fragmentSize = 1024, WORD overhead = 10);
    FsStatus Mount();
    // Closes the medium and starts from a fresh context, as after a reboot.
    void Reboot();

    // Writes the headers of a fresh medium (units 0..count-2 logical 0..count-2,
    // the last unit the spare), sets the fragment layout and the unit table.
    // `logicalOf` names each physical unit's logical number instead (UNIT_NONE: spare).
    void BuildByHand(uint32_t unitSize, WORD unitCount, WORD fragmentSize, WORD overhead,
                     uint32_t stride = 0, const std::vector<WORD>& logicalOf = {});
    // Places every unit by the logical number in its header, as the mount does.
    FsStatus ScanUnits(MediumMountInfo* info = nullptr);

    // Allocates a fragment (in `unit` when given), writes `fill`-derived bytes
    // over its whole plain chunk and commits it.
    FragmentAddress Store(uint8_t fill, BYTE kind = FRAGMENT_KIND_STORE, WORD unit = UNIT_NONE);
    static Bytes Pattern(uint8_t fill, size_t size);
    Bytes Read(const FragmentAddress& a);
    BYTE State(const FragmentAddress& a);
    // Sets the state bits of a fragment's status byte on the array (kind kept).
    void PlantStatusOf(const FragmentAddress& a, uint8_t state);

    // Status byte of a fragment of a physical unit, straight from the array,
    // in the layout of the medium last opened or built by hand.
    uint32_t StatusAddress(WORD physical, WORD fragment) const;
    uint8_t StatusByte(WORD physical, WORD fragment) const;
    void PlantStatus(WORD physical, WORD fragment, uint8_t b);

    struct Entry {
        WORD physical, freeCount, dirty, next;
    };
    Entry TableEntry(WORD index) const;

    // Unit headers as on the array.
    UnitHeader Header(WORD unit) const;
    // Writes a header with its checks computed (the unit's bytes are replaced).
    void PutHeader(WORD unit, UnitHeader header);
    static UnitHeader MakeHeader(const MediumParameters& m, WORD unit, WORD logical, WORD status,
                                 DWORD eraseCount = 0);

    // Programs and erases that reached the array so far.
    uint64_t FlashChanges() const;

    MediumParameters medium_{};  // of the medium last opened or built by hand
    VolumeSettings settings_{256, 256, 1, 20};
    MediumMountInfo info_{};
    uint32_t unitCount_ = 0;
};

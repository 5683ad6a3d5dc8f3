// A volume made through the file calls with a few bytes of its image
// changed: whatever the mount accepts is kept, every write that succeeds
// reads back, listed names pass the path rules, and the fuzz target's seeds
// replay without a finding.
#include "damaged_medium.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace dm = damaged_medium;

namespace {

uint8_t StatusByte(uint32_t unit, uint32_t fragment) { return dm::Image()[dm::StatusAddress(unit, fragment)]; }

uint16_t U16(uint32_t address) { return uint16_t(dm::Image()[address] | dm::Image()[address + 1] << 8); }

// The physical unit whose header says spare.
uint32_t SpareUnit() {
    for (uint32_t u = 0; u < dm::kUnitCount; u++)
        if (U16(u * dm::kUnitSize + 54) == 0xFFFC) return u;
    return dm::kUnitCount;
}

// The physical unit that holds a logical unit (its header's number at 32).
uint32_t PhysicalUnit(uint16_t logical) {
    for (uint32_t u = 0; u < dm::kUnitCount; u++)
        if (U16(u * dm::kUnitSize + 32) == logical) return u;
    return dm::kUnitCount;
}

// One byte of every fragment whose status byte says free, wherever the
// next allocations go.
std::vector<dm::Change> FreeFragmentsDamaged(uint32_t offset) {
    std::vector<dm::Change> changes;
    for (uint32_t u = 0; u < dm::kUnitCount; u++)
        for (uint32_t i = 0; i < dm::kFragmentsPerUnit && u != SpareUnit(); i++)
            if (StatusByte(u, i) == 0xFF) changes.push_back({dm::FragmentAddress(u, i) + offset, 0x00});
    return changes;
}

// The first live entry of an index node (kind 0xC0, valid) that names a
// child in range: its address.
uint32_t FirstIndexEntry() {
    for (uint32_t u = 0; u < dm::kUnitCount; u++)
        for (uint32_t i = 0; i < dm::kFragmentsPerUnit; i++) {
            if (StatusByte(u, i) != 0xF0) continue;
            const uint32_t at = dm::FragmentAddress(u, i);
            auto entry = [](uint32_t e) {
                return U16(e) < dm::kUnitCount - 1 && U16(e + 2) < dm::kFragmentsPerUnit && U16(e + 4) == 0xFFFF &&
                       (U16(e + 6) == 0xFFF0 || U16(e + 6) == 0xFFF3);
            };
            if (entry(at) && entry(at + 8)) return at;
        }
    return 0;
}

// The name field of the first object header (kind 0x80, valid).
uint32_t FirstHeaderName() {
    for (uint32_t u = 0; u < dm::kUnitCount; u++)
        for (uint32_t i = 0; i < dm::kFragmentsPerUnit; i++)
            if (StatusByte(u, i) == 0xB0 && U16(dm::FragmentAddress(u, i)) == 0xA5A5 &&
                U16(dm::FragmentAddress(u, i) + 22) > 0)
                return dm::FragmentAddress(u, i) + 48;
    return 0;
}

// The work on the changed image finds nothing wrong; the medium mounts, or
// is refused (then before the mount wrote or formatted anything).
enum class Mount { Taken, Either };

void ExpectKept(const std::vector<dm::Change>& changes, Mount mount = Mount::Taken) {
    ASSERT_FALSE(changes.empty()) << "the image has no such record";
    dm::Outcome outcome = dm::Run(changes);
    EXPECT_EQ(outcome.finding, "");
    EXPECT_EQ(outcome.bitSets, 0u) << "a program over bits already cleared";
    if (mount == Mount::Taken) {
        EXPECT_TRUE(outcome.firstMount);
    }
}

// The changed image is refused at the first mount with `error`, before the
// mount wrote or formatted anything.
void ExpectRefused(const std::vector<dm::Change>& changes, unsigned long error) {
    dm::Outcome outcome = dm::Run(changes, 2);
    EXPECT_EQ(outcome.finding, "");
    EXPECT_FALSE(outcome.firstMount);
    EXPECT_EQ(outcome.firstError, error);
}

// The headers of the files and folders (kind 0x80, valid).
std::vector<uint32_t> ObjectHeaders() {
    std::vector<uint32_t> headers;
    for (uint32_t u = 0; u < dm::kUnitCount; u++)
        for (uint32_t i = 0; i < dm::kFragmentsPerUnit; i++)
            if (StatusByte(u, i) == 0xB0 && U16(dm::FragmentAddress(u, i)) == 0xA5A5)
                headers.push_back(dm::FragmentAddress(u, i));
    return headers;
}

TEST(DamagedMedium, TheImageIsTheSameEveryTime) {
    const std::vector<uint8_t>& image = dm::Image();
    ASSERT_EQ(image.size(), dm::kUnitSize * dm::kUnitCount);
    dm::Outcome clean = dm::Run({});
    EXPECT_TRUE(clean.firstMount);
    EXPECT_TRUE(clean.secondMount);
    EXPECT_EQ(clean.finding, "");
    EXPECT_NE(FirstIndexEntry(), 0u);
    EXPECT_NE(FirstHeaderName(), 0u);
}

// A byte of a fragment that its status byte says is free, no longer erased:
// the write that would program over it must not take it.
TEST(DamagedMedium, AFreeFragmentThatIsNotErasedIsNeverWrittenOver) {
    for (uint32_t offset : {3u, 100u, 1023u}) {
        SCOPED_TRACE(offset);
        ExpectKept(FreeFragmentsDamaged(offset));
    }
}

// A status byte in no valid state where the medium should be erased: in the
// spare, which the next reclaim copies into, and in a data unit's free area.
TEST(DamagedMedium, AStatusByteInNoValidStateKeepsTheVolume) {
    const uint32_t spare = SpareUnit();
    ASSERT_LT(spare, dm::kUnitCount);
    const uint32_t data = spare == 0 ? 1 : 0;
    const uint32_t last = dm::kFragmentsPerUnit - 1;
    ASSERT_EQ(StatusByte(data, last), 0xFF);
    const std::pair<uint32_t, uint32_t> places[] = {{spare, 0}, {spare, 2}, {spare, last}, {data, last}};
    for (uint8_t value : {uint8_t(0xC2), uint8_t(0x02), uint8_t(0x8A)}) {
        for (auto [unit, fragment] : places) {
            SCOPED_TRACE(testing::Message() << "unit " << unit << " fragment " << fragment << " value " << int(value));
            ExpectKept({{dm::StatusAddress(unit, fragment), value}});
        }
    }
}

// Each written id in an object header's slot lists (its data at 176, its
// value record at 560) with a fragment number beyond its unit: the medium is
// refused at mount, or kept, never taken and then a file lost.
TEST(DamagedMedium, ASlotIdOutsideItsUnitNeverLosesAFile) {
    const std::vector<uint32_t> headers = ObjectHeaders();
    ASSERT_GE(headers.size(), 20u);
    size_t tried = 0;
    for (uint32_t header : headers)
        for (uint32_t list : {176u, 560u})
            for (uint32_t slot = header + list; slot < header + list + 8 * 8; slot += 8) {
                if ((U16(slot + 6) & 0x0008) != 0 || U16(slot + 4) != 0xFFFF) continue;  // not written
                SCOPED_TRACE(testing::Message() << "slot at 0x" << std::hex << slot);
                const uint16_t fragment = uint16_t(U16(slot + 2) | 0x400);
                ExpectKept({{slot + 2, uint8_t(fragment)}, {slot + 3, uint8_t(fragment >> 8)}}, Mount::Either);
                tried++;
            }
    EXPECT_GE(tried, 40u);
}

// The first free slot of each header's data and record lists with its flags
// changed to read written: the slot, without an id, came in force over the
// one before it, and the next write to the folder was lost at the mount
// after. No write marks a slot written before its id is in: refused.
TEST(DamagedMedium, AFreeSlotThatReadsWrittenIsRefused) {
    const std::vector<uint32_t> headers = ObjectHeaders();
    ASSERT_GE(headers.size(), 20u);
    for (uint32_t header : headers)
        for (uint32_t list : {176u, 560u}) {
            uint32_t slot = header + list;
            while (U16(slot) != 0xFFFF || U16(slot + 6) != 0xFFFF) slot += 8;
            for (uint8_t flags : {uint8_t(0xF0), uint8_t(0x20)}) {
                SCOPED_TRACE(testing::Message() << "slot at 0x" << std::hex << slot << " flags 0x" << int(flags));
                ExpectRefused({{slot + 6, flags}}, 1392u);
            }
        }
}

// A byte of a unit header's partner records that no transfer wrote: the
// next transfer would program over it, fail, and leave a medium that no
// mount can resume. Refused at the first mount instead.
TEST(DamagedMedium, APartnerRecordNoTransferWroteIsRefusedAtMount) {
    const uint32_t spare = SpareUnit();
    const uint32_t data = spare == 0 ? 1 : 0;
    for (auto [unit, offset] : {std::pair<uint32_t, uint32_t>{data, 44}, {data, 48}, {spare, 36}, {spare, 44}}) {
        SCOPED_TRACE(testing::Message() << "unit " << unit << " byte " << offset);
        ASSERT_EQ(dm::Image()[unit * dm::kUnitSize + offset], 0xFF);
        ExpectKept({{unit * dm::kUnitSize + offset, 0xEB}}, Mount::Either);
        EXPECT_FALSE(dm::Run({{unit * dm::kUnitSize + offset, 0xEB}}).firstMount);
    }
}

// An index entry whose fragment number is beyond its unit.
TEST(DamagedMedium, AnIndexEntryOutsideItsUnitKeepsTheNewFiles) {
    const uint32_t entry = FirstIndexEntry();
    ASSERT_NE(entry, 0u);
    const uint16_t fragment = U16(entry + 2);
    for (uint16_t bad : {uint16_t(fragment | 0x400), uint16_t(dm::kFragmentsPerUnit), uint16_t(0xFFFE)}) {
        SCOPED_TRACE(bad);
        ExpectKept({{entry + 2, uint8_t(bad)}, {entry + 3, uint8_t(bad >> 8)}});
    }
    ExpectKept({{entry, uint8_t(dm::kUnitCount - 1)}});
}

// Slot 0 of an index node no longer in force (deleted, its claim or written
// pair changed) while slot 1 still is: readers end the tree at the gap, and
// the next write there keeps only what comes before it. Refused at mount.
TEST(DamagedMedium, AnIndexNodeWithAGapIsRefused) {
    const uint32_t entry = FirstIndexEntry();
    ASSERT_NE(entry, 0u);
    for (uint8_t flags : {uint8_t(0x00), uint8_t(0x1B), uint8_t(0xC3), uint8_t(0xFF)}) {
        SCOPED_TRACE(testing::Message() << "flags 0xFF" << std::hex << int(flags));
        ExpectRefused({{entry + 6, flags}}, 1393u);
    }
}

// An index entry marked superseded whose link names no overflow slot (its
// flags' high byte changed): readers find no copy in force and end the tree
// before it. Refused at mount, for slot 0 and for the last slot in force.
TEST(DamagedMedium, AnIndexEntryWhoseChainBreaksOffIsRefused) {
    const uint32_t entry = FirstIndexEntry();
    ASSERT_NE(entry, 0u);
    uint32_t last = entry;  // the node's last slot in force
    while (U16(last + 8 + 4) == 0xFFFF && (U16(last + 8 + 6) == 0xFFF0 || U16(last + 8 + 6) == 0xFFF3)) last += 8;
    ASSERT_GT(last, entry);
    const std::vector<dm::Change> cases[] = {
        {{last + 7, 0x0D}},
        {{last + 7, 0xFD}},
        {{last + 7, 0xFD}, {last + 4, 0xFF}, {last + 5, 0x7F}},
        {{entry + 7, 0xFD}},
    };
    for (const auto& changes : cases) {
        SCOPED_TRACE(testing::Message() << "0x" << std::hex << changes[0].address << " = 0x" << int(changes[0].value));
        ExpectRefused(changes, 1393u);
    }
}

// An object header whose attributes in force disagree with its type: a
// folder listed as a file (its files out of every listing, and a file made
// in it lost from view), or a file listed as a folder. Refused at mount.
TEST(DamagedMedium, AHeaderWhoseAttributesDisagreeWithItsTypeIsRefused) {
    uint32_t folder = 0, file = 0;
    for (uint32_t header : ObjectHeaders()) {
        if (U16(header + 20) != 0xFFFC) continue;  // the first attribute slot in force
        const uint8_t type = dm::Image()[header + 2];
        if (type == 1 && folder == 0) folder = header;
        if (type == 0 && file == 0) file = header;
    }
    ASSERT_NE(folder, 0u);
    ASSERT_NE(file, 0u);
    ASSERT_EQ(dm::Image()[folder + 24], 0x10);
    const std::pair<uint32_t, uint8_t> cases[] = {{folder + 24, 0x00}, {folder + 24, 0x20},
                                                  {file + 24, uint8_t(dm::Image()[file + 24] | 0x10)}};
    for (auto [at, value] : cases) {
        SCOPED_TRACE(testing::Message() << "0x" << std::hex << at << " = 0x" << int(value));
        ExpectRefused({{at, value}}, 1392u);
    }
}

// A file's header whose status byte now reads as a valid root's (0x39: its
// torn pairs completed, 0x30): the scan finds two roots and would keep the
// file's header as the root, giving up the true one. Refused at mount.
TEST(DamagedMedium, AHeaderThatReadsAsASecondRootIsRefused) {
    uint32_t unit = dm::kUnitCount, fragment = 0;
    for (uint32_t u = 0; u < dm::kUnitCount && unit == dm::kUnitCount; u++)
        for (uint32_t i = 0; i < dm::kFragmentsPerUnit; i++)
            if (StatusByte(u, i) == 0xB0 && dm::Image()[dm::FragmentAddress(u, i) + 2] == 0) {
                unit = u;
                fragment = i;
                break;
            }
    ASSERT_LT(unit, dm::kUnitCount);
    for (uint8_t value : {uint8_t(0x30), uint8_t(0x39)}) {
        SCOPED_TRACE(int(value));
        ExpectRefused({{dm::StatusAddress(unit, fragment), value}}, 1392u);
    }
}

// The root's delete mark changed: no delete marks the root, and a header
// being deleted is left to the walk, so the mount checked nothing the root
// holds. With a child's header also given up (its status byte read as an
// obsolete root's), the first mount took the medium and the next refused it.
TEST(DamagedMedium, ARootMarkedForDeleteIsRefused) {
    uint32_t root = 0, child = 0;
    for (uint32_t u = 0; u < dm::kUnitCount; u++)
        for (uint32_t i = 0; i < dm::kFragmentsPerUnit; i++) {
            if (StatusByte(u, i) == 0x30) root = dm::FragmentAddress(u, i);
            if (StatusByte(u, i) == 0xB0 && child == 0) child = dm::StatusAddress(u, i);
        }
    ASSERT_NE(root, 0u);
    ASSERT_NE(child, 0u);
    ASSERT_EQ(dm::Image()[root + 3], 0xFF);
    const std::vector<dm::Change> cases[] = {
        {{root + 3, 0x00}},
        {{root + 3, 0x47}},
        {{root + 3, 0x47}, {child, 0x01}},
    };
    for (const auto& changes : cases) {
        SCOPED_TRACE(testing::Message() << "mark 0x" << std::hex << int(changes[0].value) << " with " << changes.size() - 1
                                        << " more");
        ExpectRefused(changes, 1392u);
    }
}

// The volume-state record (kind 0x40, valid) and the first of its bytes
// still erased.
void VolumeStateRecord(uint32_t* record, uint32_t* next) {
    *record = 0;
    for (uint32_t u = 0; u < dm::kUnitCount && *record == 0; u++)
        for (uint32_t i = 0; i < dm::kFragmentsPerUnit; i++)
            if (StatusByte(u, i) == 0x70) {
                *record = dm::FragmentAddress(u, i);
                break;
            }
    *next = 0;
    while (*record != 0 && dm::Image()[*record + *next] != 0xFF) (*next)++;
}

uint32_t LastVolumeStateByte() {
    uint32_t record = 0, next = 0;
    VolumeStateRecord(&record, &next);
    return record != 0 && next > 0 ? record + next - 1 : 0;
}

// A free byte of the volume-state record changed, past the last mount's: the
// mount took the volume as cut short and passed its damage to the walk that
// settles cuts, and the next clean mount refused it. Refused at once.
TEST(DamagedMedium, AVolumeStateBytePastTheLastMountIsRefused) {
    uint32_t record = 0, next = 0;
    VolumeStateRecord(&record, &next);
    ASSERT_NE(record, 0u);
    ASSERT_GT(next, 0u);
    const std::pair<uint32_t, uint8_t> cases[] = {{next + 3, 0x00}, {next + 3, 0xF0}, {next, 0x00}, {next - 1, 0x30}};
    for (auto [offset, value] : cases) {
        SCOPED_TRACE(testing::Message() << "byte " << offset << " = 0x" << std::hex << int(value));
        ExpectRefused({{record + offset, value}}, 1392u);
    }
}

// A store fragment's status byte changed to read as a volume-state record
// (0xC0 to 0x7B: a torn valid pair), with a folder's header damaged
// besides. The scan found two copies and the mount kept the second, whose
// bytes read as a mount without a close: it gave up the true copy and passed
// the damage to the walk that settles cuts, and the next clean mount refused
// the medium. A copy whose state bytes no mount leaves is refused before
// anything is written.
TEST(DamagedMedium, AFragmentThatReadsAsASecondVolumeStateRecordIsNeverTaken) {
    const uint32_t status = 0x1820F, folderHeader = 0x3000;  // \docs\old
    ASSERT_EQ(dm::Image()[status], 0xC0);
    ASSERT_EQ(dm::Image()[folderHeader], 0xA5);
    ASSERT_EQ(dm::Image()[dm::StatusAddress(0, 11)], 0xB0);
    const std::vector<dm::Change> cases[] = {
        {{status, 0x7B}, {folderHeader, 0x8F}, {0x341E, 0x72}},             // its magic, and a byte of the next fragment
        {{status, 0x7B}, {dm::StatusAddress(0, 11), 0x6D}, {0x28204, 0x00}},  // its status byte, and a chunk's
    };
    for (const auto& changes : cases) ExpectRefused(changes, 1392u);
}

// The volume-state byte of the last mount changed from closed to mounted,
// which a cut during the close leaves too, with a folder's header and a
// tree's status byte damaged besides. The walk that settles cuts passed
// over the header whose magic it did not know, the check after it looked at
// the headers the folders name alone, and the next clean mount, which checks
// every stored header, refused the medium. The check after the walk is the
// clean mount's now: refused at once.
TEST(DamagedMedium, TheCheckAfterTheWalkIsTheCleanMountsCheck) {
    const uint32_t closed = dm::FragmentAddress(0, 0), docs = 0x1800, chunk = 0x20218;
    ASSERT_EQ(dm::Image()[closed], 0xF0);
    ASSERT_EQ(dm::Image()[docs], 0xA5);
    ASSERT_EQ(dm::Image()[chunk], 0xF0);
    ExpectRefused({{closed, 0xFC}, {docs, 0x00}, {chunk, 0xFF}}, 1393u);
}

// The shape in force of a file of one chunk or more (depth 1 or deeper): the
// newest done entry of the shape log of the value record its header names.
// With 1 KiB chunks the record's logs sit at twice their 512-byte offsets.
uint32_t FileShapeInForce() {
    constexpr uint32_t kRecordSlots = 176 + 192 * 2, kRecordSlotCount = 16 * 2;
    constexpr uint32_t kShapeEntries = 432 * 2, kShapeCount = 20 * 2;
    for (uint32_t header : ObjectHeaders()) {
        if (dm::Image()[header + 2] != 0 || dm::Image()[header + 3] != 0xFF) continue;  // a file, not being deleted
        uint32_t slot = 0;
        for (uint32_t s = 0; s < kRecordSlotCount; s++) {
            const uint16_t flags = U16(header + kRecordSlots + 8 * s + 6);
            if ((flags & 0x0008) == 0 && (flags & 0x0020) != 0) slot = header + kRecordSlots + 8 * s;
        }
        if (slot == 0) continue;
        const uint32_t unit = PhysicalUnit(U16(slot));
        if (unit == dm::kUnitCount) continue;
        const uint32_t record = dm::FragmentAddress(unit, U16(slot + 2));
        uint32_t entry = 0;
        for (uint32_t e = 0; e < kShapeCount; e++)
            if (dm::Image()[record + kShapeEntries + 4 * e] == 0xC0) entry = record + kShapeEntries + 4 * e;
        if (entry != 0 && dm::Image()[entry + 1] >= 1) return entry;
    }
    return 0;
}

// The slot entry that names a file's value record marked deleted: the file
// keeps its data and no record gives its shape. The mount took the data's
// root alone, while every listing and open measures the file by its record
// and fails: the listing of its folder ended there, its other files and the
// next one written there gone from it. Refused.
TEST(DamagedMedium, AFileWithDataAndNoValueRecordIsRefused) {
    constexpr uint32_t kRecordSlots = 176 + 192 * 2, kRecordSlotCount = 16 * 2;
    int files = 0;
    for (uint32_t header : ObjectHeaders()) {
        if (dm::Image()[header + 2] != 0 || dm::Image()[header + 3] != 0xFF) continue;  // a file, not being deleted
        for (uint32_t s = 0; s < kRecordSlotCount; s++) {
            const uint32_t flags = header + kRecordSlots + 8 * s + 6;
            if ((U16(flags) & 0x0008) != 0 || (U16(flags) & 0x0020) == 0) continue;  // not written, or deleted
            SCOPED_TRACE(testing::Message() << std::hex << "header at 0x" << header << ", slot " << s);
            ExpectRefused({{flags, uint8_t(dm::Image()[flags] & ~0x30)}}, 1392u);
            files++;
        }
    }
    EXPECT_GT(files, 5);
}

// A file's shape in force that no reader can measure: more bytes in the last
// chunk than a chunk holds, or a depth past the deepest tree. The mount took
// it, and every listing of its folder ended at that file, so the files after
// it, and the next one written there, were gone from every listing. Refused.
TEST(DamagedMedium, AFileShapeThatCannotBeMeasuredIsRefused) {
    const uint32_t entry = FileShapeInForce();
    ASSERT_NE(entry, 0u);
    ASSERT_LE(U16(entry + 2), dm::kFragmentSize);
    const std::vector<dm::Change> cases[] = {
        {{entry + 3, 0x3F}},                     // far past the chunk
        {{entry + 2, 0x01}, {entry + 3, 0x04}},  // 1025: one byte past it
        {{entry + 1, 0x09}},                     // a depth no tree has
    };
    for (const auto& changes : cases) {
        SCOPED_TRACE(testing::Message() << "0x" << std::hex << changes.back().address << " = 0x"
                                        << int(changes.back().value));
        ExpectRefused(changes, 1392u);
    }
}

// A stored name that the path rules refuse.
TEST(DamagedMedium, AStoredNameOutsideThePathRulesIsNeverListed) {
    const uint32_t name = FirstHeaderName();
    ASSERT_NE(name, 0u);
    for (uint8_t value : {uint8_t(0), uint8_t('\\'), uint8_t('*'), uint8_t('?'), uint8_t('/')}) {
        SCOPED_TRACE(int(value));
        ExpectKept({{name, value}, {name + 1, 0x00}});
    }
}

// A fragment by physical unit and index.
struct Place {
    uint32_t unit = dm::kUnitCount;
    uint32_t fragment = 0;
};

// An index node of a file (its first entry live and in range, the same test
// as FirstIndexEntry) and the chunk its second entry names.
void FirstNodeAndChunk(Place* node, Place* chunk) {
    const uint32_t entry = FirstIndexEntry();
    for (uint32_t u = 0; u < dm::kUnitCount; u++)
        for (uint32_t i = 0; i < dm::kFragmentsPerUnit; i++)
            if (dm::FragmentAddress(u, i) == entry) *node = Place{u, i};
    *chunk = Place{PhysicalUnit(U16(entry + 8)), U16(entry + 10)};
}

// A status byte of a fragment that a file's tree names (an index node or a
// chunk below it) changed to read "not in use": the mount takes the fragment
// back in use (free, allocated) or refuses the medium as corrupt (obsolete,
// another kind), and the volume keeps every file through writes, reclaims
// and mounts.
TEST(DamagedMedium, AFragmentATreeNamesKeepsItsFileOrTheMediumIsRefused) {
    Place node, chunk;
    FirstNodeAndChunk(&node, &chunk);
    ASSERT_LT(node.unit, dm::kUnitCount);
    ASSERT_LT(chunk.unit, dm::kUnitCount);
    ASSERT_EQ(StatusByte(node.unit, node.fragment), 0xF0);
    ASSERT_EQ(StatusByte(chunk.unit, chunk.fragment), 0xF0);
    struct Case {
        uint8_t value;
        bool taken;
    };
    const Case cases[] = {{0xFF, true}, {0xFC, true}, {0xFD, true}, {0xC0, false}, {0x00, false}, {0x3F, false}};
    const std::pair<const char*, Place> places[] = {{"index node", node}, {"chunk", chunk}};
    // With the volume-state record's last byte changed from closed to mounted
    // too, the volume is taken as cut and the repair walk settles it first:
    // it takes the medium and keeps every file, or refuses it.
    const uint32_t closed = LastVolumeStateByte();
    ASSERT_EQ(dm::Image()[closed], 0xF0);
    for (const auto& [what, at] : places)
        for (const Case& c : cases)
            for (bool seemsCut : {false, true}) {
                SCOPED_TRACE(testing::Message() << what << " value 0x" << std::hex << int(c.value)
                                                << (seemsCut ? ", taken as cut" : ""));
                std::vector<dm::Change> changes = {{dm::StatusAddress(at.unit, at.fragment), c.value}};
                if (seemsCut) changes.push_back({closed, 0xFC});
                dm::Outcome outcome = dm::Run(changes, 3);
                EXPECT_EQ(outcome.finding, "");
                EXPECT_EQ(outcome.bitSets, 0u) << "a program over bits already cleared";
                if (seemsCut) {
                    EXPECT_TRUE(outcome.firstMount || outcome.firstError != 0);
                    continue;
                }
                EXPECT_EQ(outcome.firstMount, c.taken);
                if (c.taken) {
                    EXPECT_TRUE(outcome.secondMount);
                } else {
                    // ERROR_DISK_CORRUPT, or ERROR_FILE_CORRUPT for a root of another kind.
                    EXPECT_TRUE(outcome.firstError == 1393u || outcome.firstError == 1392u) << outcome.firstError;
                }
            }
}

// A file's or folder's delete mark changed on a volume closed cleanly,
// alone or with a fragment of a file's tree marked free or in no valid
// state. A delete whose flash step failed leaves a whole mark (0x00) on a
// file, its tree half discarded, and such a file is kept as it is; only a
// cut leaves a half-written mark (0x24, 0x60), and a folder is deleted only
// once empty: a clean volume with either is refused before anything is
// written.
TEST(DamagedMedium, ADeleteMarkNoFailedDeleteLeavesIsRefusedAtTheCleanMount) {
    Place node, chunk;
    FirstNodeAndChunk(&node, &chunk);
    ASSERT_LT(node.unit, dm::kUnitCount);
    ASSERT_LT(chunk.unit, dm::kUnitCount);
    const std::vector<uint32_t> headers = ObjectHeaders();
    ASSERT_GT(headers.size(), 10u);
    const std::vector<dm::Change> besides[] = {
        {},
        {{dm::StatusAddress(node.unit, node.fragment), 0xFF}},
        {{dm::StatusAddress(chunk.unit, chunk.fragment), 0xFF}},
        {{dm::StatusAddress(chunk.unit, chunk.fragment), 0x01}},
    };
    int folders = 0;
    for (const uint32_t header : headers) {
        ASSERT_EQ(dm::Image()[header + 3], 0xFF);
        const bool folder = dm::Image()[header + 2] == 1;  // every folder of the image holds files
        folders += folder;
        for (const uint8_t mark : {uint8_t(0x00), uint8_t(0x24), uint8_t(0x60)})
            for (const auto& more : besides) {
                const bool refused = folder || mark != 0x00;
                testing::Message what;
                what << std::hex << "header at 0x" << header << ", mark 0x" << int(mark);
                if (!more.empty()) what << ", status byte at 0x" << more[0].address << " 0x" << int(more[0].value);
                SCOPED_TRACE(what);
                std::vector<dm::Change> changes = {{header + 3, mark}};
                changes.insert(changes.end(), more.begin(), more.end());
                const dm::Outcome outcome = dm::Run(changes, 2);
                EXPECT_EQ(outcome.finding, "");
                if (refused) {
                    EXPECT_FALSE(outcome.firstMount);
                    EXPECT_EQ(outcome.firstError, 1392u);
                } else if (more.empty()) {
                    EXPECT_TRUE(outcome.firstMount);
                }
            }
    }
    EXPECT_GT(folders, 0);
}

// A data unit's status word changed to read as the source of a transfer
// (0xF000 to 0xC000, or a torn 0xE900 that completes to it), with the spare
// still clean: no mount can tell it from a reclaim cut short, and the
// transfer goes on. With damage besides that refuses the medium (a chunk
// that a tree names marked obsolete), the mount erased the unit before it
// refused; it refuses now before any unit is erased.
TEST(DamagedMedium, AUnitThatReadsAsATransferSourceIsErasedOnlyWhenTheVolumeIsTaken) {
    Place node, chunk;
    FirstNodeAndChunk(&node, &chunk);
    ASSERT_LT(chunk.unit, dm::kUnitCount);
    const uint32_t other = chunk.unit == PhysicalUnit(0) ? PhysicalUnit(1) : PhysicalUnit(0);
    ASSERT_LT(other, dm::kUnitCount);
    for (uint32_t source : {chunk.unit, other})
        for (uint8_t word : {uint8_t(0xC0), uint8_t(0xE9)}) {
            SCOPED_TRACE(testing::Message() << "unit " << source << " word 0x" << std::hex << int(word) << "00");
            const uint32_t at = source * dm::kUnitSize + 55;
            ASSERT_EQ(dm::Image()[at], 0xF0);
            ExpectKept({{at, word}});
            ExpectRefused({{at, word}, {dm::StatusAddress(chunk.unit, chunk.fragment), 0x00}}, 1393u);
        }
}

// The root header's status byte changed to read allocated (the scan retires
// it as half-written), obsolete or of another kind: the volume keeps its
// headers without a root, and a new, empty root would lose every file.
// Refused instead, also when the volume-state record's byte is gone too (the
// mount took the medium for a fresh one and gave it a new root and record).
TEST(DamagedMedium, HeadersWithoutARootAreRefusedNeverGivenANewRoot) {
    Place root, state;
    for (uint32_t u = 0; u < dm::kUnitCount; u++)
        for (uint32_t i = 0; i < dm::kFragmentsPerUnit; i++) {
            if (StatusByte(u, i) == 0x30) root = Place{u, i};
            if (StatusByte(u, i) == 0x70) state = Place{u, i};
        }
    ASSERT_LT(root.unit, dm::kUnitCount);
    ASSERT_LT(state.unit, dm::kUnitCount);
    for (bool stateGone : {false, true}) {
        for (uint8_t value : {uint8_t(0x3C), uint8_t(0x00), uint8_t(0xDE)}) {
            SCOPED_TRACE(testing::Message() << "root 0x" << std::hex << int(value) << (stateGone ? ", no state record" : ""));
            std::vector<dm::Change> changes = {{dm::StatusAddress(root.unit, root.fragment), value}};
            if (stateGone) changes.push_back({dm::StatusAddress(state.unit, state.fragment), 0x00});
            ExpectRefused(changes, 1393u);
        }
    }
}

// The fuzz target's seeds, as `make fuzz` starts from them.
TEST(DamagedMedium, TheFuzzSeedsReplayWithoutAFinding) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(FLASH_FUZZ_SEEDS) / "seeds_volume";
    size_t replayed = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(dm::Run(dm::ChangesFromBytes(bytes.data(), bytes.size())).finding, "");
        replayed++;
    }
    EXPECT_GE(replayed, 4u);
}

}  // namespace

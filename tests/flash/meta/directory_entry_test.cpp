// Directory entries: removal, searches, chains of overflow copies and their
// bounds, and an add whose cache word cannot be made.
#include "directory_layout.h"
#include "meta_fixture.h"
#include "platform/faults.h"
#include "platform/flash_model.h"

namespace faults = platform::faults;
namespace flash = platform::flash;

namespace {

// Calls the entry functions directly on the data of one directory, whose files a and b are entries
// 0 and 1 of its only chunk. SetUp leaves the id and size of that data in data_ and size_, which
// every test passes on; files a test makes later take the next entries, from 2 upward. Program
// writes link, flag and copy bytes by hand to build chains that the reader must follow or refuse.
// Flags reads back what an add or a removal left in an entry, and path lookups and cache searches
// show whether the name cache agrees with it.
class Entries : public MetaTest {
protected:
    void SetUp() override {
        MetaTest::SetUp();
        FormatVolume();
        dir_ = MakeDir(Root(), u"dir");
        a_ = MakeFile(dir_, u"a");
        b_ = MakeFile(dir_, u"b");
        DirectoryData(dir_, &data_, &size_);
    }
    // Scales the chunk layout: 32 * B() entries of 12 bytes come first, then 16 * B() copies of 8
    // bytes. With Cm() at 2048, B() is 4, so 128 entries end at byte 1536 and 64 copies fill the
    // rest up to byte 2048.
    DWORD B() const { return Cm() / 512u; }
    // The offset counts from the start of the directory's data. Entry i begins at i * 12, with its
    // link at + 4 and its flags at + 6, so entry 2 has its flags at byte 30.
    void Program(DWORD offset, const Bytes& bytes) {
        ASSERT_EQ(UpdateObjectBytes(ctx(), bytes.data(), &data_, DWORD(bytes.size()), offset, size_),
                  STATUS_SUCCESS);
    }
    // Reads the primary entry, low byte first, without following a chain. The index must stay
    // below 32 * B(), because copies of another size come after that.
    WORD Flags(DWORD index) {
        Bytes e = ReadData(data_, index * 12, 12, size_, 0);
        return WORD(e[6] | (e[7] << 8));
    }
    ObjectId dir_, a_, b_, data_;
    DWORD size_ = 0;
};

TEST_P(Entries, RemoveDeletesTheEntryAndItsWordOnly) {
    EXPECT_EQ(RemoveDirectoryEntry(ctx(), &data_, &a_, size_), STATUS_SUCCESS)
        << "an entry is left in the only chunk";
    // Removal clears the bits 0x0030 of the entry, 0xFFF0 becoming 0xFFC0, and leaves the
    // neighbour as it was.
    EXPECT_EQ(Flags(0), 0xFFC0);
    EXPECT_EQ(Flags(1), 0xFFF0);
    WORD index = 0;
    EXPECT_EQ(FindNameCacheEntry(ctx(), &a_, &data_, size_, &index), STATUS_NO_SUCH_ENTRY);
    EXPECT_EQ(Resolve(u"\\dir\\a", nullptr, nullptr), STATUS_FILE_NOT_FOUND);
    ObjectId found;
    EXPECT_EQ(Resolve(u"\\dir\\b", nullptr, &found), STATUS_SUCCESS);
    EXPECT_TRUE(SameId(found, b_));
    // Not there any more: reported, nothing programmed.
    EXPECT_EQ(RemoveDirectoryEntry(ctx(), &data_, &a_, size_), STATUS_NO_SUCH_ENTRY);
    // Both this status and the plain success above mean that the entry was removed; this one comes
    // when the last entry goes.
    EXPECT_EQ(RemoveDirectoryEntry(ctx(), &data_, &b_, size_), STATUS_METADATA_CHANGED)
        << "no entry left";
    Remount();
    EXPECT_EQ(Resolve(u"\\dir\\b", nullptr, nullptr), STATUS_FILE_NOT_FOUND);
}

TEST_P(Entries, RemoveWithdrawsTheWordOfTheIndexFound) {
    // A twin in the same bucket: removing one must not take the other's word.
    ObjectId t1 = MakeFile(dir_, u"n356");
    // The first twin is entry 2 and this one entry 3. Their names share a cache bucket, so a
    // removal that went by the bucket alone could take the word of entry 2.
    ObjectId t2 = MakeFile(dir_, u"n153000");
    ASSERT_EQ(RemoveDirectoryEntry(ctx(), &data_, &t2, size_), STATUS_SUCCESS);
    ObjectId found;
    EXPECT_EQ(Resolve(u"\\dir\\n356", nullptr, &found), STATUS_SUCCESS);
    EXPECT_TRUE(SameId(found, t1));
    WORD index = 0;
    EXPECT_EQ(FindNameCacheEntry(ctx(), &t1, &data_, size_, &index), STATUS_SUCCESS);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(Resolve(u"\\dir\\n153000", nullptr, nullptr), STATUS_FILE_NOT_FOUND);
}

// The index is both input and output: the search starts at it, and on a miss it tells how far the
// entries in use reach.
TEST_P(Entries, FindWalksFromAStartIndex) {
    DWORD index = 0;
    EXPECT_EQ(FindDirectoryEntry(ctx(), &b_, nullptr, &index, &data_, size_), STATUS_SUCCESS);
    EXPECT_EQ(index, 1u);
    DWORD hash = 0;
    // The hash ignores case: the one for "A" finds the file made as "a".
    HashPathComponent(u"A", &hash);
    index = 0;
    EXPECT_EQ(FindDirectoryEntry(ctx(), nullptr, &hash, &index, &data_, size_), STATUS_SUCCESS);
    EXPECT_EQ(index, 0u);
    // File a is entry 0, so a search from 1 must miss it. The index stays at 1 because b, the last
    // entry in use, is there.
    index = 1;
    EXPECT_EQ(FindDirectoryEntry(ctx(), &a_, nullptr, &index, &data_, size_), STATUS_NO_SUCH_ENTRY);
    EXPECT_EQ(index, 1u) << "the last entry in use passed";
    index = 32 * B();
    EXPECT_EQ(FindDirectoryEntry(ctx(), nullptr, nullptr, &index, &data_, size_),
              STATUS_NO_SUCH_ENTRY);
    EXPECT_EQ(index, 32 * B()) << "beyond the data: untouched";
    // The start lies inside the chunk but past both entries, so nothing in use is met and the
    // index is set to ENTRY_INDEX_NONE. A start beyond the data, as above, leaves it alone.
    index = 2;
    EXPECT_EQ(FindDirectoryEntry(ctx(), nullptr, nullptr, &index, &data_, size_),
              STATUS_NO_SUCH_ENTRY);
    EXPECT_EQ(index, ENTRY_INDEX_NONE);
}

TEST_P(Entries, ChainsLeadToTheNewestCopy) {
    // Entry 0 superseded by copy 2, which is superseded by copy 5.
    const DWORD copies = 384 * B();
    // The link at byte 4 of entry 0 names copy 2. Copy 2 begins at copies + 2 * 8 and copy 5 at
    // copies + 5 * 8, and the link 0xFFFF in copy 5 ends the chain. The child read must be 0x33,
    // 0x44 and not the 0x11, 0x22 of the copy passed on the way.
    Program(4, {0x02, 0x00});
    Program(6, {0x30, 0xFC});  // link and superseded pairs cleared
    Program(copies + 16, {0x11, 0x00, 0x22, 0x00, 0x05, 0x00, 0xF0, 0xFC});
    Program(copies + 40, {0x33, 0x00, 0x44, 0x00, 0xFF, 0xFF, 0xF0, 0xFF});
    ObjectId child;
    DWORD hash = 0;
    ASSERT_EQ(ReadDirectoryEntry(ctx(), &child, &hash, &data_, size_, 0), STATUS_SUCCESS);
    EXPECT_EQ(child.unit, 0x33);
    EXPECT_EQ(child.fragment, 0x44);
    DWORD expected = 0;
    HashPathComponent(u"a", &expected);
    EXPECT_EQ(hash, expected) << "the hash stays in the primary entry";
}

TEST_P(Entries, ChainsThatDoNotRiseOrLeaveTheChunkAreCorrupt) {
    const DWORD copies = 384 * B();
    struct Case {
        WORD firstNext;
        // In order: copy 3 links to itself, a copy links back to the lower copy 1, the first link
        // is one past the last copy, and a superseded entry has no link at all. Links must rise,
        // which also keeps a walk from going round for ever.
        WORD copyNext;
    } cases[] = {{3, 3}, {3, 1}, {WORD(16 * B()), 0xFFFF}, {0xFFFF, 0xFFFF}};
    // Each case on an entry of its own: entries 2 to 5 of fresh files.
    for (int i = 0; i < 4; i++) {
        ObjectId f = MakeFile(dir_, U16("c" + std::to_string(i)));
        (void)f;
        DWORD at = DWORD(2 + i) * 12;
        WORD first = cases[i].firstNext;
        Program(at + 4, {BYTE(first), BYTE(first >> 8)});
        Program(at + 6, {0x30, 0xFC});
        // Only a link inside the chunk has a copy to program. For 16 * B() the offset would be 384
        // * B() + 128 * B(), which is the end of the chunk.
        if (first < 16 * B()) {
            WORD next = cases[i].copyNext;
            Program(copies + 8 * first,
                    {0x01, 0x00, 0x01, 0x00, BYTE(next), BYTE(next >> 8), 0x30, 0xFC});
        }
        ObjectId child;
        DWORD hash = 0;
        EXPECT_EQ(ReadDirectoryEntry(ctx(), &child, &hash, &data_, size_, 2 + i),
                  STATUS_FILE_CORRUPT)
            << "case " << i;
        // Copy 3 was used by case 0; later cases use other copies.
        if (i == 0) cases[1].firstNext = 4;
    }
}

TEST_P(Entries, AddWhoseCacheWordFailsLeavesNoEntry) {
    // The twin fills the bucket, so the new word needs a chain node and thus an allocation that
    // can fail. It is entry 2, which makes entry 3 the one the add takes.
    ObjectId twin = MakeFile(dir_, u"n356");
    ObjectId other = MakeFile(Root(), u"n153000");  // a header to name
    DWORD hash = 0;
    HashPathComponent(u"n153000", &hash);
    // The free-entry scan allocates first, the cache's chain nodes next.
    faults::Arm(faults::Point::Alloc, 1);
    EXPECT_EQ(AddDirectoryEntry(ctx(), &data_, &other, hash, size_), STATUS_NO_MEMORY);
    faults::DisarmAll();
    DWORD index = 0;
    EXPECT_EQ(FindDirectoryEntry(ctx(), &other, nullptr, &index, &data_, size_),
              STATUS_NO_SUCH_ENTRY);
    WORD flags = Flags(3);
    // An entry in use reads 0xFFF0, with 0x0008 clear and 0x0020 set. Either the add never got as
    // far as clearing the first bit, or it withdrew the entry by clearing the second, as in
    // 0xFFC0.
    EXPECT_TRUE((flags & 0x0008) != 0 || (flags & 0x0020) == 0) << "entry 3 is not in use";
    EXPECT_EQ(Resolve(u"\\dir\\n153000", nullptr, nullptr), STATUS_FILE_NOT_FOUND);
    ObjectId found;
    EXPECT_EQ(Resolve(u"\\dir\\n356", nullptr, &found), STATUS_SUCCESS);
    EXPECT_TRUE(SameId(found, twin));
    // The retry adds the entry although it does not return STATUS_SUCCESS; the lookup that follows
    // proves it.
    EXPECT_EQ(AddDirectoryEntry(ctx(), &data_, &other, hash, size_), STATUS_METADATA_CHANGED);
    EXPECT_EQ(Resolve(u"\\dir\\n153000", nullptr, &found), STATUS_SUCCESS);
    EXPECT_TRUE(SameId(found, other));
}

// The mount's copy of a chunk's entries serves a second read only while the
// region has not changed: after an entry is removed the chunk is read again.
TEST_P(Entries, TheMountsCopyOfAChunkIsReadAgainAfterAChange) {
    const DWORD count = Layout(ctx()).entriesPerChunk;
    std::vector<DirectoryEntry> entries(count);
    StartEntryMemo(ctx());
    ASSERT_EQ(ReadChunkEntries(ctx(), &data_, size_, 0, entries.data()), STATUS_SUCCESS);
    EXPECT_EQ(entries[0].flags, 0xFFF0);
    // Taken after the first read, so that the second one must add nothing to the count.
    const uint64_t reads = flash::GetCounters().reads;
    ASSERT_EQ(ReadChunkEntries(ctx(), &data_, size_, 0, entries.data()), STATUS_SUCCESS);
    EXPECT_EQ(flash::GetCounters().reads, reads) << "nothing changed: the copy serves";

    ASSERT_EQ(RemoveDirectoryEntry(ctx(), &data_, &a_, size_), STATUS_SUCCESS);
    ASSERT_EQ(ReadChunkEntries(ctx(), &data_, size_, 0, entries.data()), STATUS_SUCCESS);
    EXPECT_EQ(entries[0].flags, 0xFFC0);
    DirectoryEntry e;
    EXPECT_TRUE(MemoEntry(ctx(), &data_, size_, 0, &e));
    EXPECT_EQ(e.flags, 0xFFC0);
    // No chunk read follows this removal, unlike the one before, so nothing has renewed the copy
    // when it is asked for entry 1.
    ASSERT_EQ(RemoveDirectoryEntry(ctx(), &data_, &b_, size_), STATUS_METADATA_CHANGED);
    EXPECT_FALSE(MemoEntry(ctx(), &data_, size_, 1, &e)) << "the copy no longer stands";
    EndEntryMemo(ctx());
}

INSTANTIATE_META(Entries);

}  // namespace

// Open-file and search records: what a new handle takes from the others and
// from flash, how the records follow header rewrites and moves, the sizes
// of searches after appends and trims, and records created and freed by
// threads without the volume lock while headers are rewritten.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "meta_fixture.h"
#include "platform/faults.h"

namespace faults = platform::faults;

namespace {

// Exercises the in-memory records against a freshly formatted volume. Open and Search link new
// records into the lists of the metadata state, Rewrite forces a header to a new id, and the tests
// then compare what the records hold with what a path lookup or flash gives. Values are often set
// in a record alone, which shows whether an answer came from the record or from flash. Records
// must be freed while their volume is mounted, because a new mount starts with new lists; TearDown
// frees what a test left open.
class Records : public MetaTest {
protected:
    void SetUp() override {
        MetaTest::SetUp();
        FormatVolume();
    }
    void TearDown() override {
        while (meta()->openFiles != nullptr) ASSERT_EQ(FreeOpenFileRecord(meta()->openFiles), STATUS_SUCCESS);
        while (meta()->searches != nullptr) ASSERT_EQ(FreeSearchRecord(meta()->searches), STATUS_SUCCESS);
        MetaTest::TearDown();
    }
    // Disposition 0 opens for reading and writing. On a failure the pointer returned may be null.
    OpenFileRecord* Open(const ObjectId& file, const ObjectId& parent, DWORD disposition = 0) {
        OpenFileRecord* r = nullptr;
        EXPECT_EQ(CreateOpenFileRecord(ctx(), &r, &file, &parent, 0, disposition, SHARE_READ_WRITE,
                                       OPEN_KIND_HANDLE),
                  STATUS_SUCCESS);
        return r;
    }
    SearchRecord* Search(const ObjectId& dir, const char16_t* pattern = u"*.*") {
        SearchRecord* s = nullptr;
        EXPECT_EQ(CreateSearchRecord(ctx(), &s, pattern, &dir, -1), STATUS_SUCCESS);
        return s;
    }
    // Rewrites the object's header through a header walk; its new id.
    ObjectId Rewrite(ObjectId header) {
        // header is a copy on purpose: for Rewrite(Root()) a reference would follow the root id as
        // the walk changes it, and the comparison below would find no difference.
        MakeHeaderDue(header);
        ObjectId id = header;
        EXPECT_EQ(CompactObjectChain(ctx(), &id, nullptr, COMPACT_HEADER_WALK), STATUS_SUCCESS);
        EXPECT_FALSE(SameId(id, header));
        return id;
    }
    // Joins the two halves, so that times compare as one 64-bit number.
    uint64_t Value(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }
};

TEST_P(Records, AccessClassOfEachDisposition) {
    const struct {
        // The refused codes 5 and 9 lie between accepted ones, so a check of the upper limit alone
        // would not do; 14 is the first code past the table.
        DWORD code;
        int access;  // -1: refused
    } table[] = {{0, ACCESS_READ_WRITE}, {1, ACCESS_READ_WRITE}, {2, ACCESS_READ},
                 {3, ACCESS_READ_WRITE}, {4, ACCESS_READ_WRITE}, {5, -1},
                 {6, ACCESS_WRITE},      {7, ACCESS_WRITE},      {8, ACCESS_WRITE},
                 {9, -1},                {10, ACCESS_READ},      {11, ACCESS_NONE},
                 {12, ACCESS_NONE},      {13, ACCESS_NONE},      {14, -1},
                 {0xFFFFFFFF, -1}};
    ObjectId file = MakeFile(Root(), u"f");
    for (const auto& row : table) {
        OpenFileRecord* r = nullptr;
        FsStatus status = CreateOpenFileRecord(ctx(), &r, &file, &Root(), 0, row.code, SHARE_READ,
                                               OPEN_KIND_HANDLE);
        if (row.access < 0) {
            EXPECT_EQ(status, STATUS_INVALID_ARGUMENT) << row.code;
            continue;
        }
        ASSERT_EQ(status, STATUS_SUCCESS) << row.code;
        EXPECT_EQ(r->access, row.access) << row.code;
        ASSERT_EQ(FreeOpenFileRecord(r), STATUS_SUCCESS);
    }
    // Neither the refused calls nor the freed records may leave a trace in the count.
    EXPECT_EQ(meta()->openCount, 0u);
}

TEST_P(Records, HandlesShareSizeAndTimesAndStayEqual) {
    ObjectId file = MakeFile(Root(), u"f");
    OpenFileRecord* first = Open(file, Root());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->size, 0u);
    EXPECT_TRUE(IsNoneId(first->data));
    EXPECT_EQ(Value(first->accessTime), kStartFileTime) << "the creation time from the log";
    EXPECT_EQ(first->position, 0u);
    // What the handles see, not yet on flash.
    first->size = 1234;
    first->writeTime = FILETIME{7, 8};
    OpenFileRecord* second = Open(file, Root());
    // Flash still holds size 0, so 1234 can only come from the first record.
    EXPECT_EQ(second->size, 1234u) << "taken from the other handle";
    EXPECT_EQ(second->writeTime.dwLowDateTime, 7u);
    DWORD size = 0;
    EXPECT_EQ(GetObjectSize(ctx(), &file, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 1234u);
    second->size = 99;
    // An invented id that is never read through; it only has to turn up in the other record.
    second->data = ObjectId{3, 4};
    second->accessTime = FILETIME{5, 6};
    // Copies from the record passed in to the other handle of the same file, not the other way
    // round.
    EXPECT_EQ(SyncOpenFileRecords(second), STATUS_SUCCESS);
    EXPECT_EQ(first->size, 99u);
    EXPECT_TRUE(SameId(first->data, (ObjectId{3, 4})));
    EXPECT_EQ(first->accessTime.dwLowDateTime, 5u);
    EXPECT_EQ(meta()->openCount, 2u);
    ASSERT_EQ(FreeOpenFileRecord(first), STATUS_SUCCESS);
    ASSERT_EQ(FreeOpenFileRecord(second), STATUS_SUCCESS);
    EXPECT_EQ(meta()->openCount, 0u);
    EXPECT_EQ(GetObjectSize(ctx(), &file, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 0u) << "the stored size once no handle is open";
    // Records that were never linked. They carry the context, and the free must report them as not
    // in the list.
    OpenFileRecord stranger{};
    stranger.ctx = ctx();
    EXPECT_EQ(FreeOpenFileRecord(&stranger), STATUS_NOT_IN_LIST);
    SearchRecord lost{};
    lost.ctx = ctx();
    EXPECT_EQ(FreeSearchRecord(&lost), STATUS_NOT_IN_LIST);
}

TEST_P(Records, FindDataOfFilesDirectoriesAndTheRoot) {
    const std::u16string longest(MAX_NAME_CHARACTERS, u'n');
    ObjectId file = kNoObject;
    ASSERT_EQ(Create(Root(), longest, OBJECT_TYPE_FILE, &file, 0x21), STATUS_SUCCESS);
    // Flash keeps the access time first; the writer takes the write time
    // first: distinct values show any swap.
    ObjectTimes times{FILETIME{0x1111, 0x22}, FILETIME{0x3333, 0x44}};
    ASSERT_EQ(WriteObjectTimes(ctx(), &times, &file, TRUE), STATUS_SUCCESS);

    FindData find;
    // Filled with 0xCC so that a field left unwritten, above all the name's terminator, cannot
    // pass as zero.
    std::memset(&find, 0xCC, sizeof(find));
    ASSERT_EQ(FillFindData(ctx(), &find, nullptr, &file), STATUS_SUCCESS);
    EXPECT_EQ(find.attributes, 0x21u);
    EXPECT_EQ(find.position, 0u);
    EXPECT_EQ(find.size, 0u);
    EXPECT_EQ(Value(find.creationTime), kStartFileTime);
    // FILETIME lists its low half first, so {0x1111, 0x22} reads as 0x2200001111.
    EXPECT_EQ(Value(find.writeTime), 0x2200001111ull);
    EXPECT_EQ(Value(find.accessTime), 0x4400003333ull);
    EXPECT_EQ(std::u16string(find.name), longest);
    EXPECT_EQ(find.name[MAX_NAME_CHARACTERS], 0) << "terminated";

    OpenFileRecord* handle = Open(file, Root());
    ASSERT_NE(handle, nullptr);
    handle->size = 4321;
    handle->position = 77;
    // With a handle given, size and position come from its record; flash still has size 0.
    ASSERT_EQ(FillFindData(ctx(), &find, handle, &file), STATUS_SUCCESS);
    EXPECT_EQ(find.size, 4321u);
    EXPECT_EQ(find.position, 77u);

    ObjectId dir = MakeDir(Root(), u"d");
    ASSERT_EQ(FillFindData(ctx(), &find, nullptr, &dir), STATUS_SUCCESS);
    // A directory has no file position, so the field carries a marker that tells it from a file.
    EXPECT_EQ(find.position, FIND_DIRECTORY_MARKER);
    EXPECT_EQ(find.attributes, 0x10u);
    EXPECT_EQ(std::u16string(find.name), u"d");

    std::memset(&find, 0xCC, sizeof(find));
    ASSERT_EQ(FillFindData(ctx(), &find, nullptr, &Root()), STATUS_SUCCESS);
    EXPECT_EQ(find.name[0], 0) << "the root's name is empty";
    EXPECT_EQ(find.position, FIND_DIRECTORY_MARKER);

    // With time stamps off, the write and access times read as 0 although flash holds them; the
    // creation time is still reported.
    meta()->timeStampEnabled = 0;
    ASSERT_EQ(FillFindData(ctx(), &find, nullptr, &file), STATUS_SUCCESS);
    EXPECT_EQ(Value(find.writeTime), 0u);
    EXPECT_EQ(Value(find.accessTime), 0u);
    EXPECT_EQ(Value(find.creationTime), kStartFileTime);
    meta()->timeStampEnabled = 1;

    EXPECT_EQ(FillFindData(ctx(), nullptr, nullptr, &file), STATUS_INVALID_ARGUMENT);
}

TEST_P(Records, ShortMemoryLinksNothing) {
    ObjectId file = MakeFile(Root(), u"f");
    int failed = 0;
    // Each round lets one more allocation succeed before the fault strikes, so every allocation of
    // the two calls fails once. The loop ends with the first round in which no fault was hit, and
    // the limit of 50 stops it should that never come.
    for (uint32_t skip = 0;; skip++) {
        ASSERT_LT(skip, 50u);
        faults::Arm(faults::Point::Alloc, skip);
        SearchRecord* s = nullptr;
        OpenFileRecord* r = nullptr;
        FsStatus search = CreateSearchRecord(ctx(), &s, u"*", &Root(), -1);
        FsStatus open = search == STATUS_SUCCESS
                            ? CreateOpenFileRecord(ctx(), &r, &file, &Root(), 0, 0, 0, OPEN_KIND_HANDLE)
                            : STATUS_NO_MEMORY;
        // Read before the faults are disarmed, and decides whether this round counts as a failed
        // one.
        bool hit = faults::Hits(faults::Point::Alloc) > 0;
        faults::DisarmAll();
        if (!hit) {
            EXPECT_EQ(open, STATUS_SUCCESS);
            EXPECT_GT(failed, 2);
            // The two records of the successful round stay linked, and TearDown frees them.
            break;
        }
        failed++;
        EXPECT_TRUE(search == STATUS_NO_MEMORY || open == STATUS_NO_MEMORY);
        // Here the search succeeded and the open failed, so the search is freed before both lists
        // are checked to be empty.
        if (search == STATUS_SUCCESS) {
            ASSERT_EQ(FreeSearchRecord(s), STATUS_SUCCESS);
        }
        EXPECT_EQ(meta()->searches, nullptr);
        EXPECT_EQ(meta()->openFiles, nullptr);
        EXPECT_EQ(meta()->openCount, 0u);
    }
    faults::Arm(faults::Point::Wait, 0);
    // Old and new id are the same, so these calls change no record and only the mutex failures
    // matter.
    EXPECT_EQ(ReplaceIdInSearches(ctx(), &file, &file), STATUS_MUTEX_WAIT_FAILED);
    faults::DisarmAll();
    faults::Arm(faults::Point::ReleaseMutex, 0);
    EXPECT_EQ(ReplaceIdInOpenFiles(ctx(), &file, &file, nullptr), STATUS_MUTEX_RELEASE_FAILED);
    faults::DisarmAll();
}

// Two handles and a search on a file's directory through rewrites of the
// file's, the parent's and the root's header, and a move.
TEST_P(Records, RecordsFollowRewritesAndMoves) {
    MakePath(u"\\a\\b\\f", OBJECT_TYPE_FILE);
    ObjectId f = At(u"\\a\\b\\f"), b = At(u"\\a\\b");
    OpenFileRecord* h1 = Open(f, b);
    OpenFileRecord* h2 = Open(f, b);
    SearchRecord* inB = Search(b);
    SearchRecord* inRoot = Search(Root());

    // The handles must take the file's new id while their parent stays b, since only the file's
    // header moved.
    ObjectId f2 = Rewrite(f);
    EXPECT_TRUE(SameId(At(u"\\a\\b\\f"), f2));
    for (auto* h : {h1, h2}) {
        EXPECT_TRUE(SameId(h->file, f2));
        EXPECT_TRUE(SameId(h->parent, b));
    }
    // Now b moves: it is the parent in both handles and the directory of one search, and all three
    // must follow.
    ObjectId b2 = Rewrite(b);
    EXPECT_TRUE(SameId(At(u"\\a\\b"), b2));
    for (auto* h : {h1, h2}) EXPECT_TRUE(SameId(h->parent, b2));
    EXPECT_TRUE(SameId(inB->directory, b2));

    // A copy, because Root() returns a reference that changes with the rewrite.
    const ObjectId oldRoot = Root();
    ObjectId r2 = Rewrite(oldRoot);
    EXPECT_TRUE(SameId(Root(), r2));
    EXPECT_TRUE(SameId(inRoot->directory, r2));
    EXPECT_TRUE(SameId(At(u"\\a\\b\\f"), f2));
    EXPECT_EQ(CheckTree(ctx()), "");

    // A move gives the moved object a new header and a new parent.
    ObjectId a = At(u"\\a");
    // An invented id: only the records are changed, not flash, so the tree still checks as correct
    // after the remount.
    ObjectId moved{0x0123, 0x0004};
    EXPECT_EQ(ReplaceIdInOpenFiles(ctx(), &moved, &f2, &a), STATUS_SUCCESS);
    for (auto* h : {h1, h2}) {
        EXPECT_TRUE(SameId(h->file, moved));
        EXPECT_TRUE(SameId(h->parent, a)) << "the new parent, not the old one";
    }
    // The records go before the remount, because Mount replaces the metadata state that holds
    // their lists.
    ASSERT_EQ(FreeOpenFileRecord(h1), STATUS_SUCCESS);
    ASSERT_EQ(FreeOpenFileRecord(h2), STATUS_SUCCESS);
    ASSERT_EQ(FreeSearchRecord(inB), STATUS_SUCCESS);
    ASSERT_EQ(FreeSearchRecord(inRoot), STATUS_SUCCESS);
    Remount();
    EXPECT_EQ(CheckTree(ctx()), "");
}

// Two searches of one directory both see the data grow and shrink.
TEST_P(Records, EverySearchOfADirectorySeesAnAppendAndATrim) {
    ObjectId dir = MakeDir(Root(), u"dir");
    SearchRecord* older = Search(dir);
    SearchRecord* newer = Search(dir);
    SearchRecord* elsewhere = Search(Root());
    // 32 entries for Cm 512 and 64 for Cm 1024, enough to grow the directory from one chunk to
    // two.
    const DWORD entries = 32u * (Cm() / 512u);
    // The directory is looked up for each file, since adding an entry can move its header.
    for (DWORD i = 0; i < entries; i++) MakeFile(At(u"\\dir"), U16("f" + std::to_string(i)));
    ObjectId data;
    DWORD size = 0;
    DirectoryData(At(u"\\dir"), &data, &size);
    ASSERT_EQ(size, 2u * Cm());
    EXPECT_EQ(older->dataSize, size);
    EXPECT_EQ(newer->dataSize, size);
    // The root's data stays at one chunk, so its search must not change.
    EXPECT_EQ(elsewhere->dataSize, DWORD(Cm()));
    // A deleted entry is not free: once chunk 0 is compacted, the next
    // delete trims the data back to one chunk.
    ASSERT_EQ(Delete(At(u"\\dir\\f0")), STATUS_SUCCESS);
    DirectoryData(At(u"\\dir"), &data, &size);
    EXPECT_EQ(size, 2u * Cm());
    // The delete may have rewritten the directory's header, so its id is fetched again before the
    // compaction.
    dir = At(u"\\dir");
    ChunkEntryNode* list = nullptr;
    ASSERT_EQ(CollectChunkEntries(ctx(), &list, &data, size, 0), STATUS_SUCCESS);
    FsStatus compacted = CompactDirectoryChunk(ctx(), &list, &data, &dir, size, 0);
    // Freed before the status is checked, as a failing ASSERT would return and leak the list.
    FreeChunkEntryList(list);
    ASSERT_TRUE(compacted == STATUS_SUCCESS || compacted == STATUS_METADATA_CHANGED) << compacted;
    ASSERT_EQ(Delete(At(u"\\dir\\f1")), STATUS_SUCCESS);
    DirectoryData(At(u"\\dir"), &data, &size);
    EXPECT_EQ(size, DWORD(Cm()));
    EXPECT_EQ(older->dataSize, size);
    EXPECT_EQ(newer->dataSize, size);
    EXPECT_EQ(CheckTree(ctx()), "");
}

// Threads create and free records and searches, read sizes and move file
// positions without the volume lock while the main thread rewrites the
// headers those records name.
TEST_P(Records, ThreadsWithoutTheVolumeLockDuringRewrites) {
    MakePath(u"\\d\\f", OBJECT_TYPE_FILE);
    ObjectId f = At(u"\\d\\f"), d = At(u"\\d");
    OpenFileRecord* keeper = Open(f, d);
    // Set only in memory; a thread that sees any other size has caught the record in a wrong
    // state.
    keeper->size = 4321;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++) {
        // t is captured by value because the loop goes on changing it; the rest is shared by
        // reference, so the threads must be joined before this function returns.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 400 && !stop; i++) {
                SearchRecord* s = nullptr;
                // A failed create is tolerated; what counts as a failure is a record that was
                // created and cannot be freed.
                if (CreateSearchRecord(ctx(), &s, u"*", &Root(), -1) == STATUS_SUCCESS &&
                    FreeSearchRecord(s) != STATUS_SUCCESS)
                    failures++;
                // The size query and a seek, under the open-files mutex only.
                WaitForSingleObject(meta()->openFilesMutex, INFINITE);
                // The id is copied under the mutex, because the main thread's rewrites replace it.
                ObjectId file = keeper->file;
                DWORD size = keeper->size;
                keeper->position = DWORD(i + t);
                ReleaseMutex(meta()->openFilesMutex);
                if (size != 4321) failures++;
                // By a header id that a rewrite may have replaced meanwhile.
                GetObjectSize(ctx(), &file, &size);
                OpenFileRecord* r = nullptr;
                // The id may be out of date by now, so the open may fail; only a record that was
                // opened has to be freed without error.
                FsStatus status = CreateOpenFileRecord(ctx(), &r, &file, &d, 0, 0, SHARE_READ_WRITE,
                                                       OPEN_KIND_HANDLE);
                if (status == STATUS_SUCCESS && FreeOpenFileRecord(r) != STATUS_SUCCESS) failures++;
            }
        });
    }
    // Each round rewrites the file's header and then the root's. Only EXPECT is used while the
    // threads run: an ASSERT would return and destroy threads not yet joined, which ends the whole
    // process.
    for (int i = 0; i < 8; i++) {
        ObjectId now = keeper->file;  // only this thread changes it
        ObjectId next = Rewrite(now);
        EXPECT_TRUE(SameId(At(u"\\d\\f"), next));
        ObjectId root = Rewrite(Root());
        EXPECT_TRUE(SameId(Root(), root));
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Only keeper may be left; a higher count would mean that a thread's record was not taken out.
    EXPECT_EQ(meta()->openCount, 1u);
    EXPECT_TRUE(SameId(keeper->file, At(u"\\d\\f")));
    EXPECT_EQ(CheckTree(ctx()), "");
}

// Runs every test above twice, as Cm512 and Cm1024.
INSTANTIATE_META(Records);

}  // namespace

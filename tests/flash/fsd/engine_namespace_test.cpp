// The namespace operations at engine level: directory removal and the
// searches in it, moves with long names, object information and times,
// searches forward and back, and the volume controls.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "names.h"
#include "namespace_ops.h"
#include "object_header.h"

namespace {

// Ids are compared with the same test as fragment addresses, so the checks below use this to tell
// an object changed in place from one that got a new id.
bool SameId(const ObjectId& a, const ObjectId& b) { return SameFragment(&a, &b); }

// Each test starts on a freshly formatted, open volume and calls the engine's namespace functions
// directly. The helpers turn paths into the ids those functions take, and the tests call Reopen
// where a result must also hold after the next open.
class Namespace : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        FormatVolume();
    }
    // Creates a directory: disposition 0 makes a new object, while the request carries both the
    // directory attribute 0x10 and the object type. A failed ASSERT here returns only from this
    // helper, so the calling test goes on and fails later.
    void Dir(const std::u16string& path) {
        OpenRequest q = Request(0, SHARE_READ_WRITE, 0x10);
        q.objectType = OBJECT_TYPE_DIRECTORY;
        OpenFileRecord* r = nullptr;
        ASSERT_EQ(OpenObject(ctx(), path.c_str(), &r, &q), STATUS_SUCCESS);
    }
    // Resolves a path to its object id and, on request, to the id of the directory holding it.
    // Both ids start as kNoObject so that neither is read uninitialised, and a failed lookup is
    // recorded with EXPECT because a function returning a value cannot use ASSERT.
    ObjectId Id(const std::u16string& path, ObjectId* parent = nullptr) {
        ObjectId object = kNoObject, p = kNoObject;
        EXPECT_EQ(PathToObject(ctx(), path.c_str(), &p, &object), STATUS_SUCCESS);
        if (parent != nullptr) *parent = p;
        return object;
    }
    // The length is in bytes, not characters: a name of 65 UTF-16 characters gives 130.
    WORD NameLength(const ObjectId& id) {
        WORD length = 0;
        EXPECT_EQ(ReadObjectNameLength(ctx(), &id, &length), STATUS_SUCCESS);
        return length;
    }
    // Moves by ids, as MoveObject wants them: the old parent and the object come from resolving
    // the old path, and the new parent from the folder part of the new path. That folder must
    // exist already. A move can change the object's id, so a caller that needs it afterwards takes
    // it from moved.
    FsStatus Move(const std::u16string& from, const std::u16string& to, ObjectId* moved = nullptr) {
        ObjectId parent, object = Id(from, &parent), newParent = kNoObject, none;
        // Everything before the last backslash is the folder: "\d\f2" gives "\d", while "\g" gives
        // an empty string, which stands for the root and is taken from the metadata instead of
        // being looked up.
        std::u16string folder = to.substr(0, to.find_last_of(u'\\'));
        newParent = folder.empty() ? meta()->rootId : Id(folder);
        ObjectId out;
        FsStatus status = MoveObject(ctx(), &parent, &newParent, &object, &out, to.c_str());
        if (moved != nullptr) *moved = out;
        (void)none;
        return status;
    }
};

TEST_F(Namespace, ADirectoryGoesOnlyWhenEmptyAndItsSearchesEnd) {
    Dir(u"\\d");
    MakeFile(u"\\d\\f", Pattern(10, 1));
    // The refusals come first, while the tree is intact: a directory with an entry, a type that
    // does not match the object in either direction, and the root or a null path, which both count
    // as a missing path.
    EXPECT_EQ(RemoveObject(ctx(), u"\\d", OBJECT_TYPE_DIRECTORY), STATUS_DIRECTORY_NOT_EMPTY);
    EXPECT_EQ(RemoveObject(ctx(), u"\\d", OBJECT_TYPE_FILE), STATUS_BAD_OBJECT_TYPE);
    EXPECT_EQ(RemoveObject(ctx(), u"\\d\\f", OBJECT_TYPE_DIRECTORY), STATUS_BAD_OBJECT_TYPE);
    EXPECT_EQ(RemoveObject(ctx(), u"\\", OBJECT_TYPE_DIRECTORY), STATUS_MISSING_PATH);
    EXPECT_EQ(RemoveObject(ctx(), nullptr, OBJECT_TYPE_DIRECTORY), STATUS_MISSING_PATH);
    OpenFileRecord* r = nullptr;
    ASSERT_EQ(OpenFile(u"\\d\\f", 2, &r), STATUS_OPENED_EXISTING);
    // An open handle blocks the removal even though disposition 2 opened the file only for
    // reading, so the handle has to be closed before the removals below can succeed.
    EXPECT_EQ(RemoveObject(ctx(), u"\\d\\f", OBJECT_TYPE_FILE), STATUS_FILE_IS_OPEN);
    ASSERT_EQ(CloseOpenFile(ctx(), r), STATUS_SUCCESS);

    SearchRecord* search = nullptr;
    FindData find;
    // The search is left standing on its match in "\d" while first the file and then the directory
    // are removed beneath it.
    ASSERT_EQ(FindFile(ctx(), u"\\d\\*", &search, &find, FIND_FIRST), STATUS_SUCCESS);
    ASSERT_EQ(RemoveObject(ctx(), u"\\d\\f", OBJECT_TYPE_FILE), STATUS_SUCCESS);
    ASSERT_EQ(RemoveObject(ctx(), u"\\d", OBJECT_TYPE_DIRECTORY), STATUS_SUCCESS);
    EXPECT_FALSE(Exists(u"\\d"));
    // The search stays listed, ended, until its close frees it.
    EXPECT_TRUE(SearchEnded(search));
    // An ended search refuses both directions, yet its close still succeeds and takes the record
    // off the list.
    EXPECT_EQ(FindFile(ctx(), nullptr, &search, &find, FIND_NEXT), STATUS_BAD_HANDLE);
    EXPECT_EQ(FindFile(ctx(), nullptr, &search, &find, FIND_PREVIOUS), STATUS_BAD_HANDLE);
    EXPECT_EQ(CloseSearch(search), STATUS_SUCCESS);
    EXPECT_EQ(meta()->searches, nullptr);
    Reopen();
    EXPECT_FALSE(Exists(u"\\d"));
}

TEST_F(Namespace, SearchesWalkForwardAndBack) {
    // "b.dat" lies between two matches, so a walk in either direction has to step over it.
    for (const char* n : {"a.txt", "b.dat", "c.txt", "d.txt"}) MakeFile(u"\\" + U16(n), Pattern(1, 1));
    SearchRecord* s = nullptr;
    FindData f;
    std::vector<std::u16string> forward;
    FsStatus status = FindFile(ctx(), u"\\*.txt", &s, &f, FIND_FIRST);
    while (status == STATUS_SUCCESS) {
        forward.push_back(f.name);
        status = FindFile(ctx(), nullptr, &s, &f, FIND_NEXT);
    }
    // Running off the end reports not found but leaves the search open, and the backward walk goes
    // on from there.
    EXPECT_EQ(status, STATUS_FILE_NOT_FOUND);
    EXPECT_EQ(forward, (std::vector<std::u16string>{u"a.txt", u"c.txt", u"d.txt"})) << "in index order";
    // Back from the last match.
    std::vector<std::u16string> back;
    // The failed step forward left the search on "d.txt", so the first step back yields "c.txt"
    // and the second "a.txt"; a third finds nothing.
    ASSERT_EQ(FindFile(ctx(), nullptr, &s, &f, FIND_PREVIOUS), STATUS_SUCCESS);
    back.push_back(f.name);
    ASSERT_EQ(FindFile(ctx(), nullptr, &s, &f, FIND_PREVIOUS), STATUS_SUCCESS);
    back.push_back(f.name);
    EXPECT_EQ(FindFile(ctx(), nullptr, &s, &f, FIND_PREVIOUS), STATUS_FILE_NOT_FOUND);
    EXPECT_EQ(back, (std::vector<std::u16string>{u"c.txt", u"a.txt"}));
    EXPECT_EQ(CloseSearch(s), STATUS_SUCCESS);

    // A search that matched nothing is kept until closed; back from before
    // the first entry is a bad request.
    ASSERT_EQ(FindFile(ctx(), u"\\*.zip", &s, &f, FIND_FIRST), STATUS_FILE_NOT_FOUND);
    ASSERT_NE(s, nullptr);
    // With no match the position stays at -1, before the first entry.
    EXPECT_EQ(s->position, -1);
    EXPECT_EQ(FindFile(ctx(), nullptr, &s, &f, FIND_PREVIOUS), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(CloseSearch(s), STATUS_SUCCESS);

    // FIND_ONE needs no search record and takes an exact name; a pattern such as "c.*" is refused,
    // even though it would match one file.
    EXPECT_EQ(FindFile(ctx(), u"\\c.txt", nullptr, &f, FIND_ONE), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(f.name), u"c.txt");
    EXPECT_EQ(FindFile(ctx(), u"\\c.*", nullptr, &f, FIND_ONE), STATUS_MISSING_PATH);
    EXPECT_EQ(FindFile(ctx(), u"\\none\\*", &s, &f, FIND_FIRST), STATUS_PATH_NOT_FOUND);
    EXPECT_EQ(FindFile(ctx(), u"\\a\\", &s, &f, FIND_FIRST), STATUS_NOT_A_DIRECTORY);
    // FIND_FIRST needs both a place to return the search and a path, and each omission has its own
    // status.
    EXPECT_EQ(FindFile(ctx(), u"\\*", nullptr, &f, FIND_FIRST), STATUS_NO_HANDLE_POINTER);
    EXPECT_EQ(FindFile(ctx(), nullptr, &s, &f, FIND_FIRST), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(CloseSearch(nullptr), STATUS_NO_HANDLE_POINTER);
}

TEST_F(Namespace, LongNamesGoToAnExtensionAndBack) {
    MakeFile(u"\\f", Pattern(3000, 2));
    // The backslash is not part of the name, so the name has 65 characters of two bytes each.
    const std::u16string longName = u"\\" + std::u16string(65, u'L');  // 130 bytes
    ObjectId moved;
    ASSERT_EQ(Move(u"\\f", longName, &moved), STATUS_SUCCESS);
    EXPECT_EQ(NameLength(moved), 130u);
    EXPECT_FALSE(Exists(u"\\f"));
    EXPECT_EQ(Content(longName), Pattern(3000, 2));
    // Going back to a short name must shrink the recorded length to 2 bytes, and the content must
    // survive both moves and the reopen.
    ASSERT_EQ(Move(longName, u"\\g", &moved), STATUS_SUCCESS);
    EXPECT_EQ(NameLength(moved), 2u);
    Reopen();
    EXPECT_EQ(Content(u"\\g"), Pattern(3000, 2));
    EXPECT_FALSE(Exists(longName));
}

TEST_F(Namespace, ManyMovesWithinAndAcrossFullDirectories) {
    Dir(u"\\d");
    Dir(u"\\e");
    // More entries than one chunk of directory data holds.
    const int kFiles = 40;
    // Size and seed both depend on i, so entries mixed up by a move would show as wrong content.
    for (int i = 0; i < kFiles; i++) MakeFile(u"\\d\\f" + U16(std::to_string(i)), Pattern(20 + i, uint8_t(i)));
    for (int i = 0; i < kFiles; i++) {
        std::u16string from = u"\\d\\f" + U16(std::to_string(i));
        // Even files are renamed within their directory and odd ones go to the other: 4 becomes
        // "\d\renamed4" and 5 becomes "\e\moved5". Entries therefore leave and enter "\d" in turn.
        std::u16string to = i % 2 == 0 ? u"\\d\\renamed" + U16(std::to_string(i))
                                       : u"\\e\\moved" + U16(std::to_string(i));
        ASSERT_EQ(Move(from, to), STATUS_SUCCESS) << i;
    }
    Reopen();
    for (int i = 0; i < kFiles; i++) {
        std::u16string now = i % 2 == 0 ? u"\\d\\renamed" + U16(std::to_string(i))
                                        : u"\\e\\moved" + U16(std::to_string(i));
        // The old name must be gone as well, since a move that left its source entry behind would
        // still pass the content check.
        EXPECT_FALSE(Exists(u"\\d\\f" + U16(std::to_string(i))));
        ASSERT_EQ(Content(now), Pattern(20 + i, uint8_t(i))) << i;
    }
    // The directories hold exactly what was moved into them.
    for (const auto& [dir, count] : {std::pair{u"\\d\\*", kFiles / 2}, std::pair{u"\\e\\*", kFiles / 2}}) {
        SearchRecord* s = nullptr;
        FindData f;
        int found = 0;
        for (FsStatus st = FindFile(ctx(), dir, &s, &f, FIND_FIRST); st == STATUS_SUCCESS;
             st = FindFile(ctx(), nullptr, &s, &f, FIND_NEXT))
            found++;
        EXPECT_EQ(found, count);
        CloseSearch(s);
    }
}

TEST_F(Namespace, AnOpenFileFollowsItsMove) {
    Dir(u"\\d");
    MakeFile(u"\\f", Pattern(100, 3));
    OpenFileRecord* r = nullptr;
    ASSERT_EQ(OpenFile(u"\\f", 3, &r), STATUS_OPENED_EXISTING);
    ObjectId moved;
    ASSERT_EQ(Move(u"\\f", u"\\d\\f2", &moved), STATUS_SUCCESS);
    // The open record must take over the new object id and the new parent, since the write and the
    // close below work through it.
    EXPECT_TRUE(SameId(r->file, moved));
    EXPECT_TRUE(SameId(r->parent, Id(u"\\d")));
    // The handle has not been moved from position 0, so this replaces the first 50 of the 100
    // bytes and leaves the size as it was.
    ASSERT_EQ(Write(r, Pattern(50, 4)), STATUS_SUCCESS);
    ASSERT_EQ(CloseOpenFile(ctx(), r), STATUS_SUCCESS);
    Bytes want = Pattern(100, 3);
    // The temporary pattern lives until the end of the full expression, so its iterator stays
    // valid during the copy.
    std::copy_n(Pattern(50, 4).begin(), 50, want.begin());
    EXPECT_EQ(Content(u"\\d\\f2"), want);
}

TEST_F(Namespace, AttributesKeepTheIdAndACreationTimeGivesANewOne) {
    MakeFile(u"\\f", Pattern(10, 5));
    ObjectId before = Id(u"\\f"), object = before, parent;
    ObjectTarget t{u"\\f", nullptr, OBJECT_RESOLVE, &object, &parent};
    DWORD hidden = FILE_ATTRIBUTE_HIDDEN;
    ASSERT_EQ(SetObjectInfo(ctx(), &t, &hidden, nullptr, nullptr), STATUS_SUCCESS);
    // A change of attributes alone leaves the id as it was, whereas the creation time set below
    // gives the object a new one; ids kept across such a call must be looked up again.
    EXPECT_TRUE(SameId(Id(u"\\f"), before));
    const FILETIME created{0x1234, 0x01D00000};
    ASSERT_EQ(SetObjectInfo(ctx(), &t, nullptr, &created, nullptr), STATUS_SUCCESS);
    ObjectId after = Id(u"\\f");
    EXPECT_FALSE(SameId(after, before));
    FindData f;
    // This target carries only the path, so later queries do not depend on an id that the creation
    // time has replaced.
    ObjectTarget byPath{u"\\f", nullptr, OBJECT_RESOLVE, nullptr, nullptr};
    ASSERT_EQ(GetObjectInfo(ctx(), &byPath, &f), STATUS_SUCCESS);
    // The attribute set earlier has to survive the rewrite made for the creation time, along with
    // size and name.
    EXPECT_EQ(f.attributes, DWORD(FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(f.creationTime.dwLowDateTime, 0x1234u);
    EXPECT_EQ(f.creationTime.dwHighDateTime, 0x01D00000u);
    EXPECT_EQ(f.size, 10u);
    EXPECT_EQ(std::u16string(f.name), u"f");
    // The root's creation time rewrites the root.
    const ObjectId root = meta()->rootId;
    // An empty path names the root here.
    ObjectTarget r{u"", nullptr, OBJECT_RESOLVE, nullptr, nullptr};
    ASSERT_EQ(SetObjectInfo(ctx(), &r, nullptr, &created, nullptr), STATUS_SUCCESS);
    // The root also gets a new id, so the metadata must follow it at once; the reopen then has to
    // find the new root, and the file under it, from the flash.
    EXPECT_FALSE(SameId(meta()->rootId, root));
    Reopen();
    EXPECT_EQ(Content(u"\\f"), Pattern(10, 5));
    ASSERT_EQ(GetObjectInfo(ctx(), &r, &f), STATUS_SUCCESS);
    EXPECT_EQ(f.creationTime.dwLowDateTime, 0x1234u);
    DWORD a = 0;
    ASSERT_EQ(GetObjectAttributes(ctx(), &byPath, &a), STATUS_SUCCESS);
    EXPECT_EQ(a, DWORD(FILE_ATTRIBUTE_HIDDEN));
}

TEST_F(Namespace, HandleChecksOfSizeAndFlush) {
    MakeFile(u"\\f", Pattern(77, 6));
    OpenFileRecord* reader = nullptr;
    ASSERT_EQ(OpenFile(u"\\f", 2, &reader), STATUS_OPENED_EXISTING);
    DWORD size = 0;
    EXPECT_EQ(GetOpenFileSize(ctx(), reader, &size), STATUS_SUCCESS);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(FlushHandle(ctx(), reader), STATUS_BAD_HANDLE) << "no write access";
    // The copy has the same contents at another address and is still refused, so contents alone do
    // not make a record a valid handle.
    OpenFileRecord forged = *reader;
    EXPECT_EQ(GetOpenFileSize(ctx(), &forged, &size), STATUS_BAD_HANDLE);
    EXPECT_EQ(GetOpenFileSize(ctx(), nullptr, &size), STATUS_BAD_HANDLE);
    ASSERT_EQ(CloseOpenFile(ctx(), reader), STATUS_SUCCESS);
}

TEST_F(Namespace, VolumeControlCodes) {
    // One byte more than the statistics need, so that the call with length 49 passes a length the
    // buffer really has.
    BYTE stats[49];
    DWORD returned = 0;
    // The length must be exactly 48: one byte less and one more are both refused.
    EXPECT_EQ(VolumeControl(ctx(), stats, 47, &returned, VOLUME_CONTROL_STATISTICS, 1), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(VolumeControl(ctx(), stats, 49, &returned, VOLUME_CONTROL_STATISTICS, 1), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(VolumeControl(ctx(), stats, 48, &returned, VOLUME_CONTROL_STATISTICS, 7), STATUS_SUCCESS);
    EXPECT_EQ(returned, 48u);
    // The 7 passed as the last argument comes back in the first byte of the statistics.
    EXPECT_EQ(stats[0], 7u);
    EXPECT_EQ(VolumeControl(ctx(), stats, 1, &returned, 3, 0), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(VolumeControl(ctx(), nullptr, 1, &returned, VOLUME_CONTROL_RECLAIM_STATE, 0), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(VolumeControl(ctx(), stats, 1, &returned, VOLUME_CONTROL_RECLAIM_STATE, 0), STATUS_SUCCESS);
    EXPECT_EQ(stats[0], 0u);
    EXPECT_EQ(returned, 1u);
    // Starting a reclaim returns no data, so it accepts a null buffer and a null count.
    EXPECT_EQ(VolumeControl(ctx(), nullptr, 0, nullptr, VOLUME_CONTROL_RECLAIM, 0), STATUS_SUCCESS);
    EXPECT_EQ(GetReclaimThreshold(ctx()), 100u);
}

}  // namespace

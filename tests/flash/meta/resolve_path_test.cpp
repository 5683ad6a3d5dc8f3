// Path resolution over a created tree, through the name cache as the tree
// was built, after a remount's fill, and by directory scans while the cache
// is not filled; and the bounds of the fill.
#include <cstring>
#include <map>

#include "meta_fixture.h"

namespace {

// One path and the answer expected of it, shared by the resolution and the scan tests. An empty
// object means the call must hand back the none id; an empty parent is simply not compared by
// CheckTable. The names are keys of ids_.
struct PathCase {
    std::string label;
    std::u16string path;
    FsStatus status;
    std::string parent;  // names of the tree below; "" for none
    std::string object;
};

// Two names whose hashes agree in their low 23 bits (found by a search over
// n0, n1, ...; checked below).
const std::pair<std::u16string, std::u16string> kTwins{u"n356", u"n153000"};

// Builds the same small tree for each test and keeps the ids, so that answers are compared by
// identity and not by status alone.
class ResolveTest : public MetaTest {
protected:
    void SetUp() override {
        MetaTest::SetUp();
        FormatVolume();
        ids_["root"] = Root();
        ids_["dir"] = MakeDir(Root(), u"dir");
        ids_["sub"] = MakeDir(ids_["dir"], u"sub");
        ids_["deep"] = MakeFile(ids_["sub"], u"deep.txt");
        ids_["file"] = MakeFile(Root(), u"file.txt");
        ids_["abc"] = MakeFile(Root(), u"abc");
        ids_["name64"] = MakeFile(ids_["dir"], name64_);
        ids_["name65"] = MakeFile(ids_["dir"], name65_);
        ids_["twinA"] = MakeFile(ids_["dir"], twins_.first);
        ids_["twinB"] = MakeFile(ids_["dir"], twins_.second);
        // A directory whose data object is gone reads as empty.
        ids_["nodata"] = MakeDir(Root(), u"nodata");
        // The data object is deleted while the slot still names it; only then is the slot cleared,
        // which leaves a directory header with no data.
        ASSERT_EQ(DeleteSlotObject(ctx(), &ids_["nodata"], 0, SLOT_DIRECTORY_DATA), STATUS_SUCCESS);
        ASSERT_EQ(ClearSlotList(ctx(), &ids_["nodata"], SLOT_DIRECTORY_DATA), STATUS_SUCCESS);
    }

    // The status tells where the walk stopped. A missing last component gives
    // STATUS_FILE_NOT_FOUND and still a parent, as \dir\missing gives dir; a missing name or a
    // file before the last component gives STATUS_PATH_NOT_FOUND and no parent. A separator after
    // a file gives STATUS_NOT_A_DIRECTORY, but after a missing name it changes nothing.
    std::vector<PathCase> Cases() const {
        const std::u16string d = u"\\dir\\";
        return {
            {"Empty", u"", 0, "root", "root"},
            {"OneSeparator", u"\\", 0, "root", "root"},
            {"TwoSeparators", u"\\\\", 0, "root", "root"},
            {"Directory", u"\\dir", 0, "root", "dir"},
            {"ForwardSlash", u"/dir", 0, "root", "dir"},
            {"DoubleLeadingSeparator", u"\\\\dir", 0, "root", "dir"},
            {"NoLeadingSeparator", u"dir", 0, "root", "dir"},
            {"OtherCase", u"\\DIR", 0, "root", "dir"},
            {"DirectoryTrailingSeparator", u"\\dir\\", 0, "root", "dir"},
            {"DirectoryTrailingRun", u"\\dir\\\\/", 0, "root", "dir"},
            {"Deep", u"\\dir\\sub\\deep.txt", 0, "sub", "deep"},
            {"DeepMixedSeparatorsAndCase", u"\\dir/sub\\\\DEEP.TXT", 0, "sub", "deep"},
            {"FileTrailingSeparator", u"\\dir\\sub\\deep.txt\\", STATUS_NOT_A_DIRECTORY, "", ""},
            {"File", u"\\file.txt", 0, "root", "file"},
            {"RootFileTrailingSeparator", u"\\file.txt\\", STATUS_NOT_A_DIRECTORY, "", ""},
            {"FileBeforeLast", u"\\file.txt\\x", STATUS_PATH_NOT_FOUND, "", ""},
            {"FileBeforeLastTrailingSeparator", u"\\file.txt\\x\\", STATUS_PATH_NOT_FOUND, "", ""},
            {"MissingLast", u"\\dir\\missing", STATUS_FILE_NOT_FOUND, "dir", ""},
            {"MissingLastTrailingSeparator", u"\\dir\\missing\\", STATUS_FILE_NOT_FOUND, "dir", ""},
            {"MissingBeforeLast", u"\\dir\\missing\\x", STATUS_PATH_NOT_FOUND, "", ""},
            {"LowerCaseStored", u"\\ABC", 0, "root", "abc"},
            {"Name64", d + name64_, 0, "dir", "name64"},
            {"Name65", d + name65_, 0, "dir", "name65"},
            {"Name65OtherCase", d + std::u16string(65, u'B'), 0, "dir", "name65"},
            {"TwinA", d + twins_.first, 0, "dir", "twinA"},
            {"TwinB", d + twins_.second, 0, "dir", "twinB"},
            {"NoDataDirectory", u"\\nodata", 0, "root", "nodata"},
            {"NoDataChild", u"\\nodata\\x", STATUS_FILE_NOT_FOUND, "nodata", ""},
            {"NoDataGrandchild", u"\\nodata\\x\\y", STATUS_PATH_NOT_FOUND, "", ""},
        };
    }

    void CheckTable(const char* when) {
        for (const PathCase& c : Cases()) {
            // Preset to a value that is not the none id, so an output the call does not write
            // cannot pass the check for none.
            ObjectId parent{1, 1}, object{1, 1};
            FsStatus status = Resolve(c.path, &parent, &object);
            EXPECT_EQ(status, c.status) << when << ": " << c.label;
            if (status != c.status) continue;
            if (!c.parent.empty()) {
                EXPECT_TRUE(SameId(parent, ids_.at(c.parent))) << when << ": " << c.label;
            }
            if (!c.object.empty()) {
                EXPECT_TRUE(SameId(object, ids_.at(c.object))) << when << ": " << c.label;
            } else {
                EXPECT_TRUE(IsNoneId(object)) << when << ": " << c.label;
            }
        }
    }

    std::map<std::string, ObjectId> ids_;
    std::u16string name64_ = std::u16string(64, u'a');
    std::u16string name65_ = std::u16string(65, u'b');
    std::pair<std::u16string, std::u16string> twins_ = kTwins;
};

TEST_P(ResolveTest, TableAsBuiltAfterRemountAndByScan) {
    CheckTable("as built");
    Remount();
    EXPECT_EQ(meta()->nameCacheFilled, 1);
    // Only the root's id is read again; the ids of the other objects must still hold after the
    // remount.
    ids_["root"] = Root();
    CheckTable("after remount");
    // The flag alone sends the resolution to the directory scans; it is set again below without a
    // new fill.
    meta()->nameCacheFilled = 0;
    CheckTable("by scan");
    meta()->nameCacheFilled = 1;
}

// The scan walk answers as the resolution does: mode 1 the object, mode 0
// the directory that holds the last component (which it does not judge).
TEST_P(ResolveTest, ScanPathAnswersAsResolvePath) {
    // Paths the resolution refuses at their last component still have a
    // holding directory.
    const std::map<std::string, std::string> holder = {{"FileTrailingSeparator", "sub"},
                                                       {"RootFileTrailingSeparator", "root"}};
    for (const PathCase& c : Cases()) {
        SCOPED_TRACE(c.label);
        ObjectId object{1, 1};
        EXPECT_EQ(ScanPath(ctx(), &object, c.path.c_str(), &ids_["root"], SCAN_PATH_OBJECT),
                  c.status);
        if (c.object.empty()) {
            EXPECT_TRUE(IsNoneId(object));
        } else {
            EXPECT_TRUE(SameId(object, ids_.at(c.object)));
        }

        ObjectId parent{1, 1};
        // In parent mode the last component does not count, so \dir\missing, STATUS_FILE_NOT_FOUND
        // in object mode, becomes 0 with dir. Only a failure before the last component remains, as
        // in \dir\missing\x.
        FsStatus want = c.status == STATUS_PATH_NOT_FOUND ? STATUS_PATH_NOT_FOUND : 0;
        EXPECT_EQ(ScanPath(ctx(), &parent, c.path.c_str(), &ids_["root"], SCAN_PATH_PARENT), want);
        if (want != 0) {
            EXPECT_TRUE(IsNoneId(parent));
            continue;
        }
        auto h = holder.find(c.label);
        // Rows with STATUS_NOT_A_DIRECTORY carry no parent in the table, so theirs comes from
        // holder; a new row of that kind needs an entry there, or the assertion below stops the
        // test.
        const std::string& name = h != holder.end() ? h->second : c.parent;
        ASSERT_FALSE(name.empty());
        EXPECT_TRUE(SameId(parent, ids_.at(name)));
    }
}

TEST_P(ResolveTest, ScanPathTakesPatternsAndAStartDirectory) {
    // Patterns ignore case, and a file cannot stand for a component before the last: \f*\x fits
    // only file.txt and so fails with STATUS_PATH_NOT_FOUND, while \*\sub\deep.txt goes through
    // dir. In parent mode the last pattern need not match: \dir\*.txt answers dir, although dir
    // itself holds no .txt file.
    const struct {
        const char* label;
        std::u16string path;
        const char* start;
        BYTE mode;
        FsStatus status;
        const char* object;  // "" for none
    } cases[] = {
        {"QuestionMark", u"\\d?r\\sub", "root", SCAN_PATH_OBJECT, 0, "sub"},
        {"StarFirstDirectory", u"\\*\\sub\\deep.txt", "root", SCAN_PATH_OBJECT, 0, "deep"},
        {"PatternFile", u"\\fil?.TXT", "root", SCAN_PATH_OBJECT, 0, "file"},
        {"PatternMissing", u"\\q*", "root", SCAN_PATH_OBJECT, STATUS_FILE_NOT_FOUND, ""},
        {"SearchDirectory", u"\\dir\\*.txt", "root", SCAN_PATH_PARENT, 0, "dir"},
        {"ParentSkipsFiles", u"\\f*\\x", "root", SCAN_PATH_PARENT, STATUS_PATH_NOT_FOUND, ""},
        {"ParentThroughPattern", u"\\s*\\*", "dir", SCAN_PATH_PARENT, 0, "sub"},
        {"FromStart", u"sub\\deep.txt", "dir", SCAN_PATH_OBJECT, 0, "deep"},
        {"StartIsAFile", u"x", "file", SCAN_PATH_OBJECT, STATUS_PATH_NOT_FOUND, ""},
        {"StartAlone", u"", "sub", SCAN_PATH_OBJECT, 0, "sub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ObjectId out{1, 1};
        EXPECT_EQ(ScanPath(ctx(), &out, c.path.c_str(), &ids_.at(c.start), c.mode), c.status);
        if (*c.object == 0) {
            EXPECT_TRUE(IsNoneId(out));
        } else {
            EXPECT_TRUE(SameId(out, ids_.at(c.object)));
        }
    }
    ObjectId out;
    EXPECT_EQ(ScanPath(ctx(), &out, u"\\dir", &ids_["root"], 2), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ScanPath(ctx(), &out, nullptr, &ids_["root"], 1), STATUS_INVALID_ARGUMENT);
}

// The name field starts at byte 48 of the header and takes 128 bytes, enough for 64 characters.
// One character more, and the field holds the id of an extension object, which keeps the whole
// name.
TEST_P(ResolveTest, LongNamesReadBackAndLiveWhereTheyShould) {
    EXPECT_EQ(StoredName(ids_["name64"]), name64_);
    EXPECT_EQ(StoredName(ids_["name65"]), name65_);
    Bytes h64 = ReadChunk(ids_["name64"]);
    // Bytes 22 and 23 hold the name's length in bytes, low byte first: 64 characters give 128, and
    // the 65 below give 130.
    EXPECT_EQ(h64[22] | (h64[23] << 8), 128);
    EXPECT_EQ(0, std::memcmp(h64.data() + 48, name64_.data(), 128)) << "inline";
    Bytes h65 = ReadChunk(ids_["name65"]);
    EXPECT_EQ(h65[22] | (h65[23] << 8), 130);
    // The id takes bytes 48 to 51, so the other 176 - 52 = 124 bytes must still read as erased
    // flash.
    EXPECT_EQ(Bytes(h65.begin() + 52, h65.begin() + 176), Bytes(124, 0xFF))
        << "only the extension's id in the name field";
    ObjectId extension;
    std::memcpy(&extension, h65.data() + 48, 4);
    BYTE kind = 0, state = 0;
    ASSERT_EQ(GetFragmentStatus(ctx(), &extension, &kind, &state), STATUS_SUCCESS);
    EXPECT_EQ(state, 0x30) << "committed with the header";
    Bytes stored = ReadData(extension, 0, 130, 130, 1);
    EXPECT_EQ(0, std::memcmp(stored.data(), name65_.data(), 130));
}

// Guards the twin rows of the table. Should the hash function change, those rows could still pass
// without any collision to sort out; this test fails instead, and a new pair must be searched for.
TEST_P(ResolveTest, TwinNamesShareCacheCandidates) {
    DWORD a = 0, b = 0;
    HashName(twins_.first.c_str(), DWORD(twins_.first.size()), &a);
    HashName(twins_.second.c_str(), DWORD(twins_.second.size()), &b);
    EXPECT_EQ(a & 0x7FFFFF, b & 0x7FFFFF);
    EXPECT_NE(a, b);
}

TEST_P(ResolveTest, FillOverACycleIsCorrupt) {
    // An entry in \dir\sub naming \dir closes a loop; the mount's check of
    // the folders finds \dir's header named twice before the fill meets it.
    ObjectId data;
    DWORD size = 0;
    DirectoryData(ids_["sub"], &data, &size);
    DWORD hash = 0;
    HashPathComponent(u"loop", &hash);
    // STATUS_METADATA_CHANGED is the answer expected here with the entry added, so a check for
    // STATUS_SUCCESS would stop the test.
    ASSERT_EQ(AddDirectoryEntry(ctx(), &data, &ids_["dir"], hash, size), STATUS_METADATA_CHANGED);
    Unmount();
    EXPECT_EQ(Mount(false), STATUS_TREE_CORRUPT);
}

TEST_P(ResolveTest, FillDeeperThanHalfThePathLimitIsCorrupt) {
    // Four levels of directories: a limit of 10 gives 10 / 2 = 5 and mounts, a limit of 8 gives 4
    // and is already refused. The setting is changed while unmounted, since the fill it bounds
    // runs at mount.
    MakePath(u"\\a\\b\\c\\d", OBJECT_TYPE_DIRECTORY);
    Unmount();
    settings_.MaxPathLength = 10;  // at most 5 levels below the root
    EXPECT_EQ(Mount(false), STATUS_SUCCESS);
    Unmount();
    settings_.MaxPathLength = 8;
    EXPECT_EQ(Mount(false), STATUS_FILE_CORRUPT);
}

TEST_P(ResolveTest, FillRefusesMoreEntryPositionsThanIndexesHold) {
    ObjectId data;
    DWORD size = 0;
    DirectoryData(Root(), &data, &size);
    // One chunk more than the limit's whole chunks, in bytes. Were the limit 1000 with 64 entries
    // a chunk, 1000 / 64 + 1 = 16 chunks would give 1024 positions. Only the size is made up, so
    // no directory of that length has to be built.
    DWORD tooMany = (DIRECTORY_ENTRY_LIMIT / meta()->layout.entriesPerChunk + 1) * Cm();
    EXPECT_EQ(CacheDirectoryEntries(ctx(), &data, tooMany), STATUS_FILE_CORRUPT);
}

TEST_P(ResolveTest, MissingArguments) {
    EXPECT_EQ(ResolvePath(nullptr, u"\\dir", nullptr, nullptr), STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ResolvePath(ctx(), nullptr, nullptr, nullptr), STATUS_INVALID_ARGUMENT);
    // Both outputs are optional: a caller that only asks whether a path exists passes null for
    // them.
    EXPECT_EQ(Resolve(u"\\dir\\sub", nullptr, nullptr), STATUS_SUCCESS);
}

INSTANTIATE_META(ResolveTest);

}  // namespace

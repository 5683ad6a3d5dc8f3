// Fixture of the metadata tests.
#include "meta_fixture.h"
#include "repair.h"
#include "volume_engine.h"
#include "volume_state.h"

#include "driver_state.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/flash_model.h"
#include "platform/platform.h"
#include "windows.h"

namespace flash = platform::flash;

// Brings a volume up on the simulated flash for each test, takes it down again and wraps the
// metadata calls in short helpers. SetUp resets the platform and the driver state; FormatVolume
// then creates the region and mounts it, and must run before any helper that goes through ctx().
// Mount either leaves the whole open to the engine or runs its steps one by one, as engineOpen_
// says. Object ids go stale when a header is rewritten, so tests look them up again by path.
// TearDown unmounts before it reads the flash counters, so the close is checked as well.
std::string ChunkName(const ::testing::TestParamInfo<WORD>& info) {
    return "Cm" + std::to_string(info.param);
}

std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

void MetaTest::SetUp() {
    platform::Reset();
    DriverStateReset();
    platform::clock::UseVirtualTime();
    platform::clock::SetVirtualUtcStart(kStartFileTime);
    flashControl_ = CreateMutexW(nullptr, FALSE, u"Flash Control");
    ASSERT_NE(flashControl_, nullptr);
    GetDriverState()->flashControl = flashControl_;
    flash::Knobs knobs;
    knobs.strict = true;
    knobs.requireFlashControl = true;
    knobs.log = false;
    flash::Configure(knobs);
}

void MetaTest::TearDown() {
    // A fault left armed by a test that stopped early would otherwise strike inside Unmount.
    platform::faults::DisarmAll();
    if (mounted_) Unmount();
    ExpectCleanFlash();
    DriverStateReset();
    // The driver state was given this same handle in SetUp, so it is reset before the handle is
    // closed.
    CloseHandle(flashControl_);
    platform::clock::UseRealTime();
}

void MetaTest::ExpectCleanFlash() {
    flash::Counters counters = flash::GetCounters();
    EXPECT_EQ(counters.bitSetAttempts, 0u) << "a program tried to set a bit from 0 to 1 at 0x"
                                           << std::hex << counters.firstBitSetAddress;
    EXPECT_EQ(counters.flashControlViolations, 0u);
}

void MetaTest::FormatVolume() {
    // Fragments of 2 Cm with a split layout: the split chunk is Cm.
    DWORD fragment = 2u * Cm();
    flash::RegionConfig config;
    config.name = u"Flash Disk";
    // With Cm 512 a fragment is 1024 bytes and a unit 32 KiB, with Cm 1024 they are 2048 bytes and
    // 64 KiB. The default of ten units gives 320 fragments in both cases.
    config.unitSize = 32u * fragment;
    config.unitCount = unitCount_;
    config.splitStride = 4;
    std::string error;
    ASSERT_NE(flash::CreateRegion(config, &error), KFLASH_NO_REGION) << error;
    ASSERT_EQ(Mount(true), STATUS_SUCCESS);
}

FsStatus MetaTest::Mount(bool format) {
    // New state objects for each mount, so that a remount can know only what is on flash. The old
    // ones are destroyed here: pointers from ctx() and meta() and the reference from Root() must
    // not be kept across a mount.
    ctx_ = std::make_unique<VolumeContext>();
    meta_ = std::make_unique<MetadataState>();
    driver_ = std::make_unique<DriverBand>();
    ctx_->metadata = meta_.get();
    ctx_->driver = driver_.get();
    FormatSettings fs{WORD(2u * Cm()), 10};
    if (engineOpen_) {
        // As the driver opens a volume: the volume state, the repair walk
        // after an unclean close, the sweep after a clean one, the mount
        // recorded, the name cache filled.
        FsStatus status = OpenVolumeEngine(ctx(), u"Flash Disk", format ? &fs : nullptr, &settings_);
        mounted_ = status == STATUS_SUCCESS;
        stateId_ = driver_->stateId;
        return status;
    }
    MetadataState* m = meta_.get();
    m->maxOpenFiles = settings_.MaxOpenFiles;
    m->maxPathLength = settings_.MaxPathLength;
    m->timeStampEnabled = settings_.TimeStampEnabled;
    m->openFilesMutex = CreateMutexW(nullptr, FALSE, nullptr);
    m->searchMutex = CreateMutexW(nullptr, FALSE, nullptr);
    m->reservationMutex = CreateMutexW(nullptr, FALSE, nullptr);
    FsStatus status = CreateNameCache(ctx());
    if (status != STATUS_SUCCESS) return status;
    info_ = MediumMountInfo{};
    status = OpenObjectStore(ctx(), &kMetaTreeHooks, &kMetaTreeHooks, u"Flash Disk",
                             format ? &fs : nullptr, &settings_, &info_);
    // A failed open leaves mounted_ false, so TearDown will not clean up; the name cache and the
    // mutexes made above are released here instead.
    if (status != STATUS_SUCCESS) {
        DestroyNameCache(ctx());
        CloseEngineMutexes(ctx());
        return status;
    }
    // Set before the remaining steps, so that if one of them fails TearDown still unmounts the
    // open store.
    mounted_ = true;
    m->plainChunk = info_.plainChunkSize;
    m->log2Chunk = Log2Exact(info_.splitChunkSize);
    m->log2Plain = Log2Exact(info_.plainChunkSize);
    status = ComputeObjectLayout(ctx(), info_.splitChunkSize);
    if (status != STATUS_SUCCESS) return status;
    // Of two roots the first is discarded and the second kept. With no root, one is created
    // further down, once the sequence is set.
    if (info_.rootCount == 2) {
        DiscardFragment(ctx(), &info_.roots[0]);
        m->rootId = info_.roots[1];
    } else if (info_.rootCount == 1) {
        m->rootId = info_.roots[0];
    }
    // The volume-state record left to the test: the next number follows
    // the highest one on the medium.
    DWORD highest = 0;
    FragmentAddress at{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE}, next;
    // Each fragment found becomes the starting point of the next call, until the walk reports no
    // further one. own starts at 0 every time, so a number that is not read cannot raise the
    // highest. A highest number of 7 makes the sequence 8.
    while (EnumerateFragments(ctx(), &at, &next, 0x80, 0x30) == STATUS_SUCCESS) {
        DWORD own = 0;
        DWORD length = 4;
        ReadObject(ctx(), &own, &next, &length, HEADER_OFFSET_OWN_NUMBER, Cm(), 0);
        if (own > highest) highest = own;
        at = next;
    }
    m->sequence = highest + 1;
    // Without a root the numbering restarts at 0, and the root is the first object created, with
    // an empty name and no parent.
    if (info_.rootCount == 0) {
        m->sequence = 0;
        ObjectId root;
        status = CreateObjectInDirectory(ctx(), u"", &root, &kNoObject, 0x10,
                                         OBJECT_TYPE_DIRECTORY);
        if (status != STATUS_SUCCESS) return status;
    }
    return FillNameCache(ctx());
}

// Needs a mounted volume, and clears mounted_ so that TearDown does not unmount a second time.
void MetaTest::Unmount() {
    DestroyNameCache(ctx());
    CloseObjectStore(ctx());
    EXPECT_EQ(CloseEngineMutexes(ctx()), STATUS_SUCCESS);
    mounted_ = false;
}

void MetaTest::Remount() {
    Unmount();
    ASSERT_EQ(Mount(false), STATUS_SUCCESS);
}

FsStatus MetaTest::Create(const ObjectId& parent, const std::u16string& name, BYTE type,
                          ObjectId* out, DWORD attributes) {
    return CreateObjectInDirectory(ctx(), name.c_str(), out, &parent, attributes, type);
}

// ASSERT macros cannot be used in a function that returns a value, so a failure is only recorded
// and the id handed back may be kNoObject.
ObjectId MetaTest::MakeFile(const ObjectId& parent, const std::u16string& name) {
    ObjectId id = kNoObject;
    EXPECT_EQ(Create(parent, name, OBJECT_TYPE_FILE, &id), STATUS_SUCCESS);
    return id;
}

ObjectId MetaTest::MakeDir(const ObjectId& parent, const std::u16string& name) {
    ObjectId id = kNoObject;
    EXPECT_EQ(Create(parent, name, OBJECT_TYPE_DIRECTORY, &id, 0x10), STATUS_SUCCESS);
    return id;
}

ObjectId MetaTest::MakePath(const std::u16string& path, BYTE lastType) {
    ObjectId dir = Root();
    size_t start = 0;
    while (start < path.size() && path[start] == u'\\') start++;
    while (start < path.size()) {
        size_t end = path.find(u'\\', start);
        bool last = end == std::u16string::npos;
        std::u16string name = path.substr(start, last ? std::u16string::npos : end - start);
        ObjectId parent, found;
        // Resolves the whole prefix up to this component. For \a\b\f the rounds ask for \a, \a\b
        // and \a\b\f, and a component that already exists is reused, whatever its type.
        FsStatus status = Resolve(path.substr(0, last ? path.size() : end), &parent, &found);
        if (status == STATUS_SUCCESS) {
            dir = found;
        } else {
            dir = last && lastType == OBJECT_TYPE_FILE ? MakeFile(dir, name) : MakeDir(dir, name);
        }
        if (last) break;
        start = end + 1;
    }
    return dir;
}

FsStatus MetaTest::Resolve(const std::u16string& path, ObjectId* parent, ObjectId* object) {
    return ResolvePath(ctx(), path.c_str(), parent, object);
}

// The outputs are cleared first because a failed ASSERT returns from this function only: the
// caller goes on and then sees no data and size 0.
void MetaTest::DirectoryData(const ObjectId& dir, ObjectId* data, DWORD* size) {
    *data = kNoObject;
    *size = 0;
    ASSERT_EQ(ReadSlotEntry(ctx(), data, &dir, SLOT_DIRECTORY_DATA), STATUS_SUCCESS);
    ASSERT_EQ(ReadObjectSize(ctx(), size, &dir), STATUS_SUCCESS);
}

int MetaTest::EntriesNamed(const ObjectId& dir, const std::u16string& name) {
    ObjectId data;
    DWORD size = 0;
    DirectoryData(dir, &data, &size);
    int found = 0;
    for (DWORD i = 0; i < DirectoryEntryCount(ctx(), size); i++) {
        ObjectId child;
        DWORD hash = 0;
        // Entries that do not read successfully are passed over. Counting on after a match is what
        // lets a test notice the same name linked twice.
        if (ReadDirectoryEntry(ctx(), &child, &hash, &data, size, i) != STATUS_SUCCESS) continue;
        if (StoredName(child) == name) found++;
    }
    return found;
}

Bytes MetaTest::ReadData(const ObjectId& root, DWORD offset, DWORD length, DWORD size,
                         BYTE plain) {
    // The 0xEE filling makes bytes that the read did not write stand out.
    Bytes bytes(length, 0xEE);
    DWORD got = length;
    EXPECT_EQ(ReadObject(ctx(), bytes.data(), &root, &got, offset, size, plain), STATUS_SUCCESS);
    EXPECT_EQ(got, length);
    return bytes;
}

Bytes MetaTest::ReadChunk(const ObjectId& id) { return ReadData(id, 0, Cm(), Cm(), 0); }

std::u16string MetaTest::StoredName(const ObjectId& header) {
    WORD length = 0;
    if (ReadObjectNameLength(ctx(), &header, &length) != STATUS_SUCCESS) return u"?";
    // The stored length is in bytes, two for each character: 6 for "abc" gives a string of 3.
    std::u16string name(length / 2, u'\0');
    if (ReadObjectName(ctx(), name.data(), length, &header, length) != STATUS_SUCCESS) return u"?";
    return name;
}

DWORD MetaTest::FragmentsIn(BYTE state) {
    DWORD count = 0;
    FragmentAddress at{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE}, next;
    while (EnumerateFragments(ctx(), &at, &next, 0xFF, state) == STATUS_SUCCESS) {
        count++;
        at = next;
    }
    return count;
}

ObjectId MetaTest::At(const std::u16string& path) {
    ObjectId found = kNoObject;
    EXPECT_EQ(Resolve(path, nullptr, &found), STATUS_SUCCESS) << std::string(path.begin(), path.end());
    return found;
}

// Each step runs only while status is still success, so the first failure skips the rest and is
// returned.
FsStatus MetaTest::Delete(const ObjectId& object) {
    BYTE type = 0;
    FsStatus status = ReadObjectType(ctx(), &type, &object);
    DWORD parentNumber = 0;
    if (status == STATUS_SUCCESS)
        status = ReadHeaderBytes(ctx(), &parentNumber, &object, HEADER_OFFSET_PARENT_NUMBER, 4);
    ObjectId parent = kNoObject;
    // The header holds its parent's number, not its id, so the parent's present header is searched
    // for by that number.
    if (status == STATUS_SUCCESS) status = FindHeaderByNumber(ctx(), &parent, parentNumber);
    if (status == STATUS_SUCCESS) status = MarkHeaderDeleted(ctx(), &object);
    ObjectId record = kNoObject;
    if (status == STATUS_SUCCESS) status = ReadValueRecordId(ctx(), &record, &object);
    WORD bytes = 0;
    BYTE depth = 0;
    // The depth needed to delete the data comes from the value record, so it is read before the
    // record itself is deleted below.
    if (status == STATUS_SUCCESS) status = ReadRecordState(ctx(), &bytes, &depth, &record);
    const bool dir = type == OBJECT_TYPE_DIRECTORY;
    if (status == STATUS_SUCCESS)
        status = DeleteSlotObject(ctx(), &object, depth, dir ? SLOT_DIRECTORY_DATA : SLOT_FILE_DATA);
    if (status == STATUS_SUCCESS)
        status = DeleteSlotObject(ctx(), &object, 0, dir ? SLOT_DIRECTORY_RECORD : SLOT_FILE_RECORD);
    if (status == STATUS_SUCCESS) status = UnlinkObject(ctx(), &parent, &object);
    // This status is no failure but the request for a trim walk, whose own result then replaces
    // it.
    if (status == STATUS_METADATA_CHANGED) {
        DirectoryDataStep trim{DATA_STEP_TRIM, {0, 0, 0}, 0};
        status = CompactObjectChain(ctx(), &parent, &trim, COMPACT_DATA_WALK);
    }
    return status;
}

void MetaTest::MakeHeaderDue(const ObjectId& header) {
    for (;;) {
        BOOL due = FALSE;
        ASSERT_EQ(HeaderNeedsCompaction(ctx(), &header, &due), STATUS_SUCCESS);
        if (due) return;
        DWORD a = 0;
        ASSERT_EQ(ReadAttributes(ctx(), &a, &header), STATUS_SUCCESS);
        // Appends the value just read, so the attributes stay the same while slots are used up.
        // The expected status is STATUS_METADATA_CHANGED, not success.
        ASSERT_EQ(AppendAttributes(ctx(), &header, a), STATUS_METADATA_CHANGED);
    }
}

void MetaTest::FailProgram(uint32_t n) {
    // Starts from the current knobs, so the strict checks set in SetUp stay on while the fault is
    // active.
    flash::Knobs knobs = flash::CurrentKnobs();
    knobs.callFault = flash::CallFault::ReturnFalse;
    knobs.callFaultAt = n;
    knobs.callFaultOp = KFLASH_OP_PROGRAM;
    flash::Configure(knobs);
}

void MetaTest::NoFaults() {
    flash::Knobs knobs = flash::CurrentKnobs();
    knobs.callFault = flash::CallFault::None;
    flash::Configure(knobs);
}

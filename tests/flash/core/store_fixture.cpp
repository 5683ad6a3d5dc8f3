// Fixture of the object-store tests.
#include "store_fixture.h"

#include <algorithm>
#include <cstring>

#include "fragment_api.h"
#include "platform/faults.h"
#include "platform/flash_model.h"

namespace flash = platform::flash;

// Prepares a model of the metadata for one object, index 0, which the rest of the fixture checks
// roots and shapes against. The model is registered by address, so TearDown has to withdraw it
// before the fixture goes away.
void StoreTest::SetUp() {
    CoreFlashTest::SetUp();
    meta_ = ModelMetadata(1);
    UseModelMetadata(&meta_);
}

// The order matters: faults are disarmed first so the checks cannot be refused, the unit table is
// compared while the store is still open, and the model is withdrawn only after the close.
void StoreTest::TearDown() {
    platform::faults::DisarmAll();
    ExpectOpenTableMatchesMedium();
    EXPECT_EQ(meta_.malformedCalls, 0)
        << "the tree callback takes exactly one of its three pointers";
    CloseObjectStore(ctx());
    UseModelMetadata(nullptr);
    CoreFlashTest::TearDown();
}

// Passing format settings makes the open format a new region; MountStore passes null in their
// place and so takes the medium as it is.
void StoreTest::OpenStore(uint32_t unitSize, uint32_t unitCount, uint32_t stride, WORD fragmentSize,
                          WORD overhead) {
    region_ = CreateRegion(unitSize, unitCount, stride);
    unitSize_ = unitSize;
    FormatSettings format{fragmentSize, overhead};
    ASSERT_EQ(OpenObjectStore(ctx(), &kModelTreeHooks, &kModelTreeHooks, u"Flash Disk", &format,
                              &settings_, &info_),
              STATUS_SUCCESS);
}

FsStatus StoreTest::MountStore() {
    return OpenObjectStore(ctx(), &kModelTreeHooks, &kModelTreeHooks, u"Flash Disk", nullptr,
                           &settings_, &info_);
}

// Replaces the whole context, so whatever the store knows afterwards was read back from the
// medium. The roots and sizes held in a test's StoreObject are not refreshed.
void StoreTest::Reboot() {
    CloseObjectStore(ctx());
    flash::PowerOn();
    ctx_ = std::make_unique<VolumeContext>();
    ASSERT_EQ(MountStore(), STATUS_SUCCESS);
}

// Makes a single WriteObject call and carries its effect over to the shadow copy, also when the
// call fails after part of the bytes. Only a deferred write gets the two transaction flags, which
// live in the object so that later writes of the same transaction see them.
FsStatus StoreTest::WriteOnce(StoreObject* o, const uint8_t* data, DWORD offset, DWORD length,
                              BYTE mode, DWORD* writtenOut) {
    // A marker that shows whether the call set the count at all; if it did not, nothing counts as
    // written.
    DWORD written = 0xDEADBEEF;
    bool deferred = mode == STORE_MODE_DEFERRED;
    FsStatus status = WriteObject(ctx(), &ref_, &o->root, data, length, offset, o->size, &written,
                                  deferred ? &o->shapeBegun : nullptr,
                                  deferred ? &o->rootCommitted : nullptr, mode, o->plain);
    if (writtenOut != nullptr) *writtenOut = written;
    // A failing write still reports the bytes of the passes it finished.
    if (written == 0xDEADBEEF) written = 0;
    EXPECT_LE(written, length);
    // A count above the request would make the copy below read past the end of data.
    if (written > length) return STATUS_FAILURE;
    DWORD end = offset + written;
    if (o->shadow.size() < end) o->shadow.resize(end, 0xFF);
    // Null data stands for bytes of 0xFF.
    for (DWORD i = 0; i < written; i++) o->shadow[offset + i] = data ? data[i] : 0xFF;
    // An overwrite inside the object leaves the size alone: with size 10, 3 bytes at offset 2 keep
    // it at 10, while 5 bytes at offset 8 make it 13.
    o->size = std::max(o->size, end);
    // An immediate write has to have moved the header to the new root by the time it returns,
    // unless the power went. A deferred one keeps committedRoot at the old root until Commit.
    if (!deferred && flash::PowerIsOn()) {
        EXPECT_TRUE(SameAddress(meta_.Root(0), o->root)) << "the header names another root";
        o->committedRoot = o->root;
    }
    return status;
}

// Repeats WriteOnce while the store reports STATUS_METADATA_CHANGED, which means that only part
// was written. If the first of 3000 bytes' passes writes 1024, the next asks for 1976 at offset +
// 1024. Length 0 succeeds without a call, and another error returns at once with the finished
// bytes already in the shadow.
FsStatus StoreTest::Write(StoreObject* o, const uint8_t* data, DWORD offset, DWORD length,
                          BYTE mode) {
    DWORD done = 0;
    while (done < length) {
        DWORD written = 0;
        FsStatus status = WriteOnce(o, data ? data + done : nullptr, offset + done, length - done,
                                    mode, &written);
        if (status != STATUS_SUCCESS && status != STATUS_METADATA_CHANGED) return status;
        done += written;
        if (status == STATUS_SUCCESS) {
            EXPECT_EQ(done, length) << "0 before every byte was written";
            break;
        }
        // Without this a store that makes no progress would keep the loop running forever.
        if (written == 0) {
            ADD_FAILURE() << "5 without progress at " << offset + done;
            return STATUS_FAILURE;
        }
    }
    return STATUS_SUCCESS;
}

// Ends a deferred transaction from the bottom up: the tree below, then the root, and only then is
// the old root discarded, so a committed root exists at each moment. An object without a root has
// nothing to commit.
void StoreTest::Commit(StoreObject* o) {
    if (FragmentAddressIsNone(&o->root)) return;
    ASSERT_EQ(CommitObjectTree(ctx(), &o->root, Depth(o->size, o->plain), o->plain),
              STATUS_SUCCESS);
    BYTE state = 0;
    ASSERT_EQ(GetFragmentStatus(ctx(), &o->root, nullptr, &state), STATUS_SUCCESS);
    // The root may already be valid at this point, and then needs no commit of its own.
    if (StateAllocated(state)) {
        ASSERT_EQ(CommitFragment(ctx(), &o->root), STATUS_SUCCESS);
    }
    // The old root goes only if the transaction replaced a committed one; if the root is still the
    // same fragment, discarding it would destroy the live object.
    if (o->rootCommitted && !FragmentAddressIsNone(&o->committedRoot) &&
        !SameAddress(o->committedRoot, o->root)) {
        ASSERT_EQ(DiscardFragment(ctx(), &o->committedRoot), STATUS_SUCCESS);
    }
    o->committedRoot = o->root;
    o->shapeBegun = 0;
    o->rootCommitted = 0;
    // Records the root in the model, which later immediate writes and cuts are checked against.
    meta_.objects[0].roots.push_back(o->root);
}

// Unlike in Write, STATUS_METADATA_CHANGED needs no further call here: the new size holds under
// both results. On another status the object's size and shadow stay as they were.
FsStatus StoreTest::Truncate(StoreObject* o, DWORD newSize) {
    FsStatus status = TruncateObject(ctx(), &ref_, &o->root, newSize, o->size, o->plain);
    if (status == STATUS_SUCCESS || status == STATUS_METADATA_CHANGED) {
        o->size = newSize;
        o->shadow.resize(newSize);
        o->committedRoot = o->root;
        EXPECT_TRUE(meta_.objects[0].roots.empty() || SameAddress(meta_.Root(0), o->root))
            << "the header names another root";
    }
    return status;
}

// Adds up the units below spareIndex only, so the spare's fragments do not count as free. The
// counters are read one after another, so the sum is exact only while nothing else changes them.
DWORD StoreTest::RawFreeCount() const {
    DWORD free = 0;
    for (WORD u = 0; u < ctx_->units.spareIndex; u++) free += ctx_->units.table[u].freeCount.load();
    return free;
}

// Checks that the recorded shape is the one the size calls for and that no shape change or mark is
// still open.
void StoreTest::ExpectShapeInForce(const StoreObject& o) {
    WORD bytes = 0;
    BYTE depth = 0;
    ASSERT_TRUE(meta_.ShapeInForce(0, &bytes, &depth));
    EXPECT_EQ(bytes, ShapeLastChunkBytes(&Geo(), o.size, o.plain));
    EXPECT_EQ(depth, Depth(o.size, o.plain));
    EXPECT_FALSE(meta_.ShapeOpen(0));
    EXPECT_EQ(meta_.OpenMarks(0), 0);
}

Bytes StoreTest::ReadAll(const StoreObject& o) {
    Bytes bytes(o.size);
    DWORD length = o.size;
    EXPECT_EQ(ReadObject(ctx(), bytes.data(), &o.root, &length, 0, o.size, o.plain),
              STATUS_SUCCESS);
    EXPECT_EQ(length, o.size);
    // A short read shortens the result, so ExpectContent fails on the size instead of comparing
    // bytes that were not read.
    bytes.resize(length);
    return bytes;
}

void StoreTest::ExpectContent(const StoreObject& o, const std::string& what) {
    Bytes bytes = ReadAll(o);
    // Also needed by the comparison below, which runs over the shadow for as many bytes as were
    // read.
    ASSERT_EQ(bytes.size(), o.shadow.size()) << what;
    size_t first =
        std::mismatch(bytes.begin(), bytes.end(), o.shadow.begin()).first - bytes.begin();
    EXPECT_EQ(first, bytes.size()) << what << ": first differing byte";
    // An empty object has no rightmost path to measure.
    if (o.size == 0) return;
    DWORD measured = 0;
    DWORD last = ShapeLastChunkBytes(&Geo(), o.size, o.plain);
    EXPECT_EQ(MeasureObject(ctx(), &measured, o.root, Depth(o.size, o.plain), WORD(last), o.plain),
              STATUS_SUCCESS);
    EXPECT_EQ(measured, o.size) << what << ": size from the rightmost path";
}

// Collects the unit and fragment numbers of the index nodes and chunks under a root. The depth is
// derived from the size, so a wrong size makes the walk stop too early or read chunks as nodes.
std::set<std::pair<WORD, WORD>> StoreTest::Reachable(const FragmentAddress& root, DWORD size,
                                                     BYTE plain) {
    std::set<std::pair<WORD, WORD>> out;
    if (FragmentAddressIsNone(&root)) return out;
    struct Walk {
        StoreTest* t;
        std::set<std::pair<WORD, WORD>>* out;
        void Visit(const FragmentAddress& node, BYTE depth) {
            out->insert({node.unit, node.fragment});
            if (depth == 0) return;
            for (WORD i = 0; i < t->E(); i++) {
                IndexEntry e;
                FsStatus status = ReadIndexEntry(t->ctx(), &e, nullptr, nullptr, &node, i);
                // Entries are filled from slot 0 without gaps, so the first empty slot ends the
                // node.
                if (status == STATUS_NO_ENTRY) break;
                ASSERT_EQ(status, STATUS_SUCCESS);
                Visit(EntryChild(&e), BYTE(depth - 1));
            }
        }
    } walk{this, &out};
    walk.Visit(root, Depth(size, plain));
    return out;
}

// The address found last is where the next search goes on; kNone starts from the beginning.
std::set<std::pair<WORD, WORD>> StoreTest::StoreFragments(BYTE state) {
    std::set<std::pair<WORD, WORD>> out;
    FragmentAddress at = kNone;
    for (;;) {
        FragmentAddress next;
        FsStatus status = EnumerateFragments(ctx(), &at, &next, FRAGMENT_KIND_STORE, state);
        if (status == STATUS_NOT_FOUND) break;
        EXPECT_EQ(status, STATUS_SUCCESS);
        // An error gives no new address, so going on could repeat the same search without end.
        if (status != STATUS_SUCCESS) break;
        out.insert({next.unit, next.fragment});
        at = next;
    }
    return out;
}

// Reached fragments must be valid in either case. With exact set, the reverse must hold too:
// nothing is left allocated and no valid store fragment lies outside the given trees. An empty
// list therefore demands a store without live fragments.
void StoreTest::ExpectClean(const std::vector<const StoreObject*>& objects, bool exact) {
    std::set<std::pair<WORD, WORD>> reachable;
    for (const StoreObject* o : objects) {
        auto r = Reachable(o->root, o->size, o->plain);
        reachable.insert(r.begin(), r.end());
    }
    std::set<std::pair<WORD, WORD>> valid = StoreFragments(FRAGMENT_VALID);
    for (auto& f : reachable)
        EXPECT_TRUE(valid.count(f)) << "reached but not valid: " << f.first << "/" << f.second;
    if (!exact) return;
    for (auto& f : StoreFragments(FRAGMENT_ALLOCATED))
        ADD_FAILURE() << "left allocated: " << f.first << "/" << f.second;
    for (auto& f : valid)
        EXPECT_TRUE(reachable.count(f)) << "valid but not reached: " << f.first << "/" << f.second;
}

FragmentAddress StoreTest::Allocate() {
    FragmentAddress a = kNone;
    EXPECT_EQ(AllocateStoreFragment(ctx(), &a, nullptr, FRAGMENT_KIND_STORE), STATUS_SUCCESS);
    return a;
}

// Writes a hand-made node image, which has to be exactly splitChunk bytes long, from the start of
// the fragment.
void StoreTest::PutNode(const FragmentAddress& node, const Bytes& image) {
    ASSERT_EQ(image.size(), Geo().splitChunk);
    ASSERT_EQ(FragmentWrite(ctx(), &node, 0, WORD(image.size()), image.data()), STATUS_SUCCESS);
}

// The offset counts bytes, not entries, and has to leave room for a whole IndexEntry, since
// nothing checks it. Only the image in memory changes until PutNode writes it.
void StoreTest::SetEntry(Bytes* image, size_t offset, WORD unit, WORD fragment, WORD next,
                         WORD flags) {
    IndexEntry e{unit, fragment, next, flags};
    memcpy(image->data() + offset, &e, sizeof(e));
}

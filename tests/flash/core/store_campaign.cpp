// The object store's power-cut workloads over files.
#include "store_campaign.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "driver_state.h"
#include "fake_metadata.h"
#include "medium_audit.h"
#include "medium_settings.h"
#include "object_store.h"
#include "platform/flash_model.h"
#include "store_internal.h"
#include "store_workload.h"
#include "unit_table.h"

namespace flash = platform::flash;

namespace {

constexpr WORD kFragmentSize = 1024;
constexpr WORD kOverhead = 10;
// The Deep script gives its sizes in this unit: 33 * C + 10 is 33802 bytes or 34 chunks, more than
// one node of 32 entries can hold, so the tree needs a second level.
constexpr DWORD C = 1024;  // plain chunks; nodes of 32 entries on the split layout

using Bytes = std::vector<uint8_t>;

// Sixteen characters are ample: "0x", at most eight digits and the terminating zero.
std::string Hex(uint32_t v) {
    char text[16];
    snprintf(text, sizeof(text), "0x%X", v);
    return text;
}

}  // namespace

// The script has to be built before it is simulated, because Add raises objectCount_ and Simulate
// sizes its contents by it. The mutex goes into the driver state first, where flash changes look
// for it.
StoreCampaign::StoreCampaign(Script script) : script_(script) {
    flashControl_ = CreateMutexW(nullptr, FALSE, u"Flash Control");
    GetDriverState()->flashControl = flashControl_;
    MakeScript();
    Simulate();
}

// The store is closed while its metadata and mutex are still in place. The driver state then lets
// go of the handle before the handle itself is closed.
StoreCampaign::~StoreCampaign() {
    Close();
    UseModelMetadata(nullptr);
    GetDriverState()->flashControl = nullptr;
    CloseHandle(flashControl_);
}

// The names match the table in MakeStoreWorkload, which turns them back into scripts, so a change
// has to be made in both places.
std::string StoreCampaign::Name() const {
    switch (script_) {
        case Script::Immediate: return "store-immediate";
        case Script::Deferred: return "store-deferred";
        case Script::Deep: return "store-deep";
        case Script::ImmediateQuick: return "store-immediate-quick";
        case Script::DeferredQuick: return "store-deferred-quick";
    }
    return "store";
}

// The region name keeps its default here, and the checks look the region up by that same default.
powercut::Geometry StoreCampaign::FlashGeometry() const {
    powercut::Geometry g;
    g.unitSize = 0x8000;
    g.unitCount = 8;
    g.splitStride = 4;
    return g;
}

// The seed follows from the position in the script (1, 32, 63 and so on), so Simulate and
// RunWrites can produce the same bytes independently. Inserting a step changes the data of the
// steps after it. For Truncate and Flush the length is the new size rather than an amount of data.
void StoreCampaign::Add(Op op, size_t object, DWORD offset, DWORD length, int repeat) {
    steps_.push_back(Step{op, object, offset, length, uint32_t(steps_.size() * 31 + 1), repeat});
    objectCount_ = std::max(objectCount_, object + 1);
}

void StoreCampaign::MakeScript() {
    // Has to be step 0 in each script: it opens the store for the steps that follow, and Recover
    // formats anew only for a cut in step 0.
    Add(Op::Format, 0);
    switch (script_) {
        case Script::Immediate:
            Add(Op::Write, 0, 0, 300);            // create
            Add(Op::Write, 0, 300, 900);          // fill
            Add(Op::Write, 0, 1200, 2148);        // fill and append
            Add(Op::Write, 0, 100, 200);          // overwrite
            // The object ends at 1200 + 2148 = 3348, so this write replaces its last 100 bytes and
            // adds 400.
            Add(Op::Write, 0, 3248, 500);         // overwrite past the end
            // Each repeat starts half a length further on: 1100, 1120 and so on to 1760, so the
            // writes overlap and stay inside the second chunk.
            Add(Op::Write, 0, 1100, 40, 34);      // until the root is copied
            Add(Op::Truncate, 0, 0, 2100);        // a chunk less, in mid-chunk
            Add(Op::Truncate, 0, 0, 2050);        // inside the last chunk
            Add(Op::Write, 0, 2050, 1500);        // over the bytes the cut left
            Add(Op::Truncate, 0, 0, 1000);        // to one chunk
            Add(Op::Write, 0, 1000, 1100);        // a root again
            Add(Op::Truncate, 0, 0, 0);           // to nothing
            Add(Op::Write, 0, 0, 500);
            Add(Op::Delete, 0);
            break;
        case Script::ImmediateQuick:
            Add(Op::Write, 0, 0, 300);
            Add(Op::Write, 0, 300, 1000);
            Add(Op::Write, 0, 100, 200);
            // The object has 1300 bytes, or two chunks, and is cut to one; the next write, to
            // 1200, makes it two again.
            Add(Op::Truncate, 0, 0, 900);
            Add(Op::Write, 0, 900, 300);
            Add(Op::Truncate, 0, 0, 0);
            break;
        case Script::Deferred:
            // Object 1 is not touched by the deferred writes to object 0, and must come through
            // cuts in them unchanged.
            Add(Op::Write, 1, 0, 1500);  // a bystander
            Add(Op::Begin, 0);
            Add(Op::DeferredWrite, 0, 0, 2000);
            Add(Op::DeferredWrite, 0, 500, 100);
            Add(Op::DeferredWrite, 0, 2000, 1200);
            // A length above the object's size cuts nothing, so the 3200 pending bytes are
            // committed in full.
            Add(Op::Flush, 0, 0, 0xFFFFFFFFu);
            Add(Op::Begin, 0);
            Add(Op::DeferredWrite, 0, 1900, 300);
            Add(Op::DeferredWrite, 0, 10, 50);
            Add(Op::DeferredWrite, 0, 1100, 40, 34);  // the root copied, and again
            // 3200 bytes are pending and 2500 remain after the commit; the writes and the cut have
            // to take effect together.
            Add(Op::Flush, 0, 0, 2500);               // with a pending cut
            Add(Op::Begin, 0);
            Add(Op::DeferredWrite, 0, 2500, 1500);
            Add(Op::Flush, 0, 0, 0xFFFFFFFFu);
            Add(Op::Truncate, 1, 0, 700);
            break;
        case Script::DeferredQuick:
            Add(Op::Write, 1, 0, 600);
            Add(Op::Begin, 0);
            Add(Op::DeferredWrite, 0, 0, 1500);
            Add(Op::DeferredWrite, 0, 200, 100);
            Add(Op::Flush, 0, 0, 0xFFFFFFFFu);
            Add(Op::Begin, 0);
            Add(Op::DeferredWrite, 0, 1400, 300);
            // The pending size is 1700 and the committed one 1500, so this cut to 1000 goes below
            // both.
            Add(Op::Flush, 0, 0, 1000);
            break;
        case Script::Deep:
            Add(Op::Write, 0, 0, 33 * C + 10);         // two levels
            // Runs from byte 32244 to 34292: from chunk 31, the last entry of the first node, into
            // chunks 32 and 33 under the next. It also makes the object 490 bytes longer.
            Add(Op::Write, 0, 31 * C + 500, 2 * C);    // across the first node's end
            // 20487 bytes are 21 chunks, which fit in a single node again.
            Add(Op::Truncate, 0, 0, 20 * C + 7);       // to one level: a new root
            Add(Op::Truncate, 0, 0, 500);              // to one chunk
            Add(Op::Write, 0, 500, 3000);
            Add(Op::Delete, 0);
            break;
    }
}

// Plays the script in memory and stores what each object must hold after each step. Deferred
// writes go to a separate content that replaces the committed one at the flush, so a cut before
// the flush is expected to leave the old content.
void StoreCampaign::Simulate() {
    std::vector<Content> committed(objectCount_);
    std::vector<Content> pending(objectCount_);
    for (const Step& s : steps_) {
        Content& c = committed[s.object];
        switch (s.op) {
            case Op::Format: break;
            case Op::Write:
            case Op::DeferredWrite: {
                Content& target = s.op == Op::Write ? c : pending[s.object];
                target.present = true;
                for (int k = 0; k < s.repeat; k++) {
                    Bytes data = StorePattern(s.seed + k, s.length);
                    // The same formula as in RunWrites and ReadsPartWritten; the three must agree
                    // or the checks compare with the wrong bytes.
                    DWORD at = s.offset + DWORD(k) * (s.length / 2);
                    if (target.bytes.size() < at + s.length) target.bytes.resize(at + s.length);
                    std::copy(data.begin(), data.end(), target.bytes.begin() + at);
                }
                break;
            }
            // A transaction starts from what is committed, so its writes are laid over the
            // existing bytes.
            case Op::Begin: pending[s.object] = c; break;
            case Op::Flush:
                c = pending[s.object];
                if (s.length < c.bytes.size()) c.bytes.resize(s.length);
                break;
            // Cut to 0 the object is still present, merely empty; Delete is what makes it absent.
            // Reads treats the two differently.
            case Op::Truncate: c.bytes.resize(s.length); break;
            case Op::Delete: c = Content{}; break;
        }
        // A full copy for each step, so after_[i] is the state once step i is complete.
        after_.push_back(committed);
    }
}

// Gives for example "write file 0, 34 x 40 bytes at 1100" for a repeated write, where the offset
// is that of the first repeat.
std::string StoreCampaign::DescribeStep(size_t step) const {
    const Step& s = steps_[step];
    std::string file = " file " + std::to_string(s.object);
    switch (s.op) {
        case Op::Format: return "format";
        case Op::Write:
        case Op::DeferredWrite:
            return std::string(s.op == Op::Write ? "write" : "deferred write") + file + ", " +
                   std::to_string(s.repeat) + " x " + std::to_string(s.length) + " bytes at " +
                   std::to_string(s.offset);
        case Op::Begin: return "open for deferred writes" + file;
        case Op::Flush:
            return "flush" + file +
                   (s.length == 0xFFFFFFFFu ? "" : ", cut to " + std::to_string(s.length));
        case Op::Truncate: return "truncate" + file + " to " + std::to_string(s.length);
        case Op::Delete: return "delete" + file;
    }
    return "?";
}

// With format set the medium is laid out anew; without it the null settings ask for a mount of
// what is there. A context must exist beforehand, which Begin, Drop and Recover see to.
uint32_t StoreCampaign::Open(bool format) {
    FormatSettings settings{kFragmentSize, kOverhead};
    VolumeSettings volume{256, 256, 1, 20};
    MediumMountInfo info{};
    uint32_t status = OpenObjectStore(ctx_.get(), ModelTreeCallback, ModelTreeCallback,
                                      u"Flash Disk", format ? &settings : nullptr, &volume, &info);
    open_ = status == STATUS_SUCCESS;
    return status;
}

// Sets up a fresh run but does not open the store; the Format step does that. The old store is
// closed first, because replacing ctx_ destroys the context it runs on.
void StoreCampaign::Begin() {
    Close();
    ctx_ = std::make_unique<VolumeContext>();
    meta_ = ModelMetadata{};
    meta_.objects.resize(objectCount_);
    transactions_.assign(objectCount_, ModelTransaction{});
    UseModelMetadata(&meta_);
    // A cut from here on counts as one in a step, so that Drop takes a copy of the metadata.
    last_ = Call::Step;
}

// Stops at the first failure and returns it, so after a cut the earlier repeats are done and the
// later ones were not started.
uint32_t StoreCampaign::RunWrites(const Step& s, bool deferred, DWORD size) {
    for (int k = 0; k < s.repeat; k++) {
        Bytes data = StorePattern(s.seed + k, s.length);
        DWORD at = s.offset + DWORD(k) * (s.length / 2);
        FsStatus status =
            deferred ? ModelDeferredWrite(ctx_.get(), &meta_, s.object, &transactions_[s.object],
                                          data.data(), at, s.length)
                     : ModelWrite(ctx_.get(), &meta_, s.object, data.data(), at, s.length, size);
        if (status != STATUS_SUCCESS) return status;
        // The next repeat needs the object's size as it is now; an overwrite inside the object
        // leaves it unchanged.
        size = std::max(size, at + s.length);
    }
    return STATUS_SUCCESS;
}

uint32_t StoreCampaign::RunStep(size_t step) {
    last_ = Call::Step;
    const Step& s = steps_[step];
    // The size comes from the simulation and not from the medium, so steps have to run in order
    // from 0 with none left out.
    DWORD size = step > 0 ? DWORD(after_[step - 1][s.object].bytes.size()) : 0;
    switch (s.op) {
        case Op::Format: return Open(true);
        case Op::Write: return RunWrites(s, false, size);
        case Op::DeferredWrite: return RunWrites(s, true, size);
        case Op::Begin:
            ModelBeginTransaction(&meta_, s.object, &transactions_[s.object], size);
            return STATUS_SUCCESS;
        case Op::Flush:
            return ModelFlush(ctx_.get(), &meta_, s.object, &transactions_[s.object], s.length);
        case Op::Truncate: return ModelTruncate(ctx_.get(), &meta_, s.object, s.length, size);
        case Op::Delete: return ModelDelete(ctx_.get(), &meta_, s.object);
    }
    return STATUS_FAILURE;
}

// Stands for the loss of power: what was in RAM goes, and the metadata stays for Recover. A cut in
// a step also saves that metadata in metaAtCut_, so several recoveries can start from the same
// point.
void StoreCampaign::Drop() {
    // A cut during recovery must not overwrite the copy, which belongs to the cut in the step.
    if (last_ == Call::Step) metaAtCut_ = meta_;
    last_ = last_ == Call::Recover ? Call::DropInRecovery : Call::Drop;
    // The power is off: closing only stops the thread and frees the RAM state.
    if (ctx_) CloseObjectStore(ctx_.get());
    open_ = false;
    ctx_ = std::make_unique<VolumeContext>();
    // Open transactions live in RAM alone and are lost with the power; what they had not flushed
    // must not show up afterwards.
    transactions_.assign(objectCount_, ModelTransaction{});
}

// Mounts the medium as the cut left it and lets ModelRecover bring the metadata and the flash into
// agreement. It can be called again after a further cut, or for another try from the same cut.
uint32_t StoreCampaign::Recover(size_t cutStep) {
    // A recovery cut short goes on from what it did; any other starts from
    // the records as the cut left them.
    bool resume = last_ == Call::DropInRecovery;
    if (!resume) meta_ = metaAtCut_;
    if (ctx_ && open_) CloseObjectStore(ctx_.get());
    open_ = false;
    ctx_ = std::make_unique<VolumeContext>();
    // Assigning to meta_ keeps its address; this makes sure that the callbacks work on it from
    // here on.
    UseModelMetadata(&meta_);
    last_ = Call::Recover;
    uint32_t status = Open(false);
    // A format cut short is formatted again, as the volume's automatic format does.
    if (status == STATUS_MEDIUM_UNRECOGNISED && cutStep == 0) status = Open(true);
    if (status != STATUS_SUCCESS) return status;
    std::string what;
    status = ModelRecover(ctx_.get(), &meta_, &what);
    // With the power off a failure is what the next cut brings about, so it is returned without a
    // message.
    if (status != STATUS_SUCCESS && flash::PowerIsOn())
        fprintf(stderr, "store campaign: recovery: %s\n", what.c_str());
    return status;
}

// Can be called repeatedly: the metadata is saved just when a step came last, and the store is
// closed only if it is open.
void StoreCampaign::Close() {
    if (last_ == Call::Step) metaAtCut_ = meta_;
    if (ctx_ && open_) CloseObjectStore(ctx_.get());
    open_ = false;
    last_ = Call::Close;
}

// Compares one object with an expected content, and on a difference says why in the caller's
// string. The size is compared before the bytes.
bool StoreCampaign::Reads(size_t object, const Content& expected, std::string* why) {
    FragmentAddress root = meta_.Root(object);
    if (!expected.present) {
        // An absent object may be marked as gone or simply have no root; both count as absent.
        if (meta_.objects[object].gone || FragmentAddressIsNone(&root)) return true;
        *why = "a root where none should be";
        return false;
    }
    DWORD size = 0;
    uint32_t status = ModelObjectSize(ctx_.get(), &meta_, object, &size);
    if (status != STATUS_SUCCESS) {
        *why = "cannot be measured: " + Hex(status);
        return false;
    }
    if (size != expected.bytes.size()) {
        *why = "size " + std::to_string(size) + ", not " + std::to_string(expected.bytes.size());
        return false;
    }
    if (size == 0) return true;
    Bytes bytes(size);
    // Goes in as the room in the buffer and comes back as the number of bytes read, which has to
    // be the full size.
    DWORD length = size;
    status = ReadObject(ctx_.get(), bytes.data(), &root, &length, 0, size, 1);
    if (status != STATUS_SUCCESS || length != size) {
        *why = "read " + std::to_string(length) + " bytes, status " + Hex(status);
        return false;
    }
    // Needs the equal sizes checked above: mismatch runs over the length of the first range and
    // would leave the second if that were shorter.
    size_t at = size_t(std::mismatch(bytes.begin(), bytes.end(), expected.bytes.begin()).first -
                       bytes.begin());
    if (at != bytes.size()) {
        *why = "differs from byte " + std::to_string(at);
        return false;
    }
    return true;
}

// Builds two sets of fragments, those the files' trees lead to and those the unit tables call
// valid, and demands that they match. A valid fragment outside the trees is lost space; a reached
// one that is not valid is lost data. Fragments still marked allocated are unfinished writes that
// the recovery should have cleared.
void StoreCampaign::CheckReachable(std::vector<std::string>* problems) {
    std::set<std::pair<WORD, WORD>> reached;
    struct Walk {
        VolumeContext* ctx;
        std::set<std::pair<WORD, WORD>>* out;
        std::vector<std::string>* problems;
        void Visit(const FragmentAddress& node, BYTE depth) {
            out->insert({node.unit, node.fragment});
            // At depth 0 the fragment holds data rather than entries, so the loop is skipped and
            // the fragment is just recorded.
            for (WORD i = 0; depth > 0 && i < ctx->store.geometry.entriesPerNode; i++) {
                IndexEntry e;
                FsStatus status = ReadIndexEntry(ctx, &e, nullptr, nullptr, &node, i);
                // Entries are filled from the front, so the first missing one ends the node.
                if (status == STATUS_NO_ENTRY) break;
                if (status != STATUS_SUCCESS) {
                    problems->push_back("a node cannot be read: " + Hex(status));
                    return;
                }
                Visit(EntryChild(&e), BYTE(depth - 1));
            }
        }
    } walk{ctx_.get(), &reached, problems};
    for (size_t o = 0; o < objectCount_; o++) {
        FragmentAddress root = meta_.Root(o);
        if (meta_.objects[o].gone || FragmentAddressIsNone(&root)) continue;
        WORD bytes = 0;
        BYTE depth = 0;
        meta_.ShapeInForce(o, &bytes, &depth);
        walk.Visit(root, depth);
    }
    for (BYTE state : {BYTE(FRAGMENT_VALID), BYTE(FRAGMENT_ALLOCATED)}) {
        // The empty address makes the enumeration start at the beginning; each result then serves
        // as the place to go on from.
        FragmentAddress at{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
        std::set<std::pair<WORD, WORD>> found;
        for (;;) {
            FragmentAddress next;
            FsStatus status = EnumerateFragments(ctx_.get(), &at, &next, 0xFF, state);
            if (status != STATUS_SUCCESS) break;
            found.insert({next.unit, next.fragment});
            at = next;
        }
        for (auto& f : found) {
            std::string where = std::to_string(f.first) + ":" + std::to_string(f.second);
            if (state == FRAGMENT_ALLOCATED)
                problems->push_back("left allocated: " + where);
            else if (!reached.count(f))
                problems->push_back("valid but no file reaches it: " + where);
        }
        // Reached fragments have to be valid, so the comparison in this direction makes no sense
        // for the allocated ones.
        if (state == FRAGMENT_VALID)
            for (auto& f : reached)
                if (!found.count(f))
                    problems->push_back("reached but not valid: " + std::to_string(f.first) +
                                        ":" + std::to_string(f.second));
    }
}

// Scans and repairs of every file; false when one fails or moves a root.
static bool CheckTrees(VolumeContext* ctx, ModelMetadata* m, size_t count) {
    for (size_t o = 0; o < count; o++) {
        FragmentAddress root = m->Root(o);
        if (m->objects[o].gone || FragmentAddressIsNone(&root)) continue;
        WORD bytes = 0;
        BYTE depth = 0;
        m->ShapeInForce(o, &bytes, &depth);
        ObjectRef ref = m->Ref(o);
        // The calls get a copy that they may change, so the comparison with root at the end can
        // tell whether one of them moved it.
        FragmentAddress r = root;
        if (ScanObjectTree(ctx, &ref, &r, depth, 1) != STATUS_SUCCESS ||
            RepairObjectTree(ctx, &ref, &r, depth, 1) != STATUS_SUCCESS || !SameFragment(&r, &root))
            return false;
    }
    return true;
}

// The walk may end on a path that does not scan a file (a commit rolled
// forward): the scan and repair that follow may still complete torn pairs
// in entries already deleted. After that, the walk and the checks once more
// change nothing.
void StoreCampaign::CheckSecondPass(std::vector<std::string>* problems) {
    // Goes before the snapshot, because this first pass may still write to the flash.
    if (!CheckTrees(ctx_.get(), &meta_, objectCount_)) {
        problems->push_back("a scan or repair after the walk fails or moves a root");
        return;
    }
    uint32_t region = flash::FindRegion(FlashGeometry().regionName.c_str());
    Bytes before(flash::RegionSize(region)), after(before.size());
    // The whole region is copied, so a single changed byte anywhere in it shows.
    flash::Peek(region, 0, before.data(), uint32_t(before.size()));
    std::string what;
    if (ModelRecover(ctx_.get(), &meta_, &what) != STATUS_SUCCESS)
        problems->push_back("a second walk fails: " + what);
    else if (!CheckTrees(ctx_.get(), &meta_, objectCount_))
        problems->push_back("a second scan or repair does something");
    flash::Peek(region, 0, after.data(), uint32_t(after.size()));
    if (before != after) problems->push_back("a second walk changes the flash");
}

// Appends 1500 bytes to each file and reads the result back. That is more than a chunk, so at
// least one new chunk is needed and the store has to find space after the recovery.
void StoreCampaign::CheckStillWorks(std::vector<std::string>* problems) {
    for (size_t o = 0; o < objectCount_; o++) {
        if (meta_.objects[o].gone) continue;
        DWORD size = 0;
        if (ModelObjectSize(ctx_.get(), &meta_, o, &size) != STATUS_SUCCESS) continue;
        Content expected;
        expected.present = true;
        // The expected start is read from the medium rather than taken from the script, since a
        // cut step may rightly have left the file as before or as after it.
        expected.bytes.resize(size);
        DWORD length = size;
        FragmentAddress root = meta_.Root(o);
        if (size > 0 &&
            ReadObject(ctx_.get(), expected.bytes.data(), &root, &length, 0, size, 1) != 0)
            continue;
        Bytes more = StorePattern(uint32_t(o + 77), 1500);
        FsStatus status = ModelWrite(ctx_.get(), &meta_, o, more.data(), size, 1500, size);
        expected.bytes.insert(expected.bytes.end(), more.begin(), more.end());
        std::string why;
        if (status != STATUS_SUCCESS || !Reads(o, expected, &why))
            problems->push_back("file " + std::to_string(o) + " cannot grow after the recovery: " +
                                Hex(status) + " " + why);
    }
}

// Whether `got` is `base` with the first bytes of a write of `data` at
// `offset` done, however many (an immediate write goes call by call).
static bool PartlyWritten(const Bytes& got, const Bytes& base, DWORD offset, const Bytes& data) {
    // A write does not shorten the object and starts no later than its old end.
    if (got.size() < base.size() || offset > base.size()) return false;
    // The longest run of the new data that is in place: an upper limit for how much was written.
    size_t most = 0;
    while (most < data.size() && offset + most < got.size() && got[offset + most] == data[most])
        most++;
    // The least that must have been written to explain the result. If the object grew, that
    // reaches to its new end: from 1200 to 2048 bytes with a write at 1200 it is 848. Otherwise it
    // reaches to the last byte that differs from the old content.
    size_t needed = 0;
    if (got.size() > base.size()) {
        needed = got.size() - offset;
    } else {
        for (size_t i = got.size(); i > offset; i--)
            if (got[i - 1] != base[i - 1]) {
                needed = i - offset;
                break;
            }
    }
    // Bytes between needed and most are the same in old and new data, so any count in that range
    // fits. The bytes before the offset must not have changed.
    return needed <= most && std::equal(base.begin(), base.begin() + offset, got.begin());
}

bool StoreCampaign::ReadsPartWritten(size_t object, const Step& s, const Content& before) {
    DWORD size = 0;
    if (ModelObjectSize(ctx_.get(), &meta_, object, &size) != 0) return false;
    Bytes got(size);
    DWORD length = size;
    FragmentAddress root = meta_.Root(object);
    if (size > 0 && (ReadObject(ctx_.get(), got.data(), &root, &length, 0, size, 1) != 0 ||
                     length != size))
        return false;
    // Moves forward repeat by repeat: for a cut in the tenth of 34 writes, base holds the first
    // nine in full when the tenth is tested.
    Bytes base = before.bytes;
    for (int k = 0; k < s.repeat; k++) {
        Bytes data = StorePattern(s.seed + k, s.length);
        DWORD at = s.offset + DWORD(k) * (s.length / 2);
        if (PartlyWritten(got, base, at, data)) return true;
        if (base.size() < at + s.length) base.resize(at + s.length);
        std::copy(data.begin(), data.end(), base.begin() + at);
    }
    return false;
}

// The main check after a recovery. Each object must read as after the cut step or as before it.
// The comparisons and audits run first, and the passes that may write to the flash follow only
// when no problem was found.
void StoreCampaign::Check(size_t cutStep, std::vector<std::string>* problems) {
    last_ = Call::Check;
    std::vector<Content> empty(objectCount_);
    const std::vector<Content>& before =
        cutStep == 0 ? empty : after_[std::min(cutStep, steps_.size()) - 1];
    // If cutStep equals the number of steps the script ran to its end, and both states are the
    // final one.
    const std::vector<Content>& after = cutStep < steps_.size() ? after_[cutStep] : before;
    for (size_t o = 0; o < objectCount_; o++) {
        std::string whyBefore, whyAfter;
        if (Reads(o, after[o], &whyAfter)) continue;
        if (Reads(o, before[o], &whyBefore)) continue;
        // Only an immediate write may be left half done. A flush, a truncation or a deletion has
        // to be complete or not to have happened.
        if (cutStep < steps_.size() && steps_[cutStep].op == Op::Write &&
            steps_[cutStep].object == o && ReadsPartWritten(o, steps_[cutStep], before[o]))
            continue;
        problems->push_back("file " + std::to_string(o) + " is neither as before the step (" +
                            whyBefore + ") nor as after it (" + whyAfter + ")");
    }
    CheckReachable(problems);
    uint32_t region = flash::FindRegion(FlashGeometry().regionName.c_str());
    powercut::AuditUnitTable(ctx_.get(), region, problems);
    // The passes below change the medium and would blur the problems already found.
    if (!problems->empty()) return;
    CheckSecondPass(problems);
    // Comes last because it adds data to the files, after which they no longer match the script.
    if (problems->empty()) CheckStillWorks(problems);
}

// Finds a workload by name, first among the scripts of StoreCampaign and then among the two of
// StoreWorkload. An unknown name gives a null pointer, which the caller has to check for.
std::unique_ptr<powercut::Workload> MakeStoreWorkload(const std::string& name) {
    const struct {
        const char* name;
        StoreCampaign::Script script;
    } scripts[] = {{"store-immediate", StoreCampaign::Script::Immediate},
                   {"store-deferred", StoreCampaign::Script::Deferred},
                   {"store-deep", StoreCampaign::Script::Deep},
                   {"store-immediate-quick", StoreCampaign::Script::ImmediateQuick},
                   {"store-deferred-quick", StoreCampaign::Script::DeferredQuick}};
    for (const auto& s : scripts)
        if (name == s.name) return std::make_unique<StoreCampaign>(s.script);
    if (name == "store-growth") return std::make_unique<StoreWorkload>(StoreWorkload::Script::Growth);
    if (name == "store-overflow")
        return std::make_unique<StoreWorkload>(StoreWorkload::Script::Overflow);
    return nullptr;
}

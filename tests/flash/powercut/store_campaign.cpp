// The object store's power-cut workloads over files.
#include "store_campaign.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include "driver_state.h"
#include "store_model.h"
#include "medium.h"
#include "medium_audit.h"
#include "reclaim_burst.h"
#include "medium_settings.h"
#include "object_store.h"
#include "platform/flash_model.h"
#include "store_internal.h"
#include "unit_table.h"

namespace flash = platform::flash;

namespace {

// Plays scripts of object store operations on a small flash and checks, after a power cut and
// recovery, that the files read as before or after the cut step. The constructor lists the steps
// and works out in RAM what the files hold after each; RunStep does them on the store, Drop throws
// away the RAM state, Recover mounts and walks the files, Check compares. meta_ plays the metadata
// records that outlive a cut, while ctx_ and transactions_ are lost with it. last_ keeps the
// latest call, by which Recover tells a fresh recovery from a resumed one.
constexpr WORD kFragmentSize = 1024;
constexpr WORD kOverhead = 10;
// Has to match the chunk size the store uses, for WrittenUpToAStep takes multiples of it as the
// places where a cut write may stop.
constexpr DWORD C = 1024;  // plain chunks; nodes of 32 entries on the split layout

using Bytes = std::vector<uint8_t>;

std::string Hex(uint32_t v) {
    char text[16];
    snprintf(text, sizeof(text), "0x%X", v);
    return text;
}

}  // namespace

// Simulate comes after MakeScript because it needs the finished steps and the object count that
// Add raises.
StoreCampaign::StoreCampaign(Script script) : script_(script) {
    flashControl_ = CreateMutexW(nullptr, FALSE, u"Flash Control");
    GetDriverState()->flashControl = flashControl_;
    MakeScript();
    Simulate();
}

// The store closes first, while the mutex and the metadata are still in place; both pointers are
// then cleared before what they point to goes away.
StoreCampaign::~StoreCampaign() {
    Close();
    UseModelMetadata(nullptr);
    GetDriverState()->flashControl = nullptr;
    CloseHandle(flashControl_);
}

// MakeStoreWorkload looks up the same names, except store-faults, which it does not make.
std::string StoreCampaign::Name() const {
    switch (script_) {
        case Script::Immediate: return "store-immediate";
        case Script::Deferred: return "store-deferred";
        case Script::Deep: return "store-deep";
        case Script::Full: return "store-full";
        case Script::Growth: return "store-growth";
        case Script::Overflow: return "store-overflow";
        case Script::ImmediateQuick: return "store-immediate-quick";
        case Script::DeferredQuick: return "store-deferred-quick";
        case Script::FullQuick: return "store-full-quick";
        case Script::Faults: return "store-faults";
    }
    return "store";
}

// The unit count decides how soon a script runs out of free fragments and must reclaim; the
// scripts' sizes are chosen against it, so change them together.
powercut::Geometry StoreCampaign::FlashGeometry() const {
    powercut::Geometry g;
    g.unitSize = 0x8000;
    g.unitCount = 8;
    g.splitStride = 4;
    // Two units of 31 fragments and the spare.
    if (script_ == Script::Full || script_ == Script::FullQuick) g.unitCount = 3;
    if (script_ == Script::Growth || script_ == Script::Overflow) g.unitCount = 6;
    if (script_ == Script::Faults) g.unitCount = 4;
    return g;
}

// The seed comes from the step's index (1, 32, 63 and so on), so that writes of different steps
// start from different patterns. The length doubles as the new size for Truncate and as the cut
// for Flush.
void StoreCampaign::Add(Op op, size_t object, DWORD offset, DWORD length, int repeat) {
    steps_.push_back(Step{op, object, offset, length, uint32_t(steps_.size() * 31 + 1), repeat});
    objectCount_ = std::max(objectCount_, object + 1);
}

// The format has to stay step 0: Recover formats again only for a cut in that step, and RunStep
// clears its erase totals there.
void StoreCampaign::MakeScript() {
    Add(Op::Format, 0);
    switch (script_) {
        case Script::Immediate:
            Add(Op::Write, 0, 0, 300);            // create
            Add(Op::Write, 0, 300, 900);          // fill
            Add(Op::Write, 0, 1200, 2148);        // fill and append
            Add(Op::Write, 0, 100, 200);          // overwrite
            // The file has 3348 bytes here, so 100 bytes of this write overwrite and 400 append,
            // which makes 3748.
            Add(Op::Write, 0, 3248, 500);         // overwrite past the end
            // Offsets move by 20 a time, from 1100 to 1760, so the 34 writes stay inside the
            // second chunk (1024 to 2047) and change the same entry again and again, more often
            // than a node has entries.
            Add(Op::Write, 0, 1100, 40, 34);      // until the root is copied
            // 3748 bytes take four chunks and 2100 take three, the last with 52 bytes; the next
            // cut to 2050 leaves 2 bytes in that same chunk.
            Add(Op::Truncate, 0, 0, 2100);        // a chunk less, in mid-chunk
            Add(Op::Truncate, 0, 0, 2050);        // inside the last chunk
            Add(Op::Write, 0, 2050, 1500);        // over the bytes the cut left
            // 1000 bytes fit one chunk, so this cut and the write after it cross the line between
            // a file with a root node and one without, in both directions.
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
            Add(Op::Truncate, 0, 0, 900);
            Add(Op::Write, 0, 900, 300);
            Add(Op::Truncate, 0, 0, 0);
            break;
        case Script::Deferred:
            // Its contents must stay the same through the deferred writes to file 0, until the
            // last step cuts it.
            Add(Op::Write, 1, 0, 1500);  // a bystander
            Add(Op::Begin, 0);
            Add(Op::DeferredWrite, 0, 0, 2000);
            Add(Op::DeferredWrite, 0, 500, 100);
            Add(Op::DeferredWrite, 0, 2000, 1200);
            // The largest DWORD is above any size here, so the flush keeps the whole pending file.
            Add(Op::Flush, 0, 0, 0xFFFFFFFFu);
            Add(Op::Begin, 0);
            Add(Op::DeferredWrite, 0, 1900, 300);
            Add(Op::DeferredWrite, 0, 10, 50);
            Add(Op::DeferredWrite, 0, 1100, 40, 34);  // the root copied, and again
            // The pending file has 3200 bytes and the commit cuts it to 2500, so new contents and
            // a smaller size have to arrive together.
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
            // Pending 1700 bytes, cut to 1000: the flush drops the second chunk that the
            // transaction itself has just changed.
            Add(Op::Flush, 0, 0, 1000);
            break;
        case Script::Full:
            Add(Op::Write, 0, 0, 10 * C);                 // 11 fragments
            Add(Op::Write, 1, 0, 5 * C + 300);            // 7 more
            // Offsets start 100 bytes into a chunk and move by 512, so each of the 24 writes
            // touches two chunks. That is 48 changed chunks on top of the 18 fragments in use,
            // more than the 62 outside the spare. The writes also run past the old end, to byte
            // 14948.
            Add(Op::Write, 0, 2 * C + 100, C, 24);        // foreground reclaims under the trees
            Add(Op::Background, 0);
            Add(Op::Begin, 1);
            Add(Op::DeferredWrite, 1, 500, 2 * C, 4);     // an open transaction
            // File 1's transaction stays open across these writes and the background burst, so
            // reclaim has to cope with fragments that no committed tree holds yet.
            Add(Op::Write, 0, 2 * C, 2 * C, 12);          // reclaims under it
            Add(Op::Background, 1);
            Add(Op::Flush, 1, 0, 0xFFFFFFFFu);
            Add(Op::Truncate, 0, 0, 4 * C + 10);
            Add(Op::Write, 2, 0, 3 * C);                  // a new file
            Add(Op::Delete, 1);
            Add(Op::Write, 0, 100, 2 * C, 6);
            Add(Op::Background, 2);
            break;
        case Script::FullQuick:
            Add(Op::Write, 0, 0, 16 * C);                 // 17 fragments
            // Again 48 changed chunks, here on top of 17 fragments; the last write ends at 13924,
            // inside the file's 16384 bytes.
            Add(Op::Write, 0, C + 100, C, 24);            // foreground reclaims under the tree
            Add(Op::Begin, 1);
            Add(Op::DeferredWrite, 1, 0, 3 * C);
            Add(Op::Background, 1);                       // under the open transaction
            Add(Op::Flush, 1, 0, 0xFFFFFFFFu);
            break;
        case Script::Faults:
            Add(Op::Write, 0, 0, 300);                    // create
            Add(Op::Write, 0, 300, 2 * C + 100);          // fill and append
            Add(Op::Write, 0, 100, C);                    // overwrite across a chunk boundary
            Add(Op::Write, 1, 0, C + 200);
            Add(Op::Begin, 1);
            Add(Op::DeferredWrite, 1, 100, 2 * C);        // overwrite and extend
            Add(Op::DeferredWrite, 1, 50, 100);
            Add(Op::Flush, 1, 0, 0xFFFFFFFFu);
            // Closing and mounting are steps of their own here, so that their flash operations
            // belong to the script. Mount replaces the context, so the Close has to come before
            // it.
            Add(Op::Close, 0);
            Add(Op::Mount, 0);
            Add(Op::Write, 0, 500, 200, 4);
            Add(Op::Reclaim, 0);
            Add(Op::Delete, 0);
            Add(Op::Close, 0);
            break;
        case Script::Growth:
            Add(Op::Write, 0, 0, 300);                    // create
            Add(Op::Write, 0, 300, 500);                  // fill
            // 224 bytes end exactly at byte 1024, so the next write starts a chunk of its own and
            // needs a root.
            Add(Op::Write, 0, 800, C - 800);              // to the chunk's end
            Add(Op::Write, 0, C, C);                      // a root over two chunks
            // Chunks 2 to 31, one a step: the file then has 32, as many as a node has entries, and
            // the next write needs a second level.
            for (DWORD k = 2; k < 32; k++) Add(Op::Write, 0, k * C, C);
            Add(Op::Write, 0, 32 * C, 100);               // a second level
            Add(Op::Write, 0, 5 * C + 100, 200);          // overwrite in the first node
            Add(Op::Write, 0, 32 * C + 10, 50);           // overwrite in the last chunk
            Add(Op::Write, 0, 32 * C + 100, 800);         // fill
            Add(Op::Write, 0, 0, 10);                     // the first bytes
            break;
        case Script::Overflow:
            Add(Op::Write, 0, 0, 300);
            Add(Op::Write, 0, 300, 500);
            Add(Op::Write, 0, 800, C - 800);
            Add(Op::Write, 0, C, C);
            Add(Op::Write, 0, C, 40, 34);                 // one copy more than the root has slots
            break;
        case Script::Deep:
            Add(Op::Write, 0, 0, 33 * C + 10);         // two levels
            // Runs from 31 chunks and 500 bytes to 33 chunks and 500 bytes. Chunk 31 is the last
            // under the first node, so the write changes both nodes.
            Add(Op::Write, 0, 31 * C + 500, 2 * C);    // across the first node's end
            // 21 chunks fit one node of 32 entries, so the tree loses a level.
            Add(Op::Truncate, 0, 0, 20 * C + 7);       // to one level: a new root
            Add(Op::Truncate, 0, 0, 500);              // to one chunk
            Add(Op::Write, 0, 500, 3000);
            Add(Op::Delete, 0);
            break;
    }
}

// after_[i] holds the contents of every file once step i is done, and so after_[i - 1] those
// before it. The checks and the sizes that RunStep passes on rest on it.
void StoreCampaign::Simulate() {
    std::vector<Content> committed(objectCount_);
    std::vector<Content> pending(objectCount_);
    for (const Step& s : steps_) {
        Content& c = committed[s.object];
        switch (s.op) {
            case Op::Format:
            case Op::Background:
            case Op::Reclaim:
            case Op::Mount:
            case Op::Close: break;
            case Op::Write:
            case Op::DeferredWrite: {
                // Deferred writes change only the pending copy. A cut in an open transaction must
                // therefore leave the file as it was at Begin.
                Content& target = s.op == Op::Write ? c : pending[s.object];
                target.present = true;
                for (int k = 0; k < s.repeat; k++) {
                    Bytes data = StorePattern(s.seed + k, s.length);
                    // Each repeat starts half a length after the last one and overlaps it.
                    // RunWrites and ReadsPartWritten use the same offset and seed rule; a change
                    // in one of the three has to be made in all.
                    DWORD at = s.offset + DWORD(k) * (s.length / 2);
                    if (target.bytes.size() < at + s.length) target.bytes.resize(at + s.length);
                    std::copy(data.begin(), data.end(), target.bytes.begin() + at);
                }
                break;
            }
            case Op::Begin: pending[s.object] = c; break;
            case Op::Flush:
                c = pending[s.object];
                // A flush can shorten the file but not lengthen it: a length at or above the
                // pending size changes nothing.
                if (s.length < c.bytes.size()) c.bytes.resize(s.length);
                break;
            case Op::Truncate: c.bytes.resize(s.length); break;
            // Not present, which differs from an empty file: Reads then accepts a missing root and
            // nothing else.
            case Op::Delete: c = Content{}; break;
        }
        after_.push_back(committed);
    }
}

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
        case Op::Background: return "background reclaim";
        case Op::Reclaim: return "reclaim of every unit";
        case Op::Mount: return "mount";
        case Op::Close: return "close";
    }
    return "?";
}

// A null settings pointer mounts what is on the flash, and a filled one formats it. Begin and
// Recover hand over the metadata before this is called. open_ follows the status, so that Close
// passes over a store that did not open.
uint32_t StoreCampaign::Open(bool format) {
    FormatSettings settings{kFragmentSize, kOverhead};
    VolumeSettings volume{256, 256, 1, 20};
    MediumMountInfo info{};
    uint32_t status = OpenObjectStore(ctx_.get(), &kModelTreeHooks, &kModelTreeHooks,
                                      u"Flash Disk", format ? &settings : nullptr, &volume, &info);
    open_ = status == STATUS_SUCCESS;
    return status;
}

// Starts a run from nothing. Close goes first because it still needs the old context.
void StoreCampaign::Begin() {
    Close();
    ctx_ = std::make_unique<VolumeContext>();
    meta_ = ModelMetadata{};
    // One record more than the script uses: GoOn puts its new file at index objectCount_.
    meta_.objects.resize(objectCount_ + 1);
    transactions_.assign(objectCount_, ModelTransaction{});
    UseModelMetadata(&meta_);
    last_ = Call::Step;
}

// Repeats stop at the first failure, as when the power goes. The size is carried along because
// ModelWrite has to be told the size before the write, and a repeat may have moved the end.
uint32_t StoreCampaign::RunWrites(const Step& s, bool deferred, DWORD size) {
    for (int k = 0; k < s.repeat; k++) {
        Bytes data = StorePattern(s.seed + k, s.length);
        DWORD at = s.offset + DWORD(k) * (s.length / 2);
        FsStatus status =
            deferred ? ModelDeferredWrite(ctx_.get(), &meta_, s.object, &transactions_[s.object],
                                          data.data(), at, s.length)
                     : ModelWrite(ctx_.get(), &meta_, s.object, data.data(), at, s.length, size);
        if (status != STATUS_SUCCESS) return status;
        size = std::max(size, at + s.length);
    }
    return STATUS_SUCCESS;
}

uint32_t StoreCampaign::RunStep(size_t step) {
    last_ = Call::Step;
    const Step& s = steps_[step];
    // A run starts at step 0, so the totals cover one run.
    if (step == 0) erasesInSteps_ = foregroundErases_ = 0;
    uint64_t erases = flash::GetCounters().erases;
    // The size comes from the simulation and not from the flash: the step before has succeeded, so
    // the file has the committed size listed there. Pending bytes of an open transaction are not
    // in it.
    uint32_t status = RunOp(s, step > 0 ? DWORD(after_[step - 1][s.object].bytes.size()) : 0);
    erases = flash::GetCounters().erases - erases;
    if (s.op != Op::Format) erasesInSteps_ += erases;
    // Erases in a background burst count in erasesInSteps_ but not here, which keeps apart the
    // reclaims that the writes themselves had to make.
    if (s.op != Op::Format && s.op != Op::Background) foregroundErases_ += erases;
    return status;
}

uint32_t StoreCampaign::RunOp(const Step& s, DWORD size) {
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
        case Op::Background: return Background();
        case Op::Reclaim:
            // The units below spareIndex are the ones that hold data; the first failure ends the
            // loop.
            for (WORD u = 0; u < ctx_->units.spareIndex; u++) {
                uint32_t status = ReclaimUnit(ctx_.get(), u);
                if (status != STATUS_SUCCESS) return status;
            }
            return STATUS_SUCCESS;
        case Op::Mount:
            ctx_ = std::make_unique<VolumeContext>();
            return Open(false);
        case Op::Close: {
            // Cleared whatever the close returns, so that a later Close or Recover does not close
            // the same store twice.
            open_ = false;
            return CloseObjectStore(ctx_.get());
        }
    }
    return STATUS_FAILURE;
}

// A burst that reclaimed nothing would not show what the step is for.
uint32_t StoreCampaign::Background() {
    uint32_t reclaims = 0;
    uint32_t status = powercut::ReclaimBurst(ctx_.get(), &reclaims);
    // When the power went off during the burst, zero reclaims says nothing about the script, so
    // the check below applies only with the power on.
    if (status != STATUS_SUCCESS || !flash::PowerIsOn()) return status;
    return reclaims != 0 ? STATUS_SUCCESS : STATUS_FAILURE;
}

// The records are kept aside only when a step was running. A drop during a recovery leaves
// metaAtCut_ alone, so that it still shows the state at the first cut.
void StoreCampaign::Drop() {
    if (last_ == Call::Step) metaAtCut_ = meta_;
    last_ = last_ == Call::Recover ? Call::DropInRecovery : Call::Drop;
    // The power is off: closing only stops the thread and frees the RAM state.
    if (ctx_) CloseObjectStore(ctx_.get());
    open_ = false;
    // The new context and the empty transactions are what a restart finds in RAM: an open
    // transaction that was not flushed is gone.
    ctx_ = std::make_unique<VolumeContext>();
    transactions_.assign(objectCount_, ModelTransaction{});
}

uint32_t StoreCampaign::Recover(size_t cutStep) {
    // A recovery cut short goes on from what it did; any other starts from
    // the records as the cut left them.
    bool resume = last_ == Call::DropInRecovery;
    // Recoveries from one cut can be run several times, and each fresh one needs the records that
    // belong to the flash at the cut, not those an earlier recovery has changed.
    if (!resume) meta_ = metaAtCut_;
    // An earlier recovery may have left its store open; it is closed before its context is
    // replaced.
    if (ctx_ && open_) CloseObjectStore(ctx_.get());
    open_ = false;
    ctx_ = std::make_unique<VolumeContext>();
    UseModelMetadata(&meta_);
    last_ = Call::Recover;
    uint32_t status = Open(false);
    // A format cut short is formatted again, as the volume's automatic format does.
    if (status == STATUS_MEDIUM_UNRECOGNISED && cutStep == 0) status = Open(true);
    if (status != STATUS_SUCCESS) return status;
    std::string what;
    // The mount alone does not settle the files. This walk brings the records and trees together,
    // and only then can they be checked.
    status = ModelRecover(ctx_.get(), &meta_, &what);
    // A failure with the power off is the expected end of a recovery that was itself cut, so it is
    // not printed.
    if (status != STATUS_SUCCESS && flash::PowerIsOn())
        fprintf(stderr, "store campaign: recovery: %s\n", what.c_str());
    return status;
}

// Keeps the records as Drop does, since a run may also end here without a cut; a Recover after it
// then starts from metaAtCut_.
void StoreCampaign::Close() {
    if (last_ == Call::Step) metaAtCut_ = meta_;
    if (ctx_ && open_) CloseObjectStore(ctx_.get());
    open_ = false;
    last_ = Call::Close;
}

// True when the file on the flash equals `expected` in presence, size and bytes; otherwise `why`
// gives the first difference found.
bool StoreCampaign::Reads(size_t object, const Content& expected, std::string* why) {
    FragmentAddress root = meta_.Root(object);
    if (!expected.present) {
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
    // An empty file has no bytes to compare, and its root may be none.
    if (size == 0) return true;
    Bytes bytes(size);
    // Goes in as the bytes wanted and comes back as the bytes read, hence the second test below.
    DWORD length = size;
    status = ReadObject(ctx_.get(), bytes.data(), &root, &length, 0, size, 1);
    if (status != STATUS_SUCCESS || length != size) {
        *why = "read " + std::to_string(length) + " bytes, status " + Hex(status);
        return false;
    }
    // The sizes are equal by now, so the walk over `bytes` cannot run past the end of the expected
    // bytes.
    size_t at = size_t(std::mismatch(bytes.begin(), bytes.end(), expected.bytes.begin()).first -
                       bytes.begin());
    if (at != bytes.size()) {
        *why = "differs from byte " + std::to_string(at);
        return false;
    }
    return true;
}

// The file as it reads now; false when it cannot be read whole.
bool StoreCampaign::ReadBack(size_t object, Content* content) {
    *content = Content{};
    FragmentAddress root = meta_.Root(object);
    // A missing file is an answer and not a failure: the content stays not present and the result
    // is true.
    if (meta_.objects[object].gone || FragmentAddressIsNone(&root)) return true;
    DWORD size = 0;
    if (ModelObjectSize(ctx_.get(), &meta_, object, &size) != STATUS_SUCCESS) return false;
    content->present = true;
    content->bytes.resize(size);
    DWORD length = size;
    return size == 0 ||
           (ReadObject(ctx_.get(), content->bytes.data(), &root, &length, 0, size, 1) == 0 &&
            length == size);
}

// Every fragment a file reaches must be valid and reached once; every valid
// fragment must be reached; none may be left allocated.
void StoreCampaign::CheckReachable(std::vector<std::string>* problems, size_t* live) {
    // How often each fragment, as unit and index, is arrived at from the files' roots.
    std::map<std::pair<WORD, WORD>, int> reached;
    struct Walk {
        VolumeContext* ctx;
        std::map<std::pair<WORD, WORD>, int>* out;
        std::vector<std::string>* problems;
        // The depth is the number of index levels below: a root of depth 1 has its entries visited
        // with depth 0, and those are chunks and have no entries.
        void Visit(const FragmentAddress& node, BYTE depth) {
            // A second arrival is counted but not followed. A shared subtree is reported once, at
            // its top, and a loop in a damaged tree ends.
            if ((*out)[{node.unit, node.fragment}]++ != 0) return;
            for (WORD i = 0; depth > 0 && i < ctx->store.geometry.entriesPerNode; i++) {
                IndexEntry e;
                FsStatus status = ReadIndexEntry(ctx, &e, nullptr, nullptr, &node, i);
                // The first slot without an entry ends the node; the rest of it is not looked at.
                if (status == STATUS_NO_ENTRY) break;
                if (status != STATUS_SUCCESS) {
                    problems->push_back("a node cannot be read: " + Hex(status));
                    return;
                }
                Visit(EntryChild(&e), BYTE(depth - 1));
            }
        }
    } walk{ctx_.get(), &reached, problems};
    // Goes over all the records, past objectCount_, so that a new file of GoOn left by a cut also
    // counts as reaching its fragments.
    for (size_t o = 0; o < meta_.objects.size(); o++) {
        FragmentAddress root = meta_.Root(o);
        if (meta_.objects[o].gone || FragmentAddressIsNone(&root)) continue;
        WORD bytes = 0;
        BYTE depth = 0;
        // The depth has to come from the records: nothing in the walk tells a node from a chunk.
        meta_.ShapeInForce(o, &bytes, &depth);
        walk.Visit(root, depth);
    }
    auto where = [](const std::pair<WORD, WORD>& f) {
        return std::to_string(f.first) + ":" + std::to_string(f.second);
    };
    for (auto& [f, count] : reached)
        if (count > 1) problems->push_back("reached " + std::to_string(count) + " times: " + where(f));
    for (BYTE state : {BYTE(FRAGMENT_VALID), BYTE(FRAGMENT_ALLOCATED)}) {
        // The none address starts the enumeration; after that each fragment found is where the
        // next search begins.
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
            if (state == FRAGMENT_ALLOCATED)
                problems->push_back("left allocated: " + where(f));
            else if (!reached.count(f))
                problems->push_back("valid but no file reaches it: " + where(f));
        }
        // The reverse comparison belongs to the valid pass: in the allocated pass it would report
        // every fragment a healthy file reaches.
        if (state == FRAGMENT_VALID)
            for (auto& [f, count] : reached)
                if (!found.count(f)) problems->push_back("reached but not valid: " + where(f));
    }
    // Counts each fragment once however often it is reached; CutMountCycles adds it to the free
    // ones.
    if (live != nullptr) *live = reached.size();
}

// Scans and repairs of every file; false when one fails or moves a root.
static bool CheckTrees(VolumeContext* ctx, ModelMetadata* m) {
    for (size_t o = 0; o < m->objects.size(); o++) {
        FragmentAddress root = m->Root(o);
        if (m->objects[o].gone || FragmentAddressIsNone(&root)) continue;
        WORD bytes = 0;
        BYTE depth = 0;
        m->ShapeInForce(o, &bytes, &depth);
        ObjectRef ref = m->Ref(o);
        // The scan and the repair get a copy, which they can move; comparing it with `root`
        // afterwards shows whether they did.
        FragmentAddress r = root;
        if (ScanObjectTree(ctx, &ref, &r, depth, 1) != STATUS_SUCCESS ||
            RepairObjectTree(ctx, &ref, &r, depth, 1) != STATUS_SUCCESS || !SameFragment(&r, &root))
            return false;
    }
    return true;
}

// The walk may end on a path that does not scan a file (a commit rolled
// forward): the scan and repair that follow may still complete torn pairs
// in entries already deleted. After that a second mount, its walk and the
// checks write nothing.
void StoreCampaign::CheckSecondMount(std::vector<std::string>* problems) {
    if (!CheckTrees(ctx_.get(), &meta_)) {
        problems->push_back("a scan or repair after the walk fails or moves a root");
        return;
    }
    // The store has to be closed before the mount is measured, and the counter is read after it,
    // so that what the close writes does not count.
    CloseObjectStore(ctx_.get());
    open_ = false;
    ctx_ = std::make_unique<VolumeContext>();
    uint64_t ops = flash::GetCounters().countedOps;
    uint32_t status = Open(false);
    std::string what;
    if (status != STATUS_SUCCESS) {
        problems->push_back("a second mount fails: " + Hex(status));
        return;
    }
    if (ModelRecover(ctx_.get(), &meta_, &what) != STATUS_SUCCESS)
        problems->push_back("a second walk fails: " + what);
    else if (!CheckTrees(ctx_.get(), &meta_))
        problems->push_back("a second scan or repair fails or moves a root");
    // Covers the mount, the walk and the scans above, so a recovery that left work for the next
    // mount shows here.
    uint64_t written = flash::GetCounters().countedOps - ops;
    if (written != 0)
        problems->push_back("a second mount and walk program or erase " + std::to_string(written) +
                            " times");
}

// Whether `got` is `base` with a first part of a write of `data` at
// `offset` done: none of it, all of it, or up to a chunk boundary inside it
// (an immediate write commits chunk by chunk), or up to the old end (the
// bytes past it count once the shape is recorded, a step of its own).
static bool WrittenUpToAStep(const Bytes& got, const Bytes& base, DWORD offset, const Bytes& data) {
    DWORD end = offset + DWORD(data.size());
    // The sizes of a finished first part are tried as end offsets. A write of 1024 bytes at 100
    // gives 100 (nothing done), 1024 (the first chunk) and 1124 (all done); a file of 300 bytes
    // adds 300.
    std::vector<DWORD> ends{offset};
    // The first boundary strictly above the offset: 100 gives 1024, and an aligned 1024 gives
    // 2048.
    for (DWORD b = (offset / C + 1) * C; b < end; b += C) ends.push_back(b);
    if (base.size() > offset && base.size() < end) ends.push_back(DWORD(base.size()));
    ends.push_back(end);
    for (DWORD e : ends) {
        Bytes expected = base;
        // Lengthens the file when the part reaches past its end, but keeps the old tail when it
        // does not.
        if (expected.size() < e) expected.resize(e);
        std::copy(data.begin(), data.begin() + (e - offset), expected.begin() + offset);
        if (got == expected) return true;
    }
    return false;
}

// A repeated write may be cut in any of its repeats. Each round tests for a part of repeat k on
// top of the whole repeats before it, then adds repeat k to the base.
bool StoreCampaign::ReadsPartWritten(size_t object, const Step& s, const Content& before) {
    Content got;
    if (!ReadBack(object, &got)) return false;
    Bytes base = before.bytes;
    for (int k = 0; k < s.repeat; k++) {
        Bytes data = StorePattern(s.seed + k, s.length);
        DWORD at = s.offset + DWORD(k) * (s.length / 2);
        if (WrittenUpToAStep(got.bytes, base, at, data)) return true;
        if (base.size() < at + s.length) base.resize(at + s.length);
        std::copy(data.begin(), data.end(), base.begin() + at);
    }
    return false;
}

// For a cut in step 3 the files may be as in after_[2] or as in after_[3]. A file that the step
// does not touch is the same in both, so it must not have changed.
void StoreCampaign::CheckFiles(size_t cutStep, std::vector<std::string>* problems) {
    std::vector<Content> empty(objectCount_);
    // Before step 0 there are no files. A cutStep past the last step is held to the last contents,
    // and `after` is then the same as `before`.
    const std::vector<Content>& before =
        cutStep == 0 ? empty : after_[std::min(cutStep, steps_.size()) - 1];
    const std::vector<Content>& after = cutStep < steps_.size() ? after_[cutStep] : before;
    for (size_t o = 0; o < objectCount_; o++) {
        std::string whyBefore, whyAfter;
        if (Reads(o, after[o], &whyAfter)) continue;
        if (Reads(o, before[o], &whyBefore)) continue;
        // Only immediate writes may stop half way. A deferred write, a flush, a truncate or a
        // delete cut short has to read as wholly undone or wholly done.
        if (cutStep < steps_.size() && steps_[cutStep].op == Op::Write &&
            steps_[cutStep].object == o && ReadsPartWritten(o, steps_[cutStep], before[o]))
            continue;
        problems->push_back("file " + std::to_string(o) + " is neither as before the step (" +
                            whyBefore + ") nor as after it (" + whyAfter + ")");
    }
}

// Each file is overwritten in the middle (across a chunk boundary when it
// has one) and inside the last chunk of that, and cut by a little more than half a chunk when it has more than
// two; a new file is written, overwritten and deleted. With `problems` each
// file must then read as expected, and the fragments be as CheckReachable
// wants them.
void StoreCampaign::GoOn(std::vector<std::string>* problems) {
    // Returns false so that `write` can hand it on. Without `problems` the failure is silent, for
    // CutMountCycles expects the power to go somewhere in here.
    auto fail = [&](const std::string& what, FsStatus status) {
        if (problems != nullptr) problems->push_back(what + ": " + Hex(status));
        return false;
    };
    auto write = [&](size_t o, Content* c, DWORD at, DWORD length, uint32_t seed) {
        Bytes data = StorePattern(seed, length);
        FsStatus status =
            ModelWrite(ctx_.get(), &meta_, o, data.data(), at, length, DWORD(c->bytes.size()));
        if (status != STATUS_SUCCESS)
            return fail("file " + std::to_string(o) + ": a write after the recovery", status);
        // The expected content changes only after the store reported success, so `check` compares
        // with what was really accepted.
        c->present = true;
        if (c->bytes.size() < at + length) c->bytes.resize(at + length);
        std::copy(data.begin(), data.end(), c->bytes.begin() + at);
        return true;
    };
    auto check = [&](size_t o, const Content& c) {
        std::string why;
        if (problems != nullptr && !Reads(o, c, &why))
            problems->push_back("file " + std::to_string(o) + " after its use past the recovery: " + why);
    };
    for (size_t o = 0; o < objectCount_; o++) {
        Content c;
        if (!ReadBack(o, &c)) {
            if (problems != nullptr) problems->push_back("file " + std::to_string(o) + " unreadable");
            return;
        }
        if (!c.present || c.bytes.empty()) continue;
        DWORD size = DWORD(c.bytes.size());
        // The test keeps the unsigned subtraction from going below zero. A file of 3748 bytes
        // gives 1874 - 512 = 1362, and 1024 bytes from there cross the boundary at 2048; one of
        // 300 bytes is overwritten whole from 0.
        DWORD at = size / 2 > C / 2 ? size / 2 - C / 2 : 0;
        DWORD length = std::min<DWORD>(C, size - at);
        if (!write(o, &c, at, length, uint32_t(o * 131 + 7))) return;
        // Inside the last chunk the overwrite reached: a cut here, and the
        // next use's overwrite changes the entries on both sides of it.
        DWORD in = (at + length - 1) / C * C + 10;
        // For 3748 bytes the first overwrite ends at 2386, so this one starts at 2058. Files of 10
        // bytes or fewer have no room for it and skip it.
        if (in < size && !write(o, &c, in, std::min<DWORD>(100, size - in), uint32_t(o * 131 + 8)))
            return;
        if (size > 2 * C) {
            // 3748 bytes become 3233: more than half a chunk less, and not on a boundary.
            DWORD cut = size - C / 2 - 3;
            FsStatus status = ModelTruncate(ctx_.get(), &meta_, o, cut, size);
            if (status != STATUS_SUCCESS)
                return void(fail("file " + std::to_string(o) + ": a truncate after the recovery", status));
            c.bytes.resize(cut);
        }
        check(o, c);
    }
    // A new file in the slot of the last one, which goes first when a cut
    // left it.
    size_t x = objectCount_;
    FragmentAddress old = meta_.Root(x);
    if (!meta_.objects[x].gone && !FragmentAddressIsNone(&old)) {
        FsStatus status = ModelDelete(ctx_.get(), &meta_, x);
        if (status != STATUS_SUCCESS) return void(fail("the last new file's delete", status));
    }
    // The slot is used again, so its record must start empty: the mark and the shape of the
    // deleted file would otherwise belong to the new one.
    meta_.objects[x] = ModelObject{};
    Content c;
    // 2248 bytes make three chunks and so a tree; the second write, from 924 to 1223, changes the
    // first two.
    if (!write(x, &c, 0, 2 * C + 200, 991) || !write(x, &c, C - 100, 300, 992)) return;
    check(x, c);
    FsStatus status = ModelDelete(ctx_.get(), &meta_, x);
    if (status != STATUS_SUCCESS) return void(fail("the new file's delete", status));
    if (problems == nullptr) return;
    // Collected apart so that each problem can be given its prefix. The audits are skipped without
    // `problems`, where the cut may have left things for the recovery to settle.
    std::vector<std::string> found;
    CheckReachable(&found);
    uint32_t region = flash::FindRegion(FlashGeometry().regionName.c_str());
    powercut::AuditUnitTable(ctx_.get(), region, &found);
    for (const std::string& p : found) problems->push_back("after the use past the recovery: " + p);
}

// The order matters: the first checks see the files as the recovery left them, the second mount
// may repair pairs, and GoOn changes the files. Each stage runs only if nothing was found before
// it, as later findings would just repeat the first.
void StoreCampaign::Check(size_t cutStep, std::vector<std::string>* problems) {
    last_ = Call::Check;
    CheckFiles(cutStep, problems);
    CheckReachable(problems);
    uint32_t region = flash::FindRegion(FlashGeometry().regionName.c_str());
    powercut::AuditUnitTable(ctx_.get(), region, problems);
    if (!problems->empty()) return;
    CheckSecondMount(problems);
    if (problems->empty()) GoOn(problems);
}

// Runs the script uncut, then cuts, recovers and uses the same volume again and again, so that
// losses too small to show after one cut can add up. The seed fixes the modes and the cut points,
// so a failing run can be repeated.
void StoreCampaign::CutMountCycles(int cycles, uint32_t seed, std::vector<std::string>* problems) {
    std::mt19937 random(seed);
    const std::vector<flash::CutMode> modes = {flash::CutMode::Drop, flash::CutMode::Complete, flash::CutMode::Tear,
                               flash::CutMode::Prefix};
    Begin();
    uint32_t status = STATUS_SUCCESS;
    for (size_t s = 0; s < steps_.size(); s++) {
        status = RunStep(s);
        if (status != STATUS_SUCCESS)
            return problems->push_back(DescribeStep(s) + " fails: " + Hex(status));
    }
    for (int i = 0; i < cycles && problems->empty(); i++) {
        flash::Knobs knobs;
        knobs.cutMode = modes[random() % modes.size()];
        // From 1 to 120, so the cut may fall early in the use or, when GoOn needs fewer
        // operations, not at all.
        knobs.cutAt = 1 + random() % 120;
        knobs.tearSeed = random();
        flash::Configure(knobs);
        // Makes the use count as a step. After the last Recover, Drop would otherwise take it for
        // a cut recovery and keep older records.
        last_ = Call::Step;
        GoOn(nullptr);
        Drop();
        flash::PowerOn();
        // Clears the cut, so that the recovery itself runs through.
        flash::Configure(flash::Knobs{});
        // Any number but 0 will do: the volume has been formatted, and a mount that does not
        // recognise it must fail here and not format it again.
        status = Recover(1);
        std::string cycle = "cycle " + std::to_string(i) + ": ";
        if (status != STATUS_SUCCESS) return problems->push_back(cycle + "the recovery fails: " + Hex(status));
        std::vector<std::string> found;
        CheckReachable(&found);
        for (const std::string& p : found) problems->push_back(cycle + p);
    }
    if (!problems->empty()) return;
    // Reclaiming every unit should turn the dirty fragments into free ones; what is left must be
    // free or reached by a file, and the two counts below test that.
    for (WORD u = 0; u < ctx_->units.spareIndex; u++) {
        status = ReclaimUnit(ctx_.get(), u);
        if (status != STATUS_SUCCESS) return problems->push_back("a reclaim fails: " + Hex(status));
    }
    size_t live = 0;
    CheckReachable(problems, &live);
    StoreStatistics stats{};
    status = GetStoreStatistics(ctx_.get(), &stats);
    if (status != STATUS_SUCCESS) return problems->push_back("no statistics: " + Hex(status));
    if (stats.dirtyFragments != 0)
        problems->push_back("dirty after every unit was reclaimed: " + std::to_string(stats.dirtyFragments));
    // With nothing dirty, a fragment that is neither free nor reached has been lost in one of the
    // cycles, and the sum falls short.
    if (stats.freeFragments + live != stats.totalFragments)
        problems->push_back("free " + std::to_string(stats.freeFragments) + " and live " +
                            std::to_string(live) + " do not make the total " +
                            std::to_string(stats.totalFragments));
    Close();
}

// Gives null for an unknown name, so that the caller can report it or look elsewhere.
std::unique_ptr<powercut::Workload> MakeStoreWorkload(const std::string& name) {
    const struct {
        const char* name;
        StoreCampaign::Script script;
    } scripts[] = {{"store-immediate", StoreCampaign::Script::Immediate},
                   {"store-deferred", StoreCampaign::Script::Deferred},
                   {"store-deep", StoreCampaign::Script::Deep},
                   {"store-full", StoreCampaign::Script::Full},
                   {"store-growth", StoreCampaign::Script::Growth},
                   {"store-overflow", StoreCampaign::Script::Overflow},
                   {"store-immediate-quick", StoreCampaign::Script::ImmediateQuick},
                   {"store-deferred-quick", StoreCampaign::Script::DeferredQuick},
                   {"store-full-quick", StoreCampaign::Script::FullQuick}};
    for (const auto& s : scripts)
        if (name == s.name) return std::make_unique<StoreCampaign>(s.script);
    return nullptr;
}

// The object store's power-cut workload.
#include "store_workload.h"

#include <algorithm>

#include "driver_state.h"
#include "medium_settings.h"
#include "object_store.h"
#include "platform/flash_model.h"
#include "unit_table.h"
#include "volume_context.h"

namespace {

// Replays a scripted series of writes to one object and, after a power cut, decides whether the
// flash holds the content from before or after the interrupted step. RunStep works out the
// expected content in RAM before it calls the store, and Check compares against it. The expected
// versions and the fake metadata live outside the volume context, so they survive Drop, which
// replaces only the context. Begin has to come before the steps, and after a cut Recover has to
// come before Check.
constexpr WORD kFragmentSize = 1024;
constexpr WORD kOverhead = 10;
constexpr DWORD kChunk = 1024;  // plain chunks; nodes of 32 entries on the split layout

}  // namespace

StoreWorkload::StoreWorkload(Script script) : script_(script) {
    flashControl_ = CreateMutexW(nullptr, FALSE, u"Flash Control");
    GetDriverState()->flashControl = flashControl_;
    MakeScript();
}

// The store is closed while its metadata and mutex are still in place. The driver state lets go of
// the handle before CloseHandle, so it is not left with a dead one.
StoreWorkload::~StoreWorkload() {
    Close();
    UseFakeMetadata(nullptr);
    GetDriverState()->flashControl = nullptr;
    CloseHandle(flashControl_);
}

powercut::Geometry StoreWorkload::FlashGeometry() const {
    powercut::Geometry g;
    g.unitSize = 0x8000;
    g.unitCount = 6;
    g.splitStride = 4;
    return g;
}

void StoreWorkload::MakeScript() {
    uint32_t seed = 1;
    // Each write gets its own seed, so bytes of an older step cannot pass for those of a newer
    // one.
    auto write = [&](DWORD offset, DWORD length) {
        steps_.push_back({false, offset, length, seed++});
    };
    // The format has to be step 0: Recover formats again only for that index.
    steps_.push_back({true, 0, 0, 0});
    write(0, 300);             // create
    write(300, 500);           // fill
    write(800, kChunk - 800);  // fill to the chunk's end
    write(kChunk, kChunk);     // a root over two chunks
    // The writes start 20 bytes apart and the last covers offsets 1684 to 1723, so they all stay
    // inside the second chunk, which ends at 2048.
    if (script_ == Script::Overflow) {
        // One copy more than the root has overflow slots.
        for (DWORD i = 0; i < 34; i++) write(kChunk + 20 * i, 40);
        return;
    }
    // These 30 chunks bring the object to 32, which fills a root of 32 entries; the write after
    // the loop then needs a second level.
    for (DWORD k = 2; k < 32; k++) write(k * kChunk, kChunk);
    write(32 * kChunk, 100);        // a second level
    write(5 * kChunk + 100, 200);   // overwrite in the first node
    write(32 * kChunk + 10, 50);    // overwrite in the last chunk
    write(32 * kChunk + 100, 800);  // fill
    write(0, 10);                   // overwrite of the first bytes
}

std::string StoreWorkload::DescribeStep(size_t step) const {
    const Step& s = steps_[step];
    if (s.format) return "format";
    return "write " + std::to_string(s.length) + " bytes at " + std::to_string(s.offset);
}

uint32_t StoreWorkload::Open(bool format) {
    FormatSettings settings{kFragmentSize, kOverhead};
    VolumeSettings volume{256, 256, 1, 20};
    MediumMountInfo info{};
    // A null settings pointer mounts what is on the flash instead of formatting it.
    uint32_t status = OpenObjectStore(ctx_.get(), FakeTreeCallback, FakeTreeCallback, u"Flash Disk",
                                      format ? &settings : nullptr, &volume, &info);
    open_ = status == STATUS_SUCCESS;
    return status;
}

void StoreWorkload::Begin() {
    // Close still uses the old context, so it must run before ctx_ is replaced.
    Close();
    ctx_ = std::make_unique<VolumeContext>();
    meta_ = FakeMetadata{};
    UseFakeMetadata(&meta_);
    current_ = Version{};
    before_ = next_ = Version{};
    eventsAtStep_ = 0;
}

StoreWorkload::Version StoreWorkload::After(const Version& before, const Step& s) const {
    Version v = before;
    std::vector<uint8_t> data = StorePattern(s.seed, s.length);
    // Only a write past the end lengthens the array, and any gap before it would read as 0xFF.
    if (v.bytes.size() < s.offset + s.length) v.bytes.resize(s.offset + s.length, 0xFF);
    std::copy(data.begin(), data.end(), v.bytes.begin() + s.offset);
    v.size = std::max(v.size, s.offset + s.length);
    return v;
}

uint32_t StoreWorkload::RunStep(size_t step) {
    const Step& s = steps_[step];
    if (s.format) return Open(true);
    // Set before the store is called, so that Check finds both versions even if the power goes
    // during the call.
    before_ = current_;
    next_ = After(current_, s);
    eventsAtStep_ = meta_.events.size();
    std::vector<uint8_t> data = StorePattern(s.seed, s.length);
    // The store works on a copy, so current_ keeps the old root until the step has succeeded.
    FragmentAddress root = current_.root;
    DWORD written = 0;
    uint32_t status =
        WriteObject(ctx_.get(), &ref_, &root, data.data(), s.length, s.offset, current_.size,
                    &written, nullptr, nullptr, STORE_MODE_IMMEDIATE, 1);
    if (status != STATUS_SUCCESS && status != STATUS_METADATA_CHANGED) return status;
    // Every step is one call that writes all its bytes.
    if (written != s.length) return STATUS_FAILURE;
    current_ = next_;
    current_.root = root;
    next_.root = root;
    return STATUS_SUCCESS;
}

// meta_ is left alone, since it holds what was recorded before the cut. The new context makes the
// next Open start without any state from RAM.
void StoreWorkload::Drop() {
    // The power is off: closing only stops the thread and frees the RAM state.
    if (ctx_) CloseObjectStore(ctx_.get());
    open_ = false;
    ctx_ = std::make_unique<VolumeContext>();
}

uint32_t StoreWorkload::Recover(size_t cutStep) {
    Drop();
    uint32_t status = Open(false);
    // A format cut short is formatted again, as the volume's automatic format does.
    if (status == STATUS_MEDIUM_UNRECOGNISED && cutStep == 0) status = Open(true);
    return status;
}

void StoreWorkload::Close() {
    if (ctx_ && open_) CloseObjectStore(ctx_.get());
    open_ = false;
}

bool StoreWorkload::Reads(const FragmentAddress& root, DWORD size,
                          const std::vector<uint8_t>& expected, std::string* why) {
    // This has to come first: the comparison further down runs over the length of bytes and would
    // read past a shorter expected.
    if (size != expected.size()) {
        *why = "size " + std::to_string(size) + ", not " + std::to_string(expected.size());
        return false;
    }
    std::vector<uint8_t> bytes(size);
    DWORD length = size;
    uint32_t status = ReadObject(ctx_.get(), bytes.data(), &root, &length, 0, size, 1);
    if (status != STATUS_SUCCESS || length != size) {
        *why = "read " + std::to_string(length) + " bytes, status " + std::to_string(status);
        return false;
    }
    size_t at =
        size_t(std::mismatch(bytes.begin(), bytes.end(), expected.begin()).first - bytes.begin());
    if (at != bytes.size()) {
        *why = "differs from byte " + std::to_string(at);
        return false;
    }
    return true;
}

void StoreWorkload::Check(size_t cutStep, std::vector<std::string>* problems) {
    // An index past the script means that every step ran, so only the final content is acceptable.
    if (cutStep >= steps_.size()) {
        before_ = next_ = current_;
        eventsAtStep_ = meta_.events.size();
    } else if (steps_[cutStep].format) {
        if (!meta_.roots.empty()) problems->push_back("a root before the first write");
        return;
    }
    std::string why;
    // A shape entry begun and not recorded: the walk rolls the step back.
    if (meta_.shapeBegun) {
        // The root is taken from before_, not from the metadata, because the step is to be rolled
        // back. An object that did not exist yet has nothing to read.
        if (before_.size != 0 && !Reads(before_.root, before_.size, before_.bytes, &why))
            problems->push_back("shape entry begun, the object before the step: " + why);
        return;
    }
    bool finished = false;
    // Only events of the interrupted step count. A record among them rules out the old content.
    for (size_t i = eventsAtStep_; i < meta_.events.size(); i++) {
        const TreeEvent& e = meta_.events[i];
        if ((e.kind == TreeEvent::Shape || e.kind == TreeEvent::Mark) && e.step == TREE_STEP_RECORD)
            finished = true;
    }
    FragmentAddress root = meta_.Root();
    if (FragmentAddressIsNone(&root)) {
        if (before_.size != 0 || finished) problems->push_back("no root recorded");
        return;
    }
    if (!meta_.haveShape) {
        problems->push_back("a root without a shape");
        return;
    }
    // The size is measured from the tree, as the recorded shape gives only the depth and the bytes
    // in the last chunk.
    DWORD size = 0;
    uint32_t status = MeasureObject(ctx_.get(), &size, root, meta_.shapeDepth, meta_.shapeBytes, 1);
    if (status != STATUS_SUCCESS) {
        problems->push_back("the object cannot be measured: " + std::to_string(status));
        return;
    }
    std::string whyNew, whyOld;
    // The new content is tried first; without a record the old content is accepted as well.
    if (Reads(root, size, next_.bytes, &whyNew)) return;
    if (finished) {
        problems->push_back("the step was recorded, but the object is not as after it: " + whyNew);
        return;
    }
    if (!Reads(root, size, before_.bytes, &whyOld))
        problems->push_back("neither before nor after the step: " + whyNew + "; " + whyOld);
}

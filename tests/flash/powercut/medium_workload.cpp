// The medium workload.
#include "medium_workload.h"

#include <cstring>
#include <map>

#include "driver_state.h"
#include "fragment_api.h"
#include "medium.h"
#include "medium_audit.h"
#include "reclaim_burst.h"
#include "platform/flash_model.h"

namespace powercut {
namespace flash = platform::flash;

namespace {

// These two go into the format settings and again into the parameters that Check expects in the
// headers, so both sides follow a change here.
constexpr WORD kFragmentSize = 1024;
constexpr WORD kOverhead = 10;

// Fill 2 gives 26, 33, 40 and so on, modulo 256. As 13 is odd, two different fills differ at every
// byte, so a fragment that reads back another's data is noticed.
std::vector<uint8_t> Pattern(uint8_t fill) {
    std::vector<uint8_t> bytes(kFragmentSize);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t(fill * 13 + i * 7);
    return bytes;
}

bool Retired(BYTE kind) {
    return kind == FRAGMENT_KIND_VOLUME_STATE || kind == FRAGMENT_KIND_ROOT;
}

std::string At(const FragmentAddress& a) {
    return std::to_string(a.unit) + ":" + std::to_string(a.fragment);
}

}  // namespace

MediumWorkload::MediumWorkload(bool quick) : quick_(quick) {
    flashControl_ = CreateMutexW(nullptr, FALSE, u"Flash Control");
    GetDriverState()->flashControl = flashControl_;
    Script();
}

// The medium is closed while the driver state still has the mutex, and the pointer there is
// cleared before the handle is closed, so that it does not name a closed handle.
MediumWorkload::~MediumWorkload() {
    Close();
    GetDriverState()->flashControl = nullptr;
    CloseHandle(flashControl_);
}

Geometry MediumWorkload::FlashGeometry() const {
    Geometry g;
    g.unitSize = 0x8000;  // 31 fragments of 1 KB
    // One unit is the spare, which leaves three logical units of 31 fragments in the quick run and
    // four, or 124 fragments, in the full one.
    g.unitCount = quick_ ? 4 : 5;
    return g;
}

void MediumWorkload::Add(Op op, int id, BYTE kind) {
    steps_.push_back(Step{op, id, kind});
}

int MediumWorkload::NewFragment(BYTE kind) {
    Fragment f;
    f.kind = kind;
    // Taken before the push, so fragment 0 has fill 1. The full script makes 230 fragments, so its
    // fills 1 to 230 do not repeat within eight bits.
    f.fill = uint8_t(script_.size() + 1);
    script_.push_back(f);
    return int(script_.size() - 1);
}

// The format has to stay step 0, as Recover formats again only for a cut there. Fragments are
// stored in the order they are created, which CheckFragments relies on to find the latest owner of
// an address.
void MediumWorkload::Script() {
    const BYTE store = FRAGMENT_KIND_STORE, header = FRAGMENT_KIND_HEADER;
    Add(Op::Format, -1);
    // Unit 0: live fragments of each kind, one allocated only, some dirty;
    // its reclaim is cut in every phase.
    std::vector<int> first;
    for (int i = 0; i < (quick_ ? 5 : 10); i++) {
        first.push_back(NewFragment(i % 3 == 1 ? header : store));
        Add(Op::Store, first.back());
    }
    // Left allocated over the reclaim and committed after it, at the address recorded when it was
    // allocated: the address has to outlive the transfer of its unit.
    int pending = NewFragment(store);
    Add(Op::StorePending, pending);
    Add(Op::Store, NewFragment(FRAGMENT_KIND_VOLUME_STATE));
    if (!quick_) Add(Op::Store, NewFragment(FRAGMENT_KIND_ROOT));
    for (size_t i = 1; i < first.size(); i += 2) Add(Op::Discard, first[i]);
    Add(Op::Reclaim, 0);
    Add(Op::Commit, pending);
    if (quick_) {
        Add(Op::StorePending, NewFragment(FRAGMENT_KIND_VOLUME_STATE));
        return;
    }

    // Enough dirt for the background thread and then for the threshold.
    std::vector<int> second;
    for (int i = 0; i < 16; i++) {
        second.push_back(NewFragment(i % 4 == 0 ? header : store));
        Add(Op::Store, second.back());
    }
    for (int i = 0; i < 8; i++) Add(Op::Discard, second[size_t(i)]);
    Add(Op::StorePending, NewFragment(FRAGMENT_KIND_VOLUME_STATE));
    Add(Op::Background, -1);
    for (int i = 8; i < 15; i++) Add(Op::Discard, second[size_t(i)]);
    Add(Op::ReclaimIfDirty, -1);

    // Churn until allocation finds no room and reclaims in the writer.
    int previous = -1;
    // 200 stores cannot fit in 124 fragments without reclaims. The fragment before each multiple
    // of 4 is kept, so 3, 7, 11 up to 195 and the last one stay live: 50 of the 200, scattered
    // among the discarded ones.
    for (int i = 0; i < 200; i++) {
        int id = NewFragment(i % 5 == 0 ? header : store);
        Add(Op::Store, id);
        if (previous >= 0 && i % 4 != 0) Add(Op::Discard, previous);
        previous = id;
    }
}

std::string MediumWorkload::DescribeStep(size_t step) const {
    const Step& s = steps_[step];
    switch (s.op) {
    case Op::Format: return "format";
    case Op::Store: return "store fragment " + std::to_string(s.id);
    case Op::StorePending: return "allocate and write fragment " + std::to_string(s.id);
    case Op::Commit: return "commit fragment " + std::to_string(s.id);
    case Op::Discard: return "discard fragment " + std::to_string(s.id);
    case Op::Reclaim: return "reclaim logical unit " + std::to_string(s.id);
    case Op::ReclaimIfDirty: return "reclaim over the threshold";
    case Op::Background: return "background reclaim";
    }
    return "?";
}

// A run starts from an untouched copy of the script's fragments. The medium is not opened here;
// step 0 does that by formatting.
void MediumWorkload::Begin() {
    Close();
    fragments_ = script_;
    ctx_ = std::make_unique<VolumeContext>();
}

uint32_t MediumWorkload::Open(bool format) {
    FormatSettings settings{kFragmentSize, kOverhead};
    VolumeSettings volume{256, 256, 1, 20};
    MediumMountInfo info{};
    uint32_t status = OpenMedium(ctx_.get(), u"Flash Disk", format ? &settings : nullptr, &volume, &info);
    // True only after success, so that Close skips a medium that did not open.
    open_ = status == STATUS_SUCCESS;
    return status;
}

uint32_t MediumWorkload::Store(Fragment* f, bool commit) {
    FragmentAddress at{UNIT_NONE, UNIT_NONE};
    uint32_t status = FragmentAllocate(ctx_.get(), &at, nullptr, f->kind);
    // The address is kept even when the allocation reports failure, because the slot may already
    // be marked in flash; CheckFragments then looks at it. A fragment without an address is left
    // out there.
    if (at.unit != UNIT_NONE) f->at = at;
    if (status != STATUS_SUCCESS) return status;
    std::vector<uint8_t> data = Pattern(f->fill);
    status = FragmentWriteHead(ctx_.get(), &f->at, kFragmentSize, data.data(), TRUE);
    if (status == STATUS_SUCCESS && commit) status = FragmentCommit(ctx_.get(), &f->at);
    return status;
}

uint32_t MediumWorkload::Background() {
    return ReclaimBurst(ctx_.get());
}

uint32_t MediumWorkload::RunStep(size_t step) {
    const Step& s = steps_[step];
    // For Reclaim the id is a logical unit, so it must not index fragments_.
    Fragment* f = s.id >= 0 && s.op != Op::Reclaim ? &fragments_[size_t(s.id)] : nullptr;
    Life after = Life::Absent;
    uint32_t status = STATUS_SUCCESS;
    switch (s.op) {
    case Op::Format: status = Open(true); break;
    case Op::Store:
        after = Life::Committed;
        // Noted before the flash is touched: if the step does not come back with success, the
        // fragment may be in either life.
        f->uncertain = true, f->before = f->life, f->after = after;
        status = Store(f, true);
        break;
    case Op::StorePending:
        after = Life::Pending;
        f->uncertain = true, f->before = f->life, f->after = after;
        status = Store(f, false);
        break;
    case Op::Commit:
        after = Life::Committed;
        f->uncertain = true, f->before = f->life, f->after = after;
        status = FragmentCommit(ctx_.get(), &f->at);
        break;
    case Op::Discard:
        after = Life::Discarded;
        f->uncertain = true, f->before = f->life, f->after = after;
        status = FragmentDiscard(ctx_.get(), &f->at);
        break;
    case Op::Reclaim: status = ReclaimUnit(ctx_.get(), WORD(s.id)); break;
    case Op::ReclaimIfDirty: status = ReclaimIfDirty(ctx_.get()); break;
    case Op::Background: status = Background(); break;
    }
    // Only success settles the fragment. The steps without a fragment leave the model alone, as a
    // reclaim must not change what the live fragments hold.
    if (f != nullptr && status == STATUS_SUCCESS) {
        f->life = after;
        f->uncertain = false;
    }
    return status;
}

// Unlike Close, this closes the context whether or not open_ is set, as a cut inside the format
// leaves open_ false.
void MediumWorkload::Drop() {
    // With the power off nothing reaches the flash: this only stops the
    // thread and frees the RAM state.
    if (ctx_) CloseMedium(ctx_.get());
    open_ = false;
    ctx_ = std::make_unique<VolumeContext>();
}

// A cut after step 0 must mount as it is: an unrecognised medium is then returned as a failure.
uint32_t MediumWorkload::Recover(size_t cutStep) {
    Drop();
    uint32_t status = Open(false);
    // A format that the cut interrupted is formatted again, as the volume's
    // automatic format does for an unrecognised medium.
    if (status == STATUS_MEDIUM_UNRECOGNISED && cutStep == 0) status = Open(true);
    return status;
}

void MediumWorkload::Close() {
    if (ctx_ && open_) CloseMedium(ctx_.get());
    open_ = false;
}

bool MediumWorkload::Accepts(const Fragment& f, Life life, BYTE kind, BYTE state, bool whole) const {
    switch (life) {
    // Neither kind nor bytes are looked at: a store cut after its allocation leaves an allocated,
    // perhaps half-written slot, which counts as absent.
    case Life::Absent: return state != FRAGMENT_VALID;
    case Life::Pending:
        // The mount retires half-written records of these kinds (and a
        // reclaim then frees them).
        if (Retired(f.kind)) return state == FRAGMENT_OBSOLETE || state == FRAGMENT_FREE;
        return state == FRAGMENT_ALLOCATED && kind == f.kind && whole;
    // A store cut inside its commit either stays short of valid and passes as absent, or is valid
    // and must then be whole.
    case Life::Committed: return state == FRAGMENT_VALID && kind == f.kind && whole;
    // Obsolete, or free once reclaimed; an allocation cut before it
    // returned (so unknown here) may have taken the freed slot again.
    case Life::Discarded: return state != FRAGMENT_VALID;
    }
    return false;
}

void MediumWorkload::CheckFragments(std::vector<std::string>* problems) {
    // The latest fragment of the script placed at each address: a reclaimed
    // slot may have been allocated again.
    std::map<uint32_t, size_t> owner;
    // Address 2:5 becomes 0x20005. Later fragments overwrite earlier ones at the same key, so the
    // last one stored owns the slot.
    auto key = [](const FragmentAddress& a) { return uint32_t(a.unit) << 16 | a.fragment; };
    for (size_t i = 0; i < fragments_.size(); i++)
        if (fragments_[i].at.unit != UNIT_NONE) owner[key(fragments_[i].at)] = i;

    std::vector<uint8_t> bytes(kFragmentSize);
    for (const auto& [k, i] : owner) {
        const Fragment& f = fragments_[i];
        BYTE kind = 0, state = 0;
        // Even a discarded or freed slot must answer both calls; a failing read is a problem
        // whatever the fragment's life.
        uint32_t status = FragmentQuery(ctx_.get(), &f.at, &kind, &state);
        if (status == STATUS_SUCCESS)
            status = FragmentRead(ctx_.get(), &f.at, 0, kFragmentSize, bytes.data(), TRUE);
        if (status != STATUS_SUCCESS) {
            problems->push_back("fragment " + std::to_string(i) + " cannot be read");
            continue;
        }
        bool whole = bytes == Pattern(f.fill);
        bool ok = f.uncertain ? Accepts(f, f.before, kind, state, whole) ||
                                    Accepts(f, f.after, kind, state, whole)
                              : Accepts(f, f.life, kind, state, whole);
        if (!ok)
            problems->push_back("fragment " + std::to_string(i) + " at " + At(f.at) + ": state " +
                                std::to_string(state) + ", kind " + std::to_string(kind) +
                                (whole ? ", bytes whole" : ", bytes not as written"));
    }
    // No valid fragment that the script did not commit.
    FragmentAddress from{UNIT_NONE, UNIT_NONE}, next{};
    while (FragmentEnumerate(ctx_.get(), &from, &next, 0xFF, FRAGMENT_VALID) == STATUS_SUCCESS) {
        auto it = owner.find(key(next));
        bool known = it != owner.end();
        if (known) {
            const Fragment& f = fragments_[it->second];
            // A cut store has Committed as its after and a cut discard has it as its before, so
            // either may leave a valid fragment.
            known = f.uncertain ? (f.before == Life::Committed || f.after == Life::Committed)
                                : f.life == Life::Committed;
        }
        if (!known) problems->push_back("valid fragment at " + At(next) + " that no step committed");
        from = next;
    }
}

// The mount after a clean close writes nothing and leaves every byte.
void MediumWorkload::CheckSecondMount(std::vector<std::string>* problems) {
    Geometry g = FlashGeometry();
    uint32_t region = flash::FindRegion(g.regionName.c_str());
    std::vector<uint8_t> before(g.unitSize * g.unitCount), after(before.size());
    // Copied before the close, so anything the close writes also shows up as a difference. The
    // operation count is taken after the close and covers the mount alone, including operations
    // that leave the bytes as they were.
    flash::Peek(region, 0, before.data(), uint32_t(before.size()));
    Close();
    uint64_t ops = flash::GetCounters().countedOps;
    ctx_ = std::make_unique<VolumeContext>();
    uint32_t status = Open(false);
    if (status != STATUS_SUCCESS) {
        problems->push_back("the second mount fails: " + std::to_string(status));
        return;
    }
    flash::Peek(region, 0, after.data(), uint32_t(after.size()));
    if (flash::GetCounters().countedOps != ops || before != after)
        problems->push_back("the second mount changes the flash");
}

// The recovered medium goes on working: every unit can be reclaimed, a
// fragment stored, and nothing committed is lost by it.
void MediumWorkload::CheckStillWorks(std::vector<std::string>* problems) {
    DWORD phase = 0;
    GetReclaimState(ctx_.get(), &phase);
    if (phase != 0) problems->push_back("a transfer is unfinished after the mount");
    for (WORD l = 0; l < ctx_->medium.lastUnitIndex; l++) {
        uint32_t status = ReclaimUnit(ctx_.get(), l);
        if (status != STATUS_SUCCESS)
            problems->push_back("reclaim of logical unit " + std::to_string(l) + " fails: " +
                                std::to_string(status));
    }
    Fragment extra;
    extra.kind = FRAGMENT_KIND_STORE;
    // 0xEE is 238, past the script's last fill of 230, so this pattern is not one of the script's.
    extra.fill = 0xEE;
    uint32_t status = Store(&extra, true);
    if (status != STATUS_SUCCESS) {
        problems->push_back("a store after the mount fails: " + std::to_string(status));
        return;
    }
    // It may take the slot of a fragment the reclaims freed.
    extra.life = Life::Committed;
    // Added last, so that it owns its address in CheckFragments when it reuses a slot.
    fragments_.push_back(extra);
    std::vector<std::string> lost;
    CheckFragments(&lost);
    fragments_.pop_back();  // the run's own model stays as the cut left it
    for (const std::string& p : lost) problems->push_back("after reclaims and a store: " + p);
}

void MediumWorkload::Check(size_t cutStep, std::vector<std::string>* problems) {
    (void)cutStep;
    Geometry g = FlashGeometry();
    uint32_t region = flash::FindRegion(g.regionName.c_str());
    MediumParameters expected{g.unitSize,   WORD(g.unitCount), WORD(g.unitCount - 1),
                              kFragmentSize, WORD(g.unitSize / kFragmentSize - 1),
                              kOverhead,     WORD(g.splitStride)};
    AuditHeaders(region, expected, problems);
    AuditUnitTable(ctx_.get(), region, problems);
    CheckFragments(problems);
    // The later checks replace the context and then write to the flash, so they run only on a
    // medium that has shown no problem so far.
    if (!problems->empty()) return;
    CheckSecondMount(problems);
    if (problems->empty()) CheckStillWorks(problems);
}

}  // namespace powercut

// The metadata layer's records of store objects behind the tree callback,
// the engine's use of the store and the mount-time walk over them.
#include "store_model.h"

#include <algorithm>

#include "object_store.h"
#include "platform/flash_model.h"
#include "store_internal.h"

namespace flash = platform::flash;

namespace {

// The hooks carry no pointer to a model, so they find it here. The model is borrowed: whoever sets
// it keeps it alive while the store may still call the hooks, and null makes each hook answer
// STATUS_INVALID_ARGUMENT.
ModelMetadata* g_model = nullptr;

// A changed root is a success too, so a plain comparison with STATUS_SUCCESS would turn a finished
// step into a failure.
bool IsOk(FsStatus s) {
    return s == STATUS_SUCCESS || s == STATUS_METADATA_CHANGED;
}

// Searches from the back, so with two matching entries the younger one is returned. The pointer
// stays good across a push_back, which does not move the elements of a deque, but not once its
// entry is popped.
template <typename Entry, typename Test>
Entry* NewestWhere(std::deque<Entry>* log, Test test) {
    for (auto it = log->rbegin(); it != log->rend(); ++it)
        if (test(*it)) return &*it;
    return nullptr;
}

// A record step: programs the flash, so it fails with the power off.
bool Powered() {
    return flash::PowerIsOn();
}

FsStatus StateOf(VolumeContext* ctx, const FragmentAddress& a, BYTE* state) {
    return GetFragmentStatus(ctx, &a, nullptr, state);
}

}  // namespace

FragmentAddress ModelMetadata::Root(size_t object) const {
    const ModelObject& o = objects[object];
    if (o.roots.empty()) return FragmentAddress{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
    return o.roots.back();
}

// Open and abandoned entries are passed over, so the shape before an unfinished change stays in
// force. The newest Done entry decides even when it is empty: after Done{100, 1} and Done{0, 0}
// the answer is false with both outputs 0. The outputs are set on every path, which lets callers
// that need just the depth ignore the result.
bool ModelMetadata::ShapeInForce(size_t object, WORD* bytes, BYTE* depth) const {
    const std::deque<ModelShape>& shapes = objects[object].shapes;
    for (auto it = shapes.rbegin(); it != shapes.rend(); ++it) {
        if (it->state != LogState::Done) continue;
        *bytes = it->bytes;
        *depth = it->depth;
        return !(it->bytes == 0 && it->depth == 0);
    }
    *bytes = 0;
    *depth = 0;
    return false;
}

// Looks at the newest entry alone; an older one left open behind it does not count.
bool ModelMetadata::ShapeOpen(size_t object) const {
    const std::deque<ModelShape>& shapes = objects[object].shapes;
    return !shapes.empty() &&
           (shapes.back().state == LogState::Begun || shapes.back().state == LogState::Recorded);
}

int ModelMetadata::OpenMarks(size_t object) const {
    const std::deque<ModelMark>& marks = objects[object].marks;
    return int(std::count_if(marks.begin(), marks.end(), [](const ModelMark& k) {
        return k.store && k.state == MarkState::Open;
    }));
}

size_t ModelMetadata::Count(TreeEvent::Kind kind) const {
    return size_t(std::count_if(events.begin(), events.end(),
                                [kind](const TreeEvent& e) { return e.kind == kind; }));
}

void UseModelMetadata(ModelMetadata* m) {
    g_model = m;
}

namespace {

// A none address withdraws the newest root and answers plain success, even with nothing to
// withdraw. A real address is appended and answered with STATUS_METADATA_CHANGED, never
// STATUS_SUCCESS.
FsStatus RecordRoot(ModelMetadata* m, ModelObject* o, const FragmentAddress& newRoot) {
    if (FragmentAddressIsNone(&newRoot)) {
        if (!o->roots.empty()) o->roots.pop_back();
        return STATUS_SUCCESS;
    }
    // The scripted refusal comes before the push, so a refused root leaves the slot list as it
    // was.
    if (m->newRootAnswer != STATUS_METADATA_CHANGED) return m->newRootAnswer;
    o->roots.push_back(newRoot);
    return STATUS_METADATA_CHANGED;
}

FsStatus RecordMark(ModelObject* o, BYTE step) {
    if (step == TREE_STEP_BEGIN) {
        o->marks.push_back({true, MarkState::Open});
        return STATUS_SUCCESS;
    }
    // Marks pair up newest first, and a transaction's mark is skipped because its store flag is
    // false. A record step with no open store mark is refused rather than ignored.
    ModelMark* open = NewestWhere(&o->marks, [](const ModelMark& k) {
        return k.store && k.state == MarkState::Open;
    });
    if (step != TREE_STEP_RECORD || open == nullptr) return STATUS_INVALID_ARGUMENT;
    open->state = MarkState::Closed;
    return STATUS_SUCCESS;
}

// An entry moves from Begun to Recorded to Done, and a step that finds no entry in the state
// before it is refused. For example begin, record(100, 1), done leaves Done{100, 1}, which
// ShapeInForce then returns. The search covers the whole log, so the entry need not be the last
// one.
FsStatus RecordShape(ModelObject* o, BYTE step, WORD lastChunkBytes, BYTE depth) {
    auto in = [](LogState s) { return [s](const ModelShape& e) { return e.state == s; }; };
    ModelShape* e = nullptr;
    switch (step) {
        case TREE_STEP_BEGIN: o->shapes.push_back({LogState::Begun, 0, 0}); return STATUS_SUCCESS;
        case TREE_STEP_RECORD:
            e = NewestWhere(&o->shapes, in(LogState::Begun));
            if (e == nullptr) return STATUS_INVALID_ARGUMENT;
            *e = ModelShape{LogState::Recorded, lastChunkBytes, depth};
            return STATUS_SUCCESS;
        case TREE_STEP_DONE:
            e = NewestWhere(&o->shapes, in(LogState::Recorded));
            if (e == nullptr) return STATUS_INVALID_ARGUMENT;
            e->state = LogState::Done;
            return STATUS_SUCCESS;
        // Abandoning with nothing open is a success, unlike the record and done steps.
        case TREE_STEP_ABANDON:
            e = NewestWhere(&o->shapes, [](const ModelShape& k) {
                return k.state == LogState::Begun || k.state == LogState::Recorded;
            });
            if (e != nullptr) e->state = LogState::Abandoned;
            return STATUS_SUCCESS;
        default: return STATUS_INVALID_ARGUMENT;
    }
}

}  // namespace

namespace {

// The object a hook names, or null with the answer to give.
ModelObject* HookObject(const ObjectRef* ref, FsStatus* answer) {
    // The order of the checks decides what a test sees: a missing reference is counted even with
    // the power off, while an object out of range is reported just when the power is on. The hooks
    // log their event after this returns an object, so a call turned away here leaves no trace in
    // the event log.
    ModelMetadata* m = g_model;
    *answer = STATUS_INVALID_ARGUMENT;
    if (m == nullptr) return nullptr;
    if (ref == nullptr) {
        m->malformedCalls++;
        return nullptr;
    }
    if (!Powered()) {
        *answer = STATUS_FAILURE;
        return nullptr;
    }
    if (ref->header.fragment >= m->objects.size()) return nullptr;
    return &m->objects[ref->header.fragment];
}

FsStatus ModelNewRoot(VolumeContext*, const ObjectRef* ref, const FragmentAddress* root) {
    FsStatus answer;
    ModelObject* o = HookObject(ref, &answer);
    if (o == nullptr) return answer;
    ModelMetadata* m = g_model;
    TreeEvent::Kind kind = FragmentAddressIsNone(root) ? TreeEvent::Withdraw : TreeEvent::NewRoot;
    // Logged before the root is recorded, so a root refused through newRootAnswer still shows up
    // among the events.
    m->events.push_back({kind, *root, 0, 0, 0, ref->header.fragment});
    return RecordRoot(m, o, *root);
}

// The next programmed answer of a step, or success.
FsStatus NextAnswer(ModelMetadata* m) {
    // Mark and shape steps draw from the same list in call order, so a script has to count both
    // kinds.
    if (m->nextAnswer < m->stepAnswers.size()) return m->stepAnswers[m->nextAnswer++];
    return STATUS_SUCCESS;
}

FsStatus ModelMarkStep(VolumeContext*, const ObjectRef* ref, TreeStep step) {
    FsStatus answer;
    ModelObject* o = HookObject(ref, &answer);
    if (o == nullptr) return answer;
    ModelMetadata* m = g_model;
    m->events.push_back({TreeEvent::Mark, kNone, step, 0, 0, ref->header.fragment});
    // The scripted answer is taken before the record changes: an error leaves the marks untouched
    // although the event is logged. A scripted success is passed on as it is, unless the record
    // itself refuses the step.
    answer = NextAnswer(m);
    if (!IsOk(answer)) return answer;
    FsStatus status = RecordMark(o, step);
    return status == STATUS_SUCCESS ? answer : status;
}

FsStatus ModelShapeStep(VolumeContext*, const ObjectRef* ref, TreeStep step, WORD lastChunkBytes,
                        BYTE depth) {
    FsStatus answer;
    ModelObject* o = HookObject(ref, &answer);
    if (o == nullptr) return answer;
    ModelMetadata* m = g_model;
    m->events.push_back({TreeEvent::Shape, kNone, step, lastChunkBytes, depth, ref->header.fragment});
    answer = NextAnswer(m);
    if (!IsOk(answer)) return answer;
    FsStatus status = RecordShape(o, step, lastChunkBytes, depth);
    return status == STATUS_SUCCESS ? answer : status;
}

}  // namespace

const TreeHooks kModelTreeHooks = {ModelNewRoot, ModelMarkStep, ModelShapeStep};

// The same seed gives the same bytes, and a shorter pattern is a prefix of a longer one. Unsigned
// arithmetic wraps by definition, so the result does not depend on the platform. Seed 0 starts
// from x = 1, steps to 1103527590 and gives 198 as its first byte.
std::vector<uint8_t> StorePattern(uint32_t seed, size_t size) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        // The low bits of a generator with a power-of-two modulus repeat after short periods, so
        // the byte is taken from higher up.
        bytes[i] = uint8_t(x >> 16);
    }
    return bytes;
}

FsStatus ModelObjectSize(VolumeContext* ctx, const ModelMetadata* m, size_t object, DWORD* size) {
    *size = 0;
    // No root is an empty object of size 0, but a root without a shape in force is an error, since
    // the tree cannot be measured without its depth.
    FragmentAddress root = m->Root(object);
    if (FragmentAddressIsNone(&root)) return STATUS_SUCCESS;
    WORD bytes = 0;
    BYTE depth = 0;
    if (!m->ShapeInForce(object, &bytes, &depth)) return STATUS_FAILURE;
    return MeasureObject(ctx, size, root, depth, bytes, 1);
}

// ---- The engine ---------------------------------------------------------------

FsStatus ModelWrite(VolumeContext* ctx, ModelMetadata* m, size_t object, const uint8_t* data,
                    DWORD offset, DWORD length, DWORD size) {
    ObjectRef ref = m->Ref(object);
    FragmentAddress root = m->Root(object);
    DWORD done = 0;
    // STATUS_METADATA_CHANGED means part of the data may be written, so the loop goes on from the
    // first byte not yet taken. A length of 0 makes no call and succeeds.
    while (done < length) {
        DWORD written = 0;
        FsStatus status = WriteObject(ctx, &ref, &root, data + done, length - done, offset + done,
                                      size, &written, nullptr, nullptr, STORE_MODE_IMMEDIATE, 1);
        done += written;
        // The next call has to see the size the last one produced: with size 100, offset 80 and 50
        // bytes written it becomes 130. A write inside the object leaves it alone.
        size = std::max(size, offset + done);
        if (status == STATUS_SUCCESS) break;
        if (status != STATUS_METADATA_CHANGED) return status;
        // Without progress the same call would be repeated forever.
        if (written == 0) return STATUS_FAILURE;
    }
    return done == length ? STATUS_SUCCESS : STATUS_FAILURE;
}

void ModelBeginTransaction(ModelMetadata* m, size_t object, ModelTransaction* t, DWORD size) {
    // While this mark is the newest and still Prepared, a mount rolls the object back. ModelFlush
    // takes the newest mark to be this one.
    m->objects[object].marks.push_back({false, MarkState::Prepared});
    *t = ModelTransaction{};
    t->open = true;
    t->root = m->Root(object);
    t->size = size;
}

FsStatus ModelDeferredWrite(VolumeContext* ctx, ModelMetadata* m, size_t object,
                            ModelTransaction* t, const uint8_t* data, DWORD offset, DWORD length) {
    ObjectRef ref = m->Ref(object);
    DWORD done = 0;
    while (done < length) {
        DWORD written = 0;
        // Unlike an immediate write, the root and the two flags live in the transaction, so they
        // carry over from one call to the next until ModelFlush reads them. The slot list gets the
        // new root at the flush.
        FsStatus status = WriteObject(ctx, &ref, &t->root, data + done, length - done,
                                      offset + done, t->size, &written, &t->shapeBegun,
                                      &t->rootCommitted, STORE_MODE_DEFERRED, 1);
        done += written;
        t->size = std::max(t->size, offset + done);
        if (status == STATUS_SUCCESS) break;
        if (status != STATUS_METADATA_CHANGED) return status;
        if (written == 0) return STATUS_FAILURE;
    }
    return done == length ? STATUS_SUCCESS : STATUS_FAILURE;
}

FsStatus ModelFlush(VolumeContext* ctx, ModelMetadata* m, size_t object, ModelTransaction* t,
                    DWORD cutTo) {
    ModelObject& o = m->objects[object];
    ObjectRef ref = m->Ref(object);
    // Cleared first, so the transaction counts as ended even when the flush fails; what remains is
    // for the mount to settle.
    t->open = false;
    if (!Powered()) return STATUS_FAILURE;
    ModelMark* mark = &o.marks.back();
    // Nothing was written, so there is no tree to commit and closing the mark is enough.
    if (FragmentAddressIsNone(&t->root)) {
        mark->state = MarkState::Closed;
        return STATUS_SUCCESS;
    }
    // Must be read before the new root is pushed: Root returns the newest entry, and the discard
    // below would otherwise hit the new tree.
    FragmentAddress committed = m->Root(object);
    BYTE state = 0;
    // Read once before the commits and used again after them, because it tells whether the root
    // was new when the flush began.
    FsStatus status = StateOf(ctx, t->root, &state);
    if (status != STATUS_SUCCESS) return status;
    if (StateAllocated(state)) o.roots.push_back(t->root);
    DWORD bytes = 0;
    BYTE depth = 0;
    GetTreeShape(ctx, &bytes, &depth, t->size, 1);
    ModelShape* shape = o.shapes.empty() ? nullptr : &o.shapes.back();
    // A shape entry is filled in just when one was begun. If the newest entry is already Done, the
    // flush leaves the shape log alone.
    bool recorded = shape != nullptr && shape->state == LogState::Begun;
    if (recorded) *shape = ModelShape{LogState::Recorded, WORD(bytes), depth};
    bool cut = cutTo < t->size;
    // The target size is recorded before any data is cut, so a mount can finish the cut. With
    // t->size 5000, a cutTo of 3000 records 3000, while 5000 or more records nothing.
    if (cut) o.sizes.push_back({LogState::Recorded, cutTo});
    // The turning point of the flush: with the mark Prepared a mount rolls back, with it
    // Committing it rolls forward. The root, shape and size that RollForward relies on must
    // therefore be recorded above this line.
    mark->state = MarkState::Committing;

    status = CommitObjectTree(ctx, &t->root, depth, 1);
    // The old root goes before the new one is committed. A cut in between leaves the new root
    // allocated, which tells RollForward that these last steps are still due.
    if (status == STATUS_SUCCESS && t->rootCommitted) status = DiscardFragment(ctx, &committed);
    if (status == STATUS_SUCCESS && StateAllocated(state)) status = CommitFragment(ctx, &t->root);
    if (status != STATUS_SUCCESS) return status;
    // The records are plain memory and would accept a change after the cut, so the power is
    // checked before they move on. Otherwise they would claim a step that flash never took.
    if (!Powered()) return STATUS_FAILURE;
    if (recorded) o.shapes.back().state = LogState::Done;
    if (cut) {
        status = TruncateObject(ctx, &ref, &t->root, cutTo, t->size, 1);
        if (!IsOk(status)) return status;
        if (!Powered()) return STATUS_FAILURE;
        o.sizes.back().state = LogState::Done;
    }
    // Closed last, so that a cut anywhere after the commit began still leads the mount into
    // RollForward.
    mark->state = MarkState::Closed;
    return STATUS_SUCCESS;
}

FsStatus ModelTruncate(VolumeContext* ctx, ModelMetadata* m, size_t object, DWORD newSize,
                       DWORD size) {
    ModelObject& o = m->objects[object];
    ObjectRef ref = m->Ref(object);
    if (!Powered()) return STATUS_FAILURE;
    // Recorded before the data is touched. On an early return the entry stays Recorded, and the
    // mount applies the size again through ApplyRecordedSize.
    o.sizes.push_back({LogState::Recorded, newSize});
    FragmentAddress root = m->Root(object);
    FsStatus status;
    if (newSize > 0) {
        status = TruncateObject(ctx, &ref, &root, newSize, size, 1);
        if (!IsOk(status)) return status;
    } else {
        WORD bytes = 0;
        BYTE depth = 0;
        m->ShapeInForce(object, &bytes, &depth);
        // Begun before the delete so that a cut can be recognised: size 0 recorded, a begun shape
        // and an obsolete root together mean that the data is gone and just the records lag
        // behind.
        o.shapes.push_back({LogState::Begun, 0, 0});
        status = DeleteObject(ctx, &root, depth);
        if (status != STATUS_SUCCESS) return status;
        if (!Powered()) return STATUS_FAILURE;
        o.roots.clear();
        // An empty Done entry hides the older shapes, so ShapeInForce no longer returns the shape
        // of the deleted tree.
        o.shapes.back() = ModelShape{LogState::Done, 0, 0};
    }
    if (!Powered()) return STATUS_FAILURE;
    o.sizes.back().state = LogState::Done;
    return STATUS_SUCCESS;
}

// Shared by ModelDelete and the mount, so it has to bear being repeated. A root that is no longer
// valid is not deleted again, and the object is simply marked gone. A root still allocated is left
// to the sweep at the end of ModelRecover.
static FsStatus FinishDelete(VolumeContext* ctx, ModelMetadata* m, size_t object) {
    ModelObject& o = m->objects[object];
    FragmentAddress root = m->Root(object);
    if (!FragmentAddressIsNone(&root)) {
        BYTE state = 0;
        FsStatus status = StateOf(ctx, root, &state);
        if (status != STATUS_SUCCESS) return status;
        WORD bytes = 0;
        BYTE depth = 0;
        m->ShapeInForce(object, &bytes, &depth);
        if (StateValid(state)) status = DeleteObject(ctx, &root, depth);
        if (status != STATUS_SUCCESS) return status;
    }
    if (!Powered()) return STATUS_FAILURE;
    o.gone = true;
    return STATUS_SUCCESS;
}

FsStatus ModelDelete(VolumeContext* ctx, ModelMetadata* m, size_t object) {
    if (!Powered()) return STATUS_FAILURE;
    // Set before any data goes; from here on a mount completes the delete instead of looking at
    // the other logs.
    m->objects[object].deleting = true;
    return FinishDelete(ctx, m, object);
}

// ---- The mount ------------------------------------------------------------------

namespace {

// Settles one object after a cut. The records are advanced after the flash step they stand for has
// succeeded, so a mount that is itself interrupted can be run again. The pointers are borrowed
// from ModelRecover.
struct Walk {
    VolumeContext* ctx;
    ModelMetadata* m;
    size_t object;
    std::string* what;

    ModelObject& O() { return m->objects[object]; }
    ObjectRef Ref() { return m->Ref(object); }

    FsStatus Fail(const std::string& why, FsStatus status = STATUS_FAILURE) {
        *what = "object " + std::to_string(object) + ": " + why;
        return status;
    }
    // Folds STATUS_METADATA_CHANGED into STATUS_SUCCESS, which is why the callers in this walk can
    // compare with STATUS_SUCCESS alone.
    FsStatus Check(FsStatus status, const char* step) {
        if (IsOk(status)) return STATUS_SUCCESS;
        return Fail(std::string(step) + " answers " + std::to_string(status), status);
    }

    // A none address answers FRAGMENT_FREE without reading flash, so a missing previous root can
    // be passed in like any other.
    FsStatus State(const FragmentAddress& a, BYTE* state) {
        *state = FRAGMENT_FREE;
        if (FragmentAddressIsNone(&a)) return STATUS_SUCCESS;
        return StateOf(ctx, a, state);
    }
    FragmentAddress PreviousRoot() {
        const std::vector<FragmentAddress>& r = O().roots;
        if (r.size() < 2) return FragmentAddress{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
        return r[r.size() - 2];
    }
    BYTE DepthInForce() {
        WORD bytes = 0;
        BYTE depth = 0;
        m->ShapeInForce(object, &bytes, &depth);
        return depth;
    }
    void ZeroShape(ModelShape* e) { *e = ModelShape{LogState::Done, 0, 0}; }

    // The previous root goes unless the new tree still holds it (a tree
    // that grew keeps it on its leftmost path).
    FsStatus DiscardPreviousRoot(const FragmentAddress& d, BYTE depth) {
        FragmentAddress d0 = PreviousRoot();
        BYTE state = 0;
        FsStatus status = State(d0, &state);
        // A previous root that is missing or already discarded is a success, which makes the step
        // repeatable.
        if (status != STATUS_SUCCESS || !StateValid(state)) return status;
        FragmentAddress node = d;
        // Follows the first entry of each index node downwards. If a tree of depth 1 grew to depth
        // 2, the old root turns up one level below the new one and must stay.
        for (BYTE level = depth; level > 0; level--) {
            if (SameFragment(&node, &d0)) return STATUS_SUCCESS;
            IndexEntry e;
            status = ReadIndexEntry(ctx, &e, nullptr, nullptr, &node, 0);
            if (status != STATUS_SUCCESS) return Check(status, "left path");
            node = EntryChild(&e);
        }
        // The loop compares a node before stepping down, so the last node reached is still
        // unchecked here. At depth 0 this is the only comparison.
        if (SameFragment(&node, &d0)) return STATUS_SUCCESS;
        return Check(DiscardFragment(ctx, &d0), "discard of the previous root");
    }

    // Both arguments are updated: once an allocated root is withdrawn they describe the root below
    // it. The withdrawn root is not discarded here; the sweep in ModelRecover takes it.
    FsStatus RollBack(FragmentAddress* d, BYTE* S) {
        if (!FragmentAddressIsNone(d) && StateAllocated(*S)) {
            O().roots.pop_back();
            *d = m->Root(object);
            FsStatus status = State(*d, S);
            if (status != STATUS_SUCCESS) return status;
        } else if (!FragmentAddressIsNone(d) && !StateInUse(*S)) {
            return Fail("roll back: the root is neither allocated nor valid");
        }
        if (!FragmentAddressIsNone(d)) {
            ObjectRef ref = Ref();
            // The depth comes from the newest Done shape, because the open one describes the tree
            // being given up. The logs are closed after the repair, so a cut during it brings the
            // next mount back here.
            FsStatus status = Check(RepairObjectTree(ctx, &ref, d, DepthInForce(), 1), "repair");
            if (status != STATUS_SUCCESS) return status;
        }
        if (!O().shapes.empty()) {
            ModelShape& e = O().shapes.back();
            if (e.state == LogState::Begun || e.state == LogState::Recorded)
                e.state = LogState::Abandoned;
        }
        if (!O().sizes.empty()) {
            ModelSize& z = O().sizes.back();
            if (z.state == LogState::Begun || z.state == LogState::Recorded)
                z.state = LogState::Done;
        }
        return STATUS_SUCCESS;
    }

    // Finishes a change of size whose target n was recorded, choosing by the root's state how far
    // it had come. The caller passes the newest shape entry as e and marks the size Done itself on
    // success. Combinations that the recorded steps cannot leave behind are reported instead of
    // repaired.
    FsStatus ApplyRecordedSize(FragmentAddress d, BYTE S, ModelShape* e, DWORD n) {
        ObjectRef ref = Ref();
        if (FragmentAddressIsNone(&d)) {
            if (n != 0) return Fail("a size without data");
            if (e->state == LogState::Begun) ZeroShape(e);
            else if (e->state == LogState::Recorded) e->state = LogState::Done;
            else if (e->state == LogState::Abandoned) return Fail("no data, shape abandoned");
            return STATUS_SUCCESS;
        }
        // The delete reached the root but the records were not updated. This fits a cut to size 0
        // with its shape begun and nothing else.
        if (S == FRAGMENT_OBSOLETE) {
            if (n != 0 || e->state != LogState::Begun) return Fail("obsolete data");
            O().roots.clear();
            ZeroShape(e);
            return STATUS_SUCCESS;
        }
        if (StateValid(S)) {
            // A valid root with a recorded shape has its tree in place; just the log entry is
            // behind.
            if (e->state == LogState::Recorded) {
                if (n == 0) return Fail("recorded shape for size 0");
                e->state = LogState::Done;
                return STATUS_SUCCESS;
            }
            WORD bytes = 0;
            BYTE depth = 0;
            m->ShapeInForce(object, &bytes, &depth);
            bool begun = e->state == LogState::Begun;
            if (n == 0) {
                FsStatus status = Check(DeleteObject(ctx, &d, depth), "delete");
                if (status != STATUS_SUCCESS) return status;
                O().roots.clear();
                // A begun entry is completed in place. Otherwise an empty Done entry is added, or
                // the shape of the deleted tree would stay in force.
                if (begun) {
                    ZeroShape(e);
                } else {
                    O().shapes.push_back({LogState::Done, 0, 0});
                }
                return STATUS_SUCCESS;
            }
            // Set when a shape entry is already begun or when size n no longer fits the shape in
            // force, and 0 when that shape can stay.
            BYTE log = begun ? 1 : BYTE(!TreeShapeMatches(ctx, n, bytes, depth, 1));
            return Check(TrimObjectTree(ctx, &ref, &d, n, depth, log, 1), "trim");
        }
        if (StateAllocated(S)) {
            if (e->state == LogState::Recorded) {
                FsStatus status = Check(CommitFragment(ctx, &d), "commit of the root");
                if (status == STATUS_SUCCESS) e->state = LogState::Done;
                return status;
            }
            if (e->state != LogState::Begun) return Fail("allocated root, shape not begun");
            FragmentAddress d0 = PreviousRoot();
            BYTE s0 = 0;
            FsStatus status = State(d0, &s0);
            if (status != STATUS_SUCCESS) return status;
            // The old tree is offered as a source just while its root is valid; a discarded one is
            // passed as none.
            if (!StateValid(s0)) d0 = FragmentAddress{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
            return Check(ReshapeObjectTree(ctx, &ref, &d0, &d, n, DepthInForce(), 1), "reshape");
        }
        return Fail("size recorded over a free root");
    }

    // Completes a transaction whose mark is Committing. With a size recorded, the tree is
    // committed first and the cut applied after it, in the order ModelFlush uses; without one,
    // committing the tree is all that is left.
    FsStatus RollForward(FragmentAddress d, BYTE S) {
        ModelSize* z = O().sizes.empty() ? nullptr : &O().sizes.back();
        if (z != nullptr && z->state == LogState::Begun) return Fail("size begun while committing");
        if (z != nullptr && z->state == LogState::Recorded) {
            if (O().shapes.empty()) return Fail("no shape entry");
            ModelShape* e = &O().shapes.back();
            DWORD n = z->size;
            FsStatus status = STATUS_SUCCESS;
            if (FragmentAddressIsNone(&d) || S == FRAGMENT_OBSOLETE) {
                status = ApplyRecordedSize(d, S, e, n);
            } else if (StateInUse(S)) {
                // ModelFlush turns its own begun shape into Recorded before the mark goes
                // Committing, so a begun one here was added later, by the cut.
                if (e->state == LogState::Begun) {
                    status = ApplyRecordedSize(d, S, e, n);
                } else {
                    WORD bytes = e->bytes;
                    BYTE depth = e->depth;
                    // An abandoned entry does not describe the tree, so the shape in force
                    // replaces its values; a Recorded or Done entry is used directly.
                    if (e->state == LogState::Abandoned && !m->ShapeInForce(object, &bytes, &depth))
                        return Fail("no shape");
                    status = CommitTree(d, S, depth);
                    if (status == STATUS_SUCCESS && e->state == LogState::Recorded)
                        e->state = LogState::Done;
                    // Measuring tells whether the cut was already made. With 3000 recorded, a tree
                    // measuring 3000 needs nothing more, while one measuring 5000 is trimmed.
                    DWORD measured = 0;
                    if (status == STATUS_SUCCESS)
                        status = Check(MeasureObject(ctx, &measured, d, depth, bytes, 1), "measure");
                    if (status == STATUS_SUCCESS && measured != n)
                        status = ApplyRecordedSize(d, FRAGMENT_VALID, e, n);
                }
            } else {
                return Fail("size recorded over a free root");
            }
            if (status == STATUS_SUCCESS) z->state = LogState::Done;
            return status;
        }
        if (FragmentAddressIsNone(&d)) return STATUS_SUCCESS;
        if (O().shapes.empty()) return Fail("no shape entry");
        ModelShape* e = &O().shapes.back();
        if (e->state == LogState::Begun) return Fail("shape begun while committing");
        WORD bytes = e->bytes;
        BYTE depth = e->depth;
        if (e->state != LogState::Recorded && e->state != LogState::Done &&
            !m->ShapeInForce(object, &bytes, &depth))
            return Fail("no shape");
        if (!StateInUse(S)) return Fail("the root is neither allocated nor valid");
        FsStatus status = CommitTree(d, S, depth);
        if (status == STATUS_SUCCESS && e->state == LogState::Recorded) e->state = LogState::Done;
        return status;
    }

    // Works from the bottom up: the tree, then the previous root, then the new root. Since the
    // root comes last, one that is already valid shows that the previous root was dealt with, and
    // both final steps are skipped.
    FsStatus CommitTree(const FragmentAddress& d, BYTE S, BYTE depth) {
        FsStatus status = Check(CommitObjectTree(ctx, &d, depth, 1), "commit of the tree");
        if (status == STATUS_SUCCESS && StateAllocated(S)) {
            status = DiscardPreviousRoot(d, depth);
            if (status == STATUS_SUCCESS) status = Check(CommitFragment(ctx, &d), "commit of the root");
        }
        return status;
    }

    // The depth is that of a Done shape, as the mark surrounds a tree whose shape is settled. An
    // allocated root must have a predecessor here, and that one is discarded without the search
    // along the leftmost path.
    FsStatus FinishStoreCommit(const FragmentAddress& d, BYTE S) {
        ModelObject& o = O();
        WORD bytes = 0;
        BYTE depth = 0;
        bool shape = m->ShapeInForce(object, &bytes, &depth);
        if (!o.shapes.empty() && o.shapes.back().state == LogState::Done) depth = o.shapes.back().depth;
        if (!shape || FragmentAddressIsNone(&d)) return Fail("open mark without data");
        if (!StateInUse(S)) return Fail("open mark, root neither allocated nor valid");
        FsStatus status = Check(CommitObjectTree(ctx, &d, depth, 1), "commit of the tree");
        if (status == STATUS_SUCCESS && StateAllocated(S)) {
            FragmentAddress d0 = PreviousRoot();
            if (FragmentAddressIsNone(&d0)) return Fail("no previous root");
            BYTE s0 = 0;
            status = State(d0, &s0);
            if (status == STATUS_SUCCESS && StateValid(s0))
                status = Check(DiscardFragment(ctx, &d0), "discard of the previous root");
            if (status == STATUS_SUCCESS) status = Check(CommitFragment(ctx, &d), "commit of the root");
        }
        return status;
    }

    // The order of the tests matters: a delete overrides everything, then comes a transaction's
    // mark, the store's own mark, an open size, an open shape and finally a plain scan. Most
    // branches settle the object and return; after the store's mark the walk goes on, because the
    // other logs may still be open.
    FsStatus Run() {
        ModelObject& o = O();
        if (o.gone) return STATUS_SUCCESS;
        if (o.deleting) return Check(FinishDelete(ctx, m, object), "delete");
        FragmentAddress d = m->Root(object);
        BYTE S = 0;
        FsStatus status = State(d, &S);
        if (status != STATUS_SUCCESS) return status;
        ModelMark* mark = o.marks.empty() ? nullptr : &o.marks.back();
        if (mark != nullptr &&
            (mark->state == MarkState::Prepared || mark->state == MarkState::Committing)) {
            status = mark->state == MarkState::Committing ? RollForward(d, S) : RollBack(&d, &S);
            if (status == STATUS_SUCCESS) mark->state = MarkState::Closed;
            return status;
        }
        // The store's own mark is open only around a commit of a tree it has
        // settled (a write's, or a mount-time check's that replaced the
        // root): that commit is finished first, whatever the other logs
        // say, or a roll back would withdraw the root the check recorded.
        if (mark != nullptr && mark->store && mark->state == MarkState::Open) {
            status = FinishStoreCommit(d, S);
            if (status != STATUS_SUCCESS) return status;
            mark->state = MarkState::Closed;
            // The commit has changed the root's state. With the old value the code below would
            // take the root for an unfinished one and withdraw it.
            status = State(d, &S);
            if (status != STATUS_SUCCESS) return status;
        }
        ModelSize* z = o.sizes.empty() ? nullptr : &o.sizes.back();
        // No target size was recorded yet, so there is nothing to carry out and the entry is
        // dropped.
        if (z != nullptr && z->state == LogState::Begun) {
            z->state = LogState::Abandoned;
            return STATUS_SUCCESS;
        }
        if (z != nullptr && z->state == LogState::Recorded) {
            if (o.shapes.empty()) return Fail("no shape entry");
            status = ApplyRecordedSize(d, S, &o.shapes.back(), z->size);
            if (status == STATUS_SUCCESS) z->state = LogState::Done;
            return status;
        }
        ModelShape* e = o.shapes.empty() ? nullptr : &o.shapes.back();
        // The new tree's shape was never recorded, so the tree cannot be completed and the object
        // returns to its older root.
        if (e != nullptr && e->state == LogState::Begun) {
            status = RollBack(&d, &S);
            // RollBack closes the newest shape entry; setting this one as well covers an entry
            // added behind it during the repair.
            if (status == STATUS_SUCCESS) e->state = LogState::Abandoned;
            return status;
        }
        if (e != nullptr && e->state == LogState::Recorded) {
            if (FragmentAddressIsNone(&d)) return Fail("recorded shape without data");
            // The depth comes from the entry itself, since ShapeInForce still answers for the tree
            // before it.
            status = Check(CommitObjectTree(ctx, &d, e->depth, 1), "commit of the tree");
            if (status != STATUS_SUCCESS) return status;
            if (StateAllocated(S)) {
                WORD bytes = 0;
                BYTE depth = 0;
                bool shape = m->ShapeInForce(object, &bytes, &depth);
                if (shape && e->depth < depth) return Fail("the shape's depth shrank");
                // At equal depth the new root replaces the old one, which has to go. A greater
                // depth, such as 2 recorded over 1 in force, means the tree grew and still holds
                // the old root, so that is left alone.
                if (shape && e->depth == depth) status = DiscardPreviousRoot(d, depth);
                if (status == STATUS_SUCCESS)
                    status = Check(CommitFragment(ctx, &d), "commit of the root");
            } else if (!StateValid(S)) {
                return Fail("recorded shape over a root neither allocated nor valid");
            }
            if (status == STATUS_SUCCESS) e->state = LogState::Done;
            return status;
        }
        WORD bytes = 0;
        BYTE depth = 0;
        bool shape = m->ShapeInForce(object, &bytes, &depth);
        ObjectRef ref = Ref();
        if (FragmentAddressIsNone(&d)) return STATUS_SUCCESS;
        if (!shape) return Fail("data without a shape");
        // With no log open, nothing vouches for an allocated root. It is withdrawn and the one
        // below takes over, which must exist because a shape is in force.
        if (StateAllocated(S)) {
            o.roots.pop_back();
            d = m->Root(object);
            if (FragmentAddressIsNone(&d)) return Fail("no root below the withdrawn one");
        } else if (!StateValid(S)) {
            return Fail("the root is neither allocated nor valid");
        }
        return Check(ScanObjectTree(ctx, &ref, &d, depth, 1), "scan");
    }
};

}  // namespace

// The objects are settled before the sweep, since the sweep would discard allocated roots that a
// roll forward still has to commit. The first failure ends the recovery, and `what` is written
// just in that case.
FsStatus ModelRecover(VolumeContext* ctx, ModelMetadata* m, std::string* what) {
    for (size_t i = 0; i < m->objects.size(); i++) {
        Walk walk{ctx, m, i, what};
        FsStatus status = walk.Run();
        if (status != STATUS_SUCCESS) return status;
    }
    // Whatever is still only allocated belongs to nothing.
    FragmentAddress at{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};
    for (;;) {
        FragmentAddress next;
        FsStatus status = EnumerateFragments(ctx, &at, &next, 0xFF, FRAGMENT_ALLOCATED);
        // Running out of allocated fragments is the normal end of the sweep.
        if (status == STATUS_NOT_FOUND) return STATUS_SUCCESS;
        if (status == STATUS_SUCCESS) status = DiscardFragment(ctx, &next);
        if (status != STATUS_SUCCESS) {
            *what = "discarding unfinished fragments";
            return status;
        }
        // The search resumes from the fragment just discarded, so the sweep moves on instead of
        // starting over.
        at = next;
    }
}

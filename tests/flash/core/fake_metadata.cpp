// The recording tree callback.
#include "fake_metadata.h"

#include <algorithm>

#include "platform/flash_model.h"

namespace flash = platform::flash;

// Plays the metadata side of the tree callback against one shared FakeMetadata, which
// UseFakeMetadata must set before a call can succeed. A call passes the argument and power checks,
// is logged as an event, and changes the recorded roots, marks or shape only if its scripted
// answer accepts it.
static FakeMetadata* g_meta = nullptr;

FragmentAddress FakeMetadata::Root() const {
    return roots.empty() ? kNone : roots.back();
}

size_t FakeMetadata::Count(TreeEvent::Kind kind) const {
    return size_t(std::count_if(events.begin(), events.end(),
                                [kind](const TreeEvent& e) { return e.kind == kind; }));
}

void UseFakeMetadata(FakeMetadata* m) {
    g_meta = m;
}

FsStatus FakeTreeCallback(VolumeContext*, const ObjectRef*, const FragmentAddress* newRoot,
                          const BYTE* markStep, const BYTE* shapeStep, WORD lastChunkBytes,
                          BYTE depth) {
    FakeMetadata* m = g_meta;
    int given = (newRoot != nullptr) + (markStep != nullptr) + (shapeStep != nullptr);
    if (m == nullptr) return STATUS_INVALID_ARGUMENT;
    if (given != 1) {
        m->malformedCalls++;
        return STATUS_INVALID_ARGUMENT;
    }
    if (!flash::PowerIsOn()) return STATUS_FAILURE;
    if (newRoot != nullptr) {
        // A none address takes back the newest root, so Root() falls back to the one before it;
        // with no roots left it is only logged.
        if (FragmentAddressIsNone(newRoot)) {
            m->events.push_back({TreeEvent::Withdraw, *newRoot, 0, 0, 0});
            if (!m->roots.empty()) m->roots.pop_back();
            return STATUS_SUCCESS;
        }
        m->events.push_back({TreeEvent::NewRoot, *newRoot, 0, 0, 0});
        if (m->newRootAnswer != STATUS_METADATA_CHANGED) return m->newRootAnswer;
        m->roots.push_back(*newRoot);
        return STATUS_METADATA_CHANGED;
    }
    FsStatus answer = STATUS_SUCCESS;
    // Mark and shape steps draw from the same list in call order; once it is used up, they
    // succeed.
    if (m->nextAnswer < m->stepAnswers.size()) answer = m->stepAnswers[m->nextAnswer++];
    if (markStep != nullptr) {
        m->events.push_back({TreeEvent::Mark, kNone, *markStep, 0, 0});
        if (answer == STATUS_SUCCESS || answer == STATUS_METADATA_CHANGED)
            m->openMarks += *markStep == TREE_STEP_BEGIN ? 1 : -1;
        return answer;
    }
    m->events.push_back({TreeEvent::Shape, kNone, *shapeStep, lastChunkBytes, depth});
    // A refused step stays in the event log but leaves the shape state as it was.
    if (answer != STATUS_SUCCESS && answer != STATUS_METADATA_CHANGED) return answer;
    switch (*shapeStep) {
        case TREE_STEP_BEGIN: m->shapeBegun = true; break;
        case TREE_STEP_RECORD:
            m->shapeBegun = false;
            m->haveShape = true;
            m->shapeBytes = lastChunkBytes;
            m->shapeDepth = depth;
            break;
        // Abandoning keeps the last recorded shape in force.
        case TREE_STEP_ABANDON: m->shapeBegun = false; break;
        default: break;
    }
    return answer;
}

std::vector<uint8_t> StorePattern(uint32_t seed, size_t size) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, since the low bits of such a generator repeat quickly; seed 0
        // starts with 0xC6.
        bytes[i] = uint8_t(x >> 16);
    }
    return bytes;
}

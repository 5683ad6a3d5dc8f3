// The chip interface's base bodies, the probe's chip-id decode, and the logic
// both chip families share.
#include "sensor_chip.h"

#include <cstring>

namespace {

constexpr BYTE kStopA[] = {0x80, 0x01, 0x82, 0x00, 0xAB, 0x00, 0xBE, 0x03};
constexpr BYTE kStopB[] = {0x80, 0x01, 0x82, 0x01, 0x86, 0x00};
constexpr BYTE kDumpRequest[] = {0x80, 0x01, 0x81, 0x02};
constexpr BYTE kDumpRequestA[] = {0x80, 0x01, 0x82, 0x40, 0x80, 0x04, 0x81, 0x02};
constexpr DWORD kDumpReplyB = 126;

// The dump is pairs of register number and value starting at 0x80, so the value of register r lies
// at 2 * (r - 0x80) + 1: 59 for 0x9D and 63 for 0x9F.
constexpr int kDumpIdentity9D = 59;
constexpr int kDumpIdentity9F = 63;

// Dump registers that identify the chip: (0x9D, lowest 0x9F, highest 0x9F) -> id.
struct ChipIdRow {
    BYTE a;
    BYTE bLow, bHigh;
    DWORD id;
};
// 0x9D = 6 with 0x9F = 0x21 falls in the range 0x20 to 0x23 and gives id 4; 6 with 0x11 matches no
// row, so the probe returns 0.
constexpr ChipIdRow kChipIds[] = {
    {6, 0x10, 0x10, 1},  {6, 0x12, 0x12, 2},  {6, 0x13, 0x13, 3},  {6, 0x20, 0x23, 4},
    {10, 0x00, 0x00, 5}, {10, 0x10, 0x11, 6}, {9, 0x10, 0x10, 7},  {11, 0x10, 0x10, 7},
    {9, 0x11, 0x11, 8},  {11, 0x11, 0x11, 8}, {12, 0x10, 0x10, 10}, {13, 0x00, 0x00, 10},
};

WORD ReadU16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }

FrameViewHeader* Header(BYTE* view) { return reinterpret_cast<FrameViewHeader*>(view); }
const FrameViewHeader* Header(const BYTE* view) { return reinterpret_cast<const FrameViewHeader*>(view); }

}  // namespace

// The last number just holds the 24 header bytes and the largest capacity: 24 + 113 * 1705 =
// 192689 here, 24 + 1130 * 665 = 751474 for family B. It has to follow a change of frame size or
// capacity.
const ChipFamilyTraits kFamilyA = {ChipFamily::A, 0xB0, kStopA, static_cast<int>(sizeof(kStopA)), 1705, {57, 112, 113}, 1, 2, 192689};
const ChipFamilyTraits kFamilyB = {ChipFamily::B, 0x85, kStopB, static_cast<int>(sizeof(kStopB)), 665, {146, 289, 1130}, 2, 16, 751474};

// SelectCurve copies a whole row, and setting v picks row v - 1. The entries are signed chars, so
// 127 is the highest value a curve can hold.
const signed char MotionCurveTable[kCurveRows][20] = {
    {0, 1, 2, 3, 4, 0, 5, 6, 7, 8, 0, 9, 10, 11, 12, 0, 13, 14, 15, 16},
    {0, 1, 1, 1, 1, 0, 1, 2, 3, 4, 0, 5, 6, 7, 8, 0, 9, 10, 11, 12},
    {0, 1, 1, 1, 1, 0, 1, 2, 3, 4, 0, 6, 8, 10, 12, 0, 16, 22, 28, 32},
    {0, 1, 1, 1, 1, 0, 1, 3, 5, 7, 0, 9, 12, 15, 18, 0, 22, 26, 30, 34},
    {0, 1, 1, 1, 1, 0, 1, 2, 3, 4, 0, 4, 8, 12, 16, 0, 24, 32, 40, 48},
    {0, 1, 1, 1, 1, 0, 1, 1, 2, 3, 0, 5, 8, 13, 21, 0, 34, 55, 89, 127},
    {0, 1, 1, 1, 1, 0, 1, 2, 3, 4, 0, 4, 8, 12, 16, 0, 16, 32, 48, 64},
};

// Takes no length, so the caller must supply kRegisterDumpBytes readable bytes.
int WholeRegisterDump(const BYTE* dump) {
    for (DWORD k = 0; k < kRegisterDumpBytes / 2; k++)
        if (dump[2 * k] != 0x80 + k) return 0;
    return 1;
}

// ---- SensorChip: the base bodies ----

void SensorChip::RequestRegisterDump() { Send(kDumpRequest, sizeof(kDumpRequest)); }

// Needs 2 * n bytes. With n = 32 that is 64, which is what lets DecodeChipId read offset 63
// afterwards.
int SensorChip::CheckRegisterDump(const BYTE* data, DWORD length, DWORD n) {
    if (data == nullptr || length < 2 * n) return 0;
    for (DWORD i = 0; i < n; i += 2)
        if (data[i] != 0x80 + i / 2) return 0;
    return 1;
}

DWORD SensorChip::DecodeChipId(const BYTE*, DWORD) { return 0; }
void SensorChip::TakeIdentity(const BYTE*, DWORD) {}
void SensorChip::SetClickDebounce(int) {}
void SensorChip::SetClickHold(int) {}
void SensorChip::SetClickMoveLimit(int) {}
void SensorChip::SetClickRelease(int) {}
void SensorChip::SetMotionCurveX(int) {}
void SensorChip::SetMotionCurveY(int) {}
void SensorChip::IgnoreSetting(int) {}
int SensorChip::GetMode() { return 0; }
DWORD SensorChip::GetChipId() { return identity_; }
DWORD SensorChip::GetBlockSize() { return 0; }
BYTE SensorChip::GetPadRegister() { return 0; }
DWORD SensorChip::SetReadLength(DWORD) { return 0; }
BYTE SensorChip::GetViewError(const BYTE*) { return 0; }
void SensorChip::SetSharedSize(DWORD) {}

// ---- SensorProbe ----

DWORD SensorProbe::DecodeChipId(const BYTE* data, DWORD length) {
    if (!CheckRegisterDump(data, length, 32)) return 0;
    BYTE a = data[kDumpIdentity9D], b = data[kDumpIdentity9F];
    for (const ChipIdRow& row : kChipIds)
        if (row.a == a && b >= row.bLow && b <= row.bHigh) return row.id;
    return 0;
}

// ---- SensorChipBase ----

SensorChipBase::SensorChipBase(HostLinkBase* link, const ChipFamilyTraits& traits)
    : SensorChip(link),
      traits_(traits),
      chipId_(0),
      mode_(0),
      options_(0),
      viewKind_(0),
      captureVariant_(0),
      fingerState_(0),
      identity9D_(0),
      identity9F_(0),
      errorCode_(0),
      patternWord_(0),
      bytesPerBlock_(0),
      padCount_(0),
      xRow_(kDefaultCurveRow),
      yRow_(kDefaultCurveRow),
      clickSettings_{},
      sharedSize_(traits.defaultSharedSize),
      finger_{},
      navigation_{} {}

// Negative values select the defaults. Those for hold and release depend on chipId_, so this has
// to run after chipId_ is set; the constructor leaves it 0 and does not call this.
void SensorChipBase::ApplyDefaultSettings() {
    SetClickDebounce(-1);
    SetClickHold(-1);
    SetClickMoveLimit(-1);
    SetClickRelease(-1);
    SetMotionCurveX(-1);
    SetMotionCurveY(-1);
}

// Rounds the length up to a multiple of 8: 126 gives pad 2 and a block of 128, while 128 gives pad
// 0. The pad is kept so that TakeBlock can take it off again.
DWORD SensorChipBase::SetReadLength(DWORD length) {
    DWORD pad = (0u - length) & 7;
    bytesPerBlock_ = length + pad;
    padCount_ = pad;
    return pad;
}

// Starts the read before any command goes out. The caller must send the returned pad to the sensor
// itself, as RequestRegisterDump does.
DWORD SensorChipBase::StartPaddedRead(DWORD length, DWORD blocks) {
    DWORD pad = SetReadLength(length);
    StartRead(bytesPerBlock_, blocks);
    return pad;
}

// Only gives the address; the slot counts as used once CaptureBlock raises count. Null means no
// view, a full one, or a capacity that exceeds the shared memory.
BYTE* SensorChipBase::FreeFrameSlot(BYTE* view) const {
    if (view == nullptr) return nullptr;
    const FrameViewHeader* h = Header(view);
    if (h->count >= h->capacity) return nullptr;
    // All slots must fit: the swipe selector keeps its record in the last.
    ULONGLONG end = kViewHeaderBytes + ULONGLONG(h->capacity) * traits_.frameSize;
    if (end > sharedSize_) return nullptr;
    return view + kViewHeaderBytes + DWORD(h->count) * traits_.frameSize;
}

// Leaves mode_ alone, so the callers set it. Block length 0 is what StartDmaCapture takes as a
// stop, and the read ends before the sensor gets its stop command.
void SensorChipBase::StopSequence() {
    bytesPerBlock_ = 0;
    padCount_ = 0;
    StartRead(0, 1);
    Send(traits_.stopCommand, traits_.stopCommandBytes);
}

// Family A sends its request without starting a read here. Family B first starts one of 126 + 2
// bytes and names the pad in the same command as the request.
void SensorChipBase::RequestRegisterDump() {
    if (traits_.family == ChipFamily::A) {
        Send(kDumpRequestA, sizeof(kDumpRequestA));
        return;
    }
    DWORD pad = StartPaddedRead(kDumpReplyB, 1);
    const BYTE command[] = {0x80, 0x01, traits_.padRegister, static_cast<BYTE>(pad), 0x81, 0x02};
    Send(command, sizeof(command));
}

void SensorChipBase::TakeIdentity(const BYTE* dump, DWORD length) {
    if (dump == nullptr || length < 64) return;
    identity9D_ = dump[kDumpIdentity9D];
    identity9F_ = dump[kDumpIdentity9F];
}

int SensorChipBase::IsValidMode(int mode) {
    return mode == 0 || mode == 1 || mode == 2 || mode == 3 || mode == 5 ? 1 : 0;
}

// The index order is debounce, hold, move limit, release, as in clickSettings_; an index outside 0
// to 2 lands on release.
BYTE* SensorChipBase::ClickSetting(int index) {
    switch (index) {
    case 0: return &finger_.debounceFrames;
    case 1: return &finger_.holdFrames;
    case 2: return reinterpret_cast<BYTE*>(&finger_.moveLimit);
    default: return &finger_.releaseFrames;
    }
}

// Negative selects the default, v > 0 stores v - 1, 0 keeps. Family B keeps
// its own copy of the four and copies them all into the record.
void SensorChipBase::ChangeClickSetting(int index, int value, BYTE fallback) {
    // Value 1 stores 0 and 9 stores 8; FillStatusReply adds the 1 back. The cast keeps the low
    // byte, so 257 stores 0.
    BYTE* target = traits_.family == ChipFamily::B ? &clickSettings_[index] : ClickSetting(index);
    if (value < 0)
        *target = fallback;
    else if (value > 0)
        *target = static_cast<BYTE>(value - 1);
    // All four are written, not just the changed one, so the record matches the private copy after
    // each setter.
    if (traits_.family == ChipFamily::B)
        for (int i = 0; i < 4; i++) *ClickSetting(i) = clickSettings_[i];
}

void SensorChipBase::SetClickDebounce(int value) { ChangeClickSetting(0, value, 0); }

void SensorChipBase::SetClickHold(int value) {
    BYTE fallback = traits_.family == ChipFamily::B ? 16 : (chipId_ == 5 ? 5 : 8);
    ChangeClickSetting(1, value, fallback);
}

void SensorChipBase::SetClickMoveLimit(int value) { ChangeClickSetting(2, value, traits_.moveLimitDefault); }

void SensorChipBase::SetClickRelease(int value) {
    BYTE fallback = traits_.family == ChipFamily::B ? 16 : (chipId_ == 5 ? 5 : 8);
    ChangeClickSetting(3, value, fallback);
}

// Low byte 0 or above 7 keeps the curve; negative selects the default row.
// The row comes from the low byte, so a wide value cannot index past the
// table.
void SensorChipBase::SelectCurve(int value, LONG* row, signed char* curve) {
    // The zero test comes before the sign test: -1 has low byte 0xFF and selects the default, but
    // -256 has low byte 0 and keeps the curve. 257 has low byte 1 and selects row 0.
    int low = value & 0xFF;
    if (low == 0) return;
    int selected;
    if (value < 0)
        selected = kDefaultCurveRow;
    else if (low > kCurveRows)
        return;
    else
        selected = low - 1;
    *row = selected;
    std::memcpy(curve, MotionCurveTable[selected], 20);
}

void SensorChipBase::SetMotionCurveX(int value) { SelectCurve(value, &xRow_, navigation_.xCurve); }
void SensorChipBase::SetMotionCurveY(int value) { SelectCurve(value, &yRow_, navigation_.yCurve); }

int SensorChipBase::LoadMotionTables(const BYTE* bytes, DWORD length) {
    // Zero-filled, so short or null input reads as if zeros followed: a missing selector leaves
    // its curve alone, and a cut curve ends in zeros.
    BYTE p[kTableLoadBytes] = {};
    if (bytes != nullptr) std::memcpy(p, bytes, length < kTableLoadBytes ? length : kTableLoadBytes);
    struct {
        BYTE selector;
        const BYTE* source;
        LONG* row;
        signed char* curve;
    } curves[2] = {{p[0], p + kTableLoadXCurve, &xRow_, navigation_.xCurve},
                   {p[1], p + kTableLoadYCurve, &yRow_, navigation_.yCurve}};
    for (auto& c : curves) {
        if (c.selector == 0) continue;
        // X is handled before Y, so a refused Y selector returns 0 with X already replaced.
        if (c.selector != traits_.curveLoadValue) return 0;
        std::memcpy(c.curve, c.source, 20);
        *c.row = -2;  // the status reply shows 0xFF
    }
    return 1;
}

int SensorChipBase::RunCommandPacket(const SensorCommandPacket* packet) {
    if (packet == nullptr || packet->kind != kPacketModeCommand || !IsValidMode(packet->mode)) return 0;
    // The options go in before the mode because the capture that SetMode starts depends on them,
    // for example in CaptureCapacity.
    SetOptions(packet->options);
    return SetMode(packet->mode, &packet->arguments);
}

// Null arguments keep the earlier settings. Modes 2, 3 and 5 store mode_ before their start
// function runs. An unknown mode stops the sensor and returns 0 but is still stored, and TakeBlock
// then ignores its blocks.
int SensorChipBase::SetMode(int mode, const SensorModeArguments* arguments) {
    if (traits_.family == ChipFamily::B) errorCode_ = 0;
    switch (mode) {
    case 0:
        StopSequence();
        mode_ = 0;
        return 1;
    case 1:
        viewKind_ = kViewRaw;
        mode_ = 1;
        StopSequence();
        // Has to follow StopSequence, which zeroes the block length.
        bytesPerBlock_ = kRawBlockLimit;
        padCount_ = 0;
        return 1;
    case 2:
        if (arguments != nullptr) {
            SetPatternWord(arguments->patternWord);
            SetCaptureVariant(arguments->captureVariant);
        }
        mode_ = 2;
        StartImageCapture();
        return 1;
    case 3:
        if (arguments != nullptr) {
            // The order release, hold, move limit, X curve, Y curve is also that of the status
            // reply; debounce is not among them.
            SetClickRelease(arguments->settings[0]);
            SetClickHold(arguments->settings[1]);
            SetClickMoveLimit(arguments->settings[2]);
            SetMotionCurveX(arguments->settings[3]);
            SetMotionCurveY(arguments->settings[4]);
        }
        mode_ = 3;
        StartNavigation();
        return 1;
    case 5:
        mode_ = 5;
        StartFingerDetection();
        return 1;
    default:
        StopSequence();
        mode_ = mode;
        return 0;
    }
}

void SensorChipBase::ResetView(BYTE* view) {
    // The counts at offsets 12 and 14, which the status reply reads, lie beyond these 12 bytes and
    // stay.
    if (view != nullptr) std::memset(view, 0, 12);
}

int SensorChipBase::IsViewReady(const BYTE* view) {
    return view != nullptr && (Header(view)->flags & kViewReady) != 0 ? 1 : 0;
}

BYTE SensorChipBase::GetViewError(const BYTE* view) {
    if (traits_.family == ChipFamily::B || view == nullptr) return 0;
    return Header(view)->errorCode;
}

// The view must not be null. Count, kind and the ready flag are left to the callers.
void SensorChipBase::FillViewHeader(int mode, BYTE* view) {
    FrameViewHeader* h = Header(view);
    if (mode == 1 || mode == 5) h->format = 1;
    if (mode == 2) h->format = 6;
    if (mode == 3) h->format = 0;
    if (mode == 1 || mode == 2 || mode == 5) h->navigationKind = 0;
    if (mode == 3)
        h->navigationKind = traits_.family == ChipFamily::B && (options_ & 0x40) != 0 ? 1 : 16;
    h->one = 1;
    h->zero = 0;
    h->identity9F = identity9F_;
    h->identity9D = identity9D_;
    GainIdentification(h->gainIdentification);
}

DWORD SensorChipBase::TakeBlock(BYTE* view, BYTE* data, DWORD length) {
    // The pad lies at the end of the block: 128 bytes with pad 2 leave 126. A block shorter than
    // its pad becomes empty instead of wrapping to a huge length.
    length = length > padCount_ ? length - padCount_ : 0;
    DWORD flags = 0;
    switch (mode_) {
    case 1: flags = RawBlock(view, data, length); break;
    case 2: flags = CaptureBlock(view, data, length); break;
    case 3:
    case 5: flags = ResultBlock(view, data, length); break;
    default: break;
    }
    return flags & kResultViewComplete;
}

DWORD SensorChipBase::RawBlock(BYTE* view, const BYTE* data, DWORD length) {
    if (view == nullptr) return 0;
    if (length > static_cast<DWORD>(kRawBlockLimit)) {
        if (traits_.family == ChipFamily::B) {
            errorCode_ = kChipErrorTooLarge;
            return kResultViewComplete;
        }
        length = kRawBlockLimit;
    }
    // The copy is cut to what the shared memory holds, and count then records the cut length, so
    // CopyFrameToView works from what was really stored.
    if (sharedSize_ < kRawDataOffset + length) length = sharedSize_ > kRawDataOffset ? sharedSize_ - kRawDataOffset : 0;
    std::memcpy(view + kRawDataOffset, data, length);
    FrameViewHeader* h = Header(view);
    h->count = static_cast<WORD>(length);
    h->kind = kViewRaw;
    FillViewHeader(1, view);
    h->flags |= kViewReady;
    return kResultViewComplete;
}

WORD SensorChipBase::CaptureCapacity() const {
    // 0x10 wins when both bits are set. Family A then holds 57 frames, with 0x40 alone 112 and
    // with neither 113.
    if (options_ & 0x10) return traits_.capacities[0];
    if (options_ & 0x40) return traits_.capacities[1];
    return traits_.capacities[2];
}

DWORD SensorChipBase::CaptureBlock(BYTE* view, BYTE* data, DWORD length) {
    // A clear ready flag marks the first block of a capture. Setting it below keeps later blocks
    // from resetting the counts until CopyFrameToView clears it.
    if (view != nullptr && (Header(view)->flags & kViewReady) == 0) {
        FrameViewHeader* h = Header(view);
        h->count = 0;
        h->fingerCount = 0;
        h->patternWord = patternWord_;
        h->kind = CaptureViewKind();
        h->flags |= kViewReady;
        h->capacity = CaptureCapacity();
        // With 100000 shared bytes family A has room for 99976 / 1705 = 58 slots, so capacity 57
        // passes and 112 does not.
        DWORD fits = sharedSize_ > kViewHeaderBytes ? (sharedSize_ - kViewHeaderBytes) / traits_.frameSize : 0;
        if (h->capacity > fits) {
            if (traits_.family == ChipFamily::A) {
                view = nullptr;  // the capture ends at once with an empty view
            } else {
                errorCode_ = kChipErrorTooLarge;
                h->capacity = 0;
            }
        }
    }
    DWORD flags = HandleCaptureBlock(view, data, length);
    if (view != nullptr) {
        FrameViewHeader* h = Header(view);
        if (flags & kResultFrameAdded) {
            // Raised only after the handler has run, since FreeFrameSlot derives the slot address
            // from count.
            h->count++;
            // A finger frame counts only when a frame was added: with frame
            // selection the selector keeps offsets 12 and 14 itself, and 14
            // must not take the record slots.
            if (flags & kResultFingerFrame) h->fingerCount = h->count;
        }
        if (flags & kResultViewComplete) {
            FillViewHeader(2, view);
            h->frameCounter = FrameCounter();
        }
    }
    // Mode 0 together with the ready flag is what FillStatusReply reports as a finished view.
    if (flags & kResultStop) {
        StopSequence();
        mode_ = 0;
    }
    return flags;
}

DWORD SensorChipBase::ResultBlock(BYTE* view, BYTE* data, DWORD length) {
    // Read before the handler runs, so the header is filled for the mode in which the block
    // arrived even if the handler changes mode_.
    int mode = mode_;
    DWORD flags = mode == 3 ? HandleNavigationBlock(view, data, length) : HandleDetectionBlock(view, data, length);
    if (view != nullptr) {
        FrameViewHeader* h = Header(view);
        if (flags & kResultViewComplete) {
            h->kind = mode == 3 ? kViewNavigation : kViewDetection;
            FillViewHeader(mode, view);
            h->flags |= kViewReady;
        }
        // The result starts at offset 12: three bytes for navigation, one for detection, hence the
        // 15 and 13 bytes in CopyFrameToView. Without a new result they are zeroed, so an old one
        // is not read twice.
        if (traits_.family == ChipFamily::B && (flags & kResultFrameAdded) == 0)
            std::memset(view + 12, 0, mode == 3 ? 3 : 1);
    }
    if (flags & kResultStop) {
        StopSequence();
        mode_ = 0;
    }
    return flags;
}

// Returns the view's size, 0 when none is ready and -1 for an unknown kind or a size that does not
// fit. Three frames of family A need 3 * 1705 + 24 = 5139 bytes.
int SensorChipBase::CopyFrameToView(BYTE* view, BYTE* destination, DWORD size) {
    if (!IsViewReady(view)) return 0;
    FrameViewHeader* h = Header(view);
    // The pending error enters the header before the copy, so the copy carries it, and is then
    // dropped so that it is reported once.
    if (traits_.family == ChipFamily::B && errorCode_ != 0) {
        h->errorCode = errorCode_;
        errorCode_ = 0;
    }
    // Signed and wide, so that -1 stays below the sizes it is compared with; as a DWORD it would
    // become a huge number.
    long long n;
    switch (h->kind) {
    case kViewRaw: n = h->count + 14LL; break;
    case kViewNarrow:
    case kViewFull: n = h->count * 1705LL + 24; break;
    case kViewCaptureB: n = traits_.family == ChipFamily::B ? h->count * 665LL + 24 : -1; break;
    case kViewNavigation: n = 15; break;
    case kViewDetection: n = 13; break;
    default: n = -1; break;
    }
    // The header lies in memory the library can write: never read past the
    // shared memory either.
    if (n > static_cast<long long>(size) || n > static_cast<long long>(sharedSize_)) n = -1;
    if (n > 0 && destination != view) std::memmove(destination, view, static_cast<size_t>(n));
    // Cleared for -1 too: a view that could not be delivered is given up, not offered again.
    h->flags &= static_cast<BYTE>(~kViewReady);
    return static_cast<int>(n);
}

void SensorChipBase::FillStatusReply(const BYTE* view, SensorStatusReply* reply) {
    std::memset(reply, 0, sizeof(*reply));
    reply->size = sizeof(SensorStatusReply);
    reply->mode = static_cast<BYTE>(GetMode());
    reply->chipId = static_cast<BYTE>(GetChipId());
    reply->options = GetOptions();
    reply->fingerState = GetFingerState();
    // -1 means no view to report, 0 a capture in progress with fingerState_ 1, and 1 a finished
    // view still waiting. The counts are filled in only for the last two.
    reply->viewState = -1;
    if (view != nullptr) {
        if (mode_ == 2 && fingerState_ == 1)
            reply->viewState = 0;
        else if (mode_ == 0 && IsViewReady(view))
            reply->viewState = 1;
        if (reply->viewState >= 0) {
            reply->viewCount = ReadU16(view + 12);
            reply->viewFingerCount = ReadU16(view + 14);
        }
    }
    reply->captureVariant = captureVariant_;
    reply->patternWord = patternWord_;
    reply->settings[0] = static_cast<BYTE>(finger_.releaseFrames + 1);
    reply->settings[1] = static_cast<BYTE>(finger_.holdFrames + 1);
    reply->settings[2] = static_cast<BYTE>(finger_.moveLimit + 1);
    // A curve loaded by LoadMotionTables has row -2, and -2 + 1 cast to a byte is 0xFF; table rows
    // are reported as 1 and up.
    reply->settings[3] = static_cast<BYTE>(xRow_ + 1);
    reply->settings[4] = static_cast<BYTE>(yRow_ + 1);
}

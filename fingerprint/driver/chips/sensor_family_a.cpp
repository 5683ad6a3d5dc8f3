// Sensor family A, chips 5 and 6: finger detection with its calibrated
// level, captures frame by frame through the reference-level gain control,
// and the navigation stream.
#include "sensor_family_a.h"

#include <bit>
#include <cstring>

#include "swipe_select.h"

namespace {

// Replies and blocks, by their unpadded length.
constexpr DWORD kDetectionReply = 20;
// The 33-byte histogram block followed by the 126-byte register dump: 33 + 126 = 159.
constexpr DWORD kHistogramReply = 159;
// One lead byte, 1024 image bytes and the 168-byte trailer (33 + 1 + 8 + 126), which add up to
// 1193.
constexpr DWORD kNarrowReply = 1193;
constexpr DWORD kNavigationBlock = 256;
constexpr DWORD kResetNotice = 2;

// Frame layout.
constexpr DWORD kHistogramBlock = 1537;  // byte 1537, then 16 bins as (low 7, high 7) pairs
constexpr DWORD kHistogramBlockBytes = 33;
constexpr DWORD kTrailer = 1537;  // histogram block, 0xDF, 8 bytes, dump
constexpr DWORD kTrailerBytes = kFrameBytesA - kTrailer;
constexpr DWORD kFrameDump = 1579;
constexpr DWORD kFirstGroupByte = kFrameDump + DumpValueAt(0x95);  // 1622
constexpr DWORD kLastGroupByte = kFrameDump + DumpValueAt(0x96);   // 1624
constexpr DWORD kCounterByte = kFrameDump + DumpValueAt(0x93);     // 1618
constexpr DWORD kStartHigh = kFrameDump + DumpValueAt(0xBA), kStartLow = kFrameDump + DumpValueAt(0xBB);
constexpr DWORD kEndHigh = kFrameDump + DumpValueAt(0xBC), kEndLow = kFrameDump + DumpValueAt(0xBD);
constexpr DWORD kImage = 1, kImageBytes = 1536;
// Each group is 32 image bytes (1536 / 48). The narrow image starts at group 8, so it belongs at 1
// + 8 * 32 = 257.
constexpr DWORD kNarrowImageAt = 257, kNarrowImageBytes = 1024;

// Frames counted beyond this are stored without the unchanged-frame test.
constexpr WORD kChangeTestLimit = 1500;
constexpr BYTE kStillLimit = 20;
constexpr int kGroups = 48;

BYTE B(int v) { return static_cast<BYTE>(v); }

int Min(int a, int b) { return a < b ? a : b; }

// ---- The chips' register sequences ----

constexpr SequencePair kDetection5[] = {
    {0x80, 0x01}, {0x80, 0x04}, {0x82, 0x00}, {0x83, 0x00}, {0x88, 0x02}, {0x8C, 0x00}, {0x8D, 0x20}, {0x8E, 0x13},
    {0x91, 0x44}, {0x92, 0x34}, {0x95, kLevel}, {0x96, kLevel}, {0x97, 0x18}, {0xA1, 0x70}, {0xA2, 0x12},
    {0xA7, 0x00}, {0xAB, 0x00}, {0xAC, 0x01}, {0xAD, 0x1A}, {0xB0, kPad}, {0xBE, 0x03}, {0x81, 0x04},
};
constexpr SequencePair kDetection6[] = {
    {0x80, 0x01}, {0x80, 0x04}, {0x82, 0x00}, {0x83, 0x00}, {0x88, 0x02}, {0x8C, 0x00}, {0x8D, 0x20}, {0x8E, 0x13},
    {0x90, 0x00}, {0x91, 0x44}, {0x92, 0x34}, {0x95, kLevel}, {0x96, kLevel}, {0x97, 0x18}, {0xA1, 0x70},
    {0xA2, 0x02}, {0xA7, 0x00}, {0xAB, 0x00}, {0xAC, 0x01}, {0xAD, 0x1A}, {0xB0, kPad}, {0xBE, 0x03}, {0x81, 0x04},
};
// The pattern placeholders appear only in the capture heads, so a new pattern word reaches the
// chip with the next whole set, not with a tail sent between frames.
constexpr SequencePair kCaptureHead5[] = {
    {0x80, 0x01}, {0x80, 0x04}, {0x82, 0x00}, {0x83, 0x00}, {0x88, 0x02}, {0x8C, 0x7C},
    {0x8D, 0x44}, {0x9B, kPattern1}, {0x9C, kPattern2}, {0x9D, kPattern3}, {0x9E, kPattern4}, {0x9F, kPattern5},
    {0xA2, 0x12}, {0xA7, 0x00}, {0xAB, 0x00}, {0xBE, 0x03},
};
constexpr SequencePair kCaptureHead6[] = {
    {0x80, 0x01}, {0x80, 0x04}, {0x82, 0x00}, {0x83, 0x00}, {0x8C, 0x7C}, {0x88, 0x02},
    {0x8D, 0x44}, {0x9B, kPattern1}, {0x9C, kPattern2}, {0x9D, kPattern3}, {0x9E, kPattern4}, {0x9F, kPattern5},
    {0xA2, 0x02}, {0xA7, 0x00}, {0xAB, 0x00}, {0xAC, 0x20}, {0xAD, 0x1A}, {0xBE, 0x03},
};
// Sent for each capture read, because the shape, pad count and gain levels may differ from those
// of the previous read.
constexpr SequencePair kCaptureTail5[] = {
    {0x98, kShape}, {0x95, kFirstGroup}, {0x96, kLastGroup}, {0xB0, kPad},
    {0x8E, kStepCode}, {0x91, kHighLevel}, {0x92, kLowLevel}, {0x81, 0x04},
};
constexpr SequencePair kCaptureTail6[] = {
    {0x90, 0x00}, {0x98, kShape}, {0x95, kFirstGroup}, {0x96, kLastGroup}, {0xB0, kPad},
    {0x8E, kStepCode}, {0x91, kHighLevel}, {0x92, kLowLevel}, {0x81, 0x04},
};
constexpr SequencePair kNavigation5[] = {
    {0x80, 0x01}, {0x82, 0x00}, {0x83, 0x00}, {0x84, 0x40}, {0x88, 0x02}, {0x8C, 0x00}, {0x8D, 0x20}, {0x8E, 0x13},
    {0x91, 0x44}, {0x92, 0x34}, {0x95, 0x14}, {0x96, 0x1B}, {0x97, 0x18}, {0xA1, 0x70}, {0xA2, 0x10}, {0xA7, 0x00},
    {0xAB, 0x00}, {0xB0, kPad}, {0xBB, 0x24}, {0xBC, 0x01}, {0xBD, 0x0C}, {0xBE, 0x03}, {0x80, 0x0C},
};
constexpr SequencePair kNavigation6[] = {
    {0x80, 0x01}, {0x82, 0x00}, {0x83, 0x00}, {0x84, 0x40}, {0x88, 0x02}, {0x8C, 0x00}, {0x8D, 0x20}, {0x8E, 0x13},
    {0x91, 0x44}, {0x92, 0x34}, {0x94, 0x05}, {0x95, 0x14}, {0x96, 0x1B}, {0x97, 0x18}, {0xA1, 0x70}, {0xA7, 0x00},
    {0xAB, 0x00}, {0xB0, kPad}, {0xBB, 0x05}, {0xBC, 0x01}, {0xBD, 0x02}, {0xBE, 0x03}, {0x80, 0x0C},
};

// N comes from the array itself, so the count cannot drift from the table when pairs are added or
// removed.
template <size_t N>
constexpr RegisterSequence Sequence(const SequencePair (&pairs)[N]) {
    return RegisterSequence{pairs, static_cast<int>(N)};
}

const FamilyARegisters kChip5Registers = {Sequence(kDetection5), Sequence(kCaptureHead5), Sequence(kCaptureTail5),
                                          Sequence(kNavigation5)};
const FamilyARegisters kChip6Registers = {Sequence(kDetection6), Sequence(kCaptureHead6), Sequence(kCaptureTail6),
                                          Sequence(kNavigation6)};

// The reply shapes: histogram only, narrow image, full image.
struct CaptureShape {
    // The group range and the reply length must agree: the chip is programmed with the first, the
    // read is started with the second, and HandleBlock recognises the reply by that length.
    BYTE shape, firstGroup, lastGroup;
    DWORD reply;
};
constexpr CaptureShape kHistogramShape = {0x23, 0x10, 0x1F, kHistogramReply};
constexpr CaptureShape kNarrowShape = {0x22, 0x08, 0x27, kNarrowReply};
constexpr CaptureShape kFullShape = {0x22, 0x00, 0x2F, kFrameBytesA};

}  // namespace

// ---- SensorFamilyA ----

SensorFamilyA::SensorFamilyA(HostLinkBase* link, const FamilyARegisters& registers)
    : SensorChipBase(link, kFamilyA),
      registers_(registers),
      detectionCalibrated_(0),
      detectionLevel_(kFirstDetectionLevel),
      stillFrames_(0),
      frameCounter_(0),
      gainResult_(0),
      navigationActivity_(0),
      change_{},
      agc_{},
      frame_{} {
    agc_.options = 0;
    gainResult_ = ResetAgcState(&agc_);
    ApplyDefaultSettings();
}

void SensorFamilyA::GainIdentification(BYTE (&bytes)[2]) const {
    bytes[0] = agc_.identification[0];
    bytes[1] = agc_.identification[1];
}

// Appends the pairs in table order and replaces each placeholder with the current state. Nothing
// is sent here, so a head and a tail can be joined into one command.
void SensorFamilyA::AddSequence(RegisterCommand& c, const RegisterSequence& s, DWORD pad, BYTE shape, BYTE first,
                                BYTE last) {
    const DWORD w = patternWord_;
    const int g = agc_.step;
    for (int i = 0; i < s.count; i++) {
        const SequencePair& p = s.pairs[i];
        BYTE v;
        switch (p.value) {
        case kLevel: v = detectionLevel_; break;
        case kPad: v = B(pad); break;
        case kShape: v = shape; break;
        case kFirstGroup: v = first; break;
        case kLastGroup: v = last; break;
        // Steps 0 to 3 are sent as they are; above that the high nibble counts on and the low one
        // stays 3. Step 5 gives (5 - 3) * 16 + 3 = 35. Steps above 18 would no longer fit the
        // byte.
        case kStepCode: v = B(g <= 3 ? g : (g - 3) * 16 + 3); break;
        case kHighLevel: v = B(agc_.highLevel); break;
        case kLowLevel: v = B(agc_.lowLevel); break;
        // The 32-bit word is split from the top into 4 + 7 + 7 + 7 + 7 bits, so each of the five
        // registers gets a value below 0x80.
        case kPattern1: v = B(w >> 28); break;
        case kPattern2: v = B((w >> 21) & 0x7F); break;
        case kPattern3: v = B((w >> 14) & 0x7F); break;
        case kPattern4: v = B((w >> 7) & 0x7F); break;
        case kPattern5: v = B(w & 0x7F); break;
        default: v = B(p.value); break;
        }
        c(p.reg, v);
    }
}

// For sequences without shape or group placeholders, which is why zeros are passed for them. If
// the pairs overflow the command, its count is 0 and nothing is sent.
void SensorFamilyA::SendSequence(const RegisterSequence& s, DWORD pad) {
    RegisterCommand c;
    AddSequence(c, s, pad, 0, 0, 0);
    Send(c);
}

// Clears the finger state because DetectionReply only sets it on activity and reads 0 as no
// activity so far. The level and the calibration mark are kept, so calibration can call this again
// for its next try.
void SensorFamilyA::StartFingerDetect() {
    viewKind_ = kViewDetection;
    fingerState_ = 0;
    DWORD pad = StartPaddedRead(kDetectionReply, 1);
    SendSequence(registers_.detection, pad);
}

// The gain reset has to come before the registers are programmed: its result selects the first
// reply shape and whether the head is sent too.
void SensorFamilyA::StartImageCapture() {
    viewKind_ = CaptureViewKind();
    fingerState_ = 1;
    frameCounter_ = 0;
    ResetChangeState(&change_);
    stillFrames_ = 0;
    gainResult_ = ResetAgcState(&agc_);
    ProgramCaptureRegisters();
}

// Starts the next read and sends the registers for it. A gain result of 0 or less asks for the
// histogram only, a positive one for an image, narrow when the capture variant is 1. The read
// comes first because it yields the pad count that the command carries: 1193 bytes are padded to
// 1200, so the pad is 7.
int SensorFamilyA::ProgramCaptureRegisters() {
    const CaptureShape& s = gainResult_ <= 0 ? kHistogramShape : captureVariant_ == 1 ? kNarrowShape : kFullShape;
    DWORD pad = StartPaddedRead(s.reply, 1);
    // One command: the whole set after a reset, else the tail.
    RegisterCommand c;
    if (gainResult_ < 0) AddSequence(c, registers_.captureHead, pad, s.shape, s.firstGroup, s.lastGroup);
    AddSequence(c, registers_.captureTail, pad, s.shape, s.firstGroup, s.lastGroup);
    return Send(c);
}

void SensorFamilyA::StartNavigation() {
    fingerState_ = 1;
    // Makes the first block count as touched even if all its samples are zero; later blocks are
    // judged by their own samples.
    navigationActivity_ = 1;
    ResetNavigation(&navigation_);
    finger_.rawFinger = 1;
    finger_.dx = finger_.dy = 0;
    ResetFingerState(&finger_);
    DWORD pad = StartPaddedRead(kNavigationBlock, 1);
    viewKind_ = kViewNavigation;
    SendSequence(registers_.navigation, pad);
}

// Starts the current mode over from its beginning, so a capture also loses its frame count and
// gain state. Modes other than 2, 3 and 5 have nothing to send again.
void SensorFamilyA::RestartMode() {
    switch (mode_) {
    case 2: StartImageCapture(); break;
    case 3: StartNavigation(); break;
    case 5: StartFingerDetect(); break;
    default: break;
    }
}

// Spreads the short reply over the full frame layout so that CaptureFrame can read the histogram
// and the dump at their usual offsets. The image area is cleared, or it would still show the
// previous frame.
void SensorFamilyA::ExpandHistogramReply(const BYTE* reply, BYTE* frame) {
    std::memmove(frame + kFrameDump, reply + kHistogramBlockBytes, kRegisterDumpBytes);
    std::memmove(frame + kHistogramBlock, reply, kHistogramBlockBytes);
    frame[kHistogramBlock + kHistogramBlockBytes] = 0xDF;
    std::memset(frame + kHistogramBlock + kHistogramBlockBytes + 1, 0, 8);
    frame[0] = 0xE0;
    std::memset(frame + kImage, 0, kImageBytes);
}

// Puts the 32 groups into the middle of a full frame. The trailer is moved first, so the order
// would also work within a single buffer, where the image's new place, 257 to 1280, covers the
// trailer's old start at 1025.
void SensorFamilyA::ExpandNarrowReply(const BYTE* reply, BYTE* frame) {
    std::memmove(frame + kTrailer, reply + 1 + kNarrowImageBytes, kTrailerBytes);
    std::memmove(frame + kNarrowImageAt, reply + 1, kNarrowImageBytes);
    frame[0] = reply[0];
    std::memset(frame + kImage, 0, kNarrowImageAt - kImage);
    // Clears the 256 bytes from 1281 to 1536, the groups above the narrow image; the line before
    // cleared the 256 below it.
    std::memset(frame + kNarrowImageAt + kNarrowImageBytes, 0, kImage + kImageBytes - kNarrowImageAt - kNarrowImageBytes);
}

// The length alone tells the replies apart, and the mode check drops a block that arrives after
// the mode has changed. Detection and navigation write their results into the view and therefore
// need one. The three capture replies are brought to one layout in frame_ before they are handled.
DWORD SensorFamilyA::HandleBlock(BYTE* view, BYTE* data, DWORD length) {
    switch (length) {
    case kDetectionReply: return mode_ == 5 && view != nullptr ? DetectionReply(view, data) : 0;
    case kNavigationBlock: return mode_ == 3 && view != nullptr ? NavigationBlock(view, data) : 0;
    case kHistogramReply:
        if (mode_ != 2) return 0;
        ExpandHistogramReply(data, frame_);
        return CaptureFrame(view, frame_);
    case kNarrowReply:
        if (mode_ != 2) return 0;
        ExpandNarrowReply(data, frame_);
        return CaptureFrame(view, frame_);
    case kFrameBytesA:
        if (mode_ != 2) return 0;
        std::memcpy(frame_, data, kFrameBytesA);
        return CaptureFrame(view, frame_);
    default: return 0;
    }
}

// Judges four 16-bit words, low byte first, by their number of set bits. Before calibration one
// bit is enough to count as activity, afterwards it takes three: 0x0101 would raise the level
// during calibration but is no finger later.
DWORD SensorFamilyA::DetectionReply(BYTE* view, const BYTE* reply) {
    const int threshold = detectionCalibrated_ ? 3 : 1;
    for (int k = 0; k < 8; k += 2) {
        unsigned v = reply[k + 1] | reply[k + 2] << 8;
        if (std::popcount(v) >= threshold) {
            fingerState_ = 1;
            break;
        }
    }
    if (!detectionCalibrated_ && fingerState_ == 1) {
        // Activity on an uncalibrated level: try the next one up.
        if (++detectionLevel_ > kLastDetectionLevel) {
            detectionLevel_ = kFirstDetectionLevel;
            fingerState_ = 0;
            view[12] = 0;
            return kResultStop | kResultViewComplete;
        }
        // No flags are returned, so the view stays open until a later reply settles the result.
        StartFingerDetect();
        return 0;
    }
    // Reached by the first quiet reply, which fixes the current level, and by every reply after
    // that.
    detectionCalibrated_ = 1;
    if (fingerState_ == 0) fingerState_ = 0xFF;
    view[12] = fingerState_;
    return kResultStop | kResultViewComplete;
}

// Feeds each frame to the gain control, then decides whether it is kept. Frames taken before the
// gain settled only serve the adjustment and are not counted. Every path that returns without a
// stop flag has programmed the next read; otherwise the capture would stall.
DWORD SensorFamilyA::CaptureFrame(BYTE* view, BYTE* frame) {
    if (mode_ != 2) return 0;
    // The result under which this frame was requested. StepAgcState replaces it, and the new value
    // applies to the next frame only.
    const LONG r0 = gainResult_;
    BYTE* slot = FreeFrameSlot(view);
    if (slot == nullptr) return kResultStop | kResultViewComplete;
    for (int i = 0; i < 16; i++) {
        // A bin is 14 bits wide; it is divided by 8 and capped to fit a signed char. Low 80 and
        // high 7 give 976, stored as 122; low 80 and high 8 give 1104, which would be 138 and
        // becomes 127.
        int bin = (frame[1538 + 2 * i] | frame[1539 + 2 * i] << 7) >> 3;
        agc_.histogram[i] = static_cast<signed char>(Min(bin, 127));
    }
    gainResult_ = StepAgcState(&agc_);
    if (r0 < 1) {
        ProgramCaptureRegisters();
        return 0;
    }
    if (++frameCounter_ > kFrameLimitA) return kResultStop | kResultViewComplete;
    // True from a raw count of 808 in the lowest bin. The 21st such frame in a row ends the
    // capture as finger gone; one other frame restarts the count.
    if (agc_.histogram[0] > 100) {
        if (++stillFrames_ > kStillLimit) {
            fingerState_ = 0xFF;
            return kResultStop | kResultViewComplete;
        }
    } else {
        stillFrames_ = 0;
    }
    // The lambda lets each early return, including those for dropped frames, still pass the
    // request for the next frame below.
    const DWORD flags = [&]() -> DWORD {
        const int start = frame[kStartHigh] << 7 | frame[kStartLow];
        const int end = frame[kEndHigh] << 7 | frame[kEndLow];
        // The mask handles a 14-bit counter that wrapped during the read: start 16380 and end 20
        // give 24.
        const int d = (end - start) & 0x3FFF;
        // Eight counts are allowed per group: 384 for the full image, 256 for the narrow one.
        // Group numbers from the dump are capped at 47.
        const int limit = (Min(frame[kLastGroupByte], kGroups - 1) - Min(frame[kFirstGroupByte], kGroups - 1) + 1) * 8;
        if (d > limit) return 0;  // late: the finger moved while it was read
        // Kept to 7 bits, so frame 130 is marked 2. It must be written before the frame is copied
        // or selected.
        frame[kCounterByte] = B(frameCounter_ % 128);
        if (options_ & 0x10) {
            // Raised before the stops above can be reached, since those return without calling the
            // selection again.
            int last = stillFrames_ == kStillLimit - 1 || frameCounter_ == kFrameLimitA;
            int result = SelectSwipeFrame(kSwipeFamilyA, view, frame, last);
            DWORD f = static_cast<DWORD>(result);
            // A completed swipe ends the capture: the next frame would start
            // the view again before its reader has it.
            if (result == kSwipeComplete) f |= kResultStop;
            if (stillFrames_ == 0) f |= kResultFingerFrame;
            return f;
        }
        // Once the change state is positive, frames are no longer compared unless option 0x40 is
        // set. An unchanged frame is dropped but has already counted towards the frame limit.
        if (frameCounter_ <= kChangeTestLimit && (change_.state <= 0 || (options_ & 0x40) != 0) &&
            FrameUnchanged(frame + 1, &change_))
            return 0;
        std::memcpy(slot, frame, kFrameBytesA);
        return stillFrames_ == 0 ? kResultFrameAdded | kResultFingerFrame : kResultFrameAdded;
    }();
    // The next frame is asked for only now that this one is stored.
    if ((flags & kResultStop) == 0) ProgramCaptureRegisters();
    return flags;
}

// Turns one block into a motion step and a finger result in view bytes 12 to 14. No stop flag is
// returned, so navigation goes on.
DWORD SensorFamilyA::NavigationBlock(BYTE* view, const BYTE* block) {
    bool any = false;
    for (int row = 0; row < 3; row++)
        for (int col = 0; col < 32; col++) {
            const int k = row * 32 + col;
            // Takes bits 4 to 11 of a little-endian 16-bit sample: bytes 0x5A, 0x03 give 0x35. The
            // 96 samples use the first 192 bytes of the block.
            const BYTE sample = B((block[2 * k + 1] << 4) | (block[2 * k] >> 4));
            navigation_.current[row][col] = sample;
            any |= sample != 0;
        }
    if (any) navigationActivity_++;
    // Needs the complete current sample grid, and its steps feed the finger state machine below.
    EstimateMotion(&navigation_);
    view[12] = static_cast<BYTE>(navigation_.stepX);
    view[13] = static_cast<BYTE>(navigation_.stepY);
    finger_.rawFinger = navigationActivity_ > 0 ? 1 : 0;
    finger_.dx = navigation_.stepX;
    finger_.dy = navigation_.stepY;
    const BYTE result = StepFingerState(&finger_);
    view[14] = result;
    // Motion is reported only while the finger is both present and held; the state machine has
    // already received the real steps.
    if ((result & (kFingerPresent | kFingerHeld)) != (kFingerPresent | kFingerHeld)) view[12] = view[13] = 0;
    // Back at rest without a finger: navigation has ended.
    if (finger_.state == FingerPhase::Idle && (finger_.flags & kFingerPresent) == 0) fingerState_ = 0xFF;
    navigationActivity_ = 0;
    return kResultViewComplete | kResultFrameAdded;
}

// ---- The chips ----

SensorChip5::SensorChip5(HostLinkBase* link) : SensorFamilyA(link, kChip5Registers) { SetChipIdentity(); }

DWORD SensorChip5::HandleBlock(BYTE* view, BYTE* data, DWORD length) {
    // The two-byte notice is caught here because the family handler ignores that length.
    if (length != kResetNotice) return SensorFamilyA::HandleBlock(view, data, length);
    // The chip has reset itself: its registers have to be sent again.
    if (data[0] == 0x9B && (data[1] & 0x20) != 0) RestartMode();
    return 0;
}

SensorChip6::SensorChip6(HostLinkBase* link) : SensorFamilyA(link, kChip6Registers) { SetChipIdentity(); }

// Sensor family B and chip 8: the start-up chain in front of the finger
// detection, the streamed capture, both navigation paths and the error
// codes.
#include "sensor_family_b.h"

#include <cstring>

#include "swipe_select.h"

// Runs three modes that share one set of calibration values, indexed by gain step. Detection is a
// chain held in startupState_: each good reply moves the state on and calls StartFingerDetection
// again, which sends the next request, until a verdict lands in view[12]. Capture programs a
// stream once, after which every frame is checked, may retune the gain and is stored or dropped.
// Navigation either asks for a timing first and then reads bursts of three samples, or reads
// single samples and reports their summed motion. Because capture and navigation load the
// calibration values, the detection chain has to have run before them.
const SelfTestPatternBytes SelfTestPattern = {
    {
        0x4A, 0x39, 0xE7, 0xBD, 0xE7, 0xBD, 0xC6, 0x39, 0xF7, 0xDE, 0x7B, 0xFF, 0xEF, 0xAD, 0x94, 0x63,
        0x9C, 0x63, 0xAD, 0xA5, 0x84, 0x31, 0xC6, 0x08, 0x10, 0x73, 0xDE, 0x5A, 0x5A, 0x5A, 0x7B, 0xFF,
        0xCE, 0x29, 0xA5, 0x84, 0x10, 0x42, 0x39, 0xF7, 0xFF, 0xFF, 0xCE, 0x08, 0x21, 0xB5, 0xF7, 0xCE,
        0x18, 0x63, 0xAD, 0x84, 0x00, 0x00, 0x21, 0x84, 0x10, 0x73, 0xCE, 0x18, 0x42, 0x29, 0xB5, 0xE7,
        0x8C, 0x00, 0x10, 0x63, 0x9C, 0x42, 0x29, 0x94, 0x63, 0xBD, 0xE7, 0x9C, 0x42, 0x08, 0x10, 0x52,
        0x5A, 0x6B, 0xBD, 0xD6, 0x5A, 0x6B, 0x9C, 0x52, 0x6B, 0x8C, 0x10, 0x73, 0xFF, 0xDE, 0x6B, 0xBD,
        0xF7, 0xDE, 0x5A, 0x7B, 0xDE, 0x4A, 0x18, 0x42, 0x08, 0x31, 0xD6, 0x6B, 0x8C, 0x31, 0xF7, 0xCE,
        0x39, 0xE7, 0x9C, 0x63, 0x8C, 0x21, 0xB5, 0xD6, 0x4A, 0x29, 0x84, 0x21, 0xA5, 0x94, 0x52, 0x5A,
    },
    {0x61, 0x12, 0x25, 0x22, 0x21, 0x61, 0x25, 0x12},
};

namespace {

// Replies and blocks, by their unpadded length.
constexpr DWORD kDetectionReply = 19;
// The self-test answer has the length of a capture frame, so the mode that is running, not the
// length, tells the two apart.
constexpr DWORD kSelfTestReply = kFrameBytesB;
constexpr DWORD kTimingReply = 8;
// One marker byte, the sub-frame from byte 1, the 18-byte trailer at 33 to 50 and the status byte
// at 51.
constexpr DWORD kSubBlock = 52;
constexpr DWORD kThreeSampleBlock = 3 * kSubBlock;

// Frame layout.
constexpr DWORD kFrameTrailer = 513;
// The marker and 512 image bytes put the trailer at 513; its own marker comes first, so the bins
// start one byte later. The trailer's 18 bytes end at 530, just before the pattern block.
constexpr DWORD kFrameBins = 514;
constexpr DWORD kFramePatternBlock = 531;
constexpr DWORD kFrameDump = 539;
// The offsets fit address and value pairs counted from register 0x80: 0x83 gives 2 x 3 + 1 = 7,
// and 539 + 7 = 546.
constexpr DWORD kFrameStatus = kFrameDump + DumpValueAt(0x83);     // 546
constexpr DWORD kFrameGainAsk = kFrameDump + DumpValueAt(0x8E);    // 568
constexpr DWORD kFrameCounterLow = kFrameDump + DumpValueAt(0x93);   // 578
constexpr DWORD kFrameCounterHigh = kFrameDump + DumpValueAt(0x94);  // 580
constexpr DWORD kFrame9D = kFrameDump + DumpValueAt(0x9D);         // 598
constexpr DWORD kFrame9F = kFrameDump + DumpValueAt(0x9F);         // 602

// Both status bits are tested in byte 51 of a navigation sub-block and in the dumped register 0x83
// of a capture frame.
constexpr BYTE kStatusFinger = 0x80;
constexpr BYTE kStatusEnd = 0x08;
constexpr BYTE kGainAsk = 0x40;

// Frames counted beyond this are stored even if nothing in them changed.
constexpr WORD kChangeTestLimit = 13000;
constexpr LONG kFingerThreshold = 50;
// The calibration entry that finger detection uses. StartFingerDetection adds 2 to it, which is
// why CalibrationStep holds this entry to 125 and the others to 127.
constexpr BYTE kDetectionStep = 9;
constexpr BYTE kAcceptedRevisions9F[] = {17};

constexpr BYTE kStopStream[] = {0x81, 0x00};
constexpr BYTE kNextBurst[] = {0x81, 0x01, 0x10, 0x80};
constexpr BYTE kNextSample[] = {0x81, 0x01};


// Bin 0 has weight 0 and is skipped. With 128 counts in bin 0 the sum is 0; moving four of them to
// bin 13 makes it 52, enough to pass kFingerThreshold over a baseline of 0.
LONG WeightedSum(const BYTE* bins) {
    LONG s = 0;
    for (int i = 1; i < 16; i++) s += i * bins[i];
    return s;
}

// Keeps the low eight bits, which the pattern word split in StartImageCapture relies on.
BYTE B(int v) { return static_cast<BYTE>(v); }

}  // namespace

// ---- SensorFamilyB ----

SensorFamilyB::SensorFamilyB(HostLinkBase* link)
    : SensorChipBase(link, kFamilyB),
      calibration_{},
      reference_(kReferenceFirst),
      calibrationIndex_(0),
      calibrationStep_(0x80),
      startupState_(kStartCheckDump),
      baseline_(0),
      captureDone_(0),
      gainReady_(0),
      stillFrames_(0),
      frameCounter_(0),
      gainCountdown_(0),
      sampleCounter_(0),
      dxSum_(0),
      dySum_(0),
      activeSamples_(0),
      previousSample_{},
      currentSample_{},
      previousActivity_(0),
      currentActivity_(0),
      change_{},
      gain_{},
      comparison_{} {
    // comparison_ points into this object's own sample buffers, so the pointers must be set again
    // after every clearing, as StartNavigation does.
    comparison_.first = previousSample_;
    comparison_.second = currentSample_;
    ResetGain();
    ApplyDefaultSettings();
}

void SensorFamilyB::GainIdentification(BYTE (&bytes)[2]) const {
    bytes[0] = gain_.identification[0];
    bytes[1] = gain_.identification[1];
}

// gainReady_ must follow the fresh gain state, or a capture would deliver frames on the strength
// of an earlier settling.
void SensorFamilyB::ResetGain() {
    ResetContrastGain(&gain_);
    gainReady_ = gain_.settled;
}

void SensorFamilyB::EvaluateGain(const BYTE* bins) {
    std::memcpy(gain_.histogram, bins, 16);
    // Copied before the new computation, so gainReady_ tells whether the gain had settled before
    // this histogram; a change made by the next line shows only at the next call.
    gainReady_ = gain_.settled;
    ComputeContrastGain(&gain_);
}

// Checks 18 bytes: the marker 0xDE, sixteen bins and an end byte that depends on the kind of
// reply. The first check that fails records its error and ends the test.
int SensorFamilyB::CheckTrailer(const BYTE* trailer, BYTE end, BYTE endError) {
    if (trailer[0] != 0xDE) {
        RecordError(kErrorTrailerMarker);
        return 0;
    }
    int sum = 0;
    for (int i = 1; i <= 16; i++) sum += trailer[i];
    // Sixteen bins of 8 add up to 128; the test lets the sum stray by 8 either way, both limits
    // included.
    if (sum < 120 || sum > 136) {
        RecordError(kErrorHistogramSum);
        return 0;
    }
    if (trailer[17] != end) {
        RecordError(endError);
        return 0;
    }
    return 1;
}

// The detection start: the start-up state decides what the chip is asked.
void SensorFamilyB::StartFingerDetection() {
    viewKind_ = kViewDetection;
    fingerState_ = 0;
    // The first two states ask for something other than a detection reading, and each request has
    // its own reply length, by which HandleDetectionBlock finds the handler.
    if (startupState_ == kStartCheckDump) {
        RequestRegisterDump();
        return;
    }
    if (startupState_ == kStartSelfTest) {
        // The read is set up before the command is sent, and its pad count has to go into register
        // 0x85 of that same command.
        DWORD pad = StartPaddedRead(kSelfTestReply, 1);
        Send(RegisterCommand().Pairs({0x80, 0x01, 0x80, 0x12})(0x85, B(pad)).Pairs({0xA8, 0x10, 0x81, 0x04}));
        return;
    }
    DWORD pad = StartPaddedRead(kDetectionReply, 1);
    RegisterCommand c;
    c.Pairs({0x80, 0x01, 0x80, 0x12})(0x85, B(pad)).Pairs({0x8A, 0x00, 0x8B, 0x0E, 0x8C, 0x90, 0x8D, 0x83});
    // A negative state means calibration: the chip measures with gain step i and the value now on
    // trial for it. The other states that get here measure with the fixed detection setting.
    if (startupState_ < 0) {
        int i = calibrationIndex_;
        c(0x8E, GainCode(i)).Pairs({0x8F, 0x07, 0x96, 0x00, 0x97, 0x48, 0xA2, 0x50});
        c(0xA6, B(0x84 | GainRangeBits(i))).Pairs({0xAD, 0x08})(0xAE, calibration_[i]);
    } else {
        // On chip 8 these literals are gain step 9 written out: GainCode gives 7 for 0x8E, and
        // 0x84 with range bits 0x60 gives 0xE4. They must stay in step with kDetectionStep.
        c.Pairs({0x8E, 0x07, 0x8F, 0x07, 0x96, 0x00, 0x97, 0x48, 0xA2, 0x50, 0xA6, 0xE4, 0xAD, 0x08});
        // The baseline and the later readings both use this value, otherwise their sums could not
        // be compared.
        c(0xAE, B(calibration_[kDetectionStep] + 2));
    }
    c(0xAF, reference_).Pairs({0xB5, 0xAB, 0xB6, 0x0E, 0x1B, 0x2D, 0x81, 0x04});
    Send(c);
}

DWORD SensorFamilyB::HandleDetectionBlock(BYTE* view, BYTE* data, DWORD length) {
    switch (length) {
    case kDetectionReply: return DetectionReply(view, data);
    case kRegisterDumpBytes: return DumpReply(view, data);
    case kSelfTestReply: return SelfTestReply(view, data);
    default: RecordError(kErrorBlockLength); return kResultStop | kResultViewComplete;
    }
}

DWORD SensorFamilyB::DumpReply(BYTE* view, const BYTE* data) {
    if (view == nullptr) return kResultStop | kResultViewComplete;
    if (!WholeRegisterDump(data)) {
        RecordError(kErrorDump);
    } else if (startupState_ == kStartCheckDump) {
        // On success the next request is already on its way, so 0 keeps the reading going. A
        // refused revision falls through to the stop below and leaves the state at the dump check.
        if (CheckChipRevision(data[DumpValueAt(0x9D)], data[DumpValueAt(0x9F)])) {
            startupState_ = kStartSelfTest;
            StartFingerDetection();
            return 0;
        }
    } else {
        RecordErrorIfNone(kErrorDumpOutOfTurn);
    }
    view[12] = 0;
    return kResultStop | kResultViewComplete;
}

// Any outcome but a pass in turn puts the state back to the dump check, so the next detection
// start runs the chain from its beginning.
DWORD SensorFamilyB::SelfTestReply(BYTE* view, const BYTE* data) {
    if (view == nullptr) {
        startupState_ = kStartCheckDump;
        return kResultStop | kResultViewComplete;
    }
    if (RunSelfTest(data) && startupState_ == kStartSelfTest) {
        startupState_ = kStartCalibrate;
        StartFingerDetection();
        return 0;
    }
    if (startupState_ != kStartSelfTest) RecordErrorIfNone(kErrorSelfTestOutOfTurn);
    view[12] = 0;
    startupState_ = kStartCheckDump;
    return kResultStop | kResultViewComplete;
}

DWORD SensorFamilyB::DetectionReply(BYTE* view, const BYTE* data) {
    if (view == nullptr) return 0;
    // A damaged reply sends the chain back to the register dump; the calibration values found so
    // far are kept.
    if (!CheckTrailer(data, 0x83, kErrorDump)) {
        view[12] = 0;
        startupState_ = kStartCheckDump;
        return kResultStop | kResultViewComplete;
    }
    if (startupState_ < 0) return CalibrationStep(view, data);
    LONG s = WeightedSum(data + 1);
    // The first reading after calibration serves only as the level to compare with, so a second
    // one is asked for before any verdict.
    if (startupState_ == kStartBaseline) {
        baseline_ = s;
        startupState_ = kStartDetect;
        StartFingerDetection();
        return 0;
    }
    // A reading without a finger becomes the new baseline, so slow drift is followed. From 200, a
    // reading of 240 is no finger and moves the baseline to 240; 291 then is one, being 51 above
    // it. A finger reading leaves the baseline alone.
    if (s - baseline_ > kFingerThreshold)
        fingerState_ = 1;
    else
        baseline_ = s;
    // The view thus tells three cases apart: 1 for a finger, 0xFF for none and 0 for a failed
    // start.
    if (fingerState_ == 0) fingerState_ = 0xFF;
    view[12] = fingerState_;
    return kResultStop | kResultViewComplete | kResultFrameAdded;
}

// Successive approximation of the 0xAE value for gain step i against bit 7
// of reply byte 1 (the sensor reads dark above the right value).
DWORD SensorFamilyB::CalibrationStep(BYTE* view, const BYTE* data) {
    int i = calibrationIndex_;
    bool above = data[1] >= 0x80;
    bool failed = false;
    // Halved before use, so from 0x80 the steps are 64, 32, 16, 8, 4, 2 and 1, and the eighth
    // reply brings 0 and closes the search. The first reply was measured at the starting value
    // itself.
    calibrationStep_ = B(calibrationStep_ >> 1);
    if (calibrationStep_ != 0) {
        // Starting at 0, replies of below, above, below give 64, 32, 48. Reading above at 0 is a
        // failure, as there is no lower value to try.
        if (!above)
            calibration_[i] = B(calibration_[i] + calibrationStep_);
        else if (calibration_[i] == 0)
            failed = true;
        else
            calibration_[i] = B(calibration_[i] - calibrationStep_);
        if (!failed) {
            StartFingerDetection();
            return 0;
        }
    } else {
        // If the last value still reads below, the next one up is taken. A sensor that reads below
        // throughout goes 64, 96, 112, 120, 124, 126, 127 and here 128, which the limit then
        // refuses.
        if (!above) calibration_[i] = B(calibration_[i] + 1);
        failed = (i == kDetectionStep && calibration_[i] > 125) || calibration_[i] > 127;
        if (!failed) {
            // The entry after the last gain step collects the highest value found; it is not
            // calibrated itself.
            if (calibration_[i] > calibration_[kCalibrationSteps]) calibration_[kCalibrationSteps] = calibration_[i];
            if (i < kCalibrationSteps - 1) {
                calibrationIndex_ = B(i + 1);
                calibrationStep_ = 0x80;
            } else {
                // All gain steps are done, and the restart below asks for the baseline reading.
                startupState_ = kStartBaseline;
            }
            StartFingerDetection();
            return 0;
        }
    }
    // The values were found under one reference setting and mean nothing under another, so all of
    // them go and the search starts again at step 0.
    std::memset(calibration_, 0, sizeof(calibration_));
    calibrationStep_ = 0x80;
    calibrationIndex_ = 0;
    if (reference_ == kReferenceFirst) {
        reference_ = kReferenceSecond;
        StartFingerDetection();
        return 0;
    }
    // Both references have failed. Going back to the first while the state stays negative lets the
    // next detection start repeat the whole calibration.
    reference_ = kReferenceFirst;
    RecordError(kErrorCalibration);
    view[12] = 0;
    return kResultStop | kResultViewComplete;
}

// ---- Navigation ----

void SensorFamilyB::StartNavigation() {
    // Without this option only the timing is asked for here; TakeNavigationTiming starts the
    // sampling once it has worked out the rate.
    if ((options_ & 0x40) == 0) {
        DWORD pad = StartPaddedRead(kTimingReply, 1);
        Send(RegisterCommand()(0x80, 0x01)(0x85, B(pad)).Pairs({0xB1, 0x29, 0xBE, 0x40, 0x81, 0x20}));
        return;
    }
    sampleCounter_ = dxSum_ = dySum_ = 0;
    comparison_ = MotionComparison{};
    comparison_.first = previousSample_;
    comparison_.second = currentSample_;
    fingerState_ = 1;
    finger_.rawFinger = 1;
    finger_.dx = finger_.dy = 0;
    ResetFingerState(&finger_);
    previousActivity_ = 0;
    viewKind_ = kViewNavigation;
    // Starting at 1 makes the first report count as touched even if none of its samples showed a
    // finger.
    activeSamples_ = 1;
    ResetGain();
    // The first block that qualifies brings the count to 0 and so evaluates the gain at once.
    gainCountdown_ = 1;
    DWORD pad = StartPaddedRead(kSubBlock, 1);
    const int g = gain_.step;
    RegisterCommand c;
    c.Pairs({0x80, 0x01, 0x80, 0x10})(0x85, B(pad)).Pairs({0x88, 0xFF, 0x89, 0x77, 0x8A, 0x00, 0x8B, 0x0E});
    c.Pairs({0x8C, 0x90, 0x8D, 0x83})(0x8E, GainCode(g)).Pairs({0x8F, 0x04})(0x90, gain_.offset)(0x91, gain_.gain);
    c.Pairs({0x95, 0x01, 0x96, 0x00, 0x97, 0x18, 0x98, 0x03, 0x99, 0xE8, 0xA2, 0x50});
    c(0xA6, B(0x84 | GainRangeBits(g))).Pairs({0xAD, 0x08})(0xAE, calibration_[g])(0xAF, reference_);
    c.Pairs({0xB5, 0xAB, 0xB6, 0x0E, 0x1B, 0x2D, 0x81, 0x01});
    Send(c);
}

// The calibration value belongs to the gain step, so all gain registers change in one command.
void SensorFamilyB::SendNavigationGain() {
    const int g = gain_.step;
    Send(RegisterCommand()(0x8E, B(0x40 | GainCode(g)))(0xAE, calibration_[g])(0xA6, B(0x84 | GainRangeBits(g)))(
        0x90, gain_.offset)(0x91, gain_.gain));
}

// When navigation ends while the finger state still has the button down, the reader gets a release
// instead of the kept value, so the button cannot stay pressed.
BYTE SensorFamilyB::ReleaseByte(BYTE kept) const {
    return (finger_.flags & (kFingerPresent | kButtonDown)) == (kFingerPresent | kButtonDown) ? kButtonReleased : kept;
}

DWORD SensorFamilyB::HandleNavigationBlock(BYTE* view, BYTE* data, DWORD length) {
    switch (length) {
    case kTimingReply: return TakeNavigationTiming(view, data);
    case kSubBlock: return OneSampleBlock(view, data);
    case kThreeSampleBlock: return ThreeSampleBlock(view, data);
    default: RecordError(kErrorBlockLength); return kResultStop | kResultViewComplete;
    }
}

DWORD SensorFamilyB::ThreeSampleBlock(BYTE* view, const BYTE* data) {
    const BYTE* sub[3] = {data, data + kSubBlock, data + 2 * kSubBlock};
    // All three sub-blocks are checked before any is used; one bad one ends navigation with no
    // motion and, if needed, a button release.
    for (const BYTE* s : sub) {
        bool sound = s[0] == 0xF0;
        if (!sound)
            RecordError(kErrorFrameMarker);
        else
            sound = CheckTrailer(s + 33, 0x83, kErrorDump) != 0;
        if (!sound) {
            fingerState_ = 0xFF;
            if (view != nullptr) {
                view[12] = view[13] = 0;
                view[14] = ReleaseByte(0);
            }
            return kResultStop | kResultViewComplete | kResultFrameAdded;
        }
    }
    const BYTE status[3] = {sub[0][51], sub[1][51], sub[2][51]};
    // The gain is evaluated on the newest sample, while a finger is on or the gain is unsettled,
    // and after the first time on every second such block.
    if ((status[2] & kStatusFinger) != 0 || gainReady_ == 0) {
        if (--gainCountdown_ <= 0) {
            gainCountdown_ = 2;
            EvaluateGain(sub[2] + 34);
            SendNavigationGain();
        }
    }
    // With no view the gain has still been kept up to date, but the motion of this block is
    // dropped.
    if (view == nullptr) {
        if (status[2] & kStatusEnd) {
            fingerState_ = 0xFF;
            return kResultStop | kResultViewComplete;
        }
        return 0;
    }
    for (int k = 0; k < 3; k++) std::memcpy(navigation_.current[k], sub[k] + 1, kSubFrameBytes);
    EstimateMotion(&navigation_);
    view[12] = static_cast<BYTE>(navigation_.stepX);
    view[13] = static_cast<BYTE>(navigation_.stepY);
    // One sample without a finger makes the whole block count as untouched.
    bool all = (status[0] & status[1] & status[2] & kStatusFinger) != 0;
    finger_.rawFinger = all ? 1 : 0;
    // The view holds the step as a plain byte; without the signed cast a step of -1 would reach
    // the finger state as 255.
    finger_.dx = static_cast<signed char>(view[12]);
    finger_.dy = static_cast<signed char>(view[13]);
    BYTE result = StepFingerState(&finger_);
    view[14] = result;
    // Motion is passed on only while the finger is both present and held; StepFingerState has
    // already been given it.
    if ((result & (kFingerPresent | kFingerHeld)) != (kFingerPresent | kFingerHeld)) view[12] = view[13] = 0;
    // Without the end bit more blocks follow by themselves. With it the chip waits: a finger on
    // all three samples earns another burst, anything else ends navigation.
    if ((status[2] & kStatusEnd) == 0) return kResultViewComplete | kResultFrameAdded;
    if (all) {
        Send(kNextBurst, sizeof(kNextBurst));
        return kResultViewComplete | kResultFrameAdded;
    }
    fingerState_ = 0xFF;
    view[14] = ReleaseByte(static_cast<BYTE>(view[14] & kButtonReleased));
    return kResultStop | kResultViewComplete | kResultFrameAdded;
}

DWORD SensorFamilyB::OneSampleBlock(BYTE* view, const BYTE* data) {
    bool sound = data[0] == 0xF0;
    if (!sound)
        RecordError(kErrorFrameMarker);
    else
        sound = CheckTrailer(data + 33, 0x83, kErrorDump) != 0;
    if (!sound) {
        fingerState_ = 0xFF;
        if (view == nullptr) return kResultStop | kResultViewComplete;
        view[12] = view[13] = 0;
        view[14] = ReleaseByte(0);
        return kResultStop | kResultViewComplete | kResultFrameAdded;
    }
    const BYTE status = data[51];
    if ((status & kStatusFinger) != 0 || gainReady_ == 0) {
        if (--gainCountdown_ <= 0) {
            gainCountdown_ = 4;
            EvaluateGain(data + 34);
            SendNavigationGain();
        }
    }
    // An end without a finger finishes navigation; with a finger the next sample is asked for
    // before this one is worked on.
    if (status & kStatusEnd) {
        if ((status & kStatusFinger) == 0) {
            fingerState_ = 0xFF;
            if (view == nullptr) return kResultStop | kResultViewComplete;
            view[12] = view[13] = 0;
            view[14] = ReleaseByte(static_cast<BYTE>(view[14] & kButtonReleased));
            return kResultStop | kResultViewComplete | kResultFrameAdded;
        }
        Send(kNextSample, sizeof(kNextSample));
    }
    if (status & kStatusFinger) {
        currentActivity_ = CountRowBits(data + 1, currentSample_);
        activeSamples_++;
    } else {
        // The sample buffer keeps its old content here, so the activity of 0 is what marks it as
        // not to be used.
        currentActivity_ = 0;
    }
    comparison_.firstEnable = static_cast<DWORD>(previousActivity_);
    comparison_.secondEnable = static_cast<DWORD>(currentActivity_);
    // Once a difference is found, its motion is added and this sample becomes the new reference.
    // If both samples are active but do not differ, the old reference stays, so slow movement can
    // build up until it shows.
    if (SubFramesDiffer(&comparison_)) {
        DecodeMotion(&comparison_);
        dxSum_ += comparison_.decodedX;
        dySum_ += comparison_.decodedY;
        std::memcpy(previousSample_, currentSample_, kSubFrameBytes);
        previousActivity_ = currentActivity_;
    } else if (previousActivity_ == 0 || currentActivity_ == 0) {
        // A finger that has just arrived supplies the reference; one that has left changes only
        // the activity.
        if (currentActivity_ != 0) std::memcpy(previousSample_, currentSample_, kSubFrameBytes);
        previousActivity_ = currentActivity_;
    }
    // One report covers ten samples. Without a view the count and the sums run on: if a view first
    // comes at sample 14, the report goes out then and 4 stay counted towards the next.
    if (++sampleCounter_ < 10 || view == nullptr) return 0;
    sampleCounter_ -= 10;
    finger_.rawFinger = activeSamples_ > 0 ? 1 : 0;
    finger_.dx = dxSum_;
    finger_.dy = dySum_;
    BYTE result = StepFingerState(&finger_);
    view[14] = result;
    view[12] = view[13] = 0;
    if ((result & (kFingerPresent | kFingerHeld)) == (kFingerPresent | kFingerHeld) &&
        (previousActivity_ != 0 || currentActivity_ != 0)) {
        // A movement accumulated in the finger state takes the place of this period's sums and is
        // cleared, so it is reported once.
        if (finger_.accumulatedX != 0 || finger_.accumulatedY != 0) {
            dxSum_ = finger_.accumulatedX;
            dySum_ = finger_.accumulatedY;
            finger_.accumulatedX = finger_.accumulatedY = 0;
        }
        view[12] = static_cast<BYTE>(dxSum_);
        view[13] = static_cast<BYTE>(dySum_);
    }
    dxSum_ = dySum_ = activeSamples_ = 0;
    return kResultViewComplete | kResultFrameAdded;
}

// ---- SensorChip8 ----

SensorChip8::SensorChip8(HostLinkBase* link) : SensorFamilyB(link) { SetChipIdentity(); }

// Steps 3, 4 and 5 share code 3 and are told apart by GainRangeBits, which gives 0x20, 0x40 and
// 0x60 for them. From step 6 the codes go on with 4.
BYTE SensorChip8::GainCode(int g) {
    if (g <= 3) return B(g);
    if (g <= 5) return 3;
    return B(g - 2);
}

BYTE SensorChip8::GainRangeBits(int g) {
    if (g <= 3) return 0x20;
    if (g == 4) return 0x40;
    return 0x60;
}

// Capture packs code and range bits into register 0xBE, which works because the code stays below
// 0x20. StartImageCapture loads the same four registers.
void SensorChip8::ProgramGain() {
    const int g = gain_.step;
    Send(RegisterCommand()(0xBE, B(GainCode(g) | GainRangeBits(g)))(0x29, gain_.offset)(0x2A, gain_.gain)(
        0xBD, calibration_[g]));
}

int SensorChip8::CheckChipRevision(BYTE value9D, BYTE value9F) {
    if (value9D != 11) {
        RecordError(kErrorRevision9D);
        return 0;
    }
    for (BYTE accepted : kAcceptedRevisions9F)
        if (value9F == accepted) return 1;
    RecordError(kErrorRevision9F);
    return 0;
}

int SensorChip8::RunSensorSelfTest(const BYTE* frame) {
    if (frame[0] != 0xE0) {
        RecordError(kErrorFrameMarker);
        return 0;
    }
    if (!CheckTrailer(frame + kFrameTrailer, 0xDF, kErrorTrailerEnd)) return 0;
    if (!WholeRegisterDump(frame + kFrameDump)) {
        RecordError(kErrorDump);
        return 0;
    }
    // The 128-byte pattern must appear four times in a row in the 512 image bytes; i % 128 starts
    // it again.
    for (int i = 0; i < 512; i++)
        if (frame[1 + i] != SelfTestPattern.image[i % 128]) {
            RecordError(kErrorSelfTestImage);
            return 0;
        }
    if (std::memcmp(frame + kFramePatternBlock, SelfTestPattern.block, sizeof(SelfTestPattern.block)) != 0) {
        RecordError(kErrorSelfTestBlock);
        return 0;
    }
    if (!WholeRegisterDump(frame + kFrameDump)) {
        RecordError(kErrorDump);
        return 0;
    }
    return CheckChipRevision(frame[kFrame9D], frame[kFrame9F]);
}

void SensorChip8::StartImageCapture() {
    viewKind_ = kViewCaptureB;
    ResetGain();
    fingerState_ = 1;
    frameCounter_ = 0;
    captureDone_ = 0;
    ResetChangeState(&change_);
    change_.lineBytes2 = 8;
    change_.firstLine = 0;
    stillFrames_ = 0;
    DWORD pad = StartPaddedRead(kFrameBytesB, 4);
    const int g = gain_.step;
    const DWORD p = patternWord_;
    RegisterCommand c;
    c.Pairs({0x80, 0x01, 0x80, 0x12, 0x84, 0x04})(0x85, B(pad)).Pairs({0x89, 0x64, 0x8A, 0x00, 0x8B, 0x0E, 0x8C, 0x90});
    c(0xBE, B(GainCode(g) | GainRangeBits(g)))(0x29, gain_.offset)(0x2A, gain_.gain).Pairs({0x96, 0x00, 0x98, 0x05});
    // The pattern word goes out high byte first: 0x12345678 puts 0x12 into 0x9C and 0x78 into
    // 0x9F.
    c(0x99, 0xDC)(0x9C, B(p >> 24))(0x9D, B(p >> 16))(0x9E, B(p >> 8))(0x9F, B(p));
    c.Pairs({0xA2, 0x50, 0xA3, 0xF0, 0xAD, 0x08})(0xBD, calibration_[g])(0xAF, reference_);
    // Register 0xA2 holds 0xD0 while the program words below are written and returns to 0x50
    // before 0x81 starts the stream.
    c.Pairs({0xB5, 0xAB, 0x1B, 0x2D, 0xA2, 0xD0});
    // The chip's capture program, in (address 0x1C, words 0x1D and 0x1E).
    c.Pairs({0x1D, 0x39, 0x1E, 0x3F, 0x1C, 0x00, 0x1D, 0x05, 0x1E, 0x13, 0x1C, 0x01, 0x1D, 0x00, 0x1E, 0xA1,
             0x1C, 0x02, 0x1D, 0x30, 0x1E, 0x20, 0x1C, 0x03, 0x1D, 0x02, 0x1E, 0x21, 0x1C, 0x04, 0x1D, 0x19,
             0x1E, 0x03, 0x1C, 0x05, 0x1D, 0x28, 0x1E, 0xB9, 0x1C, 0x06, 0x1D, 0x30, 0x1E, 0x3F, 0x1C, 0x07,
             0x1D, 0x05, 0x1E, 0x13, 0x1C, 0x08, 0x1D, 0x00, 0x1E, 0xA1, 0x1C, 0x09, 0x1D, 0x30, 0x1E, 0x08,
             0x1C, 0x0A, 0x1D, 0x02, 0x1E, 0x21, 0x1C, 0x0B, 0x1D, 0x18, 0x1E, 0x03, 0x1C, 0x0C, 0x1D, 0x28,
             0x1E, 0xB9, 0x1C, 0x0D, 0x1D, 0x16, 0x1E, 0x90, 0x1C, 0x0E, 0x1D, 0x2C, 0x1E, 0x07, 0x1C, 0x0F,
             0x1D, 0x28, 0x1E, 0xB9, 0x1C, 0x10, 0x1D, 0x80, 0x1E, 0xAA});
    c.Pairs({0xA2, 0x50, 0x81, 0x01});
    Send(c);
}

DWORD SensorChip8::HandleCaptureBlock(BYTE* view, BYTE* data, DWORD length) {
    if (length != kFrameBytesB) {
        RecordError(kErrorBlockLength);
        return kResultStop | kResultViewComplete;
    }
    return TakeCaptureFrame(view, data);
}

// Frames may still arrive after the stop command; captureDone_ makes TakeCaptureFrame ignore them.
DWORD SensorChip8::GiveUpCapture() {
    Send(kStopStream, sizeof(kStopStream));
    captureDone_ = 1;
    return kResultStop | kResultViewComplete;
}

DWORD SensorChip8::TakeCaptureFrame(BYTE* view, BYTE* frame) {
    if (frame[0] != 0xE0) {
        RecordError(kErrorFrameMarker);
        return kResultStop | kResultViewComplete;
    }
    if (!CheckTrailer(frame + kFrameTrailer, 0xDF, kErrorTrailerEnd)) return kResultStop | kResultViewComplete;
    if (!WholeRegisterDump(frame + kFrameDump)) {
        RecordError(kErrorDump);
        return kResultStop | kResultViewComplete;
    }
    frameCounter_++;
    // Frames that pass the checks count towards the limit even if they are later dropped, so a
    // capture that never settles ends too.
    if (frameCounter_ == kFrameLimitB) return GiveUpCapture();
    if (frame[kFrameStatus] & kStatusEnd) return kResultStop | kResultViewComplete;
    if (captureDone_) return 0;
    BYTE* slot = FreeFrameSlot(view);
    if (slot == nullptr) return GiveUpCapture();
    // The chip marks the frames whose histogram is to be evaluated; the new gain is sent at once
    // and acts on later frames.
    if (frame[kFrameGainAsk] & kGainAsk) {
        EvaluateGain(frame + kFrameBins);
        ProgramGain();
    }
    // A finger frame clears the count, so only an unbroken run of frames without a finger ends the
    // capture.
    if (frame[kFrameStatus] & kStatusFinger) {
        stillFrames_ = 0;
    } else if (stillFrames_ >= kStillLimitB) {
        fingerState_ = 0xFF;
        return GiveUpCapture();
    } else {
        stillFrames_++;
    }
    // Frames taken before the gain has settled are used for tuning and counting but not delivered.
    if (gainReady_ == 0) return 0;
    // Numbers start at 0 and overwrite the dumped values of registers 0x93 and 0x94: the 257th
    // frame is number 256, stored as low byte 0 and high byte 1.
    const WORD number = static_cast<WORD>(frameCounter_ - 1);
    frame[kFrameCounterLow] = B(number & 0xFF);
    frame[kFrameCounterHigh] = B(number >> 8);
    if (options_ & 0x10) {
        // The selector's last frame comes one before the limit, so that it
        // can still close the swipe.
        int last = stillFrames_ == kStillLimitB - 1 || frameCounter_ == kFrameLimitB - 1;
        int result = SelectSwipeFrame(kSwipeFamilyB, view, frame, last);
        DWORD flags = static_cast<DWORD>(result);
        // A completed swipe ends the capture: later frames would start the
        // view again before its reader has it.
        if (result == kSwipeComplete) flags |= kResultStop;
        if (stillFrames_ == 0) flags |= kResultFingerFrame;
        return flags;
    }
    // An unchanged frame is dropped before it is copied, so its slot stays free for the next one.
    if (frameCounter_ <= kChangeTestLimit && (change_.state <= 0 || (options_ & 0x40) != 0) &&
        FrameUnchanged(frame + 1, &change_))
        return 0;
    std::memcpy(slot, frame, kFrameBytesB);
    if (stillFrames_ == 0) return kResultFrameAdded | kResultFingerFrame;
    // A stored frame without a finger makes the next detection take a fresh baseline rather than
    // compare with an old one.
    startupState_ = kStartBaseline;
    return kResultFrameAdded;
}

DWORD SensorChip8::TakeNavigationTiming(BYTE*, const BYTE* reply) {
    if (reply[0] != 0x98 || reply[2] != 0x99 || reply[4] != 0x9A || reply[6] != 0x9B) {
        RecordError(kErrorDump);
        return kResultStop | kResultViewComplete;
    }
    const DWORD t0 = DWORD(reply[1]) << 8 | reply[3], t1 = DWORD(reply[5]) << 8 | reply[7];
    // If t1 is below t0 the unsigned difference wraps to a huge value, the rate becomes 0 and the
    // check on it fails. A t below 2 is refused first, which also rules out dividing by zero.
    const DWORD t = (t1 - t0) >> 6;
    if (t < 2) {
        RecordError(kErrorTiming);
        return kResultStop | kResultViewComplete;
    }
    ResetNavigation(&navigation_);
    // A difference of 4096 gives t = 64 and a rate of 1000 / 64 = 15, or 500 / 64 = 7 with the
    // option set.
    const BYTE rate = B(((options_ & 0x200) != 0 ? 500u : 1000u) / t);
    if (rate < 2) {
        RecordError(kErrorRate);
        return kResultStop | kResultViewComplete;
    }
    fingerState_ = 1;
    previousActivity_ = currentActivity_ = 0;
    finger_.rawFinger = 1;
    finger_.dx = finger_.dy = 0;
    ResetFingerState(&finger_);
    // From here the reply is 156 bytes, three sub-blocks, so later blocks reach ThreeSampleBlock
    // instead of this handler.
    DWORD pad = StartPaddedRead(kThreeSampleBlock, 1);
    viewKind_ = kViewNavigation;
    ResetGain();
    gainCountdown_ = 1;
    const int g = gain_.step;
    RegisterCommand c;
    c.Pairs({0x80, 0x01, 0x80, 0x20})(0x85, B(pad)).Pairs({0x88, 0xFF, 0x89, 0x7C, 0x8A, 0x00, 0x8B, 0x0E});
    c.Pairs({0x8C, 0x90, 0x8D, 0x83})(0x8E, GainCode(g)).Pairs({0x8F, 0x04})(0x90, gain_.offset)(0x91, gain_.gain);
    c.Pairs({0x95, 0x01, 0x96, 0x00, 0x97, 0x18})(0x98, rate).Pairs({0x99, 0x02, 0x9A, 0x08, 0xA2, 0x10});
    c(0xA6, B(0x84 | GainRangeBits(g))).Pairs({0xAD, 0x08})(0xAE, calibration_[g])(0xAF, reference_);
    c.Pairs({0xB9, 0x00, 0xB3, 0x26, 0xB4, 0x1A, 0xB5, 0xAB, 0xB6, 0x0E, 0x1B, 0x2D, 0x81, 0x01});
    Send(c);
    return 0;
}

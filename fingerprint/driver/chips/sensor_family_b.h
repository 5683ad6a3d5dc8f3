// Sensor family B (chip 8): a chip that streams its frames, reports its
// failures as error codes and puts every finger detection behind a start-up
// chain (register dump and revision, self-test, calibration of the detection
// reference per gain step, baseline). Capture frames are 665 bytes, four per
// DMA read; navigation runs three-sample bursts after a timing read, or one
// sample per block with option 0x40.
#pragma once

#include "frame_change.h"
#include "gain_control.h"
#include "sensor_chip.h"

// Error codes, kept until SetMode or until CopyFrameToView moves them into
// view byte 9.
enum SensorErrorB : BYTE {
    kErrorRevision9D = 1,
    kErrorRevision9F = 2,
    kErrorDump = 3,
    kErrorFrameMarker = 4,
    kErrorSelfTestImage = 5,
    kErrorTrailerMarker = 7,
    kErrorHistogramSum = 9,
    kErrorTrailerEnd = 10,
    kErrorSelfTestBlock = 11,
    kErrorBlockLength = 12,
    kErrorDumpOutOfTurn = 13,
    kErrorSelfTestOutOfTurn = 14,
    kErrorCalibration = 15,
    kErrorTiming = 16,
    kErrorRate = 17,
    kErrorTooLarge = kChipErrorTooLarge,
};

// Start-up states of the finger detection.
enum : signed char {
    kStartCheckDump = -3,
    kStartSelfTest = -2,
    kStartCalibrate = -1,
    kStartBaseline = 0,
    kStartDetect = 1,
};

constexpr DWORD kFrameBytesB = 665;
constexpr WORD kFrameLimitB = 14130;  // frames in one capture
constexpr BYTE kStillLimitB = 200;    // still frames before the capture gives up
constexpr int kCalibrationSteps = 14;
constexpr BYTE kReferenceFirst = 0x54, kReferenceSecond = 0x5A;

// Frame bytes 1 to 512 repeat the 128-byte image four times; bytes 531 to
// 538 hold the 8-byte block.
struct SelfTestPatternBytes {
    BYTE image[128];
    BYTE block[8];
};
extern const SelfTestPatternBytes SelfTestPattern;

class SensorFamilyB : public SensorChipBase {
public:
    explicit SensorFamilyB(HostLinkBase* link);

    virtual void SetChipIdentity() = 0;
    virtual void ProgramGain() = 0;
    virtual BYTE GainCode(int g) = 0;
    virtual BYTE GainRangeBits(int g) = 0;
    // 1 when the chip's revision is known; else error 1 or 2 and 0.
    virtual int CheckChipRevision(BYTE value9D, BYTE value9F) = 0;
    virtual DWORD TakeCaptureFrame(BYTE* view, BYTE* frame) = 0;
    virtual DWORD TakeNavigationTiming(BYTE* view, const BYTE* reply) = 0;

    // Read-only views for tests.
    signed char StartupState() const { return startupState_; }
    BYTE Calibration(int i) const { return calibration_[i]; }
    BYTE DetectionReference() const { return reference_; }
    LONG Baseline() const { return baseline_; }
    const ContrastGainState& Gain() const { return gain_; }
    BYTE StillFrames() const { return stillFrames_; }
    DWORD CaptureDone() const { return captureDone_; }

protected:
    void StartNavigation() override;
    void StartFingerDetection() override;
    DWORD HandleNavigationBlock(BYTE* view, BYTE* data, DWORD length) override;
    DWORD HandleDetectionBlock(BYTE* view, BYTE* data, DWORD length) override;
    BYTE CaptureViewKind() const override { return kViewCaptureB; }
    WORD FrameCounter() const override { return frameCounter_; }
    void GainIdentification(BYTE (&bytes)[2]) const override;

    // Every code but 13 and 14 replaces the one recorded; those two only
    // fill an empty record.
    void RecordError(BYTE code) { errorCode_ = code; }
    void RecordErrorIfNone(BYTE code) {
        if (errorCode_ == 0) errorCode_ = code;
    }
    // Byte 0 = marker, then the 0xDE trailer: 16 bins summing to 120 to
    // 136, then `end` (0xDF after a frame's bins, 0x83 after a reply's).
    int CheckTrailer(const BYTE* trailer, BYTE end, BYTE endError);
    // The gain of ContrastGainState from 16 bins; gain ready takes the
    // settled byte from before the evaluation.
    void EvaluateGain(const BYTE* bins);
    void ResetGain();

    BYTE calibration_[kCalibrationSteps + 1];
    BYTE reference_;
    BYTE calibrationIndex_;
    BYTE calibrationStep_;
    signed char startupState_;
    LONG baseline_;
    DWORD captureDone_;
    BYTE gainReady_;
    BYTE stillFrames_;
    WORD frameCounter_;
    LONG gainCountdown_;
    LONG sampleCounter_;
    LONG dxSum_, dySum_;
    LONG activeSamples_;
    BYTE previousSample_[kSubFrameBytes], currentSample_[kSubFrameBytes];
    LONG previousActivity_, currentActivity_;
    ChangeState change_;
    ContrastGainState gain_;
    MotionComparison comparison_;

private:
    DWORD DumpReply(BYTE* view, const BYTE* data);
    DWORD SelfTestReply(BYTE* view, const BYTE* data);
    DWORD DetectionReply(BYTE* view, const BYTE* data);
    DWORD CalibrationStep(BYTE* view, const BYTE* data);
    DWORD ThreeSampleBlock(BYTE* view, const BYTE* data);
    DWORD OneSampleBlock(BYTE* view, const BYTE* data);
    void SendNavigationGain();
    // View byte 14 when navigation ends: the release while the button is
    // down, else `kept` (0 or what it holds of 0x40).
    BYTE ReleaseByte(BYTE kept) const;
    virtual int RunSelfTest(const BYTE* frame) = 0;
};

class SensorChip8 : public SensorFamilyB {
public:
    explicit SensorChip8(HostLinkBase* link);

    void SetChipIdentity() override { SensorChipBase::SetChipIdentity(8); }
    void ProgramGain() override;
    BYTE GainCode(int g) override;
    BYTE GainRangeBits(int g) override;
    int CheckChipRevision(BYTE value9D, BYTE value9F) override;
    DWORD TakeCaptureFrame(BYTE* view, BYTE* frame) override;
    DWORD TakeNavigationTiming(BYTE* view, const BYTE* reply) override;
    // 1 when a 665-byte self-test frame matches SelfTestPattern; else the
    // error of the first check that fails and 0.
    int RunSensorSelfTest(const BYTE* frame);

protected:
    void StartImageCapture() override;
    DWORD HandleCaptureBlock(BYTE* view, BYTE* data, DWORD length) override;

private:
    int RunSelfTest(const BYTE* frame) override { return RunSensorSelfTest(frame); }
    // The stream has ended without the selector: the view is completed so
    // that its reader never waits for a swipe that cannot come.
    DWORD GiveUpCapture();
};

// Sensor family A (chips 5 and 6): every capture frame is asked for by its
// own command, in one of three reply shapes (histogram only while the gain
// settles, a narrow or a full image) that the chip turns into one 1705-byte
// frame; finger detection calibrates its own level once; navigation streams
// 256-byte blocks. The two chips differ only in their register sequences
// and in one reply that chip 5 accepts.
#pragma once

#include "frame_change.h"
#include "gain_control.h"
#include "sensor_chip.h"

constexpr DWORD kFrameBytesA = 1705;
constexpr WORD kFrameLimitA = 1613;
constexpr BYTE kFirstDetectionLevel = 22, kLastDetectionLevel = 25;

// A register sequence with named values: each pair's value is a literal
// byte or one of the values the chip computes when it sends.
enum SequenceValue : short {
    kLevel = -1,    // the detection level
    kPad = -2,      // pad count of the read the sequence starts
    kShape = -3,    // S: the reply shape
    kFirstGroup = -4,
    kLastGroup = -5,
    kStepCode = -6,  // G
    kHighLevel = -7,
    kLowLevel = -8,
    kPattern1 = -9,  // P1 to P5: the pattern word in 4 + 7 x 4 bits
    kPattern2 = -10,
    kPattern3 = -11,
    kPattern4 = -12,
    kPattern5 = -13,
};
struct SequencePair {
    BYTE reg;
    short value;
};
struct RegisterSequence {
    const SequencePair* pairs;
    int count;
};

// What a chip of the family sends for each mode.
struct FamilyARegisters {
    RegisterSequence detection;
    RegisterSequence captureHead;  // before the tail, on the first frame after a reset
    RegisterSequence captureTail;  // every frame
    RegisterSequence navigation;
};

class SensorFamilyA : public SensorChipBase {
public:
    SensorFamilyA(HostLinkBase* link, const FamilyARegisters& registers);

    virtual void SetChipIdentity() = 0;
    void StartImageCapture() override;
    void StartNavigation() override;
    virtual void StartFingerDetect();
    // Asks for the next capture frame in the shape the gain allows; the
    // bytes sent.
    virtual int ProgramCaptureRegisters();
    // ResultFlags of a block by its length; every handler acts only in its
    // own mode.
    virtual DWORD HandleBlock(BYTE* view, BYTE* data, DWORD length);
    DWORD CaptureFrame(BYTE* view, BYTE* frame);

    // The two short reply shapes laid out as a full frame.
    static void ExpandHistogramReply(const BYTE* reply, BYTE* frame);
    static void ExpandNarrowReply(const BYTE* reply, BYTE* frame);

    // Read-only views for tests.
    BYTE DetectionLevel() const { return detectionLevel_; }
    bool DetectionCalibrated() const { return detectionCalibrated_ != 0; }
    int GainResult() const { return gainResult_; }
    const AgcState& Agc() const { return agc_; }
    BYTE StillFrames() const { return stillFrames_; }

protected:
    void StartFingerDetection() override { StartFingerDetect(); }
    DWORD HandleCaptureBlock(BYTE* view, BYTE* data, DWORD length) override { return HandleBlock(view, data, length); }
    DWORD HandleNavigationBlock(BYTE* view, BYTE* data, DWORD length) override {
        return HandleBlock(view, data, length);
    }
    DWORD HandleDetectionBlock(BYTE* view, BYTE* data, DWORD length) override {
        return HandleBlock(view, data, length);
    }
    BYTE CaptureViewKind() const override { return captureVariant_ == 1 ? kViewNarrow : kViewFull; }
    WORD FrameCounter() const override { return frameCounter_; }
    void GainIdentification(BYTE (&bytes)[2]) const override;
    // Starts the current mode again (2, 3 or 5).
    void RestartMode();

private:
    void AddSequence(RegisterCommand& c, const RegisterSequence& s, DWORD pad, BYTE shape, BYTE first, BYTE last);
    void SendSequence(const RegisterSequence& s, DWORD pad);
    DWORD DetectionReply(BYTE* view, const BYTE* reply);
    DWORD NavigationBlock(BYTE* view, const BYTE* block);

    const FamilyARegisters& registers_;
    BYTE detectionCalibrated_;
    BYTE detectionLevel_;
    BYTE stillFrames_;
    WORD frameCounter_;
    LONG gainResult_;
    DWORD navigationActivity_;
    ChangeState change_;
    AgcState agc_;
    // Every reply is laid out here before it is used: the short shapes need
    // the room of a full frame, and the next frame may already be coming in
    // over the DMA page.
    BYTE frame_[kFrameBytesA];
};

class SensorChip5 : public SensorFamilyA {
public:
    explicit SensorChip5(HostLinkBase* link);
    void SetChipIdentity() override { SensorChipBase::SetChipIdentity(5); }
    // Also takes the chip's 2-byte reset notice.
    DWORD HandleBlock(BYTE* view, BYTE* data, DWORD length) override;
};

class SensorChip6 : public SensorFamilyA {
public:
    explicit SensorChip6(HostLinkBase* link);
    void SetChipIdentity() override { SensorChipBase::SetChipIdentity(6); }
};

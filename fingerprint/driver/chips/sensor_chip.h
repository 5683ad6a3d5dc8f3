// The sensor chip interface: every decision that depends on the chip lives in
// one chip object, which reaches the hardware only through its HostLink (send
// a register command, start a DMA read). SensorProbe identifies the chip;
// SensorChipBase holds what both chip families share (modes, settings,
// motion curves, the view logic of the block handlers, the status reply),
// and each family adds its register sequences and block handlers.
#pragma once

#include <windows.h>

#include <initializer_list>

#include "finger_state.h"
#include "navigation.h"
#include "sensor_hardware.h"
#include "sensor_records.h"

constexpr int kRawBlockLimit = 10240;
constexpr BYTE kChipErrorTooLarge = 18;

// A register command as it is built: (register, value) pairs in sending
// order. Pairs beyond what one send takes are refused, and so is the whole
// command then.
class RegisterCommand {
public:
    RegisterCommand& operator()(BYTE reg, BYTE value) {
        if (count_ + 2 > kMaxCommandBytes) {
            overflow_ = true;
        } else {
            bytes_[count_++] = reg;
            bytes_[count_++] = value;
        }
        return *this;
    }
    // Pairs written out as register, value, register, value ...
    RegisterCommand& Pairs(std::initializer_list<BYTE> pairs) {
        const BYTE* p = pairs.begin();
        for (size_t i = 0; i + 1 < pairs.size(); i += 2) (*this)(p[i], p[i + 1]);
        return *this;
    }
    const BYTE* Bytes() const { return bytes_; }
    int Count() const { return overflow_ ? 0 : count_; }

private:
    BYTE bytes_[kMaxCommandBytes];
    int count_ = 0;
    bool overflow_ = false;
};

// A register dump of registers 0x80 to 0xBE: 126 bytes of (register, value).
constexpr DWORD kRegisterDumpBytes = 126;
// 1 when every even byte holds its register number.
int WholeRegisterDump(const BYTE* dump);
// The dump byte that holds a register's value.
constexpr DWORD DumpValueAt(BYTE reg) { return 2u * (reg - 0x80u) + 1u; }

class SensorChip {
public:
    explicit SensorChip(HostLinkBase* link) : identity_(0), link_(link) {}
    virtual ~SensorChip() = default;
    SensorChip(const SensorChip&) = delete;
    SensorChip& operator=(const SensorChip&) = delete;

    // Bytes copied, 0 when the view is not ready, -1 for an unknown kind or a
    // destination that is too small.
    virtual int CopyFrameToView(BYTE* view, BYTE* destination, DWORD size) = 0;
    // Nonzero when the view became complete. The block is the received DMA
    // data: the chip writes into it (a frame's counter and shift bytes)
    // before it keeps it.
    virtual DWORD TakeBlock(BYTE* view, BYTE* data, DWORD length) = 0;
    virtual void FillStatusReply(const BYTE* view, SensorStatusReply* reply) = 0;
    virtual int SetMode(int mode, const SensorModeArguments* arguments) = 0;
    virtual int RunCommandPacket(const SensorCommandPacket* packet) = 0;
    // From packet byte 3 on; bytes beyond length count as 0.
    virtual int LoadMotionTables(const BYTE* bytes, DWORD length) = 0;
    virtual void ResetView(BYTE* view) = 0;
    virtual int IsViewReady(const BYTE* view) = 0;
    virtual void RequestRegisterDump();
    virtual int CheckRegisterDump(const BYTE* data, DWORD length, DWORD n);
    virtual DWORD DecodeChipId(const BYTE* data, DWORD length);
    virtual void TakeIdentity(const BYTE* dump, DWORD length);
    virtual int IsValidMode(int mode) = 0;
    virtual void SetOptions(DWORD options) = 0;
    virtual void SetFingerState(BYTE state) = 0;
    virtual void SetCaptureVariant(BYTE variant) = 0;
    virtual void SetPatternWord(DWORD word) = 0;
    virtual void SetClickDebounce(int value);
    virtual void SetClickHold(int value);
    virtual void SetClickMoveLimit(int value);
    virtual void SetClickRelease(int value);
    virtual void SetMotionCurveX(int value);
    virtual void SetMotionCurveY(int value);
    virtual void IgnoreSetting(int value);
    virtual DWORD GetOptions() = 0;
    virtual int GetMode();
    virtual DWORD GetChipId();
    virtual BYTE GetFingerState() = 0;
    virtual DWORD GetBlockSize();
    virtual BYTE GetPadRegister();
    virtual DWORD SetReadLength(DWORD length);
    virtual BYTE GetViewError(const BYTE* view);
    virtual void SetSharedSize(DWORD bytes);

protected:
    int Send(const BYTE* bytes, int count) { return link_->Send(bytes, count); }
    int Send(const RegisterCommand& command) {
        return command.Count() > 0 ? link_->Send(command.Bytes(), command.Count()) : 0;
    }
    void StartRead(DWORD bytesPerBlock, DWORD blocks) {
        link_->StartRead(static_cast<WORD>(bytesPerBlock), blocks, 0);
    }

    DWORD identity_;
    HostLinkBase* link_;  // not owned
};

// Identification only: the register dump request and the decode of the
// chip id from registers 0x9D and 0x9F.
class SensorProbe : public SensorChip {
public:
    explicit SensorProbe(HostLinkBase* link) : SensorChip(link) {}

    int CopyFrameToView(BYTE*, BYTE*, DWORD) override { return 0; }
    DWORD TakeBlock(BYTE*, BYTE*, DWORD) override { return 0; }
    void FillStatusReply(const BYTE*, SensorStatusReply*) override {}
    int SetMode(int, const SensorModeArguments*) override { return 0; }
    int RunCommandPacket(const SensorCommandPacket*) override { return 0; }
    int LoadMotionTables(const BYTE*, DWORD) override { return 0; }
    void ResetView(BYTE*) override {}
    int IsViewReady(const BYTE*) override { return 0; }
    DWORD DecodeChipId(const BYTE* data, DWORD length) override;
    int IsValidMode(int) override { return 0; }
    void SetOptions(DWORD) override {}
    void SetFingerState(BYTE) override {}
    void SetCaptureVariant(BYTE) override {}
    void SetPatternWord(DWORD) override {}
    DWORD GetOptions() override { return 0; }
    BYTE GetFingerState() override { return 0; }
};

enum class ChipFamily : BYTE { A, B };

// What differs between the families in the shared logic.
struct ChipFamilyTraits {
    ChipFamily family;
    BYTE padRegister;
    const BYTE* stopCommand;
    int stopCommandBytes;
    DWORD frameSize;
    WORD capacities[3];  // option 0x10, option 0x40, neither
    BYTE curveLoadValue;
    BYTE moveLimitDefault;
    DWORD defaultSharedSize;
};
extern const ChipFamilyTraits kFamilyA;
extern const ChipFamilyTraits kFamilyB;

class SensorChipBase : public SensorChip {
public:
    SensorChipBase(HostLinkBase* link, const ChipFamilyTraits& traits);

    int CopyFrameToView(BYTE* view, BYTE* destination, DWORD size) override;
    DWORD TakeBlock(BYTE* view, BYTE* data, DWORD length) override;
    void FillStatusReply(const BYTE* view, SensorStatusReply* reply) override;
    int SetMode(int mode, const SensorModeArguments* arguments) override;
    int RunCommandPacket(const SensorCommandPacket* packet) override;
    int LoadMotionTables(const BYTE* bytes, DWORD length) override;
    void ResetView(BYTE* view) override;
    int IsViewReady(const BYTE* view) override;
    void RequestRegisterDump() override;
    void TakeIdentity(const BYTE* dump, DWORD length) override;
    int IsValidMode(int mode) override;
    void SetOptions(DWORD options) override { options_ = options; }
    void SetFingerState(BYTE state) override { fingerState_ = state; }
    void SetCaptureVariant(BYTE variant) override { captureVariant_ = variant; }
    void SetPatternWord(DWORD word) override { patternWord_ = word; }
    void SetClickDebounce(int value) override;
    void SetClickHold(int value) override;
    void SetClickMoveLimit(int value) override;
    void SetClickRelease(int value) override;
    void SetMotionCurveX(int value) override;
    void SetMotionCurveY(int value) override;
    DWORD GetOptions() override { return options_; }
    int GetMode() override { return mode_; }
    DWORD GetChipId() override { return chipId_; }
    BYTE GetFingerState() override { return fingerState_; }
    DWORD GetBlockSize() override { return bytesPerBlock_; }
    BYTE GetPadRegister() override { return traits_.padRegister; }
    DWORD SetReadLength(DWORD length) override;
    BYTE GetViewError(const BYTE* view) override;
    void SetSharedSize(DWORD bytes) override { sharedSize_ = bytes; }

    void FillViewHeader(int mode, BYTE* view);

    // Read-only views for the families and for tests.
    const FingerState& Finger() const { return finger_; }
    const NavigationState& Navigation() const { return navigation_; }
    int CurveRowX() const { return xRow_; }
    int CurveRowY() const { return yRow_; }
    DWORD PadCount() const { return padCount_; }
    BYTE ErrorCode() const { return errorCode_; }

protected:
    // The family's mode starts; each sends its registers and starts its read.
    virtual void StartImageCapture() = 0;
    virtual void StartNavigation() = 0;
    virtual void StartFingerDetection() = 0;
    // Block handlers: ResultFlags. The view is null when none is given.
    virtual DWORD HandleCaptureBlock(BYTE* view, BYTE* data, DWORD length) = 0;
    virtual DWORD HandleNavigationBlock(BYTE* view, BYTE* data, DWORD length) = 0;
    virtual DWORD HandleDetectionBlock(BYTE* view, BYTE* data, DWORD length) = 0;
    virtual BYTE CaptureViewKind() const = 0;
    virtual WORD FrameCounter() const = 0;
    virtual void GainIdentification(BYTE (&bytes)[2]) const = 0;

    // Settings 17 to 22 with -1; the families call it before SetChipIdentity.
    void ApplyDefaultSettings();
    void SetChipIdentity(DWORD id) { chipId_ = id; }
    // The slot for the next capture frame, or null when the view is full.
    // The header lies in memory the library can write: a capacity whose
    // slots do not fit the shared memory counts as full.
    BYTE* FreeFrameSlot(BYTE* view) const;
    // Starts a read of length bytes padded to a multiple of 8; the pad count.
    DWORD StartPaddedRead(DWORD length, DWORD blocks);
    void StopSequence();

    const ChipFamilyTraits& traits_;
    DWORD chipId_;
    int mode_;
    DWORD options_;
    BYTE viewKind_;
    BYTE captureVariant_;
    BYTE fingerState_;
    BYTE identity9D_, identity9F_;
    BYTE errorCode_;  // family B
    DWORD patternWord_;
    DWORD bytesPerBlock_, padCount_;
    LONG xRow_, yRow_;
    BYTE clickSettings_[4];  // family B: debounce, hold, move limit, release
    DWORD sharedSize_;
    FingerState finger_;
    NavigationState navigation_;

private:
    DWORD RawBlock(BYTE* view, const BYTE* data, DWORD length);
    DWORD CaptureBlock(BYTE* view, BYTE* data, DWORD length);
    DWORD ResultBlock(BYTE* view, BYTE* data, DWORD length);
    BYTE* ClickSetting(int index);
    void ChangeClickSetting(int index, int value, BYTE fallback);
    void SelectCurve(int value, LONG* row, signed char* curve);
    WORD CaptureCapacity() const;
};

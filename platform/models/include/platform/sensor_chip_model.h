// The swipe sensor chip on the board: it takes (register, value) pairs from
// the command lines (GPIO 27 clock, GPIO 25 data, sampled at each falling
// clock edge while its supply pin is high) into a register file, and clocks
// its replies into an SSP port at a fixed byte rate, paced by the platform
// clock: byte i of a reply is due i / rate after the reply starts, and a
// reply starts after the latency from its trigger, or when the one before it
// ends. Registers 0x9D and 0x9F hold the chip's identity and are read only.
//
// Each trigger is read against the pairs written since the previous one.
// Family A: 0x81:02 dump; 0x81:04 a detection reply (0x8D = 0x20) or a
// capture reply (0x8D = 0x44; 0x98 = 0x23 histogram and dump, 0x22 the line
// groups 0x95 to 0x96 as well); 0x80:0C a continuous navigation stream,
// stopped by 0x80:01 then 0x82:00. Family B: 0x81:02 dump; 0x81:04 the
// self-test frame after 0xA8:10, else a 19-byte calibration or detection
// reply; 0x81:20 the timing reply; 0x81:01 starts three-sample navigation
// bursts after 0x80:20, one-sample navigation after 0x80:10, else the frame
// stream; 0x81:01 0x10:80 asks for the next burst; 0x81:00 and 0x80:01 stop.
// A stop also drops what the chip had still to send.
// Every reply carries the pad bytes of register 0xB0 (A) or 0x85 (B).
//
// Pixels come from the synthetic finger moved by a scenario, through the
// programmed gain to 4 bits; every image the chip takes is recorded with
// the finger's true position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sensor_finger.h"

namespace platform::sensor {

struct ChipModelConfig {
    char family = 'B';           // 'A' (pad register 0xB0) or 'B' (0x85)
    uint8_t id9D = 11, id9F = 0x11;
    int port = 0;                // SSP1..SSP3 as 0..2
    int powerPin = 13;
    uint64_t bytesPerMillisecond = 500;  // on SSP
    uint64_t latencyMicroseconds = 100;  // from the trigger to the first byte
    uint64_t framePeriodMicroseconds = 2000;   // family B frame stream
    uint64_t blockPeriodMicroseconds = 1000;   // navigation streams
    // Family B's chip clock, whose 16-bit tick stamps each frame carries:
    // 0x98-0x99 at the start of its readout, 0x9A-0x9B at its end. 192 ticks
    // a millisecond make 384 ticks a frame.
    uint64_t chipTicksPerMillisecond = 192;
    // The share of the frame period its readout takes, line 0 first: 0
    // images every line at once (both stamps equal); above 0 each line shows
    // the finger where it is when that line is read.
    double readoutShare = 0.0;
};

// What the finger does, counted in images the chip takes (a capture frame,
// a detection reply, a navigation sample).
struct FingerScenario {
    uint32_t seed = 1;
    int contactAt = 0;       // images before the finger lands
    int liftAt = -1;         // image at which it leaves; -1 never
    double pressure = 1.0;   // widens the contrast
    double signal = 0.6;     // raw signal strength of the finger
    double noise = 0.0;      // pixel noise, in 4-bit steps
    double x = 100, y = 60;  // where the finger lies when it lands
    double dx = 0, dy = 0;   // its motion per image: + moves content to higher lines / columns
    // A speed profile: the motion along y during image k after landing is
    // dyProfile[k] (the last entry holds from then on); empty: dy throughout.
    std::vector<double> dyProfile;
    // A print-like finger in place of the seed's texture: chip line l,
    // column c of an image shows impression point (l - x, c - y).
    std::shared_ptr<const Impression> print;
};

struct ImageTruth {
    uint64_t image;   // index of the image within the scenario
    char kind;        // 'D' detection, 'H' histogram only, 'F' frame, 'N' navigation sample
    bool present;
    double x, y;      // the finger's position
    int gainStep;     // the analog step the image was taken with
    uint16_t stamp;   // family B frame: its readout start tick stamp (0x98-0x99)
};

class SensorChipModel {
public:
    static constexpr int kDataPin = 25;
    static constexpr int kClockPin = 27;
    static constexpr size_t kDumpBytes = 126;  // registers 0x80 to 0xBE

    explicit SensorChipModel(const ChipModelConfig& config);
    ~SensorChipModel();
    SensorChipModel(const SensorChipModel&) = delete;
    SensorChipModel& operator=(const SensorChipModel&) = delete;

    // Feeds the port every reply byte due by now; returns how many.
    size_t Pump();
    // Virtual time: moves the platform clock on and feeds what came due.
    size_t Advance(uint64_t microseconds);

    void SetScenario(const FingerScenario& s);
    void SetReadoutShare(double share);
    std::vector<ImageTruth> Truth();

    std::vector<uint8_t> WireBytes();  // every byte taken from the command lines
    uint8_t Register(uint8_t reg);
    size_t PendingBytes();             // of replies not yet clocked out
    uint64_t RepliesStarted();
    bool Powered();
    bool Streaming();

    // Faults. A dump of `bytes` instead of 126; a dump byte replaced; no pad
    // bytes appended; no reply at all.
    void SetDumpLength(size_t bytes);
    void SetDumpByte(size_t index, uint8_t value);
    void SetNoPad(bool on);
    void SetSilent(bool on);
    // Family A: activity below this detection level (noise bits); the next
    // `count` capture images late; a 2-byte reset notice now.
    void SetQuietLevel(int level);
    void SetLateFrames(int count);
    void SendResetNotice();
    // Family B: the 0xAE value above which calibration step i reads high;
    // gain evaluation asked every n frames (0 never); end of capture flagged
    // on frame n (0 never); navigation blocks per burst; the timing reply's
    // difference in chip ticks; a reply byte replaced (index in the unpadded
    // reply of the next replies of that length).
    void SetCalibrationThresholds(const std::vector<int>& t);
    void SetGainEvery(int frames);
    void SetEndOfCaptureAt(int frame);
    void SetBurstBlocks(int blocks);
    void SetTimingTicks(uint32_t ticks);
    void SetReplyByte(size_t length, size_t index, uint8_t value);
    // Replies of `length` bytes cut or zero-filled to `bytes`.
    void SetReplyLength(size_t length, size_t bytes);
    // Every fault off again.
    void ClearFaults();

private:
    enum class Stream { None, NavigationA, FramesB, BurstsB, SamplesB };
    struct Segment {
        uint64_t start;
        std::vector<uint8_t> bytes;
        size_t sent = 0;
    };

    void OnLevel(int pin, bool level);  // with the GPIO model's lock held
    void Reset();
    void TakePair(uint8_t reg, uint8_t value);
    void Trigger(uint8_t reg, uint8_t value);
    bool Since(uint8_t reg, uint8_t value) const;
    void StartReply(std::vector<uint8_t> bytes, uint64_t at);
    void StartStream(Stream s);
    void StreamDue(uint64_t now);
    uint64_t QueueEnd() const;

    std::vector<uint8_t> Dump() const;
    Contact TakeImage(char kind, int gainStep, double* x, double* y);
    void Where(double moved, double* x, double* y) const;
    std::vector<uint8_t> SkewedFrameB(const Contact& c);
    uint16_t TickStamp(uint64_t microseconds) const;
    Contact ReferenceContact(double* x, double* y);
    int GainStepA() const;
    int GainStepB(uint8_t code, uint8_t bits) const;
    double GainB(int step) const;
    std::vector<uint8_t> DetectionA();
    std::vector<uint8_t> CaptureA();
    std::vector<uint8_t> NavigationBlockA();
    std::vector<uint8_t> SelfTestB();
    std::vector<uint8_t> ShortReplyB();
    std::vector<uint8_t> FrameB();
    std::vector<uint8_t> SubBlockB(bool last);
    std::vector<uint8_t> TimingB();

    const ChipModelConfig config_;
    int listener_ = 0;
    std::mutex mu_;
    bool power_ = false, data_ = false, clock_ = false;
    int bits_ = 0;
    uint8_t shift_ = 0;
    bool haveRegister_ = false;
    uint8_t pendingRegister_ = 0;
    uint8_t registers_[256] = {};
    std::vector<std::pair<uint8_t, uint8_t>> since_;
    std::vector<uint8_t> wire_;
    std::deque<Segment> out_;
    uint64_t replies_ = 0;
    size_t dumpLength_ = kDumpBytes;
    std::vector<std::pair<size_t, uint8_t>> dumpPatches_;
    struct ReplyPatch {
        size_t length, index;
        uint8_t value;
    };
    std::vector<ReplyPatch> replyPatches_;
    std::vector<std::pair<size_t, size_t>> replyLengths_;
    bool noPad_ = false, silent_ = false;

    Stream stream_ = Stream::None;
    uint64_t streamNext_ = 0;
    int burstLeft_ = 0;
    bool awaitBurst_ = false, burstAsked_ = false;
    uint64_t framesB_ = 0;
    uint64_t frameStartUs_ = 0;  // readout start of the frame being made
    double lastMoved_ = 0;       // images since landing, of the last image
    double readoutShare_ = 0;

    FingerScenario scenario_;
    FingerTexture finger_{1};
    uint64_t images_ = 0;
    std::vector<ImageTruth> truth_;
    int quietLevel_ = 22;
    int lateFrames_ = 0;
    std::vector<int> thresholds_;
    int gainEvery_ = 4;  // the last frame of each four-frame read
    int endOfCaptureAt_ = 0;
    int burstBlocks_ = 8;
    uint32_t timingTicks_ = 0x3E8;
};

}  // namespace platform::sensor

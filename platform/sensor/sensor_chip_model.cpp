// The sensor chip model: command assembly from the GPIO lines, the register
// file, the replies of both families, and their bytes clocked into the SSP
// port as the platform clock moves.
#include "platform/sensor_chip_model.h"

#include <algorithm>
#include <cmath>

#include "platform/board_models.h"
#include "platform/capture_models.h"
#include "platform/clock.h"

namespace platform::sensor {

namespace {

constexpr uint8_t kSelfTestEight[8] = {0x61, 0x12, 0x25, 0x22, 0x21, 0x61, 0x25, 0x12};
constexpr uint8_t kSelfTestImage[128] = {
    0x4A, 0x39, 0xE7, 0xBD, 0xE7, 0xBD, 0xC6, 0x39, 0xF7, 0xDE, 0x7B, 0xFF, 0xEF, 0xAD, 0x94, 0x63,
    0x9C, 0x63, 0xAD, 0xA5, 0x84, 0x31, 0xC6, 0x08, 0x10, 0x73, 0xDE, 0x5A, 0x5A, 0x5A, 0x7B, 0xFF,
    0xCE, 0x29, 0xA5, 0x84, 0x10, 0x42, 0x39, 0xF7, 0xFF, 0xFF, 0xCE, 0x08, 0x21, 0xB5, 0xF7, 0xCE,
    0x18, 0x63, 0xAD, 0x84, 0x00, 0x00, 0x21, 0x84, 0x10, 0x73, 0xCE, 0x18, 0x42, 0x29, 0xB5, 0xE7,
    0x8C, 0x00, 0x10, 0x63, 0x9C, 0x42, 0x29, 0x94, 0x63, 0xBD, 0xE7, 0x9C, 0x42, 0x08, 0x10, 0x52,
    0x5A, 0x6B, 0xBD, 0xD6, 0x5A, 0x6B, 0x9C, 0x52, 0x6B, 0x8C, 0x10, 0x73, 0xFF, 0xDE, 0x6B, 0xBD,
    0xF7, 0xDE, 0x5A, 0x7B, 0xDE, 0x4A, 0x18, 0x42, 0x08, 0x31, 0xD6, 0x6B, 0x8C, 0x31, 0xF7, 0xCE,
    0x39, 0xE7, 0x9C, 0x63, 0x8C, 0x21, 0xB5, 0xD6, 0x4A, 0x29, 0x84, 0x21, 0xA5, 0x94, 0x52, 0x5A,
};

// Family B's analog steps: each doubles the signal, steps 4 and 5 a little
// more; step 3 is the reference.
constexpr double kStepRatioB[14] = {2, 2, 2, 2, 2.4375, 2.1797, 2, 2, 2, 2, 2, 2, 2, 2};

constexpr size_t kFrameB = 665;
constexpr double kDarkLevelA = 0.5;
constexpr size_t kDumpAtB = 539;
// Family B's digital stage for capture frames.
constexpr uint8_t kDigitalOffsetB = 0x29, kDigitalGainB = 0x2A;

void PutDump(std::vector<uint8_t>& out, size_t at, const std::vector<uint8_t>& dump) {
    std::copy(dump.begin(), dump.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

// Dump byte of a register: its value follows its number.
size_t DumpValue(uint8_t reg) { return 2u * (reg - 0x80u) + 1u; }

}  // namespace

SensorChipModel::SensorChipModel(const ChipModelConfig& config) : config_(config), readoutShare_(config.readoutShare) {
    hw::GpioModel& gpio = hw::Gpio();
    power_ = gpio.Level(config_.powerPin);
    data_ = gpio.Level(kDataPin);
    clock_ = gpio.Level(kClockPin);
    for (int i = 0; i < 14; i++) thresholds_.push_back(40 + 5 * i);
    Reset();
    listener_ = gpio.AddLevelListener([this](int pin, bool level) { OnLevel(pin, level); });
}

SensorChipModel::~SensorChipModel() { hw::Gpio().RemoveLevelListener(listener_); }

// Power-up: the assembly and the volatile registers start over.
void SensorChipModel::Reset() {
    bits_ = 0;
    shift_ = 0;
    haveRegister_ = false;
    for (uint8_t& r : registers_) r = 0;
    registers_[0x9D] = config_.id9D;
    registers_[kDigitalGainB] = 8;  // the digital stage passes the samples' top bits until programmed
    registers_[0x9F] = config_.id9F;
    since_.clear();
    out_.clear();
    stream_ = Stream::None;
}

void SensorChipModel::OnLevel(int pin, bool level) {
    std::lock_guard lock(mu_);
    if (pin == config_.powerPin) {
        if (level && !power_) Reset();
        if (!level) {  // a stream stops with the supply
            out_.clear();
            stream_ = Stream::None;
        }
        power_ = level;
        return;
    }
    if (pin == kDataPin) {
        data_ = level;
        return;
    }
    if (pin != kClockPin) return;
    bool falling = clock_ && !level;
    clock_ = level;
    if (!falling || !power_) return;
    shift_ = static_cast<uint8_t>((shift_ << 1) | (data_ ? 1 : 0));
    if (++bits_ < 8) return;
    bits_ = 0;
    wire_.push_back(shift_);
    if (!haveRegister_) {
        pendingRegister_ = shift_;
        haveRegister_ = true;
    } else {
        haveRegister_ = false;
        TakePair(pendingRegister_, shift_);
    }
    shift_ = 0;
}

bool SensorChipModel::Since(uint8_t reg, uint8_t value) const {
    return std::find(since_.begin(), since_.end(), std::make_pair(reg, value)) != since_.end();
}

void SensorChipModel::TakePair(uint8_t reg, uint8_t value) {
    if (reg != 0x9D && reg != 0x9F) registers_[reg] = value;
    // Stops: family A's 0x80:01 then 0x82:00, family B's 0x80:01 or 0x81:00.
    // What the chip had still to send goes with the stream.
    bool stop = config_.family == 'A'
                    ? reg == 0x82 && value == 0x00 && !since_.empty() &&
                          since_.back() == std::make_pair(uint8_t{0x80}, uint8_t{0x01})
                    : (reg == 0x80 && value == 0x01) || (reg == 0x81 && value == 0x00);
    if (stop) {
        stream_ = Stream::None;
        awaitBurst_ = burstAsked_ = false;
        out_.clear();
    }
    // The next burst: 0x81:01 then 0x10:80.
    if (reg == 0x10 && value == 0x80 && burstAsked_) {
        burstAsked_ = false;
        if (awaitBurst_) {
            awaitBurst_ = false;
            burstLeft_ = burstBlocks_;
            stream_ = Stream::BurstsB;
            streamNext_ = clock::NowMicroseconds() + config_.latencyMicroseconds;
        }
    }
    bool trigger = reg == 0x81 || (config_.family == 'A' && reg == 0x80 && value == 0x0C);
    if (!trigger) {
        since_.emplace_back(reg, value);
        return;
    }
    Trigger(reg, value);
    since_.clear();
}

std::vector<uint8_t> SensorChipModel::Dump() const {
    std::vector<uint8_t> dump(kDumpBytes);
    for (size_t k = 0; k < kDumpBytes / 2; k++) {
        dump[2 * k] = static_cast<uint8_t>(0x80 + k);
        dump[2 * k + 1] = registers_[0x80 + k];
    }
    return dump;
}

void SensorChipModel::Trigger(uint8_t reg, uint8_t value) {
    uint64_t at = clock::NowMicroseconds() + config_.latencyMicroseconds;
    if (reg == 0x81 && value == 0x02) {
        std::vector<uint8_t> dump = Dump();
        for (auto [index, v] : dumpPatches_)
            if (index < dump.size()) dump[index] = v;
        dump.resize(dumpLength_, 0);
        StartReply(std::move(dump), at);
        return;
    }
    if (config_.family == 'A') {
        if (reg == 0x80) {
            StartStream(Stream::NavigationA);
        } else if (value == 0x04 && registers_[0x8D] == 0x20 && registers_[0x95] == registers_[0x96]) {
            StartReply(DetectionA(), at);
        } else if (value == 0x04 && registers_[0x8D] == 0x44) {
            StartReply(CaptureA(), at);
        }
        return;
    }
    if (value == 0x04) {
        StartReply(Since(0xA8, 0x10) ? SelfTestB() : ShortReplyB(), at);
    } else if (value == 0x20) {
        StartReply(TimingB(), at);
    } else if (value == 0x01) {
        if (Since(0x80, 0x20)) {
            burstLeft_ = burstBlocks_;
            StartStream(Stream::BurstsB);
        } else if (Since(0x80, 0x10)) {
            StartStream(Stream::SamplesB);
        } else if (Since(0x84, 0x04)) {
            framesB_ = 0;
            StartStream(Stream::FramesB);
        } else if (awaitBurst_) {
            burstAsked_ = true;
        }
    }
}

void SensorChipModel::StartStream(Stream s) {
    stream_ = s;
    awaitBurst_ = burstAsked_ = false;
    streamNext_ = clock::NowMicroseconds() + config_.latencyMicroseconds;
}

uint64_t SensorChipModel::QueueEnd() const {
    if (out_.empty()) return 0;
    const Segment& last = out_.back();
    uint64_t rate = config_.bytesPerMillisecond;
    return last.start + (last.bytes.size() * 1000 + rate - 1) / rate;
}

// Appends the pad the chip was told to add; the reply starts at `at` or when
// the one before it has gone out.
void SensorChipModel::StartReply(std::vector<uint8_t> bytes, uint64_t at) {
    if (silent_) return;
    for (const ReplyPatch& p : replyPatches_)
        if (p.length == bytes.size() && p.index < bytes.size()) bytes[p.index] = p.value;
    for (auto [length, resized] : replyLengths_)
        if (length == bytes.size()) {
            bytes.resize(resized, 0);
            break;
        }
    uint8_t pad = registers_[config_.family == 'A' ? 0xB0 : 0x85] & 7;
    if (!noPad_) bytes.insert(bytes.end(), pad, 0);
    out_.push_back(Segment{std::max(at, QueueEnd()), std::move(bytes)});
    replies_++;
}

// Streams make their next block once its time has come, so a block shows
// the finger and the gain as they are then.
void SensorChipModel::StreamDue(uint64_t now) {
    while (stream_ != Stream::None && streamNext_ <= now) {
        uint64_t at = streamNext_;
        uint64_t period = config_.blockPeriodMicroseconds;
        switch (stream_) {
        case Stream::NavigationA:
            StartReply(NavigationBlockA(), at);
            break;
        case Stream::FramesB:
            frameStartUs_ = at;
            StartReply(FrameB(), at);
            period = config_.framePeriodMicroseconds;
            break;
        case Stream::SamplesB:
            StartReply(SubBlockB(false), at);
            break;
        case Stream::BurstsB: {
            bool last = --burstLeft_ <= 0;
            std::vector<uint8_t> block;
            for (int k = 0; k < 3; k++) {
                std::vector<uint8_t> sub = SubBlockB(last && k == 2);
                block.insert(block.end(), sub.begin(), sub.end());
            }
            StartReply(std::move(block), at);
            if (last) {
                stream_ = Stream::None;
                awaitBurst_ = true;
            }
            break;
        }
        case Stream::None:
            break;
        }
        streamNext_ = std::max(at + period, QueueEnd());
        if (silent_) streamNext_ = at + period;
    }
}

size_t SensorChipModel::Pump() {
    std::vector<uint8_t> due;
    {
        std::lock_guard lock(mu_);
        uint64_t now = clock::NowMicroseconds();
        StreamDue(now);
        while (!out_.empty() && out_.front().start <= now) {
            Segment& s = out_.front();
            size_t total = static_cast<size_t>(
                std::min<uint64_t>((now - s.start) * config_.bytesPerMillisecond / 1000, s.bytes.size()));
            due.insert(due.end(), s.bytes.begin() + static_cast<std::ptrdiff_t>(s.sent),
                       s.bytes.begin() + static_cast<std::ptrdiff_t>(total));
            s.sent = total;
            if (s.sent < s.bytes.size()) break;
            out_.pop_front();
        }
    }
    // What the port does not take (off, or its FIFO full) is lost, as on the
    // wire.
    if (!due.empty()) hw::Ssp(config_.port).Feed(due.data(), due.size());
    return due.size();
}

size_t SensorChipModel::Advance(uint64_t microseconds) {
    clock::Advance(microseconds);
    return Pump();
}

// ---- The finger ----

Contact SensorChipModel::TakeImage(char kind, int gainStep, double* x, double* y) {
    const FingerScenario& s = scenario_;
    int64_t n = static_cast<int64_t>(images_);
    bool present = n >= s.contactAt && (s.liftAt < 0 || n < s.liftAt);
    double moved = static_cast<double>(std::max<int64_t>(0, n - s.contactAt));
    lastMoved_ = moved;
    Where(moved, x, y);
    truth_.push_back(ImageTruth{images_, kind, present, *x, *y, gainStep, 0});
    images_++;
    Contact c;
    c.present = present;
    c.pressure = s.pressure;
    c.noise = s.noise;
    c.noiseSeed = static_cast<uint32_t>(images_ * 7919 + s.seed);
    return c;
}

// The finger's position `moved` images after landing (fractions inside an
// image's period).
void SensorChipModel::Where(double moved, double* x, double* y) const {
    const FingerScenario& s = scenario_;
    *x = s.x + s.dx * moved;
    if (s.dyProfile.empty()) {
        *y = s.y + s.dy * moved;
        return;
    }
    double at = s.y, k = 0;
    const size_t n = s.dyProfile.size();
    for (size_t i = 0; k + 1 <= moved; i++, k++) at += s.dyProfile[std::min(i, n - 1)];
    *y = at + (moved - k) * s.dyProfile[std::min(static_cast<size_t>(k), n - 1)];
}

uint16_t SensorChipModel::TickStamp(uint64_t microseconds) const {
    return static_cast<uint16_t>(microseconds * config_.chipTicksPerMillisecond / 1000);
}

// Family B frame whose line l is read `share` x l / 127 of a frame period
// after line 0, the finger having moved on by then.
std::vector<uint8_t> SensorChipModel::SkewedFrameB(const Contact& c) {
    std::vector<uint8_t> f(kFrameB, 0);
    f[0] = 0xE0;
    int bins[16] = {};
    for (int line = 0; line < 128; line++) {
        double x, y;
        Where(lastMoved_ + readoutShare_ * line / 127.0, &x, &y);
        for (int col = 0; col < 8; col += 2) {
            uint32_t index = static_cast<uint32_t>(line * 8 + col);
            int a = Sample(finger_, c, -x + line, -y + col, index);
            int b = Sample(finger_, c, -x + line, -y + col + 1, index + 1);
            bins[SampleBin(a)]++;
            bins[SampleBin(b)]++;
            f[1 + static_cast<size_t>(line) * 4 + static_cast<size_t>(col / 2)] =
                static_cast<uint8_t>(Stretch(c, a) | (Stretch(c, b) << 4));
        }
    }
    f[513] = 0xDE;
    int sum = 0;
    for (int b = 0; b < 16; b++) {
        f[514 + static_cast<size_t>(b)] = static_cast<uint8_t>(bins[b] / 8);
        sum += bins[b] / 8;
    }
    for (int rem = 7; rem > 0 && sum < 128; rem--)
        for (int b = 0; b < 16 && sum < 128; b++)
            if (bins[b] % 8 == rem) {
                f[514 + static_cast<size_t>(b)]++;
                sum++;
            }
    f[530] = 0xDF;
    return f;
}

// Family A: analog step g scales the signal by 1.6^g; the 4-bit pixel spans
// the low (0x92) to the high (0x91) reference level, 127 full scale.
int SensorChipModel::GainStepA() const {
    int code = registers_[0x8E];
    return code <= 3 ? code : (code >> 4) + 3;
}

Contact SensorChipModel::ReferenceContact(double* x, double* y) {
    int step = GainStepA();
    Contact c = TakeImage(registers_[0x98] == 0x23 ? 'H' : 'F', step, x, y);
    double high = static_cast<int8_t>(registers_[0x91]), low = static_cast<int8_t>(registers_[0x92]);
    double span = std::max(1.0, high - low);
    // The sensor's cells sit on a dark level: a valley reads half of what
    // a ridge does, so that reference levels from 32 up can span a finger.
    double full = 127.0 * scenario_.signal * std::pow(1.6, step);
    c.gain = full * (1 - kDarkLevelA) / span;
    c.offset = (full * kDarkLevelA - low) / span;
    return c;
}

// Step from the code and range bits the driver sends (0xBE, or 0x8E with
// 0xA6).
int SensorChipModel::GainStepB(uint8_t code, uint8_t bits) const {
    code &= 0x1F;
    bits &= 0x60;
    int g = bits == 0x40 ? 4 : bits == 0x60 ? (code == 3 ? 5 : code + 2) : code;
    return std::min(g, 13);
}

double SensorChipModel::GainB(int step) const {
    double g = 1;
    for (int i = 4; i <= step; i++) g *= kStepRatioB[i];
    for (int i = step + 1; i <= 3; i++) g /= kStepRatioB[i];
    return scenario_.signal * g * 0.5;
}

std::vector<uint8_t> SensorChipModel::DetectionA() {
    double x, y;
    Contact c = TakeImage('D', GainStepA(), &x, &y);
    std::vector<uint8_t> r(20, 0);
    if (c.present) {
        r[1] = 0x3B;  // five active cells
        r[3] = 0x07;
    } else if (registers_[0x95] < quietLevel_) {
        r[1] = 0x01;  // one noisy cell
    }
    return r;
}

// The capture reply: byte 0, the line groups 0x95 to 0x96 (none for the
// histogram-only shape), the histogram of the whole array, 0xDF, 8 bytes
// and the dump with the frame's start and end times.
std::vector<uint8_t> SensorChipModel::CaptureA() {
    double x, y;
    Contact c = ReferenceContact(&x, &y);
    std::vector<uint8_t> f = FamilyAFrame(finger_, c, -x, -y);
    std::vector<uint8_t> dump = Dump();
    int first = std::min<int>(registers_[0x95], 47), last = std::min<int>(registers_[0x96], 47);
    int limit = (last - first + 1) * 8;
    uint32_t start = static_cast<uint32_t>(images_ * 523) & 0x3FFF;
    uint32_t length = lateFrames_ > 0 ? static_cast<uint32_t>(std::max(limit, 0) + 1) : static_cast<uint32_t>(std::max(limit / 2, 1));
    if (lateFrames_ > 0) lateFrames_--;
    uint32_t end = (start + length) & 0x3FFF;
    dump[DumpValue(0xBA)] = static_cast<uint8_t>(start >> 7);
    dump[DumpValue(0xBB)] = static_cast<uint8_t>(start & 0x7F);
    dump[DumpValue(0xBC)] = static_cast<uint8_t>(end >> 7);
    dump[DumpValue(0xBD)] = static_cast<uint8_t>(end & 0x7F);
    std::copy(dump.begin(), dump.end(), f.begin() + 1579);
    auto at = [&f](size_t i) { return f.begin() + static_cast<std::ptrdiff_t>(i); };
    if (registers_[0x98] == 0x23) {
        std::vector<uint8_t> r(33 + kDumpBytes);
        std::copy(at(1537), at(1570), r.begin());
        std::copy(dump.begin(), dump.end(), r.begin() + 33);
        return r;
    }
    size_t image = last >= first ? static_cast<size_t>(last - first + 1) * 32 : 0;
    std::vector<uint8_t> r(1 + image + 168);
    r[0] = f[0];
    std::copy(at(1 + static_cast<size_t>(first) * 32), at(1 + static_cast<size_t>(first) * 32 + image), r.begin() + 1);
    std::copy(at(1537), f.end(), r.begin() + 1 + static_cast<std::ptrdiff_t>(image));
    return r;
}

// Three sub-frames, one per sample; sample k goes out as its low nibble
// shifted up, then its high nibble.
std::vector<uint8_t> SensorChipModel::NavigationBlockA() {
    std::vector<uint8_t> r(256, 0);
    for (int row = 0; row < 3; row++) {
        double x, y;
        Contact c = TakeImage('N', GainStepA(), &x, &y);
        uint8_t sub[32];
        NavigationSubFrame(finger_, c, -x, -y, sub);
        for (int col = 0; col < 32; col++) {
            int k = row * 32 + col;
            r[2 * k] = static_cast<uint8_t>((sub[col] & 0xF) << 4);
            r[2 * k + 1] = static_cast<uint8_t>(sub[col] >> 4);
        }
    }
    return r;
}

std::vector<uint8_t> SensorChipModel::SelfTestB() {
    std::vector<uint8_t> f(kFrameB, 0);
    f[0] = 0xE0;
    for (size_t i = 0; i < 512; i++) f[1 + i] = kSelfTestImage[i % 128];
    f[513] = 0xDE;
    f[514 + 8] = 128;
    f[530] = 0xDF;
    std::copy(std::begin(kSelfTestEight), std::end(kSelfTestEight), f.begin() + 531);
    PutDump(f, kDumpAtB, Dump());
    return f;
}

// Calibration and detection: 0xDE, 16 bins of 128, 0x83, status. An empty
// sensor reads all-dark (bin 0 full) when 0xAE lies above the step's
// threshold, spread low otherwise; a finger shows its own histogram.
std::vector<uint8_t> SensorChipModel::ShortReplyB() {
    int step = GainStepB(registers_[0x8E], registers_[0xA6]);
    double x, y;
    Contact c = TakeImage('D', step, &x, &y);
    std::vector<uint8_t> r(19, 0);
    r[0] = 0xDE;
    r[17] = 0x83;
    if (c.present) {
        c.gain = GainB(step);
        std::vector<uint8_t> f = FamilyBFrame(finger_, c, -x, -y);
        std::copy(f.begin() + 514, f.begin() + 530, r.begin() + 1);
        r[18] = 0x80;
    } else if (registers_[0xAE] > thresholds_[static_cast<size_t>(step)]) {
        r[1] = 128;
    } else {
        r[1] = 60;
        r[2] = 40;
        r[3] = 28;
    }
    return r;
}

// One streamed frame: the finger at the programmed step (0xBE), the
// finger and end-of-capture bits in 0x83, the gain request in 0x8E and
// the readout's start and end tick stamps in 0x98 to 0x9B.
std::vector<uint8_t> SensorChipModel::FrameB() {
    int step = GainStepB(registers_[0xBE], registers_[0xBE]);
    double x, y;
    Contact c = TakeImage('F', step, &x, &y);
    c.gain = GainB(step);
    // The contrast stretch the driver programs from the frames' histograms,
    // which count the samples before it.
    c.digitalOffset = registers_[kDigitalOffsetB];
    c.digitalGain = registers_[kDigitalGainB];
    std::vector<uint8_t> f = readoutShare_ > 0 ? SkewedFrameB(c) : FamilyBFrame(finger_, c, -x, -y);
    framesB_++;
    std::vector<uint8_t> dump = Dump();
    uint8_t status = c.present ? 0x80 : 0x00;
    if (endOfCaptureAt_ > 0 && framesB_ >= static_cast<uint64_t>(endOfCaptureAt_)) status |= 0x08;
    dump[DumpValue(0x83)] = status;
    uint8_t gainAsk = gainEvery_ > 0 && framesB_ % static_cast<uint64_t>(gainEvery_) == 0 ? 0x40 : 0x00;
    dump[DumpValue(0x8E)] = static_cast<uint8_t>((registers_[0x8E] & ~0x40) | gainAsk);
    const uint16_t a = TickStamp(frameStartUs_);
    const uint64_t readout = static_cast<uint64_t>(readoutShare_ * static_cast<double>(config_.framePeriodMicroseconds));
    const uint16_t b = TickStamp(frameStartUs_ + readout);
    truth_.back().stamp = a;
    dump[DumpValue(0x98)] = static_cast<uint8_t>(a >> 8);
    dump[DumpValue(0x99)] = static_cast<uint8_t>(a);
    dump[DumpValue(0x9A)] = static_cast<uint8_t>(b >> 8);
    dump[DumpValue(0x9B)] = static_cast<uint8_t>(b);
    PutDump(f, kDumpAtB, dump);
    return f;
}

// Navigation sub-block: 0xF0, a one-bit sample, 0xDE, 16 bins of the
// window at the navigation gain, 0x83, status.
std::vector<uint8_t> SensorChipModel::SubBlockB(bool last) {
    int step = GainStepB(registers_[0x8E], registers_[0xA6]);
    double x, y;
    Contact c = TakeImage('N', step, &x, &y);
    std::vector<uint8_t> r(52, 0);
    r[0] = 0xF0;
    uint8_t sub[32];
    NavigationSubFrame(finger_, c, -x, -y, sub);
    std::copy(std::begin(sub), std::end(sub), r.begin() + 1);
    r[33] = 0xDE;
    if (c.present) {
        Contact g = c;
        g.gain = GainB(step);
        std::vector<uint8_t> f = FamilyBFrame(finger_, g, -x, -y);
        std::copy(f.begin() + 514, f.begin() + 530, r.begin() + 34);
    } else {
        r[34] = 128;
    }
    r[50] = 0x83;
    r[51] = static_cast<uint8_t>((c.present ? 0x80 : 0) | (last ? 0x08 : 0));
    return r;
}

std::vector<uint8_t> SensorChipModel::TimingB() {
    uint32_t t0 = 0x1234, t1 = t0 + timingTicks_;
    return {0x98, static_cast<uint8_t>(t0 >> 8), 0x99, static_cast<uint8_t>(t0), 0x9A, static_cast<uint8_t>(t1 >> 8),
            0x9B, static_cast<uint8_t>(t1)};
}

// ---- Observation and faults ----

void SensorChipModel::SetScenario(const FingerScenario& s) {
    std::lock_guard lock(mu_);
    scenario_ = s;
    finger_ = s.print ? FingerTexture(s.print) : FingerTexture(s.seed);
    images_ = 0;
    truth_.clear();
}

void SensorChipModel::SetReadoutShare(double share) {
    std::lock_guard lock(mu_);
    readoutShare_ = std::clamp(share, 0.0, 1.0);
}

std::vector<ImageTruth> SensorChipModel::Truth() {
    std::lock_guard lock(mu_);
    return truth_;
}

std::vector<uint8_t> SensorChipModel::WireBytes() {
    std::lock_guard lock(mu_);
    return wire_;
}

uint8_t SensorChipModel::Register(uint8_t reg) {
    std::lock_guard lock(mu_);
    return registers_[reg];
}

size_t SensorChipModel::PendingBytes() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const Segment& s : out_) n += s.bytes.size() - s.sent;
    return n;
}

uint64_t SensorChipModel::RepliesStarted() {
    std::lock_guard lock(mu_);
    return replies_;
}

bool SensorChipModel::Powered() {
    std::lock_guard lock(mu_);
    return power_;
}

bool SensorChipModel::Streaming() {
    std::lock_guard lock(mu_);
    return stream_ != Stream::None;
}

void SensorChipModel::SetDumpLength(size_t bytes) {
    std::lock_guard lock(mu_);
    dumpLength_ = bytes;
}

void SensorChipModel::SetDumpByte(size_t index, uint8_t value) {
    std::lock_guard lock(mu_);
    dumpPatches_.emplace_back(index, value);
}

void SensorChipModel::SetNoPad(bool on) {
    std::lock_guard lock(mu_);
    noPad_ = on;
}

void SensorChipModel::SetSilent(bool on) {
    std::lock_guard lock(mu_);
    silent_ = on;
}

void SensorChipModel::SetQuietLevel(int level) {
    std::lock_guard lock(mu_);
    quietLevel_ = level;
}

void SensorChipModel::SetLateFrames(int count) {
    std::lock_guard lock(mu_);
    lateFrames_ = count;
}

void SensorChipModel::SendResetNotice() {
    std::lock_guard lock(mu_);
    StartReply({0x9B, 0x20}, clock::NowMicroseconds());
}

void SensorChipModel::SetCalibrationThresholds(const std::vector<int>& t) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < thresholds_.size() && i < t.size(); i++) thresholds_[i] = t[i];
}

void SensorChipModel::SetGainEvery(int frames) {
    std::lock_guard lock(mu_);
    gainEvery_ = frames;
}

void SensorChipModel::SetEndOfCaptureAt(int frame) {
    std::lock_guard lock(mu_);
    endOfCaptureAt_ = frame;
}

void SensorChipModel::SetBurstBlocks(int blocks) {
    std::lock_guard lock(mu_);
    burstBlocks_ = std::max(blocks, 1);
}

void SensorChipModel::SetTimingTicks(uint32_t ticks) {
    std::lock_guard lock(mu_);
    timingTicks_ = ticks;
}

void SensorChipModel::SetReplyByte(size_t length, size_t index, uint8_t value) {
    std::lock_guard lock(mu_);
    replyPatches_.push_back(ReplyPatch{length, index, value});
}

void SensorChipModel::SetReplyLength(size_t length, size_t bytes) {
    std::lock_guard lock(mu_);
    replyLengths_.emplace_back(length, bytes);
}

void SensorChipModel::ClearFaults() {
    std::lock_guard lock(mu_);
    dumpLength_ = kDumpBytes;
    dumpPatches_.clear();
    replyPatches_.clear();
    replyLengths_.clear();
    noPad_ = silent_ = false;
    lateFrames_ = 0;
    endOfCaptureAt_ = 0;
}

}  // namespace platform::sensor

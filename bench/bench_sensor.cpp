// CPU time of the sensor driver's per-block and per-frame work: motion
// estimation per navigation block, swipe selection per capture frame in both
// families, and the change test per frame.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "frame_change.h"
#include "platform/board_models.h"
#include "platform/capture_models.h"
#include "platform/platform.h"
#include "sensor_hardware.h"
#include "sysintr.h"
#include "navigation.h"
#include "platform/clock.h"
#include "platform/sensor_board.h"
#include "platform/sensor_chip_model.h"
#include "platform/sensor_finger.h"
#include "sensor_records.h"
#include "swipe_select.h"

#include <ctime>
#include <functional>

#include "fgs_device.h"
#include "platform/kobjects.h"

namespace sensor = platform::sensor;

namespace {

// Times the estimator on blocks rendered beforehand, with three sub-frames of 32 bytes in each.
void BM_EstimateMotion(benchmark::State& state) {
    sensor::FingerTexture t(1);
    sensor::Contact c;
    constexpr int kBlocks = 64;
    std::vector<std::array<uint8_t[32], 3>> blocks(kBlocks);
    // The position falls by 2 per sub-frame and runs on across blocks: 100, 98 and 96 in the
    // first, 94 at the start of the second. The motion is therefore steady up to the last block.
    for (int b = 0; b < kBlocks; b++)
        for (int k = 0; k < 3; k++) sensor::NavigationSubFrame(t, c, 100 - 2.0 * (3 * b + k), 40, blocks[b][k]);
    NavigationState s{};
    ResetNavigation(&s);
    // Both axes get the default curve row, copied in after the reset so that the reset cannot undo
    // it.
    std::memcpy(s.xCurve, MotionCurveTable[kDefaultCurveRow], 20);
    std::memcpy(s.yCurve, MotionCurveTable[kDefaultCurveRow], 20);
    int i = 0;
    for (auto _ : state) {
        // Only the current sub-frames are replaced. The rest of the state carries over, as it does
        // in a real stream, and after block 63 the finger jumps back to its start once.
        for (int k = 0; k < 3; k++) std::memcpy(s.current[k], blocks[i][k], 32);
        EstimateMotion(&s);
        benchmark::DoNotOptimize(s.stepX);
        i = (i + 1) % kBlocks;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EstimateMotion);

// A swipe of pre-rendered frames; the view starts over when it completes.
void SelectFrames(benchmark::State& state, bool familyA) {
    const SwipeGeometry& g = familyA ? kSwipeFamilyA : kSwipeFamilyB;
    int capacity = familyA ? 57 : 146;
    double speed = familyA ? 6 : 3;
    sensor::FingerTexture t(2);
    sensor::Contact c;
    constexpr int kFrames = 256;
    std::vector<std::vector<uint8_t>> frames;
    // All frames are rendered before the timing starts. The finger advances 6 per frame for family
    // A and 3 for family B.
    for (int k = 0; k < kFrames; k++)
        frames.push_back(familyA ? sensor::FamilyAFrame(t, c, 0, speed * k) : sensor::FamilyBFrame(t, c, 0, speed * k));
    // The view is a header followed by room for capacity frames, with 32 bytes to spare. It is
    // allocated as DWORDs so that the header is aligned, and the + 1 covers a size that is not a
    // multiple of four: 10 bytes would take 3 DWORDs.
    size_t bytes = kViewHeaderBytes + capacity * g.frameSize + 32;
    std::unique_ptr<DWORD[]> memory(new DWORD[bytes / 4 + 1]());
    BYTE* view = reinterpret_cast<BYTE*>(memory.get());
    auto* h = reinterpret_cast<FrameViewHeader*>(view);
    // The memory starts zeroed, so capacity is the only header field that needs a value. Later
    // restarts clear just the count and leave it alone.
    h->capacity = static_cast<WORD>(capacity);
    std::vector<uint8_t> frame(g.frameSize);
    int i = 0;
    for (auto _ : state) {
        // The selection gets a scratch copy, so whatever it does to its argument, the rendered
        // frames are the same in the next pass. The copy is part of the measured time.
        std::memcpy(frame.data(), frames[i].data(), g.frameSize);
        // A pass ends when the swipe is complete or when the 256 frames run out. Both cases empty
        // the view and go back to the first frame, as a view that stayed full would make later
        // calls measure something else.
        if (SelectSwipeFrame(g, view, frame.data(), 0) == kSwipeComplete || i == kFrames - 1) {
            h->count = 0;
            i = 0;
        } else {
            i++;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SelectSwipeFrame_A(benchmark::State& state) { SelectFrames(state, true); }
void BM_SelectSwipeFrame_B(benchmark::State& state) { SelectFrames(state, false); }
BENCHMARK(BM_SelectSwipeFrame_A);
BENCHMARK(BM_SelectSwipeFrame_B);

// Runs 16 frames in a circle, each shifted by half a unit from the one before. The change state is
// kept between calls, so the work is that of a continuing stream.
void BM_FrameUnchanged(benchmark::State& state) {
    sensor::FingerTexture t(3);
    sensor::Contact c;
    std::vector<std::vector<uint8_t>> frames;
    for (int k = 0; k < 16; k++) frames.push_back(sensor::FamilyAFrame(t, c, 0, 0.5 * k));
    ChangeState s;
    ResetChangeState(&s);
    int i = 0;
    for (auto _ : state) {
        // The test starts at the second byte of the frame. DoNotOptimize keeps the compiler from
        // dropping a call whose result nobody reads.
        benchmark::DoNotOptimize(FrameUnchanged(frames[i].data() + 1, &s));
        i = (i + 1) % 16;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameUnchanged);

// Family B frames, four to a DMA page, streamed by the chip model from the
// synthetic finger through the SSP and DMA models into the capture ring:
// frames per second of host time. The model runs in virtual time at a byte
// rate high enough that the host, not the wire, sets the pace.
void BM_ModelFramesThroughSspAndDma(benchmark::State& state) {
    platform::Reset();
    SensorBoard& board = TheSensorBoard();
    SensorHardware hw{};
    SensorDevice device{};
    // The register windows must be mapped before the pins are set up and the sensor is powered,
    // since both work through these pointers.
    board.gpio = static_cast<volatile BYTE*>(MapRegisterWindow(Internal, kGpioPhysicalBase, kGpioWindowLength, nullptr));
    board.clock = static_cast<volatile BYTE*>(MapRegisterWindow(Internal, kClockPhysicalBase, kClockWindowLength, nullptr));
    board.pausePowerOn = board.pausePowerOff = 0;
    hw.sspBase = kSsp1Base;
    hw.sspLength = 0x40;
    hw.sspRegisters = static_cast<volatile BYTE*>(MapRegisterWindow(Internal, hw.sspBase, hw.sspLength, nullptr));
    device.hardware = &hw;
    // The device starts without a DMA channel and in D4, the off state, so that SensorPowerOn
    // begins from a defined point.
    device.dmaChannel = kNoDmaChannel;
    device.powerState = kPowerD4;
    InitializeCriticalSection(&device.lock);
    ConfigureSspPins(&hw);
    SensorPowerOn(&device);
    platform::clock::UseVirtualTime();
    sensor::ChipModelConfig config;
    config.family = 'B';
    // The pin number comes from the board record, so the chip model watches the same line that the
    // driver switches.
    config.powerPin = static_cast<int>(board.powerGpio);
    config.bytesPerMillisecond = 8000;
    config.latencyMicroseconds = 10;
    config.framePeriodMicroseconds = 90;
    auto model = std::make_unique<sensor::SensorChipModel>(config);
    sensor::FingerScenario scenario;
    scenario.dy = 0.25;
    model->SetScenario(scenario);
    // The capture start, reduced to what the stream needs: pad 7, step 3.
    const BYTE start[] = {0x80, 0x01, 0x80, 0x12, 0x84, 0x04, 0x85, 0x07, 0xBE, 0x23, 0x81, 0x01};
    // The capture DMA runs before the start command is written, so the ring is ready when the
    // first frame arrives. A short write of the command counts as a failure.
    if (!SetupCaptureDma(&device) || StartDmaCapture(&device, 672, 4) == nullptr ||
        WriteSensorCommand(&device, start, sizeof start) != sizeof start) {
        state.SkipWithError("capture set-up failed");
        return;
    }
    int64_t frames = 0;
    for (auto _ : state) {
        // The wait has a zero timeout and only polls. Time moves on just through Advance, at most
        // 100 times for a page.
        int steps = 0;
        while (WaitForSingleObject(device.dmaEvent, 0) != WAIT_OBJECT_0 && steps++ < 100) model->Advance(20);
        // When the tries run out, the last test still increments steps to 101. If the event comes
        // after the hundredth advance, the wait ends the loop first and steps stays at 100, so the
        // two cases are told apart.
        if (steps > 100) {
            state.SkipWithError("no page");
            break;
        }
        // Under Windows CE an interrupt stays masked until InterruptDone is called, so without
        // this the next page would raise no event.
        InterruptDone(board.dmaSysIntr);
        frames += 4;
    }
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    // The model feeds the SSP, so it goes first, then the DMA capture, and the lock last.
    model.reset();
    ReleaseCaptureDma(&device);
    DeleteCriticalSection(&device.lock);
    platform::Reset();
}
BENCHMARK(BM_ModelFramesThroughSspAndDma);

// ---- "FGS1:" end to end ---------------------------------------------------------

// Swipes captured as the library captures them: the model's frames through
// SSP and DMA, the capture and worker threads, the chip's frame selection
// and the shared frame memory, polled with IOCTL_FGS_GET_FRAME.
void Stream(benchmark::State& state, bool familyA) {
    platform::Reset();
    // The driver's registry key has to be there before Activate loads the device.
    sensor::SensorBoard::WriteDriverKey();
    sensor::ChipModelConfig config;
    // Family A needs its own id values. Family B runs on the defaults of the configuration.
    if (familyA) {
        config.family = 'A';
        config.id9D = 10;
        config.id9F = 0x10;
    }
    sensor::SensorBoard board(config);
    sensor::SensorChipModel& model = board.Model();
    HANDLE device = board.Activate();
    if (device == nullptr) {
        state.SkipWithError("FGS1: did not come up");
        platform::Reset();
        return;
    }
    // Call hands back a DWORD, so the handle is narrowed to 32 bits and widened again. This works
    // as long as handle values fit into 32 bits.
    HANDLE file = reinterpret_cast<HANDLE>(uintptr_t(board.Call([] {
        return DWORD(reinterpret_cast<uintptr_t>(
            CreateFileW(u"FGS1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)));
    })));
    auto control = [&](DWORD code, BYTE* in, DWORD inSize) {
        return board.Call([&] { return DWORD(DeviceIoControl(file, code, in, inSize, nullptr, 0, nullptr, nullptr)); });
    };
    // The first byte equals the packet's length, 144. Byte 3 is changed from 5 to 2 for the
    // captures in the loop, and the rest of the packet is used again as it is.
    BYTE packet[144] = {144, 0, 1, 5, 'P'};
    control(IOCTL_FGS_ACQUIRE, nullptr, 0);
    control(IOCTL_FGS_POWER_ON, nullptr, 0);
    // The first detection runs the chip's start-up chain.
    control(IOCTL_FGS_COMMAND, packet, sizeof packet);
    BYTE record[13];
    DWORD n = 0;
    // The 13-byte record of the first detection is read here, ahead of the measurement, so it is
    // not left over for the swipes.
    board.Call([&] { return DWORD(ReadFile(file, record, 13, &n, nullptr)); });
    // Start-up may have lost pages of its own, so only the growth from this point is reported.
    const uint64_t lostBefore = platform::hw::Dma().UnacknowledgedEnds(int(TheSensorDevice()->dmaChannel));
    uint64_t frames = 0;
    uint32_t seed = 1;
    // clock() counts the CPU time of the whole process, so the capture and worker threads are
    // included along with the caller.
    const std::clock_t cpu0 = std::clock();
    for (auto _ : state) {
        sensor::FingerScenario swipe;
        swipe.seed = seed++;
        swipe.y = 0;
        swipe.dy = familyA ? 6 : 3;
        // The new swipe is in place before the capture command goes out, so the capture sees it
        // from its first frame. Each iteration has another seed and with it another finger.
        model.SetScenario(swipe);
        packet[3] = 2;
        control(IOCTL_FGS_COMMAND, packet, sizeof packet);
        board.Drive([&] { return DeviceIoControl(file, IOCTL_FGS_GET_FRAME, nullptr, 0, nullptr, 0, nullptr, nullptr); },
                    60'000'000);
        // Only entries of kind F count as frames. The whole list is added after every swipe, so
        // the total relies on the list starting afresh with each scenario.
        for (const sensor::ImageTruth& t : model.Truth()) frames += t.kind == 'F' ? 1 : 0;
    }
    const double cpu = double(std::clock() - cpu0) / CLOCKS_PER_SEC;
    state.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    // With 0.05 s of CPU time over 1,000 frames this gives 50. No frames at all gives 0 instead of
    // a division by zero.
    state.counters["cpu_us_per_frame"] = frames != 0 ? 1e6 * cpu / double(frames) : 0;
    state.counters["pages_lost"] =
        double(platform::hw::Dma().UnacknowledgedEnds(int(TheSensorDevice()->dmaChannel)) - lostBefore);
    // The file is closed while the device is still active, and the platform is reset only after
    // the device is gone.
    board.Call([&] { return DWORD(CloseHandle(file)); });
    board.Deactivate(device);
    platform::Reset();
}

void BM_Stream_FamilyBSwipe(benchmark::State& state) { Stream(state, false); }
// The count is fixed at five swipes, measured in real time because the work is spread over several
// threads.
BENCHMARK(BM_Stream_FamilyBSwipe)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
void BM_Stream_FamilyACapture(benchmark::State& state) { Stream(state, true); }
BENCHMARK(BM_Stream_FamilyACapture)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

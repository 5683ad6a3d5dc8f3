// The worker's state machine without threads: messages and time-outs in,
// states, wait times, chip calls and pointer events out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fgs_queue.h"
#include "sensor_worker.h"

namespace {

// A chip that records the worker's calls and completes records on demand.
class FakeChip : public SensorChip {
public:
    // The base class gets no device, because the overrides below answer the worker's calls
    // themselves. Each logged call ends in a space, so the strings the tests expect must end in
    // one too.
    FakeChip() : SensorChip(nullptr) {}
    std::string calls;
    // Follows both SetMode and RunCommandPacket, so GetMode reports whichever came last. A test
    // may also set it directly to stand for a capture that is already running.
    int mode = 0;
    DWORD blockSize = 64;
    BYTE finger = 1;
    std::deque<std::vector<BYTE>> records;  // bytes 12.. of each completed record, in order
    int CopyFrameToView(BYTE*, BYTE*, DWORD) override { calls += "copy "; return 24; }
    // Returns 0 when no record is queued. Otherwise one call uses up the front record and returns
    // 2, even with a null view, where the bytes are dropped instead of copied. The copy has no
    // bound of its own, so a record must fit behind byte 12: at most 52 bytes in the fixture's
    // 64-byte view.
    DWORD TakeBlock(BYTE* view, BYTE*, DWORD) override {
        calls += view == nullptr ? "block(none) " : "block ";
        if (records.empty()) return 0;
        if (view != nullptr) std::memcpy(view + 12, records.front().data(), records.front().size());
        records.pop_front();
        return 2;
    }
    void FillStatusReply(const BYTE*, SensorStatusReply*) override {}
    int SetMode(int m, const SensorModeArguments*) override {
        calls += "mode" + std::to_string(m) + " ";
        mode = m;
        return 1;
    }
    int RunCommandPacket(const SensorCommandPacket* p) override {
        calls += "run" + std::to_string(p->mode) + " ";
        mode = p->mode;
        return 1;
    }
    int LoadMotionTables(const BYTE* b, DWORD) override {
        calls += "tables" + std::to_string(b[0]) + " ";
        return 1;
    }
    void ResetView(BYTE*) override { calls += "reset "; }
    int IsViewReady(const BYTE*) override { return 0; }
    int IsValidMode(int) override { return 1; }
    void SetOptions(DWORD o) override { calls += "options" + std::to_string(o) + " "; }
    void SetFingerState(BYTE) override {}
    void SetCaptureVariant(BYTE) override {}
    void SetPatternWord(DWORD) override {}
    DWORD GetOptions() override { return 0; }
    int GetMode() override { return mode; }
    BYTE GetFingerState() override { return finger; }
    DWORD GetBlockSize() override { return blockSize; }
};

// Keeps its own log, apart from the chip's. A test can therefore check the order of calls within
// each log, but not how chip and host calls interleave.
class FakeHost : public WorkerHost {
public:
    std::string calls;
    // FrameComplete raises held and nothing lowers it again, not even the fixture's Clear, so
    // later frames in the same test find the view held.
    bool held = false, managerOff = false, accept = true;
    std::vector<std::vector<LONG>> pointer;
    BYTE driverView[24] = {};
    void PowerOff() override { calls += "off "; }
    void PowerOn() override { calls += "on "; }
    void Pause(DWORD ms) override { calls += "sleep" + std::to_string(ms) + " "; }
    void Pointer(DWORD flags, LONG dx, LONG dy) override { pointer.push_back({LONG(flags), dx, dy}); }
    bool FrameHeld() override { return held; }
    void FrameComplete() override {
        calls += "complete ";
        held = true;
    }
    void ClearMemoryEvent() override { calls += "clear "; }
    BYTE* DriverView() override { return driverView; }
    bool ManagerPowerOff() override { return managerOff; }
    bool AcceptFrame(const FrameMessage&) override { return accept; }
};

constexpr DWORD kInf = INFINITE;

// The members are public because the free functions and lambdas in the tables below drive the
// fixture from outside through a Worker pointer.
class Worker : public ::testing::Test {
public:
    // Replaces the worker but keeps the chip and host, so their logs, queued records and flags
    // carry over into the next worker of the same test.
    void Make(DWORD delay, DWORD on = 10, DWORD off = 3) {
        worker_ = std::make_unique<SensorWorker>(&chip_, &host_, delay, on, off);
    }
    // The default of 64 bytes matches the fake chip's block size; any other size makes the worker
    // ignore the message.
    bool Frame(DWORD bytes = 64, DWORD blocks = 1, BYTE* view = nullptr) {
        // Generation 0: the fixture starts no capture, so its pages stay current.
        FrameMessage m{kMsgFrameReady, bytes, blocks, page_, view != nullptr ? view : view_, 0x18000, 0};
        return worker_->OnMessage(reinterpret_cast<BYTE*>(&m), sizeof m);
    }
    // Kind 1 reaches the chip as a command packet and is logged as run plus the mode; kind 3 is a
    // table load.
    void Command(BYTE kind, BYTE mode) {
        CommandMessage m{};
        m.type = kMsgCommand;
        m.packet[0] = 144;
        m.packet[2] = kind;
        m.packet[3] = mode;
        EXPECT_TRUE(worker_->OnMessage(reinterpret_cast<BYTE*>(&m), sizeof m));
    }
    void Control(DWORD code) {
        ControlMessage m{kMsgControl, code};
        EXPECT_TRUE(worker_->OnMessage(reinterpret_cast<BYTE*>(&m), sizeof m));
    }
    // The record must be queued before Frame, which makes the worker fetch it within the same
    // call. A result of -1 travels as byte 0xFF.
    void Detection(signed char result) {
        chip_.records.push_back({static_cast<BYTE>(result)});
        Frame();
    }
    // The three bytes land at view bytes 12, 13 and 14; negative steps travel as two's complement,
    // so -2 is stored as 0xFE.
    void Navigation(signed char dx, signed char dy, BYTE button) {
        chip_.records.push_back({static_cast<BYTE>(dx), static_cast<BYTE>(dy), button});
        Frame();
    }
    // Into navigation: the delay runs out, then detection finds a finger.
    void ToNavigation() {
        // Needs a worker made with a nonzero delay, since with 0 the time-out starts no detection.
        // A failed ASSERT here returns only from this helper, not from the test that called it.
        worker_->OnTimeout();
        Detection(1);
        ASSERT_EQ(worker_->State(), kWorkerNavigating);
        chip_.calls.clear();
        host_.calls.clear();
    }
    // Empties only what was logged. The chip's mode and queued records and the host's flags stay
    // as the steps before left them.
    void Clear() {
        chip_.calls.clear();
        host_.calls.clear();
        host_.pointer.clear();
    }

    // The worker is given pointers to the chip and the host, so it is declared after them and
    // destroyed before them.
    FakeChip chip_;
    FakeHost host_;
    std::unique_ptr<SensorWorker> worker_;
    BYTE page_[4096] = {};
    BYTE view_[64] = {};
};

TEST_F(Worker, StartWaitsTheNavigationDelayOrForEver) {
    Make(0);
    EXPECT_EQ(worker_->WaitTime(), kInf);
    EXPECT_FALSE(worker_->NavigationEnabled());
    Make(50);
    // A delay of 50 gives a first wait of 100, while 250 below is used as it is.
    EXPECT_EQ(worker_->WaitTime(), 100u);
    Make(250);
    EXPECT_EQ(worker_->WaitTime(), 250u);
    EXPECT_EQ(worker_->State(), kWorkerLibrary);
}

// One row: from a state (reached by a path), an input, and what follows.
struct Row {
    const char* name;
    DWORD delay;
    // These are plain function pointers, so a lambda in the table can capture nothing and must
    // reach everything through its Worker argument.
    void (*reach)(Worker*);
    void (*input)(Worker*);
    int state;
    DWORD wait;
    const char* chipCalls;
    const char* hostCalls;
};

// Worker is already a gtest Test for the TEST_F cases, so only the parameter interface is added
// here.
class WorkerTable : public Worker, public ::testing::WithParamInterface<Row> {};

void None(Worker*) {}
void Timeout(Worker* w) { w->worker_->OnTimeout(); }
void Detecting(Worker* w) { Timeout(w); }
void Navigating(Worker* w) { w->ToNavigation(); }
// The command arrives during detection, so the worker stops the chip and holds the packet back
// until the next time-out.
void Pending(Worker* w) {
    Detecting(w);
    w->Command(1, 2);
}
void Grace(Worker* w) {
    Detecting(w);
    w->Control(kControlPowerOn);
}

TEST_P(WorkerTable, Transition) {
    const Row& r = GetParam();
    Make(r.delay);
    r.reach(this);
    // Drops the calls made on the way to the start state, so the row's strings cover the input
    // alone.
    Clear();
    r.input(this);
    EXPECT_EQ(worker_->State(), r.state);
    EXPECT_EQ(worker_->WaitTime(), r.wait);
    EXPECT_EQ(chip_.calls, r.chipCalls);
    EXPECT_EQ(host_.calls, r.hostCalls);
}

// Each row gives name, delay, path, input, then the expected state, wait, chip calls and host
// calls. In the row that sleeps, the fixture's pauses of 10 and 3 leave 17 of a 30 ms cycle. In
// the navigation time-out row, the first mode0 ends the stream and the following mode0 mode5 is
// the usual start of detection, as in the idle row.
const Row kRows[] = {
    {"IdleTimeoutStartsDetection", 50, None, Timeout, kWorkerDetecting, 50, "mode0 mode5 ", "off "},
    {"NoNavigationTimeoutDoesNothing", 0, None, Timeout, kWorkerLibrary, kInf, "", ""},
    {"DetectionTimeoutStartsItAgain", 50, Detecting, Timeout, kWorkerDetecting, 50, "mode0 mode5 ", "off "},
    {"FingerFoundStartsNavigation", 50, Detecting, [](Worker* w) { w->Detection(1); },
     kWorkerNavigating, 50, "block options512 mode3 ", ""},
    {"NoFingerSleepsTheRestOfTheCycle", 50, Detecting,
     [](Worker* w) { w->Detection(-1); }, kWorkerDetecting, 50, "block mode5 ",
     "off sleep17 "},
    {"UndecidedTurnsNavigationOff", 50, Detecting, [](Worker* w) { w->Detection(0); },
     kWorkerDetecting, kInf, "block ", "off "},
    {"CommandOutsideLibraryModeWaits", 50, Detecting, [](Worker* w) { w->Command(1, 2); },
     kWorkerPending, 200, "mode0 ", ""},
    {"PendingCommandAppliedAfterItsWait", 50, Pending, Timeout, kWorkerLibrary, kInf, "reset run2 ", "clear "},
    {"PendingIgnoresFrames", 50, Pending, [](Worker* w) { w->Frame(); }, kWorkerPending,
     200, "", ""},
    {"GraceEndsInLibraryMode", 50, Grace, Timeout, kWorkerLibrary, kInf, "", ""},
    {"PowerCodeOutsideLibraryModeGrace", 50, Detecting,
     [](Worker* w) { w->Control(kControlPowerOff); }, kWorkerGrace, 200, "", "off "},
    {"PowerCodeInLibraryModeStays", 0, None, [](Worker* w) { w->Control(kControlPowerOn); },
     kWorkerLibrary, kInf, "", "on "},
    {"AcquireStopsAndWaitsForEver", 50, Detecting,
     [](Worker* w) { w->Control(kControlAcquire); }, kWorkerLibrary, kInf, "mode0 ", ""},
    {"ReleaseResumesAfter50", 50, None, [](Worker* w) { w->Control(kControlRelease); },
     kWorkerLibrary, 50, "", ""},
    {"NavigationWithFingerContinues", 50, Navigating,
     [](Worker* w) { w->Navigation(2, -1, 0); }, kWorkerNavigating, 100, "block ", ""},
    {"NavigationTimeoutStopsTheStream", 50, Navigating, Timeout, kWorkerDetecting, 50, "mode0 mode0 mode5 ", "off "},
    {"TableLoadGoesToTheChipInAnyState", 50, Detecting,
     [](Worker* w) { w->Command(3, 1); }, kWorkerDetecting, 50, "tables1 ", ""},
    {"LibraryCommandResetsViewAndEventFirst", 0, None,
     [](Worker* w) { w->Command(1, 5); }, kWorkerLibrary, kInf, "reset run5 ", "clear "},
};

// The name becomes part of the gtest test name, so it must be unique within the table and free of
// spaces and dashes.
std::string RowName(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(States, WorkerTable, ::testing::ValuesIn(kRows), RowName);

TEST_F(Worker, GraceAndPendingEndWithNavigationOff) {
    // Detection result 0 turns navigation off inside state 2.
    Make(50);
    worker_->OnTimeout();
    Detection(0);
    ASSERT_FALSE(worker_->NavigationEnabled());
    Command(1, 2);
    ASSERT_EQ(worker_->State(), kWorkerPending);
    Clear();
    // With navigation off, a time-out in library mode does nothing, but a pending command must
    // still be run by it, or the worker would stay in this state.
    worker_->OnTimeout();
    EXPECT_EQ(worker_->State(), kWorkerLibrary);
    EXPECT_EQ(chip_.calls, "reset run2 ");
}

TEST_F(Worker, LibraryModeCompletesOnceAndStopsACapture) {
    Make(0);
    chip_.mode = 2;
    chip_.records.push_back({80});
    // The chip is in mode 2 and the record is complete, so the worker finishes the frame and sets
    // mode 0. One block call is expected although the message announces 4 blocks.
    Frame(64, 4);
    // The frame flag goes up with the completion; the capture stops.
    EXPECT_EQ(chip_.calls, "block mode0 copy ");
    EXPECT_EQ(host_.calls, "complete ");
    Clear();
    // Held by the reader: blocks go without the view, nothing completes.
    chip_.records.push_back({1});
    // The first completion left held set, so the worker still takes the record from the chip but
    // passes a null view, leaving the reader's frame untouched.
    Frame(64, 2);
    EXPECT_EQ(chip_.calls, "block(none) ");
    EXPECT_EQ(host_.calls, "");
}

TEST_F(Worker, FramesOfAnotherSizeOrForeignPagesAreIgnored) {
    Make(0);
    // 65 differs from the chip's block size of 64. The second frame has the right size but is
    // refused by AcceptFrame; neither may reach the chip.
    Frame(65, 1);
    host_.accept = false;
    Frame(64, 1);
    EXPECT_EQ(chip_.calls, "");
    ControlMessage stop{kMsgStop, 0};
    // A false return is the signal to stop; a message cut to 2 bytes returns false as well.
    EXPECT_FALSE(worker_->OnMessage(reinterpret_cast<BYTE*>(&stop), sizeof stop));
    EXPECT_FALSE(worker_->OnMessage(reinterpret_cast<BYTE*>(&stop), 2));
}

TEST_F(Worker, PointerEventsUpDownMoveInOrder) {
    Make(50);
    ToNavigation();
    // In the button byte, 0x80 gives a press and 0x40 a release. 0xC0 gives both, the release
    // first and then the press, with any movement after them. A record with both steps 0 sends no
    // move, so these four records make six events.
    Navigation(0, 0, 0x80);
    Navigation(3, -2, 0);
    Navigation(0, 0, 0x40);
    Navigation(-1, 0, 0xC0);
    const std::vector<std::vector<LONG>> want = {
        {MOUSEEVENTF_LEFTDOWN, 0, 0}, {MOUSEEVENTF_MOVE, 3, -2}, {MOUSEEVENTF_LEFTUP, 0, 0},
        {MOUSEEVENTF_LEFTUP, 0, 0},   {MOUSEEVENTF_LEFTDOWN, 0, 0}, {MOUSEEVENTF_MOVE, -1, 0}};
    EXPECT_EQ(host_.pointer, want);
    EXPECT_TRUE(worker_->ButtonDown());
}

// Every way out of navigation with the button down lets it go.
struct Exit {
    const char* name;
    void (*leave)(Worker*);
};

class NavigationExit : public Worker, public ::testing::WithParamInterface<Exit> {};

TEST_P(NavigationExit, SendsLeftUp) {
    Make(50);
    ToNavigation();
    Navigation(0, 0, 0x80);
    ASSERT_TRUE(worker_->ButtonDown());
    // Forgets the press, so that only the events caused by leaving are looked at.
    host_.pointer.clear();
    GetParam().leave(this);
    // Must be an ASSERT, because calling back() on an empty vector is undefined.
    ASSERT_FALSE(host_.pointer.empty());
    EXPECT_EQ(host_.pointer.back()[0], LONG(MOUSEEVENTF_LEFTUP));
    // Exactly one release is allowed, so a path that lets the button go twice fails too.
    EXPECT_EQ(std::count_if(host_.pointer.begin(), host_.pointer.end(),
                            [](const std::vector<LONG>& e) { return e[0] == LONG(MOUSEEVENTF_LEFTUP); }),
              1);
    EXPECT_FALSE(worker_->ButtonDown());
    EXPECT_NE(worker_->State(), kWorkerNavigating);
}

const Exit kExits[] = {
    {"Acquire", [](Worker* w) { w->Control(kControlAcquire); }},
    {"Command", [](Worker* w) { w->Command(1, 2); }},
    {"PowerCode", [](Worker* w) { w->Control(kControlPowerOff); }},
    {"TimeOut", Timeout},
    {"FingerGone",
     [](Worker* w) {
         auto* t = w;
         // Set before the record is sent, because Navigation has the worker handle it at once and
         // ask for the finger state.
         t->chip_.finger = 0xFF;
         t->Navigation(1, 0, 0);
     }},
};

std::string ExitName(const ::testing::TestParamInfo<Exit>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Ways, NavigationExit, ::testing::ValuesIn(kExits), ExitName);

TEST_F(Worker, NoDetectionWhileThePowerManagerHasTheSensorOff) {
    Make(50);
    host_.managerOff = true;
    // The time-out neither switches power nor calls the chip. The worker parks in a state from
    // which a later time-out tries again, as the second half shows.
    worker_->OnTimeout();
    EXPECT_EQ(worker_->State(), kWorkerNavEnded);
    EXPECT_EQ(chip_.calls, "");
    EXPECT_EQ(host_.calls, "");
    host_.managerOff = false;
    worker_->OnTimeout();
    EXPECT_EQ(worker_->State(), kWorkerDetecting);
}

TEST_F(Worker, PausesAddingUpTo30OrMoreDoNotSleep) {
    // Pauses of 20 and 20 already exceed the 30 ms cycle, so no rest is left to sleep; the default
    // 10 and 3 would leave 17.
    Make(50, 20, 20);
    worker_->OnTimeout();
    // Starting detection has already logged an off, which must go so that the one expected below
    // comes from the result alone.
    Clear();
    Detection(-1);
    EXPECT_EQ(host_.calls, "off ");
}

}  // namespace

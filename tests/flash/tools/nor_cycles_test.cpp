// The bus cycles of every NOR driver operation on both bus widths, against a
// recording taken from the chip models (nor_cycles.txt): each read and write
// in order with its offset and value, the delays between them and the result.
// A change to the drivers that is meant to keep their behaviour must keep
// these. To record again after a change that is meant to alter them:
//   NOR_CYCLES_RECORD=/tmp/cycles.txt flash_tools_tests --gtest_filter='Cycles/CyclesTest.*'
#include <ceddk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>

#include "flash_chip.h"
#include "tools_fixture.h"

namespace {

using platform::hw::NorChip;

constexpr DWORD kWindow = 0x100000;

struct Event {
    char kind;  // 'R', 'W', or '=' for an operation's result
    uint32_t offset;
    uint32_t value;
    uint64_t delay;  // microseconds delayed since the event before
};

// The shift is compared modulo 2^32, so a pattern whose offsets go down matches too: from 0x20 to
// 0x10 the step is 0xFFFFFFF0. A different delay breaks the match, which keeps changes in timing
// visible in the record.
bool SameBut(const Event& a, const Event& b, uint32_t step) {
    return a.kind == b.kind && a.value == b.value && a.delay == b.delay && b.offset == a.offset + step;
}

// A write of 0x40 at 0x20010, 10 microseconds after the event before it, becomes "+10 W 020010
// 40"; with no delay the prefix is left out. A result goes back through int, so a stored
// 0xFFFFFFFF prints as "= -1".
std::string Line(const Event& e) {
    char delay[32] = "";
    if (e.delay != 0) std::snprintf(delay, sizeof delay, "+%llu ", static_cast<unsigned long long>(e.delay));
    char text[96];
    if (e.kind == '=')
        std::snprintf(text, sizeof text, "%s= %d", delay, int(e.value));
    else
        std::snprintf(text, sizeof text, "%s%c %06X %X", delay, e.kind, unsigned(e.offset), unsigned(e.value));
    return text;
}

// Polling loops and blank checks as one pattern of one or two events and how
// often it comes again, its offsets moving by a step each time.
std::vector<std::string> Compress(const std::vector<Event>& events) {
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < events.size()) {
        // With bestTimes left at 0 no pattern was found: the event is written as one plain line
        // and i moves on by one.
        size_t bestSpan = 1, bestTimes = 0;
        uint32_t bestStep = 0;
        for (size_t span = 1; span <= 2 && i + 2 * span <= events.size(); ++span) {
            // Taken from the first event of the pattern alone and then asked of both events of a
            // pair, so a pair in which one offset moves and the other stays is not folded.
            const uint32_t step = events[i + span].offset - events[i].offset;
            size_t times = 0;
            // The comparison is with the first occurrence, not with the one before, so the
            // expected shift grows: step, 2 * step, 3 * step.
            for (size_t at = i + span; at + span <= events.size(); at += span) {
                bool same = true;
                for (size_t k = 0; k < span && same; ++k)
                    same = SameBut(events[i + k], events[at + k], uint32_t(step * (times + 1)));
                if (!same) break;
                ++times;
            }
            // The pattern that covers more events wins. Of six equal events span 1 repeats 5 times
            // and covers 5, span 2 repeats twice and covers 4. A single repetition stays written
            // out.
            if (times >= 2 && times * span > bestTimes * bestSpan) {
                bestSpan = span;
                bestTimes = times;
                bestStep = step;
            }
        }
        for (size_t k = 0; k < bestSpan; ++k) lines.push_back(Line(events[i + k]));
        if (bestTimes != 0) {
            char text[64];
            // The first occurrence is not counted: reads of FFFFFFFF at 0, 4, 8 and C with equal
            // delays become "R 000000 FFFFFFFF" and "repeat 3 of 1 step 4".
            std::snprintf(text, sizeof text, "repeat %zu of %zu step %X", bestTimes, bestSpan, unsigned(bestStep));
            lines.push_back(text);
        }
        i += bestSpan * (bestTimes + 1);
    }
    return lines;
}

// The recorded traces by case name.
std::map<std::string, std::vector<std::string>> Recorded() {
    std::map<std::string, std::vector<std::string>> cases;
    std::ifstream in(NOR_CYCLES_FILE);
    std::string line, name;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("== ", 0) == 0) {
            name = line.substr(3);
            // Makes the entry even if no line follows, so that an empty recording can be told from
            // a missing one.
            cases[name];
        } else if (!name.empty()) {
            cases[name].push_back(line);
        }
    }
    return cases;
}

class Rig;

// run is a plain function pointer, so the lambdas of the table cannot capture; what they need
// comes through the Rig.
struct CycleCase {
    const char* name;
    uint16_t device;
    void (*run)(Rig& r);
};

// The bench that the cases drive. Open comes first, then a case sets contents, locks and faults,
// calls Start, and puts a Result after its operations. Bus cycles before Start are not kept.
class Rig : public ToolsTest {
public:
    bool pair = false;
    DWORD w = 2;  // bytes in a bus word
    BYTE* base = nullptr;
    FlashChip* chip = nullptr;
    DWORD block = 0;  // main block size
    bool busyAfterConfirm = false;

    // The assertion leaves just this method, so the caller has to ask for a fatal failure before
    // it uses chip or block.
    void Open(bool onPair, uint16_t device) {
        pair = onPair;
        w = pair ? 4 : 2;
        platform::hw::ApplyBoardProfile(pair ? Board32(device) : Board16(device));
        BindBoardEntries();
        base = static_cast<BYTE*>(BoardMapIoSpace(0, 0, kWindow, 0));
        ASSERT_NE(base, nullptr);
        chip = Init();
        block = chip->mainBlockSize;
    }
    // The hook holds a pointer to this object and must not outlive it. base is still null if Open
    // failed before the mapping.
    void Close() {
        platform::hw::BoardFlash().SetAccessHook(nullptr);
        if (base != nullptr) BoardUnmapIoSpace(base, kWindow);
    }

    FlashChip* Init() { return pair ? Flash32Init(base) : Flash16Init(base); }
    // The chip that carries a fault: on a pair the high one, so that a test
    // of the low chip alone would miss it.
    NorChip& Faulty() { return platform::hw::BoardFlash().Chip(pair ? 1 : 0); }
    void SetDevice(uint16_t device) {
        for (int i = 0; i < platform::hw::BoardFlash().Chips(); ++i) {
            auto g = platform::hw::BoardFlash().Chip(i).Geometry();
            g.device = device;
            platform::hw::BoardFlash().Chip(i).SetGeometry(g);
        }
    }
    static void Put(uint32_t offset, uint32_t length, uint8_t value) { Fill(offset, length, value); }
    std::vector<BYTE> Data(size_t n) {
        std::vector<BYTE> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = BYTE(0x21 + i * 5);
        return v;
    }

    // A program of `length` bytes of a fixed pattern at `offset`.
    int Program(DWORD offset, DWORD length) {
        // For length 0 the vector is empty and data() may be null; ProgramShortOddTail hands that
        // to the driver.
        const std::vector<BYTE> data = Data(length);
        return chip->ops.Program(data.data(), base + offset, length);
    }

    // From here on every bus cycle is kept.
    void Start() {
        events_.clear();
        // Delays spent on the setup must not count towards the first kept event, so the baseline
        // is taken here.
        lastDelay_ = platform::hwsvc::DelayedMicroseconds();
        // Masking to the low 16 bits lets one comparison serve a 4-byte bus word as well. The
        // write is kept before the fault is armed, so it is part of the record.
        platform::hw::BoardFlash().SetAccessHook([this](bool write, uint32_t offset, uint32_t value) {
            Keep(write ? 'W' : 'R', offset, value);
            // A chip that takes the buffer's data and then never finishes.
            if (write && busyAfterConfirm && (value & 0xFFFF) == 0xFFD0) Faulty().Faults().busyForever = true;
        });
    }
    // As an event of its own the result also shows the delay that came after the last bus cycle.
    void Result(int result) { Keep('=', 0, uint32_t(result)); }
    const std::vector<Event>& Events() const { return events_; }

private:
    void Keep(char kind, uint32_t offset, uint32_t value) {
        const uint64_t now = platform::hwsvc::DelayedMicroseconds();
        events_.push_back({kind, offset, value, now - lastDelay_});
        lastDelay_ = now;
    }

    std::vector<Event> events_;
    uint64_t lastDelay_ = 0;
};

// Each case runs on both widths.
const CycleCase kCases[] = {
    {"Init", 0x0018, [](Rig& r) {
        r.Start();
        // A pointer cannot be recorded, so 0 or -1 says whether Init gave the same object as in
        // Open.
        r.Result(r.Init() == r.chip ? 0 : -1);
    }},
    {"Identify", 0x0018, [](Rig& r) {
        r.Start();
        r.Result(int(r.chip->ops.Identify(r.base)));
        r.Result(r.chip->ops.Reidentify());
    }},
    {"EnterIdMode", 0x0018, [](Rig& r) {
        r.Start();
        // An address in block 1, because at block 0 a driver that ignored its argument would give
        // the same offsets.
        r.Result(int(r.chip->ops.EnterIdMode(r.base + r.block)));
    }},
    {"ReadConfiguration", 0x0018, [](Rig& r) {
        r.Start();
        r.Result(int(r.chip->ops.ReadConfiguration(0)));
        r.Result(int(r.chip->ops.ReadConfiguration(1)));
    }},
    {"ReadStatus", 0x0018, [](Rig& r) {
        r.Start();
        r.Result(int(r.chip->ops.ReadStatus()));
    }},
    {"ReadLockState", 0x0018, [](Rig& r) {
        // On a pair this locks the block in the high chip alone, so a driver that looked at the
        // low chip would take it for unlocked.
        r.Faulty().SetLocked(1, true);
        r.Start();
        r.Result(int(r.chip->ops.ReadLockState(r.base + r.block)));
        r.Result(int(r.chip->ops.ReadLockState(r.base)));
    }},
    {"UnlockBlock", 0x0018, [](Rig& r) {
        r.Faulty().SetLocked(1, true);
        r.Start();
        r.Result(r.chip->ops.UnlockBlock(r.base));  // not locked: no command
        r.Result(r.chip->ops.UnlockBlock(r.base + r.block));
    }},
    {"UnlockTimesOut", 0x0018, [](Rig& r) {
        r.Faulty().SetLocked(1, true);
        r.Faulty().Faults().busyForever = true;
        r.Start();
        r.Result(r.chip->ops.UnlockBlock(r.base + r.block));
    }},
    {"ProgramWord", 0x0018, [](Rig& r) {
        r.Start();
        r.Result(r.chip->ops.ProgramWord(r.base + r.block + 0x10, 0x12345678u));
    }},
    {"ProgramWordFails", 0x0018, [](Rig& r) {
        r.Faulty().Faults().programFails = true;
        r.Start();
        r.Result(r.chip->ops.ProgramWord(r.base + 0x10, 0x12345678u));
    }},
    {"ProgramWordTimesOut", 0x0018, [](Rig& r) {
        r.Faulty().Faults().busyForever = true;
        r.Start();
        r.Result(r.chip->ops.ProgramWord(r.base + 0x10, 0x12345678u));
    }},
    {"ProgramOtherWidth", 0x0018, [](Rig& r) {
        r.Start();
        r.Result(r.chip->ops.ProgramOtherWidth(r.base + 0x302, 0xCAFEBABEu));
        r.Result(r.chip->ops.ProgramOtherWidth(r.base + 0x308, 0x5678u));
    }},
    {"ProgramShortOddTail", 0x0018, [](Rig& r) {
        r.Start();
        r.Result(r.Program(0x200, 3));
        r.Result(r.Program(0x280, 0));
    }},
    {"ProgramEightWords", 0x0018, [](Rig& r) {
        r.Start();
        r.Result(r.Program(0x200, 8 * r.w));
    }},
    {"ProgramAlignsThenBuffers", 0x0018, [](Rig& r) {
        r.Start();
        r.Result(r.Program(0x108, 100));
    }},
    {"ProgramHeadOnly", 0x0018, [](Rig& r) {
        r.Start();
        r.Result(r.Program(0x1E8, 18));
    }},
    {"BufferedAcrossBlockEnd", 0x0018, [](Rig& r) {
        r.Start();
        // 8 words end the first block; 16 words and an odd byte fall into the next. On the 16-bit
        // bus that is 16 bytes before the boundary and 33 after it.
        r.Result(r.Program(r.block - 8 * r.w, 24 * r.w + 1));
    }},
    {"BufferedBigBuffer", 0x0018, [](Rig& r) {
        for (int i = 0; i < platform::hw::BoardFlash().Chips(); ++i) {
            auto g = platform::hw::BoardFlash().Chip(i).Geometry();
            g.bufferExponent = 6;  // 32 bytes: 16 words on one chip, 8 on a pair
            platform::hw::BoardFlash().Chip(i).SetGeometry(g);
        }
        // Open initialised the driver with the old geometry. Init runs again before Start, so its
        // own cycles stay out of the record.
        r.chip = r.Init();
        r.Start();
        r.Result(r.Program(0x400, 160));
    }},
    {"BufferedNotFree", 0x0018, [](Rig& r) {
        r.Faulty().Faults().busyForever = true;
        r.Start();
        r.Result(r.Program(0x400, 64));
    }},
    {"BufferedNeverDone", 0x0018, [](Rig& r) {
        // Setting busyForever at this point would hold the driver up before it sends its data,
        // which is the case of BufferedNotFree; the hook sets it later.
        r.busyAfterConfirm = true;
        r.Start();
        r.Result(r.Program(0x400, 64));
    }},
    {"BufferedFails", 0x0018, [](Rig& r) {
        r.Faulty().Faults().programFails = true;
        r.Start();
        r.Result(r.Program(0x400, 64));
    }},
    {"EraseBlock", 0x0018, [](Rig& r) {
        r.Put(r.block + 0x20, 8, 0);
        r.Start();
        r.Result(r.chip->ops.EraseBlock(r.base + r.block));
    }},
    {"EraseBlockFails", 0x0018, [](Rig& r) {
        r.Faulty().Faults().eraseFails = true;
        r.Start();
        r.Result(r.chip->ops.EraseBlock(r.base + r.block));
    }},
    {"EraseBlockTimesOut", 0x0018, [](Rig& r) {
        r.Faulty().Faults().busyForever = true;
        r.Start();
        r.Result(r.chip->ops.EraseBlock(r.base + r.block));
    }},
    {"EraseBlockSuspended", 0x0018, [](Rig& r) {
        r.Faulty().Faults().eraseSuspended = true;
        r.Put(r.block, 8, 0);
        r.Start();
        r.Result(r.chip->ops.EraseBlock(r.base + r.block));
    }},
    {"EraseRange", 0x0018, [](Rig& r) {
        r.Put(r.block + 0x100, 8, 0);  // block 1 holds data, block 2 is blank and locked
        r.Faulty().SetLocked(2, true);
        r.Start();
        r.Result(r.chip->ops.EraseRange(r.base + r.block + 0x80, r.base + 3 * r.block - 1));
        // The end lies 2 bytes below the start, a reversed range.
        r.Result(r.chip->ops.EraseRange(r.base + r.block, r.base + r.block - 2));
    }},
    {"EraseRangeParameterBlocks", 0x881B, [](Rig& r) {
        r.Put(0x100, 4, 0);
        r.Put(3 * r.chip->paramBlockSize + 0x20, 4, 0);
        r.Start();
        r.Result(r.chip->ops.EraseRange(r.base, r.base + r.block));
    }},
    {"EraseRangeStopsAtAFailure", 0x0018, [](Rig& r) {
        r.Faulty().Faults().eraseFails = true;
        r.Put(0x10, 4, 0);
        r.Start();
        r.Result(r.chip->ops.EraseRange(r.base, r.base + 2 * r.block - 1));
    }},
    {"IdRefused", 0x0018, [](Rig& r) {
        r.SetDevice(0x1234);
        r.chip = r.Init();
        r.Put(0x10, 4, 0);
        r.Start();
        r.Result(r.Program(0x100, 64));
        r.Result(r.Program(0x100, 4));
        r.Result(r.chip->ops.EraseBlock(r.base));
        r.Result(r.chip->ops.EraseRange(r.base, r.base + 4));
    }},
    {"IdChangedAfterInit", 0x0018, [](Rig& r) {
        r.SetDevice(0x1234);  // the 16-bit driver identifies again, the pair keeps its first id
        r.Start();
        r.Result(r.Program(0x100, 64));
        r.Result(r.chip->ops.EraseBlock(r.base));
    }},
    {"WordOnlyId", 0x0015, [](Rig& r) {
        r.Start();
        r.Result(r.Program(0x100, 32));
        r.Result(r.Program(0x200, 33));
    }},
    {"SlowHighChip", 0x0018, [](Rig& r) {
        // On a pair the low chip is ready long before the high one, so a driver that stopped
        // waiting at the first ready chip would give other cycles.
        auto g = r.Faulty().Geometry();
        g.programUs = 300;
        g.bufferProgramUs = 3000;
        g.eraseUs = 400000;
        g.unlockUs = 5000;
        r.Faulty().SetGeometry(g);
        r.Faulty().SetLocked(1, true);
        r.Start();
        r.Result(r.chip->ops.ProgramWord(r.base + r.block, 0x11223344u));
        r.Result(r.Program(r.block + 0x40, 64));
        r.Result(r.chip->ops.UnlockBlock(r.base + r.block));
        r.Result(r.chip->ops.EraseBlock(r.base + r.block));
    }},
};

// The test library finds this by argument-dependent lookup; without it a case would be printed as
// raw bytes, pointers included.
void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.name; }

using Param = std::tuple<bool, CycleCase>;  // on a pair, the case

// Names both the test and its section in the recording, for example X16_Init and Pair_Init, so a
// renamed case no longer finds its recording.
std::string CaseName(const Param& p) {
    return std::string(std::get<0>(p) ? "Pair_" : "X16_") + std::get<1>(p).name;
}

class CyclesTest : public Rig, public ::testing::WithParamInterface<Param> {
protected:
    void TearDown() override {
        Close();
        Rig::TearDown();
    }
};

TEST_P(CyclesTest, SameAsRecorded) {
    const std::string name = CaseName(GetParam());
    const CycleCase& c = std::get<1>(GetParam());
    Open(std::get<0>(GetParam()), c.device);
    // Without this stop a failed Open would let the case run on a null chip.
    ASSERT_FALSE(HasFatalFailure());
    c.run(*this);
    platform::hw::BoardFlash().SetAccessHook(nullptr);
    const std::vector<std::string> live = Compress(Events());

    // When recording, the test returns before the comparison and so passes whatever the cycles
    // are.
    if (const char* record = std::getenv("NOR_CYCLES_RECORD")) {
        // Appends, because the cases are separate tests that open the file one after another. A
        // file left from an earlier run would get second sections, which Recorded joins under the
        // same name.
        std::ofstream out(record, std::ios::app);
        out << "== " << name << "\n";
        for (const auto& line : live) out << line << "\n";
        return;
    }
    const auto recorded = Recorded();
    auto it = recorded.find(name);
    ASSERT_NE(it, recorded.end()) << "no recording of " << name << " in " << NOR_CYCLES_FILE;
    const std::vector<std::string>& want = it->second;
    // Runs to the longer of the two, so a missing or additional line at the end is reported
    // against "(end)".
    for (size_t i = 0; i < want.size() || i < live.size(); ++i) {
        const std::string a = i < want.size() ? want[i] : "(end)";
        const std::string b = i < live.size() ? live[i] : "(end)";
        if (a != b) {
            std::ostringstream context;
            // Up to three lines before the difference. They matched in both lists, so want[k]
            // exists even when the recording is the one that ended.
            for (size_t k = i >= 3 ? i - 3 : 0; k < i; ++k) context << "  " << want[k] << "\n";
            FAIL() << "cycle line " << i << ": recorded \"" << a << "\", now \"" << b << "\"\nafter:\n"
                   << context.str();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cycles, CyclesTest, ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kCases)),
                         [](const auto& info) { return CaseName(info.param); });

}  // namespace

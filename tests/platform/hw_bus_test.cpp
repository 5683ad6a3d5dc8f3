// The bus: reservations, windows onto models, plain memory elsewhere.
#include <ceddk.h>
#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "hw_fixture.h"
#include "platform/faults.h"

namespace {

// Remembers every access; a register file of 64 words.
class Recorder : public platform::hw::RegisterModel {
public:
    // Adds the byte position within the word to the stored value, so a narrow read shows which
    // byte it asked for: with 0xAB stored at 0x10, a read at 0x12 gives 0xAD. The 64 words repeat
    // every 256 bytes.
    uint32_t Read(uint32_t offset, int width) override {
        last = {offset, width};
        return words[(offset / 4) % 64] + offset % 4;
    }
    // Stores the value whole in the word that contains the offset, whatever the width; the exact
    // offset and width are kept only in last.
    void Write(uint32_t offset, uint32_t value, int width) override {
        last = {offset, width};
        words[(offset / 4) % 64] = value;
    }
    // Holds the latest access alone, so a test must check it before it makes the next one.
    struct Access {
        uint32_t offset = 0;
        int width = 0;
    } last;
    // Starts as zeros, so a word that is still 0 shows that no write reached the model.
    uint32_t words[64] = {};
};

using BusTest = HwTest;

TEST_F(BusTest, ReservationIsPageAlignedPlainMemory) {
    // Counts are compared with a starting value, so the test does not depend on how many
    // reservations exist already.
    int before = platform::hw::Reservations();
    auto* p = static_cast<ULONG*>(VirtualAlloc(nullptr, 100, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    EXPECT_EQ(platform::hw::Reservations(), before + 1);
    // p counts in ULONGs, so this is byte 12. The direct read through p that follows works even
    // though the range was reserved with PAGE_NOACCESS, because the reservation has real memory
    // behind it.
    WRITE_REGISTER_ULONG(p + 3, 0x12345678);  // no window: plain memory
    EXPECT_EQ(p[3], 0x12345678u);
    EXPECT_EQ(READ_REGISTER_ULONG(p + 3), 0x12345678u);
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    EXPECT_EQ(platform::hw::Reservations(), before);
}

// The register functions also accept ordinary variables. An address that lies in no window is
// simply loaded or stored, at the width of the function.
TEST_F(BusTest, PlainMemoryOutsideAnyReservation) {
    volatile UCHAR b[4] = {1, 2, 3, 4};
    EXPECT_EQ(READ_REGISTER_UCHAR(&b[2]), 3);
    WRITE_REGISTER_UCHAR(&b[1], 9);
    EXPECT_EQ(b[1], 9);
    volatile USHORT s = 7;
    WRITE_REGISTER_USHORT(&s, 0xBEEF);
    EXPECT_EQ(READ_REGISTER_USHORT(&s), 0xBEEF);
}

TEST_F(BusTest, WindowReachesModelAtOffsetFromItsBase) {
    Recorder model;
    // The model covers two pages and the window will show only the second. The model must
    // therefore see offsets from its own base: 0x1000 for the window plus 0x10 within it gives
    // 0x1010.
    platform::hw::Attach(0xB0000000u, 8192, &model);
    BYTE* base = static_cast<BYTE*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(base, nullptr);
    int windows = platform::hw::MappedWindows();
    // The hardware address travels as a pointer; uintptr_t widens it first, so the cast also holds
    // where pointers have 64 bits.
    ASSERT_TRUE(VirtualCopy(base, reinterpret_cast<LPVOID>(uintptr_t{0xB0001000u}), 4096,
                            PAGE_READWRITE | PAGE_NOCACHE));
    EXPECT_EQ(platform::hw::MappedWindows(), windows + 1);
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + 0x10), 0xAB);
    EXPECT_EQ(model.last.offset, 0x1010u);
    EXPECT_EQ(model.last.width, 4);
    EXPECT_EQ(model.words[(0x1010 / 4) % 64], 0xABu);
    // The offset must arrive as 0x12, not rounded down to the word, or the model would not add 2.
    EXPECT_EQ(READ_REGISTER_UCHAR(base + 0x12), UCHAR(0xAB + 2));
    EXPECT_EQ(model.last.width, 1);
    EXPECT_EQ(model.last.offset, 0x1012u);
    READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(base + 0x20));
    EXPECT_EQ(model.last.width, 2);
    // Releasing the reservation also removes the window in it, as the count shows.
    EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
    EXPECT_EQ(platform::hw::MappedWindows(), windows);
    // The bus works on the test's own object through a pointer, so the model has to be detached
    // before it goes out of scope.
    platform::hw::Detach(&model);
}

TEST_F(BusTest, BufferReadTakesOneRegisterInOrder) {
    // A data port: each read gives the next word.
    class Port : public platform::hw::RegisterModel {
    public:
        // Gives a new value on each read, so the order of the values in the buffer is the order of
        // the reads.
        uint32_t Read(uint32_t offset, int width) override {
            seen.push_back({offset, width});
            return next++;
        }
        void Write(uint32_t, uint32_t, int) override {}
        std::vector<std::pair<uint32_t, int>> seen;
        uint32_t next = 0x100;
    } model;
    platform::hw::Attach(0xB0000000u, 4096, &model);
    BYTE* base = static_cast<BYTE*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(base, nullptr);
    ASSERT_TRUE(VirtualCopy(base, reinterpret_cast<LPVOID>(uintptr_t{0xB0000000u}), 4096,
                            PAGE_READWRITE | PAGE_NOCACHE));
    USHORT words[3] = {};
    // The count is in USHORTs. The destination moves on with each one, but the source stays at
    // offset 8, as a data port needs.
    READ_REGISTER_BUFFER_USHORT(reinterpret_cast<volatile USHORT*>(base + 8), words, 3);
    EXPECT_EQ(words[0], 0x100);
    EXPECT_EQ(words[1], 0x101);
    EXPECT_EQ(words[2], 0x102);
    // Exactly three reads: one more would take a word from the port that nobody receives.
    ASSERT_EQ(model.seen.size(), 3u);
    for (const auto& access : model.seen) {
        EXPECT_EQ(access.first, 8u);
        EXPECT_EQ(access.second, 2);
    }
    EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
    platform::hw::Detach(&model);
    volatile USHORT plain = 0xBEEF;  // no window: plain memory
    // The same rule holds in plain memory. Both values come from the one variable, and stepping
    // the source would read past it.
    READ_REGISTER_BUFFER_USHORT(&plain, words, 2);
    EXPECT_EQ(words[0], 0xBEEF);
    EXPECT_EQ(words[1], 0xBEEF);
}

TEST_F(BusTest, CopyRefusedForUnownedRangeOrForeignDest) {
    Recorder model;
    platform::hw::Attach(0xB0000000u, 4096, &model);
    // Reserves two pages for a model of one page, so the 8192-byte copy fits its destination and
    // can only fail at the model's end. In the last case, 8000 + 400 = 8400 passes the end of the
    // reservation, though the model could supply 400 bytes.
    void* base = VirtualAlloc(nullptr, 8192, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(base, nullptr);
    // Clears the last error, so the value checked below must come from this refusal.
    SetLastError(0);
    EXPECT_FALSE(VirtualCopy(base, reinterpret_cast<LPVOID>(uintptr_t{0xB8000000u}), 4096,
                             PAGE_READWRITE | PAGE_NOCACHE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // Runs past the model's end.
    EXPECT_FALSE(VirtualCopy(base, reinterpret_cast<LPVOID>(uintptr_t{0xB0000000u}), 8192,
                             PAGE_READWRITE | PAGE_NOCACHE));
    // Dest not inside a reservation.
    static ULONG notReserved[1024];
    SetLastError(0);
    EXPECT_FALSE(VirtualCopy(notReserved, reinterpret_cast<LPVOID>(uintptr_t{0xB0000000u}), 4096,
                             PAGE_READWRITE | PAGE_NOCACHE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // Dest partly outside its reservation.
    EXPECT_FALSE(VirtualCopy(static_cast<BYTE*>(base) + 8000,
                             reinterpret_cast<LPVOID>(uintptr_t{0xB0000000u}), 400,
                             PAGE_READWRITE | PAGE_NOCACHE));
    // The refused copies leave the reservation intact, so it can still be released.
    EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
    platform::hw::Detach(&model);
}

TEST_F(BusTest, CopyHonoursFaultSwitch) {
    void* base = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    // The switch works once: the first copy fails, and the same copy succeeds straight after
    // without any disarming.
    platform::faults::Arm(platform::faults::Point::VirtualCopy);
    EXPECT_FALSE(VirtualCopy(base, reinterpret_cast<LPVOID>(uintptr_t{platform::hw::kGpioBase}), 4096,
                             PAGE_READWRITE | PAGE_NOCACHE));
    EXPECT_EQ(platform::faults::Hits(platform::faults::Point::VirtualCopy), 1u);
    EXPECT_TRUE(VirtualCopy(base, reinterpret_cast<LPVOID>(uintptr_t{platform::hw::kGpioBase}), 4096,
                            PAGE_READWRITE | PAGE_NOCACHE));
    EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
}

TEST_F(BusTest, BoardModelsOwnTheirAddresses) {
    struct Block {
        // The sizes are what each model owns in full, so every block is mapped from end to end.
        uint32_t base, size;
    } blocks[] = {{platform::hw::kGpioBase, 4096}, {platform::hw::kOsTimerBase, 128},
                  {platform::hw::kI2cBase, 8192}};
    for (const Block& b : blocks) {
        void* p = VirtualAlloc(nullptr, b.size, MEM_RESERVE, PAGE_NOACCESS);
        EXPECT_TRUE(VirtualCopy(p, reinterpret_cast<LPVOID>(uintptr_t{b.base}), b.size,
                                PAGE_READWRITE | PAGE_NOCACHE))
            << std::hex << b.base;
        EXPECT_FALSE(VirtualCopy(static_cast<BYTE*>(p),
                                 reinterpret_cast<LPVOID>(uintptr_t{b.base}), b.size,
                                 PAGE_READWRITE | PAGE_NOCACHE))
            << "a mapped range is not mapped again";
        // Releases the window before the next block is tried, even though the second copy into it
        // was refused.
        EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    }
    void* p = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    EXPECT_FALSE(VirtualCopy(p, reinterpret_cast<LPVOID>(uintptr_t{platform::hw::kOsTimerBase}), 4096,
                             PAGE_READWRITE | PAGE_NOCACHE))
        << "the timer owns only 128 bytes";
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
}

TEST_F(BusTest, NewerAttachmentShadowsAndResetDetachesIt) {
    Recorder fake;
    // Covers the board's GPIO with a model at the same address. The newest attachment wins when
    // the window is made.
    platform::hw::Attach(platform::hw::kGpioBase, 4096, &fake);
    auto* p = static_cast<BYTE*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_TRUE(VirtualCopy(p, reinterpret_cast<LPVOID>(uintptr_t{platform::hw::kGpioBase}), 4096,
                            PAGE_READWRITE | PAGE_NOCACHE));
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(p + 0x0C), 1);
    EXPECT_EQ(fake.words[3], 1u);
    // Offset 0x0C holds the pin directions, so had the write reached the real GPIO model, pin 0
    // would now be an output.
    EXPECT_FALSE(platform::hw::Gpio().IsOutput(0));
    int windows = platform::hw::MappedWindows();
    platform::hw::ResetBoard();  // the test's model goes, and the window onto it
    // Only the window goes. The reservation under it stays, and p can still be used and must still
    // be released.
    EXPECT_EQ(platform::hw::MappedWindows(), windows - 1);
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(p + 0x0C), 5);  // plain memory now
    // The fake keeps its 1 while the 5 lands in the memory behind p. No Detach is needed here,
    // because the reset has done it.
    EXPECT_EQ(fake.words[3], 1u);
    EXPECT_EQ(*reinterpret_cast<ULONG*>(p + 0x0C), 5u);
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
}

// Counterpart to the previous test: the board's own models stay attached through a reset, so code
// that holds a window need not map it again.
TEST_F(BusTest, WindowsOntoBoardModelsSurviveReset) {
    auto* p = static_cast<BYTE*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_TRUE(VirtualCopy(p, reinterpret_cast<LPVOID>(uintptr_t{platform::hw::kGpioBase}), 4096,
                            PAGE_READWRITE | PAGE_NOCACHE));
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(p + 0x0C), 1);
    EXPECT_TRUE(platform::hw::Gpio().IsOutput(0));
    platform::hw::ResetBoard();
    EXPECT_FALSE(platform::hw::Gpio().IsOutput(0)) << "power-on state";
    // Uses a different pin than before the reset, so the result cannot be left over from the first
    // write.
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(p + 0x0C), 2);
    EXPECT_TRUE(platform::hw::Gpio().IsOutput(1)) << "the window still reaches the board";
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
}

TEST_F(BusTest, DetachTurnsWindowIntoPlainMemory) {
    Recorder model;
    platform::hw::Attach(0xB0000000u, 4096, &model);
    auto* p = static_cast<BYTE*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_TRUE(VirtualCopy(p, reinterpret_cast<LPVOID>(uintptr_t{0xB0000000u}), 4096,
                            PAGE_READWRITE | PAGE_NOCACHE));
    // The order matters: the window is made first and the model is taken away beneath it. Later
    // accesses must not reach the detached object.
    platform::hw::Detach(&model);
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(p), 77);
    EXPECT_EQ(model.words[0], 0u);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(p)), 77u);
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
}

TEST_F(BusTest, FreeRefusesWhatIsNotAReservationBase) {
    auto* p = static_cast<BYTE*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS));
    EXPECT_FALSE(VirtualFree(p + 16, 0, MEM_RELEASE));
    // MEM_RELEASE gives back a whole reservation and takes a size of 0; any other size is refused,
    // even the right one.
    EXPECT_FALSE(VirtualFree(p, 4096, MEM_RELEASE));
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    // After the first release the address is no longer a reservation, so a second release fails.
    EXPECT_FALSE(VirtualFree(p, 0, MEM_RELEASE));
}

TEST_F(BusTest, ConcurrentAccessFromManyThreads) {
    auto* p = static_cast<BYTE*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_TRUE(VirtualCopy(p, reinterpret_cast<LPVOID>(uintptr_t{platform::hw::kGpioBase}), 4096,
                            PAGE_READWRITE | PAGE_NOCACHE));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // p and t are captured by value, since t changes while the threads start. Each thread
        // works on its own pin, and the set and clear registers change only the bits written, so
        // the threads need no lock among themselves.
        threads.emplace_back([p, t] {
            auto* gpsr = reinterpret_cast<volatile ULONG*>(p + 0x18);
            auto* gpcr = reinterpret_cast<volatile ULONG*>(p + 0x24);
            for (int i = 0; i < 2000; ++i) {
                WRITE_REGISTER_ULONG(gpsr, 1u << t);
                WRITE_REGISTER_ULONG(gpcr, 1u << t);
            }
            // Ends on a set, so all four latches must be high at the end. A lost or misdirected
            // last write would leave one low.
            WRITE_REGISTER_ULONG(gpsr, 1u << t);
        });
    }
    // Meanwhile other windows come and go.
    for (int i = 0; i < 200; ++i) {
        // Adds and removes windows while the threads are using theirs, so lookups and changes
        // overlap. 128 bytes is all the timer owns.
        void* q = VirtualAlloc(nullptr, 128, MEM_RESERVE, PAGE_NOACCESS);
        EXPECT_TRUE(VirtualCopy(q, reinterpret_cast<LPVOID>(uintptr_t{platform::hw::kOsTimerBase}), 128,
                                PAGE_READWRITE | PAGE_NOCACHE));
        EXPECT_TRUE(VirtualFree(q, 0, MEM_RELEASE));
    }
    // The threads write through p, so they must have ended before it is released.
    for (auto& t : threads) t.join();
    for (int t = 0; t < 4; ++t) EXPECT_TRUE(platform::hw::Gpio().Latch(t));
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
}

TEST_F(BusTest, CpuIdDefaultsAndCanBeSet) {
    EXPECT_EQ(platform::hw::CpuId(), platform::hw::kDefaultCpuId);
    platform::hw::SetCpuId(0x69052D06);
    EXPECT_EQ(platform::hw::CpuId(), 0x69052D06u);
    // The id belongs to the board state: a reset puts the default back, and one test cannot pass
    // its id on to the next.
    platform::hw::ResetBoard();
    EXPECT_EQ(platform::hw::CpuId(), platform::hw::kDefaultCpuId);
}

}  // namespace

// The banked-register Ethernet controller model, driven at register level
// as a driver would: bank select, MMU, packet memory layout, receive filter,
// FIFOs, interrupt line and its faults.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/banked_nic.h"
#include "platform/board_models.h"
#include "platform/interrupts.h"
#include "platform/platform.h"

namespace {

using platform::hw::BankedNicModel;

// The helpers work on the chip model only through its registers, as a driver does. W and R select
// a bank and then access a register in it, Send and Take build on them to move whole frames
// through packet memory, and the transmit hook collects in sent what reaches the wire.
class NicModel : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Reset();
        nic.SetTransmitHook([this](const std::vector<uint8_t>& f) {
            // The hook runs on whichever thread queues the frame, so the list needs a lock.
            std::lock_guard lock(mu);
            sent.push_back(f);
        });
    }
    // Register 14 holds the bank number in every bank, so it can be written whichever bank is
    // selected.
    void Bank(int b) { nic.Write(14, 0x3300 | b, 2); }
    // Selects the bank on every call, so callers need not know the current one. It also stays
    // selected afterwards, and the direct accesses to register 8 depend on bank 2 being left in
    // place.
    uint16_t R(int bank, int reg) {
        Bank(bank);
        return uint16_t(nic.Read(reg, 2));
    }
    void W(int bank, int reg, uint16_t v) {
        Bank(bank);
        nic.Write(reg, v, 2);
    }
    void Start() {
        W(0, 4, 0x0300);  // receive, strip CRC
        W(0, 0, 0x0081);  // transmit, pad
    }
    // Allocates, writes the frame in the chip's layout and queues it.
    uint8_t Send(const std::vector<uint8_t>& frame) {
        size_t n = frame.size();
        // Status word, byte count and control word add six bytes. An odd last byte travels inside
        // the control word, which saves one: 60 and 61 bytes both give 66.
        uint16_t s = uint16_t(n & 1 ? n + 5 : n + 6);
        // The low bits ask for the number of 256-byte pages less one. A size of 66 gives 0, one
        // page; 1520 gives 5, six pages.
        W(2, 0, uint16_t(0x20 | (s >> 8)));
        EXPECT_TRUE(R(2, 12) & 0x08) << "allocation done";
        uint8_t packet = uint8_t(R(2, 2) >> 8);
        W(2, 2, packet);
        // Puts the pointer at the start of the packet for writing. It moves on with each access,
        // so the writes below fill the packet in order.
        W(2, 6, 0x4000);
        nic.Write(8, 0, 2);
        nic.Write(8, s, 2);
        for (size_t i = 0; i + 1 < n; i += 2) nic.Write(8, frame[i] | (frame[i + 1] << 8), 2);
        // The control word closes the packet. For an odd length it carries the last byte and the
        // 0x2000 flag that Take tests for.
        nic.Write(8, n & 1 ? 0x3000 | frame.back() : 0x1000, 2);
        W(2, 0, 0xC0);
        // The caller needs the number to find the packet's status and to release it.
        return packet;
    }
    // Reads the received frame at the head of the FIFO and releases it.
    std::vector<uint8_t> Take(uint16_t* status = nullptr, uint16_t* count = nullptr) {
        W(2, 6, 0xE000);
        uint16_t st = uint16_t(nic.Read(8, 2));
        // Only the low 11 bits of the word are the count.
        uint16_t bc = uint16_t(nic.Read(8, 2)) & 0x7FF;
        std::vector<uint8_t> data;
        // A count of 66 gives 30 words, so 60 bytes; the flag in the control word then decides
        // whether there is a 61st. A count below 6 reads no data.
        for (int i = 0; i < (bc - 6) / 2; i++) {
            uint16_t w = uint16_t(nic.Read(8, 2));
            data.push_back(uint8_t(w));
            data.push_back(uint8_t(w >> 8));
        }
        uint16_t ctl = uint16_t(nic.Read(8, 2));
        if (ctl & 0x2000) data.push_back(uint8_t(ctl));
        // Without the release the packet would stay at the head of the FIFO and the next call
        // would read it again.
        W(2, 0, 0x80);
        if (status) *status = st;
        if (count) *count = bc;
        return data;
    }
    // The pattern takes 256 bytes to repeat, so a lost, doubled or shifted byte shows up in a
    // comparison. The length must be at least 6 to hold the destination address.
    static std::vector<uint8_t> Frame(const uint8_t dst[6], size_t length) {
        std::vector<uint8_t> f(length);
        for (size_t i = 0; i < length; i++) f[i] = uint8_t(i * 7 + 3);
        std::copy(dst, dst + 6, f.begin());
        return f;
    }

    BankedNicModel nic;
    std::mutex mu;
    std::vector<std::vector<uint8_t>> sent;
    const uint8_t station[6] = {0x00, 0x80, 0x0F, 0x12, 0x34, 0x56};
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
};

TEST_F(NicModel, BankSelectReadsBackWithItsHighByte) {
    for (int b = 0; b < 4; b++) {
        Bank(b);
        EXPECT_EQ(nic.Read(14, 2), 0x3300u | b);
        // A byte read one address higher returns the high half of the same register.
        EXPECT_EQ(nic.Read(15, 1), 0x33u);
    }
    // The low four bits are left out of the comparison, so only the rest of the default value is
    // fixed.
    EXPECT_EQ(R(3, 10) & 0xFFF0, 0x3340);
    nic.SetRevision(0x3391);
    EXPECT_EQ(R(3, 10), 0x3391);
}

TEST_F(NicModel, SoftResetBitReadsBackUntilClearedUnlessBroken) {
    W(0, 4, 0x8000);
    EXPECT_EQ(R(0, 4), 0x8000);
    W(0, 4, 0);
    EXPECT_EQ(R(0, 4), 0);
    nic.SetResetReadsBack(false);
    W(0, 4, 0x8000);
    EXPECT_EQ(R(0, 4), 0);
}

TEST_F(NicModel, MmuBusyForTheReadsSetOrForGood) {
    nic.SetMmuBusyReads(3);
    W(2, 0, 0x40);
    int busy = 0;
    while (R(2, 0) & 1) busy++;
    // Each read uses up one busy answer, so a driver that polls sees exactly the number set.
    EXPECT_EQ(busy, 3);
    nic.SetMmuBusyReads(-1);
    W(2, 0, 0x40);
    for (int i = 0; i < 100; i++) ASSERT_TRUE(R(2, 0) & 1);
}

// 60 and 61 bytes: byte count 66 both, the odd byte in the control word.
TEST_F(NicModel, TransmittedFramesKeepTheLayout) {
    Start();
    // The count is what the driver writes, and onWire is what leaves the chip. A frame of 14 bytes
    // keeps its count of 20 but is padded to 60 on the wire.
    struct Case {
        size_t length;
        uint16_t count;
        size_t onWire;
    } cases[] = {{60, 66, 60}, {61, 66, 61}, {14, 20, 60}, {1514, 1520, 1514}, {65, 70, 65}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> f = Frame(broadcast, c.length);
        uint8_t p = Send(f);
        ASSERT_EQ(sent.size(), 1u);
        std::vector<uint8_t> expect = f;
        // Growing the expected frame with zeros also checks that the padding bytes are zero.
        expect.resize(c.onWire, 0);
        EXPECT_EQ(sent[0], expect);
        sent.clear();
        // Done FIFO: the packet's number; its status word shows success.
        EXPECT_TRUE(R(2, 12) & 0x02);
        EXPECT_EQ(R(2, 4) & 0xFF, p);
        W(2, 2, p);
        // The status is the packet's first word and the byte count its second, hence 0x2000 here
        // and 0x2002 below.
        W(2, 6, 0x2000);
        EXPECT_EQ(nic.Read(8, 2) & 1, 1u);
        W(2, 6, 0x2002);
        EXPECT_EQ(nic.Read(8, 2), c.count);
        // Releases the packet's memory; the write after it clears the transmit bit. Leaving either
        // out would spoil the next case.
        W(2, 0, 0xA0);
        W(2, 12, 0x02);
        EXPECT_FALSE(R(2, 12) & 0x02);
    }
    EXPECT_EQ(nic.PacketsAllocated(), 0);
    EXPECT_EQ(nic.BadAccesses(), 0u);
}

TEST_F(NicModel, WritePastTheAllocatedPagesIsFlagged) {
    Start();
    W(2, 0, 0x20);  // one page
    uint8_t p = uint8_t(R(2, 2) >> 8);
    W(2, 2, p);
    W(2, 6, 0x4000);
    // 128 words fill exactly the 256 bytes of one page.
    for (int i = 0; i < 128; i++) nic.Write(8, 0, 2);
    EXPECT_EQ(nic.BadAccesses(), 0u);
    nic.Write(8, 0, 2);
    // The count goes by bytes, so the single word past the end adds two.
    EXPECT_EQ(nic.BadAccesses(), 2u);
}

TEST_F(NicModel, AllocationWaitsForMemoryOrForever) {
    nic.SetTotalPages(6);
    W(2, 0, 0x25);  // six pages
    EXPECT_TRUE(R(2, 12) & 0x08);
    uint8_t first = uint8_t(R(2, 2) >> 8);
    W(2, 0, 0x20);
    EXPECT_FALSE(R(2, 12) & 0x08);
    EXPECT_TRUE(R(2, 2) & 0x8000) << "failed bit while pending";
    W(2, 2, first);
    // The finished packet has to be chosen in the register above first, because this releases the
    // one selected there.
    W(2, 0, 0xA0);  // memory comes free: the pending one completes
    EXPECT_TRUE(R(2, 12) & 0x08);
    nic.SetAllocationStuck(true);
    W(2, 0, 0x20);
    EXPECT_FALSE(R(2, 12) & 0x08);
}

TEST_F(NicModel, ReceiveFilterTable) {
    Start();
    uint8_t listed[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    uint8_t unlisted[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x02};
    uint8_t other[6] = {0x00, 0x80, 0x0F, 0x00, 0x00, 0x01};
    uint32_t c = BankedNicModel::AddressCrc(listed, 6);
    uint8_t table[8] = {};
    // The top six bits of the CRC pick one of 64 table bits: the upper three the byte, the next
    // three the bit within it.
    table[c >> 29] |= uint8_t(1u << ((c >> 26) & 7));
    for (int i = 0; i < 4; i++) W(3, 2 * i, uint16_t(table[2 * i] | (table[2 * i + 1] << 8)));
    // A hash table cannot tell apart addresses that share a bit, so the test is meaningful only if
    // these two do not.
    ASSERT_NE(BankedNicModel::AddressCrc(unlisted, 6) >> 26, c >> 26);
    struct Case {
        const uint8_t* dst;
        uint16_t rcr;
        bool taken;
    } cases[] = {
        {station, 0x0300, true},   {broadcast, 0x0300, true}, {listed, 0x0300, true},
        {unlisted, 0x0300, false}, {other, 0x0300, false},    {unlisted, 0x0304, true},
        {other, 0x0302, true},     {station, 0x0200, false},
    };
    for (const Case& k : cases) {
        W(0, 4, k.rcr);
        EXPECT_EQ(nic.Deliver(Frame(k.dst, 60)), k.taken) << std::hex << int(k.dst[5]) << " " << k.rcr;
        if (k.taken) {
            // Taking the frame also frees its memory, so later cases do not fail for lack of room.
            EXPECT_EQ(Take(), Frame(k.dst, 60));
        }
    }
}

TEST_F(NicModel, ReceivedFramesCarryCountStatusAndOddByte) {
    Start();
    uint16_t status, count;
    ASSERT_TRUE(nic.Deliver(Frame(station, 65)));
    EXPECT_EQ(Take(&status, &count), Frame(station, 65));
    // An odd frame of 65 bytes counts 65 + 5.
    EXPECT_EQ(count, 70);
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(nic.Deliver(Frame(station, 64), {0x2000, 0}));
    Take(&status, &count);
    EXPECT_EQ(status, 0x2000);
    ASSERT_TRUE(nic.Deliver(Frame(station, 64), {0, 2000}));
    Take(&status, &count);
    EXPECT_EQ(count, 0x7FF) << "lying byte count, clamped to its 11 bits";
    // Without CRC stripping the four FCS bytes follow the data.
    W(0, 4, 0x0100);
    ASSERT_TRUE(nic.Deliver(Frame(station, 60)));
    // 60 bytes of data and the four of the FCS.
    EXPECT_EQ(Take(&status, &count).size(), 64u);
    EXPECT_EQ(nic.PacketsAllocated(), 0);
}

TEST_F(NicModel, WordsReadInOneGoAreTheDataPortsReads) {
    Start();
    const std::vector<uint8_t> frame = Frame(station, 61);
    ASSERT_TRUE(nic.Deliver(frame));
    W(2, 6, 0xE000);
    uint16_t words[33] = {};
    nic.ReadWords(8, words, 33);  // status, byte count, 30 data words, control
    EXPECT_EQ(words[0], 0);
    EXPECT_EQ(words[1] & 0x7FF, 66);
    for (int i = 0; i < 30; i++) {
        EXPECT_EQ(words[2 + i] & 0xFF, frame[size_t(2 * i)]);
        EXPECT_EQ(words[2 + i] >> 8, frame[size_t(2 * i + 1)]);
    }
    EXPECT_TRUE(words[32] & 0x2000) << "odd";
    EXPECT_EQ(words[32] & 0xFF, frame[60]);
    W(2, 0, 0x80);
    EXPECT_EQ(nic.PacketsAllocated(), 0);
}

TEST_F(NicModel, OverrunWhenFifoOrMemoryIsFull) {
    Start();
    // Each of these frames needs 106 bytes, so one page; the third is refused because of the FIFO
    // limit and not for lack of memory.
    nic.SetRxFifoLimit(2);
    EXPECT_TRUE(nic.Deliver(Frame(station, 100)));
    EXPECT_TRUE(nic.Deliver(Frame(station, 100)));
    EXPECT_FALSE(nic.Deliver(Frame(station, 100)));
    EXPECT_TRUE(R(2, 12) & 0x10);
    W(2, 12, 0x10);
    EXPECT_FALSE(R(2, 12) & 0x10);
    nic.SetRxFifoLimit(16);
    nic.SetTotalPages(8);
    int taken = 0;
    while (nic.Deliver(Frame(station, 1514))) taken++;
    EXPECT_EQ(taken, 1) << "two pages held, one frame of six pages fits";
    // One overrun from the full FIFO and one from the full memory.
    EXPECT_EQ(nic.Overruns(), 2u);
}

TEST_F(NicModel, LineRisesOnAGpioPinWhileStatusAndMaskMeet) {
    platform::hw::GpioModel& gpio = platform::hw::Gpio();
    nic.ConnectGpio(&gpio, 26);
    Start();
    EXPECT_FALSE(gpio.Level(26));
    // The mask is the high byte of this register and the status the low one, so 0x0100 enables
    // what shows as 0x01.
    W(2, 12, 0x0100);  // receive interrupts on
    ASSERT_TRUE(nic.Deliver(Frame(station, 60)));
    EXPECT_TRUE(gpio.Level(26));
    W(2, 12, 0x0000);  // masked: the line falls
    EXPECT_FALSE(gpio.Level(26));
    W(2, 12, 0x0100);
    EXPECT_TRUE(gpio.Level(26));
    Take();
    // With the only frame taken, the receive status goes away and the line with it.
    EXPECT_FALSE(gpio.Level(26));
    // A dead line never rises.
    nic.SetLineDead(true);
    ASSERT_TRUE(nic.Deliver(Frame(station, 60)));
    EXPECT_FALSE(gpio.Level(26));
    nic.SetLineDead(false);
    ASSERT_TRUE(nic.Deliver(Frame(station, 60)));
    EXPECT_TRUE(gpio.Level(26));
    // The rises are the first delivery, the unmasking and the return after the dead spell, which
    // itself adds none.
    EXPECT_EQ(nic.LineRises(), 3u);
    nic.ConnectGpio(nullptr, -1);
}

TEST_F(NicModel, LinkChangesRaiseEphUntilTheControlBitToggles) {
    W(1, 12, 0x09A0);
    nic.SetLink(false);
    EXPECT_TRUE(R(2, 12) & 0x20);
    EXPECT_FALSE(R(0, 2) & 0x4000);
    // The two values differ in 0x0080 alone; taking that bit away and giving it back clears the
    // link status.
    W(1, 12, 0x0920);
    W(1, 12, 0x09A0);
    EXPECT_FALSE(R(2, 12) & 0x20);
    nic.SetLink(true);
    EXPECT_TRUE(R(0, 2) & 0x4000);
}

TEST_F(NicModel, TransmitFailureStopsTheTransmitter) {
    Start();
    nic.SetTransmitFails(true);
    uint8_t p = Send(Frame(broadcast, 60));
    EXPECT_TRUE(sent.empty());
    W(2, 2, p);
    W(2, 6, 0x2000);
    EXPECT_EQ(nic.Read(8, 2) & 1, 0u);
    // The transmit bit that Start set has gone, so a driver must set it again before it can send.
    EXPECT_EQ(R(0, 0) & 1, 0);
}

// With auto release a frame sent with success frees its memory and leaves
// nothing in the done FIFO (no transmit interrupt); a failed one stays there,
// its memory held, for the driver to read and release.
TEST_F(NicModel, AutoReleaseFreesSentFramesAndKeepsFailedOnes) {
    Start();
    W(1, 12, 0x09A0);
    W(2, 12, 0x0200);  // transmit interrupts on
    // Every frame takes one page. If the memory were not given back, Send's check of the
    // allocation would fail before the thirtieth.
    for (int i = 0; i < 30; i++) Send(Frame(broadcast, 60));  // more than the 24 pages hold
    EXPECT_EQ(sent.size(), 30u);
    EXPECT_FALSE(R(2, 12) & 0x02);
    EXPECT_EQ(R(2, 4) & 0xFF, 0x80) << "done FIFO empty";
    EXPECT_EQ(nic.PacketsAllocated(), 0);
    EXPECT_EQ(nic.LineRises(), 0u);
    nic.SetTransmitFails(true);
    const uint8_t p = Send(Frame(broadcast, 60));
    EXPECT_TRUE(R(2, 12) & 0x02);
    EXPECT_EQ(R(2, 4) & 0xFF, p);
    // The failed packet keeps its page, so its status can still be read through the number in the
    // done FIFO.
    EXPECT_EQ(nic.PacketsAllocated(), 1);
    EXPECT_EQ(sent.size(), 30u);
    EXPECT_EQ(nic.BadAccesses(), 0u);
}

// Replacing the transmit hook waits for a call of the old one under way:
// its owner may go right after, and the call may still reach it.
TEST_F(NicModel, ReplacingTheTransmitHookWaitsForACallUnderWay) {
    // The flags fix the order: the hook starts and blocks, the replacement begins, and only then
    // is the hook let go.
    std::atomic<bool> inHook{false}, release{false}, hookDone{false}, doneAtReplace{false};
    nic.SetTransmitHook([&](const std::vector<uint8_t>&) {
        inHook = true;
        while (!release) std::this_thread::yield();
        hookDone = true;
    });
    Start();
    std::thread sender([&] { Send(std::vector<uint8_t>(60, 0x5A)); });
    while (!inHook) std::this_thread::yield();
    std::thread replacer([&] {
        nic.SetTransmitHook(nullptr);
        // Read as soon as the replacement returns. It is true only if the old hook had finished by
        // then.
        doneAtReplace = hookDone.load();
    });
    // Room for a replacement that does not wait to return early; one that
    // waits cannot fail here however the threads run.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
    // Both threads must end before the flags they use by reference go out of scope.
    sender.join();
    replacer.join();
    EXPECT_TRUE(doneAtReplace);
}

}  // namespace

// LANBOX's register names against the banked-register chip model's own: a
// number that differs between the driver and the model shows here.
#include <gtest/gtest.h>

#include <cstdint>

#include "lanbox_regs.h"
#include "platform/banked_nic.h"

namespace {

namespace drv = lanbox::regs;
namespace hw = platform::hw;

// Compares the driver's register constants with the chip model's, number by number, without
// bringing up an adapter or a chip. Both tables use the same row of name, driver value and model
// value, and a loop in the matching test walks each. The name serves only to tell which row
// failed. The last two tests check relations that a plain row cannot express: a masked revision,
// the size of the register window and the frame length arithmetic.
struct Same {
    const char* name;
    uint32_t driver;
    uint32_t model;
};

// A row holds only the offset within a bank, not the bank. Registers in different banks can share
// an offset, so equal numbers in two rows are no clash.
const Same kOffsets[] = {
    {"bank select", drv::kBankSelect, hw::kNicBankSelect},
    {"transmit control", drv::kTransmitControl, hw::kNicTcr},
    {"EPH status", drv::kEphStatus, hw::kNicEph},
    {"receive control", drv::kReceiveControl, hw::kNicRcr},
    {"configuration", drv::kConfiguration, hw::kNicConfig},
    {"individual address", drv::kIndividualAddress, hw::kNicIa},
    {"control", drv::kControl, hw::kNicControl},
    {"MMU command", drv::kMmuCommand, hw::kNicMmu},
    {"packet number", drv::kPacketNumber, hw::kNicPnr},
    {"FIFO ports", drv::kFifoPorts, hw::kNicFifo},
    {"pointer", drv::kPointer, hw::kNicPointer},
    {"data", drv::kData, hw::kNicData},
    {"interrupt", drv::kInterrupt, hw::kNicInterrupt},
    {"multicast table", drv::kMulticastTable, hw::kNicMt},
    {"revision", drv::kRevision, hw::kNicRevision},
};

// Bits, masks and whole commands stand together here, each compared as a full 32-bit value. The
// driver has one constant for setting up a receive read where the model has three separate bits,
// so that row joins them with OR first.
const Same kValues[] = {
    {"bank select high byte", drv::kBankSelectHigh, hw::kNicBankSelectHigh},
    {"transmit enable", drv::kTcrEnable, hw::kNicTcrEnable},
    {"pad enable", drv::kTcrPadEnable, hw::kNicTcrPad},
    {"link up", drv::kEphLinkUp, hw::kNicEphLink},
    {"receive soft reset", drv::kRcrSoftReset, hw::kNicRcrSoftReset},
    {"receive enable", drv::kRcrReceiveEnable, hw::kNicRcrEnable},
    {"strip CRC", drv::kRcrStripCrc, hw::kNicRcrStripCrc},
    {"all multicast", drv::kRcrAllMulticast, hw::kNicRcrAllMulti},
    {"promiscuous", drv::kRcrPromiscuous, hw::kNicRcrPromiscuous},
    {"EPH acknowledge", drv::kControlEphEnable, hw::kNicCtlLinkIrq},
    {"MMU busy", drv::kMmuBusy, hw::kNicMmuBusy},
    {"MMU allocate", drv::kMmuAllocate, hw::kNicMmuAlloc},
    {"MMU reset", drv::kMmuReset, hw::kNicMmuReset},
    {"MMU remove and release", drv::kMmuRemoveRelease, hw::kNicMmuRemoveRelease},
    {"MMU release packet", drv::kMmuReleasePacket, hw::kNicMmuRelease},
    {"MMU enqueue", drv::kMmuEnqueuePacket, hw::kNicMmuEnqueue},
    {"FIFO packet number", drv::kFifoPacketMask, hw::kNicPnrMask},
    {"pointer read", drv::kPointerRead, hw::kNicPtrRead},
    {"pointer auto-increment write", drv::kPointerAutoWrite, hw::kNicPtrAutoIncrement},
    {"pointer receive read", drv::kPointerReceiveRead,
     uint32_t(hw::kNicPtrRx | hw::kNicPtrAutoIncrement | hw::kNicPtrRead)},
    {"interrupt receive", drv::kIntReceive, hw::kNicIntRx},
    {"interrupt transmit", drv::kIntTransmit, hw::kNicIntTx},
    {"interrupt allocation", drv::kIntAllocation, hw::kNicIntAlloc},
    {"interrupt overrun", drv::kIntOverrun, hw::kNicIntOverrun},
    {"interrupt EPH", drv::kIntEph, hw::kNicIntEph},
    {"transmitted successfully", drv::kTxStatusOk, hw::kNicEphTxOk},
    {"alignment error", drv::kRxAlignmentError, hw::kNicRxAlignment},
    {"bad CRC", drv::kRxBadCrc, hw::kNicRxBadCrc},
    {"too long", drv::kRxTooLong, hw::kNicRxTooLong},
    {"too short", drv::kRxTooShort, hw::kNicRxTooShort},
    {"byte count", drv::kByteCountMask, hw::kNicByteCountMask},
    {"control word odd", drv::kControlWordOdd, hw::kNicFrameOdd},
    {"control word CRC", drv::kControlWordCrc, hw::kNicFrameCrc},
};

// EXPECT and not ASSERT, so that one run reports all rows that differ, each by its name.
TEST(LanboxRegisters, OffsetsAreTheModels) {
    for (const Same& s : kOffsets) EXPECT_EQ(s.driver, s.model) << s.name;
}

TEST(LanboxRegisters, BitsAndCommandsAreTheModels) {
    for (const Same& s : kValues) EXPECT_EQ(s.driver, s.model) << s.name;
}

// Only the bits under the mask have to match the family; the model may change the others without
// the driver turning it away.
TEST(LanboxRegisters, TheModelsRevisionIsAccepted) {
    EXPECT_EQ(hw::kNicRevisionDefault & drv::kRevisionMask, drv::kRevisionFamily);
}

// Bank select is the last register, two bytes wide, so its end must be the end of the window; a
// larger offset would reach beyond it. FrameBytes adds six bytes to the even part of the length:
// 60 gives 66, and 61 gives 66 as well, because the odd last byte needs no extra room.
TEST(LanboxRegisters, RegistersFitTheWindow) {
    EXPECT_EQ(drv::kBankSelect + 2, hw::kBankedNicRegisterBytes);
    EXPECT_EQ(drv::FrameBytes(60), 66u);
    EXPECT_EQ(drv::FrameBytes(61), 66u);
}

}  // namespace

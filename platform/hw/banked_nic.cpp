// The banked-register Ethernet controller: registers, MMU and packet memory,
// the receive filter and the interrupt line.
#include "platform/banked_nic.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "../core/kernel_lock.h"
#include "platform/board_models.h"

namespace platform::hw {
namespace {

// Memory is handed out in these units. Deliver rounds up: 1518 bytes of frame and CRC plus 6 of
// framing make 1524, which takes six pages.
constexpr int kPageBytes = 256;
// Writes past the limit still reach the registers; only the record stops growing until ClearWrites
// or PowerOn empties it.
constexpr size_t kWriteLogLimit = 100000;

constexpr int kPacketNumbers = 126;

// A packet number's memory; kept when released, so that reuse allocates nothing.
struct Packet {
    // Decides whether the number is live. While it is false, pages and bytes are left over from
    // the last use, so look packets up through Find.
    bool used = false;
    int pages = 0;
    std::vector<uint8_t> bytes;
};

}  // namespace

// The chip's whole state, guarded by mu. These methods take no lock themselves, so the caller must
// hold mu. Changes that can move the interrupt line or send a frame belong inside Locked, which
// acts on them afterwards.
struct BankedNicModel::State {
    // The driver's threads and the wire reach the registers at once, each for
    // a few hundred nanoseconds: the lock spins before it sleeps.
    State() {
        internal::MakeAdaptive(mu);
        writes.reserve(kWriteLogLimit);  // grown, the log's copies would cost its writers more than the chip
    }
    std::mutex mu;
    std::mutex lineMu;  // orders line changes; taken while mu is held, kept past it
    // registers
    int bank = 0;
    uint16_t tcr = 0, eph = 0, rcr = 0, config = 0x20B1, base = 0x1866, general = 0, control = 0x0100;
    uint16_t ia[3] = {};
    uint16_t pointer = 0, mt[4] = {}, revision = kNicRevisionDefault, mgmt = 0x3330;
    uint8_t pnr = 0, arr = kNicArrFailed, intStatus = 0, intMask = 0;
    bool ephPending = false, overrun = false, allocDone = false;
    // Zero means none is waiting. Only the driver's MMU allocations wait here; a received frame
    // that finds no memory is dropped as an overrun.
    int pendingAllocPages = 0;  // an allocation waiting for memory
    int busyLeft = 0;
    // memory
    int totalPages = 24;
    Packet packets[kPacketNumbers];
    // Running totals that Allocate, Release and ResetMmu must keep in step with the used flags, so
    // that free memory is known without a scan.
    int packetsUsed = 0, pagesUsed = 0;
    // Both hold packet numbers, not data. The front of rxFifo is the packet the pointer's receive
    // bit selects; the front of txDone is the one a transmit acknowledge removes.
    std::deque<uint8_t> rxFifo, txDone;
    std::deque<uint8_t> txQueue;  // enqueued while the transmitter is off
    // knobs and wiring
    uint8_t mac[6] = {0x00, 0x80, 0x0F, 0x12, 0x34, 0x56};
    bool link = true, lineDead = false, allocStuck = false, resetReadsBack = true, txFails = false;
    // How many MMU register reads answer busy after each command; a negative value makes them
    // answer busy for good.
    int busyReads = 0;
    int rxFifoLimit = 16;
    GpioModel* gpio = nullptr;
    int pin = -1;
    // The level worked out by the last Locked call, against which the next one detects a change.
    bool line = false;
    std::function<void(const std::vector<uint8_t>&)> txHook;
    std::vector<std::vector<uint8_t>> outgoing;  // to hand to the hook once mu is left
    int hookCalls = 0;  // copies of the hook being called outside mu
    std::condition_variable hookIdle;
    // records
    std::vector<RegisterWrite> writes;
    uint32_t transmitted = 0, received = 0, overruns = 0, filtered = 0, badAccesses = 0, lineRises = 0;

    int UsedPages() const { return pagesUsed; }
    Packet* Find(uint8_t n) { return n < kPacketNumbers && packets[n].used ? &packets[n] : nullptr; }
    // Worked out afresh from the queues and flags, so a cause lasts as long as its source. The
    // receive bit stays set until rxFifo is empty, and writing an acknowledge for it does nothing.
    uint8_t Status() const {
        uint8_t s = 0;
        if (!rxFifo.empty()) s |= kNicIntRx;
        if (!txDone.empty()) s |= kNicIntTx;
        if (allocDone) s |= kNicIntAlloc;
        if (overrun) s |= kNicIntOverrun;
        if (ephPending) s |= kNicIntEph;
        if (txQueue.empty() && txDone.empty()) s |= 0x04;  // transmitter empty
        return s;
    }
    // Transmitter empty can be read in the status but never raises the line, even when the mask
    // enables it.
    bool Asserted() const { return !lineDead && (Status() & intMask & 0x3F & ~0x04) != 0; }

    // Returns the lowest free packet number, or -1 with nothing changed. If SetTotalPages has
    // dropped below the pages in use, the difference is negative and requests fail until enough
    // are released.
    int Allocate(int pages) {
        if (pages > totalPages - UsedPages() || packetsUsed >= kPacketNumbers) return -1;
        // The search needs no bound: the check above guarantees that at least one number is free.
        uint8_t n = 0;
        while (packets[n].used) n++;
        Packet& p = packets[n];
        p.used = true;
        p.pages = pages;
        p.bytes.assign(size_t(pages) * kPageBytes, 0);
        packetsUsed++;
        pagesUsed += pages;
        return n;
    }
    // Retried when a request is made, when memory is released and when the stuck knob changes.
    // Success publishes the number in arr and raises the allocation interrupt; failure leaves the
    // request waiting.
    void TryPendingAllocation() {
        if (pendingAllocPages == 0 || allocStuck) return;
        int n = Allocate(pendingAllocPages);
        if (n < 0) return;
        pendingAllocPages = 0;
        arr = uint8_t(n);
        allocDone = true;
    }
    // A number that is not allocated frees nothing. The queues are not searched, so a caller that
    // took the number from one must pop it there itself.
    void Release(uint8_t n) {
        if (Packet* p = Find(n)) {
            p->used = false;
            packetsUsed--;
            pagesUsed -= p->pages;
        }
        // Must follow the accounting above, so that a waiting request can use the pages just
        // freed, and perhaps this same number.
        TryPendingAllocation();
    }
    // The queues have to be emptied with the packets: a number left behind would later name
    // whatever packet Allocate gave it to next.
    void ResetMmu() {
        for (Packet& p : packets) p.used = false;
        packetsUsed = pagesUsed = 0;
        rxFifo.clear();
        txDone.clear();
        txQueue.clear();
        pendingAllocPages = 0;
        allocDone = false;
        arr = kNicArrFailed;
    }
    // Leaves the bank, station address, base, pointer, packet number and counters alone; PowerOn
    // clears some of these in addition. It also zeroes rcr, so Write16 has to put the written
    // value back.
    void SoftReset() {
        tcr = 0;
        rcr = 0;
        config = 0x20B1;
        control = 0x0100;
        intMask = 0;
        ephPending = overrun = false;
        mt[0] = mt[1] = mt[2] = mt[3] = 0;
        ResetMmu();
    }
    // Packet layout: status word at 0, byte count at 2, data from 4, then a control word. The
    // count covers these six extra bytes, so a count of 66 means 60 data bytes with the control
    // word at 64.
    void Transmit(uint8_t n) {
        Packet* p = Find(n);
        // Enqueueing checked the number already, but the packet may have been released while it
        // waited for the transmitter to be enabled.
        if (p == nullptr) {
            badAccesses++;
            return;
        }
        std::vector<uint8_t>& b = p->bytes;
        uint16_t count = uint16_t((b[2] | (b[3] << 8)) & kNicByteCountMask);
        size_t dataBytes = count >= 6 ? count - 6u : 0u;
        uint16_t ctl = 0;
        // The count comes from the driver and may point past the packet; then no control word is
        // read and the frame gets no odd byte.
        if (4 + dataBytes + 2 <= b.size()) ctl = uint16_t(b[4 + dataBytes] | (b[5 + dataBytes] << 8));
        else badAccesses++;
        // An allocated packet has at least one page, so the subtraction cannot wrap below zero.
        dataBytes = std::min(dataBytes, b.size() - 6);
        std::vector<uint8_t> frame(b.begin() + 4, b.begin() + 4 + long(dataBytes));
        // The count covers an even number of data bytes. A 61-byte frame has 60 in the data area
        // and its last byte in the low half of the control word.
        if (ctl & kNicFrameOdd) frame.push_back(uint8_t(ctl));
        // 60 bytes is the Ethernet minimum without the 4-byte CRC.
        if ((tcr & kNicTcrPad) && frame.size() < 60) frame.resize(60, 0);
        uint16_t status = txFails ? 0x0000 : kNicEphTxOk;
        b[0] = uint8_t(status);
        b[1] = uint8_t(status >> 8);
        eph = uint16_t((eph & kNicEphLink) | status);
        if (txFails) {
            tcr &= uint16_t(~kNicTcrEnable);  // the transmitter stops after a failure
        } else {
            // Only queued here because mu is held; Locked passes it to the hook after unlocking.
            outgoing.push_back(std::move(frame));
            transmitted++;
            // An automatically released packet never enters txDone, so it raises no transmit
            // interrupt. A failed one does enter it, whatever this bit says, and keeps its memory
            // and status for the driver.
            if (control & kNicCtlAutoRelease) {
                Release(n);
                return;
            }
        }
        txDone.push_back(n);
    }
    // Runs after an enqueue and after a write to tcr. The enable bit is tested on each turn
    // because a failed Transmit clears it, which leaves the remaining packets queued until the
    // driver enables it again.
    void RunTransmitter() {
        while ((tcr & kNicTcrEnable) && !txQueue.empty()) {
            uint8_t n = txQueue.front();
            txQueue.pop_front();
            Transmit(n);
        }
    }
    // The receive bit takes the packet from the front of rxFifo, otherwise pnr names it. Null
    // means an empty FIFO or a number not allocated.
    Packet* PointerPacket() {
        uint8_t n;
        if (pointer & kNicPtrRx) {
            if (rxFifo.empty()) return nullptr;
            n = rxFifo.front();
        } else {
            n = pnr;
        }
        return Find(n);
    }
    // Assembles bytes low first. Each byte outside the packet reads as zero and counts as one bad
    // access, and the pointer still advances.
    uint32_t DataRead(int width) {
        Packet* p = PointerPacket();
        uint32_t off = pointer & kNicPtrOffset;
        uint32_t v = 0;
        for (int i = 0; i < width; i++) {
            if (p != nullptr && off + i < p->bytes.size()) v |= uint32_t(p->bytes[off + i]) << (8 * i);
            else badAccesses++;
        }
        // Only the offset field moves; the mode bits are kept, and an advance past the end of the
        // field wraps round to its start.
        if (pointer & kNicPtrAutoIncrement)
            pointer = uint16_t((pointer & ~kNicPtrOffset) | ((off + width) & kNicPtrOffset));
        return v;
    }
    void DataWrite(uint32_t value, int width) {
        Packet* p = PointerPacket();
        uint32_t off = pointer & kNicPtrOffset;
        for (int i = 0; i < width; i++) {
            if (p != nullptr && off + i < p->bytes.size()) p->bytes[off + i] = uint8_t(value >> (8 * i));
            else badAccesses++;  // past the pages allocated, or no packet
        }
        if (pointer & kNicPtrAutoIncrement)
            pointer = uint16_t((pointer & ~kNicPtrOffset) | ((off + width) & kNicPtrOffset));
    }
    // The command takes effect at once. Busy is only acted out by the MMU register reads that
    // follow, which count busyLeft down.
    void MmuCommand(uint16_t value) {
        busyLeft = busyReads;
        switch (value & kNicMmuCommandBits) {
        case kNicMmuAlloc: {  // low bits: pages - 1
            allocDone = false;
            arr = kNicArrFailed;
            int pages = (value & kNicMmuPagesBits) + 1;
            // Recorded before the attempt, so a request that cannot be met now stays waiting. A
            // new request replaces one still waiting.
            pendingAllocPages = pages;
            TryPendingAllocation();
            break;
        }
        case kNicMmuReset:
            ResetMmu();
            break;
        // The number stays allocated until the driver puts it in pnr and issues a release, or
        // resets the MMU.
        case kNicMmuRemove:  // the received frame, its memory kept
            if (!rxFifo.empty()) rxFifo.pop_front();
            break;
        case kNicMmuRemoveRelease:
            if (!rxFifo.empty()) {
                uint8_t n = rxFifo.front();
                rxFifo.pop_front();
                Release(n);
            }
            break;
        case kNicMmuRelease:
            Release(pnr);
            break;
        case kNicMmuEnqueue:
            if (Find(pnr) == nullptr) {
                badAccesses++;
                break;
            }
            txQueue.push_back(pnr);
            RunTransmitter();
            break;
        default:
            break;
        }
    }
    // Expects an even offset. Some reads change state: the MMU register counts down its busy
    // answers and the data ports may move the pointer.
    uint16_t Read16(uint32_t reg) {
        if (reg == kNicBankSelect) return uint16_t(kNicBankSelectHigh | bank);
        switch (bank) {
        case 0:
            switch (reg) {
            case kNicTcr: return tcr;
            // The link bit comes from the knob at the time of reading, not from the stored status.
            case kNicEph: return uint16_t((eph & ~kNicEphLink) | (link ? kNicEphLink : 0));
            case kNicRcr: return resetReadsBack ? rcr : uint16_t(rcr & ~kNicRcrSoftReset);
            case kNicCounter: return 0;
            // Total pages in the high byte, free pages in the low: 24 pages with 10 in use read as
            // 0x180E. The floor of zero matters when the total was lowered below the use.
            case kNicMir: return uint16_t(totalPages << 8 | std::max(0, totalPages - UsedPages()));
            case kNicMcr: return 0;
            default: return 0;
            }
        case 1:
            switch (reg) {
            case kNicConfig: return config;
            case kNicBase: return base;
            case kNicIa: case kNicIa + 2: case kNicIa + 4: return ia[(reg - kNicIa) / 2];
            case kNicGeneral: return general;
            case kNicControl: return control;
            default: return 0;
            }
        case 2:
            switch (reg) {
            case kNicMmu:
                if (busyReads < 0) return kNicMmuBusy;
                if (busyLeft > 0) {
                    busyLeft--;
                    return kNicMmuBusy;
                }
                return 0;
            case kNicPnr: return uint16_t(pnr | (arr << 8));
            case kNicFifo: {
                // Reading only looks at the fronts of the queues; MMU commands and the transmit
                // acknowledge remove them.
                uint8_t tx = txDone.empty() ? kNicFifoEmpty : txDone.front();
                uint8_t rx = rxFifo.empty() ? kNicFifoEmpty : rxFifo.front();
                return uint16_t(tx | (rx << 8));
            }
            case kNicPointer: return pointer;
            case kNicData: case kNicData2: return uint16_t(DataRead(2));
            case kNicInterrupt: return uint16_t(Status() | (intMask << 8));
            default: return 0;
            }
        default:
            switch (reg) {
            case kNicMt: case kNicMt + 2: case kNicMt + 4: case kNicMt + 6: return mt[(reg - kNicMt) / 2];
            case kNicMgmt: return mgmt;
            case kNicRevision: return revision;
            default: return 0;
            }
        }
    }
    // byteMask names the halves being written, and v must already have its byte in the right half.
    // A byte 0xAB for the upper half arrives as 0xAB00 with mask 0xFF00 and turns 0x1234 into
    // 0xAB34.
    void Write16(uint32_t reg, uint16_t v, uint16_t byteMask) {
        auto merge = [&](uint16_t old) { return uint16_t((old & ~byteMask) | (v & byteMask)); };
        if (reg == kNicBankSelect) {
            if (byteMask & 0x00FF) bank = v & 3;
            return;
        }
        switch (bank) {
        case 0:
            if (reg == kNicTcr) {
                tcr = merge(tcr);
                // Setting the enable bit sends the packets that were queued while it was off.
                RunTransmitter();
            } else if (reg == kNicRcr) {
                uint16_t before = rcr;
                rcr = merge(rcr);
                // The reset runs only when the bit goes from 0 to 1. The written value is then
                // restored, so the bit stays set, and Deliver refuses frames, until the driver
                // clears it.
                if ((rcr & kNicRcrSoftReset) && !(before & kNicRcrSoftReset)) {
                    uint16_t keep = rcr;
                    SoftReset();
                    rcr = keep;
                }
            }
            break;
        case 1:
            if (reg == kNicConfig) config = merge(config);
            else if (reg == kNicBase) base = merge(base);
            else if (reg >= kNicIa && reg <= kNicIa + 4) ia[(reg - kNicIa) / 2] = merge(ia[(reg - kNicIa) / 2]);
            else if (reg == kNicGeneral) general = merge(general);
            else if (reg == kNicControl) {
                control = merge(control);
                if (!(control & kNicCtlLinkIrq)) ephPending = false;  // clearing the enable acknowledges
            }
            break;
        case 2:
            if (reg == kNicMmu) {
                // The command is in the low byte; a byte write to the upper half must not run one.
                if (byteMask & 0x00FF) MmuCommand(v & 0xFF);
            } else if (reg == kNicPnr) {
                if (byteMask & 0x00FF) pnr = uint8_t(v & kNicPnrMask);
            } else if (reg == kNicPointer) {
                pointer = merge(pointer);
            } else if (reg == kNicData || reg == kNicData2) {
                // A byte write stores a single byte and advances the pointer by one, so the byte
                // is first brought down from its half.
                if (byteMask == 0xFFFF) DataWrite(v, 2);
                else DataWrite(byteMask == 0x00FF ? v : v >> 8, 1);
            } else if (reg == kNicInterrupt) {
                if (byteMask & 0x00FF) {
                    uint8_t ack = uint8_t(v);
                    // One acknowledge removes one finished packet. If others remain, the status
                    // bit and the line stay up. The packet's memory is not released here.
                    if ((ack & kNicIntTx) && !txDone.empty()) txDone.pop_front();
                    if (ack & kNicIntOverrun) overrun = false;
                }
                // The mask has its own half, so a byte write can change it without acknowledging
                // anything.
                if (byteMask & 0xFF00) intMask = uint8_t(v >> 8);
            }
            break;
        default:
            if (reg <= kNicMt + 6) mt[(reg - kNicMt) / 2] = merge(mt[(reg - kNicMt) / 2]);
            else if (reg == kNicMgmt) mgmt = merge(mgmt);
            break;
        }
    }
    // Refuses anything shorter than a destination address before looking at the mode bits, so
    // Deliver may read the first six bytes of an accepted frame.
    bool Accepts(const std::vector<uint8_t>& f) {
        if (f.size() < 6) return false;
        if (rcr & kNicRcrPromiscuous) return true;
        const uint8_t* d = f.data();
        if (d[0] & 1) {
            bool broadcast = std::all_of(d, d + 6, [](uint8_t b) { return b == 0xFF; });
            if (broadcast || (rcr & kNicRcrAllMulti)) return true;
            uint32_t c = AddressCrc(d, 6);
            // The top six CRC bits pick one of 64 table bits. If they are 101011, the byte is 5
            // and the bit is 3, which is bit 11 of mt[2].
            uint8_t byte = uint8_t(c >> 29), bit = uint8_t((c >> 26) & 7);
            return (mt[byte / 2] >> (8 * (byte & 1) + bit)) & 1;
        }
        for (int i = 0; i < 3; i++)
            if (d[2 * i] != uint8_t(ia[i]) || d[2 * i + 1] != uint8_t(ia[i] >> 8)) return false;
        return true;
    }
};

BankedNicModel::BankedNicModel() : s_(std::make_unique<State>()) { PowerOn(); }
BankedNicModel::~BankedNicModel() = default;

// Feeds each byte lowest bit first into a register that shifts left, as Ethernet does. The result
// is not complemented: the multicast hash uses it as it is, and Deliver inverts it for the frame
// check sequence.
uint32_t BankedNicModel::AddressCrc(const uint8_t* bytes, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; i++) {
        uint8_t b = bytes[i];
        for (int k = 0; k < 8; k++) {
            uint32_t in = ((crc >> 31) ^ b) & 1;
            crc <<= 1;
            if (in) crc ^= 0x04C11DB7u;
            b >>= 1;
        }
    }
    return crc;
}

// One access under the model's lock; the line follows the registers. The
// GPIO and the interrupt controller are told outside the lock, and a change
// takes lineMu before the lock is left, so that changes reach the pin in the
// order they were made. Frames sent go to the hook outside both.
template <typename F>
static auto Locked(BankedNicModel::State& s, F f) {
    std::unique_lock lock(s.mu);
    auto result = f();
    const bool asserted = s.Asserted();
    // Only the net change counts: a level that drops and returns within f causes no edge on the
    // pin and no count in lineRises.
    const bool changed = asserted != s.line;
    std::unique_lock<std::mutex> lineLock;
    GpioModel* gpio = s.gpio;
    const int pin = s.pin;
    if (changed) {
        s.line = asserted;
        if (asserted) s.lineRises++;
        lineLock = std::unique_lock(s.lineMu);
    }
    std::function<void(const std::vector<uint8_t>&)> hook;
    std::vector<std::vector<uint8_t>> frames;
    // Swapping under mu gives each frame to exactly one caller. Without a hook the frames are
    // dropped.
    if (!s.outgoing.empty()) {
        frames.swap(s.outgoing);
        hook = s.txHook;
        // Counted before mu is left, so SetTransmitHook cannot miss a copy that is about to run.
        if (hook) s.hookCalls++;
    }
    lock.unlock();
    if (changed && gpio != nullptr && pin >= 0) gpio->DriveInput(pin, asserted);
    if (lineLock.owns_lock()) lineLock.unlock();
    if (hook) {
        // The hook may access the chip, since no lock is held, but it must not call
        // SetTransmitHook, which would wait for this very call to end.
        for (const auto& frame : frames) hook(frame);
        std::lock_guard relock(s.mu);
        if (--s.hookCalls == 0) s.hookIdle.notify_all();
    }
    return result;
}

uint32_t BankedNicModel::Read(uint32_t offset, int width) {
    return Locked(*s_, [&]() -> uint32_t {
        if (offset >= kBankedNicRegisterBytes) return 0xFFFFFFFFu;
        if (width == 4) return s_->Read16(offset & ~1u) | (uint32_t(s_->Read16((offset & ~1u) + 2)) << 16);
        // The data port moves one byte for a byte access.
        if (width == 1 && s_->bank == 2 && (offset & ~1u) == 8) return s_->DataRead(1);
        // Other registers are read whole and the wanted half picked out, so even a byte read of
        // the MMU register uses up one busy answer.
        uint16_t v = s_->Read16(offset & ~1u);
        return width == 1 ? (offset & 1 ? v >> 8 : v & 0xFF) : v;
    });
}

// One lock for the run: the same reads, in order, as one Read each.
void BankedNicModel::ReadWords(uint32_t offset, uint16_t* out, uint32_t count) {
    Locked(*s_, [&] {
        // The offset does not move. On a data port with auto-increment, each turn takes the
        // packet's next word.
        for (uint32_t i = 0; i < count; i++)
            out[i] = offset < kBankedNicRegisterBytes ? s_->Read16(offset & ~1u) : 0xFFFF;
        return 0;
    });
}

void BankedNicModel::Write(uint32_t offset, uint32_t value, int width) {
    Locked(*s_, [&] {
        if (offset >= kBankedNicRegisterBytes) return 0;
        // Recorded before the write acts, so a bank select is logged under the bank it leaves.
        if (s_->writes.size() < kWriteLogLimit) s_->writes.push_back({s_->bank, offset, value, width});
        uint32_t reg = offset & ~1u;
        if (width == 4) {
            // The low half goes first; halves written to the data ports with auto-increment
            // therefore land in ascending order.
            s_->Write16(reg, uint16_t(value), 0xFFFF);
            s_->Write16(reg + 2, uint16_t(value >> 16), 0xFFFF);
        } else if (width == 2) {
            s_->Write16(reg, uint16_t(value), 0xFFFF);
        } else if (offset & 1) {
            s_->Write16(reg, uint16_t(value << 8), 0xFF00);
        } else {
            s_->Write16(reg, uint16_t(value & 0xFF), 0x00FF);
        }
        return 0;
    });
}

// Goes through Locked so that a raised line is dropped on the pin too: SoftReset clears the mask
// and with it the line.
void BankedNicModel::PowerOn() {
    Locked(*s_, [&] {
        State& s = *s_;
        s.bank = 0;
        s.SoftReset();
        s.eph = 0;
        s.general = 0;
        s.pnr = 0;
        s.pointer = 0;
        s.busyLeft = 0;
        s.transmitted = s.received = s.overruns = s.filtered = s.badAccesses = s.lineRises = 0;
        s.writes.clear();
        // Low byte first: an address starting 00:80 gives ia[0] the value 0x8000.
        for (int i = 0; i < 3; i++) s.ia[i] = uint16_t(s.mac[2 * i] | (s.mac[2 * i + 1] << 8));
        return 0;
    });
}

// Drives the present level at once, because Locked reports only changes and the new pin would
// otherwise stay wrong until the next one.
void BankedNicModel::ConnectGpio(GpioModel* gpio, int pin) {
    std::unique_lock lock(s_->mu);
    s_->gpio = gpio;
    s_->pin = gpio != nullptr ? pin : -1;
    const bool level = s_->line;
    std::unique_lock lineLock(s_->lineMu);
    lock.unlock();
    if (gpio != nullptr && pin >= 0) gpio->DriveInput(pin, level);
}

void BankedNicModel::SetTransmitHook(std::function<void(const std::vector<uint8_t>&)> hook) {
    std::unique_lock lock(s_->mu);
    s_->txHook = std::move(hook);
    // A copy of the old hook may still be running on another thread: what it
    // reaches must outlive it, so wait until none is.
    s_->hookIdle.wait(lock, [&] { return s_->hookCalls == 0; });
}

// True only if the frame was stored. A disabled or resetting receiver refuses it uncounted, the
// filter counts it in filtered, and lack of room sets the overrun interrupt.
bool BankedNicModel::Deliver(const std::vector<uint8_t>& frame, RxFault fault) {
    return Locked(*s_, [&] {
        State& s = *s_;
        if (!(s.rcr & kNicRcrEnable) || (s.rcr & kNicRcrSoftReset)) return false;
        if (!s.Accepts(frame)) {
            s.filtered++;
            return false;
        }
        std::vector<uint8_t> data = frame;
        if (!(s.rcr & kNicRcrStripCrc)) {
            uint32_t fcs = ~AddressCrc(frame.data(), frame.size());
            // Stored as it travels: the complement of the register, bit-reversed per byte.
            uint32_t reflected = 0;
            for (int i = 0; i < 32; i++)
                if (fcs & (1u << i)) reflected |= 1u << (31 - i);
            for (int i = 0; i < 4; i++) data.push_back(uint8_t(reflected >> (8 * i)));
        }
        size_t total = data.size() + 6;
        int pages = int((total + kPageBytes - 1) / kPageBytes);
        // The queue limit and size are tested first, so a refused frame allocates nothing. The
        // largest, 2042 bytes plus 6, fills eight pages exactly.
        int n = int(s.rxFifo.size()) >= s.rxFifoLimit || data.size() > 2042 ? -1 : s.Allocate(pages);
        if (n < 0) {
            s.overrun = true;
            s.overruns++;
            return false;
        }
        std::vector<uint8_t>& b = s.packets[n].bytes;
        uint16_t status = fault.statusBits;
        if (frame[0] & 1) status |= std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t x) { return x == 0xFF; })
                                        ? 0x4000
                                        : 0x0001;
        bool odd = data.size() & 1;
        // The odd byte is left out of the count and flagged in the control word: 61 data bytes
        // give 60 + 6 = 66. The fault's delta falsifies the count without moving the data.
        int count = int(data.size() & ~size_t(1)) + 6 + fault.byteCountDelta;
        uint16_t countWord = uint16_t(std::clamp(count, 0, 0x7FF));
        b[0] = uint8_t(status);
        b[1] = uint8_t(status >> 8);
        b[2] = uint8_t(countWord);
        b[3] = uint8_t(countWord >> 8);
        size_t even = data.size() & ~size_t(1);
        std::memcpy(&b[4], data.data(), even);
        uint16_t ctl = odd ? uint16_t(0x6000 | data.back()) : uint16_t(0x4000);
        b[4 + even] = uint8_t(ctl);
        b[5 + even] = uint8_t(ctl >> 8);
        s.rxFifo.push_back(uint8_t(n));
        s.received++;
        return true;
    });
}

// Changes only the stored address; the ia registers take it over at the next PowerOn.
void BankedNicModel::SetStationAddress(const uint8_t mac[6]) {
    std::lock_guard lock(s_->mu);
    std::memcpy(s_->mac, mac, 6);
}

void BankedNicModel::SetRevision(uint16_t value) {
    std::lock_guard lock(s_->mu);
    s_->revision = value;
}

// The interrupt becomes pending only for a real change while it is enabled; the link bit in the
// status follows in either case.
void BankedNicModel::SetLink(bool up) {
    Locked(*s_, [&] {
        if (s_->link != up && (s_->control & kNicCtlLinkIrq)) s_->ephPending = true;
        s_->link = up;
        return 0;
    });
}

void BankedNicModel::SetTotalPages(int pages) {
    Locked(*s_, [&] { return s_->totalPages = std::clamp(pages, 1, 126); });
}

void BankedNicModel::SetRxFifoLimit(int frames) {
    std::lock_guard lock(s_->mu);
    s_->rxFifoLimit = std::max(frames, 0);
}

void BankedNicModel::SetLineDead(bool dead) {
    std::lock_guard lock(s_->mu);
    s_->lineDead = dead;  // takes effect at the next change of the registers
}

// Clearing the knob completes a waiting allocation at once if memory allows, which can raise the
// line.
void BankedNicModel::SetAllocationStuck(bool stuck) {
    Locked(*s_, [&] {
        s_->allocStuck = stuck;
        s_->TryPendingAllocation();
        return 0;
    });
}

void BankedNicModel::SetMmuBusyReads(int reads) {
    std::lock_guard lock(s_->mu);
    s_->busyReads = reads;
    s_->busyLeft = 0;
}

void BankedNicModel::SetResetReadsBack(bool readsBack) {
    std::lock_guard lock(s_->mu);
    s_->resetReadsBack = readsBack;
}

void BankedNicModel::SetTransmitFails(bool fails) {
    std::lock_guard lock(s_->mu);
    s_->txFails = fails;
}

std::vector<BankedNicModel::RegisterWrite> BankedNicModel::Writes() {
    std::lock_guard lock(s_->mu);
    return s_->writes;
}

void BankedNicModel::ClearWrites() {
    std::lock_guard lock(s_->mu);
    s_->writes.clear();
}

// Looks at a register without disturbing the driver: the bank is switched under mu and put back
// before anyone can see it.
uint16_t BankedNicModel::Register(int bank, uint32_t offset) {
    std::lock_guard lock(s_->mu);
    State& s = *s_;
    if (bank == 2 && (offset == 0 || offset == 8 || offset == 10)) return 0;  // reads with side effects
    int saved = s.bank;
    s.bank = bank & 3;
    uint16_t v = s.Read16(offset & 14);
    s.bank = saved;
    return v;
}

int BankedNicModel::Bank() {
    std::lock_guard lock(s_->mu);
    return s_->bank;
}

bool BankedNicModel::LineAsserted() {
    std::lock_guard lock(s_->mu);
    return s_->line;
}

void BankedNicModel::StationAddress(uint8_t mac[6]) {
    std::lock_guard lock(s_->mu);
    for (int i = 0; i < 3; i++) {
        mac[2 * i] = uint8_t(s_->ia[i]);
        mac[2 * i + 1] = uint8_t(s_->ia[i] >> 8);
    }
}

// mt[0] supplies the lowest 16 bits, so the bit number equals the hash: byte 5, bit 3 is bit 43.
uint64_t BankedNicModel::MulticastTable() {
    std::lock_guard lock(s_->mu);
    uint64_t t = 0;
    for (int i = 0; i < 4; i++) t |= uint64_t(s_->mt[i]) << (16 * i);
    return t;
}

int BankedNicModel::FreePages() {
    std::lock_guard lock(s_->mu);
    return s_->totalPages - s_->UsedPages();
}

int BankedNicModel::PacketsAllocated() {
    std::lock_guard lock(s_->mu);
    return s_->packetsUsed;
}

size_t BankedNicModel::RxQueued() {
    std::lock_guard lock(s_->mu);
    return s_->rxFifo.size();
}

#define NIC_COUNTER(name, field)                \
    uint32_t BankedNicModel::name() {            \
        std::lock_guard lock(s_->mu);            \
        return s_->field;                        \
    }
NIC_COUNTER(Transmitted, transmitted)
NIC_COUNTER(Received, received)
NIC_COUNTER(Overruns, overruns)
NIC_COUNTER(Filtered, filtered)
NIC_COUNTER(BadAccesses, badAccesses)
NIC_COUNTER(LineRises, lineRises)
#undef NIC_COUNTER

// ---- the bus-wired chip ------------------------------------------------------

namespace {

// The chip's 64 KiB chip-select window: its registers at offset 0x300, all
// ones elsewhere.
class BusWindow : public RegisterModel {
public:
    // An access must lie wholly within the registers; one that straddles an edge reads as all
    // ones.
    uint32_t Read(uint32_t offset, int width) override {
        uint32_t reg = kBankedNicBusRegisters - kBankedNicBusWindow;
        if (offset >= reg && offset + width <= reg + kBankedNicRegisterBytes) return chip.Read(offset - reg, width);
        // Four bytes are handled apart because shifting a 32-bit value by 32 is undefined.
        return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    }
    void Write(uint32_t offset, uint32_t value, int width) override {
        uint32_t reg = kBankedNicBusRegisters - kBankedNicBusWindow;
        if (offset >= reg && offset + width <= reg + kBankedNicRegisterBytes) chip.Write(offset - reg, value, width);
    }
    BankedNicModel chip;
};

BusWindow& TheBusWindow() {
    static BusWindow* w = new BusWindow;  // reached from driver threads at exit
    return *w;
}

}  // namespace

BankedNicModel& BusNic() { return TheBusWindow().chip; }

// Detaching first allows repeated calls and keeps the bus away during power-on. The window is
// attached last, once the chip is reset and its line connected.
void AttachBusNic(int pin) {
    BusWindow& w = TheBusWindow();
    Detach(&w);
    w.chip.PowerOn();
    w.chip.ConnectGpio(&Gpio(), pin);
    Attach(kBankedNicBusWindow, kBankedNicWindowSize, &w);
}

void DetachBusNic() {
    BusWindow& w = TheBusWindow();
    Detach(&w);
    w.chip.ConnectGpio(nullptr, -1);
}

}  // namespace platform::hw

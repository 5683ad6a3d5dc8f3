// The command core of the NOR drivers. Every operation ends in read-array mode
// and reports a failure that any chip's status shows (SR.1, 3, 4, 5) as -1,
// after clearing it.
#include "nor_core.h"

#include <cstring>

#include "board_services.h"
#include "tool_settings.h"

namespace {

void Command(const NorDevice* d, BYTE* at, NorCommand command) {
    d->bus->put(at, NorEach(d, kNorCommandHigh | DWORD(command)));
}

DWORD Get(const NorDevice* d, BYTE* at) { return d->bus->get(at); }
bool Ready(const NorDevice* d, DWORD status) { return d->bus->ready(status); }
bool Shows(const NorDevice* d, DWORD status, DWORD bits) { return (status & NorEach(d, bits)) != 0; }

// A command that failed or ran out of time: clear its status, back to read array.
int Failed(NorDevice* d, BYTE* at) {
    Command(d, at, NorCommand::ClearStatus);
    Command(d, d->base, NorCommand::ReadArray);
    return -1;
}

// Reads the status at `at` up to `polls` times, `us` apart, until every chip
// is ready. A poll waits before its read, after a command has just been
// given; or after it, with `writeBuffer` asking for the buffer before each read.
enum class Wait { BeforeRead, AfterRead };

DWORD Poll(NorDevice* d, BYTE* at, int polls, DWORD us, Wait wait, bool writeBuffer = false) {
    DWORD status = 0;
    for (int poll = 0; poll < polls; ++poll) {
        if (wait == Wait::BeforeRead) DelayMicroseconds(us);
        if (writeBuffer) Command(d, at, NorCommand::WriteToBuffer);
        status = Get(d, at);
        if (Ready(d, status)) break;
        if (wait == Wait::AfterRead) DelayMicroseconds(us);
    }
    return status;
}

// The status now, and when not yet ready, polled until it is.
DWORD WaitReady(NorDevice* d, BYTE* at, int polls, DWORD us) {
    const DWORD status = Get(d, at);
    return Ready(d, status) ? status : Poll(d, at, polls, us, Wait::BeforeRead);
}

// The id an operation is judged by: the 16-bit driver reads it again for
// each, the pair keeps the one it identified at initialisation.
DWORD JudgedId(NorDevice* d) { return NorPair(d) ? d->id : NorIdentify(d, d->base); }

BYTE* Word(const NorDevice* d, BYTE* block, DWORD index) { return block + index * d->bus->width; }
DWORD BlockSize(const NorDevice* d, const BYTE* address) { return ChipBlockSize(&d->chip, d->base, address); }

// The bus word of `source` at byte `index`; bytes past `length` read 0xFF.
DWORD SourceWord(const NorDevice* d, const BYTE* source, DWORD index, DWORD length) {
    BYTE b[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const DWORD width = d->bus->width, left = length - index;
    std::memcpy(b, source + index, left >= width ? width : left);
    DWORD value = 0;
    for (DWORD i = 0; i < width; ++i) value |= DWORD(b[i]) << (8 * i);
    return value;
}

void Tell(const NorDevice* d, DWORD id) {
    const FlashChip& c = d->chip;
    if (NorPair(d))
        Say(VERB_INFO, "Flash32 Id:0x%x Wb%d b%d,0x%x,0x%x\n\r", unsigned(id & 0xFFFF), int(d->bufferWords),
            int(c.paramBlockCount), unsigned(c.paramBlockSize), unsigned(c.mainBlockSize));
    else
        Say(VERB_INFO, "Flash16 Id:0x%x Size:0x%x Wb%d b%d,0x%x,0x%x\n\r", unsigned(id & 0xFFFF),
            unsigned(c.chipSize), int(d->bufferWords), int(c.paramBlockCount), unsigned(c.paramBlockSize),
            unsigned(c.mainBlockSize));
}

}  // namespace

FlashChip* NorInit(NorDevice* d, BYTE* base, const FlashChipOps& ops) {
    d->chip = FlashChip{};
    d->chip.allOnes = 0xFFFF;
    d->chip.initialBase = base;
    d->chip.currentBase = base;
    d->base = base;
    d->chip.ops = ops;
    d->id = NorIdentify(d, base);
    return &d->chip;
}

void NorReset(NorDevice* d) {
    d->chip = FlashChip{};
    d->base = nullptr;
    d->bufferWords = 16;
    d->id = 0;
    d->told = false;
}

DWORD NorIdentify(NorDevice* d, BYTE* base) {
    // The pair is given read array twice.
    if (NorPair(d)) Command(d, base, NorCommand::ReadArray);
    Command(d, base, NorCommand::ReadArray);
    Command(d, base, NorCommand::ReadId);
    d->chip.manufacturer = Get(d, Word(d, base, kNorIdManufacturer)) & 0xFFFF;
    const DWORD id = Get(d, Word(d, base, kNorIdDevice));
    d->chip.deviceId = id;
    // A chip's buffer of 2^n bytes, n in the low four bits; other sizes keep the last.
    switch (Get(d, Word(d, base, kNorIdBufferSize)) & 0xF) {
        case 5: d->bufferWords = 16; break;
        case 6: d->bufferWords = 32; break;
        case 10: d->bufferWords = 512; break;
        default: break;
    }
    Command(d, base, NorCommand::ReadArray);
    NorSetGeometry(d, id);
    if (!d->told) {
        d->told = true;
        Tell(d, id);
    }
    return id;
}

int NorReidentify(NorDevice* d) {
    const DWORD verbosity = Settings().verbosity;
    Settings().verbosity = 0;
    NorIdentify(d, d->base);
    Settings().verbosity = verbosity;
    return 0;
}

DWORD NorEnterIdMode(NorDevice* d, BYTE* address) {
    Command(d, address, NorCommand::ReadArray);
    Command(d, address, NorCommand::ReadId);
    d->chip.manufacturer = Get(d, address) & 0xFFFF;
    return d->chip.manufacturer;
}

FlashChip* NorSetBase(NorDevice* d, BYTE* address) {
    d->base = address;
    d->chip.currentBase = address;
    return &d->chip;
}

void NorRestoreBase(NorDevice* d) { d->base = d->chip.currentBase; }

DWORD NorReadConfiguration(NorDevice* d, DWORD flag) {
    // Only the pair has one to set.
    if (!NorPair(d)) return flag;
    Command(d, d->base, NorCommand::ReadArray);
    Command(d, d->base, NorCommand::LockSetup);
    Command(d, flag ? d->base + kNorConfigurationOffset : d->base, NorCommand::SetConfiguration);
    return 0;
}

DWORD NorReadStatus(NorDevice* d) {
    Command(d, d->base, NorCommand::ReadArray);
    Command(d, d->base, NorCommand::ReadStatus);
    const DWORD status = Get(d, d->base);
    Command(d, d->base, NorCommand::ReadArray);
    return status;
}

DWORD NorReadLockState(NorDevice* d, BYTE* block) {
    Command(d, block, NorCommand::ReadArray);
    Command(d, block, NorCommand::ReadId);
    Get(d, Word(d, block, kNorIdDevice));  // the device ids, as the chips give them there
    const DWORD lock = Get(d, Word(d, block, kNorIdLock));
    Command(d, block, NorCommand::ReadArray);
    return lock;
}

int NorUnlockBlock(NorDevice* d, BYTE* block) {
    // Any chip's part of the block may be locked.
    if (!Shows(d, NorReadLockState(d, block), kNorLocked)) return 0;
    Command(d, block, NorCommand::LockSetup);
    Command(d, block, NorCommand::Confirm);
    if (!Ready(d, WaitReady(d, block, kNorUnlockPolls, kNorUnlockPollUs))) return Failed(d, block);
    if (Shows(d, NorReadStatus(d), kNorErrors)) return Failed(d, block);
    Command(d, block, NorCommand::ClearStatus);
    Command(d, block, NorCommand::ReadArray);
    return 0;
}

int NorEraseBlock(NorDevice* d, BYTE* block) {
    if (!NorCanErase(d, JudgedId(d))) return -1;
    Command(d, block, NorCommand::ReadArray);
    Command(d, block, NorCommand::ClearStatus);
    Command(d, block, NorCommand::BlockErase);
    Command(d, block, NorCommand::Confirm);
    const int polls = NorPair(d) ? kNorErasePolls32 : kNorErasePolls16;
    DWORD status = WaitReady(d, block, polls, kNorErasePollUs);
    if (!Ready(d, status)) return Failed(d, block);
    DWORD failing = kNorErrors;
    if (NorPair(d)) {
        // The pair resumes an erase that either chip reports suspended.
        status = Get(d, block);
        if (Shows(d, status, kNorSuspended)) status = Get(d, block);
        if (Shows(d, status, kNorSuspended)) {
            Command(d, block, NorCommand::ReadArray);
            Get(d, block);
            Command(d, block, NorCommand::Confirm);
            status = WaitReady(d, block, polls, kNorErasePollUs);
            if (!Ready(d, status)) return Failed(d, block);
        }
    } else {
        // The 16-bit driver does not resume: an erase left suspended did not erase the block.
        failing |= kNorSuspended;
    }
    if (Shows(d, status, failing)) return Failed(d, block);
    if (NorPair(d)) Command(d, block, NorCommand::ClearStatus);
    Command(d, d->base, NorCommand::ReadArray);
    return 0;
}

int NorEraseRange(NorDevice* d, BYTE* first, BYTE* last) {
    if (last < first) return 0;
    // The pair's block erase alone judges its id.
    if (!NorPair(d) && !NorCanErase(d, JudgedId(d))) return -1;
    BYTE* r = ChipBlockStart(d->base, first, BlockSize(d, first));
    do {
        // The size of the block at r, not of the one before it.
        const DWORD s = BlockSize(d, r);
        // A locked block refuses its erase and every later program.
        if (NorUnlockBlock(d, r) == -1) return -1;
        if (!IsBlank(r, r + s) && NorEraseBlock(d, r) == -1) return -1;
        if (NorPair(d)) {
            Command(d, r, NorCommand::ClearStatus);
            Command(d, r, NorCommand::ReadArray);
        }
        r += s;
    } while (r <= last);
    return 0;
}

int NorProgramWord(NorDevice* d, BYTE* address, DWORD value) {
    Command(d, address, NorCommand::WordProgram);
    d->bus->put(address, value);
    const DWORD status = Poll(d, address, kNorProgramPolls, kNorProgramPollUs, Wait::BeforeRead);
    if (!Ready(d, status) || Shows(d, status, kNorErrors)) return Failed(d, address);
    Command(d, d->base, NorCommand::ReadArray);
    return 0;
}

int NorProgramOtherWidth(NorDevice* d, BYTE* address, DWORD value) {
    if (!NorPair(d)) {
        // A 32-bit value as two bus words, the low half first.
        if (NorProgramWord(d, address, value & 0xFFFF) == -1) return -1;
        return NorProgramWord(d, address + 2, value >> 16);
    }
    // A 16-bit value into its half of the bus word that holds it.
    BYTE* word = reinterpret_cast<BYTE*>(reinterpret_cast<ULONG_PTR>(address) & ~ULONG_PTR{3});
    DWORD now = Get(d, word);
    if (reinterpret_cast<ULONG_PTR>(address) & 2)
        now = (now & 0x0000FFFFu) | (value & 0xFFFF) << 16;
    else
        now = (now & 0xFFFF0000u) | (value & 0xFFFF);
    return NorProgramWord(d, word, now);
}

int NorBufferedProgram(NorDevice* d, const BYTE* source, BYTE* destination, DWORD length) {
    if (!NorCanBuffer(d, JudgedId(d))) return -1;
    const DWORD width = d->bus->width;
    DWORD words = (length + width - 1) / width;
    DWORD index = 0;  // bytes of source done
    Command(d, d->base, NorCommand::ReadArray);
    Command(d, d->base, NorCommand::ClearStatus);
    BYTE* previous = ChipBlockStart(d->base, destination, BlockSize(d, destination));
    while (words > 0) {
        Command(d, previous, NorCommand::ClearStatus);
        Command(d, previous, NorCommand::ReadArray);
        const DWORD s = BlockSize(d, destination);
        BYTE* p = ChipBlockStart(d->base, destination, s);
        previous = p;
        DWORD status = Poll(d, p, kNorBufferFreePolls, kNorBufferPollUs, Wait::AfterRead, true);
        if (!Ready(d, status)) {
            Command(d, d->base, NorCommand::ReadArray);
            NorReadStatus(d);
            return -1;
        }
        DWORD count = d->bufferWords;
        if (words < count) count = words;
        const DWORD toBlockEnd = DWORD((p + s - destination) / width);
        if (toBlockEnd < count) count = toBlockEnd;
        d->bus->put(p, NorEach(d, count - 1));
        for (DWORD i = 0; i < count; ++i)
            d->bus->put(destination + width * i, SourceWord(d, source, index + width * i, length));
        Command(d, p, NorCommand::Confirm);
        status = Poll(d, p, kNorBufferDonePolls, kNorBufferPollUs, Wait::AfterRead);
        if (!Ready(d, status)) {
            Command(d, d->base, NorCommand::ReadArray);
            NorReadStatus(d);
            DelayMicroseconds(kNorRecoveryUs);
            return -1;
        }
        if (Shows(d, status, kNorErrors)) return Failed(d, p);
        words -= count;
        index += width * count;
        destination += width * count;
    }
    Command(d, d->base, NorCommand::ReadArray);
    return 1;
}

int NorProgram(NorDevice* d, const BYTE* source, BYTE* destination, DWORD length) {
    const DWORD id = JudgedId(d);
    if (!NorCanProgram(d, id)) return -1;
    if (length == 0) return 0;
    const DWORD width = d->bus->width, run = kNorBufferedFromWords * width;
    DWORD index = 0;
    if (NorCanBuffer(d, id) && length > run) {
        while ((reinterpret_cast<ULONG_PTR>(destination) & (run - 1)) != 0 && index < length) {
            if (NorProgramWord(d, destination, SourceWord(d, source, index, length)) == -1) return -1;
            index += width;
            destination += width;
        }
        if (index >= length) return 0;
        return NorBufferedProgram(d, source + index, destination, length - index);
    }
    NorReadStatus(d);
    for (; index < length; index += width, destination += width)
        if (NorProgramWord(d, destination, SourceWord(d, source, index, length)) == -1) return -1;
    return 0;
}

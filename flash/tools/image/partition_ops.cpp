// Dump, update and erase of a flash range, in step with the flash file system
// through "Flash Control".
#include "partition_ops.h"

#include <ceddk.h>

#include <cstdio>
#include <cstring>

#include "board_detect.h"
#include "flash_layout.h"
#include "image_file.h"
#include "image_header.h"
#include "tool_settings.h"

namespace {

// Largest erase block the buffers can take. UpdatePartition refuses flash with bigger blocks, and
// the dump and the size count use it as their chunk size.
constexpr DWORD kMaxBlock = 256u * 1024u;
// 16 MB, the same unit as the shift by 24 in DumpPartition; the two must change together.
constexpr DWORD kBank = 0x01000000u;
constexpr DWORD kDumpPiece = 0x100000u;

// The block being written, and the first block of an update, which is kept
// until the rest is in flash.
BYTE g_block[kMaxBlock + 1024];
BYTE g_first[kMaxBlock + 1024];
// Kept apart from g_block, which is overwritten with file data while the header is still needed.
BYTE g_header[IMAGE_HEADER_SIZE];

HANDLE g_flashControl = nullptr;
// True while this run owns the mutex. It makes a surplus GiveFlashControl harmless, so error paths
// may call it without knowing the state.
bool g_held = false;

bool ResetPending() { return Settings().resetMode != 0; }

bool TakeFlashControl() {
    // Created without initial ownership. If another program already made a mutex of this name, the
    // call opens that one, and both then exclude each other.
    if (g_flashControl == nullptr) g_flashControl = CreateMutexW(nullptr, FALSE, u"Flash Control");
    if (g_flashControl == nullptr) return false;
    // With a reset pending the first wait holds it until the reset.
    if (ResetPending() && g_held) return true;
    // A Win32 mutex counts repeated waits by its owner and needs as many releases. The early
    // return above keeps that count at one while a reset is pending.
    WaitForSingleObject(g_flashControl, INFINITE);
    g_held = true;
    return true;
}

// With a reset pending, an ordinary call keeps the mutex. `always` overrides that on failures and
// when the handle is closed.
void GiveFlashControl(bool always = false) {
    if (g_flashControl == nullptr || !g_held) return;
    if (ResetPending() && !always) return;
    ReleaseMutex(g_flashControl);
    g_held = false;
}

// Assembles the little-endian word byte by byte, so `p` needs no alignment.
DWORD Word(const BYTE* p) { return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24; }

// The wanted word at `i` of `buffer`, the flash's bytes past its end.
DWORD Wanted(const BYTE* buffer, DWORD length, DWORD i, DWORD current) {
    // Starts from the flash's own word so that bytes past the buffer cannot count as a difference.
    // With 0xAABBCCDD in flash and only 0x11, 0x22 left in the buffer, the result is 0xAABB2211.
    DWORD wanted = current;
    for (DWORD b = 0; b < 4 && i + b < length; ++b)
        wanted = (wanted & ~(0xFFu << (8 * b))) | DWORD(buffer[i + b]) << (8 * b);
    return wanted;
}

// First word of [offset, offset + length) that is not what `buffer` holds
// (all ones when `buffer` is 0); false when there is none.
bool FirstDifference(const BYTE* buffer, DWORD offset, DWORD length, DWORD* at, DWORD* have, DWORD* want) {
    for (DWORD i = 0; i < length; i += 4) {
        const DWORD current = ReadFlashWord(offset + i);
        const DWORD wanted = buffer != nullptr ? Wanted(buffer + i, length - i, 0, current) : 0xFFFFFFFFu;
        if (current != wanted) {
            *at = offset + i;
            *have = current;
            *want = wanted;
            return true;
        }
    }
    return false;
}

// Finds the place of a failure by comparing again. If flash matches after all, the start of the
// range is reported, and the result is EXIT_CHIP either way.
int ChipError(const BYTE* buffer, DWORD offset, DWORD length) {
    DWORD at = offset, have = 0, want = 0;
    FirstDifference(buffer, offset, length, &at, &have, &want);
    Say(VERB_ERROR, "\n\rFlash error at 0x%08x\n\r", unsigned(at));
    return EXIT_CHIP;
}

// Every range written or erased is read back.
int Verify(const BYTE* buffer, DWORD offset, DWORD length) {
    DWORD at, have, want;
    if (!FirstDifference(buffer, offset, length, &at, &have, &want)) return EXIT_DONE;
    ToolSettings& s = Settings();
    // Only a failed read-back is recorded in the settings; ChipError leaves both fields alone.
    s.failureFlag = -1;
    ++s.failureCount;
    Say(VERB_ERROR, "\n\rVerify failed at 0x%08x: 0x%08x != 0x%08x\n\r", unsigned(at), unsigned(have),
        unsigned(want));
    return EXIT_VERIFY;
}

int EraseChecked(DWORD start, DWORD length) {
    // EraseFlashRange takes an end address, while the checks take a length. The null buffer makes
    // them expect all ones, the erased state.
    if (EraseFlashRange(start, start + length) < 0) return ChipError(nullptr, start, length);
    return Verify(nullptr, start, length);
}

// Unlocks each physical block of [offset, offset + length): parameter blocks
// lie inside one main block.
int UnlockRange(DWORD offset, DWORD length) {
    FlashChip* chip = GetFlashChip();
    BYTE* base = FlashAddress(0);
    const DWORD end = offset + length;
    DWORD at = offset;
    while (at < end) {
        if (UnlockFlashBlock(at) < 0) return -1;
        const DWORD size = ChipBlockSize(chip, base, FlashAddress(at));
        // Rounds down to the start of the current block, then steps over it. From 0x12000 with
        // 0x8000 blocks this gives 0x18000. The size is asked anew at each step because it can
        // change within the range.
        at = (at / size) * size + size;
    }
    return 0;
}

// Neither erases nor unlocks; the caller must have prepared the range.
int ProgramChecked(const BYTE* buffer, DWORD offset, DWORD length) {
    if (ProgramFlashRange(buffer, offset, length) < 0) return ChipError(buffer, offset, length);
    return Verify(buffer, offset, length);
}

// Writes one block whose compare result is `r` (1 or 3); the shown
// characters first.
int WriteBlock(const BYTE* buffer, DWORD offset, DWORD length, DWORD blockSize, int r) {
    const bool marks = (Settings().verbosity & VERB_PROGRESS) != 0;
    // Bit 1 of the compare result means the block has to be erased first. The whole block is
    // erased although only `length` bytes are programmed, so the rest of it ends up all ones.
    if (r & 2) {
        if (marks) Say(VERB_PROGRESS, "W");
        else Say(VERB_BLOCKS, "\rF@:0x%08x %d E", unsigned(offset), r);
        if (int e = EraseChecked(offset, blockSize)) return e;
    } else {
        if (marks) Say(VERB_PROGRESS, "w");
        else Say(VERB_BLOCKS, "\rF@:0x%08x %d -", unsigned(offset), r);
        // Without an erase, bytes of the block past `length` keep their old content.
        if (UnlockRange(offset, length) < 0) return ChipError(buffer, offset, length);
    }
    Say(VERB_BLOCKS, "W\n");
    return ProgramChecked(buffer, offset, length);
}

void ShowSame(DWORD offset) {
    if (Settings().verbosity & VERB_PROGRESS) Say(VERB_PROGRESS, "-");
    else Say(VERB_BLOCKS, "\rF@:0x%08x %d -- \n", unsigned(offset), 0);
}

// Bytes of the whole file, read through the file layer; -1 on a read error.
long long FileBytes(IMAGEFILE file) {
    // Uses g_block as scratch space and leaves the file at its end, so the caller has to seek back
    // before reading data.
    long long total = 0;
    for (;;) {
        const long got = ImageRead(g_block, 1, kMaxBlock, file);
        if (got < 0) return -1;
        // A read of nothing counts as the end only if the file layer reports end of file and no
        // error; otherwise a broken file would pass as a shorter one.
        if (got == 0) return ImageEof(file) && !ImageError(file) ? total : -1;
        total += got;
    }
}

// Fills `buffer` with up to `want` bytes; -1 on a read error.
long ReadFull(BYTE* buffer, DWORD want, IMAGEFILE file) {
    // Collects short reads until the request is filled, so a result below `want` means the file
    // has ended. UpdatePartition relies on this to keep its data aligned to blocks.
    DWORD have = 0;
    while (have < want) {
        const long got = ImageRead(buffer + have, 1, want - have, file);
        if (got < 0) return -1;
        if (got == 0) return ImageError(file) ? -1 : long(have);
        have += DWORD(got);
    }
    return long(have);
}

// Common exit for failures once the file is open. A nonzero code gives up the mutex even with a
// reset pending.
int UpdateEnd(IMAGEFILE file, int code) {
    GiveFlashControl(code != EXIT_DONE);
    ImageClose(file);
    return code;
}

// For use before the first flash write only, as EXIT_IMAGE promises that nothing was changed.
int Refuse(IMAGEFILE file, const char* why) {
    Say(VERB_ERROR, "Sorry Image refused: %s\n\r", why);
    return UpdateEnd(file, EXIT_IMAGE);
}

int ReadError(IMAGEFILE file) {
    Say(VERB_ERROR, "\n\rRead error in %s\n\r", Settings().imageName);
    return UpdateEnd(file, EXIT_FILE);
}

// Room a boot bitmap of `length` bytes at a record leaves before the
// operating system's record.
ULONGLONG BitmapRoom(DWORD length, DWORD blockSize) {
    // Whole blocks taken by the 24 fixed record bytes and the bitmap, with the table words not
    // counted. With 0x20000 blocks, 0x3FFF0 bytes become 0x40008 and need 0x60000. An exact
    // multiple still gets one more block. ParseBootType places the system with this and
    // UpdatePartition limits a bitmap by it, so both must use the same formula.
    return (ULONGLONG(length) + 24) / blockSize * blockSize + blockSize;
}

}  // namespace

HANDLE FlashControl() { return g_flashControl; }

void CloseFlashControl() {
    // Closing a mutex handle does not give up ownership, so the release comes first.
    GiveFlashControl(true);
    if (g_flashControl != nullptr) CloseHandle(g_flashControl);
    g_flashControl = nullptr;
    g_held = false;
}

void ForgetFlashControl() {
    g_flashControl = nullptr;
    g_held = false;
}

// `*destination` must hold the partition start on entry, because the system case reads flash there
// to look for a bitmap. Only the system and bitmap kinds fill `block`. The direct kinds just set
// the destination, and an unlisted kind changes nothing.
int ParseBootType(BYTE* header, BYTE* block, DWORD* destination) {
    const ImageHeader* h = reinterpret_cast<const ImageHeader*>(header);
    const int kind = h->BootType & KIND_MASK;
    const int blockSize = GetFlashBlockSize();
    int update = UPDATE_WHOLE;
    if (kind == KIND_OS) {
        OsRecord r = {0, OS_RECORD_MAGIC, h->StartAddress, h->ImageLength, h->LoadAddress};
        // Bit 0 asks for a position computed from the RAM size. The step past an existing boot
        // bitmap is also taken only in this case.
        if (h->OsFlag & 1) {
            const DWORD ram = GetRamSize();
            const DWORD used = h->OsUnzippedLength != 0 ? h->OsUnzippedLength : h->ImageLength;
            // Must come before the subtraction below, which is unsigned and would wrap.
            if (used > ram) {
                Say(VERB_ERROR, "Image needs 0x%x Bytes of RAM, there are 0x%x\n\r", unsigned(used), unsigned(ram));
                return UPDATE_REFUSED;
            }
            // Places the image at the top of RAM, rounded down to 1 MB so that it still fits. For
            // 0x04000000 bytes of RAM and 0x01234567 used, the difference 0x02DCBA99 becomes
            // 0x02D00000.
            const DWORD offset = (ram - used) & 0xFFF00000u;
            const DWORD ramBase = (BoardFlags() & BOARD_PXA3XX) ? 0x80000000u : 0xA0000000u;
            r.RamOffset = offset;
            // With a load address of 0x1000, that offset and the base 0xA0000000, execution starts
            // at 0xA2D01000.
            r.ExecAddress = h->LoadAddress + offset + ramBase;
            DWORD bitmap = 0;
            if (ReadFlashWord(*destination + 4) == BITMAP_RECORD_MAGIC &&
                FindBootBitmap(*destination, &bitmap) != 0xFFFFFFFFu) {
                // The table's word count sits at offset 20 of the bitmap record, where
                // UpdatePartition stores it.
                const DWORD n = ReadFlashWord(*destination + 20);
                const ULONGLONG room = BitmapRoom(bitmap, DWORD(blockSize));
                // The room leaves out the table, so a long one can push the bitmap's end past it.
                // With 0x20000 blocks and a 0x1FF00 byte bitmap, 256 bytes remain for the record,
                // enough for 58 table words.
                if (n > IMAGE_BITMAP_MAX_WORDS || 24 + 4ull * n + bitmap > room) {
                    Say(VERB_ERROR, "Boot-Bitmap reaches the OS record's block\n\r");
                    return UPDATE_REFUSED;
                }
                Say(VERB_INFO, "\n\rBitmap found ! inc flash dest 0x%08x ...\n\r", unsigned(room));
                *destination += DWORD(room);
            }
        }
        std::memcpy(block, &r, sizeof r);
        update = UPDATE_OS;
    } else if (kind == KIND_BOOT_BITMAP) {
        const BitmapRecord r = {0, BITMAP_RECORD_MAGIC, h->StartAddress, h->ImageLength, h->LoadAddress};
        std::memcpy(block, &r, sizeof r);
        update = UPDATE_BITMAP;
    } else if (kind == KIND_DIRECT) {
        *destination = h->StartAddress;
        Say(VERB_INFO, "DirectAdr:0x%08lx\n\r", static_cast<unsigned long>(*destination));
        // The address is taken from the header as it is; UpdatePartition tests it against the
        // partition and the block size.
        return UPDATE_DIRECT;
    } else if (kind == KIND_BOOT_LOADER) {
        *destination = 0;
        Say(VERB_INFO, "UpdateBootldr:0x%08lx\n\r", 0ul);
        return UPDATE_DIRECT;
    } else {
        // An unlisted kind is written as it stands, header included.
        return UPDATE_WHOLE;
    }
    // Printed from the finished record, so the execution address shown is the computed one.
    Say(VERB_INFO, "Base      Adr:  0x%08lx    \n\r", static_cast<unsigned long>(Word(block + 8)));
    Say(VERB_INFO, "Len          :  0x%08lx %d \n\r", static_cast<unsigned long>(Word(block + 12)),
        int(Word(block + 12)));
    Say(VERB_INFO, "Execution Adr:  0x%08lx    \n\r", static_cast<unsigned long>(Word(block + 16)));
    return update;
}

// Runs in three stages: read the file through and settle the header, check the target, then write.
// The later blocks go first and the first block goes last. Refusals belong to the first two
// stages, before flash changes.
int UpdatePartition(const char* path, DWORD start, DWORD length) {
    ToolSettings& s = Settings();
    IMAGEFILE file = ImageOpen(path, "rb");
    if (file == nullptr) {
        char text[300];
        std::snprintf(text, sizeof text, "Cannot Open %s for read", path);
        FatalError(1, text);
    }
    Say(VERB_INFO, "Update %s Adr: 0x%lx\n\r", path, static_cast<unsigned long>(start));
    const int bsInt = GetFlashBlockSize();
    // This bound also guarantees that a whole block fits into g_block and g_first.
    if (bsInt <= 0 || DWORD(bsInt) > kMaxBlock) return Refuse(file, "no flash");
    const DWORD bs = DWORD(bsInt);
    if (length == 0) return Refuse(file, "empty partition");

    // The whole file is read once before anything is written: its size, and
    // a read or inflate error, are known up front.
    const long long fileBytes = FileBytes(file);
    if (fileBytes < 0 || ImageSeek(file, 0, SEEK_SET) != 0) return ReadError(file);

    // Held during the header stage because ParseBootType reads flash to find a bitmap.
    if (!TakeFlashControl()) return Refuse(file, "no Flash Control");
    std::memset(g_header, 0, sizeof g_header);
    const long got = ReadFull(g_header, IMAGE_HEADER_SIZE, file);
    if (got < 0) return ReadError(file);
    // The length is tested first so that only bytes really read are compared. A file without the
    // magic is taken as raw data, however short.
    const bool magic = got >= long(IMAGE_MAGIC_LENGTH) && std::memcmp(g_header, IMAGE_MAGIC, IMAGE_MAGIC_LENGTH) == 0;
    if (magic && got < long(IMAGE_HEADER_SIZE)) return Refuse(file, "file shorter than its header");

    DWORD destination = start;
    DWORD firstCount = 0;      // record and table bytes built in front
    long long consumed = 0;    // file bytes not written to flash
    int update = UPDATE_WHOLE;
    if (magic) {
        ImageHeader* h = reinterpret_cast<ImageHeader*>(g_header);
        Say(VERB_INFO, "Bootheader Type %d\n\r", int(h->BootType));
        const int kind = h->BootType & KIND_MASK;
        // The records the boot loader and the next update read carry the
        // claimed length: it must be there, whatever the checksum says.
        const ULONGLONG behind = IMAGE_HEADER_SIZE + (kind == KIND_BOOT_BITMAP ? 4 : 0);
        // Added in 64 bits, so a claimed length near 4 GB cannot wrap and pass. A boot bitmap has
        // one more word between header and data.
        if (behind + h->ImageLength > ULONGLONG(fileBytes))
            return Refuse(file, "image length past the end of the file");
        if (kind != KIND_BOOT_BITMAP && s.paramcheck != 0) CheckImageParameters(g_header, g_flashControl);
        if (kind == KIND_BOOT_LOADER && s.partition != 'B') return Refuse(file, "boot loader image outside /UB");
        std::memset(g_first, 0xFF, sizeof g_first);
        update = ParseBootType(g_header, g_first, &destination);
        if (update == UPDATE_REFUSED) return Refuse(file, "header");
        consumed = IMAGE_HEADER_SIZE;
        if (update == UPDATE_BITMAP) {
            DWORD n = 0, words[IMAGE_BITMAP_MAX_WORDS];
            if (ReadBitmapTable(g_header, bs, &n, words) != 0) return Refuse(file, "boot-bitmap table");
            // The table follows the fixed record: count at offset 20, words from 24, then the
            // bitmap data. Three words make firstCount 36.
            SetHeaderWord(g_first, 20, n);
            for (DWORD i = 0; i < n; ++i) SetHeaderWord(g_first, 24 + 4 * i, words[i]);
            firstCount = 24 + 4 * n;
            consumed += 4;  // the word behind the header
            // Keeps the subtraction below from going negative.
            if (fileBytes < consumed) return Refuse(file, "short boot bitmap");
            const long long data = fileBytes - consumed;
            // Counts all data in the file, not the claimed length, because everything behind the
            // header word is written. More than this would run into the place ParseBootType gives
            // the system.
            if (ULONGLONG(firstCount + data) > BitmapRoom(h->ImageLength, bs))
                return Refuse(file, "boot bitmap reaches the OS record's block");
        } else if (update == UPDATE_OS) {
            firstCount = sizeof(OsRecord);
        }
    }
    // A file with the magic but an unlisted kind had its header counted as consumed above; that is
    // undone because the header goes to flash too.
    if (update == UPDATE_WHOLE) consumed = 0;
    // Bytes that will land in flash: the record built here plus the file's data.
    const ULONGLONG total = ULONGLONG(firstCount) + ULONGLONG(fileBytes - consumed);
    if (s.wholeFlash) {
        // The header does not count towards the flash size.
        const ULONGLONG image = magic ? ULONGLONG(fileBytes) - IMAGE_HEADER_SIZE : ULONGLONG(fileBytes);
        if (image != FlashSize()) {
            Say(VERB_ERROR, "Sorry Image File Size wrong 0x%x != 0x%x\n\r", unsigned(image), unsigned(FlashSize()));
            return UpdateEnd(file, EXIT_IMAGE);
        }
    }
    const ULONGLONG end = ULONGLONG(start) + length;
    if (total == 0) return Refuse(file, "no data");
    // Needed because the header may have moved the destination, to its own address or to 0 for a
    // boot loader.
    if (destination < start || destination >= end) return Refuse(file, "target outside the partition");
    // Erasing works on whole blocks, so a target inside one would destroy the bytes in front of
    // it.
    if (destination % bs != 0) return Refuse(file, "destination not on a block");
    if (destination + total > end || destination + total > FlashSize())
        return Refuse(file, "image larger than the partition");

    // The first block: record and table, then data.
    ImageSeek(file, long(update == UPDATE_WHOLE ? 0 : consumed), SEEK_SET);
    if (update == UPDATE_WHOLE || update == UPDATE_DIRECT) std::memset(g_first, 0xFF, sizeof g_first);
    // File data fills the block behind the record, so the following blocks start on a block
    // boundary in flash.
    const long firstData = ReadFull(g_first + firstCount, bs - firstCount, file);
    if (firstData < 0) return ReadError(file);
    if (update == UPDATE_DIRECT) Say(VERB_BLOCKS, "Read 0x%x Bytes\n\r", unsigned(firstData));
    const DWORD n0 = firstCount + DWORD(firstData);
    // Given up here and taken again for each block, so that the flash file system can work in
    // between. With a reset pending it stays held.
    GiveFlashControl();

    if (s.verbosity & (VERB_PROGRESS | VERB_FILE))
        std::printf("Write Flashadr:0x%x-0x%x\n\r", unsigned(destination), unsigned(destination + total));

    // A changing range's first block, which holds the record the boot loader
    // looks for, is erased before any other block changes and programmed
    // last, its magic word last of all: a cut leaves the old image, none, or
    // all of the new one.
    const bool record = update == UPDATE_OS || update == UPDATE_BITMAP;
    const DWORD first = destination;
    bool firstErased = false;
    // Counts the first block already, although it is programmed last; the loop then ends exactly
    // at the image's end.
    ULONGLONG written = n0;
    DWORD at = first + bs;
    while (written < total) {
        Say(VERB_BLOCKS, "\rRead 0x%x bytes", unsigned(bs));
        const long count = ReadFull(g_block, bs, file);
        if (count < 0) return ReadError(file);
        if (count == 0) break;
        const DWORD n = DWORD(count);
        // Repeated per block so that a long update does not run into the system's idle suspend.
        SystemIdleTimerReset();
        TakeFlashControl();
        // 0 means equal, 1 that programming is enough, 3 that an erase is needed, and a negative
        // value a chip error.
        const int r = CompareFlash(g_block, at, n);
        if (r < 0) return UpdateEnd(file, ChipError(g_block, at, n));
        if (r != 0) {
            // Happens at the first later block that differs. An image already in flash therefore
            // erases nothing.
            if (!firstErased) {
                if (int e = EraseChecked(first, bs)) return UpdateEnd(file, e);
                firstErased = true;
            }
            if (int e = WriteBlock(g_block, at, n, bs, r)) return UpdateEnd(file, e);
        } else {
            ShowSame(at);
        }
        written += n;
        GiveFlashControl();
        at += bs;
    }

    TakeFlashControl();
    // An erased first block certainly differs and needs no second erase, so the compare is
    // skipped.
    int r = firstErased ? 1 : CompareFlash(g_first, first, n0);
    if (r < 0) return UpdateEnd(file, ChipError(g_first, first, n0));
    if (r != 0 && record && !firstErased) r = 3;  // the old record must not outlive a change
    if (r == 0) {
        ShowSame(first);
    } else if (record) {
        BYTE magicWord[4];
        std::memcpy(magicWord, g_first + 4, 4);
        // Programming ones leaves the erased bytes as they are. The record thus goes in without
        // its magic, and a cut at this point leaves nothing the boot loader would accept.
        std::memset(g_first + 4, 0xFF, 4);
        int e = firstErased ? EXIT_DONE : EraseChecked(first, bs);
        if (e == EXIT_DONE) {
            if (Settings().verbosity & VERB_PROGRESS) Say(VERB_PROGRESS, firstErased ? "w" : "W");
            // Unlocked here because ProgramChecked does not do it. This also covers the magic word
            // written afterwards.
            if (UnlockRange(first, n0) < 0) e = ChipError(g_first, first, n0);
        }
        if (e == EXIT_DONE) e = ProgramChecked(g_first, first, n0);
        // Put back into the buffer because programming and verifying the last four bytes both read
        // from it.
        std::memcpy(g_first + 4, magicWord, 4);
        if (e == EXIT_DONE) e = ProgramChecked(g_first + 4, first + 4, 4);
        if (e != EXIT_DONE) return UpdateEnd(file, e);
    } else {
        // Passing 1 after an earlier erase makes WriteBlock unlock and program only.
        if (int e = WriteBlock(g_first, first, n0, bs, firstErased ? 1 : r)) return UpdateEnd(file, e);
    }
    GiveFlashControl();
    // The count includes the record and the blocks that were already equal.
    Say(VERB_INFO, "\n\rWrote %d=0x%08lx Bytes", int(written), static_cast<unsigned long>(written));
    ImageClose(file);
    return EXIT_DONE;
}

namespace {

// Writes [from, from + length) of flash into the file as one write of the
// dump (one count, one failure message); the flash is read word by word
// through the block buffer. Returns the bytes written.
DWORD DumpWrite(IMAGEFILE file, DWORD from, DWORD length) {
    DWORD done = 0;
    while (done < length) {
        const DWORD chunk = length - done < kMaxBlock ? length - done : kMaxBlock;
        for (DWORD i = 0; i < chunk; i += 4) {
            // The last word may run up to 3 bytes past the chunk; the spare room behind kMaxBlock
            // in g_block takes them.
            const DWORD w = ReadFlashWord(from + done + i);
            std::memcpy(g_block + i, &w, 4);
        }
        const long put = ImageWrite(g_block, 1, chunk, file);
        // Limits the count to between 0 and the chunk, so an error value cannot make it go
        // backwards.
        done += put > 0 ? (DWORD(put) < chunk ? DWORD(put) : chunk) : 0;
        if (put != long(chunk)) {
            Say(VERB_ERROR, "Write Failed should write %d written %d\n\r", int(length), int(done));
            break;
        }
    }
    return done;
}

}  // namespace

int DumpPartition(const char* path, DWORD address, DWORD length) {
    ToolSettings& s = Settings();
    SystemIdleTimerReset();
    IMAGEFILE file = ImageOpen(path, "wb");
    if (file == nullptr) {
        char text[300];
        std::snprintf(text, sizeof text, "Cannot Open %s for write", path);
        FatalError(1, text);
    }
    Say(VERB_INFO, "Dump %s from Adr:%lX Size:%lX\r\n", s.rawDump ? "Raw" : "With Header",
        static_cast<unsigned long>(address), static_cast<unsigned long>(length));
    // The 64-bit sum catches a range that would wrap past 4 GB.
    if (length == 0 || ULONGLONG(address) + length > FlashSize() || FlashAddress(address) == nullptr) {
        Say(VERB_ERROR, "Not supported!\r\n");
        ImageClose(file);
        return EXIT_IMAGE;
    }
    TakeFlashControl();
    int code = EXIT_DONE;
    DWORD checksum = 0;
    if (!s.rawDump) {
        DWORD sum = 0;
        // The header comes before the data and takes the byte sum, so flash is read once for the
        // sum and again for the dump. The inner bound leaves out bytes past `length`.
        for (DWORD i = 0; i < length; i += 4) {
            const DWORD w = ReadFlashWord(address + i);
            for (DWORD b = 0; b < 4 && i + b < length; ++b) sum += (w >> (8 * b)) & 0xFF;
        }
        int result = 0;
        checksum = WriteImageHeader(file, &address, length, sum, &result);
        if (result != 0) code = EXIT_FILE;
    }
    // Tested again because WriteImageHeader receives a pointer to the address and may have changed
    // it.
    if (code == EXIT_DONE && ULONGLONG(address) + length > FlashSize()) code = EXIT_IMAGE;
    // Within one bank pieces of at most 1 MB; across banks the rest of the
    // first bank, each middle bank and the part of the last, one write each.
    const bool oneBank = address >> 24 == (address + length - 1) >> 24;
    DWORD done = 0;
    while (code == EXIT_DONE && done < length) {
        const DWORD from = address + done;
        // Across banks, the piece is what remains up to the next 16 MB boundary.
        DWORD piece = oneBank ? kDumpPiece : kBank - (from & (kBank - 1));
        if (piece > length - done) piece = length - done;
        if (oneBank) Say(VERB_BLOCKS, "Write 0x%08x 0x%08x Bytes\n\r", unsigned(from), unsigned(piece));
        const DWORD written = DumpWrite(file, from, piece);
        if (written != piece) code = EXIT_FILE;
        else if (!oneBank)
            Say(VERB_BLOCKS, "Read:%08lX Size:%08lX Written:%08X\r\n", static_cast<unsigned long>(from),
                static_cast<unsigned long>(piece), unsigned(written));
        done += piece;
    }
    if (code == EXIT_DONE && oneBank)
        Say(VERB_BLOCKS, "Readptr:%08lX Size:%08lX Written:%08X\r\n", static_cast<unsigned long>(address + done),
            static_cast<unsigned long>(length), unsigned(done));
    SystemIdleTimerReset();
    // Buffered data may reach the file only on closing, so a failure here spoils the dump. An
    // earlier error code is kept.
    if (ImageClose(file) != 0 && code == EXIT_DONE) code = EXIT_FILE;
    if (code == EXIT_DONE && !s.rawDump) Say(VERB_INFO, "CheckSum: 0x%08lx\n\r", static_cast<unsigned long>(checksum));
    // Unlike an update, a dump gives up the mutex even with a reset pending.
    GiveFlashControl(true);
    CloseFlashControl();
    return code;
}

int ErasePartition(DWORD start, DWORD length) {
    if (length == 0 || ULONGLONG(start) + length > FlashSize()) {
        Say(VERB_ERROR, "Not supported!\r\n");
        return EXIT_IMAGE;
    }
    // The chip erases whole blocks: a range that does not cover them would
    // take bytes around it along.
    const int bs = GetFlashBlockSize();
    // The block size is tested first, which also keeps the remainders from dividing by zero.
    if (bs <= 0 || start % DWORD(bs) != 0 || length % DWORD(bs) != 0) {
        Say(VERB_ERROR, "Erase range 0x%x+0x%x not on blocks\r\n", unsigned(start), unsigned(length));
        return EXIT_IMAGE;
    }
    TakeFlashControl();
    SystemIdleTimerReset();
    const int code = EraseChecked(start, length);
    // After a successful erase with a reset pending the mutex stays held; a failure frees it.
    GiveFlashControl(code != EXIT_DONE);
    return code;
}

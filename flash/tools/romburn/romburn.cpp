// The shell of the image update tool.
#include "romburn.h"

#include <ceddk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board_detect.h"
#include "board_services.h"
#include "flash_layout.h"
#include "image_file.h"
#include "image_header.h"
#include "partition_ops.h"
#include "tool_settings.h"

namespace {

// Stands for "no such place" in a flash offset. The Find functions' results are compared with it,
// PartitionRange passes it on, and RunUpdate and RunOperation answer it with "Not supported!".
constexpr DWORD kNone = 0xFFFFFFFFu;
constexpr DWORD kPowerScratch = 0x40F00008u;
constexpr DWORD kRebootCode = 0x0101003Cu;
// One pass of the waiting loop in ResetBoard takes about a second.
constexpr int kResetWaitSeconds = 30;

// The partition an option names: the range of its operation.
struct Range {
    // kNone when the partition was not found or the operation does not apply to it.
    DWORD offset;
    // For a dump or an erase, the bytes to handle; for an update, the room the image may take.
    DWORD length;
};

// LPTR zeroes the block, so the extra byte already ends the string. Returns null when memory runs
// out; otherwise the caller owns the copy and releases it with LocalFree.
char* CopyString(const char* from, size_t length) {
    char* s = static_cast<char*>(LocalAlloc(LPTR, UINT(length + 1)));
    if (s != nullptr) std::memcpy(s, from, length);
    return s;
}

// Compares up to n characters without regard to ASCII case. An n that counts the terminator
// demands the whole text: "/RW" with 4 refuses "/RWX". A shorter n tests a prefix: "/V" with 2
// accepts "/V3".
bool SameText(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = char(x - 32);
        if (y >= 'a' && y <= 'z') y = char(y - 32);
        if (x != y) return false;
        if (x == 0) return true;
    }
    return true;
}

// A whole hexadecimal number.
bool ParseHex(const char* text, const char* stop, DWORD* value) {
    // No digits at all is an error, so "/C" alone or a size missing after the comma is refused.
    if (text == stop) return false;
    ULONGLONG v = 0;
    for (const char* p = text; p != stop; ++p) {
        int d;
        if (*p >= '0' && *p <= '9') d = *p - '0';
        else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
        else return false;
        v = v * 16 + ULONGLONG(d);
        // Testing after each digit keeps v far from overflowing its 64 bits, however long the text
        // is. "FFFFFFFF" passes; "100000000" fails at its ninth digit.
        if (v > 0xFFFFFFFFull) return false;
    }
    *value = DWORD(v);
    return true;
}

// -1 at the end of input.
int ReadKey() {
    // The prompts do not end in a newline, so they could stay in the buffer while the tool waits
    // for an answer.
    std::fflush(stdout);
    const int c = std::getchar();
    return c == EOF ? -1 : c;
}

// Other characters are skipped without repeating the question, including the newline left over
// from an earlier answer.
bool AskYes(const char* question) {
    std::printf("%s", question);
    for (;;) {
        const int c = ReadKey();
        if (c == 'y' || c == 'Y') return true;
        if (c == 'n' || c == 'N' || c == -1) return false;  // end of input answers no
    }
}

// The end of input counts as the key, or the loop would never finish when no input is attached.
void WaitForExitKey() {
    std::printf("\n\r Press 'e'to Exit !");
    for (;;) {
        const int c = ReadKey();
        if (c == 'e' || c == 'E' || c == -1) return;
    }
}

// This list is kept by hand beside ApplyOptions and PartitionRange, so a new option or partition
// letter has to be added here too.
void Help() {
    static const char* const kLines[] = {
        "Options:\r\n",
        "  /Bf  - Add Bootflag f\r\n",
        "  /Dx  - Dump Partition x\r\n",
        "  /Ex  - Erase Partition x\r\n",
        "  /Ux  - Update Partition x\r\n",
        "  /Y   - Erase Registry when finished\r\n",
        "  /RW  - Perform a reset (warm) when finished\r\n",
        "  /RC  - Perform a reset (cold) when finished\r\n",
        "  /Fy  - Set Filename y\r\n",
        "  /Q   - No user entries necessary\r\n",
        "  /Vn  - Set Verbosity n = {0...4} 4=highest\r\n",
        "  /Verify - Verify Erase and Burn process return 9 if failure\n\r",
        "  /Z   - Compress/Decompress files\n\r",
        "\r\nPartition x is\r\n",
        "  A   - for the whole Flash\r\n",
        "  B   - for the Boot Loader\r\n",
        "  C   - for the Boot Bitmap\r\n",
        "  D   - for the Operating System\r\n",
        "  E   - for everything, without Boot Loader\r\n",
        "  O   - for the Operating Sytem + Boot-Bitmap\r\n",
        "  P   - for the QOR\r\n",
        "  R   - for the Registry\r\n",
        "  X   - for the reserved Flash Area\r\n",
        "  Sa,n- for Start Adress a, Size n\r\n",
        "\r\nBootflag f is\r\n",
        "  C   - continue with next file\r\n",
        "  R   - erase Registry (only standard MemLayout Supported)\r\n",
        "  P   - erase QOR      (only standard MemLayout Supported)\r\n",
    };
    std::printf("Romburn V%s\r\n", ROMBURN_VERSION);
    for (const char* line : kLines) std::printf("%s", line);
}

// The range of partition `text` for operation `op`; false for a letter the
// tool does not know or a malformed S.
bool PartitionRange(const char* text, int op, Range* range) {
    ToolSettings& s = Settings();
    const MemLayout* l = GetMemLayout();
    const DWORD flash = FlashSize();
    // Cleared for each partition option, so that marks from an earlier one on the same command
    // line do not carry over to the last.
    s.bitmapImage = false;
    s.osImage = false;
    s.wholeFlash = false;
    // The partition letter must be a capital: "/dA" is accepted, "/Da" is not, although the option
    // letter before it may take either case.
    s.partition = text[0];
    DWORD length = 0;
    switch (text[0]) {
        case 'A':
            *range = {0, flash};
            s.wholeFlash = op == OP_UPDATE;
            break;
        case 'B': *range = {l->bootStart, l->bootSize}; break;
        case 'C':
            s.bitmapImage = true;
            // A dump reads the bitmap that is found, while an update starts at the operating
            // system's area and may use all of it. An erase of the bitmap alone is answered with
            // kNone, which RunOperation refuses.
            if (op == OP_DUMP) {
                const DWORD at = FindBootBitmap(l->osStart, &length);
                *range = {at, at == kNone ? 0 : length};
            } else if (op == OP_UPDATE) {
                *range = {l->osStart, l->osSize};
            } else {
                *range = {kNone, 0};
            }
            break;
        case 'D':
            if (op == OP_UPDATE) {
                *range = {l->osStart, l->osSize};
            } else if (op == OP_DUMP) {
                s.osImage = true;
                const DWORD at = FindOsImage(l->osStart, &length);
                *range = {at, at == kNone ? 0 : length};
            } else {
                // The erase takes the record's blocks whole.
                const DWORD at = FindOsImage(l->osStart, &length);
                // The block size is a divisor below, so zero or less is treated like an image that
                // was not found.
                const int bs = GetFlashBlockSize();
                if (at == kNone || bs <= 0) {
                    *range = {kNone, 0};
                } else {
                    // FindOsImage gives the place of the image data, and its record starts 20
                    // bytes earlier. The size counts those 20 bytes and is rounded up to whole
                    // blocks: with blocks of 131072 and a length of 131060, the sum 131080 needs
                    // two blocks, 262144. The 64-bit sum cannot wrap for a large length.
                    const DWORD record = at - 20;
                    const ULONGLONG size = (ULONGLONG(20) + length + DWORD(bs) - 1) / DWORD(bs) * DWORD(bs);
                    *range = {record, DWORD(size)};
                }
            }
            break;
        case 'E':
            *range = {l->osStart, flash > l->bootSize ? flash - l->bootSize : 0};
            // Cuts the range at the end of the flash when the system starts further up than the
            // boot loader's size. With a flash of 0x2000000, a boot size of 0x40000 and a system
            // start of 0x80000, the length drops from 0x1FC0000 to 0x1F80000.
            if (ULONGLONG(range->offset) + range->length > flash) range->length = flash - l->osStart;
            break;
        case 'O': *range = {l->osStart, l->osSize}; break;
        case 'P': *range = {l->fsStart, l->fsSize}; break;
        case 'R': *range = {l->registryStart, l->registrySize}; break;
        case 'X': *range = {l->reservedStart, l->reservedSize}; break;
        case 'S': {
            const char* comma = std::strchr(text + 1, ',');
            DWORD a = 0, n = 0;
            // Only an update may leave out the size: "/US40000" on a flash of 0x2000000 gives
            // offset 0x40000 and length 0x1FC0000. A start at or past the end of the flash gives
            // length 0.
            if (comma == nullptr) {
                if (op != OP_UPDATE || !ParseHex(text + 1, text + std::strlen(text), &a)) return false;
                *range = {a, a < flash ? flash - a : 0};
                return true;
            }
            // Both numbers must be valid hexadecimal, even for an update, which does not use the
            // second.
            if (!ParseHex(text + 1, comma, &a) || !ParseHex(comma + 1, comma + std::strlen(comma), &n)) return false;
            // An update may fill the flash from a; a dump or erase takes n.
            *range = {a, op == OP_UPDATE ? (a < flash ? flash - a : 0) : n};
            return true;
        }
        default:
            return false;
    }
    // The letter must stand alone, so "/DAB" is refused. S has returned above because text follows
    // it, and an empty name has gone to the default case, so this never reads past the terminator.
    return text[1] == 0;
}

// Applies the options; false on a usage error. Sets *help for /?.
bool ApplyOptions(Range* range, bool* help) {
    // Options take effect in order, and those before a bad one stay applied. The board must be
    // detected and the flash mapped first, because PartitionRange works from the memory layout and
    // the flash size.
    ToolSettings& s = Settings();
    for (int i = 1; i < s.argCount; ++i) {
        const char* a = s.args[i];
        if (a[0] != '/' || a[1] == 0) {
            Say(VERB_ERROR, "Unknown option %s\r\n", a);
            return false;
        }
        const char o = a[1];
        // Has to come before the test for V, which would take "/VERIFY" for a verbosity option and
        // ignore its E.
        if (SameText(a, "/VERIFY", 8)) {
            s.verify = true;
        } else if (o == 'V' || o == 'v') {
            // These masks replace the ones from PreScanVerbosity: "/V3" detects the board with
            // 0x7E and goes on with 0x46E. "/V5" has no case here, so its 0x200 stays.
            switch (a[2]) {
                case '0': s.verbosity = 0; break;
                case '1': s.verbosity = 0x04; break;
                case '2': s.verbosity = 0x4E; break;
                case '3': s.verbosity = 0x46E; break;
                case '4': s.verbosity = 0xFFEF; break;
                default: break;
            }
        } else if (o == 'C' || o == 'c') {
            DWORD mask;
            if (!ParseHex(a + 2, a + std::strlen(a), &mask)) {
                Say(VERB_ERROR, "Bad paramcheck %s\r\n", a);
                return false;
            }
            s.paramcheck = mask;
            Say(VERB_FILE, "Set paramcheck=0x%x\r\n", unsigned(mask));
        } else if (o == 'B' || o == 'b') {
            // The flags add up over several options, so "/BC /BP" sets both. These letters must be
            // capitals.
            if (a[2] == 'C') s.bootFlags |= BOOTFLAG_CONTINUE;
            else if (a[2] == 'P') s.bootFlags |= BOOTFLAG_ERASE_FS;
            else if (a[2] == 'R') s.bootFlags |= BOOTFLAG_ERASE_REGISTRY;
            else {
                // A letter it does not know ends the run, as any unknown option does.
                Say(VERB_ERROR, "Unknown add. Bootflag %c\n\r", a[2]);
                return false;
            }
        } else if (o == 'D' || o == 'd' || o == 'U' || o == 'u' || o == 'E' || o == 'e') {
            const int op = (o == 'D' || o == 'd') ? OP_DUMP : (o == 'U' || o == 'u') ? OP_UPDATE : OP_ERASE;
            // Stays OP_NONE unless the partition is accepted. There is one range and one
            // operation, so the last such option wins: "/EO /DR" only dumps the registry.
            s.operation = OP_NONE;
            if (!PartitionRange(a + 2, op, range)) {
                Say(VERB_ERROR, "Unknown partition %s\r\n", a + 2);
                return false;
            }
            s.operation = op;
            // The one option whose own case matters: "/d" asks for a raw dump and "/D" does not.
            s.rawDump = o == 'd';
        } else if (SameText(a, "/RW", 4)) {
            s.resetMode = 1;
        } else if (SameText(a, "/RC", 4)) {
            s.resetMode = 2;
        } else if (SameText(a, "/Y", 3)) {
            s.registryErase = true;
        } else if (o == 'F' || o == 'f') {
            const size_t n = std::strlen(a + 2);
            // A name as long as the buffer would leave no place for its terminator, which the copy
            // below takes along as the extra byte.
            if (n == 0 || n >= sizeof s.imageName) {
                Say(VERB_ERROR, "Bad file name %s\r\n", a);
                return false;
            }
            std::memcpy(s.imageName, a + 2, n + 1);
        } else if (SameText(a, "/Q", 3)) {
            s.quiet = true;
        } else if (SameText(a, "/Z", 3)) {
            s.compressed = true;
        } else if (SameText(a, "/?", 3)) {
            *help = true;
            // Options after "/?" are not looked at, so a mistake behind it goes unreported.
            return true;
        } else {
            Say(VERB_ERROR, "Unknown option %s\r\n", a);
            return false;
        }
    }
    return true;
}

// Runs before the board is detected, so that the chosen verbosity already holds then; ApplyOptions
// can only run afterwards. "/VERIFY" also passes the prefix test but matches no case.
void PreScanVerbosity() {
    ToolSettings& s = Settings();
    for (int i = 1; i < s.argCount; ++i) {
        const char* a = s.args[i];
        if (!SameText(a, "/V", 2)) continue;
        switch (a[2]) {
            case '0': s.verbosity = 0; break;
            case '1': s.verbosity = 0x04; break;
            case '2': s.verbosity = 0x4E; break;
            case '3': s.verbosity = 0x7E; break;
            case '4': s.verbosity = 0xFFFF; break;
            case '5': s.verbosity = 0x200; break;
            default: break;
        }
    }
}

void BoardDumps(const char* osTitle) {
    if ((Settings().verbosity & VERB_DUMPS) == 0) return;
    const MemLayout* l = GetMemLayout();
    std::printf("\n\rPBL Dump at 0x%08x ", unsigned(l->bootStart));
    // The dump is skipped when the offset has no mapped address.
    if (BYTE* p = FlashAddress(l->bootStart)) HexDump(p, 48);
    std::printf("\n\r%s Dump at 0x%08x ", osTitle, unsigned(l->osStart));
    if (BYTE* p = FlashAddress(l->osStart)) HexDump(p, 48);
    std::printf("\n\r");
}

void ShowBoard() {
    if ((Settings().verbosity & VERB_DUMPS) == 0) return;
    const DWORD flags = BoardFlags();
    if (flags & BOARD_PXA3XX) std::printf("\n\rRunning on Castrel V");
    else if (flags & BOARD_PXA27X) std::printf("\n\rRunning on Castrel IV");
    else if (flags & BOARD_STRONGARM) std::printf("\n\rRunning on Castrel I");
    const MemLayout* l = GetMemLayout();
    std::printf("\n\rPBL Dump at 0x%08x ", unsigned(l->bootStart));
    BYTE* boot = FlashAddress(l->bootStart);
    if (boot != nullptr) HexDump(boot, 48);
    if (GetBootLoaderRecord(boot) != nullptr) {
        // The major number is in the low half of the word and the minor one in the high half:
        // 0x00050002 prints as 2.5.
        const DWORD version = ReadFlashWord(l->bootStart + 24);
        std::printf("\n\rPrimary Bootloader Version %d.%d \n\r", int(SHORT(version & 0xFFFF)), int(SHORT(version >> 16)));
    }
    std::printf("\n\rOS    Dump at 0x%08x ", unsigned(l->osStart));
    if (BYTE* p = FlashAddress(l->osStart)) HexDump(p, 48);
    std::printf("\n\r");
}

// Returns -1 when the user answers no, which keeps a refusal apart from the exit codes. The image
// is checked before the question, so a bad file is turned down without asking.
int RunUpdate(const Range& range) {
    ToolSettings& s = Settings();
    if (range.offset == kNone) {
        Say(VERB_ERROR, "Not supported!\r\n");
        return EXIT_IMAGE;
    }
    Say(VERB_INFO, "Checking Image....\n\r");
    // Set before the check, so the message further down has an id to print even if the check
    // supplies none.
    std::strcpy(s.imageId, "*** Unknown ***");
    const int check = CheckImageFile(s.imageName);
    if (check != 0) {
        // A boot bitmap is checked as any other image: a bad sum is refused.
        Say(VERB_ERROR, "No Valid Image found: %s\n\r", s.imageName);
        if (s.verbosity & VERB_BOXES) MessageBoxW(nullptr, u"No valid image found!", u"Romburn", MB_OK);
        return EXIT_IMAGE;
    }
    // A new bitmap goes where the system's area starts and may run into the stored system image.
    // That brings a warning only: the update still goes ahead, and with "/Q" it does so without a
    // question.
    if (s.partition == 'C') {
        const MemLayout* l = GetMemLayout();
        DWORD bitmap = 0;
        if (FindBootBitmap(l->osStart, &bitmap) == kNone) {
            Say(VERB_ERROR, "\r\nNo BootBitmap installed.\r\nStored WinCE-Image will get overwritten!!\r\n");
        } else {
            const DWORD os = FindOsImage(l->osStart, nullptr);
            // Measured from 20 bytes past the area's start up to the system image's data. With a
            // start of 0x40000 and the data at 0x60014 the room is 0x20000. With no system image
            // found it is 0, so any image that is not empty brings the warning.
            const DWORD room = os != kNone && os > l->osStart + 20 ? os - (l->osStart + 20) : 0;
            if (room < s.imageSize)
                Say(VERB_ERROR, "\r\nCurrent BootBitmap is smaller %d < %d.\r\nStored WinCE-Image will get overwritten!!\r\n",
                    int(room), int(s.imageSize));
        }
    }
    Say(VERB_INFO, "Image File %s Ok.\n\rImg-ID=[%s]\n\rImg-Adr 0x%x\n\r", s.imageName, s.imageId,
        unsigned(range.offset));
    Say(VERB_INFO, "!!!!!!!!!!!!!!!!!!!!\n\r");
    Say(VERB_INFO, "! DO NOT POWER OFF !\n\r");
    Say(VERB_INFO, "!!!!!!!!!!!!!!!!!!!!\n\r");
    if (!s.quiet && !AskYes("\n\rContinue With Update? (y/n)")) return -1;
    return UpdatePartition(s.imageName, range.offset, range.length);
}

int RunOperation(const Range& range) {
    ToolSettings& s = Settings();
    switch (s.operation) {
        case OP_DUMP:
            Say(VERB_INFO, "\n\rDump to %s from Adr: 0x%x Size %x\n\r", s.imageName, unsigned(range.offset),
                unsigned(range.length));
            if (range.offset == kNone || range.length == 0) {
                Say(VERB_ERROR, "Not supported!\r\n");
                return EXIT_IMAGE;
            }
            return DumpPartition(s.imageName, range.offset, range.length);
        case OP_UPDATE:
            return RunUpdate(range);
        case OP_ERASE: {
            if (range.offset == kNone || range.length == 0) {
                Say(VERB_ERROR, "Not supported!\r\n");
                return EXIT_IMAGE;
            }
            if (!s.quiet && !AskYes("\n\rContinue With Erase? (y/n)")) return -1;
            Say(VERB_INFO, "Please Wait...");
            const int code = ErasePartition(range.offset, range.length);
            if (code == EXIT_DONE) Say(VERB_INFO, "Erased !\n\r");
            return code;
        }
        default:
            // No partition option is not an error, so "/Y" or "/RC" can be used alone and WinMain
            // goes on to those steps.
            return EXIT_DONE;
    }
}

// An answer of no counts as done here, so a requested reset still follows, whereas a no in
// RunOperation ends the whole run.
int EraseRegistry() {
    ToolSettings& s = Settings();
    if (!s.quiet && !AskYes("\n\r Erase Flash Registry? (y/n)")) return EXIT_DONE;
    // The board's own erase service goes first; the layout's registry range is erased as a
    // partition only where there is no such service.
    if (BoardRegistryEraseAvailable()) {
        std::printf("\n\rErase Pers. Registry (hwsvc_app.dll)");
        BoardRegistryErase();
        std::printf("Registry Erased !\n\r");
        return EXIT_DONE;
    }
    const MemLayout* l = GetMemLayout();
    Say(VERB_INFO, "Erase Registry 0x%08lx...0x%08lx. Please Wait...", static_cast<unsigned long>(l->registryStart),
        static_cast<unsigned long>(l->registrySize));
    const int code = ErasePartition(l->registryStart, l->registrySize);
    if (code == EXIT_DONE) Say(VERB_INFO, "Registry Erased !\n\r");
    return code;
}

// Does not return when the board resets.
int ResetBoard() {
    const bool cold = Settings().resetMode == 2;
    // A result of zero leads to the reset through the kernel call below; with another result the
    // code just waits for the board to go down.
    if (ResetAfterDelay(cold ? 1 : 0) == 0) {
        if (cold) {
            // Must precede the kernel call, which does not come back if the reset works. A warm
            // reset leaves this word as it is, and a failed mapping does not stop the reset.
            if (PVOID p = BoardMapIoSpace(kPowerScratch, 0, 4, 0)) {
                WRITE_REGISTER_ULONG(static_cast<volatile ULONG*>(p), 0);
                BoardUnmapIoSpace(p, 4);
            }
        }
        BoardKernelIoControl(kRebootCode, nullptr, 0, nullptr, 0, nullptr);
    }
    // Gives the reset time to take hold. Getting through all the passes means that the board is
    // still running, which is reported as a failure.
    for (int i = 0; i < kResetWaitSeconds; ++i) {
        std::printf("R");
        std::fflush(stdout);
        Sleep(1000);
    }
    Say(VERB_ERROR, "\n\rNo reset !\n\r");
    return EXIT_NO_RESET;
}

// The flash is unmapped and the arguments are released before the wait for a key, which may last
// indefinitely. After a failed run CloseFlashControl has already been called in WinMain, so it has
// to stand a second call.
int Finish(int code) {
    UnmapFlash();
    FreeArgs();
    if (!Settings().quiet) WaitForExitKey();
    CloseFlashControl();
    return code;
}

}  // namespace

// Replaces the stored arguments with those in the text and returns 1, or 0 when memory runs out.
// Entry 0 is the placeholder "X" in the program name's position, which is why the option loops
// start at 1.
int SplitCommandLine(const char* text) {
    FreeArgs();
    ToolSettings& s = Settings();
    // For "a b c" the length of 5 gives 4 slots, just enough for three words and the placeholder.
    const size_t length = std::strlen(text);
    // Worst case: every other character starts an argument.
    char** args = static_cast<char**>(LocalAlloc(LPTR, UINT((length / 2 + 2) * sizeof(char*))));
    char* word = static_cast<char*>(LocalAlloc(LPTR, UINT(length + 1)));
    if (args == nullptr || word == nullptr || (args[0] = CopyString("X", 1)) == nullptr) {
        if (args != nullptr) LocalFree(args);
        if (word != nullptr) LocalFree(word);
        return 0;
    }
    int count = 1;
    size_t i = 0;
    while (i < length) {
        size_t n = 0;
        // Only a copied character sets "any", so an empty pair of quotes produces no argument.
        bool quoted = false, any = false;
        while (i < length) {
            const char c = text[i];
            if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) break;
            // Quotes may open and close inside a word and are dropped: /F"a b".nk becomes the
            // single argument /Fa b.nk. A quote left open takes in the rest of the line.
            if (c == '"') {
                quoted = !quoted;
                ++i;
                continue;
            }
            // Undoes the escaping of BuildUpdateCommandLine: two backslashes become one, and an
            // escaped quote is kept as a character. A backslash before anything else stays, so
            // \nk.tft comes through unchanged, but two leading backslashes always shrink to one,
            // even outside quotes.
            if (c == '\\' && i + 1 < length && (text[i + 1] == '\\' || text[i + 1] == '"')) ++i;
            word[n++] = text[i++];
            any = true;
        }
        if (any) {
            char* arg = CopyString(word, n);
            if (arg == nullptr) {
                // The unfinished list is handed to the settings so that FreeArgs can release the
                // words copied so far.
                s.args = args;
                s.argCount = count;
                FreeArgs();
                LocalFree(word);
                return 0;
            }
            args[count++] = arg;
        }
        while (i < length && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    }
    LocalFree(word);
    // From here the settings own the array and its strings, until FreeArgs releases them.
    s.args = args;
    s.argCount = count;
    return 1;
}

int WinMain(HANDLE, HANDLE, const WCHAR* commandLine, int) {
    // Clears what an earlier run in the same process may have left. ResetSettings has to come
    // before the split, which stores its arguments in the settings.
    ResetFlashLayout();
    ReleaseBoardDetection();
    ResetBoardBindings();
    ResetSettings();
    ForgetFlashControl();
    ToolSettings& s = Settings();

    // Any length; characters the code page lacks become '?'.
    const WCHAR* line = commandLine != nullptr ? commandLine : u"";
    // The first call only measures; the length of -1 makes the count include the terminator.
    const int bytes = WideCharToMultiByte(CP_ACP, 0, line, -1, nullptr, 0, nullptr, nullptr);
    char* text = bytes > 0 ? static_cast<char*>(LocalAlloc(LPTR, UINT(bytes))) : nullptr;
    if (text != nullptr && WideCharToMultiByte(CP_ACP, 0, line, -1, text, bytes, nullptr, nullptr) > 0)
        SplitCommandLine(text);
    if (text != nullptr) LocalFree(text);

    PreScanVerbosity();
    BindBoardEntries();
    if (DetectBoard() == 0 || MapFlash(1) == nullptr) {
        MessageBoxW(nullptr, u"Could not run Romburn.", u"ERROR", MB_OK);
        UnmapFlash();
        FreeArgs();
        return EXIT_BOARD;
    }

    Range range = {0, 0};
    bool help = false;
    if (!ApplyOptions(&range, &help)) {
        UnmapFlash();
        FreeArgs();
        return EXIT_USAGE;
    }
    if (help) {
        Help();
        FreeArgs();
        if (!s.quiet) WaitForExitKey();
        return EXIT_DONE;
    }
    // Checked after all the options because their order is free: "/VERIFY /UO" is as good as "/UO
    // /VERIFY".
    if (s.verify && s.operation == OP_NONE) {
        Say(VERB_ERROR, "/VERIFY needs a partition\r\n");
        UnmapFlash();
        FreeArgs();
        return EXIT_USAGE;
    }

    SystemIdleTimerReset();
    ShowBoard();

    int code = RunOperation(range);
    // A refusal skips the registry erase and the reset, and still exits as done.
    if (code == -1) return Finish(EXIT_DONE);  // answered no
    // Each step needs the one before it to have succeeded, so a failed update leads to neither a
    // registry erase nor a reset. When the reset works, nothing after it runs.
    if (code == EXIT_DONE && s.registryErase) code = EraseRegistry();
    if (code == EXIT_DONE && s.resetMode != 0) code = ResetBoard();
    if (code != EXIT_DONE) CloseFlashControl();
    BoardDumps("OS ");
    return Finish(code);
}

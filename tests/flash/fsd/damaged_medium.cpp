// The damaged-medium run (damaged_medium.h).
#include "damaged_medium.h"

#include <chrono>
#include <map>
#include <thread>

#include "medium.h"
#include "platform/clock.h"
#include "platform/flash_model.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/storage.h"
#include "qorfsd_entries.h"
#include "unit_table.h"
#include "windows.h"

namespace flash = platform::flash;

namespace damaged_medium {

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::map<std::u16string, Bytes> Files;  // path within the volume -> bytes

const char16_t kDisk[] = u"\\Flash Disk";
constexpr size_t kMaxListed = 400;  // a walk of more entries than the image can hold never ends
// Folders at depth 12 are still listed but those inside them are not entered, which bounds the
// walk when damage makes a folder contain itself.
constexpr int kMaxDepth = 12;

// Names from a damaged image can hold any code unit. Whatever is not printable ASCII becomes '?',
// so that a finding stays readable.
std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
    return out;
}

// The i >> 8 term keeps fragments distinct. i * 7 alone repeats every 256 bytes, so all 1 KiB
// pieces of a file would be equal and a swapped one would go unnoticed. With it, byte 1024 differs
// from byte 0 by 4.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7 + (i >> 8));
    return b;
}

// Starts from an empty platform with a new region, and with virtual time so that the host's clock
// does not reach the image. The granularity in the registry text, 0x400, must agree with
// kFragmentSize, or the address helpers point at the wrong bytes.
void PowerUp() {
    platform::Reset();
    platform::clock::UseVirtualTime();
    flash::Knobs knobs;
    knobs.strict = true;
    knobs.requireFlashControl = true;
    knobs.log = false;
    flash::Configure(knobs);
    flash::RegionConfig config;
    config.name = u"Flash Disk";
    config.unitSize = kUnitSize;
    config.unitCount = kUnitCount;
    flash::CreateRegion(config);
    std::string text =
        "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Romvol]\n\"VolumeNumber\"=dword:00000001\n"
        "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Romvol\\QOR1]\n\"VolumeName\"=\"Flash Disk\"\n"
        "\"FragmentGranularity\"=dword:00000400\n";
    platform::registry::LoadText(text, nullptr);
}

uint32_t Region() { return flash::FindRegion(u"Flash Disk"); }

bool Mount() { return LoadFSDEx(HANDLE(uintptr_t(1)), u"QORFSD.dll", LOADFSD_SYNCH) != FALSE; }

// Null while no volume is mounted in the first slot, so callers have to check.
VolumeContext* Context() {
    FlashVolume* v = GetQorfsdDriver()->volumes[0].load();
    return v != nullptr ? v->ctx() : nullptr;
}

// Waits until the background reclaim has nothing left to do, so that the
// bytes on the medium no longer depend on the host's thread timing: no
// transfer under way and no unit dirty enough for a burst.
void SettleReclaim() {
    VolumeContext* ctx = Context();
    if (ctx == nullptr) return;
    KickReclaimThread(ctx);
    // Bounds the wait to 200000 polls of at least 50 microseconds, about ten seconds; after that
    // the caller goes on regardless. A failing query ends the wait at once, since a damaged volume
    // may not be able to answer.
    for (int i = 0; i < 200000; i++) {
        WORD unit = 0, dirty = 0, n = 0;
        DWORD phase = 1;
        if (FindDirtiestUnit(ctx, &unit) != 0 || GetUnitDirtyCount(ctx, unit, TRUE, &dirty) != 0 ||
            GetFragmentsPerUnit(ctx, TRUE, &n) != 0 || GetReclaimState(ctx, &phase) != 0)
            return;
        // It is enough to look at the dirtiest unit, as the others are no worse. With 31
        // fragments, 6 dirty ones give 19 percent and count as settled, while 7 give 22 and keep
        // the wait going.
        if (phase == 0 && (n == 0 || DWORD(dirty) * 100u / n < 21u)) return;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// Goes through units 0 to 6 and passes over those that are clean or cannot be counted. A reclaim
// that fails is not reported here; lost data shows when the files are compared after the next
// mount.
void ReclaimDirtyUnits() {
    VolumeContext* ctx = Context();
    for (WORD unit = 0; ctx != nullptr && unit < kUnitCount - 1; unit++) {
        WORD dirty = 0;
        if (GetUnitDirtyCount(ctx, unit, TRUE, &dirty) == 0 && dirty != 0) ReclaimUnit(ctx, unit);
    }
}

// Creates or replaces a file and succeeds only if the open, the full write and the close all do.
// The path starts with a backslash and is relative to the volume.
bool Put(const std::u16string& path, const Bytes& bytes) {
    HANDLE h = CreateFileW((kDisk + path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(h, bytes.data(), DWORD(bytes.size()), &written, nullptr) && written == bytes.size();
    // The close stands first in the condition so that it also runs after a failed write; the other
    // way round, the handle would stay open.
    ok = CloseHandle(h) && ok;
    SettleReclaim();
    return ok;
}

// Returns true only if every read worked and the bytes add up to the size the handle reports.
// After a failure the output may hold part of the file, so callers use it only on true.
bool Get(const std::u16string& path, Bytes* out) {
    out->clear();
    HANDLE h = CreateFileW((kDisk + path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    uint8_t chunk[1500];
    // At most 200 * 1500 = 300000 bytes are read, more than the whole 262144-byte image holds, so
    // a file whose damaged chain runs in a circle cannot keep the loop going.
    for (int i = 0; i < 200 && ok; i++) {
        DWORD got = 0;
        ok = ReadFile(h, chunk, sizeof(chunk), &got, nullptr) != FALSE;
        if (!ok || got == 0) break;
        out->insert(out->end(), chunk, chunk + got);
    }
    ok = ok && out->size() == GetFileSize(h, nullptr);
    CloseHandle(h);
    return ok;
}

// A file that is listed but unreadable is in paths and not in files. Damage may cost a file, so
// that is no finding; a non-empty finding ends the walk.
struct Listing {
    Files files;                        // files that read right
    std::vector<std::u16string> paths;  // every file listed
    std::string finding;
};

// Lists every folder and reads every file, with the checks every listed
// name must pass.
Listing ListAndRead() {
    Listing out;
    std::vector<std::pair<std::u16string, int>> folders{{u"", 0}};
    size_t listed = 0;
    while (!folders.empty() && out.finding.empty()) {
        // The pair is copied, not referenced, because pop_back destroys the element right after.
        auto [folder, depth] = folders.back();
        folders.pop_back();
        WIN32_FIND_DATAW data;
        HANDLE s = FindFirstFileW((kDisk + folder + u"\\*").c_str(), &data);
        // A folder that cannot be searched is passed over, as damage may have made it so.
        if (s == INVALID_HANDLE_VALUE) continue;
        do {
            const std::u16string name = data.cFileName;
            const std::u16string path = folder + u"\\" + name;
            // Counts files and folders over the whole walk, so both an endless folder and a circle
            // of folders reach the limit.
            if (++listed > kMaxListed) {
                out.finding = "the listing never ends";
                break;
            }
            if (name.empty() || CheckPath((kDisk + path).c_str(), 256, FALSE) != ERROR_SUCCESS) {
                out.finding = "listed a name the path rules refuse: '" + Narrow(path) + "'";
                break;
            }
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                // A path through a folder whose name ends in '.' is refused:
                // what it holds cannot be named.
                if (depth < kMaxDepth && name.back() != u'.') folders.push_back({path, depth + 1});
                // In a do-while loop this goes on to the condition, so the next entry is still
                // fetched.
                continue;
            }
            out.paths.push_back(path);
            Bytes b;
            // The size in the directory entry has to agree with the bytes read. Only then does the
            // file join those that later mounts must return unchanged.
            if (Get(path, &b) && b.size() == data.nFileSizeLow) out.files[path] = b;
        } while (FindNextFileW(s, &data));
        FindClose(s);
    }
    return out;
}

std::vector<uint32_t> EraseCounts() {
    std::vector<uint32_t> counts;
    for (uint32_t u = 0; u < kUnitCount; u++) counts.push_back(flash::EraseCount(Region(), u));
    return counts;
}

// Every unit erased since `before`: the medium was formatted.
bool Formatted(const std::vector<uint32_t>& before) {
    std::vector<uint32_t> now = EraseCounts();
    for (uint32_t u = 0; u < kUnitCount; u++)
        if (now[u] == before[u]) return false;
    return true;
}

// Live fragments of the image: where its records are.
std::vector<uint32_t> LiveFragments(const Bytes& image) {
    std::vector<uint32_t> live;
    for (uint32_t u = 0; u < kUnitCount; u++)
        for (uint32_t i = 0; i < kFragmentsPerUnit; i++) {
            uint8_t b = image[StatusAddress(u, i)];
            // The upper two bits of the status byte are masked off, so 0x30, 0x70, 0xB0 and 0xF0
            // all count as live.
            if ((b & 0x3F) == 0x30) live.push_back(FragmentAddress(u, i));
        }
    return live;
}

// Builds the volume through the ordinary file calls, settles the reclaim and shuts down before
// copying the medium, so the image is one at rest. The platform is reset at the end, which also
// removes a region that a caller had set up before.
Bytes MakeImage() {
    PowerUp();
    Mount();  // an erased medium: formatted
    const char16_t* folders[] = {u"\\docs", u"\\logs", u"\\docs\\old"};
    for (const char16_t* f : folders) CreateDirectoryW((kDisk + std::u16string(f)).c_str(), nullptr);
    const char16_t* homes[] = {u"", u"\\docs", u"\\logs", u"\\docs\\old"};
    auto name = [&](int i) { return homes[i % 4] + std::u16string(u"\\file") + char16_t(u'a' + i) + u".txt"; };
    // The + 1 keeps every file non-empty. Sizes run from 1 to 3000 bytes, so files take up to
    // three fragments of data; file 8, for example, gets 3176 % 3000 + 1 = 177 bytes.
    for (int i = 0; i < 19; i++) Put(name(i), Pattern(size_t(i) * 397 % 3000 + 1, uint8_t(i)));
    // Rewrites and deletes leave dirty fragments, as a volume in use has.
    for (int i = 0; i < 19; i += 2) Put(name(i), Pattern(size_t(i) * 211 % 2600 + 1, uint8_t(i + 100)));
    // The seeds differ in each pass, so a rewritten file cannot be mistaken for its older content.
    // Files 0, 6, 12 and 18 are rewritten twice.
    for (int i = 0; i < 19; i += 3) Put(name(i), Pattern(size_t(i) * 331 % 2900 + 1, uint8_t(i + 50)));
    DeleteFileW((kDisk + name(4)).c_str());
    DeleteFileW((kDisk + name(11)).c_str());
    SettleReclaim();
    platform::storage::CyclePower(platform::storage::PowerCycle::CleanShutdown);
    Bytes image(kUnitSize * kUnitCount);
    flash::Peek(Region(), 0, image.data(), uint32_t(image.size()));
    platform::Reset();
    return image;
}

// Every file in before must be in after with the same bytes; files that only after has are
// ignored. The skipped path is the one Run tried to delete, so it is accepted whether or not that
// delete worked.
std::string Compare(const Files& before, const Files& after, const std::u16string& skip) {
    for (const auto& [path, bytes] : before) {
        if (path == skip) continue;
        auto it = after.find(path);
        if (it == after.end()) return "'" + Narrow(path) + "' read right at the first mount and is gone";
        if (it->second != bytes) return "'" + Narrow(path) + "' read right at the first mount and changed";
    }
    return "";
}

}  // namespace

const std::vector<uint8_t>& Image() {
    static const Bytes image = MakeImage();
    return image;
}

// In each group the low two bits of the first byte choose the kind of place, and its upper six
// bits add to the address in two of the kinds. The next two bytes are the pick, high byte first,
// and the last is the value. An incomplete group at the end is dropped, and 64 changes are the
// most.
std::vector<Change> ChangesFromBytes(const uint8_t* data, size_t size) {
    const Bytes& image = Image();
    static const std::vector<uint32_t> live = LiveFragments(image);
    std::vector<Change> changes;
    for (size_t i = 0; i + 4 <= size && changes.size() < 64; i += 4) {
        const uint32_t pick = uint32_t(data[i + 1]) << 8 | data[i + 2];
        const uint8_t value = data[i + 3];
        uint32_t address = 0;
        switch (data[i] % 4) {
            case 0:  // anywhere
                // Six bits above the 16-bit pick are enough to reach the whole image: bytes 04 01
                // 02 give 0x10102, address 65794.
                address = (uint32_t(data[i] >> 2) << 16 | pick) % uint32_t(image.size());
                break;
            case 1:  // a fragment status byte
                // The remainder picks the unit and the quotient the fragment: a pick of 258 gives
                // unit 2 and 32 % 31 = fragment 1, address 66049.
                address = StatusAddress(pick % kUnitCount, (pick / kUnitCount) % kFragmentsPerUnit);
                break;
            case 2:  // a unit header byte
                address = (pick % kUnitCount) * kUnitSize + (pick / kUnitCount) % 56;
                break;
            default:  // the head of a live record: headers, names, index entries
                // The offset comes from six bits, so it lies 0 to 63 bytes into the fragment. With
                // no live fragment, address 0 is changed instead.
                address = live.empty() ? 0 : live[pick % live.size()] + (uint32_t(data[i]) >> 2) % 256;
                break;
        }
        changes.push_back(Change{address, value});
    }
    return changes;
}

Outcome Run(const std::vector<Change>& changes, int rounds) {
    Outcome out;
    // Taken before PowerUp, because the first call builds the image and resets the platform when
    // done. Changes are applied in order, so the last one to an address wins.
    Bytes image = Image();
    for (const Change& c : changes)
        if (c.address < image.size()) image[c.address] = c.value;
    PowerUp();
    flash::Poke(Region(), 0, image.data(), uint32_t(image.size()));
    std::vector<uint32_t> erased = EraseCounts();

    out.firstMount = Mount();
    // Read at once, before another call can replace the error.
    if (!out.firstMount) out.firstError = GetLastError();
    if (Formatted(erased)) {
        out.finding = "the mount formatted the medium";
    } else if (!out.firstMount) {
        // A mount that succeeds may erase single units, but one that refuses has to leave every
        // erase count as it was.
        if (EraseCounts() != erased) out.finding = "a refusing mount erased units";
    }
    // A refusal is a valid outcome for a damaged image and leaves the finding empty. The counter
    // is read before Reset in both exits.
    if (!out.firstMount || !out.finding.empty()) {
        out.bitSets = flash::GetCounters().bitSetAttempts;
        platform::Reset();
        return out;
    }
    SettleReclaim();
    Listing first = ListAndRead();
    out.finding = first.finding;

    const std::u16string written = u"\\new.bin", extra = u"\\logs\\more.bin";
    const Bytes writtenBytes = Pattern(2500, 0x5A), extraBytes = Pattern(700, 0xA5);
    // What read right at the first mount is the baseline. The copy is made here because the search
    // for the largest file below can add empty entries to first.files.
    Files expected = first.files;
    if (out.finding.empty() && Put(written, writtenBytes)) {
        Bytes back;
        // A failing read is not reported yet, but the bytes are expected from here on, so the
        // comparison after the next mount finds the loss.
        if (Get(written, &back) && back != writtenBytes)
            out.finding = "a write that succeeded reads back wrong";
        expected[written] = writtenBytes;
    }
    if (out.finding.empty() && Put(extra, extraBytes)) expected[extra] = extraBytes;
    std::u16string deleted;
    if (out.finding.empty() && !first.paths.empty()) {
        // The largest file: the most fragments turn dirty, so that the
        // work reaches a reclaim.
        deleted = first.paths.front();
        // Starting from the first listed path means that even an unreadable file can be chosen; it
        // counts as empty, so any readable file with content replaces it. On equal sizes the
        // earlier choice stays.
        for (const auto& [path, bytes] : first.files)
            if (bytes.size() > first.files[deleted].size()) deleted = path;
        if (DeleteFileW((kDisk + deleted).c_str())) expected.erase(deleted);
        SettleReclaim();
    }
    // Every unit with a dirty fragment reclaimed, as a busy volume's
    // background reclaim would in time.
    if (out.finding.empty()) ReclaimDirtyUnits();

    if (out.finding.empty()) {
        platform::storage::CyclePower(platform::storage::PowerCycle::CleanShutdown);
        // Counted after the shutdown, so that erases by the reclaim before it are not laid to the
        // mount.
        erased = EraseCounts();
        out.secondMount = Mount();
        if (Formatted(erased))
            out.finding = "the second mount formatted the medium";
        else if (!out.secondMount)
            out.finding = "the first mount was clean and the second refused (" + std::to_string(GetLastError()) + ")";
    }
    if (out.finding.empty()) {
        SettleReclaim();
        Listing second = ListAndRead();
        out.finding = second.finding;
        if (out.finding.empty()) out.finding = Compare(expected, second.files, deleted);
    }
    // Starts at 1 because the work above is the first round; with rounds = 1 the loop does not
    // run.
    for (int round = 1; round < rounds && out.finding.empty(); round++) {
        // Names run from b for round 1 and repeat after 26 rounds. A repeated name replaces the
        // file, and its expected bytes with it.
        const std::u16string path = u"\\docs\\round" + std::u16string(1, char16_t(u'a' + round % 26)) + u".bin";
        const Bytes bytes = Pattern(1800 + 300 * size_t(round), uint8_t(round));
        // A refused write is no finding, since the volume may be full; the expected bytes then
        // stay as they were.
        if (Put(path, bytes)) expected[path] = bytes;
        ReclaimDirtyUnits();
        platform::storage::CyclePower(platform::storage::PowerCycle::CleanShutdown);
        erased = EraseCounts();
        out.secondMount = Mount();
        if (Formatted(erased)) {
            out.finding = "a later mount formatted the medium";
        } else if (!out.secondMount) {
            out.finding = "round " + std::to_string(round) + ": the mount refused (" + std::to_string(GetLastError()) + ")";
        } else {
            SettleReclaim();
            Listing again = ListAndRead();
            out.finding = again.finding;
            if (out.finding.empty()) out.finding = Compare(expected, again.files, deleted);
        }
    }
    out.bitSets = flash::GetCounters().bitSetAttempts;
    platform::Reset();
    return out;
}

}  // namespace damaged_medium

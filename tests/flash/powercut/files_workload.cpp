// The file workload through the Win32 calls, with the boot as its recovery.
#include "files_workload.h"

#include <algorithm>
#include <cstdio>

#include <fsdmgr.h>

#include "platform/boot.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/flash_model.h"
#include "platform/storage.h"
#include "small_volume.h"
#include "wstr.h"

namespace powercut {
namespace {

// The one name ties several places together: it is the flash region's name, the VolumeName in the
// registry text below, the first folder of each path and the name Booted looks for in the boot
// report. They have to change together.
constexpr char16_t kVolume[] = u"Flash Disk";
constexpr uint64_t kStartFileTime = 134168400000000000ull;  // 2026-03-01 12:00 UTC
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE;
// Attribute bits outside this mask are dropped from both the listing and the model.
// FILE_ATTRIBUTE_NORMAL has no bit in it, so a file set to NORMAL has attributes 0 in the model.
constexpr DWORD kCompared = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY;
constexpr size_t kFragment = 1024;  // FragmentGranularity below

// Small fragments so that the script spans several units; no time stamps,
// so that the checks' opens and closes write nothing.
constexpr char kRegistry[] = R"(REGEDIT4
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Romvol]
"Dll"="Romvol.dll"
"Prefix"="QOR"
"IClass"="{A4E7EDDA-E575-4252-9D6B-4195D48BB865}"
"VolumeNumber"=dword:00000001
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Romvol\QOR1]
"VolumeName"="Flash Disk"
"FragmentGranularity"=dword:00000400
"TimeStampEnabled"=dword:00000000
)";

// A path starts with a backslash and is relative to the volume. The empty path gives the volume's
// root.
std::u16string Full(const std::u16string& path) { return u"\\" + std::u16string(kVolume) + path; }

// RunStep uses 0 for success, so a call that failed without setting a last error is reported as
// 0xFFFF and not taken for one that worked.
uint32_t Error() {
    DWORD e = GetLastError();
    return e != 0 ? e : 0xFFFFu;
}

// RunStep and FillUp write these bytes and Model works out the same ones, so a step has to store
// no more than its fill number. The shift term makes blocks of 256 bytes differ: fill 1 gives 37
// at offset 0 and 39 at offset 256.
uint8_t Fill(DWORD fill, DWORD i) { return uint8_t(fill * 37u + i * 13u + (i >> 7)); }

std::string Ascii(const std::u16string& s) { return platform::ToUtf8(s); }

std::string Describe(const FilesWorkload::Node* n) {
    if (n == nullptr) return "absent";
    if (n->directory) return "a directory";
    char text[96];
    std::snprintf(text, sizeof text, "%zu bytes, attributes 0x%X, created %llX", n->bytes.size(),
                  unsigned(n->attributes), static_cast<unsigned long long>(n->created));
    return text;
}

// What a listing finds against a model's node: creation times are judged
// only where the script set one.
bool Same(const FilesWorkload::Node& seen, const FilesWorkload::Node& model) {
    // The order of the arguments matters, since a creation time of 0 in the model means that it is
    // not judged. A 0 in what was seen has no such meaning.
    return seen.directory == model.directory && seen.attributes == model.attributes && seen.bytes == model.bytes &&
           (model.created == 0 || model.created == seen.created);
}

// The pointer leads into the tree and holds until that entry is erased. Null stands for a name
// that does not exist, which the checks treat as a state of its own.
const FilesWorkload::Node* Find(const FilesWorkload::Tree& tree, const std::u16string& path) {
    auto it = tree.find(path);
    return it == tree.end() ? nullptr : &it->second;
}

// `model` with the creation times it does not judge taken from `seen`.
FilesWorkload::Tree ReadBack(const FilesWorkload::Tree& model, const FilesWorkload::Tree& seen) {
    // Makes a plain comparison of whole trees possible. A time the script set stays and is still
    // judged, and a name missing from `seen` stays in the result, so that the comparison fails on
    // it.
    FilesWorkload::Tree t = model;
    for (auto& [p, n] : t) {
        auto it = seen.find(p);
        if (n.created == 0 && it != seen.end()) n.created = it->second.created;
    }
    return t;
}

// The creation time a script's SetFileTime gives.
FILETIME CreationOf(DWORD value) { return FILETIME{0x10000000u + value, 0x01DA0000u}; }
// Packs the two halves the way ReadTree does. Value 1 gives 0x01DA000010000001; the result is
// never 0, so it cannot be mistaken for a time that is not judged.
uint64_t CreationValue(DWORD value) {
    const FILETIME t = CreationOf(value);
    return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// The leading space is part of the text because DescribeStep puts it straight after the path.
const char* DispositionName(DWORD d) {
    switch (d) {
    case CREATE_NEW: return " CREATE_NEW";
    case CREATE_ALWAYS: return " CREATE_ALWAYS";
    case OPEN_ALWAYS: return " OPEN_ALWAYS";
    case TRUNCATE_EXISTING: return " TRUNCATE_EXISTING";
    default: return " OPEN_EXISTING";
    }
}

}  // namespace

// `full` brings the small volume with it. registry_ is chosen by small_, not by the parameter, so
// small_ has to be declared before registry_ in the class: members are initialized in the order of
// their declaration.
FilesWorkload::FilesWorkload(bool quick, bool small, bool full)
    : quick_(quick), small_(small || full), full_(full), registry_(small_ ? kSmallRegistry : kRegistry) {
    platform::clock::UseVirtualTime();
    platform::clock::SetVirtualUtcStart(kStartFileTime);
    if (full_)
        FullScript();
    else if (small_)
        SmallScript();
    else
        Script();
    // Needs the finished script. In the full script this first result lacks the files that fill
    // the volume, because their number is not known until the FillUp step has run; that step
    // builds the states again.
    Model();
}

// The volume is shut down while its devices still exist, and the devices go after it.
FilesWorkload::~FilesWorkload() {
    Close();
    platform::devices::Reset();
}

Geometry FilesWorkload::FlashGeometry() const {
    if (small_) return SmallGeometry();
    Geometry g;
    g.regionName = kVolume;
    // Units large enough that the script never leaves one a fifth dirty: the
    // background reclaim stays idle, so every run cuts the same operations.
    g.unitSize = 0x40000;
    g.unitCount = 4;
    return g;
}

void FilesWorkload::Script() {
    using O = Op;
    // What the numbers mean depends on the operation. `value` is the disposition of a Create, the
    // fill of a Write, the bits of Attributes and the number behind a CreationTime. `at` is the
    // offset of a Write, with kEnd for the end of the file, and the new size of a SetEnd.
    auto add = [&](Op op, std::u16string path = {}, std::u16string target = {}, int slot = 0, DWORD at = 0,
                   DWORD length = 0, DWORD value = 0) {
        steps_.push_back(Step{op, std::move(path), std::move(target), slot, at, length, value});
    };
    add(O::Boot);
    add(O::MakeDirectory, u"\\docs");
    add(O::Create, u"\\docs\\a.txt", {}, 0, 0, 0, CREATE_NEW);
    add(O::Write, u"\\docs\\a.txt", {}, 0, 0, 3000, 1);
    add(O::CloseFile, u"\\docs\\a.txt", {}, 0);
    add(O::Open, u"\\docs\\a.txt", {}, 0);
    add(O::Write, u"\\docs\\a.txt", {}, 0, kEnd, 1700, 2);            // append
    add(O::Write, u"\\docs\\a.txt", {}, 0, 1000, 1500, 3);            // overwrite inside
    // The file has grown from 3000 to 4700 bytes by now. The cut at 2600 drops the appended part
    // and some of the first write, and it falls inside the third fragment, which begins at 2048.
    add(O::SetEnd, u"\\docs\\a.txt", {}, 0, 2600);                     // cut back
    add(O::CloseFile, u"\\docs\\a.txt", {}, 0);
    if (!quick_) {
        add(O::MakeDirectory, u"\\docs\\old");
        add(O::Create, u"\\b.bin", {}, 1, 0, 0, CREATE_ALWAYS);
        // The file is new and empty, so the write leaves a gap of 2100 bytes before its data and a
        // size of 2700.
        add(O::Write, u"\\b.bin", {}, 1, 2100, 600, 4);                // past the end
        add(O::Flush, u"\\b.bin", {}, 1);
        add(O::SetEnd, u"\\b.bin", {}, 1, 4300);                       // extended
        add(O::CloseFile, u"\\b.bin", {}, 1);
        add(O::Move, u"\\b.bin", u"\\docs\\old\\b.bin");
    }
    add(O::Move, u"\\docs\\a.txt", u"\\docs\\c.txt");                  // rename
    add(O::Create, u"\\new.txt", {}, 1, 0, 0, CREATE_ALWAYS);
    add(O::Write, u"\\new.txt", {}, 1, 0, 1200, 5);
    add(O::CloseFile, u"\\new.txt", {}, 1);
    // A Replace names the destination first and the source second, the other way round from a
    // Move. Model and RunStep both depend on it.
    add(O::Replace, u"\\docs\\c.txt", u"\\new.txt");
    add(O::Attributes, u"\\docs\\c.txt", {}, 0, 0, 0, FILE_ATTRIBUTE_READONLY);
    if (!quick_) {
        add(O::Delete, u"\\docs\\old\\b.bin");
        add(O::RemoveDirectory, u"\\docs\\old");
        // The read-only bit was set a few steps before and has to go first, since a read-only file
        // cannot be deleted.
        add(O::Attributes, u"\\docs\\c.txt", {}, 0, 0, 0, FILE_ATTRIBUTE_NORMAL);
        add(O::Delete, u"\\docs\\c.txt");
    }
}

// The ballast and the files the calls work on; no cut falls in it.
void FilesWorkload::SmallSetup() {
    using O = Op;
    auto add = [&](Op op, std::u16string path = {}, std::u16string target = {}, int slot = 0, DWORD at = 0,
                   DWORD length = 0, DWORD value = 0) {
        steps_.push_back(Step{op, std::move(path), std::move(target), slot, at, length, value});
    };
    add(O::Boot);
    for (const char16_t* d : {u"\\ballast", u"\\da", u"\\db"}) add(O::MakeDirectory, d);
    const unsigned ballast = 16;
    // The same size formula as in the test fixture of the other cut tests, but with 16 files. The
    // fills 21 to 36 are not used by a later write of the small script.
    for (unsigned i = 1; i <= ballast; i++) {
        std::u16string name = u"\\ballast\\b";
        for (char c : std::to_string(i)) name += char16_t(c);
        add(O::Create, name, {}, 0, 0, 0, CREATE_NEW);
        add(O::Write, name, {}, 0, 0, 1000 + (i * 1237u) % 6000u, 20 + i);
        add(O::CloseFile, name, {}, 0);
    }
    add(O::Create, u"\\da\\f3", {}, 0, 0, 0, CREATE_NEW);
    add(O::Write, u"\\da\\f3", {}, 0, 0, 2500, 40);
    add(O::CloseFile, u"\\da\\f3", {}, 0);
    add(O::Create, u"\\db\\g1", {}, 0, 0, 0, CREATE_NEW);
    add(O::Write, u"\\db\\g1", {}, 0, 0, 1800, 41);
    add(O::CloseFile, u"\\db\\g1", {}, 0);
    // The number of steps so far is also the index of the first step after the setup. SmallSetup
    // therefore has to come first in a script, as steps before it would be counted too.
    setupSteps_ = steps_.size();
}

// Ballast, then the calls: moves across directories, over a file and by
// case only, every disposition, writes in place, extending and with gaps,
// both ways of SetEndOfFile, header rewrites, two handles on one file.
void FilesWorkload::SmallScript() {
    using O = Op;
    auto add = [&](Op op, std::u16string path = {}, std::u16string target = {}, int slot = 0, DWORD at = 0,
                   DWORD length = 0, DWORD value = 0) {
        steps_.push_back(Step{op, std::move(path), std::move(target), slot, at, length, value});
    };
    SmallSetup();

    // Slot 2 stays in use until the last step, so the moves below and their cuts happen with a
    // file open. The other steps in between have to keep to slots 0 and 1.
    add(O::Open, u"\\db\\g1", {}, 2);                                   // kept open over the moves
    add(O::Move, u"\\ballast\\b2", u"\\da\\f2");                       // across, new name
    add(O::Replace, u"\\da\\f3", u"\\ballast\\b14");                   // over an existing file
    // The file under this name now has the bytes of b14. The model's keys are case-sensitive, so
    // to it this is a rename like another, and the steps after it have to use the new spelling.
    add(O::Move, u"\\da\\f3", u"\\da\\F3");                            // case only
    add(O::Create, u"\\da\\F3", {}, 0, 0, 0, TRUNCATE_EXISTING);
    // The file was just emptied: 1940 bytes of gap and 138 of data make 2078.
    add(O::Write, u"\\da\\F3", {}, 0, 1940, 138, 6);                     // with a gap
    add(O::CreationTime, u"\\da\\F3", {}, 0, 0, 0, 1);                   // the header rewrite
    add(O::CloseFile, u"\\da\\F3", {}, 0);
    // 500 + 700 is 1200, inside the 1800 bytes of the file, so its size does not change.
    add(O::Write, u"\\db\\g1", {}, 2, 500, 700, 7);                      // in place
    add(O::CreationTime, u"\\db\\g1", {}, 2, 0, 0, 2);
    if (!quick_) {
        add(O::Create, u"\\f5", {}, 0, 0, 0, OPEN_ALWAYS);
        add(O::Write, u"\\f5", {}, 0, kEnd, 3000, 8);                     // extending
        add(O::Flush, u"\\f5", {}, 0);
        add(O::Open, u"\\f5", {}, 1);                                      // a second handle
        add(O::SetEnd, u"\\f5", {}, 1, 1000);                              // cut back
        // The second handle has just cut the file to 1000 bytes, and the first one now extends it
        // to 4200. Both have to work on one size: bytes 1000 to 4199 must read as 0xFF and not as
        // the old data.
        add(O::SetEnd, u"\\f5", {}, 0, 4200);                              // extended
        add(O::CloseFile, u"\\f5", {}, 1);
        add(O::CloseFile, u"\\f5", {}, 0);
        add(O::Create, u"\\ballast\\b3", {}, 0, 0, 0, CREATE_ALWAYS);    // a replace of its bytes
        add(O::Write, u"\\ballast\\b3", {}, 0, 0, 1200, 9);
        add(O::CloseFile, u"\\ballast\\b3", {}, 0);
        // With an attribute set, this file is passed over by GoOn, which looks for ballast without
        // attributes.
        add(O::Attributes, u"\\ballast\\b5", {}, 0, 0, 0, FILE_ATTRIBUTE_READONLY);
        add(O::MakeDirectory, u"\\db\\sub");
        add(O::Move, u"\\ballast\\b6", u"\\db\\sub\\b6");
        add(O::Move, u"\\da\\f2", u"\\da\\f2b");                       // in one directory
        add(O::Delete, u"\\ballast\\b7");
        // The directory has to be empty before the next step can remove it.
        add(O::Delete, u"\\db\\sub\\b6");
        add(O::RemoveDirectory, u"\\db\\sub");
    }
    add(O::CloseFile, u"\\db\\g1", {}, 2);
}

// The small volume filled to 0 bytes free, then header rewrites: each file's
// creation time set through a handle, two handles on one file.
void FilesWorkload::FullScript() {
    using O = Op;
    // Shorter than the other scripts' helper: path, slot, value. A call copied from one of them
    // would put its numbers into the wrong fields.
    auto add = [&](Op op, std::u16string path = {}, int slot = 0, DWORD value = 0) {
        steps_.push_back(Step{op, std::move(path), {}, slot, 0, 0, value});
    };
    SmallSetup();
    add(O::FillUp);
    // Counted again so that the filling belongs to the setup as well.
    setupSteps_ = steps_.size();
    // At 0 bytes free, then with room given back 1 KiB at a time: a full
    // volume may refuse the rewrite, writing nothing.
    add(O::Open, u"\\da\\f3", 0);
    add(O::Open, u"\\db\\g1", 1);
    add(O::Open, u"\\db\\g1", 2);  // a second handle
    // Level 0 has no byte free and each further one shortens \db\last by 1 KiB, so seven levels go
    // up to 6 KiB given back and four up to 3 KiB.
    const unsigned levels = quick_ ? 4 : 7;
    for (unsigned k = 0; k < levels; k++) {
        if (k > 0) add(O::Shrink, u"\\db\\last", 0, DWORD(kFragment));
        // The times are 10 to 16 for one file and 20 to 26 for the other, so no two steps set the
        // same one and a rewrite that was lost can be told from the one before it. \db\g1 is
        // reached through its two handles in turn.
        add(O::CreationTime, u"\\da\\f3", 0, 10 + k);
        add(O::CreationTime, u"\\db\\g1", 1 + k % 2, 20 + k);
    }
    add(O::CloseFile, u"\\db\\g1", 1);
    add(O::CloseFile, u"\\db\\g1", 2);
    add(O::CloseFile, u"\\da\\f3", 0);
}

// Big files while there is room, then 1 KiB at a time, each flushed, until
// the volume reports 0 bytes free; what was written is read back as the
// model's. False when the volume never reports 0.
bool FilesWorkload::FillUp() {
    // The whole filling runs inside one step. It leaves the files it wrote in filled_, and the
    // caller has to build the model again from them.
    std::string why;
    uint64_t free = 0;
    if (!FreeBytes(&free, &why)) return false;
    auto write = [](HANDLE h, size_t n, DWORD fill) {
        std::vector<uint8_t> data(n);
        for (DWORD i = 0; i < n; i++) data[i] = Fill(fill, i);
        DWORD written = 0;
        return WriteFile(h, data.data(), DWORD(n), &written, nullptr) && written == n;
    };
    // 12 KiB are left for the small pieces, which come down to 0 more finely than files of up to
    // 6000 bytes. The limit on k ends the loop if the free space does not shrink.
    for (unsigned k = 0; free > 12 * 1024; k++) {
        std::u16string name = u"\\db\\fill";
        for (char c : std::to_string(k)) name += char16_t(c);
        HANDLE h = CreateFileW(Full(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        const bool ok = write(h, size_t(std::min<uint64_t>(free - 12 * 1024, 6000)), 60 + k);
        if (!CloseHandle(h) || !ok || !FreeBytes(&free, &why) || k > 100) return false;
    }
    HANDLE last = CreateFileW(Full(u"\\db\\last").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (last == INVALID_HANDLE_VALUE) return false;
    // Stops at 0 bytes free, at the first call that fails or after 100 pieces. The reason does not
    // matter here, because the check below asks for the free space again and accepts nothing but
    // 0.
    for (unsigned k = 0; free != 0 && k < 100; k++)
        if (!write(last, kFragment, 90 + k) || !FlushFileBuffers(last) || !FreeBytes(&free, &why)) break;
    if (!CloseHandle(last) || !FreeBytes(&free, &why) || free != 0) return false;
    // The model takes what a listing finds, not what was asked for, so it also holds when the last
    // write did not go through whole. rfind with position 0 tests for a beginning.
    Tree tree;
    if (!ReadTree(&tree, &why)) return false;
    filled_.clear();
    for (const auto& [p, n] : tree)
        if (p.rfind(u"\\db\\fill", 0) == 0 || p == u"\\db\\last") filled_[p] = n;
    return true;
}

// What each step leaves, as the calls promise it: a gap before a write past
// the end, and an extension, read as erased flash.
void FilesWorkload::Model() {
    // Adds one tree per step to states_, so states_[i] is the volume after step i. It appends, so
    // whoever calls it again has to clear states_ first.
    Tree tree;
    // A slot remembers the path it was opened with and a Move does not change it. A script must
    // therefore not move a file while one of its slots is open, or later writes would go to the
    // old name.
    std::u16string open[3];
    // The size is the same on a second call, so the refusals noted by earlier runs stay.
    refused_.resize(steps_.size());
    for (size_t i = 0; i < steps_.size(); i++) {
        const Step& s = steps_[i];
        switch (s.op) {
        case Op::Boot:
        case Op::Flush:
        case Op::CloseFile: break;
        case Op::MakeDirectory: tree[s.path] = Node{true, FILE_ATTRIBUTE_DIRECTORY, {}}; break;
        case Op::RemoveDirectory:
        case Op::Delete: tree.erase(s.path); break;
        case Op::Create:
            // Truncating drops just the bytes: attributes and a creation time set earlier stay
            // with the file. OPEN_ALWAYS makes an empty node if the name is missing and otherwise
            // leaves the file alone. A Create then falls through, because it fills its slot like
            // an Open.
            if (s.value == TRUNCATE_EXISTING || s.value == CREATE_ALWAYS) tree[s.path].bytes.clear();
            else if (s.value != OPEN_ALWAYS || tree.count(s.path) == 0) tree[s.path] = Node{};
            [[fallthrough]];
        case Op::Open: open[s.slot] = s.path; break;
        case Op::CreationTime:
            // A rewrite refused for want of room leaves the time the file had before.
            if (!refused_[i]) tree[open[s.slot]].created = CreationValue(s.value);
            break;
        case Op::Shrink: {
            std::vector<uint8_t>& b = tree[s.path].bytes;
            // Never goes below 0. That matters before the first filling, when \db\last is not yet
            // known and its entry here is empty.
            b.resize(b.size() - std::min<size_t>(b.size(), s.value));
            break;
        }
        case Op::FillUp:
            for (const auto& [p, n] : filled_) tree[p] = n;
            break;
        case Op::Write: {
            std::vector<uint8_t>& b = tree[open[s.slot]].bytes;
            const size_t at = s.at == kEnd ? b.size() : s.at;
            // Grows first and then writes, so a gap keeps the 0xFF of the resize: 138 bytes at
            // 1940 in an empty file give 2078 bytes, the first 1940 of them 0xFF. A write inside
            // the file does not shorten it.
            if (b.size() < at + s.length) b.resize(at + s.length, 0xFF);
            for (DWORD i = 0; i < s.length; i++) b[at + i] = Fill(s.value, i);
            break;
        }
        case Op::SetEnd: tree[open[s.slot]].bytes.resize(s.at, 0xFF); break;
        case Op::Move: {
            Tree moved;
            for (auto it = tree.begin(); it != tree.end();) {
                const std::u16string& p = it->first;
                // Takes the entry itself and whatever lies below it. The backslash keeps \docs
                // from also matching \docs2.
                if (p == s.path || p.rfind(s.path + u"\\", 0) == 0) {
                    moved[s.target + p.substr(s.path.size())] = it->second;
                    it = tree.erase(it);
                } else {
                    ++it;
                }
            }
            // The moved entries are collected apart so that the loop does not meet them again
            // under their new names. merge leaves out a name that already exists in the tree, so
            // the target of a Move has to be free.
            tree.merge(moved);
            break;
        }
        case Op::Replace:
            // The source's node goes over whole, so the destination takes its bytes, its
            // attributes and its creation time.
            tree[s.path] = tree[s.target];
            tree.erase(s.target);
            break;
        case Op::Attributes: tree[s.path].attributes = s.value & kCompared; break;
        }
        // Steps that change nothing on the volume also store a tree, which keeps the indexes of
        // states_ and steps_ equal.
        states_.push_back(tree);
    }
}

std::string FilesWorkload::DescribeStep(size_t step) const {
    const Step& s = steps_[step];
    const std::string p = Ascii(s.path), t = Ascii(s.target);
    switch (s.op) {
    case Op::Boot: return "boot";
    case Op::MakeDirectory: return "CreateDirectoryW " + p;
    case Op::RemoveDirectory: return "RemoveDirectoryW " + p;
    case Op::Create: return "CreateFileW " + p + DispositionName(s.value);
    case Op::CreationTime: return "SetFileTime " + p + " with a creation time";
    case Op::FillUp: return "the volume filled to 0 bytes free";
    case Op::Shrink: return "SetEndOfFile " + p + " " + std::to_string(s.value) + " bytes shorter";
    case Op::Open: return "CreateFileW " + p + " OPEN_EXISTING";
    case Op::Write:
        return "WriteFile " + p + " " + std::to_string(s.length) + " bytes at " +
               (s.at == kEnd ? std::string("the end") : std::to_string(s.at));
    case Op::SetEnd: return "SetEndOfFile " + p + " at " + std::to_string(s.at);
    case Op::Flush: return "FlushFileBuffers " + p;
    case Op::CloseFile: return "CloseHandle " + p;
    case Op::Move: return "MoveFileW " + p + " " + t;
    case Op::Replace: return "DeleteAndRenameFile " + p + " " + t;
    case Op::Attributes: return "SetFileAttributesW " + p + " " + std::to_string(s.value);
    case Op::Delete: return "DeleteFileW " + p;
    }
    return "?";
}

void FilesWorkload::Begin() {
    platform::storage::CyclePower(platform::storage::PowerCycle::Cut);
    // The power cut ended the mount these handles belonged to, so they are forgotten and not
    // closed.
    for (HANDLE& h : files_) h = INVALID_HANDLE_VALUE;
}

// Returns 0 only when the volume is mounted. 0xB007 means that the boot itself failed; a disk that
// did not load gives its own error, or 0xFFFF if it has none; 0xFFFF is also the answer when the
// volume is missing from the report.
uint32_t FilesWorkload::Booted() {
    if (small_) return BootSmallVolume(FlashGeometry(), registry_);
    platform::boot::BoardState state;
    state.registryText = registry_;
    platform::flash::RegionConfig region;
    const Geometry g = FlashGeometry();
    region.name = g.regionName;
    region.unitSize = g.unitSize;
    region.unitCount = g.unitCount;
    state.regions.push_back(region);
    platform::boot::BootReport report;
    std::string error;
    if (!platform::boot::Boot(state, &report, &error)) return 0xB007u;
    for (const auto& d : report.disks)
        if (!d.loaded) return d.error != 0 ? d.error : 0xFFFFu;
    for (const auto& v : report.volumes)
        if (v.name == kVolume) return 0;
    return 0xFFFFu;
}

// Gives 0 for a step that did what the model says, otherwise the last error or one of the codes
// 0xB007, 0xF111 and 0xF112. Steps rely on the slots left by earlier ones, so they have to run in
// order from the first.
uint32_t FilesWorkload::RunStep(size_t step) {
    const Step& s = steps_[step];
    HANDLE& h = files_[s.slot];
    const std::u16string path = Full(s.path), target = Full(s.target);
    bool ok = false;
    switch (s.op) {
    case Op::Boot: {
        uint32_t status = Booted();
        if (status != 0) return status;
        ok = true;
        break;
    }
    case Op::MakeDirectory: ok = CreateDirectoryW(path.c_str(), nullptr); break;
    case Op::RemoveDirectory: ok = RemoveDirectoryW(path.c_str()); break;
    case Op::Create:
    case Op::Open:
        // An Open carries no disposition in its step, so OPEN_EXISTING is put in here, while a
        // Create passes its own.
        h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                        s.op == Op::Open ? OPEN_EXISTING : s.value, 0, nullptr);
        ok = h != INVALID_HANDLE_VALUE;
        break;
    case Op::Write: {
        std::vector<uint8_t> data(s.length);
        for (DWORD i = 0; i < s.length; i++) data[i] = Fill(s.value, i);
        DWORD written = 0;
        // The sign for "at the end" is not an offset, so it becomes a move of 0 from FILE_END. A
        // write that returns success but stored fewer bytes also counts as failed.
        ok = SetFilePointer(h, s.at == kEnd ? 0 : LONG(s.at), nullptr, s.at == kEnd ? FILE_END : FILE_BEGIN) !=
                 INVALID_SET_FILE_POINTER &&
             WriteFile(h, data.data(), s.length, &written, nullptr) && written == s.length;
        break;
    }
    case Op::SetEnd:
        ok = SetFilePointer(h, LONG(s.at), nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER && SetEndOfFile(h);
        break;
    case Op::Flush: ok = FlushFileBuffers(h); break;
    case Op::CloseFile:
        ok = CloseHandle(h);
        // The slot is emptied even when the close fails, so that a later step cannot use the old
        // handle by mistake.
        h = INVALID_HANDLE_VALUE;
        break;
    case Op::Move: ok = MoveFileW(path.c_str(), target.c_str()); break;
    case Op::Replace: ok = DeleteAndRenameFile(path.c_str(), target.c_str()); break;
    case Op::Attributes: ok = SetFileAttributesW(path.c_str(), s.value); break;
    case Op::Delete: ok = DeleteFileW(path.c_str()); break;
    case Op::CreationTime: {
        const FILETIME created = CreationOf(s.value);
        // The count from before the call is the measure for a refusal: if the call failed for want
        // of room and yet an operation was counted, the step ends with 0xF112.
        const uint64_t ops = CountedOps();
        ok = SetFileTime(h, &created, nullptr, nullptr);
        if (!ok && full_ && GetLastError() == ERROR_DISK_FULL) {
            // Refused for want of room: nothing written, nothing changed.
            if (CountedOps() != ops) return 0xF112u;
            // The model expected the new time, so it is built again with this step marked as
            // refused. The mark stays for later runs, which relies on their filling the volume the
            // same way; they then find the states already right.
            if (!refused_[step]) {
                refused_[step] = true;
                states_.clear();
                Model();
            }
            ok = true;
        }
        break;
    }
    case Op::Shrink: {
        // The new size comes from the model's tree before this step, so the states must have been
        // built again after FillUp. The step before always exists, as a script begins with a boot.
        const Node* n = Find(states_[step - 1], s.path);
        HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
        ok = n != nullptr && f != INVALID_HANDLE_VALUE &&
             SetFilePointer(f, LONG(n->bytes.size() - std::min<size_t>(n->bytes.size(), s.value)), nullptr,
                            FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
             SetEndOfFile(f);
        if (f != INVALID_HANDLE_VALUE && !CloseHandle(f)) ok = false;
        break;
    }
    case Op::FillUp:
        // Every run fills the same way; the model takes the files it wrote.
        if (!FillUp()) return 0xF111u;
        // The states built in the constructor lacked the filling files. Check and Shrink read
        // states_, so they are renewed before the next step.
        states_.clear();
        Model();
        return 0;
    }
    return ok ? 0 : Error();
}

void FilesWorkload::Drop() {
    platform::storage::CyclePower(platform::storage::PowerCycle::Cut);
    for (HANDLE& h : files_) h = INVALID_HANDLE_VALUE;
}

// The step number is not needed: whatever was cut, the recovery is an ordinary boot. The slots are
// emptied first because their handles belong to the mount before the cut.
uint32_t FilesWorkload::Recover(size_t) {
    for (HANDLE& h : files_) h = INVALID_HANDLE_VALUE;
    return Booted();
}

void FilesWorkload::Close() {
    platform::storage::CyclePower(platform::storage::PowerCycle::CleanShutdown);
    for (HANDLE& h : files_) h = INVALID_HANDLE_VALUE;
}

bool FilesWorkload::ReadTree(Tree* tree, std::string* why) {
    // Folders wait in a list, not in a recursion, and the empty path stands for the root. Entries
    // are added to the caller's tree without clearing it, so it has to come in empty.
    std::vector<std::u16string> folders{u""};
    while (!folders.empty()) {
        const std::u16string folder = folders.back();
        folders.pop_back();
        WIN32_FIND_DATAW data;
        HANDLE search = FindFirstFileW(Full(folder + u"\\*").c_str(), &data);
        if (search == INVALID_HANDLE_VALUE) {
            // An empty folder has nothing to list, and the search may say so with either error. It
            // is not a failure, and the next folder follows.
            if (GetLastError() == ERROR_NO_MORE_FILES || GetLastError() == ERROR_FILE_NOT_FOUND) continue;
            *why = "the search of \"" + Ascii(folder) + "\" fails: " + std::to_string(GetLastError());
            return false;
        }
        do {
            const std::u16string path = folder + u"\\" + data.cFileName;
            Node node;
            node.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            node.attributes = data.dwFileAttributes & kCompared;
            node.created = (uint64_t(data.ftCreationTime.dwHighDateTime) << 32) | data.ftCreationTime.dwLowDateTime;
            if (node.directory) {
                folders.push_back(path);
            } else {
                HANDLE f = CreateFileW(Full(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
                if (f == INVALID_HANDLE_VALUE) {
                    *why = "\"" + Ascii(path) + "\" is listed but does not open: " + std::to_string(GetLastError());
                    FindClose(search);
                    return false;
                }
                // One byte more than the listed size is asked for, so a file that is longer than
                // its entry says is noticed as well as a shorter one. The spare byte goes with the
                // resize after the read.
                node.bytes.resize(size_t(data.nFileSizeLow) + 1);
                DWORD read = 0;
                const bool ok = ReadFile(f, node.bytes.data(), DWORD(node.bytes.size()), &read, nullptr);
                CloseHandle(f);
                if (!ok || read != data.nFileSizeLow) {
                    *why = "\"" + Ascii(path) + "\" reads " + std::to_string(read) + " of its " +
                           std::to_string(data.nFileSizeLow) + " bytes";
                    FindClose(search);
                    return false;
                }
                node.bytes.resize(read);
            }
            (*tree)[path] = std::move(node);
        } while (FindNextFileW(search, &data));
        // Fetched before FindClose, which may change it. A search that ends with another error
        // than ERROR_NO_MORE_FILES is incomplete, and its tree must not be used.
        const DWORD last = GetLastError();
        FindClose(search);
        if (last != ERROR_NO_MORE_FILES) {
            *why = "the search of \"" + Ascii(folder) + "\" ends with " + std::to_string(last);
            return false;
        }
    }
    return true;
}

bool FilesWorkload::FreeBytes(uint64_t* free, std::string* why) {
    ULARGE_INTEGER available{}, total{};
    if (!GetDiskFreeSpaceExW(Full(u"").c_str(), &available, &total, nullptr)) {
        *why = "GetDiskFreeSpaceExW fails: " + std::to_string(GetLastError());
        return false;
    }
    *free = available.QuadPart;
    return true;
}

// Tells whether a file that is neither as before nor as after the call is a state that the growing
// or overwriting call may pass through. It holds for the file named in a Write or SetEnd step;
// other files and calls have to be wholly old or wholly new.
bool FilesWorkload::PartOfGrowth(const Step& step, const std::u16string& path, const Node* before,
                                 const Node* after, const Node& seen) const {
    if ((step.op != Op::Write && step.op != Op::SetEnd) || path != step.path) return false;
    if (before == nullptr || after == nullptr || seen.directory || seen.attributes != after->attributes)
        return false;
    const std::vector<uint8_t>& b = before->bytes;
    const std::vector<uint8_t>& a = after->bytes;
    const std::vector<uint8_t>& s = seen.bytes;
    // Where the call's bytes begin: a gap before a write past the end is
    // written first, at the old end.
    const size_t start = std::min(b.size(), step.op == Op::SetEnd ? b.size()
                                                                  : step.at == kEnd ? b.size() : size_t(step.at));
    // A file cut during such a call may have grown part of the way but must not be shorter than it
    // was. A SetEnd that shortens thus has no state in between.
    if (s.size() < b.size() || s.size() > std::max(a.size(), b.size())) return false;
    // The split t: bytes below it as after the call, from it on as before.
    size_t low = start, high = s.size();
    // A file that has already grown must be as after the call over its whole length, so the split
    // is pushed to its end.
    if (s.size() > b.size()) low = s.size();
    // Each byte narrows the range for the split. One that is not as after the call puts the split
    // at or below it, one that is not as before puts it above. Take 1500 new bytes at 500, all
    // unlike the old: if they are there up to 1023, both bounds come out at 1024.
    for (size_t i = 0; i < s.size(); i++) {
        const bool asAfter = i < a.size() && s[i] == a[i];
        const bool asBefore = i < b.size() && s[i] == b[i];
        if (!asAfter && i < high) high = i;
        if (!asBefore && i + 1 > low) low = i + 1;
    }
    // No split fits when old bytes stand in front of new ones.
    if (low > high) return false;
    // The data goes in chunks of whole fragments of the file: the split lies
    // on a fragment's edge, or where the call's bytes (or its gap) begin or end.
    const size_t dataStart = step.op == Op::Write && step.at != kEnd ? size_t(step.at) : b.size();
    // For a write of 138 bytes at 1940 into an empty file the three points are 0, 1940 and 2078:
    // the old end, the start of the data and the end of the call.
    const size_t callEnd = step.op == Op::Write ? dataStart + step.length : a.size();
    for (size_t t : {start, dataStart, callEnd})
        if (low <= t && t <= high) return true;
    // Rounds the lower bound up to the next fragment edge and asks whether it still lies in the
    // range. 1000 to 1100 holds the edge 1024; for 1030 to 1100 the next one is 2048, and the
    // state is refused.
    return (low + kFragment - 1) / kFragment * kFragment <= high;
}

// Judges the recovered volume against the model before and after the cut step, then boots again
// and compares. A cutStep equal to the number of steps means that the script ran to its end; both
// trees are then the last state.
void FilesWorkload::Check(size_t cutStep, std::vector<std::string>* problems) {
    uint64_t free = 0;
    std::string why;
    if (!FreeBytes(&free, &why)) problems->push_back(why);
    Tree seen;
    if (!ReadTree(&seen, &why)) {
        problems->push_back(why);
        return;
    }
    const size_t last = steps_.size() - 1;
    const Tree empty;
    // Before step 0 there is no volume and so nothing to expect. In other cases the state before a
    // step is the one its predecessor left.
    const Tree& before = cutStep == 0 ? empty : states_[std::min(cutStep, steps_.size()) - 1];
    const Tree& after = states_[std::min(cutStep, last)];
    const Step& step = steps_[std::min(cutStep, last)];

    std::vector<std::u16string> paths;
    for (const Tree* t : {&before, &after, static_cast<const Tree*>(&seen)})
        for (const auto& [p, n] : *t) paths.push_back(p);
    // Names from all three trees, each once, so a file that has vanished is looked at as well as
    // one that nobody expected.
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    // A replace is two objects: the destination may be gone while the source
    // still has its old name and bytes.
    const Node* source = step.op == Op::Replace ? Find(seen, step.target) : nullptr;
    // This holds only while the source is still exactly as before the call. A source that is
    // changed or missing gets no such allowance.
    const bool replaceHalfway = cutStep < steps_.size() && source != nullptr && Find(seen, step.path) == nullptr &&
                                Find(before, step.target) != nullptr && Same(*source, *Find(before, step.target));
    bool anyBefore = false, anyAfter = false;
    for (const auto& p : paths) {
        const Node* b = Find(before, p);
        const Node* a = Find(after, p);
        const Node* s = Find(seen, p);
        // Names the call does not touch are the same in both trees. They still have to match but
        // have no say in whether the call counts as done.
        const bool changed = !(b == nullptr ? a == nullptr : a != nullptr && *a == *b);
        const bool isBefore = s == nullptr ? b == nullptr : b != nullptr && Same(*s, *b);
        const bool isAfter = s == nullptr ? a == nullptr : a != nullptr && Same(*s, *a);
        if (isBefore || isAfter) {
            if (changed) {
                // A name speaks for one side only if it fits that side and not the other, since a
                // listing that fits both proves nothing.
                anyBefore = anyBefore || (isBefore && !isAfter);
                anyAfter = anyAfter || (isAfter && !isBefore);
            }
            continue;
        }
        // A half-grown file is accepted without speaking for either side.
        if (s != nullptr && cutStep < steps_.size() && PartOfGrowth(step, p, b, a, *s)) continue;
        if (s == nullptr && replaceHalfway && p == step.path) {
            // The missing destination counts as progress of the call. The complaint about mixed
            // names further down is left out for this one state.
            anyAfter = true;
            continue;
        }
        std::string problem = "\"";
        problem += Ascii(p);
        problem += "\" is " + Describe(s) + "; before the call " + Describe(b) + ", after it " + Describe(a);
        problems->push_back(problem);
    }
    // One call changes its names together: never some old and some new.
    if (anyBefore && anyAfter && !replaceHalfway)
        problems->push_back("some names are as before the call and others as after it");

    // A fresh mount counts the medium again and must find the same.
    uint64_t secondOps = 0;
    if (BootedCounting(&secondOps) != 0) {
        problems->push_back("the second boot does not mount the volume");
        return;
    }
    uint64_t recounted = 0;
    if (!FreeBytes(&recounted, &why)) problems->push_back(why);
    else if (recounted != free)
        problems->push_back("free space " + std::to_string(free) + " bytes after the recovery, " +
                            std::to_string(recounted) + " by a fresh count");
    Tree again;
    // Compared with what the first listing found, not with the model, since the question is
    // whether the recovery's result lasts.
    if (!ReadTree(&again, &why)) problems->push_back("second boot: " + why);
    else if (again != ReadBack(seen, again))
        problems->push_back("the second boot finds another tree");
    // The boot count and the further work below are done for the small volume, which includes the
    // full one.
    if (!small_) return;
    // The recovery left nothing for later: one more boot writes what the
    // second one did, its mount mark.
    uint64_t thirdOps = 0;
    if (BootedCounting(&thirdOps) != 0) {
        problems->push_back("the third boot does not mount the volume");
        return;
    }
    if (secondOps != thirdOps)
        problems->push_back("the boot after the recovery writes " + std::to_string(secondOps) +
                            " flash operations, the one after it " + std::to_string(thirdOps));
    // Comes last because it changes files; the comparisons above need the volume as the recovery
    // left it.
    GoOn(cutStep, again, problems);
}

// Takes a difference and leaves the counters running. The number is set even when the boot fails.
uint32_t FilesWorkload::BootedCounting(uint64_t* ops) {
    const uint64_t before = CountedOps();
    const uint32_t status = Booted();
    *ops = CountedOps() - before;
    return status;
}

// A few more calls on a file the boot found: moved to another directory,
// its header rewritten, cut back, moved back; a new file written, flushed
// and closed. A full volume may refuse a call with ERROR_DISK_FULL; every
// other failure is a problem. Then a boot must find all of it.
bool FilesWorkload::BootAndCompare(const Tree& expected, const char* what, std::vector<std::string>* problems) {
    // Compares twice: the running mount with what the calls should have left, then the tree after
    // a boot with that of the running mount. False means that the volume could not be read or
    // mounted and further work makes no sense. A mere difference is reported and still gives true.
    std::string why;
    Tree now;
    if (!ReadTree(&now, &why)) {
        problems->push_back(std::string("after ") + what + ": " + why);
        return false;
    }
    if (ReadBack(expected, now) != now) problems->push_back(std::string(what) + " is not all there");
    if (Booted() != 0) {
        problems->push_back(std::string("the volume does not mount after ") + what);
        return false;
    }
    Tree booted;
    if (!ReadTree(&booted, &why)) {
        problems->push_back(std::string("the boot after ") + what + ": " + why);
        return false;
    }
    if (booted != now) problems->push_back(std::string("the boot after ") + what + " finds another tree");
    return true;
}

// Works on the very file the cut call was changing, where remains of that call would matter most.
// `expected` follows each call that succeeds, so GoOn can continue from it. False stops the
// further work.
bool FilesWorkload::GoOnTouched(const Step& step, Tree* expected, std::vector<std::string>* problems) {
    // Reads the last error itself, so it has to be called right after the failed call and before
    // CloseHandle.
    auto failed = [&](const char* call) {
        if (GetLastError() == ERROR_DISK_FULL) return;
        problems->push_back(std::string("after the recovery, ") + call + " on what the cut call touched fails: " +
                            std::to_string(GetLastError()));
    };
    if (step.op == Op::CreationTime) {
        auto it = expected->find(step.path);
        if (it == expected->end()) return true;
        HANDLE h = CreateFileW(Full(step.path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            failed("CreateFileW");
            return true;
        }
        // Three different values that no script step uses. The listing carries just the creation
        // time, so that is the one compared afterwards.
        const FILETIME c = CreationOf(98), a = CreationOf(97), w = CreationOf(96);
        if (SetFileTime(h, &c, &a, &w)) it->second.created = CreationValue(98);
        else failed("SetFileTime with all three times");
        CloseHandle(h);
        return BootAndCompare(*expected, "the times set again", problems);
    }
    if (step.op != Op::Move && step.op != Op::Replace) return true;
    // The moved file, under whichever of its names the boot found.
    std::u16string file;
    // After a Move one of the two names exists. After a Replace that had not begun both do, and
    // the later one wins: that is `target`, the source of the replace. Directories and files with
    // attributes such as read-only are passed over.
    for (const std::u16string& p : {step.path, step.target}) {
        auto it = expected->find(p);
        if (it != expected->end() && !it->second.directory && it->second.attributes == 0) file = p;
    }
    if (file.empty()) return true;
    HANDLE h = CreateFileW(Full(file).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, TRUNCATE_EXISTING,
                           0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        failed("CreateFileW TRUNCATE_EXISTING");
        return true;
    }
    std::vector<uint8_t>& bytes = (*expected)[file].bytes;
    // The open has already emptied the file, so the expectation is cleared before the write and
    // stays right if the volume refuses that write.
    bytes.clear();
    std::vector<uint8_t> data(138);
    for (DWORD i = 0; i < data.size(); i++) data[i] = Fill(78, i);
    DWORD written = 0;
    if (SetFilePointer(h, 1940, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
        WriteFile(h, data.data(), DWORD(data.size()), &written, nullptr) && written == data.size()) {
        bytes.assign(1940, 0xFF);
        bytes.insert(bytes.end(), data.begin(), data.end());
    } else {
        failed("WriteFile with a gap");
    }
    CloseHandle(h);
    if (!BootAndCompare(*expected, "the moved file's rewrite", problems)) return false;
    // The name leaves the expectation only after the deletion succeeded. `bytes` refers into the
    // erased entry and must not be used after this.
    if (DeleteFileW(Full(file).c_str())) expected->erase(file);
    else failed("DeleteFileW");
    return BootAndCompare(*expected, "the moved file's deletion", problems);
}

void FilesWorkload::GoOn(size_t cutStep, const Tree& seen, std::vector<std::string>* problems) {
    Tree expected = seen;
    // After a script that ran to its end there is no cut step, and the index would lie past the
    // list.
    if (cutStep < steps_.size() && !GoOnTouched(steps_[cutStep], &expected, problems)) return;
    std::u16string file;
    // Takes the first ballast file in name order that has no attributes, since a read-only one
    // could not be opened for writing.
    for (const auto& [p, n] : expected)
        if (!n.directory && n.attributes == 0 && p.rfind(u"\\ballast\\", 0) == 0) {
            file = p;
            break;
        }
    // Accepts a full volume in silence and reports another error. It reads the last error, so it
    // has to follow the failed call directly. In each case `expected` stays as it was, and the
    // compare at the end still checks that the refused call changed nothing.
    auto refused = [&](const char* call) {
        if (GetLastError() == ERROR_DISK_FULL) return true;
        problems->push_back(std::string("after the recovery, ") + call + " fails: " + std::to_string(GetLastError()));
        return false;
    };
    const std::u16string moved = u"\\db\\goon";
    // If no ballast file is left, or its move is refused, the part on the moved file is skipped
    // and just the new file is written.
    bool ok = !file.empty();
    if (ok && !(ok = MoveFileW(Full(file).c_str(), Full(moved).c_str()))) refused("MoveFileW");
    if (ok) {
        expected[moved] = expected[file];
        expected.erase(file);
        HANDLE h = CreateFileW(Full(moved).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                               0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            problems->push_back("after the recovery, the moved file does not open: " + std::to_string(GetLastError()));
            return;
        }
        const FILETIME created = CreationOf(99);
        if (SetFileTime(h, &created, nullptr, nullptr)) expected[moved].created = CreationValue(99);
        else refused("SetFileTime");
        // Rounded down: a file of 2237 bytes is cut to 1118. The size comes from the expectation,
        // not from the volume.
        const DWORD half = DWORD(expected[moved].bytes.size() / 2);
        if (SetFilePointer(h, LONG(half), nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER && SetEndOfFile(h))
            expected[moved].bytes.resize(half);
        else
            refused("SetEndOfFile");
        CloseHandle(h);
        // If the way back is refused, the file stays under \db\goon in the expectation and has to
        // be found there.
        if (MoveFileW(Full(moved).c_str(), Full(file).c_str())) {
            expected[file] = expected[moved];
            expected.erase(moved);
        } else {
            refused("MoveFileW back");
        }
    }
    HANDLE n = CreateFileW(Full(u"\\goon.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (n != INVALID_HANDLE_VALUE) {
        // The name is expected from the moment of the open, with no bytes. They are added only
        // when both the write and the flush went through.
        expected[u"\\goon.txt"] = Node{};
        std::vector<uint8_t> data(900);
        for (DWORD i = 0; i < data.size(); i++) data[i] = Fill(77, i);
        DWORD written = 0;
        if (WriteFile(n, data.data(), DWORD(data.size()), &written, nullptr) && FlushFileBuffers(n))
            expected[u"\\goon.txt"].bytes = data;
        else
            refused("WriteFile");
        CloseHandle(n);
    } else {
        refused("CreateFileW");
    }
    std::string why;
    Tree now;
    if (!ReadTree(&now, &why)) {
        problems->push_back("after more work: " + why);
        return;
    }
    // The first compare is against the expectation on the running mount. The boot after it has no
    // clean shutdown in front of it and must find the same tree, creation times included.
    if (ReadBack(expected, now) != now) problems->push_back("the work after the recovery is not all there");
    if (Booted() != 0) {
        problems->push_back("the volume does not mount after the work that followed the recovery");
        return;
    }
    Tree booted;
    if (!ReadTree(&booted, &why)) problems->push_back("the boot after more work: " + why);
    else if (booted != now)
        problems->push_back("the boot after more work finds another tree");
}

}  // namespace powercut

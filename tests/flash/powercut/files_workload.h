// The file workload: the whole stack as an application meets it. The module
// boots from a board state in memory (registry, the "Flash Disk" region) and
// a script of Win32 calls runs on "\Flash Disk": directories, create, append,
// overwrite, a write past the end, SetEndOfFile both ways, flush, rename,
// move, replace, attributes and delete. The recovery is the boot. After a cut
// every file and directory is as before the cut call or after it (a cut
// write or extension may have reached a leading part of its bytes in whole
// fragments, never bytes that neither state holds); no name is both old and
// new, or neither (a replace may have removed its destination while the
// source keeps its name);
// the free space equals what a fresh mount counts; and a second boot finds
// the same tree.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "campaign.h"

namespace powercut {

class FilesWorkload : public Workload {
public:
    // `quick`: a shorter script, every few operations cut, for the test run.
    // `small`: a small, nearly full volume, set up with ballast the cuts
    // pass over, where reclaim runs under load; every recovery is followed
    // by more work, first on what the cut call touched, and a boot after it
    // must write only its mount mark.
    // `full`: the small volume, then filled until GetDiskFreeSpaceExW reports
    // 0 free, where the cuts fall in creation-time rewrites.
    explicit FilesWorkload(bool quick, bool small = false, bool full = false);
    ~FilesWorkload() override;

    std::string Name() const override {
        return std::string(full_ ? "files-full" : small_ ? "files-small" : "files") + (quick_ ? "-quick" : "");
    }
    Geometry FlashGeometry() const override;
    size_t StepCount() const override { return steps_.size(); }
    std::string DescribeStep(size_t step) const override;
    uint32_t CutStride() const override { return quick_ ? (full_ ? 2 : small_ ? 7 : 3) : 1; }
    uint32_t RecoveryCutStride() const override { return quick_ ? 29 : 1; }
    size_t SetupSteps() const override { return setupSteps_; }
    // The quick small volume cuts every operation of its moves and header
    // rewrites, where a cut can leave a second header.
    bool CutsEveryOperationOf(size_t step) const override {
        return quick_ && small_ && step < steps_.size() &&
               (steps_[step].op == Op::Move || steps_[step].op == Op::Replace || steps_[step].op == Op::CreationTime);
    }

    void Begin() override;
    uint32_t RunStep(size_t step) override;
    void Drop() override;
    uint32_t Recover(size_t cutStep) override;
    void Check(size_t cutStep, std::vector<std::string>* problems) override;
    void Close() override;

    // A file or directory as a listing and a read find it.
    struct Node {
        bool directory = false;
        DWORD attributes = 0;  // read-only and directory bits
        std::vector<uint8_t> bytes;
        uint64_t created = 0;  // set by the script's own SetFileTime; 0 elsewhere (not compared)
        bool operator==(const Node&) const = default;
    };
    using Tree = std::map<std::u16string, Node>;  // by path within the volume

    enum class Op {
        Boot,          // the first boot formats the blank medium
        MakeDirectory, // path
        RemoveDirectory,
        Create,        // path, disposition; the handle is kept in a slot (any disposition)
        Open,          // path, OPEN_EXISTING
        Write,         // slot, at (kEnd: at the end), length, fill
        SetEnd,        // slot, at
        Flush,         // slot
        CloseFile,     // slot
        Move,          // path, target
        Replace,       // path (the destination), target (the source)
        Attributes,    // path, value
        Delete,        // path
        CreationTime,  // slot, value: SetFileTime with a creation time (the header rewrite)
        FillUp,        // files in \db written until the volume reports 0 bytes free
        Shrink,        // path cut back by `value` bytes (open, SetEndOfFile, close)
    };
    struct Step {
        Op op;
        std::u16string path;
        std::u16string target;
        int slot = 0;
        DWORD at = 0;
        DWORD length = 0;
        DWORD value = 0;  // disposition, attributes, or the fill of a write
    };
    static constexpr DWORD kEnd = 0xFFFFFFFFu;

private:
    void Script();
    void Model();
    uint32_t Booted();
    bool ReadTree(Tree* tree, std::string* why);
    bool FreeBytes(uint64_t* free, std::string* why);
    // Whether `seen` is `before` with a leading part of the step's bytes
    // reaching `after` (a cut write or extension).
    bool PartOfGrowth(const Step& step, const std::u16string& path, const Node* before, const Node* after,
                      const Node& seen) const;

    void SmallSetup();
    void SmallScript();
    void FullScript();
    bool FillUp();
    // After a recovery: more calls on what the boot found, then the boots
    // that must find their work and write nothing more.
    void GoOn(size_t cutStep, const Tree& seen, std::vector<std::string>* problems);
    // The calls on what the cut call touched: the moved file truncated,
    // written again and deleted; the rewritten header's file given all
    // three times. False when the volume no longer mounts.
    bool GoOnTouched(const Step& step, Tree* expected, std::vector<std::string>* problems);
    bool BootAndCompare(const Tree& expected, const char* what, std::vector<std::string>* problems);
    uint32_t BootedCounting(uint64_t* ops);

    bool quick_, small_, full_;
    Tree filled_;  // the files FillUp wrote, as read back
    // Creation-time rewrites a full volume refused with ERROR_DISK_FULL,
    // writing nothing: they leave the tree as it was.
    std::vector<bool> refused_;
    size_t setupSteps_ = 0;
    std::vector<Step> steps_;
    std::vector<Tree> states_;  // the tree after each step
    HANDLE files_[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    std::string registry_;
};

}  // namespace powercut

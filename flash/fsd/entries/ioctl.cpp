// The control codes: format, reclaim status and reclaim now, statistics,
// the power-fail simulation and the flash pass-through.
#include <cstring>
#include <mutex>

#include <kflash.h>

#include "driver_state.h"
#include "entry_support.h"
#include "flash_device.h"
#include "medium_rules.h"

namespace {

// A volume handle: the volume's own value, or the disk its mount was given
// (the volume driver forwards a format with it).
FlashVolume* VolumeOrDisk(PFILE handle) {
    // The volume's own value is tried first, so the table walk below runs only for a handle that
    // is not a mounted volume, and a disk handle then stands for the volume mounted on it.
    if (FlashVolume* v = VolumeOf(PVOLUME(handle))) return v;
    for (auto& entry : GetQorfsdDriver()->volumes) {
        FlashVolume* v = entry.load();
        // One load serves both the null test and the comparison, so an entry changed meanwhile
        // cannot slip between them. The handle is only compared as a value and never followed.
        if (v != nullptr && v->disk != nullptr && PFILE(v->disk) == handle) return v;
    }
    return nullptr;
}

// Holds for settings from the caller and from the stored configuration alike. A threshold of 100
// passes and 101 is refused; the open-file count is not checked here.
bool SettingsUsable(const VolumeSettings& s) {
    return s.MaxPathLength != 0 && s.TimeStampEnabled <= 1 && s.UserReclaimThreshold <= 100;
}

// Formats a mounted volume in place: settings are gathered and checked first, then the engine is
// closed and opened again with a format, under the exclusive gate and the volume lock. Every
// refusal up to CloseVolumeEngine leaves the volume as it was.
BOOL IoctlFormatVolume(PFILE handle, LPVOID in, DWORD inSize) {
    if (handle == 0) return Fail(ERROR_INVALID_HANDLE);
    // A null input is a valid request that takes everything from the stored configuration; its
    // size is then ignored.
    if (in != nullptr && inSize != sizeof(FormatVolumeInput)) return Fail(ERROR_INVALID_PARAMETER);
    FlashVolume* v = VolumeOrDisk(handle);
    if (v == nullptr) return Fail(ERROR_INVALID_HANDLE);
    const DWORD n = VolumeNumberOf(v);
    // Everything given is copied and checked before anything changes.
    bool haveFormat = false, haveSettings = false;
    // These values stand until the caller's block replaces the whole structure or the matching
    // Read function is given it to fill in.
    FormatSettings format{1024, 10};
    VolumeSettings settings{256, 256, 1, 10};
    if (in != nullptr) {
        FormatVolumeInput input;
        std::memcpy(&input, in, sizeof(input));
        // The two pointers inside the input belong to the caller's address space, so each is
        // mapped before it is followed. Either may be null, which leaves that half to the stored
        // configuration.
        HANDLE process = GetCallerProcess();
        if (process == nullptr) return Fail(ERROR_NOACCESS);
        if (input.format != nullptr) {
            auto* p = static_cast<FormatSettings*>(MapPtrToProcess(input.format, process));
            if (p == nullptr) return Fail(ERROR_NOACCESS);
            std::memcpy(&format, p, sizeof(format));
            haveFormat = true;
        }
        if (input.settings != nullptr) {
            auto* p = static_cast<VolumeSettings*>(MapPtrToProcess(input.settings, process));
            if (p == nullptr) return Fail(ERROR_NOACCESS);
            std::memcpy(&settings, p, sizeof(settings));
            haveSettings = true;
        }
    }
    if (!haveSettings) {
        // ReadVolumeSettings wants places for these two as well, but both are dropped afterwards:
        // a format does not touch the driver-wide rename setting.
        DWORD autoFormat = 1, rename = GetQorfsdDriver()->renameOpenFile.load();
        ReadVolumeSettings(n, &settings, &autoFormat, &rename);
    }
    if (!haveFormat) ReadFormatSettings(n, &format);
    if (!SettingsUsable(settings)) return Fail(ERROR_INVALID_PARAMETER);

    // Exclusive ownership waits for running status and statistics requests, which use the engine
    // without the volume lock. The gate is declared before the lock is taken, so it is let go on
    // return, after Unlock.
    std::unique_lock gate(VolumeGate(v));
    if (!Lock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    // Open handles would name records the format frees.
    if (HasOpenHandles(v)) return UnlockFail(v, ERROR_SHARING_VIOLATION);
    VolumeContext* ctx = v->ctx();
    MediumParameters medium{};
    // A trial run for its verdict only, as `medium` is not read again. It must come before the
    // close, so that unusable format settings are refused while the volume is still running.
    if (BuildMediumParameters(ctx, &format, &medium) != STATUS_SUCCESS)
        return UnlockFail(v, ERROR_INVALID_PARAMETER);
    const MetadataState* m = ctx->metadata;
    // Taken from the running engine before it is closed, since the reopening after a failed format
    // needs the settings that were in force.
    VolumeSettings before{m->maxOpenFiles, m->maxPathLength, m->timeStampEnabled,
                          BYTE(ctx->reclaim.threshold)};
    // The reclaim thread and the store go before the wipe.
    FsStatus status = CloseVolumeEngine(ctx);
    // STATUS_NOT_MOUNTED is accepted so that a volume left unmounted by an earlier failed format
    // can still be formatted.
    if (status == STATUS_SUCCESS || status == STATUS_NOT_MOUNTED)
        status = OpenVolumeEngine(ctx, v->name, &format, &settings);
    if (status != STATUS_SUCCESS) {
        // Back as it was when the medium was not wiped yet.
        if (OpenVolumeEngine(ctx, v->name, nullptr, &before) != STATUS_SUCCESS)
            OutputDebugStringW(u"QORFSD: a volume stays unmounted after a failed format\r\n");
        // `status` still holds the failure of the close or the format; how the reopening went does
        // not reach the caller.
        return UnlockFail(v, StatusToWin32Error(status));
    }
    if (!Unlock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    return TRUE;
}

// The context a reclaim-status request is about.
VolumeContext* ReclaimContext(PFILE handle, DWORD selector, FlashVolume** owner) {
    // The selector, not the handle, decides which lookup is used, so a file handle sent with the
    // volume selector is not found and gives null.
    if (selector == RECLAIM_STATUS_VOLUME) {
        FlashVolume* v = VolumeOf(PVOLUME(handle));
        *owner = v;
        return v != nullptr ? v->ctx() : nullptr;
    }
    // FileHandleOf fills *owner, which is therefore read only after the record is known to be
    // non-null.
    FileHandleRecord* h = FileHandleOf(handle, owner);
    return h != nullptr ? (*owner)->ctx() : nullptr;
}

BOOL IoctlReclaimStatus(PFILE handle, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                        LPDWORD returned) {
    if (handle == 0) return Fail(ERROR_INVALID_HANDLE);
    if (in == nullptr || inSize != 4 || out == nullptr || outSize != 4)
        return Fail(ERROR_INVALID_PARAMETER);
    DWORD selector = 0;
    // Copied bytewise, so the caller's buffer need not be aligned for a DWORD.
    std::memcpy(&selector, in, 4);
    if (selector != RECLAIM_STATUS_VOLUME && selector != RECLAIM_STATUS_FILE)
        return Fail(ERROR_INVALID_PARAMETER);
    FlashVolume* v = nullptr;
    VolumeContext* ctx = ReclaimContext(handle, selector, &v);
    if (ctx == nullptr) return Fail(ERROR_INVALID_HANDLE);
    // Only the shared gate is taken, so the state can be asked for while another entry holds the
    // volume lock; a format is still kept out until the request ends.
    std::shared_lock gate(VolumeGate(v));
    BYTE transfer = 0;
    DWORD size = 0;
    FsStatus status = VolumeControl(ctx, &transfer, 1, &size, VOLUME_CONTROL_RECLAIM_STATE, 0);
    if (status != STATUS_SUCCESS) return Fail(StatusToWin32Error(status));
    // The constant flags are reported in each successful answer, and any nonzero transfer byte
    // adds RECLAIM_FLAGS_TRANSFER.
    DWORD flags = RECLAIM_FLAGS_ALWAYS | (transfer ? RECLAIM_FLAGS_TRANSFER : 0);
    std::memcpy(out, &flags, 4);
    if (returned != nullptr) *returned = 4;
    return TRUE;
}

// Runs the reclaim under the volume lock, which a format also holds, so no gate is needed here.
BOOL IoctlReclaimNow(PFILE handle) {
    FlashVolume* v = VolumeOf(PVOLUME(handle));
    if (v == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (!Lock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    FsStatus status = VolumeControl(v->ctx(), nullptr, 0, nullptr, VOLUME_CONTROL_RECLAIM, 0);
    // The lock is released before the status is looked at, so a failed reclaim does not leave it
    // held. If both go wrong, the lock error is the one reported.
    if (!Unlock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    if (status != STATUS_SUCCESS) return Fail(StatusToWin32Error(status));
    return TRUE;
}

BOOL IoctlVolumeStatistics(PFILE handle, LPVOID out, DWORD outSize, LPDWORD returned) {
    FlashVolume* v = VolumeOf(PVOLUME(handle));
    if (v == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (out == nullptr || outSize != VOLUME_STATISTICS_SIZE) return Fail(ERROR_INVALID_PARAMETER);
    std::shared_lock gate(VolumeGate(v));
    DWORD size = 0;
    // The engine writes straight into the caller's buffer, which is why its size must match
    // exactly beforehand. The volume number goes along as the control's argument.
    FsStatus status = VolumeControl(v->ctx(), out, outSize, &size, VOLUME_CONTROL_STATISTICS,
                                    VolumeNumberOf(v));
    if (status != STATUS_SUCCESS) return Fail(StatusToWin32Error(status));
    if (returned != nullptr) *returned = size;
    return TRUE;
}

// Works on driver-wide state and so takes no handle. The volumes concerned are named in the input,
// and their flash regions are flagged one by one.
BOOL IoctlPowerFailSimulation(LPVOID in, DWORD inSize) {
    if (in == nullptr || inSize != sizeof(PowerFailInput)) return Fail(ERROR_INVALID_PARAMETER);
    PowerFailSimulation* sim = &GetDriverState()->powerFail;
    PowerFailInput input;
    std::memcpy(&input, in, sizeof(input));
    // A limit of zero switches the simulation off, and the names are then not looked at.
    if (input.limit == 0) {
        PowerFailSimulationClear(sim);
        return TRUE;
    }
    PowerFailSimulationStart(sim, input.limit);
    // From here on the simulation is running, so each failure must go through this helper; a plain
    // Fail would leave it armed with only part of the regions flagged.
    auto fail = [sim](DWORD error) {
        PowerFailSimulationClear(sim);
        return Fail(error);
    };
    HANDLE process = GetCallerProcess();
    if (process == nullptr) return fail(ERROR_NOACCESS);
    // With a count of zero no name array is mapped and no region gets flagged, yet the call
    // succeeds.
    LPCWSTR* names = input.count != 0 ? static_cast<LPCWSTR*>(MapPtrToProcess(input.names, process))
                                      : nullptr;
    if (input.count != 0 && names == nullptr) return fail(ERROR_NOACCESS);
    for (DWORD i = 0; i < input.count; i++) {
        // The array and each string it points to are separate caller pointers, so mapping the
        // array alone is not enough.
        auto* name = static_cast<LPCWSTR>(MapPtrToProcess(const_cast<WCHAR*>(names[i]), process));
        if (name == nullptr) return fail(ERROR_NOACCESS);
        FlashVolume* match = nullptr;
        for (auto& entry : GetQorfsdDriver()->volumes) {
            FlashVolume* v = entry.load();
            if (v != nullptr && v->name != nullptr && SameTextNoCase(v->name, name)) {
                match = v;
                break;
            }
        }
        // One unknown name undoes the whole request: with two names of which only the first is
        // mounted, the first region is flagged at i = 0 and cleared again at i = 1.
        if (match == nullptr) return fail(ERROR_INVALID_PARAMETER);
        DWORD region = match->ctx()->region.regionHandle;
        // The region handle is the index of the flag, so the bound keeps the write inside the
        // flags.
        if (region < POWER_FAIL_REGION_FLAGS) PowerFailSimulationFlagRegion(sim, region);
    }
    return TRUE;
}

// The address range lies inside the region, without overflow.
bool InsideRegion(const VolumeContext* ctx, DWORD address, DWORD length) {
    // Widened before multiplying: 0x20000 bytes times 0x8000 units is 0x100000000, which would
    // wrap to 0 in 32 bits.
    const ULONGLONG size = ULONGLONG(ctx->region.unitSize) * ctx->region.unitCount;
    // The first test keeps the subtraction from going below zero. With size 0x1000 and address
    // 0xF00, length 0x100 fits and 0x101 does not; adding address and length could wrap instead.
    return address <= size && length <= size - address;
}

// Builds one of two request blocks from the caller's input, checks it against the volume's own
// region, then sends it to the flash service under the locks. The region handle comes from the
// context, so a caller cannot name another volume's region.
BOOL IoctlFlashPassThrough(PFILE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                           DWORD outSize, LPDWORD returned) {
    if (handle == 0) return Fail(ERROR_INVALID_HANDLE);
    if (in == nullptr || inSize != sizeof(FlashOperationInput)) return Fail(ERROR_INVALID_PARAMETER);
    FlashVolume* v = VolumeOf(PVOLUME(handle));
    if (v == nullptr) return Fail(ERROR_INVALID_HANDLE);
    FlashOperationInput input;
    std::memcpy(&input, in, sizeof(input));
    HANDLE process = GetCallerProcess();
    if (process == nullptr) return Fail(ERROR_NOACCESS);
    VolumeContext* ctx = v->ctx();
    const DWORD region = ctx->region.regionHandle;
    KFLASH_TRANSFER_REQUEST transfer{};
    KFLASH_QUERY_REQUEST query{};
    void* block = nullptr;
    DWORD blockSize = 0;
    const DWORD op = input.operation;
    if (op == KFLASH_OP_READ || op == KFLASH_OP_PROGRAM) {
        LPVOID buffer = input.buffer;
        if (buffer != nullptr) {
            buffer = MapPtrToProcess(buffer, process);
            if (buffer == nullptr) return Fail(ERROR_NOACCESS);
        }
        if (!InsideRegion(ctx, input.address, input.length)) return Fail(ERROR_INVALID_PARAMETER);
        transfer = KFLASH_TRANSFER_REQUEST{op, region, buffer, input.address, input.length};
        block = &transfer;
        blockSize = sizeof(transfer);
    } else if (op >= KFLASH_OP_ERASE && op <= KFLASH_OP_WRITE_GRANULE) {
        if (op == KFLASH_OP_WRITE_GRANULE && (out == nullptr || outSize != 4))
            return Fail(ERROR_INVALID_PARAMETER);
        // A length of 1 demands an address strictly inside the region; with length 0 the address
        // just past the end would pass. The other queries are sent with their address unchecked.
        if ((op == KFLASH_OP_ERASE || op == KFLASH_OP_ERASE_COUNT) &&
            !InsideRegion(ctx, input.address, 1))
            return Fail(ERROR_INVALID_PARAMETER);
        query = KFLASH_QUERY_REQUEST{op, region, input.address};
        block = &query;
        // An erase sends the same block cut to the size of its own request type.
        blockSize = op == KFLASH_OP_ERASE ? sizeof(KFLASH_ERASE_REQUEST) : sizeof(query);
    } else {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!Lock(v)) return Fail(ERROR_SEM_OWNER_DIED);
    HANDLE control = GetDriverState()->flashControl;
    // Everything but a read also needs the driver-wide flash control mutex. It is taken after the
    // volume lock and released before it, and new code should keep that order.
    const bool exclusive = op != KFLASH_OP_READ;
    if (exclusive && (control == nullptr || WaitForSingleObject(control, INFINITE) != WAIT_OBJECT_0))
        return UnlockFail(v, ERROR_SEM_OWNER_DIED);
    KFLASH_QUERY_OUTPUT result{0, 0};
    // Operations up to KFLASH_OP_ERASE get room for the status alone, the later ones for status
    // and value. `result` starts zeroed, so a part not written reads as 0.
    const DWORD resultSize = op <= KFLASH_OP_ERASE ? 4 : 8;
    BOOL answered = KernelIoControl(code, block, blockSize, &result, resultSize, nullptr);
    BOOL released = exclusive ? ReleaseMutex(control) : TRUE;
    if (!Unlock(v)) released = FALSE;
    // Both locks are already released here. An unanswered call is reported first, then the
    // device's status, and a failed release only when the operation itself succeeded.
    if (!answered) return Fail(ERROR_INTERNAL_ERROR);
    if (result.Status != 0) return Fail(StatusToWin32Error(DeviceStatusToStatus(result.Status)));
    if (!released) return Fail(ERROR_SEM_OWNER_DIED);
    if (op == KFLASH_OP_WRITE_GRANULE) {
        std::memcpy(out, &result.Value, 4);
        if (returned != nullptr) *returned = 4;
    }
    return TRUE;
}

}  // namespace

// The overlapped argument is ignored: each request is carried out before the call returns. The
// handle is passed on unchecked, because what it may be (volume, disk or file) depends on the
// code.
BOOL QORFSD_DeviceIoControl(PFILE file, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                            DWORD outSize, LPDWORD returned, LPOVERLAPPED) {
    switch (code) {
    case DISK_IOCTL_FORMAT_MEDIA:
    case IOCTL_DISK_FORMAT_MEDIA: return IoctlFormatVolume(file, in, inSize);
    case IOCTL_QORFSD_RECLAIM_STATUS: return IoctlReclaimStatus(file, in, inSize, out, outSize, returned);
    case IOCTL_QORFSD_RECLAIM_NOW: return IoctlReclaimNow(file);
    case IOCTL_QORFSD_VOLUME_STATISTICS: return IoctlVolumeStatistics(file, out, outSize, returned);
    case IOCTL_QORFSD_POWERFAIL_SIMULATION: return IoctlPowerFailSimulation(in, inSize);
    case IOCTL_QORFSD_FLASH_OPERATION:
        return IoctlFlashPassThrough(file, code, in, inSize, out, outSize, returned);
    default: return Fail(ERROR_INVALID_PARAMETER);
    }
}

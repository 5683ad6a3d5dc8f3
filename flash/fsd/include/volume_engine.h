// The file-system engine of one volume as the driver interface opens and
// closes it: the driver band of the volume context, the volume lock, and the
// one translation of engine statuses into Win32 errors.
#pragma once

#include <windows.h>

#include "fsd_status.h"
#include "medium_settings.h"
#include "meta_state.h"
#include "volume_context.h"

// The driver interface's band of the volume context. The engine-open flag,
// root id, record lists, reservation count, limits, engine mutexes, sequence
// counter and chunk sizes live in the metadata band (meta_state.h), which
// the engine shares with the metadata layer.
struct DriverBand {
    HANDLE volumeMutex = nullptr;  // held by every entry point around its engine call
    ObjectId stateId{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE};  // the volume-state record
    DWORD overheadPerUnit = 0;     // from the medium's mount
};

// A volume context with its metadata and driver bands, linked.
struct VolumeBands {
    VolumeContext context;
    MetadataState metadata;
    DriverBand driver;
};
// Points the context at its bands; call once the record has its final address.
void LinkVolumeBands(VolumeBands* bands);

inline DriverBand* Driver(VolumeContext* ctx) { return ctx->driver; }

// 1 when the wait returned the mutex normally. An abandoned mutex is
// released again (the wait made this thread its owner) and counts as a
// failure, so that no later wait hangs on it.
BOOL LockVolume(HANDLE* volumeMutex);
BOOL UnlockVolume(HANDLE* volumeMutex);

DWORD StatusToWin32Error(FsStatus status);

// Opens the store (formatting it first when format settings are given) and
// the metadata over it. Only a medium the store cannot recognise reports
// STATUS_MEDIUM_UNRECOGNISED; a recognisable volume that turns out damaged
// reports a corrupt-disk status, so that nobody formats it.
FsStatus OpenVolumeEngine(VolumeContext* ctx, LPCWSTR name, const FormatSettings* format,
                          const VolumeSettings* settings);
// Writes every open handle's times, records the clean close and closes the
// store. A failure on the way is reported, the rest of the close still runs
// and the close is then not recorded as clean.
FsStatus CloseVolumeEngine(VolumeContext* ctx);

// The engine of a volume whose power went: records and caches freed, the
// store's thread stopped, nothing written.
void DropVolumeEngine(VolumeContext* ctx);

// STATUS_NOT_MOUNTED unless the engine of the context is open.
FsStatus EngineReady(VolumeContext* ctx);
// STATUS_METADATA_CHANGED is an engine-internal success.
inline FsStatus Settled(FsStatus status) {
    return status == STATUS_METADATA_CHANGED ? STATUS_SUCCESS : status;
}

// The reclaim part of a volume's context: the locks of the unit transfer, its
// progress (which the mirroring of writes consults), the foreground threshold
// and the background reclaim thread.
#pragma once

#include <atomic>

#include <windows.h>

#include "fs_status.h"
#include "unit_format.h"

#define RECLAIM_DEFAULT_THRESHOLD 20u

// Phases of a unit transfer from a source unit into the spare, each
// recorded in the two units' status words.
#define TRANSFER_NONE 0u
#define TRANSFER_MARK_SOURCE 1u  // the source marked and given the spare's record
#define TRANSFER_COPY 2u         // live fragments copied into the spare
#define TRANSFER_WIPE_SOURCE 3u  // the source erased
#define TRANSFER_SWAP 4u         // the spare takes the unit, the source becomes the spare

struct ReclaimState {
    HANDLE reclaimMutex = nullptr;   // one whole reclaim (or the format) at a time
    HANDLE transferMutex = nullptr;  // guards phase, source and progress

    // TRANSFER_NONE, or the phase in progress; kept after a failure until
    // the transfer is finished.
    std::atomic<DWORD> phase{TRANSFER_NONE};
    std::atomic<WORD> sourceUnit{UNIT_NONE};    // logical unit being transferred
    std::atomic<WORD> copyProgress{UNIT_NONE};  // fragment the copy has reached; none before
    DWORD threshold = RECLAIM_DEFAULT_THRESHOLD;  // percent, for ReclaimIfDirty
    // A transfer failed and could not be finished in place: the spare holds
    // a partial copy, so no reclaim runs until the next mount.
    std::atomic<BOOL> refused{FALSE};
    // A transfer the mount found unfinished and left for the volume's
    // checks to pass first (physical units; none when there is none). Under
    // the reclaim mutex: it is finished before any other reclaim.
    WORD pendingSpare = UNIT_NONE;
    WORD pendingSource = UNIT_NONE;

    // Background thread.
    HANDLE startSemaphore = nullptr;
    HANDLE doneSemaphore = nullptr;
    std::atomic<HANDLE> thread{nullptr};  // a kick may restart it while another reads it
    std::atomic<DWORD> stopFlag{0};
    std::atomic<BOOL> threadLeft{FALSE};  // the thread has left its loop (set before its last signal)
    std::atomic<FsStatus> threadError{STATUS_SUCCESS};  // its first failure since the open
    std::atomic<DWORD> bursts{0};                       // bursts it finished
    std::atomic<DWORD> threadReclaims{0};               // units it reclaimed
};

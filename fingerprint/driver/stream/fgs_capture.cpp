// The capture thread: each DMA event becomes a frame-ready message for the
// worker, with the page the DMA has just filled.
#include <ceddk.h>
#include <sysintr.h>

#include "fgs_device.h"
#include "fgs_queue.h"
#include "sensor_worker.h"

namespace {

constexpr DWORD kDmaEndInterrupt = 0x4;
constexpr DWORD kDmaBusError = 0x1;
constexpr DWORD kDmaRun = 0x80000000u;

volatile ULONG* Reg(volatile BYTE* window, DWORD offset) { return reinterpret_cast<volatile ULONG*>(window + offset); }

}  // namespace

BYTE* TakeCompletedPage(SensorDevice* d, DWORD* bytesPerBlock, DWORD* blocks, DWORD* generation) {
    SensorHardware* hw = d->hardware;
    volatile BYTE* dma = TheSensorBoard().dma;
    if (hw == nullptr || dma == nullptr || hw->captureMemory == nullptr || d->dmaChannel >= 32) return nullptr;
    EnterCriticalSection(&d->lock);
    volatile ULONG* dcsr = Reg(dma, 4 * d->dmaChannel);
    const ULONG status = READ_REGISTER_ULONG(dcsr);
    // End and error bits clear by writing them; RUN stays as it is.
    WRITE_REGISTER_ULONG(dcsr, (status & kDmaRun) | kDmaEndInterrupt | kDmaBusError);
    const ULONG sssr = READ_REGISTER_ULONG(Reg(hw->sspRegisters, kSssr));
    const bool overrun = (sssr & kSssrOverrun) != 0;
    if (overrun) WRITE_REGISTER_ULONG(Reg(hw->sspRegisters, kSssr), kSssrClearErrors);
    InterruptDone(TheSensorBoard().dmaSysIntr);
    BYTE* data = nullptr;
    if ((status & kDmaBusError) != 0) {
        // The channel stopped at the failed descriptor: go on from there.
        if (hw->bytesPerBlock != 0) RunDmaChannel(d->dmaChannel);
    } else if ((status & kDmaEndInterrupt) != 0 && !overrun && hw->bytesPerBlock != 0) {
        // The page the DMA is filling now tells which one it has just left.
        const ULONG target = READ_REGISTER_ULONG(Reg(dma, 0x208 + 16 * d->dmaChannel));
        const ULONG offset = target - hw->capturePhysical;
        if (offset < 2 * hw->pageSize) {
            const DWORD filling = offset / hw->pageSize;
            data = hw->captureMemory + (1 - filling) * hw->pageSize + 16;
        }
    }
    // Read under the lock: the worker may start another read right after.
    if (bytesPerBlock != nullptr) *bytesPerBlock = hw->bytesPerBlock;
    if (blocks != nullptr) *blocks = hw->blocksPerPage;
    if (generation != nullptr) *generation = DWORD(hw->captureGeneration);
    LeaveCriticalSection(&d->lock);
    return data;
}

bool CaptureStillCurrent(SensorDevice* d, DWORD generation) {
    SensorHardware* hw = d->hardware;
    return hw != nullptr && DWORD(InterlockedCompareExchange(&hw->captureGeneration, 0, 0)) == generation;
}

DWORD SensorCaptureThread(LPVOID param) {
    SensorDevice* d = static_cast<SensorDevice*>(param);
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, d->sharedSize, d->mappingName);
    BYTE* view = mapping != nullptr ? static_cast<BYTE*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, d->sharedSize))
                                    : nullptr;
    if (view == nullptr) {
        if (mapping != nullptr) CloseHandle(mapping);
        return 31;
    }
    DWORD result = 6;
    HANDLE workerReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    d->workerQueue = workerReady != nullptr ? OpenWorkerQueue(d->instance, FALSE) : nullptr;
    if (d->workerQueue != nullptr)
        d->workerThread = StartWorkerThread(d->instance, d->navigationDelay, d->chip, d, d->memoryEvent, workerReady);
    if (d->workerThread != nullptr) {
        CeSetThreadPriority(d->workerThread, kWorkerThreadPriority);
        HANDLE waits[2] = {workerReady, d->workerThread};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) result = 0;
    }
    if (result == 0) {
        d->captureView = view;
        SetEvent(d->captureReady);
        for (;;) {
            if (WaitForSingleObject(d->dmaEvent, INFINITE) != WAIT_OBJECT_0 || d->stopCapture) break;
            DWORD bytesPerBlock = 0, blocks = 0, generation = 0;
            BYTE* data = TakeCompletedPage(d, &bytesPerBlock, &blocks, &generation);
            if (data == nullptr) continue;
            const bool held = InterlockedCompareExchange(&d->frameFlag, 0, 0) != 0;
            // A worker that takes nothing in time loses this page.
            PostFrameReady(d->workerQueue, bytesPerBlock, blocks, data, held ? nullptr : view, held ? 0 : d->sharedSize,
                           generation);
        }
    }
    // The worker ends on the stop message, or on the broken queue once the
    // write end is closed.
    HANDLE queue = d->workerQueue;
    if (queue != nullptr) PostWorkerStop(queue);
    d->workerQueue = nullptr;
    CloseWorkerQueue(queue);
    if (d->workerThread != nullptr) {
        WaitForSingleObject(d->workerThread, INFINITE);
        CloseHandle(d->workerThread);
        d->workerThread = nullptr;
    }
    if (workerReady != nullptr) CloseHandle(workerReady);
    d->captureView = nullptr;
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    return result;
}

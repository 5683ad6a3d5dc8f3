// The session's module slots, the library timer and the image records.
#include <windows.h>

#include <cstring>

#include "fq_memory.h"
#include "sensor.h"
#include "session.h"

namespace ridgemx {

namespace {

// Keeps the one slot table and the timer start for the whole process, and makes and frees image
// records. CreateModuleSlots has to run first: without a table AllocModuleSlot fails and lookups
// give null. CaptureRecord and MarkCapture reach the capture record through the session block in
// its slot, so both do nothing useful until that block exists. An image record either owns its
// pixels or borrows them, and FreeImageRecord goes by that flag.
ModuleSlotTable* g_slots = nullptr;
DWORD g_timerStart = 0;

}  // namespace

// The extern declaration in the header gives this constant external linkage; a plain
// namespace-level const would be private to its file.
const SensorSettings kSensorSettings = {500000, 256, 500, 308, 128, 8, 4, 0};

FqStatus CreateModuleSlots() {
    // A table left from before is freed first, so creating twice does not leak it.
    FreeModuleSlots();
    auto* table = static_cast<ModuleSlotTable*>(MemAlloc(sizeof(ModuleSlotTable)));
    if (table == nullptr) return FQ_ERR_NO_MEMORY;
    std::memset(table, 0, sizeof *table);
    g_slots = table;
    return FQ_OK;
}

// Frees the blocks only. What a block points to, such as the session's capture record, has to be
// released before.
void FreeModuleSlots() {
    if (g_slots == nullptr) return;
    for (void*& block : g_slots->blocks) {
        MemFree(block);
        block = nullptr;
    }
    MemFree(g_slots);
    g_slots = nullptr;
}

FqStatus AllocModuleSlot(int number, uint32_t size) {
    if (g_slots == nullptr) return FQ_ERR_NOT_OPEN;
    if (number < 1 || number > kModuleSlots || size == 0) return FQ_ERR_PARAM;
    void*& block = g_slots->blocks[number - 1];
    // A block already there keeps its address and first size, so held pointers stay valid although
    // the contents are zeroed below.
    if (block == nullptr) block = MemAlloc(size);
    if (block == nullptr) return FQ_ERR_NO_MEMORY;
    std::memset(block, 0, size);
    return FQ_OK;
}

void* GetModuleSlot(int number) {
    if (g_slots == nullptr || number < 1 || number > kModuleSlots) return nullptr;
    return g_slots->blocks[number - 1];
}

void TimerStart() { g_timerStart = GetTickCount(); }

// Unsigned subtraction stays right when the tick count wraps once: start 0xFFFFFFF0 and now 0x10
// give 32 ms.
uint32_t TimerElapsed() { return GetTickCount() - g_timerStart; }

void SleepMs(uint16_t milliseconds) { Sleep(milliseconds); }

FqStatus CreateImageRecord(ImageRecord** out, uint16_t kind, uint8_t* pixels, uint32_t size) {
    if (out == nullptr) return FQ_ERR_NOT_OPEN;
    *out = nullptr;
    auto* r = static_cast<ImageRecord*>(MemAlloc(sizeof(ImageRecord)));
    if (r == nullptr) return FQ_ERR_NO_MEMORY;
    std::memset(r, 0, sizeof *r);
    const SensorSettings& s = kSensorSettings;
    r->kind = kind;
    if (kind == kImageRawFrames) {
        r->width = s.frameWidth;
        r->height = s.frameHeight;
        r->bitsPerPixel = 4;
        if (size == 0) size = kRawFrameBufferBytes;
    } else {
        r->width = s.frameWidth;
        // Other kinds are square, frameWidth on both sides: 128 x 128 at 8 bits gives the default
        // of 16384 bytes.
        r->height = s.frameWidth;
        r->bitsPerPixel = 8;
        if (size == 0) size = uint32_t(s.frameWidth) * s.frameWidth;
    }
    r->resolution = s.resolution;
    r->pixelBytes = size;
    r->ownsRecord = 1;
    // Pixels passed in are borrowed: ownsPixels stays 0, and FreeImageRecord leaves them to their
    // owner.
    if (pixels != nullptr) {
        r->pixels = pixels;
    } else {
        r->pixels = static_cast<uint8_t*>(MemAlloc(size));
        if (r->pixels == nullptr) {
            MemFree(r);
            return FQ_ERR_NO_MEMORY;
        }
        r->ownsPixels = 1;
    }
    *out = r;
    return FQ_OK;
}

FqStatus FreeImageRecord(ImageRecord** record) {
    if (record == nullptr || *record == nullptr) return FQ_ERR_NOT_OPEN;
    ImageRecord* r = *record;
    if (r->ownsPixels && r->pixels == nullptr) return FQ_ERR_NO_PIXELS;
    if (r->ownsPixels) MemFree(r->pixels);
    MemFree(r);
    *record = nullptr;
    return FQ_OK;
}

ImageRecord* CaptureRecord() {
    SessionState* s = SlotBlock<SessionState>(kSlotSession);
    return s != nullptr ? s->capture : nullptr;
}

void MarkCapture(uint8_t operation, uint8_t swipeNumber) {
    ImageRecord* r = CaptureRecord();
    if (r == nullptr) return;
    r->operation = operation;
    r->swipeNumber = swipeNumber;
}

}  // namespace ridgemx

// Status events: the built-in message table, the session's event function
// and the preview of a capture handed to the image callback.
#include <cstring>

#include "fq_memory.h"
#include "session.h"

namespace ridgemx {

const MessageEntry kBuiltInMessages[33] = {
    {1, 0, u"Please touch sensor..."},
    {2, 0, u"Found finger..."},
    {3, 0, u"Please remove finger..."},
    {4, 0, u"Finger removed..."},
    {7, 0, u"Image Captured..."},
    {8, 0, u"Please press OK..."},
    {9, 0, u"Begin Enroll..."},
    {10, 0, u"End Enroll..."},
    {11, 0, u"Please press OK..."},
    {12, 0, u"End Verify..."},
    {13, 0, u"Please press OK..."},
    {14, 0, u"End Identify..."},
    {15, 0, u"Sensor Timeout..."},
    {17, 0, u"Finger on check..."},
    {18, 0, u"Match did match..."},
    {19, 0, u"Match did not match..."},
    {20, 0, u"Begin match..."},
    {21, 0, u"End Match..."},
    {22, 0, u"Capture check..."},
    {23, 0, u"Begin Capture..."},
    {24, 0, u"Finger off check..."},
    {25, 0, u"Finger removed early..."},
    {28, 0, u"Not enough data..."},
    {35, 0, u"Swipe good..."},
    {36, 0, u"Swipe too fast..."},
    {37, 0, u"Swipe too slow..."},
    {38, 0, u"Sensor dirty..."},
    {39, 0, u"Swipe too short..."},
    {40, 0, u"Swipe too skewed..."},
    {41, 0, u"Swipe too far left..."},
    {42, 0, u"Swipe too far right..."},
    {43, 0, u"Swipe too little pressure..."},
    {0, 0, nullptr},
};

FqStatus RaiseEvent(uint16_t code, void* argument) {
    if (IsCancelled()) return FQ_ERR_CANCELLED;
    const CallbackSlot* slot = SlotBlock<CallbackSlot>(kSlotCallbacks);
    if (slot == nullptr) return FQ_ERR_NOT_OPEN;
    if (slot->event == nullptr) return FQ_OK;
    return slot->event(code, argument, slot->userParam);
}

FqStatus DispatchStatusEvent(uint16_t code, void* argument, uint32_t userParam) {
    const StatusCallback status = StatusInUse();
    if (status == nullptr) return FQ_OK;
    const MessageEntry* table = MessagesInUse();
    for (uint32_t i = 0; i < kMessageEntriesExamined; i++) {
        if (table[i].code == 0 || table[i].text == nullptr) break;
        if (table[i].code == code) {
            status(userParam, &table[i], i);
            break;
        }
    }
    const auto* source = static_cast<const ImageRecord*>(argument);
    if (code == 7 && source != nullptr && source->kind == kImageRawFrames) {
        ImageRecord* preview = nullptr;
        if (CreateImageRecord(&preview, kImagePreview, nullptr, 0) == FQ_OK) {
            const ImageCallback image = ImageInUse();
            if (ConvertImageRecord(preview, source) == FQ_OK && image != nullptr)
                image(userParam, preview->pixels, preview->height, preview->width);
            FreeImageRecord(&preview);
        }
    }
    return FQ_OK;
}

FqStatus ConvertImageRecord(ImageRecord* target, const ImageRecord* source) {
    if (target == nullptr || source == nullptr || target->pixels == nullptr || source->pixels == nullptr)
        return FQ_ERR_NOT_OPEN;
    const uint32_t w = target->width;
    if (target->pixelBytes < w * w) return FQ_ERR_PARAM;
    std::memset(target->pixels, 0xFF, w * w);
    if (!RawFramesValid(source->pixels, source->pixelBytes)) return FQ_OK;
    const uint32_t n = RawU16(source->pixels, kRawSwipeAt);
    if (n == 0) return FQ_OK;
    const uint32_t r = source->height;
    const uint32_t gap = r == 8 ? 2 : 4;
    const uint32_t slots = w / (r + gap);
    if (slots == 0) return FQ_OK;
    const uint32_t shown = n < slots ? n : slots;
    const uint32_t step = n / shown != 0 ? n / shown : 1;
    const uint32_t top = (w - slots * (r + gap)) / 2 + gap / 2;
    auto* frame = static_cast<UnpackedFrame*>(MemAlloc(sizeof(UnpackedFrame)));
    if (frame == nullptr) return FQ_ERR_NO_MEMORY;
    FqStatus s = FQ_OK;
    for (uint32_t j = 0; j < shown && s == FQ_OK; j++) {
        s = UnpackFrameRecord(source->pixels, source->pixelBytes, j * step, static_cast<int>(w), frame, 1);
        if (s != FQ_OK) break;
        // Frames narrower than the preview keep their own width.
        int columns, rows;
        uint32_t bytes;
        FrameGeometry(static_cast<uint8_t>(frame->type), &columns, &rows, &bytes);
        const uint32_t fw = static_cast<uint32_t>(columns) < w ? static_cast<uint32_t>(columns) : w;
        const uint32_t fr = static_cast<uint32_t>(rows) < r ? static_cast<uint32_t>(rows) : r;
        for (uint32_t row = 0; row < fr && top + j * (r + gap) + row < w; row++)
            std::memcpy(target->pixels + (top + j * (r + gap) + row) * w, frame->pixels + row * fw, fw);
    }
    MemFree(frame);
    return s;
}

}  // namespace ridgemx

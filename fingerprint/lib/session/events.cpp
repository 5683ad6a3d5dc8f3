// Status events: the built-in message table, the session's event function
// and the preview of a capture handed to the image callback.
#include <cstring>

#include "fq_memory.h"
#include "session.h"

namespace ridgemx {

// Turns the numbered status events of a running operation into calls of the application's
// callbacks. RaiseEvent refuses once the operation is cancelled and otherwise calls the function
// in the session's callback slot, which is DispatchStatusEvent once ApplyCallerSettings has been
// given a status callback. That function looks the code up in the caller's table or in this
// built-in one, and for a captured image also has ConvertImageRecord draw a preview for the image
// callback. CloseSession clears the callbacks, so events need an open session.
const MessageEntry kBuiltInMessages[33] = {
    {FQ_EVENT_TOUCH_SENSOR, 0, u"Please touch sensor..."},
    {FQ_EVENT_FINGER_FOUND, 0, u"Found finger..."},
    {FQ_EVENT_REMOVE_FINGER, 0, u"Please remove finger..."},
    {FQ_EVENT_FINGER_REMOVED, 0, u"Finger removed..."},
    {FQ_EVENT_IMAGE_CAPTURED, 0, u"Image Captured..."},
    {FQ_EVENT_ENROL_START, 0, u"Please press OK..."},
    {FQ_EVENT_ENROL_SWIPE, 0, u"Begin Enroll..."},
    {FQ_EVENT_ENROL_END, 0, u"End Enroll..."},
    {FQ_EVENT_VERIFY_START, 0, u"Please press OK..."},
    {FQ_EVENT_VERIFY_END, 0, u"End Verify..."},
    {FQ_EVENT_IDENTIFY_START, 0, u"Please press OK..."},
    {FQ_EVENT_IDENTIFY_END, 0, u"End Identify..."},
    {FQ_EVENT_SENSOR_TIMEOUT, 0, u"Sensor Timeout..."},
    {FQ_EVENT_FINGER_ON_CHECK, 0, u"Finger on check..."},
    {FQ_EVENT_MATCH_DID_MATCH, 0, u"Match did match..."},
    {FQ_EVENT_MATCH_DID_NOT_MATCH, 0, u"Match did not match..."},
    {FQ_EVENT_MATCH_BEGIN, 0, u"Begin match..."},
    {FQ_EVENT_MATCH_END, 0, u"End Match..."},
    {FQ_EVENT_CAPTURE_CHECK, 0, u"Capture check..."},
    {FQ_EVENT_CAPTURE_BEGIN, 0, u"Begin Capture..."},
    {FQ_EVENT_FINGER_OFF_CHECK, 0, u"Finger off check..."},
    {FQ_EVENT_FINGER_REMOVED_EARLY, 0, u"Finger removed early..."},
    {FQ_EVENT_NOT_ENOUGH_DATA, 0, u"Not enough data..."},
    {FQ_EVENT_SWIPE_GOOD, 0, u"Swipe good..."},
    {FQ_EVENT_SWIPE_TOO_FAST, 0, u"Swipe too fast..."},
    {FQ_EVENT_SWIPE_TOO_SLOW, 0, u"Swipe too slow..."},
    {FQ_EVENT_SENSOR_DIRTY, 0, u"Sensor dirty..."},
    {FQ_EVENT_SWIPE_TOO_SHORT, 0, u"Swipe too short..."},
    {FQ_EVENT_SWIPE_TOO_SKEWED, 0, u"Swipe too skewed..."},
    {FQ_EVENT_SWIPE_FAR_LEFT, 0, u"Swipe too far left..."},
    {FQ_EVENT_SWIPE_FAR_RIGHT, 0, u"Swipe too far right..."},
    {FQ_EVENT_SWIPE_LOW_PRESSURE, 0, u"Swipe too little pressure..."},
    {0, 0, nullptr},
};

// Doubles as a cancel check for the caller. IsCancelled is also true when no session is open, so
// that case gives FQ_ERR_CANCELLED; FQ_ERR_NOT_OPEN is left for an open session without its
// callback slot.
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
    // The table's length is not passed in, so a caller's table with fewer than 33 entries needs
    // the terminating one. A code it lacks gets no status call, but the preview below is still
    // made.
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
        // A failure to create or convert the preview is dropped: the image callback is skipped and
        // the event still returns FQ_OK.
        if (CreateImageRecord(&preview, kImagePreview, nullptr, 0) == FQ_OK) {
            const ImageCallback image = ImageInUse();
            if (ConvertImageRecord(preview, source) == FQ_OK && image != nullptr)
                image(userParam, preview->pixels, preview->height, preview->width);
            // The pixels go away as soon as the callback returns, so an application that wants to
            // keep them must copy them.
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
    // Filled before the frames are checked, so the early FQ_OK returns below leave a complete
    // blank picture, which the image callback still receives.
    std::memset(target->pixels, 0xFF, w * w);
    if (!RawFramesValid(source->pixels, source->pixelBytes)) return FQ_OK;
    const uint32_t n = RawU16(source->pixels, kRawSwipeAt);
    if (n == 0) return FQ_OK;
    const uint32_t r = source->height;
    const uint32_t gap = r == 8 ? 2 : 4;
    // With w = 128 and r = 8 the gap is 2, giving 12 slots of 10 rows and top = 8 / 2 + 1 = 5. For
    // n = 30, shown is 12 and step 2, so frames 0, 2, ... 22 are drawn, the last on rows 115 to
    // 122.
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
        // Limiting fr to r keeps a strip out of the gap below it, and the test against w keeps the
        // copy inside the w * w target.
        for (uint32_t row = 0; row < fr && top + j * (r + gap) + row < w; row++)
            std::memcpy(target->pixels + (top + j * (r + gap) + row) * w, frame->pixels + row * fw, fw);
    }
    MemFree(frame);
    return s;
}

}  // namespace ridgemx

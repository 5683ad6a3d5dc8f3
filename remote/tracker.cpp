// The rectangle stack and the rectangle arithmetic of a capture pass.
#include "rfbsrv.h"

namespace rfbsrv {

// Keeps a locked stack of screen rectangles, filled by viewer requests and dirty-rectangle
// messages from different threads, and offers the arithmetic to clip and merge a list of them.
// Edges are inclusive throughout. A display of fewer than 16 bits is treated as 16; without a
// screen context the field keeps its initial value.
UpdateTracker::UpdateTracker() {
    InitializeCriticalSection(&lock_);
    if (HDC screen = GetDC(nullptr)) {
        int bits = GetDeviceCaps(screen, BITSPIXEL);
        ReleaseDC(nullptr, screen);
        bitsPerPixel = bits <= 16 ? 16 : bits;
    }
}

UpdateTracker::~UpdateTracker() {
    StopCapture();
    DeleteCriticalSection(&lock_);
}

void UpdateTracker::AddUpdateRect(LONG left, LONG top, LONG right, LONG bottom) {
    EnterCriticalSection(&lock_);
    // A full stack drops the new rectangle; MergePassList makes up for it by taking a full list as
    // the whole screen.
    if (count_ < kStackSize) stack_[count_++] = {left, top, right, bottom};
    LeaveCriticalSection(&lock_);
}

bool UpdateTracker::PopUpdateRect(Rect* out) {
    EnterCriticalSection(&lock_);
    bool any = count_ > 0;
    if (any) *out = stack_[--count_];
    LeaveCriticalSection(&lock_);
    return any;
}

void UpdateTracker::ClearUpdateRects() {
    EnterCriticalSection(&lock_);
    count_ = 0;
    LeaveCriticalSection(&lock_);
}

namespace {
LONG Clamp(LONG value, int size) {
    if (value < 0) return 0;
    // The last valid pixel is size - 1: 400 on a width of 240 becomes 239.
    if (value >= size) return size - 1;
    return value;
}
bool Inside(const Rect& inner, const Rect& outer) {
    return inner.left >= outer.left && inner.right <= outer.right && inner.top >= outer.top &&
           inner.bottom <= outer.bottom;
}
}  // namespace

bool ClipRect(Rect* rect, int width, int height) {
    rect->left = Clamp(rect->left, width);
    rect->right = Clamp(rect->right, width);
    rect->top = Clamp(rect->top, height);
    rect->bottom = Clamp(rect->bottom, height);
    return rect->left <= rect->right && rect->top <= rect->bottom;
}

// True means that later is now redundant, because earlier covers both. Rectangles that merely
// overlap stay apart.
bool MergeRect(Rect* later, Rect* earlier) {
    if (Inside(*earlier, *later)) {
        *earlier = *later;
        return true;
    }
    return Inside(*later, *earlier);
}

int MergePassList(Rect* list, int count, int width, int height) {
    if (count == kStackSize) {
        list[0] = {0, 0, width - 1, height - 1};
        return 1;
    }
    // Goes from the back, so closing the gap moves only entries that have already been compared.
    for (int later = count - 1; later >= 1; --later) {
        for (int earlier = 0; earlier < later; ++earlier) {
            if (!MergeRect(&list[later], &list[earlier])) continue;
            for (int i = later; i + 1 < count; ++i) list[i] = list[i + 1];
            --count;
            break;
        }
    }
    return count;
}

}  // namespace rfbsrv

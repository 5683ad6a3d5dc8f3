// A capture view for the swipe selector: the header, the frame slots and
// room for the record after them.
#pragma once

#include <cstring>
#include <memory>

#include "sensor_records.h"
#include "swipe_select.h"

class SwipeView {
public:
    SwipeView(const SwipeGeometry& g, int capacity)
        : g_(g), bytes_(kViewHeaderBytes + capacity * g.frameSize + 32), memory_(new DWORD[(bytes_ + 3) / 4 + 4]()) {
        view_ = reinterpret_cast<BYTE*>(memory_.get());
        std::memset(view_, 0, bytes_);
        Header()->capacity = static_cast<WORD>(capacity);
        Header()->flags = kViewReady;
    }
    BYTE* Data() { return view_; }
    FrameViewHeader* Header() { return reinterpret_cast<FrameViewHeader*>(view_); }
    BYTE* Slot(int i) { return view_ + kViewHeaderBytes + i * g_.frameSize; }
    const SwipeState* RecordAt(int slot) {
        return reinterpret_cast<const SwipeState*>(view_ + SwipeStateOffset(g_, static_cast<DWORD>(slot)));
    }

private:
    const SwipeGeometry& g_;
    size_t bytes_;
    std::unique_ptr<DWORD[]> memory_;
    BYTE* view_;
};

// The viewer's messages after the handshake, read from a buffer: any bytes
// end in one of the parser's results, and no read leaves the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/input.h"
#include "platform/platform.h"
#include "rfbsrv.h"

namespace {

struct Buffer {
    const uint8_t* bytes;
    size_t size;
    size_t at;
    static bool Read(void* context, void* out, int size) {
        auto* b = static_cast<Buffer*>(context);
        // Since at never passes size, the subtraction cannot wrap. A request longer than the
        // remainder fails whole: nothing is copied and at stays put.
        if (size < 0 || static_cast<size_t>(size) > b->size - b->at) return false;
        memcpy(out, b->bytes + b->at, static_cast<size_t>(size));
        b->at += static_cast<size_t>(size);
        return true;
    }
};

rfbsrv::UpdateTracker& Tracker() {
    // Built on the first input and reused by later ones, so this platform::Reset runs once per
    // process.
    static rfbsrv::UpdateTracker* tracker = [] {
        platform::Reset();
        auto* t = new rfbsrv::UpdateTracker;
        t->screenWidth = 240;
        t->screenHeight = 320;
        t->bitsPerPixel = 16;
        return t;
    }();
    return *tracker;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rfbsrv::UpdateTracker& tracker = Tracker();
    rfbsrv::VncPointer pointer;
    Buffer buffer{data, size, 0};
    const rfbsrv::Source source{Buffer::Read, &buffer};
    while (buffer.at < size) {
        // The type byte is consumed here, so each pass advances even if the handler reads nothing;
        // as a signed value 0xFF becomes -1.
        const int type = static_cast<int8_t>(data[buffer.at++]);
        if (rfbsrv::HandleMessage(type, source, tracker, pointer, nullptr) != rfbsrv::Message::kHandled) break;
    }
    if (buffer.at > size) __builtin_trap();
    // The tracker and the platform's events outlive this input; leftovers could make the next
    // result depend on it.
    tracker.ClearUpdateRects();
    platform::input::ClearEvents();
    return 0;
}

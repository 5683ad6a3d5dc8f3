// libvncclient as a viewer for the tests.
#include "support/real_viewer.h"

#include <rfb/rfbclient.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace real_viewer {

namespace {
// Only the address serves as the key; the value is never read. The casts are there because the
// library takes a plain void pointer.
const int kTag = 0;  // the client data key
}

struct Viewer::State {
    std::string encodings;
    bool depthZero = false;
    std::optional<std::string> password;
    rfbClient* client = nullptr;
    // The library draws straight into this memory through frameBuffer, so it has to live as long
    // as the client does.
    std::vector<uint8_t> frame;
    int updates = 0;

    // Finds the viewer behind a library callback. It relies on Connect having stored the pointer
    // before the handshake starts.
    static State* Of(rfbClient* c) { return static_cast<State*>(rfbClientGetClientData(c, const_cast<int*>(&kTag))); }

    // Before the library sends its SetPixelFormat: the server's format.
    static rfbBool MallocFrame(rfbClient* c) {
        State* self = Of(c);
        c->format = c->si.format;
        if (self->depthZero) c->format.depth = 0;
        // Widening to size_t first keeps the product out of int arithmetic. A 640 by 480 frame at
        // 16 bits takes 614400 bytes.
        self->frame.assign(static_cast<size_t>(c->width) * c->height * (c->format.bitsPerPixel / 8), 0);
        // assign may move the storage, so the library's pointer is renewed on every call.
        c->frameBuffer = self->frame.data();
        return TRUE;
    }
    // The library frees what this returns.
    static char* GivePassword(rfbClient* c) {
        State* self = Of(c);
        return self->password ? strdup(self->password->c_str()) : nullptr;
    }
    // A running count rather than a flag: a caller can note updates() and pass Until a condition
    // that it has grown.
    static void Finished(rfbClient* c) { ++Of(c)->updates; }
};

Viewer::Viewer(std::string encodings, bool depthZero, std::optional<std::string> password)
    : state_(std::make_unique<State>()) {
    rfbEnableClientLogging = FALSE;
    state_->encodings = std::move(encodings);
    state_->depthZero = depthZero;
    state_->password = std::move(password);
}

Viewer::~Viewer() {
    // This runs before state_ is destroyed, so the frame and the encodings string the client
    // points to are still there during the cleanup.
    if (state_->client != nullptr) rfbClientCleanup(state_->client);
}

bool Viewer::Connect(uint16_t port) {
    // 8 bits a sample, 3 samples and 4 bytes a pixel are only a starting format; MallocFrame
    // replaces it with the server's.
    rfbClient* c = rfbGetClient(8, 3, 4);
    if (c == nullptr) return false;
    c->MallocFrameBuffer = State::MallocFrame;
    c->GetPassword = State::GivePassword;
    c->FinishedFrameBufferUpdate = State::Finished;
    // The client keeps this pointer, which is why the string lives in the state and not in a
    // local.
    c->appData.encodingsString = state_->encodings.c_str();
    free(c->serverHost);  // the library's empty default
    c->serverHost = strdup("127.0.0.1");
    c->serverPort = port;
    // Must come before rfbInitClient, which calls MallocFrame and may call GivePassword; both look
    // the state up through this key.
    rfbClientSetClientData(c, const_cast<int*>(&kTag), state_.get());
    // A failed start frees the client itself.
    if (!rfbInitClient(c, nullptr, nullptr)) return false;
    // Set only after success, so the destructor never frees a client that a failed start has
    // already freed.
    state_->client = c;
    return true;
}

// The condition is tested before anything is read, so one that already holds returns true at once.
bool Viewer::Until(const std::function<bool()>& done) {
    if (state_->client == nullptr) return false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        // Bytes the library has already read wait in its buffer, where the
        // socket's readiness does not show them.
        int ready = state_->client->buffered > 0 ? 1 : WaitForMessage(state_->client, 100000);
        // Zero means the wait of 100000 microseconds ran out without data; the loop then just
        // tests the condition and the time limit again.
        if (ready < 0) return false;
        if (ready > 0 && !HandleRFBServerMessage(state_->client)) return false;
    }
    return true;
}

// These four read the client directly, so they need a Connect that returned true.
int Viewer::width() const { return state_->client->width; }
int Viewer::height() const { return state_->client->height; }
int Viewer::bitsPerPixel() const { return state_->client->format.bitsPerPixel; }
int Viewer::depth() const { return state_->client->format.depth; }
int Viewer::updates() const { return state_->updates; }

uint32_t Viewer::Rgb(int x, int y) const {
    const int b = bitsPerPixel() / 8;
    // Rows follow each other without padding: x 2, y 1 in a 640 wide frame of 4 byte pixels starts
    // at byte 2568. The point must lie inside the frame.
    const uint8_t* p = &state_->frame[(static_cast<size_t>(y) * width() + x) * b];
    if (b == 2) {
        unsigned v = p[0] | (p[1] << 8);
        unsigned r = (v >> 10) & 31, g = (v >> 5) & 31, bl = v & 31;
        // Repeating the top bits stretches 0..31 over the full 0..255: 31 becomes 248 | 7 = 255,
        // and 16 becomes 128 | 4 = 132.
        return ((r << 3 | r >> 2) << 16) | ((g << 3 | g >> 2) << 8) | (bl << 3 | bl >> 2);
    }
    // Blue comes first in memory and red third; a fourth byte is ignored.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
}

void Viewer::Scribble() { std::fill(state_->frame.begin(), state_->frame.end(), uint8_t{0x5A}); }

bool Viewer::RequestUpdate(int x, int y, int w, int h, bool incremental) {
    return SendFramebufferUpdateRequest(state_->client, x, y, w, h, incremental ? TRUE : FALSE);
}
bool Viewer::Key(uint32_t keysym, bool down) { return SendKeyEvent(state_->client, keysym, down ? TRUE : FALSE); }
bool Viewer::Pointer(int x, int y, int buttonMask) { return SendPointerEvent(state_->client, x, y, buttonMask); }

}  // namespace real_viewer

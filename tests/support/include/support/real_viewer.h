// libvncclient as a viewer for the tests. Kept apart from the system's
// headers: the library brings the host's socket declarations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace real_viewer {

// One viewer. Its frame takes the server's own format (the viewer sends it
// back as its SetPixelFormat), with depth 0 when asked.
class Viewer {
public:
    Viewer(std::string encodings, bool depthZero, std::optional<std::string> password);
    ~Viewer();
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    // The handshake up to the first update request; false when refused.
    bool Connect(uint16_t port);
    // Reads the server's messages until `done` holds; false when the
    // connection fails or 30 s pass (a guard against a broken server only).
    bool Until(const std::function<bool()>& done);

    int width() const;
    int height() const;
    int bitsPerPixel() const;
    int depth() const;
    int updates() const;
    // The pixel as 0xRRGGBB; 16-bit pixels are 5-5-5 with the top bits
    // repeated, as the screen reports them.
    uint32_t Rgb(int x, int y) const;
    // Spoils the whole picture.
    void Scribble();

    bool RequestUpdate(int x, int y, int w, int h, bool incremental);
    bool Key(uint32_t keysym, bool down);
    bool Pointer(int x, int y, int buttonMask);

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace real_viewer

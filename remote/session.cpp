// The viewer's messages after the handshake, and the loop that reads them.
#include "rfbsrv.h"

#include <cstdio>

namespace rfbsrv {
namespace {

// Reads a connected viewer's messages and turns them into update rectangles, key presses and
// pointer moves. RunSession waits in steps of two seconds, reads the type byte and hands the rest
// to HandleMessage, which takes its bytes through a Source and so does not depend on a socket. The
// returned Message decides whether the loop goes on: anything but kHandled ends the session.
// Between waits the loop also checks the idle time and the Active setting. RunSession closes
// nothing itself; ServeOne does that after it returns.
const WCHAR kCaption[] = u"VNC";
const WCHAR kClosedText[] = u"Close connection because of SOCKET_ERROR or Closed socket\r\n";
const DWORD kWaitSeconds = 2;
const DWORD kActiveCheckMs = 10000;

unsigned Get16(const BYTE* at) { return (unsigned{at[0]} << 8) | at[1]; }

DWORD Get32(const BYTE* at) { return (DWORD{Get16(at)} << 16) | Get16(at + 2); }

bool Read(const Source& source, void* buffer, int size) { return source.read(source.context, buffer, size); }

// Reads and drops `size` bytes.
bool Skip(const Source& source, DWORD size) {
    // Drops the data in pieces, so a large length needs no large buffer: 1200 bytes go as 512, 512
    // and 176. A size of 0 succeeds without reading.
    BYTE scratch[512];
    while (size > 0) {
        int piece = size < sizeof(scratch) ? static_cast<int>(size) : static_cast<int>(sizeof(scratch));
        if (!Read(source, scratch, piece)) return false;
        size -= static_cast<DWORD>(piece);
    }
    return true;
}

bool ReadSocket(void* context, void* buffer, int size) {
    // The context points at RunSession's local socket variable, which outlives each call.
    const SOCKET s = *static_cast<const SOCKET*>(context);
    char* at = static_cast<char*>(buffer);
    while (size > 0) {
        int got = recv(s, at, size, 0);
        // Waits without a time limit for the rest of a message; a closed peer or the shutdown done
        // by Stop ends it.
        if (got <= 0) return false;
        at += got;
        size -= got;
    }
    return true;
}

// The text that ends the connection when a message of `type` is cut short.
LPCWSTR ShortText(int type) {
    switch (type) {
        case 0: return u"Invalid rfbFramebufferUpdate length\r\n";
        case 3: return u"Invalid rfbFramebufferUpdateRequest length\r\n";
        case 4: return u"Invalid rfbKeyEvent length\r\n";
        case 5: return u"Invalid rfbPointerEvent length\r\n";
        case 10: return u"Invalid rfbEnableExtensionRequest length";
        // Messages without a text of their own, such as a cut SetEncodings, are reported as a
        // closed connection.
        default: return kClosedText;
    }
}

void DebugUnknown(int type) {
    char text[32];
    // The longest text is "Unknown packet -128", 19 characters, so it fits. It is plain ASCII and
    // can be widened one character at a time.
    snprintf(text, sizeof(text), "Unknown packet %d", type);
    WCHAR wide[32];
    size_t i = 0;
    for (; text[i] != 0; ++i) wide[i] = static_cast<WCHAR>(text[i]);
    wide[i] = 0;
    OutputDebugStringW(wide);
}

}  // namespace

// Maps a pixel to the range 0 to 65535, independent of the screen size: position 120 of 240 gives
// 32767. A position past the edge is first moved to the last pixel, so 500 of 240 counts as 239
// and gives 65261. The product is taken in 64 bits because it can exceed 32.
LONG ScalePointer(unsigned position, int size) {
    if (size <= 0) return 0;
    if (position > static_cast<unsigned>(size - 1)) position = static_cast<unsigned>(size - 1);
    return static_cast<LONG>(int64_t{position} * 65535 / size);
}

// The type byte has been consumed, so offsets in body are one lower than in the protocol's message
// layout. Each known type must be read to its end, even when it is ignored, or the next type byte
// would be taken from the middle of a message.
Message HandleMessage(int type, const Source& source, UpdateTracker& tracker, VncPointer& pointer, HWND window) {
    BYTE body[kPixelFormatSize];
    switch (type) {
        case 0: {  // SetPixelFormat: the format must be one the server sends
            // Here the type's place is kept, because FormatAccepted counts from the start of the
            // message.
            body[0] = 0;
            if (!Read(source, body + 1, kPixelFormatSize - 1)) return Message::kShort;
            BYTE init[kServerInitSize];
            BuildServerInit(tracker, init);
            return FormatAccepted(body, init) ? Message::kHandled : Message::kUnsupported;
        }
        case 2: {  // SetEncodings: the choice was made in the handshake
            if (!Read(source, body, 3)) return Message::kShort;
            // One padding byte, then the count; with four bytes an encoding, at most 262140 bytes
            // are dropped.
            return Skip(source, 4 * DWORD{Get16(body + 1)}) ? Message::kHandled : Message::kShort;
        }
        case 3: {  // FramebufferUpdateRequest
            if (!Read(source, body, 9)) return Message::kShort;
            // A request for changes only (flag not 0) adds nothing; a full request puts its area
            // on the stack.
            if (body[0] == 0) {
                LONG x = static_cast<LONG>(Get16(body + 1));
                LONG y = static_cast<LONG>(Get16(body + 3));
                // Stack rectangles include their right and bottom edges: x 10 with width 100 ends
                // at 109.
                tracker.AddUpdateRect(x, y, x + static_cast<LONG>(Get16(body + 5)) - 1,
                                      y + static_cast<LONG>(Get16(body + 7)) - 1);
            }
            return Message::kHandled;
        }
        case 4: {  // KeyEvent
            if (!Read(source, body, 7)) return Message::kShort;
            // The byte at 0 is the down flag, two padding bytes follow, and the key code starts at
            // 3.
            InjectKey(Get32(body + 3), body[0] != 0);
            return Message::kHandled;
        }
        case 5: {  // PointerEvent
            if (!Read(source, body, 5)) return Message::kShort;
            pointer.Update(window, ScalePointer(Get16(body + 1), tracker.screenWidth),
                           ScalePointer(Get16(body + 3), tracker.screenHeight), body[0]);
            return Message::kHandled;
        }
        case 6: {  // ClientCutText: dropped
            if (!Read(source, body, 7)) return Message::kShort;
            DWORD length = Get32(body + 3);
            // Checked before skipping, so that a huge announced length ends the session instead of
            // keeping it busy.
            if (length > kMostCutText) return Message::kTooLong;
            return Skip(source, length) ? Message::kHandled : Message::kShort;
        }
        case 10:  // extension request: dropped
            return Read(source, body, 7) ? Message::kHandled : Message::kShort;
        default:
            return Message::kUnknown;
    }
}

void VncServer::RunSession(HWND window) {
    // Read again here, as the setting may have changed during the handshake.
    if (ReadSettingDword(u"Active", 1) == 0) return;
    const DWORD timeout = ReadSettingDword(u"Timeout", 0);
    Report(u"[VNC] Starting run-thread.\r\n", kCaption, 7);
    DWORD lastActiveCheck = GetTickCount();
    DWORD idle = 0;
    SOCKET s = clientSocket;
    const Source source = {ReadSocket, &s};
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval wait = {static_cast<long>(kWaitSeconds), 0};
        int ready = select(0, &readable, nullptr, nullptr, &wait);
        if (ready == SOCKET_ERROR) {
            Report(u"Close connection because of SOCKET_ERROR\r\n", kCaption, 5);
            return;
        }
        // Signed, so a type byte of 128 or more becomes negative and ends up as unknown.
        signed char type = 0;
        const bool got = ready > 0;
        if (got) {
            if (recv(s, reinterpret_cast<char*>(&type), 1, 0) <= 0) {
                Report(kClosedText, kCaption, 5);
                return;
            }
        } else if (timeout != 0) {
            // idle counts silent waits of two seconds, hence the half. With a timeout of 60 the
            // session ends at the 32nd silent wait in a row, after about 64 seconds; 0 turns the
            // limit off.
            if (idle > timeout / 2) {
                Report(u"Close connection because of timeout\r\n", kCaption, 5);
                return;
            }
            ++idle;
        }
        DWORD now = GetTickCount();
        // Stands outside the silent branch, so a viewer that sends without pause is checked too.
        // The unsigned difference stays right when the tick count wraps.
        if (now - lastActiveCheck > kActiveCheckMs) {
            if (ReadSettingDword(u"Active", 1) == 0) {
                Report(u"Close connection because of Active Registry-Key\r\n", kCaption, 6);
                return;
            }
            lastActiveCheck = now;
        }
        if (!got) continue;
        idle = 0;
        // Every message is read whole, so one that cannot be (or one of a
        // type whose length is unknown) leaves the stream unreadable.
        switch (HandleMessage(type, source, tracker, pointer_, window)) {
            case Message::kHandled:
                continue;
            case Message::kShort:
                Report(ShortText(type), kCaption, 6);
                return;
            case Message::kUnknown:
                Report(u"Unknown VNC-packet -> discard\r\n", kCaption, 6);
                DebugUnknown(type);
                return;
            case Message::kUnsupported:
                Report(u"Client requests unsupported format\r\n", kCaption, 5);
                return;
            case Message::kTooLong:
                OutputDebugStringW(u"Cut text too long\r\n");
                return;
        }
    }
}

}  // namespace rfbsrv

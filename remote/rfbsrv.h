// rfbsrv: the remote display server's shared declarations.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>

namespace rfbsrv {

// ---- Settings: HKEY_LOCAL_MACHINE "SOFTWARE\Apps\VNC", never created ----
extern const WCHAR kSettingsKey[];
// The DWORD value read as 4 bytes over `defaultValue`: a missing key or
// value, or one of another size, keeps the default.
DWORD ReadSettingDword(LPCWSTR name, DWORD defaultValue);
// Priority256: valid 1..255, anything else 250.
int ReadCapturePriority();

// ---- Connection state, held by the shell ----
enum ConnectState : DWORD { kIdle = 0, kConnected = 1, kRefused = 2 };
// Stores the state and shows it: the tray icon as `Icons` asks (bit 0 while
// idle, bit 1 while connected) and "ZOV_VNC_CONNECT" set exactly while
// connected. Called from the server and the window thread, under one lock.
void SetConnectState(DWORD state);
DWORD ConnectState();

constexpr DWORD kIconWhenIdle = 1, kIconWhenConnected = 2;
constexpr UINT kTrayIconId = 1;
// The tray record for `window` with the idle icon, and what shows the state.
// Without it (or after EndTray) states are only kept.
void BeginTray(HWND window, HICON idleIcon, HICON connectedIcon, HANDLE connectEvent, DWORD iconFlags);
// Adds the idle icon at start (flags bit 0), waiting up to 10 s for the
// shell.
void ShowStartIcon();
// The shell restarted (0x7FFE): the icon is shown again from scratch.
void RefreshTray();
// Removes the icon where one is present and forgets the record.
void EndTray();

// ---- Input injection ----
class VncPointer {
public:
    VncPointer() = default;
    virtual ~VncPointer() = default;
    // x and y already scaled to 0..65535; the window is not used.
    void Update(HWND window, LONG x, LONG y, DWORD buttonMask);

private:
    DWORD previousMask_ = 0;
    LONG previousY_ = -1;
    LONG previousX_ = -1;
};

struct SpecialKey {
    DWORD virtualKey;
    DWORD keysym;
};
constexpr int kSpecialKeyCount = 88;
extern const SpecialKey kSpecialKeys[kSpecialKeyCount];
constexpr WORD kCharShift = 0x100, kCharCtrl = 0x200, kCharAlt = 0x400;
// Characters 32..127: virtual key in the low byte (0xFF none), modifiers above.
extern const SHORT kCharKeys[96];

void InjectKey(DWORD keysym, bool down);
void SetModifierKey(BYTE virtualKey, bool down);

}  // namespace rfbsrv

#include <winsock2.h>

namespace rfbsrv {

// ---- Update tracking and encoding ----
struct Rect {
    LONG left, top, right, bottom;  // inclusive
    bool operator==(const Rect&) const = default;
};

constexpr int kStackSize = 512;
constexpr DWORD kEncodingRaw = 0;
constexpr DWORD kEncodingHextile = 5;
constexpr int kHeadSize = 16;
constexpr int kDataSize = 41040;

class UpdateTracker {
public:
    UpdateTracker();
    virtual ~UpdateTracker();
    UpdateTracker(const UpdateTracker&) = delete;
    UpdateTracker& operator=(const UpdateTracker&) = delete;

    void AddUpdateRect(LONG left, LONG top, LONG right, LONG bottom);
    bool PopUpdateRect(Rect* out);
    void ClearUpdateRects();

    // The capture thread runs from StartCapture to StopCapture and is the
    // only sender on `clientSocket` meanwhile. False when it cannot start.
    bool StartCapture();
    void StopCapture();

    SOCKET clientSocket = 0;
    DWORD encoding = kEncodingRaw;
    int screenWidth = 0;
    int screenHeight = 0;
    // The display's, raised to 16 when it has fewer.
    int bitsPerPixel = 16;
    // Capture passes finished since the start (one every 50 ms).
    std::atomic<DWORD> passes{0};

private:
    friend DWORD CaptureThread(LPVOID tracker);
    CRITICAL_SECTION lock_;
    Rect stack_[kStackSize];
    int count_ = 0;
    std::atomic<LONG> running_{0};
    HANDLE thread_ = nullptr;
    HANDLE stop_ = nullptr;  // set by StopCapture: ends the pass wait at once
};

DWORD CaptureThread(LPVOID tracker);

// ---- The display driver's dirty-rectangle ring ----
// Layout fixed by the driver: little-endian words at these offsets, then
// 16-byte inclusive rectangles. rfbsrv maps kRingBytes.
struct DirtyRectRing {
    ULONG magic;
    ULONG writeIndex;  // the driver's
    ULONG readIndex;   // ours
    ULONG driver0[3];
    ULONG capacity;
    ULONG control;
    ULONG driver1;
    ULONG entries[4];  // entry i at entries + 4 * i
};
static_assert(offsetof(DirtyRectRing, capacity) == 0x18 && offsetof(DirtyRectRing, control) == 0x1C &&
                  offsetof(DirtyRectRing, entries) == 0x24,
              "the driver's layout");
constexpr ULONG kRingMagic = 0x31415900u;
constexpr DWORD kRingBytes = 0x2000;
// Entries that fit in the mapping.
constexpr ULONG kRingMostEntries = (kRingBytes - offsetof(DirtyRectRing, entries)) / 16;

// 1 when the ring is attached (now or earlier in the program), 0 when there
// is none; the first attach writes `control` to the control word.
int AttachDirtyRectRing(DWORD control);
// The next rectangle the driver queued; false when there is none, or when
// the ring's capacity or indices cannot be right (then nothing is read).
bool NextDriverRect(Rect* out);
enum class RingRead { kEmpty, kEntry, kBroken };
RingRead ReadDriverRect(Rect* out);
// Unmaps the ring (at the program's end).
void ReleaseDirtyRectRing();

// The rectangle of a dirty-rectangle notice (0x7FFF): left and top in
// wParam, right and bottom in lParam, high half first, each signed 16-bit.
Rect DirtyRectOf(WPARAM wParam, LPARAM lParam);

bool ClipRect(Rect* rect, int width, int height);
bool MergeRect(Rect* later, Rect* earlier);
// A pass's list: 512 entries become the whole screen, then every rectangle
// that lies inside (or holds) an earlier one is folded into it. Returns the
// new count.
int MergePassList(Rect* list, int count, int width, int height);

// A frame as it lies in memory: bottom-up rows of `stride` bytes.
struct FrameView {
    const BYTE* bits;
    int width;
    int height;
    int stride;
    int bytesPerPixel;  // 2 or 4
    const BYTE* Row(int y) const { return bits + static_cast<ptrdiff_t>(height - 1 - y) * stride; }
};

// Where finished messages go (head and data in one block).
struct Sink {
    void (*send)(void* context, const BYTE* data, int size);
    void* context;
};

// One send buffer per sender: a message head and the data area.
struct SendBuffer {
    BYTE bytes[kHeadSize + kDataSize];
};

// The frame's area `rect` (clipped, inclusive) as FramebufferUpdate messages.
void SendRaw(const FrameView& frame, const Rect& rect, SendBuffer* buffer, const Sink& sink);
void SendHextile(const FrameView& frame, const Rect& rect, SendBuffer* buffer, const Sink& sink);

}  // namespace rfbsrv

#include <winsock2.h>

namespace rfbsrv {

// ---- Password ----
constexpr int kPasswordBytes = 20;
// Result of ReadPassword: 1 a password was read, 0 none is set, -1 a value
// is present but cannot be read (every viewer is then refused).
int ReadPassword(char* buffer, int size);
// The REG_BINARY form: stored = scramble(clear), clear = unscramble(stored).
BYTE ScramblePasswordByte(BYTE clear, int index);
BYTE UnscramblePasswordByte(BYTE stored, int index);
// Overwrites secrets so they do not linger in memory.
void Wipe(void* buffer, int size);

// Shows a message box when `Verbosity` reaches `threshold` (0: always). The
// box goes up on a thread of its own, so no caller waits on a dialog; while
// one is up, further texts go to the debug output.
void Report(LPCWSTR text, LPCWSTR caption, DWORD threshold);
// Waits until the box shown last has been closed (at the program's end).
void WaitForReportBox();

// The ServerInit head for the tracker's frame, and whether a viewer's
// SetPixelFormat message (type byte first) describes a format sent there.
constexpr int kServerInitSize = 24;
constexpr int kPixelFormatSize = 20;
void BuildServerInit(const UpdateTracker& tracker, BYTE head[kServerInitSize]);
bool FormatAccepted(const BYTE message[kPixelFormatSize], const BYTE serverInit[kServerInitSize]);

// ---- The viewer's messages after the handshake ----
// Where a message's bytes come from: `read` takes exactly `size` bytes or
// fails.
struct Source {
    bool (*read)(void* context, void* buffer, int size);
    void* context;
};

enum class Message {
    kHandled,      // read whole and acted on (or dropped)
    kShort,        // the stream ended or failed inside it
    kUnknown,      // a type of unknown length: the stream is lost
    kUnsupported,  // a pixel format the server cannot send
    kTooLong,      // a cut text above kMostCutText
};
constexpr DWORD kMostCutText = 1u << 20;

// Reads the rest of the message whose type byte was `type` and acts on it:
// update requests go to the tracker, keys and pointer moves are injected.
Message HandleMessage(int type, const Source& source, UpdateTracker& tracker, VncPointer& pointer, HWND window);
// The pointer position in 0..65535, x within 0..width-1 of the screen.
LONG ScalePointer(unsigned position, int size);

// The whole handshake, version to encodings: a viewer that has not sent
// all of it by then is dropped, so that it cannot keep others out.
constexpr DWORD kHandshakeTimeoutMs = 5000;

class VncServer {
public:
    VncServer();
    virtual ~VncServer();
    VncServer(const VncServer&) = delete;
    VncServer& operator=(const VncServer&) = delete;

    bool Started() const { return started_; }
    int AcceptClient(USHORT port);
    int Negotiate();
    // The message loop; returns when the connection ends.
    void RunSession(HWND window);
    void CloseConnection();

    // The server thread: accept, handshake, session, for the life of the
    // program. Stop ends it and closes both sockets.
    bool Start(HWND window);
    void Stop();

    UpdateTracker tracker;
    SOCKET clientSocket = 0;
    SOCKET listenSocket = 0;
    SOCKET trackerSocket = 0;

private:
    friend DWORD ServerThread(LPVOID server);
    bool Stopping();
    void ServeOne();

    bool started_ = false;
    VncPointer pointer_;
    HWND window_ = nullptr;
    HANDLE thread_ = nullptr;
    HANDLE stop_ = nullptr;  // set by Stop: ends the waits after a failure
    CRITICAL_SECTION socketLock_;  // the sockets as Stop sees them
    bool stopping_ = false;
};

DWORD ServerThread(LPVOID server);

// ---- The program ----
// Messages of the window class "RFB" from other programs.
constexpr UINT kDirtyRectMessage = 0x7FFF;
constexpr UINT kTrayRefreshMessage = 0x7FFE;
// The entry point: one instance; runs until its window is destroyed, then
// stops the server. Returns 0.
int RfbMain(HINSTANCE instance, LPCWSTR commandLine);
// The server of the running program; nullptr outside a run.
VncServer* RunningServer();
// Writes the device's name and address to the serial port `IPAddrComPort`
// (1 to 9; other values write nothing), at 38400 baud.
void AnnounceAddress();
// The banner with the device's name and address (ending "\n\r"); empty
// when either is unknown.
void BuildBanner(char* banner, size_t size);
// The leading decimal digits of a command line (0 when there are none).
DWORD LeadingNumber(LPCWSTR text);

}  // namespace rfbsrv

// The network side: accept, the RFB 3.3-style handshake announced as 3.5.
#include "rfbsrv.h"

#include <cstring>
#include <des_key.h>
#include <wstr.h>

namespace rfbsrv {
namespace {

// Accepts one viewer at a time on kPort and carries it through the handshake into a session.
// ServerThread repeats ServeOne until Stopping; a full round goes AcceptClient, Negotiate,
// StartCapture, RunSession, then shutdown, StopCapture and CloseConnection. The socket fields and
// stopping_ are shared with the thread that calls Stop, so they change under socketLock_, and a
// socket field of 0 means that none is open. Stop raises the flag and shuts the sockets down, but
// leaves closing them to the server thread, which it then joins.
const WCHAR kSocketCaption[] = u"VNCsvr";
const WCHAR kCaption[] = u"VNC";
const char kDesktopName[] = "Zov_Castrel";
const DWORD kFailedAuthDelayMs = 1000;
const USHORT kPort = 5900;
const DWORD kRetryMs = 1000;
// One wait of the handshake. Short, because in virtual time a wait that
// finds nothing moves the clock by its whole length while the viewer runs in
// real time: many short waits give it many chances.
const DWORD kHandshakePollMs = 50;

// The protocol carries numbers high byte first: 320 (0x0140) becomes 01 40. Bits above the low 16
// are lost.
void Put16(BYTE* at, unsigned value) {
    at[0] = static_cast<BYTE>(value >> 8);
    at[1] = static_cast<BYTE>(value);
}

void Put32(BYTE* at, DWORD value) {
    Put16(at, value >> 16);
    Put16(at + 2, value & 0xFFFF);
}

// The sockets here are blocking, so send takes the whole buffer unless something fails; a short
// count is therefore an error and is not continued.
bool SendAll(SOCKET s, const void* data, int size) {
    return send(s, static_cast<const char*>(data), size, 0) == size;
}

// Reads exactly `size` bytes, however the peer splits them, unless
// `deadline` (a tick count) passes first.
bool RecvBefore(SOCKET s, void* buffer, int size, DWORD deadline) {
    char* at = static_cast<char*>(buffer);
    while (size > 0) {
        // The signed difference survives the wrap of the tick count: with a deadline of 0x10 and a
        // clock at 0xFFFFFFF0, it gives 32 ms left. Comparing the two values directly would end
        // the wait at once.
        const LONG left = static_cast<LONG>(deadline - GetTickCount());
        if (left <= 0) return false;
        const DWORD waitMs = static_cast<DWORD>(left) < kHandshakePollMs ? static_cast<DWORD>(left) : kHandshakePollMs;
        // select rewrites the set, so it is filled again for each wait.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval wait = {0, static_cast<LONG>(waitMs * 1000)};
        const int ready = select(0, &readable, nullptr, nullptr, &wait);
        if (ready == SOCKET_ERROR) return false;
        if (ready == 0) continue;
        const int got = recv(s, at, size, 0);
        // 0 means the peer has closed its side; both that and an error leave the item incomplete.
        if (got <= 0) return false;
        at += got;
        size -= got;
    }
    return true;
}

bool SendU32(SOCKET s, DWORD value) {
    BYTE word[4];
    Put32(word, value);
    return SendAll(s, word, 4);
}

void WriteConnectedTo(LPCWSTR text) {
    HKEY key = nullptr;
    // Opening does not create the key, so without it the text is silently dropped.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    // With its terminating zero, so that a reader finds the end.
    RegSetValueExW(key, u"ConnectedTo", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                   static_cast<DWORD>((wcslen(text) + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
}

bool SameBytes(const BYTE* a, const BYTE* b, int size) {
    BYTE difference = 0;
    // Collects the differences of all bytes instead of stopping at the first, so the time taken
    // does not tell how much of a response was right.
    for (int i = 0; i < size; ++i) difference |= static_cast<BYTE>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace

// Fills the fixed part of ServerInit: width at 0, height at 2, the 16-byte pixel format at 4 and
// the name length at 20. Negotiate sends the name after it. HandleMessage builds the same block
// again to check a later format, so the result must depend on the tracker alone.
void BuildServerInit(const UpdateTracker& tracker, BYTE head[24]) {
    memset(head, 0, 24);
    Put16(head, static_cast<unsigned>(tracker.screenWidth));
    Put16(head + 2, static_cast<unsigned>(tracker.screenHeight));
    int depth = tracker.bitsPerPixel;
    int bpp = depth;
    unsigned maximum = 3;
    BYTE shifts[3] = {4, 0, 2};
    if (depth == 24 || depth == 32) {
        // The capture sends 8-8-8 pixels in 32-bit words for both.
        bpp = 32;
        depth = 24;
        maximum = 255;
        shifts[0] = 16, shifts[1] = 8, shifts[2] = 0;
    } else if (depth == 16) {
        // Five bits for each colour: red is at bits 10 to 14, green at 5 to 9 and blue at 0 to 4,
        // although the depth is announced as 16.
        maximum = 31;
        shifts[0] = 10, shifts[1] = 5, shifts[2] = 0;
    }
    head[4] = static_cast<BYTE>(bpp);
    head[5] = static_cast<BYTE>(depth);
    // Byte order flag 0 means low byte first; the 1 after it means true colour, which gives the
    // maxima and shifts their meaning.
    head[6] = 0;
    head[7] = 1;
    Put16(head + 8, maximum);
    Put16(head + 10, maximum);
    Put16(head + 12, maximum);
    memcpy(head + 14, shifts, 3);
    Put32(head + 20, sizeof(kDesktopName) - 1);
}

// A viewer format matches when all that describes a pixel (bits per pixel,
// depth, byte order, true colour, maxima, shifts) is the server's own.
bool FormatAccepted(const BYTE message[kPixelFormatSize], const BYTE serverInit[24]) {
    const BYTE* format = message + 4;
    // A depth of 0 is accepted whatever the other fields hold; Negotiate takes it as a request for
    // Hextile.
    if (format[1] == 0) return true;
    // 13 bytes run from bits per pixel to the last shift; the three padding bytes behind them are
    // left out, since a viewer may fill them with anything.
    return memcmp(format, serverInit + 4, 13) == 0;
}

// The lock is made before Winsock starts, because the destructor uses and deletes it even when
// WSAStartup failed. RfbMain checks Started before it goes on.
VncServer::VncServer() {
    InitializeCriticalSection(&socketLock_);
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 0), &data) != 0) {
        Report(u"Socket init error", kSocketCaption, 0);
        return;
    }
    started_ = true;
}

VncServer::~VncServer() {
    // The thread must be joined before the sockets, Winsock and the lock go, as it uses all of
    // them.
    Stop();
    CloseConnection();
    if (started_) WSACleanup();
    DeleteCriticalSection(&socketLock_);
}

bool VncServer::Stopping() {
    EnterCriticalSection(&socketLock_);
    bool stopping = stopping_;
    LeaveCriticalSection(&socketLock_);
    return stopping;
}

// Returns 0 with the client published in the socket fields, or -1 with nothing left open. After
// success the listener stays open too, until CloseConnection.
int VncServer::AcceptClient(USHORT port) {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return -1;
    // A port still held by the last connection's close must not fail the bind.
    const BOOL reuse = TRUE;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse), sizeof(reuse));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bool listening = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                     listen(listener, 5) == 0;
    // Published only once listening, so that Stop can always wake the accept.
    EnterCriticalSection(&socketLock_);
    // Stop sets stopping_ under this same lock, so either the flag is seen here or Stop finds the
    // published listener. Testing outside the lock would leave a gap between the two.
    listening = listening && !stopping_;
    if (listening) listenSocket = listener;
    LeaveCriticalSection(&socketLock_);
    sockaddr_in peer{};
    int peerSize = sizeof(peer);
    SOCKET client = listening ? accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerSize) : INVALID_SOCKET;
    EnterCriticalSection(&socketLock_);
    // A viewer that got in while Stop was running is closed before any field names it.
    if (client != INVALID_SOCKET && stopping_) {
        closesocket(client);
        client = INVALID_SOCKET;
    }
    if (client == INVALID_SOCKET) {
        closesocket(listener);
        listenSocket = 0;
    } else {
        clientSocket = client;
        trackerSocket = client;
        tracker.clientSocket = client;
    }
    LeaveCriticalSection(&socketLock_);
    if (client == INVALID_SOCKET) return -1;
    WCHAR text[32] = u"Client ";
    const char* dotted = inet_ntoa(peer.sin_addr);
    size_t at = wcslen(text);
    // The bound keeps room for the terminating zero. "Client " takes 7 places and a dotted address
    // at most 15, so 32 is enough.
    for (size_t i = 0; dotted[i] != 0 && at + 1 < sizeof(text) / sizeof(text[0]); ++i) text[at++] = dotted[i];
    text[at] = 0;
    WriteConnectedTo(text);
    return 0;
}

void VncServer::CloseConnection() {
    EnterCriticalSection(&socketLock_);
    // The listener goes first: a listener left alone is then always the one
    // the next connection will reach.
    if (listenSocket != 0) closesocket(listenSocket);
    if (clientSocket != 0) closesocket(clientSocket);
    clientSocket = 0;
    trackerSocket = 0;
    tracker.clientSocket = 0;
    listenSocket = 0;
    LeaveCriticalSection(&socketLock_);
    WriteConnectedTo(u"");
}

// One accept and what follows it.
void VncServer::ServeOne() {
    if (AcceptClient(kPort) != 0) {
        // Waits before the next try, so that a failing socket never spins.
        WaitForSingleObject(stop_, kRetryMs);
        return;
    }
    // The setting is read for each viewer, so a change takes effect without a restart. The refused
    // state stays until a later connection changes it.
    if (ReadSettingDword(u"Active", 1) == 0) {
        Report(u"VNC already connected\r\n", kCaption, 6);
        CloseConnection();
        SetConnectState(kRefused);
        return;
    }
    // Must come before Negotiate, which announces this size to the viewer. A size already set is
    // kept.
    if (tracker.screenWidth == 0 || tracker.screenHeight == 0) {
        tracker.screenWidth = GetSystemMetrics(SM_CXSCREEN);
        tracker.screenHeight = GetSystemMetrics(SM_CYSCREEN);
    }
    if (Negotiate() != 0) {
        Report(u"Close connection because negotiate failed\r\n", kCaption, 5);
        CloseConnection();
        return;
    }
    SetConnectState(kConnected);
    // Capture starts after the handshake, so that no update can mix with its replies and the
    // encoding is already chosen.
    tracker.StartCapture();
    RunSession(window_);
    // Ends the stream first so that a capture thread blocked in a send
    // returns; the socket is closed only once nothing uses it.
    EnterCriticalSection(&socketLock_);
    if (clientSocket != 0) shutdown(clientSocket, SD_BOTH);
    LeaveCriticalSection(&socketLock_);
    tracker.StopCapture();
    CloseConnection();
    SetConnectState(kIdle);
}

DWORD ServerThread(LPVOID param) {
    auto* server = static_cast<VncServer*>(param);
    while (!server->Stopping()) server->ServeOne();
    return 0;
}

bool VncServer::Start(HWND window) {
    // A second call while the thread runs changes nothing, not even the window.
    if (thread_ != nullptr) return true;
    window_ = window;
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stop_ == nullptr) return false;
    EnterCriticalSection(&socketLock_);
    // Cleared before the thread exists; otherwise a start after a Stop would end at once.
    stopping_ = false;
    LeaveCriticalSection(&socketLock_);
    thread_ = CreateThread(nullptr, 0, ServerThread, this, 0, nullptr);
    if (thread_ == nullptr) {
        CloseHandle(stop_);
        stop_ = nullptr;
        return false;
    }
    return true;
}

void VncServer::Stop() {
    // Makes repeated calls harmless: RfbMain calls Stop, and the destructor calls it again.
    if (thread_ == nullptr) return;
    EnterCriticalSection(&socketLock_);
    stopping_ = true;
    // Under the lock, so neither socket is closed (and its number reused)
    // meanwhile.
    if (listenSocket != 0) shutdown(listenSocket, SD_BOTH);
    if (clientSocket != 0) shutdown(clientSocket, SD_BOTH);
    // The lock must be free before the wait below, because the server thread needs it to leave its
    // loop; holding it would deadlock.
    LeaveCriticalSection(&socketLock_);
    SetEvent(stop_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    CloseHandle(stop_);
    thread_ = nullptr;
    stop_ = nullptr;
}

int VncServer::Negotiate() {
    const SOCKET s = clientSocket;
    // One deadline covers the whole handshake, so a viewer that sends a byte now and then cannot
    // stretch it.
    const DWORD deadline = GetTickCount() + kHandshakeTimeoutMs;
    if (!SendAll(s, "RFB 003.005\n", 12)) {
        Report(u"Error sending ID", kSocketCaption, 0);
        return -1;
    }
    char version[12];
    // The viewer's version has to arrive in full, but its text is not compared with anything.
    if (!RecvBefore(s, version, sizeof(version), deadline)) {
        Report(u"Error receiving ID", kSocketCaption, 0);
        return -1;
    }

    char password[kPasswordBytes + 1];
    int havePassword = ReadPassword(password, sizeof(password));
    // 0 means no password is set, and the viewer is let in without a challenge. A negative result
    // still runs the exchange but ends in a refusal.
    if (havePassword != 0) {
        BYTE challenge[20];
        // Word 2 announces password authentication, and the 16 random bytes follow in the same
        // send: 4 + 16 = 20.
        Put32(challenge, 2);
        if (!CeGenRandom(16, challenge + 4) || !SendAll(s, challenge, sizeof(challenge))) {
            Wipe(password, sizeof(password));
            return -1;
        }
        BYTE response[16];
        if (!RecvBefore(s, response, sizeof(response), deadline)) {
            Wipe(password, sizeof(password));
            Report(u"Wrong Auth Challenge Size\r\n", kCaption, 6);
            return -1;
        }
        char key[kDesKeyBytes] = {};
        memcpy(key, password, kDesKeyBytes);
        // Encrypts in place, so the 16 bytes behind the type word turn from the challenge into the
        // expected response.
        DesEncryptChallenge(challenge + 4, key);
        Wipe(key, sizeof(key));
        Wipe(password, sizeof(password));
        // An unreadable password matches nothing.
        bool match = havePassword > 0 && SameBytes(challenge + 4, response, 16);
        Wipe(challenge, sizeof(challenge));
        if (!match) {
            SendU32(s, 1);
            Report(u"Auth failed\r\n", kCaption, 6);
            // Slows down guessing: the server thread accepts no other viewer during this second.
            Sleep(kFailedAuthDelayMs);
            return -1;
        }
        if (!SendU32(s, 0)) return -1;
    } else if (!SendU32(s, 1)) {
        return -1;
    }

    // The shared flag is read to keep the stream in step; its value is not used.
    BYTE shared;
    if (!RecvBefore(s, &shared, 1, deadline)) {
        Report(u"Error receiving ID", kSocketCaption, 0);
        return -1;
    }
    BYTE init[24];
    BuildServerInit(tracker, init);
    if (!SendAll(s, init, sizeof(init)) || !SendAll(s, kDesktopName, sizeof(kDesktopName) - 1)) return -1;

    // SetPixelFormat and SetEncodings in either order; SetEncodings ends it.
    bool depthZero = false;
    for (;;) {
        BYTE type;
        if (!RecvBefore(s, &type, 1, deadline)) {
            Report(u"Did not receive system info from client\r\n", kCaption, 6);
            return -1;
        }
        if (type == 0) {
            BYTE format[kPixelFormatSize];
            // Stands for the type byte already read, so that the offsets match what FormatAccepted
            // expects.
            format[0] = 0;
            if (!RecvBefore(s, format + 1, kPixelFormatSize - 1, deadline)) {
                Report(u"Did not receive system info from client\r\n", kCaption, 6);
                return -1;
            }
            if (!FormatAccepted(format, init)) {
                Report(u"Client requests unsupported format\r\n", kCaption, 5);
                return -1;
            }
            // The last format before SetEncodings decides, as each new one overwrites this.
            depthZero = format[5] == 0;
            continue;
        }
        if (type != 2) {
            Report(u"Did not receive system info from client\r\n", kCaption, 6);
            return -1;
        }
        BYTE head[3];
        if (!RecvBefore(s, head, sizeof(head), deadline)) {
            Report(u"Did not receive system info from client\r\n", kCaption, 6);
            return -1;
        }
        // The first byte is padding and the count follows high byte first: 00 00 02 gives 2
        // encodings.
        int count = (head[1] << 8) | head[2];
        DWORD first = 0xFFFFFFFFu;
        // Only the first encoding, the viewer's preferred one, is kept, but the whole list must be
        // read or the session would take its rest for messages. An empty list leaves 0xFFFFFFFF,
        // which leads to raw unless the depth was 0.
        for (int i = 0; i < count; ++i) {
            BYTE word[4];
            if (!RecvBefore(s, word, sizeof(word), deadline)) {
                Report(u"Did not receive system info from client\r\n", kCaption, 6);
                return -1;
            }
            if (i == 0) first = (DWORD{word[0]} << 24) | (DWORD{word[1]} << 16) | (DWORD{word[2]} << 8) | word[3];
        }
        tracker.encoding = (first == kEncodingHextile || depthZero) ? kEncodingHextile : kEncodingRaw;
        return 0;
    }
}

}  // namespace rfbsrv

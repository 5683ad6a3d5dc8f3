// The CAN keyboard: frames with the keyboard identifier become key words
// for the board's keyboard driver, handed over in the driver-globals page.
#include <ceddk.h>

#include "board_io.h"
#include "can_context.h"

namespace {

constexpr DWORD kGlobalsPage = 0xAC080000u;
constexpr unsigned kGlobalsSize = 4096;
constexpr DWORD kKeyWordOffset = 0x364;
constexpr DWORD kKeyPending = 0x80000000u;
constexpr int kKeyTakeSleeps = 101;

}  // namespace

BOOL CanIsKeyboardFrame(CanDeviceContext* ctx, const CanFrame* frame) {
    return ctx->keyboardId != 0 && (frame->identifier & ctx->keyboardMaskNot) == ctx->keyboardId;
}

void CanKeyboardFrame(CanDeviceContext* ctx, const CanFrame* frame) {
    if (frame->length < 2) return;  // no key in it
    BYTE sequence = frame->data[0];
    // Sequence numbers wrap: 255 is followed by 0.
    if (sequence != BYTE(ctx->lastKeySequence + 1)) {
        if (ctx->keyLostEvent == nullptr) ctx->keyLostEvent = CreateEventW(nullptr, FALSE, FALSE, u"KeyLostEvent");
        if (ctx->keyLostEvent != nullptr) SetEvent(ctx->keyLostEvent);
    }
    ctx->lastKeySequence = sequence;
    CanPostKeyWord(ctx, frame->data[1]);
    if (frame->length == 3) CanPostKeyWord(ctx, frame->data[2]);
}

void CanPostKeyWord(CanDeviceContext* ctx, BYTE key) {
    if (ctx->oemKeyEvent == nullptr) ctx->oemKeyEvent = CreateEventW(nullptr, FALSE, FALSE, u"OemKeyEvent");
    if (ctx->globalsPage == nullptr)
        ctx->globalsPage = static_cast<volatile UCHAR*>(VirtualAllocCopy(kGlobalsSize, "Driver Globals", kGlobalsPage));
    if (ctx->globalsPage == nullptr) return;  // dropped; the mapping is tried again at the next key
    volatile UCHAR* word = ctx->globalsPage + kKeyWordOffset;
    for (int sleeps = 0; READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(word)) & kKeyPending; sleeps++) {
        if (sleeps == kKeyTakeSleeps) return;  // the previous key was never taken
        Sleep(1);
    }
    DWORD value = kKeyPending | key;
    // The byte holding bit 31 last: the keyboard driver sees a whole word.
    for (int i = 0; i < 4; i++) WRITE_REGISTER_UCHAR(word + i, UCHAR(value >> (8 * i)));
    if (ctx->oemKeyEvent != nullptr) SetEvent(ctx->oemKeyEvent);
}

// Key and pointer injection against the input recorder.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/input.h"
#include "platform/platform.h"
#include "rfbsrv.h"

namespace {

using platform::input::InputEvent;

// One injected key transition. The defaulted equality lets whole sequences be compared, and gtest
// then checks order and length together.
struct Key {
    BYTE vk;
    bool down;
    bool operator==(const Key&) const = default;
};

// Turns the recorder's log into key transitions in injection order, and checks on the way that
// each event is a key and carries the scan code belonging to its virtual key. A mouse event fails
// the test but still adds an entry. The log is not cleared, so a second call returns the same
// events again.
std::vector<Key> Keys() {
    std::vector<Key> keys;
    for (const InputEvent& e : platform::input::Events()) {
        EXPECT_EQ(e.kind, InputEvent::kKey);
        EXPECT_EQ(e.scan, platform::input::ScanCodeOf(e.vk));
        // A press has no flag of its own; it is the absence of KEYEVENTF_KEYUP.
        keys.push_back({e.vk, (e.flags & KEYEVENTF_KEYUP) == 0});
    }
    return keys;
}

class Input : public ::testing::Test {
protected:
    // The recorder and its key states are global, so they are reset on both sides of a test: a key
    // left down would change which modifiers the next injection has to press.
    void SetUp() override { platform::Reset(); }
    void TearDown() override { platform::Reset(); }
};

struct SpecialRow {
    DWORD keysym;
    BYTE vk;
};

// The table as a reader would list it, independent of the code's own.
const SpecialRow kRows[] = {
    {0xFE50, 96}, {0xFE51, 180}, {0xFE53, 126}, {0xFE52, 94}, {0xFF08, 8}, {0xFF09, 9}, {0xFF0B, 12},
    {0xFF0D, 13}, {0xFFE1, 160}, {0xFFE2, 161}, {0xFFE3, 162}, {0xFFE4, 163}, {0xFFE9, 164}, {0xFFEA, 165},
    {0xFF13, 19}, {0xFF1B, 27}, {0x0020, 32}, {0xFF55, 33}, {0xFF56, 34}, {0xFF57, 35}, {0xFF50, 36},
    {0xFF51, 37}, {0xFF52, 38}, {0xFF53, 39}, {0xFF54, 40}, {0xFF60, 41}, {0xFF62, 43}, {0xFF61, 44},
    {0xFF63, 45}, {0xFFFF, 46}, {0xFF6A, 47}, {0xFF80, 32}, {0xFF89, 9}, {0xFF8D, 13}, {0xFF95, 36},
    {0xFF96, 37}, {0xFF97, 38}, {0xFF98, 39}, {0xFF99, 40}, {0xFF9A, 33}, {0xFF9B, 34}, {0xFF9C, 35},
    {0xFF9E, 45}, {0xFF9F, 46}, {0xFFAA, 106}, {0xFFAB, 107}, {0xFFAC, 108}, {0xFFAD, 109},
    {0xFFAE, 110}, {0xFFAF, 111}, {0xFFC9, 91},
};

// Appends the four consecutive runs to the 51 listed rows: 51 + 10 + 4 + 11 + 12 = 88, the number
// the table test asks for.
std::vector<SpecialRow> AllRows() {
    std::vector<SpecialRow> rows(std::begin(kRows), std::end(kRows));
    for (int i = 0; i < 10; ++i) rows.push_back({0xFFB0u + i, static_cast<BYTE>(96 + i)});
    for (int i = 0; i < 4; ++i) rows.push_back({0xFF91u + i, static_cast<BYTE>(112 + i)});
    // This run ends at 0xFFC8 with key 122 and the next starts at 0xFFCA with key 124. 0xFFC9
    // between them does not follow the pattern, so it is listed in kRows with key 91.
    for (int i = 0; i < 11; ++i) rows.push_back({0xFFBEu + i, static_cast<BYTE>(112 + i)});
    for (int i = 0; i < 12; ++i) rows.push_back({0xFFCAu + i, static_cast<BYTE>(124 + i)});
    return rows;
}

// Counts distinct keysyms in the code's table: a row whose keysym repeats another's would leave
// the set at 87. Which key belongs to which keysym is checked by the next test.
TEST_F(Input, SpecialTableHoldsEightyEightRows) {
    std::vector<SpecialRow> rows = AllRows();
    ASSERT_EQ(rows.size(), 88u);
    std::set<DWORD> seen;
    for (const rfbsrv::SpecialKey& row : rfbsrv::kSpecialKeys) seen.insert(row.keysym);
    EXPECT_EQ(seen.size(), 88u);
}

// Bits 0, 1 and 2 of the counter stand for Shift, Ctrl and Caps Lock, so 5 means Shift with Caps
// Lock. The exact comparison with one press and one release also proves that no modifier is
// touched around a special key, unlike for characters.
TEST_F(Input, EverySpecialRowPressesItsKeyAloneWhateverTheModifiers) {
    for (int modifiers = 0; modifiers < 8; ++modifiers) {
        for (const SpecialRow& row : AllRows()) {
            // Forgets the events and key states of the previous row; without it Keys() would
            // return them as well.
            platform::input::Reset();
            platform::input::SetKeyDown(VK_SHIFT, modifiers & 1);
            platform::input::SetKeyDown(VK_CONTROL, modifiers & 2);
            platform::input::SetKeyDown(VK_CAPITAL, modifiers & 4);
            rfbsrv::InjectKey(row.keysym, true);
            rfbsrv::InjectKey(row.keysym, false);
            std::vector<Key> want = {{row.vk, true}, {row.vk, false}};
            EXPECT_EQ(Keys(), want) << std::hex << "keysym 0x" << row.keysym << " modifiers " << modifiers;
        }
    }
}

// The US layout: what key and whether Shift is needed, per character.
struct CharKey {
    BYTE vk;
    bool shift;
    bool ctrl;
};

// Gives the key for a character with Caps Lock off; the caller adds the effect of Caps Lock. A
// character without an entry fails the test instead of passing as key 0.
CharKey Expected(int c) {
    if (c >= '0' && c <= '9') return {static_cast<BYTE>(c), false, false};
    // Letter keys are numbered like the capital letters: 'a' is 97, and 97 - 32 = 65.
    if (c >= 'a' && c <= 'z') return {static_cast<BYTE>(c - 32), false, false};
    if (c >= 'A' && c <= 'Z') return {static_cast<BYTE>(c), true, false};
    const std::string plain = ";=,-./`[\\]'";
    // The position in the string selects the key: '/' is at index 5 and gives 191, while '?' at
    // index 15 of the shifted string gives the same 191 with Shift. A character added to a string
    // needs its key at the same place in the array.
    const BYTE plainVk[] = {186, 187, 188, 189, 190, 191, 192, 219, 220, 221, 222};
    const std::string shifted = "!@#$%^&*():+<_>?~{|}\"";
    const BYTE shiftedVk[] = {49, 50, 51, 52, 53, 54, 55, 56, 57, 48, 186, 187, 188, 189, 190, 191, 192, 219, 220, 221, 222};
    if (c == ' ') return {32, false, false};
    if (c == 127) return {8, false, true};
    size_t at = plain.find(static_cast<char>(c));
    if (at != std::string::npos) return {plainVk[at], false, false};
    at = shifted.find(static_cast<char>(c));
    if (at != std::string::npos) return {shiftedVk[at], true, false};
    ADD_FAILURE() << "no key for " << c;
    return {0, false, false};
}

// Compares the full injected sequence for a press under all eight modifier states. Shift is
// adjusted first, then Ctrl, then comes the key, and both are put back in that same order. For 'a'
// with Shift held and Caps Lock off this gives Shift up, 65 down, Shift down again.
TEST_F(Input, EveryCharacterUnderShiftCtrlAndCapsLock) {
    for (int state = 0; state < 8; ++state) {
        const bool shiftDown = state & 1, ctrlDown = state & 2, caps = state & 4;
        for (int c = 32; c <= 127; ++c) {
            // Both keysym forms of a character must press the same key: 0x41 and 0x01000041 both
            // mean 'A'.
            for (DWORD keysym : {static_cast<DWORD>(c), 0x01000000u + c}) {
                // Just the plain form is skipped; 0x01000020 still goes through the character
                // path.
                if (keysym == 0x20) continue;  // space is a special row
                platform::input::Reset();
                platform::input::SetKeyDown(VK_SHIFT, shiftDown);
                platform::input::SetKeyDown(VK_CONTROL, ctrlDown);
                platform::input::SetKeyDown(VK_CAPITAL, caps);
                rfbsrv::InjectKey(keysym, true);
                CharKey want = Expected(c);
                // Caps Lock inverts the Shift that is needed: with it on, 'A' is expected without
                // Shift and 'a' with it.
                bool shift = want.shift != caps;
                std::vector<Key> keys;
                if (shift != shiftDown) keys.push_back({VK_SHIFT, shift});
                // Ctrl is pressed when needed but is never expected to be released for a character
                // that does not need it, so a held Ctrl stays part of the combination.
                if (want.ctrl && !ctrlDown) keys.push_back({VK_CONTROL, true});
                keys.push_back({want.vk, true});
                if (shift != shiftDown) keys.push_back({VK_SHIFT, shiftDown});
                if (want.ctrl && !ctrlDown) keys.push_back({VK_CONTROL, false});
                EXPECT_EQ(Keys(), keys) << "char " << c << " keysym " << std::hex << keysym << " state " << state;
                // Beyond the events, the resulting key state must be what it was before, or the
                // viewer's held modifiers would be lost after one character.
                EXPECT_EQ((GetAsyncKeyState(VK_SHIFT) & 0x8000) != 0, shiftDown);
                EXPECT_EQ((GetAsyncKeyState(VK_CONTROL) & 0x8000) != 0, ctrlDown);
            }
        }
    }
}

// Several values lie next to accepted ones or share their low byte: 0x1F is just below space,
// 0x01000080 just above 127, and 0x0141 and 0x02000041 would press 'A' if they were cut to a byte.
TEST_F(Input, LockKeysAndKeysymsWithoutAKeyAreDropped) {
    for (DWORD keysym : {0xFF14u, 0xFFE5u, 0xFF7Fu, 0x01E1u, 0x0141u, 0x0161u, 0x0100u, 0x00E9u, 0x001Fu,
                         0x0100001Fu, 0x01000080u, 0x02000041u, 0xFF00u}) {
        platform::input::Reset();
        rfbsrv::InjectKey(keysym, true);
        EXPECT_TRUE(platform::input::Events().empty()) << std::hex << keysym;
    }
}

// Four calls leave two events: the first release finds the key already up, and the second press
// finds it already down.
TEST_F(Input, ModifierKeyChangesOnlyWhenItDiffers) {
    rfbsrv::SetModifierKey(VK_SHIFT, false);
    EXPECT_TRUE(Keys().empty());
    rfbsrv::SetModifierKey(VK_SHIFT, true);
    rfbsrv::SetModifierKey(VK_SHIFT, true);
    rfbsrv::SetModifierKey(VK_SHIFT, false);
    std::vector<Key> want = {{VK_SHIFT, true}, {VK_SHIFT, false}};
    EXPECT_EQ(Keys(), want);
}

// One pointer update and the flags of the single event it should cause. The table uses mask bit 1
// for the left button, 2 for the middle and 4 for the right.
struct PointerStep {
    LONG x, y;
    DWORD mask;
    DWORD flags;  // 0: nothing injected
};

// Steps depend on their predecessors, because each is judged by its difference from the last one.
// Going from (11,20) with mask 1 to (12,21) with mask 2 gives a move, a left release and a middle
// press in one event. The bits 8 and 0x80 cause nothing.
TEST_F(Input, PointerEventsInjectOnlyChanges) {
    const DWORD A = MOUSEEVENTF_ABSOLUTE, M = MOUSEEVENTF_MOVE;
    const PointerStep steps[] = {
        {10, 20, 0, A | M},
        {10, 20, 0, 0},
        {10, 20, 1, A | MOUSEEVENTF_LEFTDOWN},
        {11, 20, 1, A | M},
        {11, 20, 4 | 1, A | MOUSEEVENTF_RIGHTDOWN},
        {11, 20, 1, A | MOUSEEVENTF_RIGHTUP},
        {12, 21, 2, A | M | MOUSEEVENTF_LEFTUP | MOUSEEVENTF_MIDDLEDOWN},
        {12, 21, 2 | 8 | 0x80, 0},
        {12, 21, 0, A | MOUSEEVENTF_MIDDLEUP},
    };
    // One object serves the whole table, since it remembers the last position and mask; a new one
    // per step would have nothing to compare with.
    rfbsrv::VncPointer pointer;
    for (const PointerStep& step : steps) {
        platform::input::ClearEvents();
        pointer.Update(nullptr, step.x, step.y, step.mask);
        std::vector<InputEvent> events = platform::input::Events();
        if (step.flags == 0) {
            EXPECT_TRUE(events.empty()) << step.x << "," << step.y << " mask " << step.mask;
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, InputEvent::kMouse);
        EXPECT_EQ(events[0].flags, step.flags) << step.x << "," << step.y << " mask " << step.mask;
        // Update passes the coordinates on as given, without scaling them to the screen.
        EXPECT_EQ(events[0].x, static_cast<DWORD>(step.x));
        EXPECT_EQ(events[0].y, static_cast<DWORD>(step.y));
    }
}

}  // namespace

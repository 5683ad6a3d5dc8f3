// The serial flag helper writes the DCB's flag word the ports have always
// set: the handshake word 0x2097 and the AT dialogue's 0x1091, whatever the
// flag fields held before, the reserved bits kept.
#include <gtest/gtest.h>

#include <cstring>

#include <serial.h>

#include "serial_flags.h"

namespace {

DWORD FlagWord(const DCB& dcb) {
    DWORD word = 0;
    std::memcpy(&word, reinterpret_cast<const BYTE*>(&dcb) + offsetof(DCB, BaudRate) + sizeof(DWORD), sizeof word);
    return word;
}

void SetFlagWord(DCB* dcb, DWORD word) {
    std::memcpy(reinterpret_cast<BYTE*>(dcb) + offsetof(DCB, BaudRate) + sizeof(DWORD), &word, sizeof word);
}

struct Case {
    const char* name;
    SerialFlags flags;
    DWORD before;
    DWORD after;
};

const Case kCases[] = {
    {"handshake on a fresh DCB", kHandshakeFlags, 0x00000000u, 0x00002097u},
    {"handshake over every flag set", kHandshakeFlags, 0xFFFFFFFFu, 0xFFFFA097u},
    {"plain on a fresh DCB", kPlainFlags, 0x00000000u, 0x00001091u},
    {"plain over the handshake word", kPlainFlags, 0x00012097u, 0x00011091u},
};

TEST(SerialFlags, WriteTheNamedFieldsAndKeepTheReservedBits) {
    for (const Case& c : kCases) {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        dcb.BaudRate = 115200;
        SetFlagWord(&dcb, c.before);
        SetSerialFlags(&dcb, c.flags);
        EXPECT_EQ(FlagWord(dcb), c.after) << c.name;
        EXPECT_EQ(dcb.BaudRate, 115200u) << c.name;
    }
}

}  // namespace

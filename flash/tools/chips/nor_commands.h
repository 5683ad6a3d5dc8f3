// The NOR command set as the drivers speak it to one x16 chip: commands,
// status bits, identifier words, poll limits and delays. A bus with more
// chips repeats each value in every chip's half of the bus word.
#pragma once

#include <windows.h>

enum class NorCommand : BYTE {
    ReadArray = 0xFF,
    ReadId = 0x90,
    ReadStatus = 0x70,
    ClearStatus = 0x50,
    WordProgram = 0x40,      // then the data word
    WriteToBuffer = 0xE8,    // then count - 1, the data words, Confirm
    BlockErase = 0x20,       // then Confirm
    LockSetup = 0x60,        // then Confirm (clear the block's lock) or SetConfiguration
    SetConfiguration = 0x03,
    Confirm = 0xD0,          // also resumes a suspended erase
};

// A command's bus value on one chip: the high byte all ones.
constexpr DWORD kNorCommandHigh = 0xFF00;

// Status register.
constexpr DWORD kNorReady = 0x80;      // SR.7
constexpr DWORD kNorSuspended = 0x40;  // SR.6: erase suspended
constexpr DWORD kNorErrors = 0x3A;     // SR.1, 3, 4, 5: a program, erase or unlock failed

// Identifier space after ReadId, in bus words from the block's start.
constexpr DWORD kNorIdManufacturer = 0;
constexpr DWORD kNorIdDevice = 1;
constexpr DWORD kNorIdLock = 2;         // bit 0: the block is locked
constexpr DWORD kNorIdBufferSize = 0x2A;  // low four bits n: a write buffer of 2^n bytes
constexpr DWORD kNorLocked = 1;

// Where the pair's read configuration goes when its flag is set.
constexpr DWORD kNorConfigurationOffset = 0x20000;

// Polls: how many, how far apart (microseconds).
constexpr int kNorProgramPolls = 50000;
constexpr DWORD kNorProgramPollUs = 1;
constexpr int kNorUnlockPolls = 1200;
constexpr DWORD kNorUnlockPollUs = 1000;
constexpr int kNorErasePolls16 = 50000;
constexpr int kNorErasePolls32 = 5000;
constexpr DWORD kNorErasePollUs = 1000;
constexpr int kNorBufferFreePolls = 20000;
constexpr int kNorBufferDonePolls = 26000;
constexpr DWORD kNorBufferPollUs = 1;
// After a buffered program that never finished, before anything else is tried.
constexpr DWORD kNorRecoveryUs = 3000000;

// A program of more than this many bus words goes through the write buffer,
// once its destination is aligned to it; a shorter one goes word by word.
constexpr DWORD kNorBufferedFromWords = 8;

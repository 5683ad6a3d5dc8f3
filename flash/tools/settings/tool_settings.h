// Process-wide settings of the image update tool, the verbosity gate of its
// messages, and the program's end.
#pragma once

#include <windows.h>

// Verbosity bits
#define VERB_ERROR 0x04u
#define VERB_INFO 0x08u
#define VERB_BLOCKS 0x10u
#define VERB_PARAMS 0x40u
#define VERB_DUMPS 0x80u
#define VERB_FILE 0x100u
#define VERB_BOXES 0x200u
#define VERB_PROGRESS 0x400u

#define OP_NONE 0
#define OP_DUMP 1
#define OP_UPDATE 2
#define OP_ERASE 3

struct ToolSettings {
    DWORD verbosity;
    char imageName[260];
    int operation;
    DWORD flashOffset;  // 0xFFFFFFFF: not supported
    DWORD length;
    bool rawDump;
    bool bitmapImage;
    bool osImage;
    bool wholeFlash;
    char partition;  // letter of the operation's partition
    DWORD paramcheck;
    DWORD bootFlags;
    bool verify;
    int failureFlag;
    DWORD failureCount;
    int resetMode;  // 1 warm, 2 cold
    bool registryErase;
    bool quiet;
    bool compressed;

    // What CheckImageFile learnt for later messages.
    DWORD imageSize;
    bool hasHeader;
    char imageId[33];
    // Remembered by FindOsImage for the dump's header.
    DWORD osUnzippedLength;

    // The argument list (argument 0 is "X").
    int argCount;
    char** args;
};

ToolSettings& Settings();
// Back to the initial values (program start).
void ResetSettings();

// Prints when `bit` is set in the verbosity mask.
void Say(DWORD bit, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Frees the argument list.
void FreeArgs();
// The program's one end.
[[noreturn]] void EndProgram(int code);

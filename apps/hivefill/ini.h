// The INI reader: a file's lines as entries of a hashed string dictionary,
// keyed "section:key" in lower case, and enumeration over sections and keys.
#pragma once

#include <windows.h>

#include <cstdint>

// Slots are filled in order and never freed, so slot order is the order of
// first insertion.
struct IniDict {
    int32_t count;      // entries in use
    int32_t capacity;   // slots: at least 128, doubled when full
    char** values;      // owned; null: no value (a section)
    char** keys;        // owned; null: a free slot
    uint32_t* hashes;   // each slot's key hash
};

// The one-at-a-time hash, each byte taken as a signed 8-bit value.
uint32_t DictHash(const char* text);

// Null when memory runs out.
IniDict* IniDictCreate(int32_t capacity);
void DictDestroy(IniDict* dict);
const char* DictLookup(const IniDict* dict, const char* key, const char* fallback);
// Replaces the value of an existing key, else adds the entry (doubling the
// slots when full). 0, or -1 when memory runs out (the dictionary unchanged).
int DictStore(IniDict* dict, const char* key, const char* value);

// "section:key" in any case.
const char* IniGetString(const IniDict* dict, const char* key, const char* fallback);
int IniCountSections(const IniDict* dict);
const char* IniSectionAt(const IniDict* dict, int n);
int IniCountKeys(const IniDict* dict, const char* section);
// The key name after "section:", or null.
const char* IniKeyAt(const IniDict* dict, const char* section, int n);

// Null when the file cannot be opened or memory runs out. A line over 255
// characters is skipped whole.
IniDict* IniLoadFile(const char* path);

// Results in a 257-byte buffer of each helper's own, reused by its next call.
const char* IniLowerCase(const char* text);    // at most 256 characters
const char* IniSkipSpace(const char* text);    // a pointer into `text`
const char* IniTrimEnd(const char* text);      // at most 256 characters

constexpr int kIniLineMax = 255;

// The INI reader.
#include "ini.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Reads an INI file line by line into a string dictionary and answers lookups and enumerations
// from it. IniLoadFile gathers each line, TakeLine turns it into a section entry without a value
// or a "section:key" entry, and DictStore adds or replaces that by a linear search. The stored
// hashes only spare string compares; they do not choose a slot. Counting and listing tell a
// section from a key by the missing ':'. The lower-casing and trimming helpers return static
// buffers, so a result must be copied before the same helper runs again.
constexpr int32_t kMinCapacity = 128;
// The 256 characters allowed by the scan widths below, plus the terminator; the two must change
// together.
constexpr size_t kHelperSize = 257;

void* Alloc(size_t bytes) { return LocalAlloc(LPTR, bytes); }  // zeroed
void Free(void* p) {
    if (p != nullptr) LocalFree(p);
}

char* Copy(const char* text) {
    const size_t n = strlen(text) + 1;
    char* out = static_cast<char*>(Alloc(n));
    if (out != nullptr) memcpy(out, text, n);
    return out;
}

bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// Doubles the three arrays; false (nothing changed) when memory runs out.
bool Grow(IniDict* d) {
    // Doubling a larger capacity would overflow the signed 32-bit count.
    if (d->capacity > INT32_MAX / 2) return false;
    const int32_t capacity = d->capacity * 2;
    auto* values = static_cast<char**>(Alloc(sizeof(char*) * size_t(capacity)));
    auto* keys = static_cast<char**>(Alloc(sizeof(char*) * size_t(capacity)));
    auto* hashes = static_cast<uint32_t*>(Alloc(sizeof(uint32_t) * size_t(capacity)));
    // All three arrays are obtained before the dictionary is touched, so a failure leaves the old
    // ones in place.
    if (values == nullptr || keys == nullptr || hashes == nullptr) {
        Free(values);
        Free(keys);
        Free(hashes);
        return false;
    }
    // Only the old half is copied. The new half keeps the zeroes from Alloc, and a null key is
    // what marks a slot as free.
    memcpy(values, d->values, sizeof(char*) * size_t(d->capacity));
    memcpy(keys, d->keys, sizeof(char*) * size_t(d->capacity));
    memcpy(hashes, d->hashes, sizeof(uint32_t) * size_t(d->capacity));
    Free(d->values);
    Free(d->keys);
    Free(d->hashes);
    d->values = values;
    d->keys = keys;
    d->hashes = hashes;
    d->capacity = capacity;
    return true;
}

int FindSlot(const IniDict* d, const char* key) {
    const uint32_t hash = DictHash(key);
    for (int32_t i = 0; i < d->capacity; i++)
        if (d->keys[i] != nullptr && d->hashes[i] == hash && strcmp(d->keys[i], key) == 0) return i;
    return -1;
}

// "section:" begins the key, the section compared in full.
const char* AfterSection(const char* key, const char* section, size_t length) {
    // Equal first `length` bytes mean the key is at least that long, so key[length] is at worst
    // its terminator. Section "net" does not take "network:a", whose next byte is 'w'.
    return strncmp(key, section, length) == 0 && key[length] == ':' ? key + length + 1 : nullptr;
}

// Takes one of the six line patterns: key and value (each up to 256 bytes).
bool MatchKeyValue(const char* line, char* key, char* value) {
    // Order matters: quoted forms come before bare ones. Tried first, the fourth pattern would
    // read "a"="b" with the quotes left in the key. A bare value ends at ';' or '#', so a trailing
    // comment is dropped.
    static const char* const kPatterns[] = {
        "\"%256[^\"=]\" = \"%256[^\"]\"",
        "\"%256[^\"=]\" = '%256[^']'",
        "\"%256[^\"=]\" = %256[^;#]",
        "%256[^=] = \"%256[^\"]\"",
        "%256[^=] = '%256[^']'",
        "%256[^=] = %256[^;#]",
    };
    // sscanf counts conversions, not the literal after the last one, so a value without its
    // closing quote still matches.
    for (const char* pattern : kPatterns)
        if (sscanf(line, pattern, key, value) == 2) return true;
    return false;
}

// One line of the file: stores what it holds; -1 when memory runs out.
int TakeLine(IniDict* dict, const char* raw, char* section) {
    const char* rest = IniSkipSpace(raw);
    if (*rest == 0 || *rest == '#' || *rest == ';') return 0;
    char name[kHelperSize] = {};
    char value[kHelperSize] = {};
    if (sscanf(rest, "[%256[^]]", name) == 1) {
        // The caller keeps `section` between calls; it prefixes each following key until the next
        // header.
        strcpy(section, IniLowerCase(name));
        // The null value marks the entry as a section. A header that appears again finds its old
        // entry and adds no second one.
        return DictStore(dict, section, nullptr);
    }
    if (!MatchKeyValue(rest, name, value)) return 0;
    char key[kHelperSize];
    // A bare key pattern also takes the blanks before '=', hence the trim. Nesting the helpers
    // works because each has its own buffer.
    strcpy(key, IniLowerCase(IniTrimEnd(name)));
    // The quoted patterns need at least one character between the quotes, so an empty pair arrives
    // through a bare pattern as two quote characters and is turned into empty text here.
    if (strcmp(value, "\"\"") == 0 || strcmp(value, "''") == 0) value[0] = 0;
    else strcpy(value, IniTrimEnd(value));
    // Two texts of 256, the colon and the terminator take 514 bytes; this holds 515.
    char entry[2 * kHelperSize + 1];
    snprintf(entry, sizeof entry, "%s:%s", section, key);
    return DictStore(dict, entry, value);
}

}  // namespace

uint32_t DictHash(const char* text) {
    uint32_t h = 0;
    for (const char* p = text; *p != 0; p++) {
        // Sign extension changes the hash for bytes from 0x80 up: 0xE9 adds 0xFFFFFFE9. The
        // unsigned sums wrap by definition.
        h += uint32_t(int32_t(static_cast<signed char>(*p)));
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

IniDict* IniDictCreate(int32_t capacity) {
    if (capacity < kMinCapacity) capacity = kMinCapacity;
    auto* d = static_cast<IniDict*>(Alloc(sizeof(IniDict)));
    if (d == nullptr) return nullptr;
    d->capacity = capacity;
    d->values = static_cast<char**>(Alloc(sizeof(char*) * size_t(capacity)));
    d->keys = static_cast<char**>(Alloc(sizeof(char*) * size_t(capacity)));
    d->hashes = static_cast<uint32_t*>(Alloc(sizeof(uint32_t) * size_t(capacity)));
    // DictDestroy accepts a half-built dictionary, because the zeroed struct leaves each array
    // that was not obtained null.
    if (d->values == nullptr || d->keys == nullptr || d->hashes == nullptr) {
        DictDestroy(d);
        return nullptr;
    }
    return d;
}

void DictDestroy(IniDict* d) {
    if (d == nullptr) return;
    for (int32_t i = 0; i < d->capacity; i++) {
        if (d->keys != nullptr) Free(d->keys[i]);
        if (d->values != nullptr) Free(d->values[i]);
    }
    Free(d->values);
    Free(d->keys);
    Free(d->hashes);
    Free(d);
}

// The fallback stands for a missing key only; looking up a section gives its stored null. The text
// belongs to the dictionary and lasts until its value is replaced or the dictionary destroyed.
const char* DictLookup(const IniDict* d, const char* key, const char* fallback) {
    if (d == nullptr || key == nullptr) return fallback;
    const int slot = FindSlot(d, key);
    return slot < 0 ? fallback : d->values[slot];
}

int DictStore(IniDict* d, const char* key, const char* value) {
    if (d == nullptr || key == nullptr) return 0;
    if (d->count > 0) {
        const int slot = FindSlot(d, key);
        if (slot >= 0) {
            char* copy = nullptr;
            // Copied before the old value is freed, so running out of memory keeps the old value,
            // and `value` may even point at it.
            if (value != nullptr && (copy = Copy(value)) == nullptr) return -1;
            Free(d->values[slot]);
            d->values[slot] = copy;
            return 0;
        }
    }
    if (d->count == d->capacity && !Grow(d)) return -1;
    char* keyCopy = Copy(key);
    char* valueCopy = value == nullptr ? nullptr : Copy(value);
    if (keyCopy == nullptr || (value != nullptr && valueCopy == nullptr)) {
        Free(keyCopy);
        Free(valueCopy);
        return -1;
    }
    for (int32_t i = 0; i < d->capacity; i++) {
        if (d->keys[i] != nullptr) continue;
        d->keys[i] = keyCopy;
        d->values[i] = valueCopy;
        d->hashes[i] = DictHash(key);
        d->count++;
        return 0;
    }
    Free(keyCopy);  // not reached: count < capacity leaves a free slot
    Free(valueCopy);
    return -1;
}

const char* IniGetString(const IniDict* d, const char* key, const char* fallback) {
    if (d == nullptr || key == nullptr) return fallback;
    return DictLookup(d, IniLowerCase(key), fallback);
}

int IniCountSections(const IniDict* d) {
    if (d == nullptr) return 0;
    int n = 0;
    for (int32_t i = 0; i < d->capacity; i++)
        if (d->keys[i] != nullptr && strchr(d->keys[i], ':') == nullptr) n++;
    return n;
}

const char* IniSectionAt(const IniDict* d, int n) {
    if (d == nullptr || n < 0) return nullptr;
    // `n` drops only on slots that pass both tests before it, since && stops early; n = 0 picks
    // the first section.
    for (int32_t i = 0; i < d->capacity; i++)
        if (d->keys[i] != nullptr && strchr(d->keys[i], ':') == nullptr && n-- == 0) return d->keys[i];
    return nullptr;
}

int IniCountKeys(const IniDict* d, const char* section) {
    if (d == nullptr || section == nullptr) return 0;
    const size_t length = strlen(section);
    int n = 0;
    for (int32_t i = 0; i < d->capacity; i++)
        if (d->keys[i] != nullptr && AfterSection(d->keys[i], section, length) != nullptr) n++;
    return n;
}

// The result points into the stored entry, so for "net:speed" it is the tail "speed", and the
// caller must not free it.
const char* IniKeyAt(const IniDict* d, const char* section, int n) {
    if (d == nullptr || section == nullptr || n < 0) return nullptr;
    const size_t length = strlen(section);
    for (int32_t i = 0; i < d->capacity; i++) {
        if (d->keys[i] == nullptr) continue;
        const char* key = AfterSection(d->keys[i], section, length);
        if (key != nullptr && n-- == 0) return key;
    }
    return nullptr;
}

IniDict* IniLoadFile(const char* path) {
    if (path == nullptr) return nullptr;
    FILE* in = fopen(path, "r");
    if (in == nullptr) return nullptr;
    IniDict* dict = IniDictCreate(kMinCapacity);
    if (dict == nullptr) {
        fclose(in);
        return nullptr;
    }
    // Empty until the first header, so a key above it is stored as ":key".
    char section[kHelperSize] = "";
    char line[kIniLineMax + 1];
    int length = 0;
    bool tooLong = false;
    for (;;) {
        const int c = getc(in);
        if (c != EOF && c != '\n') {
            // The rest of a line over the limit is dropped with it.
            if (length < kIniLineMax) line[length++] = char(c);
            else tooLong = true;
            continue;
        }
        // A last line without a newline is still taken at the end of the file, while an empty
        // remainder there is not.
        if (!tooLong && (length > 0 || c == '\n')) {
            line[length] = 0;
            if (TakeLine(dict, line, section) < 0) {
                DictDestroy(dict);
                fclose(in);
                return nullptr;
            }
        }
        length = 0;
        tooLong = false;
        if (c == EOF) break;
    }
    fclose(in);
    return dict;
}

const char* IniLowerCase(const char* text) {
    static char buffer[kHelperSize];
    size_t i = 0;
    // The cast matters: tolower is undefined for negative values other than EOF, which a signed
    // char can give.
    for (; text != nullptr && text[i] != 0 && i < kHelperSize - 1; i++)
        buffer[i] = char(tolower(static_cast<unsigned char>(text[i])));
    buffer[i] = 0;
    return buffer;
}

const char* IniSkipSpace(const char* text) {
    if (text == nullptr) return text;
    while (*text != 0 && IsSpace(*text)) text++;
    return text;
}

// `text` must not be this helper's own earlier result, as the copy would then overlap itself.
const char* IniTrimEnd(const char* text) {
    static char buffer[kHelperSize];
    size_t n = 0;
    if (text != nullptr)
        while (n < kHelperSize - 1 && text[n] != 0) n++;
    memcpy(buffer, text == nullptr ? "" : text, n);
    while (n > 0 && IsSpace(buffer[n - 1])) n--;
    buffer[n] = 0;
    return buffer;
}

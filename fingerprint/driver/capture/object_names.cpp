/*
 * Joins prefix, decimal number and suffix into one bounded buffer, copying the digits backwards
 * because they are produced lowest first; number 0 still gives one digit, and null parts are
 * skipped.
 */
#include "object_names.h"

void FormatObjectName(const char16_t* prefix, DWORD number, const char16_t* suffix, WCHAR* out, size_t capacity) {
    if (out == nullptr || capacity == 0) return;
    char16_t digits[12];
    int d = 0;
    do {
        digits[d++] = char16_t(u'0' + number % 10);
        number /= 10;
    } while (number != 0);
    size_t n = 0;
    for (; prefix != nullptr && *prefix != 0 && n + 1 < capacity; prefix++) out[n++] = *prefix;
    while (d > 0 && n + 1 < capacity) out[n++] = digits[--d];
    for (; suffix != nullptr && *suffix != 0 && n + 1 < capacity; suffix++) out[n++] = *suffix;
    out[n] = 0;
}

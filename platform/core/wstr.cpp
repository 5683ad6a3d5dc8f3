// 16-bit string routines and the platform's one case fold.
#include "wstr.h"

namespace {

// Provides the C wide-string routines for 16-bit units and the conversions to and from UTF-8. The
// two folds hold the case rules as code ranges, and towupper, towlower, iswalpha and the
// case-blind compares rest on them, so changing a range changes those too. Each fold maps one unit
// to one unit, which keeps string lengths the same and leaves surrogates as they are.
WCHAR FoldUpper(WCHAR c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 0x20) : c;
    // 0xF7, the division sign, lies among the Latin-1 small letters but has no capital.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<WCHAR>(c - 0x20);
    if (c == 0xFF) return 0x178;
    // In these ranges the capital is the even number, so clearing the low bit finds it: 0x101
    // becomes 0x100. In the ranges tested next the capital is odd, and 0x13A becomes 0x139.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return static_cast<WCHAR>(c & ~1u);
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
        return (c & 1) ? c : static_cast<WCHAR>(c - 1);
    // Final sigma, 0x3C2, shares the capital 0x3A3 with 0x3C3; subtracting 0x20 would give 0x3A2,
    // which is no letter. FoldLower turns 0x3A3 into 0x3C3, so the folds do not always undo each
    // other.
    if (c >= 0x3B1 && c <= 0x3C9) return c == 0x3C2 ? WCHAR{0x3A3} : static_cast<WCHAR>(c - 0x20);
    if (c >= 0x430 && c <= 0x44F) return static_cast<WCHAR>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return static_cast<WCHAR>(c - 0x50);
    return c;
}

WCHAR FoldLower(WCHAR c) {
    if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c + 0x20) : c;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<WCHAR>(c + 0x20);
    if (c == 0x178) return 0xFF;
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return static_cast<WCHAR>(c | 1u);
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
        return (c & 1) ? static_cast<WCHAR>(c + 1) : c;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return static_cast<WCHAR>(c + 0x20);
    if (c >= 0x410 && c <= 0x42F) return static_cast<WCHAR>(c + 0x20);
    if (c >= 0x400 && c <= 0x40F) return static_cast<WCHAR>(c + 0x50);
    return c;
}

}  // namespace

WCHAR towupper(WCHAR c) { return FoldUpper(c); }
WCHAR towlower(WCHAR c) { return FoldLower(c); }

int iswalpha(WCHAR c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    // Letters that both folds leave unchanged, which the test below would miss.
    if (c == 0xAA || c == 0xB5 || c == 0xBA || c == 0xDF) return 1;
    return FoldUpper(c) != c || FoldLower(c) != c;
}

size_t wcslen(const WCHAR* s) {
    size_t n = 0;
    while (s[n] != 0) n++;
    return n;
}

size_t wcsnlen(const WCHAR* s, size_t max) {
    size_t n = 0;
    while (n < max && s[n] != 0) n++;
    return n;
}

int wcsncmp(const WCHAR* a, const WCHAR* b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        if (a[i] == 0) return 0;
    }
    return 0;
}

int wcscmp(const WCHAR* a, const WCHAR* b) { return wcsncmp(a, b, static_cast<size_t>(-1)); }

int _wcsnicmp(const WCHAR* a, const WCHAR* b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        // Folding to capitals also settles the order: 'a' counts as 0x41 and sorts before '_' at
        // 0x5F, where folding to small letters would put it after.
        WCHAR x = FoldUpper(a[i]);
        WCHAR y = FoldUpper(b[i]);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
    return 0;
}

int _wcsicmp(const WCHAR* a, const WCHAR* b) { return _wcsnicmp(a, b, static_cast<size_t>(-1)); }

WCHAR* wcscpy(WCHAR* dst, const WCHAR* src) {
    size_t i = 0;
    do {
        dst[i] = src[i];
    } while (src[i++] != 0);
    return dst;
}

// As the C routine: pads with zeros, and leaves dst unterminated when src
// has n or more characters.
WCHAR* wcsncpy(WCHAR* dst, const WCHAR* src, size_t n) {
    size_t i = 0;
    for (; i < n && src[i] != 0; i++) dst[i] = src[i];
    for (; i < n; i++) dst[i] = 0;
    return dst;
}

WCHAR* wcscat(WCHAR* dst, const WCHAR* src) {
    wcscpy(dst + wcslen(dst), src);
    return dst;
}

const WCHAR* wcschr(const WCHAR* s, WCHAR c) {
    for (;; s++) {
        // Tested before the terminator, so a search for 0 finds the end of the string instead of
        // returning nullptr.
        if (*s == c) return s;
        if (*s == 0) return nullptr;
    }
}

WCHAR* wcschr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcschr(static_cast<const WCHAR*>(s), c)); }

const WCHAR* wcsrchr(const WCHAR* s, WCHAR c) {
    const WCHAR* found = nullptr;
    for (;; s++) {
        if (*s == c) found = s;
        if (*s == 0) return found;
    }
}

WCHAR* wcsrchr(WCHAR* s, WCHAR c) { return const_cast<WCHAR*>(wcsrchr(static_cast<const WCHAR*>(s), c)); }

unsigned long wcstoul(const WCHAR* s, WCHAR** end, int base) {
    const WCHAR* p = s;
    while (*p == u' ' || *p == u'\t') p++;
    if ((base == 0 || base == 16) && p[0] == u'0' && (p[1] == u'x' || p[1] == u'X')) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        // The leading 0 stays in place and is read as a digit, so a lone "0" still counts as a
        // number; "017" gives 15.
        base = (p[0] == u'0') ? 8 : 10;
    }
    unsigned long value = 0;
    const WCHAR* start = p;
    for (;; p++) {
        int digit;
        if (*p >= u'0' && *p <= u'9') digit = *p - u'0';
        else if (*p >= u'a' && *p <= u'z') digit = *p - u'a' + 10;
        else if (*p >= u'A' && *p <= u'Z') digit = *p - u'A' + 10;
        else break;
        if (digit >= base) break;
        value = value * static_cast<unsigned long>(base) + static_cast<unsigned long>(digit);
    }
    // With no digit taken, end goes back to s itself, before any skipped blanks.
    if (end != nullptr) *end = const_cast<WCHAR*>(p == start ? s : p);
    return value;
}

namespace platform {

std::string ToUtf8(std::u16string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // Each half carries ten bits above 0x10000: 0xD83D and 0xDE00 give 0x10000 + 0xF400 +
            // 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            i++;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Four bits go in the lead byte and six in each that follows: 0x20AC becomes E2 82 AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Invalid sequences become U+FFFD.
std::u16string FromUtf8(std::string_view s) {
    std::u16string out;
    size_t i = 0;
    while (i < s.size()) {
        uint8_t b = static_cast<uint8_t>(s[i]);
        uint32_t c;
        size_t extra;
        if (b < 0x80) { c = b; extra = 0; }
        else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; extra = 1; }
        else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; extra = 2; }
        else if ((b & 0xF8) == 0xF0) { c = b & 0x07; extra = 3; }
        else { out += u'\uFFFD'; i++; continue; }
        bool ok = true;
        for (size_t k = 1; k <= extra; k++) {
            if (i + k >= s.size() || (static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) { ok = false; break; }
            c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
        }
        // Only the lead byte is skipped, so decoding resumes at the very next byte and no valid
        // character is lost: E2 82 41 gives U+FFFD twice, then A.
        if (!ok) { out += u'\uFFFD'; i++; continue; }
        i += extra + 1;
        if (c >= 0x10000) {
            // Splits the twenty bits left into two halves: 0x1F600 leaves 0xF600, giving 0xD83D
            // and 0xDE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

}  // namespace platform

// OutputDebugStringW and NKDbgPrintfW, kept for tests to read.
#include "platform/debug_output.h"

#include <cstdarg>
#include <mutex>

#include "platform/recorder.h"

#include <windows.h>

namespace platform::debug_output {
namespace {

// Keeps debug text in memory rather than sending it to a debugger. NKDbgPrintfW expands its format
// into one string and passes it to OutputDebugStringW, which cuts it to kLineLength and appends it
// to a shared window of lines; Lines and Reset read and empty that window. One mutex guards the
// window. Both are allocated on first use and not freed, so calls made during program exit still
// find them.
std::mutex& Lock() {
    static std::mutex* mu = new std::mutex;
    return *mu;
}

using Window = RecordWindow<std::u16string, kLineWindow>;

Window& Kept() {
    static auto* lines = new Window;
    return *lines;
}

}  // namespace

std::vector<std::u16string> Lines() {
    // The return value is built before the guard is destroyed, so the conversion from the window
    // to a vector happens under the lock.
    std::lock_guard<std::mutex> hold(Lock());
    return Kept();
}

void Reset() {
    std::lock_guard<std::mutex> hold(Lock());
    Kept().clear();
}

}  // namespace platform::debug_output

void OutputDebugStringW(LPCWSTR text) {
    std::lock_guard<std::mutex> hold(platform::debug_output::Lock());
    // A null text is recorded as an empty line, so the call still leaves a trace.
    std::u16string line(text != nullptr ? text : u"");
    if (line.size() > platform::debug_output::kLineLength) line.resize(platform::debug_output::kLineLength);
    platform::debug_output::Kept().push_back(std::move(line));
}

namespace {

void PutNumber(std::u16string& out, unsigned long long value, unsigned base, bool upper, bool negative,
               unsigned width, bool zeroFill) {
    char16_t digits[24];
    unsigned count = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Digits come out lowest first and are reversed at the end. The do loop runs once even for
    // zero, which therefore prints as "0".
    do {
        digits[count++] = static_cast<char16_t>(set[value % base]);
        value /= base;
    } while (value != 0);
    unsigned length = count + (negative ? 1 : 0);
    // With zero fill the sign goes before the padding, otherwise after it: -42 in width 5 gives
    // "-0042" or "  -42". The sign counts towards the width in both cases.
    if (negative && zeroFill) {
        out.push_back(u'-');
    }
    for (; length < width; ++length) {
        out.push_back(zeroFill ? u'0' : u' ');
    }
    if (negative && !zeroFill) {
        out.push_back(u'-');
    }
    while (count > 0) {
        out.push_back(digits[--count]);
    }
}

}  // namespace

void NKDbgPrintfW(LPCWSTR format, ...) {
    std::u16string out;
    va_list args;
    va_start(args, format);
    for (const WCHAR* p = format != nullptr ? format : u""; *p != 0; ++p) {
        if (*p != u'%') {
            out.push_back(*p);
            continue;
        }
        ++p;
        bool zeroFill = false;
        unsigned width = 0;
        if (*p == u'0') {
            zeroFill = true;
            ++p;
        }
        while (*p >= u'0' && *p <= u'9') {
            width = width * 10 + static_cast<unsigned>(*p - u'0');
            ++p;
        }
        while (*p == u'l' || *p == u'h') {
            ++p;
        }
        switch (*p) {
        case u'd':
        case u'i': {
            const int v = va_arg(args, int);
            // Widening before the negation lets the most negative int be negated without overflow.
            const long long wide = v;
            PutNumber(out, static_cast<unsigned long long>(wide < 0 ? -wide : wide), 10, false, wide < 0, width,
                      zeroFill);
            break;
        }
        case u'u':
            PutNumber(out, va_arg(args, unsigned), 10, false, false, width, zeroFill);
            break;
        case u'x':
        case u'X':
            PutNumber(out, va_arg(args, unsigned), 16, *p == u'X', false, width, zeroFill);
            break;
        case u'c':
            out.push_back(static_cast<char16_t>(va_arg(args, int)));
            break;
        case u's': {
            const WCHAR* text = va_arg(args, const WCHAR*);
            out += text != nullptr ? text : u"(null)";
            break;
        }
        case u'S': {
            const char* text = va_arg(args, const char*);
            for (const char* c = text != nullptr ? text : "(null)"; *c != 0; ++c) {
                out.push_back(static_cast<unsigned char>(*c));
            }
            break;
        }
        case u'%':
            out.push_back(u'%');
            break;
        case 0:
            // Stepping back lets the loop's own increment land on the terminator instead of
            // running past it.
            --p;  // a lone '%' ends the format
            break;
        default:
            out.push_back(u'%');
            out.push_back(*p);
            break;
        }
    }
    va_end(args);
    // The text is passed as a C string, so a zero character written by %c ends the recorded line
    // there.
    OutputDebugStringW(out.c_str());
}

// The system's message formatter over a string: %1 to %99, each with an
// optional printf form between '!' marks, and %%.
#include <cstdio>
#include <string>

#include <windows.h>

namespace {

// One insert in the printf form `form` (flags, width, then d, u, x, X or s).
bool Insert(const std::u16string& form, DWORD_PTR value, std::u16string* out) {
    // The form is narrowed to plain characters and checked before it reaches snprintf, so a
    // message cannot bring in other conversions such as %n or a '*' width.
    std::string conversion;
    for (char16_t c : form) {
        if (c > 0x7F) return false;
        conversion += char(c);
    }
    // The limit of 8 includes the final conversion letter, leaving up to seven flag and width
    // characters.
    if (conversion.empty() || conversion.size() > 8) return false;
    const char kind = conversion.back();
    for (size_t i = 0; i + 1 < conversion.size(); ++i)
        if (!(conversion[i] == '0' || conversion[i] == '-' || (conversion[i] >= '1' && conversion[i] <= '9'))) return false;
    // Text is appended directly, without going through the fixed buffer, so its length is not
    // limited here and a width has no effect on it.
    if (kind == 's') {
        const WCHAR* text = reinterpret_cast<const WCHAR*>(value);
        if (text == nullptr) return false;
        *out += text;
        return true;
    }
    if (kind != 'd' && kind != 'u' && kind != 'x' && kind != 'X') return false;
    // Numbers are cut to 32 bits to match the int-sized conversions. snprintf bounds the result to
    // 63 characters, whatever the width.
    char buffer[64];
    const std::string f = "%" + conversion;
    if (kind == 'd')
        std::snprintf(buffer, sizeof buffer, f.c_str(), static_cast<int>(static_cast<DWORD>(value)));
    else
        std::snprintf(buffer, sizeof buffer, f.c_str(), static_cast<unsigned>(static_cast<DWORD>(value)));
    for (const char* p = buffer; *p != 0; ++p) *out += char16_t(*p);
    return true;
}

}  // namespace

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD, DWORD, LPWSTR buffer, DWORD size, va_list* arguments) {
    const bool ignore = (flags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
    // Inserts are read only from an argument array, not from a real va_list, so the array flag and
    // pointer are required unless inserts are ignored.
    if (!(flags & FORMAT_MESSAGE_FROM_STRING) || source == nullptr || buffer == nullptr || size == 0 ||
        (!ignore && (!(flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) || arguments == nullptr))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const DWORD_PTR* values = reinterpret_cast<const DWORD_PTR*>(arguments);
    const WCHAR* p = static_cast<const WCHAR*>(source);
    std::u16string out;
    while (*p != 0) {
        if (*p != u'%') {
            out += *p++;
            continue;
        }
        ++p;
        if (*p == u'%') {
            out += *p++;
            continue;
        }
        if (*p < u'1' || *p > u'9') {
            if (*p != 0) out += *p++;
            continue;
        }
        int n = *p++ - u'0';
        // At most two digits belong to the number: "%123" is insert 12 followed by a literal '3'.
        if (*p >= u'0' && *p <= u'9') n = n * 10 + (*p++ - u'0');
        std::u16string form = u"s";
        if (*p == u'!') {
            const WCHAR* end = p + 1;
            while (*end != 0 && *end != u'!') ++end;
            // A form without its closing '!' fails the whole call. The caller's buffer is written
            // only at the end, so failures leave it untouched.
            if (*end == 0) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return 0;
            }
            form.assign(p + 1, end);
            p = end + 1;
        }
        if (ignore) {
            out += u'%' + std::u16string(1, char16_t(u'0' + n % 10));
            continue;
        }
        // Insert numbers start at 1, so %1 reads element 0. The array's length is unknown here; it
        // must reach the highest number used. For "%1!08X!" and 0xBEEF the result is "0000BEEF".
        if (!Insert(form, values[n - 1], &out)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    // Equality fails too, because the terminator needs a place: nine characters need a size of 10,
    // and the return value is then 9.
    if (out.size() >= size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    out.copy(buffer, out.size());
    buffer[out.size()] = 0;
    return DWORD(out.size());
}

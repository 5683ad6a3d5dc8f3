// The check every path-taking entry runs before any work: length,
// directory components, the final component and the root.
#include "qorfsd_entries.h"

namespace {

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }
bool IsNonCharacter(WCHAR c) { return c == 0xFEFF || c == 0xFFFE || c == 0xFFFF; }
bool IsDotName(const WCHAR* s, DWORD n) {
    return (n == 1 && s[0] == u'.') || (n == 2 && s[0] == u'.' && s[1] == u'.');
}

}  // namespace

DWORD CheckPath(const WCHAR* path, WORD maxLength, BOOL wildcards) {
    if (path == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD n = 0;
    while (path[n] != 0) {
        if (++n > maxLength) return ERROR_FILENAME_EXCED_RANGE;
    }
    if (n == 0) return ERROR_INVALID_PARAMETER;

    // s: the last separator at an index of 1 or more.
    DWORD s = 0;
    bool hasS = false;
    for (DWORD i = n; i-- > 1;)
        if (IsSeparator(path[i])) {
            s = i;
            hasS = true;
            break;
        }
    const WCHAR* last = hasS ? path + s + 1 : (IsSeparator(path[0]) ? path + 1 : path);
    const DWORD lastLength = DWORD(path + n - last);

    if (hasS) {
        if (IsDotName(last, lastLength)) return ERROR_DIRECTORY;
        // The scan sees the separator at s too, so that a directory
        // component ending in '.' just before the final one is caught.
        for (DWORD i = 0; i < s; i++) {
            WCHAR c = path[i];
            if (c == u'.' && IsSeparator(path[i + 1])) return ERROR_INVALID_PARAMETER;
            if (c == u'"' || c == u'*' || c == u':' || c == u'<' || c == u'>' || c == u'?' ||
                c == u'|' || IsNonCharacter(c))
                return ERROR_PATH_NOT_FOUND;
        }
    }
    if (IsDotName(last, lastLength)) return ERROR_DIRECTORY;
    for (DWORD i = 0; i < lastLength; i++) {
        WCHAR c = last[i];
        if (c == u'"' || c == u':' || c == u'<' || c == u'>' || c == u'|' || IsNonCharacter(c))
            return ERROR_INVALID_NAME;
        if ((c == u'*' || c == u'?') && !wildcards) return ERROR_INVALID_NAME;
    }
    // Only a lone separator is the root.
    if (n == 1 && IsSeparator(path[0])) return ERROR_ACCESS_DENIED;
    if (lastLength == 0) return ERROR_DIRECTORY;
    return 0;
}

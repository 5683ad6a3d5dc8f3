// Wildcard matching of stored names: '*' any run, a run of n '?' exactly n
// characters, letters regardless of case. A mismatch after a star moves that
// star on by one character and tries again, so the work is bounded by the
// name's length times the pattern's tokens.
#include "meta_io.h"
#include "names.h"

namespace {

enum class TokenKind : BYTE { Star, Any, Literal };

struct Token {
    TokenKind kind;
    DWORD length;  // Any: characters; Literal: characters of `text`
    const WCHAR* text;
};

bool PatternEnd(WCHAR c) { return IsComponentEnd(c); }

// Tokens of the pattern up to its terminator or a separator. A null result
// with *count 0 for an empty pattern; false when out of memory.
bool Tokenize(const WCHAR* pattern, Token** tokens, DWORD* count) {
    DWORD n = 0;
    for (const WCHAR* p = pattern; !PatternEnd(*p); p++) n++;
    *count = 0;
    *tokens = nullptr;
    if (n == 0) return true;
    Token* t = static_cast<Token*>(MetaAlloc(n * sizeof(Token)));
    if (t == nullptr) return false;
    DWORD k = 0;
    const WCHAR* p = pattern;
    while (!PatternEnd(*p)) {
        if (*p == u'*') {
            while (*p == u'*') p++;
            t[k++] = Token{TokenKind::Star, 0, nullptr};
        } else if (*p == u'?') {
            DWORD run = 0;
            while (*p == u'?') {
                p++;
                run++;
            }
            t[k++] = Token{TokenKind::Any, run, nullptr};
        } else {
            const WCHAR* start = p;
            while (!PatternEnd(*p) && *p != u'*' && *p != u'?') p++;
            t[k++] = Token{TokenKind::Literal, DWORD(p - start), start};
        }
    }
    // "*.*" is the later star alone, so it matches names without a dot too.
    DWORD out = 0;
    for (DWORD i = 0; i < k; i++) {
        bool starDotStar = t[i].kind == TokenKind::Star && i + 2 < k &&
                           t[i + 1].kind == TokenKind::Literal && t[i + 1].length == 1 &&
                           t[i + 1].text[0] == u'.' && t[i + 2].kind == TokenKind::Star;
        if (starDotStar) {
            i++;
            continue;
        }
        t[out++] = t[i];
    }
    *tokens = t;
    *count = out;
    return true;
}

bool LiteralAt(const WCHAR* name, DWORD length, DWORD at, const Token& literal) {
    if (literal.length > length - at) return false;
    for (DWORD i = 0; i < literal.length; i++)
        if (towupper(name[at + i]) != towupper(literal.text[i])) return false;
    return true;
}

}  // namespace

bool MatchNamePattern(const WCHAR* name, DWORD length, const WCHAR* pattern) {
    if (name == nullptr || pattern == nullptr) return false;
    Token* tokens = nullptr;
    DWORD count = 0;
    if (!Tokenize(pattern, &tokens, &count)) return false;
    DWORD ti = 0, ni = 0;
    bool haveStar = false;
    DWORD starToken = 0, starName = 0;
    bool matched = false;
    for (;;) {
        bool advanced = false;
        if (ti < count) {
            const Token& t = tokens[ti];
            if (t.kind == TokenKind::Star) {
                haveStar = true;
                starToken = ti;
                starName = ni;
                ti++;
                continue;
            }
            if (t.kind == TokenKind::Any && t.length <= length - ni) {
                ni += t.length;
                advanced = true;
            } else if (t.kind == TokenKind::Literal && LiteralAt(name, length, ni, t)) {
                ni += t.length;
                advanced = true;
            }
            if (advanced) {
                ti++;
                continue;
            }
        } else if (ni == length) {
            matched = true;
            break;
        }
        // Move the last star on by one character.
        if (!haveStar || starName >= length) break;
        starName++;
        ni = starName;
        ti = starToken + 1;
    }
    MetaFree(tokens);
    return matched;
}

bool MatchWildcard(VolumeContext* ctx, const ObjectId* object, const WCHAR* pattern) {
    if (!MetaReady(ctx) || object == nullptr || pattern == nullptr) return false;
    WORD bytes = 0;
    if (ReadObjectNameLength(ctx, object, &bytes) != STATUS_SUCCESS) return false;
    WCHAR* name = static_cast<WCHAR*>(MetaAlloc(bytes + 2u));
    if (name == nullptr) return false;
    bool matched = false;
    if (ReadObjectName(ctx, name, bytes, object, bytes) == STATUS_SUCCESS) {
        name[bytes / 2] = 0;
        matched = MatchNamePattern(name, bytes / 2u, pattern);
    }
    MetaFree(name);
    return matched;
}

bool EntryMatchesName(VolumeContext* ctx, const WCHAR* pattern, const DirectoryEntry* entry,
                      DWORD key) {
    if (ctx == nullptr || entry == nullptr) return false;
    if (key != NAME_HASH_WILDCARD && entry->hash != key) return false;
    return MatchWildcard(ctx, &entry->child, pattern);
}

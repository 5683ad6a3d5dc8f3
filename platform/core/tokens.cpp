// The 32-bit token table.
#include "platform/tokens.h"

#include <systoken.h>

#include <map>
#include <mutex>

namespace platform::tokens {
namespace {

// Hands out 32-bit numbers that stand for pointers, and resolves or drops one only when the kind
// given matches the kind it was issued with. One lock guards the map and the counter, and the Ce
// functions at the end pass straight through to these.
struct Entry {
    void* pointer;
    uint32_t kind;
};

std::mutex g_lock;
uint32_t g_next = 1;
std::map<uint32_t, Entry>& Table() {
    static std::map<uint32_t, Entry> table;
    return table;
}

}  // namespace

uint32_t Issue(void* pointer, uint32_t kind) {
    std::lock_guard<std::mutex> lock(g_lock);
    // The counter wraps to 0 after token 0xFFFFFFFF and stays there, so no number is issued twice
    // and 0 can mean failure.
    if (pointer == nullptr || g_next == 0) return 0;
    uint32_t token = g_next++;
    Table()[token] = {pointer, kind};
    return token;
}

void* Lookup(uint32_t token, uint32_t kind) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = Table().find(token);
    if (it == Table().end() || it->second.kind != kind) return nullptr;
    return it->second.pointer;
}

bool Revoke(uint32_t token, uint32_t kind) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = Table().find(token);
    if (it == Table().end() || it->second.kind != kind) return false;
    Table().erase(it);
    return true;
}

}  // namespace platform::tokens

DWORD CeIssueToken(void* pointer, DWORD kind) { return platform::tokens::Issue(pointer, kind); }
void* CeResolveToken(DWORD token, DWORD kind) { return platform::tokens::Lookup(token, kind); }
BOOL CeRevokeToken(DWORD token, DWORD kind) { return platform::tokens::Revoke(token, kind) ? TRUE : FALSE; }

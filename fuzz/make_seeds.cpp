// Writes the round-tripped seeds of fuzz_templates and fuzz_store: stored
// templates of the synthetic print that verify_walk.h's live template
// shows, written and exported as an enrolment leaves them, alone and in a
// store made by the library's own append.
// Usage: fuzz_seeds DIRECTORY (the checkout's fuzz/).
#include <cstdio>
#include <string>
#include <vector>

#include "session.h"
#include "verify_walk.h"

using namespace ridgemx;

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes g_store;

uint32_t ReadStore(void* buffer, uint32_t size) {
    if (buffer == nullptr) return uint32_t(g_store.size());
    std::copy(g_store.begin(), g_store.begin() + std::min<size_t>(size, g_store.size()), static_cast<uint8_t*>(buffer));
    return size;
}

uint32_t WriteStore(const void* store, uint32_t size) {
    const uint8_t* b = static_cast<const uint8_t*>(store);
    g_store.assign(b, b + size);
    return 1;
}

bool Save(const std::string& path, const Bytes& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    const bool ok = f != nullptr && !b.empty() && std::fwrite(b.data(), 1, b.size(), f) == b.size();
    if (f != nullptr) std::fclose(f);
    std::printf("%s: %zu bytes%s\n", path.c_str(), b.size(), ok ? "" : " (not written)");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    verify_walk::LiveTemplate walk;  // loads the library too: the store's lock
    if (!walk.Ready()) return 1;
    // Impression 0 as the stored one, impression 2 another enrolment.
    const Bytes one = walk.Stored(0, 1), two = walk.Stored(0, 2), other = walk.Stored(2, 1);
    bool ok = Save(dir + "/seeds_templates/slide-1-segment", one) && Save(dir + "/seeds_templates/slide-2-segments", two) &&
              Save(dir + "/seeds_templates/slide-other-impression", other);
    g_store.clear();
    ok = ok && AppendStoreEntry(u"one segment", ReadStore, WriteStore, one.data(), uint32_t(one.size())) &&
         AppendStoreEntry(u"other impression", ReadStore, WriteStore, other.data(), uint32_t(other.size())) &&
         AppendStoreEntry(u"two segments", ReadStore, WriteStore, two.data(), uint32_t(two.size()));
    ok = ok && Save(dir + "/seeds_store/slide-entries", g_store);
    return ok ? 0 : 1;
}

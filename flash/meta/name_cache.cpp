// The name cache as a table: key bits 0-9 choose the bucket, key bits 10-22
// and a 17-bit value make the entry word. A bucket holds one word inline or
// a chain of nodes, newest first.
#include "meta_io.h"
#include "names.h"

// Maps name keys to small values in a hash table whose buckets need no node while they hold a
// single entry. Insert packs part of the key and the value into one word; lookup and remove
// rebuild the key from bucket and word, then let an optional callback confirm the candidate, since
// different keys can look alike. The low bits of a bucket tell empty, inline and chain apart, so
// each writer must keep them right.
#define WORD_OCCUPIED 0x2u
// An inline word has bit 1 set and bit 0 clear, so key 0 with value 0 is stored as 2 and not
// mistaken for an empty bucket. Both bits set mean a chain, which requires node addresses with
// their two low bits zero.
#define CHAIN_TAG 0x3u

static bool IsChain(uintptr_t w) { return (w & CHAIN_TAG) == CHAIN_TAG; }
static NameCacheNode* ChainHead(uintptr_t w) {
    return reinterpret_cast<NameCacheNode*>(w & ~uintptr_t{CHAIN_TAG});
}
static uintptr_t ChainWord(NameCacheNode* n) { return reinterpret_cast<uintptr_t>(n) | CHAIN_TAG; }
static DWORD WordValue(DWORD w) { return (w >> 2) & NAME_CACHE_VALUE_MAX; }
static DWORD BucketOf(const NameCache* c, DWORD key) { return key & (c->bucketCount - 1); }

// The count must be a power of two because buckets are chosen by masking with count - 1. The
// cache's ctx, which is handed to the confirm callback, is not set here.
FsStatus NameCacheInit(NameCache* cache, DWORD bucketCount) {
    if (cache == nullptr || bucketCount == 0 || (bucketCount & (bucketCount - 1)) != 0)
        return STATUS_INVALID_ARGUMENT;
    uintptr_t* buckets = static_cast<uintptr_t*>(MetaAlloc(bucketCount * sizeof(uintptr_t)));
    if (buckets == nullptr) return STATUS_NO_MEMORY;
    for (DWORD i = 0; i < bucketCount; i++) buckets[i] = 0;
    BYTE log2 = 0;
    while ((1u << log2) < bucketCount) log2++;
    cache->buckets = buckets;
    cache->bucketCount = bucketCount;
    cache->log2Buckets = log2;
    cache->keyBits = NAME_CACHE_KEY_BITS;
    cache->created = 1;
    return STATUS_SUCCESS;
}

// Inline words own no memory, so only chains are walked. The cleared bucket pointer makes a second
// call harmless and later operations fail with STATUS_INVALID_ARGUMENT.
void NameCacheFree(NameCache* cache) {
    if (cache == nullptr || cache->buckets == nullptr) return;
    for (DWORD i = 0; i < cache->bucketCount; i++) {
        uintptr_t w = cache->buckets[i];
        if (!IsChain(w)) continue;
        for (NameCacheNode* n = ChainHead(w); n != nullptr;) {
            NameCacheNode* next = n->next;
            MetaFree(n);
            n = next;
        }
    }
    MetaFree(cache->buckets);
    cache->buckets = nullptr;
    cache->bucketCount = 0;
    cache->created = 0;
}

// The bucket bits are taken from the key itself, so this holds only for words from that key's
// bucket. With 1024 buckets and 13 key bits, 0x1405 and 0x801405 match, as they differ only in bit
// 23.
bool NameCacheKeyMatches(const NameCache* cache, DWORD key, DWORD word) {
    DWORD mask = (1u << (cache->log2Buckets + cache->keyBits)) - 1;
    DWORD rebuilt = (key & (cache->bucketCount - 1)) | ((word >> 19) << cache->log2Buckets);
    return (key & mask) == (rebuilt & mask);
}

// With 1024 buckets, key 0x1405 and value 7 go to bucket 5 as the word 0x28001E: 5 << 19, 7 << 2
// and the occupied bit. Duplicates are not looked for; the newer one hides the older until it is
// removed.
FsStatus NameCacheInsert(NameCache* cache, DWORD key, DWORD value) {
    if (cache == nullptr || cache->buckets == nullptr) return STATUS_INVALID_ARGUMENT;
    if (value > NAME_CACHE_VALUE_MAX) return STATUS_INVALID_ARGUMENT;
    DWORD keyMask = (1u << cache->keyBits) - 1;
    DWORD word = (((key >> cache->log2Buckets) & keyMask) << 19) | (value << 2) | WORD_OCCUPIED;
    uintptr_t* bucket = &cache->buckets[BucketOf(cache, key)];
    if (*bucket == 0) {
        *bucket = word;
        return STATUS_SUCCESS;
    }
    NameCacheNode* node = static_cast<NameCacheNode*>(MetaAlloc(sizeof(NameCacheNode)));
    if (node == nullptr) return STATUS_NO_MEMORY;
    NameCacheNode* rest;
    if (IsChain(*bucket)) {
        rest = ChainHead(*bucket);
    } else {
        // The inline word needs a node of its own before a chain can start. Both nodes are
        // allocated before the bucket changes, so running out of memory loses no entry.
        rest = static_cast<NameCacheNode*>(MetaAlloc(sizeof(NameCacheNode)));
        if (rest == nullptr) {
            MetaFree(node);
            return STATUS_NO_MEMORY;
        }
        rest->word = DWORD(*bucket);
        rest->next = nullptr;
    }
    node->word = word;
    node->next = rest;
    *bucket = ChainWord(node);
    return STATUS_SUCCESS;
}

// The key bits are compared first, which spares the callback for plain mismatches. Without a
// callback they alone decide.
static bool Accepts(NameCache* cache, DWORD key, DWORD word, NameCacheConfirm confirm,
                    const void* record) {
    if (!NameCacheKeyMatches(cache, key, word)) return false;
    return confirm == nullptr || confirm(cache->ctx, key, WordValue(word), record);
}

FsStatus NameCacheLookup(NameCache* cache, DWORD key, NameCacheConfirm confirm, const void* record,
                         DWORD* value) {
    if (cache == nullptr || cache->buckets == nullptr || value == nullptr)
        return STATUS_INVALID_ARGUMENT;
    uintptr_t w = cache->buckets[BucketOf(cache, key)];
    if (w == 0) return STATUS_NO_SUCH_ENTRY;
    if (!IsChain(w)) {
        if (!Accepts(cache, key, DWORD(w), confirm, record)) return STATUS_NO_SUCH_ENTRY;
        *value = WordValue(DWORD(w));
        return STATUS_SUCCESS;
    }
    for (NameCacheNode* n = ChainHead(w); n != nullptr; n = n->next) {
        if (Accepts(cache, key, n->word, confirm, record)) {
            *value = WordValue(n->word);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NO_SUCH_ENTRY;
}

// Removes just the first accepted entry, the newest, so an older duplicate becomes visible again.
FsStatus NameCacheRemove(NameCache* cache, DWORD key, NameCacheConfirm confirm,
                         const void* record) {
    if (cache == nullptr || cache->buckets == nullptr) return STATUS_INVALID_ARGUMENT;
    uintptr_t* bucket = &cache->buckets[BucketOf(cache, key)];
    if (*bucket == 0) return STATUS_NO_SUCH_ENTRY;
    if (!IsChain(*bucket)) {
        if (!Accepts(cache, key, DWORD(*bucket), confirm, record)) return STATUS_NO_SUCH_ENTRY;
        *bucket = 0;
        return STATUS_SUCCESS;
    }
    NameCacheNode* head = ChainHead(*bucket);
    NameCacheNode* previous = nullptr;
    for (NameCacheNode* n = head; n != nullptr; previous = n, n = n->next) {
        if (!Accepts(cache, key, n->word, confirm, record)) continue;
        if (previous != nullptr) {
            previous->next = n->next;
        } else {
            // A chain has at least two nodes, since insert starts it with two and a lone one goes
            // back inline. The new head is therefore never null when its next is read below.
            head = n->next;
        }
        MetaFree(n);
        // One node left becomes an inline word again.
        if (head->next == nullptr) {
            *bucket = head->word;
            MetaFree(head);
        } else {
            *bucket = ChainWord(head);
        }
        return STATUS_SUCCESS;
    }
    return STATUS_NO_SUCH_ENTRY;
}

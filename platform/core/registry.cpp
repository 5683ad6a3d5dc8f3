// The registry: a tree of keys with typed values; key and value names
// compare without regard to case.
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/faults.h"
#include "platform/registry.h"
#include "windows.h"

namespace {

// Keys form trees of shared_ptr nodes under four roots, and g_open maps handle numbers to nodes. A
// registry call takes g_lock, turns its HKEY into a Key through KeyOf and then follows the path by
// folded names. An open handle keeps its node alive after the key is deleted, so deletion also
// flags the whole subtree and KeyOf refuses flagged keys. Clear drops the trees and the handles
// together.
std::u16string Fold(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) c = towupper(c);
    return out;
}

struct Value {
    std::u16string name;
    DWORD type;
    std::vector<BYTE> data;
};

struct Key {
    // The spelling used at creation, which enumeration returns; lookups go by the folded map key.
    std::u16string name;
    std::map<std::u16string, std::shared_ptr<Key>> subkeys;  // by folded name
    std::vector<Value> values;                                // in creation order
    bool deleted = false;

    // The pointer leads into `values`, so it is good only until a value is added or erased.
    Value* FindValue(std::u16string_view valueName) {
        std::u16string folded = Fold(valueName);
        for (auto& v : values)
            if (Fold(v.name) == folded) return &v;
        return nullptr;
    }
};

std::recursive_mutex g_lock;
std::shared_ptr<Key> g_roots[4];
std::map<uintptr_t, std::shared_ptr<Key>> g_open;
// Numbers are never given out twice, so a closed handle cannot come to mean another key.
uintptr_t g_nextKey = 0x2000;

// Maps the predefined handles to slots, 0x80000002 to g_roots[2] for example, and makes a root on
// first use. Other numbers give null, which is also how callers tell a root from an opened key.
std::shared_ptr<Key> Root(uintptr_t value) {
    if (value < 0x80000000u || value > 0x80000003u) return nullptr;
    auto& root = g_roots[value - 0x80000000u];
    if (!root) root = std::make_shared<Key>();
    return root;
}

std::shared_ptr<Key> KeyOf(HKEY h) {
    uintptr_t value = reinterpret_cast<uintptr_t>(h);
    if (auto root = Root(value)) return root;
    auto it = g_open.find(value);
    // A deleted key's entry stays in g_open until it is closed, but no longer resolves.
    if (it == g_open.end() || it->second->deleted) return nullptr;
    return it->second;
}

HKEY OpenHandle(std::shared_ptr<Key> key) {
    uintptr_t value = g_nextKey;
    g_nextKey += 4;
    g_open[value] = std::move(key);
    return reinterpret_cast<HKEY>(value);
}

// Empty parts are dropped, so "\A\\B" gives A and B. A null or empty path gives no parts, and Walk
// then returns the starting key itself.
std::vector<std::u16string> SplitPath(LPCWSTR path) {
    std::vector<std::u16string> parts;
    if (path == nullptr) return parts;
    std::u16string current;
    for (const WCHAR* p = path; *p; p++) {
        if (*p == u'\\') {
            if (!current.empty()) parts.push_back(current);
            current.clear();
        } else {
            current += *p;
        }
    }
    if (!current.empty()) parts.push_back(current);
    return parts;
}

// Walks (or with `create`, builds) the path below `key`.
std::shared_ptr<Key> Walk(std::shared_ptr<Key> key, LPCWSTR path, bool create, bool* created) {
    if (created) *created = false;
    for (const auto& part : SplitPath(path)) {
        auto folded = Fold(part);
        auto it = key->subkeys.find(folded);
        if (it == key->subkeys.end()) {
            if (!create) return nullptr;
            auto child = std::make_shared<Key>();
            child->name = part;
            key->subkeys[folded] = child;
            // Once one part is new, everything below it is new too, so this also tells whether the
            // last key was created.
            if (created) *created = true;
            key = child;
        } else {
            key = it->second;
        }
    }
    return key;
}

// Needed for the whole subtree, because handles may be open on any key in it.
void MarkDeleted(Key& key) {
    key.deleted = true;
    for (auto& [name, child] : key.subkeys) MarkDeleted(*child);
}

// *chars counts the terminator on the way in but not on the way out: "Run" needs 4 and reports 3.
// When the buffer is too small, *chars becomes the needed 4 and nothing is copied.
LONG CopyOut(const std::u16string& name, LPWSTR out, LPDWORD chars) {
    if (out == nullptr || chars == nullptr) return ERROR_INVALID_PARAMETER;
    if (*chars < name.size() + 1) {
        *chars = static_cast<DWORD>(name.size() + 1);
        return ERROR_MORE_DATA;
    }
    std::copy(name.begin(), name.end(), out);
    out[name.size()] = 0;
    *chars = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM, PHKEY result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    // *result is already null here, so a failed call never leaves a stale handle behind.
    if (platform::faults::ShouldFail(platform::faults::Point::RegOpen)) return ERROR_FILE_NOT_FOUND;
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    auto parent = KeyOf(key);
    if (!parent) return ERROR_INVALID_HANDLE;
    // With no subkey this gives a second handle to the same key, to be closed on its own.
    auto found = Walk(parent, subKey, false, nullptr);
    if (!found) return ERROR_FILE_NOT_FOUND;
    *result = OpenHandle(found);
    return ERROR_SUCCESS;
}

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES,
                     PHKEY result, LPDWORD disposition) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    // Shares the RegOpen fault point with RegOpenKeyExW but reports a different error.
    if (platform::faults::ShouldFail(platform::faults::Point::RegOpen)) return ERROR_ACCESS_DENIED;
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    auto parent = KeyOf(key);
    if (!parent) return ERROR_INVALID_HANDLE;
    bool created = false;
    // Missing keys along the path are created too, not just the last one.
    auto found = Walk(parent, subKey, true, &created);
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = OpenHandle(found);
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    uintptr_t value = reinterpret_cast<uintptr_t>(key);
    // Closing a root succeeds and changes nothing.
    if (Root(value)) return ERROR_SUCCESS;
    // Goes by the number and not through KeyOf, so the handle of a deleted key can still be
    // closed.
    return g_open.erase(value) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD dataSize) {
    if (platform::faults::ShouldFail(platform::faults::Point::RegQuery)) return ERROR_FILE_NOT_FOUND;
    if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    auto k = KeyOf(key);
    if (!k) return ERROR_INVALID_HANDLE;
    // A null name means the unnamed value, the same as an empty one.
    Value* v = k->FindValue(valueName ? std::u16string_view(valueName) : std::u16string_view());
    if (v == nullptr) return ERROR_FILE_NOT_FOUND;
    if (type) *type = v->type;
    if (dataSize == nullptr) return ERROR_SUCCESS;
    const DWORD size = static_cast<DWORD>(v->data.size());
    // A size query: no data pointer, so only the byte count is returned.
    if (data == nullptr) {
        *dataSize = size;
        return ERROR_SUCCESS;
    }
    // The caller learns the needed size and the data buffer is not written; *type has been set by
    // now.
    if (*dataSize < size) {
        *dataSize = size;
        return ERROR_MORE_DATA;
    }
    std::copy(v->data.begin(), v->data.end(), data);
    *dataSize = size;
    return ERROR_SUCCESS;
}

LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataSize) {
    if (data == nullptr && dataSize != 0) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    auto k = KeyOf(key);
    if (!k) return ERROR_INVALID_HANDLE;
    std::u16string name = valueName ? std::u16string(valueName) : std::u16string();
    Value* v = k->FindValue(name);
    if (v == nullptr) {
        k->values.push_back({name, type, {}});
        // Taken after push_back, which may move the elements.
        v = &k->values.back();
    }
    // An existing value keeps its place and the spelling of its name; only type and data are
    // replaced.
    v->type = type;
    v->data.assign(data, data + dataSize);
    return ERROR_SUCCESS;
}

LONG RegDeleteValueW(HKEY key, LPCWSTR valueName) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    auto k = KeyOf(key);
    if (!k) return ERROR_INVALID_HANDLE;
    std::u16string folded = Fold(valueName ? std::u16string_view(valueName) : std::u16string_view());
    for (auto it = k->values.begin(); it != k->values.end(); ++it) {
        if (Fold(it->name) == folded) {
            k->values.erase(it);
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

// Deletes the key with everything below it.
LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    auto parent = KeyOf(key);
    if (!parent) return ERROR_INVALID_HANDLE;
    auto parts = SplitPath(subKey);
    // An empty path would mean `key` itself, which is refused, so a root cannot be deleted this
    // way.
    if (parts.empty()) return ERROR_INVALID_PARAMETER;
    std::u16string last = parts.back();
    // The walk stops one level early because the key must be erased from its parent's map.
    parts.pop_back();
    for (const auto& part : parts) {
        auto it = parent->subkeys.find(Fold(part));
        if (it == parent->subkeys.end()) return ERROR_FILE_NOT_FOUND;
        parent = it->second;
    }
    auto it = parent->subkeys.find(Fold(last));
    if (it == parent->subkeys.end()) return ERROR_FILE_NOT_FOUND;
    // Flagged before the erase, which ends the iterator and may free the node.
    MarkDeleted(*it->second);
    parent->subkeys.erase(it);
    return ERROR_SUCCESS;
}

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD, LPWSTR cls,
                   LPDWORD classChars, PFILETIME lastWrite) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    auto k = KeyOf(key);
    if (!k) return ERROR_INVALID_HANDLE;
    // The index counts in folded-name order, so adding or deleting a subkey can shift the ones
    // after it.
    if (index >= k->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    auto it = k->subkeys.begin();
    std::advance(it, index);
    // Keys store no class, so an empty one is reported.
    if (cls != nullptr && classChars != nullptr && *classChars > 0) {
        cls[0] = 0;
        *classChars = 0;
    }
    if (lastWrite != nullptr) *lastWrite = {0, 0};
    return CopyOut(it->second->name, name, nameChars);
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameChars, LPDWORD, LPDWORD type,
                   LPBYTE data, LPDWORD dataSize) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    auto k = KeyOf(key);
    if (!k) return ERROR_INVALID_HANDLE;
    if (index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
    const Value& v = k->values[index];
    // Checked before the name is copied, so a short data buffer leaves the name and its length
    // untouched.
    if (data != nullptr && dataSize != nullptr && *dataSize < v.data.size()) {
        *dataSize = static_cast<DWORD>(v.data.size());
        return ERROR_MORE_DATA;
    }
    LONG rc = CopyOut(v.name, name, nameChars);
    if (rc != ERROR_SUCCESS) return rc;
    if (type) *type = v.type;
    if (dataSize) {
        if (data) std::copy(v.data.begin(), v.data.end(), data);
        *dataSize = static_cast<DWORD>(v.data.size());
    }
    return ERROR_SUCCESS;
}

LONG RegFlushKey(HKEY key) {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    // There is nothing to write out; only the handle is checked.
    return KeyOf(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

namespace platform::registry {

void Clear() {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    for (auto& root : g_roots) {
        // Roots come back empty on next use. g_nextKey is not reset, so handle numbers from before
        // the clear stay invalid.
        if (root) MarkDeleted(*root);
        root.reset();
    }
    g_open.clear();
}

namespace {
// Leaves out `key` itself: a root holding A with B below it counts 2.
size_t Count(const Key& key) {
    size_t n = key.subkeys.size();
    for (auto& [name, child] : key.subkeys) n += Count(*child);
    return n;
}
}  // namespace

size_t KeyCount() {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    size_t n = 0;
    for (auto& root : g_roots)
        if (root) n += Count(*root);
    return n;
}

size_t OpenKeys() {
    std::lock_guard<std::recursive_mutex> lock(g_lock);
    // Counts handles, not keys: one key opened twice counts as two.
    return g_open.size();
}

}  // namespace platform::registry

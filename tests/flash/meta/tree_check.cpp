// The tree checker (tree_check.h).
#include "tree_check.h"

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "directory_entry.h"
#include "meta_format.h"
#include "meta_state.h"
#include "meta_status.h"
#include "names.h"
#include "object_header.h"
#include "object_store.h"
#include "unit_format.h"
#include "value_record.h"
#include "volume_context.h"

namespace {

using Key = std::pair<WORD, WORD>;
// A pair orders by unit and then by fragment, which the sets below need.
Key KeyOf(const ObjectId& id) { return {id.unit, id.fragment}; }

std::string Name(const ObjectId& id) {
    char text[32];
    std::snprintf(text, sizeof(text), "%04X:%04X", id.unit, id.fragment);
    return text;
}

// Gives the name in upper case, so that abc and ABC compare equal. An unreadable name and an empty
// one both come back as an empty string; only ok tells them apart. The stored length counts bytes,
// so 130 makes 65 characters.
std::u16string Folded(VolumeContext* ctx, const ObjectId& header, bool* ok) {
    WORD length = 0;
    *ok = false;
    if (ReadObjectNameLength(ctx, &header, &length) != STATUS_SUCCESS) return u"";
    std::u16string name(length / 2, u'\0');
    if (length != 0 && ReadObjectName(ctx, name.data(), length, &header, length) != STATUS_SUCCESS)
        return u"";
    *ok = true;
    for (auto& c : name) c = char16_t(towupper(WCHAR(c)));
    return name;
}

}  // namespace

// Works in two passes: it collects the valid headers found on the medium, then walks down from the
// root and marks what it reaches; a header left unmarked is an orphan. A problem is noted and the
// walk goes on, except for a bad root, which leaves nothing to walk.
std::string CheckTree(VolumeContext* ctx) {
    std::string problems;
    auto note = [&](const std::string& what) { problems += what + "\n"; };
    MetadataState* m = ctx->metadata;

    std::set<Key> valid;
    FragmentAddress at{FRAGMENT_ADDRESS_NONE, FRAGMENT_ADDRESS_NONE}, next;
    while (EnumerateFragments(ctx, &at, &next, FRAGMENT_KIND_HEADER, FRAGMENT_VALID) ==
           STATUS_SUCCESS) {
        valid.insert(KeyOf(next));
        at = next;
    }
    BYTE kind = 0, state = 0;
    // The root has a kind of its own and is not among the headers collected above, so it is
    // checked here and the last loop does not ask whether it was reached.
    if (GetFragmentStatus(ctx, &m->rootId, &kind, &state) != STATUS_SUCCESS ||
        (kind & FRAGMENT_KIND_MASK) != FRAGMENT_KIND_ROOT || state != FRAGMENT_VALID) {
        note("the root " + Name(m->rootId) + " is not a valid root header");
        return problems;
    }

    std::set<Key> reached;
    // Each directory waits here with its own number, which its children must carry as their parent
    // number; the root's is 0.
    std::vector<std::pair<ObjectId, DWORD>> directories{{m->rootId, 0}};
    while (!directories.empty()) {
        // Copied, not bound by reference, because pop_back destroys the element.
        auto [dir, own] = directories.back();
        directories.pop_back();
        ObjectId data;
        DWORD size = 0;
        if (ReadDirectoryData(ctx, &dir, &data, &size) != STATUS_SUCCESS) {
            note("directory " + Name(dir) + ": its data cannot be read");
            continue;
        }
        if (FragmentAddressIsNone(&data)) continue;  // empty
        DWORD offset = 0;
        if (FindFreeDirectoryEntry(ctx, &data, size, &offset) != STATUS_SUCCESS)
            note("directory " + Name(dir) + ": no free entry");
        std::set<std::u16string> names;
        for (DWORD i = 0; i < DirectoryEntryCount(ctx, size); i++) {
            ObjectId child;
            DWORD hash = 0;
            FsStatus status = ReadDirectoryEntry(ctx, &child, &hash, &data, size, i);
            if (status == STATUS_NO_SUCH_ENTRY) continue;
            std::string where = "directory " + Name(dir) + " entry " + std::to_string(i);
            if (status != STATUS_SUCCESS) {
                note(where + ": read status " + std::to_string(status));
                continue;
            }
            if (valid.count(KeyOf(child)) == 0) {
                note(where + " names " + Name(child) + ", not a valid header");
                continue;
            }
            // A second entry for a header is noted but not followed, so a directory that names one
            // of its ancestors cannot keep the walk going for ever.
            if (!reached.insert(KeyOf(child)).second) {
                note(where + ": " + Name(child) + " reached twice");
                continue;
            }
            ObjectHeader h;
            DWORD length = sizeof(h);
            if (ReadObject(ctx, &h, &child, &length, 0, ctx->metadata->layout.chunk, 0) !=
                    STATUS_SUCCESS ||
                length != sizeof(h)) {
                note(where + ": header unreadable");
                continue;
            }
            if (h.magic != OBJECT_HEADER_MAGIC) note(where + ": no header magic");
            if (h.parentNumber != own)
                note(where + ": parent number " + std::to_string(h.parentNumber) + ", not " +
                     std::to_string(own));
            bool ok = false;
            std::u16string name = Folded(ctx, child, &ok);
            // An unreadable name stays out of the set; two of them would otherwise look like one
            // empty name met twice.
            if (!ok) note(where + ": name unreadable");
            else if (!names.insert(name).second) note(where + ": a name met twice");
            if (h.type == OBJECT_TYPE_DIRECTORY) directories.push_back({child, h.ownNumber});
        }
    }
    // This also lists what lies below a directory whose data could not be read, so one fault there
    // can give many lines.
    for (const Key& k : valid)
        if (reached.count(k) == 0)
            note("header " + Name(ObjectId{k.first, k.second}) + " is not reached from the root");
    return problems;
}

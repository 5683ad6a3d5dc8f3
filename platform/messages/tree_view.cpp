// The tree view: items under a root, each with text, state bits and data;
// one selected item at most, which carries TVIS_SELECTED.
#include "tree_view.h"

#include <algorithm>
#include <atomic>

namespace platform::messages::internal {
namespace {

// Handles are unique across trees, so a stale one finds nothing.
std::atomic<uintptr_t> g_nextItem{0x00710000};

// The atomic step gives trees on different threads different handles.
HTREEITEM NewHandle() { return reinterpret_cast<HTREEITEM>(g_nextItem.fetch_add(4)); }

bool IsRoot(HTREEITEM h) { return h == nullptr || h == TVI_ROOT; }

}  // namespace

// The index operator would create an entry for an unknown parent, so callers pass null or a handle
// known to be in items_.
std::vector<HTREEITEM>& TreeItems::SiblingsOf(HTREEITEM parent) {
    return parent == nullptr ? roots_ : items_[parent].children;
}

HTREEITEM TreeItems::Insert(const TVINSERTSTRUCTW& insert) {
    HTREEITEM parent = IsRoot(insert.hParent) ? nullptr : insert.hParent;
    // An unknown parent is refused here, before SiblingsOf could create an empty item for it.
    if (parent != nullptr && items_.count(parent) == 0) return nullptr;
    const TVITEMW& in = insert.item;
    Item item;
    item.parent = parent;
    if ((in.mask & TVIF_TEXT) != 0 && in.pszText != nullptr) item.text = in.pszText;
    // Bits outside the mask are dropped: state 0x22 with mask 0x20 is stored as 0x20.
    if ((in.mask & TVIF_STATE) != 0) item.state = in.state & in.stateMask;
    if ((in.mask & TVIF_PARAM) != 0) item.data = in.lParam;
    const HTREEITEM h = NewHandle();
    auto& siblings = SiblingsOf(parent);
    // The end is the default place, so TVI_LAST, or a handle that is no sibling here, appends the
    // item.
    auto at = siblings.end();
    if (insert.hInsertAfter == TVI_FIRST) {
        at = siblings.begin();
    } else if (auto after = std::find(siblings.begin(), siblings.end(), insert.hInsertAfter); after != siblings.end()) {
        at = after + 1;
    }
    siblings.insert(at, h);
    // Read before the item is moved away. SetSelected has to wait until the item is in the map,
    // because it writes the state there. A selection made this way is not reported as a
    // SelectionChange.
    const bool selected = (item.state & TVIS_SELECTED) != 0;
    items_[h] = std::move(item);
    if (selected) SetSelected(h);
    return h;
}

// Removes the item with everything under it, children first. An unknown handle changes nothing. If
// the selected item goes, no other takes its place.
void TreeItems::Delete(HTREEITEM h) {
    auto it = items_.find(h);
    if (it == items_.end()) return;
    // Walks a copy, because each child's own Delete erases it from the vector in this item.
    for (HTREEITEM child : std::vector<HTREEITEM>(it->second.children)) Delete(child);
    auto& siblings = SiblingsOf(items_[h].parent);
    siblings.erase(std::remove(siblings.begin(), siblings.end(), h), siblings.end());
    items_.erase(h);
    if (selected_ == h) selected_ = nullptr;
}

// Keeps selected_ and the TVIS_SELECTED bit in step by clearing the old item before marking the
// new one. The handle must be null or present in items_, or the index operator would add an item
// that no sibling list holds.
void TreeItems::SetSelected(HTREEITEM h) {
    if (selected_ != nullptr && items_.count(selected_) != 0) items_[selected_].state &= ~TVIS_SELECTED;
    selected_ = h;
    if (h != nullptr) items_[h].state |= TVIS_SELECTED;
}

// For null or an unknown handle the state and data stay zero, which is what a SelectionChange
// holds when nothing was selected. Text is not described, so the mask leaves out TVIF_TEXT.
TVITEMW TreeItems::Describe(HTREEITEM h) const {
    TVITEMW item{};
    item.mask = TVIF_HANDLE | TVIF_STATE | TVIF_PARAM;
    item.hItem = h;
    auto it = items_.find(h);
    if (it != items_.end()) {
        item.state = it->second.state;
        item.stateMask = ~0u;
        item.lParam = it->second.data;
    }
    return item;
}

bool TreeItems::Message(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result,
                        std::optional<SelectionChange>* changed) {
    *result = 0;
    // The result is already zero here, so a case that returns true early means handled, but
    // without success.
    switch (message) {
        case TVM_INSERTITEMW:
            if (lParam != 0)
                *result = reinterpret_cast<LRESULT>(Insert(*reinterpret_cast<const TVINSERTSTRUCTW*>(lParam)));
            return true;
        case TVM_DELETEITEM: {
            const auto h = reinterpret_cast<HTREEITEM>(lParam);
            // Null counts as the root too, so it empties the whole tree at once.
            if (IsRoot(h)) {
                items_.clear();
                roots_.clear();
                selected_ = nullptr;
                *result = TRUE;
            } else {
                *result = items_.count(h) != 0;
                // The result has to be worked out before this call, as the handle is no longer in
                // the map after it.
                Delete(h);
            }
            return true;
        }
        case TVM_GETCOUNT:
            *result = LRESULT(items_.size());
            return true;
        case TVM_GETNEXTITEM: {
            const auto h = reinterpret_cast<HTREEITEM>(lParam);
            HTREEITEM found = nullptr;
            // May be the end: the root and caret queries ignore the handle, and the others give
            // null for an unknown one.
            auto it = items_.find(h);
            switch (wParam) {
                case TVGN_ROOT:
                    found = roots_.empty() ? nullptr : roots_.front();
                    break;
                case TVGN_CARET:
                    found = selected_;
                    break;
                case TVGN_CHILD:
                    if (IsRoot(h))
                        found = roots_.empty() ? nullptr : roots_.front();
                    else if (it != items_.end() && !it->second.children.empty())
                        found = it->second.children.front();
                    break;
                case TVGN_PARENT:
                    if (it != items_.end()) found = it->second.parent;
                    break;
                case TVGN_NEXT:
                    if (it != items_.end()) {
                        // The stored parent is null for a top item, so roots_ is searched then.
                        // The last sibling has no next and gives null.
                        const auto& siblings = SiblingsOf(it->second.parent);
                        auto at = std::find(siblings.begin(), siblings.end(), h);
                        if (at != siblings.end() && at + 1 != siblings.end()) found = *(at + 1);
                    }
                    break;
                default:
                    break;
            }
            *result = reinterpret_cast<LRESULT>(found);
            return true;
        }
        case TVM_SELECTITEM: {
            const auto h = reinterpret_cast<HTREEITEM>(lParam);
            // A null handle is accepted and clears the selection. Another action code or an
            // unknown item is handled with result 0.
            if (wParam != TVGN_CARET || (h != nullptr && items_.count(h) == 0)) return true;
            *result = TRUE;
            // Selecting the selected item again succeeds but leaves `changed` unset, so no change
            // is reported.
            if (h == selected_) return true;
            // Taken before SetSelected, so the old item is still described with its TVIS_SELECTED
            // bit.
            const TVITEMW before = Describe(selected_);
            SetSelected(h);
            *changed = SelectionChange{before, Describe(h)};
            return true;
        }
        case TVM_GETITEMW: {
            auto* item = reinterpret_cast<TVITEMW*>(lParam);
            if (item == nullptr) return true;
            auto it = items_.find(item->hItem);
            if (it == items_.end()) return true;
            if ((item->mask & TVIF_TEXT) != 0 && item->pszText != nullptr && item->cchTextMax > 0) {
                // cchTextMax includes the closing zero: with 4, "hello" is copied as "hel" and a
                // zero. The check for more than 0 keeps the subtraction from wrapping round.
                const size_t n = std::min(it->second.text.size(), size_t(item->cchTextMax) - 1);
                it->second.text.copy(item->pszText, n);
                item->pszText[n] = 0;
            }
            if ((item->mask & TVIF_STATE) != 0) item->state = it->second.state & item->stateMask;
            if ((item->mask & TVIF_PARAM) != 0) item->lParam = it->second.data;
            *result = TRUE;
            return true;
        }
        case TVM_SETITEMW: {
            const auto* item = reinterpret_cast<const TVITEMW*>(lParam);
            if (item == nullptr) return true;
            auto it = items_.find(item->hItem);
            if (it == items_.end()) return true;
            if ((item->mask & TVIF_TEXT) != 0 && item->pszText != nullptr) it->second.text = item->pszText;
            if ((item->mask & TVIF_PARAM) != 0) it->second.data = item->lParam;
            if ((item->mask & TVIF_STATE) != 0) {
                // Only masked bits change: from 0x22, with mask 0x20 and state 0, keep and next
                // are both 0x02.
                const UINT keep = it->second.state & ~item->stateMask;
                const UINT next = keep | (item->state & item->stateMask);
                // The selection bit is stored by SetSelected alone, so that the item selected
                // before loses it. When next lacks the bit and this item was selected, nothing is
                // selected afterwards. Neither way reports a SelectionChange.
                it->second.state = next & ~TVIS_SELECTED;
                if ((next & TVIS_SELECTED) != 0)
                    SetSelected(item->hItem);
                else if (selected_ == item->hItem)
                    selected_ = nullptr;
            }
            *result = TRUE;
            return true;
        }
        default:
            return false;
    }
}

// Puts each item ahead of its children, one level deeper; the roots have depth 0. The lookup
// throws for a missing handle, so the child lists and items_ must agree.
void TreeItems::AddLines(const std::vector<HTREEITEM>& level, int depth, std::vector<ui::TreeLine>* lines) const {
    for (HTREEITEM h : level) {
        const Item& item = items_.at(h);
        lines->push_back({h, depth, item.text, item.state, item.data});
        AddLines(item.children, depth + 1, lines);
    }
}

std::vector<ui::TreeLine> TreeItems::Lines() const {
    std::vector<ui::TreeLine> lines;
    AddLines(roots_, 0, &lines);
    return lines;
}

}  // namespace platform::messages::internal

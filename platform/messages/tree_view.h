// The tree view control's items, kept as plain state beside the other
// controls (dialogs.cpp).
#pragma once

#include <commctrl.h>

#include <map>
#include <optional>
#include <vector>

#include "platform/ui.h"

namespace platform::messages::internal {

// A selection moved by TVM_SELECTITEM: what TVN_SELCHANGED tells.
struct SelectionChange {
    TVITEMW before;
    TVITEMW after;
};

class TreeItems {
public:
    // A TVM_ message; false when `message` is none of them.
    bool Message(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result,
                 std::optional<SelectionChange>* changed);
    // Depth first, in order.
    std::vector<ui::TreeLine> Lines() const;

private:
    struct Item {
        HTREEITEM parent = nullptr;  // null at the root
        std::vector<HTREEITEM> children;
        std::u16string text;
        UINT state = 0;
        LPARAM data = 0;
    };
    std::vector<HTREEITEM>& SiblingsOf(HTREEITEM parent);
    HTREEITEM Insert(const TVINSERTSTRUCTW& insert);
    void Delete(HTREEITEM item);
    void SetSelected(HTREEITEM item);
    TVITEMW Describe(HTREEITEM item) const;
    void AddLines(const std::vector<HTREEITEM>& level, int depth, std::vector<ui::TreeLine>* lines) const;

    std::map<HTREEITEM, Item> items_;
    std::vector<HTREEITEM> roots_;
    HTREEITEM selected_ = nullptr;
};

}  // namespace platform::messages::internal

// The metadata power-cut workload "meta-move".
#include "meta_workload.h"

namespace metacampaign {

// Moves as the namespace operation makes them: into another directory,
// a rename in place, a directory with its children, back to its first
// directory; between them the tree is used.
void MetaCampaign::MoveScript(bool quick) {
    size_t a = Add(u"\\A", kRoot, OBJECT_TYPE_DIRECTORY);
    size_t b = Add(u"\\B", kRoot, OBJECT_TYPE_DIRECTORY);
    size_t f = Add(u"\\A\\f", a, OBJECT_TYPE_FILE);
    size_t g = Add(u"\\A\\g", a, OBJECT_TYPE_FILE);
    size_t sub = Add(u"\\A\\sub", a, OBJECT_TYPE_DIRECTORY);
    size_t x = Add(u"\\A\\sub\\x", sub, OBJECT_TYPE_FILE);
    AddWrite(f, 0, 2u * kCm + 300, false);
    AddMove(f, b, u"f");       // into another directory
    AddMove(g, a, u"g2");      // renamed in place
    AddMove(sub, b, u"sub");   // a directory and its child
    if (!quick) {
        AddWrite(x, 0, 700, false);
        AddAttributes(f, 0x01);
        AddMove(f, kRoot, u"top");  // to the root, its data along
        AddMove(sub, a, u"back");
        AddMove(x, b, u"x");
        AddWrite(f, 100, 200, false);
        for (int i = 0; i < 3; i++) AddMove(g, i % 2 ? a : b, i % 2 ? u"g" : u"h");
    }
    Simulate();
}

}  // namespace metacampaign

// The metadata power-cut workloads "meta-write-immediate" and
// "meta-write-deferred": writes on one file (a bystander beside it) past
// chunks, over its end and across every chunk, attribute and time changes
// until the headers are rewritten up to the root, and with deferred writes
// sizes cut by the flush.
#include "meta_workload.h"

namespace metacampaign {

void MetaCampaign::WriteScript(bool quick, bool deferred) {
    const size_t none = std::string::npos;
    size_t a = Add(u"\\A", none, OBJECT_TYPE_DIRECTORY);
    size_t file = Add(u"\\A\\file", a, OBJECT_TYPE_FILE);
    const DWORD C = 2u * kCm;  // the plain chunk
    size_t other = Add(u"\\other", none, OBJECT_TYPE_FILE);
    AddWrite(file, 0, 300, deferred);                 // the first bytes
    AddWrite(file, 300, C + 200, deferred);           // past a chunk
    AddWrite(other, 0, 100, false);                   // a bystander
    AddWrite(file, 100, 200, deferred);               // overwrite inside
    if (!quick) {
        AddWrite(file, C + 400, 2 * C, deferred);     // over the end, a third chunk
        AddWrite(file, 50, 3 * C, deferred);          // across every chunk
        // Attribute and time changes until the records renew and the
        // headers are rewritten up to the root.
        for (int i = 0; i < 8; i++) {
            AddAttributes(file, DWORD(i & 1 ? 0x20 : 0x01));
            AddStep(Op::Times, file);
        }
        for (int i = 0; i < 7; i++) AddAttributes(a, DWORD(0x10 | (i & 1 ? 0x02 : 0x04)));
        AddWrite(file, 3 * C, 300, deferred);
    }
    if (deferred) {
        // Sizes cut by the flush: a chunk less, inside the first chunk,
        // to nothing; written again after each.
        if (!quick) {
            AddStep(Op::Truncate, file, 0, 2 * C + 10);
            AddStep(Op::Truncate, file, 0, C - 100);
            AddWrite(file, C - 100, C, true);
            AddStep(Op::Truncate, file, 0, 0);
            AddWrite(file, 0, 500, true);
        } else {
            AddStep(Op::Truncate, file, 0, 700);
        }
    }
    Simulate();
}

}  // namespace metacampaign

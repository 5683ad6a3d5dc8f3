// The metadata power-cut workloads "meta-create" and "meta-delete": a tree
// created (one directory grown past a chunk) and, for the deletes, its
// objects deleted children first, the big directory trimmed back.
#include "meta_workload.h"

namespace metacampaign {

void MetaCampaign::TreeScript(bool quick, bool deletes) {
    const size_t none = std::string::npos;
    size_t a = Add(u"\\A", none, OBJECT_TYPE_DIRECTORY);
    Add(u"\\A\\file", a, OBJECT_TYPE_FILE);
    size_t sub = Add(u"\\A\\sub", a, OBJECT_TYPE_DIRECTORY);
    Add(u"\\A\\sub\\deep", sub, OBJECT_TYPE_FILE);
    if (!quick) {
        size_t big = Add(u"\\Big", none, OBJECT_TYPE_DIRECTORY);
        // Entries of 12 bytes: a chunk holds 42, so the directory takes a second one.
        const int files = deletes ? 44 : 46;
        for (int i = 0; i < files; i++)
            Add(u"\\Big\\f" + std::u16string(1, char16_t(u'a' + i % 26)) +
                    std::u16string(1, char16_t(u'a' + i / 26)),
                big, OBJECT_TYPE_FILE);
        if (deletes) {
            // Children before their directories; the big one trimmed back to a chunk.
            for (size_t o = objects_.size(); o-- > big + 1;)
                if (o % 3 != 0 || o > objects_.size() - 4) steps_.push_back(MakeStep(Op::Delete, o));
        }
    }
    if (deletes) {
        steps_.push_back(MakeStep(Op::Delete, 3));
        steps_.push_back(MakeStep(Op::Delete, 2));
        steps_.push_back(MakeStep(Op::Delete, 1));
    }
    Simulate();
}

}  // namespace metacampaign

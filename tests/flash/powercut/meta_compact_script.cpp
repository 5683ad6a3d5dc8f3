// The metadata power-cut workload "meta-compact".
#include "meta_workload.h"

namespace metacampaign {

// One directory grown past a chunk, entries deleted and the chunk
// compacted to take new ones, children's headers rewritten until the
// chunk's overflow copies run out, then trimmed back.
void MetaCampaign::CompactScript(bool quick) {
    size_t d = Add(u"\\D", kRoot, OBJECT_TYPE_DIRECTORY);
    if (quick) {
        // Children's headers rewritten: their entries chained through copies.
        std::vector<size_t> few;
        for (int i = 0; i < 3; i++)
            few.push_back(Add(u"\\D\\q" + std::u16string(1, char16_t(u'a' + i)), d,
                              OBJECT_TYPE_FILE));
        steps_.push_back(MakeStep(Op::Delete, few[0]));
        for (int r = 0; r < 3; r++)
            for (int k = 0; k < 6; k++) AddAttributes(few[1 + r % 2], DWORD(k & 1 ? 0x20 : 0x01));
        return Simulate();
    }
    const int first = 30;
    std::vector<size_t> files;
    auto name = [](int i) {
        return u"\\D\\c" + std::u16string(1, char16_t(u'a' + i % 26)) +
               std::u16string(1, char16_t(u'a' + i / 26));
    };
    for (int i = 0; i < first; i++) files.push_back(Add(name(i), d, OBJECT_TYPE_FILE));
    for (int i = 0; i < first; i += 3) steps_.push_back(MakeStep(Op::Delete, files[i]));
    // Until no entry is free: the chunk with the deleted ones is compacted.
    const int more = 24;
    for (int i = first; i < first + more; i++) files.push_back(Add(name(i), d, OBJECT_TYPE_FILE));
    // Six attribute changes rewrite a header and take an overflow copy.
    const int rewrites = 18;
    for (int r = 0; r < rewrites; r++)
        for (int k = 0; k < 6; k++) AddAttributes(files[1 + 3 * (r % 8)], DWORD(k & 1 ? 0x20 : 0x01));
    for (size_t i = files.size(); i-- > size_t(first);) steps_.push_back(MakeStep(Op::Delete, files[i]));
    Simulate();
}

}  // namespace metacampaign

// Accuracy of the fingerprint library over the synthetic swipe set, two
// ways. Swipe level: each print's impression 1 as a swipe template, and its
// impressions 1-5 aligned and combined, against the live templates of its
// attempts 10-16 (genuine) and of every other print's attempt 10
// (impostor). FVC style, through the exports (fplib_accuracy_fvc.h). An
// attempt is a swipe and, at each request to swipe again, another, up to
// the set's swipes per attempt; then the application cancels.
// The work is spread over one process per core: first the captures and the
// enrolments (each worker with its own platform, chip model and library),
// then the matching, each worker rebuilding the templates it needs from the
// captured frames and the stored templates. Every score depends only on its
// inputs, so the figures do not depend on the number of workers; only the
// times do.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "flows.h"
#include "fplib_accuracy_fvc.h"
#include "fplib_accuracy_plot.h"
#include "fplib_accuracy_workers.h"
#include "fq_memory.h"
#include "slide_match.h"
#include "support/roc_metrics.h"
#include "swipe_dataset.h"
#include "template_builder.h"

using namespace ridgemx;
using namespace fplib_accuracy;

namespace {

// Lies within kEnrolFirst to kEnrolLast, so NeededImpressions captures it without naming it; a
// value outside the captured ranges would make captures.at throw in MatchShard.
constexpr int kSwipeImpression = 1;
constexpr int kEnrolFirst = 1, kEnrolLast = 5;
// The first print of a range: seeds stay far from the end of their 32 bits.
constexpr long kMaxFirstPrint = 1'000'000'000;

// The records of the workers' pipes.
enum Tag : uint32_t { kCaptureTag = 1, kEnrolTag, kSwipeScoreTag, kFvcScoreTag, kHostTag };

// Both the captures to make and the measure of completeness: CaptureShard walks this list, and
// main expects one map entry per print and element. With impressions 1 to 5 and attempts 10 to 16
// that is 12 per print, so 100 prints must give 1200 captures. The two ranges must not overlap, or
// the map would hold fewer keys than the list has elements.
std::vector<int> NeededImpressions() {
    std::vector<int> v;
    for (int i = kEnrolFirst; i <= kEnrolLast; i++) v.push_back(i);
    for (int i = kLiveFirst; i <= kLiveLast; i++) v.push_back(i);
    return v;
}

// ---- Scoring: the library's templates and matching ----------------------

// A template of `kind` (0 live, 1 swipe) from a captured swipe; null when
// the swipe is not usable or the template cannot be made.
SlideTemplate* BuildTemplate(const ds::CapturedSwipe& swipe, TemplateBuilder* b, uint32_t kind) {
    if (!swipe.Usable()) return nullptr;
    ReconstructionSet set;
    // The strips are rebuilt from the frames instead of travelling through the pipe. A status
    // other than the one recorded at capture means the frames did not give the same result again,
    // and the swipe then counts as missing.
    if (ds::Reconstruct(swipe.frames, &set) != swipe.reconstruction || set.slots.count == 0) {
        FreeReconstructionSet(&set);
        return nullptr;
    }
    // The struct itself comes from MemAlloc, so releasing a template takes two steps, its contents
    // and then the struct, as FreeTemplate does for the callers.
    auto* t = static_cast<SlideTemplate*>(MemAlloc(sizeof(SlideTemplate)));
    if (t != nullptr) {
        // Cleared because a failed build still hands the struct to FreeSlideTemplate, which must
        // not meet leftover memory.
        std::memset(t, 0, sizeof(*t));
        if (BuildLiveTemplate(&set, &b->swipe, kind, t, nullptr) != FQ_OK) {
            FreeSlideTemplate(t);
            MemFree(t);
            t = nullptr;
        }
    }
    FreeReconstructionSet(&set);
    return t;
}

// Impressions aligned one by one into an enrolment collection and combined
// as the enrolment flow's final attempt does; null when no seed qualifies.
SlideTemplate* BuildCombined(const std::vector<const ds::CapturedSwipe*>& swipes, TemplateBuilder* b) {
    EnrollCollection c;
    if (CreateEnrollCollection(b, &c) != FQ_OK) {
        FreeEnrollCollection(&c);
        return nullptr;
    }
    for (const ds::CapturedSwipe* s : swipes) {
        // An unusable swipe is left out and the others still count, so the combination may rest on
        // fewer than five. The result of AlignEnrollSwipe is not looked at either: a swipe that
        // does not align does not stop the rest.
        if (!s->Usable()) continue;
        ReconstructionSet set;
        if (ds::Reconstruct(s->frames, &set) == s->reconstruction && set.slots.count > 0) AlignEnrollSwipe(&set, &c);
        FreeReconstructionSet(&set);
    }
    // The template outlives the collection freed on the next line; the caller owns it and releases
    // it with FreeTemplate.
    SlideTemplate* t = CombineEnrollSwipes(&c, 1, 1);
    FreeEnrollCollection(&c);
    return t;
}

// Takes null, since BuildTemplate and BuildCombined return it for swipes that give no template.
// The contents go first, as they are reached through the struct.
void FreeTemplate(SlideTemplate* t) {
    if (t == nullptr) return;
    FreeSlideTemplate(t);
    MemFree(t);
}

// The chain's score of guest on host, without adaptation; 0 when either is
// missing.
int32_t Score(SlideTemplate* host, SlideTemplate* guest) {
    // A missing template gives a score instead of dropping the pair, so failed captures weigh on
    // the overall error rates and the number of scores stays fixed.
    if (host == nullptr || guest == nullptr) return 0;
    SegmentHypothesis chain;
    if (InitSegmentHypothesisWith(15, &chain) != FQ_OK) return 0;
    MatchResult r;
    InitMatchResult(&r);
    // The leading 0 turns adaptation off. Otherwise a good match could change the stored template,
    // and later scores would depend on the guests compared before.
    MatchSlideTemplates(0, host, guest, &chain, &r);
    // Read before the release, because the score is kept in the chain and not in the return value.
    const int32_t score = chain.hypothesis.score;
    ReleaseSegmentHypothesis(&chain);
    return score;
}

// ---- Captures ------------------------------------------------------------

struct CaptureHead {
    // The fixed part of a capture record; the frames follow it as the variable part. CaptureShard
    // fills it by position, so the order of the fields matters there.
    uint32_t print;
    int32_t impression;
    // Statuses travel as 16-bit numbers and become FqStatus again in ReadCaptures; BuildTemplate
    // later compares the second one with a fresh reconstruction.
    int16_t capture, reconstruction;
    int32_t strips, swipes;
};

// The fixed part of an enrolment record, followed by the stored template's bytes. The flags are
// sent as 0 or 1 in whole 32-bit words.
struct EnrolHead {
    uint32_t print;
    uint32_t enrolled, askedAgain;
    uint64_t cpuNs;
};

// A worker's prints: their captures (the live ones as attempts), then their
// enrolments through FQEnroll.
bool CaptureShard(PrintRange range, int workers, int w, int fd) {
    // Prints are dealt out in strides: with 3 workers, worker 1 takes indices 1, 4, 7 and so on.
    // The shards are disjoint and together cover the range, provided `workers` is the number of
    // workers really started.
    for (uint32_t i = uint32_t(w); i < range.count; i += uint32_t(workers)) {
        const uint32_t print = range.Print(i);
        // Live impressions are captured as attempts, which may take several swipes; the enrolment
        // impressions are one swipe each.
        for (int k : NeededImpressions()) {
            const ds::CapturedSwipe c = k >= kLiveFirst ? ds::CaptureAttempt(ds::AttemptPlans(print, k))
                                                        : ds::CaptureImpression(ds::PlanImpression(print, k));
            if (!WriteRecord(fd, kCaptureTag, CaptureHead{print, k, c.capture, c.reconstruction, c.strips, c.swipes},
                             c.frames))
                return false;
        }
        Enrolment e;
        // Only a false return ends the shard. An enrolment that was refused is a result like any
        // other: it is sent with enrolled = 0, so that main still finds one entry per print.
        if (!EnrolPrint(print, &e)) return false;
        if (!WriteRecord(fd, kEnrolTag, EnrolHead{print, e.enrolled ? 1u : 0u, e.askedAgain ? 1u : 0u, e.cpuNs}, e.stored)) return false;
    }
    return true;
}

// Merges the workers' streams into maps keyed by print, and by impression for captures, so the
// order in which workers deliver does not matter. False on the first record with an unknown tag or
// a head that does not fit; the maps may then be partly filled.
bool ReadCaptures(const std::vector<std::vector<uint8_t>>& streams, Captures* captures, Enrolments* enrolments) {
    for (const std::vector<uint8_t>& s : streams) {
        // `more` comes by value so that the frames and stored templates can be moved into the maps
        // without another copy.
        const bool ok = ReadRecords(s, [&](uint32_t tag, const uint8_t* head, uint32_t bytes, std::vector<uint8_t> more) {
            if (tag == kCaptureTag) {
                CaptureHead h;
                if (!HeadOf(head, bytes, &h)) return false;
                ds::CapturedSwipe c;
                c.capture = FqStatus(h.capture);
                c.reconstruction = FqStatus(h.reconstruction);
                c.strips = h.strips;
                c.swipes = h.swipes;
                c.frames = std::move(more);
                (*captures)[{h.print, h.impression}] = std::move(c);
                return true;
            }
            EnrolHead h;
            if (tag != kEnrolTag || !HeadOf(head, bytes, &h)) return false;
            // A repeated print would overwrite its entry, not add one, so main's check on the
            // number of entries still notices a print that never arrived.
            Enrolment& e = (*enrolments)[h.print];
            e.enrolled = h.enrolled != 0;
            e.askedAgain = h.askedAgain != 0;
            e.cpuNs = h.cpuNs;
            e.stored = std::move(more);
            return true;
        });
        if (!ok) return false;
    }
    return true;
}

// ---- Matching ------------------------------------------------------------

// usable: bit 0 when both templates of the single score could be made,
// bit 1 when both of the combined score could.
struct ScoreRecord {
    // A record is genuine when host and guest are equal; main sorts the scores by that alone.
    uint32_t host, guest;
    // The guest's impression: kLiveFirst to kLiveLast for genuine pairs, kLiveFirst for impostors.
    int32_t impression;
    int32_t single, combined;
    uint32_t usable;
};

// Without a guest neither score is usable. With one, a missing single template and a good combined
// one give 2, and both present give 3. This tells a real score of 0 from the 0 that Score gives
// for a missing template.
uint32_t Usable(const SlideTemplate* single, const SlideTemplate* combined, const SlideTemplate* guest) {
    if (guest == nullptr) return 0;
    return (single != nullptr ? 1u : 0u) | (combined != nullptr ? 2u : 0u);
}

bool MatchShard(const Captures& captures, const Enrolments& enrolments, PrintRange range, int workers, int w,
                int fd) {
    // Each host of the shard gives one record per live attempt, one per other print, its FVC-style
    // scores and one record of figures.
    const uint32_t prints = range.count;
    // First, as it resets the platform: the FVC-style protocol's verifier.
    Verifier verifier(captures, enrolments, range);
    // Reported here because main only learns that some matching worker failed, not why.
    if (!verifier.Ready()) {
        std::fprintf(stderr, "bench_fplib_accuracy: \"Ridgemx.dll\" or its exports are missing\n");
        return false;
    }
    // The reference return type is needed: `five` below keeps the addresses of the map's own
    // entries. at() finds every key asked for, since main checked that the captures were complete
    // before starting the matching.
    auto swipe = [&](uint32_t print, int k) -> const ds::CapturedSwipe& { return captures.at({print, k}); };
    TemplateBuilder live;
    CreateFlowBuilder(&live);
    // Every print's impression 10: the impostor attempts of every host.
    std::vector<SlideTemplate*> tens(prints, nullptr);
    // Each worker builds these for the whole range, not only its shard, because its hosts meet
    // every other print. The index is the position in the range, not the print number, and a null
    // entry stays and scores 0.
    for (uint32_t i = 0; i < prints; i++) tens[i] = BuildTemplate(swipe(range.Print(i), kLiveFirst), &live, 0);
    bool ok = true;
    for (uint32_t i = uint32_t(w); i < prints && ok; i += uint32_t(workers)) {
        const uint32_t host = range.Print(i);
        // The stored side gets a fresh builder for each host, while all guests share `live`.
        TemplateBuilder enrol;
        CreateFlowBuilder(&enrol);
        SlideTemplate* single = BuildTemplate(swipe(host, kSwipeImpression), &enrol, 1);
        std::vector<const ds::CapturedSwipe*> five;
        for (int k = kEnrolFirst; k <= kEnrolLast; k++) five.push_back(&swipe(host, k));
        SlideTemplate* combined = BuildCombined(five, &enrol);
        for (int k = kLiveFirst; k <= kLiveLast && ok; k++) {
            // The first attempt is borrowed from `tens`, which other hosts still need; the later
            // ones are built for this round only. Hence the condition on the FreeTemplate below.
            SlideTemplate* guest = k == kLiveFirst ? tens[i] : BuildTemplate(swipe(host, k), &live, 0);
            ok = WriteRecord(fd, kSwipeScoreTag, ScoreRecord{host, host, k, Score(single, guest), Score(combined, guest),
                                                             Usable(single, combined, guest)});
            if (k != kLiveFirst) FreeTemplate(guest);
        }
        // Each pair of prints is scored in both directions over the run, as host and guest are not
        // interchangeable: print A stored against B live here, and B stored against A live when B
        // is the host.
        for (uint32_t j = 0; j < prints && ok; j++) {
            if (j == i) continue;
            const ScoreRecord r{host, range.Print(j), kLiveFirst, Score(single, tens[j]), Score(combined, tens[j]),
                                Usable(single, combined, tens[j])};
            ok = WriteRecord(fd, kSwipeScoreTag, r);
        }
        FreeTemplate(single);
        FreeTemplate(combined);
        FreeTemplateBuilder(&enrol);

        std::vector<FvcScore> scores;
        HostFigures figures;
        // Skipped once a write has failed; `scores` is then empty and the lines below write
        // nothing.
        ok = ok && verifier.RunHost(host, &scores, &figures);
        for (size_t k = 0; k < scores.size() && ok; k++) ok = WriteRecord(fd, kFvcScoreTag, scores[k]);
        ok = ok && WriteRecord(fd, kHostTag, figures);
    }
    for (SlideTemplate* t : tens) FreeTemplate(t);
    FreeTemplateBuilder(&live);
    return ok;
}

// ---- Arguments -----------------------------------------------------------

void Usage(FILE* to) {
    std::fprintf(to,
                 "usage: bench_fplib_accuracy [-w WORKERS] [-p PRINTS] [--first-print N] [--plot FILE.svg]\n"
                 "  prints the swipe-level and the FVC-style accuracy over the synthetic swipe set, a line each\n"
                 "  -w WORKERS       worker processes, 1 to 256 (default: one per core)\n"
                 "  -p PRINTS        PRINTS prints, 2 to %u (default %u)\n"
                 "  --first-print N  the prints N to N + PRINTS - 1, N from 1 to %ld (default %u)\n"
                 "  --plot FILE.svg  writes the FVC-style protocol's DET curves and score histograms\n",
                 kMaxPrints, ds::kPrints, kMaxFirstPrint, ds::kFirstPrint);
}

// Accepts plain decimal digits only. The test of the first character refuses an empty text, blanks
// and signs, which strtol would let through: "+5" and " 5" fail, "007" gives 7. `*out` is written
// only on success.
bool ParseCount(const char* text, long lo, long hi, long* out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an old error would otherwise be
    // taken for one of this call.
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // The test of `*end` refuses trailing text such as "12x".
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

// Exit status 2 stands for bad arguments or a plot file that cannot be opened, 1 for a run that
// failed, 0 for success or help.
int main(int argc, char** argv) {
    long workers = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when the number of cores is not known.
    if (workers < 1) workers = 1;
    long prints = ds::kPrints, first = ds::kFirstPrint;
    std::string plotPath;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            Usage(stdout);
            return 0;
        }
        // All remaining options take a value, so the missing value is checked once for all of
        // them.
        const bool valued = a == "-w" || a == "-p" || a == "--first-print" || a == "--plot";
        if (!valued) {
            std::fprintf(stderr, "bench_fplib_accuracy: unknown argument '%s'\n", a.c_str());
            Usage(stderr);
            return 2;
        }
        if (i + 1 == argc) {
            std::fprintf(stderr, "bench_fplib_accuracy: %s needs a value\n", a.c_str());
            Usage(stderr);
            return 2;
        }
        // The next argument is consumed whatever it looks like: in "-p -w 4" the "-w" is the value
        // of -p and is refused as a number.
        const char* v = argv[++i];
        bool ok = true;
        if (a == "-w") ok = ParseCount(v, 1, 256, &workers);
        if (a == "-p") ok = ParseCount(v, 2, kMaxPrints, &prints);
        if (a == "--first-print") ok = ParseCount(v, 1, kMaxFirstPrint, &first);
        if (a == "--plot") {
            plotPath = v;
            // An empty path is refused here because an empty plotPath means below that no plot was
            // asked for.
            ok = !plotPath.empty();
        }
        if (!ok) {
            std::fprintf(stderr, "bench_fplib_accuracy: bad value for %s: '%s'\n", a.c_str(), v);
            Usage(stderr);
            return 2;
        }
    }
    // The plot's file first: a run is long to lose at its end.
    FILE* plot = nullptr;
    // Opening for writing empties an existing file at once, even if the run fails later.
    if (!plotPath.empty() && (plot = std::fopen(plotPath.c_str(), "w")) == nullptr) {
        std::fprintf(stderr, "bench_fplib_accuracy: cannot write '%s': %s\n", plotPath.c_str(), std::strerror(errno));
        Usage(stderr);
        return 2;
    }
    // A worker whose number is not below the number of prints would have an empty shard: 8 workers
    // for 5 prints become 5. The same w must go to RunWorkers and to the shards as their stride,
    // or prints would be left out.
    const int w = int(std::min(workers, prints));
    const PrintRange range{uint32_t(first), uint32_t(prints)};
    const uint32_t n = range.count;
    const auto t0 = std::chrono::steady_clock::now();

    std::vector<std::vector<uint8_t>> streams;
    if (!RunWorkers(w, [&](int k, int fd) { return CaptureShard(range, w, k, fd); }, &streams)) {
        std::fprintf(stderr, "bench_fplib_accuracy: a capture worker failed\n");
        return 1;
    }
    Captures captures;
    Enrolments enrolments;
    // Counting entries is enough, since the keys are unique and a lost record leaves a gap that a
    // repeated one cannot fill.
    if (!ReadCaptures(streams, &captures, &enrolments) || captures.size() != size_t(n) * NeededImpressions().size() ||
        enrolments.size() != n) {
        std::fprintf(stderr, "bench_fplib_accuracy: the captures came back incomplete\n");
        return 1;
    }
    // The frames now live in `captures`; the raw streams are dropped before the matching, which
    // fills the same variable with scores.
    streams.clear();
    int failed = 0, clean = 0, cleanFailed = 0;
    for (const auto& [key, c] : captures) {
        failed += !c.Usable();
        // The plan is worked out again from print and impression, so the capture records need not
        // carry whether a swipe was meant to be partial.
        const bool partial = ds::PlanImpression(key.first, key.second).partial != ds::Partial::None;
        clean += !partial;
        cleanFailed += !partial && !c.Usable();
    }
    const auto t1 = std::chrono::steady_clock::now();

    if (!RunWorkers(w, [&](int k, int fd) { return MatchShard(captures, enrolments, range, w, k, fd); }, &streams)) {
        std::fprintf(stderr, "bench_fplib_accuracy: a matching worker failed\n");
        return 1;
    }
    std::vector<ScoreRecord> records;
    std::vector<FvcScore> fvcScores;
    std::vector<HostFigures> hosts;
    for (const std::vector<uint8_t>& s : streams) {
        const bool ok = ReadRecords(s, [&](uint32_t tag, const uint8_t* head, uint32_t bytes, std::vector<uint8_t>) {
            // The element is appended first and filled in place. If the head does not fit, a blank
            // one stays behind, which does no harm as the run ends below.
            if (tag == kSwipeScoreTag) return HeadOf(head, bytes, &records.emplace_back());
            if (tag == kFvcScoreTag) return HeadOf(head, bytes, &fvcScores.emplace_back());
            return tag == kHostTag && HeadOf(head, bytes, &hosts.emplace_back());
        });
        if (!ok) {
            std::fprintf(stderr, "bench_fplib_accuracy: a matching worker's scores are cut\n");
            return 1;
        }
    }
    // Records arrive grouped by worker. Host, guest and impression together identify a record, so
    // this order is the same for any number of workers.
    std::sort(records.begin(), records.end(), [](const ScoreRecord& a, const ScoreRecord& b) {
        return std::tie(a.host, a.guest, a.impression) < std::tie(b.host, b.guest, b.impression);
    });
    std::vector<double> genuineSingle, impostorSingle, genuineCombined, impostorCombined;
    // The same over the pairs whose templates could both be made: the
    // matcher's share of the errors, without the failed captures.
    std::vector<double> usableGenuineSingle, usableImpostorSingle, usableGenuineCombined, usableImpostorCombined;
    for (const ScoreRecord& r : records) {
        const bool genuine = r.host == r.guest;
        (genuine ? genuineSingle : impostorSingle).push_back(r.single);
        (genuine ? genuineCombined : impostorCombined).push_back(r.combined);
        // The two bits are tested apart, so a pair can count for the single template and not for
        // the combined one, or the other way round.
        if (r.usable & 1u) (genuine ? usableGenuineSingle : usableImpostorSingle).push_back(r.single);
        if (r.usable & 2u) (genuine ? usableGenuineCombined : usableImpostorCombined).push_back(r.combined);
    }
    // With 100 prints and 7 live attempts: 700 genuine and 100 * 99 = 9900 impostor scores. The
    // cast makes the products size_t before they can overflow 32 bits.
    const size_t expectGenuine = size_t(n) * kLiveCount, expectImpostor = size_t(n) * (n - 1);
    // Checking the single scores covers the combined ones too, as each record adds one to both.
    if (genuineSingle.size() != expectGenuine || impostorSingle.size() != expectImpostor) {
        std::fprintf(stderr, "bench_fplib_accuracy: %zu genuine and %zu impostor scores, expected %zu and %zu\n",
                     genuineSingle.size(), impostorSingle.size(), expectGenuine, expectImpostor);
        return 1;
    }
    std::string notes;
    // An empty line signals failure, and `notes` then holds the reason; otherwise `notes` is the
    // extra text for stderr at the end.
    const std::string fvc = FvcLine(fvcScores, hosts, enrolments, range, &notes);
    if (fvc.empty()) {
        std::fprintf(stderr, "bench_fplib_accuracy: %s\n", notes.c_str());
        return 1;
    }
    const support::RocSummary single = support::ComputeRoc(genuineSingle, impostorSingle);
    const support::RocSummary combined = support::ComputeRoc(genuineCombined, impostorCombined);
    const support::RocSummary usableSingle = support::ComputeRoc(usableGenuineSingle, usableImpostorSingle);
    const support::RocSummary usableCombined = support::ComputeRoc(usableGenuineCombined, usableImpostorCombined);
    const auto t2 = std::chrono::steady_clock::now();
    // The accuracy goes to stdout; the times and the number of workers, which differ between runs,
    // go to stderr. The rates are fractions, hence the factor 100, and 0.001 is one false match in
    // 1000.
    std::printf("fplib swipes: set %d, prints %u from %u, genuine %zu, impostor %zu, EER single %.2f %%, EER combined "
                "%.2f %%, FMR1000 combined %.2f %%\n",
                ds::kSetVersion, n, range.first, genuineSingle.size(), impostorSingle.size(), 100 * single.eer, 100 * combined.eer,
                100 * support::FnmrAtFmr(combined, 0.001));
    std::printf("%s\n", fvc.c_str());
    // Flushed so that the results come before the stderr lines when both go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr,
                 "fplib swipes: captures failed %d of %zu (clean %d of %d); usable pairs: single genuine %zu, "
                 "impostor %zu, EER %.2f %%; combined genuine %zu, impostor %zu, EER %.2f %%; %d workers, captures "
                 "and enrolments %.1f s, matching %.1f s\n",
                 failed, captures.size(), cleanFailed, clean, usableGenuineSingle.size(), usableImpostorSingle.size(),
                 100 * usableSingle.eer, usableGenuineCombined.size(), usableImpostorCombined.size(),
                 100 * usableCombined.eer, w, std::chrono::duration<double>(t1 - t0).count(),
                 std::chrono::duration<double>(t2 - t1).count());
    std::fprintf(stderr, "fplib accuracy: %s\n", notes.c_str());
    if (plot != nullptr) {
        char title[128];
        std::snprintf(title, sizeof title, "fplib accuracy, set %d, prints %u from %u", ds::kSetVersion, n,
                      range.first);
        const bool written = WritePlot(plot, AttemptsOf(fvcScores), title);
        // fclose stands first in the condition so that the file is closed even when WritePlot
        // failed; it also reports errors of data still buffered until then.
        if (std::fclose(plot) != 0 || !written) {
            std::fprintf(stderr, "bench_fplib_accuracy: the plot '%s' could not be written\n", plotPath.c_str());
            return 1;
        }
        std::fprintf(stderr, "fplib accuracy: plot written to %s\n", plotPath.c_str());
    }
    return 0;
}

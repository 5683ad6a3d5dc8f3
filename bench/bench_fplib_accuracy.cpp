// Swipe-level accuracy of the fingerprint library over the synthetic swipe
// set: each print's impression 1 as a swipe template, and its impressions
// 1-5 aligned and combined, against the live templates of its impressions
// 10-16 (genuine) and of every other print's impression 10 (impostor).
// The work is spread over one process per core: first the captures (each
// worker with its own platform, chip model and library), then the
// matching, each worker rebuilding the templates it needs from the captured
// frames. Every score depends only on its two swipes, so the figures do
// not depend on the number of workers.
#include <poll.h>
#include <sys/wait.h>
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

#include "fq_memory.h"
#include "slide_match.h"
#include "support/roc_metrics.h"
#include "swipe_dataset.h"
#include "template_builder.h"

using namespace ridgemx;
namespace ds = swipe_dataset;

namespace {

constexpr int kSwipeImpression = 1;
constexpr int kEnrolFirst = 1, kEnrolLast = 5;
constexpr int kLiveFirst = 10, kLiveLast = 16;

std::vector<int> NeededImpressions() {
    std::vector<int> v;
    for (int i = kEnrolFirst; i <= kEnrolLast; i++) v.push_back(i);
    for (int i = kLiveFirst; i <= kLiveLast; i++) v.push_back(i);
    return v;
}

// ---- Scoring: the library's templates and matching ----------------------

// The builder the enrolment and verification flows make for 128 x 8 frames.
void MakeBuilder(TemplateBuilder* b) {
    const int16_t geometry[2] = {128, 8};
    CreateTemplateBuilder(5, 8, 5, 1, 192, 192, 96, geometry, 128, 128, 0, b);
}

// A template of `kind` (0 live, 1 swipe) from a captured swipe; null when
// the swipe is not usable or the template cannot be made.
SlideTemplate* BuildTemplate(const ds::CapturedSwipe& swipe, TemplateBuilder* b, uint32_t kind) {
    if (!swipe.Usable()) return nullptr;
    ReconstructionSet set;
    if (ds::Reconstruct(swipe.frames, &set) != swipe.reconstruction || set.slots.count == 0) {
        FreeReconstructionSet(&set);
        return nullptr;
    }
    auto* t = static_cast<SlideTemplate*>(MemAlloc(sizeof(SlideTemplate)));
    if (t != nullptr) {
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
        if (!s->Usable()) continue;
        ReconstructionSet set;
        if (ds::Reconstruct(s->frames, &set) == s->reconstruction && set.slots.count > 0) AlignEnrollSwipe(&set, &c);
        FreeReconstructionSet(&set);
    }
    SlideTemplate* t = CombineEnrollSwipes(&c, 1, 1);
    FreeEnrollCollection(&c);
    return t;
}

void FreeTemplate(SlideTemplate* t) {
    if (t == nullptr) return;
    FreeSlideTemplate(t);
    MemFree(t);
}

// The chain's score of guest on host, without adaptation; 0 when either is
// missing.
int32_t Score(SlideTemplate* host, SlideTemplate* guest) {
    if (host == nullptr || guest == nullptr) return 0;
    SegmentHypothesis chain;
    if (InitSegmentHypothesisWith(15, &chain) != FQ_OK) return 0;
    MatchResult r;
    InitMatchResult(&r);
    MatchSlideTemplates(0, host, guest, &chain, &r);
    const int32_t score = chain.hypothesis.score;
    ReleaseSegmentHypothesis(&chain);
    return score;
}

// ---- Pipes ---------------------------------------------------------------

bool WriteAll(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Runs `work(w)` in each of `workers` child processes and gathers what each
// writes to its pipe; false when a worker could not start or failed.
template <typename Work>
bool RunWorkers(int workers, Work work, std::vector<std::vector<uint8_t>>* out) {
    out->assign(size_t(workers), {});
    std::vector<int> fds;
    std::vector<pid_t> pids;
    for (int w = 0; w < workers; w++) {
        int p[2];
        if (pipe(p) != 0) return false;
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            close(p[0]);
            for (int fd : fds) close(fd);
            const bool ok = work(w, p[1]);
            close(p[1]);
            _exit(ok ? 0 : 1);
        }
        close(p[1]);
        fds.push_back(p[0]);
        pids.push_back(pid);
    }
    // Read every pipe as it fills, so that no worker blocks on a full one.
    std::vector<bool> open(fds.size(), true);
    size_t left = fds.size();
    std::vector<uint8_t> buffer(1 << 16);
    while (left > 0) {
        std::vector<pollfd> set;
        std::vector<size_t> index;
        for (size_t i = 0; i < fds.size(); i++)
            if (open[i]) set.push_back({fds[i], POLLIN, 0}), index.push_back(i);
        if (poll(set.data(), set.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (size_t k = 0; k < set.size(); k++) {
            if ((set[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const size_t i = index[k];
            const ssize_t n = read(fds[i], buffer.data(), buffer.size());
            if (n > 0) {
                (*out)[i].insert((*out)[i].end(), buffer.begin(), buffer.begin() + n);
            } else if (n == 0 || errno != EINTR) {
                close(fds[i]);
                open[i] = false;
                left--;
            }
        }
    }
    bool ok = true;
    for (pid_t pid : pids) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
    }
    return ok;
}

// ---- Captures ------------------------------------------------------------

struct CaptureHeader {
    uint32_t print;
    int32_t impression;
    int16_t capture, reconstruction;
    int32_t strips;
    uint32_t bytes;
};

using Captures = std::map<std::pair<uint32_t, int>, ds::CapturedSwipe>;

bool CaptureShard(uint32_t prints, int workers, int w, int fd) {
    for (uint32_t i = uint32_t(w); i < prints; i += uint32_t(workers)) {
        const uint32_t print = ds::kFirstPrint + i;
        for (int k : NeededImpressions()) {
            const ds::CapturedSwipe c = ds::CaptureImpression(ds::PlanImpression(print, k));
            const CaptureHeader h{print, k, c.capture, c.reconstruction, c.strips, uint32_t(c.frames.size())};
            if (!WriteAll(fd, &h, sizeof h) || !WriteAll(fd, c.frames.data(), c.frames.size())) return false;
        }
    }
    return true;
}

bool ReadCaptures(const std::vector<std::vector<uint8_t>>& streams, Captures* out) {
    for (const std::vector<uint8_t>& s : streams) {
        size_t at = 0;
        while (at < s.size()) {
            CaptureHeader h;
            if (s.size() - at < sizeof h) return false;
            std::memcpy(&h, s.data() + at, sizeof h);
            at += sizeof h;
            if (s.size() - at < h.bytes) return false;
            ds::CapturedSwipe c;
            c.capture = h.capture;
            c.reconstruction = h.reconstruction;
            c.strips = h.strips;
            c.frames.assign(s.begin() + long(at), s.begin() + long(at + h.bytes));
            at += h.bytes;
            (*out)[{h.print, h.impression}] = std::move(c);
        }
    }
    return true;
}

// ---- Matching ------------------------------------------------------------

// usable: bit 0 when both templates of the single score could be made,
// bit 1 when both of the combined score could.
struct ScoreRecord {
    uint32_t host, guest;
    int32_t impression;
    int32_t single, combined;
    uint32_t usable;
};

uint32_t Usable(const SlideTemplate* single, const SlideTemplate* combined, const SlideTemplate* guest) {
    if (guest == nullptr) return 0;
    return (single != nullptr ? 1u : 0u) | (combined != nullptr ? 2u : 0u);
}

bool MatchShard(const Captures& captures, uint32_t prints, int workers, int w, int fd) {
    auto swipe = [&](uint32_t print, int k) -> const ds::CapturedSwipe& { return captures.at({print, k}); };
    TemplateBuilder live;
    MakeBuilder(&live);
    // Every print's impression 10: the impostor attempts of every host.
    std::vector<SlideTemplate*> tens(prints, nullptr);
    for (uint32_t i = 0; i < prints; i++) tens[i] = BuildTemplate(swipe(ds::kFirstPrint + i, kLiveFirst), &live, 0);
    bool ok = true;
    for (uint32_t i = uint32_t(w); i < prints && ok; i += uint32_t(workers)) {
        const uint32_t host = ds::kFirstPrint + i;
        TemplateBuilder enrol;
        MakeBuilder(&enrol);
        SlideTemplate* single = BuildTemplate(swipe(host, kSwipeImpression), &enrol, 1);
        std::vector<const ds::CapturedSwipe*> five;
        for (int k = kEnrolFirst; k <= kEnrolLast; k++) five.push_back(&swipe(host, k));
        SlideTemplate* combined = BuildCombined(five, &enrol);
        for (int k = kLiveFirst; k <= kLiveLast && ok; k++) {
            SlideTemplate* guest = k == kLiveFirst ? tens[i] : BuildTemplate(swipe(host, k), &live, 0);
            const ScoreRecord r{host, host, k, Score(single, guest), Score(combined, guest),
                                Usable(single, combined, guest)};
            ok = WriteAll(fd, &r, sizeof r);
            if (k != kLiveFirst) FreeTemplate(guest);
        }
        for (uint32_t j = 0; j < prints && ok; j++) {
            if (j == i) continue;
            const ScoreRecord r{host, ds::kFirstPrint + j, kLiveFirst, Score(single, tens[j]), Score(combined, tens[j]),
                                Usable(single, combined, tens[j])};
            ok = WriteAll(fd, &r, sizeof r);
        }
        FreeTemplate(single);
        FreeTemplate(combined);
        FreeTemplateBuilder(&enrol);
    }
    for (SlideTemplate* t : tens) FreeTemplate(t);
    FreeTemplateBuilder(&live);
    return ok;
}

// ---- Arguments -----------------------------------------------------------

void Usage(FILE* to) {
    std::fprintf(to,
                 "usage: bench_fplib_accuracy [-w WORKERS] [-p PRINTS]\n"
                 "  -w WORKERS  worker processes, 1 to 256 (default: one per core)\n"
                 "  -p PRINTS   the first PRINTS prints of the set, 2 to %u (default %u)\n",
                 ds::kPrints, ds::kPrints);
}

bool ParseCount(const char* text, long lo, long hi, long* out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long workers = sysconf(_SC_NPROCESSORS_ONLN);
    if (workers < 1) workers = 1;
    long prints = ds::kPrints;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            Usage(stdout);
            return 0;
        }
        if ((a == "-w" || a == "-p") && i + 1 < argc) {
            const char* v = argv[++i];
            const bool ok = a == "-w" ? ParseCount(v, 1, 256, &workers) : ParseCount(v, 2, ds::kPrints, &prints);
            if (!ok) {
                std::fprintf(stderr, "bench_fplib_accuracy: bad value for %s: '%s'\n", a.c_str(), v);
                Usage(stderr);
                return 2;
            }
            continue;
        }
        std::fprintf(stderr, "bench_fplib_accuracy: unknown argument '%s'\n", a.c_str());
        Usage(stderr);
        return 2;
    }
    const int w = int(std::min(workers, prints));
    const uint32_t n = uint32_t(prints);
    const auto t0 = std::chrono::steady_clock::now();

    std::vector<std::vector<uint8_t>> streams;
    if (!RunWorkers(w, [&](int k, int fd) { return CaptureShard(n, w, k, fd); }, &streams)) {
        std::fprintf(stderr, "bench_fplib_accuracy: a capture worker failed\n");
        return 1;
    }
    Captures captures;
    if (!ReadCaptures(streams, &captures) || captures.size() != size_t(n) * NeededImpressions().size()) {
        std::fprintf(stderr, "bench_fplib_accuracy: the captures came back incomplete\n");
        return 1;
    }
    streams.clear();
    int failed = 0, clean = 0, cleanFailed = 0;
    for (const auto& [key, c] : captures) {
        failed += !c.Usable();
        const bool partial = ds::PlanImpression(key.first, key.second).partial != ds::Partial::None;
        clean += !partial;
        cleanFailed += !partial && !c.Usable();
    }
    const auto t1 = std::chrono::steady_clock::now();

    if (!RunWorkers(w, [&](int k, int fd) { return MatchShard(captures, n, w, k, fd); }, &streams)) {
        std::fprintf(stderr, "bench_fplib_accuracy: a matching worker failed\n");
        return 1;
    }
    std::vector<ScoreRecord> records;
    for (const std::vector<uint8_t>& s : streams) {
        if (s.size() % sizeof(ScoreRecord) != 0) {
            std::fprintf(stderr, "bench_fplib_accuracy: a matching worker's scores are cut\n");
            return 1;
        }
        for (size_t at = 0; at < s.size(); at += sizeof(ScoreRecord)) {
            ScoreRecord r;
            std::memcpy(&r, s.data() + at, sizeof r);
            records.push_back(r);
        }
    }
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
        if (r.usable & 1u) (genuine ? usableGenuineSingle : usableImpostorSingle).push_back(r.single);
        if (r.usable & 2u) (genuine ? usableGenuineCombined : usableImpostorCombined).push_back(r.combined);
    }
    const size_t expectGenuine = size_t(n) * (kLiveLast - kLiveFirst + 1), expectImpostor = size_t(n) * (n - 1);
    if (genuineSingle.size() != expectGenuine || impostorSingle.size() != expectImpostor) {
        std::fprintf(stderr, "bench_fplib_accuracy: %zu genuine and %zu impostor scores, expected %zu and %zu\n",
                     genuineSingle.size(), impostorSingle.size(), expectGenuine, expectImpostor);
        return 1;
    }
    const support::RocSummary single = support::ComputeRoc(genuineSingle, impostorSingle);
    const support::RocSummary combined = support::ComputeRoc(genuineCombined, impostorCombined);
    const support::RocSummary usableSingle = support::ComputeRoc(usableGenuineSingle, usableImpostorSingle);
    const support::RocSummary usableCombined = support::ComputeRoc(usableGenuineCombined, usableImpostorCombined);
    const auto t2 = std::chrono::steady_clock::now();
    std::printf("fplib swipes: set %d, prints %u, genuine %zu, impostor %zu, EER single %.2f %%, EER combined %.2f %%, "
                "FMR1000 combined %.2f %%\n",
                ds::kSetVersion, n, genuineSingle.size(), impostorSingle.size(), 100 * single.eer, 100 * combined.eer,
                100 * support::FnmrAtFmr(combined, 0.001));
    std::fprintf(stderr,
                 "fplib swipes: captures failed %d of %zu (clean %d of %d); usable pairs: single genuine %zu, "
                 "impostor %zu, EER %.2f %%; combined genuine %zu, impostor %zu, EER %.2f %%; %d workers, capture "
                 "%.1f s, matching %.1f s\n",
                 failed, captures.size(), cleanFailed, clean, usableGenuineSingle.size(), usableImpostorSingle.size(),
                 100 * usableSingle.eer, usableGenuineCombined.size(), usableImpostorCombined.size(),
                 100 * usableCombined.eer, w, std::chrono::duration<double>(t1 - t0).count(),
                 std::chrono::duration<double>(t2 - t1).count());
    return 0;
}

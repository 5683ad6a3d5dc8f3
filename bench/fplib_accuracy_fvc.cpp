/*
 * Enrols simulated prints through the library's exports, scores live swipes against the stored
 * templates and turns the results into one report line with notes. EnrolPrint comes first and
 * yields a print's stored template. A Verifier, given those enrolments and the captures, prepares
 * one live template per print; its RunHost then takes one print as host, scores its template
 * against its own and the other prints' swipes, and times FQVerify on a small store. FvcLine needs
 * the scores and figures of all hosts. The callbacks reach their application through g_app, so a
 * process runs one export at a time.
 */
#include "fplib_accuracy_fvc.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>

#include "flows.h"
#include "platform/sensor_print.h"
#include "platform/swipe_app.h"
#include "index_score.h"
#include "ridgemx_api.h"
#include "session.h"
#include "support/roc_metrics.h"

namespace fplib_accuracy {

using namespace ridgemx;
namespace sensor = platform::sensor;

namespace {

// CPU time of the calling thread alone, so both readings must be taken on the thread that does the
// work; time spent blocked, as in a wait for a swipe, does not count.
uint64_t ThreadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_nsec);
}

// The application: the platform's swipe application (its store, and the
// swipes it offers one at the start of each capture, event 23, and at each
// request to swipe again, 28, as a user swipes again), and the cancel
// button it presses when asked for a swipe it has no more of.
struct Application {
    sensor::SwipeApp swipes;
    // OnStatus and RunExport call this directly; EnrolPrint gives up and Ready() answers false
    // when the export is not found.
    FQCancelOperationProc cancel = nullptr;
};
// The store callbacks get just a buffer and a size, so they find their application here. It must
// be set before an export runs and stay valid until that has returned.
Application* g_app = nullptr;

uint32_t ReadStore(void* buffer, uint32_t size) { return g_app->swipes.ReadStore(buffer, size); }
uint32_t WriteStore(const void* store, uint32_t size) { return g_app->swipes.WriteStore(store, size); }

// The cancel comes from a thread of its own, as the button's would.
void OnStatus(uint32_t, const MessageEntry* entry, uint32_t) {
    g_app->swipes.OnStatus(entry->code);
    bool giveUp;
    {
        // The lock covers the read alone and is released before the cancel, so code the cancel
        // sets off can take it. The join below holds this callback until the cancel call has
        // returned.
        std::lock_guard lock(g_app->swipes.mu);
        giveUp = g_app->swipes.unserved > 0;
    }
    if (giveUp) std::thread([] { g_app->cancel(); }).join();
}

bool AskedAgain(sensor::SwipeApp& app) {
    std::lock_guard lock(app.mu);
    return std::find(app.events.begin(), app.events.end(), sensor::SwipeApp::kSwipeAgainEvent) != app.events.end();
}

// Runs an export on a platform thread while the clock is driven; one that
// has not returned within `limitUs` is cancelled. A run that even then does
// not end leaves a thread behind that uses the platform, so the worker
// process ends there.
DWORD RunExport(sensor::SensorBoard& board, std::function<DWORD()> f, uint64_t limitUs, const char* what,
                uint32_t print) {
    // On the heap, and deleted only once the call is done, as its thread uses it while Drive
    // advances the clock. The two limits add up: an enrolment gets 600 s, then 20 s more after the
    // cancel.
    auto* call = new sensor::PlatformCall(std::move(f));
    auto done = [call] { return call->Done(); };
    if (board.Drive(done, limitUs) != sensor::DriveResult::Done) {
        g_app->cancel();
        if (board.Drive(done, 20'000'000) != sensor::DriveResult::Done) {
            std::fprintf(stderr, "bench_fplib_accuracy: %s of print %u did not end\n", what, print);
            std::fflush(stderr);
            // _exit skips static destructors and exit handlers, which would tear down things the
            // stuck thread still uses. It flushes no streams either, hence the fflush before it.
            _exit(1);
        }
    }
    const DWORD result = call->result;
    delete call;
    return result;
}

// Nothing checks that Proc matches the export's signature. A missing module or export gives null,
// which the callers test for.
template <typename Proc>
Proc Export(HMODULE module, const char16_t* name) {
    return module != nullptr ? reinterpret_cast<Proc>(GetProcAddressW(module, name)) : nullptr;
}

// The live template of a captured impression, as the verification flow
// makes it; false for a failed acquisition (the capture failed or asked
// again, or no template came of it).
bool MakeLive(const ds::CapturedSwipe& swipe, TemplateBuilder* builder, SlideTemplate* live) {
    // Cleared before the first return, so the caller has a defined struct even after a failure.
    // Callers keep the result, as they free a template only when it is true.
    std::memset(live, 0, sizeof *live);
    if (swipe.capture != FQ_OK || swipe.frames.empty()) return false;
    FaultFlags flags{};
    int noStrips = 0;
    return MakeLiveTemplate(swipe.frames.data(), uint32_t(swipe.frames.size()), builder, live, &flags, &noStrips) ==
           FQ_OK;
}

// The nearest-rank percentile of times in ns, in ms; -1 for none.
double PercentileMs(std::vector<uint64_t> ns, double p) {
    if (ns.empty()) return -1;
    std::sort(ns.begin(), ns.end());
    // Ten times at 0.95 give ceil(9.5) = 10, the longest; at 0.5, the fifth. The clamp keeps the
    // rank at 1 when p is 0.
    size_t rank = size_t(std::ceil(p * double(ns.size())));
    rank = std::clamp<size_t>(rank, 1, ns.size());
    return double(ns[rank - 1]) / 1e6;
}

std::string Ms(double ms) {
    if (ms < 0) return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%.0f", ms);
    return b;
}

}  // namespace

// False means the library could not be used; a refused enrolment still returns true, with
// out->enrolled false.
bool EnrolPrint(uint32_t print, Enrolment* out) {
    *out = Enrolment{};
    Application app;
    ds::LibraryBoard library;
    const auto enroll = Export<FQEnrollProc>(library.Module(), u"FQEnroll");
    app.cancel = Export<FQCancelOperationProc>(library.Module(), u"FQCancelOperation");
    if (!library.Ready() || enroll == nullptr || app.cancel == nullptr) {
        std::fprintf(stderr, "bench_fplib_accuracy: print %u: \"Ridgemx.dll\" or its exports are missing\n", print);
        return false;
    }
    app.swipes.model = &library.Board().Model();
    // Impressions 1 to kEnrolOffered are queued in this order; once they run out, a further
    // request makes OnStatus cancel.
    for (int k = 1; k <= kEnrolOffered; k++)
        app.swipes.swipes.push_back(ds::ScenarioOf(ds::PlanImpression(print, k)));
    g_app = &app;
    // Written on the export's thread and read here, hence atomic.
    std::atomic<uint64_t> ns{0};
    const DWORD r = RunExport(
        library.Board(),
        [&] {
            const uint64_t t0 = ThreadCpuNs();
            const BOOL b = enroll(u"enrolled", 5, ReadStore, WriteStore, OnStatus, nullptr, nullptr);
            ns = ThreadCpuNs() - t0;
            return DWORD(b);
        },
        600'000'000, "FQEnroll", print);
    g_app = nullptr;
    out->enrolled = r != FALSE;
    out->cpuNs = ns;
    out->askedAgain = AskedAgain(app.swipes);
    const std::vector<uint8_t>& store = app.swipes.store;
    StoreEntries entries;
    // Keeps the first entry's template without its header. If the store cannot be listed, stored
    // stays empty while enrolled stays true, and RunHost counts that print as unreadable.
    if (out->enrolled && ListStoreEntries(store.data(), uint32_t(store.size()), &entries) && entries.count >= 1) {
        const auto at = store.begin() + long(entries.offsets[0] + kStoreEntryHeaderBytes);
        out->stored.assign(at, at + entries.lengths[0]);
    }
    return true;
}

struct Verifier::State {
    State(const Captures& c, const Enrolments& e, PrintRange r)
        : captures(c), enrolments(e), range(r), prints(r.count) {}
    // Held by reference: both collections must outlive the Verifier.
    const Captures& captures;
    const Enrolments& enrolments;
    PrintRange range;
    uint32_t prints;
    ds::LibraryBoard library;
    Application app;
    FQVerifyProc verify = nullptr;
    TemplateBuilder builder{};
    bool built = false;
    // Live templates of each print's attempt kLiveFirst, indexed by position in the range, not by
    // print number. tensMade tells which of them hold something to free.
    std::vector<SlideTemplate> tens;
    std::vector<bool> tensMade;

    bool Stored(uint32_t i) const {
        const Enrolment& e = enrolments.at(range.Print(i));
        return e.enrolled && !e.stored.empty();
    }
};

Verifier::Verifier(const Captures& captures, const Enrolments& enrolments, PrintRange range)
    : state_(std::make_unique<State>(captures, enrolments, range)) {
    const uint32_t prints = range.count;
    State& s = *state_;
    s.verify = Export<FQVerifyProc>(s.library.Module(), u"FQVerify");
    s.app.cancel = Export<FQCancelOperationProc>(s.library.Module(), u"FQCancelOperation");
    s.app.swipes.model = &s.library.Board().Model();
    // One builder for every template of the worker, as a verification uses
    // one for its live and stored templates: each match sets what it needs.
    CreateFlowBuilder(&s.builder);
    s.built = true;
    s.tens.resize(prints);
    s.tensMade.assign(prints, false);
    // Each is built once and serves twice: as its own print's first genuine attempt and as an
    // impostor against the other hosts. 100 prints need 100 builds here for 100 genuine and 9900
    // impostor scores.
    for (uint32_t i = 0; i < prints; i++)
        s.tensMade[i] = MakeLive(captures.at({range.Print(i), kLiveFirst}), &s.builder, &s.tens[i]);
}

Verifier::~Verifier() {
    State& s = *state_;
    for (size_t i = 0; i < s.tens.size(); i++)
        if (s.tensMade[i]) FreeSlideTemplate(&s.tens[i]);
    if (s.built) FreeTemplateBuilder(&s.builder);
}

bool Verifier::Ready() const { return state_->library.Ready() && state_->verify != nullptr && state_->app.cancel; }

// Adds a score for each attempt, 0 where a template is missing, because FvcLine expects full
// counts. The host must lie in the range. False means no session or no store; scores added before
// that stay in the vector.
bool Verifier::RunHost(uint32_t host, std::vector<FvcScore>* scores, HostFigures* figures) {
    State& s = *state_;
    const uint32_t i = host - s.range.first;
    *figures = HostFigures{};
    figures->host = host;
    const Enrolment& own = s.enrolments.at(host);

    // The store FQVerify is timed against: its own template and the next
    // prints' that enrolled, its own at a place that changes from print to
    // print.
    std::vector<uint32_t> members;
    // Starts behind the host and wraps round, leaving one place for the host itself. With ten
    // prints, all enrolled, and i = 8 the order is 9, 0, 1 and so on.
    for (uint32_t step = 1; step < s.prints && members.size() + 1 < kVerifyStore; step++)
        if (s.Stored((i + step) % s.prints)) members.push_back((i + step) % s.prints);
    const bool storeMade = s.Stored(i);
    // With four others and i = 7 this is 7 % 5 = 2, the third place.
    const size_t ownAt = i % (members.size() + 1);
    if (storeMade) members.insert(members.begin() + long(ownAt), i);

    g_app = &s.app;
    const DWORD r = s.library.Board().Call([&] {
        if (!OpenSession()) return DWORD(1);
        SlideTemplate stored;
        // Cleared because it is freed at the end of the scoring even when no template was loaded.
        std::memset(&stored, 0, sizeof stored);
        bool haveStored = false;
        if (own.enrolled) {
            haveStored = !own.stored.empty() &&
                         LoadStoredTemplate(own.stored.data(), uint32_t(own.stored.size()), &s.builder.swipe,
                                            &stored) == FQ_OK;
            // Counted for enrolled prints alone; FvcLine counts a failed enrolment separately.
            figures->unreadable = haveStored ? 0 : 1;
        }
        auto score = [&](SlideTemplate* live) {
            int32_t v = 0;
            if (!haveStored) return 0;
            if (ScoreStoredTemplate(live, &stored, &v) != FQ_OK) {
                figures->scoreFailures++;
                return 0;
            }
            return int(v);
        };
        for (int k = kLiveFirst; k <= kLiveLast; k++) {
            SlideTemplate own_live;
            std::memset(&own_live, 0, sizeof own_live);
            // The first attempt borrows the prepared template; later ones build their own and free
            // it at the end of the pass. The borrowed one must survive, as other hosts score
            // against it.
            SlideTemplate* live = &s.tens[i];
            bool made = s.tensMade[i];
            if (k != kLiveFirst) {
                made = MakeLive(s.captures.at({host, k}), &s.builder, &own_live);
                live = &own_live;
            }
            const ds::CapturedSwipe& attempt = s.captures.at({host, k});
            // Three swipes are two re-swipes; max keeps an attempt with none at 0 instead of -1.
            figures->reswipes += uint32_t(std::max(attempt.swipes - 1, 0));
            figures->cancelled += attempt.capture == FQ_ERR_CANCELLED ? 1 : 0;
            figures->failedAcquisitions += made ? 0 : 1;
            scores->push_back({host, host, k, made ? score(live) : 0, haveStored && made ? 1u : 0u});
            if (k != kLiveFirst && made) FreeSlideTemplate(&own_live);
        }
        // Over all hosts each pair is scored in both directions, so ten prints give 90 impostor
        // scores.
        for (uint32_t j = 0; j < s.prints; j++) {
            if (j == i) continue;
            scores->push_back({host, s.range.Print(j), kLiveFirst, s.tensMade[j] ? score(&s.tens[j]) : 0,
                               haveStored && s.tensMade[j] ? 1u : 0u});
        }
        FreeSlideTemplate(&stored);

        if (storeMade) {
            std::vector<const uint8_t*> templates;
            std::vector<uint32_t> lengths;
            for (uint32_t m : members) {
                const std::vector<uint8_t>& t = s.enrolments.at(s.range.Print(m)).stored;
                templates.push_back(t.data());
                lengths.push_back(uint32_t(t.size()));
            }
            if (s.tensMade[i]) {
                // Rank 1: the pre-sort put its own first, having scored
                // (a pre-sort that scored nothing keeps the list order with
                // weights 0).
                const TemplateList list{templates.data(), lengths.data(), uint16_t(members.size()), 0};
                uint16_t order[kVerifyStore] = {}, weights[kVerifyStore] = {};
                FGMASortSlideTemplates(&s.tens[i], &list, order, weights);
                const bool scored = std::any_of(weights, weights + members.size(), [](uint16_t w) { return w != 0; });
                figures->rankOne = scored && order[0] == ownAt ? 1 : 0;
            }
        }
        // Ends the scoring session before the store is written and FQVerify runs.
        CloseSession();
        return DWORD(0);
    });
    if (r != 0) {
        std::fprintf(stderr, "bench_fplib_accuracy: print %u: no session for the scoring\n", host);
        return false;
    }
    // Without a stored template there is nothing to verify; timed stays 0 and FvcLine leaves the
    // host out of the percentiles.
    if (!storeMade) return true;

    // The store, written by the library's own append.
    bool appended = true;
    {
        // The application is reused from host to host, so what the last one left in its store,
        // events and swipe queue is removed first.
        sensor::SwipeApp& app = s.app.swipes;
        std::lock_guard lock(app.mu);
        app.store.clear();
        app.written.clear();
        app.events.clear();
        app.unserved = 0;
        // Attempt 10, its re-swipes offered when the capture asks again.
        app.swipes.clear();
        for (const ds::ImpressionPlan& plan : ds::AttemptPlans(host, kLiveFirst))
            app.swipes.push_back(ds::ScenarioOf(plan));
    }
    s.library.Board().Call([&] {
        for (uint32_t m : members) {
            const std::vector<uint8_t>& t = s.enrolments.at(s.range.Print(m)).stored;
            // Entries go in one after another in members order, which puts the host's at ownAt;
            // after one failure the rest are skipped.
            appended = appended && AppendStoreEntry(u"enrolled", ReadStore, WriteStore, t.data(), uint32_t(t.size()));
        }
        return DWORD(0);
    });
    if (!appended) {
        std::fprintf(stderr, "bench_fplib_accuracy: print %u: the store of %zu could not be made\n", host,
                     members.size());
        return false;
    }
    std::atomic<uint64_t> ns{0};
    RunExport(
        s.library.Board(),
        [&] {
            const uint64_t t0 = ThreadCpuNs();
            // The verdict is dropped: this run is for the time alone.
            s.verify(5, ReadStore, OnStatus, nullptr, nullptr);
            ns = ThreadCpuNs() - t0;
            return DWORD(0);
        },
        120'000'000, "FQVerify", host);
    g_app = nullptr;
    figures->timed = 1;
    figures->verifyNs = ns;
    return true;
}

std::vector<support::ScoredAttempt> AttemptsOf(const std::vector<FvcScore>& scores) {
    std::vector<support::ScoredAttempt> out;
    out.reserve(scores.size());
    // Keeps the input's order, so attempts[k] belongs to scores[k]; FvcLine relies on that when it
    // picks attempts by class.
    for (const FvcScore& s : scores) out.push_back({double(s.score), s.host == s.guest, s.bothMade != 0});
    return out;
}

std::string FvcLine(std::vector<FvcScore> scores, const std::vector<HostFigures>& hosts,
                    const Enrolments& enrolments, PrintRange range, std::string* notes) {
    const uint32_t prints = range.count;
    // scores is a copy, sorted so that the report does not depend on the order in which the hosts
    // were run.
    std::sort(scores.begin(), scores.end(), [](const FvcScore& a, const FvcScore& b) {
        return std::tie(a.host, a.guest, a.impression) < std::tie(b.host, b.guest, b.impression);
    });
    const std::vector<support::ScoredAttempt> attempts = AttemptsOf(scores);
    std::vector<double> genuine, impostor, genuineStar, impostorStar;
    // The first split takes all attempts, failed ones with their score of 0; the second just those
    // with both templates, for the starred figures.
    support::SplitScores(attempts, false, &genuine, &impostor);
    support::SplitScores(attempts, true, &genuineStar, &impostorStar);
    // Ten prints need 10 * kLiveCount genuine and 90 impostor scores. Other counts give an empty
    // line and the reason in notes, since rates over a partial set would mislead.
    if (genuine.size() != size_t(prints) * kLiveCount || impostor.size() != size_t(prints) * (prints - 1) ||
        hosts.size() != prints || enrolments.size() != prints) {
        notes->assign("the protocol's scores came back incomplete");
        return {};
    }
    const support::ErrorFigures all = support::FiguresOf(genuine, impostor);
    const support::ErrorFigures star = support::FiguresOf(genuineStar, impostorStar);
    const support::RocPoint at = support::RatesAt(genuine, impostor, kReportThreshold);
    uint32_t failedEnrol = 0, askedAgain = 0, failedAcq = 0, rankOne = 0, unreadable = 0, scoreFailures = 0;
    uint32_t reswipes = 0, cancelled = 0;
    std::vector<uint64_t> enrolNs, verifyNs;
    for (const auto& [print, e] : enrolments) {
        failedEnrol += e.enrolled ? 0 : 1;
        // A subset of the failed enrolments: prints that enrolled after a repeated swipe are not
        // counted.
        askedAgain += !e.enrolled && e.askedAgain ? 1 : 0;
        enrolNs.push_back(e.cpuNs);
    }
    for (const HostFigures& h : hosts) {
        failedAcq += h.failedAcquisitions;
        reswipes += h.reswipes;
        cancelled += h.cancelled;
        rankOne += h.rankOne;
        unreadable += h.unreadable;
        scoreFailures += h.scoreFailures;
        if (h.timed) verifyNs.push_back(h.verifyNs);
    }
    char line[768];
    std::snprintf(line, sizeof line,
                  "fplib accuracy: set %d, prints %u from %u, genuine %zu, impostor %zu, EER %.2f %%, FMR100 %.2f %%, "
                  "FMR1000 %.2f %%, ZeroFMR %.2f %%, at %.0f FNMR %.2f %% FMR %.3f %%, FTE %.1f %%, FTA %.1f %%, "
                  "EER* %.2f %%, FMR100* %.2f %%, FMR1000* %.2f %%, re-swipes %u, "
                  "rank-1 %.0f %%, enrol ms p50 %s p95 %s, verify ms p50 %s p95 %s",
                  ds::kSetVersion, prints, range.first, genuine.size(), impostor.size(), 100 * all.eer,
                  100 * all.fmr100, 100 * all.fmr1000, 100 * all.zeroFmr, kReportThreshold, 100 * at.fnmr,
                  100 * at.fmr, 100.0 * failedEnrol / prints, 100.0 * failedAcq / (double(prints) * kLiveCount),
                  100 * star.eer, 100 * star.fmr100, 100 * star.fmr1000, reswipes, 100.0 * rankOne / prints,
                  Ms(PercentileMs(enrolNs, 0.5)).c_str(), Ms(PercentileMs(enrolNs, 0.95)).c_str(),
                  Ms(PercentileMs(verifyNs, 0.5)).c_str(), Ms(PercentileMs(verifyNs, 0.95)).c_str());
    // A single print has no impostors, and the result of max_element on an empty range must not be
    // dereferenced.
    const double impostorMax = impostor.empty() ? 0 : *std::max_element(impostor.begin(), impostor.end());
    char n[512];
    std::snprintf(n, sizeof n,
                  "enrolments failed %u of %u (%u of them asked for a swipe again), acquisitions failed %u of %u "
                  "(%u attempts cancelled after %d swipes, %u re-swipes), verifications timed %zu, stored "
                  "templates unreadable %u, failed scorings %u; both templates made: genuine %zu, impostor %zu; "
                  "highest impostor score %.0f",
                  failedEnrol, prints, askedAgain, failedAcq, prints * kLiveCount, cancelled, ds::kSwipesPerAttempt,
                  reswipes, verifyNs.size(), unreadable, scoreFailures, star.genuine, star.impostor, impostorMax);
    notes->assign(n);

    // The starred EER per class of the enrolled print (the host's).
    notes->append("\nfplib accuracy: EER* by class of print:");
    using sensor::PrintClass;
    for (PrintClass c : {PrintClass::Arch, PrintClass::TentedArch, PrintClass::LeftLoop, PrintClass::RightLoop,
                         PrintClass::Whorl}) {
        std::vector<support::ScoredAttempt> ofClass;
        for (size_t k = 0; k < scores.size(); k++)
            if (sensor::FingerPrint::ClassOf(scores[k].host) == c) ofClass.push_back(attempts[k]);
        uint32_t members = 0;
        for (uint32_t i = 0; i < prints; i++) members += sensor::FingerPrint::ClassOf(range.Print(i)) == c ? 1 : 0;
        std::vector<double> g, im;
        support::SplitScores(ofClass, true, &g, &im);
        const support::ErrorFigures f = support::FiguresOf(g, im);
        char b[160];
        // Without both kinds of score there is no error rate to give, so the class gets a dash and
        // its count of prints.
        if (f.genuine == 0 || f.impostor == 0)
            std::snprintf(b, sizeof b, " %s -, %u prints;", sensor::Name(c), members);
        else
            std::snprintf(b, sizeof b, " %s %.2f %% (%u prints, genuine %zu, impostor %zu);", sensor::Name(c),
                          100 * f.eer, members, f.genuine, f.impostor);
        notes->append(b);
    }
    // Each class's text ends in a semicolon; this drops the last one.
    notes->pop_back();
    return line;
}

}  // namespace fplib_accuracy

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
#include "platform/swipe_app.h"
#include "index_score.h"
#include "ridgemx_api.h"
#include "session.h"
#include "support/roc_metrics.h"

namespace fplib_accuracy {

using namespace ridgemx;
namespace sensor = platform::sensor;

namespace {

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
    FQCancelOperationProc cancel = nullptr;
};
Application* g_app = nullptr;

uint32_t ReadStore(void* buffer, uint32_t size) { return g_app->swipes.ReadStore(buffer, size); }
uint32_t WriteStore(const void* store, uint32_t size) { return g_app->swipes.WriteStore(store, size); }

// The cancel comes from a thread of its own, as the button's would.
void OnStatus(uint32_t, const MessageEntry* entry, uint32_t) {
    g_app->swipes.OnStatus(entry->code);
    bool giveUp;
    {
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
    auto* call = new sensor::PlatformCall(std::move(f));
    auto done = [call] { return call->Done(); };
    if (board.Drive(done, limitUs) != sensor::DriveResult::Done) {
        g_app->cancel();
        if (board.Drive(done, 20'000'000) != sensor::DriveResult::Done) {
            std::fprintf(stderr, "bench_fplib_accuracy: %s of print %u did not end\n", what, print);
            std::fflush(stderr);
            _exit(1);
        }
    }
    const DWORD result = call->result;
    delete call;
    return result;
}

template <typename Proc>
Proc Export(HMODULE module, const char16_t* name) {
    return module != nullptr ? reinterpret_cast<Proc>(GetProcAddressW(module, name)) : nullptr;
}

// The live template of a captured impression, as the verification flow
// makes it; false for a failed acquisition (the capture failed or asked
// again, or no template came of it).
bool MakeLive(const ds::CapturedSwipe& swipe, TemplateBuilder* builder, SlideTemplate* live) {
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
    for (int k = 1; k <= kEnrolOffered; k++)
        app.swipes.swipes.push_back(ds::ScenarioOf(ds::PlanImpression(print, k)));
    g_app = &app;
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
    if (out->enrolled && ListStoreEntries(store.data(), uint32_t(store.size()), &entries) && entries.count >= 1) {
        const auto at = store.begin() + long(entries.offsets[0] + kStoreEntryHeaderBytes);
        out->stored.assign(at, at + entries.lengths[0]);
    }
    return true;
}

struct Verifier::State {
    State(const Captures& c, const Enrolments& e, uint32_t n) : captures(c), enrolments(e), prints(n) {}
    const Captures& captures;
    const Enrolments& enrolments;
    uint32_t prints;
    ds::LibraryBoard library;
    Application app;
    FQVerifyProc verify = nullptr;
    TemplateBuilder builder{};
    bool built = false;
    std::vector<SlideTemplate> tens;
    std::vector<bool> tensMade;

    bool Stored(uint32_t i) const {
        const Enrolment& e = enrolments.at(ds::kFirstPrint + i);
        return e.enrolled && !e.stored.empty();
    }
};

Verifier::Verifier(const Captures& captures, const Enrolments& enrolments, uint32_t prints)
    : state_(std::make_unique<State>(captures, enrolments, prints)) {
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
    for (uint32_t i = 0; i < prints; i++)
        s.tensMade[i] = MakeLive(captures.at({ds::kFirstPrint + i, kLiveFirst}), &s.builder, &s.tens[i]);
}

Verifier::~Verifier() {
    State& s = *state_;
    for (size_t i = 0; i < s.tens.size(); i++)
        if (s.tensMade[i]) FreeSlideTemplate(&s.tens[i]);
    if (s.built) FreeTemplateBuilder(&s.builder);
}

bool Verifier::Ready() const { return state_->library.Ready() && state_->verify != nullptr && state_->app.cancel; }

bool Verifier::RunHost(uint32_t host, std::vector<FvcScore>* scores, HostFigures* figures) {
    State& s = *state_;
    const uint32_t i = host - ds::kFirstPrint;
    *figures = HostFigures{};
    figures->host = host;
    const Enrolment& own = s.enrolments.at(host);

    // The store FQVerify is timed against: its own template and the next
    // prints' that enrolled, its own at a place that changes from print to
    // print.
    std::vector<uint32_t> members;
    for (uint32_t step = 1; step < s.prints && members.size() + 1 < kVerifyStore; step++)
        if (s.Stored((i + step) % s.prints)) members.push_back((i + step) % s.prints);
    const bool storeMade = s.Stored(i);
    const size_t ownAt = i % (members.size() + 1);
    if (storeMade) members.insert(members.begin() + long(ownAt), i);

    g_app = &s.app;
    const DWORD r = s.library.Board().Call([&] {
        if (!OpenSession()) return DWORD(1);
        SlideTemplate stored;
        std::memset(&stored, 0, sizeof stored);
        bool haveStored = false;
        if (own.enrolled) {
            haveStored = !own.stored.empty() &&
                         LoadStoredTemplate(own.stored.data(), uint32_t(own.stored.size()), &s.builder.swipe,
                                            &stored) == FQ_OK;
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
            SlideTemplate* live = &s.tens[i];
            bool made = s.tensMade[i];
            if (k != kLiveFirst) {
                made = MakeLive(s.captures.at({host, k}), &s.builder, &own_live);
                live = &own_live;
            }
            figures->failedAcquisitions += made ? 0 : 1;
            scores->push_back({host, host, k, made ? score(live) : 0});
            if (k != kLiveFirst && made) FreeSlideTemplate(&own_live);
        }
        for (uint32_t j = 0; j < s.prints; j++) {
            if (j == i) continue;
            scores->push_back({host, ds::kFirstPrint + j, kLiveFirst, s.tensMade[j] ? score(&s.tens[j]) : 0});
        }
        FreeSlideTemplate(&stored);

        if (storeMade) {
            std::vector<const uint8_t*> templates;
            std::vector<uint32_t> lengths;
            for (uint32_t m : members) {
                const std::vector<uint8_t>& t = s.enrolments.at(ds::kFirstPrint + m).stored;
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
        CloseSession();
        return DWORD(0);
    });
    if (r != 0) {
        std::fprintf(stderr, "bench_fplib_accuracy: print %u: no session for the scoring\n", host);
        return false;
    }
    if (!storeMade) return true;

    // The store, written by the library's own append.
    bool appended = true;
    {
        sensor::SwipeApp& app = s.app.swipes;
        std::lock_guard lock(app.mu);
        app.store.clear();
        app.written.clear();
        app.events.clear();
        app.unserved = 0;
        app.swipes.assign(1, ds::ScenarioOf(ds::PlanImpression(host, kLiveFirst)));
    }
    s.library.Board().Call([&] {
        for (uint32_t m : members) {
            const std::vector<uint8_t>& t = s.enrolments.at(ds::kFirstPrint + m).stored;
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

std::string FvcLine(std::vector<FvcScore> scores, const std::vector<HostFigures>& hosts,
                    const Enrolments& enrolments, uint32_t prints, std::string* notes) {
    std::sort(scores.begin(), scores.end(), [](const FvcScore& a, const FvcScore& b) {
        return std::tie(a.host, a.guest, a.impression) < std::tie(b.host, b.guest, b.impression);
    });
    std::vector<double> genuine, impostor;
    for (const FvcScore& s : scores) (s.host == s.guest ? genuine : impostor).push_back(s.score);
    if (genuine.size() != size_t(prints) * kLiveCount || impostor.size() != size_t(prints) * (prints - 1) ||
        hosts.size() != prints || enrolments.size() != prints) {
        notes->assign("the protocol's scores came back incomplete");
        return {};
    }
    const support::RocSummary roc = support::ComputeRoc(genuine, impostor);
    const support::RocPoint at = support::RatesAt(genuine, impostor, kReportThreshold);
    uint32_t failedEnrol = 0, askedAgain = 0, failedAcq = 0, rankOne = 0, unreadable = 0, scoreFailures = 0;
    std::vector<uint64_t> enrolNs, verifyNs;
    for (const auto& [print, e] : enrolments) {
        failedEnrol += e.enrolled ? 0 : 1;
        askedAgain += !e.enrolled && e.askedAgain ? 1 : 0;
        enrolNs.push_back(e.cpuNs);
    }
    for (const HostFigures& h : hosts) {
        failedAcq += h.failedAcquisitions;
        rankOne += h.rankOne;
        unreadable += h.unreadable;
        scoreFailures += h.scoreFailures;
        if (h.timed) verifyNs.push_back(h.verifyNs);
    }
    char line[512];
    std::snprintf(line, sizeof line,
                  "fplib accuracy: set %d, prints %u, genuine %zu, impostor %zu, EER %.2f %%, FMR100 %.2f %%, "
                  "FMR1000 %.2f %%, ZeroFMR %.2f %%, at %.0f FNMR %.2f %% FMR %.3f %%, FTE %.1f %%, FTA %.1f %%, "
                  "rank-1 %.0f %%, enrol ms p50 %s p95 %s, verify ms p50 %s p95 %s",
                  ds::kSetVersion, prints, genuine.size(), impostor.size(), 100 * roc.eer,
                  100 * support::FnmrAtFmr(roc, 0.01), 100 * support::FnmrAtFmr(roc, 0.001),
                  100 * support::FnmrAtFmr(roc, 0), kReportThreshold, 100 * at.fnmr, 100 * at.fmr,
                  100.0 * failedEnrol / prints, 100.0 * failedAcq / (double(prints) * kLiveCount),
                  100.0 * rankOne / prints, Ms(PercentileMs(enrolNs, 0.5)).c_str(),
                  Ms(PercentileMs(enrolNs, 0.95)).c_str(), Ms(PercentileMs(verifyNs, 0.5)).c_str(),
                  Ms(PercentileMs(verifyNs, 0.95)).c_str());
    char n[256];
    std::snprintf(n, sizeof n,
                  "enrolments failed %u of %u (%u of them asked for a swipe again), acquisitions failed %u of %u, verifications timed %zu, stored "
                  "templates unreadable %u, failed scorings %u",
                  failedEnrol, prints, askedAgain, failedAcq, prints * kLiveCount, verifyNs.size(), unreadable, scoreFailures);
    notes->assign(n);
    return line;
}

}  // namespace fplib_accuracy

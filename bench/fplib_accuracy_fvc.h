// The FVC-style protocol of the accuracy benchmark, through the exports of
// "Ridgemx.dll": each print enrolled by FQEnroll from its impressions 1-9,
// its attempts 10-16 (each up to three swipes, a new one at each request to
// swipe again) made into live templates by the verification flow's own
// steps and scored against the stored templates read back from the store;
// FQVerify timed against a store of 10.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/roc_metrics.h"
#include "swipe_dataset.h"

namespace fplib_accuracy {

namespace ds = swipe_dataset;

constexpr int kEnrolOffered = 9;  // impressions 1 .. 9
constexpr int kLiveFirst = 10, kLiveLast = 16;
constexpr int kLiveCount = kLiveLast - kLiveFirst + 1;
constexpr uint32_t kVerifyStore = 10;  // entries of the store FQVerify is timed against
constexpr double kReportThreshold = 165;
constexpr uint32_t kMaxPrints = 1000;

// The prints of a run: seeds first .. first + count - 1.
struct PrintRange {
    uint32_t first = ds::kFirstPrint;
    uint32_t count = ds::kPrints;
    uint32_t Print(uint32_t i) const { return first + i; }
};

// Captured impressions by (print, impression).
using Captures = std::map<std::pair<uint32_t, int>, ds::CapturedSwipe>;

struct Enrolment {
    bool enrolled = false;         // FQEnroll said TRUE
    uint64_t cpuNs = 0;            // the calling thread's CPU time in FQEnroll
    std::vector<uint8_t> stored;   // the template bytes of the entry it appended
    bool askedAgain = false;       // a capture asked for the swipe again
};
using Enrolments = std::map<uint32_t, Enrolment>;

// FQEnroll of `print` on a platform of its own, impressions 1-9 offered in
// order, one at the start of each capture (event 23) and one at each
// request to swipe again (28), as a user would swipe again. Asked for a
// swipe when none is left, the application cancels, and FQEnroll says
// FALSE. False (with a message) when the library is missing.
bool EnrolPrint(uint32_t print, Enrolment* out);

struct FvcScore {
    uint32_t host, guest;
    int32_t impression;
    int32_t score;
    uint32_t bothMade;  // the host's stored template and the live one were made
};

struct HostFigures {
    uint32_t host = 0;
    uint32_t failedAcquisitions = 0;  // of its attempts 10-16: no live template
    uint32_t reswipes = 0;            // swipes after the first in its attempts
    uint32_t cancelled = 0;           // attempts asked again after their last swipe
    uint32_t rankOne = 0;             // the pre-sort put its own template first
    uint32_t timed = 0;               // FQVerify was timed (it enrolled)
    uint64_t verifyNs = 0;
    uint32_t unreadable = 0;          // its stored template could not be read back
    uint32_t scoreFailures = 0;       // ScoreStoredTemplate calls that failed
};

// The verification side of a worker: a platform with the library, the
// live templates of every print's impression 10, and one host at a time.
class Verifier {
public:
    Verifier(const Captures& captures, const Enrolments& enrolments, PrintRange prints);
    ~Verifier();
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;
    bool Ready() const;
    // The host's genuine scores (impressions 10-16 on its stored template),
    // the impostor scores of every other print's impression 10 on it, its
    // pre-sort rank and FQVerify's time; false when a run failed.
    bool RunHost(uint32_t host, std::vector<FvcScore>* scores, HostFigures* figures);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The protocol's figures line from every host's scores and figures (in any
// order) and every print's enrolment; `notes` gets the counts behind it
// and the starred EER per class of print, a line each.
std::string FvcLine(std::vector<FvcScore> scores, const std::vector<HostFigures>& hosts,
                    const Enrolments& enrolments, PrintRange prints, std::string* notes);

// The protocol's scores as attempts, genuine or impostor.
std::vector<support::ScoredAttempt> AttemptsOf(const std::vector<FvcScore>& scores);

}  // namespace fplib_accuracy

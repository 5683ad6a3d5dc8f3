/*
 * Turns a list of scored attempts into one SVG page, written straight to a stdio stream. WritePlot
 * splits the attempts into two series, fixes a score scale common to both, then has Det draw both
 * curves in one box and Histograms draw a panel for each series. The helpers keep no state between
 * calls: they append elements to the stream in painting order, so whatever is written later lies
 * on top. The drawing helpers return nothing, and a failed write shows only in the stream's error
 * flag at the end.
 */
#include "fplib_accuracy_plot.h"

#include <algorithm>
#include <cmath>

#include "fplib_accuracy_fvc.h"

namespace fplib_accuracy {

namespace {

// SVG's y grows downwards, so y is the top edge and y + h the bottom one, where the axes start.
struct Box {
    double x, y, w, h;  // the plot area, in SVG units
};

// A log axis from 10^lo to 10^hi; rates of 0 sit on its low end.
struct LogAxis {
    // Exponents of ten, not rates. They must differ, since At divides by hi - lo.
    int lo, hi;
    double At(double rate, double from, double length) const {
        // The zero test comes first because log10(0) is minus infinity. Rates off the axis are
        // clamped to its ends, so no point leaves the box.
        const double v = rate > 0 ? std::clamp(std::log10(rate), double(lo), double(hi)) : double(lo);
        // On an axis of -5 to 0 over 440 units from 90, a rate of 0.001 gives 90 + 440 * 2 / 5 =
        // 266.
        return from + length * (v - lo) / (hi - lo);
    }
};

// One set of attempts under its legend name. Det takes name and colour from here, while Histograms
// uses the name only and colours by kind of attempt.
struct Series {
    const char* name;
    const char* colour;
    std::vector<double> genuine, impostor;
};

std::string Percent(double rate) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f %%", 100 * rate);
    return b;
}

// An axis label: 0.001 %, 0.1 %, 10 %.
std::string Tick(double rate) {
    char b[32];
    std::snprintf(b, sizeof b, "%g %%", 100 * rate);
    return b;
}

// Here y is the text's baseline, and anchor says which part of the string x fixes: its start,
// middle or end.
void Text(FILE* out, double x, double y, const std::string& s, const char* anchor = "start", int size = 12) {
    std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"%d\" text-anchor=\"%s\">%s</text>\n", x, y, size,
                 anchor, s.c_str());
}

void Frame(FILE* out, const Box& b) {
    std::fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"black\"/>\n",
                 b.x, b.y, b.w, b.h);
}

void Det(FILE* out, const Box& b, const std::vector<Series>& series) {
    const LogAxis fmrAxis{-5, 0}, fnmrAxis{-4, 0};
    auto px = [&](double fmr) { return fmrAxis.At(fmr, b.x, b.w); };
    // Subtracted from the bottom edge so that higher rates are drawn higher up: with y 64 and h
    // 420, an FNMR of 0.01 lands at 484 - 210 = 274.
    auto py = [&](double fnmr) { return b.y + b.h - fnmrAxis.At(fnmr, 0, b.h); };
    Frame(out, b);
    for (int e = fmrAxis.lo; e <= fmrAxis.hi; e++) {
        const double x = px(std::pow(10.0, e));
        std::fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n", x, b.y, x,
                     b.y + b.h);
        Text(out, x, b.y + b.h + 16, Tick(std::pow(10.0, e)), "middle", 10);
    }
    for (int e = fnmrAxis.lo; e <= fnmrAxis.hi; e++) {
        const double y = py(std::pow(10.0, e));
        std::fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n", b.x, y,
                     b.x + b.w, y);
        Text(out, b.x - 4, y + 4, Tick(std::pow(10.0, e)), "end", 10);
    }
    // FMR 0.1 %, where FMR1000 is read.
    std::fprintf(out,
                 "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"grey\" stroke-dasharray=\"4 3\"/>\n",
                 px(0.001), b.y, px(0.001), b.y + b.h);
    Text(out, b.x + b.w / 2, b.y + b.h + 34, "FMR (impostor attempts accepted)", "middle");
    std::fprintf(out,
                 "<text x=\"%.1f\" y=\"%.1f\" font-size=\"12\" text-anchor=\"middle\" "
                 "transform=\"rotate(-90 %.1f %.1f)\">FNMR (genuine attempts refused)</text>\n",
                 b.x - 52, b.y + b.h / 2, b.x - 52, b.y + b.h / 2);
    // Baseline of the next legend entry; it advances only for series that are drawn, so a skipped
    // one leaves no gap.
    double legend = b.y + 16;
    for (const Series& s : series) {
        // Error rates need attempts of both kinds, so a series lacking either gets no curve, marks
        // or legend entry.
        if (s.genuine.empty() || s.impostor.empty()) continue;
        const support::RocSummary roc = support::ComputeRoc(s.genuine, s.impostor);
        std::fprintf(out, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"1.5\" points=\"", s.colour);
        for (const support::RocPoint& p : roc.roc) std::fprintf(out, "%.1f,%.1f ", px(p.fmr), py(p.fnmr));
        std::fprintf(out, "\"/>\n");
        const double fmr1000 = support::FnmrAtFmr(roc, 0.001);
        // Where FMR1000 is read: the lowest FNMR at FMR at most 0.1 %.
        double at = 0;
        // The summary gives only the FNMR, so the square's x is looked up among the curve's
        // points. The comparison is exact; if no point matches, at stays 0 and the square sits on
        // the left edge.
        for (const support::RocPoint& p : roc.roc)
            if (p.fmr <= 0.001 && p.fnmr == fmr1000) {
                at = p.fmr;
                break;
            }
        std::fprintf(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"%s\"/>\n", px(roc.eer), py(roc.eer),
                     s.colour);
        std::fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"8\" height=\"8\" fill=\"none\" stroke=\"%s\"/>\n",
                     px(at) - 4, py(fmr1000) - 4, s.colour);
        std::fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"2\"/>\n",
                     b.x + b.w - 250, legend - 4, b.x + b.w - 230, legend - 4, s.colour);
        Text(out, b.x + b.w - 225, legend, s.name, "start", 11);
        Text(out, b.x + b.w - 225, legend + 14, "EER " + Percent(roc.eer) + " (dot), FMR1000 " + Percent(fmr1000) + " (square)",
             "start", 11);
        legend += 34;
    }
}

// Draws both score distributions of one series in the same box. Each bar is a share of its own
// kind's attempts, so the two kinds compare even when their numbers differ greatly. top is the
// score at the right edge and must be above zero.
void Histograms(FILE* out, const Box& b, const Series& s, double top) {
    constexpr size_t kBins = 50;
    // Score units per bin: a top of 400 gives bins 8 wide.
    const double width = top / kBins;
    const LogAxis share{-5, 0};  // down to one attempt in 100000
    auto py = [&](double v) { return b.y + b.h - share.At(v, 0, b.h); };
    Frame(out, b);
    for (int e = share.lo; e <= share.hi; e++) {
        const double y = py(std::pow(10.0, e));
        std::fprintf(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n", b.x, y,
                     b.x + b.w, y);
        Text(out, b.x - 4, y + 4, Tick(std::pow(10.0, e)), "end", 10);
    }
    for (int k = 0; k <= 5; k++) {
        char v[16];
        std::snprintf(v, sizeof v, "%.0f", top * k / 5);
        Text(out, b.x + b.w * k / 5, b.y + b.h + 14, v, "middle", 10);
    }
    // With top at 400, 165 falls 0.4125 of the way across. A top below 165 would put the line
    // outside the box, so it is held at the right edge.
    const double threshold = b.x + b.w * std::min(kReportThreshold / top, 1.0);
    std::fprintf(out,
                 "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"grey\" stroke-dasharray=\"4 3\"/>\n",
                 threshold, b.y, threshold, b.y + b.h);
    const struct {
        const std::vector<double>* scores;
        const char* colour;
        // Impostor bars go first and genuine ones over them; both are translucent, so an overlap
        // stays visible.
        const char* name;
    } kinds[] = {{&s.impostor, "#d62728", "impostor"}, {&s.genuine, "#2ca02c", "genuine"}};
    double legend = b.y + 14;
    for (const auto& k : kinds) {
        const std::vector<size_t> counts = support::Histogram(*k.scores, 0, width, kBins);
        for (size_t i = 0; i < kBins; i++) {
            // An empty bin has no bar to draw. Skipping it also keeps the division below from
            // being reached for a kind without attempts.
            if (counts[i] == 0) continue;
            // A share of 0.01 rises three fifths of the box's height, as the axis spans five
            // decades from 0.00001.
            const double y = py(double(counts[i]) / double(k.scores->size()));
            std::fprintf(out,
                         "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\" "
                         "fill-opacity=\"0.45\"/>\n",
                         b.x + b.w * double(i) / kBins, y, b.w / kBins, b.y + b.h - y, k.colour);
        }
        char n[96];
        std::snprintf(n, sizeof n, "%s, %zu attempts", k.name, k.scores->size());
        std::fprintf(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"10\" height=\"10\" fill=\"%s\" fill-opacity=\"0.45\"/>\n",
                     b.x + b.w - 200, legend - 9, k.colour);
        Text(out, b.x + b.w - 185, legend, n, "start", 11);
        legend += 15;
    }
    Text(out, b.x, b.y - 6, std::string("scores, ") + s.name, "start", 12);
}

}  // namespace

bool WritePlot(FILE* out, const std::vector<support::ScoredAttempt>& attempts, const std::string& title) {
    // The order matters: the indexes below fill and draw these by position, and Det lists them in
    // this order in the legend.
    std::vector<Series> series = {{"whole protocol", "#1f77b4", {}, {}}, {"both templates made (*)", "#ff7f0e", {}, {}}};
    support::SplitScores(attempts, false, &series[0].genuine, &series[0].impostor);
    support::SplitScores(attempts, true, &series[1].genuine, &series[1].impostor);
    // One score scale for both histograms, to the next 100 above the top.
    double top = 100;
    for (const support::ScoredAttempt& a : attempts) top = std::max(top, 100 * std::ceil((a.score + 1) / 100));
    // The doubled percent signs are for fprintf, which writes each pair as one.
    std::fprintf(out,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1160\" height=\"560\" font-family=\"sans-serif\">\n"
                 "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    Text(out, 20, 24, title, "start", 15);
    Text(out, 90, 58, "DET curves", "start", 12);
    Det(out, Box{90, 64, 440, 420}, series);
    Histograms(out, Box{660, 64, 480, 180}, series[0], top);
    Histograms(out, Box{660, 304, 480, 180}, series[1], top);
    Text(out, 900, 520, "score (share of attempts per bin, log scale; dashed: the threshold 165)", "middle");
    std::fprintf(out, "</svg>\n");
    // The error flag stays set once a write fails, so this single check covers the unchecked
    // fprintf calls above.
    return std::ferror(out) == 0;
}

}  // namespace fplib_accuracy

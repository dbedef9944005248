/*
 * Turns the measured rounds into a printed table, a list of details per run and a single pass or
 * fail result. Each round's direct run is the reference: its latency percentiles are subtracted
 * from those of the zemlo runs in the same round, and the results are stored by column, then by
 * round. Row builders pick one figure at a time from that grid and judge the last column, the new
 * binary, against the targets. They share one tally, so they have to run before the closing line
 * is printed. Percentiles sort the samples in place, which is why the rounds are passed as
 * mutable.
 */
#include "stream_report.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

namespace zemlo::bench {
namespace {

// Marks a figure that could not be measured. It carries through subtraction and division, so a
// difference with one missing side is missing too, and it is printed as a dash.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kCalls = std::size(kCountedCalls);

// Nearest-rank percentile, in microseconds.
double percentileUs(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return kNone;
  std::sort(v.begin(), v.end());
  // For 250 samples and p = 0.99 the product is 247.5, so the rank is 248 and the result is
  // v[247]. The clamp keeps the rank within the samples at either extreme of p.
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  rank = std::clamp<std::size_t>(rank, 1, v.size());
  // The samples are in nanoseconds.
  return static_cast<double>(v[rank - 1]) / 1000.0;
}

struct Latency {
  double up50, up99, down50, down99;
};

Latency latencyOf(Outcome& o) {
  return {percentileUs(o.upNs, 0.50), percentileUs(o.upNs, 0.99), percentileUs(o.downNs, 0.50),
          percentileUs(o.downNs, 0.99)};
}

std::string withCommas(std::int64_t v) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  std::string out = v < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the number of digits still to come is a multiple of three: 1234567
    // gets one before index 1 and one before index 4, giving 1,234,567. The test on i keeps 123
    // from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// Converts clock ticks to microseconds per chunk. At 100 ticks a second, 50 ticks over 1,000
// chunks are 500 us. Negative ticks stand for a missing reading and give kNone, as does a span
// without chunks.
double perChunkUs(long long ticks, std::int64_t chunks) {
  static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  if (chunks <= 0 || ticks < 0) return kNone;
  return static_cast<double>(ticks) * 1e6 / tick / static_cast<double>(chunks);
}

// zemlo's CPU and the chunks it forwarded between two moments.
struct Span {
  long long user = -1, system = -1;
  std::int64_t chunks = 0;
};

Span between(const CpuTicks& a, const CpuTicks& b, std::int64_t chunks) {
  // One missing reading makes the whole span unknown; perChunkUs turns the negative ticks into
  // kNone.
  if (!a.valid() || !b.valid()) return {-1, -1, 0};
  return {b.user - a.user, b.system - a.system, chunks};
}

// The streaming phase without perf's span, when perf was attached inside it:
// what counting costs zemlo is then left out of its CPU figure.
Span cpuOutsidePerf(const ZemloRun& r) {
  const auto& s = r.load.sampler;
  Span all = between(s.atGo, s.atEnd, r.load.appends);
  const auto& w = r.syscalls;
  // Perf's span may be cut out just when it lies wholly within the streaming phase. Otherwise the
  // subtraction would remove ticks and chunks that were not in the total.
  bool inside = w.launched.taken() && w.stopped.taken() && w.launched.at >= r.load.go &&
                w.stopped.at <= r.load.deliveredAt;
  if (!inside || all.user < 0) return all;
  Span perf = between(w.launched.cpu, w.stopped.cpu, w.stopped.chunks - w.launched.chunks);
  if (perf.user < 0) return all;
  // Chunks are taken out along with the ticks so that the quotient stays right: 500 user ticks
  // over 20,000 chunks, less 120 over 5,000, leave 380 over 15,000.
  return {all.user - perf.user, all.system - perf.system, all.chunks - perf.chunks};
}

// The table's values for one zemlo run. The four latencies are differences from the direct run, so
// noise can make them negative.
struct Figures {
  double cpu, cpuUser, cpuSystem, cpuInWindow;
  double calls, otherCalls;
  std::vector<double> perCall;  // as kCountedCalls
  double up50, up99, down50, down99;
  double perSessionKiB, idleKiB;
  double lostUp, lostDown, ready, openFailed;
  bool lossFree;  // nothing lost, every session set up and finished, no error message
};

void syscallFigures(const SyscallWindow& w, Figures& f) {
  // Set before the early return, so a run without counts shows dashes rather than zeros. A listed
  // call that has no entry in w.calls keeps its dash as well.
  f.calls = f.otherCalls = kNone;
  f.perCall.assign(kCalls, kNone);
  const auto chunks = static_cast<double>(w.chunks());
  if (!w.counted() || chunks <= 0) return;
  f.calls = static_cast<double>(w.total) / chunks;
  std::int64_t named = 0;
  for (const auto& [name, count] : w.calls) {
    auto at = std::find_if(std::begin(kCountedCalls), std::end(kCountedCalls),
                           [&](const char* c) { return name == c; });
    // A call outside the list is not added to named, so it ends up in the remainder below.
    if (at == std::end(kCountedCalls)) continue;
    f.perCall[static_cast<std::size_t>(at - std::begin(kCountedCalls))] =
        static_cast<double>(count) / chunks;
    named += count;
  }
  // With 900 calls in total, 750 of them named, and 100 chunks, this is 1.5 per chunk.
  f.otherCalls = static_cast<double>(w.total - named) / chunks;
}

Figures figuresOf(ZemloRun& r, const Latency& direct, const ReportSetup& setup) {
  Figures f{};
  Span cpu = cpuOutsidePerf(r);
  f.cpu = perChunkUs(cpu.user + cpu.system, cpu.chunks);
  f.cpuUser = perChunkUs(cpu.user, cpu.chunks);
  f.cpuSystem = perChunkUs(cpu.system, cpu.chunks);
  const auto& w = r.syscalls;
  Span window = between(w.enabled.cpu, w.disabled.cpu, w.chunks());
  // Covers the time from enabled to disabled, when perf was counting, while the main CPU figure
  // leaves out the longer stretch from launched to stopped where it can.
  f.cpuInWindow = w.counted() ? perChunkUs(window.user + window.system, window.chunks) : kNone;
  syscallFigures(w, f);
  Latency z = latencyOf(r.load);
  // A difference of two percentiles, not a percentile of differences: 850 us through zemlo and 300
  // us direct give 550 us added.
  f.up50 = z.up50 - direct.up50;
  f.up99 = z.up99 - direct.up99;
  f.down50 = z.down50 - direct.down50;
  f.down99 = z.down99 - direct.down99;
  const Outcome& o = r.load;
  // Growth from the idle reading to the highest sample, shared among the sessions that were set
  // up: from 10,000 to 16,000 KiB with 200 sessions is 30 KiB each.
  f.perSessionKiB =
      o.ready > 0 ? static_cast<double>(o.sampler.rssMaxKiB - r.idleKiB) / o.ready : kNone;
  f.idleKiB = static_cast<double>(r.idleKiB);
  f.lostUp = static_cast<double>(o.lostUp());
  f.lostDown = static_cast<double>(o.lostDown());
  f.ready = o.ready;
  f.openFailed = o.openFailed + o.unanswered;
  // The last condition catches a client that stopped sending early, when everything it did send
  // may still have arrived. For 200 chunks and 200 sessions it expects 40,000; the cast makes the
  // product 64-bit.
  f.lossFree = o.lostUp() == 0 && o.lostDown() == 0 && o.ready == setup.sessions &&
               o.openFailed == 0 && o.finished == o.ready && o.errors == 0 &&
               o.chunksSent == static_cast<std::int64_t>(setup.chunks) * setup.sessions;
  return f;
}

// --- the table ------------------------------------------------------------

using Grid = std::vector<std::vector<Figures>>;  // [column][round]

// One line of the table. A column without values prints as blank, and an empty target prints
// nothing.
struct Row {
  std::string label;
  std::vector<std::vector<double>> cells;  // [column][round]
  int decimals = 1;
  std::string target;
};

std::string number(double v, int decimals) {
  if (std::isnan(v)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Every round's figure, or with more than three rounds the median and range.
std::string cell(std::vector<double> v, int decimals) {
  // Missing values stay in as dashes here, so each position still matches its round.
  if (v.size() <= 3) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " / " : "") + number(v[i], decimals);
    return out;
  }
  // NaN has no place in an ordering, so it has to go before the sort. The median and range then
  // cover the measured rounds alone.
  std::erase_if(v, [](double x) { return std::isnan(x); });
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  // An even count averages the two middle values: 10, 12, 14 and 20 with one decimal print as 13.0
  // (10.0-20.0).
  double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return number(median, decimals) + " (" + number(v.front(), decimals) + "-" +
         number(v.back(), decimals) + ")";
}

// Applies get to each run and keeps the grid's shape. The target is left empty for the caller to
// fill in.
Row row(std::string label, int decimals, const Grid& grid,
        const std::function<double(const Figures&)>& get) {
  Row r{std::move(label), {}, decimals, ""};
  for (const auto& column : grid) {
    r.cells.emplace_back();
    for (const auto& f : column) r.cells.back().push_back(get(f));
  }
  return r;
}

void printTable(const std::vector<std::string>& columns, const std::vector<Row>& rows) {
  std::size_t labelWidth = 0;
  std::vector<std::size_t> widths(columns.size());
  // Widths are settled over the headings and all cells before anything is printed. The padding
  // below subtracts unsigned sizes and relies on no text being wider than its column.
  for (std::size_t c = 0; c < columns.size(); ++c) widths[c] = columns[c].size();
  for (const auto& r : rows) {
    labelWidth = std::max(labelWidth, r.label.size());
    for (std::size_t c = 0; c < r.cells.size(); ++c) {
      widths[c] = std::max(widths[c], cell(r.cells[c], r.decimals).size());
    }
  }
  auto print = [&](const std::string& label, const std::vector<std::string>& cells,
                   const std::string& target) {
    std::string line = "  " + label + std::string(labelWidth - label.size(), ' ');
    for (std::size_t c = 0; c < cells.size(); ++c) {
      // Right-aligns the cell after a gap of four: a five-character cell in a column eight wide
      // gets seven spaces.
      line += std::string(widths[c] - cells[c].size() + 4, ' ') + cells[c];
    }
    if (!target.empty()) line += "    " + target;
    std::printf("%s\n", line.c_str());
  };
  print("", columns, "target");
  for (const auto& r : rows) {
    std::vector<std::string> cells;
    for (const auto& values : r.cells) cells.push_back(cell(values, r.decimals));
    print(r.label, cells, r.target);
  }
}

// --- targets -------------------------------------------------------------

const char* verdict(bool met) {
  return met ? "met" : "MISSED";
}

// A target holds when the new binary meets it in every round.
bool everyRound(const std::vector<Figures>& column, const std::function<bool(const Figures&)>& ok) {
  // all_of is true for an empty range, so without the first test a column with no rounds would
  // count as met.
  return !column.empty() && std::all_of(column.begin(), column.end(), ok);
}

// Tally of the targets judged so far. Since mark both counts and returns the text, it must be
// called once per target; one that can't be judged is left out by not calling it.
struct Targets {
  int met = 0, of = 0;
  std::string mark(bool ok) {
    ++of;
    met += ok;
    return verdict(ok);
  }
};

bool anyCounted(const Grid& grid) {
  return std::any_of(grid.begin(), grid.end(), [](auto& column) {
    // A run whose calls could not be counted has NaN here.
    return std::any_of(column.begin(), column.end(), [](auto& f) { return !std::isnan(f.calls); });
  });
}

std::vector<Row> cpuRows(const Grid& grid, const ReportSetup& setup, Targets& t) {
  std::vector<Row> rows;
  rows.push_back(row("CPU per chunk, us (user+system)", 1, grid, [](auto& f) { return f.cpu; }));
  rows.push_back(row("  user", 1, grid, [](auto& f) { return f.cpuUser; }));
  rows.push_back(row("  system", 1, grid, [](auto& f) { return f.cpuSystem; }));
  if (anyCounted(grid)) {
    rows.push_back(row("  while perf counts", 1, grid, [](auto& f) { return f.cpuInWindow; }));
  }
  // Without a baseline there is nothing to divide by, so the ratio row is dropped and its target
  // does not enter the tally.
  if (!setup.withBaseline) return rows;
  // Each round's new figure over that round's baseline figure.
  Row ratio{"CPU per chunk, new / baseline", {}, 2, ""};
  // Sized to all columns but filled in the last one alone, which leaves the baseline's cell blank.
  ratio.cells.resize(grid.size());
  bool ok = !grid.back().empty();
  for (std::size_t i = 0; i < grid.back().size(); ++i) {
    // The front column is the baseline and the back one is new, in the order of setup.columns. For
    // example, 50 us over 160 us is 0.3125, shown as 0.31.
    double v = grid.back()[i].cpu / grid.front()[i].cpu;
    ratio.cells.back().push_back(v);
    // Judged on the unrounded value, so 0.334 is shown as 0.33 and still misses.
    ok = ok && !std::isnan(v) && v <= 1.0 / 3.0;
  }
  ratio.target = "<= 0.33: " + t.mark(ok);
  rows.push_back(std::move(ratio));
  return rows;
}

std::vector<Row> syscallRows(const Grid& grid, Targets& t) {
  std::vector<Row> rows;
  Row total = row("system calls per chunk", 2, grid, [](auto& f) { return f.calls; });
  // If no run was counted, the target is neither met nor missed and the rows per call are omitted.
  // If just some of the new binary's rounds were counted, the target is missed, because the check
  // below requires a figure in each round.
  if (!anyCounted(grid)) {
    total.target = "<= 8: not counted";
    return {std::move(total)};
  }
  bool ok = everyRound(grid.back(), [](auto& f) { return !std::isnan(f.calls) && f.calls <= 8; });
  total.target = "<= 8: " + t.mark(ok);
  rows.push_back(std::move(total));
  for (std::size_t i = 0; i < kCalls; ++i) {
    rows.push_back(
        row(std::string("  ") + kCountedCalls[i], 2, grid, [i](auto& f) { return f.perCall[i]; }));
  }
  rows.push_back(row("  other", 2, grid, [](auto& f) { return f.otherCalls; }));
  return rows;
}

std::vector<Row> latencyRows(const Grid& grid, Targets& t) {
  std::vector<Row> rows;
  rows.push_back(row("added p50 uplink, us", 1, grid, [](auto& f) { return f.up50; }));
  rows.push_back(row("added p99 uplink, us", 1, grid, [](auto& f) { return f.up99; }));
  // rows.back() is the p99 row just added, so the target has to be set before the next push. The
  // medians are shown without a target.
  rows.back().target =
      "< 1000: " +
      t.mark(everyRound(grid.back(), [](auto& f) { return !std::isnan(f.up99) && f.up99 < 1000; }));
  rows.push_back(row("added p50 downlink, us", 1, grid, [](auto& f) { return f.down50; }));
  rows.push_back(row("added p99 downlink, us", 1, grid, [](auto& f) { return f.down99; }));
  rows.back().target = "< 1000: " + t.mark(everyRound(grid.back(), [](auto& f) {
    return !std::isnan(f.down99) && f.down99 < 1000;
  }));
  return rows;
}

std::vector<Row> memoryAndMessageRows(const Grid& grid, Targets& t) {
  std::vector<Row> rows;
  rows.push_back(
      row("memory per open session, KiB", 1, grid, [](auto& f) { return f.perSessionKiB; }));
  rows.back().target = "< 64: " + t.mark(everyRound(grid.back(), [](auto& f) {
    return !std::isnan(f.perSessionKiB) && f.perSessionKiB < 64;
  }));
  rows.push_back(row("idle RSS, KiB", 0, grid, [](auto& f) { return f.idleKiB; }));
  rows.push_back(row("lost uplink messages", 0, grid, [](auto& f) { return f.lostUp; }));
  // This mark stands on the uplink row but covers both directions, session set-up and error
  // messages, so the downlink row below has no target of its own.
  rows.back().target = "0 either way, all finished: " +
                       t.mark(everyRound(grid.back(), [](auto& f) { return f.lossFree; }));
  rows.push_back(row("lost downlink messages", 0, grid, [](auto& f) { return f.lostDown; }));
  rows.push_back(row("sessions set up", 0, grid, [](auto& f) { return f.ready; }));
  rows.push_back(row("sessions failed to set up", 0, grid, [](auto& f) { return f.openFailed; }));
  return rows;
}

// --- the details below the table -----------------------------------------

void printDirect(std::size_t round, Outcome& d) {
  // Sorts the samples in d, which is why the outcome is not const; their original order is lost.
  Latency l = latencyOf(d);
  const auto& s = d.sampler;
  std::printf(
      "  round %zu direct: p50/p99 uplink %.1f / %.1f us, downlink %.1f / %.1f us; lost %s up, "
      "%s down; %d of %d sessions set up; this process %.1f us per chunk; send lag p99 %.1f us\n",
      round, l.up50, l.up99, l.down50, l.down99, withCommas(d.lostUp()).c_str(),
      withCommas(d.lostDown()).c_str(), d.ready, d.sessions,
      perChunkUs(s.selfAtEnd.total() - s.selfAtGo.total(), d.appends), percentileUs(d.lagNs, 0.99));
}

void printSyscallWindow(const SyscallWindow& w) {
  if (!w.counted()) return;  // said once above the table
  std::printf("    perf counted %s calls over %.2f s and %s chunks", withCommas(w.total).c_str(),
              w.seconds(), withCommas(w.chunks()).c_str());
  if (!w.missing.empty()) {
    std::printf("; no tracepoint in this kernel for");
    for (const auto& m : w.missing) std::printf(" %s", m.c_str());
  }
  std::printf("\n");
}

void printZemloRun(std::size_t round, const std::string& column, ZemloRun& r) {
  Outcome& o = r.load;
  const auto& s = o.sampler;
  std::printf(
      "  round %zu %s (pid %d): %s chunks forwarded in %.2f s of streaming; RSS idle %s, all set "
      "up %s, max %s (%d samples), half-way %s, after %s KiB; descriptors idle %ld, all set up "
      "%ld, half-way %ld, after %ld; this process %.1f us per chunk; send lag p99 %.1f us\n",
      round, column.c_str(), static_cast<int>(r.pid), withCommas(o.appends).c_str(),
      o.streamSeconds, withCommas(r.idleKiB).c_str(), withCommas(s.rssAtGoKiB).c_str(),
      withCommas(s.rssMaxKiB).c_str(), s.rssSamples, withCommas(s.rssMiddleKiB).c_str(),
      withCommas(s.rssAfterKiB).c_str(), r.idleFds, s.fdsAtGo, s.fdsMiddle, s.fdsAfter,
      perChunkUs(s.selfAtEnd.total() - s.selfAtGo.total(), o.appends), percentileUs(o.lagNs, 0.99));
  printSyscallWindow(r.syscalls);
}

void printProblems(const char* label, const std::vector<std::string>& problems) {
  for (const auto& p : problems) std::printf("    %s client saw: %s\n", label, p.c_str());
}

// Serves direct and zemlo runs alike. Each line appears only when something deviates, so an
// untroubled run adds nothing to the report.
void printTrouble(const Outcome& o, const char* label) {
  if (o.unanswered) {
    std::printf("    %s: %d sessions had no answer to their set-up when the streaming began\n",
                label, o.unanswered);
  }
  if (!o.drained) std::printf("    %s: not every message arrived within the time limit\n", label);
  if (!o.allEnded) std::printf("    %s: some sessions did not end by themselves\n", label);
  if (o.finished != o.ready) {
    std::printf("    %s: %d sessions set up, %lld finished\n", label, o.ready,
                static_cast<long long>(o.finished));
  }
  if (o.errors)
    std::printf("    %s: %lld error messages\n", label, static_cast<long long>(o.errors));
  printProblems(label, o.problems);
}

void printZemloTrouble(const ZemloRun& r) {
  if (!r.alive) std::printf("    zemlo was no longer running after the load\n");
  // The warm-up is a single session. If it failed, one-time set-up may not be included in the idle
  // reading, which affects the memory per session.
  if (r.warm.ready != 1 || r.warm.finished != 1) {
    std::printf("    the warm-up session did not complete\n");
    printProblems("warm-up", r.warm.problems);
  }
  printTrouble(r.load, "zemlo");
  if (r.trouble.empty()) return;
  std::printf("    zemlo log lines mentioning error/ended/fail: %zu distinct\n", r.trouble.size());
  int shown = 0;
  for (const auto& [text, count] : r.trouble) {
    // The map is ordered by text, so these are the first ten alphabetically, not the most
    // frequent. The heading above gives the full number of distinct lines.
    if (++shown > 10) break;
    std::printf("      %dx %s\n", count, text.c_str());
  }
}

void printDetails(std::vector<Round>& rounds, const ReportSetup& setup) {
  std::printf("\neach run\n");
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    printDirect(i + 1, rounds[i].direct);
    printTrouble(rounds[i].direct, "direct");
    for (std::size_t c = 0; c < rounds[i].runs.size(); ++c) {
      // runs and setup.columns share their index, so both must be filled in the same order.
      printZemloRun(i + 1, setup.columns[c], rounds[i].runs[c]);
      printZemloTrouble(rounds[i].runs[c]);
    }
  }
}

// Why perf gave no counts, once per distinct reason.
void printUncounted(const std::vector<Round>& rounds) {
  std::map<std::string, int> reasons;
  int runs = 0;
  for (const auto& round : rounds) {
    for (const auto& r : round.runs) {
      // Counts each zemlo run, so two rounds with a baseline make four.
      ++runs;
      if (!r.syscalls.counted()) ++reasons[r.syscalls.unavailable];
    }
  }
  for (const auto& [why, count] : reasons) {
    std::printf("\nsystem calls not counted in %d of %d runs: %s\n", count, runs, why.c_str());
  }
}

}  // namespace

// Returns true when every judged target was met. There are five without a baseline and six with
// one, less one if no system calls were counted, so missing perf support alone does not fail the
// report.
bool printReport(std::vector<Round>& rounds, const ReportSetup& setup) {
  Grid grid(setup.columns.size());
  for (auto& round : rounds) {
    // Taken once per round, so both binaries are compared with the direct run made under the same
    // conditions.
    Latency direct = latencyOf(round.direct);
    for (std::size_t c = 0; c < round.runs.size(); ++c) {
      grid[c].push_back(figuresOf(round.runs[c], direct, setup));
    }
  }
  printUncounted(rounds);
  Targets targets;
  std::vector<Row> rows;
  // Elements of a braced list are evaluated from left to right, which fixes the order of the
  // table's sections.
  for (auto part : {cpuRows(grid, setup, targets), syscallRows(grid, targets),
                    latencyRows(grid, targets), memoryAndMessageRows(grid, targets)}) {
    rows.insert(rows.end(), part.begin(), part.end());
  }
  // The limit of three must match the one in cell(), or this caption would describe a different
  // format from the one printed.
  if (rounds.size() > 3) {
    std::printf("\neach cell: median (range) over the %zu rounds\n", rounds.size());
  } else if (rounds.size() > 1) {
    std::printf("\neach cell: round 1 / round 2%s\n", rounds.size() > 2 ? " / round 3" : "");
  } else {
    std::printf("\n");
  }
  printTable(setup.columns, rows);
  printDetails(rounds, setup);
  std::printf("\ntargets met by %s in every round: %d of %d\n", setup.columns.back().c_str(),
              targets.met, targets.of);
  return targets.met == targets.of;
}

}  // namespace zemlo::bench

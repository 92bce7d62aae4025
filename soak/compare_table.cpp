/*
 * Turns the results of a finished comparison into text: the statistics arrive computed, and the
 * code here words, rounds and aligns them. The line builders return whole lines with their
 * newlines, so comparison_text can join them in order and a part with nothing to say is an empty
 * string. The two smaller public pieces, points_text and shift_text, return fragments without a
 * newline, so they fit inside a longer sentence; the picture of the comparison uses shift_text
 * that way too. No state is kept between calls.
 */
#include "compare_table.hpp"

#include <cmath>
#include <cstdio>

#include "offsets_table.hpp"
#include "texts.hpp"

namespace soak {
namespace {

std::string change_interval_text(const ShareDifference& change) {
  return points_text(change.low) + " to " + points_text(change.high);
}

// To the tenth of a millisecond the summaries hold; the unit is the caller's.
std::string tenth_ms_number(double ms, bool with_sign) {
  // With the sign asked for, zero and positive values get a plus, so a shift reads as a change
  // while a median reads as a plain time.
  char text[48];
  std::snprintf(text, sizeof text, with_sign ? "%+.1f" : "%.1f", ms);
  return text;
}

std::string ms_text(double ms, bool with_sign) { return tenth_ms_number(ms, with_sign) + " ms"; }

// The label brings its own padding ("before: " and "after:  " are both eight characters), so the
// two names start in the same column.
std::string side_line(const char* label, const std::string& name, const Proportion& failures) {
  return std::string(label) + name + ": " + std::to_string(failures.count) + " of " +
         std::to_string(failures.runs) + (failures.runs == 1 ? " run" : " runs") + " failed\n";
}

// The false given to share_verdict says that more of this share is not better: it counts failures,
// so a rise is the bad direction.
std::string headline(const ShareChange& failures) {
  return "failure share " + percent_text(failures.before.share) + " % -> " +
         percent_text(failures.after.share) + " %: " + points_text(failures.change.diff) +
         " points (" + confidence_text() + " interval " + change_interval_text(failures.change) +
         "): " + share_verdict(failures.shift, false) + "\n";
}

// The pairs by which of their runs failed, and McNemar's test of those in which one did.
std::string paired_lines(const PairedView& paired) {
  const PairCounts& counts = paired.counts;
  // Pairs whose two runs ended alike say nothing about a change, so McNemar's test rests on the
  // others: with 3 failed only before and 1 only after, the line speaks of 4 pairs, however many
  // there are in all.
  const std::uint64_t discordant = counts.only_before + counts.only_after;
  return "pairs: " + std::to_string(counts.pairs()) + " (seed " + std::to_string(paired.seed) +
         "): only before failed " + std::to_string(counts.only_before) + ", only after failed " +
         std::to_string(counts.only_after) + ", both " + std::to_string(counts.both) +
         ", neither " + std::to_string(counts.neither) + "\npaired: McNemar's exact test on the " +
         std::to_string(discordant) + (discordant == 1 ? " pair" : " pairs") +
         " in which one run failed, " + p_text(paired.p) + ": " +
         share_verdict(paired.shift, false) + "\n";
}

// The widths here must match the header line in comparison_text. The interval's 20 characters, for
// instance, are its 7 spaces, "95 %" and " interval"; change one side and the columns drift apart.
// For the kind of passing runs more is better, hence the run class passed to share_verdict.
std::string kind_line(const KindChange& kind_change) {
  const ShareChange& change = kind_change.change;
  return padded_left(std::to_string(change.before.count), 7) +
         padded_left(percent_text(change.before.share), 8) + " %" +
         padded_left(std::to_string(change.after.count), 9) +
         padded_left(percent_text(change.after.share), 8) + " %" +
         padded_left(points_text(change.change.diff), 9) +
         padded_left(change_interval_text(change.change), 20) + "   " +
         padded_right(share_verdict(change.shift, kind_change.kind.run_class == RunClass::ok), 15) +
         "   " + shown_text(kind_change.kind) + "\n";
}

std::string wall_line(const std::optional<WallChange>& passing, const ShareChange& failures) {
  if (!passing) {
    // A soak has no passing run when its failures equal its runs, which also holds for 0 of 0. The
    // last branch names the after soak without testing it, relying on `passing` being empty just
    // when one of the soaks has no pass.
    const char* which =
        failures.before.count == failures.before.runs
            ? (failures.after.count == failures.after.runs ? "either soak" : "the before soak")
            : "the after soak";
    return std::string("wall time of the passing runs: not compared, no passing run in ") + which +
           "\n";
  }
  return "wall time of the passing runs, median " + ms_text(passing->before_median, false) +
         " -> " + ms_text(passing->after_median, false) + ": " + shift_text(*passing) + ": " +
         wall_verdict(passing->shift) + " (" + plain_number_text(wall_share_that_matters * 100) +
         " % of the before median is " + ms_text(passing->matters, false) + "; Mann-Whitney " +
         p_text(passing->test.p) + ")\n";
}

// Says something when no change of the failure share was shown. The estimate is missing when the
// before share is 0: half of 0 is 0 again, and runs_to_show has no answer for two equal shares.
std::string runs_line(const Comparison& comparison) {
  const ShareChange& failures = comparison.failure_share;
  if (failures.shift != Shift::none) return "";
  if (!comparison.runs_to_show_half) {
    return "no failure before: there is no share to halve; more runs on each side narrow the "
           "interval of the change\n";
  }
  char runs[32];
  // The estimate is a double already rounded up to whole runs, so no decimals are lost. Going from
  // 1 % to 0.5 % at a 95 % interval and 80 % power gives about 4673 runs on each side.
  std::snprintf(runs, sizeof runs, "%.0f", *comparison.runs_to_show_half);
  return "to show a change to half the before share (" + percent_text(failures.before.share) +
         " % -> " + percent_text(failures.before.share / 2) + " %) takes about " + runs +
         " runs on each side (two-sided " + test_level_text() + ", power " +
         std::to_string(power.percent) + " %)\n";
}

}  // namespace

std::string shift_text(const WallChange& change) {
  const auto& interval = change.change.interval;
  // The unit stands once, after the upper end, so the lower end is written without it. The
  // estimate is shown even where the samples are too small for an interval.
  return "shift " + ms_text(change.change.estimate, true) + " (" +
         (interval ? confidence_text() + " interval " + tenth_ms_number(interval->low, true) +
                         " to " + ms_text(interval->high, true)
                   : "too few runs for a " + confidence_text() + " interval") +
         ")";
}

std::string points_text(double change) {
  if (change == 0) return "0";
  // The sign comes from the unrounded change and the figure from its magnitude, so -0.0025 reads
  // "-0.25" and a tiny change keeps its direction even if its digits round to zero.
  return (change < 0 ? "-" : "+") + percent_text(std::abs(change));
}

std::string comparison_text(const Comparison& comparison, const std::string& before_name,
                            const std::string& after_name) {
  const ShareChange& failures = comparison.failure_share;
  std::string text = side_line("before: ", before_name, failures.before) +
                     side_line("after:  ", after_name, failures.after);
  for (const std::string& note : comparison.unlike) text += "note: " + note + "\n";
  text += "\n" + headline(failures);
  if (comparison.paired) text += paired_lines(*comparison.paired);
  text += "\n";
  text += " before     share    after     share   points       " + confidence_text() +
          " interval   verdict           kind\n";
  for (const KindChange& kind_change : comparison.kinds) text += kind_line(kind_change);
  // The blank line belongs to the offsets, so it is added only when there are some; otherwise two
  // blank lines would follow the kinds.
  if (const std::string offsets = compared_offsets_text(comparison); !offsets.empty()) {
    text += "\n" + offsets;
  }
  text += "\n" + wall_line(comparison.passing, failures);
  return text + runs_line(comparison);
}

}  // namespace soak

/*
 * Turns the events of a test run into console text, in a pretty style with a line for each test
 * and a terse style that shows a pass or an ignored test as one character. The shared base holds
 * the layout both use, and all text leaves through put_plain or put_colored, which flush each
 * time. A run goes from run_start through test_start and test_result for the tests to run_finish,
 * which writes the collected output and the summary. Whether a line's head is written at the start
 * or with the result depends on multi_threaded. The terse writer also counts finished tests and
 * its place in the row, and needs run_start first to know the total.
 */
#include "console_report.hpp"

#include <algorithm>
#include <utility>

#include "report_text.hpp"

namespace runner {

namespace {

// Zero takes the plural too: "0 tests", "1 test", "2 tests". The noun must be one that only needs
// an "s".
std::string count_phrase(std::size_t count, std::string_view noun) {
  std::string text = std::to_string(count) + " " + std::string(noun);
  if (count != 1) text += "s";
  return text;
}

// The order of the tests decides which note wins: an ignored test gets none, whatever else is set,
// and an expected panic comes before the compile modes. The views returned are of literals, so
// they stay valid.
std::string_view mode_note(const TestDescriptor& desc) {
  if (desc.ignore) return {};
  if (desc.should_panic.mode != ShouldPanic::Mode::no) return "should panic";
  if (desc.compile_fail) return "compile fail";
  if (desc.no_run) return "compile";
  return {};
}

}  // namespace

// ---- ConsoleReportBase ----

ConsoleReportBase::ConsoleReportBase(ConsoleOutput& out, bool use_colour, std::size_t name_width,
                                     bool multi_threaded)
    : out_(out),
      use_colour_(use_colour),
      name_width_(name_width),
      multi_threaded_(multi_threaded) {}

// Flushed at once because much of the text ends without a newline; a line's head must be visible
// while its test still runs.
void ConsoleReportBase::put_plain(std::string_view text) {
  out_.write(text);
  out_.flush();
}

// Colour needs both the setting and a real terminal behind the output; otherwise the same text
// goes out plain, so callers need not check.
void ConsoleReportBase::put_colored(std::string_view text, int colour) {
  ConsoleTerminal* terminal = out_.terminal();
  if (!use_colour_ || terminal == nullptr) {
    put_plain(text);
    return;
  }
  terminal->set_foreground(colour);
  terminal->write(text);
  // Without the reset, the plain text that follows would take on this colour.
  terminal->reset_colours();
  terminal->flush();
}

void ConsoleReportBase::test_discovered(const TestDescriptor& desc) {
  put_plain(std::string(desc.name) + ": " + std::string(type_word(desc)) + "\n");
}

void ConsoleReportBase::test_timeout(const TestDescriptor& desc, Duration running_for) {
  put_plain("test " + std::string(desc.name) + " has been running for over " +
            seconds_number(running_for) + " seconds\n");
}

void ConsoleReportBase::write_run_header(std::size_t test_count,
                                         std::optional<std::uint64_t> shuffle_seed) {
  std::string text = "\nrunning " + count_phrase(test_count, "test");
  if (shuffle_seed) text += " (shuffle seed: " + std::to_string(*shuffle_seed) + ")";
  put_plain(text + "\n");
}

// Only benchmarks run as benchmarks line up in a column; their names are the marked ones.
void ConsoleReportBase::write_line_head(const TestDescriptor& desc) {
  std::string name(desc.name);
  // Pads to the column: a name of 15 in a width of 20 gets 5 spaces. The size test also keeps the
  // unsigned subtraction from wrapping for a longer name.
  if (desc.is_benchmark() && name.size() < name_width_) name.append(name_width_ - name.size(), ' ');
  const std::string_view note = mode_note(desc);
  if (note.empty()) {
    put_plain("test " + name + " ... ");
  } else {
    put_plain("test " + name + " - " + std::string(note) + " ... ");
  }
}

// Writes the heading twice: first above the captured output of the tests that have any, then above
// the list of all the names.
void ConsoleReportBase::write_results_section(std::string_view heading,
                                              const std::vector<TestWithOutput>& list) {
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict, a compiler fault inside
  // std::string) about "literal" + std::string.
  std::string heading_line = "\n";
  heading_line.append(heading).append(":\n");
  put_plain(heading_line);
  std::vector<std::string_view> names;
  std::string blocks;
  for (const TestWithOutput& entry : list) {
    names.push_back(entry.desc.name);
    // The name is already noted, so a test that printed nothing is still listed below.
    if (entry.output.empty()) continue;
    blocks += "---- " + std::string(entry.desc.name) + " stdout ----\n";
    entry.output.append_text_to(blocks);
    blocks += "\n";
  }
  if (!blocks.empty()) {
    put_plain("\n");
    put_plain(blocks);
  }
  put_plain(heading_line);
  // Only the views are sorted; the output blocks above keep the order of the list.
  std::sort(names.begin(), names.end());
  for (std::string_view name : names) put_plain("    " + std::string(name) + "\n");
}

// Written in parts so that only the result word is coloured. The word follows `passed` as the
// caller gives it and is not worked out from the counts.
void ConsoleReportBase::write_summary(const RunSummary& summary, bool passed) {
  put_plain("\ntest result: ");
  if (passed) {
    put_colored("ok", colour::green);
  } else {
    put_colored("FAILED", colour::red);
  }
  put_plain(". " + std::to_string(summary.passed) + " passed; " + std::to_string(summary.failed) +
            " failed; " + std::to_string(summary.ignored) + " ignored; " +
            std::to_string(summary.measured) + " measured; " +
            std::to_string(summary.filtered_out) + " filtered out");
  if (summary.exec_time) put_plain("; finished in " + seconds_text(*summary.exec_time, 2) + "s");
  put_plain("\n\n");
}

// ---- PrettyReportWriter ----

PrettyReportWriter::PrettyReportWriter(ConsoleOutput& out, bool use_colour, std::size_t name_width,
                                       bool multi_threaded,
                                       std::optional<TimeThresholds> thresholds)
    : ConsoleReportBase(out, use_colour, name_width, multi_threaded), thresholds_(thresholds) {}

void PrettyReportWriter::discovery_finish(const DiscoveryTally& tally) {
  // The blank line sets the totals apart from the discovered names, so it is left out when there
  // were none.
  if (tally.tests + tally.benchmarks != 0) put_plain("\n");
  put_plain(count_phrase(tally.tests, "test") + ", " + count_phrase(tally.benchmarks, "benchmark") +
            "\n");
}

void PrettyReportWriter::run_start(std::size_t test_count,
                                   std::optional<std::uint64_t> shuffle_seed) {
  write_run_header(test_count, shuffle_seed);
}

// In a one-thread run the head goes out before the test runs, so whatever the test prints
// with capture off stands between the head and the result word.
void PrettyReportWriter::test_start(const TestDescriptor& desc) {
  if (!multi_threaded()) write_line_head(desc);
}

void PrettyReportWriter::test_result(const TestDescriptor& desc, const TestOutcome& outcome,
                                     std::optional<Duration> exec_time,
                                     const CapturedOutput& /*output*/,
                                     const RunSummary& /*summary*/) {
  // With several threads other tests may report in between, so the head waits for the result and
  // the line is written in one go. In a one-thread run test_start has already written it.
  if (multi_threaded()) write_line_head(desc);
  write_result_word(desc, outcome);
  write_time_suffix(desc, exec_time);
  put_plain("\n");
}

void PrettyReportWriter::write_result_word(const TestDescriptor& desc, const TestOutcome& outcome) {
  switch (outcome.variant) {
    case TestOutcome::Variant::ok: put_colored("ok", colour::green); return;
    // Both kinds of failure show the same word; a message is not printed on this line.
    case TestOutcome::Variant::failed:
    case TestOutcome::Variant::failed_with_message: put_colored("FAILED", colour::red); return;
    case TestOutcome::Variant::time_limit_exceeded:
      put_colored("FAILED (time limit exceeded)", colour::red);
      return;
    case TestOutcome::Variant::ignored:
      if (desc.ignore_message) {
        put_colored("ignored, " + std::string(*desc.ignore_message), colour::yellow);
      } else {
        put_colored("ignored", colour::yellow);
      }
      return;
    case TestOutcome::Variant::benchmarked:
      put_colored("bench", colour::cyan);
      put_plain(": " + bench_summary_text(outcome.samples));
      return;
  }
}

void PrettyReportWriter::write_time_suffix(const TestDescriptor& desc,
                                           std::optional<Duration> exec_time) {
  // Needs both thresholds and a measured time; without either the line ends after the result word.
  if (!thresholds_ || !exec_time) return;
  const std::string text = time_suffix(*exec_time);
  // The critical limit is tried first, so a time that meets both tests is red rather than yellow.
  if (use_colour() && thresholds_->is_critical(desc.kind, *exec_time)) {
    put_colored(text, colour::red);
  } else if (use_colour() && thresholds_->is_warn(desc.kind, *exec_time)) {
    put_colored(text, colour::yellow);
  } else {
    put_plain(text);
  }
}

void PrettyReportWriter::run_finish(const RunSummary& summary, bool passed) {
  if (summary.show_output) write_results_section("successes", summary.successes);
  // The failed count covers two lists, and each is checked on its own so that no heading stands
  // over an empty section.
  if (summary.failed != 0) {
    if (!summary.failures.empty()) write_results_section("failures", summary.failures);
    if (!summary.time_failures.empty()) {
      write_results_section("failures (time limit exceeded)", summary.time_failures);
    }
  }
  write_summary(summary, passed);
}

// ---- TerseReportWriter ----

TerseReportWriter::TerseReportWriter(ConsoleOutput& out, bool use_colour, std::size_t name_width,
                                     bool multi_threaded)
    : ConsoleReportBase(out, use_colour, name_width, multi_threaded) {}

void TerseReportWriter::run_start(std::size_t test_count,
                                  std::optional<std::uint64_t> shuffle_seed) {
  write_run_header(test_count, shuffle_seed);
  // Kept for the progress marks and for the note on a single ignored test, so it must be set
  // before results arrive.
  announced_count_ = test_count;
}

void TerseReportWriter::test_start(const TestDescriptor& desc) {
  // Other tests get no head in this style: their result is one character, or a line of its own on
  // failure.
  if (!multi_threaded() && desc.is_benchmark()) write_line_head(desc);
}

void TerseReportWriter::test_result(const TestDescriptor& desc, const TestOutcome& outcome,
                                    std::optional<Duration> /*exec_time*/,
                                    const CapturedOutput& /*output*/,
                                    const RunSummary& /*summary*/) {
  switch (outcome.variant) {
    case TestOutcome::Variant::ok: write_one_character(".", colour::green); return;
    case TestOutcome::Variant::ignored: write_one_character("i", colour::yellow); return;
    case TestOutcome::Variant::failed:
    case TestOutcome::Variant::failed_with_message:
    case TestOutcome::Variant::time_limit_exceeded: write_failure_line(desc); return;
    case TestOutcome::Variant::benchmarked:
      if (multi_threaded()) write_line_head(desc);
      put_colored("bench", colour::cyan);
      put_plain(": " + bench_summary_text(outcome.samples) + "\n");
      return;
  }
}

void TerseReportWriter::write_one_character(std::string_view character, int colour) {
  put_colored(character, colour);
  ++done_count_;
  ++line_column_;
  // The mark sets the column back to 0, so a row closes after 87 characters. In a run of 200 tests
  // that pass, the first row ends with " 87/200".
  if (line_column_ % 88 == 87) write_progress_mark();
}

void TerseReportWriter::write_progress_mark() {
  // Appended piece by piece, as in write_results_section (g++ 12's false -Wrestrict).
  std::string mark = " ";
  mark.append(std::to_string(done_count_)).append("/").append(std::to_string(announced_count_));
  mark.append("\n");
  put_plain(mark);
  line_column_ = 0;
}

void TerseReportWriter::write_failure_line(const TestDescriptor& desc) {
  // Closes a partly filled row so that the name starts on a new line. The mark comes before the
  // count goes up and so leaves this test out: a failure after 5 passes of 10 writes " 5/10"
  // first.
  if (line_column_ != 0) write_progress_mark();
  ++done_count_;
  put_plain(std::string(desc.name) + " --- ");
  put_colored("FAILED", colour::red);
  put_plain("\n");
}

void TerseReportWriter::write_single_ignored_note(const RunSummary& summary) {
  // Applies only when the run had one test and it was ignored; the "i" in the row gives no reason,
  // so its message is written here.
  if (announced_count_ != 1 || summary.ignored_tests.size() != 1) return;
  const TestDescriptor& desc = summary.ignored_tests.front().desc;
  if (!desc.ignore_message) return;
  put_plain("test: " + std::string(desc.name) +
            ", ignore_message: " + std::string(*desc.ignore_message) + "\n\n");
}

void TerseReportWriter::run_finish(const RunSummary& summary, bool passed) {
  if (summary.show_output) write_results_section("successes", summary.successes);
  if (summary.failed != 0) write_results_section("failures", summary.failures);
  // A row of characters may still be open when the run ends; the newline that begins the summary,
  // like the one before each section heading, closes it.
  write_summary(summary, passed);
  write_single_ignored_note(summary);
}

}  // namespace runner

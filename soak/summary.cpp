/*
 * Keeps the runs of a soak grouped by kind, writes them as a JSON document and reads such
 * documents back. `Summary::add` is the one way runs get in, whether they come from `merge` or
 * from `read_row`, and it keeps the rows, the kind index, the order and the counters in step.
 * Writing goes from a SoakModel through `summary_document` to text. Reading bounds the nesting
 * first, then checks the layout, then each member, and last that the run counts agree. The tables
 * of decision names and offset members serve both directions, so the writer and the reader share
 * their spelling.
 */
#include "summary.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "model.hpp"
#include "options.hpp"
#include "platform/platform.hpp"
#include "summary_json.hpp"
#include "text/text.hpp"
#include "texts.hpp"

namespace soak {
namespace {

using nlohmann::json;
// Written in the order of its members here, so that a reader meets the layout first.
using ordered = nlohmann::ordered_json;

// The names of the decisions as summaries write them.
constexpr std::pair<Decision, const char*> decision_names[] = {
    {Decision::none, "none"},
    {Decision::at_most_p0, "at most p0"},
    {Decision::at_least_p1, "at least p1"}};

// `read_decide` looks the text up in the same table, so a new Decision needs an entry there;
// without one it would be written as "none" and read back as undecided.
const char* decision_name(Decision decision) {
  for (const auto& [known, name] : decision_names) {
    if (known == decision) return name;
  }
  return "none";
}

// A soak that ran no test gives null. "decided_at" repeats `counted` once there is a decision and
// is null before that, the pairing `read_decide` insists on: a test that decided at run 412 has
// 412 in both.
ordered decide_json(const std::optional<DecideRecord>& decide) {
  if (!decide) return nullptr;
  const bool decided = decide->decision != Decision::none;
  return {{"test", "sequential probability ratio"},
          {"p0", decide->test.p0},
          {"p1", decide->test.p1},
          {"alpha", decide->test.alpha},
          {"beta", decide->test.beta},
          {"max_runs", decide->max_runs},
          {"decision", decision_name(decide->decision)},
          {"decided_at", decided ? ordered(decide->counted) : ordered(nullptr)},
          {"counted", decide->counted},
          {"failures", decide->failures}};
}

ordered soak_json(const SoakRecord& soak) {
  ordered load = nullptr;
  // With one of the two loads known, the object is written with null for the other; with neither,
  // the whole member stays null. `read_soak` takes both forms back to empty optionals.
  if (soak.load_start || soak.load_max) {
    load = {{"start", soak.load_start ? ordered(*soak.load_start) : ordered(nullptr)},
            {"max", soak.load_max ? ordered(*soak.load_max) : ordered(nullptr)}};
  }
  return {{"probe", soak.probe},
          {"probe_args", soak.probe_args},
          {"platform", soak.platform},
          {"start", soak.start},
          {"end", soak.end},
          {"jobs", soak.jobs},
          {"processors", soak.processors},
          {"load_average", load},
          {"interrupted", soak.interrupted},
          {"runs", soak.runs},
          {"decide", decide_json(soak.decide)}};
}

// The members of a run's offsets, in the order of RunOffsets.
constexpr std::pair<const char*, std::optional<double> RunOffsets::*> offset_members[] = {
    {"stream_token", &RunOffsets::stream_token},
    {"hook_started", &RunOffsets::hook_started},
    {"hook_ended", &RunOffsets::hook_ended},
    {"window_left", &RunOffsets::window_left},
    {"listener_end", &RunOffsets::listener_end}};

// A run without offsets becomes null, while a run that has offsets but lacks some of them becomes
// an object with null members. `read_offsets` keeps the two cases apart.
ordered offsets_json(const std::optional<RunOffsets>& offsets) {
  if (!offsets) return nullptr;
  ordered entry = ordered::object();
  for (const auto& [name, member] : offset_members) {
    // `member` is a pointer to a member of RunOffsets, so a new offset needs just one more entry
    // in the table to be both written and read.
    const std::optional<double>& value = (*offsets).*member;
    entry[name] = value ? ordered(tenths(*value)) : ordered(nullptr);
  }
  return entry;
}

// "wall_ms" and "offsets_ms" are parallel lists: entry i of each belongs to the same run. Runs
// without offsets therefore still put a null in the second list, or the lengths would differ and
// the reader would refuse the row.
ordered row_json(const RowFigures& figures) {
  const Row& row = *figures.row;
  ordered walls = ordered::array();
  for (const double wall : row.wall_ms) walls.push_back(tenths(wall));
  ordered offsets = ordered::array();
  for (const auto& run : row.offsets) offsets.push_back(offsets_json(run));
  ordered entry = {{"kind", row.kind.text},
                   {"class", std::string(class_name(row.kind.run_class))},
                   {"count", row.count()}};
  // Merges share, low and high into the row itself, not into a nested object. Doing it here places
  // them before the long lists, as ordered_json keeps the order of insertion.
  entry.update(proportion_document(figures.proportion));
  entry["wall_ms"] = std::move(walls);
  entry["offsets_ms"] = std::move(offsets);
  return entry;
}

// ---- reading -----------------------------------------------------------------------------------

// No summary nests deeper than a few levels; a document that does is refused before its value is
// built, or anything that walks it (a destructor, a dump) recurses once for each level.
constexpr int max_depth = 32;

// What an error quotes of a text it refuses: a short prefix, as JSON.
constexpr std::size_t quoted_bytes = 40;

// The text is cut before it is dumped, so the 40 bytes count what the document held, not the
// escapes that dumping adds. The "..." stands outside the closing quote, which tells a cut text
// from one that ends in dots.
std::string quoted_prefix(std::string_view text) {
  const std::string_view prefix = text::utf8_prefix(text, quoted_bytes);
  // The text may hold bytes that are not UTF-8. By default `dump` throws on those, which would
  // replace the complaint being built with another error; `replace` puts the replacement character
  // there instead.
  const std::string dumped =
      json(std::string(prefix)).dump(-1, ' ', false, json::error_handler_t::replace);
  return prefix.size() < text.size() ? dumped + "..." : dumped;
}

// The parser's own message, shortened: it may quote a whole string of the document.
std::string parse_error_text(const json::exception& error) {
  // A view into the exception's own message, so it is good only while `error` lives; the returned
  // string is a new one.
  const std::string_view what = error.what();
  const std::string_view prefix = text::utf8_prefix(what, 200);
  return text::shown_escaped(prefix) + (prefix.size() < what.size() ? "..." : "");
}

// A first pass over a document that only counts how deep it nests, and stops where it nests
// deeper than max_depth: nothing is built, so nothing recurses. (A parse with a callback could
// count too, but nlohmann's callback parser looks through an array for each object that ends
// in it, which takes the square of the kinds.)
class DepthCheck final : public json::json_sax_t {
 public:
  // Tells the two reasons for a failed pass apart: `sax_parse` returns false both for a syntax
  // error and for a pass that a handler stopped.
  bool too_deep() const { return too_deep_; }

  bool null() override { return true; }
  bool boolean(bool /*value*/) override { return true; }
  bool number_integer(number_integer_t /*value*/) override { return true; }
  bool number_unsigned(number_unsigned_t /*value*/) override { return true; }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override { return true; }
  bool string(string_t& /*value*/) override { return true; }
  bool binary(binary_t& /*value*/) override { return true; }
  bool key(string_t& /*name*/) override { return true; }
  // Returning false from a handler makes `sax_parse` stop at once, so nothing beyond the first
  // level too many is read.
  bool start_object(std::size_t /*elements*/) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t /*elements*/) override { return open(); }
  bool end_array() override { return close(); }
  // Only ends the pass. The message is left to the second parse in `parse_document`, which meets
  // the same error and throws it.
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*error*/) override {
    return false;
  }

 private:
  // With max_depth 32, the 32nd open level still passes and the 33rd sets the flag and stops the
  // pass. As no later call follows, the assignment cannot clear the flag again.
  bool open() {
    too_deep_ = ++depth_ > max_depth;
    return !too_deep_;
  }
  // Lists and objects side by side don't add up: each end gives its level back, so `depth_` is the
  // number of levels open now, not of those seen.
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool too_deep_ = false;
};

// The document, or nullopt when it nests deeper than max_depth. Throws json::exception for what
// is not JSON.
std::optional<json> parse_document(const std::string& bytes) {
  // The bytes are parsed twice. The first pass builds nothing and bounds the depth, so the value
  // that the second one builds has at most max_depth levels. A syntax error in the first pass
  // isn't reported here: it falls through to `json::parse`, which throws it.
  DepthCheck check;
  if (!json::sax_parse(bytes, &check) && check.too_deep()) return std::nullopt;
  return json::parse(bytes);
}

// Reads members of one summary, naming the file and the member in every complaint.
class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  // Never returns, so code after a failed check can rely on what was checked without an else
  // branch or a dummy result.
  [[noreturn]] void fail(const std::string& problem) const {
    throw SummaryError(file_ + ": " + problem);
  }

  // `where` is the path in front of the name, with its dot: "machines[0]." and "probe_args" are
  // reported as machines[0].probe_args, and it is empty at the top level. The reference returned
  // points into the document, which must outlive it.
  const json& list(const json& object, const std::string& name, const std::string& where) const {
    return member(object, name, where, &json::is_array, "a list");
  }
  std::string text(const json& object, const std::string& name, const std::string& where) const {
    return member(object, name, where, &json::is_string, "a string").get<std::string>();
  }
  // The parser stores integers without a sign as unsigned, so this takes 0 and 12 but refuses -1
  // and also 12.0, which is a float.
  std::uint64_t count(const json& object, const std::string& name, const std::string& where) const {
    return member(object, name, where, &json::is_number_unsigned, "a count").get<std::uint64_t>();
  }
  // A count from `low` to `high`, what it counts named in the complaint.
  std::uint64_t count_in(const json& object, const std::string& name, const std::string& where,
                         std::uint64_t low, std::uint64_t high, const std::string& of) const {
    const std::uint64_t value = count(object, name, where);
    if (value < low || value > high) {
      fail("member \"" + where + name + "\" is " + std::to_string(value) + ", not a count of " +
           of + " from " + std::to_string(low) + " to " + std::to_string(high));
    }
    return value;
  }
  bool flag(const json& object, const std::string& name, const std::string& where) const {
    return member(object, name, where, &json::is_boolean, "true or false").get<bool>();
  }
  // Takes integers too, so a rate or a load written as 1 reads like 1.0.
  double number(const json& object, const std::string& name, const std::string& where) const {
    return member(object, name, where, &json::is_number, "a number").get<double>();
  }
  // null or absent: nullopt.
  std::optional<double> optional_number(const json& object, const std::string& name,
                                        const std::string& where) const {
    // Only absence and null mean "no value". A member of a wrong type, such as a string, goes on
    // to `number` and is refused there.
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) return std::nullopt;
    return number(object, name, where);
  }

 private:
  // The typed readers above pass the json type test they need as `is_right`, and `right` is its
  // wording in the complaint. Testing here, before their `get`, matters because a `get` of the
  // wrong type would throw json's own exception, not a SummaryError.
  const json& member(const json& object, const std::string& name, const std::string& where,
                     bool (json::*is_right)() const noexcept, const char* right) const {
    const auto found = object.find(name);
    if (found == object.end() || !((*found).*is_right)()) {
      fail("member \"" + where + name + "\" is missing or not " + right);
    }
    return *found;
  }

  std::string file_;
};

// The record of a soak that decided (member "decide"), checked as the command line checks a
// test: 0 < p0 < p1 < 1, the error rates in their range, and a decision that fell at the runs
// counted.
DecideRecord read_decide(const Reader& reader, const json& object, const std::string& where) {
  if (!object.is_object()) reader.fail("\"" + where + "\" is not an object");
  const std::string at = where + ".";
  DecideRecord decide;
  decide.test = {reader.number(object, "p0", at), reader.number(object, "p1", at),
                 reader.number(object, "alpha", at), reader.number(object, "beta", at)};
  const RateTest& test = decide.test;
  // Both ends of the range are allowed.
  const auto error_rate = [](double rate) {
    return rate >= lowest_error_rate && rate <= highest_error_rate;
  };
  // Written as a negated chain, so it also refuses p0 equal to p1. For equal rates the
  // log-likelihood ratio would stay at 0 and no run could tell them apart.
  if (!(test.p0 > 0 && test.p0 < test.p1 && test.p1 < 1) || !error_rate(test.alpha) ||
      !error_rate(test.beta)) {
    reader.fail("\"" + where + "\" is no test of two rates");
  }
  decide.max_runs = reader.count(object, "max_runs", at);
  const std::string decision = reader.text(object, "decision", at);
  const auto* const known =
      std::find_if(std::begin(decision_names), std::end(decision_names),
                   [&](const auto& entry) { return decision == entry.second; });
  if (known == std::end(decision_names)) {
    reader.fail("member \"" + at + "decision\" is \"" + decision + "\", no decision");
  }
  decide.decision = known->first;
  decide.counted = reader.count(object, "counted", at);
  decide.failures = reader.count(object, "failures", at);
  // Looked up by hand, as null is a valid value here and an absent member counts as null.
  const auto decided_at = object.find("decided_at");
  const bool at_counted = decided_at != object.end() && decided_at->is_number_unsigned() &&
                          decided_at->get<std::uint64_t>() == decide.counted;
  const bool undecided = decided_at == object.end() || decided_at->is_null();
  // An undecided test must have no "decided_at", and a decided one must name exactly the runs
  // counted: with "at least p1" and 412 counted, 412 passes, while 411 or null is refused.
  if (decide.decision == Decision::none ? !undecided : !at_counted) {
    reader.fail("member \"" + at + "decided_at\" does not go with its decision");
  }
  // Together the two tests keep failures <= counted <= max_runs. The first also protects
  // `log_likelihood_ratio`, where runs - failures is unsigned and would wrap.
  if (decide.failures > decide.counted || decide.counted > decide.max_runs) {
    reader.fail("\"" + where + "\" counts more than it ran");
  }
  return decide;
}

// Members are checked in the order they are read, so the first bad one is the one reported.
// "load_average" and "decide" may be absent or null, with the same meaning; the others are
// required. The start and end are kept as text and not checked as times.
SoakRecord read_soak(const Reader& reader, const json& object, const std::string& where) {
  if (!object.is_object()) reader.fail("\"" + where + "\" is not an object");
  SoakRecord soak;
  const std::string at = where + ".";
  soak.probe = reader.text(object, "probe", at);
  for (const json& arg : reader.list(object, "probe_args", at)) {
    if (!arg.is_string()) reader.fail("member \"" + at + "probe_args\" holds a non-string");
    soak.probe_args.push_back(arg.get<std::string>());
  }
  soak.platform = reader.text(object, "platform", at);
  soak.start = reader.text(object, "start", at);
  soak.end = reader.text(object, "end", at);
  soak.jobs =
      static_cast<unsigned>(reader.count_in(object, "jobs", at, 1, max_jobs, "runs at once"));
  // The upper limit is what an unsigned holds, so the cast cannot cut the value short; 0
  // processors is accepted, unlike 0 jobs.
  soak.processors = static_cast<unsigned>(reader.count_in(
      object, "processors", at, 0, std::numeric_limits<unsigned>::max(), "processors"));
  const auto load = object.find("load_average");
  if (load != object.end() && !load->is_null()) {
    if (!load->is_object()) reader.fail("member \"" + at + "load_average\" is not an object");
    soak.load_start = reader.optional_number(*load, "start", at + "load_average.");
    soak.load_max = reader.optional_number(*load, "max", at + "load_average.");
  }
  soak.interrupted = reader.flag(object, "interrupted", at);
  soak.runs = reader.count(object, "runs", at);
  const auto decide = object.find("decide");
  if (decide != object.end() && !decide->is_null()) {
    soak.decide = read_decide(reader, *decide, at + "decide");
  }
  return soak;
}

// The runs' offsets of a row of `runs` runs; a summary written before the soak read timelines has
// none, and its runs count as runs without a timeline.
std::vector<std::optional<RunOffsets>> read_offsets(const Reader& reader, const json& row,
                                                    const std::string& at, std::size_t runs) {
  // Starts with one empty entry a run, so the early return and the skipped nulls below already
  // give the right result.
  std::vector<std::optional<RunOffsets>> offsets(runs);
  if (!row.contains("offsets_ms")) return offsets;
  const json& list = reader.list(row, "offsets_ms", at);
  // Must come before the loop, which indexes the list by run and relies on the lengths being
  // equal.
  if (list.size() != runs) reader.fail("member \"" + at + "offsets_ms\" is not one per wall time");
  for (std::size_t i = 0; i < runs; ++i) {
    if (list[i].is_null()) continue;
    if (!list[i].is_object()) reader.fail("member \"" + at + "offsets_ms\" holds a non-object");
    RunOffsets run;
    const std::string where = at + "offsets_ms[" + std::to_string(i) + "].";
    for (const auto& [name, member] : offset_members) {
      run.*member = reader.optional_number(list[i], name, where);
    }
    // Set even if each offset in the object was null: the run then has a RunOffsets with nothing
    // in it, not an empty optional, and is written back as an object again.
    offsets[i] = run;
  }
  return offsets;
}

// Reads the row `where` into `summary`, where no row of its kind may be yet.
void read_row(const Reader& reader, const json& object, const std::string& where,
              Summary& summary) {
  // Runs are added only after the whole row has been checked. A row with an empty "wall_ms" and a
  // count of 0 passes, but leaves no trace in the summary, because rows come into being with their
  // first run.
  if (!object.is_object()) reader.fail("\"" + where + "\" is not an object");
  const std::string at = where + ".";
  Kind kind;
  kind.text = reader.text(object, "kind", at);
  const std::string class_name_given = reader.text(object, "class", at);
  const auto run_class = class_from_name(class_name_given);
  if (!run_class) {
    reader.fail("member \"" + at + "class\" is " + quoted_prefix(class_name_given) + ", no class");
  }
  kind.run_class = *run_class;
  if (kind.text.empty()) reader.fail("member \"" + at + "kind\" is empty");
  // Without this test `add` would quietly pour the second row's runs into the first, as it does on
  // purpose for `merge`.
  if (summary.find(kind) != nullptr) {
    reader.fail("\"" + where + "\" is a kind that came before (class " +
                quoted_prefix(class_name_given) + ", kind " + quoted_prefix(kind.text) + ")");
  }
  const json& walls = reader.list(object, "wall_ms", at);
  if (reader.count(object, "count", at) != walls.size()) {
    reader.fail("member \"" + at + "count\" is not the number of its wall times");
  }
  for (const json& wall : walls) {
    // The type test has to stand first: `get<double>` on a string would throw a json exception
    // that `read_summary` doesn't catch at this stage. A time of 0 is allowed.
    if (!wall.is_number() || wall.get<double>() < 0) {
      reader.fail("member \"" + at + "wall_ms\" holds something other than a time");
    }
  }
  const std::vector<std::optional<RunOffsets>> offsets =
      read_offsets(reader, object, at, walls.size());
  for (std::size_t i = 0; i < walls.size(); ++i)
    summary.add(kind, walls[i].get<double>(), offsets[i]);
}

// The runs of the soaks, added as they are read: a sum beyond what a count holds is refused.
std::uint64_t soak_runs(const Reader& reader, const std::vector<SoakRecord>& soaks) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < soaks.size(); ++i) {
    // Compares with the room left instead of adding first, because an unsigned sum wraps silently.
    // If the sum is 5 below the maximum, 5 more runs fit and 6 are refused; wrapped, they would
    // give 0, which could pass for a true total.
    if (soaks[i].runs > std::numeric_limits<std::uint64_t>::max() - sum) {
      reader.fail("member \"machines[" + std::to_string(i) +
                  "].runs\" makes the runs of the machines more than " +
                  std::to_string(std::numeric_limits<std::uint64_t>::max()));
    }
    sum += soaks[i].runs;
  }
  return sum;
}

}  // namespace

// ---- the summary -------------------------------------------------------------------------------

void Summary::add(const Kind& kind, double wall_ms, const std::optional<RunOffsets>& offsets) {
  // A new kind gets the index its row is about to have, so the row must be appended right after.
  // For a known kind `try_emplace` changes nothing and returns the old index. Runs of kinds A, B,
  // A give rows 0 and 1 and, while the order is known, the order 0, 1, 0.
  const auto [found, is_new] = row_of_.try_emplace(kind, rows_.size());
  if (is_new) rows_.push_back({kind, {}, {}});
  rows_[found->second].wall_ms.push_back(wall_ms);
  // Pushed for each run, even when empty, to keep both lists of the row equally long; `merge` and
  // `row_json` count on that.
  rows_[found->second].offsets.push_back(offsets);
  if (order_known_) order_.push_back(static_cast<std::uint32_t>(found->second));
  ++runs_;
  if (kind.run_class != RunClass::ok) ++failures_;
}

// Returns null for a kind with no runs yet. The pointer leads into `rows_`, so a later `add` that
// appends a row may leave it dangling.
const Row* Summary::find(const Kind& kind) const {
  const auto found = row_of_.find(kind);
  return found == row_of_.end() ? nullptr : &rows_[found->second];
}

// Also stops `add` from recording any further order, so that a partial one can't be taken for the
// whole. `merge` and `read_summary` call it before their first `add`, since they add runs kind by
// kind and not as they ran.
void Summary::forget_order() {
  order_known_ = false;
  order_ = {};
}

// The times come row by row, so with more than one passing kind they are not in the order of the
// runs.
std::vector<double> Summary::passing_wall_ms() const {
  std::vector<double> walls;
  for (const Row& row : rows_) {
    if (row.kind.run_class == RunClass::ok) {
      walls.insert(walls.end(), row.wall_ms.begin(), row.wall_ms.end());
    }
  }
  return walls;
}

// Runs of the same kind from different summaries end up in one row, and rows appear in the order
// their kinds are first met. Nothing here notices a soak given twice, whose runs would count
// double; `repeated_soak` finds those. No summaries give an empty one.
Summary merge(const std::vector<Summary>& summaries) {
  Summary sum;
  sum.forget_order();
  for (const Summary& summary : summaries) {
    sum.soaks.insert(sum.soaks.end(), summary.soaks.begin(), summary.soaks.end());
    for (const Row& row : summary.rows()) {
      for (std::size_t i = 0; i < row.wall_ms.size(); ++i) {
        sum.add(row.kind, row.wall_ms[i], row.offsets[i]);
      }
    }
  }
  return sum;
}

// Used for a row and for the failures as a whole, so both spell a share and its interval alike.
ordered proportion_document(const Proportion& proportion) {
  return {{"share", proportion.share},
          {"low", proportion.interval.low},
          {"high", proportion.interval.high}};
}

// The failures, the shares and the percentiles are written for other readers of the file:
// `read_summary` ignores them and works from the rows, so editing them in a file changes nothing
// it returns.
ordered summary_document(const SoakModel& model) {
  ordered soaks = ordered::array();
  for (const SoakRecord& soak : model.soaks()) soaks.push_back(soak_json(soak));
  ordered rows = ordered::array();
  for (const RowFigures& figures : model.rows()) rows.push_back(row_json(figures));
  ordered passing = nullptr;
  // Stays null when the model has no percentiles to give.
  if (const auto& p = model.passing_percentiles()) {
    passing = {{"p50", tenths(p->p50)},
               {"p90", tenths(p->p90)},
               {"p99", tenths(p->p99)},
               {"max", tenths(p->max)}};
  }
  // Two different things share this name: the model's is an optional proportion, the summary's is
  // the plain count of runs that are not ok.
  const auto& failures = model.failures();
  return {{"layout", summary_layout},
          {"machines", std::move(soaks)},
          {"runs", model.runs()},
          {"failures", model.summary().failures()},
          {"failure_share", failures ? proportion_document(*failures) : ordered(nullptr)},
          {"kinds", std::move(rows)},
          {"passing_wall_ms", std::move(passing)}};
}

std::string summary_json(const SoakModel& model) { return summary_document(model).dump(2) + "\n"; }

// Problems with opening, parsing or checking the file all surface as SummaryError, so a caller has
// one type to catch for them. The summary is returned only once each check has passed.
Summary read_summary(const std::filesystem::path& path) {
  const Reader reader(platform::utf8_from_path(path));
  std::string bytes;
  try {
    bytes = platform::read_file(path);
  } catch (const std::system_error& error) {
    throw SummaryError(platform::describe(error));
  }
  std::optional<json> parsed;
  try {
    parsed = parse_document(bytes);
  } catch (const json::exception& error) {
    // `fail` doesn't return, so below this block `parsed` is empty for one reason only: the
    // nesting.
    reader.fail("not JSON: " + parse_error_text(error));
  }
  if (!parsed) {
    reader.fail("not a duplex_soak summary (it nests deeper than " + std::to_string(max_depth) +
                " levels)");
  }
  const json& document = *parsed;
  if (!document.is_object() || !document.contains("layout")) {
    reader.fail("not a duplex_soak summary (it has no \"layout\")");
  }
  const json& layout = document.at("layout");
  if (!layout.is_string()) reader.fail("not a duplex_soak summary (its \"layout\" is no string)");
  // Checked before any other member is read, so that a file of another layout is refused for its
  // layout and not for some member it happens to lack.
  if (layout != summary_layout) {
    reader.fail("a summary of layout " + quoted_prefix(layout.get<std::string>()) + ", not \"" +
                summary_layout + "\"");
  }
  Summary summary;
  // The file groups its runs by kind, so the order they ran in can't be recovered from it.
  summary.forget_order();
  const json& soaks = reader.list(document, "machines", "");
  for (std::size_t i = 0; i < soaks.size(); ++i) {
    summary.soaks.push_back(read_soak(reader, soaks[i], "machines[" + std::to_string(i) + "]"));
  }
  const json& rows = reader.list(document, "kinds", "");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    read_row(reader, rows[i], "kinds[" + std::to_string(i) + "]", summary);
  }
  // Three totals must agree: the "runs" member, the sum over the machines and the wall times
  // actually added. Machines with 60 and 40 runs need 100 wall times and "runs" 100. The sum is
  // made first, so an overflow is reported as such.
  const std::uint64_t runs_of_soaks = soak_runs(reader, summary.soaks);
  if (reader.count(document, "runs", "") != summary.runs() || runs_of_soaks != summary.runs()) {
    reader.fail("its run counts do not add up");
  }
  return summary;
}

// Two records are the same soak when they compare equal as map keys. The search goes through the
// summaries in order and stops at the first repeat, returning the earlier place and then the
// later: the same record first in summaries 0 and 2 gives {0, 0} and {2, 0}. A repeat within one
// summary is found as well.
std::optional<RepeatedSoak> repeated_soak(const std::vector<Summary>& summaries) {
  std::map<SoakRecord, RepeatedSoak::Place> seen;
  for (std::size_t s = 0; s < summaries.size(); ++s) {
    for (std::size_t m = 0; m < summaries[s].soaks.size(); ++m) {
      const RepeatedSoak::Place place{s, m};
      const auto [found, is_new] = seen.try_emplace(summaries[s].soaks[m], place);
      if (!is_new) return RepeatedSoak{found->second, place};
    }
  }
  return std::nullopt;
}

}  // namespace soak

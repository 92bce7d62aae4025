/*
 * Groups runs by kind, writes the result as indented JSON and reads such JSON back with checks.
 * Summary::add builds the list of kinds, and every total is computed from that list when asked
 * for, so no counter has to be kept in step. read_summary hands one Reader down to read_machine
 * and read_kind, and the first problem ends the reading with a SummaryError. Failure counts,
 * shares, intervals and percentiles are not read back: summary_json works them out again from the
 * wall times. merge passes runs through add too, so merged summaries are grouped by the same rule.
 */
#include "summary.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"

namespace soak {
namespace {

using nlohmann::json;
// Written in the order of its members here, so that a reader meets the layout first.
using ordered = nlohmann::ordered_json;

// Wall times to a tenth of a millisecond: finer is noise, and keeps summaries small.
double tenths(double ms) { return std::round(ms * 10) / 10; }

// Zero runs have no share, so null is returned before wilson_interval would divide by zero. 3 of
// 12 gives a share of 0.25 with the interval's two ends beside it.
ordered share_json(std::uint64_t count, std::uint64_t total) {
  if (total == 0) return nullptr;
  const Interval interval = wilson_interval(count, total);
  return {{"share", static_cast<double>(count) / static_cast<double>(total)},
          {"low", interval.low},
          {"high", interval.high}};
}

ordered machine_json(const Machine& machine) {
  // Stays null when neither load average is known. With only one known, the object is written and
  // the other member is null, which optional_number reads back as nullopt.
  ordered load = nullptr;
  if (machine.load_start || machine.load_max) {
    // Both arms of each choice must have one type, hence the explicit ordered around the number
    // and the null.
    load = {{"start", machine.load_start ? ordered(*machine.load_start) : ordered(nullptr)},
            {"max", machine.load_max ? ordered(*machine.load_max) : ordered(nullptr)}};
  }
  return {{"probe", machine.probe},
          {"probe_args", machine.probe_args},
          {"platform", machine.platform},
          {"start", machine.start},
          {"end", machine.end},
          {"jobs", machine.jobs},
          {"processors", machine.processors},
          {"load_average", load},
          {"interrupted", machine.interrupted},
          {"runs", machine.runs}};
}

// ---- reading -----------------------------------------------------------------------------------

// Reads members of one summary, naming the file and the member in every complaint.
class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  [[noreturn]] void fail(const std::string& problem) const {
    throw SummaryError(file_ + ": " + problem);
  }

  // The reference points into `object`, so the parsed document must outlive its use.
  const json& list(const json& object, const std::string& name, const std::string& where) const {
    return member(object, name, where, &json::is_array, "a list");
  }
  std::string text(const json& object, const std::string& name, const std::string& where) const {
    return member(object, name, where, &json::is_string, "a string").get<std::string>();
  }
  // The parser stores whole numbers from zero up as unsigned, so -1 and 3.0 are both refused.
  std::uint64_t count(const json& object, const std::string& name, const std::string& where) const {
    return member(object, name, where, &json::is_number_unsigned, "a count").get<std::uint64_t>();
  }
  bool flag(const json& object, const std::string& name, const std::string& where) const {
    return member(object, name, where, &json::is_boolean, "true or false").get<bool>();
  }
  // null or absent: nullopt.
  std::optional<double> optional_number(const json& object, const std::string& name,
                                        const std::string& where) const {
    // A value of another type is still an error: member looks it up again and words the complaint
    // as for the others.
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) return std::nullopt;
    return member(object, name, where, &json::is_number, "a number").get<double>();
  }

 private:
  // `where` is the path of the object with its trailing dot, or empty at the top level:
  // "machines[0]." and "probe" are reported as machines[0].probe. `is_right` is the type test to
  // apply, and `right` names that type in the message.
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

Machine read_machine(const Reader& reader, const json& object, const std::string& where) {
  // find on a non-object finds nothing, so without this check a list entry such as 5 would be
  // reported as lacking its "probe".
  if (!object.is_object()) reader.fail("\"" + where + "\" is not an object");
  Machine machine;
  const std::string at = where + ".";
  machine.probe = reader.text(object, "probe", at);
  for (const json& arg : reader.list(object, "probe_args", at)) {
    if (!arg.is_string()) reader.fail("member \"" + at + "probe_args\" holds a non-string");
    machine.probe_args.push_back(arg.get<std::string>());
  }
  machine.platform = reader.text(object, "platform", at);
  machine.start = reader.text(object, "start", at);
  machine.end = reader.text(object, "end", at);
  machine.jobs = static_cast<unsigned>(reader.count(object, "jobs", at));
  machine.processors = static_cast<unsigned>(reader.count(object, "processors", at));
  const auto load = object.find("load_average");
  // Null and absent both leave the two load averages empty.
  if (load != object.end() && !load->is_null()) {
    if (!load->is_object()) reader.fail("member \"" + at + "load_average\" is not an object");
    machine.load_start = reader.optional_number(*load, "start", at + "load_average.");
    machine.load_max = reader.optional_number(*load, "max", at + "load_average.");
  }
  machine.interrupted = reader.flag(object, "interrupted", at);
  machine.runs = reader.count(object, "runs", at);
  return machine;
}

KindRuns read_kind(const Reader& reader, const json& object, const std::string& where) {
  if (!object.is_object()) reader.fail("\"" + where + "\" is not an object");
  const std::string at = where + ".";
  KindRuns kind;
  kind.kind = reader.text(object, "kind", at);
  const std::string class_text = reader.text(object, "class", at);
  const auto run_class = class_from_name(class_text);
  // An unknown class ends the reading, because failures() and passing_wall_ms() sort runs by it.
  if (!run_class) reader.fail("member \"" + at + "class\" is \"" + class_text + "\", no class");
  kind.run_class = *run_class;
  for (const json& wall : reader.list(object, "wall_ms", at)) {
    // The type test comes first: get<double>() on a string would throw the JSON library's own
    // exception instead of a SummaryError.
    if (!wall.is_number() || wall.get<double>() < 0) {
      reader.fail("member \"" + at + "wall_ms\" holds something other than a time");
    }
    kind.wall_ms.push_back(wall.get<double>());
  }
  // The stored count repeats what the list already tells, so it serves as a check: a count of 3
  // beside two wall times is refused.
  if (reader.count(object, "count", at) != kind.count()) {
    reader.fail("member \"" + at + "count\" is not the number of its wall times");
  }
  return kind;
}

}  // namespace

// ---- the summary -------------------------------------------------------------------------------

std::uint64_t Summary::runs() const {
  std::uint64_t total = 0;
  for (const KindRuns& kind : kinds) total += kind.count();
  return total;
}

// Runs that timed out or gave no result count as well: 7 ok, 2 timed_out and 1 failure make 3.
std::uint64_t Summary::failures() const {
  std::uint64_t total = 0;
  for (const KindRuns& kind : kinds) {
    if (kind.run_class != RunClass::ok) total += kind.count();
  }
  return total;
}

// The kind's text alone is the key. A known kind keeps the class it was first added with;
// `run_class` is used only for a new kind, which goes to the end of the list.
void Summary::add(RunClass run_class, const std::string& kind, double wall_ms) {
  for (KindRuns& known : kinds) {
    if (known.kind == kind) {
      known.wall_ms.push_back(wall_ms);
      return;
    }
  }
  kinds.push_back({kind, run_class, {wall_ms}});
}

// Several kinds may be of class ok. Their times are joined kind by kind, not in the order the runs
// finished, which does not matter to percentiles because it sorts its own copy.
std::vector<double> Summary::passing_wall_ms() const {
  std::vector<double> walls;
  for (const KindRuns& kind : kinds) {
    if (kind.run_class == RunClass::ok)
      walls.insert(walls.end(), kind.wall_ms.begin(), kind.wall_ms.end());
  }
  return walls;
}

// Percentiles are taken from the times as held and rounded only when written. All text must be
// UTF-8, or dump throws.
std::string summary_json(const Summary& summary) {
  const std::uint64_t runs = summary.runs();
  ordered machines = ordered::array();
  for (const Machine& machine : summary.machines) machines.push_back(machine_json(machine));
  ordered kinds = ordered::array();
  for (const KindRuns& kind : summary.kinds) {
    ordered walls = ordered::array();
    for (const double wall : kind.wall_ms) walls.push_back(tenths(wall));
    ordered entry = {{"kind", kind.kind},
                     {"class", std::string(class_name(kind.run_class))},
                     {"count", kind.count()}};
    // update needs an object, and share_json returns null only for a total of zero. A kind made by
    // add holds at least one run, so the total is above zero. The long list of wall times is added
    // last, after the short figures.
    entry.update(share_json(kind.count(), runs));
    entry["wall_ms"] = std::move(walls);
    kinds.push_back(std::move(entry));
  }
  ordered passing = nullptr;
  if (const auto p = percentiles(summary.passing_wall_ms())) {
    passing = {{"p50", tenths(p->p50)},
               {"p90", tenths(p->p90)},
               {"p99", tenths(p->p99)},
               {"max", tenths(p->max)}};
  }
  const ordered document = {{"layout", summary_layout},
                            {"machines", std::move(machines)},
                            {"runs", runs},
                            {"failures", summary.failures()},
                            {"failure_share", share_json(summary.failures(), runs)},
                            {"kinds", std::move(kinds)},
                            {"passing_wall_ms", std::move(passing)}};
  return document.dump(2) + "\n";
}

Summary read_summary(const std::filesystem::path& path) {
  const Reader reader(platform::utf8_from_path(path));
  std::string bytes;
  // A file that cannot be read raises a system error, turned into a SummaryError here so that
  // callers handle one type for a missing file and a malformed one.
  try {
    bytes = platform::read_file(path);
  } catch (const std::system_error& error) {
    throw SummaryError(platform::describe(error));
  }
  json document;
  try {
    document = json::parse(bytes);
  } catch (const json::exception& error) {
    reader.fail(std::string("not JSON: ") + error.what());
  }
  if (!document.is_object() || !document.contains("layout")) {
    reader.fail("not a duplex_soak summary (it has no \"layout\")");
  }
  // Checked before the other members, so that a different layout is reported as such and not as
  // some missing member. dump shows the value found, whatever its type.
  if (document["layout"] != summary_layout) {
    reader.fail("a summary of layout " + document["layout"].dump() + ", not \"" + summary_layout +
                "\"");
  }
  Summary summary;
  const json& machines = reader.list(document, "machines", "");
  for (std::size_t i = 0; i < machines.size(); ++i) {
    summary.machines.push_back(
        read_machine(reader, machines[i], "machines[" + std::to_string(i) + "]"));
  }
  const json& kinds = reader.list(document, "kinds", "");
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    summary.kinds.push_back(read_kind(reader, kinds[i], "kinds[" + std::to_string(i) + "]"));
  }
  // Kinds and machines must account for the same runs: "runs" of 10 needs 10 wall times over all
  // kinds and machines whose own runs sum to 10.
  std::uint64_t machine_runs = 0;
  for (const Machine& machine : summary.machines) machine_runs += machine.runs;
  if (reader.count(document, "runs", "") != summary.runs() || machine_runs != summary.runs()) {
    reader.fail("its run counts do not add up");
  }
  return summary;
}

Summary merge(const std::vector<Summary>& summaries) {
  Summary sum;
  for (const Summary& summary : summaries) {
    sum.machines.insert(sum.machines.end(), summary.machines.begin(), summary.machines.end());
    for (const KindRuns& kind : summary.kinds) {
      // A kind found in two summaries becomes one entry: ok with 10 and 12, then ok with 11, gives
      // ok with 10, 12, 11. A kind without wall times leaves no entry.
      for (const double wall : kind.wall_ms) sum.add(kind.run_class, kind.kind, wall);
    }
  }
  return sum;
}

// Chosen when compiling, so it names the target of the build. A processor not listed below gives
// the system alone, such as "linux".
std::string platform_name() {
#if defined(_WIN32)
  const std::string system = "windows";
#elif defined(__linux__)
  const std::string system = "linux";
#elif defined(__APPLE__)
  const std::string system = "macos";
#else
  const std::string system = "unix";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  return system + "-x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return system + "-arm64";
#else
  return system;
#endif
}

std::string utc_text(std::chrono::system_clock::time_point time_point) {
  using namespace std::chrono;
  // floor rounds towards the past, also before 1970, so the time left after taking off the day is
  // never negative.
  const auto seconds_since = floor<seconds>(time_point);
  const auto day = floor<days>(seconds_since);
  const year_month_day date{day};
  // What is left is 0 to 86399 seconds since midnight: 43205 becomes 12:00:05.
  const hh_mm_ss time{seconds_since - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace soak

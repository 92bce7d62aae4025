#include "summary.hpp"

#include <nlohmann/json.hpp>

#include "model.hpp"
#include "platform/platform.hpp"
#include "summary_json.hpp"
#include "texts.hpp"

namespace soak {
namespace {

using nlohmann::json;
// Written in the order of its members here, so that a reader meets the layout first.
using ordered = nlohmann::ordered_json;

ordered soak_json(const SoakRecord& soak) {
  ordered load = nullptr;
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
          {"runs", soak.runs}};
}

// The members of a run's offsets, in the order of RunOffsets.
constexpr std::pair<const char*, std::optional<double> RunOffsets::*> offset_members[] = {
    {"stream_token", &RunOffsets::stream_token},
    {"hook_started", &RunOffsets::hook_started},
    {"hook_ended", &RunOffsets::hook_ended},
    {"window_left", &RunOffsets::window_left},
    {"listener_end", &RunOffsets::listener_end}};

ordered offsets_json(const std::optional<RunOffsets>& offsets) {
  if (!offsets) return nullptr;
  ordered entry = ordered::object();
  for (const auto& [name, member] : offset_members) {
    const std::optional<double>& value = (*offsets).*member;
    entry[name] = value ? ordered(tenths(*value)) : ordered(nullptr);
  }
  return entry;
}

ordered row_json(const RowFigures& figures) {
  const Row& row = *figures.row;
  ordered walls = ordered::array();
  for (const double wall : row.wall_ms) walls.push_back(tenths(wall));
  ordered offsets = ordered::array();
  for (const auto& run : row.offsets) offsets.push_back(offsets_json(run));
  ordered entry = {{"kind", row.kind.text},
                   {"class", std::string(class_name(row.kind.run_class))},
                   {"count", row.count()}};
  entry.update(proportion_document(figures.proportion));
  entry["wall_ms"] = std::move(walls);
  entry["offsets_ms"] = std::move(offsets);
  return entry;
}

// ---- reading -----------------------------------------------------------------------------------

// Reads members of one summary, naming the file and the member in every complaint.
class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  [[noreturn]] void fail(const std::string& problem) const {
    throw SummaryError(file_ + ": " + problem);
  }

  const json& list(const json& object, const std::string& name, const std::string& where) const {
    return member(object, name, where, &json::is_array, "a list");
  }
  std::string text(const json& object, const std::string& name, const std::string& where) const {
    return member(object, name, where, &json::is_string, "a string").get<std::string>();
  }
  std::uint64_t count(const json& object, const std::string& name, const std::string& where) const {
    return member(object, name, where, &json::is_number_unsigned, "a count").get<std::uint64_t>();
  }
  bool flag(const json& object, const std::string& name, const std::string& where) const {
    return member(object, name, where, &json::is_boolean, "true or false").get<bool>();
  }
  // null or absent: nullopt.
  std::optional<double> optional_number(const json& object, const std::string& name,
                                        const std::string& where) const {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) return std::nullopt;
    return member(object, name, where, &json::is_number, "a number").get<double>();
  }

 private:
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
  soak.jobs = static_cast<unsigned>(reader.count(object, "jobs", at));
  soak.processors = static_cast<unsigned>(reader.count(object, "processors", at));
  const auto load = object.find("load_average");
  if (load != object.end() && !load->is_null()) {
    if (!load->is_object()) reader.fail("member \"" + at + "load_average\" is not an object");
    soak.load_start = reader.optional_number(*load, "start", at + "load_average.");
    soak.load_max = reader.optional_number(*load, "max", at + "load_average.");
  }
  soak.interrupted = reader.flag(object, "interrupted", at);
  soak.runs = reader.count(object, "runs", at);
  return soak;
}

// The runs' offsets of a row of `runs` runs; a summary written before the soak read timelines has
// none, and its runs count as runs without a timeline.
std::vector<std::optional<RunOffsets>> read_offsets(const Reader& reader, const json& row,
                                                    const std::string& at, std::size_t runs) {
  std::vector<std::optional<RunOffsets>> offsets(runs);
  if (!row.contains("offsets_ms")) return offsets;
  const json& list = reader.list(row, "offsets_ms", at);
  if (list.size() != runs) reader.fail("member \"" + at + "offsets_ms\" is not one per wall time");
  for (std::size_t i = 0; i < runs; ++i) {
    if (list[i].is_null()) continue;
    if (!list[i].is_object()) reader.fail("member \"" + at + "offsets_ms\" holds a non-object");
    RunOffsets run;
    const std::string where = at + "offsets_ms[" + std::to_string(i) + "].";
    for (const auto& [name, member] : offset_members) {
      run.*member = reader.optional_number(list[i], name, where);
    }
    offsets[i] = run;
  }
  return offsets;
}

// Reads the row `where` into `summary`, where no row of its kind may be yet.
void read_row(const Reader& reader, const json& object, const std::string& where,
              Summary& summary) {
  if (!object.is_object()) reader.fail("\"" + where + "\" is not an object");
  const std::string at = where + ".";
  Kind kind;
  kind.text = reader.text(object, "kind", at);
  const std::string class_text = reader.text(object, "class", at);
  const auto run_class = class_from_name(class_text);
  if (!run_class) reader.fail("member \"" + at + "class\" is \"" + class_text + "\", no class");
  kind.run_class = *run_class;
  if (summary.find(kind) != nullptr) {
    reader.fail("\"" + where + "\" is a kind that came before (class \"" + class_text +
                "\", kind " + json(kind.text).dump() + ")");
  }
  const json& walls = reader.list(object, "wall_ms", at);
  if (reader.count(object, "count", at) != walls.size()) {
    reader.fail("member \"" + at + "count\" is not the number of its wall times");
  }
  for (const json& wall : walls) {
    if (!wall.is_number() || wall.get<double>() < 0) {
      reader.fail("member \"" + at + "wall_ms\" holds something other than a time");
    }
  }
  const std::vector<std::optional<RunOffsets>> offsets =
      read_offsets(reader, object, at, walls.size());
  for (std::size_t i = 0; i < walls.size(); ++i)
    summary.add(kind, walls[i].get<double>(), offsets[i]);
}

}  // namespace

// ---- the summary -------------------------------------------------------------------------------

void Summary::add(const Kind& kind, double wall_ms, const std::optional<RunOffsets>& offsets) {
  const auto [found, is_new] = row_of_.try_emplace(kind, rows_.size());
  if (is_new) rows_.push_back({kind, {}, {}});
  rows_[found->second].wall_ms.push_back(wall_ms);
  rows_[found->second].offsets.push_back(offsets);
  if (order_known_) order_.push_back(static_cast<std::uint32_t>(found->second));
  ++runs_;
  if (kind.run_class != RunClass::ok) ++failures_;
}

const Row* Summary::find(const Kind& kind) const {
  const auto found = row_of_.find(kind);
  return found == row_of_.end() ? nullptr : &rows_[found->second];
}

void Summary::forget_order() {
  order_known_ = false;
  order_ = {};
}

std::vector<double> Summary::passing_wall_ms() const {
  std::vector<double> walls;
  for (const Row& row : rows_) {
    if (row.kind.run_class == RunClass::ok) {
      walls.insert(walls.end(), row.wall_ms.begin(), row.wall_ms.end());
    }
  }
  return walls;
}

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

ordered proportion_document(const Proportion& proportion) {
  return {{"share", proportion.share},
          {"low", proportion.interval.low},
          {"high", proportion.interval.high}};
}

ordered summary_document(const SoakModel& model) {
  ordered soaks = ordered::array();
  for (const SoakRecord& soak : model.soaks()) soaks.push_back(soak_json(soak));
  ordered rows = ordered::array();
  for (const RowFigures& figures : model.rows()) rows.push_back(row_json(figures));
  ordered passing = nullptr;
  if (const auto& p = model.passing_percentiles()) {
    passing = {{"p50", tenths(p->p50)},
               {"p90", tenths(p->p90)},
               {"p99", tenths(p->p99)},
               {"max", tenths(p->max)}};
  }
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

Summary read_summary(const std::filesystem::path& path) {
  const Reader reader(platform::utf8_from_path(path));
  std::string bytes;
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
  if (document["layout"] != summary_layout) {
    reader.fail("a summary of layout " + document["layout"].dump() + ", not \"" + summary_layout +
                "\"");
  }
  Summary summary;
  summary.forget_order();
  const json& soaks = reader.list(document, "machines", "");
  for (std::size_t i = 0; i < soaks.size(); ++i) {
    summary.soaks.push_back(read_soak(reader, soaks[i], "machines[" + std::to_string(i) + "]"));
  }
  const json& rows = reader.list(document, "kinds", "");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    read_row(reader, rows[i], "kinds[" + std::to_string(i) + "]", summary);
  }
  std::uint64_t soak_runs = 0;
  for (const SoakRecord& soak : summary.soaks) soak_runs += soak.runs;
  if (reader.count(document, "runs", "") != summary.runs() || soak_runs != summary.runs()) {
    reader.fail("its run counts do not add up");
  }
  return summary;
}

}  // namespace soak

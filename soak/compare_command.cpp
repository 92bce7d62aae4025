// duplex_soak compare BEFORE AFTER: did a change help? The two summaries side by side as a
// table, and as JSON and a picture when asked for.
#include "command.hpp"
#include "commands.hpp"
#include "compare.hpp"
#include "compare_table.hpp"
#include "svg.hpp"

namespace soak {
namespace {

namespace fs = std::filesystem;

// Both soaks, read and checked.
struct Soaks {
  Summary before;
  Summary after;
};

// What the outputs are made of.
struct Compared {
  const SoakModel& before;
  const SoakModel& after;
  std::string before_name;
  std::string after_name;
  Comparison comparison;
};

std::vector<Output<Compared>> compare_outputs(const CompareOptions& options) {
  return {
      {option_name::json, "comparison", OutputType::file, options.json,
       [](const Compared& compared) { return comparison_json(compared.comparison); }},
      {option_name::svg, "picture", OutputType::file, options.svg, [](const Compared& compared) {
         return comparison_svg(compared.comparison, compared.before, compared.before_name,
                               compared.after, compared.after_name);
       }}};
}

// A soak to compare has runs.
Summary read_soak(const fs::path& path) {
  Summary summary = read_input_summary(path);
  if (summary.runs() == 0) throw BadInput{path_text(path) + ": it holds no runs to compare"};
  return summary;
}

}  // namespace

int run_compare(const CompareOptions& options) {
  const std::vector<Output<Compared>> outputs = compare_outputs(options);
  return run_checked(
      [&] {
        check_outputs(outputs, {options.before, options.after});
        Summary before = read_soak(options.before);
        return Soaks{std::move(before), read_soak(options.after)};
      },
      [&](const Soaks& soaks) {
        const SoakModel before(soaks.before);
        const SoakModel after(soaks.after);
        const Compared compared{before, after, path_text(options.before), path_text(options.after),
                                compare(before, after)};
        write_out(comparison_text(compared.comparison, compared.before_name, compared.after_name));
        const bool written = write_outputs(outputs, compared);
        const bool worse = compared.comparison.failure_share.shift == Shift::up;
        return written && !(options.fail_if_worse && worse) ? exit_success : exit_failure;
      });
}

}  // namespace soak

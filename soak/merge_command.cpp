// duplex_soak merge: the summaries of several soaks (a CI matrix, say) added into one, shown as
// the soak's table with the test of whether they share one failure rate, and written as one
// summary and one picture when asked for.
#include "command.hpp"
#include "commands.hpp"
#include "merge_model.hpp"
#include "merge_report.hpp"
#include "svg.hpp"
#include "table.hpp"

namespace soak {
namespace {

std::vector<Output<MergeModel>> merge_outputs(const MergeOptions& options) {
  return {
      {option_name::summary, "summary", OutputType::file, options.summary, &merged_summary_json},
      {option_name::svg, "picture", OutputType::file, options.svg,
       [](const MergeModel& model) { return histogram_svg(model.soak()); }}};
}

}  // namespace

int run_merge(const MergeOptions& options) {
  const std::vector<Output<MergeModel>> outputs = merge_outputs(options);
  return run_checked(
      [&] {
        check_outputs(outputs, options.inputs);
        const std::vector<std::string> names = input_names(options.inputs);
        std::vector<MergeInput> inputs;
        for (std::size_t i = 0; i < options.inputs.size(); ++i) {
          inputs.push_back({names[i], read_input_summary(options.inputs[i])});
        }
        return inputs;
      },
      [&](const std::vector<MergeInput>& inputs) {
        const MergeModel model(inputs);
        const std::string test = rate_test_text(model);
        write_out(table_text(model.soak()) + (test.empty() ? "" : "\n" + test));
        return runs_exit_status(model.soak(), write_outputs(outputs, model));
      });
}

}  // namespace soak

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

// A soak counted twice would count its runs twice: each soak must come once among the inputs.
void check_each_soak_once(const std::vector<Summary>& summaries,
                          const std::vector<std::filesystem::path>& inputs) {
  const auto repeated = repeated_soak(summaries);
  if (!repeated) return;
  const auto place = [&](const RepeatedSoak::Place& at) {
    return path_text(inputs[at.summary]) + " (machines[" + std::to_string(at.machine) + "])";
  };
  const SoakRecord& soak = summaries[repeated->again.summary].soaks[repeated->again.machine];
  throw BadInput{place(repeated->again) + " is a soak that " + place(repeated->first) +
                 " holds already (" + std::to_string(soak.runs) + " runs from " + soak.start +
                 "): a summary given twice would count its runs twice"};
}

}  // namespace

int run_merge(const MergeOptions& options) {
  const std::vector<Output<MergeModel>> outputs = merge_outputs(options);
  return run_checked(
      [&] {
        check_outputs(outputs, options.inputs);
        const std::vector<std::string> names = input_names(options.inputs);
        std::vector<Summary> summaries;
        for (const auto& input : options.inputs) summaries.push_back(read_input_summary(input));
        check_each_soak_once(summaries, options.inputs);
        std::vector<MergeInput> inputs;
        for (std::size_t i = 0; i < summaries.size(); ++i) {
          inputs.push_back({names[i], std::move(summaries[i])});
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

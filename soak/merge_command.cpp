// duplex_soak merge: the summaries of several soaks (a CI matrix, say) added into one, shown as
// the soak's table and written as one summary and one picture when asked for.
#include "command.hpp"
#include "commands.hpp"
#include "model.hpp"
#include "svg.hpp"
#include "table.hpp"

namespace soak {
namespace {

std::vector<Output<SoakModel>> merge_outputs(const MergeOptions& options) {
  return {{option_name::summary, "summary", OutputType::file, options.summary, &summary_json},
          {option_name::svg, "picture", OutputType::file, options.svg, &histogram_svg}};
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
  const std::vector<Output<SoakModel>> outputs = merge_outputs(options);
  return run_checked(
      [&] {
        check_outputs(outputs, options.inputs);
        std::vector<Summary> summaries;
        for (const auto& input : options.inputs) summaries.push_back(read_input_summary(input));
        check_each_soak_once(summaries, options.inputs);
        return merge(summaries);
      },
      [&](const Summary& merged) {
        const SoakModel model(merged);
        write_out(table_text(model));
        return runs_exit_status(model, write_outputs(outputs, model));
      });
}

}  // namespace soak

// Fuzzes the soak's summary reader, which reads files users hand to `duplex_soak merge`: the
// input is the file's content. A summary that reads is then merged with itself and shown as the
// table with the test of one failure rate, the JSON and the picture, as merge does; whatever it
// holds must come out whole, and a summary written back must read again to the same counts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "../soak/merge_model.hpp"
#include "../soak/merge_report.hpp"
#include "../soak/model.hpp"
#include "../soak/summary.hpp"
#include "../soak/svg.hpp"
#include "../soak/table.hpp"
#include "platform/platform.hpp"

namespace {

// The reader reads files: each input goes to this one, in a directory of the fuzzer's own.
std::filesystem::path input_file;
std::filesystem::path written_file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const std::filesystem::path dir = platform::make_temp_dir("summary-fuzz-");
  input_file = dir / "input.json";
  written_file = dir / "written.json";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::write_file(input_file, std::string_view(reinterpret_cast<const char*>(data), size));
  soak::Summary summary;
  try {
    summary = soak::read_summary(input_file);
  } catch (const soak::SummaryError&) {
    return 0;
  }
  const soak::MergeModel merge({{"a.json", summary}, {"b.json", summary}});
  const soak::SoakModel& model = merge.soak();
  const soak::Summary& merged = model.summary();
  (void)soak::table_text(model);
  (void)soak::rate_test_text(merge);
  (void)soak::histogram_svg(model);
  platform::write_file(written_file, soak::merged_summary_json(merge));
  const soak::Summary again = soak::read_summary(written_file);
  if (again.runs() != merged.runs() || again.failures() != merged.failures() ||
      again.rows().size() != merged.rows().size() || again.soaks.size() != merged.soaks.size()) {
    std::abort();
  }
  return 0;
}

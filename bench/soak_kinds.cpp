// duplex_soak merge and compare against the number of kinds in their summaries: for 10^3 kinds
// and each tenfold more up to 10^6 (or the largest given: soak_kinds [max-kinds]), the wall time
// of each command and its ratio to the time of a tenth as many kinds, beside the ratio that
// growth as n log n gives (10 x log n / log(n/10)). Each summary is one soak with one passing run
// and one run of each failure kind, the kinds of the two summaries all apart, so that merge and
// compare hold twice as many rows as one summary. The duplex_soak is the one of this build
// (entry/, beside bench/), run as users run it, its table and outputs written to files.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../soak/model.hpp"
#include "../soak/summary.hpp"
#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;

// A soak of `kinds` failure kinds named after `side`, and one passing run.
soak::Summary summary_of(std::uint64_t kinds, const std::string& side) {
  soak::Summary summary;
  summary.add(soak::passed_kind(), 600);
  for (std::uint64_t k = 0; k < kinds; ++k) {
    summary.add({soak::RunClass::failure, "failure " + std::to_string(k) + " of the soak " + side},
                700 + static_cast<double>(k % 100));
  }
  soak::SoakRecord record;
  record.probe = "duplex_probe";
  record.platform = "linux-x86_64";
  record.start = side;  // the two soaks are two, for merge
  record.runs = summary.runs();
  summary.soaks = {record};
  return summary;
}

// The median wall time in milliseconds of `runs` runs of duplex_soak with `args`.
double median_ms(const fs::path& duplex_soak, const std::vector<std::string>& args, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    platform::Command command;
    command.program = platform::utf8_from_path(duplex_soak);
    command.args = args;
    command.stdin_mode = platform::Stdio::null;
    command.stdout_mode = platform::Stdio::null;
    command.stderr_mode = platform::Stdio::null;
    const auto start = std::chrono::steady_clock::now();
    (void)platform::Child::spawn(command).wait();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::string ratio_text(double ratio) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1fx", ratio);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  platform::init_standard_streams();
  const std::uint64_t most = argc > 1 ? std::stoull(argv[1]) : 1'000'000;
  const fs::path build = platform::current_executable().parent_path().parent_path();
  const fs::path duplex_soak =
      build / "entry" /
      fs::path(std::string("duplex_soak") + platform::current_executable().extension().string());
  const fs::path dir = platform::make_temp_dir("soak-kinds-");
  const std::string a = platform::utf8_from_path(dir / "a.json");
  const std::string b = platform::utf8_from_path(dir / "b.json");
  const std::string out = platform::utf8_from_path(dir / "out.json");
  std::printf("%10s %12s %8s %12s %8s %12s\n", "kinds", "merge ms", "x", "compare ms", "x",
              "n log n x");
  double merge_before = 0;
  double compare_before = 0;
  for (std::uint64_t kinds = 1000; kinds <= most; kinds *= 10) {
    {
      const soak::Summary first = summary_of(kinds, "a");
      const soak::Summary second = summary_of(kinds, "b");
      platform::write_file(a, soak::summary_json(soak::SoakModel(first)));
      platform::write_file(b, soak::summary_json(soak::SoakModel(second)));
    }
    const int runs = kinds >= 1'000'000 ? 1 : 3;
    const double merge = median_ms(duplex_soak, {"merge", "--summary", out, a, b}, runs);
    const double compare = median_ms(duplex_soak, {"compare", a, b, "--json", out}, runs);
    // Twice as many rows as kinds in either command.
    const auto n = static_cast<double>(2 * kinds);
    const std::string expected =
        merge_before > 0 ? ratio_text(10 * std::log(n) / std::log(n / 10)) : "-";
    std::printf("%10llu %12.1f %8s %12.1f %8s %12s\n", static_cast<unsigned long long>(kinds),
                merge, merge_before > 0 ? ratio_text(merge / merge_before).c_str() : "-", compare,
                compare_before > 0 ? ratio_text(compare / compare_before).c_str() : "-",
                expected.c_str());
    std::fflush(stdout);
    merge_before = merge;
    compare_before = compare;
  }
  platform::remove_tree(dir);
  return 0;
}

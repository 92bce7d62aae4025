/*
 * Turns the soak's numbers, times, arguments and names into the texts its outputs show. The
 * functions keep no state and can be called in any order. Having one function for each sort of
 * value keeps its rounding the same wherever it is shown, and the overcommit messages share their
 * wording through the two constants.
 */
#include "texts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "stats.hpp"

namespace soak {
namespace {

// Why more runs at once than processors matter, in every text that says so.
constexpr std::string_view overcommit_phrase = "more runs at once than processors";
constexpr std::string_view overcommit_consequence =
    "the race's fixed pauses can fail a correct quill on a loaded machine";

}  // namespace

// Halves round away from zero: 2.25 becomes 2.3.
double tenths(double ms) { return std::round(ms * 10) / 10; }

std::string whole_ms_text(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f ms", ms);
  return text;
}

// `%g` keeps six significant digits and drops trailing zeros: 2.50 gives "2.5", but 1000000 gives
// "1e+06".
std::string plain_number_text(double number) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", number);
  return text;
}

std::string percent_text(double share) {
  const double percent = share * 100;
  if (percent <= 0) return "0";
  if (percent >= 100) return "100";
  int decimals = 1;
  if (percent < 10) {
    // Small shares get more decimals so that two significant digits remain: for 0.035 % the
    // logarithm's floor is -2, which gives 3 decimals and "0.035". From 1 up to 10 the minimum of
    // 2 applies, so 5 gives "5.00".
    decimals = std::max(2, 1 - static_cast<int>(std::floor(std::log10(percent))));
  }
  char text[64];
  // The cap stops a minute share from growing into a long row of zeros.
  std::snprintf(text, sizeof text, "%.*f", std::min(decimals, 12), percent);
  return text;
}

std::string confidence_text() { return std::to_string(confidence.percent) + " %"; }

// The complement of the confidence: 95 % confidence is a test level of 5 %.
std::string test_level_text() { return std::to_string(100 - confidence.percent) + " %"; }

std::string p_text(double p) {
  // The threshold is also where `%g` would switch to exponents, so the p-values printed below stay
  // plain decimals.
  if (p < 0.0001) return "p < 0.0001";
  char text[32];
  std::snprintf(text, sizeof text, "%.2g", p);
  return std::string("p = ") + text;
}

std::string load_text(double load) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", load);
  return text;
}

// A text as wide as the column or wider comes back whole, never cut; the width counts bytes.
std::string padded_left(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string padded_right(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Units are cut, not rounded: 59999 ms is "59s", 90500 ms is "1m30s". From an hour on the seconds
// are dropped, and hours run on past a day: "25h00m".
std::string duration_text(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  char text[64];
  if (ms < 1000) {
    std::snprintf(text, sizeof text, "%lldms", ms);
  } else if (ms < 60'000) {
    std::snprintf(text, sizeof text, "%llds", ms / 1000);
  } else if (ms < 3'600'000) {
    std::snprintf(text, sizeof text, "%lldm%02llds", ms / 60'000, ms / 1000 % 60);
  } else {
    std::snprintf(text, sizeof text, "%lldh%02lldm", ms / 3'600'000, ms / 60'000 % 60);
  }
  return text;
}

std::string utc_text(std::chrono::system_clock::time_point time_point) {
  using namespace std::chrono;
  // `floor` rounds down even before 1970, where a cast would round towards zero, so the time of
  // day below is never negative.
  const auto seconds_since = floor<seconds>(time_point);
  const auto day = floor<days>(seconds_since);
  const year_month_day date{day};
  const hh_mm_ss time{seconds_since - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

std::string arguments_text(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) {
    if (!text.empty()) text += ' ';
    // An empty argument is quoted, or it would vanish from the line. Quotes within an argument
    // stay as they are: the text is for reading, not for parsing back.
    text +=
        arg.empty() || arg.find_first_of(" \t\"'") != std::string::npos ? "\"" + arg + "\"" : arg;
  }
  return text;
}

// Each run of other characters becomes one underscore, and none leads: "exit 0: got 1" gives
// "exit_0_got_1". Different texts can end up with the same stem.
std::string file_stem(std::string_view text) {
  std::string stem;
  for (const char c : text) {
    const bool kept = is_alnum(c) || c == '.' || c == '-' || c == '_';
    if (kept) {
      stem += c;
    } else if (!stem.empty() && stem.back() != '_') {
      stem += '_';
    }
    if (stem.size() >= 60) break;
  }
  while (!stem.empty() && (stem.back() == '_' || stem.back() == '.')) stem.pop_back();
  if (stem.empty()) stem = "kind";
  std::string upper = stem.substr(0, stem.find('.'));
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  // Windows reserves these names in any letter case, hence the upper-case copy; "con" becomes
  // "con_".
  static constexpr std::array<std::string_view, 4> devices = {"CON", "PRN", "AUX", "NUL"};
  const bool numbered_device = upper.size() == 4 &&
                               (upper.starts_with("COM") || upper.starts_with("LPT")) &&
                               is_digit(upper[3]);
  if (numbered_device || std::find(devices.begin(), devices.end(), upper) != devices.end()) {
    stem += '_';
  }
  return stem;
}

// Chosen when compiling, so it names the build's target; an architecture other than these two
// leaves just the system's name.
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

std::string overcommit_warning(unsigned jobs, unsigned processors) {
  return "warning: " + std::to_string(jobs) + " runs at once on " + std::to_string(processors) +
         " processors: " + std::string(overcommit_consequence);
}

std::string overcommit_note() {
  return "note: " + std::string(overcommit_phrase) + ": " + std::string(overcommit_consequence);
}

// `side` follows the phrase directly, so it has to read on from "processors".
std::string overcommit_comparison_note(std::string_view side, unsigned jobs, unsigned processors) {
  return std::string(overcommit_phrase) + " " + std::string(side) + " (" + std::to_string(jobs) +
         " at a time on " + std::to_string(processors) +
         "): " + std::string(overcommit_consequence);
}

}  // namespace soak

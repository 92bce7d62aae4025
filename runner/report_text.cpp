/*
 * Turns durations and doubles into report text. Durations first become seconds as a double, then
 * go either through fixed_text for a set number of decimals or through json_number for the
 * shortest exact form. Benchmark figures take a third path, group_thousands, which
 * bench_summary_text uses for both median and spread. All number formatting rests on
 * std::to_chars, which ignores the locale.
 */
#include "report_text.hpp"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <string_view>
#include <system_error>

namespace runner {
namespace {

// Correctly rounded, so the same time reads the same on every platform's C library.
std::string fixed_text(double value, int decimals) {
  // The largest double has 309 digits before the point, so 400 leaves room for a sign, the point
  // and up to 89 decimals. Beyond that to_chars fails and the text is "?".
  char buffer[400];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (error != std::errc()) return "?";
  return std::string(buffer, end);
}

std::string left_padded(std::string text, std::size_t width, char fill) {
  if (text.size() < width) text.insert(0, width - text.size(), fill);
  return text;
}

}  // namespace

// The remainder keeps Duration's own tick, so dividing by 1e9 relies on that tick being a
// nanosecond.
double duration_seconds(Duration time) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(time);
  const auto nanos = time - whole;
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

std::string seconds_text(Duration time, int decimals) {
  return fixed_text(duration_seconds(time), decimals);
}

std::string time_suffix(Duration time) { return " <" + seconds_text(time, 3) + "s>"; }

// The shortest digits come from the scientific form; the exponent is then spelled out as
// zeros, because readers of these lines expect plain decimals.
std::string json_number(double value) {
  char buffer[64];
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (error != std::errc()) return "0";
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) return std::string(text);  // inf or nan

  std::string_view mantissa = text.substr(0, e);
  std::string sign;
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string_view exponent_text = text.substr(e + 1);
  // std::from_chars does not accept a leading '+'.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // 1234.5 arrives as "1.2345e+03": digits 12345, point 4, result 1234.5. With 1500 the digits are
  // 15 and two zeros are appended; with 1e-07 point is -6, giving "0." plus six zeros and the 1.
  const long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  const auto digit_count = static_cast<long>(digits.size());
  if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  if (point >= digit_count) {
    return sign + digits + std::string(static_cast<std::size_t>(point - digit_count), '0');
  }
  const auto split = static_cast<std::size_t>(point);
  return sign + digits.substr(0, split) + "." + digits.substr(split);
}

std::string seconds_number(Duration time) { return json_number(duration_seconds(time)); }

std::string group_thousands(double ns) {
  std::string text;
  bool written = false;
  double x = ns;
  for (const double base : {1e9, 1e6, 1e3, 1.0}) {
    const bool units = base == 1.0;
    // Once a group is written, the lower ones follow even when zero: 1000000 gives "1,000,000.00".
    if (units || written || x / base >= 1) {
      if (units) {
        // Width 6 is three digits, the point and two decimals, so 1005 reads "1,005.00".
        text += written ? left_padded(fixed_text(x, 2), 6, '0') : fixed_text(x, 2);
      } else {
        const double whole = std::trunc(x);
        // Taking off the remainder first makes the quotient whole. Otherwise fixed_text would
        // round 1999999 / 1e6 up to "2" instead of "1".
        const double quotient = (whole - std::fmod(whole, base)) / base;
        const std::string group = fixed_text(quotient, 0);
        text += written ? left_padded(group, 3, '0') : group;
        text += ",";
      }
      written = true;
    }
    x = std::fmod(x, base);
  }
  return text;
}

std::string bench_summary_text(const BenchSamples& samples) {
  // Width 14 fits "999,999,999.99", so medians below a billion line up in a column.
  std::string text = left_padded(group_thousands(samples.median()), 14, ' ') + " ns/iter (+/- " +
                     group_thousands(samples.deviation()) + ")";
  if (samples.mb_per_second != 0) {
    text += " = " + std::to_string(samples.mb_per_second) + " MB/s";
  }
  return text;
}

}  // namespace runner

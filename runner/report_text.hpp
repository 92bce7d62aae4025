// The texts of times and numbers that more than one report shows: the console formats, the
// machine formats and the log file each take them from here, so that a time reads the same in
// all of them.
#pragma once

#include <string>

#include "runner/records.hpp"

namespace runner {

// A duration as seconds: whole seconds plus the nanoseconds divided by 10^9.
double duration_seconds(Duration time);

// The seconds of a duration with exactly `decimals` decimals, rounded ("0.042").
std::string seconds_text(Duration time, int decimals);

// A test's run time as results show it after their word: " <0.042s>", three decimals.
std::string time_suffix(Duration time);

// The shortest decimal that reads back as the same double, never with an exponent: 2, 1.5,
// 0.0000001.
std::string json_number(double value);

// A duration in seconds, written as json_number writes it.
std::string seconds_number(Duration time);

// A number of nanoseconds in groups of three digits with two decimals: "1,234,567.89".
std::string group_thousands(double ns);

// "{median} ns/iter (+/- {spread})" with an optional " = {n} MB/s": a benchmark's result.
std::string bench_summary_text(const BenchSamples& samples);

}  // namespace runner

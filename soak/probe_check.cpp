#include "probe_check.hpp"

#include <algorithm>

#include "classify.hpp"
#include "command.hpp"
#include "texts.hpp"

namespace soak {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr const char* probe_file_name = "duplex_probe.exe";
#else
constexpr const char* probe_file_name = "duplex_probe";
#endif

// The probe's absolute path; BadInput when there is none, or no program there.
fs::path probe_path(const std::optional<std::string>& given_path) {
  if (!given_path) {
    fs::path beside = platform::current_executable().parent_path() / probe_file_name;
    std::error_code error;
    if (!fs::exists(beside, error)) {
      throw BadInput{"no probe given, and no " + std::string(probe_file_name) +
                     " beside duplex_soak (" + path_text(beside) + " does not exist)"};
    }
    return beside;
  }
  const fs::path given = platform::path_from_utf8(*given_path);
  std::error_code error;
  fs::path path = fs::absolute(given, error);
  const fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) throw BadInput{"the probe " + path_text(given) + " does not exist"};
  if (fs::is_directory(status)) {
    throw BadInput{"the probe " + path_text(given) + " is a directory, not a program"};
  }
  if (!fs::is_regular_file(status)) {
    throw BadInput{"the probe " + path_text(given) + " is not a program"};
  }
#ifndef _WIN32
  constexpr auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  if ((status.permissions() & exec) == fs::perms::none) {
    throw BadInput{"the probe " + path_text(given) + " is not a program (it is not executable)"};
  }
#endif
  return path;
}

// The probe must list its tests in the JSON format, with the user's arguments, and select one
// at least: a file that is no test program, or arguments it refuses, show here once instead of
// in every run.
void check_probe(const Probe& probe, std::chrono::milliseconds limit) {
  RunOutput listing;
  try {
    listing = run_once(listing_command(probe), limit, std::make_shared<RunSignal>());
  } catch (const std::system_error& error) {
    throw BadInput{"cannot run the probe: " + platform::describe(error)};
  }
  if (!listing.end.exit_code) {
    throw BadInput{"the probe " + probe.program + " did not list its tests within " +
                   duration_text(limit)};
  }
  if (*listing.end.exit_code != 0) {
    std::string said = listing.err.substr(0, listing.err.find('\n'));
    if (said.empty()) said = exit_status_text(*listing.end.exit_code);
    throw BadInput{"the probe " + probe.program + " refused its arguments: " + said};
  }
  const auto tests = listed_test_count(listing.out);
  if (!tests) {
    throw BadInput{probe.program + " is not a test program: it listed no tests as JSON lines"};
  }
  if (*tests == 0) throw BadInput{"the probe's arguments select none of its tests"};
}

}  // namespace

Probe checked_probe(const std::optional<std::string>& program, const std::vector<std::string>& args,
                    std::chrono::milliseconds run_limit) {
  Probe probe{path_text(probe_path(program)), args};
  // A short run limit is for hanging runs; the listing is given a minute whatever it is.
  check_probe(probe, std::max<std::chrono::milliseconds>(run_limit, std::chrono::minutes(1)));
  return probe;
}

}  // namespace soak

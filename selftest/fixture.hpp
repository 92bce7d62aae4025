// What the test programs share: the system they run on, the programs they start, a temporary
// directory that goes with its test, waiting for what another process does by itself, and the
// host's XML checker.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/platform.hpp"

namespace selftest {

#ifdef _WIN32
inline constexpr bool on_windows = true;
#else
inline constexpr bool on_windows = false;
#endif

// The program of selftest/programs/ named `name`, built beside the test programs.
inline std::string program_path(std::string_view name) {
  return platform::utf8_from_path(
      platform::path_from_utf8(SELFTEST_PROGRAM_DIR) /
      platform::path_from_utf8(std::string(name) + SELFTEST_EXE_SUFFIX));
}

// A new directory in the system's temporary directory, named `prefix` and a random part, removed
// with everything in it when the owner goes: also when a failed assertion has left its test
// early. It reads as its path: `dir / "file"`, `fs::exists(dir)`.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix) : path_(platform::make_temp_dir(prefix)) {}
  ~TempDir() { platform::remove_tree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&&) = delete;
  TempDir& operator=(TempDir&&) = delete;

  const std::filesystem::path& path() const { return path_; }
  operator const std::filesystem::path&() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::filesystem::path operator/(const TempDir& dir, const std::filesystem::path& name) {
  return dir.path() / name;
}

// How long a test waits for something another process must do by itself. Running out is a
// failure (it hung, or never did it), never a measurement of speed.
inline constexpr std::chrono::seconds patience{10};

// Whether `done()` came true within `patience`, asked every 10 ms.
template <class Predicate>
bool eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The exit status of the host's xmllint run with `options` on `document`, which it reads from a
// file of its own, its messages on the test's standard error; nullopt where no xmllint runs: in
// the Windows build (under Wine the host's programs are out of reach), and on a host without
// it. A test skips then: what it checks is the same document on every platform.
inline std::optional<int> xmllint_status(std::string_view document, std::string_view options) {
  if constexpr (on_windows) {
    return std::nullopt;
  } else {
    if (std::system("xmllint --version >/dev/null 2>&1") != 0) return std::nullopt;
    const TempDir dir("xmllint-");
    platform::write_file(dir / "document.xml", document);
    const std::string command = "xmllint --noout " + std::string(options) + " '" +
                                platform::utf8_from_path(dir / "document.xml") + "' 2>&1";
    return std::system(command.c_str());
  }
}

}  // namespace selftest

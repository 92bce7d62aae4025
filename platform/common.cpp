// The parts of the platform layer that need no operating-system call of their own.
#include <chrono>
#include <memory>
#include <typeinfo>

#if defined(__GNUC__)
#include <cxxabi.h>
#endif
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "detail.hpp"
#include "platform/platform.hpp"
#include "text/text.hpp"

namespace platform {
namespace {

std::mt19937_64& name_generator() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    std::seed_seq seed{device(), device(), static_cast<unsigned>(ticks),
                       static_cast<unsigned>(static_cast<std::uint64_t>(ticks) >> 32),
                       static_cast<unsigned>(current_process_id())};
    return std::mt19937_64(seed);
  }();
  return generator;
}

std::string random_name_part() {
  static constexpr std::string_view alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string part(16, '0');
  for (char& c : part) c = alphabet[pick(name_generator())];
  return part;
}

}  // namespace

// ---- errors ---------------------------------------------------------------------------------

std::system_error os_error(int code, const std::string& operation) {
  return std::system_error(code, os_category(), operation);
}

std::string describe(const std::system_error& error) {
  return std::string(error.what()) + " (os error " + std::to_string(error.code().value()) + ")";
}

// ---- the C++ runtime ------------------------------------------------------------------------

std::string current_exception_type_name() {
#if defined(__GNUC__)
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return {};
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
#else
  return {};
#endif
}

// ---- paths and environment ---------------------------------------------------------------

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_from_path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::vector<std::string> argument_texts(std::vector<Argument> arguments) {
  std::vector<std::string> texts;
  texts.reserve(arguments.size());
  for (Argument& argument : arguments) texts.push_back(std::move(argument.text));
  return texts;
}

std::optional<std::string> valid_text(const std::optional<EnvValue>& value) {
  if (!value || !value->valid) return std::nullopt;
  return value->text;
}

// ---- files -------------------------------------------------------------------------------------

std::filesystem::path make_temp_dir(std::string_view prefix) {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::error_code error;
  // A clash with an existing name is only bad luck; any other failure is final.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate =
        base / path_from_utf8(std::string(prefix) + random_name_part());
    if (std::filesystem::create_directory(candidate, error)) return candidate;
    if (error && error != std::errc::file_exists) {
      throw std::filesystem::filesystem_error("create temporary directory", candidate, error);
    }
  }
  throw std::filesystem::filesystem_error("create temporary directory", base,
                                          std::make_error_code(std::errc::file_exists));
}

// Unlike std::filesystem::remove_all, keeps going past an entry it cannot delete (a file a
// running child still holds open on Windows), so as little as possible stays behind.
void remove_tree(const std::filesystem::path& path) noexcept {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  if (error) return;
  if (std::filesystem::is_directory(status)) {
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator it(path, error), end; !error && it != end;
         it.increment(error)) {
      entries.push_back(it->path());
    }
    for (const std::filesystem::path& entry : entries) remove_tree(entry);
  }
  std::filesystem::remove(path, error);
}

// ---- shared with the OS-specific parts ----------------------------------------------------------

namespace detail {

bool is_env_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool are_env_overrides_valid(const std::vector<EnvOverride>& overrides) {
  for (const EnvOverride& entry : overrides) {
    if (!is_env_name(entry.name)) return false;
    if (entry.value && entry.value->find('\0') != std::string::npos) return false;
  }
  return true;
}

std::string spawn_operation(std::string_view program) { return "spawn " + std::string(program); }

std::string child_operation(std::string_view what, std::uint32_t pid) {
  return std::string(what) + " child process " + std::to_string(pid);
}

void run_thread_start(void* raw) noexcept {
  const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  if (!start->name.empty()) set_current_thread_name(start->name);
  start->body();
}

}  // namespace detail
// ---- ownership of pipes (closing them is the system's part) ------------------------------

PipeWriter::PipeWriter(PipeWriter&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

PipeWriter::~PipeWriter() { close(); }

PipeReader::PipeReader(PipeReader&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

PipeReader::~PipeReader() { close(); }

}  // namespace platform

// The parts of the platform layer that need no operating-system call of their own.
#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <typeinfo>

#if defined(__GNUC__)
#include <cxxabi.h>
#elif defined(_MSC_VER)
#include <windows.h>

#include <cstring>
#include <exception>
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

// One engine per thread, seeded on the thread's first call, so concurrent callers share no state
// and need no lock.
std::mt19937_64& name_generator() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    // The standard lets random_device be deterministic, so the clock's ticks, split into two
    // halves, and the process id are mixed in to keep two processes from drawing the same names.
    std::seed_seq seed{device(), device(), static_cast<unsigned>(ticks),
                       static_cast<unsigned>(static_cast<std::uint64_t>(ticks) >> 32),
                       static_cast<unsigned>(current_process_id())};
    return std::mt19937_64(seed);
  }();
  return generator;
}

}  // namespace

// Sixteen draws from 36 characters give about 8e24 names. Without capital letters, two different
// names stay different on a file system that ignores case. The distribution includes its upper
// bound, hence size() - 1.
std::string detail::random_name_part() {
  static constexpr std::string_view alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string part(16, '0');
  for (char& c : part) c = alphabet[pick(name_generator())];
  return part;
}

// ---- errors ---------------------------------------------------------------------------------

namespace {

// Places for inserted names in a system message are "%1" to "%99"; each gets the subject, or
// goes when there is none (with one space next to it, so no double space is left).
std::string fill_inserts(std::string message, std::string_view subject) {
  std::string filled;
  for (std::size_t at = 0; at < message.size(); ++at) {
    // A percent sign that ends the message or comes before "0" or a letter is no insert and is
    // copied as it stands.
    const bool is_insert = message[at] == '%' && at + 1 < message.size() &&
                           message[at + 1] >= '1' && message[at + 1] <= '9';
    if (!is_insert) {
      filled += message[at];
      continue;
    }
    // Leaves `at` on the insert's last digit, so the loop's own increment moves past it.
    ++at;
    while (at + 1 < message.size() && message[at + 1] >= '0' && message[at + 1] <= '9') ++at;
    if (!subject.empty()) {
      filled += subject;
    } else if (!filled.empty() && filled.back() == ' ') {
      // Without a subject, "cannot open %1 now" loses the space already copied and becomes "cannot
      // open now".
      filled.pop_back();
    } else if (at + 1 < message.size() && message[at + 1] == ' ') {
      // At the start there is no space to take back, so the following one is skipped: "%1 is not
      // valid" becomes "is not valid".
      ++at;
    }
  }
  return filled;
}

// Errno values are the system's own codes on POSIX, so the generic category counts as the
// system's there; on Windows only Win32 codes do.
bool is_os_code(const std::error_code& code) {
#ifdef _WIN32
  return code.category() == os_category();
#else
  return code.category() == os_category() || code.category() == std::generic_category();
#endif
}

}  // namespace

// The base class keeps the code, which describe() reads later, while text_ holds the message with
// its inserts filled, which what() returns.
OsError::OsError(int code, const std::string& operation, std::string_view subject)
    : std::system_error(code, os_category(), operation),
      text_(operation + ": " + fill_inserts(os_category().message(code), subject)) {}

OsError os_error(int code, const std::string& operation, std::string_view subject) {
  return OsError(code, operation, subject);
}

std::string describe(const std::system_error& error) {
  std::string text = error.what();
  if (is_os_code(error.code())) text += " (os error " + std::to_string(error.code().value()) + ")";
  return text;
}

// ---- the C++ runtime ------------------------------------------------------------------------

#if defined(_MSC_VER) && !defined(__GNUC__)
namespace {

// What an MSVC-built program's C++ exception carries (the compiler's own records, ehdata.h): a
// throw raises the system exception 0xE06D7363 whose parameters are a magic number, the thrown
// object, its ThrowInfo and, on 64-bit systems, the image base that ThrowInfo's links count
// from (on 32-bit ones each link is the address itself). ThrowInfo lists the types a handler
// may catch the exception as, the thrown type itself first, and each of them names its
// TypeDescriptor, which is the type's std::type_info.
struct ThrowInfo {
  unsigned int attributes;
  int unwind;
  int forward_compatibility;
  int catchable_types;
};

struct CatchableTypes {
  int count;
  int types[1];
};

struct CatchableType {
  unsigned int properties;
  int type_descriptor;
};

constexpr DWORD cpp_exception_code = 0xE06D7363;

bool is_cpp_magic_number(ULONG_PTR number) {
  return number == 0x19930520 || number == 0x19930521 || number == 0x19930522 ||
         number == 0x01994000;
}

// nullptr for a record that is not a C++ exception of this runtime or that names no type.
const std::type_info* thrown_type(const EXCEPTION_RECORD& record) {
  if (record.ExceptionCode != cpp_exception_code || record.NumberParameters < 3 ||
      !is_cpp_magic_number(record.ExceptionInformation[0]) || record.ExceptionInformation[2] == 0) {
    return nullptr;
  }
  const ULONG_PTR base = record.NumberParameters >= 4 ? record.ExceptionInformation[3] : 0;
  const auto at = [base](int link) -> const void* {
    if (link == 0) return nullptr;
    return reinterpret_cast<const void*>(base + static_cast<unsigned int>(link));
  };
  const auto* info = reinterpret_cast<const ThrowInfo*>(record.ExceptionInformation[2]);
  const auto* types = static_cast<const CatchableTypes*>(at(info->catchable_types));
  if (types == nullptr || types->count < 1) return nullptr;
  const auto* type = static_cast<const CatchableType*>(at(types->types[0]));
  if (type == nullptr) return nullptr;
  return static_cast<const std::type_info*>(at(type->type_descriptor));
}

}  // namespace
#endif

std::string current_exception_type_name() {
#if defined(__GNUC__)
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return {};
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
#elif defined(_MSC_VER)
  // MSVC's std::exception_ptr holds a shared_ptr<const EXCEPTION_RECORD> to a copy of the
  // exception's record: the record's address comes first.
  static_assert(sizeof(std::exception_ptr) == 2 * sizeof(void*));
  const std::exception_ptr current = std::current_exception();
  const void* record = nullptr;
  if (current) std::memcpy(&record, &current, sizeof record);
  if (record == nullptr) return {};
  const std::type_info* type = thrown_type(*static_cast<const EXCEPTION_RECORD*>(record));
  return type != nullptr ? plain_type_name(type->name()) : std::string();
#else
  return {};
#endif
}

std::string plain_type_name(std::string_view name) {
  static constexpr std::string_view keywords[] = {"class ", "struct ", "union ", "enum "};
  static constexpr std::string_view pointer_mark = " __ptr64";
  const auto is_word_character = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  std::string plain;
  std::size_t at = 0;
  while (at < name.size()) {
    const std::string_view rest = name.substr(at);
    if (at == 0 || !is_word_character(name[at - 1])) {
      const auto* keyword =
          std::find_if(std::begin(keywords), std::end(keywords),
                       [&](std::string_view word) { return rest.starts_with(word); });
      if (keyword != std::end(keywords)) {
        at += keyword->size();
        continue;
      }
    }
    if (rest.starts_with(pointer_mark) &&
        (rest.size() == pointer_mark.size() || !is_word_character(rest[pointer_mark.size()]))) {
      at += pointer_mark.size();
      continue;
    }
    plain += name[at++];
  }
  return plain;
}

// ---- paths and environment ---------------------------------------------------------------

std::filesystem::path path_from_utf8(std::string_view text) {
  // Going through char8_t makes the path read the bytes as UTF-8; plain char would be taken in the
  // native narrow encoding, which on Windows need not be UTF-8.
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

std::optional<std::string> invalid_argument_message(const std::vector<Argument>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (!arguments[i].valid) return "argument " + std::to_string(i) + " is not valid text";
  }
  return std::nullopt;
}

std::optional<std::string> valid_text(const std::optional<EnvValue>& value) {
  if (!value || !value->valid) return std::nullopt;
  return value->text;
}

// ---- files -------------------------------------------------------------------------------------

void FileWriter::write_all(std::string_view bytes) {
  detail::write_all(handle_, bytes, "write " + path_, path_);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // The writer is a temporary, so the file is closed when this statement ends, also on a throw.
  // write_file_atomically relies on this: it renames or removes the file right after.
  FileWriter(path).write_all(bytes);
}

namespace {

// Where write_file_atomically writes before the rename: beside `path`, under its name and a
// random part of a fixed length, so that every temporary name of `path` is as long as any other.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  std::filesystem::path temporary = path;
  temporary += path_from_utf8(".tmp-" + detail::random_name_part());
  return temporary;
}

}  // namespace

void prove_writable(const std::filesystem::path& path, std::size_t room) {
  const std::filesystem::path temporary = temporary_beside(path);
  const std::string name = utf8_from_path(path);
  try {
    write_file(temporary, std::string(room, '\0'));
  } catch (const std::system_error& error) {
    remove_tree(temporary);
    throw os_error(error.code().value(), "write " + name, name);
  }
  remove_tree(temporary);
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error;
  if (std::filesystem::equivalent(a, b, error)) return true;
  const std::filesystem::path left = std::filesystem::weakly_canonical(a, error);
  if (error) return false;
  const std::filesystem::path right = std::filesystem::weakly_canonical(b, error);
  return !error && detail::same_name(left, right);
}

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path temporary = temporary_beside(path);
  const std::string name = utf8_from_path(path);
  const auto discard = [&] { remove_tree(temporary); };
  try {
    write_file(temporary, bytes);
  } catch (const std::system_error& error) {
    discard();
    // The error names `path`: the temporary name means nothing to whoever asked for `path`.
    throw os_error(error.code().value(), "write " + name, name);
  }
  if (const int code = detail::rename_over(temporary, path); code != 0) {
    discard();
    throw os_error(code, "replace " + name, name);
  }
}

void create_directories(const std::filesystem::path& path) {
  std::filesystem::path prefix;
  for (const std::filesystem::path& part : path) {
    prefix /= part;
    if (!prefix.has_relative_path() || detail::is_directory(prefix)) continue;
    const int code = detail::make_directory(prefix);
    if (code != 0 && !detail::is_already_exists(code)) {
      throw os_error(code, "create directory " + utf8_from_path(prefix), utf8_from_path(prefix));
    }
  }
}

std::filesystem::path make_temp_dir(std::string_view prefix, IfEndedBySignal if_ended_by_signal) {
  const std::filesystem::path base = detail::temp_directory();
  std::unique_lock<std::mutex> registry;
  if (if_ended_by_signal == IfEndedBySignal::goes) registry = detail::lock_signal_end_registry();
  // A clash with an existing name is only bad luck; any other failure is final.
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path candidate =
        base / path_from_utf8(std::string(prefix) + detail::random_name_part());
    const int code = detail::make_directory(candidate);
    if (code == 0) {
      if (registry) detail::register_directory(candidate);
      return candidate;
    }
    if (!detail::is_already_exists(code) || attempt == 99) {
      const std::string name = utf8_from_path(candidate);
      throw os_error(code, "create temporary directory " + name, name);
    }
  }
}

void remove_tree(const std::filesystem::path& path) noexcept {
  detail::forget_directory(path);
  detail::remove_entry_tree(path);
}

// ---- child processes -------------------------------------------------------------------------

Child Child::spawn(const Command& command) {
  const std::string operation = detail::spawn_operation(command.program);
  if (!detail::are_env_overrides_valid(command.env)) {
    throw os_error(detail::invalid_argument_code, operation);
  }
  using detail::StandardStream;
  std::array<detail::StreamPlan, 3> streams{
      detail::plan_stream(command.stdin_mode, StandardStream::input, operation),
      detail::plan_stream(command.stdout_mode, StandardStream::output, operation),
      detail::plan_stream(command.stderr_mode, StandardStream::error, operation)};
  std::unique_lock<std::mutex> registry;
  if (command.if_ended_by_signal == IfEndedBySignal::goes) {
    registry = detail::lock_signal_end_registry();
  }
  Child child(detail::start_process(command, streams, operation));
  if (registry) detail::register_child(child.state_.get());
  if (streams[0].parent_end) child.input_.emplace(std::move(streams[0].parent_end));
  if (streams[1].parent_end) child.output_.emplace(std::move(streams[1].parent_end));
  if (streams[2].parent_end) child.error_.emplace(std::move(streams[2].parent_end));
  return child;
}

// ---- shared with the OS-specific parts ----------------------------------------------------------

namespace detail {

bool is_env_name(std::string_view name) {
  // A block stores "name=value", so the name "A=B" with value "c" would be read back as "A" with
  // value "B=c". A NUL would end the entry early.
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool are_env_overrides_valid(const std::vector<EnvOverride>& overrides) {
  return std::ranges::all_of(overrides, [](const EnvOverride& entry) {
    return is_env_name(entry.name) &&
           !(entry.value && entry.value->find('\0') != std::string::npos);
  });
}

std::string spawn_operation(std::string_view program) { return "spawn " + std::string(program); }

std::string child_operation(std::string_view what, std::uint32_t pid) {
  return std::string(what) + " child process " + std::to_string(pid);
}

// The caller must not touch `raw` after handing it over: the ThreadStart, with whatever the body
// captured, is destroyed on this thread once the body returns. An exception leaving the body ends
// the process through std::terminate.
void run_thread_start(void* raw) noexcept {
  const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  if (!start->name.empty()) set_current_thread_name(start->name);
  start->body();
}

}  // namespace detail
}  // namespace platform

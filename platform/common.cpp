// The parts of the platform layer that need no operating-system call of their own.
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <string_view>
#include <system_error>
#include <vector>

#include "detail.hpp"
#include "platform/platform.hpp"

namespace platform {
namespace {

constexpr char32_t replacement_character = 0xFFFD;

// One step of UTF-8 decoding: the bytes consumed and whether they formed a character. An
// invalid step covers the longest prefix of a sequence that could still have been valid (at
// least one byte), so each such prefix becomes exactly one U+FFFD.
struct Utf8Step {
  std::size_t length;
  bool valid;
  char32_t code_point;
};

Utf8Step decode_utf8_step(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return {1, true, lead};
  std::size_t continuation = 0;
  // The range of the first continuation byte excludes overlong forms, surrogates and values
  // above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    value = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false, 0};
  }
  std::size_t length = 1;
  for (std::size_t i = 0; i < continuation; ++i) {
    if (at + length >= bytes.size()) return {length, false, 0};
    const auto byte = static_cast<unsigned char>(bytes[at + length]);
    if (byte < low || byte > high) return {length, false, 0};
    value = (value << 6) | (byte & 0x3Fu);
    low = 0x80;
    high = 0xBF;
    ++length;
  }
  return {length, true, value};
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// One step of UTF-16 decoding; an unpaired surrogate is one invalid unit.
Utf8Step decode_utf16_step(std::u16string_view text, std::size_t at) {
  const char16_t unit = text[at];
  if (is_high_surrogate(unit) && at + 1 < text.size() && is_low_surrogate(text[at + 1])) {
    const char32_t value = 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (text[at + 1] - 0xDC00u);
    return {2, true, value};
  }
  if (is_high_surrogate(unit) || is_low_surrogate(unit)) return {1, false, 0};
  return {1, true, unit};
}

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

// ---- text ------------------------------------------------------------------------------------

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = decode_utf8_step(bytes, at);
    if (!step.valid) return false;
    at += step.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const Utf8Step step = decode_utf8_step(bytes, at);
    if (step.valid) {
      out.append(bytes.substr(at, step.length));
    } else {
      append_utf8(out, replacement_character);
    }
    at += step.length;
  }
  return out;
}

std::optional<std::u16string> utf16_from_utf8(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) {
    const Utf8Step step = decode_utf8_step(utf8, at);
    if (!step.valid) return std::nullopt;
    if (step.code_point >= 0x10000) {
      const char32_t offset = step.code_point - 0x10000;
      out += static_cast<char16_t>(0xD800 + (offset >> 10));
      out += static_cast<char16_t>(0xDC00 + (offset & 0x3FF));
    } else {
      out += static_cast<char16_t>(step.code_point);
    }
    at += step.length;
  }
  return out;
}

bool is_valid_utf16(std::u16string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = decode_utf16_step(text, at);
    if (!step.valid) return false;
    at += step.length;
  }
  return true;
}

std::string utf8_from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = decode_utf16_step(text, at);
    append_utf8(out, step.valid ? step.code_point : replacement_character);
    at += step.length;
  }
  return out;
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_from_path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::optional<std::string> env_text(const std::string& name) {
  std::optional<EnvValue> value = get_env(name);
  if (!value || !value->valid) return std::nullopt;
  return std::move(value->text);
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

std::string utf8_prefix(std::string_view text, std::size_t max_bytes) {
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Step step = decode_utf8_step(text, at);
    if (at + step.length > max_bytes) break;
    at += step.length;
    end = at;
  }
  return std::string(text.substr(0, end));
}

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

std::string spawn_operation(std::string_view program) {
  return "spawn " + std::string(program);
}

}  // namespace detail
// ---- ownership of threads, pipes and children (releasing is the system's part) ----------------

NativeThread::NativeThread(NativeThread&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}

NativeThread& NativeThread::operator=(NativeThread&& other) noexcept {
  if (this != &other) {
    if (state_ != nullptr) detach();
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

NativeThread::~NativeThread() {
  if (state_ != nullptr) detach();
}

bool NativeThread::joinable() const { return state_ != nullptr; }

Child::Child(Child&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Child& Child::operator=(Child&& other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}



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

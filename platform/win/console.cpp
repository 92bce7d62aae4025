#include "platform/console.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows_rules.hpp"
#include "text/text.hpp"
#include "wide.hpp"

namespace platform {

namespace {

void clear_stdio_error() {
  errno = 0;
  _doserrno = 0;
}

std::string stream_name(std::FILE* stream) {
  return stream == stderr ? "standard error" : "standard output";
}

// The C runtime keeps the system's own error of a failed write apart from errno; a bad
// descriptor is caught by the runtime itself and leaves only errno, which is no Win32 code.
[[noreturn]] void throw_stdio_error(const std::string& operation) {
  if (_doserrno != 0) throw os_error(static_cast<int>(_doserrno), operation);
  throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), operation);
}

// Standard output or standard error when it is a console. Text goes out as UTF-16 through
// WriteConsoleW, so every character shows as itself whatever the console's code page (bytes
// written through the C runtime would be drawn in that code page). Invalid UTF-8 shows as
// U+FFFD; a character cut in two by the end of one write waits for the rest of it.
class ConsoleStream {
 public:
  ConsoleStream(std::FILE* stream, DWORD which) : stream_(stream), handle_(GetStdHandle(which)) {
    DWORD mode = 0;
    is_console_ = handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE &&
                  GetConsoleMode(handle_, &mode) != 0;
  }

  bool is_console() const { return is_console_; }

  void write(std::string_view bytes) {
    const std::lock_guard lock(mutex_);
    // What went through the C runtime before must show before this.
    std::fflush(stream_);
    pending_.append(bytes);
    const std::size_t whole = text::utf8_whole_length(pending_);
    const std::u16string units = text::utf16_lossy(std::string_view(pending_).substr(0, whole));
    pending_.erase(0, whole);
    write_units(units);
  }

 private:
  // In pieces the console takes at once; a piece never ends between the two halves of a
  // surrogate pair.
  void write_units(std::u16string_view units) {
    constexpr std::size_t piece = 8192;
    while (!units.empty()) {
      const std::size_t count = text::utf16_piece_length(units, piece);
      const std::wstring wide(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(count));
      DWORD written = 0;
      if (!WriteConsoleW(handle_, wide.data(), static_cast<DWORD>(wide.size()), &written,
                         nullptr) ||
          written == 0) {
        throw last_os_error("write to " + stream_name(stream_));
      }
      units.remove_prefix(std::min<std::size_t>(written, count));
    }
  }

  std::FILE* stream_;
  HANDLE handle_;
  bool is_console_ = false;
  std::mutex mutex_;
  std::string pending_;
};

// The console behind `stream`, when it is standard output or standard error on a console.
ConsoleStream* console_of(std::FILE* stream) {
  static ConsoleStream output(stdout, STD_OUTPUT_HANDLE);
  static ConsoleStream error(stderr, STD_ERROR_HANDLE);
  ConsoleStream* console = stream == stdout ? &output : stream == stderr ? &error : nullptr;
  return console != nullptr && console->is_console() ? console : nullptr;
}

// std::cout, std::cerr or std::clog over a console: what a program prints through them goes out
// as write_stream sends it, rather than as bytes the C runtime hands the console, which draws
// them in its code page (437 shows "café" as "caf├⌐"). It keeps no buffer of its own; a
// character cut in two by the end of one write waits in the console's stream for the rest.
class ConsoleStreamBuf : public std::streambuf {
 public:
  explicit ConsoleStreamBuf(std::FILE* stream) : stream_(stream) {}

 protected:
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    try {
      write_stream(stream_, std::string_view(text, static_cast<std::size_t>(count)));
    } catch (const std::system_error&) {
      return 0;  // the stream sets its badbit, as for any failed write
    }
    return count;
  }
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }

 private:
  std::FILE* stream_;
};

}  // namespace

void init_standard_streams() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Text mode would turn every "\n" written into "\r\n" and cut reads at a Ctrl-Z.
    for (std::FILE* stream : {stdin, stdout, stderr}) {
      const int fd = _fileno(stream);
      if (fd >= 0) _setmode(fd, _O_BINARY);
    }
    const auto on_console = [](std::ostream& stream, std::FILE* file) {
      // Owned for the rest of the process: the streams outlive every static destructor.
      if (console_of(file) != nullptr) stream.rdbuf(new ConsoleStreamBuf(file));
    };
    on_console(std::cout, stdout);
    on_console(std::cerr, stderr);
    on_console(std::clog, stderr);
  });
}

void write_stream(std::FILE* stream, std::string_view bytes) {
  if (bytes.empty()) return;
  if (ConsoleStream* console = console_of(stream)) {
    console->write(bytes);
    return;
  }
  clear_stdio_error();
  if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size()) {
    throw_stdio_error("write to " + stream_name(stream));
  }
}

void flush_stream(std::FILE* stream) {
  clear_stdio_error();
  if (std::fflush(stream) != 0) throw_stdio_error("flush " + stream_name(stream));
}

void write_stderr(std::string_view text) noexcept {
  try {
    write_stream(stderr, text);
    flush_stream(stderr);
  } catch (const std::system_error&) {
    // Nowhere else to tell.
  }
}

std::optional<std::string> pipe_file_name(void* handle) {
  if (::GetFileType(handle) != FILE_TYPE_PIPE) return std::nullopt;
  // FILE_NAME_INFO ends in a variable-length name; DWORD elements keep the buffer aligned.
  std::vector<DWORD> buffer((sizeof(FILE_NAME_INFO) + MAX_PATH * sizeof(WCHAR)) / sizeof(DWORD) +
                            1);
  const auto bytes = static_cast<DWORD>(buffer.size() * sizeof(DWORD));
  if (!::GetFileInformationByHandleEx(handle, FileNameInfo, buffer.data(), bytes)) {
    return std::nullopt;
  }
  const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
  const std::size_t limit = bytes - offsetof(FILE_NAME_INFO, FileName);
  if (info->FileNameLength > limit) return std::nullopt;
  return win::utf8_from_wide(
      std::wstring_view(info->FileName, info->FileNameLength / sizeof(WCHAR)));
}

bool is_terminal_handle(void* handle) {
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) return true;
  const auto name = pipe_file_name(handle);
  return name && is_pty_pipe_name(*name);
}

bool stdout_is_terminal() { return is_terminal_handle(::GetStdHandle(STD_OUTPUT_HANDLE)); }

std::optional<int> terminal_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) return std::nullopt;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? std::optional<int>(columns) : std::nullopt;
}

// ---- Ctrl-C and the other requests to stop ---------------------------------------------------

namespace {

// The system calls console control handlers on a new thread of its own.
std::function<void(Interrupt)>& interrupt_handler() {
  static std::function<void(Interrupt)> handler;
  return handler;
}

BOOL WINAPI on_console_event(DWORD event) {
  const std::optional<Interrupt> interrupt = interrupt_of_console_event(event);
  if (!interrupt) return FALSE;
  interrupt_handler()(*interrupt);
  // Returning now would let the system end the process at once: the program ends itself within
  // the hold, once it has written what it must.
  if (*interrupt == Interrupt::console_closed)
    ::Sleep(static_cast<DWORD>(console_close_hold.count()));
  return TRUE;
}

}  // namespace

void set_interrupt_handler(std::function<void(Interrupt)> handler) {
  if (interrupt_handler()) throw std::logic_error("the interrupt handler is set already");
  interrupt_handler() = std::move(handler);
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) throw last_os_error("catch Ctrl-C");
}

std::optional<std::uint16_t> stdout_console_attributes() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(info.wAttributes);
}

bool set_stdout_console_attributes(std::uint16_t attributes) {
  return ::SetConsoleTextAttribute(::GetStdHandle(STD_OUTPUT_HANDLE), attributes) != 0;
}

std::optional<std::uint32_t> stdout_console_mode() {
  DWORD mode = 0;
  if (!::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode)) return std::nullopt;
  return static_cast<std::uint32_t>(mode);
}

// ---- the console as the user left it -----------------------------------------------------------

namespace {

// The mode standard output's console had before this process first changed it. Read by
// restore_console() on any thread, the overflowed one included, so it is lock-free.
std::atomic<bool> user_mode_kept{false};
std::atomic<DWORD> user_mode{0};

}  // namespace

bool set_stdout_console_mode(std::uint32_t mode) {
  static_assert(console_escape_processing == ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD before = 0;
  if (!user_mode_kept && ::GetConsoleMode(output, &before)) {
    user_mode = before;
    user_mode_kept = true;
  }
  return ::SetConsoleMode(output, mode) != 0;
}

void restore_console() noexcept {
  // On the way out, a console that refuses leaves nothing more to try.
  if (user_mode_kept) (void)::SetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), user_mode);
}

std::optional<std::filesystem::path> home_directory() {
  const DWORD needed = ::GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::wstring value(needed, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(L"USERPROFILE", value.data(), needed);
  if (length == 0 || length >= needed) return std::nullopt;
  value.resize(length);
  return std::filesystem::path(value);
}

}  // namespace platform

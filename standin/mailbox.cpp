/*
 * Keeps agents' sessions, messages and stop markers as plain files, so that separate processes can
 * work together with no lock. Files other processes look for are written under a temporary name
 * and renamed into place. A message goes from store into the inbox, is listed by pending, and is
 * either read in place by peek or moved out by claim, where the rename decides who gets it. The
 * stop and ended markers carry the handshake between a stopping process and the listener. Most
 * scans and checks take a file system error as "nothing there", while failed writes throw Failure.
 */
#include "mailbox.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace quill {
namespace {

// pending lists only this extension, which keeps the .tmp files of write_file_atomically out of
// sight.
constexpr std::string_view message_extension = ".msg";

std::string pid_text() { return std::to_string(platform::current_process_id()); }

// One engine per process, seeded on first use. The clock and process id join the seed so that
// processes started together still draw different names. Draws are not synchronised, so only one
// thread may use it at a time.
std::mt19937_64& random_engine() {
  static std::mt19937_64 engine = [] {
    std::random_device device;
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    std::seed_seq seed{device(), device(), static_cast<unsigned>(now),
                       static_cast<unsigned>(static_cast<unsigned long long>(now) >> 32),
                       static_cast<unsigned>(platform::current_process_id())};
    return std::mt19937_64(seed);
  }();
  return engine;
}

// Zero-padded so that names sort in the order the messages were sent.
std::string time_ordered_name() {
  // A present-day count has 19 digits and gets one leading zero. The width of 20 must match the
  // one stored_at reads. The process id and random digits keep names apart when two messages fall
  // on the same clock reading.
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  char digits[32];
  std::snprintf(digits, sizeof digits, "%020lld", static_cast<long long>(nanoseconds.count()));
  return std::string(digits) + "-" + pid_text() + "-" + random_hex(8);
}

// True for a directory as well, so an agent whose info.json is a directory still counts as
// registered. An error reads as absent.
bool file_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

bool directory_exists(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// One level only: when the parent has gone, this fails instead of re-creating it.
std::error_code make_child_directory(const fs::path& path) {
  std::error_code error;
  // A directory that already exists is not an error, so callers may repeat this freely.
  fs::create_directory(path, error);
  return error;
}

Failure cannot_create(const fs::path& path, const std::error_code& error) {
  return Failure("cannot create " + platform::utf8_from_path(path) + ": " + error.message());
}

// A message file is the sender's name on the first line, then the body.
std::string message_body(const std::string& file_text) {
  // Only the first line feed divides: "ann\nhi\nyou" gives "hi\nyou". Text without any line feed
  // gives an empty body.
  const auto line_end = file_text.find('\n');
  return line_end == std::string::npos ? std::string() : file_text.substr(line_end + 1);
}

// A rename fails at once when another process has taken the file. On Windows it can also fail
// for a moment while someone merely reads the file; those failures are waited out.
bool take_file(const fs::path& from, const fs::path& to) {
  // Gives up after 100 tries 2 ms apart, about 200 ms. The file then still lies at `from`, so a
  // later pulse can try again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::error_code error;
    fs::rename(from, to, error);
    if (!error) return true;
    if (!file_exists(from)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Reads a file this process has just taken. On Windows the sender may for a moment still hold
// the file open from its own rename, and while it does the file cannot be opened for reading.
std::optional<std::string> read_taken_file(const fs::path& path) {
  // Waits for up to about a second, 200 tries 5 ms apart.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (auto text = read_file(path)) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

}  // namespace

fs::path home_of(const fs::path& data_home) {
  // A data home given as a bare relative name has an empty parent, which stands for the current
  // directory.
  const fs::path parent = data_home.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::string label_fault(std::string_view label) {
  // Plain ranges keep the answer independent of the locale. Path separators and bytes outside
  // ASCII are refused.
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  };
  if (label.empty()) return "it is empty";
  if (label == "." || label == "..") return "it is a path step of its own";
  if (label.front() == '.') return "it starts with '.'";
  if (const auto* const bad = std::find_if_not(label.begin(), label.end(), allowed);
      bad != label.end()) {
    return std::string("it holds '") + *bad + "': a label is letters, digits, '_', '-' and '.'";
  }
  return {};
}

std::string random_hex(std::size_t digits) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  // 16 divides the engine's range of 2^64 values evenly, so no digit is favoured.
  for (std::size_t i = 0; i < digits; ++i) text += hex[random_engine()() % 16];
  return text;
}

void write_file_atomically(const fs::path& target, std::string_view bytes) {
  // Beside the target, so that the rename stays within one file system. The process id and random
  // part keep concurrent writers off each other's temporary file.
  const fs::path temporary =
      target.parent_path() / (platform::utf8_from_path(target.filename()) + "." + pid_text() + "-" +
                              random_hex(8) + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing first brings out errors from the final flush, so the one check below covers opening,
    // writing and closing. It also releases the file before the rename, which Windows may
    // otherwise refuse.
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw Failure("cannot write " + platform::utf8_from_path(temporary));
    }
  }
  std::error_code error;
  fs::rename(temporary, target, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw Failure("cannot rename " + platform::utf8_from_path(temporary) + " to " +
                  platform::utf8_from_path(target) + ": " + error.message());
  }
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file sets the fail bit on `text`, not on `in`, so it comes back as an empty string
  // rather than nullopt.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// `home` is the data home itself, not its parent. The label joins the path unchecked, so it must
// already satisfy valid_label. dir_ is declared before label_ and so reads the label before it is
// moved away.
Mailbox::Mailbox(const fs::path& home, std::string label)
    : data_home_(home),
      dir_(home / "inkwell" / platform::path_from_utf8(label)),
      label_(std::move(label)) {}

bool Mailbox::make_directory() {
  for (const fs::path& level : {data_home_, data_home_ / "inkwell", dir_}) {
    if (const std::error_code error = make_child_directory(level)) {
      // With the home gone this is the quiet false. With the home still there, the failure has
      // another cause and is thrown.
      if (!directory_exists(home_of(data_home_))) return false;
      throw cannot_create(level, error);
    }
  }
  return true;
}

bool Mailbox::present() const { return directory_exists(dir_); }

bool Mailbox::registered() const { return file_exists(info_path()); }

std::optional<std::string> Mailbox::session_id() const {
  const auto text = read_file(info_path());
  if (!text) return std::nullopt;
  // Parsing without exceptions yields a discarded value for bad JSON, including an object with
  // text after it, and is_object turns that away along with arrays.
  const auto info = nlohmann::json::parse(*text, nullptr, false);
  if (!info.is_object()) return std::nullopt;
  const auto member = info.find("session_id");
  if (member == info.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

void Mailbox::write_info(std::string_view json_text) {
  write_file_atomically(info_path(), json_text);
}

void Mailbox::store(std::string_view sender, std::string_view body) {
  // The inbox is made on the first send, and until then pending finds nothing. The agent's
  // directory must exist already. `sender` must hold no line feed, or message_body would cut in
  // the wrong place.
  if (const std::error_code error = make_child_directory(inbox())) {
    throw cannot_create(inbox(), error);
  }
  // The temporary file has a name the inbox scan ignores, so only a whole message is pending.
  write_file_atomically(inbox() / (time_ordered_name() + std::string(message_extension)),
                        std::string(sender) + "\n" + std::string(body));
}

// A snapshot: another process may take a listed message before the caller gets to it, so peek and
// claim can return nullopt for a name from here.
std::vector<std::string> Mailbox::pending() const {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator entry(inbox(), error), end; !error && entry != end;
       entry.increment(error)) {
    const fs::path& path = entry->path();
    if (path.extension() == message_extension) {
      names.push_back(platform::utf8_from_path(path.filename()));
    }
  }
  // Directory order is unspecified. The fixed-width time at the front makes text order the order
  // of sending.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::chrono::system_clock::time_point> Mailbox::stored_at(const std::string& name) {
  constexpr std::size_t digits = 20;  // time_ordered_name's
  long long nanoseconds = 0;
  // Bounds the parse for names shorter than 20 characters. "00000000001500000000-7-ab.msg" gives
  // 1.5 s after 1970, while a name with a non-digit among its first 20 characters gives nullopt.
  const char* const end = name.data() + std::min(name.size(), digits);
  const auto [stop, error] = std::from_chars(name.data(), end, nanoseconds);
  if (error != std::errc() || stop != name.data() + digits) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(nanoseconds)));
}

std::optional<std::string> Mailbox::peek(const std::string& name) const {
  const auto text = read_file(inbox() / platform::path_from_utf8(name));
  if (!text) return std::nullopt;
  return message_body(*text);
}

std::optional<std::string> Mailbox::claim(const std::string& name) {
  // Should claimed/ be missing after this, the rename below fails and the message stays pending.
  make_child_directory(claimed());
  // Process 42 takes "x.msg" as "x.msg.42", so the name in claimed/ shows who took it.
  const fs::path taken = claimed() / platform::path_from_utf8(name + "." + pid_text());
  if (!take_file(inbox() / platform::path_from_utf8(name), taken)) return std::nullopt;
  // A message that cannot be read stays in claimed/ rather than vanish.
  const auto text = read_taken_file(taken);
  if (!text) return std::nullopt;
  std::error_code ignored;
  // A failed removal is harmless to delivery, since claimed/ is never scanned for messages.
  fs::remove(taken, ignored);
  return message_body(*text);
}

// Only the file's existence is the signal; the process id in it is not read back.
void Mailbox::request_stop() { write_file_atomically(dir_ / "stop", pid_text()); }

bool Mailbox::stop_requested() const { return file_exists(dir_ / "stop"); }

void Mailbox::mark_ended() {
  try {
    write_file_atomically(dir_ / "ended", pid_text());
  } catch (const Failure&) {
    // A listener that cannot leave its marker still ends; stop then gives up after its wait.
  }
}

bool Mailbox::ended() const { return file_exists(dir_ / "ended"); }

// A leftover "stop" would end the new listener as soon as it looked, and a leftover "ended" would
// let stop return while that listener still runs. This must therefore come before info.json is
// written.
void Mailbox::clear_markers() {
  std::error_code ignored;
  fs::remove(dir_ / "stop", ignored);
  fs::remove(dir_ / "ended", ignored);
}

std::optional<Mailbox> find_by_session(const fs::path& home, const std::string& session_id) {
  std::error_code error;
  for (fs::directory_iterator entry(home / "inkwell", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string label = platform::utf8_from_path(entry->path().filename());
    // Skips entries that cannot be an agent's directory, before their name is used to build a
    // path.
    if (!valid_label(label)) continue;
    Mailbox box(home, label);
    // An agent without a readable string id yields nullopt, which never equals `session_id`, so it
    // is passed over.
    if (box.session_id() == session_id) return box;
  }
  return std::nullopt;
}

}  // namespace quill

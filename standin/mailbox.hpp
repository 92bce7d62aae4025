// One agent's files under the data home:
//   <data home>/inkwell/<label>/info.json   the agent's session, replaced whole by each set-up
//   <data home>/inkwell/<label>/inbox/      pending messages, <time>-<pid>-<random>.msg, <time>
//                                           the wall clock's nanoseconds since 1970 in 20 digits
//   <data home>/inkwell/<label>/claimed/    messages taken out of the inbox, until read
//   <data home>/inkwell/<label>/stop        asks the running listener to end
//   <data home>/inkwell/<label>/ended       written by the listener as it ends
// A message is delivered by the process that renames it from inbox/ to claimed/: the rename of
// one file succeeds once only, so two deliverers racing for a message never both get it.
// Directories are made one level at a time below the home (the data home's parent), which the
// stand-in never creates: a home that a test removed stays removed, whatever runs on in it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

// A failure a command reports on standard error, ending with exit status 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The directory the data home lives in: the user's home.
std::filesystem::path home_of(const std::filesystem::path& data_home);

// Labels name directories: letters, digits, '_', '-' and '.'; never a path step of its own
// ("." or "..") nor a hidden name, so that no label leads outside the agent's own directory.
// Empty when `label` is one; else what is wrong with it.
std::string label_fault(std::string_view label);
inline bool valid_label(std::string_view label) { return label_fault(label).empty(); }

// `digits` random lowercase hexadecimal digits.
std::string random_hex(std::size_t digits);

// Writes a temporary file beside `target` and renames it into place, so that a reader sees
// either the old content or the whole new one. Throws Failure.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

std::optional<std::string> read_file(const std::filesystem::path& path);

class Mailbox {
 public:
  Mailbox(const std::filesystem::path& home, std::string label);

  const std::string& label() const { return label_; }
  std::filesystem::path info_path() const { return dir_ / "info.json"; }

  // Creates the agent's directory and the missing ones above it, up to the home. False when
  // the home does not exist or went away meanwhile; nothing is created then. Throws Failure.
  bool make_directory();
  // The agent's directory exists.
  bool present() const;

  // An agent exists once a listener has written its info.json.
  bool registered() const;
  // The string "session_id" of info.json; nullopt when absent or malformed.
  std::optional<std::string> session_id() const;
  // Into the agent's directory, which must exist. Throws Failure.
  void write_info(std::string_view json_text);

  // Stores a message in the inbox. Throws Failure.
  void store(std::string_view sender, std::string_view body);
  // Names of the pending messages, oldest first.
  std::vector<std::string> pending() const;
  // When the pending message `name` was stored, from its name; nullopt for a name of another
  // form.
  static std::optional<std::chrono::system_clock::time_point> stored_at(const std::string& name);
  // The body of a pending message, left pending.
  std::optional<std::string> peek(const std::string& name) const;
  // Takes a pending message for this process alone; nullopt when another process got it.
  std::optional<std::string> claim(const std::string& name);

  void request_stop();
  bool stop_requested() const;
  void mark_ended();
  bool ended() const;
  // Drops the markers a previous listener of this agent left behind.
  void clear_markers();

 private:
  std::filesystem::path inbox() const { return dir_ / "inbox"; }
  std::filesystem::path claimed() const { return dir_ / "claimed"; }

  std::filesystem::path data_home_;
  std::filesystem::path dir_;
  std::string label_;
};

// The agent whose info.json holds `session_id`.
std::optional<Mailbox> find_by_session(const std::filesystem::path& home,
                                       const std::string& session_id);

}  // namespace quill

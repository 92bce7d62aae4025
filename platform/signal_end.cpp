// What a signal that ends the process takes along: the registry and the order of the end. Each
// system's part takes the signal and kills a child (unix/, win/).
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include "detail.hpp"
#include "platform/console.hpp"
#include "platform/platform.hpp"

namespace platform::detail {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<const Child::State*> children;
  std::vector<std::filesystem::path> directories;
};

// Used by the last thread that ends the process: never destroyed.
Registry& registry() {
  static auto* const instance = new Registry;
  return *instance;
}

}  // namespace

std::unique_lock<std::mutex> lock_signal_end_registry() {
  return std::unique_lock<std::mutex>(registry().mutex);
}

void register_child(const Child::State* state) { registry().children.push_back(state); }

void register_directory(const std::filesystem::path& path) {
  registry().directories.push_back(path);
}

void forget_child(const Child::State* state) noexcept {
  const std::lock_guard<std::mutex> lock(registry().mutex);
  std::erase(registry().children, state);
}

void forget_directory(const std::filesystem::path& path) noexcept {
  const std::lock_guard<std::mutex> lock(registry().mutex);
  std::erase(registry().directories, path);
}

void end_by_signal(int how) noexcept {
  // Held to the end: an owner that lets go of a child meanwhile waits here, so the child's state
  // stays whole while it is killed, and a child about to start never starts.
  std::unique_lock<std::mutex> lock = lock_signal_end_registry();
  for (const Child::State* child : registry().children) kill_for_signal_end(*child);
  // A child's own children may still hold files of a directory open (Windows refuses to remove
  // them then).
  end_started_processes();
  for (const std::filesystem::path& directory : registry().directories) {
    remove_entry_tree(directory);
  }
  restore_console();
  (void)lock.release();
  end_process_by(how);
}

}  // namespace platform::detail

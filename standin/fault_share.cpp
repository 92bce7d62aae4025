/*
 * Turns the share setting into rules, numbers listeners across processes and keeps the fault each
 * one drew. fault_share_from_environment hands the setting to parse_share. A listener then takes
 * its number from the counter directory, and fault_for_listener picks the fault from that number.
 * record_fault must run before the agent can be found, because other commands learn their fault
 * through recorded_fault.
 */
#include "fault_share.hpp"

#include <charconv>
#include <system_error>

#include "mailbox.hpp"
#include "platform/platform.hpp"

namespace quill {
namespace {

constexpr std::string_view recorded_name = "fault";

// The whole text must be digits: "4x" stops short of the end and is refused, as is a number too
// large for 64 bits. Zero is refused because the value later divides the listener's number.
std::optional<std::uint64_t> parse_every(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace

std::vector<ShareRule> parse_share(std::string_view text) {
  std::vector<ShareRule> rules;
  while (!text.empty()) {
    const std::string_view item = text.substr(0, text.find(','));
    // The last item has no comma after it, so removing one character more than its length would
    // run past the end of the text.
    text.remove_prefix(std::min(text.size(), item.size() + 1));
    const auto colon = item.find(':');
    const std::string_view name = item.substr(0, colon);
    const auto every =
        colon == std::string_view::npos ? std::nullopt : parse_every(item.substr(colon + 1));
    const auto fault = parse_fault(name);
    // no_fault has a row in the fault table too, so parse_fault can return it, but a rule that
    // gives no fault is refused.
    if (!every || !fault || *fault == Fault::no_fault) {
      throw ShareSettingError("QUILL_STANDIN_FAULT_SHARE: '" + std::string(item) +
                              "' is not FAULT:EVERY with a known fault and a count from 1");
    }
    rules.push_back({*fault, *every});
  }
  if (rules.empty()) throw ShareSettingError("QUILL_STANDIN_FAULT_SHARE names no fault");
  return rules;
}

std::optional<FaultShare> fault_share_from_environment() {
  const auto share = platform::valid_text(platform::get_env("QUILL_STANDIN_FAULT_SHARE"));
  if (!share) return std::nullopt;
  const auto counter = platform::valid_text(platform::get_env("QUILL_STANDIN_FAULT_COUNTER"));
  if (!counter || counter->empty()) {
    throw ShareSettingError("QUILL_STANDIN_FAULT_SHARE needs QUILL_STANDIN_FAULT_COUNTER");
  }
  return FaultShare{parse_share(*share), platform::path_from_utf8(*counter)};
}

// With "both:4,send_fails:5", listener 20 fits both rules and gets `both`, listener 5 gets
// `send_fails` and listener 7 keeps the contract.
Fault fault_for_listener(const std::vector<ShareRule>& rules, std::uint64_t number) {
  for (const ShareRule& rule : rules) {
    if (number % rule.every == 0) return rule.fault;
  }
  return Fault::no_fault;
}

// Entries are never removed, so their count is where the free numbers start; the creation
// itself decides between processes that counted at the same moment.
std::uint64_t take_listener_number(const std::filesystem::path& counter) {
  // An error here is not examined: if the directory is unusable, creating the entry below fails
  // and reports it.
  std::error_code error;
  std::filesystem::create_directories(counter, error);
  std::uint64_t number = 1;
  for (std::filesystem::directory_iterator entry(counter, error), end; !error && entry != end;
       entry.increment(error)) {
    ++number;
  }
  for (;; ++number) {
    // Finding the entry already there gives false without an error, so of two processes trying 8,
    // one gets it and the other goes on to 9.
    if (std::filesystem::create_directory(counter / std::to_string(number), error)) return number;
    if (error) {
      throw ShareSettingError("QUILL_STANDIN_FAULT_COUNTER: cannot count in " +
                              platform::utf8_from_path(counter) + ": " + error.message());
    }
  }
}

// A missing file and an unknown name both read as no_fault, so this never fails a command.
Fault recorded_fault(const std::filesystem::path& agent_dir) {
  const auto name = read_file(agent_dir / recorded_name);
  if (!name) return Fault::no_fault;
  return parse_fault(*name).value_or(Fault::no_fault);
}

void record_fault(const std::filesystem::path& agent_dir, Fault fault) {
  write_file_atomically(agent_dir / recorded_name, fault_name(fault));
}

}  // namespace quill

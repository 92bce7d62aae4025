// Faults that come in a known share of runs, so that a soak of many runs has an exact expected
// tally. QUILL_STANDIN_FAULT_SHARE="both:4,send_fails:5" gives every 4th listener the fault
// `both` and every 5th `send_fails` (where several apply, the first named wins); the others
// keep the contract. Listeners are counted across processes in the directory that
// QUILL_STANDIN_FAULT_COUNTER names: the n-th listener is the one that creates the entry "n"
// there, and creating a directory succeeds for one process only.
//
// One run of the race is one listener and the send, hook-check and stop aimed at it, so the
// listener records the fault it drew in its agent's directory, and send and hook-check take
// theirs from there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fault.hpp"

namespace quill {

// A malformed share or counter setting (the command's usage error).
struct ShareSettingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ShareRule {
  Fault fault = Fault::no_fault;
  std::uint64_t every = 0;
};

struct FaultShare {
  std::vector<ShareRule> rules;
  std::filesystem::path counter;
};

// The rules of "name:every,name:every,..."; throws ShareSettingError for an unknown fault, an
// every of 0 or anything else malformed.
std::vector<ShareRule> parse_share(std::string_view text);

// Both variables, or nullopt when QUILL_STANDIN_FAULT_SHARE is unset. Throws ShareSettingError.
std::optional<FaultShare> fault_share_from_environment();

// The fault that the listener numbered `number` (from 1) gets; no_fault for none.
Fault fault_for_listener(const std::vector<ShareRule>& rules, std::uint64_t number);

// Takes the next listener number in the counter directory. Throws ShareSettingError when the
// counter cannot be used.
std::uint64_t take_listener_number(const std::filesystem::path& counter);

// The fault recorded in the agent's directory `agent_dir`; no_fault when none is.
Fault recorded_fault(const std::filesystem::path& agent_dir);
void record_fault(const std::filesystem::path& agent_dir, Fault fault);

}  // namespace quill

// The summary's JSON document before it is written, for the outputs that write a summary with
// more in it (a merge adds its test of one failure rate). Inside the soak only: its parts link
// nlohmann/json privately.
#pragma once

#include <nlohmann/json.hpp>

#include "model.hpp"

namespace soak {

// A share with its interval: members "share", "low" and "high", as the summary writes each.
nlohmann::ordered_json proportion_document(const Proportion& proportion);

// What summary_json writes, as a document whose members keep their order.
nlohmann::ordered_json summary_document(const SoakModel& model);

}  // namespace soak

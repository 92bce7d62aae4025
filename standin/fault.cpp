#include "fault.hpp"

#include <array>

namespace quill {
namespace {

using std::chrono::milliseconds;

struct FaultRow {
  std::string_view name;
  Fault fault;
  FaultBehaviour behaviour;
};

// Every fault, and what each command does under it: what a row leaves out is the contract's.
// The race test must fail against the faults up to invalid_utf8, pass against those from
// hold_until_stop to slow_end, and fail against info_dir on reading info.json; against racy it
// fails when hook-check's gap between printing and taking a message spans the listener's
// delivery, which timing alone decides.
constexpr std::array<FaultRow, 24> faults{{
    {"", Fault::no_fault, {}},
    // Delivered on both paths.
    {"both", Fault::both, {.delivery = Delivery::every_pulse_without_claiming}},
    {"nobody_delivers",
     Fault::nobody_delivers,
     {.delivery = Delivery::never, .hook_delivers = false}},
    {"twice", Fault::twice, {.lines = BodyLines::twice}},
    {"send_fails", Fault::send_fails, {.send_fails = true}},
    {"hook_exit3", Fault::hook_exit3, {.hook_exits_at_once = 3}},
    {"info_late", Fault::info_late, {.info_delay = milliseconds(600)}},
    {"session_not_string", Fault::session_not_string, {.session = SessionForm::number}},
    {"info_not_object", Fault::info_not_object, {.info = InfoForm::array}},
    {"info_not_json", Fault::info_not_json, {.info = InfoForm::not_json}},
    {"info_trailing_text", Fault::info_trailing_text, {.info = InfoForm::trailing_text}},
    {"invalid_utf8",
     Fault::invalid_utf8,
     {.lines = BodyLines::after_invalid_utf8, .hook_delivers = false}},
    // The stream's delivery, late.
    {"hold_until_stop",
     Fault::hold_until_stop,
     {.delivery = Delivery::when_stopped, .hook_delivers = false}},
    // hook-check's delivery, the stream's held back so that it cannot take the message first.
    {"hook_only", Fault::hook_only, {.delivery = Delivery::when_stopped}},
    {"ignore_stop", Fault::ignore_stop, {.ends_after_stop = std::nullopt}},
    {"slow_stop", Fault::slow_stop, {.ends_after_stop = milliseconds(3'000), .stop_waits = false}},
    {"crlf", Fault::crlf, {.lines = BodyLines::crlf_framed}},
    {"hook_stderr_flood",
     Fault::hook_stderr_flood,
     {.delivery = Delivery::when_stopped, .hook_stderr_bytes = 1024 * 1024}},
    {"quoted_session",
     Fault::quoted_session,
     {.session = SessionForm::quoted, .delivery = Delivery::when_stopped}},
    {"listen_stderr_32k", Fault::listen_stderr_32k, {.listen_stderr_bytes = 32 * 1024}},
    // Late, but within the 500 ms after its start that the contract gives a listener.
    {"info_400ms", Fault::info_400ms, {.info_at_age = milliseconds(400)}},
    // A listener slow to end once its last event is out: an end marked before that event
    // would show as "stop ended" before "listener ended".
    {"slow_end", Fault::slow_end, {.end_pause = milliseconds(200)}},
    {"info_dir", Fault::info_dir, {.info = InfoForm::directory}},
    {"racy", Fault::racy, {.delivery = Delivery::after_race_delay, .hook_takes_after_gap = true}},
}};

const FaultRow& row_of(Fault fault) {
  for (const FaultRow& row : faults) {
    if (row.fault == fault) return row;
  }
  return faults.front();  // every fault has its row
}

}  // namespace

std::optional<Fault> parse_fault(std::string_view text) {
  for (const FaultRow& row : faults) {
    if (row.name == text) return row.fault;
  }
  return std::nullopt;
}

std::string_view fault_name(Fault fault) { return row_of(fault).name; }

const FaultBehaviour& behaviour_of(Fault fault) { return row_of(fault).behaviour; }

}  // namespace quill

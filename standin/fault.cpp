#include "fault.hpp"

#include <array>
#include <utility>

namespace quill {

std::optional<Fault> parse_fault(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, Fault>, 22> names{{
      {"", Fault::off},
      {"both", Fault::both},
      {"none", Fault::none},
      {"twice", Fault::twice},
      {"send_fails", Fault::send_fails},
      {"hook_exit3", Fault::hook_exit3},
      {"info_late", Fault::info_late},
      {"session_not_string", Fault::session_not_string},
      {"info_not_object", Fault::info_not_object},
      {"invalid_utf8", Fault::invalid_utf8},
      {"hold_until_stop", Fault::hold_until_stop},
      {"ignore_stop", Fault::ignore_stop},
      {"crlf", Fault::crlf},
      {"hook_stderr_flood", Fault::hook_stderr_flood},
      {"quoted_session", Fault::quoted_session},
      {"hook_only", Fault::hook_only},
      {"info_not_json", Fault::info_not_json},
      {"info_trailing_text", Fault::info_trailing_text},
      {"info_dir", Fault::info_dir},
      {"listen_stderr_32k", Fault::listen_stderr_32k},
      {"slow_stop", Fault::slow_stop},
      {"info_400ms", Fault::info_400ms},
  }};
  for (const auto& [name, fault] : names) {
    if (name == text) return fault;
  }
  return std::nullopt;
}

bool listener_holds_back(Fault fault) {
  return fault == Fault::hold_until_stop || fault == Fault::hook_stderr_flood ||
         fault == Fault::quoted_session || fault == Fault::hook_only;
}

bool hook_check_delivers(Fault fault) {
  return fault != Fault::none && fault != Fault::hook_exit3 && fault != Fault::invalid_utf8 &&
         fault != Fault::hold_until_stop;
}

std::optional<std::chrono::milliseconds> stop_delay(Fault fault) {
  if (fault == Fault::ignore_stop) return std::nullopt;
  return std::chrono::milliseconds(fault == Fault::slow_stop ? 3'000 : 0);
}

}  // namespace quill

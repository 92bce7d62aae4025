#include "machine_report.hpp"

#include "text/text.hpp"

#include "report_text.hpp"
#include "runner/protocol.hpp"

namespace runner {

namespace {

// A unit test outside any module path is shown under the program's top-level module.
constexpr std::string_view top_level_class = "main";

// The repair of invalid UTF-8 has to come first, because json_escape copies bytes from 0x80 up
// unchanged.
std::string json_string(std::string_view bytes) { return json_escape(text::utf8_lossy(bytes)); }

// The members and words that programs reading these lines look for come from the protocol;
// they need no escaping. `"name": ` before a member's value, and a word as a JSON string.
std::string key(std::string_view name) { return std::string(1, '"').append(name).append("\": "); }
std::string word(std::string_view text) { return std::string(1, '"').append(text).append(1, '"'); }

// A test's output and its names go into the JUnit document with what XML 1.0 cannot hold (most
// control characters, U+FFFE, U+FFFF) shown as U+FFFD, like invalid UTF-8: one of them would
// make the whole document unreadable. Character data escapes nothing (CDATA holds markup);
// attribute values escape & < " and the line feed, and leave > as it is.
constexpr text::XmlEscaping junit_character_data{"", text::XmlUnfit::replaced};
constexpr text::XmlEscaping junit_attribute{"&<\"\n", text::XmlUnfit::replaced};

// Works in one pass from left to right and does not search the inserted text again, so `to` may
// contain `from`, as cdata_wrap needs. `from` must not be empty: it would be found at the same
// place over and over and the loop would not end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string result;
  std::size_t at = 0;
  for (std::size_t found = text.find(from); found != std::string_view::npos;
       found = text.find(from, at)) {
    result.append(text.substr(at, found - at));
    result.append(to);
    at = found + from.size();
  }
  result.append(text.substr(at));
  return result;
}

std::string_view event_word(TestOutcome::Variant variant) {
  switch (variant) {
    case TestOutcome::Variant::ok: return protocol::event::ok;
    case TestOutcome::Variant::ignored: return protocol::event::ignored;
    default: return protocol::event::failed;
  }
}

std::string json_extra_member(const TestDescriptor& desc, const TestOutcome& outcome) {
  switch (outcome.variant) {
    case TestOutcome::Variant::failed_with_message:
      return ", " + key(protocol::member::message) + "\"" + json_string(outcome.message) + "\"";
    case TestOutcome::Variant::time_limit_exceeded:
      return ", " + key(protocol::member::reason) + "\"time limit exceeded\"";
    case TestOutcome::Variant::ignored:
      if (!desc.ignore_message) return {};
      return ", " + key(protocol::member::message) + "\"" + json_string(*desc.ignore_message) +
             "\"";
    default: return {};
  }
}

std::string json_bench_line(const TestDescriptor& desc, const BenchSamples& samples) {
  std::string line = "{ \"type\": \"bench\", \"name\": \"" + json_string(desc.name) +
                     "\", \"median\": " + json_number(samples.median()) +
                     ", \"deviation\": " + json_number(samples.deviation());
  // The member is left out when the figure is 0, its default value.
  if (samples.mb_per_second != 0) {
    line += ", \"mib_per_second\": " + std::to_string(samples.mb_per_second);
  }
  return line + " }\n";
}

}  // namespace

// ---- formatting helpers ----

std::string json_escape(std::string_view utf8) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(utf8.size());
  for (const char c : utf8) {
    // Where char is signed, bytes of multi-byte characters would be negative and pass the test for
    // control characters below; as unsigned values they are copied as they are.
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case 0x22: text += "\\\""; break;
      case 0x5C: text += "\\\\"; break;
      case 0x08: text += "\\b"; break;
      case 0x09: text += "\\t"; break;
      case 0x0A: text += "\\n"; break;
      case 0x0C: text += "\\f"; break;
      case 0x0D: text += "\\r"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          text += "\\u00";
          text += hex[byte >> 4];
          text += hex[byte & 0xF];
        } else {
          text += c;
        }
    }
  }
  return text;
}

// One line of CDATA: line feeds become character references between sections, and the two
// sequences a section cannot hold are split across sections.
std::string cdata_wrap(std::string_view output) {
  std::string text = text::xml_escaped(output, junit_character_data);
  text = replace_all(text, "]]>", "]]]]><![CDATA[>");
  text = replace_all(text, "<?", "<]]><![CDATA[?");
  text = replace_all(text, "\n", "]]>&#xA;<![CDATA[");
  text = replace_all(text, "<![CDATA[]]>", "");
  return "<![CDATA[" + text + "]]>";
}

std::string xml_attribute_escape(std::string_view text) {
  return text::xml_escaped(text, junit_attribute);
}

// How a name is divided depends on the test's kind. A unit test is split at its last "::", so
// "a::b::c" becomes class "a::b" and name "c"; a documentation test is split at its first " - ";
// the other kinds keep the whole name under a fixed class.
JunitName junit_class_and_name(const TestDescriptor& desc) {
  const std::string_view name = desc.name;
  switch (desc.kind) {
    case TestKind::unit: {
      std::size_t last = std::string_view::npos;
      // The search resumes two characters after each hit, so separators do not overlap: "a:::b" is
      // split at position 1 into "a" and ":b", where rfind would have chosen position 2.
      for (std::size_t at = name.find("::"); at != std::string_view::npos;
           at = name.find("::", at + 2)) {
        last = at;
      }
      if (last == std::string_view::npos) return {std::string(top_level_class), std::string(name)};
      return {std::string(name.substr(0, last)), std::string(name.substr(last + 2))};
    }
    case TestKind::integration: return {"integration", std::string(name)};
    case TestKind::documentation: {
      const std::size_t dash = name.find(" - ");
      // With no dash the whole name becomes the class and the test name stays empty.
      if (dash == std::string_view::npos) return {std::string(text::trim(name)), {}};
      return {std::string(text::trim(name.substr(0, dash))),
              std::string(text::trim(name.substr(dash + 3)))};
    }
    case TestKind::other: break;
  }
  return {"unknown", std::string(name)};
}

// ---- JsonReportWriter ----

JsonReportWriter::JsonReportWriter(ConsoleOutput& out) : out_(out) {}

void JsonReportWriter::write_line(const std::string& line) { out_.write(line); }

void JsonReportWriter::discovery_start() {
  write_line("{ \"type\": \"suite\", \"event\": \"discovery\" }\n");
}

void JsonReportWriter::test_discovered(const TestDescriptor& desc) {
  write_line("{ \"type\": \"" + std::string(type_word(desc)) +
             "\", \"event\": \"discovered\", \"name\": \"" + json_string(desc.name) +
             "\", \"ignore\": " + (desc.ignore ? "true" : "false") + ", \"ignore_message\": \"" +
             json_string(desc.ignore_message.value_or("")) + "\", \"source_path\": \"" +
             json_string(desc.source_path) +
             "\", \"start_line\": " + std::to_string(desc.start_line) + ", \"start_col\": " +
             std::to_string(desc.start_col) + ", \"end_line\": " + std::to_string(desc.end_line) +
             ", \"end_col\": " + std::to_string(desc.end_col) + " }\n");
}

void JsonReportWriter::discovery_finish(const DiscoveryTally& tally) {
  write_line("{ " + key(protocol::member::type) + word(protocol::type::suite) + ", " +
             key(protocol::member::event) + word(protocol::event::completed) + ", " +
             key(protocol::member::tests) + std::to_string(tally.tests) +
             ", \"benchmarks\": " + std::to_string(tally.benchmarks) +
             ", \"total\": " + std::to_string(tally.tests + tally.benchmarks) +
             ", \"ignored\": " + std::to_string(tally.ignored) + " }\n");
}

void JsonReportWriter::run_start(std::size_t test_count,
                                 std::optional<std::uint64_t> shuffle_seed) {
  std::string line = "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": " +
                     std::to_string(test_count);
  if (shuffle_seed) line += ", \"shuffle_seed\": " + std::to_string(*shuffle_seed);
  write_line(line + " }\n");
}

void JsonReportWriter::test_start(const TestDescriptor& desc) {
  write_line("{ \"type\": \"test\", \"event\": \"started\", \"name\": \"" + json_string(desc.name) +
             "\" }\n");
}

void JsonReportWriter::test_timeout(const TestDescriptor& desc, Duration /*running_for*/) {
  write_line("{ \"type\": \"test\", \"event\": \"timeout\", \"name\": \"" + json_string(desc.name) +
             "\" }\n");
}

void JsonReportWriter::test_result(const TestDescriptor& desc, const TestOutcome& outcome,
                                   std::optional<Duration> exec_time,
                                   const CapturedOutput& captured, const RunSummary& summary) {
  if (outcome.variant == TestOutcome::Variant::benchmarked) {
    write_line(json_bench_line(desc, outcome.samples));
    return;
  }
  std::string line = "{ " + key(protocol::member::type) + word(protocol::type::test) + ", " +
                     key(protocol::member::name) + "\"" + json_string(desc.name) + "\", " +
                     key(protocol::member::event) + word(event_word(outcome.variant));
  if (exec_time) line += ", \"exec_time\": " + seconds_number(*exec_time);
  if (!captured.empty() && (summary.show_output || outcome.variant != TestOutcome::Variant::ok)) {
    line += ", " + key(protocol::member::captured) + "\"" + json_escape(captured.text()) + "\"";
  }
  line += json_extra_member(desc, outcome);
  write_line(line + " }\n");
}

void JsonReportWriter::run_finish(const RunSummary& summary, bool passed) {
  std::string line = "{ \"type\": \"suite\", \"event\": \"" +
                     std::string(passed ? "ok" : "failed") +
                     "\", \"passed\": " + std::to_string(summary.passed) +
                     ", \"failed\": " + std::to_string(summary.failed) +
                     ", \"ignored\": " + std::to_string(summary.ignored) +
                     ", \"measured\": " + std::to_string(summary.measured) +
                     ", \"filtered_out\": " + std::to_string(summary.filtered_out);
  if (summary.exec_time) line += ", \"exec_time\": " + seconds_number(*summary.exec_time);
  write_line(line + " }\n");
}

// ---- JunitReportWriter ----

JunitReportWriter::JunitReportWriter(ConsoleOutput& out) : out_(out) {}

void JunitReportWriter::run_start(std::size_t /*test_count*/,
                                  std::optional<std::uint64_t> /*shuffle_seed*/) {
  out_.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
}

void JunitReportWriter::test_result(const TestDescriptor& desc, const TestOutcome& outcome,
                                    std::optional<Duration> exec_time,
                                    const CapturedOutput& captured, const RunSummary& summary) {
  // Kept back because the suite's opening tag, which stands before the test cases, carries totals
  // known only at the end. A test without a measured time is reported with a time of zero.
  testcases_ += testcase_text(desc, outcome, exec_time.value_or(Duration::zero()), captured,
                              summary.show_output);
}

std::string JunitReportWriter::testcase_text(const TestDescriptor& desc, const TestOutcome& outcome,
                                             Duration duration, const CapturedOutput& output,
                                             bool show_output) {
  const JunitName junit = junit_class_and_name(desc);
  const std::string open = "<testcase classname=\"" + xml_attribute_escape(junit.class_name) +
                           "\" name=\"" + xml_attribute_escape(junit.name) + "\" time=\"" +
                           seconds_number(duration) + "\"";
  const auto system_out = [&]() -> std::string {
    if (output.empty()) return {};
    return "<system-out>" + cdata_wrap(output.bytes()) + "</system-out>";
  };
  switch (outcome.variant) {
    case TestOutcome::Variant::ok:
      if (show_output && !output.empty()) return open + ">" + system_out() + "</testcase>";
      return open + "/>";
    case TestOutcome::Variant::failed:
      return open + "><failure type=\"assert\"/>" + system_out() + "</testcase>";
    case TestOutcome::Variant::failed_with_message:
      return open + "><failure message=\"" + xml_attribute_escape(outcome.message) +
             "\" type=\"assert\"/>" + system_out() + "</testcase>";
    case TestOutcome::Variant::time_limit_exceeded:
      return open + "><failure type=\"timeout\"/></testcase>";
    case TestOutcome::Variant::ignored: return {};
    case TestOutcome::Variant::benchmarked:
      return "<testcase classname=\"benchmark::" + xml_attribute_escape(junit.class_name) +
             "\" name=\"" + xml_attribute_escape(junit.name) + "\" time=\"" +
             json_number(outcome.samples.sum()) + "\" />";
  }
  return {};
}

void JunitReportWriter::run_finish(const RunSummary& summary, bool /*passed*/) {
  std::string document =
      "<testsuites><testsuite name=\"test\" package=\"test\" id=\"0\" "
      "errors=\"0\" failures=\"" +
      std::to_string(summary.failed) + "\" tests=\"" + std::to_string(summary.total) +
      "\" skipped=\"" + std::to_string(summary.ignored) + "\" >";
  document += testcases_;
  document += "<system-out/><system-err/></testsuite></testsuites>\n";
  testcases_.clear();
  out_.write(document);
  out_.flush();
}

}  // namespace runner

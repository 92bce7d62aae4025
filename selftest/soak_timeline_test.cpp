// The soak's use of the probe's timelines (the offsets a summary keeps, their figures in the
// table, the runs a timeline picture shows, kept timelines) and the sweep over the pause before
// hook-check, from its command line to its exact counts against a fault share.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../soak/compare.hpp"
#include "../soak/compare_table.hpp"
#include "../soak/model.hpp"
#include "../soak/options.hpp"
#include "../soak/summary.hpp"
#include "../soak/table.hpp"
#include "../soak/timeline.hpp"
#include "../soak/timeline_svg.hpp"
#include "fixture.hpp"
#include "platform/platform.hpp"
#include "soak_program.hpp"
#include "standin_env.hpp"

namespace {

namespace fs = std::filesystem;
using platform::EnvOverride;
using soak::Kind;
using soak::RunClass;
using soak::RunOffsets;

std::string text(const fs::path& path) { return platform::utf8_from_path(path); }

// A double delivery as the probe writes its timeline: the token on the stream 48 ms after send
// ended, while hook-check ran from 51 to 63 ms; a line that is no event and one that is not JSON
// are passed over.
const std::string double_delivery =
    R"({"t_ms":0.2,"event":"home_created"}
{"t_ms":1,"event":"listener_started"}
{"t_ms":501.3,"event":"info_read","session_id":"sess-1"}
{"t_ms":501.4,"event":"send_started"}
{"t_ms":505,"event":"send_ended","exit_code":0}
{"t_ms":510,"event":"stream_line","token":false}
not json
{"note":"no time"}
{"t_ms":553,"event":"stream_line","token":true}
{"t_ms":556,"event":"hook_check_started"}
{"t_ms":568,"event":"hook_check_ended","exit_code":0,"token":true}
{"t_ms":568.5,"event":"window_left","by":"stream"}
{"t_ms":569,"event":"stop_started"}
{"t_ms":580,"event":"stop_ended"}
{"t_ms":585,"event":"listener_ended","by":"itself"}
{"t_ms":585.5,"event":"verdict","stream_count":1,"hook_count":1}
{"t_ms":585.6,"event":"failed","message":"assertion failed"}
{"t_ms":585.7,"event":"listener_stderr","text":"quill: said\n"}
)";

TEST(SoakTimeline, OffsetsAreTakenFromSendsEndAndStopsStart) {
  const auto timeline = soak::parse_timeline(double_delivery);
  ASSERT_TRUE(timeline);
  EXPECT_EQ(timeline->events.size(), 16u);
  EXPECT_EQ(timeline->listener_stderr(), "quill: said\n");
  const RunOffsets offsets = soak::offsets_of(*timeline);
  EXPECT_EQ(offsets.stream_token, 48);
  EXPECT_EQ(offsets.hook_started, 51);
  EXPECT_EQ(offsets.hook_ended, 63);
  EXPECT_EQ(offsets.window_left, 63.5);
  EXPECT_EQ(offsets.listener_end, 16);
}

TEST(SoakTimeline, ARunThatNeverSentHasNoDeliveryOffsetsAndNoTimelineIsNone) {
  const auto refused = soak::parse_timeline(
      "{\"t_ms\":0.5,\"event\":\"home_created\"}\n{\"t_ms\":501,\"event\":\"failed\"}");
  ASSERT_TRUE(refused);
  EXPECT_EQ(soak::offsets_of(*refused), RunOffsets{});
  EXPECT_EQ(refused->listener_stderr(), std::nullopt);
  EXPECT_EQ(soak::parse_timeline(""), std::nullopt);
  EXPECT_EQ(soak::parse_timeline("running 1 test\n{\"type\":\"test\"}\n"), std::nullopt);
}

// The first run of each kind, then at most five more failing runs; passing runs once.
TEST(SoakTimeline, SamplesTheFirstOfEachKindAndFiveMoreFailingRuns) {
  const Kind ok = soak::passed_kind();
  const Kind doubled{RunClass::failure, "doubled"};
  const Kind refused{RunClass::failure, "refused"};
  soak::TimelineSamples samples;
  const soak::RunTimeline timeline{{{1, "home_created"}}};
  const std::vector<Kind> runs = {ok,      ok,      doubled, doubled, doubled, refused,
                                  doubled, doubled, refused, doubled, refused, ok};
  for (std::size_t i = 0; i < runs.size(); ++i) samples.offer(runs[i], i + 1, timeline);
  std::vector<std::uint64_t> numbers;
  for (const auto& sample : samples.samples()) numbers.push_back(sample.number);
  // 1, 3 and 6 are firsts; 4, 5, 7, 8, 9 the five more failing runs; 10 and 11 too many.
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 3, 4, 5, 6, 7, 8, 9}));
}

// The axis starts a little before the earliest send, so that the race is not squeezed into the
// end of the picture by the half second of settle before it; the settle is cut at the axis.
TEST(SoakTimeline, PictureStartsShortlyBeforeSendAndCutsTheSettle) {
  soak::Summary summary;
  const Kind doubled{RunClass::failure, "doubled"};
  summary.add(doubled, 600, std::nullopt);
  summary.timelines.offer(doubled, 1, *soak::parse_timeline(double_delivery));
  summary.soaks = {soak::SoakRecord{.probe = "probe", .runs = 1}};
  const std::string svg = soak::timeline_svg(soak::SoakModel(summary));
  // Send started at 501.4 ms: 20 ms before it, in steps of 20 ms, is 480.
  EXPECT_NE(svg.find("what came before 480 ms is cut"), std::string::npos) << svg;
  EXPECT_NE(svg.find(">480</text>"), std::string::npos);
  EXPECT_EQ(svg.find(">460</text>"), std::string::npos);
  const std::size_t settle = svg.find("<title>settle: 1 to 501.3 ms (500.3 ms)</title>");
  ASSERT_NE(settle, std::string::npos) << svg;
  EXPECT_EQ(svg.substr(svg.rfind("<rect", settle), 14), "<rect x=\"110\" ");
}

soak::Summary timed_summary() {
  soak::Summary summary;
  const Kind doubled{RunClass::failure, "doubled"};
  // Offsets 10, 20, ..., 100 ms: the median (nearest rank) is 50, the 90th percentile 90.
  for (int i = 1; i <= 10; ++i) {
    const double at = 10.0 * i;
    summary.add(doubled, 600, RunOffsets{at, at + 1, at + 2, at + 3, 5});
  }
  summary.add(doubled, 600, std::nullopt);  // a run without a timeline
  summary.add(soak::passed_kind(), 550, std::nullopt);
  summary.soaks = {soak::SoakRecord{.probe = "probe", .runs = 12}};
  return summary;
}

TEST(SoakTimeline, TableShowsMedianAndNinetiethPercentilePerKind) {
  const soak::Summary summary = timed_summary();
  const soak::SoakModel model(summary);
  const std::string table = soak::table_text(model);
  EXPECT_NE(table.find("         50 / 90 ms         51 / 91 ms         52 / 92 ms   doubled\n"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("        no timeline" + std::string(38, ' ') + "   ok\n"), std::string::npos)
      << table;
  EXPECT_EQ(model.rows()[0].timing.timed_runs, 10u);

  soak::Summary untimed;
  untimed.add(soak::passed_kind(), 550);
  untimed.soaks = {soak::SoakRecord{.probe = "probe", .runs = 1}};
  EXPECT_NE(soak::table_text(soak::SoakModel(untimed))
                .find("the timelines are missing: no run wrote one"),
            std::string::npos);
}

// The summary keeps each run's offsets beside its wall time; merge carries them, and a summary
// written before there were offsets reads as runs without a timeline.
TEST(SoakTimeline, SummaryKeepsAndMergeCarriesEachRunsOffsets) {
  const selftest::TempDir dir("soak-timeline-");
  const soak::Summary summary = timed_summary();
  platform::write_file(dir / "timed.json", soak::summary_json(soak::SoakModel(summary)));
  const soak::Summary read = soak::read_summary(dir / "timed.json");
  ASSERT_EQ(read.rows().size(), 2u);
  EXPECT_EQ(read.rows()[0].offsets, summary.rows()[0].offsets);
  EXPECT_EQ(read.rows()[1].offsets, summary.rows()[1].offsets);
  const soak::Summary merged = soak::merge({read, read});
  EXPECT_EQ(merged.rows()[0].offsets.size(), 22u);
  EXPECT_EQ(merged.rows()[0].offsets[11], summary.rows()[0].offsets[0]);

  auto document = nlohmann::json::parse(platform::read_file(dir / "timed.json"));
  for (auto& row : document["kinds"]) row.erase("offsets_ms");
  platform::write_file(dir / "older.json", document.dump());
  const soak::Summary older = soak::read_summary(dir / "older.json");
  EXPECT_EQ(older.rows()[0].offsets, std::vector<std::optional<RunOffsets>>(11));

  document["kinds"][0]["offsets_ms"] = nlohmann::json::array({nullptr});
  platform::write_file(dir / "short.json", document.dump());
  EXPECT_THROW((void)soak::read_summary(dir / "short.json"), soak::SummaryError);
}

// compare shows, for each kind both soaks have, the offsets' median and 90th percentile before
// and after, in its table and its JSON; a kind one soak lacks has none.
TEST(SoakTimeline, CompareShowsEachSharedKindsOffsetsBeforeAndAfter) {
  const soak::Summary before = timed_summary();
  soak::Summary after;
  const Kind doubled{RunClass::failure, "doubled"};
  // Offsets 30, 40, ..., 70 ms: the median (nearest rank, the 3rd of 5) is 50, the 90th
  // percentile (the 5th) 70.
  for (int i = 3; i <= 7; ++i) {
    const double at = 10.0 * i;
    after.add(doubled, 600, RunOffsets{at, at + 1, at + 2, at + 3, 5});
  }
  after.add(soak::passed_kind(), 550, std::nullopt);
  after.add(Kind{RunClass::failure, "refused"}, 500, RunOffsets{});
  after.soaks = {soak::SoakRecord{.probe = "probe", .runs = 7}};
  const soak::SoakModel before_model(before);
  const soak::SoakModel after_model(after);
  const soak::Comparison comparison = soak::compare(before_model, after_model);

  const std::string table = soak::comparison_text(comparison, "a", "b");
  EXPECT_NE(table.find("when the runs delivered, in ms after send ended (median / 90 %, before -> "
                       "after, from their timelines):\n"
                       "           token on stream          hook-check start            "
                       "hook-check end   kind\n"
                       "               no timeline" +
                       std::string(52, ' ') +
                       "   ok\n"
                       "        50 / 90 -> 50 / 70        51 / 91 -> 51 / 71        52 / 92 "
                       "-> 52 / 72   doubled\n\n"),
            std::string::npos)
      << table;
  EXPECT_EQ(table.find("refused\n", table.find("when the runs delivered")), std::string::npos)
      << "a kind only one soak has: " << table;

  const auto json = nlohmann::json::parse(soak::comparison_json(comparison));
  ASSERT_EQ(json["kinds"].size(), 3u);
  const auto& doubled_json = json["kinds"][1];
  EXPECT_EQ(doubled_json["kind"], "doubled");
  EXPECT_EQ(doubled_json["offsets_ms"]["before"]["timed_runs"], 10);
  EXPECT_EQ(doubled_json["offsets_ms"]["before"]["stream_token"],
            (nlohmann::json{{"p50", 50}, {"p90", 90}}));
  EXPECT_EQ(doubled_json["offsets_ms"]["after"]["timed_runs"], 5);
  EXPECT_EQ(doubled_json["offsets_ms"]["after"]["hook_ended"],
            (nlohmann::json{{"p50", 52}, {"p90", 72}}));
  EXPECT_EQ(json["kinds"][0]["offsets_ms"]["after"]["stream_token"], nullptr);
  EXPECT_EQ(json["kinds"][0]["offsets_ms"]["after"]["timed_runs"], 0);
  EXPECT_EQ(json["kinds"][2]["kind"], "refused");
  EXPECT_EQ(json["kinds"][2]["offsets_ms"], nullptr);
  EXPECT_EQ(json["kinds"][2]["before"]["count"], 0) << "the existing members stay";

  // Summaries without timelines compare as they did: no such section.
  soak::Summary untimed;
  untimed.add(soak::passed_kind(), 550);
  untimed.soaks = {soak::SoakRecord{.probe = "probe", .runs = 1}};
  const soak::SoakModel untimed_model(untimed);
  EXPECT_EQ(soak::comparison_text(soak::compare(untimed_model, untimed_model), "a", "b")
                .find("when the runs delivered"),
            std::string::npos);
}

// ---- the sweep's command line -------------------------------------------------------------------

struct PauseArgument {
  const char* name;
  const char* pauses;
  std::vector<std::uint32_t> taken;  // empty: refused
};
std::ostream& operator<<(std::ostream& os, const PauseArgument& c) { return os << c.name; }

class SweepPauses : public testing::TestWithParam<PauseArgument> {};

TEST_P(SweepPauses, AreWholeMillisecondsUpToTheProbesLargestPauseEachOnce) {
  const PauseArgument& c = GetParam();
  const soak::ParseResult parsed = soak::parse({"sweep", "--pause", c.pauses, "--runs", "3"});
  if (c.taken.empty()) {
    const auto* error = std::get_if<soak::ParseError>(&parsed);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->message.starts_with("--pause ")) << error->message;
    return;
  }
  const auto* options = std::get_if<soak::SweepOptions>(&parsed);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->pauses_ms, c.taken);
  EXPECT_EQ(options->soak.runs, 3u);
}

INSTANTIATE_TEST_SUITE_P(Lists, SweepPauses,
                         testing::Values(PauseArgument{"sorted", "100,0,25", {0, 25, 100}},
                                         PauseArgument{"largest", "10000", {10000}},
                                         PauseArgument{"beyond_the_largest", "10001", {}},
                                         PauseArgument{"negative", "-1,10", {}},
                                         PauseArgument{"empty_item", "10,,20", {}},
                                         PauseArgument{"twice", "10,10", {}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(SweepCommandLine, NeedsPausesAndTakesNoSummary) {
  const auto missing = soak::parse({"sweep", "--runs", "3"});
  ASSERT_TRUE(std::holds_alternative<soak::ParseError>(missing));
  EXPECT_EQ(std::get<soak::ParseError>(missing).message,
            "sweep needs --pause, e.g. 0,10,25,50,100");
  const auto summary = soak::parse({"sweep", "--pause", "0", "--summary", "s.json"});
  ASSERT_TRUE(std::holds_alternative<soak::ParseError>(summary));
  EXPECT_EQ(std::get<soak::ParseError>(summary).message, "unknown option '--summary'");
}

// ---- against the probe and the stand-in ------------------------------------------------------

using selftest::run_soak;

// Each run writes its own timeline: the table shows when they delivered, --keep writes the first
// timeline of each kind beside its output, --timeline draws the runs, and nothing of the runs'
// timeline files stays behind.
TEST(SoakTimelineRuns, ProbeTimelinesAreReadKeptAndDrawn) {
  const selftest::TempDir dir("soak-timeline-runs-");
  const platform::Output result =
      run_soak({"--runs", "2", "--keep", text(dir / "kept"), "--timeline", text(dir / "t.svg"),
                "--summary", text(dir / "s.json")},
               {{"QUILL_STANDIN_FAULT", "both"}});
  EXPECT_EQ(result.exit_code, 101) << result.out << result.err;
  EXPECT_NE(result.out.find("when the runs delivered, after send ended"), std::string::npos)
      << result.out;
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(dir / "kept")) {
    kept.push_back(text(entry.path().filename()));
  }
  ASSERT_EQ(kept.size(), 2u);
  const auto timeline_file = std::find_if(kept.begin(), kept.end(), [](const std::string& name) {
    return name.ends_with(".timeline.jsonl");
  });
  ASSERT_NE(timeline_file, kept.end());
  const auto timeline = soak::parse_timeline(platform::read_file(dir / "kept" / *timeline_file));
  ASSERT_TRUE(timeline);
  EXPECT_TRUE(timeline->first("verdict"));
  const std::string stem = timeline_file->substr(0, timeline_file->size() - 15);
  EXPECT_NE(platform::read_file(dir / "kept" / (stem + ".txt"))
                .find("---- the listener's standard error (quill poll ... listen) ----\n"),
            std::string::npos);
  const std::string svg = platform::read_file(dir / "t.svg");
  EXPECT_NE(svg.find("run 1: exactly-once invariant violated"), std::string::npos);
  EXPECT_NE(svg.find("run 2: exactly-once invariant violated"), std::string::npos);
  const soak::Summary summary = soak::read_summary(dir / "s.json");
  ASSERT_EQ(summary.rows().size(), 1u);
  for (const auto& offsets : summary.rows()[0].offsets) {
    ASSERT_TRUE(offsets);
    EXPECT_TRUE(offsets->stream_token && offsets->hook_ended && offsets->listener_end);
  }
}

// ab gives each run a timeline of its own too: the comparison shows each side's offsets.
TEST(SoakTimelineRuns, AbComparesEachSidesOffsets) {
  const selftest::TempDir dir("soak-timeline-ab-");
  const platform::Output result = run_soak(
      {"ab", SELFTEST_PROBE, SELFTEST_PROBE, "--runs", "1", "--json", text(dir / "c.json")});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  const nlohmann::json json = nlohmann::json::parse(platform::read_file(dir / "c.json"));
  ASSERT_EQ(json["kinds"].size(), 1u) << json.dump();
  const nlohmann::json& offsets = json["kinds"][0]["offsets_ms"];
  EXPECT_EQ(offsets["before"]["timed_runs"], 1) << offsets.dump();
  EXPECT_EQ(offsets["after"]["timed_runs"], 1) << offsets.dump();
  EXPECT_FALSE(offsets["after"]["hook_ended"].is_null()) << offsets.dump();
}

// Each kept output of a sweep is headed by the command of its own run, with the pause that run
// had: the fake probe fails with the pause it was given as its message, one kind a pause.
TEST(SweepRuns, KeptOutputsShowTheirRunsPause) {
  const selftest::TempDir dir("sweep-kept-");
  const platform::Output result =
      run_soak({"sweep", "--pause", "3,7", "--runs", "1", "--keep", text(dir / "kept"),
                selftest::fake_probe(), "--", "env", "PROBE_HOOK_CHECK_PAUSE_MS"});
  EXPECT_EQ(result.exit_code, 101) << result.out << result.err;
  for (const char* pause : {"3", "7"}) {
    const std::string kept = platform::read_file(dir / "kept" / (std::string(pause) + ".txt"));
    const std::size_t start = kept.find("\ncommand: ");
    ASSERT_NE(start, std::string::npos) << kept;
    const std::string line = kept.substr(start, kept.find('\n', start + 1) - start);
    EXPECT_NE(line.find(" PROBE_HOOK_CHECK_PAUSE_MS=" + std::string(pause) + " "),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find("PROBE_TIMELINE"), std::string::npos) << "a file gone with its run";
  }
}

// Two pauses, two runs each, one at a time: the pauses take turns, so the 2nd and 4th runs,
// whose listeners the share gives `both`, are both at the second pause.
TEST(SweepRuns, CountsEachPauseExactlyAgainstAFaultShare) {
  const selftest::TempDir dir("sweep-runs-");
  const platform::Output result =
      run_soak({"sweep", "--pause", "0,10", "--runs", "2", "--json", text(dir / "sweep.json"),
                "--svg", text(dir / "sweep.svg")},
               {{"QUILL_STANDIN_FAULT_SHARE", "both:2"},
                {"QUILL_STANDIN_FAULT_COUNTER", text(dir / "counter")}});
  EXPECT_EQ(result.exit_code, 101) << result.out << result.err;
  EXPECT_NE(result.out.find("    0 ms       2        0       0 %       0 - 65.8 %   \n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("   10 ms       2        2     100 %     34.2 - 100 %   100 % "
                            "exactly-once invariant violated"),
            std::string::npos)
      << result.out;
  const auto json = nlohmann::json::parse(platform::read_file(dir / "sweep.json"));
  EXPECT_EQ(json["layout"], "duplex_soak sweep 1");
  ASSERT_EQ(json["pauses"].size(), 2u);
  EXPECT_EQ(json["pauses"][0]["pause_ms"], 0);
  EXPECT_EQ(json["pauses"][0]["failures"], 0);
  EXPECT_NEAR(json["pauses"][0]["high"].get<double>(), 0.6576197724933469, 1e-12);
  EXPECT_EQ(json["pauses"][0]["kinds"], nlohmann::json::array());
  const auto& second = json["pauses"][1];
  EXPECT_EQ(second["pause_ms"], 10);
  EXPECT_EQ(second["runs"], 2);
  EXPECT_EQ(second["failures"], 2);
  EXPECT_EQ(second["share"], 1.0);
  // The Wilson interval of 2 of 2 at 95 %, computed apart: 0.342380 to 1.
  EXPECT_NEAR(second["low"].get<double>(), 0.34238022750665303, 1e-12);
  ASSERT_EQ(second["kinds"].size(), 1u);
  EXPECT_EQ(second["kinds"][0]["count"], 2);
  EXPECT_EQ(second["kinds"][0]["class"], "failure");
  const std::string svg = platform::read_file(dir / "sweep.svg");
  EXPECT_NE(svg.find("2 of 2 runs failed at 10 ms"), std::string::npos);
  EXPECT_NE(svg.find("0 of 2 runs failed at 0 ms"), std::string::npos);
}

}  // namespace

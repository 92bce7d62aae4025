// Rules of Windows written as plain functions (platform/windows_rules.hpp), checked on every
// system: how a command line splits into arguments, the long form of a path, what a read of a
// child's output pipe means, the flags a child is created with and the console signals that end
// a run. On Windows also through a real child: a program started with a command line reads its
// arguments by the same rules.
#include "platform/windows_rules.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "platform/platform.hpp"
#include "raw_start.hpp"
#include "text/text.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

std::u16string u16(const std::string& utf8) { return text::utf16_from_utf8(utf8).value(); }

std::string u8(const std::u16string& utf16) { return text::utf8_from_utf16(utf16); }

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> arguments;
  for (const std::u16string& argument : platform::split_command_line(u16(line))) {
    arguments.push_back(u8(argument));
  }
  return arguments;
}

// ---- command lines ---------------------------------------------------------------------------

// The arguments after the program name: a line and the arguments it gives.
struct ArgumentsCase {
  const char* line;
  std::vector<std::string> arguments;
};

// The table of examples in Microsoft's documentation of the C runtime's rules ("Parsing C++
// command-line arguments"), with its documented results. The last row is where
// CommandLineToArgvW (and Wine's shell32) part ways: it gives `ab"`, `c` and `d`.
const std::vector<ArgumentsCase> documented_examples = {
    {R"("abc" d e)", {"abc", "d", "e"}},      {R"(a\\b d"e f"g h)", {R"(a\\b)", "de fg", "h"}},
    {R"(a\\\"b c d)", {R"(a\"b)", "c", "d"}}, {R"(a\\\\"b c" d e)", {R"(a\\b c)", "d", "e"}},
    {R"(a"b"" c d)", {R"(ab" c d)"}},
};

// More lines worked out from the same rules, each about one of them.
const std::vector<ArgumentsCase> by_the_rules = {
    // Two quote marks inside quotes: one literal quote mark, and the quoted part goes on.
    {R"("a ""quoted"" word")", {R"(a "quoted" word)"}},
    {R"("""a b""")", {R"("a b")"}},
    {R"("""" """x""" "")", {R"(")", R"("x")", ""}},
    // Two quote marks outside quotes open and close an empty quoted part.
    {R"(a""b "c""d e" f)", {"ab", R"(c"d e)", "f"}},
    // Backslashes before a quote mark, odd and even, and before anything else.
    {R"(a\\\"b "c\\" d\)", {R"(a\"b)", R"(c\)", R"(d\)"}},
    {R"(a\b\\c \\server\share)", {R"(a\b\\c)", R"(\\server\share)"}},
    // Blanks: runs of them, tabs, blanks at the start and the end, and none at all.
    {"  spaced \t out\t ", {"spaced", "out"}},
    {"\"x\ty\"\tz", {"x\ty", "z"}},
    {"", {}},
    // A line that ends inside quotes ends its last argument there.
    {R"(a "b c)", {"a", "b c"}},
    {R"("")", {""}},
    // Text that is not ASCII passes unchanged.
    {"gr\xC3\xBC\xC3\x9F \"\xF0\x9F\x98\x80 x\"", {"gr\xC3\xBC\xC3\x9F", "\xF0\x9F\x98\x80 x"}},
};

TEST(CommandLine, ArgumentsSplitAsTheCRuntimeDocumentsIt) {
  for (const auto* table : {&documented_examples, &by_the_rules}) {
    for (const ArgumentsCase& c : *table) {
      std::vector<std::string> expected = {"p"};
      expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
      EXPECT_EQ(split(std::string("p ") + c.line), expected) << "line: p " << c.line;
    }
  }
}

// The program name has a rule of its own: quote marks switch quoting on and off and go, only a
// blank outside quotes ends it, and backslashes are ordinary characters.
TEST(CommandLine, ProgramNameHasItsOwnRule) {
  const std::vector<ArgumentsCase> cases = {
      {R"("C:\dir with space\p.exe"x y)", {R"(C:\dir with space\p.exex)", "y"}},
      {R"(C:\a"b c"\p.exe z)", {R"(C:\ab c\p.exe)", "z"}},
      {R"("C:\dir\"x y)", {R"(C:\dir\x)", "y"}},
      {"\"C:\\p.exe\"\targ", {R"(C:\p.exe)", "arg"}},
      {R"(p.exe)", {"p.exe"}},
      {R"("C:\no end)", {R"(C:\no end)"}},
      {R"("" a)", {"", "a"}},
      {"", {""}},
  };
  for (const ArgumentsCase& c : cases) EXPECT_EQ(split(c.line), c.arguments) << "line: " << c.line;
}

#ifdef _WIN32
// What platform_child, started with `line`, says its arguments are.
nlohmann::json arguments_seen_by_a_child(const std::wstring& line) {
  const selftest::TempDir dir("windows-rules-test-");
  const std::filesystem::path out_file = dir / "args.json";
  const std::wstring program =
      platform::path_from_utf8(selftest::program_path("platform_child")).wstring();
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE out = CreateFileW(out_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(out, INVALID_HANDLE_VALUE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out;
  startup.hStdError = out;
  PROCESS_INFORMATION process{};
  const DWORD error = raw_start::create_process(program, line, startup, process);
  const bool started = error == 0;
  CloseHandle(out);
  EXPECT_TRUE(started) << error;
  if (started) {
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
  const std::string printed = started ? platform::read_file(out_file) : std::string();
  return nlohmann::json::parse(printed, nullptr, false);
}

// Command lines that our own spawning never writes, as other programs may start this one: the
// program reads them as the C runtime documents, not as CommandLineToArgvW splits them.
TEST(CommandLine, AProgramReadsItsOwnCommandLineByTheseRules) {
  for (const auto* table : {&documented_examples, &by_the_rules}) {
    for (const ArgumentsCase& c : *table) {
      std::vector<std::string> expected = {"p", "args"};
      expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
      const std::string line = std::string("p args ") + c.line;
      const std::u16string wide = u16(line);
      EXPECT_EQ(arguments_seen_by_a_child(std::wstring(wide.begin(), wide.end())),
                nlohmann::json(expected))
          << "line: " << line;
    }
  }
}
#endif

// ---- long paths ------------------------------------------------------------------------------

TEST(LongPath, FullPathsTakeTheExtendedFormAndOthersStayAsTheyAre) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const std::vector<Case> cases = {
      // Full drive paths.
      {R"(C:\logs\run.log)", R"(\\?\C:\logs\run.log)"},
      {R"(c:\)", R"(\\?\c:\)"},
      {R"(C:\dir\)", R"(\\?\C:\dir\)"},
      {R"(C:\a.b\c d\x)", R"(\\?\C:\a.b\c d\x)"},
      // Forward slashes, which the extended form would take literally.
      {"C:/logs/run.log", R"(\\?\C:\logs\run.log)"},
      {R"(C:\logs/run.log)", R"(\\?\C:\logs\run.log)"},
      // UNC paths.
      {R"(\\server\share\run.log)", R"(\\?\UNC\server\share\run.log)"},
      {"//server/share/run.log", R"(\\?\UNC\server\share\run.log)"},
      // Already in a prefixed form.
      {R"(\\?\C:\logs\run.log)", R"(\\?\C:\logs\run.log)"},
      {R"(\\?\UNC\server\share\x)", R"(\\?\UNC\server\share\x)"},
      {R"(\\.\pipe\name)", R"(\\.\pipe\name)"},
      {"//?/C:/x", "//?/C:/x"},
      {R"(\??\C:\x)", R"(\??\C:\x)"},
      // Relative paths, which cannot take the prefix.
      {"run.log", "run.log"},
      {R"(logs\run.log)", R"(logs\run.log)"},
      {"C:run.log", "C:run.log"},
      {R"(\logs\run.log)", R"(\logs\run.log)"},
      {"", ""},
      // Parts that only the system's path rules resolve.
      {R"(C:\logs\..\run.log)", R"(C:\logs\..\run.log)"},
      {R"(C:\logs\.\run.log)", R"(C:\logs\.\run.log)"},
      {R"(C:\logs\\run.log)", R"(C:\logs\\run.log)"},
      {R"(C:\logs\run.)", R"(C:\logs\run.)"},
      {R"(C:\logs \run.log)", R"(C:\logs \run.log)"},
      {R"(\\server\\share)", R"(\\server\\share)"},
      {R"(\\)", R"(\\)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(u8(platform::extended_length_path(u16(c.path))), c.expected) << "path: " << c.path;
  }
}

// ---- pipes -----------------------------------------------------------------------------------

// Windows passes a child's zero-byte write to the reader as a zero-byte read: the stream goes on
// (Wine passes no such write on, so only this table shows the rule).
TEST(PipeRead, OnlyABrokenPipeEndsTheStream) {
  using platform::PipeRead;
  struct Case {
    const char* label;
    bool succeeded;
    std::size_t got;
    std::size_t asked;
    bool broken_pipe;
    PipeRead expected;
  };
  const std::vector<Case> cases = {
      {"bytes", true, 5, 4096, false, PipeRead::bytes},
      {"a full buffer", true, 4096, 4096, false, PipeRead::bytes},
      {"a zero-byte write", true, 0, 4096, false, PipeRead::again},
      {"nothing asked", true, 0, 0, false, PipeRead::bytes},
      {"every writer closed", false, 0, 4096, true, PipeRead::end},
      {"another failure", false, 0, 4096, false, PipeRead::error},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::pipe_read_result(c.succeeded, c.got, c.asked, c.broken_pipe), c.expected)
        << c.label;
  }
}

// ---- children ----------------------------------------------------------------------------------

// A child in a group of its own must be out of reach of both console signals: a new process group
// keeps only Ctrl-C away, a console of its own (without a window) Ctrl-Break too. Wine sends no
// Ctrl-Break at all, so only this table shows the rule.
TEST(ChildCreation, AChildOfItsOwnGroupIsOutOfReachOfCtrlCAndCtrlBreak) {
  namespace flag = platform::creation_flag;
  struct Case {
    const char* label;
    bool own_group;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"plain child", false,
       flag::extended_startup_info | flag::unicode_environment | flag::suspended},
      {"own group", true,
       flag::extended_startup_info | flag::unicode_environment | flag::suspended |
           flag::new_process_group | flag::no_window},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::child_creation_flags(c.own_group), c.expected) << c.label;
  }
}

// Every child's job ends it, and all it started, with the program that started it; neither may
// leave the job, so closing the user's console or ending the program from Task Manager leaves
// nothing running hidden.
TEST(ChildJob, EndsWithTheProgramAndCannotBeLeft) {
  namespace limit = platform::job_limit;
  const std::uint32_t limits = platform::child_job_limits();
  EXPECT_EQ(limits & limit::kill_on_job_close, limit::kill_on_job_close);
  EXPECT_EQ(limits & (limit::breakaway_ok | limit::silent_breakaway_ok), 0u);
}

// ---- console signals -------------------------------------------------------------------------

// Ctrl-Break and the closing of the console window end a run as Ctrl-C does, with the console put
// back; Wine sends neither, so only this table shows them.
TEST(ConsoleSignal, CtrlCCtrlBreakAndCloseEndARun) {
  namespace event = platform::console_event;
  const std::pair<std::uint32_t, bool> cases[] = {
      {event::ctrl_c, true},  {event::ctrl_break, true}, {event::close, true},
      {event::logoff, false}, {event::shutdown, false},  {3, false},
  };
  for (const auto& [event, ends] : cases) {
    EXPECT_EQ(platform::console_event_ends_run(event), ends) << "event " << event;
  }
}

// The console events an interrupt handler takes: Ctrl-C and Ctrl-Break as a Ctrl-C, the closing
// of the console as a request to end within the system's time; logoff and shutdown are left to
// the system. Wine sends no close event, so only this table shows which is which.
TEST(ConsoleSignal, WhichEventsAnInterruptHandlerTakes) {
  namespace event = platform::console_event;
  using platform::Interrupt;
  const std::pair<std::uint32_t, std::optional<Interrupt>> cases[] = {
      {event::ctrl_c, Interrupt::ctrl_c},        {event::ctrl_break, Interrupt::ctrl_c},
      {event::close, Interrupt::console_closed}, {event::logoff, std::nullopt},
      {event::shutdown, std::nullopt},           {3, std::nullopt},
  };
  for (const auto& [console_event, interrupt] : cases) {
    EXPECT_EQ(platform::interrupt_of_console_event(console_event), interrupt)
        << "event " << console_event;
  }
}

// After a close event the handler holds the process so that the program can write what it must,
// and returns before the system's timeout for a closed console (5 s, HandlerRoutine's
// documentation), leaving a margin for the last writes.
TEST(ConsoleSignal, TheHoldAfterACloseEndsWithinTheSystemsTimeout) {
  constexpr std::chrono::milliseconds system_timeout{5000};
  EXPECT_GE(platform::console_close_hold, std::chrono::seconds(2));
  EXPECT_LE(platform::console_close_hold, system_timeout - std::chrono::milliseconds(500));
}

// The names Windows keeps for devices, whatever their case, with spaces or an extension after
// them, on both sides of each rule ("Naming Files, Paths, and Namespaces").
TEST(DeviceNames, TheNamesWindowsKeepsForDevices) {
  const std::pair<const char*, bool> cases[] = {
      {"NUL", true},         {"nul", true},         {"Nul.json", true},
      {"nul.tar.gz", true},  {"NUL ", true},        {"NUL  .txt", true},
      {"CON", true},         {"PRN", true},         {"AUX", true},
      {"COM0", true},        {"COM9", true},        {"lpt1.log", true},
      {"COM\xC2\xB9", true}, {"LPT\xC2\xB3", true}, {"COM\xC2\xB4", false},
      {"COM10", false},      {"COM", false},        {"NULL", false},
      {"nul_", false},       {"xNUL", false},       {"CONSOLE", false},
      {"AUX1", false},       {"", false},           {".nul", false},
  };
  for (const auto& [name, device] : cases) {
    EXPECT_EQ(platform::is_reserved_device_name(name), device) << name;
  }
}

}  // namespace

// The operating-system layer: paths, files, errors, environment, arguments, temporary directories,
// threads and child processes, on the real system (the child processes are platform_child).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "platform/console.hpp"
#include "platform/platform.hpp"
#include "platform/signal_end.hpp"
#include "process_watch.hpp"
#include "text/text.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using platform::Child;
using platform::Command;
using platform::Output;
using platform::Stdio;
using selftest::on_windows;
using selftest::program_path;
using selftest::TempDir;

#ifdef _WIN32
constexpr int killed_exit_code = 1;
constexpr int not_found_error = ERROR_FILE_NOT_FOUND;
constexpr int missing_directory_error = ERROR_PATH_NOT_FOUND;
#else
constexpr int killed_exit_code = -1;
constexpr int not_found_error = ENOENT;
constexpr int missing_directory_error = ENOENT;
#endif

std::string child_program() { return program_path("platform_child"); }

// platform_child with `args`, input from the null device and both outputs piped.
Command child_command(std::vector<std::string> args) {
  // Tests start from these settings and change single fields before spawning, for example
  // stdin_mode to pipe when they have something to send.
  Command command;
  command.program = child_program();
  command.args = std::move(args);
  // A child that reads its input sees the end at once, so it cannot sit waiting on the terminal
  // the tests were started from.
  command.stdin_mode = Stdio::null;
  command.stdout_mode = Stdio::pipe;
  command.stderr_mode = Stdio::pipe;
  return command;
}

// The Child is a temporary that lives to the end of the full expression, so it outlasts the wait.
// The command must not pipe the input of a child that reads to its end, since nobody here takes or
// closes that pipe.
Output run_child(const Command& command) { return Child::spawn(command).wait_with_output(); }

// What platform_child's "spew" writes: byte i is first_letter + i % 26.
std::string pattern(std::size_t size, char first_letter) {
  std::string text(size, ' ');
  // With first_letter 'a', byte 25 is 'z', byte 26 is 'a' again and byte 27 is 'b'. A lost or
  // doubled byte shifts everything after it, which is what makes a mismatch visible.
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>(first_letter + static_cast<char>(i % 26));
  }
  return text;
}

// Compares long texts without printing them whole on a mismatch.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  // The four-iterator form stops at the end of the shorter text, so a truncated result is handled
  // too: "abc" against "abcd" reports a first difference at 3.
  const auto mismatch =
      std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  return ::testing::AssertionFailure()
         << "sizes " << actual.size() << " and " << expected.size() << ", first difference at "
         << (mismatch.first - actual.begin());
}

// ---- paths -------------------------------------------------------------------------------------
TEST(Paths, NonAsciiNamesSurviveTheFileSystem) {
  const TempDir dir("platform-test-");
  const std::string name = "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80.txt";
  std::ofstream(dir / platform::path_from_utf8(name)) << "x";
  std::vector<std::string> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    found.push_back(platform::utf8_from_path(entry.path().filename()));
  }
  EXPECT_EQ(found, std::vector<std::string>{name});
#ifdef _WIN32
  EXPECT_EQ(platform::path_from_utf8(name).wstring(), L"gr\u00FC\u00DF \U0001F600.txt");
#endif
}

// ---- errors -------------------------------------------------------------------------------------

TEST(Errors, DescribeShowsOperationSystemMessageAndNumber) {
  const std::string message = platform::os_category().message(not_found_error);
  ASSERT_FALSE(message.empty());
  EXPECT_NE(message.back(), '\n');
  EXPECT_NE(message.back(), '\r');
  if constexpr (!on_windows) {
    EXPECT_EQ(message, "No such file or directory");
  }
  EXPECT_EQ(message.find("Unknown error"), std::string::npos) << message;

  const platform::OsError error = platform::os_error(not_found_error, "open /x/y");
  EXPECT_EQ(platform::describe(error),
            "open /x/y: " + message + " (os error " + std::to_string(not_found_error) + ")");

  // Only the system's own codes are shown as its numbers: errno values are, on POSIX, also in
  // the generic category the C++ side reports them in (a thread start the system refused, a
  // write through the C runtime); on Windows they come from the C runtime, not the system.
  const std::system_error refused_thread(
      std::make_error_code(std::errc::resource_unavailable_try_again), "create thread");
  const std::system_error runtime_error(EBADF, std::generic_category(), "write to x");
  for (const auto& [generic, text] :
       {std::pair{&refused_thread, std::string("create thread: ") + std::strerror(EAGAIN)},
        std::pair{&runtime_error, std::string("write to x: ") + std::strerror(EBADF)}}) {
    const std::string number = " (os error " + std::to_string(generic->code().value()) + ")";
    EXPECT_EQ(platform::describe(*generic), on_windows ? text : text + number);
  }

#ifdef _WIN32
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(platform::last_os_error("x").code().value(), ERROR_ACCESS_DENIED);
#else
  errno = EACCES;
  EXPECT_EQ(platform::last_os_error("x").code().value(), EACCES);
#endif
}

// A Windows message with a place for a name ("%1 is not a valid Win32 application.") gets the
// name the call was about, or loses the place when there is none.
TEST(Errors, PlacesForANameInTheSystemsMessageAreFilled) {
#ifdef _WIN32
  const std::string raw = platform::os_category().message(ERROR_BAD_EXE_FORMAT);
  // If the system's message had no place for a name, the comparisons below would prove nothing, so
  // the test stops here.
  ASSERT_NE(raw.find("%1"), std::string::npos) << raw;
  const std::string subject = "C:\\tools\\quill.exe";
  const std::string with =
      platform::describe(platform::os_error(ERROR_BAD_EXE_FORMAT, "spawn", subject));
  EXPECT_EQ(with.find('%'), std::string::npos) << with;
  std::string expected = raw;
  // Builds the expected text from the system's own message, so it holds in whatever wording the
  // system uses. The 2 is the length of "%1".
  expected.replace(expected.find("%1"), 2, subject);
  EXPECT_EQ(with, "spawn: " + expected + " (os error 193)");
  // Without a name the place goes, and with it the space before it ("Bad EXE format for %1."
  // under Wine becomes "Bad EXE format for."), or after it when it starts the message.
  std::string bare = raw;
  if (const auto place = bare.find(" %1"); place != std::string::npos) {
    bare.erase(place, 3);
  } else {
    // rfind with position 0 can match only at the start. "%1 is not a valid Win32 application."
    // then loses three characters and becomes "is not a valid Win32 application."
    ASSERT_EQ(bare.rfind("%1 ", 0), 0u) << raw;
    bare.erase(0, 3);
  }
  EXPECT_EQ(platform::describe(platform::os_error(ERROR_BAD_EXE_FORMAT, "spawn")),
            "spawn: " + bare + " (os error 193)");
#else
  // POSIX messages have no places for names; the subject changes nothing.
  EXPECT_EQ(platform::describe(platform::os_error(ENOEXEC, "spawn", "/x/quill")),
            platform::describe(platform::os_error(ENOEXEC, "spawn")));
#endif
}

// ---- the C++ runtime ------------------------------------------------------------------------

// The names MSVC's type_info::name() gives, as GCC and Clang write them.
TEST(TypeNames, MsvcKeywordsAndPointerMarksGo) {
  struct Case {
    const char* msvc;
    const char* plain;
  };
  const std::vector<Case> cases = {
      {"class std::runtime_error", "std::runtime_error"},
      {"struct Point", "Point"},
      {"union Value", "Value"},
      {"enum Color", "Color"},
      {"int", "int"},
      {"unsigned __int64", "unsigned __int64"},
      {"", ""},
      {"class std::vector<class Foo,class std::allocator<class Foo> >",
       "std::vector<Foo,std::allocator<Foo> >"},
      {"struct Point * __ptr64", "Point *"},
      {"char const * __ptr64 * __ptr64", "char const * *"},
      // The keywords only as words of their own.
      {"class subclass", "subclass"},
      {"struct my_class_name", "my_class_name"},
      {"classic", "classic"},
      {"class ns::enum_holder", "ns::enum_holder"},
      {"struct A::x_class ", "A::x_class "},
      {"struct __ptr64_holder", "__ptr64_holder"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::plain_type_name(c.msvc), c.plain) << c.msvc;
}

// ---- environment and arguments ----------------------------------------------------------------

TEST(Environment, SetReadAndRemoveInThisProcess) {
  const std::string name = "PLATFORM_TEST_OWN";
  platform::set_env(name, "value \xC3\xA4");
  // An ASSERT, because the next lines dereference the optional and would be undefined if the
  // variable were not set.
  ASSERT_TRUE(platform::get_env(name).has_value());
  EXPECT_EQ(platform::get_env(name)->text, "value \xC3\xA4");
  EXPECT_TRUE(platform::get_env(name)->valid);
  // valid_text reduces the pair of text and flag to an optional string: the text when it is set
  // and valid, nothing when it is unset.
  EXPECT_EQ(platform::valid_text(platform::get_env(name)), "value \xC3\xA4");

  platform::set_env(name, "");
  ASSERT_TRUE(platform::get_env(name).has_value()) << "set but empty is not unset";
  EXPECT_EQ(platform::valid_text(platform::get_env(name)), "");

  platform::set_env(name, std::nullopt);
  EXPECT_EQ(platform::get_env(name), std::nullopt);
  EXPECT_EQ(platform::valid_text(platform::get_env(name)), std::nullopt);
  // An empty name is answered as unset; it does not throw.
  EXPECT_EQ(platform::get_env(""), std::nullopt);
}

TEST(Environment, ValueThatIsNotTextIsReportedInvalid) {
  const std::string name = "PLATFORM_TEST_NOT_TEXT";
#ifdef _WIN32
  // 0xD800 is the first half of a surrogate pair, and 'b' is no second half, so the value is not
  // valid UTF-16. It is set through the system's call because set_env takes UTF-8, which cannot
  // express it.
  const wchar_t value[] = {L'a', wchar_t(0xD800), L'b', 0};
  ASSERT_TRUE(SetEnvironmentVariableW(L"PLATFORM_TEST_NOT_TEXT", value));
#else
  // The literal is split because a hex escape takes every hex digit that follows, and 'b' is one:
  // "\xFFb" would be a single escape. The byte 0xFF occurs nowhere in valid UTF-8.
  platform::set_env(name,
                    "a\xFF"
                    "b");
#endif
  const std::optional<platform::EnvValue> read = platform::get_env(name);
  // Removed before the checks, since a failing ASSERT leaves the test at once and the variable
  // would stay for later tests in this process.
  platform::set_env(name, std::nullopt);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->valid);
  // EF BF BD is U+FFFD, the replacement character. One invalid unit becomes one replacement and
  // the letters on both sides survive.
  EXPECT_EQ(read->text,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(platform::valid_text(platform::get_env(name)), std::nullopt);
}

// Spawns the child with the given overrides and asks it for the named variables. The answer is a
// JSON object by name: null for an unset variable, otherwise an object with "text" and "valid".
nlohmann::json child_env(const std::vector<platform::EnvOverride>& overrides,
                         const std::vector<std::string>& names) {
  std::vector<std::string> args{"env"};
  args.insert(args.end(), names.begin(), names.end());
  Command command = child_command(args);
  command.env = overrides;
  const Output output = run_child(command);
  // EXPECT and not ASSERT, because googletest's ASSERT macros return without a value and this
  // function has one. If the child printed no JSON, the parse below throws and fails the test.
  EXPECT_EQ(output.exit_code, 0) << output.err;
  return nlohmann::json::parse(output.out);
}

// The variables of a prefix, name and value; names compared as the system compares them, so on
// Windows a name in another case is found too.
TEST(Environment, VariablesOfAPrefix) {
  platform::set_env("PLATFORMTESTPREFIX_ONE", "1");
  platform::set_env("PLATFORMTESTPREFIX_TWO", "two words");
  platform::set_env("platformtestprefix_three", "3");
  platform::set_env("PLATFORMTESTPREFI", "not of it");
  auto found = platform::env_with_prefix("PLATFORMTESTPREFIX_");
  for (const char* name : {"PLATFORMTESTPREFIX_ONE", "PLATFORMTESTPREFIX_TWO",
                           "platformtestprefix_three", "PLATFORMTESTPREFI"}) {
    platform::set_env(name, std::nullopt);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::pair<std::string, std::string>> expected = {
      {"PLATFORMTESTPREFIX_ONE", "1"}, {"PLATFORMTESTPREFIX_TWO", "two words"}};
  if (on_windows) expected.insert(expected.begin(), {"platformtestprefix_three", "3"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(platform::env_with_prefix("PLATFORMTESTPREFIX_").empty());
}
TEST(ChildEnvironment, OverridesApplyInOrderOnTopOfTheInheritedEnvironment) {
  platform::set_env("PLATFORM_TEST_INHERITED", "from parent");
  platform::set_env("PLATFORM_TEST_REMOVED", "from parent");
  platform::set_env("PLATFORM_TEST_REPLACED", "from parent");
  // Names that begin with an overridden one are other variables.
  platform::set_env("PLATFORM_TEST_REMOVED_LONGER", "from parent");
  platform::set_env("PLATFORM_TEST_REPLACED_LONGER", "from parent");
  const nlohmann::json env = child_env(
      {
          {"PLATFORM_TEST_REMOVED", std::nullopt},
          {"PLATFORM_TEST_REPLACED", "first"},
          {"PLATFORM_TEST_REPLACED", "second"},
          {"PLATFORM_TEST_SET_THEN_REMOVED", "x"},
          {"PLATFORM_TEST_SET_THEN_REMOVED", std::nullopt},
          {"PLATFORM_TEST_REMOVED_THEN_SET", std::nullopt},
          {"PLATFORM_TEST_REMOVED_THEN_SET", "back"},
          {"PLATFORM_TEST_EMPTY", ""},
          {"PLATFORM_TEST_TEXT", "a=b \"c\" \xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
      },
      {"PLATFORM_TEST_INHERITED", "PLATFORM_TEST_REMOVED", "PLATFORM_TEST_REPLACED",
       "PLATFORM_TEST_SET_THEN_REMOVED", "PLATFORM_TEST_REMOVED_THEN_SET", "PLATFORM_TEST_EMPTY",
       "PLATFORM_TEST_TEXT", "PLATFORM_TEST_REMOVED_LONGER", "PLATFORM_TEST_REPLACED_LONGER"});
  for (const char* name :
       {"PLATFORM_TEST_INHERITED", "PLATFORM_TEST_REMOVED", "PLATFORM_TEST_REPLACED",
        "PLATFORM_TEST_REMOVED_LONGER", "PLATFORM_TEST_REPLACED_LONGER"}) {
    platform::set_env(name, std::nullopt);
  }
  EXPECT_EQ(env["PLATFORM_TEST_INHERITED"]["text"], "from parent");
  EXPECT_TRUE(env["PLATFORM_TEST_REMOVED"].is_null());
  EXPECT_EQ(env["PLATFORM_TEST_REPLACED"]["text"], "second");
  EXPECT_TRUE(env["PLATFORM_TEST_SET_THEN_REMOVED"].is_null());
  EXPECT_EQ(env["PLATFORM_TEST_REMOVED_THEN_SET"]["text"], "back");
  EXPECT_EQ(env["PLATFORM_TEST_EMPTY"]["text"], "");
  EXPECT_EQ(env["PLATFORM_TEST_TEXT"]["text"], "a=b \"c\" \xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(env["PLATFORM_TEST_TEXT"]["valid"], true);
  EXPECT_EQ(env["PLATFORM_TEST_REMOVED_LONGER"]["text"], "from parent");
  EXPECT_EQ(env["PLATFORM_TEST_REPLACED_LONGER"]["text"], "from parent");
}

// Changes only the bytes a to z, independent of the locale. Bytes of multi-byte UTF-8 characters
// are left alone.
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The entries of the child's environment block whose name is `name` in any letter case.
std::vector<std::string> entries_named(const std::vector<std::string>& entries,
                                       const std::string& name) {
  std::vector<std::string> found;
  for (const std::string& entry : entries) {
    // The search starts at index 1 because Windows environment blocks can hold entries whose name
    // itself begins with '=', such as "=C:=C:\dir". For "PATH=x" it finds 4 and the name is
    // "PATH"; an entry with no '=' counts whole as a name.
    const std::size_t equals = entry.find('=', 1);
    if (ascii_upper(entry.substr(0, equals)) == ascii_upper(name)) found.push_back(entry);
  }
  return found;
}

TEST(ChildEnvironment, NameCaseFollowsThePlatform) {
  Command command = child_command({"env-dump"});
  command.env = {
      {"pAtH", "override"}, {"Platform_Test_Case", "mixed"}, {"PLATFORM_TEST_CASE", "upper"}};
  const Output output = run_child(command);
  ASSERT_EQ(output.exit_code, 0) << output.err;
  const auto entries = nlohmann::json::parse(output.out).get<std::vector<std::string>>();
  if constexpr (on_windows) {
    // One variable whatever the spelling: a second PATH would leave the child to pick one.
    EXPECT_EQ(entries_named(entries, "PATH"), std::vector<std::string>{"pAtH=override"});
    EXPECT_EQ(entries_named(entries, "PLATFORM_TEST_CASE"),
              std::vector<std::string>{"PLATFORM_TEST_CASE=upper"});
  } else {
    EXPECT_EQ(entries_named(entries, "PLATFORM_TEST_CASE").size(), 2u);
    EXPECT_NE(std::find(entries.begin(), entries.end(), "pAtH=override"), entries.end());
  }
}

TEST(ChildEnvironment, OverrideThatCannotBeWrittenIsRefused) {
  // A name with '=' would be read back as another variable: "A=B" with value "c" gives "A=B=c",
  // which is A set to "B=c". An empty name has nothing to look up by, and a NUL would cut the
  // value short. The explicit length 3 keeps the NUL in the test string.
  for (const platform::EnvOverride& bad : std::vector<platform::EnvOverride>{
           {"A=B", "c"}, {"", "c"}, {"NUL_IN_VALUE", std::string("a\0b", 3)}}) {
    Command command = child_command({"exit", "0"});
    command.env = {bad};
    // The refusal must come from spawn itself, before the child runs with an environment other
    // than the one asked for. The message prints the name to tell the cases apart.
    EXPECT_THROW((void)Child::spawn(command), std::system_error) << bad.name;
  }
}

TEST(ChildArguments, RoundTripUnchanged) {
  const std::vector<std::string> args = {
      "args",
      "",
      "plain",
      "two words",
      "\"",
      "say \"hi\"",
      "trailing\\",
      "trailing two\\\\",
      "\\\"",
      "a\\\\\"b",
      "C:\\dir with space\\",
      "tab\there",
      "new\nline",
      "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80",
      "%PATH%",
      "-",
      "--flag=value",
      // Quote marks side by side, which the C runtime and CommandLineToArgvW would read
      // differently if they were written as "" inside quotes.
      "ab\" c d",
      "\"\"",
      "\"a b\"",
      "a \"quoted\" word",
      "\\\"\\",
  };
  const Output output = run_child(child_command(args));
  ASSERT_EQ(output.exit_code, 0) << output.err;
  const auto seen = nlohmann::json::parse(output.out).get<std::vector<std::string>>();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), child_program()) << "the invocation name comes first";
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end()), args);
}

// ---- ids --------------------------------------------------------------------------------------

TEST(Ids, ProcessAndThreadIdsAreTheSystemsOwn) {
  Child child = Child::spawn(child_command({"pid"}));
  // The id is read while the child has not been waited for. The child prints its own id, and the
  // two must be the same number.
  const std::uint32_t spawned = child.id();
  const Output output = child.wait_with_output();
  EXPECT_EQ(output.out, std::to_string(spawned));
  EXPECT_NE(spawned, platform::current_process_id());

  // A plain variable is enough: join() orders the thread's write before the reads below.
  std::uint64_t other_thread = 0;
  std::thread([&] { other_thread = platform::current_thread_id(); }).join();
  // The calling thread is still alive, so its id cannot have been given to the other thread.
  EXPECT_NE(other_thread, platform::current_thread_id());
  EXPECT_EQ(platform::current_thread_id(), platform::current_thread_id());
  EXPECT_GE(platform::logical_processor_count(), 1u);
}

// ---- temporary directories --------------------------------------------------------------------

TEST(TempDir, NewUniqueDirectoryInTheSystemTemporaryDirectory) {
  // The same prefix is used twice, so the names can differ only in what make_temp_dir adds.
  const fs::path first = platform::make_temp_dir("platform-test-");
  const fs::path second = platform::make_temp_dir("platform-test-");
  EXPECT_NE(first, second);
  for (const fs::path& dir : {first, second}) {
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
    // Looked up by name under the system's directory instead of comparing the parents as text,
    // which would fail if the same directory were spelled in two ways.
    EXPECT_TRUE(fs::is_directory(fs::temp_directory_path() / dir.filename()));
    EXPECT_EQ(platform::utf8_from_path(dir.filename()).rfind("platform-test-", 0), 0u);
  }
  platform::remove_tree(first);
  platform::remove_tree(second);
}

TEST(TempDir, RemoveTreeDeletesEverythingBelow) {
  const fs::path dir = platform::make_temp_dir("platform-test-");
  fs::create_directories(dir / "a" / "b" / "c");
  std::ofstream(dir / "a" / "file.txt") << "content";
  std::ofstream(dir / "a" / "b" / "c" / "deep.txt") << "content";
  platform::remove_tree(dir);
  EXPECT_FALSE(fs::exists(dir));
  platform::remove_tree(dir);  // already gone: nothing to report
}

TEST(TempDir, RemoveTreeDoesNotFollowDirectoryLinks) {
  const TempDir outside("platform-test-outside-");
  std::ofstream(outside / "keep.txt") << "keep";
  const fs::path dir = platform::make_temp_dir("platform-test-");
  std::error_code error;
  fs::create_directory_symlink(outside, dir / "link", error);
  if (error) {
    platform::remove_tree(dir);
    GTEST_SKIP() << "no directory links here: " << error.message();
  }
  platform::remove_tree(dir);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

// ---- files -------------------------------------------------------------------------------------

TEST(Files, WrittenFilesReadBackAndAreEmptiedWhenWrittenAgain) {
  const TempDir dir("platform-test-");
  const fs::path nested = dir / "a" / platform::path_from_utf8("\xC3\xBC b") / "c";
  platform::create_directories(nested);
  platform::create_directories(nested);  // already there: fine
  constexpr char written[] = "line\r\n\0\xFF end";
  const std::string bytes(written, sizeof written - 1);
  platform::write_file(nested / "f.bin", bytes);
  EXPECT_EQ(platform::read_file(nested / "f.bin"), bytes);
  platform::write_file(nested / "f.bin", "short");
  EXPECT_EQ(platform::read_file(nested / "f.bin"), "short");
  {
    platform::FileWriter writer(nested / "f.bin");
    writer.write_all("one ");
    writer.write_all("two");
  }
  EXPECT_EQ(platform::read_file(nested / "f.bin"), "one two");
}

#ifdef _WIN32
// A file kept hidden, or marked as the system's, is written over like any other file and stays
// marked as it was. (Windows refuses to create such a file over again; Wine does not, so only
// Windows can fail this.)
TEST(Files, WritingOverAHiddenOrSystemFileKeepsItsAttributes) {
  const TempDir dir("platform-test-");
  const DWORD marks = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  for (const DWORD attributes :
       {DWORD{FILE_ATTRIBUTE_HIDDEN}, DWORD{FILE_ATTRIBUTE_SYSTEM}, marks}) {
    const fs::path file = dir / ("marked-" + std::to_string(attributes) + ".log");
    platform::write_file(file, "old content that must go");
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), attributes));
    try {
      platform::FileWriter writer(file);
      writer.write_all("new");
    } catch (const std::system_error& error) {
      ADD_FAILURE() << attributes << ": " << error.what();
    }
    EXPECT_EQ(platform::read_file(file), "new") << attributes;
    EXPECT_EQ(GetFileAttributesW(file.c_str()) & marks, attributes);
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}
#endif

TEST(Files, FailuresNameTheOperationThePathAndTheSystemsReason) {
  const TempDir dir("platform-test-");
  const fs::path missing = dir / "missing.txt";
  const std::string missing_text = platform::utf8_from_path(missing);
  try {
    (void)platform::read_file(missing);
    ADD_FAILURE() << "read a missing file";
  } catch (const std::system_error& error) {
    EXPECT_EQ(platform::describe(error), "open " + missing_text + ": " +
                                             platform::os_category().message(not_found_error) +
                                             " (os error " + std::to_string(not_found_error) + ")");
  }
  platform::write_file(dir / "file", "x");
  EXPECT_THROW(platform::create_directories(dir / "file" / "below"), std::system_error);
  EXPECT_THROW(platform::FileWriter(dir / "no-dir" / "f.txt"), std::system_error);
}

// Names in `dir`, for checking that nothing was left beside a file.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.push_back(platform::utf8_from_path(entry.path().filename()));
  }
  // Directory iteration has no defined order, so the names are sorted to make the result
  // comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNothingBeside) {
  const TempDir dir("platform-test-");
  const fs::path target = dir / platform::path_from_utf8("sum mary \xC3\xBC.json");
  platform::write_file_atomically(target, "first, and longer");
  platform::write_file_atomically(target, "second");
  EXPECT_EQ(platform::read_file(target), "second");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"sum mary \xC3\xBC.json"});
}

TEST(Files, AtomicWriteThatFailsLeavesTheTargetAsItWas) {
  const TempDir dir("platform-test-");
  // Where the target is a directory, the rename fails after the new file was written.
  fs::create_directory(dir / "taken");
  platform::write_file(dir / "taken" / "inside", "kept");
  const std::string taken = platform::utf8_from_path(dir / "taken");
  try {
    platform::write_file_atomically(dir / "taken", "new");
    ADD_FAILURE() << "replaced a directory";
  } catch (const std::system_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind("replace " + taken + ": ", 0), 0u) << error.what();
  }
  EXPECT_EQ(platform::read_file(dir / "taken" / "inside"), "kept");
  // Where the directory is missing, the write itself fails; the error names the target.
  const std::string missing = platform::utf8_from_path(dir / "no-dir" / "f.json");
  try {
    platform::write_file_atomically(dir / "no-dir" / "f.json", "new");
    ADD_FAILURE() << "wrote into a missing directory";
  } catch (const std::system_error& error) {
    EXPECT_EQ(platform::describe(error),
              "write " + missing + ": " + platform::os_category().message(missing_directory_error) +
                  " (os error " + std::to_string(missing_directory_error) + ")");
  }
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"taken"});
}

// What write_file_atomically will need is proven beforehand: its temporary name beside the
// target, 21 bytes longer than the target's, takes 255 bytes at most here, so a name of 234 bytes
// passes and one of 235 is refused as the write itself would be; nothing stays behind either way.
TEST(Files, ProvingAWriteTakesTheTemporaryNameAndLeavesNothing) {
  const TempDir dir("platform-test-");
  EXPECT_NO_THROW(platform::prove_writable(dir / std::string(234, 'p'), 4096));
  const fs::path too_long = dir / std::string(235, 'p');
  try {
    platform::prove_writable(too_long, 4096);
    ADD_FAILURE() << "proved a name too long";
  } catch (const std::system_error& error) {
    const std::string name = platform::utf8_from_path(too_long);
    EXPECT_EQ(std::string(error.what()).rfind("write " + name + ": ", 0), 0u) << error.what();
  }
  try {
    platform::prove_writable(dir / "no-dir" / "f.json", 4096);
    ADD_FAILURE() << "proved a file in a missing directory";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), missing_directory_error) << error.what();
  }
  EXPECT_TRUE(names_in(dir).empty());
}

// One file by the system's rule for names: hard links and paths that resolve alike, and on
// Windows names that differ only in letter case.
TEST(Files, SameFileByTheSystemsRuleForNames) {
  const TempDir dir("platform-test-");
  platform::write_file(dir / "a.json", "a");
  fs::create_directory(dir / "sub");
  EXPECT_TRUE(platform::same_file(dir / "a.json", dir / "sub" / ".." / "a.json"));
  EXPECT_TRUE(platform::same_file(dir / "new.json", dir / "sub" / ".." / "new.json"));
  EXPECT_FALSE(platform::same_file(dir / "a.json", dir / "b.json"));
  EXPECT_EQ(platform::same_file(dir / "X.json", dir / "x.json"), on_windows);
  EXPECT_EQ(platform::same_file(dir / "a.json", dir / "A.JSON"), on_windows);
#ifndef _WIN32
  fs::create_hard_link(dir / "a.json", dir / "hard.json");
  EXPECT_TRUE(platform::same_file(dir / "a.json", dir / "hard.json"));
#endif
}

// ---- the program itself and the system's load -------------------------------------------------

TEST(System, CurrentExecutableIsThisProgramsFile) {
  const fs::path self = platform::current_executable();
  EXPECT_TRUE(self.is_absolute()) << self;
  EXPECT_EQ(platform::utf8_from_path(self.filename()),
            std::string("platform_test") + SELFTEST_EXE_SUFFIX);
  EXPECT_TRUE(fs::is_regular_file(self)) << self;
}

TEST(System, LoadAverageWhereTheSystemKeepsOne) {
  const std::optional<double> load = platform::load_average();
  if constexpr (on_windows) {
    EXPECT_EQ(load, std::nullopt);
  } else {
    ASSERT_TRUE(load.has_value());
    EXPECT_GE(*load, 0.0);
  }
}

// A process's age counts from its creation, before its own code ran, and never from before the
// moment it was asked for: a child's age when it looks lies within the time its start took.
TEST(System, ProcessAgeCountsFromTheProcesssCreation) {
  const auto before = std::chrono::steady_clock::now();
  const Output output = run_child(child_command({"age"}));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - before);
  ASSERT_EQ(output.exit_code, 0) << output.err;
  ASSERT_NE(output.out, "none");
  const long long age = std::stoll(output.out);
  EXPECT_GE(age, 0);
  EXPECT_LE(age, took.count());

  const auto first = platform::process_age();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto second = platform::process_age();
  ASSERT_TRUE(first && second);
  // In whole milliseconds, each of them cut.
  EXPECT_GE(*second - *first, std::chrono::milliseconds(100 - 1));
}

TEST(System, NoTerminalWidthForAPipe) {
  // The child's outputs are pipes and its input is the null device, so it has no terminal among
  // its streams to take a width from, and it prints "none".
  const Output output = run_child(child_command({"columns"}));
  EXPECT_EQ(output.exit_code, 0) << output.err;
  EXPECT_EQ(output.out, "none");
}

// ---- threads -----------------------------------------------------------------------------------

std::optional<std::string> current_thread_name() {
#ifdef _WIN32
  using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Windows 10 1607 has it in KernelBase only.
  FARPROC address = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription");
  if (address == nullptr) {
    address = GetProcAddress(GetModuleHandleW(L"KernelBase.dll"), "GetThreadDescription");
  }
  // The cast goes through a plain function pointer type because compilers warn about casting
  // FARPROC directly to an unrelated signature.
  const auto get =
      reinterpret_cast<GetThreadDescriptionFunction>(reinterpret_cast<void (*)()>(address));
  // No value means the name cannot be read on this system, which the test takes as a reason to
  // skip and not as a failure.
  if (get == nullptr) return std::nullopt;
  PWSTR description = nullptr;
  if (FAILED(get(GetCurrentThread(), &description))) return std::nullopt;
  const std::wstring wide(description);
  // GetThreadDescription allocates the text and the caller has to free it, so it is copied first.
  LocalFree(description);
  // wchar_t is 16 bits on Windows, so each element is one UTF-16 unit and can be copied across one
  // by one.
  return text::utf8_from_utf16(std::u16string(wide.begin(), wide.end()));
#else
  // Roomier than the 16 bytes, terminator included, that Linux keeps for a thread name.
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) return std::nullopt;
  return std::string(name);
#endif
}

// The stack the system gave the calling thread, in bytes.
std::size_t current_stack_size() {
#ifdef _WIN32
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  // Gives the bounds of the whole region reserved for the stack, not just the part already
  // committed, so the difference can be compared with the size requested.
  GetCurrentThreadStackLimits(&low, &high);
  return high - low;
#else
  pthread_attr_t attributes;
  // Fills the attributes from the running thread, so they describe the stack it really has. They
  // must be destroyed afterwards. The 0 on failure makes the caller's size check fail.
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
  void* address = nullptr;
  std::size_t size = 0;
  pthread_attr_getstack(&attributes, &address, &size);
  pthread_attr_destroy(&attributes);
  return size;
#endif
}

// Runs `body` on a thread started by the platform layer and waits for it.
void run_on_thread(const std::function<void()>& body, std::size_t stack_size,
                   const std::string& name) {
  std::optional<platform::NativeThread> thread = platform::start_thread(body, stack_size, name);
  // ASSERT returns from this helper only, so the calling test carries on and its own checks must
  // notice that the body never ran.
  ASSERT_TRUE(thread.has_value());
  EXPECT_TRUE(thread->joinable());
  // Joining before returning is what lets callers pass lambdas that capture their locals by
  // reference and read the results without locks.
  thread->join();
  EXPECT_FALSE(thread->joinable());
}

TEST(Threads, NameIsSetBeforeTheBodyRuns) {
  struct NameCase {
    std::string name;
    std::string seen;  // what the system keeps of it
  };
  // Sixteen bytes in eight characters of two bytes. A limit of 15 would cut the last in half, so
  // seven characters, 14 bytes, are expected on Linux.
  std::string eight_umlauts;
  for (int i = 0; i < 8; ++i) eight_umlauts += "\xC3\xA4";
  const std::vector<NameCase> cases = {
      {"worker", "worker"},
      // Linux keeps 15 bytes and must not be left half a character.
      {"a-very-long-thread-name", on_windows ? "a-very-long-thread-name" : "a-very-long-thr"},
      {eight_umlauts, on_windows ? eight_umlauts : eight_umlauts.substr(0, 14)},
  };
  for (const NameCase& c : cases) {
    std::optional<std::string> seen;
    // The name is read from inside the body, so it must already be in place when the body starts.
    // Reading it from outside could not show that.
    run_on_thread([&] { seen = current_thread_name(); }, 0, c.name);
    if (!seen) GTEST_SKIP() << "thread names cannot be read here";
    EXPECT_EQ(*seen, c.seen) << c.name;
  }
}

// Uses about `bytes` of stack, 16 KiB per call, writing to every page so an undersized stack
// faults rather than going unnoticed. Returns the number of calls.
std::size_t touch_stack(std::size_t bytes) {
  // volatile keeps the compiler from dropping writes whose results are hardly used.
  volatile char frame[16 * 1024];
  // Steps of 1 KiB are finer than the usual 4 KiB page, so no page of the frame is stepped over.
  for (std::size_t i = 0; i < sizeof(frame); i += 1024) frame[i] = 1;
  // The element was set to 1 by the loop, so the innermost call counts itself as one.
  if (bytes <= sizeof(frame)) return static_cast<std::size_t>(frame[1024]);
  // Reading the frame after the recursive call keeps it in use until then, so the call is not a
  // tail call and the frames really pile up. 2048 is a multiple of 1024, so this adds 1. For 28
  // MiB the sum is 28 * 1024 / 16 = 1792.
  return touch_stack(bytes - sizeof(frame)) + static_cast<std::size_t>(frame[2048]);
}

TEST(Threads, StackSizeIsHonoured) {
  // Well beyond the default of either system (2 MiB on Windows, 8 MiB on Linux), so a thread
  // that got the default faults while using it.
  constexpr std::size_t requested = 32 * 1024 * 1024;
  // The 4 MiB left below the requested size cover what each call needs beside its array and what
  // the thread had used before the body.
  constexpr std::size_t used = 28 * 1024 * 1024;
  std::size_t granted = 0;
  std::size_t calls = 0;
  run_on_thread(
      [&] {
        granted = current_stack_size();
        calls = touch_stack(used);
      },
      requested, "big-stack");
  EXPECT_EQ(calls, used / (16 * 1024));
  // The system may hand out a larger stack it keeps cached, never a smaller one.
  EXPECT_GE(granted, requested);
}

// What a thread_local object's destructor saw of its own state and of another thread_local of
// its thread.
struct SeenAtThreadExit {
  // These outlive the thread that writes them, so the test can look at them after the thread and
  // its thread_local objects are gone.
  std::atomic<int> runs{0};
  std::atomic<int> own_value{0};
  std::atomic<int> other_value{0};
};
SeenAtThreadExit seen_at_thread_exit;
// A plain int with a constant initial value. It has no destructor, so its storage has to stay
// readable until the thread's last destructor has run.
thread_local int other_thread_local = 0;

struct RecordsAtThreadExit {
  int value = 0;
  // Runs at thread exit, after the body has returned. At that point both this object and the other
  // variable must still hold what the body stored.
  ~RecordsAtThreadExit() {
    seen_at_thread_exit.own_value = value;
    seen_at_thread_exit.other_value = other_thread_local;
    // Counted last, so a count of 1 means the two values above were already recorded.
    seen_at_thread_exit.runs.fetch_add(1);
  }
};

TEST(Threads, ThreadLocalDestructorsRunWhileTheThreadsVariablesExist) {
  run_on_thread(
      [] {
        other_thread_local = 42;
        // A thread_local in a function is constructed when control first reaches it, and only then
        // is its destructor registered for the thread's exit.
        thread_local RecordsAtThreadExit local;
        local.value = 7;
      },
      256 * 1024, "");
  // run_on_thread has joined, so the destructor must be done by now. Zero would mean it was
  // skipped, 2 that it ran twice.
  EXPECT_EQ(seen_at_thread_exit.runs.load(), 1);
  EXPECT_EQ(seen_at_thread_exit.own_value.load(), 7);
  EXPECT_EQ(seen_at_thread_exit.other_value.load(), 42);
}

TEST(Threads, DroppedHandleDetachesAndTheBodyRunsOn) {
  std::mutex mutex;
  std::condition_variable changed;
  bool handle_dropped = false;
  bool body_done = false;
  {
    std::optional<platform::NativeThread> thread = platform::start_thread(
        [&] {
          // The body blocks here until the handle is gone, which proves that it runs on without
          // one instead of having finished earlier.
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return handle_dropped; });
          body_done = true;
          // Notified with the mutex still held, so the test cannot wake up and destroy the mutex
          // and the condition variable while the thread is still using them.
          changed.notify_all();
        },
        0, "detached");
    ASSERT_TRUE(thread.has_value());
    // After the move the thread belongs to the new handle alone. Both handles end with the block,
    // and neither may stop or await the thread.
    platform::NativeThread moved = std::move(*thread);
    EXPECT_FALSE(thread->joinable());
    EXPECT_TRUE(moved.joinable());
  }  // neither joins nor ends the thread
  std::unique_lock<std::mutex> lock(mutex);
  handle_dropped = true;
  changed.notify_all();
  // The detached thread uses this function's locals by reference, so the test must not return
  // before the body has finished.
  changed.wait(lock, [&] { return body_done; });
  EXPECT_TRUE(body_done);
}

TEST(Threads, StackTheSystemCannotProvideIsARefusalNotAnError) {
  // More address space than the machine has: the system refuses for lack of resources.
  std::optional<platform::NativeThread> thread;
  // 1 << 62 bytes is 4 EiB. Such a refusal comes back as an empty optional, so callers can tell it
  // without catching an exception.
  EXPECT_NO_THROW(thread = platform::start_thread([] {}, std::size_t{1} << 62, ""));
  EXPECT_FALSE(thread.has_value());
}

// The stack overflow watch is armed on the main thread and on every thread this layer starts,
// the smallest stack included. On Windows, where the system refuses to keep a reserve that the
// thread's stack cannot spare, the watch is left unarmed rather than run out of stack again
// while it writes (Wine gives every thread 1 MiB at least, so a reserve larger than that shows
// it here).
void never_ends() noexcept {}

TEST(StackOverflowWatch, ArmedOnlyWhereTheThreadCanHoldTheReport) {
  {
    const platform::StackOverflowWatch watch("main", never_ends);
    EXPECT_TRUE(watch.armed()) << "main thread";
  }
  bool armed = false;
  run_on_thread([&] { armed = platform::StackOverflowWatch("small", never_ends).armed(); },
                16 * 1024, "small");
  EXPECT_TRUE(armed) << "thread started with the smallest stack";
#ifdef _WIN32
  armed = true;
  run_on_thread(
      [&] { armed = platform::StackOverflowWatch("greedy", never_ends, 64 << 20).armed(); },
      1 << 20, "greedy");
  EXPECT_FALSE(armed) << "a reserve of 64 MiB on a stack of 1 MiB";
#endif
}

// ---- child processes: start and exit ------------------------------------------------------------

TEST(ChildStart, MissingExecutableFailsTheSpawnWithTheSystemsReason) {
  const std::string missing = program_path("no_such_program");
  Command command = child_command({});
  command.program = missing;
  try {
    (void)Child::spawn(command);  // the throw is what is looked for
    FAIL() << "spawn of a missing program succeeded";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), not_found_error);
    EXPECT_EQ(platform::describe(error), "spawn " + missing + ": " +
                                             platform::os_category().message(not_found_error) +
                                             " (os error " + std::to_string(not_found_error) + ")");
  }
}

TEST(ChildStart, ExitCodeAndBothOutputsAreCollected) {
  // 255 is the largest exit code POSIX can report, as it passes on eight bits only. It must arrive
  // as 255 and not as -1.
  for (const int code : {0, 3, 255}) {
    // The child writes the third argument to its error output before it ends, so the empty
    // standard output also shows that the two streams are not mixed.
    const Output output = run_child(child_command({"exit", std::to_string(code), "said why"}));
    EXPECT_EQ(output.exit_code, code);
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "said why");
  }
}

// The outer child starts an inner one with the given streams; what the inner one reads and
// writes through inherited streams passes through the outer child's pipes.
struct StreamCase {
  const char* label;
  std::vector<std::string> streams;  // input, output, error of the inner child
  std::vector<std::string> inner_args;
  // Written to the outer child's input pipe. The inner child sees it only if its own input is
  // inherited.
  std::string input;
  std::string expected_out;
  std::string expected_err;
};

TEST(ChildStreams, InheritAndNullDeviceReachTheChild) {
  // "spew" writes small letters to the output and capitals to the error output, so two exchanged
  // streams would show up in the comparison.
  const std::vector<StreamCase> cases = {
      {"input inherited", {"inherit", "inherit", "inherit"}, {"cat"}, "relayed", "relayed", ""},
      {"input from null device", {"null", "inherit", "inherit"}, {"cat"}, "not for it", "", ""},
      {"both outputs inherited",
       {"inherit", "inherit", "inherit"},
       {"spew", "100"},
       "",
       pattern(100, 'a'),
       pattern(100, 'A')},
      {"output to null device",
       {"inherit", "null", "inherit"},
       {"spew", "100"},
       "",
       "",
       pattern(100, 'A')},
      {"error to null device",
       {"inherit", "inherit", "null"},
       {"spew", "100"},
       "",
       pattern(100, 'a'),
       ""},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Builds for example "spawn inherit null inherit spew 100": the mode, the three streams of the
    // inner child, then the inner child's own arguments.
    std::vector<std::string> args{"spawn"};
    args.insert(args.end(), c.streams.begin(), c.streams.end());
    args.insert(args.end(), c.inner_args.begin(), c.inner_args.end());
    Command command = child_command(args);
    command.stdin_mode = Stdio::pipe;
    Child child = Child::spawn(command);
    std::optional<platform::PipeWriter> input = child.take_stdin();
    ASSERT_TRUE(input.has_value());
    try {
      input->write_all(c.input);
    } catch (const std::system_error&) {
      // The outer child may already have ended when its inner one never reads.
    }
    // Without this the inner "cat" would never see the end of its input, and the wait below would
    // not return.
    input->close();
    const Output output = child.wait_with_output();
    EXPECT_EQ(output.exit_code, 0) << c.label << ": " << output.err;
    EXPECT_EQ(output.out, c.expected_out) << c.label;
    EXPECT_EQ(output.err, c.expected_err) << c.label;
  }
}

TEST(ChildStreams, UnpipedStreamsAreNotOffered) {
  Command command = child_command({"exit", "0"});
  command.stdout_mode = Stdio::null;
  Child child = Child::spawn(command);
  EXPECT_FALSE(child.take_stdin().has_value());
  EXPECT_FALSE(child.take_stdout().has_value());
  // The error output is the only piped stream here: child_command gives the input the null device
  // and the line above does the same for the output.
  std::optional<platform::PipeReader> error = child.take_stderr();
  EXPECT_TRUE(error.has_value());
  EXPECT_FALSE(child.take_stderr().has_value()) << "a pipe is handed out once";
  EXPECT_EQ(child.wait_with_output().exit_code, 0);
}

// ---- child processes: pipes ---------------------------------------------------------------------

TEST(ChildPipes, SeveralMebibytesOnBothOutputsAtOnce) {
  // Far more than a pipe holds. Reading one output to its end before the other would hang: the
  // child would block on the full second pipe and never close the first.
  constexpr std::size_t size = 6 * 1024 * 1024;
  const Output output = run_child(child_command({"spew", std::to_string(size)}));
  EXPECT_EQ(output.exit_code, 0);
  EXPECT_TRUE(same_bytes(output.out, pattern(size, 'a')));
  EXPECT_TRUE(same_bytes(output.err, pattern(size, 'A')));
}

TEST(ChildPipes, InputWrittenWhileOutputsAreDrained) {
  constexpr std::size_t size = 4 * 1024 * 1024;
  Command command = child_command({"cat"});
  command.stdin_mode = Stdio::pipe;
  Child child = Child::spawn(command);
  std::optional<platform::PipeWriter> input = child.take_stdin();
  ASSERT_TRUE(input.has_value());
  const std::string sent = pattern(size, 'a');
  // Writing needs a thread of its own. "cat" stops reading once its output pipe is full, so
  // sending all 4 MiB before draining the output would leave both sides waiting.
  std::thread writer([&] {
    input->write_all(sent);
    // "cat" copies until its input ends, so wait_with_output returns only after this close.
    input->close();
  });
  const Output output = child.wait_with_output();
  writer.join();
  EXPECT_EQ(output.exit_code, 0);
  EXPECT_TRUE(same_bytes(output.out, sent));
}

TEST(ChildPipes, TakenPipeIsLeftToItsTaker) {
  Child child = Child::spawn(child_command({"spew", "200000"}));
  std::optional<platform::PipeReader> taken = child.take_stdout();
  ASSERT_TRUE(taken.has_value());
  std::string read_by_taker;
  // The taker has to read while the parent waits. 200000 bytes may not fit into the pipe, and the
  // child cannot end before they are written.
  std::thread reader([&] {
    char buffer[4096];
    // read returns 0 at the end of the output, which ends the loop.
    while (const std::size_t got = taken->read(buffer, sizeof(buffer))) {
      read_by_taker.append(buffer, got);
    }
  });
  const Output output = child.wait_with_output();
  reader.join();
  // A taken stream is reported as empty, while the other one is still collected in full.
  EXPECT_EQ(output.out, "");
  EXPECT_TRUE(same_bytes(output.err, pattern(200000, 'A')));
  EXPECT_TRUE(same_bytes(read_by_taker, pattern(200000, 'a')));
}

// A child may write this much to pipes nobody reads yet and still end; with Windows' own
// default pipe it would wait for a reader after 4 KiB. The limit only bounds a failure.
TEST(ChildPipes, EachOutputHolds48KiBUnread) {
  constexpr std::size_t size = 48 * 1024;
  Child child = Child::spawn(child_command({"spew", std::to_string(size)}));
  std::optional<platform::PipeReader> out = child.take_stdout();
  std::optional<platform::PipeReader> err = child.take_stderr();
  ASSERT_TRUE(out && err);
  std::optional<int> code;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls without reading anything, since a reader would make room in the pipes and hide a
  // capacity that is too small. The loop ends when there is a code or when the limit has passed.
  while (!(code = child.try_wait()) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!code) {
    // Killed before FAIL returns, so a child stuck in its write does not outlive the test.
    child.kill();
    FAIL() << "the child still waits to write after 60 s";
  }
  EXPECT_EQ(*code, 0);
  const auto read_all = [](platform::PipeReader& pipe) {
    std::string text;
    char buffer[4096];
    while (const std::size_t got = pipe.read(buffer, sizeof buffer)) text.append(buffer, got);
    return text;
  };
  // The child has already ended; what it wrote stays in the pipes until it is read, 48 KiB in
  // each.
  EXPECT_TRUE(same_bytes(read_all(*out), pattern(size, 'a')));
  EXPECT_TRUE(same_bytes(read_all(*err), pattern(size, 'A')));
}

TEST(ChildPipes, WritingToAClosedInputIsAnError) {
  Command command = child_command({"exit", "0"});
  command.stdin_mode = Stdio::pipe;
  Child child = Child::spawn(command);
  std::optional<platform::PipeWriter> input = child.take_stdin();
  ASSERT_TRUE(input.has_value());
  // Waiting first makes sure the child's reading end is closed. On POSIX such a write also raises
  // SIGPIPE, which would end the test program unless the signal is ignored or blocked.
  EXPECT_EQ(child.wait(), 0);
  // More than any pipe buffer, so the write cannot complete unnoticed.
  EXPECT_THROW(input->write_all(std::string(4 * 1024 * 1024, 'x')), std::system_error);
}

// Windows hands a zero-byte write to the reader as a zero-byte read (Wine does not pass it
// on, so there this cannot fail); POSIX pipes have no such event.
TEST(ChildPipes, ZeroByteWriteDoesNotEndTheOutput) {
  if constexpr (on_windows) {
    const Output output = run_child(child_command({"zero-write", "after"}));
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_EQ(output.out, "after");
  } else {
    GTEST_SKIP() << "a zero-byte write is no event on a POSIX pipe";
  }
}

// A pipe end that leaked into a later child would keep the reader waiting until that child
// ends; here the later child is still running when the output must have ended.
TEST(ChildPipes, OutputEndsWithItsChildWhileALaterChildRuns) {
  Command echo = child_command({"cat"});
  echo.stdin_mode = Stdio::pipe;
  Child first = Child::spawn(echo);
  Command sleeper = child_command({"sleep", "30000"});
  // With its own outputs on the null device, the sleeper can hold the first child's pipes only by
  // having inherited them by mistake.
  sleeper.stdout_mode = Stdio::null;
  sleeper.stderr_mode = Stdio::null;
  // Started while the parent holds its ends of the first child's pipes, which is when they could
  // leak.
  Child later = Child::spawn(sleeper);

  std::optional<platform::PipeWriter> input = first.take_stdin();
  ASSERT_TRUE(input.has_value());
  input->write_all("ping");
  input->close();
  // Returns once nobody holds the writing ends any more. A leaked copy would delay this by the
  // sleeper's 30 seconds.
  const Output output = first.wait_with_output();
  EXPECT_EQ(output.out, "ping");
  EXPECT_EQ(later.try_wait(), std::nullopt) << "the output ended only when the later child did";
  // Still asleep by design, so it is ended here instead of lingering for the rest of its time.
  later.kill();
}

TEST(ChildPipes, ConcurrentSpawnsKeepTheirPipesToThemselves) {
  std::mutex mutex;
  // Both vectors are filled from several threads and are guarded by the mutex; after the joins
  // they are read without it.
  std::vector<Child> sleepers;
  std::vector<std::string> outputs;
  const auto start_sleepers = [&] {
    for (int i = 0; i < 6; ++i) {
      Command sleeper = child_command({"sleep", "30000"});
      sleeper.stdin_mode = Stdio::pipe;
      Child child = Child::spawn(sleeper);
      // Taken only after the spawn. Locking earlier would line the spawns up one after another and
      // remove the overlap this test is about.
      const std::lock_guard<std::mutex> lock(mutex);
      sleepers.push_back(std::move(child));
    }
  };
  const auto run_echoes = [&](int thread) {
    for (int i = 0; i < 8; ++i) {
      Command echo = child_command({"cat"});
      echo.stdin_mode = Stdio::pipe;
      Child child = Child::spawn(echo);
      // The writer is a temporary and goes at the end of the statement, which closes the pipe and
      // lets "cat" finish. The numbers are distinct: thread 1 sends 100 to 107, thread 2 sends 200
      // to 207.
      child.take_stdin()->write_all(std::to_string(thread * 100 + i));
      const Output output = child.wait_with_output();
      const std::lock_guard<std::mutex> lock(mutex);
      outputs.push_back(output.out);
    }
  };
  std::thread first(run_echoes, 1);
  std::thread second(run_echoes, 2);
  std::thread third(start_sleepers);
  first.join();
  second.join();
  third.join();

  // Two threads with eight echoes each.
  EXPECT_EQ(outputs.size(), 16u);
  for (Child& sleeper : sleepers) {
    // An echo whose pipe had leaked into a sleeper would have ended only with that sleeper. All
    // sleepers still running after the joins shows that none was waited for.
    EXPECT_EQ(sleeper.try_wait(), std::nullopt) << "an echo waited for a sleeper to end";
    sleeper.kill();
  }
}

// ---- child processes: waiting and killing -------------------------------------------------------

TEST(ChildWait, TryWaitReportsRunningThenTheCachedCode) {
  Command command = child_command({"cat"});
  command.stdin_mode = Stdio::pipe;
  Child child = Child::spawn(command);
  EXPECT_EQ(child.try_wait(), std::nullopt);  // blocked reading its open input
  child.take_stdin()->close();
  EXPECT_EQ(child.wait(), 0);
  // The system hands out an ended child's status once on POSIX, so repeated calls have to answer
  // from what the first one stored.
  EXPECT_EQ(child.try_wait(), 0);
  EXPECT_EQ(child.wait(), 0);
}

TEST(ChildWait, KillEndsAndReapsTheChild) {
  Command command = child_command({"sleep", "30000"});
  Child child = Child::spawn(command);
  EXPECT_EQ(child.try_wait(), std::nullopt);
  child.kill();
  // Asked directly after kill, without a wait between: kill returns only when the child has ended
  // and its code is known.
  EXPECT_EQ(child.try_wait(), killed_exit_code);
  EXPECT_EQ(child.wait(), killed_exit_code);
  EXPECT_NO_THROW(child.kill());
  EXPECT_EQ(child.wait_with_output().exit_code, killed_exit_code);
}

// The signal that ended a child is told with its name; a child that exited was ended by none.
TEST(ChildWait, TheSignalThatEndedAChild) {
  Child sleeper = Child::spawn(child_command({"sleep", "30000"}));
  EXPECT_EQ(sleeper.end_signal(), std::nullopt) << "running";
  sleeper.kill();
  Child exited = Child::spawn(child_command({"exit", "7"}));
  EXPECT_EQ(exited.wait(), 7);
  EXPECT_EQ(exited.end_signal(), std::nullopt);
#ifdef _WIN32
  EXPECT_EQ(sleeper.end_signal(), std::nullopt);
  EXPECT_EQ(platform::signal_name(9), "signal 9");
#else
  EXPECT_EQ(sleeper.end_signal(), SIGKILL);
  EXPECT_EQ(platform::signal_name(SIGKILL), "SIGKILL");
  EXPECT_EQ(platform::signal_name(SIGABRT), "SIGABRT");
  EXPECT_EQ(platform::signal_name(9999), "signal 9999");
#endif
}

// Blocks until the child has ended, without collecting its status.
void await_end_without_reaping(std::uint32_t pid) {
#ifdef _WIN32
  // The right to synchronize is all that waiting needs. The separate handle leaves the one inside
  // Child untouched.
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(process, nullptr);
  WaitForSingleObject(process, INFINITE);
  CloseHandle(process);
#else
  siginfo_t info{};
  // WNOWAIT leaves the status in place, so the Child object can still collect it later. A plain
  // waitpid would take it away.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
#endif
}

TEST(ChildWait, KillingAnEndedChildKeepsItsExitCode) {
  // The code 7 differs from killed_exit_code on both systems, so a kill that overwrote the real
  // result would be noticed.
  Child unreaped = Child::spawn(child_command({"exit", "7"}));
  await_end_without_reaping(unreaped.id());
  // The child has ended but Child has not yet learned of it, so kill has to find and keep the real
  // code.
  EXPECT_NO_THROW(unreaped.kill());
  EXPECT_EQ(unreaped.wait(), 7);

  Child reaped = Child::spawn(child_command({"exit", "7"}));
  EXPECT_EQ(reaped.wait(), 7);
  EXPECT_NO_THROW(reaped.kill());
  EXPECT_EQ(reaped.wait(), 7);
}

TEST(ChildWait, WaitForGivesUpWhileRunningAndSeesAnEnd) {
  Child sleeper = Child::spawn(child_command({"sleep", "600000"}));
  // A limit of zero is a single look without waiting.
  EXPECT_EQ(sleeper.wait_for(std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_EQ(sleeper.wait_for(std::chrono::milliseconds(30)), std::nullopt);
  sleeper.kill();
  // Zero is enough here because kill has already waited for the end.
  EXPECT_EQ(sleeper.wait_for(std::chrono::milliseconds(0)), killed_exit_code);

  Child quick = Child::spawn(child_command({"exit", "7"}));
  // The long limit only bounds a failure; the call returns as soon as the child ends.
  EXPECT_EQ(quick.wait_for(std::chrono::minutes(10)), 7);
  EXPECT_EQ(quick.wait(), 7);
}

// ---- child processes: groups --------------------------------------------------------------------

// platform_child "family": a child that starts a grandchild holding the child's own output
// pipes, and says the grandchild's id in a file.
struct Family {
  TempDir dir{"platform-test-"};
  Child child;
  std::uint32_t grandchild;

  Family(bool own_group, const std::string& child_sleep_ms, const std::string& grandchild_end = {})
      : child(start(dir, own_group, child_sleep_ms, grandchild_end)),
        grandchild(
            static_cast<std::uint32_t>(std::stoul(process_watch::await_file(dir / "grandchild")))) {
  }
  static Child start(const fs::path& dir, bool own_group, const std::string& child_sleep_ms,
                     const std::string& grandchild_end) {
    Command command =
        child_command({"family", platform::utf8_from_path(dir / "grandchild"), child_sleep_ms});
    if (!grandchild_end.empty()) command.args.push_back(grandchild_end);
    command.own_group = own_group;
    return Child::spawn(command);
  }
  ~Family() { process_watch::end_process(grandchild); }
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;
};

TEST(ChildGroup, KillGroupEndsTheChildAndEverythingItStarted) {
  Family family(true, "600000");
  // Shown to be running first; otherwise its end below would not prove that the kill reached it.
  ASSERT_TRUE(process_watch::is_running(family.grandchild));
  family.child.kill_group();
  EXPECT_EQ(family.child.try_wait(), killed_exit_code);
  // An ASSERT because the grandchild holds the child's output pipes: if it were still alive,
  // wait_with_output below would wait for it.
  ASSERT_TRUE(process_watch::await_end(family.grandchild));
  // Nobody holds the child's pipes any more.
  EXPECT_EQ(family.child.wait_with_output().exit_code, killed_exit_code);
}

TEST(ChildGroup, KillGroupAfterTheChildEndedStillEndsTheRest) {
  // With a sleep of 0 the child ends by itself and leaves the grandchild behind in the group.
  Family family(true, "0");
  EXPECT_EQ(family.child.wait(), 0);
  ASSERT_TRUE(process_watch::is_running(family.grandchild));
  // The group must stay reachable although its first process has ended and its status has been
  // collected.
  family.child.kill_group();
  EXPECT_TRUE(process_watch::await_end(family.grandchild));
  // The child ended on its own, so its code stays 0 and does not become killed_exit_code.
  EXPECT_EQ(family.child.wait(), 0);
}

TEST(ChildGroup, WithoutItsOwnGroupOnlyTheChildIsKilled) {
  Family family(false, "600000");
  family.child.kill_group();
  EXPECT_EQ(family.child.wait(), killed_exit_code);
  EXPECT_TRUE(process_watch::is_running(family.grandchild));
}

// On Windows what a child starts ends with it, however the child ends (a soak ended from Task
// Manager must not leave its probes and their quills running hidden); POSIX has no such bond.
TEST(ChildGroup, OnWindowsWhatAChildStartedEndsWithIt) {
  for (const bool own_group : {false, true}) {
    SCOPED_TRACE(own_group ? "own group" : "plain child");
    Family family(own_group, "600000", "ends-with-it");
    ASSERT_TRUE(process_watch::is_running(family.grandchild));
    family.child.kill();  // TerminateProcess, as Task Manager ends a program
    EXPECT_EQ(family.child.wait(), killed_exit_code);
    if constexpr (on_windows) {
      EXPECT_TRUE(process_watch::await_end(family.grandchild));
    } else {
      EXPECT_TRUE(process_watch::is_running(family.grandchild));
    }
  }
}

#ifndef _WIN32
TEST(ChildGroup, OwnGroupIsAProcessGroupLedByTheChild) {
  Command command = child_command({"sleep", "600000"});
  command.own_group = true;
  Child own = Child::spawn(command);
  EXPECT_EQ(::getpgid(static_cast<pid_t>(own.id())), static_cast<pid_t>(own.id()));
  own.kill_group();

  Child shared = Child::spawn(child_command({"sleep", "600000"}));
  EXPECT_EQ(::getpgid(static_cast<pid_t>(shared.id())), ::getpgrp());
  shared.kill();
}
#endif

// ---- Ctrl-C ------------------------------------------------------------------------------------

// A Ctrl-C reaches the handler on a thread of its own, each time, and the process lives on; on
// POSIX so do SIGHUP and SIGTERM, each told apart. The child raises Ctrl-C on a console of its
// own: on Windows a Ctrl-C reaches every process of the console it is raised on, ctest and the
// shell among them on the test's own.
TEST(Interrupt, EachCtrlCCallsTheHandlerOnAnotherThread) {
  Command command = child_command({"ctrl-c-self"});
  command.own_group = true;
  const Output output = run_child(command);
  EXPECT_EQ(output.exit_code, 0) << output.err;
  const char* expected = on_windows ? "ctrl_c ctrl_c yes" : "ctrl_c ctrl_c hang_up terminate yes";
  EXPECT_EQ(output.out, expected) << "what the handler was told, and whether on another thread";
}

// ---- the end by a signal ----------------------------------------------------------------------

// The ids and paths platform_child "signal-end" writes: what a signal's end was to take along and
// what it was to leave.
struct SignalEndChild {
  TempDir temp{"platform-test-"};
  Child child;
  nlohmann::json state;

  SignalEndChild() : child(start(temp)) {
    state = nlohmann::json::parse(process_watch::await_file(temp / "state.json"));
  }
  static Child start(const fs::path& temp) {
    Command command = child_command({"signal-end", platform::utf8_from_path(temp / "state.json")});
    const std::string temp_text = platform::utf8_from_path(temp);
    command.env = {{"TMPDIR", temp_text}, {"TMP", temp_text}, {"TEMP", temp_text}};
    command.own_group = true;
    command.end_request_variable = "PLATFORM_END_REQUEST";
    return Child::spawn(command);
  }
  std::uint32_t pid(const char* which) const { return state.at(which).get<std::uint32_t>(); }
  fs::path dir(const char* which) const {
    return platform::path_from_utf8(state.at(which).get<std::string>());
  }
  ~SignalEndChild() {
    for (const char* which : {"taken", "released", "left"}) process_watch::end_process(pid(which));
    child.kill_group();
  }
  SignalEndChild(const SignalEndChild&) = delete;
  SignalEndChild& operator=(const SignalEndChild&) = delete;
};

// POSIX: SIGTERM, SIGINT or SIGHUP, to the process alone, so that none reaches its children;
// Windows: the request of its starter, which is how a program on a console of its own is asked.
void end_by_signal(Child& child, [[maybe_unused]] int signal) {
#ifdef _WIN32
  child.ask_to_end();
#else
  ASSERT_EQ(::kill(static_cast<pid_t>(child.id()), signal), 0);
#endif
}

// A signal's end takes along the child and the directory registered with it, and nothing else:
// not a child it let go of, nor one or a directory it never registered. On Windows the job of
// the process's children ends those with the process all the same.
TEST(SignalEnd, TakesAlongWhatIsRegisteredAndEndsByTheSignal) {
#ifdef _WIN32
  const std::vector<int> signals = {0};
#else
  const std::vector<int> signals = {SIGTERM, SIGINT, SIGHUP};
#endif
  for (const int signal : signals) {
    SCOPED_TRACE(signal);
    SignalEndChild ended;
    ASSERT_TRUE(process_watch::is_running(ended.pid("taken")));
    end_by_signal(ended.child, signal);
#ifndef _WIN32
    EXPECT_EQ(process_watch::ending_signal(ended.child.id()), signal);
#endif
    const int status = ended.child.wait();
    if constexpr (on_windows) {
      EXPECT_EQ(status, static_cast<int>(platform::interrupted_exit_status));
    } else {
      EXPECT_EQ(status, -1) << "not ended by a signal";
    }
    // Waited for before the process ended: no patience is needed.
    EXPECT_FALSE(process_watch::is_running(ended.pid("taken")));
    EXPECT_FALSE(fs::exists(ended.dir("taken_dir")));
    EXPECT_TRUE(fs::is_directory(ended.dir("left_dir")));
    for (const char* left : {"released", "left"}) {
      if constexpr (on_windows) {
        EXPECT_TRUE(process_watch::await_end(ended.pid(left))) << left;
      } else {
        EXPECT_TRUE(process_watch::is_running(ended.pid(left))) << left;
      }
    }
  }
}

#ifdef _WIN32
TEST(ChildWait, ExitCode259IsAnEndNotRunning) {
  Child child = Child::spawn(child_command({"exit", "259"}));
  await_end_without_reaping(child.id());
  EXPECT_EQ(child.try_wait(), 259);
}
#endif

}  // namespace

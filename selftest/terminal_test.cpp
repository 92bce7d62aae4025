// The console output: plain standard output and its errors, the colour decision, terminal
// set-up from the terminfo database, the compiled-description parser, the capability-string
// expander and the two colour back-ends.
#include "terminal.hpp"
#include "options.hpp"
#include "writers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "fixture.hpp"
#include "invalid_parameter.hpp"
#include "platform/console.hpp"
#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using runner::CapabilityParam;
using runner::TerminalDescription;
using selftest::TempDir;

// ---- helpers ------------------------------------------------------------------------------------

// Everything written, and the order of writes, flushes and attribute changes.
struct SinkLog {
  // Takes the concatenated text of each write, so a test can compare output without caring how it
  // was split into calls.
  std::string bytes;
  // Holds one entry per call in call order, such as "write a", "flush" or "attribute 20". Tests of
  // ordering compare this list rather than the bytes.
  std::vector<std::string> events;
  // While set, MemorySink::flush throws before it records anything, so a refused flush leaves no
  // trace in the events.
  bool fail_flush = false;
};

// A sink kept in memory. The back-end under test takes ownership of the sink through a unique_ptr,
// so the log is shared: the test holds its own pointer and can read the record, or switch on
// fail_flush, after the sink has been handed over.
class MemorySink : public runner::ConsoleOutput {
 public:
  explicit MemorySink(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}
  void write(std::string_view bytes) override {
    log_->bytes.append(bytes);
    // The text goes into the event as well, so the list shows which bytes came before a flush or
    // an attribute change.
    log_->events.push_back("write " + std::string(bytes));
  }
  void flush() override {
    if (log_->fail_flush) throw runner::OutputError("flush refused");
    log_->events.push_back("flush");
  }

 private:
  std::shared_ptr<SinkLog> log_;
};

// Creates missing parent directories first, which lets tests name files deep inside a fresh
// temporary directory. A failed ASSERT returns from this helper and marks the test as failed, but
// the calling test still runs on. It also needs the function to return void.
void write_file(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << file;
}

// Binary mode keeps "\r\n" and control bytes as they are on Windows. A file that can't be opened
// reads as an empty string, so callers notice it through their comparison.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string utf8(const fs::path& path) { return platform::utf8_from_path(path); }

// Returns null on failure, which callers must check, and leaves closing the stream to them. The
// binary mode matters on Windows, where text mode would turn "\n" into "\r\n" and spoil a
// byte-for-byte comparison.
std::FILE* open_for_writing(const fs::path& file) {
#ifdef _WIN32
  // On Windows a path holds wide characters, so the narrow fopen could not take c_str().
  return _wfopen(file.c_str(), L"wb");
#else
  return std::fopen(file.c_str(), "wb");
#endif
}

// Builds an environment lookup from a map, so a test's result does not depend on the variables of
// the machine it runs on. The returned function owns the map and may outlive the caller's copy.
runner::EnvLookup fake_env(std::map<std::string, platform::EnvValue> values) {
  return
      [values = std::move(values)](const std::string& name) -> std::optional<platform::EnvValue> {
        const auto found = values.find(name);
        // A name missing from the map counts as unset. That differs from a variable set to an
        // empty value, and the TERMINFO_DIRS cases rely on the difference.
        if (found == values.end()) return std::nullopt;
        return found->second;
      };
}

// Marks the value as text. Cases that need a variable whose content is not text spell out the pair
// with false instead.
platform::EnvValue text(std::string value) { return {std::move(value), true}; }

// ---- compiled descriptions made by the tests ----------------------------------------------------

void put16(std::string& out, std::int32_t value) {
  // The conversion to unsigned gives negative markers a defined bit pattern, and the low byte goes
  // first: -1 becomes FF FF, -2 becomes FE FF, and the magic 0432 (0x11A) becomes 1A 01.
  const auto bits = static_cast<std::uint16_t>(value);
  out += static_cast<char>(bits & 0xFF);
  out += static_cast<char>(bits >> 8);
}

void put32(std::string& out, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  // Low byte first as well: 65536 becomes 00 00 01 00, and -1 becomes four FF bytes.
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((bits >> shift) & 0xFF);
}

// Adds one zero byte when the length so far is odd. This works only on the image as a whole,
// because evenness is counted from its first byte.
void align(std::string& out) {
  if (out.size() % 2 == 1) out += '\0';
}

// Where the parts of an image lie, for tests that damage one of them.
struct ImageLayout {
  // The offset of string i lies at this position plus 2 * i, since string offsets stay 16 bits
  // wide in both number formats.
  std::size_t string_offsets_at = 0;
  std::size_t table_at = 0;
  std::size_t table_size = 0;
  // Can be odd, in which case extended_at is one greater because of the pad byte between the two
  // sections.
  std::size_t standard_size = 0;  // everything before the extended section
  // Stays 0 when the image has no extended section.
  std::size_t extended_at = 0;
  // Points past the offsets of the extended string values, at the offset of the first capability
  // name.
  std::size_t extended_name_offsets_at = 0;
};

// The two negative markers serve numbers and string offsets alike. The parser is expected to leave
// out both kinds, so neither shows up in its maps.
constexpr std::int32_t absent = -1;
constexpr std::int32_t cancelled = -2;

// A compiled terminal description in the database's binary layout.
struct TerminfoImage {
  // Selects the magic and the width of the numbers together: 01036 with 32 bits, or 0432 with 16
  // bits. Everything else in the layout is the same for both.
  bool wide_numbers = false;
  // Aliases separated by '|', the last one being the long description. build() adds the
  // terminating zero byte.
  std::string names = "probe-term|terminal described by a test";
  // One byte per capability, in the order of the standard positions. A vector shorter than the
  // full standard list is fine, because its length goes into the header.
  std::vector<char> booleans;
  std::vector<std::int32_t> numbers;  // absent, cancelled or a value
  // Indexed by standard position; an empty optional is written as an absent string.
  std::vector<std::optional<std::string>> strings;
  // Positions in the strings vector to write as cancelled. They take precedence over a text at the
  // same position, and a position beyond the vector's end has no effect.
  std::vector<std::size_t> cancelled_strings;
  std::vector<std::pair<std::string, bool>> extended_booleans;
  std::vector<std::pair<std::string, std::int32_t>> extended_numbers;
  // Extended capabilities carry their names in the image, unlike the standard ones, which are
  // known by position alone.
  std::vector<std::pair<std::string, std::string>> extended_strings;

  bool has_extended() const {
    return !extended_booleans.empty() || !extended_numbers.empty() || !extended_strings.empty();
  }

  // Returns the image together with the positions of its parts. The string table and its offsets
  // are made first, because the header comes at the front and already has to state the table's
  // size.
  std::pair<std::string, ImageLayout> build() const {
    ImageLayout layout;
    std::string table;
    std::vector<std::int32_t> offsets;
    for (std::size_t i = 0; i < strings.size(); ++i) {
      // Checked before the text, so a cancelled string gets the marker -2 and adds nothing to the
      // table.
      if (std::find(cancelled_strings.begin(), cancelled_strings.end(), i) !=
          cancelled_strings.end()) {
        offsets.push_back(cancelled);
      } else if (!strings[i]) {
        offsets.push_back(absent);
      } else {
        // The offset is the table's size before the text is added. For colour_image, sgr0 starts
        // at 0 and takes 5 bytes with its terminator, setaf starts at 5 and takes 10, and setab
        // starts at 15, which makes a table of 25 bytes.
        offsets.push_back(static_cast<std::int32_t>(table.size()));
        table += *strings[i] + '\0';
      }
    }
    std::string out;
    // The header is six 16-bit values, 12 bytes in all: magic, size of the names, count of
    // booleans, count of numbers, count of strings, size of the string table.
    // DamagedFilesDoNotParse relies on these positions.
    put16(out, wide_numbers ? 01036 : 0432);
    // The stated size includes the terminating zero byte.
    put16(out, static_cast<std::int32_t>(names.size() + 1));
    put16(out, static_cast<std::int32_t>(booleans.size()));
    put16(out, static_cast<std::int32_t>(numbers.size()));
    put16(out, static_cast<std::int32_t>(strings.size()));
    put16(out, static_cast<std::int32_t>(table.size()));
    out += names + '\0';
    out.append(booleans.begin(), booleans.end());
    // Numbers must start at an even position. The header is even, so the names and booleans
    // decide: 40 + 2 bytes in colour_image need no pad, while 43 + 4 bytes in the test of all
    // three kinds do.
    align(out);
    for (const auto number : numbers) wide_numbers ? put32(out, number) : put16(out, number);
    layout.string_offsets_at = out.size();
    for (const auto offset : offsets) put16(out, offset);
    layout.table_at = out.size();
    layout.table_size = table.size();
    out += table;
    // Taken before any pad byte is added, so a prefix of exactly this length is a complete
    // description without extensions.
    layout.standard_size = out.size();
    if (has_extended()) append_extended(out, layout);
    return {out, layout};
  }

  std::string bytes() const { return build().first; }

 private:
  // Writes five counts, the booleans, the numbers, the offsets of string values, the offsets of
  // names, and finally one table with the values followed by the names. It sets the two extended
  // positions in the layout on the way.
  void append_extended(std::string& out, ImageLayout& layout) const {
    // The section starts at an even position, so an odd string table is followed by a pad byte.
    align(out);
    layout.extended_at = out.size();
    std::string values;
    std::string name_table;
    std::vector<std::int32_t> value_offsets;
    std::vector<std::int32_t> name_offsets;
    const auto add_name = [&](const std::string& name) {
      // Name offsets count from the first name and not from the start of the shared table. In
      // image_with_extended the seven names take 3 bytes each, so their offsets are 0, 3, 6, 9,
      // 12, 15 and 18, although 16 bytes of values come before them.
      name_offsets.push_back(static_cast<std::int32_t>(name_table.size()));
      name_table += name + '\0';
    };
    // The three loops must run in the order booleans, numbers, strings. A name is tied to its
    // capability by position alone, so another order would give the values the wrong names.
    for (const auto& [name, value] : extended_booleans) add_name(name);
    for (const auto& [name, value] : extended_numbers) add_name(name);
    for (const auto& [name, value] : extended_strings) {
      add_name(name);
      value_offsets.push_back(static_cast<std::int32_t>(values.size()));
      values += value + '\0';
    }
    put16(out, static_cast<std::int32_t>(extended_booleans.size()));
    put16(out, static_cast<std::int32_t>(extended_numbers.size()));
    put16(out, static_cast<std::int32_t>(extended_strings.size()));
    // Counts the offsets of values and names together. With two extended strings and seven names
    // in image_with_extended this is 9.
    put16(out, static_cast<std::int32_t>(value_offsets.size() + name_offsets.size()));
    // Size of the shared table, values and names together: 16 + 21 = 37 bytes for
    // image_with_extended.
    put16(out, static_cast<std::int32_t>(values.size() + name_table.size()));
    for (const auto& [name, value] : extended_booleans) out += static_cast<char>(value ? 1 : 0);
    // The count of booleans alone decides about the pad byte, because the section starts at an
    // even position and its five counts take 10 bytes.
    if (extended_booleans.size() % 2 == 1) out += '\0';
    for (const auto& [name, value] : extended_numbers) {
      wide_numbers ? put32(out, value) : put16(out, value);
    }
    for (const auto offset : value_offsets) put16(out, offset);
    layout.extended_name_offsets_at = out.size();
    for (const auto offset : name_offsets) put16(out, offset);
    // Values must come first, since the name offsets are counted from where the values end.
    out += values + name_table;
  }
};

// Standard capability positions used below.
constexpr std::size_t colors = 13;  // numbers
// Index into the numbers, like colors. The every-cap test confirms both positions, 13 and 14,
// against a description compiled by the database's own tool.
constexpr std::size_t pairs = 14;
// Indexes into the strings. setab is the highest one used, which is why colour_image sizes its
// vector to setab + 1.
constexpr std::size_t sgr0 = 39;  // strings
constexpr std::size_t sgr = 131;
constexpr std::size_t op = 297;
constexpr std::size_t setaf = 359;
constexpr std::size_t setab = 360;

// A colour terminal: "colors" and the two colour strings, with the ANSI sequences.
TerminfoImage colour_image(std::int32_t colours) {
  // The smallest description that the back-end will draw colours with: a colour count, both colour
  // strings and a reset string.
  TerminfoImage image;
  image.booleans = {0, 1};  // "am" set
  // Fills positions 0 to 13 with the absent marker, so positions not set below are skipped by the
  // parser.
  image.numbers.assign(colors + 1, absent);
  image.numbers[0] = 80;  // "cols"
  image.numbers[colors] = colours;
  // The new entries are empty optionals and are written as absent: 361 offsets, of which three
  // point into the table.
  image.strings.resize(setab + 1);
  image.strings[sgr0] = "\x1b[0m";
  image.strings[setaf] = "\x1b[3%p1%dm";
  image.strings[setab] = "\x1b[4%p1%dm";
  return image;
}

// Adds extended capabilities of all three kinds. "Zz" is false and "Nn" is absent on purpose: the
// parser must step over them without storing them, and must still match the later names to the
// right values.
TerminfoImage image_with_extended(bool wide_numbers) {
  TerminfoImage image = colour_image(8);
  image.wide_numbers = wide_numbers;
  image.extended_booleans = {{"AX", true}, {"XT", true}, {"Zz", false}};
  image.extended_numbers = {{"U8", 1}, {"Nn", absent}};
  image.extended_strings = {{"Ss", "\x1b[%p1%d q"}, {"Se", "\x1b[2 q"}};
  return image;
}

// ---- plain standard output ----------------------------------------------------------------------

TEST(StdoutOutput, WritesBytesUnchangedToItsStream) {
  const TempDir dir("terminal-test-");
  const fs::path file = dir.path() / "out.txt";
  std::FILE* stream = open_for_writing(file);
  ASSERT_NE(stream, nullptr);
  {
    // The inner scope ends the output object while the stream is still open. The test keeps
    // ownership of the stream and closes it itself.
    const auto out = runner::make_file_output(stream);
    // Plain output offers no terminal, which is how callers can tell that it can't colour.
    EXPECT_EQ(out->terminal(), nullptr);
    out->write("line one\n");
    // The length is given because the text contains a zero byte, at which a plain literal would
    // end. The "\r\n" shows that line ends are not translated.
    out->write(std::string_view("a\0b\r\n", 5));
    out->write("");
    out->flush();
  }
  std::fclose(stream);
  EXPECT_EQ(read_file(file), "line one\n"s + std::string("a\0b\r\n", 5));
}

TEST(StdoutOutput, FullDeviceFailsTheFlush) {
#ifdef _WIN32
  GTEST_SKIP() << "no always-full device on Windows";
#else
  // Each write to this Linux device fails with ENOSPC. The short text stays in the stream's buffer
  // at first, so the error appears when the flush hands it to the system.
  std::FILE* stream = std::fopen("/dev/full", "w");
  ASSERT_NE(stream, nullptr);
  const auto out = runner::make_file_output(stream);
  try {
    out->write("text that fits the buffer");
    out->flush();
    ADD_FAILURE() << "no output error";
  } catch (const runner::OutputError& error) {
    EXPECT_EQ(error.origin(), runner::OutputErrorOrigin::os);
    EXPECT_EQ(error.code().value(), ENOSPC);
    // The message must contain the system's own wording as well as carrying the code, since the
    // message is what a user gets to see.
    EXPECT_NE(std::string(error.what()).find(std::strerror(ENOSPC)), std::string::npos)
        << error.what();
  }
  std::fclose(stream);
#endif
}

TEST(StdoutOutput, ClosedDescriptorFailsTheFlush) {
  const TempDir dir("terminal-test-");
  const fs::path file = dir.path() / "closed.txt";
  std::FILE* stream = open_for_writing(file);
  ASSERT_NE(stream, nullptr);
  // Else Microsoft's C runtimes end the process at the closed descriptor.
  const selftest::InvalidParameterReturns closed_descriptors_fail;
  // The stream keeps its descriptor number; the descriptor itself is gone.
#ifdef _WIN32
  ASSERT_EQ(_close(_fileno(stream)), 0);
#else
  ASSERT_EQ(::close(fileno(stream)), 0);
#endif
  // The output is made after the descriptor was closed, and making it must not fail. The error has
  // to surface once the text is pushed out, as EBADF.
  const auto out = runner::make_file_output(stream);
  try {
    out->write("lost");
    out->flush();
    ADD_FAILURE() << "no output error";
  } catch (const runner::OutputError& error) {
    EXPECT_EQ(error.origin(), runner::OutputErrorOrigin::os);
    EXPECT_EQ(error.code().value(), EBADF) << error.what();
  }
  std::fclose(stream);
}

#ifdef _WIN32
// For its scope only, and for the calling thread where the C runtime keeps a handler per thread.
TEST(InvalidParameterReturns, SetsTheHandlerForItsScope) {
  // Remembers the handler in force before the scope, so the last check proves that it was restored
  // and not merely reset to a default.
  const _invalid_parameter_handler before = selftest::invalid_parameter_handler();
  {
    const selftest::InvalidParameterReturns closed_descriptors_fail;
    EXPECT_EQ(selftest::invalid_parameter_handler(), &selftest::invalid_parameter_returns);
  }
  EXPECT_EQ(selftest::invalid_parameter_handler(), before);
}
#endif

// The process's real standard output, broken in a program started for the purpose.
struct SinkProbeCase {
  // Serves three purposes: the argument given to the probe program, the printed form of the case,
  // and the name of the test instance. It must therefore be unique and made of letters, digits and
  // underscores.
  const char* how;
  // The probe program ends with 3 when it met an output error, and with 0 otherwise.
  int exit_code;
  const char* stdout_text;
  const char* error_text;  // part of standard error (9 is EBADF, 28 ENOSPC)
  // On Windows a closed descriptor is refused by the C runtime itself, before any call of the
  // system: no system code to show, only the runtime's message.
  const char* windows_error_text = nullptr;
};

// GoogleTest prints parameters through this operator; without it a failure would show the raw
// bytes of the structure.
std::ostream& operator<<(std::ostream& os, const SinkProbeCase& c) { return os << c.how; }

class StdoutSinkProbe : public testing::TestWithParam<SinkProbeCase> {};

TEST_P(StdoutSinkProbe, ReportsTheErrorOfTheRealStandardOutput) {
  const SinkProbeCase& c = GetParam();
#ifdef _WIN32
  // Wrapped in a string_view so that the contents are compared and not two pointers.
  if (std::string_view(c.how) == "full") GTEST_SKIP() << "no always-full device on Windows";
#endif
  // A separate process is needed because closing or filling standard output in this one would also
  // lose the test report. The probe breaks its own output as told by its argument, and both of its
  // streams are captured here.
  platform::Command command;
  command.program = selftest::program_path("stdout_sink_probe");
  command.args = {c.how};
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::pipe;
  const auto result = platform::Child::spawn(command).wait_with_output();
  EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
  EXPECT_EQ(result.out, c.stdout_text);
#ifdef _WIN32
  const char* error_text = c.windows_error_text != nullptr ? c.windows_error_text : c.error_text;
  if (c.windows_error_text != nullptr) {
    // Where the C runtime refuses the descriptor itself, the message must not pretend to carry a
    // system error number.
    EXPECT_EQ(result.err.find("(os error"), std::string::npos) << result.err;
  }
#else
  const char* error_text = c.error_text;
#endif
  EXPECT_NE(result.err.find(error_text), std::string::npos) << result.err;
  if (c.exit_code == 3) {
    // Holds for the failing cases alone. The prefix shows that the error was classed as coming
    // from the system.
    EXPECT_TRUE(result.err.starts_with("output error: os: ")) << result.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StdoutSinkProbe,
                         testing::Values(SinkProbeCase{"intact", 0, "hello\n", ""},
                                         SinkProbeCase{"closed", 3, "", "(os error 9)",
                                                       "Bad file descriptor"},
                                         SinkProbeCase{"full", 3, "", "(os error 28)"}),
                         [](const auto& param_info) { return std::string(param_info.param.how); });

// ---- colour decision ----------------------------------------------------------------------------

TEST(ColourDecision, FollowsTheModeAndInAutoModeCaptureAndTerminal) {
  using runner::ColorMode;
  struct Case {
    ColorMode mode;
    bool no_capture;
    bool tty;
    bool expected;
  };
  const Case cases[] = {
      {ColorMode::always, false, false, true}, {ColorMode::always, true, false, true},
      {ColorMode::never, false, true, false},  {ColorMode::never, true, true, false},
      {ColorMode::auto_, false, true, true},   {ColorMode::auto_, false, false, false},
      {ColorMode::auto_, true, true, false},   {ColorMode::auto_, true, false, false},
  };
  for (const Case& c : cases) {
    // With always and never, the other two inputs change nothing. In automatic mode colour needs a
    // terminal and capture left on, so {auto_, true, true} gives false.
    EXPECT_EQ(runner::use_colour(c.mode, c.no_capture, c.tty), c.expected)
        << static_cast<int>(c.mode) << " no_capture=" << c.no_capture << " tty=" << c.tty;
  }
}

// The console set-up is told whether the report colours: only a console format can.
TEST(ColourDecision, OnlyTheConsoleFormatsColour) {
  using runner::ColorMode;
  using runner::ReportFormat;
  struct Case {
    ReportFormat format;
    ColorMode mode;
    bool expected;
  };
  const Case cases[] = {
      {ReportFormat::pretty, ColorMode::always, true},
      {ReportFormat::terse, ColorMode::always, true},
      {ReportFormat::pretty, ColorMode::never, false},
      {ReportFormat::terse, ColorMode::auto_, true},
      {ReportFormat::json, ColorMode::always, false},
      {ReportFormat::junit, ColorMode::always, false},
  };
  for (const Case& c : cases) {
    runner::TestOptions options;
    options.format = c.format;
    options.color = c.mode;
    // The output counts as a terminal in these cases, so automatic mode would colour. That leaves
    // the format and an explicit never as the reasons for false: json stays without colour even
    // with always.
    EXPECT_EQ(runner::report_colours(options, /*output_is_terminal=*/true), c.expected)
        << static_cast<int>(c.format) << " " << static_cast<int>(c.mode);
  }
}

TEST(ColourDecision, PseudoTerminalPipeNames) {
  const std::pair<std::string_view, bool> cases[] = {
      {"\\msys-1234-pty0-to-master", true},
      {"\\cygwin-5678-pty3-from-master", true},
      {"msys-1-pty0-to-master", true},
      {"\\\\.\\pipe\\msys-1-pty0-to-master", true},
      {"\\msys-1234-pipe-to-master", false},
      {"\\xmsys-1234-pty0-to-master", false},
      {"\\MSYS-1234-pty0-to-master", false},
      {"\\msys-1-pty0\\other", false},
      {"\\mintty-1-pty0", false},
      {"", false},
  };
  for (const auto& [name, expected] : cases) {
    // The cases fix the rule: a leading backslash or the full pipe prefix is accepted, the name
    // must start with msys- or cygwin- in lower case, it must contain a pty part, and a further
    // backslash after that disqualifies it.
    EXPECT_EQ(platform::is_pty_pipe_name(name), expected) << name;
  }
}

#ifdef _WIN32
// A named pipe of this process; both ends close with the object.
class NamedPipe {
 public:
  explicit NamedPipe(const std::wstring& name) {
    const std::wstring path = L"\\\\.\\pipe\\" + name;
    // The server end has to exist before the client end can be opened. One instance is enough, as
    // a single client connects.
    server_ = ::CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0,
                                 nullptr);
    // On failure both handles stay invalid. Because the client is opened only after this point,
    // ok() needs to check the client alone.
    if (server_ == INVALID_HANDLE_VALUE) return;
    client_ = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  ~NamedPipe() {
    if (client_ != INVALID_HANDLE_VALUE) ::CloseHandle(client_);
    if (server_ != INVALID_HANDLE_VALUE) ::CloseHandle(server_);
  }
  // A copy would close the same two handles a second time.
  NamedPipe(const NamedPipe&) = delete;
  NamedPipe& operator=(const NamedPipe&) = delete;
  bool ok() const { return client_ != INVALID_HANDLE_VALUE; }
  HANDLE client() const { return client_; }

 private:
  HANDLE server_ = INVALID_HANDLE_VALUE;
  HANDLE client_ = INVALID_HANDLE_VALUE;
};

// Part of the pipe names, so that test processes running at the same time don't collide on one
// name.
std::wstring pid_text() { return std::to_wstring(::GetCurrentProcessId()); }

TEST(ColourDecision, MsysPseudoTerminalPipeCountsAsTerminal) {
  NamedPipe pipe(L"msys-" + pid_text() + L"-pty0-to-master");
  ASSERT_TRUE(pipe.ok()) << ::GetLastError();
  EXPECT_EQ(platform::pipe_file_name(pipe.client()),
            "\\msys-" + std::to_string(::GetCurrentProcessId()) + "-pty0-to-master");
  EXPECT_TRUE(platform::is_terminal_handle(pipe.client()));

  // The decision reads the standard output handle.
  const HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  // Changes the handle for the whole process, so the answer is stored and the saved handle put
  // back before the expectation is checked. A failure report then goes to the real output.
  ASSERT_TRUE(::SetStdHandle(STD_OUTPUT_HANDLE, pipe.client()));
  const bool is_terminal = platform::stdout_is_terminal();
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  EXPECT_TRUE(is_terminal);
}

TEST(ColourDecision, OtherPipesAndFilesAreNoTerminal) {
  // The name lacks the msys- or cygwin- start, so this pipe must be treated like one leading to
  // another program.
  NamedPipe pipe(L"duplex-probe-" + pid_text() + L"-plain");
  ASSERT_TRUE(pipe.ok()) << ::GetLastError();
  EXPECT_FALSE(platform::is_terminal_handle(pipe.client()));

  const TempDir dir("terminal-test-");
  const fs::path file = dir.path() / "plain.txt";
  const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  // A disk file has no pipe name at all, which is reported as no value rather than as an empty
  // name.
  EXPECT_EQ(platform::pipe_file_name(handle), std::nullopt);
  EXPECT_FALSE(platform::is_terminal_handle(handle));
  ::CloseHandle(handle);
}
#endif

// ---- the compiled-description parser ----------------------------------------------------------

class TerminfoFormats : public testing::TestWithParam<bool> {};

TEST_P(TerminfoFormats, ReadsNamesAndAllThreeKindsOfCapability) {
  // Runs once per number format with the same expectations, since the width of the numbers must
  // not change what is read.
  TerminfoImage image = image_with_extended(GetParam());
  image.names = "probe-term|pt|terminal described by a test";
  image.booleans = {1, 0, 1, 0};  // "bw", "xsb"; names + booleans odd: a pad byte follows
  // Overwrites a number with the cancelled marker; the expected map has no entry for it, just as
  // for the absent ones.
  image.numbers[1] = cancelled;
  image.numbers[2] = 24;
  image.strings[sgr] = "%?%p1%t\x1b[7m%;";
  // A cancelled string must be missing from the result, as "op" is below, and must not be mistaken
  // for an offset.
  image.cancelled_strings = {op};

  const auto parsed = runner::parse_terminfo(image.bytes());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->names,
            (std::vector<std::string>{"probe-term", "pt", "terminal described by a test"}));
  EXPECT_EQ(parsed->booleans,
            (std::map<std::string, bool>{{"bw", true}, {"xsb", true}, {"AX", true}, {"XT", true}}));
  EXPECT_EQ(parsed->numbers, (std::map<std::string, std::int32_t>{
                                 {"cols", 80}, {"lines", 24}, {"colors", 8}, {"U8", 1}}));
  EXPECT_EQ(parsed->strings, (std::map<std::string, std::string>{{"sgr0", "\x1b[0m"},
                                                                 {"sgr", "%?%p1%t\x1b[7m%;"},
                                                                 {"setaf", "\x1b[3%p1%dm"},
                                                                 {"setab", "\x1b[4%p1%dm"},
                                                                 {"Ss", "\x1b[%p1%d q"},
                                                                 {"Se", "\x1b[2 q"}}));
}

TEST_P(TerminfoFormats, EveryTruncationFailsAndNeverReadsPastTheEnd) {
  const auto [bytes, layout] = image_with_extended(GetParam()).build();
  // The undamaged image has to parse first. Otherwise the failures of its prefixes would prove
  // nothing.
  ASSERT_TRUE(runner::parse_terminfo(bytes));
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    // A copy of exactly `length` bytes, so a read past its end is a read past an allocation.
    const std::string prefix = bytes.substr(0, length);
    const auto parsed = runner::parse_terminfo(prefix);
    // A stub of an extended section too short for its header is no extended section.
    const bool standard_only = length >= layout.standard_size && length < layout.extended_at + 10;
    EXPECT_EQ(parsed.has_value(), standard_only) << "length " << length;
    if (parsed) {
      // A shortened file that still parses must give the complete standard part and nothing from
      // the extended one.
      EXPECT_EQ(parsed->numbers.at("colors"), 8);
      EXPECT_FALSE(parsed->strings.contains("Ss"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Magic, TerminfoFormats, testing::Bool(), [](const auto& param_info) {
  return param_info.param ? "Numbers32" : "Numbers16";
});

TEST(TerminfoParser, WideFormatHoldsLargeNumbers) {
  TerminfoImage image = colour_image(256);
  image.wide_numbers = true;
  // Appends an absent entry so that position 14 exists; the earlier values keep their places.
  image.numbers.resize(pairs + 1, absent);
  // Needs 17 bits: written with 16 it would become 0, so reading it back proves that all four
  // bytes are used.
  image.numbers[pairs] = 65536;
  image.numbers[colors] = 0x1000000;
  const auto parsed = runner::parse_terminfo(image.bytes());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->numbers.at("pairs"), 65536);
  EXPECT_EQ(parsed->numbers.at("colors"), 0x1000000);
}

TEST(TerminfoParser, DamagedFilesDoNotParse) {
  // Named references rather than a structured binding, which clang 14 (clang-tidy) cannot
  // capture in the lambdas below.
  const auto built = image_with_extended(false).build();
  const std::string& good = built.first;
  const ImageLayout& layout = built.second;
  // Overwrites two bytes in place and keeps the length, so the positions in the layout stay valid.
  // The fixed positions used below are header fields: 0 the magic, 2 the names size, 8 the string
  // count, 10 the size of the string table.
  const auto set16 = [](std::string& bytes, std::size_t at, std::int32_t value) {
    std::string encoded;
    put16(encoded, value);
    bytes.replace(at, 2, encoded);
  };
  struct Damage {
    const char* what;
    std::function<void(std::string&)> apply;
  };
  const Damage damages[] = {
      {"unknown magic", [&](std::string& b) { set16(b, 0, 0433); }},
      {"byte-swapped magic", [&](std::string& b) { std::swap(b[0], b[1]); }},
      {"negative names size", [&](std::string& b) { set16(b, 2, -5); }},
      {"names past the end", [&](std::string& b) { set16(b, 2, 0x7FFF); }},
      {"negative string count", [&](std::string& b) { set16(b, 8, -1); }},
      {"string table past the end", [&](std::string& b) { set16(b, 10, 0x7FFF); }},
      {"string offset outside the table",
       [&](std::string& b) {
         // An offset equal to the table's size is the first one outside it: the table has 25
         // bytes, so 24 is the last valid offset and 25 must be refused.
         set16(b, layout.string_offsets_at + 2 * setaf,
               static_cast<std::int32_t>(layout.table_size));
       }},
      {"string without its terminator",
       [&](std::string& b) { b[layout.table_at + layout.table_size - 1] = 'x'; }},
      {"extended name outside its table",
       [&](std::string& b) { set16(b, layout.extended_name_offsets_at, 0x7000); }},
      {"negative extended count", [&](std::string& b) { set16(b, layout.extended_at, -3); }},
  };
  for (const Damage& damage : damages) {
    // Each kind of damage starts from a fresh copy, so the cases can't hide one another.
    std::string bytes = good;
    damage.apply(bytes);
    EXPECT_FALSE(runner::parse_terminfo(bytes)) << damage.what;
  }
  EXPECT_FALSE(runner::parse_terminfo(""));
  // The magic alone is right but the rest of the 12-byte header is missing, so the length must be
  // checked before the counts are read.
  EXPECT_FALSE(runner::parse_terminfo("\x1a\x01"));
}

TEST(TerminfoParser, CorruptBytesNeverCrashTheParser) {
  for (const bool wide : {false, true}) {
    const std::string good = image_with_extended(wide).bytes();
    for (std::size_t at = 0; at < good.size(); ++at) {
      // The values sit at the edges of signed and unsigned bytes. In the high byte of a 16-bit
      // field, 0x7F gives a huge positive size, while 0x80 and above make it negative.
      for (const int value : {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF}) {
        std::string bytes = good;
        bytes[at] = static_cast<char>(value);
        std::optional<TerminalDescription> parsed;
        // A damaged image may parse or not; what counts is that the parser reports failure through
        // its result and not by throwing.
        EXPECT_NO_THROW(parsed = runner::parse_terminfo(bytes)) << at;
        // Whatever parsed can be used.
        if (parsed && parsed->strings.contains("setaf")) {
          auto log = std::make_shared<SinkLog>();
          runner::TerminfoBackend backend(*parsed, std::make_unique<MemorySink>(log));
          try {
            // A damaged capability string may fail to expand, which the back-end reports as an
            // OutputError and which is accepted here. Any other exception would leave the loop and
            // fail the test.
            backend.set_foreground(1);
            backend.reset_colours();
          } catch (const runner::OutputError&) {
          }
        }
      }
    }
  }
}

// The description files of the machine's terminfo database, where it has one.
std::optional<fs::path> system_description(const std::string& relative) {
#ifdef _WIN32
  const char* roots[] = {"Z:/lib/terminfo", "Z:/usr/share/terminfo"};
#else
  const char* roots[] = {"/lib/terminfo", "/usr/share/terminfo"};
#endif
  // The first directory that has the file wins. No match in either gives no value, and the callers
  // then skip their test.
  for (const char* root : roots) {
    const fs::path file = fs::path(root) / relative;
    std::error_code error;
    // The overload with an error code returns false for a missing or unreadable path, where the
    // other one could throw.
    if (fs::is_regular_file(file, error)) return file;
  }
  return std::nullopt;
}

// Returns the bytes that the back-end writes for one foreground colour, with a new back-end per
// call so that no earlier state has an influence. The result is empty if the description can't
// draw the colour.
std::string draw(const TerminalDescription& description, int colour) {
  auto log = std::make_shared<SinkLog>();
  runner::TerminfoBackend backend(description, std::make_unique<MemorySink>(log));
  backend.set_foreground(colour);
  return log->bytes;
}

// The counterpart of draw() for the reset sequence. No colour has been set before, so the sequence
// must be written regardless.
std::string reset(const TerminalDescription& description) {
  auto log = std::make_shared<SinkLog>();
  runner::TerminfoBackend backend(description, std::make_unique<MemorySink>(log));
  backend.reset_colours();
  return log->bytes;
}

TEST(TerminfoParser, RealDescriptionWith32BitNumbers) {
  const auto file = system_description("x/xterm-256color");
  if (!file) GTEST_SKIP() << "this machine has no xterm-256color description";
  ASSERT_EQ(read_file(*file).substr(0, 2), "\x1e\x02");  // magic 01036
  const auto parsed = runner::read_terminfo_file(*file);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->names.front(), "xterm-256color");
  EXPECT_EQ(parsed->numbers.at("colors"), 256);
  EXPECT_EQ(parsed->numbers.at("pairs"), 65536);
  EXPECT_TRUE(parsed->booleans.contains("am"));
  EXPECT_TRUE(parsed->booleans.contains("XT"));  // an extended capability
  EXPECT_EQ(parsed->strings.at("sgr0"), "\x1b(B\x1b[m");
  EXPECT_EQ(parsed->strings.at("op"), "\x1b[39;49m");
  // These three calls take the three branches of the terminal's setaf string: 2 is below 8 and
  // gives 32, 9 is below 16 and gives 90 + (9 - 8) = 91, and 200 uses the indexed form.
  EXPECT_EQ(draw(*parsed, 2), "\x1b[32m");
  EXPECT_EQ(draw(*parsed, 9), "\x1b[91m");
  EXPECT_EQ(draw(*parsed, 200), "\x1b[38;5;200m");
  EXPECT_EQ(reset(*parsed), "\x1b(B\x1b[m");
  // sgr without parameters: every attribute off.
  runner::ExpansionState state;
  // Missing parameters count as 0, so the conditional parts of sgr are all skipped and the plain
  // reset remains.
  EXPECT_EQ(runner::expand_capability(parsed->strings.at("sgr"), {}, state), "\x1b(B\x1b[0m");
}

TEST(TerminfoParser, RealDescriptionWith16BitNumbers) {
  const auto file = system_description("x/xterm");
  if (!file) GTEST_SKIP() << "this machine has no xterm description";
  ASSERT_EQ(read_file(*file).substr(0, 2), "\x1a\x01");  // magic 0432
  const auto parsed = runner::read_terminfo_file(*file);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->names.front(), "xterm");
  EXPECT_EQ(parsed->numbers.at("colors"), 8);
  EXPECT_EQ(parsed->numbers.at("pairs"), 64);
  EXPECT_EQ(draw(*parsed, 3), "\x1b[33m");
  // With 8 colours, a bright colour is drawn as its plain partner: 11 - 8 = 3, the same sequence
  // as the line above.
  EXPECT_EQ(draw(*parsed, 11), "\x1b[33m");  // no bright colours: drawn plain
}

// every-cap was compiled from every-cap.src (next to it) by the database's own compiler: each
// string capability's value is its name, each number its position, every other boolean set.
TEST(TerminfoParser, StandardCapabilityNamesFollowTheFileOrder) {
  const fs::path root = fs::path(SELFTEST_SOURCE_DIR) / "selftest" / "data" / "terminfo";
  // Goes through the search function, so the directory layout of the test data has to match what
  // that function looks for.
  const auto file = runner::find_terminfo_file("every-cap", {root});
  ASSERT_TRUE(file);
  const auto parsed = runner::read_terminfo_file(*file);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->strings.size(), 394u);
  // Since each value is its own name, a single name missing or swapped in the parser's table would
  // shift the entries after it and show up here.
  for (const auto& [name, value] : parsed->strings) EXPECT_EQ(value, name);
  EXPECT_EQ(parsed->numbers.size(), 33u);
  EXPECT_EQ(parsed->numbers.at("cols"), 0);
  EXPECT_EQ(parsed->numbers.at("colors"), 13);
  EXPECT_EQ(parsed->numbers.at("pairs"), 14);
  EXPECT_EQ(parsed->numbers.at("bitype"), 32);
  // Set booleans start at position 0 and skip every second one: "bw" is set, "am" after it is not,
  // and "xsb" is again.
  EXPECT_EQ(parsed->booleans.size(), 19u);
  EXPECT_TRUE(parsed->booleans.contains("bw"));
  EXPECT_FALSE(parsed->booleans.contains("am"));
  EXPECT_TRUE(parsed->booleans.contains("xsb"));
  EXPECT_TRUE(parsed->booleans.contains("lpix"));
}

// ---- finding a description ----------------------------------------------------------------------

// A file of 1 MiB is read, one byte more is not: no description comes near that size.
TEST(TerminfoParser, FilesOfUpTo1MiBAreRead) {
  const TempDir temp("terminal-test-");
  TerminfoImage image;
  image.booleans = {1};
  const std::string bytes = image.bytes();
  constexpr std::size_t mebibyte = std::size_t{1} << 20;
  // Both files start with the same valid image and are filled up with zero bytes to 1048576 and
  // 1048577 bytes. Size is the one thing that can make their results differ.
  write_file(temp.path() / "largest", bytes + std::string(mebibyte - bytes.size(), '\0'));
  write_file(temp.path() / "too_large", bytes + std::string(mebibyte + 1 - bytes.size(), '\0'));
  EXPECT_TRUE(runner::read_terminfo_file(temp.path() / "largest").has_value());
  EXPECT_FALSE(runner::read_terminfo_file(temp.path() / "too_large").has_value());
}

TEST(TerminfoSearch, DirectoriesFromTheEnvironment) {
  const fs::path home = platform::path_from_utf8("/home/someone");
  const auto p = [](const char* text) { return platform::path_from_utf8(text); };
  struct Case {
    const char* what;
    // Variables not listed here are unset. The flag beside each value tells whether it is text.
    std::map<std::string, platform::EnvValue> env;
    std::optional<fs::path> home;
    std::vector<fs::path> expected;
  };
  const std::vector<fs::path> fixed = {p("/etc/terminfo"), p("/lib/terminfo"),
                                       p("/usr/share/terminfo"), p("/boot/system/data/terminfo")};
  // Puts the directories of one case before the fixed list, because what the user chose is
  // searched before the system's places.
  const auto with = [](std::vector<fs::path> first, const std::vector<fs::path>& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  };
  const Case cases[] = {
      {"nothing set", {}, home, with({home / ".terminfo"}, fixed)},
      {"no home", {}, std::nullopt, fixed},
      {"TERMINFO first",
       {{"TERMINFO", text("/mine")}},
       home,
       with({p("/mine"), home / ".terminfo"}, fixed)},
      {"TERMINFO_DIRS replaces home and fixed directories",
       {{"TERMINFO", text("/mine")}, {"TERMINFO_DIRS", text("/a::/b")}},
       home,
       {p("/mine"), p("/a"), p("/usr/share/terminfo"), p("/b")}},
      {"empty TERMINFO_DIRS is one default entry",
       {{"TERMINFO_DIRS", text("")}},
       home,
       {p("/usr/share/terminfo")}},
      {"TERMINFO_DIRS that is not text is ignored",
       {{"TERMINFO_DIRS", {"/a", false}}},
       home,
       with({home / ".terminfo"}, fixed)},
  };
  // The paths are compared as UTF-8 text, so a mismatch prints as readable strings.
  const auto texts = [](const std::vector<fs::path>& paths) {
    std::vector<std::string> result;
    result.reserve(paths.size());
    for (const auto& path : paths) result.push_back(utf8(path));
    return result;
  };
  for (const Case& c : cases) {
    // The expected lists fix the order: TERMINFO first, then either home and the fixed
    // directories, or TERMINFO_DIRS in their place. In "/a::/b" the empty entry between the colons
    // stands for /usr/share/terminfo at that position.
    EXPECT_EQ(texts(runner::terminfo_directories(fake_env(c.env), c.home)), texts(c.expected))
        << c.what;
  }
}

TEST(TerminfoSearch, FirstDirectoryThenFirstLayoutWins) {
  const TempDir temp("terminal-test-");
  const fs::path one = temp.path() / "one";
  const fs::path two = temp.path() / "two";
  const fs::path missing = temp.path() / "missing";
  // Files lie in a subdirectory named after the first character, either as a letter or as its code
  // in hexadecimal: 'x' is 0x78. Here the earlier directory has the hexadecimal form and the later
  // one the letter, and the earlier one must win.
  write_file(one / "78" / "xt", "hex layout in one");
  write_file(two / "x" / "xt", "letter layout in two");
  // Within one directory both forms exist, and the letter is expected to be tried first.
  write_file(two / "x" / "xu", "");
  write_file(two / "78" / "xu", "");
  const fs::path e_acute_t = platform::path_from_utf8("\xc3\xa9t");
  write_file(one / "c3a9" / e_acute_t, "");  // decoy: the UTF-8 bytes, not the code point
  // The subdirectory is named after the code point U+00E9, so the name has to be decoded before
  // its first character is taken.
  write_file(two / "e9" / e_acute_t, "");
  // The subdirectory exists but holds no file, so finding the directory alone must not count as a
  // match.
  fs::create_directories(one / "y");

  const auto find = [&](std::string_view name) -> std::string {
    // A directory that doesn't exist stands first in the list and must be passed over without an
    // error.
    const auto found = runner::find_terminfo_file(name, {missing, one, two});
    return found ? utf8(*found) : "(none)";
  };
  EXPECT_EQ(find("xt"), utf8(one / "78" / "xt"));
  EXPECT_EQ(find("xu"), utf8(two / "x" / "xu"));
  EXPECT_EQ(find("\xc3\xa9t"), utf8(two / "e9" / e_acute_t));
  EXPECT_EQ(find("yt"), "(none)");
  EXPECT_EQ(find(""), "(none)");
}

// ---- the expander -------------------------------------------------------------------------------

struct ExpandCase {
  // Becomes the test's name once other characters are replaced by underscores, so two descriptions
  // must not differ in punctuation alone.
  const char* what;
  // A view without ownership; the cases refer to literals and to xterm_setaf, which last as long
  // as the program.
  std::string_view capability;
  std::vector<CapabilityParam> params;
  std::string expected;
};

std::ostream& operator<<(std::ostream& os, const ExpandCase& c) { return os << c.what; }

class Expansion : public testing::TestWithParam<ExpandCase> {};

TEST_P(Expansion, Produces) {
  const ExpandCase& c = GetParam();
  // A new state for each case, so that variables stored by one capability can't leak into another.
  runner::ExpansionState state;
  EXPECT_EQ(runner::expand_capability(c.capability, c.params, state), c.expected);
}

// A nested condition with three results. For 1 the first test (below 8) gives "3" and "1"; for 12
// the second (below 16) gives "9" and 12 - 8 = 4; for 100 the last part gives "38;5;100".
constexpr std::string_view xterm_setaf =
    "\x1b[%?%p1%{8}%<%t3%p1%d%e%p1%{16}%<%t9%p1%{8}%-%d%e38;5;%p1%d%;m";

INSTANTIATE_TEST_SUITE_P(
    Language, Expansion,
    testing::Values(
        ExpandCase{"plain text", "abc\x1b[m", {}, "abc\x1b[m"},
        ExpandCase{"percent", "100%%", {}, "100%"},
        ExpandCase{"decimal parameter", "\x1b[3%p1%dm", {2}, "\x1b[32m"},
        ExpandCase{"missing parameters are 0", "%p1%d,%p9%d", {}, "0,0"},
        ExpandCase{"second parameter", "%p2%d;%p1%d", {4, 9}, "9;4"},
        ExpandCase{"xterm setaf low", xterm_setaf, {1}, "\x1b[31m"},
        ExpandCase{"xterm setaf bright", xterm_setaf, {12}, "\x1b[94m"},
        ExpandCase{"xterm setaf indexed", xterm_setaf, {100}, "\x1b[38;5;100m"},
        ExpandCase{"character", "%p1%c", {65}, "A"},
        ExpandCase{"string", "<%p1%s>", {"hi"s}, "<hi>"},
        ExpandCase{"string length", "%p1%l%d", {"hello"s}, "5"},
        ExpandCase{"integer constant", "%{42}%d", {}, "42"},
        ExpandCase{"character constant", "%'a'%d", {}, "97"},
        ExpandCase{"percent as a constant", "%'%'%c", {}, "%"},
        ExpandCase{"add", "%{40}%{2}%+%d", {}, "42"},
        ExpandCase{"subtract below zero", "%{2}%{7}%-%d", {}, "-5"},
        ExpandCase{"multiply", "%{6}%{7}%*%d", {}, "42"},
        ExpandCase{"divide", "%{7}%{2}%/%d", {}, "3"},
        ExpandCase{"modulo", "%{7}%{2}%m%d", {}, "1"},
        ExpandCase{"wraps at 32 bits", "%{2147483647}%{1}%+%d", {}, "-2147483648"},
        ExpandCase{"bit and, or, xor", "%{6}%{3}%&%d %{6}%{3}%|%d %{6}%{3}%^%d", {}, "2 7 5"},
        ExpandCase{"comparisons", "%{3}%{3}%=%d%{2}%{3}%<%d%{2}%{3}%>%d", {}, "110"},
        ExpandCase{"logical and, or", "%{1}%{0}%A%d%{1}%{0}%O%d", {}, "01"},
        // Logical, not bitwise: 1 and 2 share no bit, yet both are true.
        ExpandCase{"logical and of two true values", "%p1%p2%A%d", {1, 2}, "1"},
        ExpandCase{"logical or gives 1, not the bits", "%p1%p2%O%d", {2, 0}, "1"},
        ExpandCase{"logical and with false", "%p1%p2%A%d", {6, 0}, "0"},
        ExpandCase{"logical not", "%{0}%!%d%{5}%!%d", {}, "10"},
        ExpandCase{"bit complement", "%{0}%~%d", {}, "-1"},
        ExpandCase{"increment first two", "%i%p1%d;%p2%d;%p3%d", {4, 9, 1}, "5;10;1"},
        ExpandCase{"dynamic variable", "%p1%Pa%ga%ga%+%d", {21}, "42"},
        ExpandCase{"unset variable is 0", "%gb%d", {}, "0"},
        ExpandCase{"then branch", "%?%p1%tyes%eno%;", {1}, "yes"},
        ExpandCase{"else branch", "%?%p1%tyes%eno%;", {0}, "no"},
        ExpandCase{"no else", "%?%p1%tX%;Y", {0}, "Y"},
        ExpandCase{"else-if first", "%?%p1%{1}%=%tone%e%p1%{2}%=%ttwo%ethree%;", {1}, "one"},
        ExpandCase{"else-if second", "%?%p1%{1}%=%tone%e%p1%{2}%=%ttwo%ethree%;", {2}, "two"},
        ExpandCase{"else-if last", "%?%p1%{1}%=%tone%e%p1%{2}%=%ttwo%ethree%;", {3}, "three"},
        ExpandCase{"nested in then", "%?%p1%t[%?%p2%tA%eB%;]%e-%;", {1, 0}, "[B]"},
        ExpandCase{"nested skipped", "%?%p1%t[%?%p2%tA%eB%;]%e-%;", {0, 1}, "-"},
        ExpandCase{"hexadecimal", "%p1%x %p1%X", {255}, "ff FF"},
        ExpandCase{"octal", "%p1%o", {8}, "10"},
        ExpandCase{"negative hexadecimal", "%p1%x", {-1}, "ffffffff"},
        ExpandCase{"alternate forms", "%p1%#x %p1%#o %p2%#x", {8, 0}, "0x8 010 0"},
        ExpandCase{"width", "[%p1%5d]", {42}, "[   42]"},
        ExpandCase{"left aligned", "[%p1%:-5d]", {42}, "[42   ]"},
        ExpandCase{"zero padded", "%p1%05d %p2%05d", {42, -42}, "00042 -0042"},
        ExpandCase{"left alignment beats zero padding", "%p1%:-05d|", {42}, "42   |"},
        ExpandCase{"precision", "%p1%.3d", {7}, "007"},
        ExpandCase{"plus and space flags", "%p1%:+d|%p1% d|%p2%:+d", {5, -5}, "+5| 5|-5"},
        ExpandCase{"hex width", "%p1%4x|%p1%:-4X|", {171}, "  ab|AB  |"},
        ExpandCase{"string width and precision",
                   "[%p1%4s][%p1%:-4s][%p1%.1s]",
                   {"ab"s},
                   "[  ab][ab  ][a]"},
        ExpandCase{"most negative", "%p1%d", {INT_MIN}, "-2147483648"},
        // The last value of each range taken; the first beyond it fails (ExpansionErrors).
        ExpandCase{"widest field", "%p1%1024d", {42}, std::string(1022, ' ') + "42"},
        ExpandCase{"longest precision", "%p1%.1024d", {42}, std::string(1022, '0') + "42"},
        ExpandCase{"ninth parameter", "%p9%d", {1, 2, 3, 4, 5, 6, 7, 8, 9}, "9"},
        ExpandCase{"largest constant", "%{2147483647}%d", {}, "2147483647"}),
    [](const auto& param_info) {
      std::string name;
      for (const char c : std::string_view(param_info.param.what)) {
        // GoogleTest accepts only letters, digits and underscores in names. The cast is needed
        // because isalnum has undefined behaviour for negative char values.
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
      return name;
    });

TEST(ExpansionState, StaticVariablesLastDynamicOnesDoNot) {
  runner::ExpansionState state;
  const CapabilityParam seven = 7;
  // Stores the same parameter under a capital and a small letter. Storing takes the value off the
  // stack and prints nothing, so the result is empty.
  EXPECT_EQ(runner::expand_capability("%p1%PZ%p1%Pz", std::span(&seven, 1), state), "");
  // The capital letter names a static variable, kept in the state between calls, while the small
  // one starts at 0 in each expansion.
  EXPECT_EQ(runner::expand_capability("%gZ%d,%gz%d", {}, state), "7,0");
  runner::ExpansionState fresh;
  // Static variables live in the state object and nowhere else, so a second state knows nothing of
  // the first.
  EXPECT_EQ(runner::expand_capability("%gZ%d", {}, fresh), "0");
}

TEST(ExpansionErrors, CarryAMessage) {
  // The cases cover an empty stack, a string where a number is needed and the reverse, parameter
  // numbers outside 1 to 9, constants that are unfinished or too large, division by zero, invalid
  // variable names, unknown or cut-off operators, and widths or precisions above 1024.
  const std::pair<std::string_view, std::vector<CapabilityParam>> cases[] = {
      {"%d", {}},
      {"%+", {}},
      {"%p1%d", {"text"s}},
      {"%p1%s", {1}},
      {"%p1%l", {1}},
      {"%p0%d", {}},
      {"%px", {}},
      {"%{12", {}},
      {"%{}", {}},
      {"%{1x}", {}},
      {"%{99999999999}", {}},
      {"%'a", {}},
      {"%'ab'", {}},
      {"%z", {}},
      {"abc%", {}},
      {"%{1}%{0}%/", {}},
      {"%{1}%{0}%m", {}},
      {"%{1}%P1", {}},
      {"%g!", {}},
      {"%p1%5q", {1}},
      {"%p1%:", {1}},
      {"%p1%99999d", {1}},
      {"%p1%1025d", {1}},
      {"%p1%.1025d", {1}},
      {"%{2147483648}", {}},
      {"%?%p1%t", {"x"s}},
  };
  for (const auto& [capability, params] : cases) {
    runner::ExpansionState state;
    try {
      const std::string result = runner::expand_capability(capability, params, state);
      // An expansion that succeeds is the failure here, and the text it produced helps to see what
      // was accepted by mistake.
      ADD_FAILURE() << capability << " expanded to " << result;
    } catch (const runner::ExpansionError& error) {
      EXPECT_STRNE(error.what(), "") << capability;
    }
  }
}

// ---- TerminfoBackend ----------------------------------------------------------------------------

TerminalDescription colour_description(std::optional<std::int32_t> colours, bool with_setab) {
  // Fills the description directly, without an image or the parser, so these tests depend on the
  // back-end and the expander alone.
  TerminalDescription description;
  description.names = {"probe-term"};
  // Without a value the entry is left out altogether, which is not the same as a count of 0. The
  // back-end must refuse to colour in both cases.
  if (colours) description.numbers["colors"] = *colours;
  description.strings["setaf"] = std::string(xterm_setaf);
  if (with_setab) description.strings["setab"] = "\x1b[4%p1%dm";
  description.strings["sgr0"] = "\x1b[m";
  return description;
}

TEST(TerminfoBackend, BrightColoursAndTheColourCount) {
  struct Case {
    const char* what;
    std::optional<std::int32_t> colours;
    bool with_setab;
    int colour;
    // What set_foreground returns: false means that the colour was not drawn, and then nothing may
    // have been written.
    bool applied;
    std::string drawn;
  };
  const Case cases[] = {
      {"8 colours, bright red drawn red", 8, true, 9, true, "\x1b[31m"},
      {"8 colours, bright white drawn white", 8, true, 15, true, "\x1b[37m"},
      {"8 colours, green", 8, true, 2, true, "\x1b[32m"},
      {"16 colours, bright red", 16, true, 9, true, "\x1b[91m"},
      {"256 colours, bright cyan", 256, true, 14, true, "\x1b[96m"},
      {"8 colours, beyond the bright range", 8, true, 16, false, ""},
      {"no setab, no colour at all", 8, false, 2, false, ""},
      {"no colors number", std::nullopt, true, 2, false, ""},
      {"no colours", 0, true, 9, false, ""},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<SinkLog>();
    runner::TerminfoBackend backend(colour_description(c.colours, c.with_setab),
                                    std::make_unique<MemorySink>(log));
    // With 8 colours, 9 to 15 are lowered by 8, so bright red 9 is drawn as 1. 16 lies beyond that
    // range and is refused. With 16 colours the number 9 is passed on unchanged. A description
    // without setab draws nothing, even though only the foreground is set here.
    EXPECT_EQ(backend.set_foreground(c.colour), c.applied) << c.what;
    EXPECT_EQ(log->bytes, c.drawn) << c.what;
  }
}

TEST(TerminfoBackend, ResetUsesTheFirstOfSgr0SgrOp) {
  struct Case {
    std::map<std::string, std::string> strings;
    bool done;
    std::string written;
  };
  const Case cases[] = {
      {{{"sgr0", "<sgr0>"}, {"sgr", "<sgr>"}, {"op", "<op>"}}, true, "<sgr0>"},
      {{{"sgr", "%?%p1%t;7%;<sgr>"}, {"op", "<op>"}}, true, "<sgr>"},
      {{{"op", "<op>"}}, true, "<op>"},
      {{{"setaf", "x"}}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("the reset writing '" + c.written + "'");
    TerminalDescription description;
    // No colour count is given: the reset must work from the strings alone.
    description.strings = c.strings;
    auto log = std::make_shared<SinkLog>();
    runner::TerminfoBackend backend(description, std::make_unique<MemorySink>(log));
    // The sgr string is expanded without parameters, so its "%?%p1%t;7%;" part yields nothing and
    // "<sgr>" remains. With none of the three strings present the result is false and nothing is
    // written.
    EXPECT_EQ(backend.reset_colours(), c.done);
    EXPECT_EQ(log->bytes, c.written);
  }
}

TEST(TerminfoBackend, ExpansionFailureIsAnOutputErrorOfKindOther) {
  TerminalDescription description = colour_description(8, true);
  // The %d takes the one value off the stack, so the following %+ finds it empty and the expansion
  // fails partway through.
  description.strings["setaf"] = "\x1b[3%p1%d%+m";
  auto log = std::make_shared<SinkLog>();
  runner::TerminfoBackend backend(description, std::make_unique<MemorySink>(log));
  try {
    backend.set_foreground(2);
    ADD_FAILURE() << "no output error";
  } catch (const runner::OutputError& error) {
    // The fault lies in the description and not in the system, so the error has no system origin.
    // Its message is that of the expander.
    EXPECT_EQ(error.origin(), runner::OutputErrorOrigin::other);
    EXPECT_STREQ(error.what(), "stack underflow");
  }
  // The sequence must be expanded completely before any of it is written; otherwise half an escape
  // sequence would have reached the terminal.
  EXPECT_EQ(log->bytes, "");
}

TEST(TerminfoBackend, TextPassesThroughUnchanged) {
  auto log = std::make_shared<SinkLog>();
  runner::TerminfoBackend backend(colour_description(8, true), std::make_unique<MemorySink>(log));
  backend.write("ok");
  backend.flush();
  EXPECT_EQ(log->events, (std::vector<std::string>{"write ok", "flush"}));
  // A back-end that can colour returns itself here, while plain output returns null.
  EXPECT_EQ(backend.terminal(), &backend);
}

// ---- WindowsConsoleBackend ----------------------------------------------------------------------

TEST(ConsoleAttributes, ColourNumbersOfAttributeValues) {
  // value: 0 black, 1 blue, 2 green, 3 cyan, 4 red, 5 magenta, 6 yellow, 7 white; 8 intensity
  const int expected[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
  for (unsigned value = 0; value < 16; ++value) {
    // Console attributes have blue in the lowest bit and red in the third, while the colour
    // numbers have them the other way round. So 4 becomes 1, 3 becomes 6, green stays 2, and the
    // intensity bit keeps its value: 12 becomes 9.
    EXPECT_EQ(runner::colour_of_attribute(value), expected[value]) << value;
  }
}

TEST(ConsoleAttributes, AttributesOfColours) {
  struct Case {
    int foreground;
    int background;
    std::uint16_t attribute;
  };
  const Case cases[] = {
      {7, 0, 0x07}, {1, 0, 0x04},   {2, 0, 0x02},  {3, 0, 0x06}, {6, 0, 0x03},
      {4, 0, 0x01}, {9, 0, 0x0C},   {15, 0, 0x0F}, {7, 4, 0x17}, {0, 7, 0x70},
      {2, 1, 0x42}, {11, 12, 0x9E}, {7, 8, 0x87},
  };
  for (const Case& c : cases) {
    // The foreground takes the low four bits and the background the next four. For 11 on 12,
    // bright yellow gives 0xE and bright blue gives 0x9, together 0x9E.
    EXPECT_EQ(runner::attribute_of_colours({c.foreground, c.background}), c.attribute)
        << c.foreground << " on " << c.background;
  }
}

TEST(ConsoleAttributes, DefaultColoursDecodeWhatTheyEncode) {
  for (int fg = 0; fg < 16; ++fg) {
    for (int bg = 0; bg < 16; ++bg) {
      // Goes through all 256 combinations, so the two conversions must be exact inverses and
      // neither half may spill into the other.
      const auto attribute = runner::attribute_of_colours({fg, bg});
      const auto decoded = runner::default_console_colours(attribute);
      EXPECT_EQ(decoded.foreground, fg);
      EXPECT_EQ(decoded.background, bg);
    }
  }
  // Bits above the colours (underline, reverse...) do not change them.
  const auto with_extra = runner::default_console_colours(0x801E);
  EXPECT_EQ(with_extra.foreground, 11);
  EXPECT_EQ(with_extra.background, 4);
  const auto unknown = runner::default_console_colours(std::nullopt);
  // Without a known attribute the defaults are white on black, the pair 7 and 0.
  EXPECT_EQ(unknown.foreground, 7);
  EXPECT_EQ(unknown.background, 0);
}

// Stands in for a console window: the back-end's text and its attribute changes go into one log,
// which makes their relative order visible.
struct RecordedConsole {
  std::shared_ptr<SinkLog> log = std::make_shared<SinkLog>();
  // Read at the time of each call, so a test can change it after the back-end was made.
  bool setter_result = true;

  // The setter keeps a pointer to this object, so the object must outlive the back-end. The tests
  // ensure this by declaring the console first. No screen attribute means that the colours at the
  // start are unknown.
  std::unique_ptr<runner::WindowsConsoleBackend> backend(std::optional<std::uint16_t> screen) {
    return std::make_unique<runner::WindowsConsoleBackend>(
        std::make_unique<MemorySink>(log), screen, [this](std::uint16_t attribute) {
          // Recorded before the result is returned, so refused changes appear in the log as well.
          log->events.push_back("attribute " + std::to_string(attribute));
          return setter_result;
        });
  }
};

TEST(WindowsConsoleBackend, FlushesBeforeEachColourChange) {
  RecordedConsole console;
  const auto backend = console.backend(0x1E);  // bright yellow on blue
  EXPECT_EQ(backend->defaults().foreground, 11);
  EXPECT_EQ(backend->defaults().background, 4);
  backend->write("a");
  EXPECT_TRUE(backend->set_foreground(runner::colour::red));
  backend->write("b");
  EXPECT_TRUE(backend->reset_colours());
  // The flush must come before the attribute, or text still in the buffer would be drawn in the
  // new colour. Red on the blue default is 0x14 = 20, because a foreground change keeps the
  // background, and the reset returns to 0x1E = 30.
  EXPECT_EQ(console.log->events, (std::vector<std::string>{"write a", "flush", "attribute 20",
                                                           "write b", "flush", "attribute 30"}));
  EXPECT_EQ(console.log->bytes, "ab");
}

TEST(WindowsConsoleBackend, FailedAttributeChangeIsIgnored) {
  RecordedConsole console;
  console.setter_result = false;
  const auto backend = console.backend(std::nullopt);
  // The console refuses the change, yet the call reports success and the back-end keeps the wanted
  // colour as its current one: a lost colour must not stop the report.
  EXPECT_TRUE(backend->set_foreground(runner::colour::green));
  EXPECT_EQ(backend->current().foreground, runner::colour::green);
  EXPECT_TRUE(backend->reset_colours());
  EXPECT_EQ(backend->current().foreground, 7);
  EXPECT_EQ(console.log->events.back(), "attribute 7");
}

TEST(WindowsConsoleBackend, FailedFlushIsAnOutputErrorAndNothingIsApplied) {
  RecordedConsole console;
  const auto backend = console.backend(std::nullopt);
  // Set after the back-end was made; this reaches the sink because both share one log.
  console.log->fail_flush = true;
  EXPECT_THROW(backend->set_foreground(runner::colour::cyan), runner::OutputError);
  // An empty list shows that the attribute setter was not called either: the flush has to succeed
  // before the colour is touched.
  EXPECT_TRUE(console.log->events.empty());
}

// ---- terminal set-up -------------------------------------------------------------------------

bool is_mintty(const runner::ConsoleOutput& output) {
  // The built-in description is recognised by its list of names, which is exactly "cygwin". The
  // cast gives null for other kinds of output.
  const auto* backend = dynamic_cast<const runner::TerminfoBackend*>(&output);
  return backend != nullptr && backend->description().names == std::vector<std::string>{"cygwin"};
}

// What the set-up falls back on: the Windows console, or plain output elsewhere.
void expect_fallback(runner::ConsoleOutput& output, const char* what) {
#ifdef _WIN32
  EXPECT_NE(dynamic_cast<runner::WindowsConsoleBackend*>(&output), nullptr) << what;
#else
  EXPECT_EQ(output.terminal(), nullptr) << what;
#endif
}

// Runs the rest of a test in another current directory.
class CurrentDirectory {
 public:
  // The current directory belongs to the whole process, so it must be restored. An object of this
  // class has to be declared after the temporary directory it enters, so that the directory is
  // left before it is removed.
  explicit CurrentDirectory(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~CurrentDirectory() { fs::current_path(saved_); }
  // A copy would restore the directory a second time, possibly in the middle of another test.
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;

 private:
  fs::path saved_;
};

TEST(TerminalSetUp, RuleOrder) {
  const TempDir temp("terminal-test-");
  fs::create_directories(temp.path() / "empty");
  // A valid description under the letter layout. "broken-term" beside it starts with the right
  // magic but is cut off, to tell a damaged file from a missing one.
  write_file(temp.path() / "db" / "p" / "probe-term", colour_image(8).bytes());
  write_file(temp.path() / "db" / "b" / "broken-term", "\x1a\x01 not a description");
  // Relative names: a Windows path's drive colon would split a TERMINFO_DIRS entry.
  const CurrentDirectory in_temp(temp.path());
  const std::string empty_dir = "empty";
  const std::string db = "db";

  const auto mintty = text("mintty.exe");
  struct Case {
    const char* what;
    std::map<std::string, platform::EnvValue> env;
    // The three possible results: a description read from the files, the built-in one, or what the
    // platform falls back on without any description.
    enum { database, builtin, fallback } expected;
  };
  const Case cases[] = {
      {"TERM unset, MSYSCON mintty",
       {{"MSYSCON", mintty}, {"TERMINFO_DIRS", text(db)}},
       Case::fallback},
      {"TERM not text, MSYSCON mintty",
       {{"TERM", {"probe-term", false}}, {"MSYSCON", mintty}, {"TERMINFO_DIRS", text(db)}},
       Case::fallback},
      {"TERM without description, MSYSCON mintty",
       {{"TERM", text("no-such-term")}, {"MSYSCON", mintty}, {"TERMINFO_DIRS", text(empty_dir)}},
       Case::builtin},
      {"TERM without description",
       {{"TERM", text("no-such-term")}, {"TERMINFO_DIRS", text(empty_dir)}},
       Case::fallback},
      {"MSYSCON must match exactly",
       {{"TERM", text("no-such-term")},
        {"MSYSCON", text("mintty")},
        {"TERMINFO_DIRS", text(empty_dir)}},
       Case::fallback},
      {"malformed description, MSYSCON mintty",
       {{"TERM", text("broken-term")}, {"MSYSCON", mintty}, {"TERMINFO_DIRS", text(db)}},
       Case::builtin},
      {"description through TERMINFO_DIRS",
       {{"TERM", text("probe-term")},
        {"MSYSCON", mintty},
        {"TERMINFO_DIRS", text(empty_dir + ":" + db)}},
       Case::database},
      {"description through TERMINFO",
       {{"TERM", text("probe-term")}, {"TERMINFO", text(db)}, {"TERMINFO_DIRS", text(empty_dir)}},
       Case::database},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases fix the order. Without a usable TERM nothing is looked up, not even the built-in
    // description. With one, a readable description wins; if it is missing or damaged, the
    // built-in one is used when MSYSCON is exactly "mintty.exe", and the fallback in the remaining
    // cases.
    const auto output = runner::make_console_output(true, fake_env(c.env));
    ASSERT_NE(output, nullptr);
    const auto* terminfo = dynamic_cast<const runner::TerminfoBackend*>(output.get());
    switch (c.expected) {
      case Case::database:
        ASSERT_NE(terminfo, nullptr) << c.what;
        EXPECT_EQ(terminfo->description().names.front(), "probe-term") << c.what;
        // 8 is the count written into the test's own image, so it proves that the file was read.
        EXPECT_EQ(terminfo->colour_count(), 8) << c.what;
        break;
      case Case::builtin: EXPECT_TRUE(is_mintty(*output)) << c.what; break;
      case Case::fallback:
        EXPECT_EQ(terminfo, nullptr) << c.what;
        expect_fallback(*output, c.what);
        break;
    }
  }
}

// Standard output's console as set-up sees it: its mode, or none, and each mode it was given.
struct FakeConsole {
  // No value means that standard output is not a console. A mode that was set successfully
  // replaces the value, so later reads see it.
  std::optional<std::uint32_t> mode;
  bool refuses = false;
  std::vector<std::uint32_t> modes_set;

  // The functions for the mode keep a pointer to this object, which must therefore live until the
  // output made with them has ended.
  runner::StdoutConsole control() {
    return {[this] { return mode; },
            [this](std::uint32_t wanted) {
              // A refusal leaves both the mode and the list untouched, so an empty list can mean
              // refused or not attempted.
              if (refuses) return false;
              modes_set.push_back(wanted);
              mode = wanted;
              return true;
            },
            [] { return std::optional<std::uint16_t>(0x07); }, [](std::uint16_t) { return true; }};
  }
};

// Escape sequences reach a console only while it draws them, and the console gets its mode back
// when the output ends; a console that will not draw them gets the console's own colours. A
// report that does not colour leaves the console's mode alone.
TEST(TerminalSetUp, EscapeSequencesReachAConsoleOnlyWhileItInterpretsThem) {
  constexpr std::uint32_t classic = 0x3;  // processed output, wrap at the line's end
  constexpr std::uint32_t escapes = classic | platform::console_escape_processing;
  // TERM names no description that exists, so the set-up arrives at the built-in one, whose escape
  // sequences need a console that draws them.
  const std::map<std::string, platform::EnvValue> mintty_env = {
      {"TERM", text("no-such-term")},
      {"MSYSCON", text("mintty.exe")},
      {"TERMINFO_DIRS", text("no-such-dir")}};
  struct Case {
    const char* what;
    std::map<std::string, platform::EnvValue> env;
    bool colour;                        // the report colours
    std::optional<std::uint32_t> mode;  // nullopt: standard output is no console
    bool refuses;
    bool terminfo;                               // else the console-attribute back-end
    std::vector<std::uint32_t> set_while_open;   // modes given while the output lives
    // The whole list and not just the additions: for the plain console, {escapes} while open grows
    // to {escapes, classic} at the end.
    std::vector<std::uint32_t> set_when_closed;  // and by its end
  };
  const Case cases[] = {
      {"console", mintty_env, true, classic, false, true, {escapes}, {escapes, classic}},
      {"console drawing escapes already",
       mintty_env,
       true,
       escapes,
       false,
       true,
       {escapes},
       {escapes, escapes}},
      {"console refusing", mintty_env, true, classic, true, false, {}, {}},
      {"no console (pipe, file)", mintty_env, true, std::nullopt, false, true, {}, {}},
      {"no description", {{"MSYSCON", text("mintty.exe")}}, true, classic, false, false, {}, {}},
      {"console, report without colour", mintty_env, false, classic, false, true, {}, {}},
      {"console refusing, report without colour", mintty_env, false, classic, true, true, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeConsole console{c.mode, c.refuses, {}};
    auto output = runner::make_console_output(c.colour, fake_env(c.env), console.control());
    ASSERT_NE(output, nullptr);
    if (c.terminfo) {
      EXPECT_TRUE(is_mintty(*output)) << c.what;
    } else {
      EXPECT_NE(dynamic_cast<runner::WindowsConsoleBackend*>(output.get()), nullptr) << c.what;
    }
    // Checked before the output ends, to separate the mode set at the start from the one given
    // back.
    EXPECT_EQ(console.modes_set, c.set_while_open) << c.what;
    // Ends the output explicitly, because restoring the console's mode is part of its destruction
    // and has to be visible to the next check.
    output.reset();
    EXPECT_EQ(console.modes_set, c.set_when_closed) << c.what;
  }
}

TEST(TerminalSetUp, BuiltInDescriptionDrawsAnsiColours) {
  const TerminalDescription description = runner::mintty_description();
  EXPECT_EQ(draw(description, runner::colour::green), "\x1b[32m");
  // The built-in description has no bright colours of its own, so 11 is drawn as 11 - 8 = 3.
  EXPECT_EQ(draw(description, 11), "\x1b[33m");
  EXPECT_EQ(reset(description), "\x1b[0m");
  EXPECT_EQ(description.strings.at("bold"), "\x1b[1m");
}

}  // namespace

// Standard output, the colour decision, terminal set-up from the terminfo database or the
// Windows console, and the two colour back-ends.
#include "terminal.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <utility>

#include "platform/console.hpp"
#include "platform/platform.hpp"

namespace runner {

OutputError::OutputError(const std::system_error& error)
    : std::runtime_error(platform::describe(error)), kind_(OutputErrorKind::os),
      code_(error.code()) {}

// ---- plain standard output ----------------------------------------------------------------------

namespace {

void clear_stdio_error() {
  errno = 0;
#ifdef _WIN32
  _doserrno = 0;
#endif
}

// The error a failed stdio call left behind. On Windows the C runtime keeps the system's own
// error apart from errno; a bad descriptor is caught by the runtime and leaves only errno.
OutputError stdio_error(const char* operation) {
#ifdef _WIN32
  if (_doserrno != 0) {
    return OutputError(platform::os_error(static_cast<int>(_doserrno), operation));
  }
  const int code = errno != 0 ? errno : EIO;
  return OutputError(std::system_error(code, std::generic_category(), operation));
#else
  return OutputError(platform::os_error(errno != 0 ? errno : EIO, operation));
#endif
}

class FileOutput : public ConsoleOutput {
 public:
  explicit FileOutput(std::FILE* file) : file_(file) {}

  void write(std::string_view bytes) override {
    if (bytes.empty()) return;
    clear_stdio_error();
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
      throw stdio_error("write to standard output");
    }
    // Standard output passes on whole lines at once, like a terminal's line buffering, so a
    // reader of a pipe sees each complete line as soon as it is written.
    if (bytes.find('\n') != std::string_view::npos) flush();
  }

  void flush() override {
    clear_stdio_error();
    if (std::fflush(file_) != 0) throw stdio_error("flush standard output");
  }

 private:
  std::FILE* file_;
};

}  // namespace

std::unique_ptr<ConsoleOutput> make_file_output(std::FILE* file) {
  return std::make_unique<FileOutput>(file);
}

LogFile::LogFile(const std::string& path) : path_(path) {
  file_.open(platform::path_from_utf8(path), std::ios::binary | std::ios::trunc);
  if (!file_) fail("create log file");
}

void LogFile::write_line(std::string_view line) {
  file_ << line << '\n';
  file_.flush();
  if (!file_) fail("write log file");
}

// Read right after the failing call, before anything else can overwrite the system's error.
void LogFile::fail(const std::string& operation) const {
  throw OutputError(platform::last_os_error(operation + " " + path_));
}

std::unique_ptr<ConsoleOutput> make_stdout_output() { return make_file_output(stdout); }

// ---- colour decision ----------------------------------------------------------------------------

bool stdout_is_terminal() { return platform::stdout_is_terminal(); }

bool use_colour(ColorMode mode, bool no_capture, bool stdout_is_tty) {
  switch (mode) {
    case ColorMode::always: return true;
    case ColorMode::never: return false;
    case ColorMode::auto_: break;
  }
  return !no_capture && stdout_is_tty;
}

// ---- compiled terminal descriptions -------------------------------------------------------------

namespace {

// Capability names in the order of the compiled format's sections.
constexpr const char* k_boolean_names[] = {
    "bw",    "am",   "xsb",   "xhp",  "xenl", "eo",   "gn",   "hc",   "km",   "hs",   "in",
    "db",    "da",   "mir",   "msgr", "os",   "eslok", "xt",  "hz",   "ul",   "xon",  "nxon",
    "mc5i",  "chts", "nrrmc", "npc",  "ndscr", "ccc", "bce",  "hls",  "xhpa", "crxm", "daisy",
    "xvpa",  "sam",  "cpix",  "lpix", "OTbs", "OTns", "OTnc", "OTMT", "OTNL", "OTpt", "OTxr"};

constexpr const char* k_number_names[] = {
    "cols",  "it",    "lines", "lm",   "xmc",   "pb",    "vt",     "wsl",  "nlab", "lh",
    "lw",    "ma",    "wnum",  "colors", "pairs", "ncv", "bufsz",  "spinv", "spinh", "maddr",
    "mjump", "mcs",   "mls",   "npins", "orc",  "orl",   "orhi",   "orvi", "cps",  "widcs",
    "btns",  "bitwin", "bitype", "OTug", "OTdC", "OTdN", "OTdB",  "OTdT", "OTkn"};

constexpr const char* k_string_names[] = {
    "cbt",     "bel",     "cr",      "csr",    "tbc",     "clear",  "el",     "ed",
    "hpa",     "cmdch",   "cup",     "cud1",   "home",    "civis",  "cub1",   "mrcup",
    "cnorm",   "cuf1",    "ll",      "cuu1",   "cvvis",   "dch1",   "dl1",    "dsl",
    "hd",      "smacs",   "blink",   "bold",   "smcup",   "smdc",   "dim",    "smir",
    "invis",   "prot",    "rev",     "smso",   "smul",    "ech",    "rmacs",  "sgr0",
    "rmcup",   "rmdc",    "rmir",    "rmso",   "rmul",    "flash",  "ff",     "fsl",
    "is1",     "is2",     "is3",     "if",     "ich1",    "il1",    "ip",     "kbs",
    "ktbc",    "kclr",    "kctab",   "kdch1",  "kdl1",    "kcud1",  "krmir",  "kel",
    "ked",     "kf0",     "kf1",     "kf10",   "kf2",     "kf3",    "kf4",    "kf5",
    "kf6",     "kf7",     "kf8",     "kf9",    "khome",   "kich1",  "kil1",   "kcub1",
    "kll",     "knp",     "kpp",     "kcuf1",  "kind",    "kri",    "khts",   "kcuu1",
    "rmkx",    "smkx",    "lf0",     "lf1",    "lf10",    "lf2",    "lf3",    "lf4",
    "lf5",     "lf6",     "lf7",     "lf8",    "lf9",     "rmm",    "smm",    "nel",
    "pad",     "dch",     "dl",      "cud",    "ich",     "indn",   "il",     "cub",
    "cuf",     "rin",     "cuu",     "pfkey",  "pfloc",   "pfx",    "mc0",    "mc4",
    "mc5",     "rep",     "rs1",     "rs2",    "rs3",     "rf",     "rc",     "vpa",
    "sc",      "ind",     "ri",      "sgr",    "hts",     "wind",   "ht",     "tsl",
    "uc",      "hu",      "iprog",   "ka1",    "ka3",     "kb2",    "kc1",    "kc3",
    "mc5p",    "rmp",     "acsc",    "pln",    "kcbt",    "smxon",  "rmxon",  "smam",
    "rmam",    "xonc",    "xoffc",   "enacs",  "smln",    "rmln",   "kbeg",   "kcan",
    "kclo",    "kcmd",    "kcpy",    "kcrt",   "kend",    "kent",   "kext",   "kfnd",
    "khlp",    "kmrk",    "kmsg",    "kmov",   "knxt",    "kopn",   "kopt",   "kprv",
    "kprt",    "krdo",    "kref",    "krfr",   "krpl",    "krst",   "kres",   "ksav",
    "kspd",    "kund",    "kBEG",    "kCAN",   "kCMD",    "kCPY",   "kCRT",   "kDC",
    "kDL",     "kslt",    "kEND",    "kEOL",   "kEXT",    "kFND",   "kHLP",   "kHOM",
    "kIC",     "kLFT",    "kMSG",    "kMOV",   "kNXT",    "kOPT",   "kPRV",   "kPRT",
    "kRDO",    "kRPL",    "kRIT",    "kRES",   "kSAV",    "kSPD",   "kUND",   "rfi",
    "kf11",    "kf12",    "kf13",    "kf14",   "kf15",    "kf16",   "kf17",   "kf18",
    "kf19",    "kf20",    "kf21",    "kf22",   "kf23",    "kf24",   "kf25",   "kf26",
    "kf27",    "kf28",    "kf29",    "kf30",   "kf31",    "kf32",   "kf33",   "kf34",
    "kf35",    "kf36",    "kf37",    "kf38",   "kf39",    "kf40",   "kf41",   "kf42",
    "kf43",    "kf44",    "kf45",    "kf46",   "kf47",    "kf48",   "kf49",   "kf50",
    "kf51",    "kf52",    "kf53",    "kf54",   "kf55",    "kf56",   "kf57",   "kf58",
    "kf59",    "kf60",    "kf61",    "kf62",   "kf63",    "el1",    "mgc",    "smgl",
    "smgr",    "fln",     "sclk",    "dclk",   "rmclk",   "cwin",   "wingo",  "hup",
    "dial",    "qdial",   "tone",    "pulse",  "hook",    "pause",  "wait",   "u0",
    "u1",      "u2",      "u3",      "u4",     "u5",      "u6",     "u7",     "u8",
    "u9",      "op",      "oc",      "initc",  "initp",   "scp",    "setf",   "setb",
    "cpi",     "lpi",     "chr",     "cvr",    "defc",    "swidm",  "sdrfq",  "sitm",
    "slm",     "smicm",   "snlq",    "snrmq",  "sshm",    "ssubm",  "ssupm",  "sum",
    "rwidm",   "ritm",    "rlm",     "rmicm",  "rshm",    "rsubm",  "rsupm",  "rum",
    "mhpa",    "mcud1",   "mcub1",   "mcuf1",  "mvpa",    "mcuu1",  "porder", "mcud",
    "mcub",    "mcuf",    "mcuu",    "scs",    "smgb",    "smgbp",  "smglp",  "smgrp",
    "smgt",    "smgtp",   "sbim",    "scsd",   "rbim",    "rcsd",   "subcs",  "supcs",
    "docr",    "zerom",   "csnm",    "kmous",  "minfo",   "reqmp",  "getm",   "setaf",
    "setab",   "pfxl",    "devt",    "csin",   "s0ds",    "s1ds",   "s2ds",   "s3ds",
    "smglr",   "smgtb",   "birep",   "binel",  "bicr",    "colornm", "defbi", "endbi",
    "setcolor", "slines", "dispc",   "smpch",  "rmpch",   "smsc",   "rmsc",   "pctrm",
    "scesc",   "scesa",   "ehhlm",   "elhlm",  "elohlm",  "erhlm",  "ethlm",  "evhlm",
    "sgr1",    "slength", "OTi2",    "OTrs",   "OTnl",    "OTbc",   "OTko",   "OTma",
    "OTG2",    "OTG3",    "OTG1",    "OTG4",   "OTGR",    "OTGL",   "OTGU",   "OTGD",
    "OTGH",    "OTGV",    "OTGC",    "meml",   "memu",    "box1"};

static_assert(std::size(k_boolean_names) == 44);
static_assert(std::size(k_number_names) == 39);
static_assert(std::size(k_string_names) == 414);

constexpr int k_magic_16bit = 0432;
constexpr int k_magic_32bit = 01036;
// Larger files are not terminal descriptions; this keeps a stray TERM from reading one.
constexpr std::uintmax_t k_max_file_size = 1 << 20;

// Bounds-checked reading of the little-endian file layout. Every read past the end fails.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  std::optional<std::string_view> take(std::size_t count) {
    if (count > bytes_.size() - pos_) return std::nullopt;
    const auto part = bytes_.substr(pos_, count);
    pos_ += count;
    return part;
  }

  std::optional<std::int32_t> int16() {
    const auto part = take(2);
    if (!part) return std::nullopt;
    const auto value = static_cast<std::uint16_t>(byte(*part, 0) | byte(*part, 1) << 8);
    return static_cast<std::int16_t>(value);
  }

  std::optional<std::int32_t> int32() {
    const auto part = take(4);
    if (!part) return std::nullopt;
    const std::uint32_t value = byte(*part, 0) | byte(*part, 1) << 8 | byte(*part, 2) << 16 |
                                byte(*part, 3) << 24;
    return static_cast<std::int32_t>(value);
  }

  // Non-negative 16-bit count.
  std::optional<std::size_t> count() {
    const auto value = int16();
    if (!value || *value < 0) return std::nullopt;
    return static_cast<std::size_t>(*value);
  }

  // Sections start on even offsets.
  bool align() { return pos_ % 2 == 0 || take(1).has_value(); }

  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  static std::uint32_t byte(std::string_view part, std::size_t index) {
    return static_cast<unsigned char>(part[index]);
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// The NUL-terminated string at `offset` of `table`; nullopt when it runs past the table.
std::optional<std::string> table_string(std::string_view table, std::size_t offset) {
  if (offset >= table.size()) return std::nullopt;
  const auto end = table.find('\0', offset);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(table.substr(offset, end - offset));
}

struct SectionCounts {
  std::size_t booleans = 0;
  std::size_t numbers = 0;
  std::size_t strings = 0;
};

// Capability values of one section, in file order, before they get their names.
struct RawValues {
  std::vector<bool> booleans;
  std::vector<std::optional<std::int32_t>> numbers;
  std::vector<std::int32_t> string_offsets;  // negative: absent or cancelled
};

std::optional<RawValues> read_values(ByteReader& in, const SectionCounts& counts,
                                     bool wide_numbers) {
  RawValues values;
  const auto flags = in.take(counts.booleans);
  if (!flags) return std::nullopt;
  for (char flag : *flags) values.booleans.push_back(flag == 1);
  if (!in.align()) return std::nullopt;
  for (std::size_t i = 0; i < counts.numbers; ++i) {
    const auto number = wide_numbers ? in.int32() : in.int16();
    if (!number) return std::nullopt;
    values.numbers.push_back(*number >= 0 ? number : std::nullopt);
  }
  for (std::size_t i = 0; i < counts.strings; ++i) {
    const auto offset = in.int16();
    if (!offset) return std::nullopt;
    values.string_offsets.push_back(*offset);
  }
  return values;
}

// The string values of `offsets` in `table`; nullopt when one of them lies outside it.
std::optional<std::vector<std::optional<std::string>>> read_strings(
    const std::vector<std::int32_t>& offsets, std::string_view table) {
  std::vector<std::optional<std::string>> result;
  for (const std::int32_t offset : offsets) {
    if (offset < 0) {
      result.emplace_back();
      continue;
    }
    auto text = table_string(table, static_cast<std::size_t>(offset));
    if (!text) return std::nullopt;
    result.push_back(std::move(text));
  }
  return result;
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    result.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return result;
}

// The standard capabilities: names come from their position.
template <std::size_t N>
const char* standard_name(const char* const (&names)[N], std::size_t index) {
  return index < N ? names[index] : nullptr;
}

void add_standard(TerminalDescription& out, const RawValues& values,
                  const std::vector<std::optional<std::string>>& strings) {
  for (std::size_t i = 0; i < values.booleans.size(); ++i) {
    const char* name = standard_name(k_boolean_names, i);
    if (name != nullptr && values.booleans[i]) out.booleans[name] = true;
  }
  for (std::size_t i = 0; i < values.numbers.size(); ++i) {
    const char* name = standard_name(k_number_names, i);
    if (name != nullptr && values.numbers[i]) out.numbers[name] = *values.numbers[i];
  }
  for (std::size_t i = 0; i < strings.size(); ++i) {
    const char* name = standard_name(k_string_names, i);
    if (name != nullptr && strings[i]) out.strings[name] = *strings[i];
  }
}

// The extended section: capabilities with their names stored in the file. Its string table
// holds the string values, then the names; name offsets count from the end of the values.
bool read_extended(ByteReader& in, bool wide_numbers, TerminalDescription& out) {
  SectionCounts counts;
  const auto booleans = in.count();
  const auto numbers = in.count();
  const auto strings = in.count();
  const auto items = in.count();
  const auto table_size = in.count();
  if (!booleans || !numbers || !strings || !items || !table_size) return false;
  counts = {*booleans, *numbers, *strings};
  const auto values = read_values(in, counts, wide_numbers);
  if (!values) return false;
  const std::size_t name_count = counts.booleans + counts.numbers + counts.strings;
  std::vector<std::int32_t> name_offsets;
  for (std::size_t i = 0; i < name_count; ++i) {
    const auto offset = in.int16();
    if (!offset || *offset < 0) return false;
    name_offsets.push_back(*offset);
  }
  const auto table = in.take(*table_size);
  if (!table) return false;
  const auto string_values = read_strings(values->string_offsets, *table);
  if (!string_values) return false;

  std::size_t names_start = 0;
  for (std::size_t i = 0; i < counts.strings; ++i) {
    if (const auto& text = (*string_values)[i]) {
      const auto end = static_cast<std::size_t>(values->string_offsets[i]) + text->size() + 1;
      names_start = std::max(names_start, end);
    }
  }
  const std::string_view name_table = table->substr(std::min(names_start, table->size()));
  const auto names = read_strings(name_offsets, name_table);
  if (!names) return false;

  std::size_t n = 0;
  for (std::size_t i = 0; i < counts.booleans; ++i, ++n) {
    if (values->booleans[i]) out.booleans[*(*names)[n]] = true;
  }
  for (std::size_t i = 0; i < counts.numbers; ++i, ++n) {
    if (values->numbers[i]) out.numbers[*(*names)[n]] = *values->numbers[i];
  }
  for (std::size_t i = 0; i < counts.strings; ++i, ++n) {
    if ((*string_values)[i]) out.strings[*(*names)[n]] = *(*string_values)[i];
  }
  return true;
}

// Size of the extended section's header; fewer trailing bytes than this are no section.
constexpr std::size_t k_extended_header_size = 10;

}  // namespace

std::optional<TerminalDescription> parse_terminfo(std::string_view bytes) {
  ByteReader in(bytes);
  const auto magic = in.int16();
  if (!magic || (*magic != k_magic_16bit && *magic != k_magic_32bit)) return std::nullopt;
  const bool wide_numbers = *magic == k_magic_32bit;
  const auto names_size = in.count();
  const auto booleans = in.count();
  const auto numbers = in.count();
  const auto strings = in.count();
  const auto table_size = in.count();
  if (!names_size || !booleans || !numbers || !strings || !table_size) return std::nullopt;

  const auto names = in.take(*names_size);
  if (!names) return std::nullopt;
  const auto values = read_values(in, {*booleans, *numbers, *strings}, wide_numbers);
  if (!values) return std::nullopt;
  const auto table = in.take(*table_size);
  if (!table) return std::nullopt;
  const auto string_values = read_strings(values->string_offsets, *table);
  if (!string_values) return std::nullopt;

  TerminalDescription out;
  out.names = split(names->substr(0, names->find('\0')), '|');
  add_standard(out, *values, *string_values);

  if (!in.align()) return out;
  if (in.remaining() >= k_extended_header_size && !read_extended(in, wide_numbers, out)) {
    return std::nullopt;
  }
  return out;
}

std::optional<TerminalDescription> read_terminfo_file(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  const auto size = std::filesystem::file_size(file, error);
  if (error || size > k_max_file_size) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return parse_terminfo(bytes);
}

// ---- finding a description ----------------------------------------------------------------------

namespace {

constexpr const char* k_default_terminfo_dir = "/usr/share/terminfo";

std::optional<std::string> env_valid_text(const EnvLookup& env, const char* name) {
  const auto entry = env(name);
  if (!entry || !entry->valid) return std::nullopt;
  return entry->text;
}

// The first character of a UTF-8 name and its code point; the whole first byte when the name
// does not start with a well-formed sequence.
std::pair<std::string_view, std::uint32_t> first_character(std::string_view name) {
  const auto lead = static_cast<unsigned char>(name[0]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length == 1 || length > name.size()) return {name.substr(0, 1), lead};
  const std::string_view character = name.substr(0, length);
  if (!platform::is_valid_utf8(character)) return {name.substr(0, 1), lead};
  std::uint32_t code = lead & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    code = code << 6 | (static_cast<unsigned char>(character[i]) & 0x3Fu);
  }
  return {character, code};
}

std::string lower_hex(std::uint32_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), digits[value % 16]);
    value /= 16;
  } while (value != 0);
  return text;
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

}  // namespace

std::vector<std::filesystem::path> terminfo_directories(
    const EnvLookup& env, const std::optional<std::filesystem::path>& home) {
  std::vector<std::filesystem::path> dirs;
  if (const auto terminfo = env("TERMINFO")) {
    dirs.push_back(platform::path_from_utf8(terminfo->text));
  }
  if (const auto list = env_valid_text(env, "TERMINFO_DIRS")) {
    for (const auto& entry : split(*list, ':')) {
      dirs.push_back(platform::path_from_utf8(entry.empty() ? k_default_terminfo_dir : entry));
    }
    return dirs;
  }
  if (home) dirs.push_back(*home / ".terminfo");
  for (const char* dir : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo",
                          "/boot/system/data/terminfo"}) {
    dirs.push_back(platform::path_from_utf8(dir));
  }
  return dirs;
}

std::optional<std::filesystem::path> find_terminfo_file(
    std::string_view name, const std::vector<std::filesystem::path>& directories) {
  if (name.empty()) return std::nullopt;
  const auto [character, code] = first_character(name);
  const auto file_name = platform::path_from_utf8(name);
  for (const auto& dir : directories) {
    if (!path_exists(dir)) continue;
    for (const auto& layout :
         {platform::path_from_utf8(character), platform::path_from_utf8(lower_hex(code))}) {
      const auto candidate = dir / layout / file_name;
      if (path_exists(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

TerminalDescription mintty_description() {
  TerminalDescription description;
  description.names = {"cygwin"};
  description.strings = {{"sgr0", "\x1b[0m"},
                         {"bold", "\x1b[1m"},
                         {"setaf", "\x1b[3%p1%dm"},
                         {"setab", "\x1b[4%p1%dm"}};
  description.numbers = {{"colors", 8}};
  return description;
}

// ---- parameterized strings ----------------------------------------------------------------------

namespace {

// A printf-style conversion: %[[:]flags][width[.precision]]{d,o,x,X,s}.
struct FormatSpec {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool zero = false;
  std::size_t width = 0;
  std::optional<std::size_t> precision;
  char conversion = 'd';
};

// Widths this large are faults in the string, not layouts; refusing them bounds the output.
constexpr std::size_t k_max_field_width = 1024;

std::string pad_field(std::string text, const FormatSpec& field) {
  if (text.size() >= field.width) return text;
  const std::size_t fill = field.width - text.size();
  return field.left ? text + std::string(fill, ' ') : std::string(fill, ' ') + text;
}

std::string format_number(std::int32_t value, const FormatSpec& field) {
  const bool is_decimal = field.conversion == 'd';
  const unsigned base = is_decimal ? 10 : field.conversion == 'o' ? 8 : 16;
  const char* digit_chars = field.conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  // Decimal shows the sign and magnitude; the other bases show the 32-bit pattern.
  std::uint32_t magnitude = static_cast<std::uint32_t>(value);
  if (is_decimal && value < 0) magnitude = 0u - magnitude;

  std::string digits;
  for (std::uint32_t rest = magnitude; rest != 0; rest /= base) {
    digits.insert(digits.begin(), digit_chars[rest % base]);
  }
  const std::size_t min_digits = field.precision.value_or(1);
  if (digits.size() < min_digits) digits.insert(0, min_digits - digits.size(), '0');

  std::string prefix;
  if (is_decimal) {
    if (value < 0) prefix = "-";
    else if (field.plus) prefix = "+";
    else if (field.space) prefix = " ";
  } else if (field.alternate) {
    if (field.conversion == 'o' && !digits.starts_with('0')) digits.insert(digits.begin(), '0');
    if (field.conversion != 'o' && magnitude != 0) prefix = field.conversion == 'X' ? "0X" : "0x";
  }
  const std::size_t length = prefix.size() + digits.size();
  if (field.zero && !field.left && !field.precision && length < field.width) {
    digits.insert(0, field.width - length, '0');
  }
  return pad_field(prefix + digits, field);
}

std::string format_text(std::string text, const FormatSpec& field) {
  if (field.precision && text.size() > *field.precision) text.resize(*field.precision);
  return pad_field(std::move(text), field);
}

// Wraps like the 32-bit arithmetic of the strings' language.
std::int32_t wrap(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

class Expander {
 public:
  Expander(std::string_view capability, std::span<const CapabilityParam> params,
           ExpansionState& state)
      : text_(capability), state_(state) {
    for (std::size_t i = 0; i < params.size() && i < params_.size(); ++i) params_[i] = params[i];
  }

  std::string run() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '%') {
        step();
      } else {
        out_ += c;
      }
    }
    return std::move(out_);
  }

 private:
  [[noreturn]] static void fail(const std::string& message) { throw ExpansionError(message); }

  char next(const char* what) {
    if (pos_ >= text_.size()) fail(std::string("unexpected end of string in ") + what);
    return text_[pos_++];
  }

  CapabilityParam pop() {
    if (stack_.empty()) fail("stack underflow");
    CapabilityParam top = std::move(stack_.back());
    stack_.pop_back();
    return top;
  }

  std::int32_t pop_number() {
    const auto value = pop();
    if (const auto* number = std::get_if<std::int32_t>(&value)) return *number;
    fail("a number was expected, a string was found");
  }

  std::string pop_text() {
    auto value = pop();
    if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
    fail("a string was expected, a number was found");
  }

  void push(CapabilityParam value) { stack_.push_back(std::move(value)); }
  void push_number(std::int64_t value) {
    stack_.emplace_back(std::in_place_type<std::int32_t>, wrap(value));
  }

  void step() {
    const char op = next("a % sequence");
    switch (op) {
      case '%': out_ += '%'; break;
      case 'c': out_ += static_cast<char>(static_cast<unsigned char>(pop_number() & 0xFF)); break;
      case 's': out_ += pop_text(); break;
      case 'd': case 'o': case 'x': case 'X': {
        FormatSpec field;
        field.conversion = op;
        out_ += format_number(pop_number(), field);
        break;
      }
      case ':': case '#': case ' ': case '.':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        --pos_;
        formatted(parse_format());
        break;
      case 'p': push_parameter(); break;
      case 'P': variable(next("%P")) = pop(); break;
      case 'g': push(variable(next("%g"))); break;
      case '\'': push_character(); break;
      case '{': push_constant(); break;
      case 'l': push_number(static_cast<std::int64_t>(pop_text().size())); break;
      case '+': case '-': case '*': case '/': case 'm':
      case '&': case '|': case '^':
      case '=': case '<': case '>': case 'A': case 'O':
        binary(op);
        break;
      case '!': push_number(pop_number() == 0 ? 1 : 0); break;
      case '~': push_number(~pop_number()); break;
      case 'i': increment_first_parameters(); break;
      case '?': case ';': break;
      case 't':
        if (pop_number() == 0) skip_branch(true);
        break;
      case 'e': skip_branch(false); break;
      default: fail(std::string("unrecognized format option %") + op);
    }
  }

  // Reads the conversion starting at the current position (just after '%').
  FormatSpec parse_format() {
    FormatSpec field;
    if (text_[pos_] == ':') ++pos_;
    for (bool flags = true; flags;) {
      switch (pos_ < text_.size() ? text_[pos_] : '\0') {
        case '-': field.left = true; break;
        case '+': field.plus = true; break;
        case ' ': field.space = true; break;
        case '#': field.alternate = true; break;
        default: flags = false; continue;
      }
      ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '0') field.zero = true;
    field.width = read_field_size();
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      field.precision = read_field_size();
    }
    field.conversion = next("a format conversion");
    if (std::string_view("doxXs").find(field.conversion) == std::string_view::npos) {
      fail(std::string("invalid format conversion %") + field.conversion);
    }
    return field;
  }

  std::size_t read_field_size() {
    std::size_t value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + static_cast<std::size_t>(text_[pos_++] - '0');
      if (value > k_max_field_width) fail("format width too large");
    }
    return value;
  }

  void formatted(const FormatSpec& field) {
    if (field.conversion == 's') {
      out_ += format_text(pop_text(), field);
    } else {
      out_ += format_number(pop_number(), field);
    }
  }

  void push_parameter() {
    const char digit = next("%p");
    if (digit < '1' || digit > '9') fail(std::string("invalid parameter number %p") + digit);
    push(params_[static_cast<std::size_t>(digit - '1')]);
  }

  CapabilityParam& variable(char name) {
    if (name >= 'a' && name <= 'z') return dynamic_[static_cast<std::size_t>(name - 'a')];
    if (name >= 'A' && name <= 'Z') {
      return state_.static_variables[static_cast<std::size_t>(name - 'A')];
    }
    fail(std::string("invalid variable name ") + name);
  }

  void push_character() {
    const char c = next("a character constant");
    if (next("a character constant") != '\'') fail("unterminated character constant");
    push_number(static_cast<unsigned char>(c));
  }

  void push_constant() {
    std::int64_t value = 0;
    bool any = false;
    for (char c = next("an integer constant"); c != '}'; c = next("an integer constant")) {
      if (c < '0' || c > '9') fail(std::string("invalid character in integer constant: ") + c);
      value = value * 10 + (c - '0');
      if (value > std::numeric_limits<std::int32_t>::max()) fail("integer constant too large");
      any = true;
    }
    if (!any) fail("empty integer constant");
    push_number(value);
  }

  void binary(char op) {
    const std::int64_t b = pop_number();
    const std::int64_t a = pop_number();
    switch (op) {
      case '+': push_number(a + b); break;
      case '-': push_number(a - b); break;
      case '*': push_number(a * b); break;
      case '/':
      case 'm':
        if (b == 0) fail("division by zero");
        push_number(op == '/' ? a / b : a % b);
        break;
      case '&': push_number(a & b); break;
      case '|': push_number(a | b); break;
      case '^': push_number(a ^ b); break;
      case '=': push_number(a == b); break;
      case '<': push_number(a < b); break;
      case '>': push_number(a > b); break;
      case 'A': push_number(a != 0 && b != 0); break;
      case 'O': push_number(a != 0 || b != 0); break;
      default: fail(std::string("unrecognized format option %") + op);
    }
  }

  void increment_first_parameters() {
    for (std::size_t i = 0; i < 2; ++i) {
      if (auto* number = std::get_if<std::int32_t>(&params_[i])) {
        *number = wrap(*number + std::int64_t{1});
      }
    }
  }

  // Skips a branch of a conditional not taken: to just after the "%e" or "%;" of the same
  // level (`to_else`), or to just after its "%;". Nested conditionals are skipped whole; a
  // missing "%;" ends the conditional at the end of the string.
  void skip_branch(bool to_else) {
    int depth = 0;
    while (pos_ < text_.size()) {
      if (text_[pos_++] != '%' || pos_ >= text_.size()) continue;
      const char op = text_[pos_++];
      if (op == '?') {
        ++depth;
      } else if (op == ';') {
        if (depth == 0) return;
        --depth;
      } else if (op == 'e' && depth == 0 && to_else) {
        return;
      } else if (op == '\'') {
        pos_ = std::min(pos_ + 2, text_.size());  // a constant may be a '%'
      }
    }
  }

  std::string_view text_;
  ExpansionState& state_;
  std::size_t pos_ = 0;
  std::array<CapabilityParam, 9> params_{};
  std::array<CapabilityParam, 26> dynamic_{};
  std::vector<CapabilityParam> stack_;
  std::string out_;
};

}  // namespace

std::string expand_capability(std::string_view capability,
                              std::span<const CapabilityParam> params, ExpansionState& state) {
  return Expander(capability, params, state).run();
}

// ---- TerminfoBackend ----------------------------------------------------------------------------

TerminfoBackend::TerminfoBackend(TerminalDescription description,
                                 std::unique_ptr<ConsoleOutput> sink)
    : description_(std::move(description)), sink_(std::move(sink)) {
  const auto& strings = description_.strings;
  const auto colors = description_.numbers.find("colors");
  if (strings.contains("setaf") && strings.contains("setab") &&
      colors != description_.numbers.end()) {
    colour_count_ = colors->second;
  }
}

void TerminfoBackend::write(std::string_view bytes) { sink_->write(bytes); }

void TerminfoBackend::flush() { sink_->flush(); }

bool TerminfoBackend::set_foreground(int colour) {
  // A terminal with only eight colours draws a bright colour as its plain form.
  if (colour >= 8 && colour <= 15 && colour >= colour_count_) colour -= 8;
  if (colour >= colour_count_ || !description_.strings.contains("setaf")) return false;
  const CapabilityParam param = static_cast<std::int32_t>(colour);
  write_capability("setaf", std::span(&param, 1));
  return true;
}

bool TerminfoBackend::reset_colours() {
  for (const char* capability : {"sgr0", "sgr", "op"}) {
    if (description_.strings.contains(capability)) {
      write_capability(capability, {});
      return true;
    }
  }
  return false;
}

void TerminfoBackend::write_capability(const std::string& capability,
                                       std::span<const CapabilityParam> params) {
  std::string bytes;
  try {
    bytes = expand_capability(description_.strings.at(capability), params, expansion_state_);
  } catch (const ExpansionError& error) {
    throw OutputError(error.what());
  }
  sink_->write(bytes);
}

// ---- WindowsConsoleBackend ----------------------------------------------------------------------

namespace {
// Console attribute bits of each colour number 0-7 (blue 1, green 2, red 4), which is also the
// colour number of each attribute value 0-7.
constexpr std::array<int, 8> k_console_bits = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr unsigned k_intensity = 8;
}  // namespace

int colour_of_attribute(unsigned value) {
  return k_console_bits[value % 8] + ((value & k_intensity) != 0 ? 8 : 0);
}

std::uint16_t attribute_of_colours(ConsoleColours colours) {
  const auto bits = [](int colour) {
    return static_cast<unsigned>(k_console_bits[static_cast<std::size_t>(colour % 8)]) +
           (colour >= 8 ? k_intensity : 0u);
  };
  return static_cast<std::uint16_t>(bits(colours.foreground) + 16 * bits(colours.background));
}

ConsoleColours default_console_colours(std::optional<std::uint16_t> screen_attributes) {
  if (!screen_attributes) return {};
  return {colour_of_attribute(*screen_attributes & 0xFu),
          colour_of_attribute((*screen_attributes >> 4) & 0xFu)};
}

WindowsConsoleBackend::WindowsConsoleBackend(std::unique_ptr<ConsoleOutput> sink,
                                             std::optional<std::uint16_t> screen_attributes,
                                             AttributeSetter set_attributes)
    : sink_(std::move(sink)), set_attributes_(std::move(set_attributes)),
      defaults_(default_console_colours(screen_attributes)), current_(defaults_) {}

void WindowsConsoleBackend::write(std::string_view bytes) { sink_->write(bytes); }

void WindowsConsoleBackend::flush() { sink_->flush(); }

bool WindowsConsoleBackend::set_foreground(int colour) {
  current_.foreground = colour;
  apply();
  return true;
}

bool WindowsConsoleBackend::reset_colours() {
  current_ = defaults_;
  apply();
  return true;
}

// Text already written must show in the colours it was written in.
void WindowsConsoleBackend::apply() {
  sink_->flush();
  // Uncoloured text is still the right text.
  (void)set_attributes_(attribute_of_colours(current_));
}

// ---- terminal set-up ----------------------------------------------------------------------------

namespace {

std::optional<TerminalDescription> database_description(const std::string& name,
                                                         const EnvLookup& env) {
  const auto file = find_terminfo_file(name, terminfo_directories(env, platform::home_directory()));
  if (!file) return std::nullopt;
  return read_terminfo_file(*file);
}

// A terminal described by the terminfo database (or the built-in MSYS one); nullopt when TERM
// names none.
std::optional<TerminalDescription> terminal_description(const EnvLookup& env) {
  const auto term = env_valid_text(env, "TERM");
  if (!term) return std::nullopt;
  if (auto description = database_description(*term, env)) return description;
  if (env_valid_text(env, "MSYSCON") == "mintty.exe") return mintty_description();
  return std::nullopt;
}

}  // namespace

std::unique_ptr<ConsoleOutput> make_console_output(const EnvLookup& env) {
  if (auto description = terminal_description(env)) {
    return std::make_unique<TerminfoBackend>(std::move(*description), make_stdout_output());
  }
#ifdef _WIN32
  return std::make_unique<WindowsConsoleBackend>(make_stdout_output(),
                                                 platform::stdout_console_attributes(),
                                                 platform::set_stdout_console_attributes);
#else
  return make_stdout_output();
#endif
}

}  // namespace runner

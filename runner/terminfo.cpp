// Terminal descriptions from the terminfo database: where their files are and how the compiled
// format reads.
#include "terminfo.hpp"

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <utility>

#include "platform/platform.hpp"
#include "text/text.hpp"

namespace runner {

// ---- compiled terminal descriptions -------------------------------------------------------------

namespace {

// Capability names in the order of the compiled format's sections.
constexpr const char* boolean_names[] = {
    "bw",   "am",   "xsb",   "xhp",  "xenl",  "eo",    "gn",   "hc",   "km",   "hs",   "in",
    "db",   "da",   "mir",   "msgr", "os",    "eslok", "xt",   "hz",   "ul",   "xon",  "nxon",
    "mc5i", "chts", "nrrmc", "npc",  "ndscr", "ccc",   "bce",  "hls",  "xhpa", "crxm", "daisy",
    "xvpa", "sam",  "cpix",  "lpix", "OTbs",  "OTns",  "OTnc", "OTMT", "OTNL", "OTpt", "OTxr"};

// Position is the only link between a value and its name: the value at index 13 of the numbers
// section is stored as "colors". Inserting, dropping or swapping an entry would silently rename
// the capabilities after it or the swapped pair.
constexpr const char* number_names[] = {
    "cols",  "it",     "lines",  "lm",     "xmc",   "pb",   "vt",    "wsl",   "nlab",  "lh",
    "lw",    "ma",     "wnum",   "colors", "pairs", "ncv",  "bufsz", "spinv", "spinh", "maddr",
    "mjump", "mcs",    "mls",    "npins",  "orc",   "orl",  "orhi",  "orvi",  "cps",   "widcs",
    "btns",  "bitwin", "bitype", "OTug",   "OTdC",  "OTdN", "OTdB",  "OTdT",  "OTkn"};

// Indexed the same way by the order of the string offsets in the file, so the order of the entries
// matters and sorting them would break the lookup.
constexpr const char* string_names[] = {
    "cbt",   "bel",    "cr",    "csr",   "tbc",     "clear", "el",      "ed",       "hpa",
    "cmdch", "cup",    "cud1",  "home",  "civis",   "cub1",  "mrcup",   "cnorm",    "cuf1",
    "ll",    "cuu1",   "cvvis", "dch1",  "dl1",     "dsl",   "hd",      "smacs",    "blink",
    "bold",  "smcup",  "smdc",  "dim",   "smir",    "invis", "prot",    "rev",      "smso",
    "smul",  "ech",    "rmacs", "sgr0",  "rmcup",   "rmdc",  "rmir",    "rmso",     "rmul",
    "flash", "ff",     "fsl",   "is1",   "is2",     "is3",   "if",      "ich1",     "il1",
    "ip",    "kbs",    "ktbc",  "kclr",  "kctab",   "kdch1", "kdl1",    "kcud1",    "krmir",
    "kel",   "ked",    "kf0",   "kf1",   "kf10",    "kf2",   "kf3",     "kf4",      "kf5",
    "kf6",   "kf7",    "kf8",   "kf9",   "khome",   "kich1", "kil1",    "kcub1",    "kll",
    "knp",   "kpp",    "kcuf1", "kind",  "kri",     "khts",  "kcuu1",   "rmkx",     "smkx",
    "lf0",   "lf1",    "lf10",  "lf2",   "lf3",     "lf4",   "lf5",     "lf6",      "lf7",
    "lf8",   "lf9",    "rmm",   "smm",   "nel",     "pad",   "dch",     "dl",       "cud",
    "ich",   "indn",   "il",    "cub",   "cuf",     "rin",   "cuu",     "pfkey",    "pfloc",
    "pfx",   "mc0",    "mc4",   "mc5",   "rep",     "rs1",   "rs2",     "rs3",      "rf",
    "rc",    "vpa",    "sc",    "ind",   "ri",      "sgr",   "hts",     "wind",     "ht",
    "tsl",   "uc",     "hu",    "iprog", "ka1",     "ka3",   "kb2",     "kc1",      "kc3",
    "mc5p",  "rmp",    "acsc",  "pln",   "kcbt",    "smxon", "rmxon",   "smam",     "rmam",
    "xonc",  "xoffc",  "enacs", "smln",  "rmln",    "kbeg",  "kcan",    "kclo",     "kcmd",
    "kcpy",  "kcrt",   "kend",  "kent",  "kext",    "kfnd",  "khlp",    "kmrk",     "kmsg",
    "kmov",  "knxt",   "kopn",  "kopt",  "kprv",    "kprt",  "krdo",    "kref",     "krfr",
    "krpl",  "krst",   "kres",  "ksav",  "kspd",    "kund",  "kBEG",    "kCAN",     "kCMD",
    "kCPY",  "kCRT",   "kDC",   "kDL",   "kslt",    "kEND",  "kEOL",    "kEXT",     "kFND",
    "kHLP",  "kHOM",   "kIC",   "kLFT",  "kMSG",    "kMOV",  "kNXT",    "kOPT",     "kPRV",
    "kPRT",  "kRDO",   "kRPL",  "kRIT",  "kRES",    "kSAV",  "kSPD",    "kUND",     "rfi",
    "kf11",  "kf12",   "kf13",  "kf14",  "kf15",    "kf16",  "kf17",    "kf18",     "kf19",
    "kf20",  "kf21",   "kf22",  "kf23",  "kf24",    "kf25",  "kf26",    "kf27",     "kf28",
    "kf29",  "kf30",   "kf31",  "kf32",  "kf33",    "kf34",  "kf35",    "kf36",     "kf37",
    "kf38",  "kf39",   "kf40",  "kf41",  "kf42",    "kf43",  "kf44",    "kf45",     "kf46",
    "kf47",  "kf48",   "kf49",  "kf50",  "kf51",    "kf52",  "kf53",    "kf54",     "kf55",
    "kf56",  "kf57",   "kf58",  "kf59",  "kf60",    "kf61",  "kf62",    "kf63",     "el1",
    "mgc",   "smgl",   "smgr",  "fln",   "sclk",    "dclk",  "rmclk",   "cwin",     "wingo",
    "hup",   "dial",   "qdial", "tone",  "pulse",   "hook",  "pause",   "wait",     "u0",
    "u1",    "u2",     "u3",    "u4",    "u5",      "u6",    "u7",      "u8",       "u9",
    "op",    "oc",     "initc", "initp", "scp",     "setf",  "setb",    "cpi",      "lpi",
    "chr",   "cvr",    "defc",  "swidm", "sdrfq",   "sitm",  "slm",     "smicm",    "snlq",
    "snrmq", "sshm",   "ssubm", "ssupm", "sum",     "rwidm", "ritm",    "rlm",      "rmicm",
    "rshm",  "rsubm",  "rsupm", "rum",   "mhpa",    "mcud1", "mcub1",   "mcuf1",    "mvpa",
    "mcuu1", "porder", "mcud",  "mcub",  "mcuf",    "mcuu",  "scs",     "smgb",     "smgbp",
    "smglp", "smgrp",  "smgt",  "smgtp", "sbim",    "scsd",  "rbim",    "rcsd",     "subcs",
    "supcs", "docr",   "zerom", "csnm",  "kmous",   "minfo", "reqmp",   "getm",     "setaf",
    "setab", "pfxl",   "devt",  "csin",  "s0ds",    "s1ds",  "s2ds",    "s3ds",     "smglr",
    "smgtb", "birep",  "binel", "bicr",  "colornm", "defbi", "endbi",   "setcolor", "slines",
    "dispc", "smpch",  "rmpch", "smsc",  "rmsc",    "pctrm", "scesc",   "scesa",    "ehhlm",
    "elhlm", "elohlm", "erhlm", "ethlm", "evhlm",   "sgr1",  "slength", "OTi2",     "OTrs",
    "OTnl",  "OTbc",   "OTko",  "OTma",  "OTG2",    "OTG3",  "OTG1",    "OTG4",     "OTGR",
    "OTGL",  "OTGU",   "OTGD",  "OTGH",  "OTGV",    "OTGC",  "meml",    "memu",     "box1"};

// The sizes catch a dropped or doubled entry at compile time. Two swapped entries keep the size
// and pass unnoticed.
static_assert(std::size(boolean_names) == 44);
static_assert(std::size(number_names) == 39);
static_assert(std::size(string_names) == 414);

// Both numbers are octal: 0432 is 0x011A, stored as bytes 1A 01, and 01036 is 0x021E, stored as 1E
// 02. Both fit a positive signed 16-bit value, so they compare directly with what int16() returns.
constexpr int magic_16bit = 0432;
constexpr int magic_32bit = 01036;
// Larger files are not terminal descriptions; this keeps a stray TERM from reading one.
constexpr std::uintmax_t max_file_size = 1 << 20;

// Bounds-checked reading of the little-endian file layout. Every read past the end fails.
class ByteReader {
 public:
  // Keeps only a view, so the bytes must outlive the reader and every view that take() hands out.
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  // The basis of all the other reads. A failed take leaves the position where it was; a successful
  // one returns a view into the input, not a copy.
  std::optional<std::string_view> take(std::size_t count) {
    // Comparing with the rest, instead of adding count to pos_, cannot overflow, and the
    // subtraction cannot wrap because pos_ never passes the end.
    if (count > bytes_.size() - pos_) return std::nullopt;
    const auto part = bytes_.substr(pos_, count);
    pos_ += count;
    return part;
  }

  // Sign-extends the result, so bytes FF FF become 65535 and then -1. Callers rely on this to
  // recognise absent values by their sign.
  std::optional<std::int32_t> int16() {
    const auto part = take(2);
    if (!part) return std::nullopt;
    const auto value = static_cast<std::uint16_t>(byte(*part, 0) | byte(*part, 1) << 8);
    return static_cast<std::int16_t>(value);
  }

  std::optional<std::int32_t> int32() {
    const auto part = take(4);
    if (!part) return std::nullopt;
    // The bytes are combined as unsigned values, since shifting a high byte by 24 in a signed int
    // could overflow. The sign appears only in the final conversion.
    const std::uint32_t value =
        byte(*part, 0) | byte(*part, 1) << 8 | byte(*part, 2) << 16 | byte(*part, 3) << 24;
    return static_cast<std::int32_t>(value);
  }

  // Non-negative 16-bit count.
  std::optional<std::size_t> count() {
    const auto value = int16();
    // A negative count has to fail here, because converted to size_t it would become a huge
    // number.
    if (!value || *value < 0) return std::nullopt;
    return static_cast<std::size_t>(*value);
  }

  // Sections start on even offsets.
  bool align() { return pos_ % 2 == 0 || take(1).has_value(); }

  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  // Going through unsigned char matters where char is signed: byte 0xFF would otherwise widen to
  // 0xFFFFFFFF and overwrite the bits of its neighbours when combined.
  static std::uint32_t byte(std::string_view part, std::size_t index) {
    return static_cast<unsigned char>(part[index]);
  }

  std::string_view bytes_;
  // Never larger than bytes_.size(); take() is the only place that changes it.
  std::size_t pos_ = 0;
};

// The NUL-terminated string at `offset` of `table`; nullopt when it runs past the table.
std::optional<std::string> table_string(std::string_view table, std::size_t offset) {
  // Even offset 0 is refused for an empty table, as there is no terminator to find.
  if (offset >= table.size()) return std::nullopt;
  const auto end = table.find('\0', offset);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(table.substr(offset, end - offset));
}

// The field order is that of the file's headers. Callers fill this by position in braces, so
// reordering the fields would mix up the counts.
struct SectionCounts {
  std::size_t booleans = 0;
  std::size_t numbers = 0;
  std::size_t strings = 0;
};

// Capability values of one section, in file order, before they get their names.
struct RawValues {
  // Each vector keeps an entry for absent capabilities too, because an entry's index is what later
  // finds its name.
  std::vector<bool> booleans;
  std::vector<std::optional<std::int32_t>> numbers;
  std::vector<std::int32_t> string_offsets;  // negative: absent or cancelled
};

// Reads flags, padding, numbers and string offsets in exactly this order and leaves the reader
// just behind the offsets. Both the standard and the extended section use it; the string table is
// left to the caller, since in the extended section name offsets come first.
std::optional<RawValues> read_values(ByteReader& in, const SectionCounts& counts,
                                     bool wide_numbers) {
  RawValues values;
  const auto flags = in.take(counts.booleans);
  if (!flags) return std::nullopt;
  // Only the value 1 means present; other bytes count as false.
  for (char flag : *flags) values.booleans.push_back(flag == 1);
  // Numbers start on an even offset. With a 12-byte header, 5 bytes of names and 2 flags the
  // position is 19, so one padding byte is skipped to reach 20.
  if (!in.align()) return std::nullopt;
  for (std::size_t i = 0; i < counts.numbers; ++i) {
    // The second magic number widens the numbers only; string offsets below stay 16 bits wide in
    // both formats.
    const auto number = wide_numbers ? in.int32() : in.int16();
    if (!number) return std::nullopt;
    // A negative number marks a capability without a value. It still takes a slot, so that the
    // following ones keep their index.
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
    // An empty entry holds the place, which keeps the result parallel to `offsets`.
    if (offset < 0) {
      result.emplace_back();
      continue;
    }
    auto text = table_string(table, static_cast<std::size_t>(offset));
    // One bad offset rejects the whole list instead of dropping a single capability.
    if (!text) return std::nullopt;
    result.push_back(std::move(text));
  }
  return result;
}

// Empty pieces are kept: "a::b" gives "a", "" and "b", and an empty text gives one empty piece.
// The search path relies on this to notice empty entries.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    // For the last piece end is npos, and substr cuts the oversized length down to what is left. A
    // trailing separator puts start at the text's size, which substr accepts and answers with an
    // empty piece.
    result.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return result;
}

// The standard capabilities: names come from their position.
template <std::size_t N>
const char* standard_name(const char* const (&names)[N], std::size_t index) {
  // A file may hold more entries than the table has names; those get nullptr and are skipped by
  // the caller.
  return index < N ? names[index] : nullptr;
}

// Copies only present capabilities, so looking up a name in the maps also answers whether the
// terminal has it.
void add_standard(TerminalDescription& out, const RawValues& values,
                  const std::vector<std::optional<std::string>>& strings) {
  for (std::size_t i = 0; i < values.booleans.size(); ++i) {
    const char* name = standard_name(boolean_names, i);
    if (name != nullptr && values.booleans[i]) out.booleans[name] = true;
  }
  for (std::size_t i = 0; i < values.numbers.size(); ++i) {
    const char* name = standard_name(number_names, i);
    if (name != nullptr && values.numbers[i]) out.numbers[name] = *values.numbers[i];
  }
  for (std::size_t i = 0; i < strings.size(); ++i) {
    const char* name = standard_name(string_names, i);
    // Tests for presence, not content: a string that is present but empty is stored as well.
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
  // The five counts are checked together after reading. None may be dereferenced before this
  // point.
  if (!booleans || !numbers || !strings || !items || !table_size) return false;
  counts = {*booleans, *numbers, *strings};
  const auto values = read_values(in, counts, wide_numbers);
  if (!values) return false;
  // Absent capabilities have names too, so the number of name offsets is the sum of all three
  // counts.
  const std::size_t name_count = counts.booleans + counts.numbers + counts.strings;
  std::vector<std::int32_t> name_offsets;
  for (std::size_t i = 0; i < name_count; ++i) {
    const auto offset = in.int16();
    // Refusing negative offsets also means that read_strings returns no empty entries for the
    // names, which the unchecked dereferences in the loops below depend on.
    if (!offset || *offset < 0) return false;
    name_offsets.push_back(*offset);
  }
  const auto table = in.take(*table_size);
  if (!table) return false;
  const auto string_values = read_strings(values->string_offsets, *table);
  if (!string_values) return false;

  // Finds where the values end. With "ab" at offset 0 and "c" at offset 3 the ends are 0+2+1 = 3
  // and 3+1+1 = 5, so name offset 0 means byte 5 of the table. The maximum is needed because
  // offsets need not ascend; without any values the names start at 0.
  std::size_t names_start = 0;
  for (std::size_t i = 0; i < counts.strings; ++i) {
    if (const auto& text = (*string_values)[i]) {
      const auto end = static_cast<std::size_t>(values->string_offsets[i]) + text->size() + 1;
      names_start = std::max(names_start, end);
    }
  }
  // substr throws for a start beyond the end. A start equal to the size is fine and gives an empty
  // name table.
  const std::string_view name_table = table->substr(std::min(names_start, table->size()));
  const auto names = read_strings(name_offsets, name_table);
  // The last check that can fail. Nothing has been written to `out` yet, so a false return leaves
  // it unchanged.
  if (!names) return false;

  // Runs on through all three loops and advances for absent entries too. With 1 boolean and 2
  // numbers, the first string's name is at index 3. A name that is already in the map gets the new
  // value.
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
constexpr std::size_t extended_header_size = 10;

}  // namespace

// Follows the file from front to back: header, names, values, string table, then the optional
// extended section. Each step starts where the previous one left the reader, so the order of the
// reads is the format itself.
std::optional<TerminalDescription> parse_terminfo(std::string_view bytes) {
  ByteReader in(bytes);
  const auto magic = in.int16();
  if (!magic || (*magic != magic_16bit && *magic != magic_32bit)) return std::nullopt;
  // Holds for the extended section as well, which has no magic number of its own.
  const bool wide_numbers = *magic == magic_32bit;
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
  // The names end at the first NUL, or fill the whole section if there is none. "xterm|an X
  // terminal" gives two entries.
  out.names = split(names->substr(0, names->find('\0')), '|');
  add_standard(out, *values, *string_values);

  // Fails only when the string table ends at an odd offset that is also the end of the file.
  // Nothing can follow then, and the standard capabilities are complete.
  if (!in.align()) return out;
  // Fewer than 10 trailing bytes are ignored, but a section that is long enough and does not parse
  // rejects the entire description, standard capabilities included.
  if (in.remaining() >= extended_header_size && !read_extended(in, wide_numbers, out)) {
    return std::nullopt;
  }
  return out;
}

// The checks on the file come before opening it, so a directory or device is never read. The
// error_code overloads turn file system errors into nullopt instead of exceptions.
std::optional<TerminalDescription> read_terminfo_file(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  const auto size = std::filesystem::file_size(file, error);
  // A file of exactly 1048576 bytes still passes.
  if (error || size > max_file_size) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return parse_terminfo(bytes);
}

// ---- finding a description ----------------------------------------------------------------------

namespace {

// Stands in for an empty entry in TERMINFO_DIRS.
constexpr const char* default_terminfo_dir = "/usr/share/terminfo";

// The first character of a UTF-8 name and its code point; the whole first byte when the name
// does not start with a well-formed sequence.
std::pair<std::string_view, std::uint32_t> first_character(std::string_view name) {
  // Needs a non-empty name, as the fallback reads name[0]; find_terminfo_file checks that first.
  // The returned view points into `name`.
  const text::DecodeStep step = text::decode_utf8(name, 0);
  // The cast keeps a byte such as 0xE9 at 233 where a signed char would make it negative.
  if (!step.valid) return {name.substr(0, 1), static_cast<unsigned char>(name[0])};
  return {name.substr(0, step.length), step.code_point};
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  // An error, such as a directory that may not be searched, counts as not existing instead of
  // throwing.
  return std::filesystem::exists(path, error);
}

}  // namespace

// Only builds the list; whether a directory exists is checked during the search. Earlier entries
// win, so TERMINFO stays ahead of everything else.
std::vector<std::filesystem::path> terminfo_directories(
    const EnvLookup& env, const std::optional<std::filesystem::path>& home) {
  std::vector<std::filesystem::path> dirs;
  if (const auto terminfo = env("TERMINFO")) {
    dirs.push_back(platform::path_from_utf8(terminfo->text));
  }
  // A usable TERMINFO_DIRS replaces the home and system directories instead of extending them.
  // "/a::/b" gives /a, /usr/share/terminfo and /b.
  if (const auto list = platform::valid_text(env("TERMINFO_DIRS"))) {
    for (const auto& entry : split(*list, ':')) {
      dirs.push_back(platform::path_from_utf8(entry.empty() ? default_terminfo_dir : entry));
    }
    return dirs;
  }
  if (home) dirs.push_back(*home / ".terminfo");
  for (const char* dir :
       {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo", "/boot/system/data/terminfo"}) {
    dirs.push_back(platform::path_from_utf8(dir));
  }
  return dirs;
}

std::optional<std::filesystem::path> find_terminfo_file(
    std::string_view name, const std::vector<std::filesystem::path>& directories) {
  if (name.empty()) return std::nullopt;
  // For "xterm" the character is "x" and the code 0x78, so each directory is tried as dir/x/xterm
  // and then dir/78/xterm.
  const auto [character, code] = first_character(name);
  const auto file_name = platform::path_from_utf8(name);
  for (const auto& dir : directories) {
    // A missing directory is passed over. One that exists but holds neither candidate does not end
    // the search either; the next directory is tried.
    if (!path_exists(dir)) continue;
    for (const auto& layout :
         {platform::path_from_utf8(character), platform::path_from_utf8(text::lower_hex(code))}) {
      const auto candidate = dir / layout / file_name;
      // Existence is enough to be chosen here. Whether it is a regular file with a valid
      // description is decided by read_terminfo_file, and a failure there does not resume this
      // search.
      if (path_exists(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

// Built in memory with the same capability names that the parser stores, so users of a description
// need not tell the two apart.
TerminalDescription mintty_description() {
  TerminalDescription description;
  description.names = {"cygwin"};
  // In setaf and setab, %p1 pushes the first parameter and %d prints it: colour 1 as foreground
  // becomes ESC[31m, colour 4 as background ESC[44m.
  description.strings = {{"sgr0", "\x1b[0m"},
                         {"bold", "\x1b[1m"},
                         {"setaf", "\x1b[3%p1%dm"},
                         {"setab", "\x1b[4%p1%dm"}};
  // Matches the one-digit sequences above, which fit colours 0 to 7; an 8 would expand to ESC[38m,
  // which is not a plain colour.
  description.numbers = {{"colors", 8}};
  return description;
}

}  // namespace runner

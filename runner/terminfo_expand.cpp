// The parameterized-string language of terminal capabilities (%p1, %d, %? %t %e %; ...).
#include "terminfo_expand.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace runner {

// ---- parameterized strings ----------------------------------------------------------------------

namespace {

// A printf-style conversion: %[[:]flags][width[.precision]]{d,o,x,X,s}.
struct FormatSpec {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool zero = false;
  // Minimum field size in bytes; 0 means no padding.
  std::size_t width = 0;
  // Unset and zero differ: without a precision the number 0 prints as "0", with precision 0 it
  // prints no digits.
  std::optional<std::size_t> precision;
  char conversion = 'd';
};

// Widths this large are faults in the string, not layouts; refusing them bounds the output.
constexpr std::size_t max_field_width = 1024;

// Pads to the width and never cuts, so text already as wide as the field comes back unchanged.
std::string pad_field(std::string text, const FormatSpec& field) {
  if (text.size() >= field.width) return text;
  const std::size_t fill = field.width - text.size();
  return field.left ? text + std::string(fill, ' ') : std::string(fill, ' ') + text;
}

// Builds the digits first, then the sign or base prefix, then the padding. The value 255 with the
// alternate flag and conversion x gives "ff", then "0xff".
std::string format_number(std::int32_t value, const FormatSpec& field) {
  const bool is_decimal = field.conversion == 'd';
  const unsigned base = is_decimal ? 10 : field.conversion == 'o' ? 8 : 16;
  const char* digit_chars = field.conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  // Decimal shows the sign and magnitude; the other bases show the 32-bit pattern.
  std::uint32_t magnitude = static_cast<std::uint32_t>(value);
  // Negating in unsigned arithmetic keeps the lowest value defined: -2147483648 becomes magnitude
  // 2147483648, which does not fit a signed 32-bit integer.
  if (is_decimal && value < 0) magnitude = 0u - magnitude;

  std::string digits;
  // Digits come out lowest first, so each goes in front. The value 0 leaves the string empty, and
  // the minimum of one digit below supplies its "0".
  for (std::uint32_t rest = magnitude; rest != 0; rest /= base) {
    digits.insert(digits.begin(), digit_chars[rest % base]);
  }
  const std::size_t min_digits = field.precision.value_or(1);
  if (digits.size() < min_digits) digits.insert(0, min_digits - digits.size(), '0');

  std::string prefix;
  if (is_decimal) {
    if (value < 0) {
      prefix = "-";
    } else if (field.plus) {
      prefix = "+";
    } else if (field.space) {
      prefix = " ";
    }
  } else if (field.alternate) {
    // The octal mark is itself a digit, so it is added only when precision has not already put a
    // zero in front.
    if (field.conversion == 'o' && !digits.starts_with('0')) digits.insert(digits.begin(), '0');
    if (field.conversion != 'o' && magnitude != 0) prefix = field.conversion == 'X' ? "0X" : "0x";
  }
  const std::size_t length = prefix.size() + digits.size();
  // Zero fill goes between the prefix and the digits: -42 in width 5 with the zero flag has length
  // 3 and becomes "-0042". Left alignment or a precision turns it off, and pad_field then fills
  // with spaces.
  if (field.zero && !field.left && !field.precision && length < field.width) {
    digits.insert(0, field.width - length, '0');
  }
  return pad_field(prefix + digits, field);
}

// Precision is the largest number of bytes kept; it is applied before the width, so a cut text can
// still be padded.
std::string format_text(std::string text, const FormatSpec& field) {
  if (field.precision && text.size() > *field.precision) text.resize(*field.precision);
  return pad_field(std::move(text), field);
}

// Wraps like the 32-bit arithmetic of the strings' language.
std::int32_t wrap(std::int64_t value) {
  // Keeps the low 32 bits: 2147483648 becomes -2147483648.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

// A stack machine for one expansion: step() reads one % sequence, moves operands through stack_
// and appends to out_. It keeps a view of the capability and a reference to the state, so both
// must outlive it. run() moves the output away and leaves pos_ at the end, so an object serves one
// run.
class Expander {
 public:
  Expander(std::string_view capability, std::span<const CapabilityParam> params,
           ExpansionState& state)
      : text_(capability), state_(state) {
    // Parameters past the ninth are ignored; slots not filled keep the variant's default, the
    // number 0.
    for (std::size_t i = 0; i < params.size() && i < params_.size(); ++i) params_[i] = params[i];
  }

  // Output is returned only if the whole string expands. An error throws out of here, but static
  // variables stored before it keep their new values.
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

  // Reads one byte or fails; `what` names the construct that was cut short.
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
  // Takes 64 bits so that callers can compute without overflow and leave the reduction to wrap().
  void push_number(std::int64_t value) {
    stack_.emplace_back(std::in_place_type<std::int32_t>, wrap(value));
  }

  void step() {
    const char op = next("a % sequence");
    switch (op) {
      case '%': out_ += '%'; break;
      // Only the low byte is written, so 0 puts a NUL byte in the output.
      case 'c': out_ += static_cast<char>(static_cast<unsigned char>(pop_number() & 0xFF)); break;
      case 's': out_ += pop_text(); break;
      case 'd':
      case 'o':
      case 'x':
      case 'X': {
        FormatSpec field;
        field.conversion = op;
        out_ += format_number(pop_number(), field);
        break;
      }
      case ':':
      case '#':
      case ' ':
      case '.':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        // Steps back so that parse_format() sees this character too. A '-' or '+' directly after
        // '%' is arithmetic, so those flags need a ':' first, as in %:-5d.
        --pos_;
        formatted(parse_format());
        break;
      case 'p': push_parameter(); break;
      // The right side of an assignment is evaluated first, so the value is popped before the
      // variable name is read.
      case 'P': variable(next("%P")) = pop(); break;
      case 'g': push(variable(next("%g"))); break;
      case '\'': push_character(); break;
      case '{': push_constant(); break;
      case 'l': push_number(static_cast<std::int64_t>(pop_text().size())); break;
      case '+':
      case '-':
      case '*':
      case '/':
      case 'm':
      case '&':
      case '|':
      case '^':
      case '=':
      case '<':
      case '>':
      case 'A':
      case 'O': binary(op); break;
      case '!': push_number(pop_number() == 0 ? 1 : 0); break;
      case '~': push_number(~pop_number()); break;
      case 'i': increment_first_parameters(); break;
      case '?':
      case ';': break;
      case 't':
        // A true condition just runs on into the branch. A false one continues after the matching
        // %e, where another condition and %t may follow, which makes else-if chains work.
        if (pop_number() == 0) skip_branch(true);
        break;
      // Reached by running through a taken branch, so the rest up to %; must be skipped.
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
        // The `continue` leaves the loop without the ++pos_ below, so the first character that is
        // not a flag stays unread.
        default: flags = false; continue;
      }
      ++pos_;
    }
    // The zero is only looked at, not consumed; read_field_size() then reads it as a leading
    // digit, so "05" gives the zero flag and width 5.
    if (pos_ < text_.size() && text_[pos_] == '0') field.zero = true;
    field.width = read_field_size();
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      // A '.' with no digits after it means precision 0.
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
      // Checking after each digit keeps the value at 10249 or less, so the multiplication cannot
      // overflow however many digits follow.
      if (value > max_field_width) fail("format width too large");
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

  // Returns a reference so that %P can assign through it and %g can copy from it. Lower-case names
  // last for this expansion, upper-case ones live in the caller's state.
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
    // Going through unsigned char makes bytes above 127 push 128 to 255 instead of negative
    // numbers.
    push_number(static_cast<unsigned char>(c));
  }

  // Accepts digits only, so a negative number has to be computed, for example by subtracting from
  // 0.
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
    // The second operand is on top: pushing 7, then 2, then %- gives 5.
    const std::int64_t b = pop_number();
    const std::int64_t a = pop_number();
    switch (op) {
      case '+': push_number(a + b); break;
      case '-': push_number(a - b); break;
      case '*': push_number(a * b); break;
      case '/':
      case 'm':
        if (b == 0) fail("division by zero");
        // In 64 bits -2147483648 / -1 is a plain 2147483648, which push_number() wraps; in 32 bits
        // the division would overflow.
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

  // Changes this expansion's own copies, so only later %p1 and %p2 see the increment. String
  // parameters stay as they are.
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
        // Jumps over the character and its closing quote. Without this, the second '%' in %'%'
        // would be taken for the start of a sequence.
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

std::string expand_capability(std::string_view capability, std::span<const CapabilityParam> params,
                              ExpansionState& state) {
  return Expander(capability, params, state).run();
}

}  // namespace runner

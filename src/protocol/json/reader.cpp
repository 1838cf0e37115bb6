// The reader: tokens, values, records, enumerations and tagged unions.
//
// Positions: an error found at a byte points at that byte (the column of the
// next unread byte, "peek"); an error found once something was taken in
// points where reading stands (the bytes of the line read so far).

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "protocol/json/json.h"
#include "protocol/json/text.h"
#include "protocol/utf8.h"

namespace tovik::json {

namespace {

// Bytes are handed on as ints from 0 to 255, so -1 cannot be mistaken for input, not even for a
// zero byte or 0xFF.
constexpr int kEof = -1;

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that end the plain run of a string: the quote, the backslash and
// the control characters.
struct StopTable {
  // Indexed by the byte as an unsigned char. A plain char may be negative for bytes from 0x80 up,
  // so a lookup without the cast would read outside the table.
  bool stop[256];
  constexpr StopTable() : stop{} {
    for (int i = 0; i < 0x20; ++i) stop[i] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
  }
};
constexpr StopTable kStop;

}  // namespace

// A number as read, keeping its kind.
struct Number {
  enum Kind : std::uint8_t { U, I, F } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::U: return "integer `" + std::to_string(n.u) + "`";
    case Number::I: return "integer `" + std::to_string(n.i) + "`";
    case Number::F: return "floating point `" + format_f64(n.f) + "`";
  }
  return {};
}

// Which fields a record has seen: inline for the usual sizes.
class Seen {
 public:
  // Up to 64 fields the vector stays empty and one word of bits does the work; with 65 or more the
  // vector is sized to n. Both accessors use big_.empty() to tell the two modes apart, and an
  // index must be below n, since a shift by 64 or more is undefined.
  explicit Seen(std::size_t n) : big_(n > 64 ? n : 0) {}
  bool operator[](std::size_t i) const { return big_.empty() ? (bits_ >> i) & 1 : big_[i]; }
  void set(std::size_t i) {
    if (big_.empty()) bits_ |= std::uint64_t{1} << i;
    else big_[i] = true;
  }

 private:
  std::uint64_t bits_ = 0;
  std::vector<bool> big_;
};

// One member or element held by a tagged union until its variant is known.
struct Held {
  // Empty for an element held from the array form, where the place in the list counts instead of a
  // key.
  std::string key;
  // An offset into the input, not a copy of the value. The value is parsed a second time from
  // here, so errors found then still carry their true line and column.
  std::size_t begin = 0;
};

// The static functions that do the reading, working on the reader's position, remaining depth,
// held flag and scratch buffer. A failure returns at once: the position stays where the error was
// found and a container already entered is not left again, so reading is not meant to go on after
// an error.
struct Engine {
  // --- positions and errors -------------------------------------------------

  static Error at(const Reader& r, std::size_t index, std::string_view message) {
    const std::string_view before = r.in_.substr(0, index);
    const std::size_t nl = before.rfind('\n');
    const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t line = 1;
    for (std::size_t k = 0; k < line_start; ++k)
      if (before[k] == '\n') ++line;
    std::string text(message);
    text += " at line ";
    text += std::to_string(line);
    text += " column ";
    text += std::to_string(index - line_start);
    return Error::decode(std::move(text));
  }
  static Error err(const Reader& r, std::string_view m) { return at(r, r.pos_, m); }
  static Error peek_err(const Reader& r, std::string_view m) {
    // Counts the unread byte as if it were taken. At the end of the input there is no such byte,
    // so the offset is held at the input's size.
    return at(r, std::min(r.in_.size(), r.pos_ + 1), m);
  }

  // --- bytes ----------------------------------------------------------------

  static int peek(const Reader& r) {
    return r.pos_ < r.in_.size() ? static_cast<unsigned char>(r.in_[r.pos_]) : kEof;
  }
  // Takes in white space and returns the byte after it without taking that one, so a caller can
  // use the result as a peek. When it returns kEof the position is at the end.
  static int ws(Reader& r) {
    while (r.pos_ < r.in_.size()) {
      const char c = r.in_[r.pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++r.pos_;
    }
    return kEof;
  }
  // At the end of the input the position does not move, so asking again gives kEof again.
  static int next(Reader& r) {
    return r.pos_ < r.in_.size() ? static_cast<unsigned char>(r.in_[r.pos_++]) : kEof;
  }

  // Matches the rest of a literal whose first letter the caller has already taken, as "ull" for
  // null. The mismatching byte is taken too, so the error points at it. What follows the literal
  // is not looked at: in "nullx" the x is left for whoever reads next.
  static Result<void> ident(Reader& r, const char* rest) {
    for (; *rest; ++rest) {
      const int c = next(r);
      if (c == kEof) return err(r, "EOF while parsing a value");
      if (c != static_cast<unsigned char>(*rest)) return err(r, "expected ident");
    }
    return ok();
  }

  static Result<void> enter(Reader& r) {
    // The count is lowered first and zero is refused, so with 3 remaining two nested containers
    // can be entered and the third is refused. Callers do this before taking the bracket, which
    // makes the error point at the bracket. Every successful path must pair it with leave.
    if (--r.remaining_depth_ == 0) return peek_err(r, "recursion limit exceeded");
    return ok();
  }
  static void leave(Reader& r) { ++r.remaining_depth_; }

  // --- strings --------------------------------------------------------------

  static Result<std::uint16_t> hex_escape(Reader& r) {
    // The position is at most the input's size, so the subtraction cannot wrap. With fewer than
    // four bytes left, reading moves to the end so that the error points there and not at the
    // escape.
    if (r.in_.size() - r.pos_ < 4) {
      r.pos_ = r.in_.size();
      return err(r, "EOF while parsing a string");
    }
    std::uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex_digit(static_cast<unsigned char>(r.in_[r.pos_++]));
      // Points at the digit that is not hex.
      if (d < 0) return err(r, "invalid escape");
      // Four digits of four bits fill the 16 bits exactly, so nothing is shifted out. "00e9" goes
      // 0, 0, 0xE, 0xE9.
      n = static_cast<std::uint16_t>((n << 4) | d);
    }
    return n;
  }

  static Result<void> unicode_escape(Reader& r, std::string& out) {
    // Called with the backslash and the u already taken. A unit outside 0xD800 to 0xDFFF is a code
    // point by itself; a high surrogate needs a second escape holding a low one right after it; a
    // low surrogate that comes first is refused.
    std::uint16_t n = TOVIK_TRY(hex_escape(r));
    if (n >= 0xDC00 && n <= 0xDFFF) return err(r, "lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      utf8::append(out, n);
      return ok();
    }
    // The end is tested before next, because kEof would otherwise fail the comparison below and be
    // reported as a malformed escape and not as an unfinished string.
    if (peek(r) == kEof) return err(r, "EOF while parsing a string");
    if (next(r) != '\\') return err(r, "unexpected end of hex escape");
    if (peek(r) == kEof) return err(r, "EOF while parsing a string");
    if (next(r) != 'u') return err(r, "unexpected end of hex escape");
    const std::uint16_t n2 = TOVIK_TRY(hex_escape(r));
    if (n2 < 0xDC00 || n2 > 0xDFFF) return err(r, "lone leading surrogate in hex escape");
    utf8::append(out, ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return ok();
  }

  // After the opening quote: the string's text, a view of the input when it
  // holds no escape, else of the reader's scratch buffer.
  static Result<std::string_view> str(Reader& r) {
    // The scan runs on the local p, and r.pos_ is brought up to date only before an error, an
    // escape or the return. run marks the first byte not yet copied to the scratch buffer; it
    // matters only once an escape has been met.
    const std::size_t start = r.pos_;
    const std::string_view in = r.in_;
    std::size_t p = r.pos_;
    // Gathers the bits of all plain bytes, so a string whose plain bytes are ASCII skips the UTF-8
    // check at the closing quote.
    unsigned char high = 0;
    bool escaped = false;
    std::size_t run = start;
    while (true) {
      while (p < in.size() && !kStop.stop[static_cast<unsigned char>(in[p])]) {
        high |= static_cast<unsigned char>(in[p]);
        ++p;
      }
      if (p == in.size()) {
        r.pos_ = p;
        return err(r, "EOF while parsing a string");
      }
      const char c = in[p];
      if (c == '"') {
        r.pos_ = p + 1;
        std::string_view text;
        if (escaped) {
          // Copies the plain run after the last escape. The view returned here lasts only until
          // another string with an escape is read, since that clears the buffer; callers must copy
          // it or finish with it before reading on.
          r.scratch_.append(in.data() + run, p - run);
          text = r.scratch_;
        } else {
          text = in.substr(start, p - start);
        }
        if ((high & 0x80) && !utf8::is_valid(text)) return err(r, "invalid unicode code point");
        return text;
      }
      if (c == '\\') {
        if (!escaped) {
          // Cleared at the first escape only. Doing it at every escape would lose the text
          // gathered so far, and doing it for strings without escapes would be wasted work.
          r.scratch_.clear();
          escaped = true;
        }
        // The plain bytes before the backslash must go in before the escaped character. Between
        // two adjacent escapes the run is empty and nothing is added.
        r.scratch_.append(in.data() + run, p - run);
        r.pos_ = p + 1;
        const int e = next(r);
        switch (e) {
          case kEof: return err(r, "EOF while parsing a string");
          case '"': r.scratch_ += '"'; break;
          case '\\': r.scratch_ += '\\'; break;
          case '/': r.scratch_ += '/'; break;
          case 'b': r.scratch_ += '\b'; break;
          case 'f': r.scratch_ += '\f'; break;
          case 'n': r.scratch_ += '\n'; break;
          case 'r': r.scratch_ += '\r'; break;
          case 't': r.scratch_ += '\t'; break;
          case 'u': TOVIK_TRY(unicode_escape(r, r.scratch_)); break;
          default: return err(r, "invalid escape");
        }
        // The escape was read through r.pos_, so the local scan and the start of the next plain
        // run have to be moved behind it.
        p = run = r.pos_;
        continue;
      }
      // Only control characters are left among the stopping bytes. Taking the byte in makes the
      // error point at it.
      r.pos_ = p + 1;
      return err(r, "control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  // After the opening quote, for a value being skipped: escapes are checked
  // for form only.
  static Result<void> ignore_str(Reader& r) {
    const std::string_view in = r.in_;
    while (true) {
      while (r.pos_ < in.size() && !kStop.stop[static_cast<unsigned char>(in[r.pos_])]) ++r.pos_;
      if (r.pos_ == in.size()) return err(r, "EOF while parsing a string");
      const char c = in[r.pos_++];
      if (c == '"') return ok();
      if (c != '\\') return err(r, "control character (\\u0000-\\u001F) found while parsing a string");
      const int e = next(r);
      switch (e) {
        case kEof: return err(r, "EOF while parsing a string");
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': TOVIK_TRY(hex_escape(r)); break;
        default: return err(r, "invalid escape");
      }
    }
  }

  // --- numbers --------------------------------------------------------------

  static Result<void> digits_after_point(Reader& r) {
    // Needs at least one digit after the point: "1." at the end of the input is an unfinished
    // value and "1.x" an invalid number. Both errors point at the next byte, which is not taken.
    ++r.pos_;  // '.'
    if (!is_digit(peek(r))) {
      if (peek(r) == kEof) return peek_err(r, "EOF while parsing a value");
      return peek_err(r, "invalid number");
    }
    while (is_digit(peek(r))) ++r.pos_;
    return ok();
  }
  static Result<void> exponent(Reader& r) {
    ++r.pos_;  // 'e' or 'E'
    if (peek(r) == '+' || peek(r) == '-') ++r.pos_;
    // The byte after the optional sign is taken before it is judged, so the error for "1ex" points
    // at the x, while "1e+" at the end of the input is reported as an unfinished value.
    const int c = next(r);
    if (c == kEof) return err(r, "EOF while parsing a value");
    if (!is_digit(c)) return err(r, "invalid number");
    while (is_digit(peek(r))) ++r.pos_;
    return ok();
  }

  // At the first digit (a minus sign, when negative, already taken).
  static Result<Number> number(Reader& r, bool positive, std::size_t start) {
    // start is the offset of the whole number, its minus sign included, because the floating path
    // parses the text again from there. The digits are summed as an unsigned magnitude and the
    // sign is applied at the end.
    const int c = next(r);
    if (c == kEof) return err(r, "EOF while parsing a value");
    std::uint64_t sig = 0;
    bool overflow = false;
    if (c == '0') {
      // A leading zero must stand alone: "0", "0.5" and "0e1" pass, "01" is refused at the 1.
      if (is_digit(peek(r))) return peek_err(r, "invalid number");
    } else if (is_digit(c)) {
      sig = static_cast<std::uint64_t>(c - '0');
      while (is_digit(peek(r))) {
        const unsigned d = static_cast<unsigned>(peek(r) - '0');
        // Tests whether sig * 10 + d would exceed UINT64_MAX without computing it. With sig at
        // 1844674407370955161 a 5 still fits, giving the maximum 18446744073709551615, but for a 6
        // the bound falls to 1844674407370955160 and overflow is set. The remaining digits are
        // still taken in so that the whole text can be read as a double.
        if (!overflow && (sig > (UINT64_MAX - d) / 10)) overflow = true;
        if (!overflow) sig = sig * 10 + d;
        ++r.pos_;
      }
    } else {
      return err(r, "invalid number");
    }
    bool is_float = overflow;
    if (peek(r) == '.') {
      TOVIK_TRY(digits_after_point(r));
      is_float = true;
    }
    if (peek(r) == 'e' || peek(r) == 'E') {
      TOVIK_TRY(exponent(r));
      is_float = true;
    }
    Number n{};
    if (!is_float) {
      if (positive) {
        n.kind = Number::U;
        // Every whole number from 0 to UINT64_MAX written without sign, fraction or exponent ends
        // here.
        n.u = sig;
      } else if (sig == 0 || sig > (std::uint64_t{1} << 63)) {
        // Minus zero becomes the double -0.0, as an integer would lose its sign, and magnitudes
        // above 2^63 do not fit an int64. As a result "-0" counts as floating point and integer
        // fields refuse it.
        n.kind = Number::F;
        n.f = -static_cast<double>(sig);
      } else {
        n.kind = Number::I;
        // Negates in unsigned arithmetic, where wrapping is defined. A magnitude of 5 becomes 2^64
        // - 5, which converts to -5, and 2^63 stays 2^63 and converts to INT64_MIN, which negating
        // a signed value could not produce.
        n.i = static_cast<std::int64_t>(0 - sig);
      }
      return n;
    }
    // Parses the text again, as rounding from sig would not be exact and sig is incomplete after
    // an overflow. The form was checked above, which matters because from_chars also accepts words
    // such as inf that are not JSON.
    const char* first = r.in_.data() + start;
    const char* last = r.in_.data() + r.pos_;
    double d = 0;
    const auto res = std::from_chars(first, last, d);
    // from_chars reports too large and too small with the same code and leaves d alone, so the
    // text decides which it was: 1e400 is refused, while 1e-400 becomes zero with its sign kept.
    if (res.ec == std::errc::result_out_of_range) {
      if (magnitude_positive(std::string_view(first, static_cast<std::size_t>(last - first))))
        return err(r, "number out of range");
      d = positive ? 0.0 : -0.0;
    } else if (res.ec != std::errc() || std::isinf(d)) {
      return err(r, "number out of range");
    }
    n.kind = Number::F;
    n.f = d;
    return n;
  }

  // Whether a number whose double is out of range is too large (rather than
  // too small): its decimal exponent, from its digits and its exponent part.
  static bool magnitude_positive(std::string_view t) {
    std::size_t p = 0;
    if (p < t.size() && t[p] == '-') ++p;
    // Finds the power of ten just above the number. Integer digits count from the first nonzero
    // one, so 123.4e5 gives 3 + 5 = 8; with a zero integer part each zero after the point
    // subtracts one, so 0.001e-400 gives -2 - 400 = -402. Only the sign is used, which is enough
    // for numbers already known to lie outside the range of a double.
    long long mag = 0;
    bool nonzero = false;
    while (p < t.size() && is_digit(t[p])) {
      if (t[p] != '0') nonzero = true;
      if (nonzero) ++mag;
      ++p;
    }
    if (p < t.size() && t[p] == '.') {
      ++p;
      while (p < t.size() && is_digit(t[p])) {
        if (nonzero) break;
        if (t[p] != '0') {
          nonzero = true;
          break;
        }
        --mag;
        ++p;
      }
      while (p < t.size() && is_digit(t[p])) ++p;
    }
    long long e = 0;
    if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
      ++p;
      bool neg = false;
      if (p < t.size() && (t[p] == '+' || t[p] == '-')) neg = t[p++] == '-';
      while (p < t.size() && is_digit(t[p])) {
        // Stops adding digits once the exponent has reached 100000000. It therefore stays below a
        // thousand million however many digits are sent and cannot overflow, while its sign and
        // hugeness are kept.
        if (e < 100000000) e = e * 10 + (t[p] - '0');
        ++p;
      }
      if (neg) e = -e;
    }
    return nonzero && mag + e > 0;
  }

  static Result<Number> any_number(Reader& r) {
    // Remembered before the minus sign is taken, so that the text given to from_chars includes it.
    const std::size_t start = r.pos_;
    if (peek(r) == '-') {
      ++r.pos_;
      return number(r, false, start);
    }
    return number(r, true, start);
  }

  // After a number was skipped: digits checked for form, not for range.
  static Result<void> ignore_number(Reader& r) {
    // Follows the same grammar as number but builds no value, so "1e999" passes here although
    // any_number refuses it.
    if (peek(r) == '-') ++r.pos_;
    const int c = next(r);
    if (c == '0') {
      if (is_digit(peek(r))) return peek_err(r, "invalid number");
    } else if (is_digit(c)) {
      while (is_digit(peek(r))) ++r.pos_;
    } else {
      return err(r, "invalid number");
    }
    if (peek(r) == '.') TOVIK_TRY(digits_after_point(r));
    if (peek(r) == 'e' || peek(r) == 'E') TOVIK_TRY(exponent(r));
    return ok();
  }

  // --- wrong kinds ----------------------------------------------------------

  static Error invalid_type(const Reader& r, std::string_view found, std::string_view expected) {
    std::string m = "invalid type: ";
    m += found;
    m += ", expected ";
    m += expected;
    return err(r, m);
  }
  static Error invalid_value(const Reader& r, std::string_view found, std::string_view expected) {
    std::string m = "invalid value: ";
    m += found;
    m += ", expected ";
    m += expected;
    return err(r, m);
  }

  // The value that begins here is of the wrong kind: takes in a scalar to
  // describe it, and names a container without entering it.
  static Error peek_invalid_type(Reader& r, std::string_view expected) {
    // A scalar is taken in whole, so the error points at its end, and one that is itself malformed
    // reports its own error first: "nul" where a string is wanted gives the unfinished value, not
    // the wrong type. For a container the error points just before its bracket, which is left
    // unread.
    const int c = ws(r);
    switch (c) {
      case 'n':
        ++r.pos_;
        if (auto res = ident(r, "ull"); !res) return std::move(res).error();
        return invalid_type(r, "null", expected);
      case 't':
        ++r.pos_;
        if (auto res = ident(r, "rue"); !res) return std::move(res).error();
        return invalid_type(r, "boolean `true`", expected);
      case 'f':
        ++r.pos_;
        if (auto res = ident(r, "alse"); !res) return std::move(res).error();
        return invalid_type(r, "boolean `false`", expected);
      case '"': {
        ++r.pos_;
        auto s = str(r);
        if (!s) return std::move(s).error();
        return invalid_type(r, "string " + debug_string(*s), expected);
      }
      case '[': return invalid_type(r, "sequence", expected);
      case '{': return invalid_type(r, "map", expected);
      case kEof: return peek_err(r, "EOF while parsing a value");
      default:
        if (c == '-' || is_digit(c)) {
          auto n = any_number(r);
          if (!n) return std::move(n).error();
          return invalid_type(r, describe(*n), expected);
        }
        return peek_err(r, "expected value");
    }
  }

  // --- containers -----------------------------------------------------------

  // Before each element: true when one begins (positioned at it), false at
  // the closing bracket (not taken).
  static Result<bool> next_element(Reader& r, bool& first) {
    // first belongs to the caller, starts as true for each list and is cleared here. It makes a
    // comma required before every element but the first. A comma straight after the opening
    // bracket returns true and is then refused by the element's own reader, which finds no value
    // there.
    int c = ws(r);
    if (c == ']') return false;
    if (c == kEof) return peek_err(r, "EOF while parsing a list");
    if (first) {
      first = false;
    } else if (c == ',') {
      ++r.pos_;
      c = ws(r);
      if (c == ']') return peek_err(r, "trailing comma");
      if (c == kEof) return peek_err(r, "EOF while parsing a value");
    } else {
      return peek_err(r, "expected `,` or `]`");
    }
    return true;
  }

  // Takes in the byte `want` after white space; otherwise refuses at the
  // byte found: `eof` at the end of the input, `other` before anything else.
  static Result<void> expect(Reader& r, char want, std::string_view eof, std::string_view other) {
    const int c = ws(r);
    if (c == static_cast<unsigned char>(want)) {
      ++r.pos_;
      return ok();
    }
    return peek_err(r, c == kEof ? eof : other);
  }

  // Used after a loop that stopped at the closing bracket and also by fixed-length readers that
  // stop counting early. For the latter a comma means there are too many elements: with two
  // wanted, [1,2,3] is refused at the 3.
  static Result<void> end_seq(Reader& r) {
    if (ws(r) == ',') {
      ++r.pos_;
      if (ws(r) == ']') return peek_err(r, "trailing comma");
      return peek_err(r, "trailing characters");
    }
    return expect(r, ']', "EOF while parsing a list", "trailing characters");
  }

  // Before each member: the key (true) or the closing brace (false, not
  // taken). The key may be a view of the scratch buffer.
  static Result<bool> next_key(Reader& r, bool& first, std::string_view& key) {
    // After a comma control falls through to the checks below, so a brace there is a trailing
    // comma and not the end. The caller must copy the key, or finish with it, before reading the
    // value, since an escaped string in the value overwrites the scratch buffer that the key may
    // be viewing.
    int c = ws(r);
    if (c == '}') return false;
    if (c == kEof) return peek_err(r, "EOF while parsing an object");
    if (first) {
      first = false;
    } else if (c == ',') {
      ++r.pos_;
      c = ws(r);
    } else {
      return peek_err(r, "expected `,` or `}`");
    }
    if (c == '"') {
      ++r.pos_;
      key = TOVIK_TRY(str(r));
      return true;
    }
    if (c == '}') return peek_err(r, "trailing comma");
    if (c == kEof) return peek_err(r, "EOF while parsing a value");
    return peek_err(r, "key must be a string");
  }

  static Result<void> colon(Reader& r) { return expect(r, ':', "EOF while parsing an object", "expected `:`"); }

  static Result<void> end_map(Reader& r) {
    if (ws(r) == ',') return peek_err(r, "trailing comma");
    return expect(r, '}', "EOF while parsing an object", "trailing characters");
  }

  // --- any value --------------------------------------------------------------

  // Reads any value strictly (strings checked, numbers in range, nesting
  // limited), into `out` when given.
  static Result<void> any(Reader& r, Value* out) {
    // With no `out` this is a check only, used for values that are held and read later. It
    // recurses once per nested container, and the depth limit in enter is what bounds the call
    // stack.
    const int c = ws(r);
    switch (c) {
      case kEof: return peek_err(r, "EOF while parsing a value");
      case 'n':
        ++r.pos_;
        TOVIK_TRY(ident(r, "ull"));
        if (out) *out = Value::null();
        return ok();
      case 't':
        ++r.pos_;
        TOVIK_TRY(ident(r, "rue"));
        if (out) *out = Value::boolean(true);
        return ok();
      case 'f':
        ++r.pos_;
        TOVIK_TRY(ident(r, "alse"));
        if (out) *out = Value::boolean(false);
        return ok();
      case '"': {
        ++r.pos_;
        const std::string_view s = TOVIK_TRY(str(r));
        if (out) *out = Value::string(std::string(s));
        return ok();
      }
      case '[': {
        TOVIK_TRY(enter(r));
        ++r.pos_;
        std::vector<Value> items;
        bool first = true;
        while (TOVIK_TRY(next_element(r, first))) {
          if (out) {
            items.emplace_back();
            // The new element is filled in place. The pointer holds because the nested call
            // touches only vectors of its own, and `items` does not grow until it returns.
            TOVIK_TRY(any(r, &items.back()));
          } else {
            TOVIK_TRY(any(r, nullptr));
          }
        }
        TOVIK_TRY(end_seq(r));
        leave(r);
        if (out) *out = Value::array(std::move(items));
        return ok();
      }
      case '{': {
        TOVIK_TRY(enter(r));
        ++r.pos_;
        std::vector<Member> members;
        bool first = true;
        std::string_view key;
        while (TOVIK_TRY(next_key(r, first, key))) {
          // Copied before the value is read, since the view may lie in the scratch buffer.
          std::string k(key);
          TOVIK_TRY(colon(r));
          if (out) {
            Value v;
            TOVIK_TRY(any(r, &v));
            members.push_back(Member{std::move(k), std::move(v)});
          } else {
            TOVIK_TRY(any(r, nullptr));
          }
        }
        TOVIK_TRY(end_map(r));
        leave(r);
        if (out) {
          keep_last(members);
          *out = Value::object(std::move(members));
        }
        return ok();
      }
      default:
        if (c == '-' || is_digit(c)) {
          const Number n = TOVIK_TRY(any_number(r));
          if (out) {
            switch (n.kind) {
              case Number::U: *out = Value::u64(n.u); break;
              case Number::I: *out = Value::i64(n.i); break;
              case Number::F: *out = Value::f64(n.f); break;
            }
          }
          return ok();
        }
        return peek_err(r, "expected value");
    }
  }

  // Of members given one key, the last value stays, in the place of the
  // first. Wide objects are sorted by key on the side (a peer can send an
  // object of any width, so no pairwise search).
  static void keep_last(std::vector<Member>& members, std::size_t from = 0) {
    // Works on the members from index `from` onward and leaves those before it untouched. With
    // a=1, b=2, a=3 the result is a=3, b=2. Keys stay in place until the closing loop, as they are
    // still being compared; only values move before that.
    const std::size_t n = members.size() - from;
    if (n < 2) return;
    Member* m = members.data() + from;
    std::vector<bool> dropped(n);
    if (n <= 16) {
      // Each member looks for an earlier one with its key that was not dropped, which can only be
      // the first of that key. Third and later repeats therefore also land in the first place, the
      // last one overwriting the rest.
      for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j)
          if (!dropped[j] && m[j].key == m[i].key) {
            m[j].value = std::move(m[i].value);
            dropped[i] = true;
            break;
          }
    } else {
      std::vector<std::size_t> order(n);
      for (std::size_t i = 0; i < n; ++i) order[i] = i;
      // The sort must be stable: indices with equal keys stay in input order, so in a run from a
      // to b the entry at a is the first occurrence and the one at b - 1 the last. Sorting indices
      // leaves the members themselves in their order.
      std::stable_sort(order.begin(), order.end(),
                       [m](std::size_t a, std::size_t b) { return m[a].key < m[b].key; });
      for (std::size_t a = 0; a < n;) {
        std::size_t b = a + 1;
        while (b < n && m[order[b]].key == m[order[a]].key) dropped[order[b++]] = true;
        if (b - a > 1) m[order[a]].value = std::move(m[order[b - 1]].value);
        a = b;
      }
    }
    // Closes the gaps in order. out is at most i, so a member is moved only onto a place already
    // dealt with, and the test for equality avoids moving a member onto itself.
    std::size_t out = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (!dropped[i]) {
        if (out != i) m[out] = std::move(m[i]);
        ++out;
      }
    members.resize(from + out);
  }

  // Skips one value of any depth with an explicit stack of open brackets.
  static Result<void> skip(Reader& r) {
    // Holds one byte per open bracket, so nesting uses this string and not the call stack, and the
    // depth limit of enter does not apply. The top byte tells which bracket must close and whether
    // a key is due.
    std::string stack;
    while (true) {
      // A value begins here.
      int c = ws(r);
      bool opened = false;
      switch (c) {
        case kEof: return peek_err(r, "EOF while parsing a value");
        case 'n': ++r.pos_; TOVIK_TRY(ident(r, "ull")); break;
        case 't': ++r.pos_; TOVIK_TRY(ident(r, "rue")); break;
        case 'f': ++r.pos_; TOVIK_TRY(ident(r, "alse")); break;
        case '"': ++r.pos_; TOVIK_TRY(ignore_str(r)); break;
        case '[':
        case '{':
          ++r.pos_;
          stack += static_cast<char>(c);
          opened = true;
          break;
        default:
          if (c == '-' || is_digit(c)) {
            TOVIK_TRY(ignore_number(r));
            break;
          }
          return peek_err(r, "expected value");
      }
      if (stack.empty()) return ok();
      // After a value or an opening bracket: close what ends here, then
      // move on to the next value.
      bool accept_comma = !opened;
      // For [[],1] the two brackets are pushed, the first ] pops one, the comma leaves this loop,
      // 1 is taken as a value, and the last ] empties the stack and ends the skip.
      while (true) {
        c = ws(r);
        const char frame = stack.back();
        if (c == ',' && accept_comma) {
          ++r.pos_;
          break;
        }
        if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
          ++r.pos_;
          stack.pop_back();
          if (stack.empty()) return ok();
          // The container just closed is itself a complete value in the one around it, so a comma
          // may follow.
          accept_comma = true;
          continue;
        }
        if (c == kEof)
          return peek_err(r, frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        if (accept_comma)
          return peek_err(r, frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        // Reached only just after an opening bracket, when something other than the end follows:
        // the first value or key begins here. After a comma the closing bracket is not looked for
        // again, so the value or key check refuses "[1,]".
        break;
      }
      if (stack.back() == '{') {
        c = ws(r);
        if (c == kEof) return peek_err(r, "EOF while parsing an object");
        if (c != '"') return peek_err(r, "key must be a string");
        ++r.pos_;
        TOVIK_TRY(ignore_str(r));
        TOVIK_TRY(colon(r));
      }
    }
  }

  // --- records ----------------------------------------------------------------

  static std::string with_elements(std::string_view expected, std::size_t n) {
    std::string s(expected);
    s += " with ";
    s += std::to_string(n);
    s += n == 1 ? " element" : " elements";
    return s;
  }

  static const FieldBase* find(const RecordLayout& layout, std::string_view key, std::size_t& index) {
    const auto& fields = layout.fields();
    // A search in declaration order; index is set only when a field is found. The position it
    // gives is the one used for Seen and for the array form.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i]->key() == key) {
        index = i;
        return fields[i].get();
      }
    }
    return nullptr;
  }

  static Error duplicate(const Reader& r, std::string_view key) {
    return err(r, "duplicate field `" + std::string(key) + "`");
  }
  static Error missing(const Reader& r, std::string_view key) {
    return err(r, "missing field `" + std::string(key) + "`");
  }

  // Settles the fields never seen; the first required one is refused.
  static std::optional<std::string_view> settle(const RecordLayout& layout, void* obj,
                                                const Seen& seen) {
    // Stops at the first missing required field and leaves the later ones unsettled, so the object
    // is complete only when nothing is returned.
    const auto& fields = layout.fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (seen[i]) continue;
      if (fields[i]->cls() == FieldClass::Required) return fields[i]->key();
      fields[i]->settle(obj);
    }
    return std::nullopt;
  }

  static Members* rest_of(const RecordLayout& layout, void* obj);

  // With `hold`, the members the record does not declare are held there
  // (the object form only) instead of kept or skipped.
  static Result<void> record(Reader& r, const RecordLayout& layout, void* obj, std::string_view expected,
                             std::vector<Held>* hold = nullptr) {
    // Accepts an object, with fields found by key, or an array, with fields taken in declaration
    // order. With `hold` the array form is refused, because array elements have no keys by which
    // to pass undeclared ones on.
    const int c = ws(r);
    if (c == '{') {
      TOVIK_TRY(enter(r));
      ++r.pos_;
      Seen seen(layout.fields().size());
      Members* rest = rest_of(layout, obj);
      if (rest) rest->clear();
      bool first = true;
      std::string_view key;
      while (TOVIK_TRY(next_key(r, first, key))) {
        std::size_t i = 0;
        if (const FieldBase* f = find(layout, key, i)) {
          // Checked before the colon, so the repeated value is not read and the error points at
          // the end of the second key.
          if (seen[i]) return duplicate(r, key);
          TOVIK_TRY(colon(r));
          TOVIK_TRY(f->read(r, obj));
          seen.set(i);
        } else if (hold) {
          TOVIK_TRY(hold_member(r, key, *hold));
        } else if (rest) {
          // The copy is needed because reading the value may overwrite the scratch buffer behind
          // the key.
          std::string k(key);
          TOVIK_TRY(colon(r));
          Value v;
          TOVIK_TRY(any(r, &v));
          rest->push_back(Member{std::move(k), std::move(v)});
        } else {
          TOVIK_TRY(colon(r));
          // Undeclared members go through the looser skip: the depth limit, number range and UTF-8
          // checks do not apply to them, unlike members that are kept or held.
          TOVIK_TRY(skip(r));
        }
      }
      if (rest) keep_last(*rest);
      // The missing key is only remembered here and reported after the closing brace is taken. A
      // badly closed object is thus reported as such first, and the missing-field error points at
      // the brace.
      const auto missing_key = settle(layout, obj, seen);
      TOVIK_TRY(end_map(r));
      leave(r);
      if (missing_key) return missing(r, *missing_key);
      return ok();
    }
    if (c == '[' && !hold) {
      TOVIK_TRY(enter(r));
      ++r.pos_;
      if (Members* rest = rest_of(layout, obj)) rest->clear();
      const auto& fields = layout.fields();
      bool first = true;
      bool ended = false;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!ended) ended = !TOVIK_TRY(next_element(r, first));
        if (!ended) {
          TOVIK_TRY(fields[i]->read(r, obj));
          continue;
        }
        // Stricter than the object form, which refuses only Required fields: once the array has
        // ended, each field left must be Defaulted. Elements beyond the last field are refused by
        // end_seq.
        if (fields[i]->cls() == FieldClass::Defaulted) {
          fields[i]->settle(obj);
          continue;
        }
        // Too short: the closing bracket is taken in before the refusal.
        if (ws(r) == ']') ++r.pos_;
        return err(r, "invalid length " + std::to_string(i) + ", expected " +
                          with_elements(expected, fields.size()));
      }
      TOVIK_TRY(end_seq(r));
      leave(r);
      return ok();
    }
    return peek_invalid_type(r, expected);
  }

  // Holds the member whose key was just read: the key, and where its value
  // begins, the value checked for form.
  static Result<void> hold_member(Reader& r, std::string_view key, std::vector<Held>& held) {
    // The key is copied first, as checking the value may overwrite the scratch buffer it views.
    // The value is then parsed twice, once here without a result and again from `begin` when its
    // type is known.
    Held h{std::string(key), 0};
    TOVIK_TRY(colon(r));
    ws(r);
    h.begin = r.pos_;
    TOVIK_TRY(any(r, nullptr));
    held.push_back(std::move(h));
    return ok();
  }

  // Reads a record from held members, under the held-value rules; `depth` is
  // the nesting of the object that held them.
  static Result<void> reread(Reader& r, const RecordLayout& layout, void* obj, std::string_view expected,
                             const std::vector<Held>& held, bool as_array, std::size_t end, int depth) {
    // While held_ is set, enumerations and variant names may also be given by position. The old
    // flag is put back on success and failure alike, since one held value can lie inside another.
    // `depth` is the remaining depth to start from, not the number of levels used.
    const bool was_held = r.held_;
    r.held_ = true;
    r.remaining_depth_ = depth;
    auto res = record_held(r, layout, obj, expected, held, as_array, end);
    r.held_ = was_held;
    r.remaining_depth_ = depth;
    return res;
  }

  // A record whose undeclared members are held and read as `inner`.
  static Result<void> flattened(Reader& r, const RecordLayout& layout, void* obj, const RecordLayout& inner,
                                void* inner_obj) {
    // The outer record takes its own fields first and the inner one sees only what is left, so a
    // key declared by both goes to the outer. Members that neither declares are dropped unless the
    // inner record has a rest field.
    std::vector<Held> held;
    TOVIK_TRY(record(r, layout, obj, layout.expected(), &held));
    const std::size_t end = r.pos_;
    // The object has been left by now, so its inside is one lower: with 10 remaining here, the
    // held values are read with 9, the same as when they were checked.
    const int outside = r.remaining_depth_;
    // The held values stood one level inside the object.
    TOVIK_TRY(reread(r, inner, inner_obj, inner.expected(), held, false, end, outside - 1));
    r.pos_ = end;
    r.remaining_depth_ = outside;
    return ok();
  }

  // A record read from the members held by a tagged union.
  static Result<void> record_held(Reader& r, const RecordLayout& layout, void* obj, std::string_view expected,
                                  const std::vector<Held>& held, bool as_array, std::size_t end) {
    Members* rest = rest_of(layout, obj);
    if (rest) rest->clear();
    const auto& fields = layout.fields();
    if (!as_array) {
      Seen seen(fields.size());
      for (const Held& h : held) {
        std::size_t i = 0;
        if (const FieldBase* f = find(layout, h.key, i)) {
          if (seen[i]) {
            // Rereading jumps between values, so the position is set behind the whole object
            // before the error is made. The key's own place was not stored.
            r.pos_ = end;
            return duplicate(r, h.key);
          }
          // Held members are visited in input order, each by jumping to its value. A member that
          // matches no field is passed over when there is no rest field; its form was checked when
          // it was held.
          r.pos_ = h.begin;
          TOVIK_TRY(f->read(r, obj));
          seen.set(i);
        } else if (rest) {
          r.pos_ = h.begin;
          Value v;
          TOVIK_TRY(any(r, &v));
          rest->push_back(Member{h.key, std::move(v)});
        }
      }
      if (rest) keep_last(*rest);
      r.pos_ = end;
      if (const auto missing_key = settle(layout, obj, seen)) return missing(r, *missing_key);
      return ok();
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < held.size()) {
        r.pos_ = held[i].begin;
        TOVIK_TRY(fields[i]->read(r, obj));
        continue;
      }
      if (fields[i]->cls() == FieldClass::Defaulted) {
        fields[i]->settle(obj);
        continue;
      }
      r.pos_ = end;
      return err(r, "invalid length " + std::to_string(i) + ", expected " +
                        with_elements(expected, fields.size()));
    }
    // The error points at the first element that has no field: with two fields and three held
    // elements that is the one at index 2.
    if (held.size() > fields.size()) {
      r.pos_ = held[fields.size()].begin;
      return peek_err(r, "trailing characters");
    }
    r.pos_ = end;
    return ok();
  }

  // --- variant names ----------------------------------------------------------

  static std::string one_of(const std::vector<std::string>& names) {
    // Expects at least one name; lookup handles an empty list before calling.
    std::string s;
    if (names.size() == 1) return "`" + names[0] + "`";
    if (names.size() == 2) return "`" + names[0] + "` or `" + names[1] + "`";
    s = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) s += ", ";
      s += "`" + names[i] + "`";
    }
    return s;
  }

  // The variant named `found`; names.size() for a name it does not know
  // when the enumeration is lenient (it has a variant for every other word).
  static Result<std::size_t> lookup(const Reader& r, const std::vector<std::string>& names, std::string_view found,
                                    bool lenient = false) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == found) return i;
    // names.size() lies one past the valid indices, so a lenient caller must test for it before
    // using the result as an index.
    if (lenient) return names.size();
    if (names.empty()) return err(r, "unknown variant `" + std::string(found) + "`, there are no variants");
    return err(r, "unknown variant `" + std::string(found) + "`, expected " + one_of(names));
  }

  // A variant identifier: a string naming a variant, or, inside held
  // members, the variant's position.
  static Result<std::size_t> variant_id(Reader& r, const std::vector<std::string>& names) {
    const int c = ws(r);
    if (c == '"') {
      ++r.pos_;
      const std::string_view s = TOVIK_TRY(str(r));
      return lookup(r, names, s);
    }
    // Positions count from 0: with three names 0 to 2 are accepted and 3 is refused as a wrong
    // value. A minus sign is not a digit, so a negative number falls through to the wrong-type
    // error below.
    if (r.held_ && is_digit(c)) {
      const Number n = TOVIK_TRY(any_number(r));
      if (n.kind == Number::U) {
        if (n.u < names.size()) return static_cast<std::size_t>(n.u);
        return invalid_value(r, describe(n), "variant index 0 <= i < " + std::to_string(names.size()));
      }
      return invalid_type(r, describe(n), "variant identifier");
    }
    return peek_invalid_type(r, "variant identifier");
  }

  // --- enumerations -------------------------------------------------------------

  static Result<std::size_t> plain_enum(Reader& r, const std::vector<std::string>& names, bool lenient) {
    // A string is accepted in both modes. Outside held values the only other form is an object
    // with exactly one member, the name mapped to null, as in {"a":null}; inside held values
    // held_enum decides.
    const int c = ws(r);
    if (c == '"') {
      ++r.pos_;
      const std::string_view s = TOVIK_TRY(str(r));
      return lookup(r, names, s, lenient);
    }
    if (r.held_) return held_enum(r, names, lenient);
    if (c == '{') {
      TOVIK_TRY(enter(r));
      ++r.pos_;
      const int k = ws(r);
      if (k == '}') return peek_err(r, "expected value");
      if (k == kEof) return peek_err(r, "EOF while parsing a value");
      if (k != '"') return peek_err(r, "key must be a string");
      ++r.pos_;
      const std::string_view s = TOVIK_TRY(str(r));
      // Looked up before the colon is read, while the view of the name is still good.
      const std::size_t index = TOVIK_TRY(lookup(r, names, s, lenient));
      TOVIK_TRY(colon(r));
      TOVIK_TRY(unit(r));
      const int e = ws(r);
      if (e == kEof) return err(r, "EOF while parsing an object");
      if (e != '}') return err(r, "expected value");
      ++r.pos_;
      leave(r);
      return index;
    }
    if (c == kEof) return peek_err(r, "EOF while parsing a value");
    return peek_err(r, "expected value");
  }

  static Result<void> unit(Reader& r) {
    const int c = ws(r);
    if (c == 'n') {
      ++r.pos_;
      return ident(r, "ull");
    }
    if (c == kEof) return peek_err(r, "EOF while parsing a value");
    return peek_invalid_type(r, "unit");
  }

  // An enumeration inside held members: a string, a map of one member, or
  // the variant's position.
  static Result<std::size_t> held_enum(Reader& r, const std::vector<std::string>& names, bool lenient) {
    const int c = ws(r);
    // An unknown position is treated like an unknown name: a lenient enumeration gives
    // names.size(), others refuse it. Negative and floating numbers are refused even when lenient.
    if (c == '-' || is_digit(c)) {
      const Number n = TOVIK_TRY(any_number(r));
      if (n.kind != Number::U) return invalid_type(r, describe(n), "variant identifier");
      if (n.u < names.size()) return static_cast<std::size_t>(n.u);
      if (lenient) return names.size();
      return invalid_value(r, describe(n), "variant index 0 <= i < " + std::to_string(names.size()));
    }
    if (c != '{') return peek_invalid_type(r, "string or map");
    const std::size_t begin = r.pos_;
    // The first pass checks the whole map and finds its end. The second, from just inside the
    // brace, counts the members and notes the first name and where its value begins; as the form
    // is known to be right, it can use skip and leaves the depth alone.
    TOVIK_TRY(any(r, nullptr));
    const std::size_t end = r.pos_;
    r.pos_ = begin + 1;
    bool first = true;
    std::string_view key;
    std::size_t count = 0;
    std::string name;
    std::size_t value_at = 0;
    while (TOVIK_TRY(next_key(r, first, key))) {
      if (count++ == 0) name = key;
      TOVIK_TRY(colon(r));
      ws(r);
      if (count == 1) value_at = r.pos_;
      TOVIK_TRY(skip(r));
    }
    r.pos_ = end;
    // Judged before the name is looked up, so an empty map or one with two members gets this
    // error, pointing at the map's end, whatever its keys are.
    if (count != 1) return invalid_value(r, "map", "map with a single key");
    const std::size_t index = TOVIK_TRY(lookup(r, names, name, lenient));
    r.pos_ = value_at;
    TOVIK_TRY(unit(r));
    r.pos_ = end;
    return index;
  }

  // --- tagged unions --------------------------------------------------------------

  // Reads the payload of variant `v` from what was held.
  static Result<void> dispatch(Reader& r, const UnionSpec& layout, std::size_t v, void* u,
                               const std::vector<Held>& held, bool as_array, std::size_t end) {
    // The variant is put into the union before its fields are read, so after a failure the union
    // may hold a partly read payload. A Unit variant ignores the held members, which were already
    // checked for form.
    const VariantBase& variant = *layout.variants()[v];
    void* payload = variant.emplace(u);
    if (variant.shape() == VariantShape::Unit) {
      r.pos_ = end;
      return ok();
    }
    return reread(r, *variant.record(), payload, layout.expected_of(v), held, as_array, end, r.remaining_depth_);
  }

  // The tag may stand anywhere in an object, so every other member is held until the end and only
  // then read as the chosen variant's record. The closing bracket is taken before the payload is
  // read, so a malformed end is reported ahead of an error in the payload's types.
  static Result<void> internally_tagged(Reader& r, const UnionSpec& layout, void* u) {
    const int c = ws(r);
    if (c != '{' && c != '[') return peek_invalid_type(r, layout.expected());
    TOVIK_TRY(enter(r));
    ++r.pos_;
    std::vector<Held> held;
    held.reserve(8);
    std::optional<std::size_t> tag;
    // The depth inside the bracket. The held values are read again at this level, although the
    // bracket that closes them has been passed by then.
    const int depth_inside = r.remaining_depth_;
    const bool as_array = c == '[';
    bool first = true;
    if (as_array) {
      if (TOVIK_TRY(next_element(r, first))) {
        // In the array form the tag has to be the first element and the rest fill the record's
        // fields by position: ["a",1,2] gives variant a with 1 and 2 as its first two fields. An
        // empty array ends up as a missing tag.
        tag = TOVIK_TRY(variant_id(r, layout.names()));
        while (TOVIK_TRY(next_element(r, first))) {
          held.push_back(Held{{}, r.pos_});
          TOVIK_TRY(any(r, nullptr));
        }
      }
      TOVIK_TRY(end_seq(r));
    } else {
      std::string_view key;
      while (TOVIK_TRY(next_key(r, first, key))) {
        if (key == layout.tag()) {
          if (tag) return duplicate(r, key);
          TOVIK_TRY(colon(r));
          tag = TOVIK_TRY(variant_id(r, layout.names()));
        } else {
          TOVIK_TRY(hold_member(r, key, held));
        }
      }
      TOVIK_TRY(end_map(r));
    }
    if (!tag) return missing(r, layout.tag());
    const std::size_t end = r.pos_;
    r.remaining_depth_ = depth_inside;
    TOVIK_TRY(dispatch(r, layout, *tag, u, held, as_array, end));
    // A payload read leaves the position at the last place it jumped to, so it is set behind the
    // union again before the caller goes on.
    r.pos_ = end;
    r.remaining_depth_ = depth_inside;
    leave(r);
    return ok();
  }

  // The payload of an adjacently tagged variant, read where it stands.
  static Result<void> adjacent_payload(Reader& r, const UnionSpec& layout, std::size_t v, void* u) {
    // Struct reads a record in either of its forms, Newtype hands over to the payload reader
    // stored under the same index, and what remains must be null.
    const VariantBase& variant = *layout.variants()[v];
    void* payload = variant.emplace(u);
    if (variant.shape() == VariantShape::Struct) {
      return record(r, *variant.record(), payload, layout.expected_of(v));
    }
    if (variant.shape() == VariantShape::Newtype) return layout.payloads()[v]->read(r, payload);
    return unit(r);
  }

  static Result<void> adjacently_tagged(Reader& r, const UnionSpec& layout, void* u) {
    const std::string& expected = layout.expected();
    const int c = ws(r);
    if (c != '{' && c != '[') return peek_invalid_type(r, expected);
    TOVIK_TRY(enter(r));
    ++r.pos_;
    bool first = true;
    if (c == '[') {
      // The array form is exactly the tag and then the content. When it is too short the closing
      // bracket is taken first so that the error points at it; a third element is refused by
      // end_seq.
      if (!TOVIK_TRY(next_element(r, first))) {
        if (ws(r) == ']') ++r.pos_;
        return err(r, "invalid length 0, expected " + expected);
      }
      const std::size_t v = TOVIK_TRY(variant_id(r, layout.names()));
      if (!TOVIK_TRY(next_element(r, first))) {
        if (ws(r) == ']') ++r.pos_;
        return err(r, "invalid length 1, expected " + expected);
      }
      TOVIK_TRY(adjacent_payload(r, layout, v, u));
      TOVIK_TRY(end_seq(r));
      leave(r);
      return ok();
    }
    std::optional<std::size_t> tag;
    bool have_content = false;
    std::optional<std::size_t> held_at;
    std::string_view key;
    while (TOVIK_TRY(next_key(r, first, key))) {
      if (key == layout.tag()) {
        if (tag) return duplicate(r, key);
        TOVIK_TRY(colon(r));
        tag = TOVIK_TRY(variant_id(r, layout.names()));
        // The content came first and was only checked, so it is read now from where it stands, and
        // reading then returns to just after the tag. Both are members of the same object, so the
        // remaining depth is already right. Held rules apply on this path only: with the tag
        // first, variants inside the content cannot be given by position.
        if (held_at) {
          const std::size_t here = r.pos_;
          const bool was_held = r.held_;
          r.pos_ = *held_at;
          r.held_ = true;
          auto res = adjacent_payload(r, layout, *tag, u);
          // Restored before the result is tested, so a failure does not leave the flag set.
          r.held_ = was_held;
          if (!res) return res;
          r.pos_ = here;
        }
      } else if (key == layout.content()) {
        if (have_content) return duplicate(r, key);
        TOVIK_TRY(colon(r));
        have_content = true;
        if (tag) {
          TOVIK_TRY(adjacent_payload(r, layout, *tag, u));
        } else {
          ws(r);
          held_at = r.pos_;
          TOVIK_TRY(any(r, nullptr));
        }
      } else {
        TOVIK_TRY(colon(r));
        TOVIK_TRY(skip(r));
      }
    }
    TOVIK_TRY(end_map(r));
    leave(r);
    if (!tag) return missing(r, layout.tag());
    // The content member is required even for a variant without data, which must then carry null.
    if (!have_content) return missing(r, layout.content());
    return ok();
  }
};

// Gives null when the layout has no rest field. A rest field must derive from RestBase, because
// the cast in the return statement is not checked; set_rest accepts a FieldBase and cannot enforce
// this.
Members* Engine::rest_of(const RecordLayout& layout, void* obj) {
  const FieldBase* rest = layout.rest();
  if (!rest) return nullptr;
  rest->settle(obj);
  // The rest field's settle clears it; reading appends through members().
  return &static_cast<const detail::RestBase*>(rest)->members(obj);
}

// ---------------------------------------------------------------------------
// Reader

Reader::Reader(std::string_view input) : in_(input) {}

Result<void> Reader::finish() {
  // To be called after the top-level value: nothing but white space may remain, so "1 2" is
  // refused at the 2.
  if (Engine::ws(*this) != kEof) return Engine::peek_err(*this, "trailing characters");
  return ok();
}

Error Reader::error(std::string_view message) const { return Engine::err(*this, message); }

Result<void> Reader::read_string(std::string& out, std::string_view expected) {
  const int c = Engine::ws(*this);
  if (c == '"') {
    ++pos_;
    const std::string_view s = TOVIK_TRY(Engine::str(*this));
    // A copy, so the result does not depend on the input or the scratch buffer.
    out.assign(s);
    return ok();
  }
  if (c == kEof) return Engine::peek_err(*this, "EOF while parsing a value");
  return Engine::peek_invalid_type(*this, expected);
}

Result<void> Reader::read_string_view(std::string_view& out) {
  const int c = Engine::ws(*this);
  if (c == '"') {
    ++pos_;
    // No copy is made: the view points into the input, or into the scratch buffer when the string
    // has an escape, and then the next escaped string overwrites it.
    out = TOVIK_TRY(Engine::str(*this));
    return ok();
  }
  if (c == kEof) return Engine::peek_err(*this, "EOF while parsing a value");
  return Engine::peek_invalid_type(*this, "a string");
}

Result<void> Reader::read_bool(bool& out) {
  const int c = Engine::ws(*this);
  if (c == 't') {
    ++pos_;
    TOVIK_TRY(Engine::ident(*this, "rue"));
    out = true;
    return ok();
  }
  if (c == 'f') {
    ++pos_;
    TOVIK_TRY(Engine::ident(*this, "alse"));
    out = false;
    return ok();
  }
  if (c == kEof) return Engine::peek_err(*this, "EOF while parsing a value");
  return Engine::peek_invalid_type(*this, "a boolean");
}

namespace {

// A number for an integer field of `expected`, within [lo, hi] for negative
// and up to `max` for unsigned values.
Result<Number> integer(Reader& r, std::string_view expected) {
  const int c = Engine::ws(r);
  if (c == kEof) return Engine::peek_err(r, "EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return Engine::peek_invalid_type(r, expected);
  const Number n = TOVIK_TRY(Engine::any_number(r));
  // The kind decides, not the value: 1.0 and 1e3 are refused as floating point although they are
  // whole, and so are -0 and 18446744073709551616, which does not fit 64 bits.
  if (n.kind == Number::F) return Engine::invalid_type(r, describe(n), expected);
  return n;
}

}  // namespace

Result<void> Reader::read_u64(std::uint64_t& out, std::string_view expected) {
  const Number n = TOVIK_TRY(integer(*this, expected));
  if (n.kind == Number::I) return Engine::invalid_value(*this, describe(n), expected);
  out = n.u;
  return ok();
}

Result<void> Reader::read_u32(std::uint32_t& out) {
  const Number n = TOVIK_TRY(integer(*this, "u32"));
  if (n.kind == Number::I || n.u > UINT32_MAX) return Engine::invalid_value(*this, describe(n), "u32");
  out = static_cast<std::uint32_t>(n.u);
  return ok();
}

Result<void> Reader::read_i64(std::int64_t& out) {
  const Number n = TOVIK_TRY(integer(*this, "i64"));
  if (n.kind == Number::I) {
    out = n.i;
    return ok();
  }
  // Only the upper end needs a test, since number has already turned anything below INT64_MIN into
  // a floating one.
  if (n.u > static_cast<std::uint64_t>(INT64_MAX)) return Engine::invalid_value(*this, describe(n), "i64");
  out = static_cast<std::int64_t>(n.u);
  return ok();
}

Result<void> Reader::read_f64(double& out) {
  const int c = Engine::ws(*this);
  if (c == kEof) return Engine::peek_err(*this, "EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return Engine::peek_invalid_type(*this, "f64");
  const Number n = TOVIK_TRY(Engine::any_number(*this));
  // Whole numbers are welcome here, but above 2^53 the conversion may round them to the nearest
  // double.
  switch (n.kind) {
    case Number::U: out = static_cast<double>(n.u); break;
    case Number::I: out = static_cast<double>(n.i); break;
    case Number::F: out = n.f; break;
  }
  return ok();
}

Result<bool> Reader::read_null() {
  // False means another value or the end of the input stands here; only white space was taken, so
  // the caller can go on to read the value. Once an n is seen it must be null, and anything else
  // is an error and not false.
  if (Engine::ws(*this) != 'n') return false;
  ++pos_;
  TOVIK_TRY(Engine::ident(*this, "ull"));
  return true;
}

Result<void> Reader::read_seq(FnRef<Result<void>(Reader&)> element) {
  const int c = Engine::ws(*this);
  if (c == kEof) return Engine::peek_err(*this, "EOF while parsing a value");
  if (c != '[') return Engine::peek_invalid_type(*this, "a sequence");
  TOVIK_TRY(Engine::enter(*this));
  // The callback must take in exactly one value per call, as next_element expects to find a comma
  // or the closing bracket afterwards.
  ++pos_;
  bool first = true;
  while (TOVIK_TRY(Engine::next_element(*this, first))) TOVIK_TRY(element(*this));
  TOVIK_TRY(Engine::end_seq(*this));
  Engine::leave(*this);
  return ok();
}

Result<void> Reader::read_tuple(std::size_t n, FnRef<Result<void>(Reader&, std::size_t index)> element) {
  const std::string expected = "a tuple of size " + std::to_string(n);
  const int c = Engine::ws(*this);
  if (c == kEof) return Engine::peek_err(*this, "EOF while parsing a value");
  if (c != '[') return Engine::peek_invalid_type(*this, expected);
  TOVIK_TRY(Engine::enter(*this));
  ++pos_;
  bool first = true;
  // Exactly n elements are wanted. Too few are refused here with the number found, and too many by
  // end_seq after the loop; with n of 0 only an empty array passes.
  for (std::size_t i = 0; i < n; ++i) {
    if (!TOVIK_TRY(Engine::next_element(*this, first))) {
      if (Engine::ws(*this) == ']') ++pos_;
      return Engine::err(*this, "invalid length " + std::to_string(i) + ", expected " + expected);
    }
    TOVIK_TRY(element(*this, i));
  }
  TOVIK_TRY(Engine::end_seq(*this));
  Engine::leave(*this);
  return ok();
}

Result<void> Reader::read_map(FnRef<Result<void>(Reader&, std::string&& key)> member, std::string_view expected) {
  const int c = Engine::ws(*this);
  if (c == kEof) return Engine::peek_err(*this, "EOF while parsing a value");
  if (c != '{') return Engine::peek_invalid_type(*this, expected);
  TOVIK_TRY(Engine::enter(*this));
  ++pos_;
  bool first = true;
  std::string_view key;
  while (TOVIK_TRY(Engine::next_key(*this, first, key))) {
    // The callback gets its own copy of the key, as reading the value may overwrite the view, and
    // starts just before the value, with the colon already taken. Repeated keys are passed on as
    // they come, so the callback decides what they mean.
    std::string k(key);
    TOVIK_TRY(Engine::colon(*this));
    TOVIK_TRY(member(*this, std::move(k)));
  }
  TOVIK_TRY(Engine::end_map(*this));
  Engine::leave(*this);
  return ok();
}

Result<void> Reader::read_value(Value& out) { return Engine::any(*this, &out); }

// Accepts more than read_value does: a number too large for a double, a lone surrogate escape or
// nesting beyond the depth limit passes when skipped.
Result<void> Reader::skip() { return Engine::skip(*this); }

// ---------------------------------------------------------------------------
// Records, enumerations, unions

RecordLayout::RecordLayout(std::string_view name) : name_(name), expected_("struct " + std::string(name)) {}
RecordLayout::RecordLayout(RecordLayout&&) noexcept = default;
RecordLayout& RecordLayout::operator=(RecordLayout&&) noexcept = default;
RecordLayout::~RecordLayout() = default;

// The order of the calls is part of the format, since the array form fills fields by position.
void RecordLayout::add(std::unique_ptr<FieldBase> field) { fields_.push_back(std::move(field)); }
void RecordLayout::set_rest(std::unique_ptr<FieldBase> rest) { rest_ = std::move(rest); }
// Needs at least one field, as back on an empty vector is undefined.
FieldBase& RecordLayout::last() { return *fields_.back(); }

Result<void> RecordLayout::read(Reader& r, void* obj) const { return Engine::record(r, *this, obj, expected_); }
Result<void> RecordLayout::read_as(Reader& r, void* obj, std::string_view expected) const {
  return Engine::record(r, *this, obj, expected);
}
Result<void> RecordLayout::read_flattened(Reader& r, void* obj, const RecordLayout& inner, void* inner_obj) const {
  return Engine::flattened(r, *this, obj, inner, inner_obj);
}

EnumSpec::EnumSpec(std::vector<std::pair<std::int64_t, std::string>> variants, std::optional<std::int64_t> otherwise)
    : otherwise_(otherwise) {
  // values_ and names_ run in parallel, so the index that lookup finds among the names also picks
  // the value.
  for (auto& [v, s] : variants) {
    values_.push_back(v);
    names_.push_back(std::move(s));
  }
}

Result<std::int64_t> EnumSpec::read(Reader& r) const {
  const std::size_t i = TOVIK_TRY(Engine::plain_enum(r, names_, otherwise_.has_value()));
  // An index past the end comes back only from a lenient lookup, and the lookup is lenient only
  // when otherwise_ is set, so the dereference has a value to give.
  return i < values_.size() ? values_[i] : *otherwise_;
}

std::string_view EnumSpec::spelling(std::int64_t value) const {
  // The first variant with the value wins. A value without a name, such as one that came from
  // otherwise_, gives an empty view.
  for (std::size_t i = 0; i < values_.size(); ++i)
    if (values_[i] == value) return names_[i];
  return {};
}

UnionSpec::UnionSpec(std::string_view name, Tagging tagging, std::string_view tag, std::string_view content)
    : name_(name),
      expected_((tagging == Tagging::Internal ? "internally tagged enum " : "adjacently tagged enum ") +
                std::string(name)),
      tagging_(tagging),
      tag_(tag),
      content_(content) {}
UnionSpec::UnionSpec(UnionSpec&&) noexcept = default;
UnionSpec::~UnionSpec() = default;

void UnionSpec::add(std::unique_ptr<VariantBase> v, std::unique_ptr<detail::PayloadBase> payload) {
  // The four lists grow together, one entry per call, because the index found in names_ is used
  // for the other three as well. Adding to one alone would pair a tag with the wrong record or
  // payload reader.
  names_.emplace_back(v->spelling());
  std::string expected;
  if (v->record()) {
    // The wording used when the payload has the wrong kind. For a union A with a record B it is
    // "struct variant A::B" for the Struct shape and "struct B" for others; without a record it
    // stays empty.
    expected = v->shape() == VariantShape::Struct ? "struct variant " + name_ + "::" + v->record()->name()
                                                  : "struct " + v->record()->name();
  }
  variant_expected_.push_back(std::move(expected));
  variants_.push_back(std::move(v));
  payloads_.push_back(std::move(payload));
}

Result<void> UnionSpec::read(Reader& r, void* u) const {
  if (tagging_ == Tagging::Internal) return Engine::internally_tagged(r, *this, u);
  return Engine::adjacently_tagged(r, *this, u);
}

}  // namespace tovik::json

// The writers, the value forms of the engine's own types and Value.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "protocol/base64.h"
#include "protocol/hex.h"
#include "protocol/json/json.h"
#include "protocol/json/text.h"
#include "protocol/utf8.h"

namespace tovik::json {

// ---------------------------------------------------------------------------
// Texts

std::string format_f64(double d) {
  // JSON has no text for these three, so they only suit messages: Writer::f64 turns non-finite
  // numbers into null before it gets here.
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
  std::string out;
  // The sign bit is tested instead of d < 0 so that negative zero keeps its sign and comes out as
  // "-0.0". From here on d is not negative.
  if (std::signbit(d)) {
    out += '-';
    d = -d;
  }
  // Zero leaves early, with any sign already in out, so the layout below deals only with positive
  // numbers.
  if (d == 0) return out + "0.0";
  // The shortest digits and their exponent, then laid out plainly for
  // moderate exponents and as d.ddde±x otherwise.
  char buf[64];
  // Without a precision argument, to_chars gives the fewest digits that read back as the same
  // double, such as "1.5e+00" for 1.5.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  int exp10 = 0;
  // from_chars accepts a minus but not a plus, so a '+' after the 'e' has to be stepped over or
  // exp10 would stay 0.
  std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  // For 1.5 the digits are "15" and exp10 is 0, so k = -1 and kk = 1: one digit stands before the
  // point.
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // position of the decimal point
  // Whole numbers of up to 16 digits: 1e15 has k = 15 and kk = 16 and is written out in full with
  // ".0", while 1e16 has kk = 17 and falls through to the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions: 0.001 has the digit "1" and kk = -2, so two zeros go between the point and
    // the digit. The smallest kk taken here is -4, as in 0.00001.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // One digit goes before the point, so the exponent is kk - 1: 1.2345e-7 has kk = -6 and gets
    // "e-7" back. A single digit gets no point, as in "1e21".
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string debug_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t p = 0;
  while (p < text.size()) {
    const std::size_t before = p;
    const auto c = utf8::next(text, p);
    if (!c) {
      // Not reachable for strings the reader accepted; shown byte by byte.
      out += "\\x";
      out += kHex[static_cast<unsigned char>(text[before]) >> 4];
      out += kHex[static_cast<unsigned char>(text[before]) & 0xF];
      // Moves exactly one byte past the bad start, so decoding resumes at the very next byte and
      // the loop always advances.
      p = before + 1;
      continue;
    }
    switch (*c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (*c < 0x20 || (*c >= 0x7F && *c < 0xA0)) {
          std::string digits;
          std::uint32_t v = *c;
          do {
            // Digits come out lowest first, hence the insertion at the front.
            digits.insert(digits.begin(), kHex[v & 0xF]);
            v >>= 4;
          } while (v);
          out += "\\u{" + digits + "}";
        } else {
          out.append(text.substr(before, p - before));
        }
    }
  }
  out += '"';
  return out;
}

namespace {

struct EscapeTable {
  char e[256];
  constexpr EscapeTable() : e{} {
    // All control bytes get the long form first; the lines below then overwrite those that have a
    // short one, so the order matters.
    for (int i = 0; i < 0x20; ++i) e[i] = 'u';
    e[0x08] = 'b';
    e[0x09] = 't';
    e[0x0A] = 'n';
    e[0x0C] = 'f';
    e[0x0D] = 'r';
    e[static_cast<unsigned char>('"')] = '"';
    e[static_cast<unsigned char>('\\')] = '\\';
  }
};
constexpr EscapeTable kEscape;

}  // namespace

// Copies stretches of plain bytes in one go and breaks them only at bytes that need an escape.
// Bytes from 0x80 up pass through unchecked, so the text must already be valid UTF-8; Writer sees
// to that with writable().
void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Start of the bytes not yet copied to out. Each escape first flushes text[run, i) and then sets
  // run past the escaped byte.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char e = kEscape.e[static_cast<unsigned char>(text[i])];
    if (!e) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out += '\\';
    out += e;
    if (e == 'u') {
      const auto b = static_cast<unsigned char>(text[i]);
      out += "00";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

// ---------------------------------------------------------------------------
// Writer

Writer::Writer(Style style, Text text) : style_(style), text_(text) { out_.reserve(256); }

Writer::Writer(Style style, Text text, std::string buffer) : style_(style), text_(text), out_(std::move(buffer)) {
  // Drops the old contents of the buffer handed in but keeps its capacity, so storage can be
  // reused from one document to the next.
  out_.clear();
}

// Writes whatever must stand between the previous item and the next one. It has to run exactly
// once before each value and each key. levels_ holds one flag per open container, true once that
// container has an item.
void Writer::before_value() {
  // A value right after its key belongs to the item the key has already opened, so it gets no
  // comma or new line of its own.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // The outermost value stands in no container and has nothing before it.
  if (levels_.empty()) return;
  const bool first = !levels_.back();
  levels_.back() = true;
  if (style_ == Style::Compact) {
    if (!first) out_ += ',';
    return;
  }
  out_ += first ? "\n" : ",\n";
  out_.append(levels_.size() * 2, ' ');
}

void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}
namespace {

template <class N>
void append_integer(std::string& out, N n) {
  // The longest results, 18446744073709551615 and -9223372036854775808, take 20 characters, so the
  // conversion cannot run out of room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

}  // namespace

void Writer::u64(std::uint64_t n) {
  before_value();
  append_integer(out_, n);
}
void Writer::i64(std::int64_t n) {
  before_value();
  append_integer(out_, n);
}
void Writer::f64(double d) {
  // JSON cannot express NaN or infinity, so null takes their place. null() calls before_value
  // itself, hence the return before the call below.
  if (!std::isfinite(d)) {
    null();
    return;
  }
  before_value();
  out_ += format_f64(d);
}
namespace {

// Gathers the high bits of all bytes first: pure ASCII is valid UTF-8 as it stands, and only other
// text pays for the full check.
bool valid_text(std::string_view text) {
  unsigned char high = 0;
  for (char c : text) high |= static_cast<unsigned char>(c);
  return (high & 0x80) == 0 || utf8::is_valid(text);
}

}  // namespace

// Tells the caller which text to write: true for the one passed in, false for the repaired copy in
// fixed_. That copy lasts only until the next repair, so it must be written at once.
bool Writer::writable(std::string_view text) {
  if (valid_text(text)) return true;
  if (text_ == Text::Lossy) {
    fixed_ = utf8::lossy(text);
    return false;
  }
  fail(Error::invalid("text contains invalid UTF-8 characters"));
  // The bad text still goes into the output, but finish() will return the recorded failure in
  // place of that output.
  return true;
}

void Writer::string(std::string_view text) {
  const bool as_is = writable(text);
  before_value();
  append_string(out_, as_is ? text : std::string_view(fixed_));
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  levels_.push_back(false);
}
// A key counts as the item of its object, so it takes the comma and indentation; setting
// after_key_ then makes the next value follow on the same line. Exactly one value must come after
// each key.
void Writer::key(std::string_view key) {
  const bool as_is = writable(key);
  before_value();
  append_string(out_, as_is ? key : std::string_view(fixed_));
  out_ += style_ == Style::Compact ? ":" : ": ";
  after_key_ = true;
}
void Writer::end_object() { close('}'); }
void Writer::begin_array() {
  before_value();
  out_ += '[';
  levels_.push_back(false);
}
void Writer::end_array() { close(']'); }
// Needs an open container, since back() on an empty levels_ is undefined. The level is popped
// before indenting, which lines the bracket up with the line that opened it. An empty container
// stays on one line, as "{}" or "[]".
void Writer::close(char bracket) {
  const bool any = levels_.back();
  levels_.pop_back();
  if (any && style_ == Style::Pretty) {
    out_ += '\n';
    out_.append(levels_.size() * 2, ' ');
  }
  out_ += bracket;
}

void Writer::fail(Error error) {
  // Only the first failure is kept; later ones are often its consequences. Writing goes on after
  // it, so callers need not check at each step.
  if (!failure_) failure_ = std::move(error);
}

// Uses up the writer: the text or the failure is moved out. After a failure the partial output is
// not returned.
Result<std::string> Writer::finish() && {
  if (failure_) return std::move(*failure_);
  return std::move(out_);
}

std::string lossy_text(Writer&& w) {
  // A lossy writer refuses no text; what is left to fail (a union holding
  // no declared variant) cannot be built.
  auto out = std::move(w).finish();
  return out ? std::move(out).take() : std::string("null");
}

// ---------------------------------------------------------------------------
// Value forms

Result<void> json_read(Reader& r, std::string& v) { return r.read_string(v); }
Result<void> json_read(Reader& r, bool& v) { return r.read_bool(v); }
Result<void> json_read(Reader& r, std::uint32_t& v) { return r.read_u32(v); }
Result<void> json_read(Reader& r, std::uint64_t& v) { return r.read_u64(v); }
Result<void> json_read(Reader& r, std::int64_t& v) { return r.read_i64(v); }
Result<void> json_read(Reader& r, double& v) { return r.read_f64(v); }
Result<void> json_read(Reader& r, Value& v) { return r.read_value(v); }

void json_write(Writer& w, const std::string& v) { w.string(v); }
void json_write(Writer& w, std::string_view v) { w.string(v); }
// Without this overload a string literal would pick the bool one, because a pointer converts to
// bool by a standard conversion, which beats the conversion to a string class.
void json_write(Writer& w, const char* v) { w.string(v); }
void json_write(Writer& w, bool v) { w.boolean(v); }
void json_write(Writer& w, std::uint32_t v) { w.u64(v); }
void json_write(Writer& w, std::uint64_t v) { w.u64(v); }
void json_write(Writer& w, std::int64_t v) { w.i64(v); }
void json_write(Writer& w, double v) { w.f64(v); }

// Sorts at every depth, children before their parent. The sort is stable, so members with the same
// key keep their relative order and the result is predictable.
void sort_keys(Value& v) {
  for (Value& item : v.items()) sort_keys(item);
  for (Member& m : v.members()) sort_keys(m.value);
  std::stable_sort(v.members().begin(), v.members().end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
}

// Recurses through arrays here and through objects by way of detail::write_members, so stack use
// grows with the nesting of the value. Members are written in stored order, duplicates included.
void json_write(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: w.null(); break;
    case Value::Kind::Bool: w.boolean(v.as_bool()); break;
    case Value::Kind::U64: w.u64(v.as_u64()); break;
    case Value::Kind::I64: w.i64(v.as_i64()); break;
    case Value::Kind::F64: w.f64(v.as_f64()); break;
    case Value::Kind::String: w.string(v.as_string()); break;
    case Value::Kind::Array:
      w.begin_array();
      for (const Value& e : v.items()) json_write(w, e);
      w.end_array();
      break;
    case Value::Kind::Object:
      w.begin_object();
      detail::write_members(w, v.members());
      w.end_object();
      break;
  }
}

namespace {

// The value of each hex digit in either case, and -1 for every other byte. Being negative, -1
// leaves a mark that read_hex can find after the whole loop.
struct HexTable {
  std::int8_t v[256];
  constexpr HexTable() : v{} {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<std::int8_t>(i);
    for (int i = 0; i < 6; ++i) {
      v['a' + i] = static_cast<std::int8_t>(10 + i);
      v['A' + i] = static_cast<std::int8_t>(10 + i);
    }
  }
};
constexpr HexTable kHexValue;

}  // namespace

// Fills the whole span from two digits per byte: "4f" gives 4 and 15, hence 0x4F. After a refusal
// out may already be partly overwritten.
Result<void> read_hex(Reader& r, std::span<std::uint8_t> out) {
  std::string_view text;
  TOVIK_TRY(r.read_string_view(text));
  if (text.size() == out.size() * 2) {
    // The usual case, decoded here; anything wrong is left to the codec,
    // whose refusal names the first bad digit.
    int bad = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const int hi = kHexValue.v[static_cast<unsigned char>(text[2 * i])];
      const int lo = kHexValue.v[static_cast<unsigned char>(text[2 * i + 1])];
      // Digits are 0 to 15, so bad turns negative only if some lookup gave -1, and it stays
      // negative. One test after the loop then covers all digits.
      bad |= hi | lo;
      out[i] = static_cast<std::uint8_t>((hi << 4) | (lo & 0xF));
    }
    if (bad >= 0) return ok();
  }
  if (auto res = hex::decode_into(text, out); !res) return r.error(res.error().message());
  return ok();
}

Result<void> json_read(Reader& r, Hash& v) { return read_hex(r, v.bytes()); }
void json_write(Writer& w, const Hash& v) { w.string(v.to_string()); }

Result<void> json_read(Reader& r, Name& v) {
  std::string_view text;
  TOVIK_TRY(r.read_string_view(text));
  auto bytes = base64::decode(text);
  if (!bytes) return r.error(bytes.error().message());
  if (const auto e = Name::check(*bytes)) return r.error(message(*e));
  // Assigned only once decoding and Name::check have both passed, so a refused text leaves v as it
  // was.
  v = Name::trusted(*bytes);
  return ok();
}
void json_write(Writer& w, const Name& v) { w.string(base64::encode(v.bytes())); }

Result<void> Base64::read(Reader& r, std::string& v) {
  std::string_view text;
  TOVIK_TRY(r.read_string_view(text));
  auto bytes = base64::decode(text);
  if (!bytes) return r.error(bytes.error().message());
  // The decoded bytes may be anything, not just UTF-8. v is left alone if decoding fails.
  v = std::move(bytes).take();
  return ok();
}
void Base64::write(Writer& w, const std::string& v) { w.string(base64::encode(v)); }

Result<void> FsPath::read(Reader& r, std::string& v) { return r.read_string(v, "path string"); }
void FsPath::write(Writer& w, const std::string& v) {
  // Checked ahead of w.string so that the message speaks of a path: fail() keeps the first
  // failure, and w.string would record its general one. A lossy writer skips this and has the text
  // repaired in w.string.
  if (!w.lossy() && !utf8::is_valid(v)) {
    w.fail(Error::invalid("path contains invalid UTF-8 characters"));
    // Fills the value's place, so that a key already written is not left waiting for its value.
    w.null();
    return;
  }
  w.string(v);
}

Result<void> USize::read(Reader& r, std::uint64_t& v) { return r.read_u64(v, "usize"); }

namespace detail {

// A null is consumed here and handled by none; anything else is left for some to read. An error
// from read_null itself is passed on and neither callback runs.
Result<void> read_optional(Reader& r, FnRef<Result<void>()> some, FnRef<void()> none) {
  if (TOVIK_TRY(r.read_null())) {
    none();
    return ok();
  }
  return some();
}

void write_members(Writer& w, const Members& members) {
  for (const Member& m : members) {
    w.key(m.key);
    json_write(w, m.value);
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Records and unions, written

void RecordLayout::write_members(Writer& w, const void* obj) const {
  for (const auto& f : fields_) {
    if (f->skip_if_empty && f->empty(obj)) continue;
    w.key(f->key());
    f->write(w, obj);
  }
  // Comes after the declared fields and inside the same object.
  if (rest_) rest_->write(w, obj);
}

void RecordLayout::write(Writer& w, const void* obj) const {
  w.begin_object();
  write_members(w, obj);
  w.end_object();
}

// Takes the first variant whose get() returns a payload. Internal tagging gives one flat object,
// {"tag": "name", fields...}; otherwise the payload sits under its own key, {"tag": "name",
// "content": ...}.
void UnionSpec::write(Writer& w, const void* u) const {
  for (std::size_t i = 0; i < variants_.size(); ++i) {
    const VariantBase& v = *variants_[i];
    const void* payload = v.get(u);
    if (!payload) continue;
    w.begin_object();
    w.key(tag_);
    w.string(v.spelling());
    if (tagging_ == Tagging::Internal) {
      // Internal tagging needs a record for every variant but a unit one, newtypes included, as
      // the payload has to be spread out as members.
      if (v.shape() != VariantShape::Unit) v.record()->write_members(w, payload);
    } else {
      w.key(content_);
      // payloads_ runs parallel to variants_, so both are indexed by i. A unit variant still gets
      // its content key, with null.
      if (v.shape() == VariantShape::Struct) v.record()->write(w, payload);
      else if (v.shape() == VariantShape::Newtype) payloads_[i]->write(w, payload);
      else w.null();
    }
    w.end_object();
    return;
  }
  w.fail(Error::invalid("a value of " + name_ + " has a variant without a JSON form"));
  // Keeps the output well formed around the failed value, so writing can carry on until finish()
  // reports it.
  w.null();
}

// ---------------------------------------------------------------------------
// Value

Value Value::boolean(bool b) {
  Value v(Kind::Bool);
  v.b_ = b;
  return v;
}
Value Value::u64(std::uint64_t n) {
  Value v(Kind::U64);
  v.u_ = n;
  return v;
}
Value Value::i64(std::int64_t n) {
  // Non-negative numbers are stored as U64, so I64 from here always means negative. 5 built either
  // way has the same kind, which equality depends on.
  if (n >= 0) return u64(static_cast<std::uint64_t>(n));
  Value v(Kind::I64);
  v.i_ = n;
  return v;
}
Value Value::f64(double d) {
  Value v(Kind::F64);
  v.d_ = d;
  return v;
}
Value Value::string(std::string s) {
  Value v(Kind::String);
  v.s_ = std::move(s);
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v(Kind::Array);
  v.items_ = std::move(items);
  return v;
}
Value Value::object(std::vector<Member> members) {
  Value v(Kind::Object);
  v.members_ = std::move(members);
  return v;
}

// Kinds must match first, so the integer 1 differs from 1.0. NaN is unequal even to itself.
// Objects compare member by member in order; call sort_keys on both to ignore the order of
// distinct keys.
bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.b_ == b.b_;
    case Value::Kind::U64: return a.u_ == b.u_;
    case Value::Kind::I64: return a.i_ == b.i_;
    case Value::Kind::F64: return a.d_ == b.d_;
    case Value::Kind::String: return a.s_ == b.s_;
    case Value::Kind::Array: return a.items_ == b.items_;
    case Value::Kind::Object: return a.members_ == b.members_;
  }
  return false;
}

std::string describe(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Null: return "null";
    case K::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case K::U64: return "integer `" + std::to_string(v.as_u64()) + "`";
    case K::I64: return "integer `" + std::to_string(v.as_i64()) + "`";
    // Goes through format_f64, so a whole number still shows its ".0" and cannot be mistaken for
    // an integer in the message.
    case K::F64: return "floating point `" + format_f64(v.as_f64()) + "`";
    case K::String: return "string " + debug_string(v.as_string());
    case K::Array: return "sequence";
    case K::Object: return "map";
  }
  return {};
}

}  // namespace tovik::json

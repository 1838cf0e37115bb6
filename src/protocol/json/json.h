// The JSON engine: one strict streaming reader, the compact and pretty
// writers, and declarative bindings so that each record type is a short
// table of its fields, its reader and its writer side by side.
//
// How to give a type its JSON form
// --------------------------------
// Beside the type (in its own namespace, in the header, so before any table
// that uses them), declare the two functions the engine finds by
// argument-dependent lookup:
//
//   struct Owner {
//     std::uint32_t uid = 0;                  // required
//     std::optional<std::string> user;        // optional byte string (base64)
//     std::uint32_t flags = 0;                // defaulted (absent -> 7)
//   };
//   Result<void> json_read(json::Reader& r, Owner& v);
//   void json_write(json::Writer& w, const Owner& v);
//
// and in the .cpp, the table of fields in declared order:
//
//   const json::Record<Owner> kOwner = json::Record<Owner>("Owner")
//       .required("uid", &Owner::uid)
//       .optional("user", &Owner::user, json::base64).skip_if_empty()
//       .defaulted("flags", &Owner::flags, 7u);
//   Result<void> json_read(json::Reader& r, Owner& v) { return kOwner.read(r, v); }
//   void json_write(json::Writer& w, const Owner& v) { kOwner.write(w, v); }
//
// Then json::read<Owner>(text) and json::to_compact(owner) /
// json::to_pretty(owner) work, as do fields of type Owner,
// std::optional<Owner> and std::vector<Owner> in other records.
//   - required: must be present; optional (an std::optional member): absent
//     or null gives none; defaulted: absent gives the default (the value
//     given, else a value-initialised member).
//   - A form (json::base64, json::fs_path, json::usize) changes how a member
//     is spelled; it reaches through std::optional and std::vector.
//   - skip_if_empty() leaves the last field out of the output when it is
//     none or empty; by default an absent optional is written as null.
//   - rest(&T::extra) keeps undeclared members (json::Members) and writes
//     them back after the declared fields.
//
// Plain enums:
//   const json::Enum<Access> kAccess({{Access::Read, "read"},
//                                     {Access::Write, "write"},
//                                     {Access::Manage, "manage"}});
//
// Tagged unions over a std::variant, internally tagged:
//   struct File { std::uint64_t size = 0; Hash manifest; };
//   struct Dir {};
//   using Content = std::variant<File, Dir>;
//   const json::Record<File> kFile = json::Record<File>("File")
//       .required("size", &File::size).required("manifest", &File::manifest);
//   const json::Tagged<Content> kContent = json::Tagged<Content>("Content", "type")
//       .variant<File>("file", kFile)     // struct variant Content::File
//       .unit<Dir>("dir");                // {"type":"dir"}
//   Result<void> json_read(json::Reader& r, Content& v) { return kContent.read(r, v); }
//   void json_write(json::Writer& w, const Content& v) { kContent.write(w, v); }
// (declared in the namespace of File and Dir, which lookup searches for a
// std::variant of them.)
// .newtype<V>("status", kStatus) is a variant whose record's members stand
// beside the tag ("struct Status" in messages). json::Adjacent<U>(name, tag,
// content) is the adjacently tagged form, with .variant<V>(spelling, record)
// and .newtype<V>(spelling) (the payload in V's own form).
//
// Also: std::pair as a two-element array; std::map<std::string, T> as an
// object (protocol/json/map.h); json::Value for any value. A type without a
// default constructor gets a json::Blank<T> specialisation (Name has one).
// Reading errors are of kind Decode: "{message} at line {L} column {C}".
// A custom form reads with the Reader's primitives and refuses with
// r.error("text"), which adds the position.
//
// The binding objects must live as long as they are used: make them
// namespace-scope constants of the .cpp, defined before any use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/boxed.h"
#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/name.h"

namespace tovik::json {

class Reader;
class Writer;
class Value;

// A non-owning reference to a callable, for the reader's callbacks.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F, std::enable_if_t<!std::is_same_v<std::decay_t<F>, FnRef>, int> = 0>
  FnRef(F&& f)  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// ---------------------------------------------------------------------------
// Value: any JSON value, for members kept without being understood. Numbers
// keep their kind (unsigned, negative, floating point).

struct Member;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  // Out of line: a Member must be complete for these.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value null();
  static Value boolean(bool b);
  static Value u64(std::uint64_t n);
  static Value i64(std::int64_t n);  // negative values; others become u64
  static Value f64(double d);
  static Value string(std::string s);
  static Value array(std::vector<Value> items);
  static Value object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool as_bool() const { return b_; }
  std::uint64_t as_u64() const { return u_; }
  std::int64_t as_i64() const { return i_; }
  double as_f64() const { return d_; }
  const std::string& as_string() const { return s_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  friend bool operator==(const Value& a, const Value& b);

 private:
  explicit Value(Kind kind);  // out of line, as the others

  Kind kind_ = Kind::Null;
  bool b_ = false;
  std::uint64_t u_ = 0;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Members of an object kept in their order of reading.
using Members = std::vector<Member>;

// Puts the members of every object in the value, nested ones too, in
// ascending byte order of their keys (a stable sort: equal keys keep their
// order).
void sort_keys(Value& v);

inline Value::Value() = default;
inline Value::Value(Kind kind) : kind_(kind) {}
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;
inline Value Value::null() { return Value(); }

// ---------------------------------------------------------------------------
// Reader: the whole input is one JSON value with white space around it.
// Errors are of kind Decode and read "{message} at line {L} column {C}".
// Every string read is checked to be UTF-8, whichever way the input came.

class Reader {
 public:
  explicit Reader(std::string_view input);

  // Only white space may remain ("trailing characters" otherwise).
  Result<void> finish();

  // Scalars. Each names its expectation in "invalid type" messages.
  Result<void> read_string(std::string& out, std::string_view expected = "a string");
  // The same without a copy: `out` stays valid until the next read.
  Result<void> read_string_view(std::string_view& out);
  Result<void> read_bool(bool& out);
  Result<void> read_u64(std::uint64_t& out, std::string_view expected = "u64");
  Result<void> read_u32(std::uint32_t& out);
  Result<void> read_i64(std::int64_t& out);
  Result<void> read_f64(double& out);
  // True when a null was there (and is consumed); false, with nothing
  // consumed, when something else begins.
  Result<bool> read_null();
  // A JSON array ("a sequence"), `element` called for each element.
  Result<void> read_seq(FnRef<Result<void>(Reader&)> element);
  // A JSON array of exactly n elements ("a tuple of size {n}").
  Result<void> read_tuple(std::size_t n, FnRef<Result<void>(Reader&, std::size_t index)> element);
  // A JSON object read as a map, `member` called with each key positioned
  // before its value; `expected` names it in "invalid type" messages (a
  // record read by hand gives its "struct X").
  Result<void> read_map(FnRef<Result<void>(Reader&, std::string&& key)> member,
                        std::string_view expected = "a map");
  // Any value, kept whole.
  Result<void> read_value(Value& out);
  // Skips one well-formed value of any depth, without recursion.
  Result<void> skip();

  // An error at the place reading stands (after what was taken in), for a
  // value form's own refusals: `r.error("Invalid padding")`.
  Error error(std::string_view message) const;

  // Whether the reader is reading held members of a tagged union again.
  bool held() const { return held_; }

 private:
  friend struct Engine;

  std::string_view in_;
  std::size_t pos_ = 0;
  int remaining_depth_ = 128;
  bool held_ = false;
  std::string scratch_;
};

// ---------------------------------------------------------------------------
// Writer: compact (no white space) or pretty (two spaces per level, ": ",
// empty containers as {} and []); never a final line feed.

class Writer {
 public:
  enum class Style : std::uint8_t { Compact, Pretty };
  // Text that is not UTF-8 (texts, keys, paths): refused, failing the writer,
  // or written with one U+FFFD for each bad part (utf8::lossy), for the forms
  // whose writers never fail.
  enum class Text : std::uint8_t { Strict, Lossy };
  explicit Writer(Style style = Style::Compact, Text text = Text::Strict);
  // Writes into `buffer`, emptied first, so that its room serves again.
  Writer(Style style, Text text, std::string buffer);

  void null();
  void boolean(bool b);
  void u64(std::uint64_t n);
  void i64(std::int64_t n);
  // Shortest text that reads back to the same double; non-finite as null.
  void f64(double d);
  // Text; text that is not UTF-8 would make a document no reader takes,
  // so it fails a strict writer ("text contains invalid UTF-8 characters").
  void string(std::string_view text);

  void begin_object();
  void key(std::string_view key);
  void end_object();
  void begin_array();
  void end_array();

  // A form that cannot write its value records why; the first failure wins
  // and finish() returns it.
  void fail(Error error);
  bool failed() const { return failure_.has_value(); }
  bool lossy() const { return text_ == Text::Lossy; }

  Result<std::string> finish() &&;

 private:
  void before_value();
  void close(char bracket);

  // Whether the text may be written as it stands; a lossy writer keeps a
  // replacement in `fixed_`.
  bool writable(std::string_view text);

  Style style_;
  Text text_;
  std::string out_;
  std::string fixed_;
  // Per open level: whether it already holds an entry.
  std::vector<bool> levels_;
  bool after_key_ = false;
  std::optional<Error> failure_;
};

// ---------------------------------------------------------------------------
// Value forms of the engine's own types, found by argument-dependent lookup.

Result<void> json_read(Reader& r, std::string& v);
Result<void> json_read(Reader& r, bool& v);
Result<void> json_read(Reader& r, std::uint32_t& v);
Result<void> json_read(Reader& r, std::uint64_t& v);
Result<void> json_read(Reader& r, std::int64_t& v);
Result<void> json_read(Reader& r, double& v);
Result<void> json_read(Reader& r, Value& v);
void json_write(Writer& w, const std::string& v);
void json_write(Writer& w, std::string_view v);
void json_write(Writer& w, const char* v);
void json_write(Writer& w, bool v);
void json_write(Writer& w, std::uint32_t v);
void json_write(Writer& w, std::uint64_t v);
void json_write(Writer& w, std::int64_t v);
void json_write(Writer& w, double v);
void json_write(Writer& w, const Value& v);

// Ids and hashes: lower-case hex written, either case read; refusals carry
// the hex codec's texts ("Odd number of digits", "Invalid string length",
// "Invalid character 'g' at position 1").
Result<void> read_hex(Reader& r, std::span<std::uint8_t> out);
template <class Tag>
Result<void> json_read(Reader& r, Id<Tag>& v) {
  return read_hex(r, v.bytes());
}
Result<void> json_read(Reader& r, Hash& v);
template <class Tag>
void json_write(Writer& w, const Id<Tag>& v) {
  w.string(v.to_string());
}
void json_write(Writer& w, const Hash& v);

// Names: canonical padded base64 of the bytes, then the Name checks.
Result<void> json_read(Reader& r, Name& v);
void json_write(Writer& w, const Name& v);

// Lists and optional values of any type with a form.
template <class T>
Result<void> json_read(Reader& r, std::vector<T>& v);
template <class T>
void json_write(Writer& w, const std::vector<T>& v);
template <class T>
Result<void> json_read(Reader& r, std::optional<T>& v);
template <class T>
void json_write(Writer& w, const std::optional<T>& v);
// A pair as an array of two elements.
template <class A, class B>
Result<void> json_read(Reader& r, std::pair<A, B>& v);
template <class A, class B>
void json_write(Writer& w, const std::pair<A, B>& v);

// ---------------------------------------------------------------------------
// Forms: how a member is spelled when its type alone does not say.

// Every form derives from FormTag.
struct FormTag {};
template <class F>
concept IsForm = std::is_base_of_v<FormTag, F>;

// The type's own json_read/json_write.
struct Natural : FormTag {
  template <class V>
  static Result<void> read(Reader& r, V& v) {
    return json_read(r, v);
  }
  template <class V>
  static void write(Writer& w, const V& v) {
    json_write(w, v);
  }
};

// A byte string (std::string) as standard base64 with padding.
struct Base64 : FormTag {
  static Result<void> read(Reader& r, std::string& v);
  static void write(Writer& w, const std::string& v);
};
inline constexpr Base64 base64{};

// A file-system path (std::string) as its text, named "path string" in
// messages; a strict writer cannot write a path that is not UTF-8 ("path
// contains invalid UTF-8 characters").
struct FsPath : FormTag {
  static Result<void> read(Reader& r, std::string& v);
  static void write(Writer& w, const std::string& v);
};
inline constexpr FsPath fs_path{};

// An unsigned count or position, named "usize" in messages.
struct USize : FormTag {
  static Result<void> read(Reader& r, std::uint64_t& v);
  static void write(Writer& w, std::uint64_t v) { w.u64(v); }
};
inline constexpr USize usize{};

// A fresh value for the reader to fill in place: T{} by default;
// specialised for types without a default (a Name starts as "_").
template <class T>
struct Blank {
  static T make() { return T{}; }
};
template <>
struct Blank<Name> {
  static Name make() { return Name::trusted("_"); }
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsOptional<Boxed<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

Result<void> read_optional(Reader& r, FnRef<Result<void>()> some, FnRef<void()> none);

// A form applied to a member type, reaching through optional and vector.
template <class Form, class V>
struct Apply {
  static Result<void> read(Reader& r, V& v) {
    if constexpr (!std::is_same_v<Form, Natural> && requires { Form::read(r, v); }) {
      return Form::read(r, v);
    } else if constexpr (IsOptional<V>::value) {
      using Inner = typename V::value_type;
      return read_optional(
          r, [&]() -> Result<void> { return Apply<Form, Inner>::read(r, v.emplace(Blank<Inner>::make())); },
          [&] { v.reset(); });
    } else if constexpr (IsVector<V>::value) {
      v.clear();
      return r.read_seq([&](Reader& rr) -> Result<void> {
        // Read aside, so that std::vector<bool> (no bool& to its elements)
        // reads like any other list.
        auto item = Blank<typename V::value_type>::make();
        TOVIK_TRY(Apply<Form, typename V::value_type>::read(rr, item));
        v.push_back(std::move(item));
        return ok();
      });
    } else if constexpr (std::is_same_v<Form, Natural>) {
      return json_read(r, v);
    } else {
      static_assert(sizeof(V) == 0, "this form does not apply to this member type");
    }
  }
  static void write(Writer& w, const V& v) {
    if constexpr (!std::is_same_v<Form, Natural> && requires { Form::write(w, v); }) {
      Form::write(w, v);
    } else if constexpr (IsOptional<V>::value) {
      if (v) Apply<Form, typename V::value_type>::write(w, *v);
      else w.null();
    } else if constexpr (IsVector<V>::value) {
      w.begin_array();
      for (const auto& e : v) Apply<Form, typename V::value_type>::write(w, e);
      w.end_array();
    } else if constexpr (std::is_same_v<Form, Natural>) {
      json_write(w, v);
    } else {
      static_assert(sizeof(V) == 0, "this form does not apply to this member type");
    }
  }
};

template <class V>
bool is_empty(const V& v) {
  if constexpr (IsOptional<V>::value) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

}  // namespace detail

template <class T>
Result<void> json_read(Reader& r, std::vector<T>& v) {
  return detail::Apply<Natural, std::vector<T>>::read(r, v);
}
template <class T>
void json_write(Writer& w, const std::vector<T>& v) {
  detail::Apply<Natural, std::vector<T>>::write(w, v);
}
template <class T>
Result<void> json_read(Reader& r, std::optional<T>& v) {
  return detail::Apply<Natural, std::optional<T>>::read(r, v);
}
template <class T>
void json_write(Writer& w, const std::optional<T>& v) {
  detail::Apply<Natural, std::optional<T>>::write(w, v);
}

template <class A, class B>
Result<void> json_read(Reader& r, std::pair<A, B>& v) {
  return r.read_tuple(2, [&](Reader& rr, std::size_t i) -> Result<void> {
    if (i == 0) return json_read(rr, v.first);
    return json_read(rr, v.second);
  });
}
template <class A, class B>
void json_write(Writer& w, const std::pair<A, B>& v) {
  w.begin_array();
  json_write(w, v.first);
  json_write(w, v.second);
  w.end_array();
}

// ---------------------------------------------------------------------------
// Records.

enum class FieldClass : std::uint8_t { Required, Optional, Defaulted };

// One declared field, its type erased. The object is the record's address.
class FieldBase {
 public:
  FieldBase(std::string_view key, FieldClass cls) : key_(key), cls_(cls) {}
  virtual ~FieldBase() = default;
  virtual Result<void> read(Reader& r, void* obj) const = 0;
  virtual void write(Writer& w, const void* obj) const = 0;
  // The field was absent: its default, or none.
  virtual void settle(void* obj) const = 0;
  virtual bool empty(const void* obj) const = 0;

  std::string_view key() const { return key_; }
  FieldClass cls() const { return cls_; }
  bool skip_if_empty = false;

 private:
  std::string key_;
  FieldClass cls_;
};

// The type-erased table of a record, and its reading and writing.
class RecordLayout {
 public:
  explicit RecordLayout(std::string_view name);
  RecordLayout(RecordLayout&&) noexcept;
  RecordLayout& operator=(RecordLayout&&) noexcept;
  ~RecordLayout();

  void add(std::unique_ptr<FieldBase> field);
  void set_rest(std::unique_ptr<FieldBase> rest);
  FieldBase& last();

  const std::string& name() const { return name_; }
  std::size_t size() const { return fields_.size(); }

  // Reads the object or array form; `expected` is the "struct X" text.
  Result<void> read(Reader& r, void* obj) const;
  Result<void> read_as(Reader& r, void* obj, std::string_view expected) const;
  // Reads the object form only, the members this record does not declare
  // being held and then read as the record `inner` under the held-value
  // rules: `inner`'s members stand flattened among this record's own.
  Result<void> read_flattened(Reader& r, void* obj, const RecordLayout& inner, void* inner_obj) const;
  // Writes the whole object.
  void write(Writer& w, const void* obj) const;
  // Writes the members only, inside an object the caller opened.
  void write_members(Writer& w, const void* obj) const;

  // Internal to the engine.
  const std::vector<std::unique_ptr<FieldBase>>& fields() const { return fields_; }
  const FieldBase* rest() const { return rest_.get(); }
  const std::string& expected() const { return expected_; }

 private:
  std::string name_;
  std::string expected_;
  std::vector<std::unique_ptr<FieldBase>> fields_;
  std::unique_ptr<FieldBase> rest_;
};

namespace detail {

template <class T, class F, class Form>
class Field final : public FieldBase {
 public:
  Field(std::string_view key, FieldClass cls, F T::*member, std::optional<F> def)
      : FieldBase(key, cls), member_(member), default_(std::move(def)) {}
  Result<void> read(Reader& r, void* obj) const override {
    return Apply<Form, F>::read(r, static_cast<T*>(obj)->*member_);
  }
  void write(Writer& w, const void* obj) const override {
    Apply<Form, F>::write(w, static_cast<const T*>(obj)->*member_);
  }
  void settle(void* obj) const override {
    if (default_) static_cast<T*>(obj)->*member_ = *default_;
    else static_cast<T*>(obj)->*member_ = Blank<F>::make();
  }
  bool empty(const void* obj) const override {
    return is_empty(static_cast<const T*>(obj)->*member_);
  }

 private:
  F T::*member_;
  std::optional<F> default_;
};

// The field that keeps undeclared members.
class RestBase : public FieldBase {
 public:
  RestBase() : FieldBase("", FieldClass::Defaulted) {}
  virtual Members& members(void* obj) const = 0;
};

template <class T>
class RestField final : public RestBase {
 public:
  explicit RestField(Members T::*member) : member_(member) {}
  Result<void> read(Reader&, void*) const override { return ok(); }
  void write(Writer& w, const void* obj) const override;
  void settle(void* obj) const override { (static_cast<T*>(obj)->*member_).clear(); }
  bool empty(const void* obj) const override { return (static_cast<const T*>(obj)->*member_).empty(); }
  Members& members(void* obj) const override { return static_cast<T*>(obj)->*member_; }

 private:
  Members T::*member_;
};

void write_members(Writer& w, const Members& members);

template <class T>
void RestField<T>::write(Writer& w, const void* obj) const {
  write_members(w, static_cast<const T*>(obj)->*member_);
}

}  // namespace detail

// The declaration of a record type T: its name (for "struct {name}") and
// its fields in declared order.
template <class T>
class Record {
 public:
  explicit Record(std::string_view name) : layout_(name) {}

  template <class F, IsForm Form = Natural>
  Record&& required(std::string_view key, F T::*m, Form = {}) && {
    layout_.add(std::make_unique<detail::Field<T, F, Form>>(key, FieldClass::Required, m, std::nullopt));
    return std::move(*this);
  }
  // F must be a std::optional: absent and null give none.
  template <class F, IsForm Form = Natural>
  Record&& optional(std::string_view key, F T::*m, Form = {}) && {
    static_assert(detail::IsOptional<F>::value, "an optional field is a std::optional member");
    layout_.add(std::make_unique<detail::Field<T, F, Form>>(key, FieldClass::Optional, m, std::nullopt));
    return std::move(*this);
  }
  // Absent gives a value-initialised member.
  template <class F, IsForm Form = Natural>
  Record&& defaulted(std::string_view key, F T::*m, Form = {}) && {
    layout_.add(std::make_unique<detail::Field<T, F, Form>>(key, FieldClass::Defaulted, m, std::nullopt));
    return std::move(*this);
  }
  // Absent gives `def`.
  template <class F, class D, IsForm Form = Natural>
    requires(!IsForm<std::decay_t<D>>)
  Record&& defaulted(std::string_view key, F T::*m, D&& def, Form = {}) && {
    layout_.add(std::make_unique<detail::Field<T, F, Form>>(key, FieldClass::Defaulted, m,
                                                          F(std::forward<D>(def))));
    return std::move(*this);
  }
  // The last field declared is left out of the output when none or empty.
  Record&& skip_if_empty() && {
    layout_.last().skip_if_empty = true;
    return std::move(*this);
  }
  // Undeclared members are kept here and written back after the fields.
  Record&& rest(Members T::*m) && {
    layout_.set_rest(std::make_unique<detail::RestField<T>>(m));
    return std::move(*this);
  }

  Result<void> read(Reader& r, T& v) const { return layout_.read(r, &v); }
  void write(Writer& w, const T& v) const { layout_.write(w, &v); }
  const RecordLayout& layout() const { return layout_; }
  // The object form of T, whose undeclared members are read as the record
  // `inner` into `inner_value` (see RecordLayout::read_flattened).
  template <class U>
  Result<void> read_flattened(Reader& r, T& v, const Record<U>& inner, U& inner_value) const {
    return layout_.read_flattened(r, &v, inner.layout(), &inner_value);
  }

 private:
  RecordLayout layout_;
};

// ---------------------------------------------------------------------------
// Enumerations of plain variants: a string, or an object whose single key is
// the spelling and whose value is null.

class EnumSpec {
 public:
  EnumSpec(std::vector<std::pair<std::int64_t, std::string>> variants,
           std::optional<std::int64_t> otherwise = std::nullopt);
  Result<std::int64_t> read(Reader& r) const;
  std::string_view spelling(std::int64_t value) const;
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::int64_t> values_;
  std::vector<std::string> names_;
  std::optional<std::int64_t> otherwise_;
};

// Inside held members a variant may also be given by its position in the
// list. With `otherwise`, the enumeration is lenient: a name it does not
// know (or a position past the last) reads as that variant, not a refusal.
template <class E>
class Enum {
 public:
  Enum(std::initializer_list<std::pair<E, std::string_view>> variants) : layout_(convert(variants)) {}
  Enum(std::initializer_list<std::pair<E, std::string_view>> variants, E otherwise)
      : layout_(convert(variants), static_cast<std::int64_t>(otherwise)) {}
  Result<void> read(Reader& r, E& v) const {
    auto n = layout_.read(r);
    if (!n) return std::move(n).error();
    v = static_cast<E>(*n);
    return ok();
  }
  void write(Writer& w, E v) const { w.string(layout_.spelling(static_cast<std::int64_t>(v))); }
  std::string_view spelling(E v) const { return layout_.spelling(static_cast<std::int64_t>(v)); }

 private:
  static std::vector<std::pair<std::int64_t, std::string>> convert(
      std::initializer_list<std::pair<E, std::string_view>> variants) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& [e, s] : variants) out.emplace_back(static_cast<std::int64_t>(e), std::string(s));
    return out;
  }
  EnumSpec layout_;
};

// ---------------------------------------------------------------------------
// Tagged unions over a std::variant (or any type with matching hooks).

enum class VariantShape : std::uint8_t { Unit, Struct, Newtype };

class VariantBase {
 public:
  VariantBase(std::string_view spelling, VariantShape shape, const RecordLayout* record)
      : spelling_(spelling), shape_(shape), record_(record) {}
  virtual ~VariantBase() = default;
  // Whether the union holds this variant; its payload's address if so.
  virtual const void* get(const void* u) const = 0;
  // Makes the union hold a fresh payload of this variant; its address.
  virtual void* emplace(void* u) const = 0;

  std::string_view spelling() const { return spelling_; }
  VariantShape shape() const { return shape_; }
  const RecordLayout* record() const { return record_; }

 private:
  std::string spelling_;
  VariantShape shape_;
  const RecordLayout* record_;
};

namespace detail {
template <class U, class V>
class StdVariant final : public VariantBase {
 public:
  using VariantBase::VariantBase;
  const void* get(const void* u) const override { return std::get_if<V>(static_cast<const U*>(u)); }
  void* emplace(void* u) const override { return &static_cast<U*>(u)->template emplace<V>(); }
};

// Newtype variants of the adjacently tagged form: the payload's own form.
class PayloadBase {
 public:
  virtual ~PayloadBase() = default;
  virtual Result<void> read(Reader& r, void* payload) const = 0;
  virtual void write(Writer& w, const void* payload) const = 0;
};
template <class V>
class Payload final : public PayloadBase {
 public:
  Result<void> read(Reader& r, void* p) const override { return json_read(r, *static_cast<V*>(p)); }
  void write(Writer& w, const void* p) const override { json_write(w, *static_cast<const V*>(p)); }
};
}  // namespace detail

class UnionSpec {
 public:
  enum class Tagging : std::uint8_t { Internal, Adjacent };
  UnionSpec(std::string_view name, Tagging tagging, std::string_view tag, std::string_view content);
  UnionSpec(UnionSpec&&) noexcept;
  ~UnionSpec();

  void add(std::unique_ptr<VariantBase> v, std::unique_ptr<detail::PayloadBase> payload);
  Result<void> read(Reader& r, void* u) const;
  void write(Writer& w, const void* u) const;

  // Internal to the engine.
  const std::string& name() const { return name_; }
  const std::string& tag() const { return tag_; }
  const std::string& content() const { return content_; }
  Tagging tagging() const { return tagging_; }
  const std::vector<std::unique_ptr<VariantBase>>& variants() const { return variants_; }
  const std::vector<std::unique_ptr<detail::PayloadBase>>& payloads() const { return payloads_; }
  const std::vector<std::string>& names() const { return names_; }
  const std::string& expected() const { return expected_; }
  // "struct variant {union}::{record}" or "struct {record}", per variant.
  const std::string& expected_of(std::size_t v) const { return variant_expected_[v]; }

 private:
  std::string name_;
  std::string expected_;
  std::vector<std::string> variant_expected_;
  Tagging tagging_;
  std::string tag_;
  std::string content_;
  std::vector<std::unique_ptr<VariantBase>> variants_;
  std::vector<std::unique_ptr<detail::PayloadBase>> payloads_;
  std::vector<std::string> names_;
};

// Internally tagged: {"<tag>": "<spelling>", ...fields}, the tag anywhere.
template <class U>
class Tagged {
 public:
  Tagged(std::string_view name, std::string_view tag)
      : layout_(name, UnionSpec::Tagging::Internal, tag, {}) {}
  // A variant without fields.
  template <class V>
  Tagged&& unit(std::string_view spelling) && {
    layout_.add(std::make_unique<detail::StdVariant<U, V>>(spelling, VariantShape::Unit, nullptr), nullptr);
    return std::move(*this);
  }
  // A struct variant: "struct variant {union}::{record name}".
  template <class V>
  Tagged&& variant(std::string_view spelling, const Record<V>& fields) && {
    layout_.add(std::make_unique<detail::StdVariant<U, V>>(spelling, VariantShape::Struct, &fields.layout()),
              nullptr);
    return std::move(*this);
  }
  // A variant holding a record whose members stand beside the tag:
  // "struct {record name}".
  template <class V>
  Tagged&& newtype(std::string_view spelling, const Record<V>& fields) && {
    layout_.add(std::make_unique<detail::StdVariant<U, V>>(spelling, VariantShape::Newtype, &fields.layout()),
              nullptr);
    return std::move(*this);
  }

  Result<void> read(Reader& r, U& v) const { return layout_.read(r, &v); }
  void write(Writer& w, const U& v) const { layout_.write(w, &v); }

 private:
  UnionSpec layout_;
};

// Adjacently tagged: {"<tag>": "<spelling>", "<content>": <payload>}.
template <class U>
class Adjacent {
 public:
  Adjacent(std::string_view name, std::string_view tag, std::string_view content)
      : layout_(name, UnionSpec::Tagging::Adjacent, tag, content) {}
  // The payload is the variant's fields: "struct variant {union}::{name}".
  template <class V>
  Adjacent&& variant(std::string_view spelling, const Record<V>& fields) && {
    layout_.add(std::make_unique<detail::StdVariant<U, V>>(spelling, VariantShape::Struct, &fields.layout()),
              nullptr);
    return std::move(*this);
  }
  // The payload is a V in its own form.
  template <class V>
  Adjacent&& newtype(std::string_view spelling) && {
    layout_.add(std::make_unique<detail::StdVariant<U, V>>(spelling, VariantShape::Newtype, nullptr),
              std::make_unique<detail::Payload<V>>());
    return std::move(*this);
  }

  Result<void> read(Reader& r, U& v) const { return layout_.read(r, &v); }
  void write(Writer& w, const U& v) const { layout_.write(w, &v); }

 private:
  UnionSpec layout_;
};

// ---------------------------------------------------------------------------
// Whole documents.

// Reads the whole input as one T (default-constructed first); nothing of a
// failed read reaches the caller.
template <class T>
Result<T> read(std::string_view input) {
  Reader r(input);
  T v = Blank<T>::make();
  if (auto res = json_read(r, v); !res) return std::move(res).error();
  if (auto res = r.finish(); !res) return std::move(res).error();
  return v;
}

template <class T>
Result<std::string> to_compact(const T& v) {
  Writer w(Writer::Style::Compact);
  json_write(w, v);
  return std::move(w).finish();
}

template <class T>
Result<std::string> to_pretty(const T& v) {
  Writer w(Writer::Style::Pretty);
  json_write(w, v);
  return std::move(w).finish();
}

// The compact text with every text that is not UTF-8 written with U+FFFD
// (Writer::Text::Lossy): for the forms whose writers never fail.
std::string lossy_text(Writer&& w);
template <class T>
std::string to_compact_lossy(const T& v) {
  Writer w(Writer::Style::Compact, Writer::Text::Lossy);
  json_write(w, v);
  return lossy_text(std::move(w));
}

}  // namespace tovik::json

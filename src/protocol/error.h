// Errors are values: an Error holds the failure at its root (a kind, an error
// number for system calls, a message) and the chain of contexts that the
// layers above added on the way up ("read the configuration"). The command
// line prints the chain outermost first, joined by ": ".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tovik {

enum class ErrorKind : std::uint8_t {
  Context,   // a phrase added by a layer above the failure
  Os,        // a failed system call; code() holds the error number
  Decode,    // bytes that do not read as what they should be
  Invalid,   // a value refused by a check (a bad name, a bad argument)
  Refused,   // an operation the rules refuse
  NotFound,  // something looked up that is not there
  Busy,      // held by another process
  Paused,    // the root is paused
  Forbidden,
  ServerFull,
  LookupFailed,
  Other,
  Sqlite,    // a failed SQLite call; code() holds its (extended) result code
  Unsupported,  // something the server does not offer (an older or smaller server)
  Outdated,     // stored data in an older layout, which must be moved before use
};

class Error {
 public:
  struct Frame {
    ErrorKind kind;
    int code;  // the error number of an Os frame, else 0
    std::string text;
  };

  Error(ErrorKind kind, std::string text, int code = 0);

  // A failed system call: its text is the system's description of the number.
  static Error os(int code);
  // The same, with the operation that failed as the first context.
  static Error os(int code, std::string what);
  static Error decode(std::string text) { return Error(ErrorKind::Decode, std::move(text)); }
  static Error invalid(std::string text) { return Error(ErrorKind::Invalid, std::move(text)); }
  static Error other(std::string text) { return Error(ErrorKind::Other, std::move(text)); }

  // Adds what the caller was doing, outside everything already in the chain.
  Error& context(std::string text) &;
  Error&& context(std::string text) &&;
  // Adds a frame of its own kind outside the chain (for example a typed
  // refusal that wraps the system error that caused it).
  Error& wrap(ErrorKind kind, std::string text, int code = 0) &;
  Error&& wrap(ErrorKind kind, std::string text, int code = 0) &&;

  // The innermost failure.
  ErrorKind kind() const { return frames_.front().kind; }
  int code() const { return frames_.front().code; }
  const std::string& message() const { return frames_.front().text; }

  // Frames from the innermost (the root failure) outwards.
  const std::vector<Frame>& frames() const { return frames_; }
  bool has(ErrorKind kind) const;
  bool has_code(int code) const;

  // The whole chain, outermost first, joined by ": ".
  std::string to_string() const;

 private:
  std::vector<Frame> frames_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                          !std::is_same_v<std::decay_t<U>, T> &&
                                          !std::is_same_v<std::decay_t<U>, Error> &&
                                          !std::is_same_v<std::decay_t<U>, Result>,
                                      int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T take() && { return std::get<0>(std::move(v_)); }

  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  Result&& context(std::string text) && {
    if (!ok()) std::get<1>(v_).context(std::move(text));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void take() && {}

  Error& error() & { return *e_; }
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

  Result&& context(std::string text) && {
    if (e_) e_->context(std::move(text));
    return std::move(*this);
  }

 private:
  std::optional<Error> e_;
};

// Success of a Result<void>.
inline Result<void> ok() { return {}; }

}  // namespace tovik

// Evaluates a Result; on failure returns its error from the enclosing
// function, else yields the value: `auto x = TOVIK_TRY(read(...));`.
#define TOVIK_TRY(...)                                              \
  ({                                                                \
    auto&& tovik_try_result_ = (__VA_ARGS__);                       \
    if (!tovik_try_result_.ok())                                    \
      return std::move(tovik_try_result_).error();                  \
    std::move(tovik_try_result_).take();                            \
  })

// The same, adding a context phrase to the error on the way out.
#define TOVIK_TRY_CTX(phrase, ...)                                  \
  ({                                                                \
    auto&& tovik_try_result_ = (__VA_ARGS__);                       \
    if (!tovik_try_result_.ok())                                    \
      return std::move(tovik_try_result_).error().context(phrase);  \
    std::move(tovik_try_result_).take();                            \
  })

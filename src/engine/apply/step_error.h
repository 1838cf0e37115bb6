// The failure of one apply step, and what the applier makes of it.
//
// A step that meets an entry not as the scan saw it, a refusal of the
// system or a name the file system cannot hold never fails the sync: it
// becomes a skipped path and the next sync tries again. Only a full disk
// and a fatal error (a failed state write, an ordering error) end the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "protocol/error.h"

namespace tovik::apply {

// The text of a step that would touch an entry the scan did not record.
inline constexpr std::string_view kNotObserved =
    "not observed by this scan, so a newer version from the server waits";

struct StepError {
  // In this order; the order is the variant index.
  enum class Kind : std::uint8_t { Changed, Io, Refused, CannotApply, DiskFull, Fatal };

  Kind kind = Kind::Io;
  // Changed, Io, Refused: the error's display text; CannotApply: the message.
  std::string text;
  // CannotApply: set when the file system takes the name for another
  // entry's name.
  bool same_name = false;
  // DiskFull: the I/O error itself; Fatal: the error that ends the run.
  std::optional<Error> error;

  // EEXIST, ENOENT, ENOTEMPTY -> Changed; EPERM, EACCES, ETXTBSY, EROFS ->
  // Refused; ENOSPC, EDQUOT -> DiskFull; any other error -> Io. Only an
  // error that carries a system error number is classified by it.
  static StepError from(const Error& e);

  static StepError changed(std::string text) { return {Kind::Changed, std::move(text), false, {}}; }
  static StepError io(std::string text) { return {Kind::Io, std::move(text), false, {}}; }
  static StepError refused(std::string text) { return {Kind::Refused, std::move(text), false, {}}; }
  static StepError cannot_apply(std::string message, bool same_name) {
    return {Kind::CannotApply, std::move(message), same_name, {}};
  }
  static StepError fatal(Error e) { return {Kind::Fatal, {}, false, std::move(e)}; }
  static StepError not_observed() { return io(std::string(kNotObserved)); }
};

// The outcome of a step: a value, or the step's error.
template <class T>
class [[nodiscard]] Stepped {
 public:
  Stepped(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Stepped(StepError e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  StepError& error() & { return std::get<1>(v_); }
  StepError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, StepError> v_;
};

template <>
class [[nodiscard]] Stepped<void> {
 public:
  Stepped() = default;
  Stepped(StepError e) : e_(std::move(e)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  StepError& error() & { return *e_; }
  StepError&& error() && { return std::move(*e_); }

 private:
  std::optional<StepError> e_;
};

}  // namespace tovik::apply

// Boxed<T>: an optional value kept in an allocation of its own, one pointer
// wide while absent. For large members that most values leave out, where an
// std::optional would carry the whole size in every value. Reads and writes
// like an std::optional; a copy copies the value.
#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace tovik {

template <typename T>
class Boxed {
 public:
  using value_type = T;

  Boxed() = default;
  Boxed(std::nullopt_t) {}
  Boxed(const T& v) : p_(std::make_unique<T>(v)) {}
  Boxed(T&& v) : p_(std::make_unique<T>(std::move(v))) {}
  Boxed(const std::optional<T>& v) {
    if (v) p_ = std::make_unique<T>(*v);
  }
  Boxed(std::optional<T>&& v) {
    if (v) p_ = std::make_unique<T>(std::move(*v));
  }
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;

  Boxed& operator=(const Boxed& o) {
    if (!o.p_) p_.reset();
    else if (p_) *p_ = *o.p_;
    else p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  Boxed& operator=(const T& v) {
    if (p_) *p_ = v;
    else p_ = std::make_unique<T>(v);
    return *this;
  }
  Boxed& operator=(T&& v) {
    if (p_) *p_ = std::move(v);
    else p_ = std::make_unique<T>(std::move(v));
    return *this;
  }
  Boxed& operator=(const std::optional<T>& v) {
    if (v) return *this = *v;
    p_.reset();
    return *this;
  }
  Boxed& operator=(std::optional<T>&& v) {
    if (v) return *this = std::move(*v);
    p_.reset();
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& value() {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  const T& value() const {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  void reset() { p_.reset(); }
  template <typename... A>
  T& emplace(A&&... a) {
    p_ = std::make_unique<T>(std::forward<A>(a)...);
    return *p_;
  }
  // The value as an std::optional, copied.
  std::optional<T> optional() const { return p_ ? std::optional<T>(*p_) : std::nullopt; }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    return a.p_ ? (b.p_ && *a.p_ == *b.p_) : !b.p_;
  }
  friend bool operator==(const Boxed& a, std::nullopt_t) { return !a.p_; }
  friend bool operator==(const Boxed& a, const T& v) { return a.p_ && *a.p_ == v; }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace tovik

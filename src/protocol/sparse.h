// Sparse<C>: a standard container (a map or a vector) kept in an allocation
// of its own, one pointer wide while it was never filled. For members that
// nearly every value leaves empty. Reads like the container; a copy copies
// its elements; an empty one equals any other empty one.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>

namespace tovik {

namespace detail {
// What a container is indexed by: a map's key, a vector's position.
template <class C, class = void>
struct SparseKey {
  using type = typename C::size_type;
};
template <class C>
struct SparseKey<C, std::void_t<typename C::key_type>> {
  using type = typename C::key_type;
};
}  // namespace detail

template <class C>
class Sparse {
 public:
  using container_type = C;
  using key_type = typename detail::SparseKey<C>::type;
  using value_type = typename C::value_type;
  using size_type = typename C::size_type;
  using iterator = typename C::iterator;
  using const_iterator = typename C::const_iterator;

  Sparse() = default;
  Sparse(const C& c) { *this = c; }
  Sparse(C&& c) { *this = std::move(c); }
  Sparse(std::initializer_list<value_type> l) {
    if (l.size() != 0) p_ = std::make_unique<C>(l);
  }
  Sparse(const Sparse& o) { *this = o.get(); }
  Sparse(Sparse&&) noexcept = default;

  Sparse& operator=(const Sparse& o) {
    if (this != &o) *this = o.get();
    return *this;
  }
  Sparse& operator=(Sparse&&) noexcept = default;
  Sparse& operator=(const C& c) {
    if (c.empty()) p_.reset();
    else if (p_) *p_ = c;
    else p_ = std::make_unique<C>(c);
    return *this;
  }
  Sparse& operator=(C&& c) {
    if (c.empty()) p_.reset();
    else if (p_) *p_ = std::move(c);
    else p_ = std::make_unique<C>(std::move(c));
    return *this;
  }

  // The container: a shared empty one while none is kept.
  const C& get() const { return p_ ? *p_ : empty_one(); }
  operator const C&() const { return get(); }
  // The container, made when none is kept yet.
  C& mut() {
    if (!p_) p_ = std::make_unique<C>();
    return *p_;
  }

  bool empty() const { return !p_ || p_->empty(); }
  size_type size() const { return p_ ? p_->size() : 0; }
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  // Over none kept, both are the end of a shared empty container: equal,
  // and never written through.
  iterator begin() { return p_ ? p_->begin() : blank().begin(); }
  iterator end() { return p_ ? p_->end() : blank().end(); }
  void clear() { p_.reset(); }

  const_iterator find(const key_type& k) const { return get().find(k); }
  iterator find(const key_type& k) { return p_ ? p_->find(k) : blank().end(); }
  size_type count(const key_type& k) const { return p_ ? p_->count(k) : 0; }
  bool contains(const key_type& k) const { return p_ && p_->contains(k); }
  decltype(auto) at(const key_type& k) const { return get().at(k); }
  decltype(auto) operator[](const key_type& k) { return mut()[k]; }
  decltype(auto) operator[](key_type&& k) { return mut()[std::move(k)]; }
  decltype(auto) operator[](const key_type& k) const { return get()[k]; }
  template <class V>
  decltype(auto) insert_or_assign(const key_type& k, V&& v) {
    return mut().insert_or_assign(k, std::forward<V>(v));
  }
  template <class V>
  decltype(auto) insert_or_assign(key_type&& k, V&& v) {
    return mut().insert_or_assign(std::move(k), std::forward<V>(v));
  }
  template <class... A>
  decltype(auto) insert(A&&... a) {
    return mut().insert(std::forward<A>(a)...);
  }
  template <class... A>
  decltype(auto) emplace(A&&... a) {
    return mut().emplace(std::forward<A>(a)...);
  }
  template <class... A>
  decltype(auto) try_emplace(A&&... a) {
    return mut().try_emplace(std::forward<A>(a)...);
  }
  template <class... A>
  decltype(auto) emplace_back(A&&... a) {
    return mut().emplace_back(std::forward<A>(a)...);
  }
  void push_back(const value_type& v) { mut().push_back(v); }
  void push_back(value_type&& v) { mut().push_back(std::move(v)); }
  void reserve(size_type n) {
    if (n != 0) mut().reserve(n);
  }
  decltype(auto) front() const { return get().front(); }
  decltype(auto) back() const { return get().back(); }
  decltype(auto) front() { return mut().front(); }
  decltype(auto) back() { return mut().back(); }
  size_type erase(const key_type& k) { return p_ ? p_->erase(k) : 0; }
  iterator erase(iterator it) { return p_->erase(it); }
  iterator erase(const_iterator it) { return p_->erase(it); }

  friend bool operator==(const Sparse& a, const Sparse& b) { return a.get() == b.get(); }
  friend bool operator==(const Sparse& a, const C& b) { return a.get() == b; }

 private:
  static const C& empty_one() {
    static const C e;
    return e;
  }
  static C& blank() {
    static C e;
    return e;
  }
  std::unique_ptr<C> p_;
};

}  // namespace tovik

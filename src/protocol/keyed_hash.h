// A hash for tables whose keys come from elsewhere: object ids that other
// devices made, chunk and manifest hashes that clients chose. Such keys are
// random or digests, but nothing stops a sender from grinding them so that
// they share their first bytes and pile into one bucket. SipHash-2-4 under a
// key drawn once per process from the system's random generator keeps the
// buckets out of anyone else's reach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace tovik::keyed_hash {

struct Key {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash-2-4 of the bytes under `key`.
std::uint64_t siphash(std::span<const std::uint8_t> bytes, const Key& key) noexcept;
// SipHash-2-4 of `first` followed by `second`, as one message.
std::uint64_t siphash(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                      const Key& key) noexcept;

// This process's key, drawn on first use.
const Key& process_key();

// The one hasher of unordered containers keyed by what others may choose,
// under this process's key: an id or a hash (anything with `span()` of its
// bytes); a place in the tree (a parent id and a name, by value or through a
// pointer); a (device, inode) pair, as a `std::pair` or with `dev` and `ino`.
struct Seeded {
  template <class T>
    requires requires(const T& t) { t.span(); }
  std::size_t operator()(const T& v) const noexcept {
    return static_cast<std::size_t>(siphash(v.span(), process_key()));
  }
  template <class T>
    requires requires(const T& t) {
      t.parent.span();
      t.name.view();
    }
  std::size_t operator()(const T& link) const noexcept {
    const auto name = link.name.view();
    return static_cast<std::size_t>(
        siphash(link.parent.span(),
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()),
                process_key()));
  }
  template <class T>
    requires requires(const T& t) {
      t.parent.span();
      t.name.view();
    }
  std::size_t operator()(const T* link) const noexcept {
    return (*this)(*link);
  }
  std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& dev_ino) const noexcept {
    return inode(dev_ino.first, dev_ino.second);
  }
  template <class T>
    requires requires(const T& t) {
      t.dev + 0u;
      t.ino + 0u;
    }
  std::size_t operator()(const T& v) const noexcept {
    return inode(v.dev, v.ino);
  }

 private:
  static std::size_t inode(std::uint64_t dev, std::uint64_t ino) noexcept;
};

}  // namespace tovik::keyed_hash

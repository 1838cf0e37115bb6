// The parallel map: per-item work on up to eight joined threads, results in
// item order. The items are cut into equal consecutive chunks, one thread per
// chunk, started for the call and joined before it returns; there is no pool.
// Workers only read what they are given and write their own result lists.
//
// It sits beside the scan, its first user, so that the scan and the
// incremental bookkeeping after it can both call it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "protocol/error.h"

namespace tovik::scan {

// The system's online processors; 0 when it cannot say.
unsigned online_processors();

// Workers for `processors`: at most 8, and 1 when the count is unknown (0).
inline unsigned workers_for(unsigned processors) {
  if (processors == 0) return 1;
  return processors < 8 ? processors : 8;
}

// The chunk size for n items on that many processors: ceil(n / workers),
// and 1 for no items.
inline std::size_t chunk_for(std::size_t n, unsigned processors) {
  const std::size_t w = workers_for(processors);
  const std::size_t c = (n + w - 1) / w;
  return c == 0 ? 1 : c;
}

// Runs `f` on each chunk of `items` (a std::span<const T>) on its own thread
// and joins them in order. `f` gives a Result<std::vector<R>> with one result
// per item of its chunk. A failed chunk fails the call once every thread has
// ended: the failure of the earliest chunk is returned and no partial result.
template <class R, class T, class F>
Result<std::vector<R>> par_map(std::span<const T> items, F&& f, unsigned processors) {
  const std::size_t n = items.size();
  std::vector<R> out;
  if (n == 0) return out;
  const std::size_t chunk = chunk_for(n, processors);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  std::vector<std::optional<Result<std::vector<R>>>> results(chunks);
  std::vector<std::thread> threads;
  threads.reserve(chunks);
  for (std::size_t k = 0; k < chunks; ++k) {
    const std::size_t first = k * chunk;
    const std::size_t len = first + chunk < n ? chunk : n - first;
    threads.emplace_back([&, k, first, len] { results[k].emplace(f(items.subspan(first, len))); });
  }
  for (std::thread& t : threads) t.join();
  out.reserve(n);
  for (auto& r : results) {
    if (!r->ok()) return std::move(*r).error();
    for (R& v : r->value()) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace tovik::scan

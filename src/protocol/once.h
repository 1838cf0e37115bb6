// The one "add once" of every list of notes, events and skips: an item is
// appended unless an equal one is in the list already, so a list keeps its
// first-seen order and holds each item once. The search is linear, which
// suits the short lists a report carries; the sync round keeps its own
// hashed list for the long ones (engine/sync/round.cpp).
#pragma once

#include <algorithm>
#include <vector>

namespace tovik {

// Appends `item` to `list` unless an equal one is there; says whether it did.
template <class T, class U>
bool add_once(std::vector<T>& list, U&& item) {
  if (std::find(list.begin(), list.end(), item) != list.end()) return false;
  list.push_back(std::forward<U>(item));
  return true;
}

}  // namespace tovik

// The map form: a JSON object whose keys are texts, read into and written
// from a std::map in key order. Kept apart so that only its users pay for
// <map>.
#pragma once

#include <map>
#include <string>

#include "protocol/json/json.h"

namespace tovik::json {

// A later member with the same key replaces the earlier one.
template <class T>
Result<void> json_read(Reader& r, std::map<std::string, T>& v) {
  v.clear();
  return r.read_map([&](Reader& rr, std::string&& key) -> Result<void> {
    T value = Blank<T>::make();
    if (auto res = json_read(rr, value); !res) return res;
    v.insert_or_assign(std::move(key), std::move(value));
    return ok();
  });
}

template <class T>
void json_write(Writer& w, const std::map<std::string, T>& v) {
  w.begin_object();
  for (const auto& [key, value] : v) {
    w.key(key);
    json_write(w, value);
  }
  w.end_object();
}

}  // namespace tovik::json

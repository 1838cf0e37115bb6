// The check the JSON fuzz targets share: what reads is written back in a
// form that reads as the same value and writes the same bytes again.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

template <class T = void, class Read, class Write>
void round_trip(std::string_view text, Read read, Write write) {
  auto value = read(text);
  if (!value.ok()) return;
  const std::string once = write(*value);
  auto again = read(once);
  if (!again.ok() || !(*again == *value)) std::abort();
  if (write(*again) != once) std::abort();
}

}  // namespace fuzz

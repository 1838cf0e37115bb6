/*
 * Backs the id and hash templates with plain functions, so that their header needs neither the hex
 * nor the random one.
 */
#include "protocol/ids.h"

#include <ostream>

#include "protocol/hex.h"
#include "protocol/random.h"

namespace tovik {

std::ostream& operator<<(std::ostream& os, const ShortForm& s) { return os << s.digits; }

std::string hex_of(std::span<const std::uint8_t> bytes) { return hex::encode(bytes); }

ShortForm short_of(std::span<const std::uint8_t> bytes) {
  ShortForm s{};
  // At most four bytes, so eight digits and the terminator just fill the nine-character array; a
  // shorter span gives fewer digits.
  const std::string text = hex::encode(bytes.first(std::min<std::size_t>(4, bytes.size())));
  std::memcpy(s.digits, text.data(), text.size());
  s.digits[text.size()] = '\0';
  return s;
}

void write_unpadded(std::ostream& os, const std::string& text) {
  os.write(text.data(), static_cast<std::streamsize>(text.size()));
  // The unformatted write ignores the width but doesn't clear it; left set, it would pad whatever
  // is printed next.
  os.width(0);
}

Hash Hash::of(std::span<const std::uint8_t> bytes) { return Hasher().update(bytes).finalize(); }

Hash Hash::of(std::string_view bytes) { return Hasher().update(bytes).finalize(); }

namespace ids_detail {

void random_16(std::uint8_t* out) { random::fill(std::span<std::uint8_t>(out, 16)); }

Result<void> parse_16(std::string_view text, std::uint8_t* out) {
  return hex::decode_into(text, std::span<std::uint8_t>(out, 16));
}

}  // namespace ids_detail
}  // namespace tovik

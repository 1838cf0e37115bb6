/*
 * Turns raw bytes into checked path components, renders them for messages and builds the names of
 * conflict copies. Both ways to a Name rest on check: make turns its verdict into an error, while
 * trusted only asserts it. conflict_name therefore replaces forbidden bytes and cuts its text
 * before finish hands it to trusted. Display text is one-way, since a backslash already in a name
 * is not escaped.
 */
#include "protocol/name.h"

#include <cassert>
#include <cstring>

#include "protocol/utf8.h"

namespace tovik {

std::string_view message(NameError e) {
  switch (e) {
    case NameError::Empty: return "empty name";
    case NameError::Dot: return "`.` and `..` are not entry names";
    case NameError::Separator: return "name contains `/` or NUL";
    case NameError::TooLong: return "name longer than 1024 bytes";
  }
  return "invalid name";
}

std::optional<NameError> Name::check(std::string_view bytes) {
  if (bytes.empty()) return NameError::Empty;
  if (bytes == "." || bytes == "..") return NameError::Dot;
  if (bytes.find('/') != std::string_view::npos || bytes.find('\0') != std::string_view::npos)
    return NameError::Separator;
  if (bytes.size() > kMaxBytes) return NameError::TooLong;
  return std::nullopt;
}

Result<Name> Name::make(std::string_view bytes) {
  if (auto e = check(bytes)) return Error::invalid(std::string(message(*e)));
  return Name(std::string(bytes));
}

Name Name::trusted(std::string_view bytes) {
  assert(!check(bytes));
  return Name(std::string(bytes));
}

std::string Name::display() const { return name::display_bytes(bytes_); }

// memcmp compares bytes as unsigned values, so the order does not depend on the signedness of
// char. On a common prefix the shorter name comes first: "a", "ab", "b".
std::strong_ordering operator<=>(const Name& a, const Name& b) {
  const std::size_t n = std::min(a.bytes_.size(), b.bytes_.size());
  const int c = n == 0 ? 0 : std::memcmp(a.bytes_.data(), b.bytes_.data(), n);
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.bytes_.size() <=> b.bytes_.size();
}

namespace name {

std::string display_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t len = utf8::valid_char_length(bytes.substr(i));
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      // Unsigned, because a negative char would shift to a negative index into kHex. Only this
      // byte is escaped and the scan resumes at the next one, so a lone FF gives \xff.
      const auto b = static_cast<unsigned char>(bytes[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
    }
  }
  return out;
}

std::string display_path(const Path& path) {
  std::string out;
  for (const Name& n : path) {
    if (!out.empty()) out += '/';
    out += n.display();
  }
  return out;
}

namespace {

Name finish(std::string result) {
  if (result.size() > Name::kMaxBytes) result.resize(Name::kMaxBytes);
  return Name::trusted(result);
}

// Stops at 0: a wrapped difference would be huge, and the min around it would then keep the whole
// name.
std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

}  // namespace

Name conflict_name(const Name& existing, std::string_view first, std::string_view second,
                   std::uint32_t counter, ConflictForm form) {
  const std::string_view whole = existing.view();
  // The second try, counter 1, shows as 2. Widening before the addition keeps the largest counter
  // from wrapping to 0.
  const std::uint64_t shown = static_cast<std::uint64_t>(counter) + 1;

  if (form == ConflictForm::Tag) {
    std::string tag = "conflict-";
    tag.append(first);
    tag += '-';
    tag.append(second);
    if (counter != 0) tag += "-" + std::to_string(shown);
    // Works byte by byte, so a three-byte character becomes three dashes. The leading dot is
    // inserted afterwards, as this loop would turn it into a dash too.
    for (char& c : tag) {
      const auto b = static_cast<unsigned char>(c);
      const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                        b == '_' || b == '-';
      if (!keep) c = '-';
    }
    tag.insert(tag.begin(), '.');
    const std::size_t keep = std::min(whole.size(), saturating_sub(255, tag.size()));
    std::string result(whole.substr(0, keep));
    result += tag;
    return finish(std::move(result));
  }

  // The extension: from the last '.', unless that '.' is the first byte.
  std::string_view stem = whole;
  std::string_view ext;
  const std::size_t dot = whole.rfind('.');
  // "a.tar.gz" splits into "a.tar" and ".gz", while ".profile" is all stem.
  if (dot != std::string_view::npos && dot != 0) {
    stem = whole.substr(0, dot);
    ext = whole.substr(dot);
  }

  std::string suffix = " (conflict ";
  suffix.append(first);
  suffix += ' ';
  suffix.append(second);
  if (counter != 0) suffix += " " + std::to_string(shown);
  suffix += ')';

  // Past 254 bytes no room is left for even one byte of stem within 255. The extension then loses
  // its special place: a 250-byte one with a 20-byte suffix makes 270, so the whole name is cut to
  // 235 bytes.
  if (ext.size() + suffix.size() > 254) {
    stem = whole;
    ext = {};
  }
  const std::size_t keep =
      std::min(stem.size(), saturating_sub(255, suffix.size() + ext.size()));
  std::string result(stem.substr(0, keep));
  result += suffix;
  result.append(ext);
  for (char& c : result)
    if (c == '/' || c == '\0') c = '_';
  return finish(std::move(result));
}

}  // namespace name
}  // namespace tovik

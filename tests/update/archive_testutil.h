// Gzipped tar archives written member by member, names as given: what a
// release archive may hold, including the names tar itself would never
// write (absolute, stepping up).
#pragma once

#include <stdio.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "testutil/temp_dir.h"

namespace tovik::testing {

struct Member {
  std::string name;
  char type = '0';       // '0' a file, '5' a folder, '2' a symbolic link
  std::string content;   // a file's bytes, or a link's target
  unsigned mode = 0644;
};

inline std::string octal(std::uint64_t value, std::size_t width) {
  std::string s(width - 1, '0');
  for (std::size_t i = width - 1; i-- > 0 && value; value >>= 3) s[i] = static_cast<char>('0' + (value & 7));
  return s;
}

// The tar bytes (ustar) of the members, in order.
inline std::string tar_of(const std::vector<Member>& members) {
  std::string out;
  for (const Member& m : members) {
    if (m.name.size() > 99) throw std::runtime_error("name too long for this writer");
    char h[512];
    std::memset(h, 0, sizeof h);
    std::memcpy(h, m.name.data(), m.name.size());
    const std::string mode = octal(m.type == '5' ? 0755 : m.mode, 8);
    std::memcpy(h + 100, mode.data(), 7);
    std::memcpy(h + 108, "0000000", 7);
    std::memcpy(h + 116, "0000000", 7);
    const std::string size = octal(m.type == '0' ? m.content.size() : 0, 12);
    std::memcpy(h + 124, size.data(), 11);
    std::memcpy(h + 136, "14537377200", 11);
    h[156] = m.type;
    if (m.type == '2') std::memcpy(h + 157, m.content.data(), std::min<std::size_t>(m.content.size(), 99));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    const std::string check = octal(sum, 7);
    std::memcpy(h + 148, check.data(), 6);
    h[154] = '\0';
    h[155] = ' ';
    out.append(h, sizeof h);
    if (m.type == '0') {
      out += m.content;
      out.append((512 - m.content.size() % 512) % 512, '\0');
    }
  }
  out.append(1024, '\0');
  return out;
}

// The members as a .tar.gz, through the system's gzip.
inline std::string gzip_tar(const std::vector<Member>& members) {
  testutil::TempDir tmp;
  const std::string path = tmp.path() + "/a.tar";
  const std::string bytes = tar_of(members);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) throw std::runtime_error("write tar");
  std::fclose(f);
  if (std::system(("gzip -1 -f '" + path + "'").c_str()) != 0) throw std::runtime_error("gzip");
  f = std::fopen((path + ".gz").c_str(), "rb");
  if (!f) throw std::runtime_error("read gz");
  std::string gz;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) gz.append(buf, n);
  std::fclose(f);
  return gz;
}

}  // namespace tovik::testing

/*
 * Tests the 16-byte ids and 32-byte hashes: reading and writing them as hex, their order, random
 * ids, and the BLAKE3 digest. The order is checked both on chosen values and against memcmp at
 * each byte position. Digests are compared with fixed values, with the incremental hasher and, if
 * it is installed, with the b3sum program.
 */
#include "protocol/ids.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovik {
namespace {

TEST(Ids, TextFormRoundTripsAndFoldsCase) {
  auto root = ObjectId::parse("00000000000000000000000000000000");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*root, kRootId);
  EXPECT_EQ(kRootId.to_string(), "00000000000000000000000000000000");

  // Capital digits are accepted, but the text form is written in lower case. Each pair of digits
  // makes one byte, in the order written.
  auto mixed = RevisionId::parse("0123456789ABCDEFabcdefAbCdEf0000");
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed->to_string(), "0123456789abcdefabcdefabcdef0000");
  EXPECT_EQ(mixed->bytes()[0], 0x01);
  EXPECT_EQ(mixed->bytes()[1], 0x23);
}

TEST(Ids, ParseErrorsInTheirOrder) {
  struct Case {
    std::string text;
    std::string error;
  };
  // An odd count is reported before a wrong length, and both before a bad character: 33 times 'g'
  // breaks all three rules and is called odd. Positions count bytes from 0. A byte above 0x7f is
  // shown as the character with that number, so 0xc3 appears as U+00C3, which is c3 83 in UTF-8.
  // The literals with hex escapes are split because the zeros after them would be read as part of
  // the escape.
  const std::vector<Case> cases = {
      {std::string(31, '0'), "Odd number of digits"},
      {std::string(33, 'g'), "Odd number of digits"},
      {std::string(34, '0'), "Invalid string length"},
      {"", "Invalid string length"},
      {"00000g00000000000000000000000000", "Invalid character 'g' at position 5"},
      {"0000gg00000000000000000000000000", "Invalid character 'g' at position 4"},
      {"0x000000000000000000000000000000", "Invalid character 'x' at position 1"},
      {"00\n00000000000000000000000000000", "Invalid character '\\n' at position 2"},
      {"00'00000000000000000000000000000", "Invalid character '\\'' at position 2"},
      {"00\x7f" "00000000000000000000000000000", "Invalid character '\\u{7f}' at position 2"},
      {"00\xc3\xa9" "0000000000000000000000000000", "Invalid character '\xc3\x83' at position 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ObjectId::parse(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(Ids, ShortFormObeysWidthButTextFormDoesNot) {
  auto id = *OpId::parse("deadbeef00112233445566778899aabb");
  std::ostringstream shortform;
  // The eight digits are padded to ten with two spaces on the right, whereas the full form below
  // ignores a width of 40.
  shortform << '[' << std::setw(10) << std::left << id.short_form() << ']';
  EXPECT_EQ(shortform.str(), "[deadbeef  ]");

  std::ostringstream text;
  text << '[' << std::setw(40) << std::right << id << ']';
  EXPECT_EQ(text.str(), "[deadbeef00112233445566778899aabb]");
}

TEST(Ids, OrderIsByBytesFirstByteMostSignificant) {
  auto a = *ObjectId::parse("000000000000000000000000000000fe");
  auto b = *ObjectId::parse("000000000000000000000000000000ff");
  auto low = *ObjectId::parse("01ffffffffffffffffffffffffffffff");
  auto high = *ObjectId::parse("80000000000000000000000000000000");
  EXPECT_LT(a, b);
  // The first byte decides, whatever follows it. Comparing bytes as signed values would put 0x80
  // before 0x01, and this line would fail.
  EXPECT_LT(low, high);
  EXPECT_LT(kRootId, a);
  std::set<ObjectId> sorted = {high, b, low, a};
  EXPECT_EQ(std::vector<ObjectId>(sorted.begin(), sorted.end()),
            (std::vector<ObjectId>{a, b, low, high}));
}

// The order agrees with memcmp wherever the first difference falls, on ids
// and on hashes, including the bytes on either side of each eight-byte step.
TEST(Ids, OrderAgreesWithMemcmpAtEveryByte) {
  // Generic because it takes both the int from memcmp and the ordering from <=>; each can be
  // compared with 0.
  auto sign = [](auto c) { return c < 0 ? -1 : c > 0 ? 1 : 0; };
  auto check = [&](auto a, auto b) {
    const int want = sign(std::memcmp(a.bytes().data(), b.bytes().data(), a.size));
    EXPECT_EQ(sign(a <=> b), want);
    EXPECT_EQ(sign(b <=> a), -want);
  };
  const ObjectId base = ObjectId::random();
  Hash hash = Hash::of(std::string_view("order"));
  // Runs over the 32 positions of a hash; the ids take part only in the first 16.
  for (std::size_t at = 0; at < Hash::size; ++at) {
    for (std::uint8_t delta : {std::uint8_t{1}, std::uint8_t{0x80}, std::uint8_t{0xff}}) {
      if (at < ObjectId::size) {
        ObjectId other = base;
        // The sum wraps at 256, and since no delta is 0 the byte always changes. Adding 0xff is
        // the same as taking away one, and 0x80 flips the top bit, so differences in both
        // directions come up.
        other.bytes()[at] = static_cast<std::uint8_t>(other.bytes()[at] + delta);
        check(base, other);
      }
      Hash other = hash;
      other.bytes()[at] = static_cast<std::uint8_t>(other.bytes()[at] + delta);
      check(hash, other);
    }
  }
  check(base, base);
  check(hash, hash);
}

TEST(Ids, RandomIdsDifferAcrossThreads) {
  std::vector<DeviceId> ids(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Thread t fills slots 16t to 16t + 15 and no others, so the vector needs no lock; it is
      // read only after all threads are joined.
      for (int i = 0; i < 16; ++i) ids[t * 16 + i] = DeviceId::random();
    });
  for (auto& th : threads) th.join();
  std::set<DeviceId> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), ids.size());
  // No slot may still hold the default value it was created with.
  EXPECT_EQ(distinct.count(DeviceId{}), 0u);
}

// Gives the digest printed by b3sum without its line end, or an empty string if nothing was
// printed. When the program is missing popen still succeeds, because the shell starts; it is the
// failed fgets that shows it.
std::string b3sum_of(const std::string& path) {
  FILE* p = popen(("b3sum --no-names " + path + " 2>/dev/null").c_str(), "r");
  if (!p) return "";
  char buf[128] = {};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  pclose(p);
  std::string out = got ? buf : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Hash, MatchesKnownDigestsAndB3sum) {
  EXPECT_EQ(Hash::of(std::string_view()).to_string(),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");

  // Longer than 1 MiB by an uneven amount. The pattern repeats every 251 bytes, a prime, so it
  // does not line up with the hash's power-of-two blocks, and blocks taken in the wrong order
  // would change the digest.
  std::string big(1048576 + 1234, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  const std::string expected = "43ab9e02212b307cbe30c78c7e738cd2f5c19e8eada15a88ccbb3d73b863a413";
  EXPECT_EQ(Hash::of(big).to_string(), expected);

  // Fed in uneven pieces, the incremental hasher gives the same digest.
  Hasher h;
  std::size_t pos = 0, step = 1;
  while (pos < big.size()) {
    const std::size_t n = std::min(step, big.size() - pos);
    h.update(std::string_view(big).substr(pos, n));
    pos += n;
    // The pieces grow as 1, 10, 37, 118 and so on, so their edges fall at irregular offsets; min()
    // cuts the last one to what is left.
    step = step * 3 + 7;
  }
  EXPECT_EQ(h.finalize().to_string(), expected);

  // And b3sum agrees, where it is installed.
  const std::string path = ::testing::TempDir() + "/tovik-b3-input";
  // The stream is a temporary, closed and flushed at the end of this statement, before b3sum opens
  // the file.
  std::ofstream(path, std::ios::binary) << big;
  const std::string oracle = b3sum_of(path);
  std::remove(path.c_str());
  // The skip comes after the file is removed and after the checks that do not need the program.
  if (oracle.empty()) GTEST_SKIP() << "b3sum is not installed";
  EXPECT_EQ(oracle, expected);
}

TEST(Hash, ShortFormIsEightDigits) {
  const Hash h = Hash::of(std::string_view("x"));
  std::ostringstream os;
  os << h.short_form();
  // The short form is the start of the full text, not a digest of its own.
  EXPECT_EQ(os.str(), h.to_string().substr(0, 8));
}

}  // namespace
}  // namespace tovik

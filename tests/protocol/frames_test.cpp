/*
 * Tests the format in which chunks are packed into one batch: a 32-byte hash, a four-byte length
 * with the high byte first, then the body, with nothing between frames. The helpers build batches
 * with true hashes, and the tests then read them back whole, cut short or altered. Frames that
 * were read are views into the batch, so the batch must outlive them. A single bad frame makes the
 * whole read fail.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/ids.h"
#include "protocol/wire.h"

namespace tovik::wire {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

void frame(std::vector<std::uint8_t>& batch, std::string_view body) {
  const auto b = bytes_of(body);
  write_frame(batch, Hash::of(b), b);
}

std::string body_text(const Frame& f) {
  return std::string(f.body.begin(), f.body.end());
}

TEST(Frames, LayoutOfOneFrame) {
  const std::vector<std::uint8_t> body(300, 0x5a);
  const Hash h = Hash::of(body);
  std::vector<std::uint8_t> batch = {0xee};  // appends after what is there
  write_frame(batch, h, body);
  // One byte that was there before, then 32 for the hash, 4 for the length and 300 for the body.
  ASSERT_EQ(batch.size(), 1u + 336u);
  EXPECT_EQ(batch[0], 0xee);
  EXPECT_TRUE(std::equal(h.bytes().begin(), h.bytes().end(), batch.begin() + 1));
  // 0x012c is 300, the length of the body, most significant byte first.
  EXPECT_EQ(std::vector<std::uint8_t>(batch.begin() + 33, batch.begin() + 37),
            (std::vector<std::uint8_t>{0x00, 0x00, 0x01, 0x2c}));
  EXPECT_TRUE(std::equal(body.begin(), body.end(), batch.begin() + 37));
}

// Writing does not hash the body again, so a caller that passes the wrong hash gets a frame that
// looks complete; the mismatch comes out only on reading.
TEST(Frames, WriterTrustsTheGivenHash) {
  std::vector<std::uint8_t> batch;
  Hash other;
  other.bytes()[0] = 7;
  const auto body = bytes_of("abc");
  write_frame(batch, other, body);
  ASSERT_EQ(batch.size(), 39u);
  EXPECT_EQ(batch[0], 7);
}

TEST(Frames, ABatchBuiltFrameByFrameIsCopiedFewTimes) {
  // An upload body of many frames: each copy of the batch is a move of all
  // that came before, so their count must grow with the log of the frames.
  const std::vector<std::uint8_t> body(1024, 0x33);
  const Hash h = Hash::of(body);
  std::vector<std::uint8_t> batch;
  int moves = 0;
  const std::uint8_t* at = nullptr;
  for (int i = 0; i < 2000; ++i) {
    write_frame(batch, h, body);
    // A changed address means the vector moved to a larger block. 2000 frames of 1060 bytes need
    // about a dozen moves if the room doubles each time, but could need up to 2000 if every call
    // reserved just enough for its own frame.
    if (batch.data() != at) ++moves;
    at = batch.data();
  }
  EXPECT_EQ(batch.size(), 2000u * (kFrameHeader + body.size()));
  EXPECT_LE(moves, 40);
  // Room reserved by the caller is used as it stands.
  std::vector<std::uint8_t> reserved;
  reserved.reserve(3 * (kFrameHeader + body.size()));
  const std::uint8_t* start = reserved.data();
  for (int i = 0; i < 3; ++i) write_frame(reserved, h, body);
  EXPECT_EQ(reserved.data(), start);
}

TEST(Frames, ReadsBackInOrderWithRepeatsAsViews) {
  std::vector<std::uint8_t> batch;
  frame(batch, "first chunk");
  // An empty body is a valid frame, consisting of its 36 header bytes alone.
  frame(batch, "");
  frame(batch, "first chunk");
  frame(batch, std::string(70000, 'z'));
  auto frames = read_frames(batch);
  ASSERT_TRUE(frames.ok()) << frames.error().to_string();
  ASSERT_EQ(frames->size(), 4u);
  EXPECT_EQ(body_text((*frames)[0]), "first chunk");
  EXPECT_EQ((*frames)[0].hash, Hash::of(std::string_view("first chunk")));
  EXPECT_TRUE((*frames)[1].body.empty());
  EXPECT_EQ((*frames)[1].hash.to_string(),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ((*frames)[2].hash, (*frames)[0].hash);
  EXPECT_EQ((*frames)[3].body.size(), 70000u);
  // Bodies point into the batch rather than at copies.
  EXPECT_EQ((*frames)[0].body.data(), batch.data() + 36);
  EXPECT_EQ((*frames)[3].body.data() + (*frames)[3].body.size(), batch.data() + batch.size());
}

TEST(Frames, EmptyBatchHasNoFrames) {
  auto frames = read_frames(std::span<const std::uint8_t>());
  ASSERT_TRUE(frames.ok());
  EXPECT_TRUE(frames->empty());
}

// The two whole frames in front of the damage are not handed out either: the answer is an error,
// not a partial list.
TEST(Frames, TruncatedBatchesGiveNothing) {
  std::vector<std::uint8_t> two;
  frame(two, "one");
  frame(two, "two");
  std::vector<std::uint8_t> one_short = two;
  frame(one_short, "three");
  one_short.pop_back();  // the last frame declares one byte more than remains
  std::vector<std::uint8_t> bare_header = two;
  bare_header.resize(two.size() + 35, 0);  // a header cut one byte short

  const std::vector<std::vector<std::uint8_t>> cases = {
      std::vector<std::uint8_t>(35, 0),
      std::vector<std::uint8_t>(1, 0),
      one_short,
      bare_header,
  };
  for (const auto& batch : cases) {
    auto frames = read_frames(batch);
    ASSERT_FALSE(frames.ok()) << batch.size();
    EXPECT_EQ(frames.error().to_string(), "batch body is truncated");
    EXPECT_EQ(frames.error().kind(), ErrorKind::Decode);
  }
}

TEST(Frames, HugeDeclaredLengthIsTruncatedNotAllocated) {
  std::vector<std::uint8_t> batch(36, 0);
  // The header declares 4294967295 bytes and none follow. The length has to be compared with what
  // remains before it is used for anything.
  batch[32] = batch[33] = batch[34] = batch[35] = 0xff;
  auto frames = read_frames(batch);
  ASSERT_FALSE(frames.ok());
  EXPECT_EQ(frames.error().to_string(), "batch body is truncated");
}

TEST(Frames, ChangedBodyIsAMismatchNamingTheClaimedHash) {
  std::vector<std::uint8_t> batch;
  frame(batch, "good");
  frame(batch, "hello world");
  const Hash claimed = Hash::of(std::string_view("hello world"));
  // Flips one bit in the last body byte, turning "hello world" into "hello worle", while the
  // header keeps the old hash. The error names that hash, the one the frame claims, and not the
  // hash of the changed bytes.
  batch.back() ^= 1;
  auto frames = read_frames(batch);
  ASSERT_FALSE(frames.ok());
  EXPECT_EQ(frames.error().to_string(),
            "chunk " + claimed.to_string() + " does not match its hash");
}

// Reading accepts text as well as bytes; the string is a named variable here because the frames
// point into it.
TEST(Frames, StringBatchReadsTheSame) {
  std::vector<std::uint8_t> batch;
  frame(batch, "x");
  const std::string text(batch.begin(), batch.end());
  auto frames = read_frames(std::string_view(text));
  ASSERT_TRUE(frames.ok());
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ(body_text((*frames)[0]), "x");
}

}  // namespace
}  // namespace tovik::wire

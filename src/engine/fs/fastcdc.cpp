// The FastCDC cut rule and the streaming cutter with its ring buffer.
#include "engine/fs/fastcdc.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace tovik::fastcdc {
namespace {

constexpr std::array<std::uint64_t, 256> kGear = {
0x3b5d3c7d207e37dcull, 0x784d68ba91123086ull, 0xcd52880f882e7298ull,
0xeacf8e4e19fdcca7ull, 0xc31f385dfbd1632bull, 0x1d5f27001e25abe6ull,
0x83130bde3c9ad991ull, 0xc4b225676e9b7649ull, 0xaa329b29e08eb499ull,
0xb67fcbd21e577d58ull, 0x0027baaada2acf6bull, 0xe3ef2d5ac73c2226ull,
0x0890f24d6ed312b7ull, 0xa809e036851d7c7eull, 0xf0a6fe5e0013d81bull,
0x1d026304452cec14ull, 0x03864632648e248full, 0xcdaacf3dcd92b9b4ull,
0xf5e012e63c187856ull, 0x8862f9d3821c00b6ull, 0xa82f7338750f6f8aull,
0x1e583dc6c1cb0b6full, 0x7a3145b69743a7f1ull, 0xabb20fee404807ebull,
0xb14b3cfe07b83a5dull, 0xb9dc27898adb9a0full, 0x3703f5e91baa62beull,
0xcf0bb866815f7d98ull, 0x3d9867c41ea9dcd3ull, 0x1be1fa65442bf22cull,
0x14300da4c55631d9ull, 0xe698e9cbc6545c99ull, 0x4763107ec64e92a5ull,
0xc65821fc65696a24ull, 0x76196c064822f0b7ull, 0x485be841f3525e01ull,
0xf652bc9c85974ff5ull, 0xcad8352face9e3e9ull, 0x2a6ed1dceb35e98eull,
0xc6f483badc11680full, 0x3cfd8c17e9cf12f1ull, 0x89b83c5e2ea56471ull,
0xae665cfd24e392a9ull, 0xec33c4e504cb8915ull, 0x3fb9b15fc9fe7451ull,
0xd7fd1fd1945f2195ull, 0x31ade0853443efd8ull, 0x255efc9863e1e2d2ull,
0x10eab6008d5642cfull, 0x46f04863257ac804ull, 0xa52dc42a789a27d3ull,
0xdaaadf9ce77af565ull, 0x6b479cd53d87febbull, 0x6309e2d3f93db72full,
0xc5738ffbaa1ff9d6ull, 0x6bd57f3f25af7968ull, 0x67605486d90d0a4aull,
0xe14d0b9663bfbdaeull, 0xb7bbd8d816eb0414ull, 0xdef8a4f16b35a116ull,
0xe7932d85aaaffed6ull, 0x08161cbae90cfd48ull, 0x855507beb294f08bull,
0x91234ea6ffd399b2ull, 0xad70cf4b2435f302ull, 0xd289a97565bc2d27ull,
0x8e558437ffca99deull, 0x96d2704b7115c040ull, 0x0889bbcdfc660e41ull,
0x5e0d4e67dc92128dull, 0x72a9f8917063ed97ull, 0x438b69d409e016e3ull,
0xdf4fed8a5d8a4397ull, 0x00f41dcf41d403f7ull, 0x4814eb038e52603full,
0x9dafbacc58e2d651ull, 0xfe2f458e4be170afull, 0x4457ec414df6a940ull,
0x06e62f1451123314ull, 0xbd1014d173ba92ccull, 0xdef318e25ed57760ull,
0x9fea0de9dfca8525ull, 0x459de1e76c20624bull, 0xaeec189617e2d666ull,
0x126a2c06ab5a83cbull, 0xb1321532360f6132ull, 0x65421503dbb40123ull,
0x2d67c287ea089ab3ull, 0x6c93bff5a56bd6b6ull, 0x4ffb2036cab6d98dull,
0xce7b785b1be7ad4full, 0xedb42ef6189fd163ull, 0xdc905288703988f6ull,
0x365f9c1d2c691884ull, 0xc640583680d99bfeull, 0x3cd4624c07593ec6ull,
0x7f1ea8d85d7c5805ull, 0x014842d480b57149ull, 0x0b649bcb5a828688ull,
0xbcd5708ed79b18f0ull, 0xe987c862fbd2f2f0ull, 0x982731671f0cd82cull,
0xbaf13e8b16d8c063ull, 0x8ea3109cbd951bbaull, 0xd141045bfb385cadull,
0x2acbc1a0af1f7d30ull, 0xe6444d89df03bfdfull, 0xa18cc771b8188ff9ull,
0x9834429db01c39bbull, 0x214add07fe086a1full, 0x8f07c19b1f6b3ff9ull,
0x56a297b1bf4ffe55ull, 0x94d558e493c54fc7ull, 0x40bfc24c764552cbull,
0x931a706f8a8520cbull, 0x32229d322935bd52ull, 0x2560d0f5dc4fefafull,
0x9dbcc48355969bb6ull, 0x0fd81c3985c0b56aull, 0xe03817e1560f2bdaull,
0xc1bb4f81d892b2d5ull, 0xb0c4864f4e28d2d7ull, 0x3ecc49f9d9d6c263ull,
0x51307e99b52ba65eull, 0x8af2b688da84a752ull, 0xf5d72523b91b20b6ull,
0x6d95ff1ff4634806ull, 0x562f21555458339aull, 0xc0ce47f889336346ull,
0x487823e5089b40d8ull, 0xe4727c7ebc6d9592ull, 0x5a8f7277e94970baull,
0xfca2f406b1c8bb50ull, 0x5b1f8a95f1791070ull, 0xd304af9fc9028605ull,
0x5440ab7fc930e748ull, 0x312d25fbca2ab5a1ull, 0x10f4a4b234a4d575ull,
0x90301d55047e7473ull, 0x3b6372886c61591eull, 0x293402b77c444e06ull,
0x451f34a4d3e97dd7ull, 0x3158d814d81bc57bull, 0x034942425b9bda69ull,
0xe2032ff9e532d9bbull, 0x62ae066b8b2179e5ull, 0x9545e10c2f8d71d8ull,
0x7ff7483eb2d23fc0ull, 0x00945fcebdc98d86ull, 0x8764bbbe99b26ca2ull,
0x1b1ec62284c0bfc3ull, 0x58e0fcc4f0aa362bull, 0x5f4abefa878d458dull,
0xfd74ac2f9607c519ull, 0xa4e3fb37df8cbfa9ull, 0xbf697e43cac574e5ull,
0x86f14a3f68f4cd53ull, 0x24a23d076f1ce522ull, 0xe725cd8048868cc8ull,
0xbf3c729eb2464362ull, 0xd8f6cd57b3cc1ed8ull, 0x6329e52425541577ull,
0x62aa688ad5ae1ac0ull, 0x0a242566269bf845ull, 0x168b1a4753aca74bull,
0xf789afefff2e7e3cull, 0x6c3362093b6fccdbull, 0x4ce8f50bd28c09b2ull,
0x006a2db95ae8aa93ull, 0x975b0d623c3d1a8cull, 0x18605d3935338c5bull,
0x5bb6f6136cad3c71ull, 0x0f53a20701f8d8a6ull, 0xab8c5ad2e7e93c67ull,
0x40b5ac5127acaa29ull, 0x8c7bf63c2075895full, 0x78bd9f7e014a805cull,
0xb2c9e9f4f9c8c032ull, 0xefd6049827eb91f3ull, 0x2be459f482c16fbdull,
0xd92ce0c5745aaa8cull, 0x0aaa8fb298d965b9ull, 0x2b37f92c6c803b15ull,
0x8c54a5e94e0f0e78ull, 0x95f9b6e90c0a3032ull, 0xe7939faa436c7874ull,
0xd16bfe8f6a8a40c9ull, 0x44982b86263fd2faull, 0xe285fb39f984e583ull,
0x779a8df72d7619d3ull, 0xf2d79a8de8d5dd1eull, 0xd1037354d66684e2ull,
0x004c82a4e668a8e5ull, 0x31d40a7668b044e6ull, 0xd70578538bd02c11ull,
0xdb45431078c5f482ull, 0x977121bb7f6a51adull, 0x73d5ccbd34eff8ddull,
0xe437a07d356e17cdull, 0x47b2782043c95627ull, 0x9fb251413e41d49aull,
0xccd70b60652513d3ull, 0x1c95b31e8a1b49b2ull, 0xcae73dfd1bcb4c1bull,
0x34d98331b1f5b70full, 0x784e39f22338d92full, 0x18613d4a064df420ull,
0xf1d8dae25f0bcebeull, 0x33f77c15ae855efcull, 0x3c88b3b912eb109cull,
0x956a2ec96bafeea5ull, 0x1aa005b5e0ad0e87ull, 0x5500d70527c4bb8eull,
0xe36c57196421cc44ull, 0x13c4d286cc36ee39ull, 0x5654a23d818b2a81ull,
0x77b1dc13d161abdcull, 0x734f44de5f8d5eb5ull, 0x60717e174a6c89a2ull,
0xd47d9649266a211eull, 0x5b13a4322bb69e90ull, 0xf7669609f8b5fc3cull,
0x21e6ac55bedcdac9ull, 0x9b56b62b61166deaull, 0xf48f66b939797e9cull,
0x35f332f9c0e6ae9aull, 0xcc733f6a9a878db0ull, 0x3da161e41cc108c2ull,
0xb7d74ae535914d51ull, 0x4d493b0b11d36469ull, 0xce264d1dfba9741aull,
0xa9d1f2dc7436dc06ull, 0x70738016604c2a27ull, 0x231d36e96e93f3d5ull,
0x7666881197838d19ull, 0x4a2a83090aaad40cull, 0xf1e761591668b35dull,
0x7363236497f730a7ull, 0x301080e37379dd4dull, 0x502dea2971827042ull,
0xc2c5eb858f32625full, 0x786afb9edfafbdffull, 0xdaee0d868490b2a4ull,
0x617366b3268609f6ull, 0xae0e35a0fe46173eull, 0xd1a07de93e824f11ull,
0x079b8b115ea4cca8ull, 0x93a99274558faebbull, 0xfb1e6e22e08a03b3ull,
0xea635fdba3698dd0ull, 0xcf53659328503a5cull, 0xcde3b31e6fd5d780ull,
0x8e3e4221d3614413ull, 0xef14d0d86bf1a22cull, 0xe1d830d3f16c5ddbull,
0xaabd2b2a451504e1ull
};

constexpr std::array<std::uint64_t, 26> kMasks = {
    0, 0, 0, 0, 0,
    0x0000000001804110ull,  // 5
    0x0000000001803110ull,
    0x0000000018035100ull,
    0x0000001800035300ull,
    0x0000019000353000ull,
    0x0000590003530000ull,  // 10
    0x0000d90003530000ull,
    0x0000d90103530000ull,
    0x0000d90303530000ull,
    0x0000d90313530000ull,
    0x0000d90f03530000ull,  // 15
    0x0000d90303537000ull,
    0x0000d90703537000ull,
    0x0000d90707537000ull,
    0x0000d91707537000ull,
    0x0000d91747537000ull,  // 20
    0x0000d91767537000ull,
    0x0000d93767537000ull,
    0x0000d93777537000ull,
    0x0000d93777577000ull,
    0x0000db3777577000ull,  // 25
};

}  // namespace

const std::array<std::uint64_t, 256>& gear() { return kGear; }

std::uint64_t mask(unsigned bits) { return bits < kMasks.size() ? kMasks[bits] : 0; }

Result<Cutter> Cutter::make(const Params& p) {
  if (p.min_size < 64 || p.min_size > p.avg_size || p.avg_size > p.max_size ||
      p.max_size > (std::uint32_t{1} << 30))
    return Error::invalid("chunk sizes must satisfy 64 <= min <= avg <= max <= 1 GiB (min " +
                          std::to_string(p.min_size) + ", avg " + std::to_string(p.avg_size) +
                          ", max " + std::to_string(p.max_size) + ")");
  const long bits = std::lround(std::log2(static_cast<double>(p.avg_size)));
  const long small = bits + static_cast<long>(p.level);
  const long large = bits - static_cast<long>(p.level);
  if (p.level > 20 || large < 5 || small > 25)
    return Error::invalid("normalization level " + std::to_string(p.level) +
                          " does not fit an average chunk size of " + std::to_string(p.avg_size));
  return Cutter(p, kMasks[static_cast<std::size_t>(small)], kMasks[static_cast<std::size_t>(large)]);
}

namespace {

// Rolls the gear hash over n bytes: h = 2h + gear[byte], and stops at the
// first byte after which no bit of the mask is set in h. Returns that byte's
// index, or n; h is the hash through the last byte looked at.
//
// This is the two-bytes-a-step loop of the 2020 paper in another form: its
// step shifts by two, adds the shifted gear value of the even byte and tests
// the shifted mask, which is this loop's test after the even byte shifted
// left by one (the masks have no bit above 47, so nothing is lost), then
// adds the odd byte's value and tests the plain mask.
inline std::size_t roll_one(const std::uint8_t* p, std::size_t n, std::uint64_t& hash,
                            std::uint64_t m) {
  const std::uint64_t* g = kGear.data();
  std::uint64_t h = hash;
  for (std::size_t k = 0; k < n; ++k) {
    h = (h << 1) + g[p[k]];
    if ((h & m) == 0) [[unlikely]] {
      hash = h;
      return k;
    }
  }
  hash = h;
  return n;
}

// The same over a long stretch, as two interleaved chains, one per half, so
// that the processor overlaps their additions (about a third faster than
// one chain here). Each byte shifts the hash left by one, so a byte counts
// for nothing 64 bytes later: the second half's chain starts exact from the
// 64 bytes before it. When the second chain meets a cut first, the first one
// still runs to its end, since an earlier cut wins.
inline std::size_t roll(const std::uint8_t* p, std::size_t n, std::uint64_t& hash,
                        std::uint64_t m) {
  if (n < 4096) return roll_one(p, n, hash, m);
  const std::uint64_t* g = kGear.data();
  const std::size_t half = n / 2;
  const std::uint8_t* q = p + half;
  std::uint64_t a = hash, b = 0;
  for (std::size_t j = half - 64; j < half; ++j) b = (b << 1) + g[p[j]];
  for (std::size_t k = 0; k < half; ++k) {
    a = (a << 1) + g[p[k]];
    b = (b << 1) + g[q[k]];
    if (((a & m) == 0) | ((b & m) == 0)) [[unlikely]] {
      if ((a & m) == 0) {
        hash = a;
        return k;
      }
      const std::size_t rest = half - k - 1;
      const std::size_t r = roll_one(p + k + 1, rest, a, m);
      if (r < rest) {
        hash = a;
        return k + 1 + r;
      }
      hash = b;
      return half + k;
    }
  }
  // An odd n leaves the last byte to the second chain.
  const std::size_t r = roll_one(p + 2 * half, n - 2 * half, b, m);
  hash = b;
  return r < n - 2 * half ? 2 * half + r : n;
}

}  // namespace

std::size_t Cutter::look(Scan& s, const std::uint8_t* at, std::size_t end) const {
  const std::size_t small_end = params_.avg_size & ~std::size_t{1};
  if (s.pos < end && s.pos < small_end) {
    const std::size_t stop = std::min(end, small_end);
    const std::size_t n = stop - s.pos;
    const std::size_t k = roll(at, n, s.h, mask_s_);
    if (k < n) return s.pos + k;
    at += n;
    s.pos = stop;
  }
  if (s.pos < end) {
    const std::size_t n = end - s.pos;
    const std::size_t k = roll(at, n, s.h, mask_l_);
    if (k < n) return s.pos + k;
    s.pos = end;
  }
  return 0;
}

std::size_t Cutter::cut(std::span<const std::uint8_t> data) const {
  const std::size_t n = data.size();
  if (n <= params_.min_size) return n;
  const std::size_t limit = std::min<std::size_t>(n, params_.max_size);
  Scan s = begin();
  const std::size_t found = look(s, data.data() + s.pos, limit & ~std::size_t{1});
  return found ? found : limit;
}

namespace {

// Bytes read at a time: small enough that the bytes just read are still in
// the cache when they are cut, large enough that the calls cost nothing.
constexpr std::size_t kPiece = 512 * 1024;

// The ring: byte p of the input sits at ring[p % size]. Bytes from the
// consumer's position to `filled` are held; the consumer frees them as it
// goes.
struct Ring {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;

  std::size_t index(std::uint64_t p) const { return static_cast<std::size_t>(p % size); }
};

// Hands bytes [from, to) to the consumer, ending a chunk at each cut, which
// are ascending and within (from, to].
void deliver(const Ring& ring, std::uint64_t from, std::uint64_t to,
             const std::vector<std::uint64_t>& cuts, Consumer& consumer) {
  auto pieces = [&](std::uint64_t a, std::uint64_t b) {
    while (a < b) {
      const std::size_t i = ring.index(a);
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(b - a, ring.size - i));
      consumer.bytes(std::span<const std::uint8_t>(ring.bytes.get() + i, n));
      a += n;
    }
  };
  for (const std::uint64_t c : cuts) {
    pieces(from, c);
    consumer.end_chunk();
    from = c;
  }
  pieces(from, to);
}

// Cuts the bytes held in the ring as far as they allow. Every position that
// is looked at lies below what was read, so the cuts equal those of the
// whole input at once.
class Cutting {
 public:
  Cutting(const Cutter& cutter, const Ring& ring) : cutter_(cutter), ring_(ring), scan_(cutter.begin()) {}

  // Given how much was read and whether that is all, appends the chunk ends
  // found to `cuts`. Returns the frontier: every byte below it belongs to a
  // chunk already ended or to the chunk being cut.
  std::uint64_t advance(std::uint64_t filled, bool eof, std::vector<std::uint64_t>& cuts) {
    const Params& p = cutter_.params();
    for (;;) {
      const std::uint64_t avail = filled - chunk_start_;
      if (avail == 0 && eof) break;
      if (avail <= p.min_size && avail < p.max_size) {
        if (!eof) break;
        end_chunk(avail, cuts);
        continue;
      }
      const bool known = eof || avail >= p.max_size;  // all the chunk may see?
      const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(avail, p.max_size));
      if (const std::size_t found = look(limit & ~std::size_t{1})) {
        end_chunk(found, cuts);
        continue;
      }
      if (!known) break;
      end_chunk(limit, cuts);
    }
    return std::min(filled, chunk_start_ + scan_.pos);
  }

  bool done(std::uint64_t filled, bool eof) const { return eof && chunk_start_ == filled; }

 private:
  void end_chunk(std::uint64_t len, std::vector<std::uint64_t>& cuts) {
    chunk_start_ += len;
    cuts.push_back(chunk_start_);
    scan_ = cutter_.begin();
  }

  // Looks at the chunk's positions up to `end`, across the ring's wrap.
  std::size_t look(std::size_t end) {
    while (scan_.pos < end) {
      const std::size_t i = ring_.index(chunk_start_ + scan_.pos);
      const std::size_t stop = std::min(end, scan_.pos + (ring_.size - i));
      if (const std::size_t found = cutter_.look(scan_, ring_.bytes.get() + i, stop)) return found;
    }
    return 0;
  }

  const Cutter& cutter_;
  const Ring& ring_;
  Cutter::Scan scan_;
  std::uint64_t chunk_start_ = 0;
};

// One thread: read a piece, cut, hand on, until the input ends.
Result<void> cut_inline(const Cutter& cutter, Ring& ring, Source& source, Consumer& consumer) {
  Cutting cutting(cutter, ring);
  std::vector<std::uint64_t> cuts;
  std::uint64_t filled = 0, consumed = 0;
  bool eof = false;
  for (;;) {
    const std::uint64_t frontier = cutting.advance(filled, eof, cuts);
    deliver(ring, consumed, frontier, cuts, consumer);
    consumed = frontier;
    cuts.clear();
    if (cutting.done(filled, eof)) return ok();
    // Room is never short here: the chunk being cut holds less than max.
    const std::size_t i = ring.index(filled);
    const std::size_t room = static_cast<std::size_t>(ring.size - (filled - consumed));
    const std::size_t got = TOVIK_TRY(source.read(std::span<std::uint8_t>(
        ring.bytes.get() + i, std::min({room, ring.size - i, kPiece}))));
    if (got == 0)
      eof = true;
    else
      filled += got;
  }
}

// Two threads. The helper reads pieces into the ring and hands the cut bytes
// to the consumer; the calling thread only cuts. Cutting is the slower half,
// so it gets a thread to itself.
struct Pipeline {
  Pipeline(const Ring& r, Source& s, Consumer& c) : ring(r), source(s), consumer(c) {}

  const Ring& ring;
  Source& source;
  Consumer& consumer;

  std::mutex mu;
  std::condition_variable wake_cutter;
  std::condition_variable wake_helper;
  // Written by the helper.
  std::uint64_t filled = 0;
  bool eof = false;
  std::optional<Error> failure;
  // Written by the cutter.
  std::uint64_t frontier = 0;       // bytes below it belong to known chunks
  std::vector<std::uint64_t> cuts;  // chunk ends not yet taken by the helper
  bool finished = false;            // the frontier will not move again
  bool stop = false;                // the cutter gave up

  // Alternates: one piece read, one piece handed on, so that the cutter
  // never waits long for bytes nor the ring for room.
  void helper() {
    const std::size_t piece = std::min(kPiece, ring.size);
    std::vector<std::uint64_t> pending;  // chunk ends taken, not yet handed on
    std::size_t next_cut = 0;            // the first of them not handed on
    std::vector<std::uint64_t> batch;
    std::uint64_t at = 0;                // bytes handed to the consumer
    for (;;) {
      std::uint64_t to = 0, have = 0;
      bool last = false, can_read = false, can_hand = false;
      {
        std::unique_lock lock(mu);
        for (;;) {
          if (stop) return;
          to = frontier;
          last = finished;
          pending.insert(pending.end(), cuts.begin(), cuts.end());
          cuts.clear();
          can_hand = to > at || next_cut < pending.size() || last;
          const std::size_t room = static_cast<std::size_t>(ring.size - (filled - at));
          can_read = !eof && !failure && (room >= piece || (room > 0 && !can_hand));
          if (can_read || can_hand) break;
          wake_helper.wait(lock);
        }
        have = filled;
      }
      if (can_read) {
        const std::size_t i = ring.index(have);
        const std::size_t room = static_cast<std::size_t>(ring.size - (have - at));
        Result<std::size_t> got = source.read(
            std::span<std::uint8_t>(ring.bytes.get() + i, std::min({room, ring.size - i, piece})));
        {
          std::lock_guard lock(mu);
          if (!got.ok())
            failure = std::move(got).error();
          else if (*got == 0)
            eof = true;
          else
            filled += *got;
        }
        wake_cutter.notify_one();
      }
      if (can_hand) {
        const std::uint64_t lim = std::min(to, at + piece);
        batch.clear();
        while (next_cut < pending.size() && pending[next_cut] <= lim) batch.push_back(pending[next_cut++]);
        if (next_cut == pending.size()) {
          pending.clear();
          next_cut = 0;
        }
        deliver(ring, at, lim, batch, consumer);
        at = lim;
        if (last && at == to && pending.empty()) return;
      }
    }
  }

  // Cuts a piece at a time and says how far it got after each, so that the
  // helper can hand bytes on while the cut goes on.
  Result<void> cutter_side(const Cutter& cutter) {
    const std::size_t piece = std::min(kPiece, ring.size);
    Cutting cutting(cutter, ring);
    std::vector<std::uint64_t> found;
    std::uint64_t seen = 0;
    for (;;) {
      std::uint64_t have;
      bool end;
      {
        std::unique_lock lock(mu);
        wake_cutter.wait(lock, [&] { return filled > seen || eof || failure; });
        if (failure) {
          stop = true;
          Error e = std::move(*failure);
          lock.unlock();
          wake_helper.notify_one();
          return e;
        }
        have = filled;
        end = eof;
      }
      const std::uint64_t upto = std::min(have, seen + piece);
      const bool all = end && upto == have;
      const std::uint64_t front = cutting.advance(upto, all, found);
      const bool done = cutting.done(upto, all);
      seen = upto;
      {
        std::lock_guard lock(mu);
        frontier = front;
        cuts.insert(cuts.end(), found.begin(), found.end());
        finished = done;
      }
      wake_helper.notify_one();
      found.clear();
      if (done) return ok();
    }
  }
};

}  // namespace

Result<void> cut_stream(const Cutter& cutter, Source& source, Consumer& consumer, bool overlap) {
  Ring ring;
  ring.size = cutter.params().max_size;
  ring.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(ring.size);
  if (!overlap) return cut_inline(cutter, ring, source, consumer);

  Pipeline pipe(ring, source, consumer);
  std::thread helper;
  try {
    helper = std::thread([&pipe] { pipe.helper(); });
  } catch (const std::system_error&) {
    return cut_inline(cutter, ring, source, consumer);  // no thread to be had
  }
  Result<void> r = pipe.cutter_side(cutter);
  helper.join();
  return r;
}

}  // namespace tovik::fastcdc

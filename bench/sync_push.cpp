// Pushing to tovik-server on loopback: 10,000 new small files and one large
// file in one push (the chunks and manifests the server lacks read back from
// the files, checked and uploaded, then the commits), beside curl uploading
// the same frame bodies to a second, fresh server in the same run. Prints
// MB/s, the requests made, the file bytes read against the missing chunk
// bytes, and a second push of the same contents under new names, which
// finds nothing missing and so reads nothing.
//
// Everything (the root, the state, both servers' data) lives in /dev/shm
// when there is one: the server flushes each chunk as it stores it, and on
// a shared disk those flushes, not the client, would set both figures.
//
//   bench_sync_push [LARGE_MIB]   (default 128: a 1 GiB file takes the run
//                                  past two minutes on a shared machine)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "bench_util.h"
#include "engine/client/client.h"
#include "engine/fs/chunker.h"
#include "engine/fs/fsops.h"
#include "engine/state/state.h"
#include "engine/sync/push.h"
#include "protocol/manifest.h"
#include "protocol/tree.h"
#include "protocol/wire.h"
#include "server/admin.h"
#include "server/http.h"
#include "server/service.h"

using namespace tovik;

namespace {

using bench::die;
using bench::must;
using bench::must_ok;

// Counts the upload requests that reach the chunk store.
class CountingChunks : public server::ChunkStore {
 public:
  explicit CountingChunks(server::ChunkStore& inner) : inner_(inner) {}
  Result<bool> has(const Hash& h) override { return inner_.has(h); }
  Result<std::optional<std::uint64_t>> size(const Hash& h) override { return inner_.size(h); }
  Result<bool> read(const Hash& h, std::string& out, std::size_t at) override {
    return inner_.read(h, out, at);
  }
  Result<std::optional<std::string>> get(const Hash& h) override { return inner_.get(h); }
  Result<void> put(std::span<const wire::Frame> frames) override {
    ++puts;
    return inner_.put(frames);
  }
  std::atomic<std::uint64_t> puts{0};

 private:
  server::ChunkStore& inner_;
};

// A server on a fresh data folder with bob writing to "photos".
struct Server {
  server::DataFolder data;
  std::unique_ptr<CountingChunks> chunks;
  std::unique_ptr<server::Service> service;
  std::unique_ptr<server::HttpServer> http;
  std::thread thread;
  std::string token;

  explicit Server(const std::string& dir) {
    data = must(server::open_data(dir), "open the server's data");
    token = server::new_token();
    (void)data.journal->add_user("bob", server::token_digest(token));
    (void)data.journal->add_folder("photos");
    (void)data.journal->set_access(1, 1, Access::Write);
    chunks = std::make_unique<CountingChunks>(*data.chunks);
    service = std::make_unique<server::Service>(*data.journal, *chunks);
    http = must(server::HttpServer::bind(*service, server::Listen{"127.0.0.1", 0}, std::nullopt, 8),
                "bind the server");
    thread = std::thread([this] { (void)http->run(); });
  }
  ~Server() {
    http->stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(http->port()); }
};

// Bytes this process has read through read calls (/proc/self/io rchar).
std::uint64_t bytes_read() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

void write_bytes(const std::string& path, std::uint64_t seed, std::size_t size) {
  std::string s(size, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t k = 0; k + 8 <= size; k += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(s.data() + k, &x, 8);
  }
  std::ofstream(path, std::ios::binary) << s;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kSmall = 10000;
  constexpr std::size_t kSmallSize = 4096;
  const std::size_t large_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 128;
  const std::size_t large_size = large_mib << 20;

  const std::string scratch = std::filesystem::is_directory("/dev/shm")
                               ? std::string("/dev/shm")
                               : std::filesystem::temp_directory_path().string();
  const std::string dir = scratch + "/tovik-bench-push-" + std::to_string(::getpid());
  const std::string files = dir + "/root";
  std::filesystem::create_directories(files);

  // The root's files, their manifests in the state, and what the scan saw.
  for (int i = 0; i < kSmall; ++i) write_bytes(files + "/s" + std::to_string(i), i + 1, kSmallSize);
  if (!bench::make_file(files + "/large", large_size)) die("write the large file");
  const fsops::Dir root = must(fsops::Dir::open(files), "open the root");
  state::State state = must(state::State::open(dir + "/state.sqlite"), "open the state");
  apply::CurNodes current;
  MergedTree target;
  std::vector<Op> ops;
  std::vector<std::pair<Hash, std::string>> manifests;
  std::uint64_t payload = 0;
  const auto add = [&](const std::string& name, std::uint64_t size) {
    const Manifest m =
        must(chunker::file_manifest(must(root.open_read(name), "open a file"), size), "chunk a file");
    manifests.emplace_back(m.hash(), m.encode());
    const ObjectId id = ObjectId::random();
    RevisionBody body{Content::file(size, m.hash()), Metadata{}};
    body.metadata.mode = 0644;
    const Link link(kRootId, Name::trusted(name));
    apply::CurNode cur{body.metadata, body.content, Fingerprint{}, {link}, false};
    current[id] = cur;
    target[id] = TNode{{link}, body, std::nullopt};
    ops.push_back(Op::Create{id, RevisionId::random(), body, link, std::nullopt});
    payload += size;
  };
  for (int i = 0; i < kSmall; ++i) add("s" + std::to_string(i), kSmallSize);
  add("large", large_size);
  must_ok(state.put_manifests(manifests), "store the manifests");

  // The frame bodies curl sends: every chunk and manifest, cut as the push
  // cuts them.
  std::vector<std::string> bodies(1);
  std::size_t frames_in_body = 0;
  std::uint64_t frame_bytes = 0;
  std::uint64_t frames = 0;
  const auto frame = [&](const Hash& h, std::string_view bytes) {
    if (frames_in_body >= sync::kBodyChunks ||
        (frames_in_body > 0 && bodies.back().size() + wire::kFrameHeader + bytes.size() > sync::kBodyBytes)) {
      bodies.emplace_back();
      frames_in_body = 0;
    }
    std::vector<std::uint8_t> out;
    wire::write_frame(out, h, bytes_of(bytes));
    bodies.back().append(out.begin(), out.end());
    frame_bytes += out.size();
    ++frames_in_body;
    ++frames;
  };
  for (std::size_t k = 0; k < ops.size(); ++k) {
    const auto& c = *ops[k].as<Op::Create>();
    const std::string bytes = slurp(files + "/" + std::string(c.link.name.view()));
    std::set<Hash> seen;
    const Manifest m = must(Manifest::decode(manifests[k].second), "read a manifest");
    for (const Segment& s : m.segments) {
      std::uint64_t at = s.offset;
      for (const ChunkRef& ch : s.chunks) {
        if (seen.insert(ch.hash).second) frame(ch.hash, std::string_view(bytes).substr(at, ch.len));
        at += ch.len;
      }
    }
    frame(manifests[k].first, manifests[k].second);
  }
  for (std::size_t i = 0; i < bodies.size(); ++i) std::ofstream(dir + "/body" + std::to_string(i), std::ios::binary) << bodies[i];
  bodies.clear();

  std::printf("push of %d files of %zu bytes and one of %zu MiB (%.1f MB of file data) to tovik-server on loopback\n",
              kSmall, kSmallSize, large_mib, payload / 1e6);

  // curl, to a fresh server of its own.
  double curl_s = -1;
  {
    Server s(dir + "/curl-data");
    const std::string config = dir + "/curl.conf";
    {
      std::ofstream c(config);
      for (std::size_t i = 0;; ++i) {
        const std::string body = dir + "/body" + std::to_string(i);
        if (!std::filesystem::exists(body)) break;
        if (i) c << "next\n";
        c << "url = \"" << s.url() << "/v1/ns/photos/chunks/upload\"\n"
          << "data-binary = \"@" << body << "\"\n"
          << "header = \"Authorization: Bearer " << s.token << "\"\n"
          << "header = \"Content-Type: application/octet-stream\"\n"
          << "output = \"/dev/null\"\nsilent\nfail\n";
      }
    }
    ::chmod(config.c_str(), 0600);
    const auto t = bench::Clock::now();
    const int rc = std::system(("curl -K '" + config + "'").c_str());
    curl_s = bench::seconds_since(t);
    if (rc != 0) {
      std::printf("  curl failed (status %d); no ratio\n", rc);
      curl_s = -1;
    } else {
      std::printf("  curl uploading the same %.1f MB of frames in %" PRIu64 " requests: %.2f s, %.0f MB/s\n",
                  frame_bytes / 1e6, s.chunks->puts.load(), curl_s, frame_bytes / 1e6 / curl_s);
    }
  }

  // The push.
  Server s(dir + "/push-data");
  const client::Client client = must(
      client::Client::configure(client::Settings{s.url(), "photos", s.token, false}, client::RetryMode::Long),
      "make the client");
  const Tree server_tree;
  TreeOverlay base(server_tree);
  Rows rows;
  sync::SyncReport report;
  const sync::PushContext ctx{root, state, client, DeviceId::random(), "bench", current, server_tree, target};
  const std::uint64_t read_before = bytes_read();
  auto t = bench::Clock::now();
  const sync::Pushed pushed = must(sync::push(ctx, ops, rows, base, report), "push");
  const double push_s = bench::seconds_since(t);
  const std::uint64_t read_push = bytes_read() - read_before;
  if (pushed.end != sync::Pushed::End::Sent) die("the push did not go through");
  // Every chunk and manifest is missing and asked once, 4096 a request.
  const std::uint64_t missing_requests = (frames + 4095) / 4096;
  std::printf("  tovik push: %.2f s, %.0f MB/s of file data; %" PRIu64 " commit(s) of %" PRIu64
              " operations, %" PRIu64 " chunks (%.1f MB) uploaded\n",
              push_s, payload / 1e6 / push_s, report.commits_pushed, report.ops_pushed,
              report.chunks_uploaded, report.bytes_uploaded / 1e6);
  std::printf("  requests: %" PRIu64 " (%" PRIu64 " asking what is missing, %" PRIu64
              " uploads, %" PRIu64 " commits)\n",
              missing_requests + s.chunks->puts.load() + report.commits_pushed, missing_requests,
              s.chunks->puts.load(), report.commits_pushed);
  if (curl_s > 0) std::printf("  ratio push / curl (time): %.2f\n", push_s / curl_s);
  std::printf("  bytes read by this process during the push: %.1f MB, missing chunk bytes %.1f MB (ratio %.3f)\n",
              read_push / 1e6, report.bytes_uploaded / 1e6, double(read_push) / double(report.bytes_uploaded));

  // The same contents under new objects: nothing is missing, so no chunk
  // is read.
  std::vector<Op> again;
  for (const Op& op : ops) {
    Op::Create c = *op.as<Op::Create>();
    const ObjectId id = ObjectId::random();
    current[id] = current[c.object];
    c.object = id;
    c.link = Link(kRootId, Name::trusted("copy-" + std::string(c.link.name.view())));
    again.push_back(c);
  }
  sync::SyncReport second;
  const std::uint64_t puts = s.chunks->puts.load();
  const std::uint64_t read2 = bytes_read();
  t = bench::Clock::now();
  must(sync::push(ctx, again, rows, base, second), "push again");
  const double again_s = bench::seconds_since(t);
  std::printf("  the same contents again under new names: %.2f s, %" PRIu64 " uploads, %" PRIu64
              " chunks uploaded, %.1f MB read (manifests from the state, the answers)\n",
              again_s, s.chunks->puts.load() - puts, second.chunks_uploaded, (bytes_read() - read2) / 1e6);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

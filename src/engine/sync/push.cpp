#include "engine/sync/push.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "engine/apply/schedule.h"
#include "engine/apply/upload_read.h"
#include "engine/client/client.h"
#include "engine/fs/chunk_keep.h"
#include "engine/fs/progress.h"
#include "engine/state/state.h"
#include "protocol/clock.h"
#include "protocol/json/json.h"
#include "protocol/manifest.h"
#include "protocol/ops_json.h"
#include "protocol/stage.h"
#include "protocol/tree.h"
#include "protocol/wire.h"
#include "protocol/wire_api.h"

namespace tovik::sync {
namespace {

// For each move into a stage name, the index of the move that takes the
// same object out of it again, or none.
std::vector<std::optional<std::size_t>> stage_returns(std::span<const Op> ops) {
  std::vector<std::optional<std::size_t>> out(ops.size());
  std::map<std::pair<ObjectId, Link>, std::size_t> open;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto* m = ops[i].as<Op::Move>();
    if (!m) continue;
    if (schedule::is_stage(m->from)) {
      if (auto it = open.find({m->object, m->from}); it != open.end()) {
        out[it->second] = i;
        open.erase(it);
      }
    }
    if (schedule::is_stage(m->to)) open[{m->object, m->to}] = i;
  }
  return out;
}

const RevisionBody* body_of(const Op& op) {
  if (const auto* c = op.as<Op::Create>()) return &c->body;
  if (const auto* u = op.as<Op::Update>()) return &u->body;
  return nullptr;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Where the bytes of one missing item come from: a chunk of a file on this
// disk, or a manifest's text from the state.
struct Source {
  ObjectId object;
  std::uint64_t offset = 0;
  ChunkRef chunk;
  std::optional<std::string> manifest;
};

// The chunks and manifests a batch's new contents need, by hash.
Result<std::map<Hash, Source>> gather(state::State& state, std::span<const Op> batch) {
  std::map<Hash, Source> out;
  for (const Op& op : batch) {
    const RevisionBody* body = body_of(op);
    if (!body) continue;
    if (const auto* file = body->content.file()) {
      auto text = TOVIK_TRY(state.manifest(file->manifest));
      // A content the state holds no manifest of is not this device's to
      // send; the server says so if it needs it.
      if (text) {
        Manifest m = TOVIK_TRY_CTX("read the manifest " + file->manifest.to_string(),
                                   Manifest::decode(*text));
        for (const Segment& seg : m.segments) {
          std::uint64_t at = seg.offset;
          for (const ChunkRef& c : seg.chunks) {
            out.try_emplace(c.hash, Source{op.object(), at, c, std::nullopt});
            at += c.len;
          }
        }
        out.insert_or_assign(file->manifest, Source{op.object(), 0, {}, std::move(*text)});
      }
    }
    for (const NamedStream& s : body->metadata.streams) {
      if (auto text = TOVIK_TRY(state.manifest(s.manifest))) {
        out.insert_or_assign(s.manifest, Source{op.object(), 0, {}, std::move(*text)});
      }
    }
  }
  return out;
}

// One upload request in the making.
struct Body {
  std::vector<std::uint8_t> bytes;
  std::size_t frames = 0;
  std::uint64_t chunk_bytes = 0;
};

// Sends upload bodies on threads of its own while the next body is built
// by the caller, with at most kUploadsInFlight requests under way at once.
// Its buffers (one more than the requests under way) are kept for the
// whole push, so that a body of tens of MiB is not allocated and grown
// again for each request. The first failure stops the sending: bodies
// handed over later are dropped, and it is returned by the next take or
// finish.
class Uploader {
 public:
  Uploader(const client::Client& client, progress::Progress* progress)
      : client_(client), progress_(progress) {}

  ~Uploader() {
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      for (Body* b : queued_) release(b);
      queued_.clear();
    }
    changed_.notify_all();
    for (std::thread& t : senders_) t.join();
  }

  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // An empty buffer to build the next body in, once one is free.
  Result<Body*> take() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return failed_ || !free_.empty() || buffers_.size() <= kUploadsInFlight; });
    if (failed_) return *failed_;
    if (free_.empty()) {
      buffers_.push_back(std::make_unique<Body>());
      return buffers_.back().get();
    }
    Body* b = free_.back();
    free_.pop_back();
    return b;
  }

  // Hands a body taken from take() over to be sent.
  void send(Body* body) {
    {
      std::lock_guard lock(mu_);
      if (senders_.size() < kUploadsInFlight) senders_.emplace_back([this] { run(); });
      if (failed_) {
        release(body);
      } else {
        queued_.push_back(body);
      }
    }
    changed_.notify_all();
  }

  // Gives a body back unsent.
  void give_back(Body* body) {
    {
      std::lock_guard lock(mu_);
      release(body);
    }
    changed_.notify_all();
  }

  // Waits until every body handed over has been answered.
  Result<void> finish() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return queued_.empty() && sending_ == 0; });
    if (failed_) return *failed_;
    return ok();
  }

 private:
  void release(Body* b) {
    b->bytes.clear();
    b->frames = 0;
    b->chunk_bytes = 0;
    free_.push_back(b);
  }

  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      changed_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
      if (queued_.empty()) return;
      Body* b = queued_.front();
      queued_.pop_front();
      if (failed_) {
        release(b);
        continue;
      }
      ++sending_;
      lock.unlock();
      auto sent = client_.upload(b->bytes);
      if (sent && progress_) progress_->add(progress_->uploaded, b->chunk_bytes);
      lock.lock();
      --sending_;
      if (!sent && !failed_) failed_ = std::move(sent).error();
      release(b);
      changed_.notify_all();
    }
  }

  const client::Client& client_;
  progress::Progress* const progress_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Body>> buffers_;
  std::vector<Body*> free_;
  std::deque<Body*> queued_;
  std::size_t sending_ = 0;
  std::optional<Error> failed_;
  bool stopping_ = false;
  std::vector<std::thread> senders_;
};

// Uploads what the server lacks of `wanted`; false when a chunk no longer
// reads as its hash (its file changed since it was hashed).
Result<bool> upload_missing(const PushContext& ctx, const std::map<Hash, Source>& wanted,
                            Uploader& up, SyncReport& report) {
  std::vector<Hash> asked;
  asked.reserve(wanted.size());
  for (const auto& [hash, source] : wanted) asked.push_back(hash);
  std::vector<Hash> missing = TOVIK_TRY(client::with_call(ctx.client.missing(asked), "asking which chunks the server lacks"));
  std::set<Hash> seen;
  std::erase_if(missing, [&](const Hash& h) { return !wanted.contains(h) || !seen.insert(h).second; });
  if (missing.empty()) return true;

  progress::phase(local::Phase::Uploading);
  std::uint64_t to_send = 0;  // chunk bytes, and frames with manifests
  std::uint64_t chunk_total = 0;
  for (const Hash& h : missing) {
    const Source& s = wanted.at(h);
    chunk_total += s.manifest ? 0 : s.chunk.len;
    to_send += wire::kFrameHeader + (s.manifest ? s.manifest->size() : s.chunk.len);
  }
  if (auto* p = progress::current()) {
    p->to_upload.store(chunk_total, std::memory_order_relaxed);
    p->uploaded.store(0, std::memory_order_relaxed);
  }
  const auto reserve = static_cast<std::size_t>(std::min(to_send, kBodyBytes));
  Body* body = TOVIK_TRY(up.take());
  body->bytes.reserve(reserve);
  std::uint64_t chunks = 0;
  std::uint64_t chunk_bytes = 0;
  for (const Hash& h : missing) {
    const Source& s = wanted.at(h);
    std::optional<std::string> read;
    if (!s.manifest) {
      if (ctx.kept && ctx.kept->holds(h) && apply::unchanged_since_scan(ctx.root, ctx.current, s.object))
        read = ctx.kept->take(h);
      if (!read) read = apply::read_for_upload(ctx.root, ctx.current, s.object, s.offset, s.chunk);
      if (!read) {
        // A failure of a body already sent still ends the round with it.
        up.give_back(body);
        TOVIK_TRY(up.finish());
        return false;
      }
    }
    const std::string_view bytes = s.manifest ? std::string_view(*s.manifest) : std::string_view(*read);
    if (body->frames >= kBodyChunks ||
        (body->frames > 0 && body->bytes.size() + wire::kFrameHeader + bytes.size() > kBodyBytes)) {
      up.send(body);
      body = TOVIK_TRY(up.take());
      body->bytes.reserve(reserve);
    }
    wire::write_frame(body->bytes, h, bytes_of(bytes));
    ++body->frames;
    if (!s.manifest) {
      body->chunk_bytes += bytes.size();
      ++chunks;
      chunk_bytes += bytes.size();
    }
  }
  if (body->frames > 0) {
    up.send(body);
  } else {
    up.give_back(body);
  }
  TOVIK_TRY(up.finish());
  report.chunks_uploaded += chunks;
  report.bytes_uploaded += chunk_bytes;
  return true;
}


// What a refused commit leaves behind: its notes kept as note intents, so
// that a later commit carries them again, and its unlinks looked at again.
Result<void> after_refusal(state::State& state, std::span<const Op> ops) {
  TOVIK_TRY(keep_refused_notes(state, ops));
  std::vector<ObjectId> unlinked;
  for (const Op& op : ops) {
    if (const auto* u = op.as<Op::Unlink>()) unlinked.push_back(u->object);
  }
  if (unlinked.empty()) return ok();
  const Rows rows = TOVIK_TRY(state.rows_of(unlinked));
  const std::vector<ObjectId> again = refused_unlinks(ops, rows);
  if (again.empty()) return ok();
  TOVIK_TRY(state.store_rows(row_refs(again, rows), {}));
  // A row written unchanged runs no statement: mark them for the ledger.
  return state.mark_dirty(again);
}

}  // namespace

std::string refusal_text(const RejectReason& why, std::span<const Op> ops) {
  if (const auto* r = std::get_if<RejectedOp>(&why.value)) {
    std::string text = r->reason.to_string();
    if (r->op_index < ops.size()) text = describe_ops(ops[r->op_index]) + ": " + text;
    return text;
  }
  if (const auto* m = std::get_if<MissingChunk>(&why.value)) {
    return "it lacks the chunk " + m->hash.to_string();
  }
  const auto& b = std::get<BadManifest>(why.value);
  return "the manifest " + b.hash.to_string() + " does not serve: " + b.message;
}

Result<std::vector<std::span<const Op>>> batches(std::span<const Op> ops) {
  // Each operation's size in the commit's text, written in turn into one
  // buffer whose room serves them all.
  std::vector<std::uint64_t> sizes(ops.size());
  std::string text;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    json::Writer w(json::Writer::Style::Compact, json::Writer::Text::Lossy, std::move(text));
    json_write(w, ops[i]);
    text = json::lossy_text(std::move(w));
    sizes[i] = text.size();
  }
  const auto returns = stage_returns(ops);

  std::vector<std::span<const Op>> out;
  std::size_t start = 0;
  while (start < ops.size()) {
    // As far as the limits allow; the first operation always goes.
    std::size_t end = start + 1;
    std::uint64_t bytes = sizes[start];
    while (end < ops.size() && end - start < kBatchOps && bytes + sizes[end] <= kBatchBytes) {
      bytes += sizes[end];
      ++end;
    }
    // Then back to the last point that splits no stage pair.
    std::size_t cut = 0;
    std::size_t reach = 0;  // one past the farthest return of a pair opened so far
    for (std::size_t p = start + 1; p <= end; ++p) {
      if (returns[p - 1]) reach = std::max(reach, *returns[p - 1] + 1);
      if (reach <= p) cut = p;
    }
    if (cut == 0) {
      const auto* m = ops[start].as<Op::Move>();
      return Error::invalid("the move of " + ops[start].object().to_string() + " to " +
                            std::string(m ? m->to.name.view() : std::string_view("?")) +
                            " and its return lie further apart than one commit may hold (" +
                            std::to_string(kBatchOps) + " operations, " +
                            std::to_string(kBatchBytes) + " bytes): nothing was sent")
          .context("cutting the push into commits");
    }
    out.push_back(ops.subspan(start, cut - start));
    start = cut;
  }
  return out;
}

Result<Pushed> push(const PushContext& ctx, std::span<const Op> ops, Rows& rows, TreeOverlay& base,
                    SyncReport& report) {
  const auto cut = TOVIK_TRY(batches(ops));
  Pushed pushed;
  Uploader up(ctx.client, progress::current());
  // Each commit's text, written once into the room the one before left.
  std::string text;
  for (std::size_t n = 0; n < cut.size(); ++n) {
    const std::span<const Op> batch = cut[n];
    const auto wanted = TOVIK_TRY(gather(ctx.state, batch));
    if (!wanted.empty() && !TOVIK_TRY(upload_missing(ctx, wanted, up, report))) {
      pushed.end = Pushed::End::Abandoned;
      return pushed;
    }

    CommitRequest request{OpId::random(), ctx.device, ctx.device_name,
                          std::vector<Op>(batch.begin(), batch.end())};
    const auto settled = settle_pushed(rows, base, ctx.current, batch, request.op_id);
    std::vector<std::string> keys;
    for (auto& [key, intent] : note_intents(batch)) keys.push_back(std::move(key));
    wire::write_json(text, request);
    TOVIK_TRY(ctx.state.enqueue(request.op_id, text, row_refs(settled, rows), keys));

    progress::phase(local::Phase::Committing);
    progress::total(cut.size());
    progress::set_done(n);
    const CommitResponse answer = TOVIK_TRY(client::with_call(ctx.client.commit(request, text), "committing"));
    progress::set_done(n + 1);

    if (const auto* refused = std::get_if<Rejected>(&answer.value)) {
      TOVIK_TRY(after_refusal(ctx.state, batch));
      TOVIK_TRY(ctx.state.dequeue(request.op_id));
      report.event_once("the server refused a commit and this client rebased: " +
                        refusal_text(refused->reject, batch));
      pushed.end = Pushed::End::Refused;
      return pushed;
    }
    TOVIK_TRY(ctx.state.dequeue(request.op_id));
    ++pushed.accepted;
    pushed.commits.insert(request.op_id);
    ++report.commits_pushed;
    report.ops_pushed += batch.size();
    auto up = pushed_activity(ctx.server, ctx.target, batch, clock::now_seconds());
    report.activity.insert(report.activity.end(), std::make_move_iterator(up.begin()),
                           std::make_move_iterator(up.end()));
  }
  return pushed;
}

Result<void> send_queued(state::State& state, const client::Client& client, SyncReport& report) {
  const auto queued = TOVIK_TRY(state.outbox());
  for (const CommitRequest& request : queued) {
    auto answer = client::with_call(client.commit(request), "committing");
    bool refused = false;
    if (!answer.ok()) {
      if (!client::is_forbidden(answer.error())) return std::move(answer).error();
      report.events.push_back(
          "a commit waiting here since an earlier sync was refused, and what it held stays here: " +
          answer.error().to_string());
      refused = true;
    } else if (std::holds_alternative<Rejected>(answer->value)) {
      refused = true;
    } else {
      ++report.commits_pushed;
    }
    if (refused) TOVIK_TRY(after_refusal(state, request.ops));
    TOVIK_TRY(state.dequeue(request.op_id));
  }
  return ok();
}

}  // namespace tovik::sync

/*
 * Answers the daemon's local requests by turning each into a marker change, an event on the
 * channel, a nudge, or a call to the server. The root's configuration is read again for each
 * request that needs the server, so an edited one takes effect without a restart. Failures become
 * error replies with their text. All calls share one set of parts, and pause changes are put in
 * sequence by a mutex.
 */
#include "engine/daemon/request_handler.h"

#include <cerrno>
#include <mutex>

#include "engine/client/client.h"
#include "engine/fs/fsops.h"
#include "engine/history/conflicts.h"
#include "engine/history/deleted_cache.h"
#include "engine/state/root.h"
#include "engine/update/worker.h"
#include "protocol/clock.h"

namespace tovik::daemon {
namespace {

struct Shared {
  HandlerParts parts;
  // Held across a whole marker change, so that the state always matches
  // the last change made on disk.
  std::mutex changing;
};

Result<fsops::Dir> open_meta(const std::string& root) {
  const fsops::Dir top = TOVIK_TRY_CTX("open " + root, fsops::Dir::open(root));
  return TOVIK_TRY_CTX("open " + root + "/.tovik", top.open_dir(".tovik"));
}

// Writes the marker through `paused.new` with a full flush of the file and
// of the folder; the time it holds.
Result<std::int64_t> write_marker(const std::string& root) {
  const fsops::Dir meta = TOVIK_TRY(open_meta(root));
  const std::int64_t now = clock::now_seconds();
  fsops::Durable how;
  how.suffix = ".new";
  how.mode = 0600;
  TOVIK_TRY_CTX("write " + root + "/.tovik/paused", fsops::write_durably(meta, "paused", std::to_string(now), how));
  return now;
}

Result<void> remove_marker(const std::string& root) {
  const fsops::Dir meta = TOVIK_TRY(open_meta(root));
  // A marker already gone counts as removed, and the folder is still flushed. A resume that failed
  // at the flush can therefore be repeated: the second try meets ENOENT and goes on to flush.
  if (Result<void> removed = meta.unlink("paused"); !removed && removed.error().code() != ENOENT)
    return std::move(removed).error().context("remove " + root + "/.tovik/paused");
  return fsops::sync_dir(meta).context("flush " + root + "/.tovik");
}

Reply set_paused(Shared& shared, bool pause) {
  HandlerParts& parts = shared.parts;
  {
    std::lock_guard<std::mutex> lock(shared.changing);
    // A second pause leaves the marker alone, so the time of the first one stands. The state is
    // compared under the lock, since another thread may have just changed it.
    if (parts.pause->get().has_value() != pause) {
      if (pause) {
        Result<std::int64_t> since = write_marker(parts.root);
        if (!since) return Reply::error("not paused: " + since.error().to_string());
        parts.pause->set(*since);
      } else {
        Result<void> removed = remove_marker(parts.root);
        if (!removed) return Reply::error("still paused: " + removed.error().to_string());
        parts.pause->set(std::nullopt);
      }
    }
  }
  // Sent after the inner block has released the mutex, so the loop finds the new state already set
  // and no other pause change waits on the channel.
  parts.channel->wake();
  return Reply{Reply::Done{}};
}

Reply sign_in_link(const std::string& root) {
  // TOVIK_TRY leaves the enclosing function with an error, which a function returning a Reply
  // cannot pass on. The lambda gives it a Result to return, and the one test below turns any
  // failure into the reply.
  Result<std::string> url = [&]() -> Result<std::string> {
    const Config config = TOVIK_TRY(root::read_config(root));
    const client::Client bare = TOVIK_TRY(client::Client::of_server(config.server, config.token, config.allow_http));
    std::string address = TOVIK_TRY(bare.sign_in_url(config.ns));
    // The address signs in as this root's token: it goes to no other origin.
    TOVIK_TRY(client::check_on_server(address, config.server, config.allow_http));
    return address;
  }();
  if (!url) return Reply::error(url.error().to_string());
  return Reply{Reply::SignInLink{std::move(*url)}};
}

Reply open_conflicts(const std::string& root) {
  Result<std::vector<local::OpenConflict>> open = [&]() -> Result<std::vector<local::OpenConflict>> {
    const Config config = TOVIK_TRY(root::read_config(root));
    const std::vector<restore::Conflict> records = TOVIK_TRY(restore::conflicts(config));
    return to_open_conflicts(records, root);
  }();
  if (!open) return Reply::error(open.error().to_string());
  return Reply{Reply::Conflicts{std::move(*open)}};
}

Reply list_deleted(const HandlerParts& parts, std::optional<std::uint32_t> days) {
  const std::int64_t since = deleted::days_ago(days.value_or(30));
  Reply::Deleted out;
  Result<void> listed = [&]() -> Result<void> {
    const Config config = TOVIK_TRY(root::read_config(parts.root));
    // The items are copied into `out` while the index is lent to the callback. If the call fails,
    // whatever was gathered is dropped and only the error is answered.
    return parts.deleted->with(config, [&](const client::Client&, deleted::Index& index) -> Result<void> {
      out.head = index.head();
      for (const deleted::Deleted& d : index.list(since)) out.items.push_back(d.item());
      return ok();
    });
  }();
  if (!listed) return Reply::error("cannot list what was deleted: " + listed.error().to_string());
  return Reply{std::move(out)};
}

Reply bring_back(const HandlerParts& parts, const std::vector<std::string>& texts) {
  Result<deleted::UndeleteOutcome> done = [&]() -> Result<deleted::UndeleteOutcome> {
    std::vector<ObjectId> ids;
    // All IDs are parsed before the server is asked for anything, so one malformed ID among three
    // turns down the whole request with nothing brought back.
    for (const std::string& text : texts) ids.push_back(TOVIK_TRY(ObjectId::parse(text)));
    const Config config = TOVIK_TRY(root::read_config(parts.root));
    deleted::UndeleteOutcome outcome;
    TOVIK_TRY(parts.deleted->with(config, [&](const client::Client& client, deleted::Index& index) -> Result<void> {
      outcome = TOVIK_TRY(deleted::undelete(client, config, index, ids));
      return ok();
    }));
    return outcome;
  }();
  if (!done) return Reply::error("nothing was brought back: " + done.error().to_string());
  // No sequences means nothing was committed, for instance when there were no IDs, so there is
  // nothing to fetch or note. The reply still lists what was already in place.
  if (!done->seqs.empty()) {
    if (!parts.pause->get()) parts.channel->changed(std::chrono::steady_clock::now());
    // The Hub is held only for this note. If it has already gone, the note is skipped and the
    // reply stays the same.
    if (const std::shared_ptr<control::Hub> hub = parts.hub.lock())
      hub->note("brought back " + std::to_string(done->items.size()) + " deleted item(s) as sequence(s) " +
                deleted::seq_list(done->seqs) + ", as asked");
  }
  Reply::Undeleted out;
  out.seqs = done->seqs;
  for (const deleted::Undeleted& u : done->items) out.items.push_back(u.item());
  for (const auto& [id, path] : done->already) out.already.push_back(name::display_path(path));
  return Reply{std::move(out)};
}

Reply not_yet(Request::Op op) {
  return Reply::error("`" + std::string(local::op_name(op)) + "` is not available in this build yet");
}

}  // namespace

control::Handler handler(HandlerParts parts) {
  // A mutex cannot be copied, so the parts and the lock live behind one shared pointer: copies of
  // the handler still use the same lock and the same cache.
  auto shared = std::make_shared<Shared>();
  shared->parts = std::move(parts);
  if (!shared->parts.deleted) shared->parts.deleted = deleted::Cache::make();
  return [shared](const Request& request) -> Reply {
    HandlerParts& parts = shared->parts;
    switch (request.op) {
      case Request::Op::Status:
      case Request::Op::Subscribe:
        return Reply::error(std::string(local::kNotForHandler));
      case Request::Op::SyncNow:
        if (parts.pause->get()) return Reply::error(std::string(local::kPausedNoSync));
        parts.channel->changed(std::chrono::steady_clock::now());
        return Reply{Reply::Done{}};
      case Request::Op::Pause:
        return set_paused(*shared, true);
      case Request::Op::Resume:
        return set_paused(*shared, false);
      case Request::Op::SignInLink:
        return sign_in_link(parts.root);
      case Request::Op::Conflicts:
        return open_conflicts(parts.root);
      case Request::Op::UpdateNow:
        // Locking the weak pointer keeps the worker alive through the nudge. With none set, or one
        // already destroyed, control falls to the refusal below.
        if (const std::shared_ptr<update::Worker> worker = parts.worker.lock()) {
          worker->nudge();
          return Reply{Reply::Done{}};
        }
        return not_yet(request.op);
      case Request::Op::Deleted:
        return list_deleted(parts, request.days);
      case Request::Op::Undelete:
        return bring_back(parts, request.ids);
    }
    // Reached only if `op` holds a value that none of the cases names, as each case returns.
    return Reply::error(std::string(local::kNotForHandler));
  };
}

}  // namespace tovik::daemon

#include "engine/daemon/daemon.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <set>

#include "engine/daemon/api_server.h"
#include "engine/daemon/channel.h"
#include "engine/daemon/daemon_files.h"
#include "engine/daemon/feed.h"
#include "engine/daemon/hub.h"
#include "engine/daemon/outcome.h"
#include "engine/daemon/protocol_gate.h"
#include "engine/daemon/registry.h"
#include "engine/daemon/request_handler.h"
#include "engine/daemon/schedule.h"
#include "engine/daemon/watchdog.h"
#include "engine/daemon/watch.h"
#include "engine/fs/progress.h"
#include "engine/state/root.h"
#include "engine/state/state.h"
#include "engine/sync/sync.h"
#include "engine/update/probation.h"
#include "engine/update/update.h"
#include "engine/update/worker.h"
#include "protocol/clock.h"
#include "protocol/files.h"

namespace tovik::daemon {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPausedLine = "paused by request: no sync starts until it is resumed";
constexpr std::string_view kPausedDetail =
    "paused by request: no sync starts until it is resumed, and changes here and on the server wait";
constexpr std::string_view kResumedLine = "resumed: syncing what changed while it was paused";
constexpr std::string_view kReplacedLine =
    "this program has been replaced, by an update or by hand: restarting into the new one";

// After an hour the running build counts as proven, synced or not.
constexpr Clock::duration kProvenAfter = 3600s;
// How long a paused daemon sleeps when nothing wakes it.
constexpr Clock::duration kPausedWait = 3600s;

// The longest period an option may give: far beyond any use, and far from
// the clock's limits, so adding it to an instant never overflows.
constexpr std::uint64_t kLongestSecs = std::uint64_t{1} << 32;

std::chrono::seconds option_secs(std::uint64_t secs) {
  return std::chrono::seconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(secs, 1, kLongestSecs)));
}

// `t` plus `d`, or the end of time when that cannot be represented.
Instant later(Instant t, Clock::duration d) {
  if (t.time_since_epoch() > Clock::duration::max() - d) return Instant::max();
  return t + d;
}

// The local API's way onto the loop's channel.
class ToLoop final : public Channel {
 public:
  explicit ToLoop(Fifo<Event>::Sender sender) : sender_(std::move(sender)) {}
  void changed(Instant at) override { sender_.send(Event::change_at(at)); }
  void wake() override { sender_.send(Event::wake()); }

 private:
  Fifo<Event>::Sender sender_;
};

// Hands memory that syncs freed back to the system.
void hand_back_memory() { ::malloc_trim(0); }

class Daemon {
 public:
  Daemon(std::string root, Options options, const LogSink& log)
      : root_(std::move(root)), options_(std::move(options)), log_(log) {}
  ~Daemon() {
    feed_stop_->store(true);
    live_->stop();
    if (watchdog_.joinable()) watchdog_.join();
  }

  Result<void> run();

 private:
  enum class Next : std::uint8_t { Pass, Sync };

  void start_up();
  // One pass of the loop: success to go on, a value to stop.
  std::optional<Result<void>> pass();
  // The set-up before the first due sync: Sync to run it, Pass to skip it.
  Result<Next> set_up();
  void one_sync();
  void write() { write_status(root_, loop_.status, *hub_); }
  void serve_local_api(const std::string& root_id);
  // Logs a change of the feed's health; true when the status changed.
  bool note_feed();

  const std::string root_;
  const Options options_;
  const LogSink& log_;

  Fifo<Event> channel_;
  std::shared_ptr<std::atomic<std::uint64_t>> synced_head_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<Pause> pause_ = std::make_shared<Pause>();
  std::shared_ptr<control::Hub> hub_;
  std::optional<control::Serving> serving_;
  std::shared_ptr<update::Worker> worker_;
  Loop loop_;
  // The watch of the root, while there is one.
  std::optional<watch::Watching> watching_;
  std::optional<fsops::File> lock_;
  std::shared_ptr<Live> live_ = std::make_shared<Live>();
  std::thread watchdog_;
  std::shared_ptr<FeedSlot> feed_slot_ = std::make_shared<FeedSlot>();
  std::shared_ptr<std::atomic<bool>> feed_stop_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string> feed_noted_;
  // When this daemon's start was counted for the updater: its first sync.
  std::optional<Instant> counted_at_;
  bool was_paused_ = false;
  std::optional<std::int64_t> paused_logged_since_;
};

void Daemon::start_up() {
  DaemonStatus& st = loop_.status;
  st.pid = static_cast<std::uint32_t>(::getpid());
  Result<std::string> absolute = registry::absolute(root_);
  st.root = absolute ? *absolute : root_;
  st.version = options_.version;

  // Every other thread reaches the loop through a sender of its own.
  hub_ = std::make_shared<control::Hub>(st, [sender = channel_.sender()] { sender.send(Event::wake()); });
  Fifo<Event>::Sender for_worker = channel_.sender();

  auto shared = std::make_shared<update::Shared>();
  if (Result<update::Status> s = update::status()) shared->status = std::move(*s);
  update::RunContext context;
  context.servers = registry::protocol_reason;
  worker_ = update::Worker::start(shared, [sender = std::move(for_worker)] { sender.send(Event::wake()); },
                                  update::WorkerWorld::real(std::move(context)));

  if (options_.watch) {
    // The file-system watcher sends each relevant change on the channel,
    // stamped with the instant it was seen.
    Fifo<Event>::Sender for_watch = channel_.sender();
    Result<watch::Watching> watching =
        watch::start(root_, [sender = std::move(for_watch)] { sender.send(Event::change_at(Clock::now())); });
    if (watching) {
      watching_.emplace(std::move(watching).take());
    } else {
      log_("cannot watch this filesystem (" + watching.error().to_string() +
           "): changes here are found only by the full sync every " + std::to_string(options_.reconcile.count()) +
           " seconds");
    }
  }
  // The change feed sends the server's head on the channel; without it
  // server news waits for the periodic sync.
  if (options_.feed) start_feed(root_, channel_.sender(), synced_head_, feed_slot_, feed_stop_);
  watchdog_ = std::thread([live = live_, hub = hub_, log = options_.log ? options_.log : LogSink(log_)] { live->watch(*hub, log); });

  loop_.schedule = Schedule::starting(Clock::now());

  if (Result<std::optional<std::string>> old = files::read_if_exists(root_ + "/.tovik/daemon.json"); old && *old)
    if (Result<DaemonStatus> previous = local::read_status_file(**old)) st.recent = std::move(previous->recent);
  st.update = worker_->status();
}

Result<void> Daemon::run() {
  start_up();
  for (;;)
    if (std::optional<Result<void>> end = pass()) return std::move(*end);
}

std::optional<Result<void>> Daemon::pass() {
  for (const std::string& line : hub_->take_notes()) log_(line);
  for (const std::string& line : worker_->take_notes()) log_(line);
  if (worker_->replaced()) {
    log_(std::string(kReplacedLine));
    return Result<void>();
  }
  if (counted_at_ && Clock::now() - *counted_at_ >= kProvenAfter && !worker_->proven.exchange(true))
    update::proven();
  if (std::optional<update::Status> u = worker_->status(); u != loop_.status.update) {
    loop_.status.update = std::move(u);
    write();
  }

  DaemonStatus& st = loop_.status;
  Schedule& sched = loop_.schedule;
  const std::optional<std::int64_t> paused = pause_->get();
  Clock::duration wait;
  if (paused) {
    if (!was_paused_ || paused_logged_since_ != *paused) {
      log_(std::string(kPausedLine));
      st.state = "paused";
      st.detail = std::string(kPausedDetail);
      st.waiting.reset();
      st.paused_since = *paused;
      write();
      was_paused_ = true;
      paused_logged_since_ = *paused;
    }
    wait = kPausedWait;
  } else {
    if (was_paused_) {
      log_(std::string(kResumedLine));
      st.state = "partial";
      st.detail = std::string(kResumedLine);
      st.paused_since.reset();
      sched.periodic = Clock::now();
      write();
      was_paused_ = false;
      paused_logged_since_.reset();
    }
    wait = std::max<Clock::duration>(next_wake(sched) - Clock::now(), Clock::duration::zero());
  }

  const Instant deadline = later(Clock::now(), wait);
  Event event;
  const auto got = channel_.receive(deadline == Instant::max() ? std::optional<Instant>() : deadline, event);
  if (got == Fifo<Event>::Got::Closed) return Result<void>(Error::other("the daemon's own channel closed"));
  if (got == Fifo<Event>::Got::Message) {
    take_event(sched, event, Clock::now(), synced_head_->load());
    while (std::optional<Event> more = channel_.try_receive()) take_event(sched, *more, Clock::now(), synced_head_->load());
  }
  if (note_feed()) write();

  const std::optional<std::int64_t> now_paused = pause_->get();
  if (now_paused || now_paused != paused) return std::nullopt;

  const bool due = got == Fifo<Event>::Got::TimedOut || Clock::now() >= next_wake(sched);
  if (!due) {
    if (!st.waiting) {
      if (std::optional<local::Waiting> w = waiting(sched, Clock::now(), clock::now_seconds())) {
        st.waiting = std::move(w);
        write();
      }
    }
    return std::nullopt;
  }

  if (!lock_) {
    Result<Next> next = set_up();
    if (!next) return Result<void>(std::move(next).error());
    if (*next == Next::Pass) return std::nullopt;
  }
  // A start counts against a new build only once the daemon goes on to
  // sync: a daemon of a paused root proves nothing and counts nothing.
  if (!counted_at_) {
    counted_at_ = Clock::now();
    if (std::optional<std::string> message = update::daemon_starting(loop_.status.root, log_)) {
      log_(*message);
      return Result<void>();
    }
  }
  one_sync();
  return std::nullopt;
}

Result<Daemon::Next> Daemon::set_up() {
  const Result<std::string> id = root::read_root_id(root_);
  if (!id) return Next::Sync;  // tried again before the next sync
  lock_ = TOVIK_TRY(hold_lock(*id, root_));
  DaemonStatus& st = loop_.status;
  st.root_id = *id;
  if (Result<Config> config = root::read_config(root_)) st.server = config->server;
  if (Result<void> listed = registry::register_root(root_, *id, st.server); !listed)
    log_("this root could not be added to the list of roots, so `tovik status --all` and the tray do not show it: " +
         listed.error().to_string());
  pause_->set(read_pause_marker(root_, clock::now_seconds(), log_));
  serve_local_api(*id);
  if (pause_->get()) return Next::Pass;
  return Next::Sync;
}

// The local API, from before the first sync on: without it, `tovik status`
// reads the status file.
void Daemon::serve_local_api(const std::string& root_id) {
  Result<fsops::File> listener = control::listen(root_id);
  if (!listener) {
    log_(control::cannot_serve(listener.error()));
    return;
  }
  hub_->publish(loop_.status);
  HandlerParts parts{root_, std::make_shared<ToLoop>(channel_.sender()), pause_, hub_, worker_};
  Result<control::Serving> serving = control::serve(std::move(*listener), hub_, handler(std::move(parts)));
  if (!serving) {
    log_(control::cannot_serve(serving.error()));
    return;
  }
  serving_ = std::move(*serving);
}

void Daemon::one_sync() {
  Schedule& sched = loop_.schedule;
  DaemonStatus& st = loop_.status;
  const Instant started = Clock::now();
  const bool periodic_due = started >= sched.periodic;
  const bool changed = sched.first_change.has_value();
  sched.first_change.reset();
  sched.last_change.reset();
  sched.retry_at.reset();
  sched.wanted = false;
  st.waiting.reset();
  // A sync that looks at the whole tree reads the ignore rules afresh.
  if (watching_ && (periodic_due || loop_.whole_tree_due)) watching_->watcher.walk_all();

  sync::SyncOptions options;
  options.full_sync = options_.full_sync;
  options.progress = progress::Progress::create();
  options.skip_fast = changed;
  live_->start(Current::starting(st, options.progress, Clock::now(), clock::now_seconds()), *hub_);
  const Result<sync::SyncReport> outcome = sync::sync(root_, options);
  live_->end();
  options.progress.reset();
  if (!worker_->proven.exchange(true)) update::proven();

  SyncTimes times{started, Clock::now(), clock::now_seconds(), options_.retry, options_.full_sync};
  OutcomeWorld world;
  world.offer_name = [this] { return root::offer_root_name(root_); };
  world.exists = [this](const std::string& path) {
    struct stat st {};
    return ::lstat((root_ + "/" + path).c_str(), &st) == 0 || errno != ENOENT;
  };
  const std::vector<std::string> lines = take_outcome(loop_, outcome, times, world);
  if (outcome) synced_head_->store(outcome->sequence);
  hand_back_memory();
  for (const std::string& line : lines) log_(line);
  const watch::Watching* watching = watching_ ? &*watching_ : nullptr;
  if (watching && outcome) {
    // Files the sync found changing while it read them wake nobody while
    // they go on changing.
    std::set<std::string> in_motion;
    for (const Skip& skip : outcome->skips)
      if (skip.kind == SkipKind::KeepsChanging) in_motion.insert(skip.path);
    watching->watcher.set_in_motion(std::move(in_motion));
  }
  watch::show_counts(watching, st);
  note_feed();
  write();
  if (outcome && outcome->compaction_due) {
    const Result<state::Compaction> compacted = sync::compact(root_);
    if (std::optional<std::string> line = take_compaction(loop_, compacted)) log_(*line);
    if (compacted && compacted->kind == state::Compaction::Kind::Done) hand_back_memory();
  }
  if (periodic_due) {
    sched.periodic = later(Clock::now(), watch::reconcile_period(options_.watch, watching, options_.reconcile));
  }
}

bool Daemon::note_feed() {
  if (!feed_notice(*feed_slot_, feed_noted_, log_)) return false;
  loop_.status.feed_down = feed_noted_;
  return true;
}

}  // namespace

Options Options::of_seconds(std::uint64_t reconcile, std::uint64_t full_sync, std::uint64_t retry) {
  Options o;
  o.reconcile = option_secs(reconcile);
  o.full_sync = option_secs(full_sync);
  o.retry = option_secs(retry);
  return o;
}

Result<void> run(const std::string& root, const Options& options, const LogSink& log) {
  Daemon daemon(root, options, log);
  return daemon.run();
}

}  // namespace tovik::daemon

// Reading files ahead of the walk. A few names ahead of the entry it
// records, the walk stats a folder's next entries and hands each file it
// will have to read to a small fixed set of reader threads. A reader does
// for that file what the walk itself would do there: wait for it to settle,
// open it, read and hash it, check that it did not change meanwhile and
// capture its metadata. It keeps the outcome; the walk takes it when it
// reaches the file and records it there, so slots, skips, hard links and
// retries come out in walk order, as when the walk reads every file itself.
// Nothing a reader does touches the walk's own state.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/detect/scan.h"
#include "engine/fs/fsops.h"
#include "protocol/manifest.h"
#include "protocol/skip.h"

namespace tovik::progress {
class Progress;
}

namespace tovik::scan::detail {

// What reading one file came to: a record, a skip, or the stop a walk that
// stops at its first change asks for.
struct ReadOutcome {
  // The record taken, without its paths, and its manifest.
  std::optional<Scanned> record;
  std::optional<Manifest> manifest;
  // What the metadata capture of a taken file noted.
  std::vector<std::string> notes;
  // The file was not taken: why, and the detail of the skip.
  std::optional<SkipKind> skip;
  std::optional<std::string> detail;
  bool stop = false;
};

// What a read needs of the scan; each part may be used from several
// threads at once.
struct ReadContext {
  const Clock* clock = nullptr;
  const engine::metadata::OwnerNames* names = nullptr;
  const KnownRows* known = nullptr;
  std::uint32_t precision = 1;
  bool stop_at_change = false;
  // Where the chunks of files read are offered for the upload, if anywhere.
  chunker::ChunkKeep* keep = nullptr;
};

// Reads the file `name` of `dir`, met with the status `s0`: up to three
// tries, each after the file settled, of which only one that saw the file
// unchanged around the read is taken. `shown` is the path the progress
// shows while the file is read.
ReadOutcome read_file(const ReadContext& cx, const fsops::Dir& dir, std::string_view name,
                      const fsops::Stat& s0, const std::string& shown);

// One file handed to the readers.
struct ReadJob {
  enum class State : std::uint8_t { Idle, Queued, Running, Done, Taken };

  const fsops::Dir* dir = nullptr;
  std::string_view name;
  fsops::Stat stat;
  std::string shown;
  ReadOutcome outcome;
  std::exception_ptr failure;
  State state = State::Idle;
};

// A fixed set of reader threads, started with the walk and joined when it
// ends. The folder handle of a job must stay open until the job is taken
// or dropped.
class Readers {
 public:
  Readers(unsigned count, ReadContext cx);
  ~Readers();
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;

  void submit(ReadJob& job);
  // The outcome of a submitted job: read on the calling thread when no
  // reader has started it yet, else waited for.
  ReadOutcome take(ReadJob& job);
  // Gives a job up: one not started is never read, a running one is waited
  // for. Nothing for a job taken already or never submitted.
  void drop(ReadJob& job);

 private:
  void work();
  // Takes the job out of the queue; the lock is held.
  void unqueue(ReadJob& job);

  ReadContext cx_;
  std::shared_ptr<progress::Progress> progress_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<ReadJob*> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace tovik::scan::detail

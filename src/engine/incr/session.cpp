/*
 * Decides whether a pass may work from the stored ledger, and carries the session through a
 * rebuild when it may not. Opening compares the stored anchor with a digest of the current inputs
 * and yields either a loaded session or a refusal. A rebuilding session starts with an empty
 * ledger and a fresh anchor, and becomes incremental again once install hands it the finished
 * ledger. Errors from reading the state are passed on as errors, apart from refusals.
 */
#include "engine/incr/session.h"

#include <algorithm>
#include <utility>

#include "engine/decide/selection.h"
#include "engine/incr/build_identity.h"
#include "engine/incr/digest_writer.h"
#include "engine/state/config.h"
#include "engine/state/root.h"
#include "engine/state/state.h"

namespace tovik::incr {
namespace {

constexpr std::string_view kInputsTag = "tovik ledger inputs";

Refusal refuse(std::string_view reason, bool rebuild) { return Refusal{std::string(reason), rebuild}; }

}  // namespace

// The order of the fields is part of the digest: changing it, or adding a field, makes stored
// anchors compare unequal, so their ledgers are refused.
Hash inputs_under(std::string_view identity, const Config& config, const selection::Selection& selection) {
  DigestWriter d(kInputsTag);
  d.u32(kAnchorFormat);
  d.text(identity);
  if (auto text = engine::config::to_compact(config); text.ok()) {
    d.text(*text);
    // The text holds the token: it does not outlive the digest.
    std::fill(text->begin(), text->end(), '\0');
  } else {
    d.u64(0);
  }
  if (const auto& fp = selection.rules().fingerprint()) {
    // The size goes before the bytes and a lone zero stands for no fingerprint, so the two cases
    // feed the digest differently.
    d.u64(Hash::size);
    d.fixed(fp->span());
  } else {
    d.u64(0);
  }
  const selection::Excluded& record = selection.record();
  d.text(record.objects_to_json());
  d.text(record.copies_to_json());
  d.text(record.unheld_to_json());
  return d.finish();
}

Hash inputs(const Config& config, const selection::Selection& selection) {
  return inputs_under(build_identity(), config, selection);
}

Result<Opened> Session::open(const Config& config, state::State& state, const selection::Selection& selection,
                             bool dry_run) {
  // These first two refusals rule out a rebuild and come before the state is read; the later ones
  // allow it exactly when a base is stored, as there are no rows to rebuild from otherwise.
  if (dry_run) return Opened(refuse(kDryRunRefused, false));
  if (!selection.copies().empty()) return Opened(refuse(kKeptCopiesRefused, false));
  const bool base = TOVIK_TRY(state.has_base());
  const std::optional<std::string> stored = TOVIK_TRY(state.ledger_anchor());
  if (!stored) return Opened(refuse(kNoAnchorRefused, base));
  auto anchor = Anchor::parse(*stored);
  // The format is tested before the inputs are compared, so an anchor of another format is
  // reported as another build's and not as changed inputs.
  if (!anchor.ok() || anchor->format != kAnchorFormat) return Opened(refuse(kAnotherBuildRefused, base));
  if (anchor->inputs != inputs(config, selection)) return Opened(refuse(kInputsChangedRefused, base));
  if (TOVIK_TRY(state.pending())) return Opened(refuse(kPendingRefused, base));
  std::optional<Ledger> ledger = TOVIK_TRY(Ledger::load(state));
  if (!ledger) return Opened(refuse(kAnotherBuildRefused, base));
  Session s;
  // The size is taken before the ledger is moved out on the next line.
  s.size = ledger->size();
  s.ledger = std::move(*ledger);
  s.anchor = std::move(anchor).take();
  return Opened(std::move(s));
}

Result<Opened> Session::open(root::Root& root, const selection::Selection& selection, bool dry_run) {
  return open(root.config(), root.state(), selection, dry_run);
}

Result<Session> Session::rebuilding(const Config& config, state::State& state, const selection::Selection& selection,
                                    std::string reason) {
  const std::uint64_t n = TOVIK_TRY(state.base_len());
  Session s;
  // The anchor gets the inputs as they are now, while its reserved places are filled in by
  // install.
  s.anchor = Anchor{kAnchorFormat, inputs(config, selection), {}};
  s.size = n;
  s.rebuild_ = std::move(reason);
  s.rebuilding_ = true;
  return s;
}

Result<Session> Session::rebuilding(root::Root& root, const selection::Selection& selection, std::string reason) {
  return rebuilding(root.config(), root.state(), selection, std::move(reason));
}

Result<void> Session::rebuild(const Config& config, state::State& state, const selection::Selection& selection,
                              std::string reason) {
  // The new session is built aside and then replaces this one, so only the journal and the changed
  // objects carry over; the ledger, the loaded and the unsettled objects start empty.
  Session next = TOVIK_TRY(rebuilding(config, state, selection, std::move(reason)));
  next.journal = std::move(journal);
  next.changed = std::move(changed);
  *this = std::move(next);
  return ok();
}

void Session::install(Ledger rebuilt, std::set<Link> reserved, std::set<ObjectId> left_unsettled) {
  ledger = std::move(rebuilt);
  anchor.reserved = std::move(reserved);
  unsettled = std::move(left_unsettled);
  // Unsettled objects are added to the ledger's entries: 100 entries and 3 unsettled objects give
  // 103. Both members must already hold their new values here.
  size = ledger.size() + unsettled.size();
  rebuilding_ = false;
  dirty_in_memory = true;
}

Result<void> Session::rebuild(root::Root& root, const selection::Selection& selection, std::string reason) {
  return rebuild(root.config(), root.state(), selection, std::move(reason));
}

}  // namespace tovik::incr

// What every step that touches an existing entry relies on: the check that
// the entry is still what this round's scan saw, the exchange of two names,
// a further hard link, and the reading of why a name could not be made.
#pragma once

#include <string_view>

#include "engine/apply/run_state.h"
#include "engine/apply/step_error.h"
#include "engine/fs/fsops.h"
#include "platform/fold.h"
#include "protocol/error.h"
#include "protocol/ids.h"
#include "protocol/ops.h"

namespace tovik::apply {

// Succeeds when the entry at (folder, name) still has the fingerprint this
// round's scan took of the object. A folder's entry is not compared.
Stepped<void> check_unchanged(const CurNodes& current, const ObjectId& object, const fsops::Dir& folder,
                              std::string_view name);

// The entry's inode, size and modification time equal the scanned
// fingerprint's; false when there is none or the entry cannot be stat'ed.
bool matches_scan(const CurNodes& current, const ObjectId& object, const fsops::Dir& folder,
                  std::string_view name);

// Exchanges the entries `a` and `b` of one folder: atomically where the file
// system can, else through a hard link of `b` under an aside name (a short
// window in which `a`'s name is briefly missing). False when neither way is
// possible; then nothing changed. `try_exchange` false goes straight to the
// hard-link way (as on a file system without an atomic exchange).
Result<bool> swap_names(std::string_view temp_prefix, const fsops::Dir& folder, std::string_view a,
                        std::string_view b, bool try_exchange = true);

// The step that gives an existing file a further name.
Stepped<void> link_object(RunState& applier, const ObjectId& object, const Link& link);

// The failure of a create, rename or link at (folder, name): explains a name
// this file system takes for another entry's, one too long, or bytes it
// refuses; any other error is classified as usual. The file system's own
// lookup tells which entry answers to the name; a folding rule, when given,
// answers in its place.
StepError name_failure(const fsops::Dir& folder, std::string_view name, const Error& error,
                       const platform::FoldRule* fold = nullptr);

// Whether a new entry can take `name` in the folder: a failure (as
// `name_failure` explains it) when an entry already answers to the name, so
// that nothing is written for a place that cannot hold it. A lookup that
// fails otherwise leaves the answer to the step itself.
Stepped<void> name_free(const fsops::Dir& folder, std::string_view name);

// Takes a fresh stat of the entry as the object's fingerprint (a failing
// stat changes nothing).
void refresh_fingerprint(CurNodes& current, const ObjectId& object, const fsops::Dir& folder,
                         std::string_view name);

// Copies only the change time into the fingerprint, while the entry is
// otherwise still the one recorded.
void refresh_ctime(CurNodes& current, const ObjectId& object, const fsops::Dir& folder,
                   std::string_view name);

}  // namespace tovik::apply

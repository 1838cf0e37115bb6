/*
 * Builds the views through which stored and glanced rows are compared with fresh fingerprints. A
 * Known keeps pointers into the Row or Glance it came from, so that source must outlive it.
 */
#include "engine/state/state.h"

namespace tovik {

state::Known Row::known() const {
  state::Known k;
  k.fp = &fp;
  k.racy = racy;
  k.incomplete = incomplete;
  k.content = content;
  k.scan = &scan;
  return k;
}

namespace state {

Result<std::optional<Row>> Stored::row() const {
  if (!row_blob) return std::optional<Row>();
  std::optional<Node> node;
  if (node_blob) node = TOVIK_TRY(engine::record::decode_node(*node_blob));
  return std::optional<Row>(TOVIK_TRY(engine::record::decode_row(*row_blob, node ? &*node : nullptr)));
}

Known Glance::known() const {
  Known k;
  k.fp = &fp;
  k.racy = racy;
  k.incomplete = incomplete;
  k.content = content;
  return k;
}

// An equal fingerprint is not enough: a racy or incomplete record, or one without file content,
// vouches for nothing.
bool Known::vouches_for(const Fingerprint& now) const {
  return fp != nullptr && *fp == now && !racy && !incomplete && content.file() != nullptr;
}

}  // namespace state
}  // namespace tovik

/*
 * Walks the user's list of roots and asks the servers one by one, returning at the first obstacle,
 * so a text means no and an empty result means yes.
 */
#include "engine/daemon/protocol_gate.h"

#include "engine/client/client.h"
#include "engine/daemon/registry.h"
#include "engine/state/root.h"
#include "protocol/local.h"

namespace tovik::registry {

std::optional<std::string> protocol_reason(std::uint32_t protocol) {
  Result<Registry> listed = load(local::user_dir());
  if (!listed) return listed.error().to_string();
  std::size_t asked = 0;
  for (const RootEntry& entry : listed->roots) {
    Result<std::string> id = root::read_root_id(entry.path);
    // A folder that is gone or now holds another root is passed over uncounted, so a stale entry
    // alone cannot block the answer.
    if (!id || *id != entry.root_id) continue;
    Result<Config> config = root::read_config(entry.path);
    if (!config) return config.error().to_string();
    Result<std::uint32_t> spoken = client::Client::server_protocol(*config);
    if (!spoken) return config->server + " cannot be asked: " + spoken.error().to_string();
    if (*spoken != protocol) return config->server + " speaks protocol " + std::to_string(*spoken);
    ++asked;
  }
  if (asked == 0) return std::string("no root of this user is here to ask its server");
  return std::nullopt;
}

}  // namespace tovik::registry

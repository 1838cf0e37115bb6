#include "engine/daemon/registry.h"

#include "protocol/files.h"
#include "protocol/json/json.h"

namespace tovik {
namespace {

const json::Record<RootEntry> kRootEntry = json::Record<RootEntry>("RootEntry")
                                               .required("path", &RootEntry::path, json::fs_path)
                                               .required("root_id", &RootEntry::root_id)
                                               .required("server", &RootEntry::server)
                                               .required("added", &RootEntry::added);

const json::Record<Registry> kRegistry =
    json::Record<Registry>("Registry").required("roots", &Registry::roots);

}  // namespace

Result<void> json_read(json::Reader& r, RootEntry& v) { return kRootEntry.read(r, v); }
void json_write(json::Writer& w, const RootEntry& v) { kRootEntry.write(w, v); }
Result<void> json_read(json::Reader& r, Registry& v) { return kRegistry.read(r, v); }
void json_write(json::Writer& w, const Registry& v) { kRegistry.write(w, v); }

namespace registry {

Result<std::string> to_json(const Registry& registry) { return json::to_pretty(registry); }

Result<Registry> from_json(std::string_view bytes) { return json::read<Registry>(bytes); }

std::string file_path(std::string_view user_dir) {
  std::string p(user_dir);
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append("roots.json");
  return p;
}

Result<Registry> read_roots(const std::string& path) {
  auto bytes = TOVIK_TRY(files::read_if_exists(path));
  if (!bytes) return Registry{};
  auto list = from_json(*bytes);
  if (!list)
    return std::move(list).error().context(
        path + " does not read as a list of roots; move it away to start a new one");
  return list;
}

Result<Registry> load(const std::optional<std::string>& user_dir) {
  if (!user_dir)
    return Error::other(
        "no directory for this user's list of roots: HOME (LOCALAPPDATA on Windows) is not set");
  return read_roots(file_path(*user_dir));
}

}  // namespace registry
}  // namespace tovik

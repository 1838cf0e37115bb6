#include "engine/daemon/registry.h"

#include "protocol/files.h"
#include "protocol/json/json.h"
#include "protocol/json/text.h"

namespace tovik {
namespace {

// A root folder's path: any JSON string, named "path string" in refusals;
// written as its text, which a path that is not UTF-8 cannot be.
struct PathText : json::FormTag {
  static Result<void> read(json::Reader& r, std::string& v) {
    json::Value value;
    TOVIK_TRY(r.read_value(value));
    if (value.kind() != json::Value::Kind::String)
      return r.error("invalid type: " + json::describe(value) + ", expected path string");
    v = value.as_string();
    return ok();
  }
  static void write(json::Writer& w, const std::string& v) { json::FsPath::write(w, v); }
};

const json::Record<RootEntry> kRootEntry = json::Record<RootEntry>("RootEntry")
                                               .required("path", &RootEntry::path, PathText{})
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

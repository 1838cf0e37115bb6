// What the JSON engine's tests share: the outcome of a read as one text, and
// the small access enumeration and content union they declare records with,
// in the shapes the system's own types have.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/json/json.h"

namespace tovik::jsontest {

// "ok", or the whole error text.
template <class T>
std::string read_outcome(std::string_view input) {
  auto res = json::read<T>(input);
  return res ? "ok" : res.error().to_string();
}

enum class Access { Read, Write, Manage };
inline const json::Enum<Access> kAccess({{Access::Read, "read"},
                                         {Access::Write, "write"},
                                         {Access::Manage, "manage"}});
inline Result<void> json_read(json::Reader& r, Access& v) { return kAccess.read(r, v); }
inline void json_write(json::Writer& w, const Access& v) { kAccess.write(w, v); }

// A union in the shape of a file's content.
struct File {
  std::uint64_t size = 0;
  std::string manifest;
};
struct Dir {};
struct Symlink {
  std::string target;
};
using Content = std::variant<File, Dir, Symlink>;
inline const json::Record<File> kFile =
    json::Record<File>("File").required("size", &File::size).required("manifest", &File::manifest);
inline const json::Record<Symlink> kSymlink =
    json::Record<Symlink>("Symlink").required("target", &Symlink::target, json::base64);
inline const json::Tagged<Content> kContent = json::Tagged<Content>("Content", "type")
                                                  .variant<File>("file", kFile)
                                                  .unit<Dir>("dir")
                                                  .variant<Symlink>("symlink", kSymlink);
inline Result<void> json_read(json::Reader& r, Content& v) { return kContent.read(r, v); }
inline void json_write(json::Writer& w, const Content& v) { kContent.write(w, v); }

}  // namespace tovik::jsontest

// The JSON reader's speed on a 10 MB journal-like document: 1000 changes of
// about 10 KB each, every change a list of create operations with their
// content and metadata. Prints MB/s for reading into typed records (the
// figure that matters), into kept values, and for skipping (the floor: the
// syntax alone), plus the compact writer, and one object of 80,000 members
// kept whole beside skipped.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/json/json.h"

namespace benchjson {

using namespace tovik;

struct Time {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
};
struct Meta {
  std::uint32_t mode = 0;
  Time mtime;
  // Stays unset for half the document: make_document fills it for odd o only, so 14 of the 28
  // operations in a change carry it and both paths through the defaulted field are read.
  std::optional<Time> btime;
};
struct FileBody {
  std::uint64_t size = 0;
  Hash manifest;
};
// Has no fields, so in kContent it is a unit: the "dir" tag alone says which alternative to build.
struct DirBody {};
using Content = std::variant<FileBody, DirBody>;
struct Create {
  ObjectId object;
  ObjectId parent;
  // Only a starting value, so that make_document can write a plain Create and fill it in field by
  // field; each operation there gets its own name.
  Name name = Name::trusted("_");
  Content content;
  Meta metadata;
};
struct Remove {
  ObjectId object;
};
using Op = std::variant<Create, Remove>;
struct Change {
  std::uint64_t seq = 0;
  std::int64_t time = 0;
  DeviceId device;
  std::string device_name;
  OpId op_id;
  std::vector<Op> ops;
};
struct Changes {
  std::vector<Change> changes;
  std::uint64_t head = 0;
};

// Declares the read and write pair for T ahead of the tables. The bodies come later, from
// BENCH_BIND, because they name the tables. The expansion ends in a semicolon, so the uses below
// take none.
#define BENCH_FORMS(T)                             \
  Result<void> json_read(json::Reader& r, T& v);   \
  void json_write(json::Writer& w, const T& v);
// FileBody, DirBody, Create and Remove get no pair of their own: they are read and written only as
// alternatives of Content and Op, whose tables name them directly.
BENCH_FORMS(Time)
BENCH_FORMS(Meta)
BENCH_FORMS(Content)
BENCH_FORMS(Op)
BENCH_FORMS(Change)
BENCH_FORMS(Changes)

const json::Record<Time> kTime = json::Record<Time>("Timestamp").required("sec", &Time::sec).required("nsec", &Time::nsec);
const json::Record<Meta> kMeta = json::Record<Meta>("Metadata")
                                     .required("mode", &Meta::mode)
                                     .required("mtime", &Meta::mtime)
                                     .defaulted("btime", &Meta::btime)
                                     .skip_if_empty();
const json::Record<FileBody> kFile =
    json::Record<FileBody>("File").required("size", &FileBody::size).required("manifest", &FileBody::manifest);
// Takes kFile by name, so it must stand below it: constants in one source file are initialised in
// the order they are written. The same holds for kOp with kCreate and kRemove.
const json::Tagged<Content> kContent =
    json::Tagged<Content>("Content", "type").variant<FileBody>("file", kFile).unit<DirBody>("dir");
const json::Record<Create> kCreate = json::Record<Create>("Create")
                                         .required("object", &Create::object)
                                         .required("parent", &Create::parent)
                                         .required("name", &Create::name)
                                         .required("content", &Create::content)
                                         .required("metadata", &Create::metadata);
// The JSON name is "unlink" though the type is Remove. make_document writes creates alone, so this
// table is part of the reader's choice of alternatives but not of the measured text.
const json::Record<Remove> kRemove = json::Record<Remove>("Unlink").required("object", &Remove::object);
const json::Tagged<Op> kOp =
    json::Tagged<Op>("Op", "op").variant<Create>("create", kCreate).variant<Remove>("unlink", kRemove);
const json::Record<Change> kChange = json::Record<Change>("Change")
                                         .required("seq", &Change::seq)
                                         .required("time", &Change::time)
                                         .required("device", &Change::device)
                                         .required("device_name", &Change::device_name)
                                         .required("op_id", &Change::op_id)
                                         .required("ops", &Change::ops);
const json::Record<Changes> kChanges =
    json::Record<Changes>("ChangesResponse").required("changes", &Changes::changes).required("head", &Changes::head);

#define BENCH_BIND(T, K)                                                   \
  Result<void> json_read(json::Reader& r, T& v) { return K.read(r, v); } \
  void json_write(json::Writer& w, const T& v) { K.write(w, v); }
BENCH_BIND(Time, kTime)
BENCH_BIND(Meta, kMeta)
BENCH_BIND(Content, kContent)
BENCH_BIND(Op, kOp)
BENCH_BIND(Change, kChange)
BENCH_BIND(Changes, kChanges)

Changes make_document() {
  // Builds 1000 changes of 28 operations, 28,000 in all. The ids are random, so the bytes differ
  // between runs while the shape stays the same.
  Changes doc;
  std::uint64_t n = 0;
  for (int c = 0; c < 1000; ++c) {
    Change ch;
    // Counts from 1, so the last change has seq 1000, the value given to head below.
    ch.seq = static_cast<std::uint64_t>(c + 1);
    ch.time = 1760000000 + c;
    ch.device = DeviceId::random();
    // The quotes have to be escaped in JSON, so each change makes the writer escape and the
    // readers undo it.
    ch.device_name = "laptop of someone \"quoted\"";
    ch.op_id = OpId::random();
    for (int o = 0; o < 28; ++o) {
      Create cr;
      cr.object = ObjectId::random();
      cr.parent = ObjectId::random();
      // The increment happens here, so the lines below see n one higher than the number in the
      // name. For the second operation the name is "file number 1.txt", n is then 2, the size 8198
      // and the mtime 1750000002.
      cr.name = Name::trusted("file number " + std::to_string(n++) + ".txt");
      // True for o = 0, 7, 14 and 21, which gives each change 4 folders and 24 files.
      if (o % 7 == 0) cr.content = DirBody{};
      else cr.content = FileBody{n * 4099, Hash::of(std::to_string(n))};
      cr.metadata.mode = 0100644;
      cr.metadata.mtime = Time{1750000000 + static_cast<std::int64_t>(n), 123456789};
      if (o % 2) cr.metadata.btime = Time{1740000000, 5};
      ch.ops.emplace_back(std::move(cr));
    }
    doc.changes.push_back(std::move(ch));
  }
  doc.head = 1000;
  return doc;
}

template <class F>
double seconds_best(int rounds, F&& f) {
  // Higher than a real round could take, so the first round replaces it. The lowest time is kept,
  // since other work on the machine can only make a round slower.
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace benchjson

int main() {
  using namespace benchjson;
  const Changes doc = make_document();
  const std::string text = json::to_compact(doc).value();
  // Decimal megabytes of the compact text. It is the numerator for each figure taken on that text;
  // the pretty and the wide text use their own sizes.
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("document: %.2f MB compact, %zu changes\n", mb, doc.changes.size());

  // Each timed body adds something from its result here, and the exit code depends on the sum, so
  // the compiler can't drop the work as unused.
  std::size_t sink = 0;
  const double typed = seconds_best(5, [&] {
    auto r = json::read<Changes>(text);
    // A failed read ends the program, so no speed is printed for a document that was only partly
    // read.
    if (!r.ok()) std::abort();
    sink += r->changes.size();
  });
  const double kept = seconds_best(5, [&] {
    auto r = json::read<json::Value>(text);
    if (!r.ok()) std::abort();
    sink += r->members().size();
  });
  // Builds no values, so it gives the lower bound the other readers are compared with.
  const double skipped = seconds_best(5, [&] {
    json::Reader r(text);
    if (!r.skip().ok() || !r.finish().ok()) std::abort();
    ++sink;
  });
  const double written = seconds_best(5, [&] { sink += json::to_compact(doc).value().size(); });
  const std::string pretty = json::to_pretty(doc).value();
  // Reads the same records from indented text, so the difference from the compact figure in MB/s
  // comes from the whitespace.
  const double typed_pretty = seconds_best(5, [&] {
    auto r = json::read<Changes>(pretty);
    if (!r.ok()) std::abort();
    sink += r->changes.size();
  });

  // One object of 80,000 members (what a peer may put into metadata it
  // keeps): kept whole, beside skipping the same text.
  std::string wide = "{";
  // 7919 shares no factor with 80000, so the remainders run through 0 to 79999 once each: the
  // names are distinct but not in order (0, 7919, 15838, and 7109 at i = 11). The largest product,
  // 633,512,081, still fits a 32-bit int.
  for (int i = 0; i < 80000; ++i) wide += "\"member-" + std::to_string(i * 7919 % 80000) + "\":" + std::to_string(i) + ",";
  // Each member above leaves a comma behind it, and JSON allows none before the closing brace, so
  // one last member follows. That makes 80,001 members.
  wide += "\"end\":null}";
  const double wide_kept = seconds_best(5, [&] {
    auto r = json::read<json::Value>(wide);
    if (!r.ok()) std::abort();
    sink += r->members().size();
  });
  const double wide_skipped = seconds_best(5, [&] {
    json::Reader r(wide);
    if (!r.skip().ok() || !r.finish().ok()) std::abort();
    ++sink;
  });

  std::printf("read into records (compact): %8.1f MB/s\n", mb / typed);
  std::printf("read into records (pretty):  %8.1f MB/s (%.2f MB)\n",
              static_cast<double>(pretty.size()) / 1e6 / typed_pretty, static_cast<double>(pretty.size()) / 1e6);
  std::printf("read into kept values:       %8.1f MB/s\n", mb / kept);
  std::printf("skip (syntax only, floor):   %8.1f MB/s\n", mb / skipped);
  std::printf("write compact:               %8.1f MB/s\n", mb / written);
  std::printf("object of 80,000 members (%.2f MB): kept %.1f ms, skipped %.1f ms, ratio %.2f\n",
              static_cast<double>(wide.size()) / 1e6, wide_kept * 1e3, wide_skipped * 1e3, wide_kept / wide_skipped);
  return sink == 0;
}

#include "engine/decide/rules.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/fs/fsops.h"
#include "protocol/utf8.h"

namespace tovik::rules {
namespace {

// ---------------------------------------------------------------------------
// Patterns
//
// A pattern compiles to a list of tokens. The semantics are git's
// (wildmatch with WM_PATHNAME): "*", "?" and bracket sets never match "/";
// "**" between slashes (or at either end) crosses folders, any other run of
// stars is one "*"; an unclosed "[" stands for itself.

enum class Tok : std::uint8_t {
  Lit,      // one byte
  Any,      // "?": one byte, not "/"
  Class,    // "[...]": one byte of the set, never "/"
  Star,     // "*": any bytes but "/"
  DirStar,  // "**/": nothing, or any bytes ending in "/"
  Rest,     // a final "**": everything that is left
};

struct Token {
  Tok kind = Tok::Lit;
  unsigned char c = 0;      // Lit
  std::uint32_t set = 0;    // Class: index into the sets
};

using ByteSet = std::bitset<256>;

struct Pattern {
  std::vector<Token> tokens;
  std::vector<ByteSet> sets;
};

// The bracket set opening at `i` ("["), as git reads it: "!" or "^" first
// negates; the first member may be "]"; "a-z" is a range unless "-" comes
// first, last or right after a range; a backslash escapes one byte. Returns
// the index of the closing "]", or none when the set never closes.
std::optional<std::size_t> bracket(std::string_view p, std::size_t i, ByteSet& set) {
  std::size_t j = i + 1;
  bool negated = false;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    negated = true;
    ++j;
  }
  set.reset();
  unsigned prev = 0;  // the byte a "-" would start a range from; 0 for none
  for (bool first = true;; first = false, ++j) {
    if (j >= p.size()) return std::nullopt;
    auto c = static_cast<unsigned char>(p[j]);
    if (!first && c == ']') break;
    if (c == '\\') {
      if (++j >= p.size()) return std::nullopt;
      c = static_cast<unsigned char>(p[j]);
      set.set(c);
      prev = c;
    } else if (c == '-' && prev != 0 && j + 1 < p.size() && p[j + 1] != ']') {
      auto hi = static_cast<unsigned char>(p[++j]);
      if (hi == '\\') {
        if (++j >= p.size()) return std::nullopt;
        hi = static_cast<unsigned char>(p[j]);
      }
      for (unsigned x = prev; x <= hi; ++x) set.set(x);
      prev = 0;
    } else {
      set.set(c);
      prev = c;
    }
  }
  if (negated) set.flip();
  set.reset('/');
  return j;
}

Result<Pattern> compile(std::string_view p) {
  Pattern out;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return Error::invalid("a backslash at the end of the pattern escapes nothing");
      out.tokens.push_back({Tok::Lit, static_cast<unsigned char>(p[i + 1]), 0});
      i += 2;
    } else if (c == '?') {
      out.tokens.push_back({Tok::Any, 0, 0});
      ++i;
    } else if (c == '[') {
      ByteSet set;
      if (auto end = bracket(p, i, set)) {
        out.tokens.push_back({Tok::Class, 0, static_cast<std::uint32_t>(out.sets.size())});
        out.sets.push_back(set);
        i = *end + 1;
      } else {
        out.tokens.push_back({Tok::Lit, '[', 0});
        ++i;
      }
    } else if (c == '*') {
      std::size_t k = i;
      while (k < p.size() && p[k] == '*') ++k;
      const bool before = i == 0 || p[i - 1] == '/';
      const bool at_end = k == p.size();
      const std::size_t slash = k < p.size() && p[k] == '/'                                     ? 1
                                : k + 1 < p.size() && p[k] == '\\' && p[k + 1] == '/' ? 2
                                                                                      : 0;
      if (k - i >= 2 && before && at_end) {
        out.tokens.push_back({Tok::Rest, 0, 0});
      } else if (k - i >= 2 && before && slash != 0) {
        out.tokens.push_back({Tok::DirStar, 0, 0});
        k += slash;
      } else {
        out.tokens.push_back({Tok::Star, 0, 0});
      }
      i = k;
    } else {
      out.tokens.push_back({Tok::Lit, static_cast<unsigned char>(c), 0});
      ++i;
    }
  }
  return out;
}

// Whether the tokens match the whole text. Iterative: the latest "*" is
// tried wider first; when it cannot widen (it would take a "/"), the latest
// "**/" takes one more folder. Earlier stars never need another try, as
// with git's wildmatch.
bool matches(const Token* tk, std::size_t m, const ByteSet* sets, std::string_view s) {
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  const std::size_t n = s.size();
  std::size_t p = 0, t = 0;
  std::size_t star_p = none, star_t = 0;
  std::size_t dir_p = none, dir_t = 0;
  for (;;) {
    if (p < m) {
      const Token& k = tk[p];
      bool ok = false;
      switch (k.kind) {
        case Tok::Rest:
          return true;
        case Tok::Star:
          star_p = p++;
          star_t = t;
          continue;
        case Tok::DirStar:
          dir_p = p++;
          dir_t = t;
          star_p = none;
          continue;
        case Tok::Lit:
          ok = t < n && static_cast<unsigned char>(s[t]) == k.c;
          break;
        case Tok::Any:
          ok = t < n && s[t] != '/';
          break;
        case Tok::Class:
          ok = t < n && sets[k.set].test(static_cast<unsigned char>(s[t]));
          break;
      }
      if (ok) {
        ++p;
        ++t;
        continue;
      }
    } else if (t == n) {
      return true;
    }
    if (star_p != none && star_t < n && s[star_t] != '/') {
      t = ++star_t;
      p = star_p + 1;
      continue;
    }
    if (dir_p != none) {
      const std::size_t slash = s.find('/', dir_t);
      if (slash != std::string_view::npos) {
        t = dir_t = slash + 1;
        p = dir_p + 1;
        star_p = none;
        continue;
      }
    }
    return false;
  }
}

// ---------------------------------------------------------------------------
// Rules

struct Rule {
  std::size_t line = 0;
  bool negated = false;
  bool folders_only = false;
  bool whole_path = false;  // matched against the whole path, else the last name
  std::uint32_t first = 0;  // tokens [first, first + count) of the shared list
  std::uint32_t count = 0;
  std::uint32_t first_set = 0;
  // The longest run of plain bytes the pattern holds, which every text it
  // matches must contain: a quick refusal before the full match.
  std::string must;
  // For a whole-path rule that begins with "**/" and a plain byte: that
  // byte, which must begin one of the path's names; else -1.
  int name_start = -1;
};

// The highest rule index among the rules for any entry and among those for
// folders only; -1 for none.
struct Slot {
  int any = -1;
  int folders = -1;
  int best(bool is_folder) const { return is_folder ? std::max(any, folders) : any; }
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};
using SlotMap = std::unordered_map<std::string, Slot, TextHash, std::equal_to<>>;

// Git's trimming of trailing blanks: spaces at the end go, unless the first
// of them is escaped.
std::string_view trim_trailing_spaces(std::string_view s) {
  std::size_t keep = s.size();
  bool in_spaces = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') {
      if (!in_spaces) keep = i;
      in_spaces = true;
    } else if (s[i] == '\\') {
      ++i;
      if (i >= s.size()) return s;
      in_spaces = false;
    } else {
      in_spaces = false;
    }
  }
  return in_spaces ? s.substr(0, keep) : s;
}

bool all_literal(const Token* tk, std::size_t m) {
  return std::all_of(tk, tk + m, [](const Token& t) { return t.kind == Tok::Lit; });
}

std::string literal_text(const Token* tk, std::size_t m) {
  std::string out;
  out.reserve(m);
  for (std::size_t i = 0; i < m; ++i) out += static_cast<char>(tk[i].c);
  return out;
}

std::string_view last_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The part of a name from its last "." (empty without one).
std::string_view extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Rule lists to try, highest index first, by the first byte of the text:
// entry 256 is for the empty text.
using Buckets = std::array<std::vector<int>, 257>;

}  // namespace

struct Matcher::Impl {
  std::vector<Rule> rules;
  std::vector<Token> tokens;
  std::vector<ByteSet> sets;

  // Plain names and plain anchored paths.
  SlotMap names;
  SlotMap paths;
  // "*" followed by plain text holding a ".": by the text from its last ".".
  std::unordered_map<std::string, std::vector<int>, TextHash, std::equal_to<>> suffixes;
  std::vector<std::string> suffix_of;  // by rule index; empty for other rules
  // Every other rule, by the first byte its text must begin with.
  Buckets by_name;
  Buckets by_path;

  void index();
  bool rule_matches(const Rule& r, std::string_view path, std::string_view name) const {
    const std::string_view text = r.whole_path ? path : name;
    if (!r.must.empty() && text.find(r.must) == std::string_view::npos) return false;
    return matches(tokens.data() + r.first, r.count, sets.data() + r.first_set, text);
  }
};

void Matcher::Impl::index() {
  suffix_of.assign(rules.size(), std::string());
  std::vector<int> wild_names, wild_paths;
  std::array<std::vector<int>, 256> lead_names, lead_paths;
  for (int i = static_cast<int>(rules.size()) - 1; i >= 0; --i) {
    const Rule& r = rules[static_cast<std::size_t>(i)];
    const Token* tk = tokens.data() + r.first;
    if (all_literal(tk, r.count)) {
      Slot& slot = (r.whole_path ? paths : names)[literal_text(tk, r.count)];
      int& best = r.folders_only ? slot.folders : slot.any;
      best = std::max(best, i);
      continue;
    }
    if (!r.whole_path && r.count >= 2 && tk[0].kind == Tok::Star && all_literal(tk + 1, r.count - 1)) {
      std::string suffix = literal_text(tk + 1, r.count - 1);
      if (suffix.find('.') != std::string::npos) {
        suffixes[std::string(extension(suffix))].push_back(i);
        suffix_of[static_cast<std::size_t>(i)] = std::move(suffix);
        continue;
      }
    }
    if (tk[0].kind == Tok::Lit) {
      (r.whole_path ? lead_paths : lead_names)[tk[0].c].push_back(i);
    } else {
      (r.whole_path ? wild_paths : wild_names).push_back(i);
    }
  }
  const auto merge = [](Buckets& out, const std::array<std::vector<int>, 256>& lead, const std::vector<int>& wild) {
    for (std::size_t b = 0; b < 256; ++b) {
      std::vector<int>& list = out[b];
      list.resize(lead[b].size() + wild.size());
      std::merge(lead[b].begin(), lead[b].end(), wild.begin(), wild.end(), list.begin(), std::greater<>());
    }
    out[256] = wild;
  };
  merge(by_name, lead_names, wild_names);
  merge(by_path, lead_paths, wild_paths);
}

Matcher::Matcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Matcher::Matcher(Matcher&&) noexcept = default;
Matcher& Matcher::operator=(Matcher&&) noexcept = default;
Matcher::~Matcher() = default;

std::size_t Matcher::size() const { return impl_->rules.size(); }

Decision Matcher::decide(std::string_view path, bool is_folder) const {
  const Impl& m = *impl_;
  const std::string_view name = last_name(path);
  int best = -1;
  if (!m.names.empty()) {
    if (auto it = m.names.find(name); it != m.names.end()) best = std::max(best, it->second.best(is_folder));
  }
  if (!m.paths.empty()) {
    if (auto it = m.paths.find(path); it != m.paths.end()) best = std::max(best, it->second.best(is_folder));
  }
  if (!m.suffixes.empty()) {
    if (auto it = m.suffixes.find(extension(name)); it != m.suffixes.end()) {
      for (int i : it->second) {
        if (i <= best) break;
        const Rule& r = m.rules[static_cast<std::size_t>(i)];
        if (r.folders_only && !is_folder) continue;
        if (name.ends_with(m.suffix_of[static_cast<std::size_t>(i)])) {
          best = i;
          break;
        }
      }
    }
  }
  // The first bytes of the path's names, worked out when a rule asks.
  std::bitset<256> starts;
  bool starts_known = false;
  const auto starts_name = [&](int byte) {
    if (!starts_known) {
      starts_known = true;
      for (std::size_t i = 0; i < path.size(); ++i) {
        if (i == 0 || path[i - 1] == '/') starts.set(static_cast<unsigned char>(path[i]));
      }
    }
    return starts.test(static_cast<std::size_t>(byte));
  };
  const auto scan = [&](const std::vector<int>& list) {
    for (int i : list) {
      if (i <= best) return;
      const Rule& r = m.rules[static_cast<std::size_t>(i)];
      if (r.folders_only && !is_folder) continue;
      if (r.name_start >= 0 && !starts_name(r.name_start)) continue;
      if (m.rule_matches(r, path, name)) {
        best = i;
        return;
      }
    }
  };
  scan(m.by_name[name.empty() ? 256 : static_cast<unsigned char>(name[0])]);
  scan(m.by_path[path.empty() ? 256 : static_cast<unsigned char>(path[0])]);
  if (best < 0) return {};
  const Rule& r = m.rules[static_cast<std::size_t>(best)];
  return {r.negated ? Match::Included : Match::Excluded, r.line};
}

Matcher::Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Matcher::Builder::Builder(Builder&&) noexcept = default;
Matcher::Builder::~Builder() = default;

Result<void> Matcher::Builder::add(std::string_view line, std::size_t line_no) {
  if (line.empty() || line[0] == '#') return ok();
  std::string_view p = trim_trailing_spaces(line);
  Rule rule;
  rule.line = line_no;
  if (!p.empty() && p[0] == '!') {
    rule.negated = true;
    p.remove_prefix(1);
  }
  if (!p.empty() && p.back() == '/') {
    rule.folders_only = true;
    p.remove_suffix(1);
  }
  rule.whole_path = p.find('/') != std::string_view::npos;
  if (rule.whole_path && p[0] == '/') p.remove_prefix(1);
  if (p.empty()) return ok();
  Pattern pattern = TOVIK_TRY(compile(p));
  if (pattern.tokens.size() >= 2 && pattern.tokens[0].kind == Tok::DirStar && pattern.tokens[1].kind == Tok::Lit) {
    rule.name_start = pattern.tokens[1].c;
  }
  for (std::size_t i = 0; i < pattern.tokens.size();) {
    std::size_t j = i;
    while (j < pattern.tokens.size() && pattern.tokens[j].kind == Tok::Lit) ++j;
    if (j - i > rule.must.size()) rule.must = literal_text(pattern.tokens.data() + i, j - i);
    i = j + 1;
  }
  rule.first = static_cast<std::uint32_t>(impl_->tokens.size());
  rule.count = static_cast<std::uint32_t>(pattern.tokens.size());
  rule.first_set = static_cast<std::uint32_t>(impl_->sets.size());
  impl_->tokens.insert(impl_->tokens.end(), pattern.tokens.begin(), pattern.tokens.end());
  impl_->sets.insert(impl_->sets.end(), pattern.sets.begin(), pattern.sets.end());
  impl_->rules.push_back(rule);
  return ok();
}

Matcher Matcher::Builder::build() && {
  impl_->index();
  return Matcher(std::move(impl_));
}

// ---------------------------------------------------------------------------
// The file

namespace {

constexpr std::int64_t kSettleNs = 250'000'000;

// Waits until `ctime` lies at least 250 ms in the past; a change time in the
// future waits the whole 250 ms.
void settle(const Timestamp& ctime, const Clock& clock) {
  const Timestamp now = clock.now();
  const std::int64_t age = (now.sec - ctime.sec) * 1'000'000'000 +
                           (static_cast<std::int64_t>(now.nsec) - static_cast<std::int64_t>(ctime.nsec));
  if (age >= kSettleNs) return;
  clock.sleep(age < 0 ? kSettleNs : kSettleNs - age);
}

Result<std::string> read_all(const fsops::File& file) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::optional<Rules>> attempt(const fsops::Dir& dir, const Clock& clock) {
  auto first = dir.stat("ignore");
  if (!first.ok()) {
    if (first.error().code() == ENOENT) return std::optional<Rules>(Rules());
    return std::move(first).error();
  }
  if (first->kind != fsops::EntryKind::File) return Error::invalid("it is not a regular file");
  settle(first->ctime, clock);
  std::string bytes;
  {
    fsops::File file = TOVIK_TRY(dir.open_read("ignore"));
    bytes = TOVIK_TRY(read_all(file));
  }
  const fsops::Stat second = TOVIK_TRY(dir.stat("ignore"));
  if (second.ctime != first->ctime) return std::optional<Rules>();
  return std::optional<Rules>(TOVIK_TRY(Rules::parse(bytes)));
}

}  // namespace

const Clock& Clock::system() {
  static const Clock clock{
      [] {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        return Timestamp{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
      },
      [](std::int64_t ns) {
        timespec left{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
      }};
  return clock;
}

Result<Rules> Rules::load(const fsops::Dir& dir) { return load(dir, Clock::system()); }

Result<Rules> Rules::load(const fsops::Dir& dir, const Clock& clock) {
  constexpr int kAttempts = 5;
  for (int i = 0; i < kAttempts; ++i) {
    auto got = attempt(dir, clock);
    if (!got.ok()) return std::move(got).error().context(std::string(kCannotUse));
    if (got->has_value()) return std::move(**got);
  }
  return Error::other("it keeps changing").context(std::string(kCannotUse));
}

Result<Rules> Rules::parse(std::string_view bytes) {
  Rules out;
  out.fingerprint_ = Hash::of(bytes);
  if (!utf8::is_valid(bytes)) return Error::decode("it is not valid UTF-8");
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  Matcher::Builder builder;
  std::size_t line_no = 0;
  while (!bytes.empty()) {
    ++line_no;
    const std::size_t lf = bytes.find('\n');
    std::string_view line = bytes.substr(0, lf);
    bytes = lf == std::string_view::npos ? std::string_view() : bytes.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("[:") != std::string_view::npos) {
      return Error::invalid("line " + std::to_string(line_no) +
                            ": classes such as [:digit:] are not supported here: write [0-9]");
    }
    if (auto added = builder.add(line, line_no); !added.ok()) {
      return std::move(added).error().context("line " + std::to_string(line_no));
    }
  }
  Matcher matcher = std::move(builder).build();
  if (matcher.size() != 0) out.matcher_ = std::make_shared<const Matcher>(std::move(matcher));
  return out;
}

bool Rules::excludes(const Path& path, bool is_folder) const {
  return matcher_ && matcher_->excludes(joined(path), is_folder);
}

std::string joined(const Path& path) {
  std::string out;
  for (const Name& n : path) {
    if (!out.empty()) out += '/';
    out += n.bytes();
  }
  return out;
}

}  // namespace tovik::rules

/*
 * Builds and prints error chains. The constructor stores the root failure as the first frame,
 * context and wrap append outer ones, and to_string walks them backwards so the outermost comes
 * first.
 */
#include "protocol/error.h"

#include <cstring>

namespace tovik {

Error::Error(ErrorKind kind, std::string text, int code) {
  frames_.push_back(Frame{kind, code, std::move(text)});
}

Error Error::os(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return Error(ErrorKind::Os, std::string(text) + " (os error " + std::to_string(code) + ")", code);
}

Error Error::os(int code, std::string what) { return os(code).context(std::move(what)); }

Error& Error::context(std::string text) & {
  frames_.push_back(Frame{ErrorKind::Context, 0, std::move(text)});
  return *this;
}

// Inside this overload *this is an lvalue, so the call picks the & version and doesn't recurse.
Error&& Error::context(std::string text) && { return std::move(context(std::move(text))); }

Error& Error::wrap(ErrorKind kind, std::string text, int code) & {
  frames_.push_back(Frame{kind, code, std::move(text)});
  return *this;
}

Error&& Error::wrap(ErrorKind kind, std::string text, int code) && {
  return std::move(wrap(kind, std::move(text), code));
}

bool Error::has(ErrorKind kind) const {
  for (const Frame& f : frames_)
    if (f.kind == kind) return true;
  return false;
}

bool Error::has_code(int code) const {
  // The kind is checked too, because frames of other kinds can carry codes from another numbering,
  // such as SQLite's.
  for (const Frame& f : frames_)
    if (f.kind == ErrorKind::Os && f.code == code) return true;
  return false;
}

std::string Error::to_string() const {
  std::string out;
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
    // Skipped before the separator is added, so a frame without text leaves no stray ": ".
    if (it->text.empty()) continue;
    if (!out.empty()) out += ": ";
    out += it->text;
  }
  return out;
}

}  // namespace tovik

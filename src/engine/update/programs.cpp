/*
 * Works out which programs are installed here and what version each one is, by running it with
 * --version where the running build cannot answer for itself. The main program is found from the
 * executable's path and the tray program from its place beside it; each is described either as a
 * bundle or as a single file. Versions asked of a program go through wait_child, which runs a
 * command with a time limit and collects both of its outputs.
 */
#include "engine/update/programs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "engine/update/exe.h"
#include "platform/child.h"
#include "protocol/utf8.h"
#include "protocol/version.h"

extern char** environ;

namespace tovik::update {
namespace {

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // A bare name lies in the current folder, so "x" gives ".", while "/x" gives "/".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The components of a path that name something: repeated separators and "."
// make no difference.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // The bound lets a last, empty piece through, which the test below drops: "/a//b/./" gives just
  // "a" and "b".
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view piece = path.substr(pos, slash - pos);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    pos = slash + 1;
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Leading slashes leave no component, so "/a/b" and "a/b" would look equal without the first
  // test. Links and ".." are not resolved; the comparison is of text alone.
  return a.starts_with('/') == b.starts_with('/') && components(a) == components(b);
}

Program program_at(const std::string& exe, std::string_view name) {
  Program p;
  p.exe = exe;
  p.name = std::string(name);
  if (std::optional<std::string> bundle = bundle_of(exe)) {
    p.path = *bundle;
    p.form = Form::App;
  } else {
    p.path = exe;
    p.form = Form::Binary;
  }
  return p;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads what is there on `fd` now; false at its end (or on a failure).
bool drain(int fd, std::string& into) {
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // Needs a non-blocking descriptor: EAGAIN then means that nothing is waiting but the pipe is
    // still open, while a read of 0 means that the writers are gone.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Closes what is still open on every return. An end closed earlier must be set to -1, or its
// number, perhaps in use again by then, would be closed twice.
struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

}  // namespace

std::optional<std::string> bundle_of(const std::string& exe) {
  // Climbs from the executable: "/opt/X.app/Contents/MacOS/x" passes "MacOS" and "Contents" and
  // gives "/opt/X.app". Any other layout is taken as a single file.
  const std::string macos = parent_of(exe);
  if (name_of(macos) != "MacOS") return std::nullopt;
  const std::string contents = parent_of(macos);
  if (name_of(contents) != "Contents") return std::nullopt;
  const std::string bundle = parent_of(contents);
  const std::string name = name_of(bundle);
  if (name.size() <= 4 || !name.ends_with(".app")) return std::nullopt;
  return bundle;
}

Result<std::vector<Program>> programs() {
  const std::optional<std::string>& exe = exe_path();
  if (!exe) return Error::other("cannot tell where this program is");
  std::vector<Program> out{program_at(*exe, kMain)};
  std::string tray;
  // A bundle's tray program is looked for in a second bundle in the same folder, a single file's
  // right beside it. It is listed only if a regular file is there, so the result holds one or two
  // programs, the main one first.
  if (out[0].form == Form::App)
    tray = parent_of(out[0].path) + "/Tovik.app/Contents/MacOS/" + std::string(kTray);
  else
    tray = parent_of(*exe) + "/" + std::string(kTray);
  if (is_regular_file(tray)) out.push_back(program_at(tray, kTray));
  return out;
}

Result<std::string> installed_version(const Program& program) {
  const std::optional<std::string>& running = exe_path();
  if (program.name == kMain && running && same_path(program.exe, *running)) {
    const std::optional<FileStamp>& then = exe_stamp();
    const std::optional<FileStamp> now = file_stamp(program.exe);
    // While the file on disk still has the stamp taken for this process, the built-in version
    // answers without starting a child. A stamp that differs means the file was replaced, so the
    // new file is asked. When either stamp is missing, the running version is given.
    if (!then || !now || *then == *now) return std::string(build_version());
  }
  return program_version(program.exe, program.name);
}

Result<std::string> program_version(const std::string& exe, std::string_view name) {
  Result<ChildOutput> ran = wait_child({exe, "--version"}, 60);
  if (!ran) return std::move(ran).error().context("run " + exe + " --version");
  std::string said = utf8::lossy(ran->out);
  // Only the first line counts. Without a newline find gives npos, and substr then keeps the whole
  // text.
  said = said.substr(0, said.find('\n'));
  if (said.ends_with('\r')) said.pop_back();
  const std::string line(protocol::update::trim_white(said));
  const std::string prefix = std::string(name) + " ";
  // For the name "tool", "tool 1.4.0" gives "1.4.0". A failed exit, another name or a rest that
  // does not parse ends in the error below, which quotes what was said.
  if (ran->success() && line.starts_with(prefix)) {
    const std::string rest = line.substr(prefix.size());
    if (protocol::update::Version::parse(rest)) return rest;
  }
  return Error::other(exe + " --version said " + line + " and " + ran->status_text() + ", not `" +
                      std::string(name) + " <version>`");
}

bool ChildOutput::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string ChildOutput::status_text() const { return platform::wait_status_text(wait_status); }

Result<ChildOutput> wait_child(const std::vector<std::string>& argv, std::uint32_t limit_secs) {
  if (argv.empty()) return Error::invalid("no program to run");
  Pipe out, err;
  int fds[2];
  // Close-on-exec keeps the pipe ends out of the child, and out of others started meanwhile. The
  // copies that dup2 makes as 1 and 2 lose the flag, so the child keeps just those.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::os(errno, "pipe");
  out.read = fds[0], out.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::os(errno, "pipe");
  err.read = fds[0], err.write = fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  posix_spawnattr_t attr;
  platform::signals_at_default(attr);

  std::vector<char*> args;
  // The argument list needs writable text, and argv is const. The pointers refer into this copy,
  // which has to outlive the spawn.
  std::vector<std::string> copy = argv;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error instead of setting errno. Past this point the parent's write
  // ends are closed, since a pipe does not come to its end while the parent holds one.
  if (spawned != 0) return Error::os(spawned);
  ::close(out.write), out.write = -1;
  ::close(err.write), err.write = -1;
  ::fcntl(out.read, F_SETFL, O_NONBLOCK);
  ::fcntl(err.read, F_SETFL, O_NONBLOCK);

  ChildOutput got;
  const auto start = std::chrono::steady_clock::now();
  bool out_open = true, err_open = true;
  while (true) {
    // Waiting on the outputs is the 20 ms look: a child that writes much is
    // read as it writes and never blocks on a full pipe.
    pollfd p[2] = {{out_open ? out.read : -1, POLLIN, 0}, {err_open ? err.read : -1, POLLIN, 0}};
    // poll skips a descriptor of -1, so an output that has ended does not wake the loop again and
    // again. With both ended, this is a plain 20 ms pause between looks at the child.
    if (::poll(p, 2, 20) < 0 && errno != EINTR) {
      const int e = errno;
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return Error::os(e, "poll");
    }
    if (out_open) out_open = drain(out.read, got.out);
    if (err_open) err_open = drain(err.read, got.err);
    int status = 0;
    // WNOHANG returns at once with 0 while the child runs, so the loop can go on reading and
    // watching the time.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // What it wrote before it ended is in the pipes; a child of its own
      // that keeps them open is not waited for.
      if (out_open) drain(out.read, got.out);
      if (err_open) drain(err.read, got.err);
      got.wait_status = status;
      return got;
    }
    if (done < 0 && errno != EINTR) return Error::os(errno, "wait");
    // Checked after the look at the child, so one that has just ended is reported as finished even
    // if the limit has passed.
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(limit_secs)) {
      ::kill(pid, SIGKILL);
      // The killed child still has to be waited for, or it would stay as a zombie; a signal that
      // interrupts the wait only repeats it.
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return Error::other("did not finish within " + std::to_string(limit_secs) + " s");
    }
  }
}

}  // namespace tovik::update

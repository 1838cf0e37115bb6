/*
 * Turns the arguments of tovik-server into one action on a data folder. run_command_line sorts
 * them into an Args and checks their number and form, then hands over to serve or makes a single
 * journal change itself. Both ways reach the disk through open_data, which gives back the journal
 * and the chunk store as a pair. A mistake in the command leaves through usage, a failure while
 * carrying it out through fail. In serve the order matters: signals are blocked before a thread
 * starts, and the lock is held before the address is bound.
 */
#include "server/admin.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

#include "protocol/version.h"
#include "server/http.h"
#include "server/service.h"

namespace tovik::server {

Result<DataFolder> open_data(const std::string& dir) {
  if (dir.empty()) return Error::invalid("the data folder is not named");
  // EEXIST is the usual case after the first run. It also comes back when the name is a plain
  // file, which the S_ISDIR test below turns away. Just the last part of the path is made, so a
  // missing parent is an error.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Error::os(errno, "create the data folder " + dir);
  // One stat serves both checks. A folder of mode 0750 leaves 050 under the mask 077 and is
  // refused; 0700 leaves 0 and passes.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Error::os(errno, "open the data folder " + dir);
  if (!S_ISDIR(st.st_mode)) return Error::invalid(dir + " is not a folder");
  // It holds every folder's content and the token digests.
  if ((st.st_mode & 077) != 0)
    return Error::invalid("the data folder " + dir +
                          " may be read by other users: make it private with chmod 700 " + dir);
  // The database is made private before SQLite opens it, whatever the
  // umask; its log files take its mode.
  const std::string db = dir + "/server.sqlite";
  // Without O_EXCL an existing database is opened as it is, and O_NOFOLLOW makes a symbolic link
  // in its place an error. The mode given here counts only for a new file, so fchmod follows for
  // an older one.
  const int fd = ::open(db.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::os(errno, "open " + db);
  const int chmodded = ::fchmod(fd, 0600);
  // Kept before close, which may set errno itself.
  const int e = errno;
  ::close(fd);
  if (chmodded != 0) return Error::os(e, "make " + db + " private");
  DataFolder d;
  d.journal = TOVIK_TRY_CTX("open the data folder " + dir, SqliteJournal::open(db));
  d.chunks = TOVIK_TRY_CTX("open the data folder " + dir, PackChunkStore::open(dir + "/chunks", db));
  return d;
}

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  tovik-server add-user --data DIR NAME      make a user; prints its token once\n"
    "  tovik-server add-folder --data DIR NAME    make a folder (its namespace is NAME)\n"
    "  tovik-server grant --data DIR USER FOLDER read|write|manage\n"
    "  tovik-server revoke --data DIR USER FOLDER\n"
    "  tovik-server serve --data DIR --listen HOST:PORT [--tls-cert FILE --tls-key FILE]\n";

// An option that was not given is an empty string, and so is one given an empty value: the checks
// cannot tell the two apart.
struct Args {
  std::string command;
  std::string data;
  std::string listen;
  std::string tls_cert;
  std::string tls_key;
  std::vector<std::string> positional;
};

int usage(const std::string& why) {
  std::cerr << "tovik-server: " << why << "\n" << kUsage;
  return 2;
}

int fail(const Error& e) {
  std::cerr << "tovik-server: " << e.to_string() << "\n";
  return 1;
}

// Turns a name that is not there into a NotFound error, apart from a lookup that failed. The user
// is looked up first, so when both are missing the message names the user.
Result<std::pair<User, Folder>> user_and_folder(DataFolder& d, const std::string& user,
                                                const std::string& folder) {
  auto u = TOVIK_TRY(d.journal->user_by_name(user));
  if (!u) return Error(ErrorKind::NotFound, "there is no user " + user);
  auto f = TOVIK_TRY(d.journal->folder(folder));
  if (!f) return Error(ErrorKind::NotFound, "there is no folder " + folder);
  return std::pair<User, Folder>(std::move(*u), std::move(*f));
}

int serve(const Args& a) {
  auto where = parse_listen(a.listen);
  if (!where) return usage(where.error().to_string());
  // True when exactly one of the two was given.
  if (a.tls_cert.empty() != a.tls_key.empty())
    return usage("--tls-cert and --tls-key go together");

  // Signals are taken by one thread; every other thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked here, a SIGTERM that comes during start-up stays pending until the waiting thread
  // below takes it, instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A write to a connection the peer has closed then fails with EPIPE instead of killing the
  // server.
  std::signal(SIGPIPE, SIG_IGN);
  // Every connection and every pack kept open for reading holds a file:
  // take all the open files the system allows.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    // A process may raise its soft limit up to the hard one without privilege. If it fails, the
    // server goes on with the limit it had.
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }

  // Comes before the lock because serve.lock lies inside the folder, which may only now be
  // created.
  auto data = open_data(a.data);
  if (!data) return fail(data.error());
  const std::string lock_path = a.data + "/serve.lock";
  // The descriptor stays open for as long as the process lives, and the lock with it. The system
  // drops the lock at exit, even after a crash, so a serve.lock file left behind blocks nobody.
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return fail(Error::os(errno, "open " + lock_path));
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0)
    return fail(Error(ErrorKind::Busy, "another tovik-server is already serving " + a.data));

  Options opts;
  opts.version = std::string(build_version());
  // Locals are destroyed in reverse order: the HTTP server goes first, then the service, then the
  // stores in data that the service works on. Keep the declarations in this order.
  Service service(*data->journal, *data->chunks, opts);
  std::optional<TlsFiles> tls;
  if (!a.tls_cert.empty()) tls = TlsFiles{a.tls_cert, a.tls_key};
  auto http = HttpServer::bind(service, *where, tls);
  if (!http) return fail(http.error());
  HttpServer* h = http->get();
  // Detached because run may also return on an error, with this thread still waiting for a signal;
  // a joinable std::thread destroyed at that point would end the program.
  std::thread([stop_signals, h] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    h->stop();
  }).detach();
  // endl flushes, so a program reading this through a pipe sees the address before run takes over
  // the thread.
  std::cout << "listening on " << h->url() << std::endl;
  if (auto r = h->run(); !r) return fail(r.error());
  return 0;
}

}  // namespace

int run_command_line(int argc, char** argv) {
  Args a;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("name a command");
  // Help and version count only as the first word, and are answered before --data is asked for.
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (args[0] == "--version") {
    std::cout << "tovik-server " << build_version() << "\n";
    return 0;
  }
  a.command = args[0];
  // Options and names may be mixed in any order after the command; an option given twice keeps its
  // last value.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Moves i past the value, so the loop does not look at it again. The value is taken whatever
    // it looks like: in "--data --listen" the folder is named "--listen".
    const auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    if (s == "--data") {
      if (!value(a.data)) return usage("--data needs a folder");
    } else if (s == "--listen") {
      if (!value(a.listen)) return usage("--listen needs HOST:PORT");
    } else if (s == "--tls-cert") {
      if (!value(a.tls_cert)) return usage("--tls-cert needs a file");
    } else if (s == "--tls-key") {
      if (!value(a.tls_key)) return usage("--tls-key needs a file");
    } else if (s.size() > 1 && s[0] == '-') {
      // A lone "-" is too short to be an option and counts as a name.
      return usage("unknown option " + s);
    } else {
      a.positional.push_back(s);
    }
  }
  if (a.data.empty()) return usage(a.command + " needs --data DIR");
  const auto want = [&](std::size_t n) { return a.positional.size() == n; };
  const bool is_serve = a.command == "serve";
  if (!is_serve && (!a.listen.empty() || !a.tls_cert.empty() || !a.tls_key.empty()))
    return usage("--listen, --tls-cert and --tls-key belong to serve");

  if (is_serve) {
    if (!want(0)) return usage("serve takes no names");
    if (a.listen.empty()) return usage("serve needs --listen HOST:PORT");
    return serve(a);
  }
  if (a.command == "add-user" || a.command == "add-folder") {
    if (!want(1)) return usage(a.command + " takes one NAME");
    const std::string& name = a.positional[0];
    // Checked before open_data, so a bad name leaves nothing on disk.
    if (!valid_account_name(name))
      return usage(name + " is not a usable name: 1 to 64 of the letters A-Z and a-z, digits, '.', '_' and '-'");
    auto d = open_data(a.data);
    if (!d) return fail(d.error());
    if (a.command == "add-folder") {
      if (auto r = d->journal->add_folder(name); !r) return fail(r.error());
      return 0;
    }
    // The journal is given just the digest. The token is printed after the user is stored, so a
    // failed add prints none.
    const std::string token = new_token();
    if (auto r = d->journal->add_user(name, token_digest(token)); !r) return fail(r.error());
    std::cout << token << std::endl;
    return 0;
  }
  if (a.command == "grant" || a.command == "revoke") {
    const bool grant = a.command == "grant";
    if (!want(grant ? 3 : 2))
      return usage(grant ? "grant takes USER FOLDER read|write|manage" : "revoke takes USER FOLDER");
    // Stays empty for revoke, which so shares the set_access call with grant.
    std::optional<Access> level;
    if (grant) {
      // The level is parsed before the folder is opened: a misspelt one must not create a data
      // folder.
      auto l = parse_access(a.positional[2]);
      if (!l) return usage(l.error().to_string());
      level = *l;
    }
    auto d = open_data(a.data);
    if (!d) return fail(d.error());
    auto uf = user_and_folder(*d, a.positional[0], a.positional[1]);
    if (!uf) return fail(uf.error());
    if (auto r = d->journal->set_access(uf->first.id, uf->second.id, level); !r)
      return fail(r.error());
    return 0;
  }
  return usage("unknown command " + a.command);
}

}  // namespace tovik::server

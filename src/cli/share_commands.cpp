/*
 * Asks the server about folders, members and sign-in, and prints the answers. Each command first
 * settles its server and token, through server_access or open_root, then makes a client, then
 * sends requests; a failure at a step returns at once through TOVIK_TRY. Only `access grant` and
 * `access revoke` change the member list.
 */
#include "cli/share_commands.h"

#include "cli/output.h"
#include "cli/paths.h"
#include "engine/client/client.h"
#include "platform/browser.h"
#include "protocol/wire.h"

namespace tovik::cli {
namespace {

// "user u2 may now read and write folder …": what each level lets a member do.
std::string_view access_verb(Access a) {
  switch (a) {
    case Access::Read: return "read";
    case Access::Write: return "read and write";
    case Access::Manage: return "read, write and manage";
  }
  // Reached only by a value outside the three enumerators; it then names the least access.
  return "read";
}

}  // namespace

Result<int> folders_command(const Cli& cli) {
  const Args& a = cli.args;
  const ServerAccess access =
      TOVIK_TRY(server_access(cli.root, a.text("server"), a.text("token_file"), a.flag("allow_http")));
  const client::Client client = TOVIK_TRY(client::Client::of_server(access.server, access.token, access.allow_http));
  const Me me = TOVIK_TRY(client.me());
  if (me.folders.empty()) {
    print_out("user " + me.user + " has access to no folder on " + access.server +
              " yet: one of its managers, or the server's administrator, gives it");
    return 0;
  }
  print_out("user " + me.user + " on " + access.server + ":");
  for (const FolderAccess& f : me.folders) {
    const std::string level(access_text(f.access));
    // The user's own name for a folder is shown only when it differs from the folder's; the level
    // is padded only then, since otherwise nothing follows it.
    if (f.name && *f.name != f.folder)
      print_out(pad(f.folder, 24) + " " + pad(level, 6) + "  your name for it: " + *f.name);
    else
      print_out(pad(f.folder, 24) + " " + level);
  }
  return 0;
}

Result<int> access_command(const Cli& cli) {
  const Config config = TOVIK_TRY(open_root(cli.root));
  const client::Client client = TOVIK_TRY(client::Client::create(config, client::RetryMode::Short));
  // A bare `tovik access` lists the members, as does an inner command other than grant and revoke.
  const std::string inner = cli.inner.value_or("list");
  if (inner == "grant") {
    // The dereferences here and below need `user` and `access` to be present, so the grammar has
    // to require them.
    const std::string user = *cli.args.text("user");
    // Parsed before set_member is called, so a misspelt level changes nothing on the server.
    const Access level = TOVIK_TRY(parse_access(*cli.args.text("access")));
    TOVIK_TRY(client.set_member(user, level));
    print_out("user " + user + " may now " + std::string(access_verb(level)) + " folder " + config.ns);
    return 0;
  }
  if (inner == "revoke") {
    const std::string user = *cli.args.text("user");
    // No level at all is how set_member is told to take the access away.
    TOVIK_TRY(client.set_member(user, std::nullopt));
    print_out("user " + user + " has no access to folder " + config.ns + " any more");
    return 0;
  }
  for (const Member& m : TOVIK_TRY(client.members())) print_out(pad(m.user, 24) + " " + std::string(access_text(m.access)));
  return 0;
}

Result<int> web_command(const Cli& cli) {
  const Config config = TOVIK_TRY(open_root(cli.root));
  const client::Client bare = TOVIK_TRY(client::Client::of_server(config.server, config.token, config.allow_http));
  const std::string address = TOVIK_TRY(bare.sign_in_url(config.ns));
  // The address signs in as this root's token: it goes to no other origin.
  TOVIK_TRY(client::check_on_server(address, config.server, config.allow_http));
  // Both ways out, printing and opening, come after the origin check and must stay there.
  if (cli.args.flag("print")) {
    print_out(address);
    return 0;
  }
  if (const std::optional<std::string> failed = platform::open_browser(address)) {
    // The explanation goes to standard error and the address alone to standard output, so it can
    // still be captured. The command counts as done, since the user can open the address by hand.
    warn(*failed + ": open this address within two minutes, which signs in once:");
    print_out(address);
    return 0;
  }
  print_out("opened folder " + config.ns + " of " + config.server + " in the browser, signed in");
  return 0;
}

}  // namespace tovik::cli

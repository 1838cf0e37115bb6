// The commands that only talk to a root's daemon over its local API:
// `pause`, `resume`, and `ask`, which sends any one request and prints each
// reply as a line of JSON. None of them starts a daemon.
#pragma once

#include <string_view>

#include "cli/grammar.h"
#include "engine/daemon/control_client.h"
#include "protocol/error.h"
#include "protocol/local.h"

namespace tovik::cli {

// `ask`'s argument as a request: JSON when it begins with "{" after any
// white space ("{arg} is not a request: " and the reader's error), else a
// word whose "-" stand for "_" ("{arg} is not a request: status, subscribe,
// ..., or one as JSON").
Result<Request> ask_request(std::string_view argument);

// How long `ask` waits for each reply line to a request of this kind; none
// (a subscription) waits for ever.
control::Wait ask_wait(Request::Op op);

Result<int> pause_command(const Cli& cli);
Result<int> resume_command(const Cli& cli);
Result<int> ask_command(const Cli& cli);

}  // namespace tovik::cli

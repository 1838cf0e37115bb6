// The tovik-server command line: the admin commands on a data folder and
// `serve`. The data folder holds server.sqlite (the journal store and the
// chunk store's index) and chunks/ (the chunk store's packs); it is created with mode 0700 on first use.
#pragma once

#include <memory>
#include <string>

#include "server/chunk_store.h"
#include "server/sqlite_store.h"

namespace tovik::server {

struct DataFolder {
  std::unique_ptr<SqliteJournal> journal;
  std::unique_ptr<PackChunkStore> chunks;
};

Result<DataFolder> open_data(const std::string& dir);

// The whole command line; returns the exit code (0 done, 1 failed, 2 usage).
int run_command_line(int argc, char** argv);

}  // namespace tovik::server

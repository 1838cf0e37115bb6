// Two sync roots of one server folder: a tovik-server on loopback in this
// process, and two real folders made roots of its folder "photos", root A
// by alice (manage) and root B by bob (write). Helpers write, read and stat
// entries of either root by their path inside it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/client/client.h"
#include "engine/state/root.h"
#include "fs/fsops_testutil.h"
#include "server/server_testutil.h"

namespace tovik::sync_test {

namespace fs = std::filesystem;

class TwoRoots : public ::testing::Test {
 public:
  void SetUp() override {
    server.populate();
    a = tmp.path() + "/a";
    b = tmp.path() + "/b";
    fs::create_directory(a);
    fs::create_directory(b);
  }

  root::InitSettings settings(const std::string& user, const std::string& device) {
    root::InitSettings s;
    s.server = "http://127.0.0.1:" + std::to_string(server.port());
    s.ns = "photos";
    s.token = server.token(user);
    s.device_name = device;
    return s;
  }

  // Makes `path` a root of "photos" for the user.
  void make_root(const std::string& path, const std::string& user, const std::string& device) {
    auto made = root::init_root(path, settings(user, device));
    ASSERT_TRUE(made.ok()) << made.error().to_string();
  }
  void make_a() { make_root(a, "alice", "laptop"); }
  void make_b() { make_root(b, "bob", "desktop"); }

  static root::Root open(const std::string& path) {
    auto r = root::Root::open(path, false);
    if (!r.ok()) throw std::runtime_error(r.error().to_string());
    return std::move(r).take();
  }
  static client::Client client_of(const root::Root& r) {
    auto c = client::Client::create(r.config(), client::RetryMode::Short);
    if (!c.ok()) throw std::runtime_error(c.error().to_string());
    return std::move(c).take();
  }

  static void write(const std::string& root, const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    testutil::write_file(root + "/" + rel, bytes);
  }
  static std::string read(const std::string& root, const std::string& rel) {
    return testutil::read_file(root + "/" + rel);
  }
  static bool exists(const std::string& root, const std::string& rel) {
    struct stat st;
    return ::lstat((root + "/" + rel).c_str(), &st) == 0;
  }
  static struct stat lstat_of(const std::string& root, const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat((root + "/" + rel).c_str(), &st), 0) << rel;
    return st;
  }

  server::testing::LiveServer server;
  testutil::TempDir tmp;
  std::string a;
  std::string b;
};

}  // namespace tovik::sync_test

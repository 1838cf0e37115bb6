// Helpers of the client's tests: a test clock and sleeper, collected
// notices, and a client of a scripted server.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "engine/client/client.h"
#include "script_server.h"

namespace tovik::testing {

using client::Clock;

// A clock that moves only when the client sleeps or a test moves it.
struct TestTime {
  std::atomic<std::int64_t> ns{std::int64_t{1000} * 1000 * 1000 * 1000};
  std::mutex mu;
  std::vector<Clock::duration> slept;

  Clock::time_point now() const { return Clock::time_point(std::chrono::nanoseconds(ns.load())); }
  void advance(Clock::duration d) {
    ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  std::vector<Clock::duration> sleeps() {
    std::lock_guard lock(mu);
    return slept;
  }
};

struct Notices {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// Hooks with the test clock and a sleeper that only moves it; notices go
// where the client sends them by default.
inline client::Hooks clock_hooks(TestTime& time) {
  client::Hooks h;
  h.now = [&time] { return time.now(); };
  h.sleep = [&time](Clock::duration d) {
    {
      std::lock_guard lock(time.mu);
      time.slept.push_back(d);
    }
    time.advance(d);
  };
  return h;
}

// The same, with notices collected in the given form.
inline client::Hooks test_hooks(TestTime& time, Notices& notices, bool as_sink = false) {
  client::Hooks h = clock_hooks(time);
  h.notices = [&notices](const std::string& line) {
    std::lock_guard lock(notices.mu);
    notices.lines.push_back(line);
  };
  h.notices_as_sink = as_sink;
  return h;
}

inline client::Settings settings_for(const ScriptServer& server, std::string ns = "docs") {
  return client::Settings{server.url(), std::move(ns), "secret-token", false};
}

// The server's info answer and an empty page of changes, as the tests script them.
inline const std::string kInfo = R"({"protocol":1,"server_version":"t","head":5,"max_batch_bytes":1})";
inline const std::string kPage = R"({"changes":[],"head":42})";

// A client of the scripted server that retries as `mode` says.
inline client::Client client_of(const ScriptServer& server, client::RetryMode mode, client::Hooks hooks) {
  auto c = client::Client::configure(settings_for(server), mode, std::move(hooks));
  EXPECT_TRUE(c.ok()) << c.error().to_string();
  return std::move(c).take();
}

}  // namespace tovik::testing

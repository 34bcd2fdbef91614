#pragma once
// The panel on loopback for the sync tests: every call answers what the test set for its
// "METHOD /path" (default 200 "{}"), may be held back for a while or until the test releases
// it, and is recorded.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"

namespace tarvo::testing_support {

struct PanelCall {
  std::string method;
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Taken on arrival, before any delay, from a clock that never goes backwards, so gaps between
  // calls can be measured.
  std::chrono::steady_clock::time_point at;
};

class FakePanel {
 public:
  // Also written out in the constructor's paths; change both together.
  static constexpr const char* kId = "node-7";

  FakePanel() {
    for (const std::string path :
         {"/api/plek/register", "/api/plek/node-7/events", "/api/plek/node-7/heartbeat",
          "/api/plek/node-7/config", "/api/plek/node-7/users", "//api/plek/register",
          "//api/plek/node-7/events", "//api/plek/node-7/heartbeat", "//api/plek/node-7/config",
          "//api/plek/node-7/users"}) {
      for (const std::string method : {"GET", "POST"}) {
        server_.add(method, path, [this](const Request& request) { return answer(request); });
      }
    }
    server_.start();
  }
  ~FakePanel() { release(); }

  std::string url() const { return server_.url(); }

  // The answer stays until it is replaced; forget clears only the recorded calls.
  void set(const std::string& call, int status, std::string body, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mutex_);
    answers_[call] = {status, std::move(body), delay};
  }

  // The call's answers wait until release(); after a minute they go anyway, so that a client
  // that never gives up fails its test rather than hangs it.
  void hold(const std::string& call) {
    std::lock_guard lock(mutex_);
    answers_[call].held = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    releases_.notify_all();
  }

  std::vector<PanelCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<PanelCall> calls(const std::string& path) const {
    std::vector<PanelCall> matching;
    // calls() locks and returns a copy. Taking mutex_ here as well would deadlock.
    for (auto& call : calls()) {
      if (call.path == path) matching.push_back(call);
    }
    return matching;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  struct Answer {
    int status = 200;
    std::string body = "{}";
    std::chrono::milliseconds delay{};
    bool held = false;
  };

  Response answer(const Request& request) {
    Answer answer;
    {
      std::unique_lock lock(mutex_);
      calls_.push_back({request.method, request.path, request.body, request.headers,
                        std::chrono::steady_clock::now()});
      if (auto found = answers_.find(request.method + " " + request.path); found != answers_.end()) {
        answer = found->second;
      }
      if (answer.held) {
        releases_.wait_for(lock, std::chrono::minutes(1), [this] { return released_; });
      }
    }
    std::this_thread::sleep_for(answer.delay);
    return Response::json(answer.status, answer.body);
  }

  mutable std::mutex mutex_;
  std::condition_variable releases_;
  bool released_ = false;
  std::map<std::string, Answer> answers_;
  std::vector<PanelCall> calls_;
  // Last, so that it stops first: a held answer is released before its thread is joined.
  LoopbackServer server_;
};

}  // namespace tarvo::testing_support

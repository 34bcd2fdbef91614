#pragma once
// An agent fixture with the helpers the accounting tests share: keys, stream entries and rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "database/users.h"
#include "fake_clock.h"
#include "logstream/reader.h"
#include "stats/poller.h"
#include "test_support.h"

namespace tarvo::test_support {

class StatsFixture : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    poller_ = std::make_unique<Poller>(agent(), stream_);
  }
  void TearDown() override {
    poller_.reset();
    AgentFixture::TearDown();
  }

  LogStreamReader& stream() { return stream_; }
  Poller& poller() { return *poller_; }

  void addKey(const std::string& uuid, const std::string& routerName, bool active = true,
              const std::string& routerId = "") {
    User user;
    user.UUID = uuid;
    user.RouterName = routerName;
    user.RouterID = routerId;
    auto inserted = insertUserRow(*agent().store, user);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
    if (!active) {
      ASSERT_TRUE(deactivateUserRow(*agent().store, uuid).has_value());
    }
  }

  void streamEntry(const std::string& number, const std::string& routerName,
                   const std::string& sourceIp, TimePoint lastSeen) {
    stream_.setEntry(number, ConnectionInfo{routerName, sourceIp, lastSeen});
  }

  void exec(const std::string& sql) {
    auto done = agent().store->exec(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message << "\n" << sql;
  }

  // The first column of every row, as text ("NULL" for NULL).
  std::vector<std::string> rows(const std::string& sql) {
    return testing_support::firstColumn(*agent().store, sql);
  }

  // "uuid domain bytes" per traffic row, in insertion order.
  std::vector<std::string> trafficRows() {
    return rows("SELECT uuid || ' ' || domain || ' ' || bytes FROM traffic ORDER BY id");
  }

 private:
  LogStreamReader stream_;
  std::unique_ptr<Poller> poller_;
};

}  // namespace tarvo::test_support

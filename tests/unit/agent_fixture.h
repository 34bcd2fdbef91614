#pragma once
// A real agent context in a temp directory: SQLite store, config, and fake `systemctl` and
// `sing-box` programs that record their calls in one shared log and answer as the test sets:
// `<verb>.out` what systemctl prints, `<verb>.exit` its exit status, `<verb>.hang` seconds to
// sleep before answering, `<verb>.linger` seconds a child it leaves behind sleeps on its output;
// `check.sleep` seconds sing-box check sleeps, `check.reject` its complaint.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/agent.h"

namespace tarvo::test_support {

class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tarvo-agent-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    writeScript("systemctl", R"SH(#!/bin/sh
echo "systemctl $*" >> "$DIR/calls.log"
if [ -f "$DIR/$1.out" ]; then cat "$DIR/$1.out"; fi
if [ -f "$DIR/$1.hang" ]; then sleep "$(cat "$DIR/$1.hang")"; fi
if [ -f "$DIR/$1.linger" ]; then sleep "$(cat "$DIR/$1.linger")" & fi
code=$(cat "$DIR/$1.exit" 2>/dev/null || echo 0)
exit "$code"
)SH");
    writeScript("sing-box", R"SH(#!/bin/sh
echo "sing-box $1 $2 begin" >> "$DIR/calls.log"
if [ -f "$DIR/check.sleep" ]; then sleep "$(cat "$DIR/check.sleep")"; fi
echo "sing-box $1 $2 end" >> "$DIR/calls.log"
if [ -f "$DIR/check.reject" ]; then
  printf '\033[31mFATAL\033[0m[0000] decode config at %s: %s\n' "$3" "$(cat "$DIR/check.reject")" >&2
  exit 1
fi
exit 0
)SH");

    Paths paths;
    paths.blacklistFile = path("black.lst");
    paths.maxDomainsFile = path("max/domains.txt");
    paths.maxIpFile = path("max/ip.txt");
    paths.systemctl = path("systemctl");
    paths.configFile = path("config.yaml");
    paths.resetMarkerPrefix = path("vormi_reset_");
    if (!controllerUrl_.empty()) paths.controllerUrl = controllerUrl_;
    paths.commandLimits = commandLimits_;

    Config config;
    config.SingBox.ConfigPath = path("config.json");
    config.SingBox.BinaryPath = path("sing-box");
    config.SingBox.ServerPort = 443;
    config.SingBox.Domain = "node.example.com";
    config.SingBox.CertPath = "/etc/cert.pem";
    config.SingBox.KeyPath = "/etc/key.pem";
    config.Database.Path = path("agent.db");

    beforeStoreOpens(config.Database.Path);
    auto store = initDatabase(config.Database.Path, storeOptions_);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    agent_ = std::make_unique<Agent>(std::move(paths), std::move(config), std::move(*store));
  }

  void TearDown() override {
    agent_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  void writeFile(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  std::string readFile(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  bool exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }

  // The recorded calls, one per line, and forgets them.
  std::vector<std::string> takeCalls() {
    std::vector<std::string> calls;
    std::ifstream in(dir_ / "calls.log");
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    std::filesystem::remove(dir_ / "calls.log");
    return calls;
  }

  Agent& agent() { return *agent_; }

  // Runs once the directory exists and before the agent's store opens on `databasePath`.
  virtual void beforeStoreOpens(const std::string& databasePath) { (void)databasePath; }

  // Set before SetUp runs to point the agent at a test controller.
  std::string controllerUrl_;
  // Set before SetUp runs for a store with other timeouts.
  StoreOptions storeOptions_;
  // Set before SetUp runs for shorter limits on the fake programs.
  CommandLimits commandLimits_;

 private:
  void writeScript(const std::string& name, std::string text) const {
    // The scripts find their state directory through the text itself: no environment needed.
    text.insert(text.find('\n') + 1, "DIR='" + dir_.string() + "'\n");
    writeFile(name, text);
    std::filesystem::permissions(dir_ / name, std::filesystem::perms::owner_all);
  }

  std::filesystem::path dir_;
  std::unique_ptr<Agent> agent_;
};

}  // namespace tarvo::test_support

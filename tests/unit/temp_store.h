#pragma once
// A store on a real SQLite file in a fresh temporary directory, for the record tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/store.h"
#include "test_support.h"

namespace tarvo::testing_support {

class TempStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "records_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto opened = initDatabase((dir_ / "agent.db").string(), storeOptions_);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store_ = std::move(*opened);
  }

  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  Store& store() { return *store_; }

  void exec(std::string_view sql) {
    auto done = store_->exec(sql);
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }

  // The first column of every row of a query as text; NULL shows as "NULL".
  std::vector<std::string> rows(std::string_view sql) { return firstColumn(*store_, sql); }

  // Set before SetUp runs for a store opened otherwise.
  StoreOptions storeOptions_;

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Store> store_;
};

}  // namespace tarvo::testing_support

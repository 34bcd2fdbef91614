#pragma once
// Fixture files of the unit tests (golden documents), read whole.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tarvo::test_support {

inline std::string readTestFile(const std::string& name) {
  std::ifstream in(std::string(TARVO_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing test file " << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tarvo::test_support

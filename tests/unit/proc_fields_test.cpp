#include "metrics/proc_fields.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace tarvo {
namespace {

// Spaces, tabs and line ends separate; any other white space stays inside a field, as both
// /proc parsers have always read it.
TEST(ProcFieldsTest, FieldsAreRunsBetweenSpacesTabsAndLineEnds) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> fields;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n \n", {}},
      {"cpu  10 20\t30", {"cpu", "10", "20", "30"}},
      {"\t btime 1700000000\n", {"btime", "1700000000"}},
      {"S 1\n2 \n\n3", {"S", "1", "2", "3"}},
      {"MemTotal: 100\r", {"MemTotal:", "100\r"}},
      {"a\vb\fc d", {"a\vb\fc", "d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitFields(c.text), c.fields) << c.text;
}

}  // namespace
}  // namespace tarvo

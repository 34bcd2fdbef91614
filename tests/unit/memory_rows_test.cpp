#include "database/memory_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "temp_store.h"

namespace tarvo {
namespace {

using testing::ElementsAre;

// Rows of (name, number, ten times the number or NULL) from a vector.
struct Item {
  std::string name;
  std::int64_t number;
  bool hasExtra;
};

class ItemRows final : public MemoryRows {
 public:
  explicit ItemRows(std::vector<Item> items) : items_(std::move(items)) {}
  std::size_t size() const override { return items_.size(); }
  void column(std::size_t row, int column, MemoryCell& cell) const override {
    const Item& item = items_[row];
    switch (column) {
      case 0: return cell.set(item.name);
      case 1: return cell.set(item.number);
      case 2:
        if (item.hasExtra) return cell.set(item.number * 10);
        return cell.setNull();
      default: return cell.setNull();
    }
  }

 private:
  std::vector<Item> items_;
};

class MemoryRowsTest : public testing_support::TempStoreTest {
 protected:
  // Each row of `sql` (with the rows bound at ?1) as "a|b|...", NULL as "NULL".
  std::vector<std::string> select(std::string_view sql, const MemoryRows& rows, int columns) {
    auto connection = store().acquire();
    EXPECT_TRUE(connection.has_value());
    auto statement = connection->prepare(sql);
    EXPECT_TRUE(statement.has_value()) << statement.error().message;
    statement->bind(1, rows);
    std::vector<std::string> out;
    auto read = eachRow(*statement, [&](const Statement& row) {
      std::string line;
      for (int i = 0; i < columns; ++i) {
        if (i > 0) line += '|';
        line += row.isNull(i) ? "NULL" : row.columnText(i);
      }
      out.push_back(line);
    });
    EXPECT_TRUE(read.has_value()) << read.error().message;
    return out;
  }
};

TEST_F(MemoryRowsTest, AStatementReadsTheBoundRowsInTheirOrderWithTheirTypes) {
  ItemRows items({{"b", 2, true}, {"", -7, false}, {"a", 1, true}});
  EXPECT_THAT(select("SELECT c0, c1, c2, typeof(c0) || typeof(c1) || typeof(c2), c7 "
                     "FROM memory_rows(?1)",
                     items, 5),
              ElementsAre("b|2|20|textintegerinteger|NULL", "|-7|NULL|textintegernull|NULL",
                          "a|1|10|textintegerinteger|NULL"));
}

TEST_F(MemoryRowsTest, TwoCursorsOverTheSameRowsEachKeepTheirPlace) {
  ItemRows items({{"x", 1, false}, {"y", 2, false}, {"z", 3, false}});
  // The subquery reads all the rows again for each outer row, while the outer one stays put.
  EXPECT_THAT(select("SELECT c0, (SELECT SUM(b.c1) FROM memory_rows(?1) AS b "
                     "WHERE b.c1 >= a.c1) FROM memory_rows(?1) AS a",
                     items, 2),
              ElementsAre("x|6", "y|5", "z|3"));
}

TEST_F(MemoryRowsTest, RowsWriteATableAndNothingBoundReadsAsNoRows) {
  exec("CREATE TABLE items (name TEXT PRIMARY KEY, number INTEGER)");
  ItemRows items({{"a", 1, false}, {"b", 2, false}});
  auto connection = store().acquire();
  ASSERT_TRUE(connection.has_value());
  auto insert = connection->prepare("INSERT INTO items SELECT c0, c1 FROM memory_rows(?1)");
  ASSERT_TRUE(insert.has_value()) << insert.error().message;
  ASSERT_TRUE(insert->bind(1, items).run().has_value());
  // A text where the rows belong is not rows: nothing is read.
  auto none = connection->prepare("INSERT INTO items SELECT c0, c1 FROM memory_rows(?1)");
  ASSERT_TRUE(none.has_value());
  ASSERT_TRUE(none->bind(1, "not rows").run().has_value());
  EXPECT_THAT(rows("SELECT name || '=' || number FROM items ORDER BY name"),
              ElementsAre("a=1", "b=2"));
  // Without its argument the function has no rows to read: the statement is refused.
  EXPECT_FALSE(connection->prepare("SELECT c0 FROM memory_rows").has_value());
}

}  // namespace
}  // namespace tarvo

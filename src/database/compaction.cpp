#include "database/compaction.h"

#include <algorithm>
#include <string>

namespace tarvo {

Result<std::int64_t> freePageCount(Store& store) { return store.queryInt("PRAGMA freelist_count"); }

Result<std::int64_t> compactStep(Store& store, std::int64_t pages) {
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  // 0 or less would mean the whole free-list at once.
  const std::string step =
      "PRAGMA incremental_vacuum(" + std::to_string(std::max<std::int64_t>(pages, 1)) + ")";
  if (auto done = connection->exec(step); !done) return std::unexpected(done.error());
  auto left = connection->prepare("PRAGMA freelist_count");
  if (!left) return std::unexpected(left.error());
  auto row = left->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("sql: no rows in result set", ErrorKind::NotFound);
  return left->columnInt(0);
}

}  // namespace tarvo

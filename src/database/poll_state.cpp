#include "database/poll_state.h"

#include <string>

#include "database/connection_cache_record.h"
#include "database/memory_rows.h"

namespace tarvo {
namespace {

std::int64_t ticks(TimePoint at) { return static_cast<std::int64_t>(at.time_since_epoch().count()); }
TimePoint fromTicks(std::int64_t count) { return TimePoint(TimePoint::duration(count)); }

constexpr std::string_view kPut =
    "INSERT INTO poll_connections (id, uuid, last_bytes, last_update) VALUES (?, ?, ?, ?) "
    "ON CONFLICT (id) DO UPDATE SET uuid = excluded.uuid, last_bytes = excluded.last_bytes, "
    "last_update = excluded.last_update";

constexpr std::string_view kPutChanged =
    "INSERT INTO poll_connections (id, uuid, last_bytes, last_update) "
    "SELECT c0, c1, c2, c3 FROM memory_rows(?1) WHERE true "
    "ON CONFLICT (id) DO UPDATE SET uuid = excluded.uuid, last_bytes = excluded.last_bytes, "
    "last_update = excluded.last_update";

// A source's changed entries as the rows of memory_rows: id, key, base, time.
class ChangedEntries final : public MemoryRows {
 public:
  explicit ChangedEntries(const PollStateSource& source) : source_(source) {}
  std::size_t size() const override { return source_.changedCount(); }
  void column(std::size_t row, int column, MemoryCell& cell) const override {
    const PollStateEntry entry = source_.changed(row);
    switch (column) {
      case 0: return cell.set(entry.id);
      case 1: return cell.set(entry.uuid);
      case 2: return cell.set(entry.lastBytes);
      case 3:
        if (entry.lastUpdate) return cell.set(ticks(*entry.lastUpdate));
        return cell.setNull();
      default: return cell.setNull();
    }
  }

 private:
  const PollStateSource& source_;
};

}  // namespace

Result<void> writePollState(Connection& connection, const PollStateSource& source) {
  auto header = connection.prepare(
      "INSERT OR REPLACE INTO poll_state (id, connections, updated_at, poll_time) "
      "VALUES (1, X'', CURRENT_TIMESTAMP, ?)");
  if (!header) return std::unexpected(header.error());
  if (auto done = header->bind(1, ticks(source.pollTime())).run(); !done) return done;
  if (source.replacesAll()) {
    if (auto done = connection.exec("DELETE FROM poll_connections"); !done) return done;
  }
  if (source.changedCount() > 0) {
    // All new and changed entries in one statement, read from memory in id order.
    auto put = connection.prepare(kPutChanged);
    if (!put) return std::unexpected(put.error());
    const ChangedEntries changed(source);
    if (auto done = put->bind(1, changed).run(); !done) return done;
  }
  if (source.gone().empty()) return {};
  auto drop = connection.prepare("DELETE FROM poll_connections WHERE id = ?");
  if (!drop) return std::unexpected(drop.error());
  for (const std::string_view id : source.gone()) {
    (void)drop->reset();
    if (auto done = drop->bind(1, id).run(); !done) return done;
  }
  return {};
}

Result<std::optional<TimePoint>> loadPollState(Store& store, const StoredConnectionVisitor& onEntry) {
  // One statement, so the rows and the poll time come from the same commit. The poll time
  // matters only to entries stored without their own, so none is needed when there are no rows.
  std::optional<TimePoint> pollTime;
  auto read = store.forEachRow(
      "SELECT id, uuid, last_bytes, last_update, (SELECT poll_time FROM poll_state WHERE id = 1) "
      "FROM poll_connections",
      [&](const Statement& row) {
        if (!pollTime && !row.isNull(4)) pollTime = fromTicks(row.columnInt(4));
        const TimePoint at =
            row.isNull(3) ? pollTime.value_or(TimePoint{}) : fromTicks(row.columnInt(3));
        onEntry(row.columnView(0), row.columnView(1), row.columnInt(2), at);
      });
  if (!read) return std::unexpected(read.error());
  return pollTime;
}

Result<void> convertPollStateRecord(Connection& connection) {
  auto transaction = Transaction::begin(connection);
  if (!transaction) return std::unexpected(transaction.error());
  std::string record;
  {
    auto select = connection.prepare(
        "SELECT connections FROM poll_state WHERE id = 1 AND length(connections) > 0");
    if (!select) return std::unexpected(select.error());
    auto row = select->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};  // nothing kept the old way
    record.assign(select->columnBlob(0));
  }
  // The record's entries are all it knows: each keeps its own time, and no poll time is set.
  if (auto done = connection.exec("DELETE FROM poll_connections"); !done) return done;
  auto put = connection.prepare(kPut);
  if (!put) return std::unexpected(put.error());
  Result<void> inserted;
  auto read = readConnectionCacheRecord(
      record, [&](std::string_view id, std::string_view uuid, std::int64_t lastBytes,
                  TimePoint lastUpdate) {
        if (!inserted) return;
        (void)put->reset();
        put->bind(1, id).bind(2, uuid).bind(3, lastBytes).bind(4, ticks(lastUpdate));
        inserted = put->run();
      });
  if (!inserted) return inserted;
  if (!read) {
    // Not restorable either way: the rows made so far go, and the record with them.
    if (auto done = connection.exec("DELETE FROM poll_connections"); !done) return done;
  }
  if (auto done = connection.exec(
          "UPDATE poll_state SET connections = X'', poll_time = NULL WHERE id = 1");
      !done) {
    return done;
  }
  if (auto done = transaction->commit(); !done) return done;
  if (!read) return std::unexpected(read.error());
  return {};
}

}  // namespace tarvo

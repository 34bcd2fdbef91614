/*
 * Keeps system metrics at three resolutions and reads them back as one record type. Samples go
 * into system_metrics, the 5-minute roll-up is computed from those, and the hourly roll-up from
 * the 5-minute rows, so the 5-minute one has to run first if the hour is to include the newest
 * samples. Cleanup trims each table by an age of its own, and the history picks a table by the
 * period asked for. Roll-ups, cleanup and history take the current time from the caller.
 */
#include "database/metrics_store.h"

#include <sqlite3.h>

#include <chrono>
#include <cmath>

#include "common/logging.h"

namespace tarvo {
namespace {

using namespace std::chrono;

// The same thirteen columns in both roll-up tables.
constexpr std::string_view kRollupColumns =
    "timestamp, cpu_usage_avg, cpu_usage_max, memory_usage_avg, memory_usage_max, "
    "rx_bandwidth_avg, rx_bandwidth_max, tx_bandwidth_avg, tx_bandwidth_max, "
    "active_connections_avg, active_connections_max, active_users_avg, active_users_max";

// Takes off the remainder since the epoch: 12:07:31 with a step of 5 minutes loses 2:31 and gives
// 12:05:00.
TimePoint floorTo(TimePoint t, minutes step) {
  const auto since = t.time_since_epoch();
  return TimePoint(floor<microseconds>(since - since % duration_cast<microseconds>(step)));
}

// The store's text for an SQL parameter: "YYYY-MM-DD HH:MM:SS".
std::string storeText(TimePoint t) { return toStoreText(t); }

// A history row into the record; false when a value cannot be read.
bool readRow(const Statement& row, SystemMetrics& out) {
  // Columns are read by place, so each SELECT that feeds this must list time, CPU, memory, rx, tx,
  // connections and users in that order. Only an unreadable time makes the row fail.
  auto time = row.columnTime(0);
  if (!time) return false;
  out.Timestamp = *time;
  out.CPUUsage = row.columnDouble(1);
  out.MemoryUsage = row.columnDouble(2);
  out.RxBandwidth = row.columnDouble(3);
  out.TxBandwidth = row.columnDouble(4);
  // Roll-up averages of counts may be fractional: cut to whole numbers.
  out.ActiveConnections = static_cast<std::int64_t>(std::trunc(row.columnDouble(5)));
  out.ActiveUsers = static_cast<std::int64_t>(std::trunc(row.columnDouble(6)));
  return true;
}

}  // namespace

Result<void> saveSystemMetrics(Store& store, const SystemMetrics& sample,
                               milliseconds waitForWriters) {
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  // A wait of zero or less leaves the connection's own waiting time as it is.
  if (waitForWriters > milliseconds::zero()) connection->waitForWriters(waitForWriters);
  auto insert = connection->prepare(
      "INSERT INTO system_metrics (timestamp, cpu_usage, memory_usage, rx_bandwidth, "
      "tx_bandwidth, active_connections, active_users) VALUES (?, ?, ?, ?, ?, ?, ?)");
  if (!insert) return std::unexpected(insert.error());
  insert->bind(1, sample.Timestamp)
      .bind(2, sample.CPUUsage)
      .bind(3, sample.MemoryUsage)
      .bind(4, sample.RxBandwidth)
      .bind(5, sample.TxBandwidth)
      .bind(6, sample.ActiveConnections)
      .bind(7, sample.ActiveUsers);
  return insert->run();
}

Result<void> aggregate5MinuteMetrics(Store& store, TimePoint now) {
  // Integer division finds the bucket: minute 37 / 5 is 7, times 5 is 35, so 14:37:20 falls into
  // 14:35:00. The padding turns minute 7 into "05", which keeps the text a valid time.
  const std::string sql =
      "INSERT OR REPLACE INTO system_metrics_5min (" + std::string(kRollupColumns) +
      ") SELECT datetime(strftime('%Y-%m-%d %H:', timestamp) || "
      "printf('%02d', (CAST(strftime('%M', timestamp) AS INTEGER) / 5) * 5) || ':00') AS bucket, "
      "AVG(cpu_usage), MAX(cpu_usage), AVG(memory_usage), MAX(memory_usage), "
      "AVG(rx_bandwidth), MAX(rx_bandwidth), AVG(tx_bandwidth), MAX(tx_bandwidth), "
      "AVG(active_connections), MAX(active_connections), AVG(active_users), MAX(active_users) "
      "FROM system_metrics WHERE timestamp >= ? GROUP BY bucket";
  // The cut lies on a bucket boundary: at 12:07 it is 11:57 taken down to 11:55, so the buckets
  // 11:55, 12:00 and 12:05 are computed again. A cut inside a bucket would compute that bucket
  // from its later samples alone.
  auto done = store.execute(sql, storeText(floorTo(now - minutes(10), minutes(5))));
  if (!done) logLine("5min aggregation error: " + done.error().message);
  return done;
}

Result<void> aggregateHourlyMetrics(Store& store, TimePoint now) {
  // The averages are averages of 5-minute averages, so each bucket weighs the same however many
  // samples it had. The maxima lose nothing, as the greatest of the maxima is the greatest sample.
  const std::string sql =
      "INSERT OR REPLACE INTO system_metrics_hourly (" + std::string(kRollupColumns) +
      ") SELECT datetime(strftime('%Y-%m-%d %H:00:00', timestamp)) AS bucket, "
      "AVG(cpu_usage_avg), MAX(cpu_usage_max), AVG(memory_usage_avg), MAX(memory_usage_max), "
      "AVG(rx_bandwidth_avg), MAX(rx_bandwidth_max), AVG(tx_bandwidth_avg), MAX(tx_bandwidth_max), "
      "AVG(active_connections_avg), MAX(active_connections_max), AVG(active_users_avg), "
      "MAX(active_users_max) FROM system_metrics_5min WHERE timestamp >= ? GROUP BY bucket";
  // At 12:07 the cut is 10:00, so hours 10, 11 and the unfinished 12 are computed; a later run
  // within reach computes hour 12 again with more rows.
  auto done = store.execute(sql, storeText(floorTo(now - hours(2), hours(1))));
  if (!done) logLine("Hourly aggregation error: " + done.error().message);
  return done;
}

Result<void> cleanupOldMetrics(Store& store, TimePoint now) {
  const std::string at = storeText(now);
  // These ages match the longest period that getMetricsHistory() reads from each table: 24 hours,
  // 7 days and 90 days. Shortening one here cuts off the start of that history.
  for (std::string_view sql :
       {"DELETE FROM system_metrics WHERE timestamp < datetime(?, '-24 hours')",
        "DELETE FROM system_metrics_5min WHERE timestamp < datetime(?, '-7 days')",
        "DELETE FROM system_metrics_hourly WHERE timestamp < datetime(?, '-90 days')"}) {
    // The first failure ends the loop and leaves the remaining tables to a later call.
    if (auto done = store.execute(sql, at); !done) {
      logLine("Cleanup error: " + done.error().message);
      return done;
    }
  }
  return {};
}

Result<SystemMetrics> getCurrentMetrics(Store& store) {
  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(
      "SELECT timestamp, cpu_usage, memory_usage, rx_bandwidth, tx_bandwidth, "
      "active_connections, active_users FROM system_metrics ORDER BY timestamp DESC LIMIT 1");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  // An empty table is an error, not a record of zeros.
  if (!*row) return fail("sql: no rows in result set");
  SystemMetrics metrics;
  if (!readRow(*statement, metrics)) {
    return fail("sql: Scan error on column index 0, name \"timestamp\": unsupported time text");
  }
  return metrics;
}

Result<std::vector<SystemMetrics>> getMetricsHistory(Store& store, std::string_view period,
                                                     TimePoint now) {
  constexpr std::string_view kRaw =
      "SELECT timestamp, cpu_usage, memory_usage, rx_bandwidth, tx_bandwidth, "
      "active_connections, active_users FROM system_metrics";
  // The same seven places as in kRaw, so readRow() can read either.
  constexpr std::string_view kAverages =
      "SELECT timestamp, cpu_usage_avg, memory_usage_avg, rx_bandwidth_avg, tx_bandwidth_avg, "
      "active_connections_avg, active_users_avg FROM ";
  // Only these fixed texts build the statement; the period never enters it.
  std::string sql;
  // An unknown period is not refused: it reaches the last branch and gets 24 hours of raw samples.
  if (period == "1h") {
    sql = std::string(kRaw) + " WHERE timestamp > datetime(?, '-1 hour')";
  } else if (period == "7d") {
    sql = std::string(kAverages) + "system_metrics_5min WHERE timestamp > datetime(?, '-7 days')";
  } else if (period == "30d") {
    sql = std::string(kAverages) + "system_metrics_hourly WHERE timestamp > datetime(?, '-30 days')";
  } else if (period == "90d") {
    sql = std::string(kAverages) + "system_metrics_hourly WHERE timestamp > datetime(?, '-90 days')";
  } else {
    sql = std::string(kRaw) + " WHERE timestamp > datetime(?, '-24 hours')";
  }
  sql += " ORDER BY timestamp ASC";

  auto connection = store.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  // SQLite's datetime() subtracts the period from this text, so the limit has the store's layout,
  // in which text order is also time order.
  statement->bind(1, storeText(now));
  std::vector<SystemMetrics> rows;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    SystemMetrics metrics;
    // A row with an unreadable time is left out and the rest is still returned, whereas
    // getCurrentMetrics() fails on one.
    if (readRow(*statement, metrics)) rows.push_back(metrics);
  }
  return rows;
}

}  // namespace tarvo

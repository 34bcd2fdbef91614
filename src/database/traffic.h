#pragma once
// Traffic rows and the domain ranking over the last seven days.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/poll_state.h"
#include "database/store.h"

namespace tarvo {

// One traffic row; its timestamp is the database's current UTC time. Nothing is validated.
Result<void> saveTrafficStats(Store& store, std::string_view uuid, std::string_view domain,
                              std::int64_t bytes);

// The `limit` domains with the most bytes in the seven days before `now`, as domain -> total.
Result<std::map<std::string, std::int64_t>> getTopDomains(Store& store, std::int64_t limit,
                                                          TimePoint now);

// One row of a poll: the key, the domain and the bytes moved since the last poll.
struct TrafficRow {
  std::string_view uuid;
  std::string_view domain;
  std::int64_t bytes = 0;
};

// A push's records, one row each stamped now, in one transaction: all are stored, or none and
// the error, so a push that failed can be sent again without a row counted twice.
Result<void> savePushedTraffic(Store& store, const std::vector<TrafficRow>& rows);

// Inserts a poll's rows in one transaction, all stamped `stamp`, in key order (not the order
// given); the rows of one key and domain go in as one row whose row_count says how many it stands
// for. The traffic totals follow in the same transaction. The result says per row of `rows`
// whether it is stored: a row whose insert failed is not (the first such failure's text comes
// with it), and when the transaction cannot be committed none is.
// `stateAfter`, when given, makes the poller's state from those flags; its changes are written to
// the stored connection cache in the same transaction, so rows and state are stored together or
// not at all.
using PollStateMaker =
    std::function<std::unique_ptr<PollStateSource>(const std::vector<bool>& stored)>;
struct StoredRows {
  std::vector<bool> stored;  // per row given
  std::string firstError;    // the first refused row's error; "" when none was refused
};
Result<StoredRows> saveTrafficRows(Store& store, const std::vector<TrafficRow>& rows,
                                   TimePoint stamp, const PollStateMaker& stateAfter = {});

// A router seen from an address: last_seen now and last_ip, all in one transaction. When some
// cannot be written the others are still committed, and the error says how many failed.
struct RouterSighting {
  std::string_view routerId;
  std::string_view sourceIp;
};
Result<void> saveRouterSightings(Store& store, const std::vector<RouterSighting>& sightings);

// The retention limit for traffic rows: `now` six calendar months back, as the store's time text
// (SQLite's own month arithmetic, so that 31 August goes back to 3 March, as it always did).
Result<std::string> sixMonthsBefore(Store& store, TimePoint now);
// Deletes at most `limit` traffic rows stamped before `cutoff`, in one short transaction of its
// own; the number deleted, 0 once none is left.
Result<std::int64_t> deleteTrafficBatch(Store& store, std::string_view cutoff, std::int64_t limit);

}  // namespace tarvo

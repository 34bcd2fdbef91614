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

// The `limit` domains with the most bytes in the last seven days, as domain -> total.
Result<std::map<std::string, std::int64_t>> getTopDomains(Store& store, std::int64_t limit);

// One row of a poll: the key, the domain and the bytes moved since the last poll.
struct TrafficRow {
  std::string_view uuid;
  std::string_view domain;
  std::int64_t bytes = 0;
};

// Inserts a poll's rows in one transaction, each stamped with the database's current UTC time,
// in key order (not the order given). The result says per row of `rows` whether it is stored:
// a row whose insert failed is not, and when the transaction cannot be committed none is.
// `stateAfter`, when given, makes the poller's state from those flags; its changes are written to
// the stored connection cache in the same transaction, so rows and state are stored together or
// not at all.
using PollStateMaker =
    std::function<std::unique_ptr<PollStateSource>(const std::vector<bool>& stored)>;
Result<std::vector<bool>> saveTrafficRows(Store& store, const std::vector<TrafficRow>& rows,
                                          const PollStateMaker& stateAfter = {});

// A router seen from an address: last_seen now and last_ip, all in one transaction.
struct RouterSighting {
  std::string_view routerId;
  std::string_view sourceIp;
};
Result<void> saveRouterSightings(Store& store, const std::vector<RouterSighting>& sightings);

// Deletes the traffic rows stamped more than six calendar months before `now`; the number deleted.
Result<std::int64_t> deleteTrafficOlderThanSixMonths(Store& store, TimePoint now);
// Rewrites the whole file, handing the free pages back to the file system.
Result<void> vacuum(Store& store);

// The bytes of every traffic row (0 when there is none).
Result<std::int64_t> sumTrafficBytes(Store& store);

}  // namespace tarvo

#pragma once
// The poller's connection cache in the store: one row per connection (poll_connections) and the
// time of the poll that wrote them last (poll_state). A poll writes only what changed, in the
// transaction of its traffic rows.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time_text.h"
#include "database/store.h"

namespace tarvo {

// One connection as stored: its id, its key, its base and when the base was set. A connection
// set at the poll's own time is stored without a time (nullopt), so that an entry whose key and
// base stay as they were needs no write at the next poll.
struct PollStateEntry {
  std::string_view id;
  std::string_view uuid;
  std::int64_t lastBytes = 0;
  std::optional<TimePoint> lastUpdate;  // nullopt: the poll's time
};

// What a poll changes in the stored cache.
class PollStateSource {
 public:
  virtual ~PollStateSource() = default;
  virtual TimePoint pollTime() const = 0;
  // True when the stored entries are replaced whole (the poller does not know what the store
  // holds), false when only the entries given change.
  virtual bool replacesAll() const = 0;
  // The entries that are new or changed, in id order: how many, and the one at `at`.
  virtual std::size_t changedCount() const = 0;
  virtual PollStateEntry changed(std::size_t at) const = 0;
  // The ids of the entries that are gone, in id order.
  virtual const std::vector<std::string_view>& gone() const = 0;
};

// Writes the changes of `source` inside the caller's transaction; any failed statement is an
// error, and the caller's transaction must then not commit.
Result<void> writePollState(Connection& connection, const PollStateSource& source);

// Hands every stored entry (its time resolved) to `onEntry`; returns the time of the poll that
// wrote them last, nullopt when there is no entry or no poll stored since the cache became rows.
using StoredConnectionVisitor = std::function<void(
    std::string_view id, std::string_view uuid, std::int64_t lastBytes, TimePoint lastUpdate)>;
Result<std::optional<TimePoint>> loadPollState(Store& store, const StoredConnectionVisitor& onEntry);

// Earlier versions kept the cache as one record in poll_state.connections: its entries become
// rows and the record is emptied, in one transaction. Nothing to do when the record is empty,
// so running it again changes nothing. A malformed record is dropped (it could not be restored
// either) and reported as the error.
Result<void> convertPollStateRecord(Connection& connection);

}  // namespace tarvo

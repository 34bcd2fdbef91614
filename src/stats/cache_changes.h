#pragma once
// The changes of one poll to the stored connection cache.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "database/poll_state.h"
#include "stats/connection_table.h"
#include "stats/poll_snapshot.h"

namespace tarvo {

// A connection of the snapshot that is attributed: where it is, and the row it waits for.
inline constexpr std::uint32_t kNoRow = UINT32_MAX;
struct Pending {
  std::uint32_t connection;
  std::uint32_t row;  // the traffic row this entry waits for, or kNoRow
  std::string_view uuid;
};

// The changes of one poll to the stored cache, made from the poll's entries and the cache in
// memory (which is what the last stored poll left). An entry is written when its stored form
// (key, base, time) differs from the one it had, so an open connection that moved no byte costs
// nothing; the entries of connections that are gone are deleted. Both go in id order, so the
// writes walk the table's pages in turn.
class CacheChanges final : public PollStateSource {
 public:
  CacheChanges(const std::vector<PollSnapshot::Entry>& entries, const std::vector<Pending>& pending,
               const std::vector<const ConnectionTable::Entry*>& cached,
               const std::vector<bool>& stored, const ConnectionTable& cache,
               std::optional<TimePoint> lastPollTime, bool replacesAll, TimePoint now)
      : entries_(entries),
        pending_(pending),
        cached_(cached),
        stored_(stored),
        cache_(cache),
        lastPollTime_(lastPollTime),
        replacesAll_(replacesAll),
        now_(now) {
    findChanges();
  }

  TimePoint pollTime() const override { return now_; }
  bool replacesAll() const override { return replacesAll_; }

  std::size_t changedCount() const override { return written_.size(); }
  PollStateEntry changed(std::size_t at) const override {
    return *entryAfter(pending_[written_[at]]);
  }
  const std::vector<std::string_view>& gone() const override { return gone_; }

 private:
  // The places in pending_ of the entries to write, and the ids gone.
  void findChanges();

  // The entry that the cache holds for `item` after the poll, in its stored form: the new base
  // where its row is stored (or none was needed), else the one it had; none when it had none.
  std::optional<PollStateEntry> entryAfter(const Pending& item) const;

  const std::vector<PollSnapshot::Entry>& entries_;
  const std::vector<Pending>& pending_;
  const std::vector<const ConnectionTable::Entry*>& cached_;
  const std::vector<bool>& stored_;
  const ConnectionTable& cache_;
  std::optional<TimePoint> lastPollTime_;
  bool replacesAll_;
  TimePoint now_;
  std::vector<std::uint32_t> written_;  // places in pending_
  std::vector<std::string_view> gone_;
};

}  // namespace tarvo

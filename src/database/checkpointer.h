#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace tarvo {

// One checkpoint of `db`'s log in `mode` (SQLITE_CHECKPOINT_*). Busy means another connection
// (the checkpointer, another process) is copying the log right now, and its copy may have begun
// before the commits this one is for: it is waited out, up to a second, and the copy made again.
// SQLite's result code.
int checkpointWhenFree(sqlite3* db, int mode);

// Copies the store's write-ahead log back into its file on a thread of its own. A commit that
// left the log long only asks for a copy and returns: the copy and the file's sync that follows
// it no longer lengthen the poll, the roll-up or a key change that happened to fill the log. The
// copy is SQLite's passive checkpoint, which neither waits for nor blocks readers and writers.
class Checkpointer {
 public:
  explicit Checkpointer(std::string path);
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Asks for a copy; called from a commit hook, so it only sets a flag.
  void request();
  // Whether a copy has finished that began after the last request (tests wait on it).
  bool caughtUp() const;

 private:
  void run();
  void finish(std::uint64_t answered);

  std::string path_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t requested_ = 0;  // requests so far
  std::uint64_t copied_ = 0;     // requests answered by a finished copy
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything above is set up
};

}  // namespace tarvo

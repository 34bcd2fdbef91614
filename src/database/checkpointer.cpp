#include "database/checkpointer.h"

#include <sqlite3.h>

#include <chrono>

#include "common/logging.h"

namespace tarvo {
namespace {

constexpr int kBusyAttempts = 50;
constexpr std::chrono::milliseconds kBusyWait{20};
constexpr int kFirstReadWaitMs = 5000;  // as the pool's connections wait for a busy store

}  // namespace

int checkpointWhenFree(sqlite3* db, int mode) {
  int rc = SQLITE_BUSY;
  for (int attempt = 0; attempt < kBusyAttempts && rc == SQLITE_BUSY; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kBusyWait);
    rc = sqlite3_wal_checkpoint_v2(db, nullptr, mode, nullptr, nullptr);
  }
  return rc;
}

Checkpointer::Checkpointer(std::string path)
    : path_(std::move(path)), thread_([this] { run(); }) {}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Checkpointer::request() {
  {
    std::lock_guard lock(mutex_);
    ++requested_;
  }
  wake_.notify_one();
}

bool Checkpointer::caughtUp() const {
  std::lock_guard lock(mutex_);
  return copied_ == requested_;
}

void Checkpointer::finish(std::uint64_t answered) {
  std::lock_guard lock(mutex_);
  copied_ = answered;
}

void Checkpointer::run() {
  sqlite3* db = nullptr;
  for (;;) {
    std::uint64_t answering = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return requested_ != copied_ || stopping_; });
      // The last connection to close copies what is left, so a stop skips a pending copy.
      if (stopping_) break;
      answering = requested_;
    }
    // A connection finds the log only on its first read: until then a checkpoint is a no-op.
    if (db == nullptr &&
        (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                         nullptr) != SQLITE_OK ||
         sqlite3_busy_timeout(db, kFirstReadWaitMs) != SQLITE_OK ||
         sqlite3_exec(db, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) !=
             SQLITE_OK)) {
      logLine("Store log checkpoint failed: " + std::string(sqlite3_errmsg(db)));
      sqlite3_close_v2(db);
      db = nullptr;
      finish(answering);  // the next long commit asks again
      continue;
    }
    const int rc = checkpointWhenFree(db, SQLITE_CHECKPOINT_PASSIVE);
    if (rc != SQLITE_OK) {
      logLine("Store log checkpoint failed: " + std::string(sqlite3_errmsg(db)));
    }
    finish(answering);
  }
  sqlite3_close_v2(db);
}

}  // namespace tarvo

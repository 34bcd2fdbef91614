#pragma once
// A SQLite VFS shim that fails the Nth call of one kind (read, write, sync, lock, shared-memory
// map or lock) with the code a test chooses, as SQLite's own I/O-error tests do, and counts the
// tries of a writer kept waiting. Everything else goes to the default VFS. Tests only: the store
// opens it by name through StoreOptions::vfs.
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace tarvo::testing_support {

enum class FaultCall : std::size_t { Read, Write, Sync, Lock, ShmMap, ShmLock };
inline constexpr std::size_t kFaultCalls = 6;

// One kind of fault: the call it hits and the code that call returns.
struct Fault {
  FaultCall call;
  int code;
  const char* name;
};

// The faults a walk injects, each call kind with the codes a real file system or a neighbour
// gives it.
inline constexpr std::array<Fault, 8> kFaults{{
    {FaultCall::Read, SQLITE_IOERR_READ, "xRead IOERR_READ"},
    {FaultCall::Write, SQLITE_IOERR_WRITE, "xWrite IOERR_WRITE"},
    {FaultCall::Write, SQLITE_FULL, "xWrite FULL"},
    {FaultCall::Sync, SQLITE_IOERR_FSYNC, "xSync IOERR_FSYNC"},
    {FaultCall::Lock, SQLITE_IOERR_LOCK, "xLock IOERR_LOCK"},
    {FaultCall::Lock, SQLITE_BUSY, "xLock BUSY"},
    {FaultCall::ShmMap, SQLITE_IOERR_SHMMAP, "xShmMap IOERR_SHMMAP"},
    {FaultCall::ShmLock, SQLITE_BUSY, "xShmLock BUSY"},
}};

// The shim and its schedule. Its VFS is registered under a name of its own while the object
// lives, so the schedule is the object's and no state is shared between tests. Files opened
// through it must be closed (the store destroyed) before it goes.
class FaultVfs {
 public:
  FaultVfs();
  ~FaultVfs();
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  const std::string& name() const { return name_; }

  // From now on, the `nth` call (1-based) of `fault.call` fails with `fault.code`: once, the
  // calls after it going through, or, `persistent`, with every call after it too (a disk that
  // stays full, a file that stays unreadable), until disarm(). Unlocks are never failed and not
  // counted.
  void arm(const Fault& fault, std::uint64_t nth, bool persistent = false);
  void disarm();
  // Whether the armed call was reached since arm().
  bool fired() const { return fired_.load(); }
  // Tries to take the write-ahead log's write lock that failed because another connection held
  // it: a writer waiting in SQLite's busy handler makes one per retry.
  std::uint64_t refusedWriteLocks() const { return refusedWriteLocks_.load(); }

  // The shim's hook, called by its file methods: whether this call of `call` is to fail, and
  // with which code (SQLITE_OK: go through).
  int next(FaultCall call);
  void countRefusedWriteLock() { refusedWriteLocks_.fetch_add(1); }
  sqlite3_vfs* real() const { return real_; }

 private:
  std::string name_;
  sqlite3_vfs* real_ = nullptr;  // the default VFS, which does the work
  sqlite3_vfs vfs_{};
  std::array<std::atomic<std::uint64_t>, kFaultCalls> calls_{};
  std::atomic<int> armedCall_{-1};
  std::atomic<std::uint64_t> nth_{0};
  std::atomic<int> code_{SQLITE_OK};
  std::atomic<bool> fired_{false};
  std::atomic<bool> persistent_{false};
  std::atomic<std::uint64_t> refusedWriteLocks_{0};
};

}  // namespace tarvo::testing_support

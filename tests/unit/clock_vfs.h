#pragma once
// SQLite's default VFS with a test's clock for its time: datetime('now') and the like on the
// store's connections read the same clock as the code under test, so a test moves both at once.
// Tests only: the store opens it by name through StoreOptions::vfs.
#include <sqlite3.h>

#include <string>

#include "common/clock.h"

namespace tarvo::testing_support {

// Registered under a name of its own while the object lives; files opened through it must be
// closed (the store destroyed) before it goes.
class ClockVfs {
 public:
  explicit ClockVfs(const Clock& clock);
  ~ClockVfs();
  ClockVfs(const ClockVfs&) = delete;
  ClockVfs& operator=(const ClockVfs&) = delete;

  const std::string& name() const { return name_; }

  // The registered VFS: a copy of the default one, its time methods replaced. It comes first,
  // so SQLite's pointer to it is a pointer to the whole.
  struct Registered {
    sqlite3_vfs vfs;
    const Clock* clock;
  };

 private:
  Registered registered_{};
  std::string name_;
};

}  // namespace tarvo::testing_support

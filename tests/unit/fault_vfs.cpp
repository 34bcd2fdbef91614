#include "fault_vfs.h"

#include <cstdio>
#include <new>

namespace tarvo::testing_support {
namespace {

// The shim's file: its own methods first, the default VFS's file right behind it.
struct FaultFile {
  sqlite3_file base;
  FaultVfs* owner;
  sqlite3_file* real;
};

FaultFile* of(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return of(file)->real; }

int faultClose(sqlite3_file* file) {
  sqlite3_file* inner = real(file);
  return inner->pMethods ? inner->pMethods->xClose(inner) : SQLITE_OK;
}

int faultRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  if (int code = of(file)->owner->next(FaultCall::Read); code != SQLITE_OK) return code;
  return real(file)->pMethods->xRead(real(file), out, amount, offset);
}

int faultWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  if (int code = of(file)->owner->next(FaultCall::Write); code != SQLITE_OK) return code;
  return real(file)->pMethods->xWrite(real(file), data, amount, offset);
}

int faultTruncate(sqlite3_file* file, sqlite3_int64 size) {
  return real(file)->pMethods->xTruncate(real(file), size);
}

int faultSync(sqlite3_file* file, int flags) {
  if (int code = of(file)->owner->next(FaultCall::Sync); code != SQLITE_OK) return code;
  return real(file)->pMethods->xSync(real(file), flags);
}

int faultFileSize(sqlite3_file* file, sqlite3_int64* size) {
  return real(file)->pMethods->xFileSize(real(file), size);
}

int faultLock(sqlite3_file* file, int level) {
  if (int code = of(file)->owner->next(FaultCall::Lock); code != SQLITE_OK) return code;
  return real(file)->pMethods->xLock(real(file), level);
}

int faultUnlock(sqlite3_file* file, int level) {
  return real(file)->pMethods->xUnlock(real(file), level);
}

int faultCheckReservedLock(sqlite3_file* file, int* out) {
  return real(file)->pMethods->xCheckReservedLock(real(file), out);
}

int faultFileControl(sqlite3_file* file, int op, void* arg) {
  return real(file)->pMethods->xFileControl(real(file), op, arg);
}

int faultSectorSize(sqlite3_file* file) { return real(file)->pMethods->xSectorSize(real(file)); }

int faultDeviceCharacteristics(sqlite3_file* file) {
  return real(file)->pMethods->xDeviceCharacteristics(real(file));
}

int faultShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  if (int code = of(file)->owner->next(FaultCall::ShmMap); code != SQLITE_OK) return code;
  return real(file)->pMethods->xShmMap(real(file), region, size, extend, out);
}

int faultShmLock(sqlite3_file* file, int offset, int count, int flags) {
  if ((flags & SQLITE_SHM_LOCK) != 0) {
    if (int code = of(file)->owner->next(FaultCall::ShmLock); code != SQLITE_OK) return code;
  }
  const int code = real(file)->pMethods->xShmLock(real(file), offset, count, flags);
  // Slot 0 of the shared memory's locks is the log's write lock (WAL_WRITE_LOCK in wal.c).
  if (code == SQLITE_BUSY && offset == 0 && flags == (SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE)) {
    of(file)->owner->countRefusedWriteLock();
  }
  return code;
}

void faultShmBarrier(sqlite3_file* file) { real(file)->pMethods->xShmBarrier(real(file)); }

int faultShmUnmap(sqlite3_file* file, int deleteFlag) {
  return real(file)->pMethods->xShmUnmap(real(file), deleteFlag);
}

// Version 2: no xFetch, so SQLite reads every page through xRead even where the store asks for
// a memory map, and each read can fail.
constexpr sqlite3_io_methods kMethods = {
    2,
    faultClose,
    faultRead,
    faultWrite,
    faultTruncate,
    faultSync,
    faultFileSize,
    faultLock,
    faultUnlock,
    faultCheckReservedLock,
    faultFileControl,
    faultSectorSize,
    faultDeviceCharacteristics,
    faultShmMap,
    faultShmLock,
    faultShmBarrier,
    faultShmUnmap,
    nullptr,
    nullptr,
};

FaultVfs* owner(sqlite3_vfs* vfs) { return static_cast<FaultVfs*>(vfs->pAppData); }
sqlite3_vfs* inner(sqlite3_vfs* vfs) { return owner(vfs)->real(); }

int vfsOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* wrapped = of(file);
  wrapped->owner = owner(vfs);
  wrapped->real = reinterpret_cast<sqlite3_file*>(wrapped + 1);
  wrapped->real->pMethods = nullptr;
  const int rc = inner(vfs)->xOpen(inner(vfs), name, wrapped->real, flags, outFlags);
  // SQLite closes a file whose methods are set even when the open failed.
  wrapped->base.pMethods = wrapped->real->pMethods ? &kMethods : nullptr;
  return rc;
}

int vfsDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  return inner(vfs)->xDelete(inner(vfs), name, syncDir);
}
int vfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return inner(vfs)->xAccess(inner(vfs), name, flags, out);
}
int vfsFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return inner(vfs)->xFullPathname(inner(vfs), name, size, out);
}
void* vfsDlOpen(sqlite3_vfs* vfs, const char* name) {
  return inner(vfs)->xDlOpen(inner(vfs), name);
}
void vfsDlError(sqlite3_vfs* vfs, int size, char* out) {
  inner(vfs)->xDlError(inner(vfs), size, out);
}
void (*vfsDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return inner(vfs)->xDlSym(inner(vfs), handle, symbol);
}
void vfsDlClose(sqlite3_vfs* vfs, void* handle) { inner(vfs)->xDlClose(inner(vfs), handle); }
int vfsRandomness(sqlite3_vfs* vfs, int size, char* out) {
  return inner(vfs)->xRandomness(inner(vfs), size, out);
}
int vfsSleep(sqlite3_vfs* vfs, int micros) { return inner(vfs)->xSleep(inner(vfs), micros); }
int vfsCurrentTime(sqlite3_vfs* vfs, double* out) {
  return inner(vfs)->xCurrentTime(inner(vfs), out);
}
int vfsGetLastError(sqlite3_vfs* vfs, int size, char* out) {
  return inner(vfs)->xGetLastError(inner(vfs), size, out);
}
int vfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return inner(vfs)->xCurrentTimeInt64(inner(vfs), out);
}

}  // namespace

FaultVfs::FaultVfs() : real_(sqlite3_vfs_find(nullptr)) {
  char name[48];
  std::snprintf(name, sizeof name, "tarvo-fault-%p", static_cast<void*>(this));
  name_ = name;
  vfs_.iVersion = 2;
  vfs_.szOsFile = static_cast<int>(sizeof(FaultFile)) + real_->szOsFile;
  vfs_.mxPathname = real_->mxPathname;
  vfs_.zName = name_.c_str();
  vfs_.pAppData = this;
  vfs_.xOpen = vfsOpen;
  vfs_.xDelete = vfsDelete;
  vfs_.xAccess = vfsAccess;
  vfs_.xFullPathname = vfsFullPathname;
  vfs_.xDlOpen = vfsDlOpen;
  vfs_.xDlError = vfsDlError;
  vfs_.xDlSym = vfsDlSym;
  vfs_.xDlClose = vfsDlClose;
  vfs_.xRandomness = vfsRandomness;
  vfs_.xSleep = vfsSleep;
  vfs_.xCurrentTime = vfsCurrentTime;
  vfs_.xGetLastError = vfsGetLastError;
  vfs_.xCurrentTimeInt64 = vfsCurrentTimeInt64;
  sqlite3_vfs_register(&vfs_, 0);
}

FaultVfs::~FaultVfs() { sqlite3_vfs_unregister(&vfs_); }

void FaultVfs::arm(const Fault& fault, std::uint64_t nth, bool persistent) {
  disarm();
  for (auto& count : calls_) count.store(0);
  fired_.store(false);
  persistent_.store(persistent);
  code_.store(fault.code);
  nth_.store(nth);
  armedCall_.store(static_cast<int>(fault.call));
}

void FaultVfs::disarm() { armedCall_.store(-1); }

int FaultVfs::next(FaultCall call) {
  const auto index = static_cast<std::size_t>(call);
  const std::uint64_t count = calls_[index].fetch_add(1) + 1;
  if (armedCall_.load() != static_cast<int>(index)) return SQLITE_OK;
  if (count != nth_.load() && !(persistent_.load() && count > nth_.load())) return SQLITE_OK;
  fired_.store(true);
  return code_.load();
}

}  // namespace tarvo::testing_support

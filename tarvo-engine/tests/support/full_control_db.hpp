// support/full_control_db.hpp: a control database whose writes a full disk
// refuses, for as long as the test says.
//
//   test::full_disk::install_shim();   // before the engine opens its databases
//   test::full_disk::full = true;      // every write to control.sqlite gives SQLITE_FULL
//
// The shim becomes SQLite's default file system for the rest of the test
// binary; with `full` off it passes every call through unchanged.
#pragma once
#include <atomic>
#include <cstring>

#include <sqlite3.h>

namespace test::full_disk {

// The system's own SQLite files, except that while `full` is on every write
// to a control database file is refused as a full disk refuses it.
inline std::atomic<bool> full{false};
inline sqlite3_vfs* system_vfs = nullptr;

struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;  // the system's file, right after this one
  bool control;
};

inline sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

inline int shim_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  if (full.load() && reinterpret_cast<ShimFile*>(f)->control) return SQLITE_FULL;
  return real(f)->pMethods->xWrite(real(f), data, amount, offset);
}

inline sqlite3_io_methods shim_methods() {
  sqlite3_io_methods m{};
  m.iVersion = 3;
  m.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
  m.xRead = [](sqlite3_file* f, void* d, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), d, n, o); };
  m.xWrite = shim_write;
  m.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); };
  m.xSync = [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); };
  m.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); };
  m.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
  m.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
  m.xCheckReservedLock = [](sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); };
  m.xFileControl = [](sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); };
  m.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
  m.xDeviceCharacteristics = [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); };
  m.xShmMap = [](sqlite3_file* f, int i, int n, int e, void volatile** p) {
    return real(f)->pMethods->xShmMap(real(f), i, n, e, p);
  };
  m.xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return real(f)->pMethods->xShmLock(real(f), o, n, fl); };
  m.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
  m.xShmUnmap = [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); };
  m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
    return real(f)->pMethods->xFetch(real(f), o, n, p);
  };
  m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); };
  return m;
}

inline int shim_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  static const sqlite3_io_methods methods = shim_methods();
  auto* shim = reinterpret_cast<ShimFile*>(file);
  shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
  shim->control = name && std::strstr(name, "control.sqlite") != nullptr;
  shim->base.pMethods = nullptr;
  int rc = system_vfs->xOpen(system_vfs, name, shim->real, flags, out_flags);
  if (shim->real->pMethods) shim->base.pMethods = &methods;
  (void)vfs;
  return rc;
}

// Made the default once, for every SQLite file the test binary opens after.
inline void install_shim() {
  static sqlite3_vfs shim = [] {
    system_vfs = sqlite3_vfs_find(nullptr);
    sqlite3_vfs v = *system_vfs;
    v.zName = "full_disk_shim";
    v.szOsFile = static_cast<int>(sizeof(ShimFile)) + system_vfs->szOsFile;
    v.xOpen = shim_open;
    return v;
  }();
  static const int registered = sqlite3_vfs_register(&shim, 1);
  (void)registered;
}

}  // namespace test::full_disk

#include "engine/disk/full.hpp"

#include "duck/duck.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_engine::disk {

bool is_full(const errs::Error& error) {
  if (sqlite::kind(error) == sqlite::ErrorKind::Full) return true;
  return duck::kind(error) == duck::ErrorKind::DiskFull;
}

bool stopped_warehouse(const errs::Error& error) { return duck::kind(error) == duck::ErrorKind::Invalidated; }

}  // namespace tarvo_engine::disk

// sqlite/writable.hpp: whether an opened database takes writes.
//
//   auto conn = sqlite::Connection::open(path);
//   if (auto r = sqlite::takes_writes(*conn); !r) return r.error();
//   // "it can be read but not written: ..." caused by SQLite's own sentence
//
// SQLite opens a database in write-ahead mode for reading alone when it
// cannot write the files it keeps beside it (the "-shm" and "-wal" files),
// and every write made to it afterwards fails. A write lock taken and given
// back at once tells, and changes nothing. A lock another process holds is
// no answer, so a busy database passes; the work that needs the lock says so.
#pragma once
#include <expected>

#include "errs/error.hpp"

namespace sqlite {

class Connection;

std::expected<void, errs::Error> takes_writes(Connection& conn);

}  // namespace sqlite

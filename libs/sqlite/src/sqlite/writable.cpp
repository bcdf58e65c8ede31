#include "sqlite/writable.hpp"

#include "sqlite/sqlite.hpp"

namespace sqlite {

std::expected<void, errs::Error> takes_writes(Connection& conn) {
  auto begun = conn.exec("BEGIN IMMEDIATE");
  if (!begun) {
    if (kind(begun.error()) == ErrorKind::Busy) return {};
    return std::unexpected(
        errs::Error("it can be read but not written: SQLite cannot write the files it keeps beside it")
            .caused_by(begun.error()));
  }
  return conn.exec("ROLLBACK");
}

}  // namespace sqlite

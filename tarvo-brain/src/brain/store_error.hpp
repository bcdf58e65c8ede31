// brain/store_error.hpp: the error of the orchestrator store and its
// event bus.
//
//   StoreError e = StoreError::enum_value("subscriptions.target_kind", "pager");
//   e.message();   // "invalid enum value in column subscriptions.target_kind: pager"
//   e.debug();     // "Enum { column: \"subscriptions.target_kind\", value: \"pager\" }"
//   errs::Error up = e.to_error();   // carries the StoreError: up.find<StoreError>()
//
// Display texts are lower case without a final full stop, so that callers
// can put them after their own context.
#pragma once
#include <string>
#include <variant>

#include "errs/error.hpp"

namespace tarvo_brain::store {

struct StoreError {
  // A statement could not be prepared or run, or a column had the wrong type.
  struct Sql {
    std::string message;  // SQLite's text, or the column problem
    int code = 0;         // SQLite's extended result code, 0 for a column problem
  };
  // A stored JSON text did not read, or a JSON value could not be written.
  struct Json {
    std::string message;
  };
  struct Timestamp {
    std::string column;
    std::string value;
  };
  struct Enum {
    std::string column;
    std::string value;
  };
  struct Cycle {
    std::string workspace_id;
    std::string thing_id;
  };
  struct TerminalJob {
    std::string job_id;
    std::string status;
  };
  struct JobNotFound {
    std::string job_id;
  };
  struct ThingNotFound {
    std::string workspace_id;
    std::string thing_id;
  };
  struct Io {
    std::string message;
  };
  struct Integrity {
    std::string detail;
  };

  std::variant<Sql, Json, Timestamp, Enum, Cycle, TerminalJob, JobNotFound, ThingNotFound, Io, Integrity> value;

  // The case, or nullptr when the error is another one.
  template <typename Case>
  const Case* as() const {
    return std::get_if<Case>(&value);
  }

  // An error from the SQLite wrapper: its message and extended code.
  static StoreError sql(const errs::Error& error);
  static StoreError json(std::string message);
  static StoreError timestamp(std::string column, std::string value);
  static StoreError enum_value(std::string column, std::string value);

  // "sqlite error: …", "json error: …", "invalid timestamp in column {}: {}", …
  std::string message() const;
  // The case and its fields: "Cycle { workspace_id: \"w\", thing_id: \"t\" }".
  std::string debug() const;
  // An errs::Error with message() as its text and this error as its payload.
  errs::Error to_error() const;
};

}  // namespace tarvo_brain::store

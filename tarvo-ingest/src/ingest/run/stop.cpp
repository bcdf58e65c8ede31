#include "ingest/run/stop.hpp"

namespace tarvo_ingest::run {

Stop Stop::from(error::IngestError error) {
  if (error.kind == error::ErrorKind::Canceled) return canceled();
  return Stop(std::move(error));
}

error::IngestError stopped(const Stop& stop) {
  if (const auto* e = stop.error()) return *e;
  if (const auto* reason = stop.split_reason()) return error::IngestError{error::ErrorKind::Internal, *reason};
  return error::IngestError{error::ErrorKind::Canceled, "Canceled."};
}

}  // namespace tarvo_ingest::run

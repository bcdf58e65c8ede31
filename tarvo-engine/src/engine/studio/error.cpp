#include "engine/studio/error.hpp"

#include "duck/duck.hpp"
#include "engine/disk/full.hpp"

namespace tarvo_engine::studio {

namespace {

// A statement stopped by an interrupt, by DuckDB's own type of the error or,
// where only the text was kept (a refused preparation), by the type its
// text begins with. The word further in is the statement's own: a value
// that could not be cast, such as CAST('INTERRUPT' AS INTEGER), or the text
// of error(), failed at once and is no time-out.
bool interrupted(const errs::Error& error) {
  if (duck::kind(error) == duck::ErrorKind::Interrupted) return true;
  if (duck::kind_of_text(error.message()) == duck::ErrorKind::Interrupted) return true;
  for (const auto& cause : error.causes()) {
    if (duck::kind_of_text(cause) == duck::ErrorKind::Interrupted) return true;
  }
  return false;
}

}  // namespace

StudioError StudioError::engine(const errs::Error& error) {
  // A stopped warehouse or a full disk reads as the sentence the API answers
  // them with, also where the text is kept (a stored model's failed run).
  std::string text = disk::stopped_warehouse(error) ? std::string(disk::kWarehouseStoppedSentence)
                     : disk::is_full(error)         ? std::string(disk::kFullSentence)
                                                    : "The engine failed: " + error.chain();
  StudioError out(Kind::Engine, std::move(text));
  out.cause_ = std::make_shared<const errs::Error>(error);
  return out;
}

StudioError StudioError::from_duck(const errs::Error& error) {
  // Running out of memory or room, or a stopped database, is the engine's
  // trouble, not the statement's.
  switch (duck::kind(error)) {
    case duck::ErrorKind::OutOfMemory:
    case duck::ErrorKind::DiskFull:
    case duck::ErrorKind::Invalidated:
      return engine(error);
    default:
      break;
  }
  if (interrupted(error)) return Interrupted;
  return invalid(error.chain());
}

errs::Error StudioError::into_error() const {
  auto out = errs::Error::with(*this, text_);
  if (cause_) out.caused_by(*cause_);
  return out;
}

}  // namespace tarvo_engine::studio

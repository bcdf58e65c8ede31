#include "engine/studio/error.hpp"

#include "duck/duck.hpp"
#include "engine/disk/full.hpp"

namespace tarvo_engine::studio {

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
  auto text = error.chain();
  if (text.find("INTERRUPT") != std::string::npos || text.find("Interrupted") != std::string::npos) {
    return Interrupted;
  }
  return invalid(std::move(text));
}

errs::Error StudioError::into_error() const {
  auto out = errs::Error::with(*this, text_);
  if (cause_) out.caused_by(*cause_);
  return out;
}

}  // namespace tarvo_engine::studio

#include "engine/studio/error.hpp"

#include "duck/duck.hpp"

namespace tarvo_engine::studio {

StudioError StudioError::engine(const errs::Error& error) {
  StudioError out(Kind::Engine, "The engine failed: " + error.chain());
  out.cause_ = std::make_shared<const errs::Error>(error);
  return out;
}

StudioError StudioError::from_duck(const errs::Error& error) {
  // Running out of memory is the engine's trouble, not the statement's.
  if (duck::kind(error) == duck::ErrorKind::OutOfMemory) return engine(error);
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

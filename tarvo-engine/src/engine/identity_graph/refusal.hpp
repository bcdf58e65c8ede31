// engine/identity_graph/refusal.hpp: telling the identity operations'
// refusals (a bad choice of the person asking) from the faults of the
// control database or the warehouse beneath them.
//
//   return std::unexpected(refusal("Add a field mapping first."));
//   if (is_refusal(error)) /* 400 with its sentence */ else /* the engine's own fault */
#pragma once
#include <string>

#include "errs/error.hpp"

namespace tarvo_engine::identity_graph {

// The payload of an error that refuses what was asked.
struct IdentityRefusal {};

inline errs::Error refusal(std::string message) { return errs::Error::with(IdentityRefusal{}, std::move(message)); }

// Whether the error, or one of its causes, is such a refusal.
inline bool is_refusal(const errs::Error& error) { return error.find<IdentityRefusal>() != nullptr; }

}  // namespace tarvo_engine::identity_graph

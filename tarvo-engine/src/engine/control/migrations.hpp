// engine/control/migrations.hpp: the numbered steps that build control.sqlite.
//
// Entry N-1 is the SQL script of step N; after step N the file's
// user_version is N. A step's text never changes once a database may have run
// it: a change of layout is always a new step at the end.
#pragma once
#include <span>
#include <string_view>

namespace tarvo_engine::control {

// The engine's own schema version: the number of steps.
inline constexpr int kSchemaVersion = 77;

std::span<const std::string_view> migration_steps();

}  // namespace tarvo_engine::control

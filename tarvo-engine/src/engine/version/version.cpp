#include "engine/version/version.hpp"

namespace tarvo_engine {

std::string_view version() { return TARVO_VERSION; }
std::string_view build_id() { return TARVO_BUILD_ID; }
BuildKind build_kind() { return TARVO_DEBUG_ENGINE ? BuildKind::Debug : BuildKind::Release; }

}  // namespace tarvo_engine

#include "engine/connectors/drafts.hpp"

#include <system_error>

namespace tarvo_engine::connectors {

namespace {

// Whether `inner` equals `outer` or lies inside it, component by component.
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
    ++i;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> drafts_folder(BuildKind kind, const std::optional<std::string>& value) {
  if (kind != BuildKind::Debug || !value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

bool draft_runs_allowed(BuildKind kind, const std::filesystem::path& folder,
                        const std::optional<std::filesystem::path>& user_root) {
  if (kind != BuildKind::Debug) return false;
  if (!user_root) return true;
  if (within(folder, *user_root)) return false;
  std::error_code e1, e2;
  auto rf = std::filesystem::canonical(folder, e1);
  auto ru = std::filesystem::canonical(*user_root, e2);
  if (!e1 && !e2 && within(rf, ru)) return false;
  return true;
}

}  // namespace tarvo_engine::connectors

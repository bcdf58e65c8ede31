#include "engine/control/identity_mappings.hpp"

#include "engine/control/control_db.hpp"
#include "engine/control/list_reads.hpp"

namespace tarvo_engine::control {

std::expected<void, errs::Error> delete_identity_mappings_on(ControlDb& db, std::string_view schema,
                                                             std::string_view table) {
  return db.with([&](sqlite::Connection& c) -> std::expected<void, errs::Error> {
    auto st = c.cached("DELETE FROM identity_mappings WHERE table_schema = ?1 AND table_name = ?2");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto b = bind_all(**st, schema, table); !b) return std::unexpected(std::move(b.error()));
    auto done = (*st)->step();
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  });
}

}  // namespace tarvo_engine::control

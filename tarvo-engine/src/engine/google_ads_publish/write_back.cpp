#include "engine/google_ads_publish/write_back.hpp"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/control/google_ads.hpp"
#include "engine/control/google_ads_edits.hpp"
#include "engine/control/list_reads.hpp"
#include "engine/google_ads_edits/values.hpp"
#include "sqlite/sqlite.hpp"

namespace tarvo_engine::google_ads_publish {
namespace {

using control::bind_all;
using control::google_ads::ObjectState;
using Result = std::expected<void, errs::Error>;

constexpr std::string_view kState = "@state";

struct PublishedField {
  std::string name;
  std::string key_path;
  std::string resource;
  std::string field_path;
  Json value;
};

void set_member(Json& object, std::string_view key, const Json& value) {
  if (!object.is_object()) object = Json::object();
  object[std::string(key)] = value;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<Json> published_form(std::string_view resource, std::string_view path, const Json& v) {
  return google_ads_edits::normalized_value(google_ads_edits::comparable_value(resource, path, v));
}

bool same_form(const std::optional<Json>& a, const std::optional<Json>& b) {
  if (!a || !b) return !a && !b;
  return same_json(*a, *b);
}

template <class... Params>
Result run(sqlite::Connection& conn, std::string_view sql, const Params&... params) {
  auto st = conn.cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, params...); !b) return b;
  return (*st)->run();
}

// The statements of one object's or one field's operations find them by
// the field index and look up each one's change set by its key: a list of
// the source's change sets would be built again for every statement.
Result drop_operations_of(sqlite::Connection& conn, std::string_view source_id, std::string_view name) {
  return run(conn,
             "DELETE FROM google_ads_operations WHERE resource_name = ?2 AND EXISTS\n"
             "  (SELECT 1 FROM google_ads_change_sets WHERE id = google_ads_operations.change_set_id\n"
             "    AND source_id = ?1)",
             source_id, name);
}

std::expected<Object, errs::Error> stored(sqlite::Connection& conn, std::string_view source_id, std::string_view name) {
  auto o = control::google_ads::object(conn, source_id, name);
  if (!o) return std::unexpected(std::move(o.error()));
  if (!*o) return std::unexpected(errs::Error(fmt::format("{} is no longer stored.", name)));
  return std::move(**o);
}

Result rename(sqlite::Connection& conn, std::string_view source_id, const std::string& from, const std::string& to) {
  auto st = conn.cached("SELECT EXISTS (SELECT 1 FROM google_ads_objects WHERE source_id = ?1 AND resource_name = ?2)");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, source_id, to); !b) return b;
  auto row = (*st)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  bool taken = *row && (*st)->column_int64(0).value_or(0) != 0;
  (*st)->reset();
  if (taken)
    return std::unexpected(errs::Error(fmt::format("{} is already stored, so {} cannot take its name.", to, from)));
  for (std::string_view sql : {
           "UPDATE google_ads_objects SET resource_name = ?3 WHERE source_id = ?1 AND resource_name = ?2",
           "UPDATE google_ads_objects SET parent = ?3 WHERE source_id = ?1 AND parent = ?2",
           "UPDATE google_ads_operations SET resource_name = ?3 WHERE resource_name = ?2 AND EXISTS\n"
           "  (SELECT 1 FROM google_ads_change_sets WHERE id = google_ads_operations.change_set_id\n"
           "    AND source_id = ?1)",
       })
    if (auto r = run(conn, sql, source_id, from, to); !r) return r;
  for (std::string_view sql : {
           "UPDATE google_ads_operations SET before = json_set(before, '$.parent', ?3) WHERE path = ?4 AND\n"
           "  json_valid(before) AND json_extract(before, '$.parent') = ?2 AND change_set_id IN\n"
           "  (SELECT id FROM google_ads_change_sets WHERE source_id = ?1)",
           "UPDATE google_ads_operations SET after = json_set(after, '$.parent', ?3) WHERE path = ?4 AND\n"
           "  json_valid(after) AND json_extract(after, '$.parent') = ?2 AND change_set_id IN\n"
           "  (SELECT id FROM google_ads_change_sets WHERE source_id = ?1)",
       })
    if (auto r = run(conn, sql, source_id, from, to, kState); !r) return r;
  return {};
}

// The operations up to the last change set that set the published value go;
// later ones stay undoable. True when some went: the change sets left empty
// are for the caller to delete.
std::expected<bool, errs::Error> settle_open_field(sqlite::Connection& conn, std::string_view source_id,
                                                   const PublishedField& f) {
  auto published = published_form(f.resource, f.field_path, f.value);
  auto st = conn.cached(
      "SELECT operation.change_set_id, operation.after FROM google_ads_operations AS operation\n"
      "  JOIN google_ads_change_sets AS change_set ON change_set.id = operation.change_set_id\n"
      "  WHERE change_set.source_id = ?1 AND change_set.undone = 0 AND operation.resource_name = ?2\n"
      "  AND operation.path = ?3 ORDER BY operation.change_set_id, operation.position");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = bind_all(**st, source_id, f.name, f.key_path); !b) return std::unexpected(std::move(b.error()));
  std::optional<std::int64_t> last;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto after = (*st)->column_text(1);
    if (!after) continue;
    Json value = Json::parse(*after, nullptr, false);
    if (value.is_discarded()) return std::unexpected(errs::Error("a stored Google Ads operation is not JSON"));
    if (same_form(published_form(f.resource, f.field_path, value), published))
      last = (*st)->column_int64(0).value_or(0);
  }
  (*st)->reset();
  if (!last) return false;
  if (auto r = run(conn,
                   "DELETE FROM google_ads_operations WHERE resource_name = ?2 AND path = ?3 AND change_set_id <= ?4\n"
                   "  AND EXISTS (SELECT 1 FROM google_ads_change_sets WHERE id = google_ads_operations.change_set_id\n"
                   "    AND source_id = ?1)",
                   source_id, f.name, f.key_path, *last);
      !r)
    return std::unexpected(std::move(r.error()));
  return true;
}

// The stored object an update writes: its owner, else the changed object.
std::string update_target(const Change& c) { return c.owner ? *c.owner : c.resource_name.value_or(""); }

void add_fields(Json& google, const Json& created) {
  for (const auto& [key, value] : created.items()) set_member(google, key, value);
}

}  // namespace

void swap_remove(Json& object, std::string_view key) {
  if (!object.is_object()) return;
  auto it = object.find(key);
  if (it == object.end()) return;
  Json out = Json::object();
  std::vector<std::pair<std::string, Json>> items;
  for (auto& [k, v] : object.items()) items.emplace_back(k, v);
  std::size_t at = 0;
  while (items[at].first != key) ++at;
  if (at + 1 != items.size()) items[at] = std::move(items.back());
  items.pop_back();
  for (auto& [k, v] : items) out[k] = std::move(v);
  object = std::move(out);
}

void apply_published_field(Json& google, std::string_view key_path, const VerifiedChange& change,
                           const ChangeField& field) {
  const Json* seen = change.observed ? member(*change.observed, field.path) : nullptr;
  if (seen && !seen->is_null())
    set_member(google, key_path, *seen);
  else if (field.after.is_null())
    swap_remove(google, key_path);
  else
    set_member(google, key_path, field.after);
}

Json created_object_json(const VerifiedChange& change, std::string_view new_name) {
  const Change& c = change.change;
  Json out = Json::object();
  out["resource_name"] = new_name;
  if (c.parent && c.resource == "campaign_criterion") out["campaign"] = *c.parent;
  if (c.parent && c.resource == "ad_group_criterion") out["ad_group"] = *c.parent;
  for (const auto& f : c.fields) {
    const Json* seen = change.observed ? member(*change.observed, f.path) : nullptr;
    const Json& value = seen ? *seen : f.after;
    if (!value.is_null()) out[f.path] = value;
  }
  return out;
}

std::optional<std::string> embedded_prefix(const google_ads_types::TypeList& types, std::string_view owner_resource,
                                           const Change& change) {
  if (!change.owner) return std::string();
  auto it = types.resources.find(std::string(owner_resource));
  if (it == types.resources.end()) return std::nullopt;
  for (const auto& e : it->second.embedded)
    if (e.resource == change.resource) return e.prefix + ".";
  return std::nullopt;
}

bool clear_published_edit(Object& object, std::string_view resource, std::string_view key_path,
                          std::string_view field_path, const Json& value) {
  const Json* local = member(object.local.get(), key_path);
  if (!local) return true;
  if (!same_form(published_form(resource, field_path, *local), published_form(resource, field_path, value)))
    return false;
  swap_remove(object.local.get(), key_path);
  return true;
}

std::expected<void, errs::Error> write_back_published(sqlite::Connection& conn, std::string_view source_id,
                                                      const ChangeBatch& batch, const google_ads_types::TypeList& types,
                                                      const std::vector<Object>* known_rows) {
  std::set<std::string> replaced;
  std::map<std::string, const VerifiedChange*> new_names;
  std::set<std::string> removal_names;
  for (const auto& v : batch.changes) {
    if (v.change.replaces) replaced.insert(*v.change.replaces);
    if (v.change.op == Op::Create && v.new_resource_name) new_names[*v.new_resource_name] = &v;
    if (v.change.op == Op::Remove && v.change.resource_name) removal_names.insert(*v.change.resource_name);
  }
  std::vector<std::pair<std::string, std::string>> settled;
  std::vector<PublishedField> open;
  std::vector<std::string> removed;
  std::set<std::string> processed;
  // The objects of a run of updates, read in one statement when the run
  // begins; only the updates of the run write them, each writing what it
  // changed, so the copies stay those of the rows.
  std::map<std::string, Object, std::less<>> run_objects;
  bool in_run = false;

  for (std::size_t at = 0; at < batch.changes.size(); ++at) {
    const VerifiedChange& v = batch.changes[at];
    const Change& c = v.change;
    if (c.op != Op::Update) {
      in_run = false;
      run_objects.clear();
    } else if (!in_run) {
      std::vector<std::string> names;
      for (std::size_t next = at; next < batch.changes.size() && batch.changes[next].change.op == Op::Update; ++next)
        names.push_back(update_target(batch.changes[next].change));
      // Nothing is written before the first run of the batch, so the objects
      // known to be stored stand for its rows; only the names they lack are
      // read.
      if (known_rows && at == 0) {
        std::map<std::string_view, const Object*> known;
        for (const auto& o : *known_rows) known.emplace(o.resource_name, &o);
        std::vector<std::string> unknown;
        for (auto& name : names) {
          auto it = known.find(name);
          if (it == known.end())
            unknown.push_back(std::move(name));
          else
            run_objects.emplace(name, *it->second);
        }
        names = std::move(unknown);
      }
      auto found = names.empty() ? std::expected<std::vector<Object>, errs::Error>()
                                 : control::google_ads::find_objects(conn, source_id, names);
      if (!found) return std::unexpected(std::move(found.error()));
      for (auto& o : *found) {
        std::string name = o.resource_name;
        run_objects.emplace(std::move(name), std::move(o));
      }
      in_run = true;
    }
    switch (c.op) {
      case Op::Remove: {
        std::string name = c.resource_name.value_or("");
        if (replaced.contains(c.key) || new_names.contains(name)) break;
        if (auto r = run(conn, "DELETE FROM google_ads_objects WHERE source_id = ?1 AND resource_name = ?2", source_id,
                         name);
            !r)
          return r;
        removed.push_back(std::move(name));
        break;
      }
      case Op::Create: {
        if (!v.new_resource_name) return std::unexpected(errs::Error("Google named no new criterion."));
        const std::string& n = *v.new_resource_name;
        const std::string local_name = c.replaces.value_or(c.key);
        Object object;
        if (local_name != n && removal_names.contains(n)) {
          auto edits = control::google_ads_edits::remove_object(conn, source_id, local_name);
          if (!edits) return std::unexpected(std::move(edits.error()));
          if (auto r = drop_operations_of(conn, source_id, n); !r) return r;
          if (auto r = control::google_ads_edits::delete_empty_change_sets(conn, source_id); !r) return r;
          auto o = stored(conn, source_id, n);
          if (!o) return std::unexpected(std::move(o.error()));
          object = std::move(*o);
          object.local = std::move(*edits);
        } else if (local_name != n) {
          auto existing = control::google_ads::object(conn, source_id, n);
          if (!existing) return std::unexpected(std::move(existing.error()));
          if (*existing) {
            auto edits = control::google_ads_edits::remove_object(conn, source_id, local_name);
            if (!edits) return std::unexpected(std::move(edits.error()));
            object = std::move(**existing);
            Json& local = object.local.get();
            if (!local.is_object()) local = Json::object();
            for (const auto& [path, value] : edits->items())
              if (!local.contains(path)) local[path] = value;
            add_fields(object.google.get(), created_object_json(v, n));
            processed.insert(n);
          } else {
            if (auto r = rename(conn, source_id, local_name, n); !r) return r;
            auto o = stored(conn, source_id, n);
            if (!o) return std::unexpected(std::move(o.error()));
            object = std::move(*o);
          }
        } else {
          auto o = stored(conn, source_id, n);
          if (!o) return std::unexpected(std::move(o.error()));
          object = std::move(*o);
        }
        if (!processed.contains(n)) {
          object.google = created_object_json(v, n);
          object.state = ObjectState::Pulled;
        }
        for (const auto& f : c.fields) {
          if (clear_published_edit(object, c.resource, f.path, f.path, f.after))
            settled.emplace_back(n, f.path);
          else
            open.push_back({n, f.path, c.resource, f.path, f.after});
        }
        if (c.replaces) {
          for (const auto& s : batch.selections) {
            if (s.resource_name != *c.replaces || !s.expected.local.is_null()) continue;
            if (std::ranges::any_of(c.fields, [&](const ChangeField& f) { return f.path == s.path; })) continue;
            const Json* local = member(object.local.get(), s.path);
            const Json* google = member(object.google.get(), s.path);
            if (!local || !local->is_null() || (google && !google->is_null())) continue;
            swap_remove(object.local.get(), s.path);
            settled.emplace_back(n, s.path);
          }
        }
        if (!processed.contains(n)) settled.emplace_back(n, std::string(kState));
        if (auto r = control::google_ads_edits::save_object(conn, source_id, object); !r) return r;
        break;
      }
      case Op::Update: {
        std::string name = update_target(c);
        auto found = run_objects.find(name);
        if (found == run_objects.end()) break;
        Object& object = found->second;
        std::string prefix = embedded_prefix(types, object.resource, c).value_or("");
        for (const auto& f : c.fields) {
          std::string key_path = prefix + f.path;
          apply_published_field(object.google.get(), key_path, v, f);
          if (clear_published_edit(object, c.resource, key_path, f.path, f.after))
            settled.emplace_back(name, key_path);
          else
            open.push_back({name, key_path, c.resource, f.path, f.after});
        }
        // An update leaves the object's state as the row holds it.
        if (auto r = control::google_ads_edits::save_values(conn, source_id, object); !r) return r;
        break;
      }
    }
  }
  if (auto r = control::google_ads_edits::drop_field_operations(conn, source_id, settled); !r) return r;
  // The change sets left empty go once, after the last of these deletes:
  // each pass reads every change set of the source, and none of these
  // statements reads an empty one.
  bool emptied = !removed.empty();
  for (const auto& f : open) {
    auto settled_some = settle_open_field(conn, source_id, f);
    if (!settled_some) return std::unexpected(std::move(settled_some.error()));
    emptied = emptied || *settled_some;
  }
  for (const auto& name : removed)
    if (auto r = drop_operations_of(conn, source_id, name); !r) return r;
  if (emptied) return control::google_ads_edits::delete_empty_change_sets(conn, source_id);
  return {};
}

void replay_update(const google_ads_types::TypeList& types, ObjectMap& objects, const VerifiedChange& change) {
  const Change& c = change.change;
  std::string name = c.owner ? *c.owner : c.resource_name.value_or("");
  auto it = objects.find(name);
  if (it == objects.end()) return;
  auto prefix = embedded_prefix(types, it->second.resource, c);
  if (!prefix) return;
  for (const auto& f : c.fields) apply_published_field(it->second.google.get(), *prefix + f.path, change, f);
}

void replay_confirmed_batch(const google_ads_types::TypeList& types, ObjectMap& objects, const ObjectMap& seed,
                            const ChangeBatch& batch) {
  std::set<std::string> new_names;
  for (const auto& v : batch.changes)
    if (v.change.op == Op::Create && v.new_resource_name) new_names.insert(*v.new_resource_name);
  for (const auto& v : batch.changes) {
    const Change& c = v.change;
    switch (c.op) {
      case Op::Remove: {
        std::string name = c.resource_name.value_or("");
        if (!new_names.contains(name)) objects.erase(name);
        break;
      }
      case Op::Create: {
        if (!v.new_resource_name) break;
        const std::string& n = *v.new_resource_name;
        auto it = objects.find(n);
        if (it == objects.end()) {
          auto from = seed.find(n);
          Object made{.resource = c.resource,
                      .resource_name = n,
                      .parent = c.parent,
                      .google = from != seed.end() ? from->second.google : tarvo_contracts::JsonValue(Json::object()),
                      .local = Json::object(),
                      .state = ObjectState::Pulled,
                      .removed_in_google = false};
          it = objects.emplace(n, std::move(made)).first;
        }
        add_fields(it->second.google.get(), created_object_json(v, n));
        break;
      }
      case Op::Update:
        replay_update(types, objects, v);
        break;
    }
  }
}

void replay_confirmed_updates(const google_ads_types::TypeList& types, ObjectMap& objects, const ChangeBatch& batch) {
  for (const auto& v : batch.changes)
    if (v.change.op == Op::Update) replay_update(types, objects, v);
}

}  // namespace tarvo_engine::google_ads_publish

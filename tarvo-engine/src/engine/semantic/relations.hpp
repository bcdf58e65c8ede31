// engine/semantic/relations.hpp: what the warehouse says about the relations
// the registry reads: whether each is a table or a view, and its columns in
// declared order.
//
//   auto one = lookup_relation(reader, "models", "events", true, "tarvo");   // two existence queries and a DESCRIBE
//   auto all = read_relations(reader);                                       // one read of the whole catalogue
//   auto same = all->lookup(reader, "models", "events", true, "tarvo");      // the same answer
//
// A build asks about hundreds of relations; asking the catalogue for each
// one scans it each time, so the build reads it once (`read_relations`) and
// answers every lookup from that read. Table columns come from the
// catalogue as stored; a view is described on the reader when it is looked
// up, since its columns are those of its query as it binds now (a view over
// a dropped table fails, as it does when asked alone). Temporary relations
// are never found. Lookups run on the caller's connection, one at a time.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "duck/duck.hpp"
#include "engine/semantic/contract.hpp"
#include "errs/error.hpp"

namespace tarvo_engine::semantic {

// The relation, none when it is neither a table nor a view, or the
// warehouse's error.
std::expected<std::optional<contract::RegistryV3Table>, errs::Error> lookup_relation(
    duck::Connection& reader, std::string_view schema, std::string_view name, bool canonical,
    const std::optional<std::string>& owner);

// The column list of a relation, from "DESCRIBE SELECT * FROM "s"."n" LIMIT 0".
std::expected<std::vector<contract::RegistryV3TableColumn>, errs::Error> describe_relation(duck::Connection& reader,
                                                                                           std::string_view schema,
                                                                                           std::string_view name);

class Relations {
 public:
  // Answers as lookup_relation would, from the catalogue read.
  std::expected<std::optional<contract::RegistryV3Table>, errs::Error> lookup(
      duck::Connection& reader, std::string_view schema, std::string_view name, bool canonical,
      const std::optional<std::string>& owner) const;

 private:
  friend std::expected<Relations, errs::Error> read_relations(duck::Connection& reader);
  struct Entry {
    std::optional<bool> table;                             // else a view
    std::vector<contract::RegistryV3TableColumn> columns;  // tables only
    std::vector<std::int64_t> indexes;                     // of the columns, as read
    bool sorted = true;
  };
  std::map<std::string, std::map<std::string, Entry, std::less<>>, std::less<>> entries_;  // schema, then name
};

// Every non-temporary table with its columns, and every view, of the
// warehouse's own database.
std::expected<Relations, errs::Error> read_relations(duck::Connection& reader);

}  // namespace tarvo_engine::semantic

// identity/resolve.hpp: the identifier graph resolved into persons.
//
//   resolve::ResolveInput in{.systems = sets, .run_at = "2026-01-01 00:00:00", .max_identifier_degree = 100};
//   in.nodes.add("email", "account", "a@x.com");        // node 0
//   in.record_nodes.add_record({0}); in.seen.push_back(resolve::kNoTime);
//   auto out = resolve::resolve(in);  // clusters, person ids, counts
//
// A pure computation on the caller's thread: no database, no clock, no
// errors. The graph is held compactly (texts in one buffer per list, node and
// record numbers as 32-bit integers), because a run holds millions of nodes;
// the working state of `resolve` is released before it returns.
#pragma once
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identity/config.hpp"

namespace tarvo_identity::resolve {

// An absent node, record or cluster number.
inline constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// An absent last-seen time.
inline constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();

// One identifier key, viewing the texts of its list.
struct Node {
  std::string_view id_system;
  std::string_view id_scope;
  std::string_view id_value;
};

// Identifier keys by node number. Systems and scopes repeat across nodes, so
// each (system, scope) pair is kept once; values share one buffer.
class NodeList {
 public:
  void add(std::string_view id_system, std::string_view id_scope, std::string_view id_value);
  std::size_t size() const { return ends_.size(); }
  Node operator[](std::size_t node) const;
  // The (system, scope) pair of a node, numbered in the order first met.
  std::uint32_t pair(std::size_t node) const { return pair_[node]; }
  std::size_t pairs() const { return systems_.size(); }
  std::string_view pair_system(std::uint32_t pair) const { return systems_[pair]; }
  std::size_t bytes() const;

 private:
  std::vector<std::string> systems_;
  std::vector<std::string> scopes_;
  std::vector<std::uint32_t> pair_;
  std::string values_;
  std::vector<std::uint64_t> ends_;  // end of each node's value in values_
};

// The node numbers each record holds, ascending, in one array.
class RecordNodes {
 public:
  void add_record(std::span<const std::uint32_t> nodes);
  // Appends a node to the last record (add_record({}) opens one).
  void push(std::uint32_t node) { nodes_.push_back(node); }
  // The lists of `records` records filled from (record, node) pairs met in
  // any order, in two passes over the same pairs: `count` each pair, `open`,
  // `place` each pair, then `close`, which sorts every list. A pair of no
  // such record, or a second pass that does not meet the first one's pairs,
  // makes `count`, `place` or `close` answer false.
  void start_counts(std::size_t records);
  bool count(std::size_t record);
  void open();
  bool place(std::size_t record, std::uint32_t node);
  bool close();
  std::size_t size() const { return starts_.size(); }
  std::span<const std::uint32_t> operator[](std::size_t record) const;
  std::size_t bytes() const;

 private:
  std::vector<std::uint64_t> starts_;
  std::vector<std::uint32_t> nodes_;
  std::uint64_t unplaced_ = 0;  // slots `open` made that no `place` has filled
};

// The identifiers a previous run published with person ids, in read order.
class PreviousList {
 public:
  void add(std::string_view id_system, std::string_view id_scope, std::string_view identifier_value,
           std::string_view vuid);
  std::size_t size() const { return ends_.size() / 4; }
  std::string_view id_system(std::size_t row) const { return cell(row, 0); }
  std::string_view id_scope(std::size_t row) const { return cell(row, 1); }
  std::string_view identifier_value(std::size_t row) const { return cell(row, 2); }
  std::string_view vuid(std::size_t row) const { return cell(row, 3); }
  std::size_t bytes() const;

 private:
  std::string_view cell(std::size_t row, std::size_t field) const;
  std::string bytes_;
  std::vector<std::uint64_t> ends_;
};

struct ResolveInput {
  NodeList nodes;
  RecordNodes record_nodes;
  std::vector<std::int64_t> seen;  // microseconds since the epoch per record, or kNoTime
  PreviousList previous;
  config::IdSystems systems;
  std::string run_at;
  std::uint64_t max_identifier_degree = 0;
  bool scoped = true;
};

enum NodeFlag : std::uint8_t { kDevice = 1, kPointer = 2, kShared = 4 };

struct ClusterVuid {
  std::uint32_t cluster = kNone;
  std::string vuid;
  bool inherited = false;

  bool operator==(const ClusterVuid&) const = default;
};

// The counts of a resolution, which a run reports as they are.
struct Counts {
  std::uint64_t records = 0;
  std::uint64_t clustered_identifiers = 0;
  std::uint64_t shared_values = 0;
  std::uint64_t device_identifiers = 0;
  std::uint64_t unlinked_records = 0;
  std::uint64_t unresolved_pointer_records = 0;
  std::uint64_t persons = 0;
  std::uint64_t inherited_persons = 0;
};

struct Resolution : Counts {
  std::vector<std::uint8_t> node_flags;       // NodeFlag bits per node
  std::vector<std::uint32_t> node_cluster;    // per node, or kNone
  std::vector<std::uint32_t> record_cluster;  // per record, or kNone
  std::vector<ClusterVuid> cluster_vuids;     // ascending by cluster

  // The person id of a cluster, or none.
  const ClusterVuid* vuid_of(std::uint32_t cluster) const;
  std::size_t bytes() const;
};

// "{scope}|{system}|{value}", the text clusters are ordered and minted by.
std::string label(const Node& node);

// "v_" and the first 12 hex digits of MD5("{label}|{run_at}").
std::string mint(std::string_view label, std::string_view run_at);

Resolution resolve(const ResolveInput& input);

}  // namespace tarvo_identity::resolve

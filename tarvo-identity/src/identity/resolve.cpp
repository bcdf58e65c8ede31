// identity/resolve.cpp: the thirteen steps of the graph resolution over
// compact arrays: flags, the degree cap, union-find linking, representatives,
// devices, inheritance of person ids, minting and pointer records.
#include "identity/resolve.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace tarvo_identity::resolve {

namespace {

// Open addressing over row numbers: the rows are kept by the caller, the
// table only finds them by a hash and an equality test on the row.
class RowTable {
 public:
  explicit RowTable(std::size_t rows) : slots_(std::bit_ceil(std::max<std::size_t>(rows * 2, 16)), kNone) {}

  template <class Same>
  std::uint32_t find(std::uint64_t hash, Same same) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      if (slots_[at] == kNone) return kNone;
      if (same(slots_[at])) return slots_[at];
    }
  }
  // The row already stored for this key, or `row` after storing it.
  template <class Same>
  std::uint32_t insert(std::uint64_t hash, std::uint32_t row, Same same) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      if (slots_[at] == kNone) {
        slots_[at] = row;
        return row;
      }
      if (same(slots_[at])) return slots_[at];
    }
  }

 private:
  std::vector<std::uint32_t> slots_;
};

std::uint64_t hash_of(std::string_view a) { return std::hash<std::string_view>{}(a); }
std::uint64_t hash_of(std::string_view a, std::string_view b) {
  return hash_of(a) * 0x9E3779B97F4A7C15ULL ^ hash_of(b);
}
std::uint64_t hash_of(std::string_view a, std::string_view b, std::string_view c) {
  return hash_of(a, b) * 0x9E3779B97F4A7C15ULL ^ hash_of(c);
}

// Labels compared as the bytes of "{scope}|{system}|{value}", without
// writing them out.
int compare_labels(const Node& a, const Node& b) {
  const std::array<std::string_view, 5> pa{a.id_scope, "|", a.id_system, "|", a.id_value};
  const std::array<std::string_view, 5> pb{b.id_scope, "|", b.id_system, "|", b.id_value};
  std::size_t ia = 0, ib = 0, oa = 0, ob = 0;
  while (true) {
    while (ia < 5 && oa == pa[ia].size()) ++ia, oa = 0;
    while (ib < 5 && ob == pb[ib].size()) ++ib, ob = 0;
    if (ia == 5 || ib == 5) return ia == 5 ? (ib == 5 ? 0 : -1) : 1;
    const std::size_t n = std::min(pa[ia].size() - oa, pb[ib].size() - ob);
    if (int c = std::memcmp(pa[ia].data() + oa, pb[ib].data() + ob, n); c != 0) return c < 0 ? -1 : 1;
    oa += n;
    ob += n;
  }
}

bool contains(const std::vector<std::string>& sorted, std::string_view key) {
  return std::binary_search(sorted.begin(), sorted.end(), key, std::less<>{});
}

// Whether a text is a minted person id, and its 48 bits.
bool minted_bits(std::string_view vuid, std::uint64_t& bits) {
  if (vuid.size() != 14 || !vuid.starts_with("v_")) return false;
  bits = 0;
  for (char c : vuid.substr(2)) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return false;
    bits = bits << 4 | static_cast<std::uint64_t>(d);
  }
  return true;
}

class Resolver {
 public:
  explicit Resolver(const ResolveInput& in) : in_(in), n_(in.nodes.size()), r_(in.record_nodes.size()) {}

  Resolution run() {
    out_.records = r_;
    out_.node_flags.assign(n_, 0);
    out_.node_cluster.assign(n_, kNone);
    out_.record_cluster.assign(r_, kNone);
    flags();
    degree_cap();
    link();
    devices();
    inherit();
    person_ids();
    pointer_records();
    counts();
    return std::move(out_);
  }

 private:
  Node node(std::uint32_t n) const { return in_.nodes[n]; }
  bool label_less(std::uint32_t a, std::uint32_t b) const { return compare_labels(node(a), node(b)) < 0; }
  bool is(std::uint32_t n, std::uint8_t flag) const { return (out_.node_flags[n] & flag) != 0; }
  bool linking(std::uint32_t n) const { return out_.node_flags[n] == 0; }

  // Device and pointer flags, decided once per (system, scope) pair.
  void flags() {
    std::vector<std::uint8_t> by_pair(in_.nodes.pairs(), 0);
    for (std::uint32_t p = 0; p < by_pair.size(); ++p) {
      const auto system = in_.nodes.pair_system(p);
      if (contains(in_.systems.devices, system)) by_pair[p] |= kDevice;
      if (contains(in_.systems.pointers, system)) by_pair[p] |= kPointer;
    }
    for (std::size_t n = 0; n < n_; ++n) out_.node_flags[n] = by_pair[in_.nodes.pair(n)];
  }

  // A non-pointer node is shared when more than the cap of distinct other
  // non-pointer nodes appear with it in some record. The sum of its records'
  // sizes bounds that number, so only nodes whose bound passes the cap are
  // counted exactly, and no node keeps a neighbour list.
  void degree_cap() {
    const std::uint64_t cap = in_.max_identifier_degree;
    std::vector<std::uint32_t> bound(n_, 0);
    std::vector<std::uint32_t> kept;
    auto unpointed = [&](std::size_t r) {
      kept.clear();
      for (auto n : in_.record_nodes[r])
        if (!is(n, kPointer)) kept.push_back(n);
    };
    for (std::size_t r = 0; r < r_; ++r) {
      unpointed(r);
      const auto others = static_cast<std::uint32_t>(kept.size() - (kept.empty() ? 0 : 1));
      for (auto n : kept) bound[n] = bound[n] > kNone - others ? kNone - 1 : bound[n] + others;
    }
    // bound now holds, for each candidate, its place among the candidates.
    std::uint32_t candidates = 0;
    for (std::size_t n = 0; n < n_; ++n) bound[n] = bound[n] > cap ? candidates++ : kNone;
    if (candidates == 0) return;
    std::vector<std::uint64_t> starts(candidates + 1, 0);
    for (std::size_t r = 0; r < r_; ++r)
      for (auto n : in_.record_nodes[r])
        if (bound[n] != kNone) ++starts[bound[n] + 1];
    for (std::size_t c = 0; c < candidates; ++c) starts[c + 1] += starts[c];
    std::vector<std::uint32_t> holders(starts.back());
    auto fill = starts;
    for (std::size_t r = 0; r < r_; ++r)
      for (auto n : in_.record_nodes[r])
        if (bound[n] != kNone) holders[fill[bound[n]]++] = static_cast<std::uint32_t>(r);
    std::unordered_set<std::uint32_t> seen;
    for (std::uint32_t n = 0; n < n_; ++n) {
      if (bound[n] == kNone) continue;
      seen.clear();
      const auto c = bound[n];
      for (auto h = starts[c]; h < starts[c + 1] && seen.size() <= cap; ++h) {
        for (auto other : in_.record_nodes[holders[h]]) {
          if (other == n || is(other, kPointer)) continue;
          seen.insert(other);
          if (seen.size() > cap) break;
        }
      }
      if (seen.size() > cap) out_.node_flags[n] |= kShared;
    }
  }

  std::uint32_t find(std::vector<std::uint32_t>& parent, std::uint32_t x) const {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }

  // Steps 4 to 7: union-find over the linking identifiers of each record,
  // representatives by smallest label, record and node clusters.
  void link() {
    std::vector<std::uint32_t> parent(n_);
    std::vector<std::uint8_t> rank(n_, 0);
    for (std::uint32_t n = 0; n < n_; ++n) parent[n] = n;
    for (std::size_t r = 0; r < r_; ++r) {
      std::uint32_t first = kNone;
      for (auto n : in_.record_nodes[r]) {
        if (!linking(n)) continue;
        if (first == kNone) {
          first = n;
          continue;
        }
        auto a = find(parent, first), b = find(parent, n);
        if (a == b) continue;
        if (rank[a] < rank[b]) {
          parent[a] = b;
        } else if (rank[a] > rank[b]) {
          parent[b] = a;
        } else {
          parent[b] = a;
          ++rank[a];
        }
      }
    }
    rank = {};
    std::vector<std::uint32_t> rep(n_, kNone);
    for (std::size_t r = 0; r < r_; ++r) {
      for (auto n : in_.record_nodes[r]) {
        if (!linking(n)) continue;
        auto root = find(parent, n);
        if (rep[root] == kNone || label_less(n, rep[root])) rep[root] = n;
      }
    }
    for (std::size_t r = 0; r < r_; ++r) {
      for (auto n : in_.record_nodes[r]) {
        if (!linking(n)) continue;
        out_.record_cluster[r] = rep[find(parent, n)];
        break;
      }
    }
    for (std::uint32_t n = 0; n < n_; ++n)
      if (linking(n)) out_.node_cluster[n] = rep[find(parent, n)];
  }

  // Steps 8 and 9: a device follows the most recently seen clustered record
  // that holds it; records without a cluster take their devices' clusters.
  void devices() {
    struct Candidate {
      std::int64_t seen;
      std::uint32_t cluster;
    };
    std::unordered_map<std::uint32_t, Candidate> candidates;
    auto usable = [&](std::uint32_t n) { return is(n, kDevice) && !is(n, kShared); };
    for (std::size_t r = 0; r < r_; ++r) {
      const auto cluster = out_.record_cluster[r];
      if (cluster == kNone) continue;
      const auto seen = in_.seen[r];
      for (auto d : in_.record_nodes[r]) {
        if (!usable(d)) continue;
        auto [it, fresh] = candidates.try_emplace(d, Candidate{seen, cluster});
        if (fresh) continue;
        auto& cur = it->second;
        const bool replace = (seen != kNoTime && cur.seen == kNoTime) ||
                             (seen != kNoTime && cur.seen != kNoTime && seen > cur.seen) ||
                             (seen == cur.seen && label_less(cluster, cur.cluster));
        if (replace) cur = {seen, cluster};
      }
    }
    std::vector<bool> held(n_, false);
    for (std::size_t r = 0; r < r_; ++r)
      for (auto n : in_.record_nodes[r]) held[n] = true;
    for (std::uint32_t d = 0; d < n_; ++d) {
      if (!usable(d) || !held[d]) continue;
      auto it = candidates.find(d);
      out_.node_cluster[d] = it == candidates.end() ? d : it->second.cluster;
      ++out_.device_identifiers;
    }
    for (std::size_t r = 0; r < r_; ++r) {
      if (out_.record_cluster[r] != kNone) continue;
      std::uint32_t best = kNone;
      for (auto d : in_.record_nodes[r]) {
        if (!usable(d) || out_.node_cluster[d] == kNone) continue;
        const auto c = out_.node_cluster[d];
        if (best == kNone || label_less(c, best)) best = c;
      }
      out_.record_cluster[r] = best;
    }
  }

  // Step 10: votes of the clustered identifiers for the person ids their
  // keys had before, the best id per cluster, and the claims.
  void inherit() {
    const auto& prev = in_.previous;
    if (prev.size() == 0) return;
    const auto rows = static_cast<std::uint32_t>(prev.size());
    // Groups by (system, value): the table holds each group's first row,
    // `next` chains the rest in read order.
    RowTable groups(rows);
    std::vector<std::uint32_t> next(rows, kNone);
    std::vector<std::uint32_t> tail(rows, kNone);
    for (std::uint32_t i = 0; i < rows; ++i) {
      const auto h = hash_of(prev.id_system(i), prev.identifier_value(i));
      const auto head = groups.insert(h, i, [&](std::uint32_t j) {
        return prev.id_system(j) == prev.id_system(i) && prev.identifier_value(j) == prev.identifier_value(i);
      });
      if (head == i) {
        tail[i] = i;
      } else {
        next[tail[head]] = i;
        tail[head] = i;
      }
    }
    tail = {};
    // Person ids interned to numbers.
    RowTable vuid_table(rows);
    vuid_of_row_.assign(rows, kNone);
    for (std::uint32_t i = 0; i < rows; ++i) {
      auto at =
          vuid_table.insert(hash_of(prev.vuid(i)), i, [&](std::uint32_t j) { return prev.vuid(j) == prev.vuid(i); });
      if (at == i) {
        vuid_of_row_[i] = static_cast<std::uint32_t>(vuid_rows_.size());
        vuid_rows_.push_back(i);
      } else {
        vuid_of_row_[i] = vuid_of_row_[at];
      }
    }
    // The clustered keys, for the "account" fallback.
    RowTable clustered(n_);
    for (std::uint32_t n = 0; n < n_; ++n) {
      if (out_.node_cluster[n] == kNone) continue;
      const auto a = node(n);
      clustered.insert(hash_of(a.id_system, a.id_scope, a.id_value), n, [&](std::uint32_t) { return false; });
    }
    auto is_clustered = [&](std::string_view system, std::string_view scope, std::string_view value) {
      return clustered.find(hash_of(system, scope, value), [&](std::uint32_t m) {
        const auto b = node(m);
        return b.id_system == system && b.id_scope == scope && b.id_value == value;
      }) != kNone;
    };
    std::vector<std::uint64_t> votes;
    for (std::uint32_t n = 0; n < n_; ++n) {
      const auto c = out_.node_cluster[n];
      if (c == kNone) continue;
      const auto a = node(n);
      const auto head = groups.find(hash_of(a.id_system, a.id_value), [&](std::uint32_t j) {
        return prev.id_system(j) == a.id_system && prev.identifier_value(j) == a.id_value;
      });
      if (head == kNone) continue;
      bool any = false;
      for (auto j = head; j != kNone; j = next[j]) {
        if (prev.id_scope(j) != a.id_scope) continue;
        votes.push_back(std::uint64_t{c} << 32 | vuid_of_row_[j]);
        any = true;
      }
      if (any) continue;
      for (auto j = head; j != kNone; j = next[j]) {
        const bool scope_ok = in_.scoped ? prev.id_scope(j) == "account" : a.id_scope == "account";
        if (!scope_ok || is_clustered(a.id_system, prev.id_scope(j), a.id_value)) continue;
        votes.push_back(std::uint64_t{c} << 32 | vuid_of_row_[j]);
      }
    }
    std::sort(votes.begin(), votes.end());
    struct Claim {
      std::uint32_t cluster = kNone;
      std::uint32_t votes = 0;
    };
    std::vector<Claim> claims(vuid_rows_.size());
    auto vuid_text = [&](std::uint32_t v) { return prev.vuid(vuid_rows_[v]); };
    for (std::size_t i = 0; i < votes.size();) {
      const auto cluster = static_cast<std::uint32_t>(votes[i] >> 32);
      std::uint32_t best = kNone, best_votes = 0;
      while (i < votes.size() && (votes[i] >> 32) == cluster) {
        const auto v = static_cast<std::uint32_t>(votes[i]);
        std::uint32_t count = 0;
        while (i < votes.size() && votes[i] == (std::uint64_t{cluster} << 32 | v)) ++count, ++i;
        if (count > best_votes || (count == best_votes && vuid_text(v) < vuid_text(best))) best = v, best_votes = count;
      }
      auto& claim = claims[best];
      if (claim.cluster == kNone || best_votes > claim.votes ||
          (best_votes == claim.votes && label_less(cluster, claim.cluster))) {
        claim = {cluster, best_votes};
      }
    }
    for (std::uint32_t v = 0; v < claims.size(); ++v)
      if (claims[v].cluster != kNone) inherited_.emplace(claims[v].cluster, v);
  }

  // Step 11, with new ids checked against every id of this run and of the
  // previous one: a 48-bit id can repeat among millions of persons, so a
  // clash is minted again from "{label}|{run_at}|{n}".
  void person_ids() {
    std::vector<std::uint32_t> clusters;
    for (std::uint32_t n = 0; n < n_; ++n)
      if (out_.node_cluster[n] != kNone) clusters.push_back(out_.node_cluster[n]);
    std::sort(clusters.begin(), clusters.end());
    clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());
    std::unordered_set<std::uint64_t> taken;
    for (std::size_t i = 0; i < in_.previous.size(); ++i) {
      std::uint64_t bits = 0;
      if (minted_bits(in_.previous.vuid(i), bits)) taken.insert(bits);
    }
    out_.cluster_vuids.reserve(clusters.size());
    for (auto c : clusters) {
      if (auto it = inherited_.find(c); it != inherited_.end()) {
        out_.cluster_vuids.push_back({c, std::string(in_.previous.vuid(vuid_rows_[it->second])), true});
        ++out_.inherited_persons;
        continue;
      }
      const auto text = label(node(c));
      auto vuid = mint(text, in_.run_at);
      std::uint64_t bits = 0;
      for (int n = 1; minted_bits(vuid, bits) && !taken.insert(bits).second; ++n) {
        vuid = mint(text, fmt::format("{}|{}", in_.run_at, n));
      }
      out_.cluster_vuids.push_back({c, std::move(vuid), false});
    }
    out_.persons = out_.cluster_vuids.size();
  }

  // Step 12: a record left alone joins the person its pointer names.
  void pointer_records() {
    std::unordered_map<std::string_view, std::uint32_t> by_vuid;
    for (std::size_t r = 0; r < r_; ++r) {
      if (out_.record_cluster[r] != kNone) continue;
      std::uint32_t best = kNone;
      for (auto p : in_.record_nodes[r]) {
        if (!is(p, kPointer)) continue;
        if (by_vuid.empty()) {
          for (const auto& cv : out_.cluster_vuids) by_vuid.emplace(cv.vuid, cv.cluster);
        }
        auto it = by_vuid.find(node(p).id_value);
        if (it == by_vuid.end()) continue;
        if (best == kNone || label_less(it->second, best)) best = it->second;
      }
      out_.record_cluster[r] = best;
    }
  }

  void counts() {
    for (std::uint32_t n = 0; n < n_; ++n) {
      if (out_.node_cluster[n] != kNone) ++out_.clustered_identifiers;
      if (is(n, kShared)) ++out_.shared_values;
    }
    for (std::size_t r = 0; r < r_; ++r) {
      if (out_.record_cluster[r] != kNone) continue;
      const auto nodes = in_.record_nodes[r];
      const bool pointer = std::any_of(nodes.begin(), nodes.end(), [&](auto n) { return is(n, kPointer); });
      ++(pointer ? out_.unresolved_pointer_records : out_.unlinked_records);
    }
  }

  const ResolveInput& in_;
  const std::size_t n_;
  const std::size_t r_;
  Resolution out_;
  std::vector<std::uint32_t> vuid_of_row_;                      // previous row to its interned person id
  std::vector<std::uint32_t> vuid_rows_;                        // interned person id to its first row
  std::unordered_map<std::uint32_t, std::uint32_t> inherited_;  // cluster to interned person id
};

}  // namespace

void NodeList::add(std::string_view id_system, std::string_view id_scope, std::string_view id_value) {
  std::uint32_t pair = kNone;
  // Nodes come sorted by system and scope, so the last pair is the usual match.
  if (!pair_.empty() && systems_[pair_.back()] == id_system && scopes_[pair_.back()] == id_scope) {
    pair = pair_.back();
  } else {
    for (std::uint32_t p = 0; p < systems_.size(); ++p) {
      if (systems_[p] == id_system && scopes_[p] == id_scope) {
        pair = p;
        break;
      }
    }
    if (pair == kNone) {
      pair = static_cast<std::uint32_t>(systems_.size());
      systems_.emplace_back(id_system);
      scopes_.emplace_back(id_scope);
    }
  }
  pair_.push_back(pair);
  values_.append(id_value);
  ends_.push_back(values_.size());
}

std::size_t NodeList::bytes() const {
  return values_.capacity() + ends_.capacity() * sizeof(std::uint64_t) + pair_.capacity() * sizeof(std::uint32_t);
}

std::size_t RecordNodes::bytes() const {
  return starts_.capacity() * sizeof(std::uint64_t) + nodes_.capacity() * sizeof(std::uint32_t);
}

std::size_t PreviousList::bytes() const { return bytes_.capacity() + ends_.capacity() * sizeof(std::uint64_t); }

std::size_t Resolution::bytes() const {
  return node_flags.capacity() + (node_cluster.capacity() + record_cluster.capacity()) * sizeof(std::uint32_t) +
         cluster_vuids.capacity() * sizeof(ClusterVuid);
}

Node NodeList::operator[](std::size_t node) const {
  const auto start = node == 0 ? 0 : ends_[node - 1];
  const auto p = pair_[node];
  return {systems_[p], scopes_[p], std::string_view(values_).substr(start, ends_[node] - start)};
}

void RecordNodes::add_record(std::span<const std::uint32_t> nodes) {
  starts_.push_back(nodes_.size());
  nodes_.insert(nodes_.end(), nodes.begin(), nodes.end());
}

void RecordNodes::start_counts(std::size_t records) {
  starts_.assign(records, 0);
  nodes_.clear();
}

bool RecordNodes::count(std::size_t record) {
  if (record >= starts_.size()) return false;
  ++starts_[record];
  return true;
}

// Each record's start holds its list's end from here, and moves down one
// with each node placed, so that it is the list's start once all are.
void RecordNodes::open() {
  std::uint64_t end = 0;
  for (auto& s : starts_) s = end += s;
  nodes_.assign(end, kNone);
  unplaced_ = end;
}

bool RecordNodes::place(std::size_t record, std::uint32_t node) {
  if (record >= starts_.size() || node == kNone || unplaced_ == 0) return false;
  const auto floor = record == 0 ? 0 : starts_[record - 1];
  if (starts_[record] == 0 || starts_[record] <= floor) return false;
  nodes_[--starts_[record]] = node;
  --unplaced_;
  return true;
}

bool RecordNodes::close() {
  if (unplaced_ != 0 || std::find(nodes_.begin(), nodes_.end(), kNone) != nodes_.end()) return false;
  for (std::size_t r = 0; r < starts_.size(); ++r) {
    const auto end = r + 1 < starts_.size() ? starts_[r + 1] : nodes_.size();
    std::sort(nodes_.begin() + static_cast<std::ptrdiff_t>(starts_[r]),
              nodes_.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return true;
}

std::span<const std::uint32_t> RecordNodes::operator[](std::size_t record) const {
  const auto end = record + 1 < starts_.size() ? starts_[record + 1] : nodes_.size();
  return std::span<const std::uint32_t>(nodes_).subspan(starts_[record], end - starts_[record]);
}

void PreviousList::add(std::string_view id_system, std::string_view id_scope, std::string_view identifier_value,
                       std::string_view vuid) {
  for (auto text : {id_system, id_scope, identifier_value, vuid}) {
    bytes_.append(text);
    ends_.push_back(bytes_.size());
  }
}

std::string_view PreviousList::cell(std::size_t row, std::size_t field) const {
  const auto i = row * 4 + field;
  const auto start = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(bytes_).substr(start, ends_[i] - start);
}

const ClusterVuid* Resolution::vuid_of(std::uint32_t cluster) const {
  auto it = std::lower_bound(cluster_vuids.begin(), cluster_vuids.end(), cluster,
                             [](const ClusterVuid& cv, std::uint32_t c) { return cv.cluster < c; });
  return it != cluster_vuids.end() && it->cluster == cluster ? &*it : nullptr;
}

std::string label(const Node& node) { return fmt::format("{}|{}|{}", node.id_scope, node.id_system, node.id_value); }

std::string mint(std::string_view label, std::string_view run_at) {
  const auto text = fmt::format("{}|{}", label, run_at);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  std::string out = "v_";
  for (int i = 0; i < 6; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

Resolution resolve(const ResolveInput& input) { return Resolver(input).run(); }

}  // namespace tarvo_identity::resolve

// The graph resolution on small graphs: the degree cap, linking, devices,
// pointers, inheritance of person ids through merges and splits, and minting.
#include "identity/resolve.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace resolve = tarvo_identity::resolve;
using resolve::kNone;

struct Id {
  std::string system, scope, value;
  auto key() const { return std::tie(system, scope, value); }
  bool operator<(const Id& o) const { return key() < o.key(); }
};

Id email(std::string v) { return {"email", "account", std::move(v)}; }
Id customer(std::string v) { return {"shop_user_id", "source/s1", std::move(v)}; }
Id device(std::string v) { return {"shop_device_id", "source/s1", std::move(v)}; }
Id pointer(std::string v) { return {"tarvo_id", "account", std::move(v)}; }

struct Record {
  std::vector<Id> ids;
  std::int64_t seen = resolve::kNoTime;
};

constexpr const char* kRunAt = "2026-01-01 00:00:00";

// The input as the full run builds it: nodes numbered in ascending order of
// system, scope and value, each record's list ascending.
struct Graph {
  std::vector<Id> nodes;
  resolve::ResolveInput input;

  Graph(const std::vector<Record>& records, std::uint64_t cap,
        const std::vector<std::tuple<std::string, std::string, std::string, std::string>>& previous = {},
        bool scoped = true) {
    for (const auto& r : records) nodes.insert(nodes.end(), r.ids.begin(), r.ids.end());
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end(), [](auto& a, auto& b) { return a.key() == b.key(); }),
                nodes.end());
    for (const auto& n : nodes) input.nodes.add(n.system, n.scope, n.value);
    for (const auto& r : records) {
      std::vector<std::uint32_t> list;
      for (const auto& id : r.ids) list.push_back(number(id));
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      input.record_nodes.add_record(list);
      input.seen.push_back(r.seen);
    }
    for (const auto& [system, scope, value, vuid] : previous) input.previous.add(system, scope, value, vuid);
    input.systems = {.devices = {"shop_device_id"}, .emails = {"email"}, .phones = {}, .pointers = {"tarvo_id"}};
    input.run_at = kRunAt;
    input.max_identifier_degree = cap;
    input.scoped = scoped;
  }
  std::uint32_t number(const Id& id) const {
    return static_cast<std::uint32_t>(std::lower_bound(nodes.begin(), nodes.end(), id) - nodes.begin());
  }
};

// The person id of each record ("" for none).
std::vector<std::string> persons(const resolve::Resolution& out) {
  std::vector<std::string> ids;
  for (auto c : out.record_cluster) {
    const auto* v = c == kNone ? nullptr : out.vuid_of(c);
    ids.push_back(v ? v->vuid : "");
  }
  return ids;
}

std::string minted(const Id& id) { return resolve::mint(id.scope + "|" + id.system + "|" + id.value, kRunAt); }

TEST(Resolve, MintIsTheFirstTwelveHexDigitsOfTheLabelsMd5) {
  EXPECT_EQ(resolve::mint("account|email|a@x.com", kRunAt), "v_8b81a6e8ad6f");
  EXPECT_NE(resolve::mint("account|email|a@x.com", "2026-01-02 00:00:00"), "v_8b81a6e8ad6f");
  EXPECT_EQ(resolve::label({"email", "account", "a@x.com"}), "account|email|a@x.com");
}

TEST(Resolve, EmptyInputGivesNothing) {
  Graph g({}, 3);
  auto out = resolve::resolve(g.input);
  EXPECT_TRUE(out.node_flags.empty());
  EXPECT_TRUE(out.cluster_vuids.empty());
  EXPECT_EQ(out.records + out.clustered_identifiers + out.shared_values + out.device_identifiers +
                out.unlinked_records + out.unresolved_pointer_records + out.persons + out.inherited_persons,
            0u);
}

TEST(Resolve, DegreeCapCountsDistinctCoOccurringIdentifiers) {
  // One e-mail with three other customer ids: three neighbours.
  const std::vector<Record> records = {{{email("e@x.com"), customer("1")}},
                                       {{email("e@x.com"), customer("2")}},
                                       {{email("e@x.com"), customer("3")}},
                                       {{}}};
  struct Case {
    std::uint64_t cap;
    std::size_t persons;
    bool shared;
    std::size_t unlinked;
  } cases[] = {{0, 0, true, 4}, {1, 3, true, 1}, {2, 3, true, 1}, {3, 1, false, 1}, {100, 1, false, 1}};
  for (const auto& c : cases) {
    Graph g(records, c.cap);
    auto out = resolve::resolve(g.input);
    const auto e = g.number(email("e@x.com"));
    EXPECT_EQ(out.persons, c.persons) << c.cap;
    EXPECT_EQ((out.node_flags[e] & resolve::kShared) != 0, c.shared) << c.cap;
    EXPECT_EQ(out.unlinked_records, c.unlinked) << c.cap;
    if (c.shared) {
      EXPECT_EQ(out.node_cluster[e], kNone);
      // Each record stands on its own customer id; with a cap of 0 those
      // are shared too (each sits with the e-mail), so nothing links.
      EXPECT_EQ(out.shared_values, c.cap == 0 ? 4u : 1u) << c.cap;
    }
  }
}

TEST(Resolve, DevicesFollowTheLatestSeenClusteredRecord) {
  struct Case {
    std::int64_t seen_a, seen_b;
    const char* owner;  // the e-mail whose person the device and R3 join
  } cases[] = {
      {5, 9, "b@x.com"},                                // later wins
      {9, 5, "a@x.com"},                                //
      {5, 5, "a@x.com"},                                // equal times: smaller label
      {resolve::kNoTime, resolve::kNoTime, "a@x.com"},  // both absent: smaller label
      {resolve::kNoTime, 1, "b@x.com"},                 // a time beats none
      {1, resolve::kNoTime, "a@x.com"},
  };
  for (const auto& c : cases) {
    Graph g(
        {{{email("b@x.com"), device("D1")}, c.seen_b}, {{email("a@x.com"), device("D1")}, c.seen_a}, {{device("D1")}}},
        10);
    auto out = resolve::resolve(g.input);
    const auto owner = g.number(email(c.owner));
    EXPECT_EQ(out.node_cluster[g.number(device("D1"))], owner) << c.owner << c.seen_a << c.seen_b;
    EXPECT_EQ(out.record_cluster[2], owner);
    EXPECT_EQ(out.persons, 2u);
    EXPECT_EQ(out.device_identifiers, 1u);
  }
}

TEST(Resolve, DeviceOnlyRecordsStandOnTheirDevice) {
  Graph g({{{device("D2")}}, {{device("D2")}}, {{device("D3"), device("D2")}}}, 10);
  auto out = resolve::resolve(g.input);
  const auto d2 = g.number(device("D2")), d3 = g.number(device("D3"));
  EXPECT_EQ(out.node_cluster[d2], d2);
  EXPECT_EQ(out.node_cluster[d3], d3);
  // The third record takes the cluster of the smaller label of its devices.
  EXPECT_EQ(out.record_cluster, (std::vector<std::uint32_t>{d2, d2, d2}));
  EXPECT_EQ(out.persons, 2u);
  EXPECT_EQ(out.device_identifiers, 2u);
  EXPECT_EQ(out.clustered_identifiers, 2u);
}

TEST(Resolve, PointerRecordsJoinThePersonTheyName) {
  const auto a_vuid = minted(email("a@x.com"));
  Graph g({{{email("a@x.com")}}, {{pointer(a_vuid)}}, {{pointer("v_000000000000")}}}, 10);
  auto out = resolve::resolve(g.input);
  EXPECT_EQ(persons(out), (std::vector<std::string>{a_vuid, a_vuid, ""}));
  EXPECT_EQ(out.unresolved_pointer_records, 1u);
  EXPECT_EQ(out.unlinked_records, 0u);
  EXPECT_EQ(out.node_cluster[g.number(pointer(a_vuid))], kNone);
}

TEST(Resolve, MergeKeepsTheIdWithMostVotes) {
  struct Case {
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> previous;
    const char* kept;
  } cases[] = {
      {{{"email", "account", "a", "v_aaaaaaaaaaaa"},
        {"email", "account", "b", "v_bbbbbbbbbbbb"},
        {"email", "account", "c", "v_bbbbbbbbbbbb"}},
       "v_bbbbbbbbbbbb"},
      // A tie goes to the smaller id text.
      {{{"email", "account", "a", "v_bbbbbbbbbbbb"}, {"email", "account", "b", "v_aaaaaaaaaaaa"}}, "v_aaaaaaaaaaaa"},
  };
  for (const auto& c : cases) {
    Graph g({{{email("a"), email("b")}}, {{email("c"), email("b")}}}, 10, c.previous);
    auto out = resolve::resolve(g.input);
    EXPECT_EQ(persons(out), (std::vector<std::string>{c.kept, c.kept}));
    EXPECT_EQ(out.inherited_persons, 1u);
    ASSERT_EQ(out.cluster_vuids.size(), 1u);
    EXPECT_TRUE(out.cluster_vuids[0].inherited);
  }
}

TEST(Resolve, SplitLeavesTheIdWithTheLargerPart) {
  // a, b, f and c, d had v_x; e had v_y. {c, d, e} votes v_x twice and v_y
  // once, loses v_x to {a, b, f} and gets a new id, not v_y.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> previous = {
      {"email", "account", "a", "v_xxxxxxxxxxxx"}, {"email", "account", "b", "v_xxxxxxxxxxxx"},
      {"email", "account", "f", "v_xxxxxxxxxxxx"}, {"email", "account", "c", "v_xxxxxxxxxxxx"},
      {"email", "account", "d", "v_xxxxxxxxxxxx"}, {"email", "account", "e", "v_yyyyyyyyyyyy"}};
  Graph g({{{email("a"), email("b"), email("f")}}, {{email("c"), email("d"), email("e")}}}, 10, previous);
  auto out = resolve::resolve(g.input);
  EXPECT_EQ(persons(out), (std::vector<std::string>{"v_xxxxxxxxxxxx", minted(email("c"))}));
  // Equal halves: the smaller representative label keeps the id.
  Graph even({{{email("d")}}, {{email("c")}}}, 10,
             {{"email", "account", "c", "v_xxxxxxxxxxxx"}, {"email", "account", "d", "v_xxxxxxxxxxxx"}});
  out = resolve::resolve(even.input);
  EXPECT_EQ(persons(out), (std::vector<std::string>{minted(email("d")), "v_xxxxxxxxxxxx"}));
}

TEST(Resolve, AccountFallbackOfInheritance) {
  const Id own{"shop_user_id", "source/s1", "7"};
  const Id account{"shop_user_id", "account", "7"};
  const std::tuple<std::string, std::string, std::string, std::string> published = {"shop_user_id", "account", "7",
                                                                                    "v_pppppppppppp"};
  struct Case {
    std::vector<Record> records;
    bool scoped;
    std::vector<std::string> persons;
  } cases[] = {
      {{{{own}}}, true, {"v_pppppppppppp"}},
      // The account-scoped identifier is itself in this run: it inherits,
      // the source-scoped one does not.
      {{{{own}}, {{account}}}, true, {minted(own), "v_pppppppppppp"}},
      // Unscoped: only a node whose own scope is "account" falls back.
      {{{{own}}}, false, {minted(own)}},
  };
  for (const auto& c : cases) {
    Graph g(c.records, 10, {published}, c.scoped);
    EXPECT_EQ(persons(resolve::resolve(g.input)), c.persons) << c.records.size() << c.scoped;
  }
  Graph loose({{{Id{"shop_user_id", "account", "9"}}}}, 10, {{"shop_user_id", "source/s1", "9", "v_qqqqqqqqqqqq"}},
              false);
  EXPECT_EQ(persons(resolve::resolve(loose.input)), (std::vector<std::string>{"v_qqqqqqqqqqqq"}));
}

TEST(Resolve, MintedIdThatClashesIsMintedAgain) {
  const auto plain = minted(email("a@x.com"));
  // A previous person that no identifier of this run votes for holds the id
  // that a@x.com's new person would get.
  Graph g({{{email("a@x.com")}}, {{email("b@x.com")}}}, 10, {{"email", "account", "gone@x.com", plain}});
  auto out = resolve::resolve(g.input);
  EXPECT_EQ(persons(out), (std::vector<std::string>{"v_23d865426caf", minted(email("b@x.com"))}));
  EXPECT_EQ(resolve::mint("account|email|a@x.com", std::string(kRunAt) + "|1"), "v_23d865426caf");
  EXPECT_EQ(out.inherited_persons, 0u);
}

// Lists filled from pairs met in any order hold what lists added record by
// record hold; a pair of no record, or a second pass that misses or adds a
// pair, is told.
TEST(RecordNodes, PairsPlacedInAnyOrderGiveTheSortedLists) {
  using Pairs = std::vector<std::pair<std::size_t, std::uint32_t>>;
  const Pairs pairs = {{2, 7}, {0, 3}, {2, 1}, {0, 1}, {3, 0}, {2, 4}};
  resolve::RecordNodes added;
  for (const auto& list : std::vector<std::vector<std::uint32_t>>{{1, 3}, {}, {1, 4, 7}, {0}, {}})
    added.add_record(list);
  struct Case {
    const char* name;
    Pairs first, second;
    bool whole;
  };
  const Case cases[] = {
      {"the same pairs", pairs, Pairs(pairs.rbegin(), pairs.rend()), true},
      {"a pair missed", pairs, Pairs(pairs.begin() + 1, pairs.end()), false},
      {"a pair more", pairs,
       [&] {
         auto p = pairs;
         p.emplace_back(3, 5);
         return p;
       }(),
       false},
      {"a pair moved", pairs,
       [&] {
         auto p = pairs;
         p[4] = {2, 0};
         return p;
       }(),
       false},
  };
  for (const auto& c : cases) {
    resolve::RecordNodes placed;
    placed.start_counts(5);
    for (const auto& [record, node] : c.first) ASSERT_TRUE(placed.count(record)) << c.name;
    placed.open();
    bool fine = true;
    for (const auto& [record, node] : c.second) fine = fine && placed.place(record, node);
    fine = fine && placed.close();
    EXPECT_EQ(fine, c.whole) << c.name;
    if (!c.whole) continue;
    ASSERT_EQ(placed.size(), added.size()) << c.name;
    for (std::size_t r = 0; r < added.size(); ++r) {
      EXPECT_TRUE(std::ranges::equal(placed[r], added[r])) << c.name << " " << r;
    }
  }
  resolve::RecordNodes outside;
  outside.start_counts(2);
  EXPECT_FALSE(outside.count(2));
  outside.open();
  EXPECT_FALSE(outside.place(0, 1));
}

}  // namespace

// What publishing 500 selected Google Ads changes costs over the benchmarks'
// mirror of 50,000 objects (support/google_ads_mirror.hpp; 500 keywords with
// a new bid): building the change list alone,
// then the validate and publish routes over the engine's socket against a
// loopback stand-in of the publish endpoint, against the same run posting the
// same two bodies to that stand-in directly through the engine's HTTP client,
// decoding each answer: the least any program publishing these changes does,
// with no mirror read, check or record of its own. Each of five rounds publishes
// the next bid of the same keywords; every figure is the median of its five
// rounds. Goals: build_ms at most 50, ratio at most 1.5.
//
//   bench_google_ads_publish   build_ms= validate_ms= publish_ms= ref_ms= ratio=
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <date/date.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include "engine/api/router.hpp"
#include "engine/control/control_db.hpp"
#include "engine/control/google_ads.hpp"
#include "engine/control/settings.hpp"
#include "engine/control/sources.hpp"
#include "engine/google_ads_publish/change_list.hpp"
#include "engine/google_ads_pull/type_access.hpp"
#include "engine/http_client/http_client.hpp"
#include "engine/platform/keychain_items.hpp"
#include "engine/secrets/secret_store.hpp"
#include "engine/state/engine_state.hpp"
#include "engine/workspace/workspace.hpp"
#include "fake_provider.hpp"
#include "rt/runtime.hpp"
#include "sqlite/sqlite.hpp"
#include "support/fake_publish_endpoint.hpp"
#include "support/google_ads_mirror.hpp"
#include "support/socket_client.hpp"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace gp = tarvo_engine::google_ads_publish;

constexpr int kSelected = 500;
constexpr int kRounds = 5;
constexpr const char* kCustomer = bench_google_ads::kCustomer;

class MemoryKeychain : public tarvo_engine::platform::KeychainItems {
 public:
  using OsStatus = tarvo_engine::platform::OsStatus;
  std::expected<std::string, OsStatus> copy(std::string_view s, std::string_view a) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(key(s, a));
    if (it == items_.end()) return std::unexpected(tarvo_engine::platform::kSecItemNotFound);
    return it->second;
  }
  OsStatus add(std::string_view s, std::string_view a, std::string_view d) override {
    std::lock_guard lock(mutex_);
    return items_.emplace(key(s, a), std::string(d)).second ? 0 : tarvo_engine::platform::kSecDuplicateItem;
  }
  OsStatus update(std::string_view s, std::string_view a, std::string_view d) override {
    std::lock_guard lock(mutex_);
    items_[key(s, a)] = d;
    return 0;
  }
  OsStatus remove(std::string_view s, std::string_view a) override {
    std::lock_guard lock(mutex_);
    return items_.erase(key(s, a)) ? 0 : tarvo_engine::platform::kSecItemNotFound;
  }
  std::string describe() const override { return "memory"; }

 private:
  static std::string key(std::string_view s, std::string_view a) { return std::string(s) + "\n" + std::string(a); }
  std::mutex mutex_;
  std::map<std::string, std::string> items_;
};

struct Generated {
  std::vector<gp::Object> objects;
  std::vector<gp::Selection> selections;
};

// Round r's bid of keyword k, as the edit store keeps it (a text, like
// Google's int64 values); round -1 is the pulled bid.
std::string bid(int round, int k) { return round < 0 ? "1000000" : std::to_string(2000000 + 1000000 * round + k); }

// The selections of a round: every keyword's bid moved from the last
// round's to this round's.
std::vector<gp::Selection> selections(int round) {
  std::vector<gp::Selection> out;
  for (int k = 0; k < kSelected; ++k)
    out.push_back(
        gp::Selection{bench_google_ads::keyword_name(k), "cpc_bid_micros", {bid(round - 1, k), bid(round, k)}});
  return out;
}

// The account with the first round's bid on the first 500 keywords.
Generated generate() {
  Generated g{bench_google_ads::account(), selections(0)};
  std::map<std::string, std::string> edited;
  for (const auto& s : g.selections) edited[s.resource_name] = s.expected.local.get<std::string>();
  for (auto& o : g.objects)
    if (auto it = edited.find(o.resource_name); it != edited.end()) o.local = Json{{"cpc_bid_micros", it->second}};
  return g;
}

// The round's local bids written over the stored keywords.
bool edit(tarvo_engine::control::ControlDb& db, const std::vector<gp::Selection>& picks) {
  tarvo_engine::control::ControlDb::Hold hold(db);
  auto& conn = hold.connection();
  if (!conn.exec("BEGIN")) return false;
  auto st = conn.prepare("UPDATE google_ads_objects SET local = ?2 WHERE source_id = 'g' AND resource_name = ?1");
  if (!st) return false;
  for (const auto& s : picks) {
    st->reset();
    Json local{{"cpc_bid_micros", s.expected.local}};
    if (!st->bind(1, s.resource_name) || !st->bind(2, local.dump()) || !st->run()) return false;
  }
  return static_cast<bool>(conn.exec("COMMIT"));
}

bool store(tarvo_engine::control::ControlDb& db, const Generated& g,
           const tarvo_engine::google_ads_types::TypeList& types) {
  bench_google_ads::seed(db, "g");
  {
    tarvo_engine::control::ControlDb::Hold hold(db);
    if (!tarvo_engine::control::google_ads::save_types(hold.connection(), types, "2026-01-01T00:00:00Z")) return false;
  }
  return edit(db, g.selections);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class Fn>
double ms_of(Fn&& fn) {
  auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_google_ads_publish: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  auto version = tarvo_engine::google_ads_pull::api_version();
  if (!version) return fail(version.error().message());
  auto types = bench_google_ads::types(*version);
  Generated g = generate();

  // The change list alone, best of five.
  double build_ms = 1e18;
  std::size_t built = 0;
  for (int i = 0; i < 5; ++i) {
    build_ms = std::min(build_ms, ms_of([&] {
                          auto r = gp::build_changes(types, g.objects, g.selections);
                          built = r ? r->size() : 0;
                        }));
  }
  if (built != kSelected) return fail("the change list has " + std::to_string(built) + " changes");

  char tmpl[] = "/tmp/tarvo-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return fail("no folder under /tmp");
  const std::filesystem::path dir = tmpl;
  std::map<std::string, Json> account;
  for (const auto& o : g.objects) account[o.resource_name] = o.google.get();
  std::mutex mutex;
  tarvo_engine::test::FakePublishEndpoint endpoint(types, kCustomer, std::move(account));
  test_support::FakeProvider google;
  std::vector<std::string> bodies;
  google.script([&](const test_support::Call& c) {
    std::lock_guard lock(mutex);
    bodies.push_back(c.body);
    Json body = Json::parse(c.body, nullptr, false);
    if (body.is_discarded()) return test_support::Reply::json(400, R"({"message":"not JSON"})");
    return test_support::Reply::json(200, endpoint.answer(body).dump());
  });

  std::vector<double> validate_ms;
  std::vector<double> publish_ms;
  {
    auto runtime = rt::Runtime::create({.workers = 2});
    if (!runtime) return fail(runtime.error().chain());
    auto ws = tarvo_engine::workspace::Workspace::open(tarvo_engine::workspace::WorkspacePaths{dir / "ws"});
    if (!ws) return fail(ws.error().chain());
    if (!tarvo_engine::control::set_setting((*ws)->control(), "ads_manager_enabled", "on"))
      return fail("could not turn Ads Manager on");
    if (!store((*ws)->control(), g, types)) return fail("could not store the mirror");
    tarvo_engine::api::StartOptions options;
    options.assertion = std::make_unique<bench_support::NoSleep>();
    options.budget = 1024ull << 20;
    options.keychain = std::make_shared<MemoryKeychain>();
    options.overrides.connector_bases["google_ads"] = google.base_url();
    options.overrides.sign_in_base = google.base_url() + "/sign-in/";
    auto state = tarvo_engine::api::EngineState::create(std::move(*ws), std::move(options), false, **runtime);
    const auto expires =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + std::chrono::hours(1));
    if (!state->secrets()->save("source:g", Json{{"access_token", "bench"},
                                                 {"refresh_token", "bench"},
                                                 {"expires_at", date::format("%FT%TZ", expires)}}))
      return fail("could not keep the token");
    {
      bench_support::Served served(**runtime, dir / "engine.sock", tarvo_engine::api::router(state),
                                   bench_support::engine_options());
      bench_support::KeepAliveClient client(dir / "engine.sock");
      for (int round = 0; round < kRounds; ++round) {
        const auto round_picks = selections(round);
        if (round > 0 && !edit(state->control(), round_picks)) return fail("could not edit the mirror");
        Json picks = Json::array();
        for (const auto& s : round_picks) picks.push_back(gp::to_json(s));
        std::string answer;
        unsigned status = 0;
        validate_ms.push_back(
            ms_of([&] { status = client.post("/v1/ads/google/g/publish/validate", picks.dump(), &answer); }));
        if (status != 200) return fail("validate answered " + std::to_string(status) + ": " + answer.substr(0, 300));
        const Json validated = Json::parse(answer, nullptr, false);
        if (!validated.is_object() || !validated.contains("id"))
          return fail("validate answered " + answer.substr(0, 300));
        const std::string id = validated["id"];
        publish_ms.push_back(ms_of([&] { status = client.post("/v1/ads/google/g/publish/" + id, "", &answer); }));
        const Json published = Json::parse(answer, nullptr, false);
        if (status != 200 || !published.is_object() || published["state"] != "confirmed")
          return fail("publish answered " + std::to_string(status) + ": " + answer.substr(0, 300));
      }
    }
    state.reset();
  }

  // Each round's two bodies posted to the stand-in directly (the publish
  // proof is accepted once more; the stand-in's copy already holds the
  // values).
  auto http = tarvo_engine::http_client::Client::create({.user_agent = "bench"});
  if (!http || bodies.size() != 2 * kRounds) return fail("the stand-in did not get two bodies a round");
  const std::string url = google.base_url() + std::string("/test-changes/") + kCustomer;
  // A copy: the stand-in keeps recording what it is sent.
  const std::vector<std::string> sent = bodies;
  bool answered = true;
  std::vector<double> ref_ms;
  for (int round = 0; round < kRounds; ++round) {
    ref_ms.push_back(ms_of([&] {
      for (int i = 0; i < 2; ++i) {
        auto r = (*http)->send({.method = "POST",
                                .url = url,
                                .headers = {{"Content-Type", "application/json"}},
                                .body = sent[2 * round + i]});
        answered = answered && r && r->status == 200;
        // Decoded as the engine decodes Google's answer.
        if (r) answered = answered && !Json::parse(r->body, nullptr, false).is_discarded();
      }
    }));
  }
  if (!answered) return fail("the stand-in refused a body posted to it directly");
  std::filesystem::remove_all(dir);
  const double validate = median(validate_ms);
  const double publish = median(publish_ms);
  const double ref = median(ref_ms);
  std::printf("bench_google_ads_publish   build_ms=%.1f validate_ms=%.1f publish_ms=%.1f ref_ms=%.1f ratio=%.2f\n",
              build_ms, validate, publish, ref, (validate + publish) / ref);
  return 0;
}

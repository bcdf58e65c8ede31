// What a Google Ads pull and the editing of its mirror cost on an account of
// 50,000 objects (200 campaigns, 5,000 ad groups, 35,000 keywords, 9,800
// ads), served as Google's search answer pages in the process.
//
//   bench_google_ads   pull_s= raw_s= ratio= lock_max_ms= drafts_ms= edit_ms= fit_ms=
//
// pull_s: the pages read into mirrored objects and saved into an empty
// mirror (no copy written: the save inserts them), then, over 2,000 local
// edits, a second read staged and merged: its copy written in runs before
// the Google Ads lock, each write's copy from the log into the database
// file and the clearing of copies taken in after it is released, as the
// engine does; all of it counted.
// raw_s, same run: the same objects as JSON rows inserted in one
// transaction into a copy of google_ads_objects, twice.
// The copy is the table itself in a database of its own, made by the same
// schema steps: its primary key and indexes are what every store into the
// mirror has to keep. The reference is the fastest plain store found for
// it: the rows put in key order and inserted 128 to a statement (the last
// few by a shorter one), each object's JSON written as it goes in. One row
// to a statement, the same rows take about 1.6 times as long. Into a table
// made by CREATE TABLE AS, which has no keys, they take about 0.6 times as
// long, but no mirror could be kept in such a table.
// Goal: ratio at most 2. lock_max_ms: the longest single hold of the
// Google Ads lock (one save or one merge), goal at most 500. With the
// 2,000 edits: the drafts view (goal 50 ms) and one edit (median, goal
// 20 ms). fit_ms: fitting the built-in view catalogue to a type list that
// every view fits (median of 101, goal at most 5 ms).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "engine/control/control_db.hpp"
#include "engine/google_ads_edits/actions.hpp"
#include "engine/google_ads_edits/drafts.hpp"
#include "engine/google_ads_pull/mirror.hpp"
#include "engine/google_ads_pull/reads.hpp"
#include "engine/google_ads_views/fit.hpp"
#include "sqlite/sqlite.hpp"
#include "support/google_ads_mirror.hpp"
#include "support/google_ads_view_types.hpp"

namespace {

namespace ge = tarvo_engine::google_ads_edits;
namespace gp = tarvo_engine::google_ads_pull;
using tarvo_engine::control::ControlDb;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

template <class T, class E>
T must(std::expected<T, E> r, const char* what) {
  if (!r) {
    if constexpr (std::is_same_v<E, errs::Error>) {
      std::fprintf(stderr, "%s: %s\n", what, r.error().chain().c_str());
    } else {
      std::fprintf(stderr, "%s failed\n", what);
    }
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The Google Ads source both databases hold.
constexpr const char* kSource =
    "INSERT INTO sources (id, name, connector, config, created_at, updated_at) VALUES ('g', 'Ads', 'google_ads', "
    "'{\"customer_id\":\"1234567890\"}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')";

std::unique_ptr<ControlDb> open(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  return must(ControlDb::open(dir / "control.sqlite"), "open");
}

std::vector<tarvo_engine::control::google_ads::MirroredObject> read(const gp::Post& post,
                                                                    const tarvo_engine::google_ads_types::TypeList& t) {
  return must(gp::read_account(post, t, bench_google_ads::kCustomer), "read");
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("bench_google_ads_{}", ::getpid());
  std::filesystem::remove_all(dir);
  auto types = bench_google_ads::types("v23");
  auto objects = bench_google_ads::account();
  auto post = bench_google_ads::search_pages(objects);
  std::mutex google_ads_lock;
  double lock_max_ms = 0;

  auto db = open(dir / "pull");
  {
    ControlDb::Hold hold(*db);
    must(hold.connection().exec(kSource), "source");
  }
  gp::FetchedCopy copy{
      {bench_google_ads::kCustomer, "v23", "2026-12-01T00:00:00Z", 1'796'083'200'000'000}, std::nullopt, {}};
  // A pull into the empty mirror.
  auto t0 = Clock::now();
  copy.objects = read(post, types);
  {
    auto ready = gp::prepare(copy);
    auto generation = must(gp::write_copy(*db, "g", ready), "write");
    {
      std::lock_guard lock(google_ads_lock);
      auto held = Clock::now();
      ControlDb::Hold hold(*db);
      must(gp::save_fetch(hold.connection(), "g", ready, generation), "save");
      lock_max_ms = std::max(lock_max_ms, ms_since(held));
    }
    gp::settle(*db, "g", generation);
  }
  double pull_s = seconds_since(t0);

  // 2,000 edits: keyword statuses, one change set each.
  std::vector<double> edit_ms;
  for (int i = 0; i < 2'000; ++i) {
    Json paused = "PAUSED";
    auto e0 = Clock::now();
    std::lock_guard lock(google_ads_lock);
    must(ge::record_change_set(*db, "g", std::nullopt, {{bench_google_ads::keyword_name(i * 17), "status", paused}}),
         "edit");
    edit_ms.push_back(ms_since(e0));
  }
  std::nth_element(edit_ms.begin(), edit_ms.begin() + edit_ms.size() / 2, edit_ms.end());
  double edit_median = edit_ms[edit_ms.size() / 2];
  double drafts_ms = 1e18;
  for (int i = 0; i < 5; ++i) {
    auto d0 = Clock::now();
    auto view = must(ge::drafts(*db, "g"), "drafts");
    drafts_ms = std::min(drafts_ms, ms_since(d0));
    if (view.drafts.size() != 2'000) {
      std::fprintf(stderr, "drafts: %zu edits\n", view.drafts.size());
      return 1;
    }
  }

  // A staged pull over the edits, then its merge.
  auto t1 = Clock::now();
  copy.objects = read(post, types);
  copy.record.fetched_at = "2026-12-02T00:00:00Z";
  {
    auto ready = gp::prepare(copy);
    auto generation = must(gp::write_copy(*db, "g", ready), "write");
    {
      std::lock_guard lock(google_ads_lock);
      auto held = Clock::now();
      ControlDb::Hold hold(*db);
      bool waits = must(gp::save_fetch(hold.connection(), "g", ready, generation), "stage");
      lock_max_ms = std::max(lock_max_ms, ms_since(held));
      if (!waits) {
        std::fprintf(stderr, "stage: the copy did not wait for a choice\n");
        return 1;
      }
    }
    gp::settle(*db, "g", generation);
  }
  {
    std::lock_guard lock(google_ads_lock);
    auto held = Clock::now();
    ControlDb::Hold hold(*db);
    auto outcome = must(gp::apply_checked(hold.connection(), "g", bench_google_ads::kCustomer, false), "merge");
    lock_max_ms = std::max(lock_max_ms, ms_since(held));
    if (outcome != gp::ApplyOutcome::Applied) {
      std::fprintf(stderr, "merge: not applied\n");
      return 1;
    }
  }
  gp::settle(*db, "g");
  pull_s += seconds_since(t1);

  // The reference: the same rows into the keyed table, in key order, 128 to a
  // statement, in one transaction, twice.
  auto raw_db = open(dir / "raw");
  double raw_s = 0;
  {
    ControlDb::Hold hold(*raw_db);
    auto& conn = hold.connection();
    must(conn.exec(kSource), "source");
    constexpr std::size_t kRows = 128;
    auto statement = [&](std::size_t rows) {
      std::string sql =
          "INSERT INTO google_ads_objects (source_id, resource, resource_name, parent, google, local, state, "
          "removed_in_google, pulled_at) VALUES ";
      for (std::size_t k = 0; k < rows; ++k)
        sql += fmt::format("{}('g', ?{}, ?{}, ?{}, ?{}, '{{}}', 'pulled', 0, '2026-12-01T00:00:00Z')", k ? ", " : "",
                           4 * k + 1, 4 * k + 2, 4 * k + 3, 4 * k + 4);
      return must(conn.prepare(sql), "prepare");
    };
    for (int round = 0; round < 2; ++round) {
      must(conn.exec("DELETE FROM google_ads_objects"), "clear");
      auto r0 = Clock::now();
      std::vector<const tarvo_engine::control::google_ads::MirroredObject*> in_order;
      in_order.reserve(objects.size());
      for (const auto& o : objects) in_order.push_back(&o);
      std::sort(in_order.begin(), in_order.end(),
                [](const auto* a, const auto* b) { return a->resource_name < b->resource_name; });
      auto tx = must(sqlite::Transaction::begin(conn), "begin");
      auto full = statement(kRows);
      std::vector<std::string> texts(kRows);
      for (std::size_t at = 0; at < in_order.size(); at += kRows) {
        const std::size_t rows = std::min(kRows, in_order.size() - at);
        std::optional<sqlite::Statement> tail;
        if (rows < kRows) tail.emplace(statement(rows));
        auto& st = tail ? *tail : full;
        st.reset();
        for (std::size_t k = 0; k < rows; ++k) {
          const auto& o = *in_order[at + k];
          texts[k] = o.google.get().dump();
          const int first = static_cast<int>(4 * k + 1);
          must(st.bind(first, o.resource), "bind");
          must(st.bind(first + 1, o.resource_name), "bind");
          must(st.bind(first + 2, o.parent), "bind");
          must(st.bind(first + 3, std::string_view(texts[k])), "bind");
        }
        must(st.run(), "insert");
      }
      must(tx.commit(), "commit");
      raw_s += seconds_since(r0);
    }
  }

  // Fitting, with the catalogue already loaded: every view kept.
  const auto& catalogue = tarvo_engine::google_ads_views::catalogue();
  auto fit_types = test_support::view_types(catalogue);
  std::vector<double> fit_ms;
  for (int i = 0; i < 101; ++i) {
    auto f0 = Clock::now();
    auto fitted = tarvo_engine::google_ads_views::for_types(fit_types);
    fit_ms.push_back(ms_since(f0));
    if (fitted.views.size() != catalogue.views.size()) {
      std::fprintf(stderr, "fit: %zu of %zu views kept\n", fitted.views.size(), catalogue.views.size());
      return 1;
    }
  }
  std::sort(fit_ms.begin(), fit_ms.end());

  std::printf(
      "bench_google_ads   pull_s=%.3f raw_s=%.3f ratio=%.2f lock_max_ms=%.1f drafts_ms=%.2f edit_ms=%.2f fit_ms=%.3f\n",
      pull_s, raw_s, pull_s / raw_s, lock_max_ms, drafts_ms, edit_median, fit_ms[fit_ms.size() / 2]);
  std::filesystem::remove_all(dir);
  return 0;
}

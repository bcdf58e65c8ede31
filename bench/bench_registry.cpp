// The semantic registry's build over generated workspaces of 30 sources and
// 250 or 500 mapped raw tables (12 columns of mixed types each, nested ones
// and quoted names among them), 200 model views, 300 catalog events of 20
// properties, 30 computed properties and 50 saved metrics. The control
// database's records are handed to the builder from memory, as a warm build
// finds them (the event catalog cached); the warehouse is a real one, so the
// relation lookups are what they are in the engine.
//
// Prints one line:
//   build_ms_250=… build_ms_500=… catalog_ms=… ratio_catalog=… ratio_250=…
// catalog_ms is the reference, measured in the same run: one hand-written
// read of duckdb_columns() over the 500-table warehouse. Each figure is the
// best of its rounds. `--rounds N` (default 7).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "duck/duck.hpp"
#include "engine/semantic/builder.hpp"
#include "ingest/duckdb/warehouse_open.hpp"
#include "sqltext/quote.hpp"

namespace {

namespace sem = tarvo_engine::semantic;
namespace control = tarvo_engine::control;
namespace catalog = tarvo_engine::catalog;
using Json = nlohmann::ordered_json;
template <class T>
using R = std::expected<T, errs::Error>;

constexpr int kSources = 30;
constexpr int kViews = 200;
constexpr int kEventNames = 10;  // per source: 300 events
constexpr int kPropertiesPerEvent = 20;
constexpr int kComputed = 30;
constexpr int kMetrics = 50;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_registry: %s\n", what.c_str());
  std::exit(1);
}

std::string source_id(int s) { return fmt::format("src-{:02}", s); }

// A raw table's name; every seventh holds a double quote and a blank.
std::string table_name(int t) {
  return t % 7 == 0 ? fmt::format("shop \"{}\" orders", t) : fmt::format("src{:02}_t{:03}", t % kSources, t);
}

class Workspace : public sem::Inputs {
 public:
  explicit Workspace(int tables) {
    auto opened = tarvo_ingest::duckdb::open_in_memory();
    if (!opened) fail(opened.error().chain());
    conn_.emplace(std::move(*opened));
    std::string sql = "CREATE SCHEMA raw; CREATE SCHEMA models; CREATE SCHEMA tarvo;";
    for (int t = 0; t < tables; ++t) {
      sql += fmt::format(
          "CREATE TABLE {} (id BIGINT, name VARCHAR, amount DOUBLE, price DECIMAL(18, 2), created_at TIMESTAMP, "
          "day DATE, paid BOOLEAN, tags VARCHAR[], meta STRUCT(a INTEGER, \"b c\" VARCHAR), "
          "attrs MAP(VARCHAR, INTEGER), payload JSON, \"Quoted \"\"Col\"\"\" VARCHAR);",
          sqltext::qualified("raw", table_name(t)));
    }
    for (int v = 0; v < kViews; ++v) {
      sql +=
          fmt::format("CREATE VIEW models.view_{:03} AS SELECT id, name, amount * 2 AS doubled, meta.a AS a FROM {};",
                      v, sqltext::qualified("raw", table_name(v % tables)));
    }
    sql +=
        "CREATE VIEW models.events AS SELECT 'purchase' AS event_name, 'src-00' AS source_id, "
        "TIMESTAMP '2026-01-01' AS \"timestamp\", CAST('{}' AS JSON) AS properties, 'u' AS user_id, 'v' AS vuid;"
        "CREATE VIEW models.customers AS SELECT 'v' AS vuid, 'a@b.c' AS email;"
        "CREATE VIEW models.ads AS SELECT DATE '2026-01-01' AS v_date, 'google' AS v_ad_platform, "
        "'c' AS v_campaign_name, 1.5::DOUBLE AS v_spend, 10::BIGINT AS v_clicks;";
    if (auto made = conn_->query(sql); !made) fail(made.error().chain());

    for (int s = 0; s < kSources; ++s) {
      sources_.push_back({.id = source_id(s),
                          .name = fmt::format("Source {}", s),
                          .connector = s % 3 == 0 ? "shopify" : fmt::format("conn_{}", s % 5),
                          .state = "active"});
    }
    const char* types[] = {"event", "user", "ad_data"};
    for (int t = 0; t < tables; ++t) {
      control::SemanticMapping m;
      m.id = fmt::format("map-{:04}", t);
      m.input_type = "source";
      m.source_id = source_id(t % kSources);
      m.table_schema = "raw";
      m.table_name = table_name(t);
      m.data_type = types[t % 3];
      if (t % 3 == 1) m.key_system = t % 2 == 0 ? "tarvo_id" : "email";
      if (t % 50 == 0) m.drift_error = "Column \"amount\" is not in the table.";
      m.created_at = fmt::format("2026-01-01T00:{:02}:{:02}Z", t / 60 % 60, t % 60);
      mappings_.push_back(std::move(m));
    }
    for (int v = 0; v < kViews; ++v) {
      control::Model m;
      m.id = fmt::format("model-{:03}", v);
      m.name = m.id;
      m.slug = fmt::format("view_{:03}", v);
      if (v % 10 == 0) m.source_model = "google_ad_data_daily";
      if (v % 4 == 0) m.source_id = source_id(v % kSources);
      models_.push_back(std::move(m));
    }
    for (int s = 0; s < kSources; ++s) {
      for (int e = 0; e < kEventNames; ++e) {
        catalog::CatalogEvent ev;
        ev.event_name = fmt::format("event_{}", e);
        ev.source_id = source_id(s);
        ev.subject_id = "event:" + ev.event_name;
        if (e == 0) ev.display_name = "First";
        events_.push_back(ev);
        for (int p = 0; p < kPropertiesPerEvent; ++p) {
          catalog::CatalogProperty prop;
          prop.event_name = ev.event_name;
          prop.source_id = ev.source_id;
          prop.property = fmt::format("prop_{:02}", p);
          prop.subject_id = ev.subject_id + "/prop:" + prop.property;
          prop.data_type = p % 2 == 0 ? "string" : "number";
          if (p % 9 == 0) prop.status = "hidden";
          properties_.push_back(std::move(prop));
        }
      }
    }
    for (int c = 0; c < kComputed; ++c) {
      Json config = Json::object();
      config["kind"] = c % 3 == 0 ? "classifier" : "formula";
      config["propertySource"] = c % 2 == 0 ? "events" : "users";
      config["dimension"] = c % 3 == 0 ? "channel" : fmt::format("d{}", c);
      computed_.push_back({.id = fmt::format("cp-{:02}", c),
                           .name = fmt::format("Computed {}", c),
                           .view_name = fmt::format("computed_{:02}", c),
                           .config = std::move(config),
                           .status = c % 5 == 0 ? "attention" : "live"});
    }
    for (int m = 0; m < kMetrics; ++m) {
      control::metrics::SavedMetric metric;
      metric.id = fmt::format("metric-{:02}", m);
      metric.name = metric.id;
      metric.status = m % 4 == 0 ? "draft" : "active";
      metric.format = "number";
      metric.definition = R"({"version":2,"reportType":"segmentation"})";
      metric.updated_at = "2026-12-01T00:00:00Z";
      metrics_.push_back(std::move(metric));
    }
    attribution_ = {{.id = "am-1", .name = "Last click", .is_default = true, .current_version_id = "v1"}};
  }

  duck::Connection& connection() { return *conn_; }

  R<duck::Connection> reader() override { return conn_->clone(); }
  std::string workspace_id() override { return "bench"; }
  R<std::optional<std::string>> setting(std::string_view key) override {
    if (key == "reporting_currency") return std::optional<std::string>("EUR");
    return std::optional<std::string>("Europe/Berlin");
  }
  std::optional<std::string> system_time_zone() override { return std::nullopt; }
  R<std::vector<control::sources::Source>> sources() override { return sources_; }
  R<std::vector<control::Model>> models() override { return models_; }
  R<std::vector<control::SemanticMapping>> semantic_mappings() override { return mappings_; }
  R<std::vector<catalog::CatalogEvent>> catalog_events() override { return events_; }
  R<std::vector<catalog::CatalogProperty>> catalog_properties() override { return properties_; }
  R<control::Definitions> definitions() override { return control::Definitions{}; }
  R<std::vector<sem::UserFeature>> active_user_features() override { return std::vector<sem::UserFeature>{}; }
  R<std::vector<sem::CustomerProperty>> customer_properties() override { return std::vector<sem::CustomerProperty>{}; }
  R<std::optional<control::UserMapping>> user_mapping(std::string_view) override {
    return std::optional<control::UserMapping>();
  }
  R<std::vector<control::ComputedProperty>> computed_properties() override { return computed_; }
  R<std::vector<sem::AttributionModel>> attribution_models() override { return attribution_; }
  R<std::optional<sem::AttributionSettings>> attribution_settings() override {
    return std::optional<sem::AttributionSettings>();
  }
  R<std::optional<sem::AttributionModelVersion>> attribution_model_version(std::string_view id) override {
    return std::optional<sem::AttributionModelVersion>(sem::AttributionModelVersion{
        .id = std::string(id), .model_id = "am-1", .channel_grouping_id = "cp-00", .definition = Json::object()});
  }
  R<std::vector<control::metrics::SavedMetric>> saved_metrics() override { return metrics_; }
  bool valid_metric_definition(std::string_view) override { return true; }

 private:
  std::optional<duck::Connection> conn_;
  std::vector<control::sources::Source> sources_;
  std::vector<control::Model> models_;
  std::vector<control::SemanticMapping> mappings_;
  std::vector<catalog::CatalogEvent> events_;
  std::vector<catalog::CatalogProperty> properties_;
  std::vector<control::ComputedProperty> computed_;
  std::vector<sem::AttributionModel> attribution_;
  std::vector<control::metrics::SavedMetric> metrics_;
};

template <class F>
double best_ms(int rounds, F&& once) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    once();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

// A build, checked: every mapped relation is described.
double build_ms(Workspace& ws, int rounds, std::size_t tables) {
  std::string revision;
  double ms = best_ms(rounds, [&] {
    auto built = sem::builder::build(ws);
    if (!built) fail(built.error().chain());
    if (built->document.tables.size() != tables + 3) {
      fail(fmt::format("{} relations described, {} expected", built->document.tables.size(), tables + 3));
    }
    if (!revision.empty() && revision != built->document.revision) fail("two builds gave two revisions");
    revision = built->document.revision;
  });
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  Workspace small(250);
  Workspace large(500);
  // Warm: the first build of each pays for the catalogue's first read.
  build_ms(small, 1, 250);
  build_ms(large, 1, 500);
  double b250 = build_ms(small, rounds, 250);
  double b500 = build_ms(large, rounds, 500);
  auto reader = large.connection().clone();
  if (!reader) fail(reader.error().chain());
  double catalog = best_ms(rounds, [&] {
    auto r = reader->query("SELECT schema_name, table_name, column_name, data_type FROM duckdb_columns()");
    if (!r) fail(r.error().chain());
    if (r->row_count() < 500 * 12) fail("the catalogue read missed columns");
  });
  std::printf("build_ms_250=%.1f build_ms_500=%.1f catalog_ms=%.1f ratio_catalog=%.2f ratio_250=%.2f\n", b250, b500,
              catalog, b500 / catalog, b500 / b250);
  return 0;
}

// The BigQuery answer kind: the REST API v2 methods the kit plays over the
// sheet's `bigquery` project (datasets, tables, table data, query jobs and
// their result pages), in the shapes of BigQuery's reference.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testkit/bigquery/jobs.hpp"
#include "testkit/bigquery/sql.hpp"
#include "testkit/serve/answer.hpp"

namespace tarvo_testkit::serve {

namespace {

using OJson = nlohmann::ordered_json;
namespace bq = tarvo_testkit::bigquery;

constexpr std::string_view kEtag = "a2l0RXRhZw==";
// The least a query is billed for: 10 MB ("Pricing", on-demand).
constexpr std::int64_t kLeastBilled = 10'485'760;

const char* state_of(std::uint16_t status) {
  switch (status) {
    case 400:
      return "INVALID_ARGUMENT";
    case 401:
      return "UNAUTHENTICATED";
    case 403:
      return "PERMISSION_DENIED";
    case 404:
      return "NOT_FOUND";
    default:
      return "INTERNAL";
  }
}

// BigQuery's error answer ("Troubleshooting errors"): the sheet's error
// body with the status, the reason and the message.
Answer refused(const Shared& shared, KitState& state, Call call, std::uint16_t status, std::string_view reason,
               std::string message) {
  OJson keys{{"status", status},
             {"reason", std::string(reason)},
             {"message", std::move(message)},
             {"state", state_of(status)}};
  return record_call(state, std::move(call),
                     Answer{std::make_shared<const OJson>(error_body(shared, keys, {})), status, {}});
}

Answer ok(KitState& state, Call call, OJson body) {
  return record_call(state, std::move(call), Answer{std::make_shared<const OJson>(std::move(body)), 200, {}});
}

const std::string* query_param(const Pairs& query, std::string_view name) {
  for (const auto& [n, v] : query) {
    if (n == name) return &v;
  }
  return nullptr;
}

const std::string* binding(const sheet::Bindings& b, std::string_view name) {
  for (const auto& [n, v] : b) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::optional<std::uint64_t> count_text(std::string_view s) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

const OJson* body_member(const OJson& body, std::string_view name) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(std::string(name));
  return it == body.end() ? nullptr : &*it;
}

std::string text_member(const OJson* object, std::string_view name) {
  const OJson* v = object ? body_member(*object, name) : nullptr;
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A page of `total` items: where it starts and how many it holds, from the
// page token (or startIndex) and maxResults; none when the token is not
// one of `scope`.
struct Page {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  // Whether the page was cut by BigQuery's own limit rather than at the
  // maxResults asked: only then is the connector owed the next page (a
  // preview of ten rows asks for ten and stops).
  bool owed = true;
};

std::optional<Page> page_of(const sheet::BigQuerySpec& spec, const Pairs& query, std::string_view scope,
                            std::optional<std::uint64_t> max_results, Call& call) {
  Page p;
  p.size = std::max<std::uint64_t>(spec.page_rows, 1);
  if (const std::string* m = query_param(query, "maxResults")) max_results = count_text(*m);
  if (max_results && *max_results > 0) {
    p.size = std::min(p.size, *max_results);
    p.owed = *max_results > spec.page_rows;
  }
  if (const std::string* token = query_param(query, "pageToken")) {
    call.page_in = *token;
    auto at = bq::token_offset(*token, scope);
    if (!at) return std::nullopt;
    p.offset = *at;
  } else if (const std::string* start = query_param(query, "startIndex")) {
    p.offset = count_text(*start).value_or(0);
  }
  return p;
}

OJson table_reference(const std::string& project, const std::string& dataset, const std::string& table) {
  return OJson{{"projectId", project}, {"datasetId", dataset}, {"tableId", table}};
}

OJson table_resource(const sheet::BigQuerySpec& spec, const std::string& dataset, const std::string& location,
                     const bq::Table& t, bool whole) {
  OJson out = OJson::object();
  out["kind"] = "bigquery#table";
  if (whole) out["etag"] = kEtag;
  out["id"] = fmt::format("{}:{}.{}", spec.project, dataset, t.id);
  if (whole)
    out["selfLink"] = fmt::format("https://bigquery.googleapis.com/bigquery/v2/projects/{}/datasets/{}/tables/{}",
                                  spec.project, dataset, t.id);
  out["tableReference"] = table_reference(spec.project, dataset, t.id);
  if (whole) {
    out["schema"] = OJson{{"fields", t.fields ? *t.fields : OJson::array()}};
    if (t.spec->type != "VIEW") {
      out["numBytes"] = std::to_string(t.bytes);
      out["numLongTermBytes"] = "0";
      out["numRows"] = std::to_string(t.rows.size());
    }
  }
  out["type"] = t.spec->type;
  if (t.spec->partitioning && *t.spec->partitioning) out["timePartitioning"] = **t.spec->partitioning;
  out["creationTime"] = "1735689600000";
  if (whole) {
    out["lastModifiedTime"] = "1735689600000";
    out["location"] = location;
  }
  return out;
}

const sheet::BigQueryDataset* dataset_named(const sheet::BigQuerySpec& spec, std::string_view name) {
  for (const auto& [n, d] : spec.datasets) {
    if (n == name) return &d;
  }
  return nullptr;
}

std::string location_of(const sheet::BigQuerySpec& spec, const sheet::BigQueryDataset& d) {
  return d.location.value_or(spec.location);
}

// What running a query gave: the job's result, or a refusal (BigQuery's
// answer, or the kit's violation).
struct QueryRefusal {
  bool violation = false;
  std::uint16_t status = 400;
  std::string reason;
  std::string message;
};

std::expected<bq::Job, QueryRefusal> run_query(const Shared& shared, const KitState& state, std::string_view project,
                                               const OJson& text, const OJson* parameters, const OJson* mode,
                                               const OJson* default_dataset) {
  const auto& spec = *shared.sheet.bigquery;
  auto invalid = [](std::string m) { return std::unexpected(QueryRefusal{false, 400, "invalidQuery", std::move(m)}); };
  auto violation = [](std::string m) { return std::unexpected(QueryRefusal{true, 0, {}, std::move(m)}); };
  if (!text.is_string()) return invalid("Query text is empty.");
  auto q = bq::sql::parse(text.get_ref<const std::string&>());
  if (!q) {
    if (q.error().fault == bq::sql::Fault::Unsupported) return violation(q.error().message);
    return invalid(q.error().message);
  }
  std::vector<bq::sql::Parameter> params;
  if (parameters && parameters->is_array() && !parameters->empty()) {
    if (!mode || *mode != "NAMED") {
      return violation("the query's parameters come without parameterMode NAMED (the kit reads named ones)");
    }
    for (const auto& p : *parameters) {
      bq::sql::Parameter one;
      one.name = text_member(&p, "name");
      one.type = text_member(body_member(p, "parameterType"), "type");
      const OJson* value = body_member(p, "parameterValue");
      one.value = value && body_member(*value, "value") ? *body_member(*value, "value") : OJson(nullptr);
      if (one.name.empty() || one.type.empty()) return invalid("Query parameters must have a name and a type.");
      params.push_back(std::move(one));
    }
  }
  if (spec.parameters_only) {
    for (const auto& literal : q->literals) {
      if (bq::sql::day_number(literal, false) || bq::sql::day_number(literal, true)) {
        return violation(
            fmt::format("the query writes the day '{}' into its SQL text: a value goes as a query parameter", literal));
      }
    }
  }
  if (q->table.empty()) {
    // Values alone: one row computed from no table, in BigQuery's default
    // location.
    static const OJson kNoFields = OJson::array();
    static const OJson kNoRow = OJson::object();
    auto row = bq::sql::select(*q, {.fields = &kNoFields, .row = &kNoRow, .suffix = {}}, params);
    if (!row) {
      if (row.error().fault == bq::sql::Fault::Unsupported) return violation(row.error().message);
      return invalid(row.error().message);
    }
    bq::Job job;
    job.project = std::string(project);
    job.location = "US";
    job.fields = row->fields;
    job.rows.push_back(std::move(row->values));
    job.running = spec.running_polls;
    return job;
  }
  // project.dataset.table, dataset.table, or a table of the default dataset.
  std::vector<std::string> parts;
  for (std::size_t from = 0;;) {
    auto dot = q->table.find('.', from);
    parts.push_back(q->table.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  std::string table_project(project), dataset;
  if (parts.size() == 3) {
    table_project = parts[0];
    dataset = parts[1];
  } else if (parts.size() == 2) {
    dataset = parts[0];
  } else if (parts.size() == 1 && default_dataset) {
    dataset = text_member(default_dataset, "datasetId");
    std::string p = text_member(default_dataset, "projectId");
    if (!p.empty()) table_project = p;
  }
  if (dataset.empty() || parts.size() > 3) {
    return invalid(
        fmt::format("Table name \"{}\" missing dataset while no default dataset is set in the request.", q->table));
  }
  const std::string table = parts.back();
  if (table_project != spec.project) {
    return std::unexpected(QueryRefusal{false, 404, "notFound", fmt::format("Not found: Project {}", table_project)});
  }
  const auto* d = dataset_named(spec, dataset);
  if (!d) {
    return std::unexpected(
        QueryRefusal{false, 404, "notFound", fmt::format("Not found: Dataset {}:{}", spec.project, dataset)});
  }
  const bool wildcard = !table.empty() && table.back() == '*';
  const std::string prefix = wildcard ? table.substr(0, table.size() - 1) : table;
  auto tables = bq::tables_of(spec, *d, state.records);
  std::erase_if(tables, [&](const bq::Table& t) { return wildcard ? !t.id.starts_with(prefix) : t.id != table; });
  if (tables.empty()) {
    return std::unexpected(QueryRefusal{false, 404, "notFound",
                                        fmt::format("Not found: Table {}:{}.{} was not found in location {}",
                                                    spec.project, dataset, table, location_of(spec, *d))});
  }
  bq::Job job;
  for (const auto& p : params) {
    auto day = p.value.is_string() ? bq::sql::day_number(p.value.get_ref<const std::string&>(), false) : std::nullopt;
    if (!day) continue;
    if (!job.range) job.range = calls::Range{day, day};
    job.range->start = std::min(*job.range->start, *day);
    job.range->end = std::max(*job.range->end, *day);
  }
  job.project = std::string(project);
  job.location = location_of(spec, *d);
  auto shape = bq::sql::select(*q, {.fields = tables.front().fields, .row = nullptr, .suffix = {}}, params);
  if (!shape) {
    if (shape.error().fault == bq::sql::Fault::Unsupported) return violation(shape.error().message);
    return invalid(shape.error().message);
  }
  job.fields = shape->fields;
  for (const auto& t : tables) {
    if (t.spec->type == "VIEW") return violation(fmt::format("the kit does not run the query of the view {}", t.id));
    job.bytes += t.bytes;
    const std::string suffix = wildcard ? t.id.substr(prefix.size()) : std::string();
    for (const auto& row : t.rows) {
      if (q->limit && job.rows.size() >= *q->limit) break;
      bq::sql::Source source{.fields = t.fields, .row = &row, .suffix = suffix};
      auto holds = bq::sql::where(*q, source, params);
      if (!holds) {
        if (holds.error().fault == bq::sql::Fault::Unsupported) return violation(holds.error().message);
        return invalid(holds.error().message);
      }
      if (!*holds) continue;
      auto selected = bq::sql::select(*q, source, params);
      if (!selected) {
        if (selected.error().fault == bq::sql::Fault::Unsupported) return violation(selected.error().message);
        return invalid(selected.error().message);
      }
      job.rows.push_back(std::move(selected->values));
    }
  }
  job.running = spec.running_polls;
  return job;
}

OJson job_reference(const bq::Job& job) {
  return OJson{{"projectId", job.project}, {"jobId", job.id}, {"location", job.location}};
}

std::int64_t billed(std::int64_t bytes) {
  constexpr std::int64_t mb = 1'048'576;
  return std::max(kLeastBilled, (bytes + mb - 1) / mb * mb);
}

// A page of a finished job's results into `out`.
void result_page(const bq::Job& job, const Page& page, bool int64_timestamps, OJson& out, Call& call) {
  out["schema"] = OJson{{"fields", job.fields}};
  out["jobReference"] = job_reference(job);
  call.range = job.range;
  out["totalRows"] = std::to_string(job.rows.size());
  const std::uint64_t end = std::min<std::uint64_t>(job.rows.size(), page.offset + page.size);
  if (end < job.rows.size()) {
    std::string token = bq::page_token(job.id, end);
    out["pageToken"] = token;
    if (page.owed) call.page_out = token;
  }
  OJson rows = OJson::array();
  for (std::uint64_t i = page.offset; i < end; ++i) {
    rows.push_back(bq::sql::rest_row(job.rows[i], job.fields, int64_timestamps));
    // A row is known by its job and place: a result has no ids of its own.
    call.served.push_back(fmt::format("{}#{}", job.id, i + 1));
  }
  if (!rows.empty()) out["rows"] = std::move(rows);
  out["totalBytesProcessed"] = std::to_string(job.bytes);
  out["jobComplete"] = true;
  out["cacheHit"] = false;
}

// The US and EU multi-regions, the locations a job is found in without
// naming its location ("You must specify the location ... if the location to
// run a job is not in the us or the eu multi-regional location").
bool multi_region(std::string_view location) {
  auto same = [&](std::string_view name) {
    return location.size() == name.size() &&
           std::equal(location.begin(), location.end(), name.begin(), [](char a, char b) {
             return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
           });
  };
  return same("US") || same("EU");
}

bq::Job* job_named(KitState& state, std::string_view id, const Pairs& query) {
  for (auto& j : state.bigquery_jobs) {
    if (j.id != id) continue;
    // A job is found in its own location, and outside the multi-regions only
    // with its location named.
    const std::string* location = query_param(query, "location");
    if (location ? *location != j.location : !multi_region(j.location)) return nullptr;
    return &j;
  }
  return nullptr;
}

OJson job_resource(const bq::Job& job, bool dry, const char* status) {
  OJson out = OJson::object();
  out["kind"] = "bigquery#job";
  out["etag"] = kEtag;
  out["id"] = fmt::format("{}:{}.{}", job.project, job.location, job.id);
  out["selfLink"] = fmt::format("https://bigquery.googleapis.com/bigquery/v2/projects/{}/jobs/{}?location={}",
                                job.project, job.id, job.location);
  out["jobReference"] = dry ? OJson{{"projectId", job.project}, {"location", job.location}} : job_reference(job);
  out["configuration"] = job.configuration;
  out["status"] = OJson{{"state", status}};
  OJson query{{"totalBytesProcessed", std::to_string(job.bytes)},
              {"totalBytesBilled", dry ? std::string("0") : std::to_string(billed(job.bytes))},
              {"cacheHit", false},
              {"statementType", "SELECT"},
              {"schema", OJson{{"fields", job.fields}}}};
  out["statistics"] = OJson{{"creationTime", "1735689600000"},
                            {"totalBytesProcessed", std::to_string(job.bytes)},
                            {"query", std::move(query)}};
  return out;
}

}  // namespace

Answer bigquery_answer(const Shared& shared, KitState& state, const Request& request, const Found& found, Call call) {
  const auto& spec = *shared.sheet.bigquery;
  const std::string& method = *found.endpoint.bigquery;
  const std::string* project = binding(found.bindings, "projectId");
  if (!project) return violate(shared, state, std::move(call), "the endpoint's path binds no {projectId}");
  if (*project != spec.project) {
    return refused(shared, state, std::move(call), 404, "notFound", fmt::format("Not found: Project {}", *project));
  }
  const Pairs& query = request.query;
  const bool int64_timestamps = query_param(query, "formatOptions.useInt64Timestamp") &&
                                *query_param(query, "formatOptions.useInt64Timestamp") == "true";
  auto bad_token = [&](Call c) { return refused(shared, state, std::move(c), 400, "invalid", "Invalid page token."); };

  if (method == "datasets.list") {
    auto page = page_of(spec, query, "datasets", std::nullopt, call);
    if (!page) return bad_token(std::move(call));
    OJson out{{"kind", "bigquery#datasetList"}, {"etag", kEtag}};
    OJson list = OJson::array();
    for (std::size_t i = page->offset; i < spec.datasets.size() && i < page->offset + page->size; ++i) {
      const auto& [name, d] = spec.datasets[i];
      list.push_back(OJson{{"kind", "bigquery#dataset"},
                           {"id", fmt::format("{}:{}", spec.project, name)},
                           {"datasetReference", OJson{{"datasetId", name}, {"projectId", spec.project}}},
                           {"location", location_of(spec, d)}});
      call.served.push_back(name);
    }
    if (!list.empty()) out["datasets"] = std::move(list);
    if (page->offset + page->size < spec.datasets.size()) {
      out["nextPageToken"] = bq::page_token("datasets", page->offset + page->size);
      if (page->owed) call.page_out = out["nextPageToken"].get<std::string>();
    }
    return ok(state, std::move(call), std::move(out));
  }

  if (method.starts_with("jobs.")) {
    const OJson& body = *request.body;
    if (method == "jobs.query" || method == "jobs.insert") {
      const bool insert = method == "jobs.insert";
      const OJson* config = insert ? body_member(body, "configuration") : &body;
      const OJson* q = insert && config ? body_member(*config, "query") : config;
      if (!q || !q->is_object()) return violate(shared, state, std::move(call), "the job has no query");
      // The API's default is legacy SQL, which the kit does not read.
      const OJson* legacy = body_member(*q, "useLegacySql");
      if (!legacy || *legacy != false) {
        return violate(shared, state, std::move(call),
                       "the query is legacy SQL unless useLegacySql is false (the API's default is true)");
      }
      const OJson* text = body_member(*q, "query");
      auto ran = run_query(shared, state, *project, text ? *text : OJson(nullptr), body_member(*q, "queryParameters"),
                           body_member(*q, "parameterMode"), body_member(*q, "defaultDataset"));
      if (!ran) {
        if (ran.error().violation) return violate(shared, state, std::move(call), ran.error().message);
        return refused(shared, state, std::move(call), ran.error().status, ran.error().reason, ran.error().message);
      }
      const bool dry = insert && config && body_member(*config, "dryRun") && *body_member(*config, "dryRun") == true;
      if (!dry) ran->id = fmt::format("job_kit{:04}", state.bigquery_jobs.size() + 1);
      ran->configuration = insert && config ? *config : OJson{{"query", *q}};
      if (!ran->configuration.contains("jobType")) ran->configuration["jobType"] = "QUERY";
      if (insert) {
        const char* status = dry || ran->running == 0 ? "DONE" : "RUNNING";
        if (!dry && ran->running > 0) --ran->running;
        OJson out = job_resource(*ran, dry, status);
        if (!dry) state.bigquery_jobs.push_back(std::move(*ran));
        return ok(state, std::move(call), std::move(out));
      }
      OJson out{{"kind", "bigquery#queryResponse"}};
      const OJson* options = body_member(*q, "formatOptions");
      const bool int64 =
          options && body_member(*options, "useInt64Timestamp") && *body_member(*options, "useInt64Timestamp") == true;
      call.range = ran->range;
      if (ran->running > 0) {
        --ran->running;
        out["jobReference"] = job_reference(*ran);
        out["jobComplete"] = false;
      } else {
        const OJson* max = body_member(*q, "maxResults");
        std::optional<std::uint64_t> max_results;
        if (max && max->is_number_unsigned()) max_results = max->get<std::uint64_t>();
        Page first{0, std::max<std::uint64_t>(spec.page_rows, 1)};
        if (max_results && *max_results > 0) {
          first.size = std::min(first.size, *max_results);
          first.owed = *max_results > spec.page_rows;
        }
        result_page(*ran, first, int64, out, call);
      }
      state.bigquery_jobs.push_back(std::move(*ran));
      return ok(state, std::move(call), std::move(out));
    }
    const std::string* id = binding(found.bindings, "jobId");
    bq::Job* job = id ? job_named(state, *id, query) : nullptr;
    if (!job) {
      return refused(shared, state, std::move(call), 404, "notFound",
                     fmt::format("Not found: Job {}:{}", spec.project, id ? *id : std::string()));
    }
    if (method == "jobs.get") {
      const char* status = job->running == 0 ? "DONE" : "RUNNING";
      if (job->running > 0) --job->running;
      return ok(state, std::move(call), job_resource(*job, false, status));
    }
    // jobs.getQueryResults
    OJson out{{"kind", "bigquery#getQueryResultsResponse"}, {"etag", kEtag}};
    call.range = job->range;
    if (job->running > 0) {
      --job->running;
      out["jobReference"] = job_reference(*job);
      out["jobComplete"] = false;
      return ok(state, std::move(call), std::move(out));
    }
    auto page = page_of(spec, query, job->id, std::nullopt, call);
    if (!page) return bad_token(std::move(call));
    result_page(*job, *page, int64_timestamps, out, call);
    return ok(state, std::move(call), std::move(out));
  }

  const std::string* dataset = binding(found.bindings, "datasetId");
  const auto* d = dataset ? dataset_named(spec, *dataset) : nullptr;
  if (!d) {
    return refused(shared, state, std::move(call), 404, "notFound",
                   fmt::format("Not found: Dataset {}:{}", spec.project, dataset ? *dataset : std::string()));
  }
  const std::string location = location_of(spec, *d);
  if (method == "datasets.get") {
    OJson out{{"kind", "bigquery#dataset"},
              {"etag", kEtag},
              {"id", fmt::format("{}:{}", spec.project, *dataset)},
              {"selfLink", fmt::format("https://bigquery.googleapis.com/bigquery/v2/projects/{}/datasets/{}",
                                       spec.project, *dataset)},
              {"datasetReference", OJson{{"datasetId", *dataset}, {"projectId", spec.project}}},
              {"access", OJson::array()},
              {"creationTime", "1735689600000"},
              {"lastModifiedTime", "1735689600000"},
              {"location", location},
              {"type", "DEFAULT"}};
    return ok(state, std::move(call), std::move(out));
  }
  auto tables = bq::tables_of(spec, *d, state.records);
  if (method == "tables.list") {
    auto page = page_of(spec, query, "tables:" + *dataset, std::nullopt, call);
    if (!page) return bad_token(std::move(call));
    OJson out{{"kind", "bigquery#tableList"}, {"etag", kEtag}};
    OJson list = OJson::array();
    for (std::size_t i = page->offset; i < tables.size() && i < page->offset + page->size; ++i) {
      list.push_back(table_resource(spec, *dataset, location, tables[i], false));
      call.served.push_back(tables[i].id);
    }
    if (!list.empty()) out["tables"] = std::move(list);
    if (page->offset + page->size < tables.size()) {
      out["nextPageToken"] = bq::page_token("tables:" + *dataset, page->offset + page->size);
      if (page->owed) call.page_out = out["nextPageToken"].get<std::string>();
    }
    out["totalItems"] = tables.size();
    return ok(state, std::move(call), std::move(out));
  }
  const std::string* table_id = binding(found.bindings, "tableId");
  auto t =
      std::find_if(tables.begin(), tables.end(), [&](const bq::Table& x) { return table_id && x.id == *table_id; });
  if (t == tables.end()) {
    return refused(shared, state, std::move(call), 404, "notFound",
                   fmt::format("Not found: Table {}:{}.{}", spec.project, *dataset, table_id ? *table_id : ""));
  }
  if (method == "tables.get") return ok(state, std::move(call), table_resource(spec, *dataset, location, *t, true));
  // tabledata.list
  if (t->spec->type == "VIEW") {
    return refused(shared, state, std::move(call), 400, "invalid",
                   fmt::format("Cannot list a table of type VIEW: {}:{}.{}", spec.project, *dataset, t->id));
  }
  auto page = page_of(spec, query, fmt::format("data:{}.{}", *dataset, t->id), std::nullopt, call);
  if (!page) return bad_token(std::move(call));
  static const OJson kNone = OJson::array();
  const OJson& fields = t->fields ? *t->fields : kNone;
  OJson out{{"kind", "bigquery#tableDataList"}, {"etag", kEtag}, {"totalRows", std::to_string(t->rows.size())}};
  const std::uint64_t end = std::min<std::uint64_t>(t->rows.size(), page->offset + page->size);
  if (end < t->rows.size()) {
    out["pageToken"] = bq::page_token(fmt::format("data:{}.{}", *dataset, t->id), end);
    if (page->owed) call.page_out = out["pageToken"].get<std::string>();
  }
  OJson rows = OJson::array();
  for (std::uint64_t i = page->offset; i < end; ++i) {
    rows.push_back(bq::sql::rest_row(bq::sql::row_values(t->rows[i], fields), fields, int64_timestamps));
    call.served.push_back(fmt::format("row {}", i + 1));
  }
  if (!rows.empty()) out["rows"] = std::move(rows);
  return ok(state, std::move(call), std::move(out));
}

}  // namespace tarvo_testkit::serve

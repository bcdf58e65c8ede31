// fake_bigquery.cpp: the query routes of the BigQuery imitation.
#include "fake_bigquery.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace test_support {

using Json = nlohmann::ordered_json;

namespace {

std::string query_param(const std::string& query, std::string_view name) {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

FakeBigQuery::FakeBigQuery(std::string project, std::string token)
    : project_(std::move(project)), token_(std::move(token)) {
  provider_.script([this](const Call& call) { return answer(call); });
}

void FakeBigQuery::result(BigQueryResult result) {
  std::lock_guard l(mutex_);
  result_ = std::move(result);
  polled_ = 0;
}

void FakeBigQuery::result_when(std::function<std::optional<BigQueryResult>(const Json& query)> pick) {
  std::lock_guard l(mutex_);
  pick_ = std::move(pick);
}

std::vector<Json> FakeBigQuery::queries() const {
  std::lock_guard l(mutex_);
  return queries_;
}

std::vector<std::string> FakeBigQuery::grants() const {
  std::lock_guard l(mutex_);
  return grants_;
}

void FakeBigQuery::dataset(std::string id) {
  std::lock_guard l(mutex_);
  if (std::find(datasets_.begin(), datasets_.end(), id) == datasets_.end()) datasets_.push_back(std::move(id));
}

void FakeBigQuery::table(BigQueryTable table) {
  std::lock_guard l(mutex_);
  if (std::find(datasets_.begin(), datasets_.end(), table.dataset) == datasets_.end())
    datasets_.push_back(table.dataset);
  tables_.push_back(std::move(table));
}

void FakeBigQuery::page_size(std::size_t n) {
  std::lock_guard l(mutex_);
  page_size_ = n;
}

void FakeBigQuery::dry_run(BigQueryDryRun estimate) {
  std::lock_guard l(mutex_);
  dry_run_ = std::move(estimate);
}

void FakeBigQuery::token_reply(Reply reply) {
  std::lock_guard l(mutex_);
  token_reply_ = std::move(reply);
}

void FakeBigQuery::fail_dataset(std::string id, int status) {
  std::lock_guard l(mutex_);
  failing_datasets_[std::move(id)] = status;
}

std::vector<Json> FakeBigQuery::jobs() const {
  std::lock_guard l(mutex_);
  return jobs_;
}

Json FakeBigQuery::page(std::size_t from) const { return page_of(result_, from); }

Json FakeBigQuery::page_of(const BigQueryResult& result, std::size_t from) const {
  Json a = Json::object();
  if (result.job_reference) {
    a["jobReference"] = Json{{"projectId", project_}, {"jobId", "job_1"}};
    if (result.location) a["jobReference"]["location"] = *result.location;
  }
  a["jobComplete"] = true;
  a["schema"] = Json{{"fields", Json::parse(result.fields)}};
  Json rows = Json::array();
  for (std::size_t i = from; i < result.rows.size() && i < from + result.page_rows; ++i) {
    rows.push_back(Json::parse(result.rows[i]));
  }
  if (!rows.empty()) a["rows"] = std::move(rows);
  a["totalRows"] = std::to_string(result.rows.size());
  if (from + result.page_rows < result.rows.size()) a["pageToken"] = fmt::format("t{}", from + result.page_rows);
  return a;
}

namespace {

Reply error_reply(int status, std::string message) {
  Json e{{"error", Json{{"code", status}, {"message", std::move(message)}}}};
  return Reply::json(status, e.dump());
}

std::size_t number_param(const std::string& query, std::string_view name, std::size_t fallback) {
  std::string v = query_param(query, name);
  if (v.empty()) return fallback;
  return std::stoul(v);
}

// One page of `items` from the page token ("p<index>").
template <class F>
Json list_page(std::size_t count, std::size_t size, const std::string& query, const char* key, F item) {
  std::string token = query_param(query, "pageToken");
  std::size_t from = token.empty() ? 0 : std::stoul(token.substr(1));
  std::size_t most = std::min(size, number_param(query, "maxResults", size));
  Json a = Json::object();
  Json list = Json::array();
  for (std::size_t i = from; i < count && i < from + most; ++i) list.push_back(item(i));
  if (!list.empty()) a[key] = std::move(list);
  if (from + most < count) a["nextPageToken"] = fmt::format("p{}", from + most);
  return a;
}

}  // namespace

Reply FakeBigQuery::catalogue(const Call& call, const std::string& rest) {
  // rest: "/datasets", "/datasets/{d}/tables", "/datasets/{d}/tables/{t}" or "…/{t}/data".
  if (call.method != "GET") return error_reply(404, "Not found: Route");
  if (rest == "/datasets") {
    auto a = list_page(datasets_.size(), page_size_, call.query, "datasets", [&](std::size_t i) {
      return Json{{"datasetReference", Json{{"projectId", project_}, {"datasetId", datasets_[i]}}}};
    });
    return Reply::json(200, a.dump());
  }
  std::string tail = rest.substr(std::string("/datasets/").size());
  auto slash = tail.find('/');
  std::string dataset = tail.substr(0, slash);
  if (std::find(datasets_.begin(), datasets_.end(), dataset) == datasets_.end()) {
    return error_reply(404, fmt::format("Not found: Dataset {}:{}", project_, dataset));
  }
  std::vector<const BigQueryTable*> in;
  for (const auto& t : tables_) {
    if (t.dataset == dataset) in.push_back(&t);
  }
  std::string after = slash == std::string::npos ? "" : tail.substr(slash);
  if (after.empty()) {
    Json d{{"kind", "bigquery#dataset"},
           {"id", project_ + ":" + dataset},
           {"datasetReference", Json{{"projectId", project_}, {"datasetId", dataset}}},
           {"location", "US"}};
    return Reply::json(200, d.dump());
  }
  if (after == "/tables") {
    if (auto f = failing_datasets_.find(dataset); f != failing_datasets_.end()) {
      return error_reply(f->second, "Backend error.");
    }
    auto a = list_page(in.size(), page_size_, call.query, "tables", [&](std::size_t i) {
      return Json{{"tableReference", Json{{"projectId", project_}, {"datasetId", dataset}, {"tableId", in[i]->id}}},
                  {"type", in[i]->type}};
    });
    return Reply::json(200, a.dump());
  }
  if (!after.starts_with("/tables/")) return error_reply(404, "Not found: Route");
  std::string id = after.substr(std::string("/tables/").size());
  bool data = id.ends_with("/data");
  if (data) id.resize(id.size() - 5);
  auto it = std::find_if(in.begin(), in.end(), [&](const BigQueryTable* t) { return t->id == id; });
  if (it == in.end()) return error_reply(404, fmt::format("Not found: Table {}:{}.{}", project_, dataset, id));
  const BigQueryTable& t = **it;
  if (data) {
    std::size_t most = number_param(call.query, "maxResults", t.rows.size());
    Json a = Json::object();
    a["totalRows"] = std::to_string(t.rows.size());
    Json rows = Json::array();
    for (std::size_t i = 0; i < t.rows.size() && i < most; ++i) rows.push_back(Json::parse(t.rows[i]));
    if (!rows.empty()) a["rows"] = std::move(rows);
    return Reply::json(200, a.dump());
  }
  if (t.metadata_status != 0) return error_reply(t.metadata_status, "Backend error.");
  Json m = Json::parse(t.metadata);
  m["tableReference"] = Json{{"projectId", project_}, {"datasetId", dataset}, {"tableId", t.id}};
  m["type"] = t.type;
  m["schema"] = Json{{"fields", Json::parse(t.fields)}};
  if (t.num_rows) m["numRows"] = *t.num_rows;
  if (t.num_bytes) m["numBytes"] = *t.num_bytes;
  return Reply::json(200, m.dump());
}

Reply FakeBigQuery::job(const Call& call) {
  Json body = Json::parse(call.body, nullptr, false);
  jobs_.push_back(body);
  const bool dry = body.is_object() && body.contains("/configuration/dryRun"_json_pointer) &&
                   body["/configuration/dryRun"_json_pointer] == true;
  if (dry) {
    Json a{{"statistics", Json{{"totalBytesProcessed", dry_run_.bytes},
                               {"query", Json{{"totalBytesProcessed", dry_run_.bytes},
                                              {"statementType", dry_run_.statement_type}}}}}};
    return Reply::json(200, a.dump());
  }
  Json a = Json::object();
  a["jobReference"] = Json{{"projectId", project_}, {"jobId", "job_1"}};
  if (result_.location) a["jobReference"]["location"] = *result_.location;
  a["status"] = Json{{"state", "DONE"}};
  a["statistics"] = Json{{"query", Json{{"totalBytesBilled", "10485760"}, {"totalBytesProcessed", "2048"}}}};
  return Reply::json(200, a.dump());
}

Reply FakeBigQuery::answer(const Call& call) {
  std::lock_guard l(mutex_);
  auto error = error_reply;
  if (call.method == "POST" && call.path == "/token") {
    grants_.push_back(call.body);
    if (token_reply_) return *token_reply_;
    return Reply::json(200, Json{{"access_token", token_}, {"expires_in", 3599}, {"token_type", "Bearer"}}.dump());
  }
  if (call.header("Authorization") != "Bearer " + token_) return error(401, "Request had invalid credentials.");
  const std::string root = "/bigquery/v2/projects/" + project_;
  if (call.path.rfind(root, 0) != 0) return error(404, "Not found: Project");
  if (result_.error_status != 0) {
    if (result_.error_body) return Reply{result_.error_status, {{"Content-Type", "text/html"}}, *result_.error_body};
    return error(result_.error_status, result_.error_message);
  }
  std::string after_root = call.path.substr(root.size());
  if (after_root.starts_with("/datasets")) return catalogue(call, after_root);
  if (call.method == "POST" && after_root == "/jobs") return job(call);
  const std::string prefix = root + "/queries";
  if (call.path.rfind(prefix, 0) != 0) return error(404, "Not found: Project");
  std::string rest = call.path.substr(prefix.size());
  if (call.method == "POST" && rest.empty()) {
    queries_.push_back(Json::parse(call.body, nullptr, false));
    if (pick_) {
      if (auto picked = pick_(queries_.back())) return Reply::json(200, page_of(*picked, 0).dump());
    }
    if (result_.polls > 0) {
      Json a = Json::object();
      if (result_.job_reference) {
        a["jobReference"] = Json{{"projectId", project_}, {"jobId", "job_1"}};
        if (result_.location) a["jobReference"]["location"] = *result_.location;
      }
      a["jobComplete"] = false;
      return Reply::json(200, a.dump());
    }
    return Reply::json(200, page(0).dump());
  }
  if (call.method == "GET" && rest == "/job_1") {
    std::string start = query_param(call.query, "startIndex");
    if (!start.empty()) {
      // A page read by position, as the in-place query route reads them.
      BigQueryResult paged = result_;
      paged.page_rows = number_param(call.query, "maxResults", result_.page_rows);
      std::swap(paged, result_);
      Json a = page(std::stoul(start));
      std::swap(paged, result_);
      a.erase("pageToken");
      return Reply::json(200, a.dump());
    }
    std::string token = query_param(call.query, "pageToken");
    if (token.empty()) {
      if (polled_ < result_.polls) ++polled_;
      if (polled_ < result_.polls) {
        Json a{{"jobReference", Json{{"projectId", project_}, {"jobId", "job_1"}}}, {"jobComplete", false}};
        return Reply::json(200, a.dump());
      }
      return Reply::json(200, page(0).dump());
    }
    return Reply::json(200, page(std::stoul(token.substr(1))).dump());
  }
  return error(404, "Not found: Job");
}

}  // namespace test_support

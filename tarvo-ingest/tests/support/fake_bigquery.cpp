// fake_bigquery.cpp: the query routes of the BigQuery imitation.
#include "fake_bigquery.hpp"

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

std::vector<Json> FakeBigQuery::queries() const {
  std::lock_guard l(mutex_);
  return queries_;
}

std::vector<std::string> FakeBigQuery::grants() const {
  std::lock_guard l(mutex_);
  return grants_;
}

Json FakeBigQuery::page(std::size_t from) const {
  Json a = Json::object();
  if (result_.job_reference) {
    a["jobReference"] = Json{{"projectId", project_}, {"jobId", "job_1"}};
    if (result_.location) a["jobReference"]["location"] = *result_.location;
  }
  a["jobComplete"] = true;
  a["schema"] = Json{{"fields", Json::parse(result_.fields)}};
  Json rows = Json::array();
  for (std::size_t i = from; i < result_.rows.size() && i < from + result_.page_rows; ++i) {
    rows.push_back(Json::parse(result_.rows[i]));
  }
  if (!rows.empty()) a["rows"] = std::move(rows);
  a["totalRows"] = std::to_string(result_.rows.size());
  if (from + result_.page_rows < result_.rows.size()) a["pageToken"] = fmt::format("t{}", from + result_.page_rows);
  return a;
}

Reply FakeBigQuery::answer(const Call& call) {
  std::lock_guard l(mutex_);
  auto error = [](int status, std::string message) {
    Json e{{"error", Json{{"code", status}, {"message", std::move(message)}}}};
    return Reply::json(status, e.dump());
  };
  if (call.method == "POST" && call.path == "/token") {
    grants_.push_back(call.body);
    return Reply::json(200, Json{{"access_token", token_}, {"expires_in", 3599}, {"token_type", "Bearer"}}.dump());
  }
  if (call.header("Authorization") != "Bearer " + token_) return error(401, "Request had invalid credentials.");
  const std::string prefix = "/bigquery/v2/projects/" + project_ + "/queries";
  if (call.path.rfind(prefix, 0) != 0) return error(404, "Not found: Project");
  if (result_.error_status != 0) {
    if (result_.error_body) return Reply{result_.error_status, {{"Content-Type", "text/html"}}, *result_.error_body};
    return error(result_.error_status, result_.error_message);
  }
  std::string rest = call.path.substr(prefix.size());
  if (call.method == "POST" && rest.empty()) {
    queries_.push_back(Json::parse(call.body, nullptr, false));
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

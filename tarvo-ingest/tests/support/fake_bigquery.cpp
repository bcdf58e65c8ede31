// fake_bigquery.cpp: the query routes of the BigQuery imitation.
#include "fake_bigquery.hpp"

#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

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

std::string fresh_pkcs8_pem() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!key || !bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

std::string service_account_json(std::string_view project, std::string_view email) {
  static const std::string pem = fresh_pkcs8_pem();
  Json key{{"type", "service_account"},
           {"project_id", project},
           {"private_key_id", "k1"},
           {"private_key", pem},
           {"client_email", email}};
  return key.dump();
}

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

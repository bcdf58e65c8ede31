// The kit's fake provider over HTTP: a small REST provider's lists in each
// paging style, its filters, the refusals and violations a connector's
// mistakes get, the call log, scenarios, and the control routes refusing
// whoever is not the kit's own caller.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ingest/template/time.hpp"
#include "rt/runtime.hpp"
#include "testkit/serve/server.hpp"
#include "text/base64.hpp"
#include "text/percent.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvo_testkit;
using Json = nlohmann::ordered_json;

fs::path folder() {
  const char* src = std::getenv("TARVO_SOURCE_DIR");
  return fs::path(src ? src : ".") / "tarvo-testkit/tests/fixtures/kit_rest";
}

struct Got {
  long status = 0;
  std::string body;
  std::vector<std::string> headers;
  Json json() const { return Json::parse(body); }
  bool has_header(std::string_view line) const {
    for (const auto& h : headers) {
      if (h.starts_with(line)) return true;
    }
    return false;
  }
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* out) {
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  static_cast<std::vector<std::string>*>(out)->push_back(line);
  return size * n;
}

Got send(const std::string& url, std::vector<std::string> headers, const char* method = "GET",
         const std::string& body = {}) {
  Got got;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  if (!body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  if (std::string_view(method) == "POST" && body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &got.headers);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &got.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return got;
}

// A started kit over the fixture folder, with one issued key.
class KitServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(serve::Settings settings) {
    server_.reset();
    if (!runtime_) runtime_ = rt::Runtime::create({.workers = 2, .blocking_threads = 1}).value();
    auto sheet = sheet::Sheet::load(folder() / "provider.yaml");
    ASSERT_TRUE(sheet) << sheet.error().chain();
    auto rules = rules::RulesFile::load(folder() / "rules.yaml");
    ASSERT_TRUE(rules) << rules.error().chain();
    auto records =
        records::Records::load(folder(), std::nullopt, *tarvo_ingest::template_::parse_rfc3339("2026-03-05T08:30:00Z"));
    ASSERT_TRUE(records) << records.error().chain();
    shared_ =
        std::make_shared<serve::Shared>(std::move(*sheet), std::move(*rules), std::move(*records), std::move(settings));
    key_ = shared_->issue_key();
    auto server = serve::KitServer::start(*runtime_, shared_);
    ASSERT_TRUE(server) << server.error().chain();
    server_ = std::move(*server);
  }

  void TearDown() override {
    server_.reset();
    runtime_.reset();
  }

  Got get(const std::string& target, std::vector<std::string> extra = {}) {
    extra.push_back("Authorization: Bearer " + key_);
    extra.push_back("X-Version: 2");
    return send(server_->url() + target, extra);
  }
  Got control(const std::string& route, const char* method = "GET") {
    return send(server_->control_url() + route, {}, method);
  }
  // The ids of the rows, read at a JSON pointer.
  std::vector<std::string> ids(const Json& rows, const std::string& at = "/id") {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.value(Json::json_pointer(at), ""));
    return out;
  }

  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<serve::Shared> shared_;
  std::unique_ptr<serve::KitServer> server_;
  std::string key_;
};

TEST_F(KitServerTest, PagesInEachStyle) {
  struct Case {
    std::string target;
    std::string rows_key;
    std::vector<std::string> ids;
    Json page_out;              // null: none
    std::string id_at = "/id";  // where in a row its id is
  };
  const std::vector<Case> cases{
      // after_id, capped at the records' page size of 3; deleted records left out without a status
      {"/v1/items?limit=5", "data", {"it_1", "it_2", "it_4"}, "it_4"},
      {"/v1/items?limit=5&after=it_4", "data", {"it_5"}, nullptr},
      {"/v1/items", "data", {"it_1", "it_2"}, "it_2"},
      // offset serves the size asked for, past the records' page size
      {"/v1/offset?count=4", "rows", {"it_1", "it_2", "it_3", "it_4"}, "4"},
      {"/v1/offset?count=4&offset=4", "rows", {"it_5"}, nullptr},
      {"/v1/offset?offset=0", "rows", {"it_1", "it_2"}, "2"},
      {"/v1/pages?page=2", "rows", {"it_3", "it_4"}, "3"},
      {"/v1/pages?page=3", "rows", {"it_5"}, nullptr},
      // time cursors: sorted by time; the last page hands out its last time plus a second
      {"/v1/events", "rows", {"2024-05-01T09:00:00Z", "2024-05-01T10:00:00Z"}, "2024-05-01T11:00:00Z", "/at"},
      {"/v1/events?from=2024-05-01T11:00:00Z", "rows", {"2024-05-01T11:00:00Z"}, "2024-05-01T11:00:01Z", "/at"},
      // a keyset before a time: newest first, strictly before the cursor, to the fraction of a second
      {"/v1/recent", "rows", {"2024-05-01T11:00:00Z", "2024-05-01T10:00:00Z"}, "2024-05-01T10:00:00Z", "/at"},
      {"/v1/recent?before=2024-05-01T10:00:00Z", "rows", {"2024-05-01T09:00:00Z"}, nullptr, "/at"},
      {"/v1/recent?before=2024-05-01T10:00:00.5%2B00:00",
       "rows",
       {"2024-05-01T10:00:00Z", "2024-05-01T09:00:00Z"},
       nullptr,
       "/at"},
      // ids kept inside a nested object
      {"/v1/payments", "rows", {"pa_1", "pa_2"}, "pa_2", "/info/payment_id"},
      {"/v1/payments?after=pa_2", "rows", {"pa_3"}, nullptr, "/info/payment_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = get(c.target);
    ASSERT_EQ(got.status, 200) << got.body;
    auto body = got.json();
    EXPECT_EQ(ids(body[c.rows_key], c.id_at), c.ids);
    auto calls = shared_->with_state([](serve::KitState& s) { return s.calls; });
    const auto& last = calls.back();
    EXPECT_EQ(last.page_out ? Json(*last.page_out) : Json(nullptr), c.page_out);
    EXPECT_EQ(last.served, c.ids);
  }
  auto pages = get("/v1/pages?page=2").json();
  EXPECT_EQ(pages["page"], 2);
  EXPECT_EQ(pages["pages"], 3);
  auto first = get("/v1/items").json();
  EXPECT_EQ(first["has_more"], true);
  EXPECT_EQ(first["next"], "it_2");
  EXPECT_FALSE(first["data"][0].contains("$note"));
}

TEST_F(KitServerTest, FiltersAndTimeWindows) {
  struct Case {
    std::string target;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases{
      {"/v1/items?limit=5&status=paid", {"it_1", "it_2", "it_5"}},
      {"/v1/items?limit=5&status=deleted", {"it_3"}},
      {"/v1/items?limit=5&status=any", {"it_1", "it_2", "it_3"}},
      {"/v1/items?limit=5&status=paid&status=open", {"it_1", "it_2", "it_4"}},
      {"/v1/items?limit=5&since=1700002000&until=1700004000", {"it_2"}},
      {"/v1/items?limit=5&since=1700002000&since=1700004000", {"it_4", "it_5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = get(c.target);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(ids(got.json()["data"]), c.ids);
  }
  auto calls = shared_->with_state([](serve::KitState& s) { return s.calls; });
  EXPECT_EQ(calls[4].range, (calls::Range{1700002000, 1700003999}));
  EXPECT_EQ(calls[5].range, (calls::Range{1700004000, std::nullopt}));
  EXPECT_EQ(calls[0].range, std::nullopt);
}

TEST_F(KitServerTest, ObjectsAndTheirMissingRecords) {
  auto found = get("/v1/items/it_2");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, R"({"id":"it_2","status":"paid","updated":1700002000})");
  auto missing = get("/v1/items/zz");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":{"message":"no such item","type":"missing"}})");
  auto unexplained = get("/v0/items/zz");
  EXPECT_EQ(unexplained.status, 422);
  EXPECT_EQ(unexplained.json()["error"]["message"], "shopline has no items record for /v0/items/zz");
}

// Refusals the sheet describes are plain answers; the connector's mistakes
// are violations in the provider's error shape, listed with their call.
TEST_F(KitServerTest, RefusalsAndViolations) {
  struct Case {
    std::string target;
    std::vector<std::string> headers;  // replacing the key and version when given
    long status;
    std::string message;
    bool violation;
  };
  const std::vector<Case> cases{
      {"/v1/items", {"X-Version: 2"}, 401, "bad key ", false},
      {"/v1/items", {"Authorization: Bearer nope-nope", "X-Version: 2"}, 401, "bad key nop\u2026", false},
      {"/v1/items", {"Authorization: bearer KEY", "X-Version: 2"}, 401, "bad key ", false},
      {"/v1/items", {"Authorization: Bearer KEY", "X-Version: 3"}, 400, "unsupported version 3", false},
      {"/v1/items?limit=99", {}, 400, "limit 99 is out of range", true},
      {"/v1/nothing", {}, 422, "shopline has no endpoint for GET /v1/nothing", true},
      {"/v1/items?color=red", {}, 422, "shopline does not take the parameter color on items", true},
      {"/v1/search", {}, 422, "search needs the parameter q", true},
      {"/v1/search?q=boots", {}, 422, "hosted sends q=shoes here (rules.yaml expect), got Some(\"boots\")", true},
      {"/v1/items?after=zz", {}, 422, "after=zz names no record this list holds", true},
      {"/v1/offset?offset=x", {}, 422, "offset=x is not a record number", true},
      {"/v1/pages?page=0", {}, 422, "page=0 is not a page number", true},
      {"/v1/events?from=noon", {}, 422, "from=noon is not an ISO time", true},
      {"/v1/items?since=abc", {}, 422, "since=abc is not Unix seconds", true},
      {"/v1/items?since=1700000000000",
       {},
       422,
       "since=1700000000000 is far in the future: milliseconds where seconds are expected?",
       true},
      {"/v1/items?since=946684799", {}, 422, "since=946684799 is before 2000", true},
      {"/v1/items?since=%2B-1700000000", {}, 422, "since=+-1700000000 is not Unix seconds", true},
  };
  std::vector<std::string> expected_violations;
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::vector<std::string> headers = c.headers;
    for (auto& h : headers) {
      if (auto at = h.find("KEY"); at != std::string::npos) h.replace(at, 3, key_);
    }
    Got got = headers.empty() ? get(c.target) : send(server_->url() + c.target, headers);
    ++n;
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(got.json()["error"]["message"], c.message);
    if (c.violation) {
      std::string path = c.target.substr(0, c.target.find('?'));
      std::string message = c.message;
      if (c.target == "/v1/items?limit=99") message = "limit=99 is not a page size shopline takes (1 to 5)";
      expected_violations.push_back(fmt::format("call {}: GET {}: {}", n, path, message));
    }
  }
  auto listed = control("/violations");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.json(), Json(expected_violations));
  auto calls = control("/calls").json();
  EXPECT_EQ(calls.size(), cases.size());
  EXPECT_EQ(calls[4]["violation"], "limit=99 is not a page size shopline takes (1 to 5)");
  EXPECT_EQ(calls[4]["status"], 400);
}

TEST_F(KitServerTest, TheCallLogKeepsEveryKeyAndNoSecret) {
  start({.secrets = {"s3cret-value"}});
  EXPECT_EQ(control("/calls").body, "[]");
  get("/v1/items?limit=2&status=paid&status=open", {"X-Trace: s3cret-value"});
  get("/v1/nothing?echo=s3cret-value&echo=s3cret-valu");
  auto calls = control("/calls").json();
  ASSERT_EQ(calls.size(), 2u);
  const auto& c = calls[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : c.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"n", "run", "method", "path", "endpoint", "labels", "params", "headers",
                                            "status", "range", "page_in", "page_out", "served", "violation"}));
  EXPECT_EQ(c["n"], 1);
  EXPECT_EQ(c["run"], 1);
  EXPECT_EQ(c["endpoint"], "items");
  EXPECT_EQ(c["params"], Json::parse(R"([["limit","2"],["status","paid"],["status","open"]])"));
  EXPECT_EQ(c["page_out"], "it_2");
  EXPECT_EQ(c["range"], nullptr);
  EXPECT_EQ(c["violation"], nullptr);
  for (const auto& h : c["headers"]) {
    if (h[0] == "authorization") {
      EXPECT_EQ(h[1], "Bearer \u2026");
    }
    if (h[0] == "x-trace") {
      EXPECT_EQ(h[1], "\u2026");
    }
  }
  EXPECT_EQ(control("/calls").body.find("kit-key"), std::string::npos);
  EXPECT_EQ(control("/calls").body.find("s3cret-value"), std::string::npos);
  EXPECT_EQ(calls[1]["params"], Json::parse(R"([["echo","…"],["echo","s3cret-valu"]])"));
  EXPECT_EQ(calls[1]["endpoint"], nullptr);
  EXPECT_EQ(calls[1]["n"], 2);
}

TEST_F(KitServerTest, TheCallLogMasksSecretsInsidePathsAndLongerValues) {
  start({.secrets = {"s3cret-value"}});
  const std::string basic = text::percent_encode(text::base64("client-id:s3cret-value"));
  get("/v1/items/s3cret-value?filter=key:s3cret-value,x&sig=" + basic, {"X-Trace: v=1; s3cret-value"});
  get("/v1/nothing/" + key_ + "/orders");
  auto calls = control("/calls").json();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["path"], "/v1/items/\u2026");
  EXPECT_EQ(calls[0]["params"][0], Json::parse(R"(["filter", "key:\u2026,x"])"));
  // A Basic pair sent on: the client id before the secret stays readable.
  EXPECT_EQ(calls[0]["params"][1], Json::parse(R"(["sig", "Y2xpZW50LWlkOn\u2026=="])"));
  bool traced = false;
  for (const auto& h : calls[0]["headers"]) traced = traced || (h[0] == "x-trace" && h[1] == "v=1; \u2026");
  EXPECT_TRUE(traced) << calls[0]["headers"].dump();
  EXPECT_EQ(calls[1]["path"], "/v1/nothing/\u2026/orders");
  // Nor does any violation the calls made show them.
  const std::string log = control("/calls").body + control("/violations").body;
  for (const std::string& secret : {std::string("s3cret-value"), key_, text::base64("s3cret-value").substr(0, 12)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
  }
}

TEST_F(KitServerTest, ScenariosAnswerAndChangeRecords) {
  auto on = control("/scenarios/slow", "POST");
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.body, R"({"scenario":"slow"})");
  // A request stopped by an earlier check does not spend the rule.
  EXPECT_EQ(get("/v1/items?color=red").status, 422);
  auto slowed = get("/v1/items");
  EXPECT_EQ(slowed.status, 429);
  EXPECT_TRUE(slowed.has_header("Retry-After: 7"));
  EXPECT_EQ(slowed.body, R"({"error":{"message":"slow down","type":"rate"}})");
  EXPECT_EQ(get("/v1/items").status, 200);  // `times: 1` is spent
  // A second switch appends a fresh copy of the rules.
  ASSERT_EQ(control("/scenarios/slow", "POST").status, 200);
  ASSERT_EQ(control("/scenarios/slow", "POST").status, 200);
  EXPECT_EQ(shared_->with_state([](serve::KitState& s) { return s.rules.size(); }), 3u);
  EXPECT_EQ(get("/v1/items").status, 429);
  EXPECT_EQ(get("/v1/items").status, 429);
  EXPECT_EQ(get("/v1/items").status, 200);

  EXPECT_EQ(control("/scenarios/restock", "POST").status, 200);
  EXPECT_EQ(ids(get("/v1/items?limit=5&status=any").json()["data"]),
            (std::vector<std::string>{"it_2", "it_3", "it_4"}));
  EXPECT_EQ(ids(get("/v1/offset?count=10").json()["rows"]),
            (std::vector<std::string>{"it_2", "it_3", "it_4", "it_5", "it_6"}));

  auto unknown = control("/scenarios/nope", "POST");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"no scenario nope in rules.yaml"})");
  EXPECT_EQ(control("/violations").json().size(), 1u);
}

// The scenario route's segment is the scenario's name as a URL writes it,
// percent escapes decoded.
TEST_F(KitServerTest, ScenarioNamesArePercentDecoded) {
  struct Case {
    const char* segment;
    long status;
    const char* body;
  } cases[] = {
      {"busy%20day", 200, R"({"scenario":"busy day"})"},
      {"busy+day", 404, R"({"error":"no scenario busy+day in rules.yaml"})"},
      {"busy%FFday", 400, R"({"error":"the scenario name in the path is not UTF-8 text"})"},
  };
  for (const auto& c : cases) {
    auto got = control(std::string("/scenarios/") + c.segment, "POST");
    EXPECT_EQ(got.status, c.status) << c.segment;
    EXPECT_EQ(got.body, c.body) << c.segment;
  }
  EXPECT_EQ(get("/v1/items").status, 503);
  EXPECT_EQ(get("/v1/items").status, 200);
}

// Paging headers are rendered from the list's own context; a header that
// renders empty is not sent.
TEST_F(KitServerTest, ListAnswersCarryTheirPagingHeaders) {
  auto second = get("/v1/pages?page=2");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_TRUE(second.has_header(R"(Link: <https://api.shopline.test/v1/pages?page=3>; rel="next")"));
  EXPECT_TRUE(second.has_header("X-Total-Count: 5"));
  auto last = get("/v1/pages?page=3");
  ASSERT_EQ(last.status, 200) << last.body;
  EXPECT_FALSE(last.has_header("Link:"));
  EXPECT_TRUE(last.has_header("X-Total-Count: 5"));
}

// A rule may answer only the calls that send given parameters (one page of
// a list), and may answer a refusal with status 200, as some providers do.
TEST_F(KitServerTest, RulesForOnePageAndErrorsWithStatus200) {
  ASSERT_EQ(control("/scenarios/page_two_fails", "POST").status, 200);
  ASSERT_EQ(control("/scenarios/quota_in_body", "POST").status, 200);
  EXPECT_EQ(get("/v1/pages").status, 200);
  auto failed = get("/v1/pages?page=2");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, R"({"error":{"message":"try later","type":"server"}})");
  EXPECT_EQ(get("/v1/pages?page=2").status, 200);
  auto quota = get("/v1/offset?count=4");
  EXPECT_EQ(quota.status, 200);
  EXPECT_EQ(quota.body, R"({"error":{"message":"quota exceeded","type":"quota"}})");
  EXPECT_EQ(ids(get("/v1/offset?count=4").json()["rows"]).size(), 4u);
}

// Only the kit's own caller may read its calls or switch its scenarios.
TEST_F(KitServerTest, ControlRoutesRefuseStrangers) {
  get("/v1/items");
  std::string host = fmt::format("127.0.0.1:{}", server_->port());
  struct Case {
    std::string target;
    std::string host;
    const char* method;
    long status;
  };
  const std::vector<Case> cases{
      {server_->control_prefix() + "/calls", "evil.test", "GET", 403},
      {server_->control_prefix() + "/calls", fmt::format("evil.test:{}", server_->port()), "GET", 403},
      {server_->control_prefix() + "/scenarios/slow", "evil.test", "POST", 403},
      {"/__kit/calls", host, "GET", 404},
      {"/__kit/violations", host, "GET", 404},
      {"/__kit/00000000000000000000000000000000/calls", host, "GET", 404},
      {server_->control_prefix() + "x/calls", host, "GET", 404},
      {server_->control_prefix() + "/calls", fmt::format("localhost:{}", server_->port()), "GET", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.host);
    auto got = send(server_->url() + c.target, {"Host: " + c.host}, c.method);
    EXPECT_EQ(got.status, c.status) << got.body;
  }
  EXPECT_EQ(get("/v1/items").status, 200);  // the refused switch did not happen
  EXPECT_EQ(shared_->with_state([](serve::KitState& s) { return s.calls.size(); }), 2u);
}

TEST_F(KitServerTest, RepeatsAndRunGaps) {
  for (int i = 0; i < 20; ++i) ASSERT_EQ(get("/v1/items?limit=2").status, 200);
  auto repeated = get("/v1/items?limit=2");
  EXPECT_EQ(repeated.json()["error"]["message"], "the same request more than 20 times: does the page token move?");
  EXPECT_EQ(get("/v1/items?status=any&limit=2").status, 200);  // another request counts apart
  shared_->with_state([](serve::KitState& s) { s.next_run(); });
  EXPECT_EQ(get("/v1/items?limit=2").status, 200);

  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  start({.run_gap = std::chrono::seconds(30), .clock = [now] { return *now; }});
  get("/v1/items");
  *now += std::chrono::seconds(29);
  get("/v1/items");
  *now += std::chrono::seconds(30);
  get("/v1/items");
  auto calls = control("/calls").json();
  EXPECT_EQ(calls[0]["run"], 1);
  EXPECT_EQ(calls[1]["run"], 1);
  EXPECT_EQ(calls[2]["run"], 2);
  EXPECT_EQ(shared_->max_run_calls, std::nullopt);
}

// A scenario switched on later moves the records' time on by the time gone
// on the kit's clock, the clock its requests are timed by, so what it
// stamps "now" lies after what the connector read before it.
TEST_F(KitServerTest, ScenarioChangesTakeTheTimeOfTheKitsClock) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  start({.clock = [now] { return *now; }});
  *now += std::chrono::hours(6);
  ASSERT_EQ(control("/scenarios/restock", "POST").status, 200);
  auto at = shared_->with_state([](serve::KitState& s) { return s.records.now(); });
  EXPECT_EQ(at.seconds, tarvo_ingest::template_::parse_rfc3339("2026-03-05T14:30:00Z")->seconds);
  EXPECT_EQ(at.seconds, shared_->request_now().seconds);
}

TEST(KitKeys, CountKeysAndClientsApart) {
  auto sheet = sheet::Sheet::load(folder() / "provider.yaml");
  ASSERT_TRUE(sheet);
  records::Records records("UTC", nullptr, 2, {});
  serve::Shared shared(std::move(*sheet), {}, std::move(records));
  EXPECT_EQ(shared.issue_key(), "shopline-kit-key--0001");
  auto client = shared.issue_client();
  EXPECT_EQ(client.first, "shopline-kit-client--0001");
  EXPECT_EQ(client.second, "shopline-kit-secret--0001");
  EXPECT_EQ(shared.issue_key(), "shopline-kit-key--0002");
  EXPECT_EQ(shared.max_run_calls, 2000u);
}

// A page asked past the last one is empty and says the number it was asked
// as, however far past the end it lies.
TEST_F(KitServerTest, PagesPastTheEndSayTheirOwnNumber) {
  struct Case {
    std::string page;
    std::size_t rows;
  };
  const std::vector<Case> cases{{"3", 1}, {"4", 0}, {"9", 0}, {"1000000", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto got = get("/v1/pages?page=" + c.page);
    ASSERT_EQ(got.status, 200) << got.body;
    auto body = got.json();
    EXPECT_EQ(body["rows"].size(), c.rows);
    EXPECT_EQ(body["page"].dump(), c.page);
    EXPECT_EQ(body["pages"], 3);
    EXPECT_FALSE(got.has_header("Link"));
  }
}

// A page size, a record number and a page number are unsigned numbers,
// which may be written with a plus sign, as one may write any.
TEST_F(KitServerTest, PagingNumbersMayCarryAPlusSign) {
  struct Case {
    std::string target;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases{
      {"/v1/offset?count=%2B3", {"it_1", "it_2", "it_3"}},
      {"/v1/offset?count=3&offset=%2B3", {"it_4", "it_5"}},
      {"/v1/pages?page=%2B2", {"it_3", "it_4"}},
      {"/v1/items?limit=%2B1", {"it_1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = get(c.target);
    ASSERT_EQ(got.status, 200) << got.body;
    auto body = got.json();
    EXPECT_EQ(ids(body.contains("rows") ? body["rows"] : body["data"]), c.ids);
  }
  for (const char* refused : {"/v1/offset?offset=%2B", "/v1/offset?offset=%2B%2B1", "/v1/pages?page=-1"}) {
    EXPECT_EQ(get(refused).status, 422) << refused;
  }
  auto violations = shared_->with_state([](serve::KitState& s) { return s.violations; });
  EXPECT_EQ(violations.size(), 3u) << testing::PrintToString(violations);
}

}  // namespace

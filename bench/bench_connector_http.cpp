// Throughput of the connector sending loop against a loopback fake provider
// over one kept-alive connection (templates, limiter, request building, the
// send and the JSON body read), beside plain libcurl to the same provider,
// and the JSON body reader's parse speed. Prints one line:
//   send_loop_rps=N raw_curl_rps=M body_mb_s=B
// The two loops take turns in short rounds, so that both see the machine in
// the same state: on a shared machine its load moves within seconds.
// The plain loop is what a skilled engineer would write for the same job
// with libcurl alone: one kept handle sending the very header lines the
// connector's request carried (its Authorization, User-Agent and decoding),
// no signals (a threaded program sets CURLOPT_NOSIGNAL), and each page read
// by a reused simdjson parser down to its records, as a page must be read
// to find its records and what comes next.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "connector_fixture.hpp"
#include "fake_provider.hpp"
#include "ingest/http/json_body.hpp"
#include "ingest/paginate/page.hpp"
#include "rt/asio.hpp"

namespace {

using namespace tarvo_ingest;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr auto kRun = std::chrono::seconds(2);
constexpr int kRounds = 10;
constexpr auto kRound = std::chrono::milliseconds(kRun) / kRounds;

std::string page_body() {
  Json items = Json::array();
  for (int i = 0; i < 20; ++i) {
    items.push_back({{"id", i}, {"name", "item " + std::to_string(i)}, {"price", 12.5 + i}, {"tags", {"a", "b"}}});
  }
  return Json{{"data", items}, {"paging", {{"next", nullptr}}}}.dump();
}

std::string big_body() {
  Json items = Json::array();
  for (int i = 0; i < 20'000; ++i) {
    items.push_back({{"id", i},
                     {"campaign", "campaign name " + std::to_string(i)},
                     {"spend", 1234.5 + i},
                     {"clicks", i * 7},
                     {"active", i % 2 == 0},
                     {"labels", {"north", "search", "brand"}},
                     {"meta", {{"created", "2026-01-01T00:00:00Z"}, {"owner", nullptr}}}});
  }
  return items.dump();
}

void fail(const char* what) {
  std::fprintf(stderr, "bench_connector_http: %s\n", what);
  std::exit(1);
}

boost::asio::awaitable<std::uint64_t> send_loop(test_support::ConnectorFixture& f, manifest::RequestSpec spec,
                                                Clock::time_point until) {
  std::uint64_t n = 0;
  Json context = Json::parse(R"({"config":{"account_id":"act_42","page_size":"100"}})");
  Json header_context = context;
  header_context["secrets"] = {{"token", "t0k3n"}};
  while (Clock::now() < until) {
    auto build = [&]() { return f.client.build(spec, context, header_context, paginate::Page{}, nullptr); };
    auto reply = co_await f.client.send(context, build, spec.budget, false, true);
    if (!reply) fail(reply.error().message.c_str());
    auto body = co_await run::read_json_body(std::move(*reply), f.client);
    if (!body) fail(body.error().message.c_str());
    ++n;
  }
  co_return n;
}

std::size_t keep(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::uint64_t raw_curl(CURL* e, std::string& body, simdjson::dom::parser& parser, Clock::time_point until) {
  std::uint64_t n = 0;
  while (Clock::now() < until) {
    body.clear();
    if (curl_easy_perform(e) != CURLE_OK) fail("plain libcurl request failed");
    simdjson::dom::array records;
    if (parser.parse(body)["data"].get_array().get(records) != simdjson::SUCCESS) fail("plain libcurl read no records");
    ++n;
  }
  return n;
}

}  // namespace

int main() {
  test_support::FakeProvider provider;
  const std::string body = page_body();
  provider.script([&](const test_support::Call&) { return test_support::Reply::json(200, body); });
  test_support::ConnectorFixture f(
      "hosts: [api.example.test]\n"
      "http: {base_url: 'https://api.example.test', headers: {Authorization: 'Bearer {{ secrets.token }}'}, budget: "
      "api}\n"
      "limits: {budgets: {api: {key: '{{ config.account_id }}', rules: [{requests: 1000000, per: second}, "
      "{concurrent: 4}]}}}\n",
      provider.base_url());
  f.client.memory = memory::JobMemory::create(rt::executor(f.runtime), 1ull << 30);
  auto spec = test_support::decode_request(
      "{url: '/v1/{{ config.account_id }}/items', params: {limit: '{{ config.page_size }}', fields: 'id,name'}}");

  // The send loop runs on a lane, as a connector run's requests do.
  rt::Lane lane(f.runtime);
  auto round_of_sends = [&](Clock::time_point until) {
    return boost::asio::co_spawn(lane.executor(), send_loop(f, spec, until), boost::asio::use_future).get();
  };
  // A few requests first, for the header lines the plain loop sends alike.
  round_of_sends(Clock::now() + std::chrono::milliseconds(20));
  const auto calls = provider.calls();
  if (calls.empty()) fail("the send loop sent nothing");
  CURL* e = curl_easy_init();
  curl_slist* lines = nullptr;
  bool decoded = false;
  for (const auto& [name, value] : calls.back().headers) {
    if (curl_strequal(name.c_str(), "Host")) continue;
    // curl writes this line itself when it is asked to decode.
    if (curl_strequal(name.c_str(), "Accept-Encoding")) {
      decoded = true;
      continue;
    }
    lines = curl_slist_append(lines, (name + ": " + value).c_str());
  }
  const std::string url = provider.base_url() + calls.back().target;
  std::string answer;
  simdjson::dom::parser parser;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, lines);
  if (decoded) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &keep);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);

  std::uint64_t sent = 0, raw = 0;
  double send_s = 0, raw_s = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    sent += round_of_sends(start + kRound);
    send_s += std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    raw += raw_curl(e, answer, parser, start + kRound);
    raw_s += std::chrono::duration<double>(Clock::now() - start).count();
  }
  curl_easy_cleanup(e);
  curl_slist_free_all(lines);

  const std::string big = big_body();
  std::uint64_t parsed_bytes = 0;
  auto start = Clock::now();
  while (Clock::now() - start < kRun) {
    auto doc = run::JsonDocument::parse(big);
    if (!doc) fail("the body reader refused its own JSON");
    parsed_bytes += big.size();
  }
  double parse_s = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf("send_loop_rps=%.0f raw_curl_rps=%.0f body_mb_s=%.0f\n", static_cast<double>(sent) / send_s,
              static_cast<double>(raw) / raw_s, static_cast<double>(parsed_bytes) / parse_s / (1024.0 * 1024.0));
  return 0;
}

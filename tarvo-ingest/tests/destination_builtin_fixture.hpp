// One built-in destination file sending to a local fake of its provider, as
// a sync's run does: its context rendered from the setup values at a fixed
// now, the rows of a table `people` in a warehouse in memory, and its
// connection check or an action's request sent alone.
//
//   BuiltinDestination d("tiktok_ads", {{"advertiser_id", "7"}}, {{"access_token", "t"}});
//   d.provider.script([](const test_support::Call&) { return test_support::Reply::json(200, "{}"); });
//   auto out = d.push("SELECT 'a@x.com' AS email", R"({"object":"conversions", ...})");
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector_fixture.hpp"
#include "destination_rows_fixture.hpp"
#include "fake_provider.hpp"
#include "ingest/destination/deliver.hpp"
#include "ingest/destination/destination_file.hpp"
#include "ingest/paginate/page.hpp"
#include "ingest/run/context.hpp"
#include "ingest/run/job.hpp"
#include "ingest/template/time.hpp"
#include "test_clock.hpp"

namespace destination_test {

// The runs' now: 2026-03-07T12:30:00Z.
inline std::chrono::sys_seconds builtin_now() {
  using namespace std::chrono;
  return sys_days{year{2026} / 3 / 7} + hours{12} + minutes{30};
}

struct BuiltinDestination {
  using Json = nlohmann::ordered_json;

  BuiltinDestination(std::string_view id, Json config, Json secrets)
      : file(*tarvo_ingest::destination::find_bundled(id)), fixture(file.manifest, provider.base_url()) {
    auto now = tarvo_ingest::template_::Instant::from(builtin_now());
    auto ctx = tarvo_ingest::run::base_context(file.manifest, "d1", config, now, fixture.templates);
    EXPECT_TRUE(ctx) << ctx.error().message;
    context = ctx ? *ctx : Json::object();
    secret_context = tarvo_ingest::run::with_secrets(context, secrets);
  }

  // Sends the rows of the table that `create_sql` makes (named people)
  // through the sync's settings.
  tarvo_ingest::destination::deliver::DeliveryOutcome deliver(std::string_view create_sql,
                                                              std::string_view settings_json) {
    exec(conn, create_sql);
    const tarvo_ingest::destination::deliver::Delivery d{
        .sync_id = "s1",
        .job_id = "job1",
        .settings = settings(settings_json),
        .input = {"main", "people"},
        .file = file,
        .client = fixture.client,
        .runtime = fixture.runtime,
        .context = std::make_shared<const Json>(context),
        .secret_context = std::make_shared<const Json>(secret_context),
        .line = [this](std::string_view level,
                       std::string_view text) { lines.push_back(fmt::format("{} {}", level, text)); },
        .clock = fixture.clock,
        .cancel = &cancel};
    auto out = test_support::run(fixture.runtime, tarvo_ingest::destination::deliver::run_delivery(d, std::move(conn)));
    EXPECT_TRUE(out.warehouse);
    conn = std::move(*out.warehouse);
    out.warehouse.reset();
    return out;
  }
  // The same, the table being the rows of a SELECT.
  tarvo_ingest::destination::deliver::DeliveryOutcome push(std::string_view select_sql,
                                                           std::string_view settings_json) {
    return deliver(fmt::format("CREATE OR REPLACE TABLE people AS {}", select_sql), settings_json);
  }

  // Sends one request of the file (its check, an action's) with `more` added
  // to the run's context.
  tarvo_ingest::http::Expected<tarvo_ingest::http::Reply> send(const tarvo_ingest::manifest::RequestSpec& request,
                                                               const Json& more = Json::object()) {
    Json plain = context;
    Json with = secret_context;
    for (const auto& [k, v] : more.items()) plain[k] = with[k] = v;
    tarvo_ingest::http::Client::BuildStep build = [this, &request, &with] {
      return fixture.client.build(request, with, with, tarvo_ingest::paginate::Page{}, nullptr);
    };
    return test_support::run(fixture.runtime,
                             fixture.client.send(plain, std::move(build), request.budget, false, true));
  }
  // Sends the file's connection check: the answer's text, or the error.
  std::expected<std::string, tarvo_ingest::error::IngestError> check() {
    auto reply = send(file.manifest.check->request);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return reply->answer.body.text();
  }

  // The refused rows as "key: code: message", by key.
  std::vector<std::string> rejected() {
    auto r = conn.query(
        "SELECT key || ': ' || coalesce(code, '-') || ': ' || message FROM _tarvo_destinations.rejected ORDER BY key");
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    if (r)
      for (std::size_t i = 0; i < r->row_count(); ++i) out.push_back(r->text(0, i).value_or(std::nullopt).value_or(""));
    return out;
  }

  // The JSON body of the `i`th request the provider was sent.
  Json body(std::size_t i = 0) const { return Json::parse(provider.calls().at(i).body); }

  test_support::FakeProvider provider;
  const tarvo_ingest::destination::DestinationFile& file;
  test_support::ConnectorFixture fixture;
  Json context;
  Json secret_context;
  duck::Connection conn = memory_warehouse();
  std::vector<std::string> lines;
  std::atomic<bool> cancel{false};
};

}  // namespace destination_test

#include "ingest/run/ask_again.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "ingest/http/cancellable.hpp"
#include "ingest/http/clock.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/run/fetch.hpp"
#include "ingest/run/job.hpp"

namespace tarvo_ingest::run {

using error::ErrorKind;
using error::IngestError;

namespace {

bool repeatable(const manifest::RequestSpec& spec) { return spec.method == manifest::Method::Get || spec.idempotent; }

bool passing(const IngestError& e) {
  if (e.later) return false;
  return e.kind == ErrorKind::Server || e.kind == ErrorKind::Timeout || e.kind == ErrorKind::Transient;
}

boost::asio::awaitable<bool> slept(std::shared_ptr<limits::Clock> clock, std::chrono::seconds d) {
  co_await clock->sleep(d);
  co_return true;
}

}  // namespace

boost::asio::awaitable<http::Expected<http::Reply>> send_asking_again(const Fetch& fetch,
                                                                      const nlohmann::ordered_json& context,
                                                                      http::Client::BuildStep build,
                                                                      const manifest::RequestSpec& spec, bool later) {
  const http::Client& client = fetch.client;
  const bool again = later && repeatable(spec);
  auto reply = co_await client.send(context, build, spec.budget, false, repeatable(spec));
  for (std::uint32_t retry = 1; !reply && again && retry <= kAskAgain && passing(reply.error()); ++retry) {
    auto waited =
        co_await limits::cancellable(*fetch.job.stop, slept(client.wait_clock(), std::chrono::seconds(retry)));
    if (!waited || fetch.job.stopped()) co_return std::unexpected(limits::canceled());
    reply = co_await client.send(context, build, spec.budget, false, true);
  }
  co_return reply;
}

}  // namespace tarvo_ingest::run

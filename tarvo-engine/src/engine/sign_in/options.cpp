#include "engine/sign_in/options.hpp"

#include <nlohmann/json.hpp>

#include "engine/sign_in/tokens.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/run/job.hpp"
#include "ingest/run/options.hpp"
#include "rt/asio.hpp"

namespace tarvo_engine::sign_in {

boost::asio::awaitable<std::expected<std::vector<tarvo_ingest::setup::Choice>, connectors::ConnectorError>>
read_options(connectors::Access base, const connectors::Connector& connector, const SignedIn& signed_in,
             std::string field, std::shared_ptr<HeldTokens> held) {
  using Result = std::expected<std::vector<tarvo_ingest::setup::Choice>, connectors::ConnectorError>;
  // The values the sign-in read for the account (a customer or portal id)
  // are what a listing of that account's choices is asked with.
  const nlohmann::ordered_json config =
      signed_in.values && signed_in.values->is_object() ? *signed_in.values : nlohmann::ordered_json::object();
  const nlohmann::ordered_json secrets = signed_in.tokens.to_secrets();
  connectors::EndpointOverrides none;
  auto route = connectors::service_route(base.overrides ? *base.overrides : none,
                                         held ? held : std::make_shared<HeldTokens>(base.source_id));
  if (!route) co_return Result(std::unexpect, std::move(route.error()));
  base.spool.reset();
  base.files.reset();
  base.config = &config;
  base.secrets = &secrets;
  base.sign_in = std::move(*route);
  auto memory = tarvo_ingest::memory::JobMemory::create(rt::executor(*base.runtime), kOptionsMemory);
  auto job = base.job_of(connector, "sign-in", std::move(memory));
  if (!job) co_return Result(std::unexpect, std::move(job.error()));
  auto read = co_await tarvo_ingest::run::read_options(**job, field);
  // The read hides the job's secrets in its own errors already.
  if (!read) co_return Result(std::unexpect, connectors::ConnectorError::from(read.error()));
  co_return std::move(read->choices);
}

}  // namespace tarvo_engine::sign_in

// engine/sign_in/options.hpp: the choices of a setup field read from the
// provider with a finished sign-in's tokens, before any source exists.
//
//   connectors::Access base{.runtime = &rt, .overrides = &overrides, .usage = usage, .limiter = limiter};
//   auto choices = co_await sign_in::read_options(base, connector, signed_in, "account_id");
//
// The read runs a one-off job ("sign-in", 64 MiB) whose only secrets are the
// sign-in's tokens and whose configuration is empty; tokens it renews go
// into `held` (none: a HeldTokens of its own that nobody reads). Nothing is
// stored.
//
// Threads: a coroutine of the runtime; it takes no lock.
#pragma once
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/connectors/access.hpp"
#include "engine/sign_in/sign_ins.hpp"
#include "engine/sign_in/tokens.hpp"
#include "ingest/setup/form.hpp"

namespace tarvo_engine::sign_in {

// The job's memory account.
inline constexpr std::uint64_t kOptionsMemory = 64ull << 20;

// `base` gives the runtime, the overrides, the usage store and the limiter
// (its other members are set here); the answer is the field's ranked
// choices, or the read's ConnectorError (secrets hidden).
boost::asio::awaitable<std::expected<std::vector<tarvo_ingest::setup::Choice>, connectors::ConnectorError>>
read_options(connectors::Access base, const connectors::Connector& connector, const SignedIn& signed_in,
             std::string field, std::shared_ptr<HeldTokens> held = nullptr);

}  // namespace tarvo_engine::sign_in

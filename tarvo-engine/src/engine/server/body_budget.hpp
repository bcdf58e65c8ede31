// engine/server/body_budget.hpp: the request bodies the server buffers, drawn from an engine memory account.
//
//   auto account = tarvo_ingest::memory::JobMemory::create(executor, 128 << 20);
//   serve_options.body_budget = server::body_budget(account);
//
// Each request body holds a reservation of the account while it is read and
// handled, so the bytes show in the account's used and peak figures like any
// job's. A body the account has no room for at once is refused rather than
// left waiting.
#pragma once
#include <memory>

#include "rt/http_server.hpp"

namespace tarvo_ingest::memory {
class JobMemory;
}

namespace tarvo_engine::server {

std::shared_ptr<rt::http::BodyBudget> body_budget(std::shared_ptr<tarvo_ingest::memory::JobMemory> account);

}  // namespace tarvo_engine::server

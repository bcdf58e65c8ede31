// support/local_job.hpp: a connector job against a fake provider on the
// shared test runtime, for tests that run a manifest's streams for real.
//
//   auto job = test_support::local_job("job-1", kShop, provider, clock);
//   job.spool_dir = dir / "spool";
//   run::run_connector_streams(job, sink, state, events, {.clock = clock});
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "connector_fixture.hpp"
#include "fake_provider.hpp"
#include "ingest/http/limiter.hpp"
#include "ingest/http/transport.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/memory/memory.hpp"
#include "ingest/run/driver.hpp"
#include "rt/asio.hpp"
#include "test_clock.hpp"

namespace test_support {

// A job of the manifest, source "src-1", sent to the fake provider: 64 MiB,
// no budgets, the clock's limiter and usage kept in memory.
inline tarvo_ingest::run::Job local_job(std::string id, std::string_view manifest_text, const FakeProvider& provider,
                                        const std::shared_ptr<TestClock>& clock) {
  auto& rt = runtime();
  tarvo_ingest::run::Job job;
  job.id = std::move(id);
  job.source = "src-1";
  job.manifest = std::make_shared<const tarvo_ingest::manifest::Manifest>(manifest(manifest_text));
  job.override_origin = provider.base_url();
  job.runtime = &rt;
  job.memory = tarvo_ingest::memory::JobMemory::create(rt::executor(rt), 64 << 20);
  job.transport = tarvo_ingest::http::Transport::create(rt, {.public_only = false});
  job.limiter = std::make_shared<tarvo_ingest::limits::Limiter>(32, tarvo_ingest::limits::Limiter::Blocking{}, clock);
  job.usage = std::make_shared<MemoryUsageStore>();
  return job;
}

}  // namespace test_support

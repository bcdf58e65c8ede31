// ingest/destination/deliver.hpp: the delivery run of one destination sync: the
// rows chosen in the warehouse, sent in batches through the object's requests
// a wave of `batch.parallel` at a time, every answer settled row by row, and
// what the destination took and refused of a wave recorded in one
// transaction while the next wave is out.
//
//   deliver::Delivery d{.sync_id = "s1", .job_id = "j1", .settings = s, .input = {"main", "contacts"},
//                       .file = file, .client = client, .runtime = rt, .context = ctx, .line = emit};
//   auto outcome = co_await deliver::run_delivery(d, std::move(conn));
//   // outcome.totals, outcome.stop, outcome.warehouse (always given back)
//
// The rows never pass through the run: the selection leaves them in the
// warehouse and the waves read them page by page, a task of the run reading
// and making them ready (on a few blocking threads at once) a page ahead of
// the waves out. The HTTP client, its credentials and limits and the
// template context are the caller's; the run borrows them for its length.
// Database steps run on the blocking pool, one at a time, each holding the
// connection's mutex.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "duck/duck.hpp"
#include "ingest/destination/destination_file.hpp"
#include "ingest/destination/report.hpp"
#include "ingest/destination/rows.hpp"
#include "ingest/destination/sender.hpp"
#include "ingest/destination/sync.hpp"
#include "ingest/destination/warehouse.hpp"

namespace rt {
class Runtime;
}
namespace tarvo_ingest::http {
struct Client;
}
namespace tarvo_ingest::limits {
class Clock;
}
namespace tarvo_ingest::run {
class Redactor;
}

namespace tarvo_ingest::destination::deliver {

using LineFn = std::function<void(std::string_view level, std::string_view text)>;

struct Delivery {
  std::string sync_id;
  std::string job_id;
  sync::SyncSettings settings;
  rows::Input input;
  const DestinationFile& file;
  const http::Client& client;
  rt::Runtime& runtime;
  // The run's template context (config, vars, ...) and the same with the
  // secret values, which only requests are built from.
  JsonValue context;
  JsonValue secret_context;
  LineFn line;
  // The waits between repeats of a failed request; the system's when none.
  std::shared_ptr<limits::Clock> clock{};
  const std::atomic<bool>* cancel = nullptr;
  std::shared_ptr<RefreshHook> refresh{};
  // Hides the secret values in every stop, line and rejection; none: the
  // run has no secrets to hide.
  std::shared_ptr<const run::Redactor> redactor{};
  // Called on a blocking thread just before the chosen rows are staged,
  // while the first of them go out; tests hold the staging with it.
  std::function<void()> before_staging{};
};

struct DeliveryOutcome {
  DeliveryTotals totals;
  std::optional<DeliveryStop> stop;
  // The connection the run was lent, given back in every case (optional
  // only so that an outcome can be made empty and filled in).
  std::optional<duck::Connection> warehouse;
};

boost::asio::awaitable<DeliveryOutcome> run_delivery(const Delivery& delivery, duck::Connection warehouse);

}  // namespace tarvo_ingest::destination::deliver

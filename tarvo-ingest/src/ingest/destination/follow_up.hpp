// ingest/destination/follow_up.hpp: what a run reads back from the destination
// once its rows are sent: the status of batches the destination processes
// later (receipts), and the figures of the list the rows went to.
//
//   if (deliver::still_pending(receipt, answer)) ... poll again
//   deliver::add_failures(receipt, answer, failures);        // reason -> records
//   auto lines = deliver::apply_failures(label, failures, still_processing, totals);
//   auto figures = deliver::read_figures(label, status, templates, context, body, now);
//   // "Google Ads Audience: match rate 62.5%, size 1,000–5,000."
//
// Reading never fails a run: what cannot be read is left out. Pure; the
// requests themselves are the run's.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ingest/destination/file/operations.hpp"
#include "ingest/destination/file/responses.hpp"
#include "ingest/destination/report.hpp"

namespace tarvo_ingest::template_ {
class Templates;
}

namespace tarvo_ingest::destination::deliver {

using Failures = std::map<std::string, std::int64_t>;

// The status answer names one of the receipt's pending texts.
bool still_pending(const ReceiptSpec& receipt, const nlohmann::ordered_json& answer);
// Adds the answer's failures, by reason ("unknown reason" without one).
void add_failures(const ReceiptSpec& receipt, const nlohmann::ordered_json& answer, Failures& failures);
// Moves the failed records from accepted to rejected (at most all accepted)
// and gives a line per reason and one for the batches still processed.
std::vector<Line> apply_failures(std::string_view label, const Failures& failures, std::int64_t still_processing,
                                 DeliveryTotals& totals);

struct Figures {
  TargetStatus status;
  std::optional<Line> line;
};

// The list's figures from its status answer's text, read at `read_at`.
Figures read_figures(std::string_view label, const TargetStatusSpec& spec, const template_::Templates& templates,
                     const nlohmann::ordered_json& context, std::string_view body, std::string read_at);

}  // namespace tarvo_ingest::destination::deliver

// Fuzz target: what a destination run reads back once its rows are sent.
// The first byte picks which: the status answers of the batches it
// processes later (each answer a part, the parts apart by NUL bytes, read
// with its pending texts, failures, counts and reasons), or a list's status
// answer read for its figures. The second byte is the rows counted as
// accepted before. Failed records move from accepted to rejected, never more
// than were accepted and never fewer than none, so that the two together stay
// what they were; a list's match rate and sizes are finite and never below
// zero.
#include "fuzz/target.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ingest/destination/follow_up.hpp"
#include "ingest/template/templates.hpp"

namespace {

namespace deliver = tarvo_ingest::destination::deliver;
namespace destination = tarvo_ingest::destination;
using Json = nlohmann::ordered_json;

const destination::ReceiptSpec& receipt() {
  static const destination::ReceiptSpec spec = [] {
    destination::ReceiptSpec r;
    r.id = "requestId";
    r.status = "requestStatusPerDestination.0.requestStatus";
    r.pending = {"PROCESSING", "PENDING"};
    r.failures = "requestStatusPerDestination.0.errorInfo.errorCounts";
    r.count = "recordCount";
    r.reason = "reason";
    r.polls = 3;
    return r;
  }();
  return spec;
}

const destination::TargetStatusSpec& list_status() {
  static const destination::TargetStatusSpec spec = [] {
    destination::TargetStatusSpec s;
    s.match_rate = "{{ response.matchRatePercentage }}";
    s.size_min = "{{ response.sizeRange.min if response.sizeRange else '' }}";
    s.size_max = "{{ response.sizeRange.max if response.sizeRange else '' }}";
    return s;
  }();
  return spec;
}

}  // namespace

void fuzz::run_one(std::string_view input) {
  static const tarvo_ingest::template_::Templates templates;
  if (input.size() < 2) return;
  const bool figures = static_cast<unsigned char>(input[0]) & 1;
  const std::int64_t accepted = static_cast<unsigned char>(input[1]) * 1000;
  std::string_view rest = input.substr(2);
  if (figures) {
    auto read = deliver::read_figures("List", list_status(), templates, Json::object(), rest, "2026-01-02T00:00:00Z");
    const auto& s = read.status;
    if (s.match_rate && (!std::isfinite(*s.match_rate) || *s.match_rate < 0)) std::abort();
    if ((s.size_min && *s.size_min < 0) || (s.size_max && *s.size_max < 0)) std::abort();
    if (read.line && read.line->text.empty()) std::abort();
    return;
  }
  deliver::Failures failures;
  std::int64_t still = 0;
  for (;;) {
    const auto nul = rest.find('\0');
    Json answer = Json::parse(rest.substr(0, nul), nullptr, false);
    if (answer.is_discarded()) answer = nullptr;
    if (deliver::still_pending(receipt(), answer))
      ++still;
    else
      deliver::add_failures(receipt(), answer, failures);
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  deliver::DeliveryTotals totals;
  totals.accepted = accepted;
  totals.rejected = 7;
  auto lines = deliver::apply_failures("List", failures, still, totals);
  if (totals.accepted < 0 || totals.accepted > accepted) std::abort();
  if (totals.accepted + totals.rejected != accepted + 7) std::abort();
  for (const auto& line : lines)
    if (line.text.empty()) std::abort();
}

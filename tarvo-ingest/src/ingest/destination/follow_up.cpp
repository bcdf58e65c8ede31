#include "ingest/destination/follow_up.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "decode/json_reader.hpp"
#include "ingest/http/answer.hpp"
#include "ingest/template/templates.hpp"
#include "text/trim.hpp"

namespace tarvo_ingest::destination::deliver {
namespace {

using Json = nlohmann::ordered_json;

std::int64_t count_of(const Json* v) {
  if (v == nullptr) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
  }
  if (v->is_string()) {
    std::string_view t = v->get_ref<const std::string&>();
    if (t.starts_with('+')) t.remove_prefix(1);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec == std::errc() && end == t.data() + t.size() && !t.empty()) return n;
  }
  return 0;
}

// Counts as a provider gives them may add up past the largest number: the
// sum stops there (or at the smallest), where it wrapped round and turned
// failed records into none.
std::int64_t plus(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

std::optional<double> figure(const std::optional<std::string>& tmpl, const template_::Templates& templates,
                             const Json& context) {
  if (!tmpl) return std::nullopt;
  auto text = template_::render_text(templates, *tmpl, context);
  if (!text) return std::nullopt;
  auto t = text::trim_unicode(*text);
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty() || !std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

}  // namespace

bool still_pending(const ReceiptSpec& receipt, const Json& answer) {
  const Json* status = http::at_path(answer, receipt.status);
  if (status == nullptr || !status->is_string()) return false;
  const auto& s = status->get_ref<const std::string&>();
  return std::find(receipt.pending.begin(), receipt.pending.end(), s) != receipt.pending.end();
}

void add_failures(const ReceiptSpec& receipt, const Json& answer, Failures& failures) {
  const Json* list = http::at_path(answer, receipt.failures);
  if (list == nullptr || !list->is_array()) return;
  for (const auto& element : *list) {
    const Json* reason = http::at_path(element, receipt.reason);
    std::string why = reason != nullptr && reason->is_string() ? reason->get<std::string>() : "unknown reason";
    auto& failed = failures[why];
    failed = plus(failed, count_of(http::at_path(element, receipt.count)));
  }
}

std::vector<Line> apply_failures(std::string_view label, const Failures& failures, std::int64_t still_processing,
                                 DeliveryTotals& totals) {
  std::int64_t failed = 0;
  for (const auto& [reason, n] : failures) failed = plus(failed, n);
  std::int64_t moved = std::min(failed, totals.accepted);
  if (moved > 0) {
    totals.accepted -= moved;
    totals.rejected += moved;
  }
  std::vector<Line> out;
  for (const auto& [reason, n] : failures)
    out.push_back({"warn", fmt::format("{}: {} records failed: {}.", label, thousands(n), reason)});
  if (still_processing >= 1)
    out.push_back({"info", fmt::format("{}: {} batches are still being processed; their rows count as accepted.", label,
                                       thousands(still_processing))});
  return out;
}

Figures read_figures(std::string_view label, const TargetStatusSpec& spec, const template_::Templates& templates,
                     const Json& context, std::string_view body, std::string read_at) {
  // An answer nested past any answer's depth is no JSON to the figures: their
  // context would copy and read it once a level.
  Json response = decode::nests_deeper_than(body, decode::kOutsideNesting) ? Json(Json::value_t::discarded)
                                                                           : Json::parse(body, nullptr, false);
  if (response.is_discarded()) response = nullptr;
  Json ctx = context.is_object() ? context : Json::object();
  ctx["response"] = std::move(response);
  Figures out;
  out.status.read_at = std::move(read_at);
  out.status.match_rate = figure(spec.match_rate, templates, ctx);
  auto whole = [](std::optional<double> d) -> std::optional<std::int64_t> {
    if (!d || *d >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(*d));
  };
  out.status.size_min = whole(figure(spec.size_min, templates, ctx));
  out.status.size_max = whole(figure(spec.size_max, templates, ctx));
  std::vector<std::string> pieces;
  if (out.status.match_rate) pieces.push_back(fmt::format("match rate {}%", *out.status.match_rate));
  const auto& lo = out.status.size_min;
  const auto& hi = out.status.size_max;
  if (lo && hi && *lo != *hi)
    pieces.push_back(fmt::format("size {}\u2013{}", thousands(*lo), thousands(*hi)));
  else if (lo || hi)
    pieces.push_back(fmt::format("size {}", thousands(lo ? *lo : *hi)));
  if (!pieces.empty()) out.line = Line{"info", fmt::format("{}: {}.", label, fmt::join(pieces, ", "))};
  return out;
}

}  // namespace tarvo_ingest::destination::deliver

/*
 * Completes records with data asked for by id. look_up gathers the distinct ids, sends them as one
 * batch and works through a queue that grows by repeats and continuations until it is empty.
 * in_order pairs an answer with its requests by position, keyed_records by a key inside each
 * result; both give (id, value) pairs that one loop in look_up checks and stores. The records are
 * only read up to that point and written in a last loop, so each early return leaves them as they
 * were.
 */
#include "ingest/run/lookup.hpp"

#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ingest/http/json_body.hpp"
#include "ingest/manifest/manifest.hpp"
#include "ingest/run/context.hpp"
#include "ingest/run/pages.hpp"
#include "ingest/template/templates.hpp"
#include "jinja/value.hpp"

namespace tarvo_ingest::run {

using Json = nlohmann::ordered_json;
using error::ErrorKind;
using error::IngestError;

namespace {

// `asked` counts the sends that came before this one: 0 for the first batch and for continuations,
// so a batch being handled has been sent asked + 1 times.
struct Batch {
  std::vector<Json> requests;
  std::uint32_t asked = 0;
};

Json request_for(const std::string& id, const std::optional<std::string>& after = std::nullopt) {
  Json r = Json::object();
  r["id"] = id;
  if (after) r["after"] = *after;
  return r;
}

std::string request_id(const Json& request) {
  auto it = request.find("id");
  if (it == request.end()) return {};
  return text(*it).value_or("");
}

// The values of one result, by `values` and `value`: a missing key reads as
// the empty path, which is one empty key.
void collect_values(const Json& result, const manifest::LookupSpec& lookup, std::vector<std::string>& into) {
  const Json* list = at(result, lookup.values.value_or(""));
  if (!list || !list->is_array()) return;
  for (const auto& item : *list) {
    const Json* v = at(item, lookup.value.value_or(""));
    if (!v) continue;
    auto t = text(*v);
    // Duplicates are dropped across continuations too, as `into` is the one list kept for the id:
    // pages [a, b] and [b, c] give a, b, c.
    if (t && std::find(into.begin(), into.end(), *t) == into.end()) into.push_back(std::move(*t));
  }
}

// "asked again" wording of the last refusal: its sentence without trailing
// full stops, and how often the batch was asked.
IngestError asked_too_often(IngestError refusal, std::uint32_t times) {
  // `m` looks into refusal.message, so it is of no use once the message is replaced below. "Too
  // busy." asked 3 times becomes "Too busy (asked 3 times)".
  std::string_view m = refusal.message;
  while (!m.empty() && m.back() == '.') m.remove_suffix(1);
  refusal.message = fmt::format("{} (asked {} times)", m, times);
  return refusal;
}

// Only a whole JSON number from 0 to 65,535 is a status: texts, fractions
// and negative numbers are not.
std::optional<std::uint16_t> status_of(const Json* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n > 65'535) return std::nullopt;
    return static_cast<std::uint16_t>(n);
  }
  auto n = v->get<std::int64_t>();
  if (n < 0 || n > 65'535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

}  // namespace

// One key may come up in several pairs; look_up then joins their values, or keeps the last result
// when `whole` is set.
std::vector<std::pair<std::string, Json>> keyed_records(std::vector<Json> records,
                                                        const std::optional<std::string>& key) {
  std::vector<std::pair<std::string, Json>> out;
  if (!key) return out;
  out.reserve(records.size());
  for (auto& record : records) {
    const Json* v = at(record, *key);
    if (!v) continue;
    auto t = text(*v);
    if (!t) continue;
    out.emplace_back(std::move(*t), std::move(record));
  }
  return out;
}

std::expected<InOrder, IngestError> in_order(const LookupIo& io, const manifest::LookupSpec& lookup,
                                             const manifest::InOrderSpec& spec, const std::vector<Json>& requests,
                                             Json& context, const Json& headers) {
  InOrder out;
  Json entries = Json();
  if (auto response = context.find("response"); response != context.end()) {
    if (auto taken = take_at(*response, lookup.results)) entries = std::move(*taken);
  }
  // Position is all that ties an entry to its request, so one entry too few or too many fails the
  // whole batch. Without a response or results to take, `entries` is still null and fails here
  // too.
  if (!entries.is_array() || entries.size() != requests.size()) {
    std::string what =
        entries.is_array() ? fmt::format("{} answers", entries.size()) : std::string("something other than a list");
    return std::unexpected(IngestError{ErrorKind::Data, fmt::format("{} answered a lookup of {} requests with {}.",
                                                                    io.display_name, requests.size(), what)});
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Json& entry = entries[i];
    std::string id = request_id(requests[i]);
    if (entry.is_null()) {
      out.again.push_back(requests[i]);
      continue;
    }
    auto code = status_of(at(entry, spec.status));
    if (!code) {
      return std::unexpected(IngestError{
          ErrorKind::Data, fmt::format("{} answered a lookup for {} without a status.", io.display_name, id)});
    }
    Json body = nullptr;
    std::string body_text;
    // A string body is parsed if it is JSON and kept as text if not; any other value is dumped,
    // since `refused` needs the text. A missing body is null with an empty text.
    if (const Json* b = at(entry, spec.body)) {
      if (b->is_string()) {
        body_text = b->get_ref<const std::string&>();
        if (auto parsed = parse_json_text(body_text)) {
          body = std::move(*parsed);
        } else {
          body = body_text;
        }
      } else {
        body = *b;
        body_text = b->dump();
      }
    }
    if (*code >= 200 && *code <= 299) {
      out.answered.emplace_back(std::move(id), std::move(body));
      continue;
    }
    // The kind decides how far a refusal reaches: Auth and RateLimit end the whole lookup, Server,
    // Timeout and Transient put the request on the `again` list, and any other kind costs just
    // this id its answer. Such an id isn't in `answered`, so a `required` lookup still fails on it
    // at the end.
    IngestError refusal = io.refused(*code, body_text, headers, context);
    switch (refusal.kind) {
      case ErrorKind::Auth:
      case ErrorKind::RateLimit:
        return std::unexpected(std::move(refusal));
      case ErrorKind::Server:
      case ErrorKind::Timeout:
      case ErrorKind::Transient:
        out.again.push_back(requests[i]);
        out.retry_refusal = std::move(refusal);
        break;
      default:
        io.warn(fmt::format("{} refused a lookup for one id; it gets no answer: {}", io.display_name, refusal.message));
        break;
    }
  }
  return out;
}

boost::asio::awaitable<std::expected<void, IngestError>> look_up(const LookupIo& io, std::vector<Json>& records,
                                                                 const manifest::LookupSpec& lookup,
                                                                 const Json& context) {
  using Out = std::expected<void, IngestError>;
  // 1. The ids, and the distinct ones in order of first appearance.
  std::vector<std::optional<std::string>> ids;
  ids.reserve(records.size());
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>, std::less<>> asked;
  for (const auto& record : records) {
    const Json* v = at(record, lookup.id);
    std::optional<std::string> id = v ? text(*v) : std::nullopt;
    if (id && asked.emplace(*id, std::vector<std::string>{}).second) order.push_back(*id);
    ids.push_back(std::move(id));
  }
  std::deque<Batch> queue;
  {
    // Without ids this batch is empty and the loop skips it, so nothing is sent.
    Batch first;
    for (const auto& id : order) first.requests.push_back(request_for(id));
    queue.push_back(std::move(first));
  }
  std::set<std::string, std::less<>> answered;
  std::map<std::string, Json, std::less<>> answers;
  std::set<std::pair<std::string, std::string>> continued;

  while (!queue.empty()) {
    Batch batch = std::move(queue.front());
    queue.pop_front();
    if (batch.requests.empty()) continue;
    Json ctx = context;
    ctx["lookup"] = Json{{"inputs", batch.requests}};
    Json body;
    Json headers;
    // `held` is not read again but has to live to the end of this pass, while the answer is
    // processed.
    auto held = co_await io.send(ctx, body, headers);
    if (!held) co_return Out(std::unexpected(std::move(held.error())));
    ctx["response"] = std::move(body);
    if (lookup.fail_when) {
      auto failed = template_::evaluate_expression(io.templates, *lookup.fail_when, jinja::Value::from_json(ctx));
      if (!failed) co_return Out(std::unexpected(std::move(failed.error())));
      if (*failed) {
        co_return Out(std::unexpected(IngestError{ErrorKind::Data, fmt::format("{} answered a lookup with errors ({}).",
                                                                               io.display_name, *lookup.fail_when)}));
      }
    }
    std::vector<std::pair<std::string, Json>> results;
    if (lookup.in_order) {
      auto read = in_order(io, lookup, *lookup.in_order, batch.requests, ctx, headers);
      if (!read) co_return Out(std::unexpected(std::move(read.error())));
      if (!read->again.empty()) {
        // With retries at 2 a request goes out at asked 0, 1 and 2; if it is still open after the
        // third send the lookup fails, with the provider's refusal if there was one, else as a
        // timeout.
        if (batch.asked >= lookup.in_order->retries) {
          if (read->retry_refusal)
            co_return Out(std::unexpected(asked_too_often(std::move(*read->retry_refusal), batch.asked + 1)));
          co_return Out(std::unexpected(
              IngestError{ErrorKind::Timeout,
                          fmt::format("{} left {} of a lookup's {} requests unanswered, {} times.", io.display_name,
                                      read->again.size(), batch.requests.size(), batch.asked + 1)}));
        }
        io.warn(
            fmt::format("{} left lookup requests unanswered or refused them for now; asking again", io.display_name));
        // Only the open requests go out again, ahead of any queued continuations; what was
        // answered in this pass is still handled below.
        queue.push_front(Batch{std::move(read->again), batch.asked + 1});
      }
      results = std::move(read->answered);
    } else {
      Json& response = ctx["response"];
      results = keyed_records(take_records(response, lookup.results), lookup.key);
    }
    std::vector<Json> continuations;
    for (auto& [id, result] : results) {
      // The check is against every id of the call, not just this batch's. It can fail for keyed
      // answers alone: in_order takes its ids from the requests.
      auto entry = asked.find(id);
      if (entry == asked.end()) {
        co_return Out(std::unexpected(
            IngestError{ErrorKind::Data,
                        fmt::format("{} answered a lookup for {}, which it didn't ask for.", io.display_name, id)}));
      }
      // An answer without values counts as well, so `required` asks for an answer, not for a
      // value.
      answered.insert(id);
      if (lookup.whole) {
        answers.insert_or_assign(id, std::move(result));
        continue;
      }
      collect_values(result, lookup, entry->second);
      if (!lookup.next) continue;
      const Json* n = at(result, *lookup.next);
      std::optional<std::string> next = n ? text(*n) : std::nullopt;
      if (!next) continue;
      const std::string& after = *next;
      // A provider that keeps giving the same continuation would keep the queue filled forever: id
      // 7 with "c1" a second time fails here.
      if (!continued.emplace(id, after).second) {
        co_return Out(std::unexpected(IngestError{
            ErrorKind::Data, fmt::format("{} repeated a lookup's continuation for {}.", io.display_name, id)}));
      }
      continuations.push_back(request_for(id, after));
    }
    // May be empty, which the top of the loop skips. Continuations are new requests, so their
    // retries start at 0.
    queue.push_back(Batch{std::move(continuations), 0});
  }

  if (lookup.required) {
    for (const auto& id : order) {
      if (answered.contains(id)) continue;
      std::string what = lookup.into;
      std::replace(what.begin(), what.end(), '_', ' ');
      co_return Out(std::unexpected(
          IngestError{ErrorKind::Data, fmt::format("{} has no {} for {}.", io.display_name, what, id)}));
    }
  }

  for (std::size_t i = 0; i < records.size(); ++i) {
    Json& record = records[i];
    if (!record.is_object()) continue;
    const auto& id = ids[i];
    if (lookup.whole) {
      if (!id) continue;
      auto a = answers.find(*id);
      // Copied, not moved, as several records can share an id. A record whose id has no answer
      // keeps what it had under `into`.
      if (a != answers.end()) record[lookup.into] = a->second;
      continue;
    }
    Json list = Json::array();
    if (id) {
      // The id is in `asked` for certain, as the first loop put it there. A record without an id
      // or values gets an empty list.
      for (const auto& v : asked.find(*id)->second) list.push_back(v);
    }
    record[lookup.into] = std::move(list);
  }
  co_return Out{};
}

}  // namespace tarvo_ingest::run
